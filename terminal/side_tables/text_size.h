#pragma once

#include <cstddef>
#include <memory>
#include <cstdint>
#include <bitset>
#include <cstring>
#include <utility>

#include "terminal/screen/cell.h"
#include "terminal/side_tables/codepoint_string_table.h"

namespace talvenrik {

class Grid;
struct ByteReader;
struct ByteWriter;

inline constexpr int kTextSizeSlots = 15;
inline constexpr uint16_t kAllTextSizeSlots = 0x7fff;
inline constexpr int32_t kTextSizeBackoff = 64;

// The OSC 66 parameters a text-size slot holds. The first 13 bytes are the
// identity of a slot's parameters; the last byte only pads.
struct TextSizeSpec {
  uint8_t s;  // scale 1..7
  uint8_t w;  // unit width 0..7, 0 = the character's own
  uint8_t n;  // fraction numerator 0..15
  uint8_t d;  // fraction denominator 0..15
  uint8_t v;  // vertical alignment 0..2
  uint8_t h;  // horizontal alignment 0..3
  uint8_t p;  // the block shows a string of the CodepointStringTable
  uint8_t q;  // joining code points grow that string
  uint16_t c;  // column count given with p
  // A string block that a rewrap cut at word starts remembers the columns it
  // had whole (0 while whole), so a later rewrap with room joins it again.
  uint16_t unsplitWidth;
  // 1 on every piece of such a cut block but its last: the next piece
  // belongs to the same text.
  uint8_t runFlag;
  uint8_t padding;

