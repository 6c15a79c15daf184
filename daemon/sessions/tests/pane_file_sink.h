#pragma once

// The file behind a pane's printer port or session log: the terminal hands
// its outgoing bytes to this sink, and the daemon, which owns every
// descriptor, writes them.

#include <cstddef>
#include <cstdint>

#include "core/unique_fd.h"
#include "terminal/owner/terminal_hooks.h"

namespace talvenrik {

class PaneFileSink final : public TerminalOutputSink {
 public:
  explicit PaneFileSink(UniqueFd file) noexcept : file_(std::move(file)) {}

  // Appends the bytes whole, retrying after signals. A failed write is
  // remembered for the owner; the program's output goes on regardless.
  void write(const uint8_t* bytes, size_t length) override;

  [[nodiscard]] bool failed() const noexcept { return failed_; }

 private:
  UniqueFd file_;
  bool failed_ = false;
};

}  // namespace talvenrik
