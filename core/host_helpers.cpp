/*
 * Small helpers that check and format ids and numbers, mask control bytes in text, read the clocks
 * and draw random ids. They keep no state between calls; bad input is answered with false or an
 * empty optional, not an exception.
 */
#include "core/host_helpers.h"

#include <sys/random.h>

#include <cmath>
#include <cstring>

#include "core/utf8.h"

namespace talvenrik {

namespace {

constexpr std::size_t kHexIdLength = 32;
constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

// Upper-case digits are refused, so an id has a single spelling, the one formatHexId writes.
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
    // Filled from the right, so leading zeros remain: a high half of 0x1F puts f at 15 and 1 at
    // 14.
    text[15 - i] = kHexDigits[(high >> (4 * i)) & 0xF];
    text[31 - i] = kHexDigits[(low >> (4 * i)) & 0xF];
  }
  return text;
}

bool isWholeNumberInRange(const JsonValue& value, double low, double high) noexcept {
  if (value.kind != JsonKind::Number) return false;
  const double number = value.number;
  // NaN would pass both range comparisons, so it has to be caught by isfinite. Both bounds are
  // inclusive.
  if (!std::isfinite(number) || number < low || number > high) return false;
  return std::trunc(number) == number;
}

std::optional<std::uint64_t> parseDecimalU64(std::string_view text) noexcept {
  // The largest 64-bit value has 20 digits; longer text is refused even when it only has leading
  // zeros.
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, as the product could wrap. After 1844674407370955161 a digit 5
    // still fits and gives the maximum, while 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Appends text such as ": a (malformed), b (table full)" and returns the bytes added, 0 for an
// empty list.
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
  // Adding half a tick rounds to the nearest. The end of a second gives 60, the same as the start
  // of the next, so the tick does not step back there.
  const auto sixtieths = static_cast<std::uint32_t>((static_cast<std::uint64_t>(clock.tv_nsec) + 8333333) / 16666666);
  return seconds * 60u + sixtieths;
}

// The tick comes round after about 828 days, so compare two ticks by their unsigned difference.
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

void appendMaskedText(std::string& out, std::string_view text, ControlMask mask) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto hex = [&](unsigned char byte) {
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  };
  // A control character, or with `lone` a byte that is no UTF-8.
  const auto masked = [&](unsigned char byte, bool lone) {
    if (mask == ControlMask::Replaced) {
      out += '?';
    } else if (mask == ControlMask::Escaped) {
      out += "\\x";
      hex(byte);
    } else if (lone) {
      out += "\\ufffd";
    } else {
      out += "\\u00";
      hex(byte);
    }
  };
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    const unsigned char byte = bytes[i];
    if (byte < 0x80) {
      // Doubled so that a backslash in the text cannot be mistaken for the start of an escape.
      if (byte == '\\' && mask == ControlMask::Escaped) {
        out += "\\\\";
      } else if ((byte < 0x20 || byte == 0x7f) && (mask != ControlMask::Replaced || (byte != '\n' && byte != '\t'))) {
        // Newline and tab come here only in the escaping forms; Replaced lets them through.
        masked(byte, false);
      } else {
        out += static_cast<char>(byte);
      }
      ++i;
      continue;
    }
    // A multi-byte sequence passes whole when it is well-formed and not a
    // C1 control; otherwise its lead alone is masked and what follows is
    // looked at afresh.
    const utf8_detail::Lead& lead = utf8_detail::kLeads.entries[byte];
    std::size_t length = 0;
    // expected counts the bytes after the lead: with 2, three bytes must be left, which is tested
    // first so that no read passes the end. The second byte has its own bounds from the table,
    // later ones the plain 0x80 to 0xBF.
    if (lead.expected != 0 && size - i > lead.expected && bytes[i + 1] >= lead.low && bytes[i + 1] <= lead.high) {
      length = 2;
      while (length <= lead.expected && bytes[i + length] >= 0x80 && bytes[i + length] <= 0xBF) ++length;
      if (length != std::size_t{lead.expected} + 1) length = 0;
    }
    if (length == 0) {
      masked(byte, true);
      ++i;
    } else if (byte == 0xC2 && bytes[i + 1] <= 0x9F) {
      // U+0080..U+009F: in the escaped form byte by byte, elsewhere as one.
      if (mask == ControlMask::Escaped) masked(byte, false);
      masked(bytes[i + 1], false);
      i += 2;
    } else {
      out.append(text.data() + i, length);
      i += length;
    }
  }
}

std::string escapeLogText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendMaskedText(out, text, ControlMask::Escaped);
  return out;
}

std::int64_t wallClockMillis() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The wide type keeps the product from overflowing. Division truncates toward zero, so times
  // before 1970 round up.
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
  // 64 bits of nanoseconds last about 584 years of uptime.
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000 + static_cast<std::uint64_t>(now.tv_nsec);
}

// 0 means that no random bytes were had. A real draw of 0 has a chance of 1 in 2^128, so callers
// can take 0 as no id.
unsigned __int128 randomId128() noexcept {
  unsigned char bytes[16];
  if (::getentropy(bytes, sizeof bytes) != 0) return 0;
  unsigned __int128 value = 0;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

}  // namespace talvenrik
