/*
 * Range-checks a client's font facts and picks the font entry with which a run of block text is
 * measured. The name length limit enforced by the check keeps the matcher's byte comparison inside
 * the name array, so facts should pass it before they are matched. Matching is by name where the
 * block font has one and by family kind otherwise.
 */
#include "terminal/blocks/typography_facts.h"

#include "terminal/blocks/placed_block_table.h"

namespace talvenrik {
namespace {

constexpr uint8_t kMaxFactsFontName = 47;

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool TypographyFacts::isValid() const {
  auto within = [](uint16_t v, uint16_t low, uint16_t high) { return v >= low && v <= high; };
  if (!within(cellWidth, 1, 6400) || !within(cellHeight, 1, 6400)) return false;
  for (uint16_t m : metrics) {
    if (m > 6400) return false;
  }
  if (flag > 1 || fontCount > 16) return false;
  for (uint8_t i = 0; i < fontCount; ++i) {
    const FontEntry& font = fonts[i];
    // A zero line height makes an entry invalid, while a zero ascent, descent or default advance
    // passes.
    if (font.values[2] == 0 || font.nameLength > kMaxFactsFontName || font.byte1 > 2 || font.byte2 > 3) return false;
  }
  return true;
}

int32_t TypographyFacts::matchFont(const BlockContent& content, uint8_t blockFont, uint8_t style) const noexcept {
  const uint8_t wanted = style & 3;
  const int32_t count = fontCount < 16 ? fontCount : 16;
  auto first = [&](auto&& matches) -> int32_t {
    for (int32_t i = 0; i < count; ++i) {
      if (matches(fonts[i])) return i;
    }
    return -1;
  };
  // An index past the block's own list counts as unnamed and is looked up as family 0.
  const bool named = blockFont != 255 && blockFont < content.fontCount && content.fonts[blockFont].nameLength > 0;
  int32_t found = -1;
  if (named) {
    const BlockFont& f = content.fonts[blockFont];
    found = first([&](const FontEntry& e) {
      if (e.nameLength != f.nameLength || (e.byte2 & 3) != wanted) return false;
      for (uint8_t k = 0; k < e.nameLength; ++k) {
        if (lowerAscii(e.name[k]) != lowerAscii(f.name[k])) return false;
      }
      return true;
    });
  } else {
    const uint8_t family = blockFont < content.fontCount ? content.fonts[blockFont].family : 0;
    found = first([&](const FontEntry& e) { return e.byte1 == family && (e.byte2 & 3) == wanted; });
    if (found < 0) found = first([&](const FontEntry& e) { return e.byte1 == 0 && (e.byte2 & 3) == wanted; });
    if (found < 0) found = first([](const FontEntry& e) { return e.nameLength == 0; });
  }
  // A named font that is missing goes straight to entry 0 without trying its family.
  return found < 0 ? 0 : found;
}

}  // namespace talvenrik
