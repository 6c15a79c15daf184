#include "core/utf8_repair.h"

#include <simdjson.h>

#include <cstdint>

namespace talvenrik {

namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

struct Utf8Step {
  size_t length;  // Bytes of the sequence, or of the maximal ill-formed subpart.
  bool wellFormed;
};

// Reads the sequence at the start of `bytes` (non-empty). An ill-formed step is
// the maximal subpart the Unicode standard recommends replacing as one unit: the
// lead and every following byte that could still have continued it.
Utf8Step stepUtf8(const unsigned char* bytes, size_t size) noexcept {
  const unsigned lead = bytes[0];
  if (lead < 0x80) return {1, true};
  size_t trailing;
  unsigned low = 0x80;
  unsigned high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trailing = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trailing = 2;
    if (lead == 0xE0) low = 0xA0;       // Overlong forms.
    else if (lead == 0xED) high = 0x9F; // Surrogates.
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trailing = 3;
    if (lead == 0xF0) low = 0x90;       // Overlong forms.
    else if (lead == 0xF4) high = 0x8F; // Above U+10FFFF.
  } else {
    return {1, false};  // 0x80..0xC1 and 0xF5..0xFF never lead.
  }
  if (size < 2 || bytes[1] < low || bytes[1] > high) return {1, false};
  for (size_t i = 2; i <= trailing; ++i) {
    if (i >= size || bytes[i] < 0x80 || bytes[i] > 0xBF) return {i, false};
  }
  return {trailing + 1, true};
}

}  // namespace

bool isWellFormedUtf8(std::string_view text) noexcept {
  return text.empty() || simdjson::validate_utf8(text.data(), text.size());
}

bool repairUtf8(std::string& text) {
  if (isWellFormedUtf8(text)) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  size_t position = 0;
  while (position < size) {
    Utf8Step step = stepUtf8(bytes + position, size - position);
    if (!step.wellFormed) break;
    position += step.length;
  }
  std::string repaired;
  // Room for the common case of a few bad bytes; it grows if more are found.
  repaired.reserve(size + 2 * 8);
  repaired.append(text, 0, position);
  size_t runStart = position;  // Well-formed bytes not yet copied.
  while (position < size) {
    Utf8Step step = stepUtf8(bytes + position, size - position);
    if (!step.wellFormed) {
      repaired.append(text, runStart, position - runStart);
      repaired.append(kReplacementCharacter);
      runStart = position + step.length;
    }
    position += step.length;
  }
  repaired.append(text, runStart, size - runStart);
  text.swap(repaired);
  return true;
}

}  // namespace talvenrik
