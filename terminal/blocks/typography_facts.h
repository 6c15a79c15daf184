#pragma once

// The driving client's font facts: its cell size, grid metrics and, per
// font it offers, the advances and vertical metrics block layout measures
// text with. The protocol decodes them; terminals share one record.

#include <array>
#include <cstdint>

namespace talvenrik {

struct BlockContent;

inline constexpr int32_t kFactsAdvanceFirst = 32;   // the advance table covers 32..591
inline constexpr int32_t kFactsAdvanceCount = 560;

struct FontEntry {
  std::array<char, 47> name{};
  uint8_t nameLength = 0;
  uint8_t byte1 = 0;  // family kind: 0 sans-serif, 1 serif, 2 monospace
  uint8_t byte2 = 0;  // style: bit 0 bold, bit 1 italic
  // Ascent, descent, line height and the default advance, in 1/2048 em.
  uint16_t values[4] = {};
  std::array<uint16_t, kFactsAdvanceCount> table{};  // advances of 32..591, 1/2048 em

  [[nodiscard]] uint16_t ascent() const noexcept { return values[0]; }
  [[nodiscard]] uint16_t descent() const noexcept { return values[1]; }
  [[nodiscard]] uint16_t lineHeight() const noexcept { return values[2]; }
  [[nodiscard]] uint16_t defaultAdvance() const noexcept { return values[3]; }
  friend bool operator==(const FontEntry&, const FontEntry&) = default;
};

struct TypographyFacts {
  uint16_t cellWidth = 0;   // 1/64 point
  uint16_t cellHeight = 0;  // 1/64 point
  // The grid baseline (1/64 point) and the grid scales for monospace and
  // other fonts (1/768).
  uint16_t metrics[3] = {};
  uint8_t flag = 0;  // 1: the client measures rich text for its panes
  uint8_t fontCount = 0;
  std::array<FontEntry, 16> fonts{};
  bool ok = false;

  [[nodiscard]] bool isValid() const;
  [[nodiscard]] bool measuresRichText() const noexcept { return flag != 0; }
  [[nodiscard]] uint16_t gridBaseline() const noexcept { return metrics[0]; }
  // The facts' font entry for a style run: by name and style for a named
  // block font, else by family kind and style; 0 when the facts list none.
  [[nodiscard]] int32_t matchFont(const BlockContent& content, uint8_t blockFont, uint8_t style) const noexcept;
  friend bool operator==(const TypographyFacts&, const TypographyFacts&) = default;
};

}  // namespace talvenrik
