/*
 * Turns a run of non-ASCII text into cells of one grid row. collectUnicodeRun decodes bytes to
 * code points; wideRunLength then tells whether they can go two cells each, and buildUnicodeCells
 * is the general road that makes cells for writeUnicodeCells. Nothing is kept between calls: code
 * points, cells and counts live in arrays and structs the caller owns. The grid is touched in the
 * last step alone, so leaveOutLastCharacter can still shorten a built run before it is written.
 */
#include "terminal/print/unicode_run_writer.h"

#include <algorithm>

#include "core/char_width.h"
#include "core/grapheme.h"
#include "terminal/screen/cell_halves.h"
#include "terminal/decoding/utf8_run.h"

namespace talvenrik {

namespace {

// Bits of the value codePointProperty returns, whose low two bits hold the width.
constexpr uint8_t kEmojiPresentationBit = 0x04;
constexpr uint8_t kGraphemeClassBits = 0x78;

// These take one cell without a lookup, so in buildUnicodeCells ambiguousWidth has no say over
// them.
bool isBoxDrawing(uint32_t cp) { return cp >= 0x2500 && cp <= 0x259F; }

// Takes all the spaces or none. Counting goes one past kMaxRunSpaces to tell four from five.
// Spaces at the end of the data give 0, as nothing shows yet what follows them.
int32_t takeSpaces(const uint8_t* bytes, int32_t position, int32_t end) {
  int32_t k = 0;
  while (position + k < end && bytes[position + k] == ' ' && k <= kMaxRunSpaces) ++k;
  if (k > kMaxRunSpaces || position + k >= end || bytes[position + k] < 0xC2) return 0;
  return k;
}

}  // namespace

UnicodeRun collectUnicodeRun(const uint8_t* bytes, int32_t position, int32_t end, int32_t cells,
                             uint32_t* codePoints) noexcept {
  UnicodeRun run;
  if (!bytes || !codePoints || position < 0 || position >= end || cells <= 0) return run;
  int32_t limit = std::min(cells, kMaxRunCodePoints);
  int32_t at = position;
  // Characters since the last space: a stretch still going after
  // kUtf8BulkAfter of them, with room for kUtf8BulkRoom more, is likely long,
  // and the rest of it is tried in one call as decodeUtf8Run does. Words are
  // decoded a character at a time and never pay for the try.
  int32_t stretch = 0;
  while (run.count < limit && at < end) {
    const uint8_t byte = bytes[at];
    if (byte >= 0xC2) {
      if (utf8BulkWorthTrying(stretch, limit - run.count, end - at)) {
        int32_t used = 0;
        const int32_t got = decodeUtf8Bulk(bytes + at, end - at, codePoints, run.count, limit, &used);
        if (got > 0) {
          run.count += got;
          stretch += got;
          at += used;
          continue;
        }
      }
      const int32_t used = decodeUtf8Character(bytes + at, end - at, codePoints + run.count);
      // The refused bytes are not counted in run.bytes, so the caller finds them next.
      if (used == 0) break;
      // The first character tells whether this is a CJK run, which stops at
      // half the cells.
      if (run.count == 0 && isCjkWide(codePoints[0])) limit = std::max(1, std::min(limit, cells / 2));
      ++run.count;
      ++stretch;
      at += used;
    } else if (byte == ' ') {
      stretch = 0;
      // Cut to the room left: with limit 10 and 8 taken, two of four spaces go in and the loop
      // ends.
      const int32_t spaces = std::min(takeSpaces(bytes, at, end), limit - run.count);
      if (spaces == 0) break;
      for (int32_t k = 0; k < spaces; ++k) codePoints[run.count + k] = ' ';
      run.count += spaces;
      at += spaces;
    } else {
      break;
    }
  }
  run.bytes = at - position;
  return run;
}

int32_t wideRunLength(const uint32_t* codePoints, int32_t count, int32_t cells, int ambiguousWidth) noexcept {
  // Nine cells hold four wide characters, so the rest of a longer run is not looked at.
  const int32_t m = std::min(count, cells / 2);
  if (m < 2) return 0;
  for (int32_t i = 0; i < m; ++i) {
    const uint32_t cp = codePoints[i];
    if (isCjkWide(cp)) continue;
    const uint8_t property = codePointProperty(cp);
    // The whole property is compared, so a wide character with any further bit set, such as emoji
    // presentation, does not pass.
    const bool wide = property == kWidthWide || (property == kWidthAmbiguous && ambiguousWidth == 2);
    if (!wide || (cp >= 0x0590 && isRtlCandidate(cp))) return 0;
  }
  return m;
}

UnicodeCells buildUnicodeCells(const uint32_t* codePoints, int32_t count, int32_t column, int32_t rightEdge,
                               const Cell& style, int ambiguousWidth, Cell* cellsOut) noexcept {
  UnicodeCells built;
  // Cells are stamped from halves held in registers: a base cell patched
  // field by field and then copied whole stalls on every call.
  const CellHalves base = characterBaseHalves(style);
  const CellHalf head = base.first & kCellWithoutCodePoint;
  for (int32_t i = 0; i < count; ++i) {
    const uint32_t cp = codePoints[i];
    int32_t width = 1;
    bool emoji = false;
    if (cp >= 0x80 && cp <= 0x9F) break;
    if (isCjkWide(cp)) {
      width = 2;
    } else if (cp < 0x80 || isBoxDrawing(cp)) {
      width = 1;
    } else {
      if (cp > 0x10FFFF) break;
      const uint8_t property = codePointProperty(cp);
      if (property & (kEmojiPresentationBit | kPropertyPictographic)) {
        // An emoji that something joins is a cluster: the cluster writer's.
        if (i == count - 1) break;
        // The state takes in cp first, then is asked about the next code point. U+1F44D before the
        // skin tone U+1F3FB joins, so the pair is left whole.
        GraphemeState state;
        graphemeBreakClass(state, cp);
        if (joinsGraphemeCluster(state, cp, codePoints[i + 1])) break;
        emoji = (property & kEmojiPresentationBit) != 0;
      }
      // Pictographic characters were settled above; any other with a grapheme class could combine
      // with its neighbours and ends the run.
      if ((property & kGraphemeClassBits) && !(property & kPropertyPictographic)) break;
      switch (property & 3) {
        case kWidthZero:
          width = 0;
          break;
        case kWidthAmbiguous:
          width = ambiguousWidth == 2 ? 2 : 1;
          break;
        default:
          width = property & 3;
      }
      if (width == 0) break;
    }
    // Tests the last column the character would take, so a wide one is not split at the edge. From
    // column 77 with 2 cells built, 77 + 2 + 2 - 1 = 80 is past 79.
    if (column + built.cells + width - 1 > rightEdge) break;
    if (width == 2) {
      const auto leadFlags = static_cast<uint16_t>(CellFlag::WideLead | (emoji ? CellFlag::EmojiPresentation : 0));
      storeCellHalves(cellsOut + built.cells, head | codePointHalf(cp) | flagsHalf(leadFlags), base.second);
      // The tail keeps the style but has no code point, since head was masked.
      storeCellHalves(cellsOut + built.cells + 1, head | flagsHalf(CellFlag::WideTail), base.second);
    } else {
      storeCellHalves(cellsOut + built.cells, head | codePointHalf(cp), base.second);
    }
    built.cells += width;
    built.bytes += utf8Length(cp);
    ++built.characters;
  }
  return built;
}

void leaveOutLastCharacter(UnicodeCells& built, const uint32_t* codePoints, const Cell* cells) noexcept {
  if (built.characters == 0) return;
  // The last cell tells the width: a tail means its lead goes too.
  const int32_t width = (cells[built.cells - 1].flags & CellFlag::WideTail) ? 2 : 1;
  built.cells -= width;
  built.bytes -= utf8Length(codePoints[built.characters - 1]);
  --built.characters;
}

void writeUnicodeCells(Grid& grid, int32_t row, int32_t column, const Cell* cells, int32_t n, const Cell& blank) {
  if (n <= 0) return;
  // Must come before the copy, while the old wide characters cut by the span can still be seen in
  // the row.
  grid.prepareSpanForWrite(row, column, column + n - 1, blank);
  grid.putCells(row, column, cells, n);
}

}  // namespace talvenrik
