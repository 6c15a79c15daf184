#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json_value.h"

namespace talvenrik {

// True for exactly 32 lowercase hexadecimal digits (the text of a 128-bit
// identifier); upper-case digits are refused.
[[nodiscard]] bool isHexId(std::string_view text) noexcept;

// The 32-digit identifier text of a 128-bit value, high half first.
[[nodiscard]] std::string formatHexId(std::uint64_t high, std::uint64_t low);

// 1 to 20 ASCII digits whose value fits in 64 bits; no sign, no spaces.
[[nodiscard]] std::optional<std::uint64_t> parseDecimalU64(std::string_view text) noexcept;

// True when `value` is a finite number without a fractional part inside the
// closed range [low, high]; callers read the number themselves afterwards.
[[nodiscard]] bool isWholeNumberInRange(const JsonValue& value, double low, double high) noexcept;

// Why a setting could not be installed.
inline constexpr std::uint8_t kDiagnosticMalformed = 0;
inline constexpr std::uint8_t kDiagnosticTableFull = 1;

struct DiagnosticEntry {
  std::string_view name;
  std::uint8_t reason = kDiagnosticMalformed;
};

// Appends ": a (malformed), b (table full)" for the entries (nothing for an
// empty list) and returns the number of bytes appended.
std::size_t formatDiagnosticList(std::string& out, std::span<const DiagnosticEntry> entries);

// The monotonic clock in sixtieths of a second, rounded to the nearest tick;
// wraps at 32 bits.
[[nodiscard]] std::uint32_t monotonicTick60() noexcept;
// The same for a given clock reading.
[[nodiscard]] std::uint32_t tick60At(const timespec& clock) noexcept;

// The monotonic clock in milliseconds.
[[nodiscard]] std::uint64_t monotonicMilliseconds() noexcept;
// The monotonic clock as seconds × 1,000,000 + nanoseconds / 1000.
[[nodiscard]] std::uint64_t monotonicMicroseconds() noexcept;
// The monotonic clock in nanoseconds.
[[nodiscard]] std::uint64_t monotonicNanoseconds() noexcept;
// The wall clock in milliseconds, signed: CLOCK_REALTIME nanoseconds / 10^6.
[[nodiscard]] std::int64_t wallClockMillis();

// How appendMaskedText shows what a terminal could take for a control.
enum class ControlMask : std::uint8_t {
  // Each such byte as \xNN and a backslash doubled: the text of one line,
  // which reads back byte for byte.
  Escaped,
  // Line ends and tabs kept, each other such byte one '?', backslashes as
  // they are: text that was escaped where it was written, shown again.
  Replaced,
  // Each control character as \u00NN and each byte that is not UTF-8 as
  // \ufffd, backslashes as they are: compact JSON text (no blank between
  // its tokens) stays JSON of the same values.
  Json,
};

// Appends `text` with every control character masked: C0 (below 0x20), DEL,
// C1 (U+0080..U+009F, two bytes C2 80..C2 9F in UTF-8), and every byte that
// is not part of well-formed UTF-8, a lone 0x80..0x9F among them (which a
// terminal reading eight-bit controls obeys). Printable ASCII and
// well-formed UTF-8 of other characters pass as they are.
void appendMaskedText(std::string& out, std::string_view text, ControlMask mask);

// `text` fit for one log line (appendMaskedText, Escaped): a peer's text can
// neither end the line, pass for another one, nor reach the terminal that
// shows the log as a control.
[[nodiscard]] std::string escapeLogText(std::string_view text);

// 16 bytes from the system's entropy source; 0 when the source fails.
[[nodiscard]] unsigned __int128 randomId128() noexcept;

}  // namespace talvenrik
