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

// `text` fit for one log line: a backslash is doubled and control bytes
// (below 0x20, and 0x7f) are written as \xNN, so that a peer's text can
// neither end the line nor pass for another one.
[[nodiscard]] std::string escapeLogText(std::string_view text);

// 16 bytes from the system's entropy source; 0 when the source fails.
[[nodiscard]] unsigned __int128 randomId128() noexcept;

}  // namespace talvenrik