  bool sameAs(const TextSizeSpec& other) const { return std::memcmp(this, &other, 13) == 0; }
};
static_assert(sizeof(TextSizeSpec) == 14);
static_assert(offsetof(TextSizeSpec, q) == 7);
static_assert(offsetof(TextSizeSpec, c) == 8);
static_assert(offsetof(TextSizeSpec, runFlag) == 12);

inline constexpr TextSizeSpec kDefaultTextSizeSpec{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// A terminal's 15 text-size slots. A cell names slot x by storing x + 1 in
// its sizeBits.
struct TextSizeSlots {
  TextSizeSpec textSizeSpecs[kTextSizeSlots] = {kDefaultTextSizeSpec, kDefaultTextSizeSpec, kDefaultTextSizeSpec,
                                                kDefaultTextSizeSpec, kDefaultTextSizeSpec, kDefaultTextSizeSpec,
                                                kDefaultTextSizeSpec, kDefaultTextSizeSpec, kDefaultTextSizeSpec,
                                                kDefaultTextSizeSpec, kDefaultTextSizeSpec, kDefaultTextSizeSpec,
                                                kDefaultTextSizeSpec, kDefaultTextSizeSpec, kDefaultTextSizeSpec};
  uint8_t textSizeActive[kTextSizeSlots] = {};
  int32_t textSizeBackoff = 0;

  // Whether any slot is active (none is: no cell holds sized text). Two
  // overlapping words cover the flags.
  bool anyActive() const {
    static_assert(kTextSizeSlots > 8 && kTextSizeSlots <= 16);
    uint64_t low = 0;
    uint64_t high = 0;
    std::memcpy(&low, textSizeActive, 8);
    std::memcpy(&high, textSizeActive + kTextSizeSlots - 8, 8);
    return (low | high) != 0;
  }

  // The slots as a terminal snapshot carries them: a u16 mask of the
  // active slots, then per slot its six parameters, a byte of the flags p
  // (bit 0) and q (bit 1), two u16 and its last byte.
  static void encode(ByteWriter& writer, const TextSizeSlots& slots);
  // Reads what encode wrote. A fault (the mask's top bit, both flags, a last
  // byte above 1, a short input) clears the reader's ok flag and leaves the
  // rest of that slot and the later slots 0.
  static void read(ByteReader& reader, TextSizeSlots& slots);

  // Whether a slot field of a cell (slot + 1) names an active slot with `p`.
  bool isStringSlot(int slotPlusOne) const {
    return slotPlusOne >= 1 && slotPlusOne <= kTextSizeSlots && textSizeActive[slotPlusOne - 1] &&
           textSizeSpecs[slotPlusOne - 1].p;
  }
};

// The places cells live in, for counting which slots are still named. The
// scrollback belongs to the terminal, so it is reached through a callback
// that returns the subset of `wanted` slot bits it saw.
struct TextSizeCellSources {
  Grid* grid = nullptr;
  const Cell* statusLine = nullptr;  // 1024 cells when present
  size_t statusLineCells = 0;
  uint16_t (*scanScrollback)(void* context, uint16_t wanted) = nullptr;
  void* context = nullptr;
};

// Slot bits (bit x = slot x) named by any of the cells, looking only for `wanted`.
uint16_t slotsNamedInCells(const Cell* cells, size_t n, uint16_t wanted);

// Frees every active slot no cell refers to; resets the backoff.
void recountTextSizeSlots(TextSizeSlots& slots, const TextSizeCellSources& sources);

// Slot + 1 for the parameters (an equal active slot is shared), or 0 when
// every slot is taken.
int assignTextSizeSlot(TextSizeSlots& slots, const TextSizeSpec& spec, const TextSizeCellSources& sources);

// The slots whose text consumers cannot show.
uint16_t slotsToFlatten(const TextSizeSlots& slots, bool sizedTextEnabled, bool sizedStringsEnabled);

// Flattens the sized text of the selected slots in an array of cells: each
// character stays once, narrow and unsized, at the top-left of its block.
bool clearSizedCells(Cell* cells, size_t count, const Cell& eraseCell, size_t* firstOut, size_t* lastOut,
                     uint16_t slotMask, const TextSizeSlots& slots);

// clearSizedCells over every row of both buffers, writing changed spans back.
void flattenSizedTextOnScreens(Grid& grid, const TextSizeSlots& slots, uint16_t slotMask, const Cell& eraseCell);

// Sets HasSized on a row that holds a `p` block.
void markSizedRow(Grid& grid, const TextSizeSlots& slots, int buffer, int32_t row, int32_t terminalRows);

// 0 when the cell carries no string of the CodepointStringTable, else 1.
int cellTextSizeState(const TextSizeSlots* slots, const Cell& cell);

struct CodePointSpan {
  const uint32_t* codePoints = nullptr;
  uint64_t count = 0;
};
// The sized string a cell shows, or an empty span.
CodePointSpan cellExtraText(const TextSizeSlots* slots, const CodepointStringTable& strings, const Cell& cell);

// The cells a text takes at plain character widths: 1 below U+00A1, else its
// width class, an ambiguous one taking `ambiguousWidth`; 1..1024.
int32_t plainTextColumns(const uint32_t* codePoints, int64_t count, int32_t ambiguousWidth);

// The cursor state writeSizedText reads and moves.
struct SizedTextCursor {
  int32_t row = 0;
  int32_t column = 0;
  bool wrapPending = false;
};

// Where a sized character may go.
struct SizedTextBounds {
  int32_t topMargin = 0;
  int32_t bottomMargin = 0;
  int32_t leftMargin = 0;
  int32_t rightMargin = 0;
  bool leftRightMarginMode = false;
  bool autowrap = true;
};

// The character being written. Widths come from the caller: `characterWidth`
// is the cell width of the code point (1 below U+00A1, else its width class,
// an ambiguous one resolved and a zero width counted as 1), and
// `emojiPresentation` says whether its width class is emoji presentation.
struct SizedCharacter {
  uint32_t codePoint = 0;
  int32_t characterWidth = 1;
  bool emojiPresentation = false;
};

struct SizedTextWrite {
  int written = 0;     // 1 when the block was written
  int32_t row = 0;     // the block's top row
  int32_t column = 0;  // its first column
  int32_t width = 0;   // cells across
  int32_t height = 0;  // rows
};

// Writes one character of a text-size slot at the cursor and moves the
// cursor past it. The caller repairs sized runs cut by the write over the
// block's rows and records the character as the last printed one.
SizedTextWrite writeSizedText(Grid& grid, SizedTextCursor& cursor, const SizedTextBounds& bounds, const Cell& pen,
                              uint16_t currentLinkId, const SizedCharacter& character, const TextSizeSpec& spec,
                              int slot);

// The ids whose string a restored table does not hold unchanged: a
// non-empty entry of `current` that `restored` lacks or holds differently.
using SizedStringIdSet = std::bitset<kCodepointStringLimit + 1>;
bool changedSizedStrings(const CodepointStringTable& current, const CodepointStringTable& restored,
                         SizedStringIdSet& changed);

// Flattens, in one line of cells, each run (a cell and the WideTail cells
// after it) whose cell names a changed id through an active `p` slot.
// Whether anything changed.
bool flattenChangedStringRuns(Cell* cells, size_t count, const TextSizeSlots& slots, const SizedStringIdSet& changed);

// Installs a restored sized-string table. Scrollback cells that name an id
// whose string changes would show the wrong text afterwards, so their runs
// are flattened first: `forEachScrollbackLine(visit)` calls
// `visit(Cell* cells, size_t count)` (returning whether the line changed) for
// every scrollback line, decoded. The store back-off stays the terminal's.
template <class ForEachScrollbackLine>
void replaceSizedStrings(CodepointStringTable& table, CodepointStringTable&& restored, const TextSizeSlots& slots,
                         ForEachScrollbackLine&& forEachScrollbackLine) {
  auto changed = std::make_unique<SizedStringIdSet>();
  if (changedSizedStrings(table, restored, *changed)) {
    forEachScrollbackLine([&](Cell* cells, size_t count) -> bool {
      return flattenChangedStringRuns(cells, count, slots, *changed);
    });
  }
  const int32_t backoff = table.storeBackoff;
  table = std::move(restored);
  table.storeBackoff = backoff;
}

}  // namespace talvenrik
