/*
 * Formats an object identity as text, converting the number into a stack buffer first so that the
 * string can reserve its full length before anything is appended.
 */
#include "core/object_identity.h"

#include <charconv>

namespace talvenrik {

std::string formatObjectIdentity(uint8_t kind, uint64_t number) {
  std::string_view word = kind < kObjectKindWords.size() ? kObjectKindWords[kind] : "object";
  char digits[20];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, number);
  (void)ec;  // 20 digits hold every u64.
  std::string text;
  text.reserve(word.size() + 1 + static_cast<size_t>(end - digits));
  text.append(word);
  text.push_back(':');
  text.append(digits, end);
  return text;
}

}  // namespace talvenrik
