#include "core/utf8.h"

#include <simdjson.h>

namespace talvenrik {

bool isValidUtf8(const uint8_t* bytes, size_t length) noexcept {
  // The lead-byte bounds and continuation ranges of Utf8Decoder, checked many
  // bytes at a time.
  return length == 0 || simdjson::validate_utf8(reinterpret_cast<const char*>(bytes), length);
}

size_t truncateUtf8(size_t length, const uint8_t* bytes, size_t limit) noexcept {
  if (limit >= length) return length;
  size_t cut = limit;
  while (cut > 0 && (bytes[cut] & 0xC0) == 0x80) --cut;
  if (cut == 0 && (bytes[0] & 0xC0) == 0x80) return 0;
  // bytes[cut] starts a sequence (or is ASCII, or is past continuation bytes
  // that had no lead); the sequence that ends just before it may be short.
  size_t lead = cut;
  for (size_t back = 1; back <= 4 && back <= cut; ++back) {
    const uint8_t b = bytes[cut - back];
    if ((b & 0xC0) != 0x80) {
      lead = cut - back;
      break;
    }
  }
  if (lead == cut) return cut;
  const uint8_t b = bytes[lead];
  const size_t announced = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  return cut - lead < announced ? lead : cut;
}

void clampText(std::string& text, size_t limit) {
  if (text.size() <= limit) return;
  text.resize(truncateUtf8(text.size(), reinterpret_cast<const uint8_t*>(text.data()), limit));
}

}  // namespace talvenrik
