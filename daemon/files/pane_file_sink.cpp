/*
 * Passes bytes to an open file, skips empty input, and records a failed write in a flag.
 */
#include "daemon/files/pane_file_sink.h"

#include <span>

#include "core/private_files.h"

namespace talvenrik {

void PaneFileSink::write(const uint8_t* bytes, size_t length) {
  if (length == 0 || file_.get() < 0) return;
  if (!writeAllBytes(file_.get(), std::span<const uint8_t>(bytes, length))) failed_ = true;
}

}  // namespace talvenrik
