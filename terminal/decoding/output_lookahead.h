#pragma once

// Whether more output follows a byte at once. The checked run writers and the
// general loops ask this of the byte after a run to decide whether the row's
// damage may stay pending: a wrong "no" only costs an early flush.

#include <cstdint>

namespace talvenrik {

// True at `position` (< end) for printable ASCII, CR, LF, a complete UTF-8
// character from U+00A0, ESC [ followed within the data by at most 64
// parameter bytes (0x20..0x3F) and a final byte, or ESC followed by "P", "X",
// "]", "^" or "_".
[[nodiscard]] bool continuesOutput(const uint8_t* bytes, int32_t position, int32_t end) noexcept;

// The test of the byte after a run: false when there is none; true for TAB,
// CR, LF and printable ASCII; otherwise continuesOutput.
[[nodiscard]] bool continuesAfterRun(const uint8_t* bytes, int32_t position, int32_t end) noexcept;

}  // namespace talvenrik
