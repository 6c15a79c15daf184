#pragma once

// The grid-level half of the Unicode run writers: which characters of a run
// of non-ASCII text (with short runs of spaces between) go into the current
// row in one pass, and as which cells. The terminal's writers add the common
// preconditions, the join test against the last written cluster, the damage
// hint and the records (see ascii_run_writer.h).

#include <cstdint>

#include "terminal/screen/cell.h"
#include "terminal/screen/grid.h"

namespace talvenrik {

// A run writer collects at most this many code points.
inline constexpr int32_t kMaxRunCodePoints = 1024;
// Spaces taken between non-ASCII characters, at most, in a row.
inline constexpr int32_t kMaxRunSpaces = 4;

// U+3400..U+4DBF, U+4E00..U+9FFF, U+AC00..U+D7A3, U+F900..U+FAFF and
// U+20000..U+2FA1F: two cells each without a width lookup.
[[nodiscard]] constexpr bool isCjkWide(uint32_t cp) noexcept {
  return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0x3400 && cp <= 0x4DBF) ||
         (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0x20000 && cp <= 0x2FA1F);
}

struct UnicodeRun {
  int32_t count = 0;  // code points collected
  int32_t bytes = 0;  // bytes they span
};

// Collects the run at `position`: UTF-8 characters from lead byte 0xC2 and
// spaces (at most four in a row, and only when a lead byte follows them),
// at most min(cells, kMaxRunCodePoints) code points. A run that starts with
// a wide CJK character stops once it holds half the cells.
[[nodiscard]] UnicodeRun collectUnicodeRun(const uint8_t* bytes, int32_t position, int32_t end, int32_t cells,
                                           uint32_t* codePoints) noexcept;

// The wide path: how many of the first min(count, cells / 2) characters go
// two cells each by Grid::putWideRun; 0 unless at least two of them and all
// of them are CJK or plainly wide.
[[nodiscard]] int32_t wideRunLength(const uint32_t* codePoints, int32_t count, int32_t cells,
                                    int ambiguousWidth) noexcept;

struct UnicodeCells {
  int32_t characters = 0;  // code points turned into cells
  int32_t cells = 0;       // cells written to the out array
  int32_t bytes = 0;       // UTF-8 bytes of those code points
};

// The general path: turns characters into cells one by one, from `column`,
// up to `rightEdge` (inclusive), stopping at the first that a run cannot
// write (a C1 control, a zero-width or extending character, an emoji that
// the next character would join or that ends the collection) or whose
// cells would pass the edge. `cellsOut` holds 2 * count cells.
[[nodiscard]] UnicodeCells buildUnicodeCells(const uint32_t* codePoints, int32_t count, int32_t column,
                                             int32_t rightEdge, const Cell& style, int ambiguousWidth,
                                             Cell* cellsOut) noexcept;

// Leaves the last character out (the checked form does so when the byte
// after the run does not continue the output).
void leaveOutLastCharacter(UnicodeCells& built, const uint32_t* codePoints, const Cell* cells) noexcept;

// Writes cells built for `column` onward: the wide character the span cuts on
// either side becomes `blank`, then the cells go in one copy.
void writeUnicodeCells(Grid& grid, int32_t row, int32_t column, const Cell* cells, int32_t n, const Cell& blank);

}  // namespace talvenrik
