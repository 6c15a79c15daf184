/*
 * Accepts or refuses the texts of status and context reports, given as a pointer and a length, so
 * no terminating NUL is needed. For a context field the size and UTF-8 checks run first, then the
 * rule chosen by the key's index. No state is kept between calls.
 */
#include "terminal/osc/osc_validators.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "core/utf8.h"

namespace talvenrik {
namespace {

bool isNameByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '+' || c == '-';
}

bool isDecimal(std::string_view v) {
  return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The bounds fit 32 bare hex digits or the 36-character hyphenated form; hyphen positions and
// count are not checked.
bool isIdentityText(std::string_view v) {
  return v.size() >= 32 && v.size() <= 36 && std::all_of(v.begin(), v.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
         });
}

bool isOneOf(std::string_view v, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), v) != words.end();
}

}  // namespace

bool isNameText(size_t length, const char* text) noexcept { return std::all_of(text, text + length, isNameByte); }

bool isValidUtf8Text(size_t length, const char* text) noexcept {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text);
  if (!isValidUtf8(bytes, length)) return false;
  for (size_t i = 0; i < length; ++i) {
    if (bytes[i] < 0x20 || bytes[i] == 0x7f) return false;
    // C1 controls are encoded as C2 80 to C2 9F, so the second byte decides: C2 85 is refused, C2
    // A0 passes.
    if (bytes[i] == 0xc2 && i + 1 < length && bytes[i + 1] < 0xa0) return false;
  }
  return true;
}

bool isValidSlashName(size_t length, const char* text) noexcept {
  if (length == 0 || length > 128 || text[length - 1] == '/') return false;
  int parts = 0;
  size_t partLength = 0;
  // Running one step past the end closes the last part with the same checks as the others; "a//b"
  // fails there on its empty middle part.
  for (size_t i = 0; i <= length; ++i) {
    if (i == length || text[i] == '/') {
      if (partLength == 0 || partLength > 32 || ++parts > 8) return false;
      partLength = 0;
    } else if (!isNameByte(text[i])) {
      return false;
    } else {
      ++partLength;
    }
  }
  return true;
}

bool isValidContextField(int32_t keyIndex, size_t length, const char* text) noexcept {
  if (length >= 256 || !isValidUtf8Text(length, text)) return false;
  const std::string_view v(text, length);
  // Case numbers are positions in kContextKeys, so reordering that array would attach rules to the
  // wrong keys; 9 is "cmdline", which alone may be empty.
  switch (keyIndex) {
    case 0:
      return isOneOf(v, {"boot", "container", "vm", "elevate", "chpriv", "subcontext", "remote", "shell", "command",
                         "app", "service", "session"});
    case 3:
    case 4: return isIdentityText(v);
    case 5:
    case 6: return isDecimal(v);
    case 9: return true;
    case 15: return isOneOf(v, {"success", "failure", "crash", "interrupt"});
    case 16: return parseBoundedInt(length, text, 0, 255) >= 0;
    case 17:
      return v.size() > 3 && v.starts_with("SIG") && std::all_of(v.begin() + 3, v.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-';
             });
    default: return keyIndex >= 0 && keyIndex < kContextKeyCount && !v.empty();
  }
}

int32_t parseBoundedInt(size_t length, const char* text, int32_t min, int32_t max) noexcept {
  if (length == 0) return -1;
  size_t i = 0;
  bool negative = false;
  // When min is 0 the sign stays in place and fails the digit test below.
  if (text[0] == '-' && min != 0) {
    negative = true;
    i = 1;
  }
  if (i == length) return -1;
  uint64_t magnitude = 0;
  for (; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    magnitude = magnitude * 10 + static_cast<uint64_t>(text[i] - '0');
    // Checking after each digit keeps the 64-bit value from wrapping on long input, while leading
    // zeros pass: "007" gives 7.
    if (magnitude > 0xFFFFFFFFu) return -1;
  }
  const int64_t value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  if (value < INT32_MIN || value > INT32_MAX || value < min || value > max) return -1;
  return static_cast<int32_t>(value);
}

}  // namespace talvenrik
