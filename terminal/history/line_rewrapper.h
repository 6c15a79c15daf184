#pragma once

// Cuts logical lines into rows of a new width for the full rewrap of a
// resize. Every scrollback line and screen row goes in, in order; rows of the
// new width come out into a ring that never holds more than its capacity, so
// one rewrap costs at most that many rows whatever the history holds. Wide
// characters and sized text stay whole (never straddling two rows), and the
// cursor and two more remembered positions are carried from cell offsets in
// the stream to output rows and columns.

#include <cstdint>
#include <memory>
#include <vector>

#include "terminal/screen/cell.h"
#include "terminal/side_tables/codepoint_string_table.h"
#include "terminal/side_tables/text_size.h"

namespace talvenrik {

inline constexpr int32_t kRewrapRowCells = 1024;

// One output row; `cells` points into the rewrapper's cell area.
struct RewrapRow {
  Cell* cells = nullptr;
  int32_t length = 0;
  uint8_t wrapped = 0;
  uint8_t promptMarks = 0;
  uint8_t lineAttribute = 0;
  uint8_t rightToLeft = 0;
  int64_t startOffset = 0;  // cells emitted before this row, over all rows
};

// A remembered position: a cell offset in the stream, then the ring index
// and column of the row it fell in.
struct RewrapPosition {
  int64_t offset = -1;    // -1 none
  int32_t ringIndex = -1;  // -1 until placed
  int32_t column = 0;

  bool placed() const { return ringIndex >= 0; }
};

class LineRewrapper {
 public:
  // Output ring.
  std::unique_ptr<RewrapRow[]> rows;
  int32_t capacity = 0;
  int32_t start = 0;
  int32_t count = 0;
  int32_t width = 0;
  TextSizeSlots* slots = nullptr;
  CodepointStringTable* strings = nullptr;
  std::unique_ptr<Cell[]> cellArea;

  // The row being built.
  std::unique_ptr<Cell[]> current;
  int32_t fill = 0;
  uint8_t rightToLeft = 0;
  uint8_t linePromptMarks = 0;
  uint8_t lineAttribute = 0;
  uint8_t firstRowOfLine = 0;
  uint8_t hasContent = 0;

  // Offsets and the cursor.
  int64_t cursorOffset = -1;
  int64_t runningOffset = 0;
  int64_t lineStartOffset = 0;
  int32_t lineStartRow = 0;
  uint8_t resolved = 0;
  int32_t resolvedIndex = -1;
  int32_t verbatimRows = 0;
  uint8_t verbatim = 1;
  int32_t resolvedColumn = 0;
  // The cursor stood after the last cell of a full row: it waits to wrap.
  uint8_t resolvedPastEnd = 0;

  RewrapPosition screenTop;
  RewrapPosition savedCursor;

  int32_t droppedLines = 0;
  uint8_t lastDroppedWrapped = 0;
  uint8_t droppedAny = 0;
  // Some active slot remembers an unsplit width: every line must be laid
  // out again, a short one too, so cut blocks can be joined.
  uint8_t widthLimited = 0;
  // Some active slot shows a string: string blocks are laid out as text.
  uint8_t stringRuns = 0;
  // The width a character of ambiguous width takes when text is measured.
  int32_t ambiguousWidth = 1;

  // The pending sized run: string blocks whose run flag says the next block
  // continues their text, with each block's cell count.
  std::vector<Cell> runCells;
  std::vector<int32_t> runLengths;
  // Cells added minus cells removed by re-laid-out sized text.
  int64_t correction = 0;

  // Takes the ring of `ringCapacity` rows of `newWidth` cells; false (nothing
  // kept) when memory is refused.
  [[nodiscard]] bool create(int32_t newWidth, int32_t ringCapacity, TextSizeSlots* textSlots,
                            CodepointStringTable* stringTable);

  void appendCells(const Cell* cells, int32_t n, uint8_t promptMarks, bool startsLine, uint8_t attribute);
  void endLine();
  // `verbatimCopy`: a whole line copied as it was, which may extend the count
  // of leading rows that equal their source lines.
  void emitRow(const Cell* cells, int32_t n, bool wrapped, uint8_t promptMarks, uint8_t attribute, uint8_t rtl,
               bool verbatimCopy = false);
  void appendGroup(const Cell* cells, int32_t n);
  void appendWideGroup(const Cell* cells, int32_t n, uint8_t attribute);
  void fitSizedRun(const Cell* cells, int32_t n, int32_t w);
  // Lays out one run of string blocks (`groups` blocks of `lengths` cells):
  // cut at word starts when it does not fit what is left of the row, joined
  // into one block again when it fits.
  void layoutSizedText(const Cell* cells, int32_t n, const int32_t* lengths, int32_t groups, uint8_t attribute);
  // Places a pending run's blocks as they are.
  void flushSizedRun(uint8_t attribute);
  void resolveTracked();
  void resolvePosition(RewrapPosition& position);

  // The i-th row from the oldest, and the ring index it sits at.
  int32_t ringIndexOf(int32_t i) const {
    const int32_t p = start + i;
    return p >= capacity ? p - capacity : p;
  }
  RewrapRow& rowAt(int32_t i) { return rows[ringIndexOf(i)]; }
  // The output row (from the oldest) of a ring index.
  int32_t orderOf(int32_t ringIndex) const {
    const int32_t d = ringIndex - start;
    return d < 0 ? d + capacity : d;
  }
  int32_t usableWidth(uint8_t attribute) const {
    const int32_t w = attribute >= 1 && attribute <= 3 ? width / 2 : width;
    return w < 1 ? 1 : w;
  }

 private:
  // The row (from the oldest) whose cells hold a stream offset, searched
  // back to the current line's start; -1 when none.
  int32_t rowHolding(int64_t offset) const;
  void placeCell(const Cell& cell);
  void overflow();
  // The stream offset the next placed cell takes.
  int64_t streamEnd() const { return runningOffset + fill; }
  // `given` cells from stream offset `at` became `placed` cells: the
  // positions not yet placed move with them.
  void adjustTrackedOffsets(int64_t at, int64_t given, int64_t placed);
  void placeGroups(const Cell* cells, const int32_t* lengths, int32_t groups, uint8_t attribute);
  void appendStringGroup(const Cell* cells, int32_t n, uint8_t attribute);
  bool placeSplitPieces(const Cell& first, const TextSizeSpec& spec, int32_t unsplit);
  bool placeJoined(const Cell& first, const TextSizeSpec& spec, int32_t unsplit, int32_t usable);
  int32_t measure(int32_t from, int32_t to) const;

  // Scratch of layoutSizedText: the run's code points, where each block's
  // text starts, the word starts, and the pieces of a cut.
  struct Piece {
    int32_t first = 0;
    int32_t end = 0;
    int32_t width = 0;
  };
  std::vector<uint32_t> runText;
  std::vector<int32_t> groupStarts;
  std::vector<int32_t> wordStarts;
  std::vector<Piece> pieces;
  std::vector<uint16_t> pieceIds;
  std::vector<int> pieceSlots;
};

// The cells of a sized group made for one piece of text: the first takes
// code point `codePoint`, string `id` and slot field `slot` (slot + 1), the
// next w - 1 are its tails. `out` holds at least w cells.
void makeSizedCells(const Cell& source, uint32_t codePoint, uint16_t id, int slot, int32_t w, Cell* out);

// The first active slot with exactly these size settings, else the first
// inactive one given it; slot + 1, or 0 when every slot is taken.
[[nodiscard]] int findOrAddTextSizeSlot(TextSizeSlots& slots, const TextSizeSpec& spec);

}  // namespace talvenrik
