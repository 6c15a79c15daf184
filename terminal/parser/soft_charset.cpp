// DECDLD: a downloadable soft character set, its glyphs drawn in sixels.

#include <algorithm>
#include <atomic>
#include <string_view>

#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

// Turns the DCS string of a soft character set into rows of pixel bits, one 16-bit word per row.
// Permission, cell size and designation are checked before the stored set is touched, so a refused
// load leaves the earlier one whole. The sixel data is then drawn glyph by glyph, and a fresh
// generation number marks the result as new.
std::atomic<uint32_t> softCharsetGenerations{0};

// A new generation for a loaded set: process-wide, skipping 0.
uint32_t nextGeneration() {
  // fetch_add returns the old value, hence the + 1; after 0xFFFFFFFF the sum wraps to 0 and the
  // loop draws again, giving 1.
  uint32_t g = softCharsetGenerations.fetch_add(1, std::memory_order_relaxed) + 1;
  while (g == 0) g = softCharsetGenerations.fetch_add(1, std::memory_order_relaxed) + 1;
  return g;
}

}  // namespace

void Terminal::loadSoftCharset() {
  const std::string_view data = dcsData();
  // Emptied ahead of the early returns, so a refused load consumes the string too.
  sequence.stringLength = 0;
  if (!isOscAllowed(capabilityKind(TerminalCapability::SetFont), 0, nullptr)) return;
  auto param = [&](int32_t i) { return i < dcsParamCount ? dcsParams[i] : 0; };
  const int32_t first = param(1);
  const bool keep = param(2) == 1;
  int32_t width = param(3);
  if (width == 0) width = 8;
  if (width < 1 || width > 16) return;
  int32_t height = dcsParamCount >= 7 ? param(6) : 0;
  if (height == 0) height = 12;
  if (height < 1 || height > 24) return;
  const bool set96 = param(7) == 1;

  size_t at = 0;
  uint8_t intermediate = 0;
  while (at < data.size() && data[at] >= 0x20 && data[at] <= 0x2F) intermediate = static_cast<uint8_t>(data[at++]);
  if (at >= data.size() || data[at] < 0x30 || data[at] > 0x7E) return;
  const auto final = static_cast<uint8_t>(data[at++]);

  if (!softCharset) softCharset = std::make_unique<SoftCharset>();
  SoftCharset& set = *softCharset;
  if (!keep) {
    std::fill(&set.glyphs[0][0], &set.glyphs[0][0] + SoftCharset::kGlyphs * SoftCharset::kRows, uint16_t{0});
    std::fill(std::begin(set.defined), std::end(set.defined), uint8_t{0});
  }
  set.cellWidth = static_cast<uint8_t>(width);
  set.cellHeight = static_cast<uint8_t>(height);
  set.intermediate = intermediate;
  set.final = final;
  set.set96 = set96 ? 1 : 0;

  // Index 0 is byte 0x20, which a 94-character set leaves out, so its default start is 1.
  int32_t position = set96 || first > 0 ? first : 1;
  auto startGlyph = [&](int32_t p) {
    if (p < 0 || p >= SoftCharset::kGlyphs) return;
    std::fill(std::begin(set.glyphs[p]), std::end(set.glyphs[p]), uint16_t{0});
    set.defined[p] = 1;
  };
  // Semicolons separate glyphs, so the first one has to be started here.
  startGlyph(position);
  int32_t column = 0;
  int32_t band = 0;
  for (; at < data.size(); ++at) {
    const char c = data[at];
    if (c == ';') {
      ++position;
      column = 0;
      band = 0;
      startGlyph(position);
    } else if (c == '/') {
      ++band;
      column = 0;
    } else if (c >= 0x3F && c <= 0x7E) {
      if (position >= 0 && position < SoftCharset::kGlyphs && column < width) {
        const int32_t bits = c - 0x3F;
        for (int32_t bit = 0; bit < 6; ++bit) {
          // In band 1, 'A' gives bits 2, so bit 1 sets row 7.
          const int32_t row = band * 6 + bit;
          if ((bits >> bit) & 1 && row < height) {
            set.glyphs[position][row] = static_cast<uint16_t>(set.glyphs[position][row] | (1u << column));
          }
        }
      }
      ++column;
    }
  }
  set.loaded = 1;
  set.generation = nextGeneration();
}

}  // namespace talvenrik
