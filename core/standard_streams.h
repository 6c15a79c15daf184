#pragma once

// Whole reads of standard input and whole writes to standard output for the
// short-lived command modes of the executable.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace talvenrik {

struct StandardInput {
  std::vector<uint8_t> bytes;
  bool ok = false;
  int error = 0;  // when not ok: the read's errno, or 0 when the input passed the limit
};

// Reads the descriptor (standard input unless told otherwise) to its end in
// pieces of 65536 bytes, retrying interrupted reads. Not ok after any other
// read error or once the total would pass `limit`.
[[nodiscard]] StandardInput readStandardInput(uint64_t limit, int fd = 0);

// Writes every byte to the descriptor (standard output unless told
// otherwise), retrying interrupted writes; false when a write fails or
// writes nothing. Nothing to write is success.
[[nodiscard]] bool writeAllStdout(std::span<const uint8_t> bytes, int fd = 1);

}  // namespace talvenrik
