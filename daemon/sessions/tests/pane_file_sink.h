#pragma once

// A file behind a pane's printer port or session log, for the tests: the
// terminal hands its outgoing bytes to this sink and the bytes are appended
// to the file. The daemon sets no printer stream or session log of its own.

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/private_files.h"
#include "core/unique_fd.h"
#include "terminal/owner/terminal_hooks.h"

namespace talvenrik {

class PaneFileSink final : public TerminalOutputSink {
 public:
  explicit PaneFileSink(UniqueFd file) noexcept : file_(std::move(file)) {}

  // Appends the bytes whole, retrying after signals. A failed write is
  // remembered; the program's output goes on regardless.
  void write(const uint8_t* bytes, size_t length) override {
    if (length == 0 || file_.get() < 0) return;
    if (!writeAllBytes(file_.get(), std::span<const uint8_t>(bytes, length))) failed_ = true;
  }

  [[nodiscard]] bool failed() const noexcept { return failed_; }

 private:
  UniqueFd file_;
  bool failed_ = false;
};

}  // namespace talvenrik
