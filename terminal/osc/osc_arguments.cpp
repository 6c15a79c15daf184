/*
 * Cuts an OSC command's argument text into fields, numbers and decoded text. The field helpers
 * return views into the caller's bytes, valid only while that text lives, and move a TextCursor
 * past what they took. Only the base64 decoder writes into a buffer, which the caller provides.
 */
#include "terminal/osc/osc_arguments.h"

#include <cstring>

#include "core/base64.h"
#include "core/utf8.h"

namespace talvenrik {
namespace {

bool isWhiteSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

// Two separators in a row give an empty field, but a separator at the very end does not: "a;"
// gives "a" and leaves the cursor empty. Callers loop on the cursor, since an empty view alone
// doesn't mean the end.
std::string_view nextField(TextCursor& cursor, char separator) noexcept {
  if (cursor.empty()) return {};
  const auto* found = static_cast<const char*>(std::memchr(cursor.bytes, separator, cursor.length));
  if (found == nullptr) {
    const std::string_view field = cursor.rest();
    cursor.bytes += cursor.length;
    cursor.length = 0;
    return field;
  }
  const auto n = static_cast<uint64_t>(found - cursor.bytes);
  const std::string_view field(cursor.bytes, n);
  cursor.bytes += n + 1;
  cursor.length -= n + 1;
  return field;
}

std::string_view trimBlanks(size_t length, const char* text) noexcept {
  size_t first = 0;
  while (first < length && isWhiteSpace(text[first])) ++first;
  size_t last = length;
  while (last > first && isWhiteSpace(text[last - 1])) --last;
  return {text + first, last - first};
}

std::optional<int32_t> nextSemicolonInt(TextCursor& cursor) noexcept {
  // Looking for the semicolon before taking the field is what leaves the cursor unmoved when there
  // is none.
  if (cursor.empty() || std::memchr(cursor.bytes, ';', cursor.length) == nullptr) return std::nullopt;
  const std::string_view field = nextField(cursor, ';');
  size_t i = 0;
  while (i < field.size() && isWhiteSpace(field[i])) ++i;
  bool negative = false;
  if (i < field.size() && (field[i] == '+' || field[i] == '-')) negative = field[i++] == '-';
  int32_t value = 0;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i) {
    value = value * 10 + (field[i] - '0');
    // Clamping after every digit also prevents overflow, as the next step reaches at most 65535 *
    // 10 + 9 = 655359.
    if (value > 65535) value = 65535;
  }
  return negative ? -value : value;
}

bool isDecimalAtMost(size_t length, const char* text, uint64_t limit) noexcept {
  if (length == 0) return false;
  uint64_t value = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    const auto digit = static_cast<uint64_t>(text[i] - '0');
    // Tests for overflow before multiplying, because a wrapped value could fall below the limit
    // and pass.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return value <= limit;
}

int hexDigitValue(uint8_t byte) noexcept {
  if (byte >= '0' && byte <= '9') return byte - '0';
  if (byte >= 'a' && byte <= 'f') return byte - 'a' + 10;
  if (byte >= 'A' && byte <= 'F') return byte - 'A' + 10;
  return -1;
}

bool isQueryItem(size_t length, const char* text) noexcept {
  size_t i = 0;
  while (i < length && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i == length || text[i] != '?') return false;
  return i + 1 == length || text[i + 1] == ';';
}

bool decodeBase64Text(size_t length, const char* text, size_t limit, TextBuffer& out) {
  // The extra byte is for the terminating NUL, which the buffer's size counts too.
  if (!out.resize(limit + 1).ok) return false;
  const int32_t n = base64Decode(length, text, out.data, limit);
  if (n < 0) {
    out.size = 0;
    return false;
  }
  if (n == 0) {
    out.size = 0;
    return true;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(out.data);
  const auto count = static_cast<size_t>(n);
  out.data[count] = '\0';
  out.size = count + 1;
  // From here on a refusal leaves the decoded bytes in the buffer, so the result must be checked
  // before the text is used.
  if (!isValidUtf8(bytes, count)) return false;
  for (size_t i = 0; i < count; ++i) {
    if (bytes[i] < 0x20 || bytes[i] == 0x7f) return false;
    // U+0080..U+009F, the C1 controls, are C2 80..C2 9F.
    if (bytes[i] == 0xc2 && i + 1 < count && bytes[i + 1] < 0xa0) return false;
  }
  return true;
}

}  // namespace talvenrik
