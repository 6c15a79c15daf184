#include "core/host_helpers.h"

#include <sys/random.h>

#include <cmath>
#include <cstring>

namespace talvenrik {

namespace {

constexpr std::size_t kHexIdLength = 32;
constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

bool isHexId(std::string_view text) noexcept {
  if (text.size() != kHexIdLength) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string formatHexId(std::uint64_t high, std::uint64_t low) {
  std::string text(kHexIdLength, '0');
  for (std::size_t i = 0; i < 16; ++i) {
    text[15 - i] = kHexDigits[(high >> (4 * i)) & 0xF];
    text[31 - i] = kHexDigits[(low >> (4 * i)) & 0xF];
  }
  return text;
}

bool isWholeNumberInRange(const JsonValue& value, double low, double high) noexcept {
  if (value.kind != JsonKind::Number) return false;
  const double number = value.number;
  if (!std::isfinite(number) || number < low || number > high) return false;
  return std::trunc(number) == number;
}

std::optional<std::uint64_t> parseDecimalU64(std::string_view text) noexcept {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::size_t formatDiagnosticList(std::string& out, std::span<const DiagnosticEntry> entries) {
  const std::size_t before = out.size();
  bool first = true;
  for (const DiagnosticEntry& entry : entries) {
    out += first ? ": " : ", ";
    first = false;
    out += entry.name;
    out += entry.reason == kDiagnosticTableFull ? " (table full)" : " (malformed)";
  }
  return out.size() - before;
}

std::uint32_t tick60At(const timespec& clock) noexcept {
  // Unsigned arithmetic: the tick wraps at 32 bits instead of overflowing.
  const auto seconds = static_cast<std::uint32_t>(static_cast<std::uint64_t>(clock.tv_sec));
  const auto sixtieths = static_cast<std::uint32_t>((static_cast<std::uint64_t>(clock.tv_nsec) + 8333333) / 16666666);
  return seconds * 60u + sixtieths;
}

std::uint32_t monotonicTick60() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return tick60At(now);
}

std::uint64_t monotonicMilliseconds() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}

std::string escapeLogText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\\') {
      out += "\\\\";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
  return out;
}

std::int64_t wallClockMillis() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto nanoseconds = static_cast<__int128>(now.tv_sec) * 1000000000 + now.tv_nsec;
  return static_cast<std::int64_t>(nanoseconds / 1000000);
}

std::uint64_t monotonicMicroseconds() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

std::uint64_t monotonicNanoseconds() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000 + static_cast<std::uint64_t>(now.tv_nsec);
}

unsigned __int128 randomId128() noexcept {
  unsigned char bytes[16];
  if (::getentropy(bytes, sizeof bytes) != 0) return 0;
  unsigned __int128 value = 0;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

}  // namespace talvenrik
