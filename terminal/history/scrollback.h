#pragma once

// The lines that scrolled off the top of a terminal's primary screen. Cells
// are copied once into shared 8192-cell blocks; older blocks are re-encoded
// into a compact byte form (scrollback_compaction.cpp) and decoded again on
// demand into one of four reusable decode slots. Plain rows (one byte per
// cell in the default blank rendition) go into that byte form at once, as
// their text: a block of them costs its text instead of 32 bytes a cell. Logical lines (runs of
// physical lines joined by wrapping) carry absolute numbers that stay valid
// while old lines drop out of the ring.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/byte_codec.h"
#include "terminal/screen/cell.h"
#include "terminal/screen/cell_style.h"
#include "terminal/row_encoding/row_walk.h"

namespace talvenrik {

inline constexpr int32_t kScrollbackBlockCells = 8192;
inline constexpr int32_t kScrollbackLineCells = 1024;
inline constexpr uint64_t kScrollbackIndexStride = 64;
inline constexpr int kScrollbackDecodeSlots = 4;
inline constexpr uint32_t kCompactStyleLimit = 1024;
inline constexpr uint64_t kCompactLineLimit = 0x8000;
// What the footprint charges for one block buffer kept outside the blocks.
inline constexpr uint64_t kScrollbackBlockBytes = uint64_t{kScrollbackBlockCells} * sizeof(Cell);

// One physical line. `cells` is null for an empty line and while the line is
// held only in compacted form.
struct ScrollbackLine {
  Cell* cells = nullptr;
  int32_t cellCount = 0;
  uint8_t wrapped = 0;
  uint8_t lineAttribute = 0;
  uint8_t promptMarks = 0;
  uint8_t hasRtl = 0;
};

// The compacted form's entry for one physical line.
struct CompactLineEntry {
  uint32_t offset = 0;     // of the line's encoding in the encoded bytes
  uint16_t cellCount = 0;  // low 16 bits
  uint8_t flags = 0;       // bit 0 wrapped, bit 1 HasRtl, bit 2 held as text (kCompactLineText)
  uint8_t lineAttribute = 0;
};

// The line's bytes are its first cells' code points, one byte a cell in the
// default blank rendition; default blank cells follow up to its cell count.
inline constexpr uint8_t kCompactLineText = 4;

struct CompactedBlock {
  std::vector<uint8_t> encoded;
  std::vector<CompactLineEntry> lines;  // one per physical line from firstLine on
  std::vector<CellStyle> styles;
  uint64_t firstLine = 0;  // physical number of lines[0]
};

using CellBuffer = std::unique_ptr<Cell[]>;

struct ScrollbackBlock {
  CellBuffer buffer;
  int32_t capacity = 0;   // kScrollbackBlockCells, 0 once compacted
  int32_t usedCells = 0;
  int32_t lineCount = 0;  // lines of this block that hold cells, dropped ones included
  uint64_t firstPhysicalLine = 0;
  int32_t blockId = 0;
  uint8_t compacted = 0;
  uint8_t notCompactable = 0;
  // Plain lines are appended to its compacted form as text while it is the
  // newest block.
  uint8_t takesText = 0;
  std::unique_ptr<CompactedBlock> compactedForm;
};

struct DecodeSlot {
  int32_t blockId = 0;  // 0 = free
  CellBuffer buffer;
  uint64_t stamp = 0;
};

// Decode buffers handed from one scrollback to the next by a pass that
// reads many histories in turn, so that it holds one scrollback's slots at a
// time rather than a set for every one it read.
struct DecodeBufferShelf {
  CellBuffer buffers[kScrollbackDecodeSlots];
};

// Told whenever the scrollback's lines change under a reader.
class ScrollbackReaderListener {
 public:
  virtual ~ScrollbackReaderListener() = default;
  virtual uint64_t value() = 0;
  virtual void notify(uint64_t value) = 0;
};

// Shared with readers that may sit on another thread; the counters are atomic
// so they can be read without locking the scrollback.
struct ScrollbackReaderLink {
  std::atomic<uint32_t> pinnedBlockId{0};
  std::atomic<uint32_t> droppedBlockIdPlusOne{0};
  std::atomic<int32_t> generation{0};
  std::atomic<int32_t> readerCount{0};
  ScrollbackReaderListener* listener = nullptr;
  // The storage of a pinned block that dropped out while it was read.
  CellBuffer keptBuffer;
  std::unique_ptr<CompactedBlock> keptCompacted;
};

struct ScrollbackFootprint {
  uint64_t bytes = 0;
  bool ok = false;
};

struct LineSpan {
  int32_t index = -1;  // ring index, -1 = not found
  int32_t count = 0;
  bool found() const { return index >= 0; }
};

// The numbering a scrollback is restored with.
struct ScrollbackNumbering {
  uint64_t firstAbsolute = 0;
  uint8_t headContinues = 0;
  uint64_t nextAbsolute = 0;
  uint64_t highestAbsolute = 0;
  int64_t linesAppended = 0;
};

enum class RestoreStatus : uint8_t { Malformed = 0, TooLarge = 1, Refused = 2, Restored = 3 };

class Scrollback;

struct RestorePlan {
  RestoreStatus status = RestoreStatus::Malformed;
  uint64_t blocks = 0;
  uint64_t bytes = 0;
};

struct RestoreResult {
  RestoreStatus status = RestoreStatus::Malformed;
  std::unique_ptr<Scrollback> scrollback;
};

// Deduplicates a block's styles by their exact twenty bytes.
class CompactStyleMap {
 public:
  static constexpr uint32_t kBuckets = 64;
  void reset();
  // The style's index in the table, appending it when new; -1 once the table
  // would grow beyond kCompactStyleLimit entries.
  int32_t indexOf(const Cell& cell, std::vector<CellStyle>& table);

 private:
  int32_t heads_[kBuckets] = {};
  std::vector<int32_t> next_;
  int32_t last_ = -1;
};

// Reusable state for encoding the lines of one block.
struct CompactLineEncoder {
  CompactStyleMap styles;
  RowRuns runs;
};

// Appends the encoding of one line of n cells to the block's encoded bytes;
// false when a code point is not a Unicode scalar value or the style table
// is full.
[[nodiscard]] bool encodeCompactLine(const Cell* cells, int32_t n, CompactedBlock& form, CompactLineEncoder& encoder);

// Rebuilds the n cells of one encoded line; false when the bytes are not a
// well-formed line of this block or are not consumed exactly.
[[nodiscard]] bool decodeCompactLine(const uint8_t* bytes, size_t size, const CellStyle* styles, size_t styleCount,
                                     Cell* destination, int32_t n, LineDecodeScratch& scratch);

// The count of leading cells a line of n cells keeps as text (one byte a
// cell) when every kept cell is a byte-sized code point in the default blank
// rendition and the rest default blanks; -1 otherwise.
[[nodiscard]] int32_t plainTextLength(const Cell* cells, int32_t n);

// Rebuilds the n cells of entry `entry` of the form, whichever way it is held.
[[nodiscard]] bool decodeFormLine(const CompactedBlock& form, uint64_t entry, Cell* destination, int32_t n,
                                  LineDecodeScratch& scratch);

// Keeps the cells of the line a full scrollback dropped last by reference
// (the print record cancel-character uses, which rarely needs them). The
// cells stay in the oldest block, or in its compacted form, until that
// block's storage is released or compacted; the scrollback tells the holder
// to copy them out first.
class DroppedLineHolder {
 public:
  virtual void copyHeldLine() = 0;

 protected:
  ~DroppedLineHolder() = default;
};

class Scrollback {
 public:
  // Block ring, ordered by first physical line and block id.
  uint64_t blockCapacity = 0;
  std::unique_ptr<ScrollbackBlock[]> blocks;
  uint64_t blockStart = 0;
  uint64_t blockCount = 0;
  CellBuffer spareBuffer;
  std::vector<CellBuffer> bufferPool;
  // Line ring.
  std::unique_ptr<ScrollbackLine[]> lines;
  int32_t lineCapacity = 0;
  int32_t lineStart = 0;
  int32_t lineCount = 0;
  int32_t droppedFromOldestBlock = 0;
  uint64_t linesAppended = 0;
  uint32_t nextBlockId = 1;
  // Slot (k / 64) mod indexSlots holds the absolute number of physical line k
  // for every k that is a multiple of 64.
  std::unique_ptr<uint64_t[]> lineIndex;
  uint64_t indexSlots = 0;
  uint64_t physicalEnd = 0;
  uint64_t firstAbsoluteLine = 0;
  uint64_t nextAbsoluteLine = 0;
  uint64_t highestAbsoluteLine = 0;
  uint8_t headContinues = 0;
  DecodeSlot decodeSlots[kScrollbackDecodeSlots];
  uint64_t useClock = 0;
  std::shared_ptr<ScrollbackReaderLink> readerLink;
  DroppedLineHolder* droppedLineHolder = nullptr;
  // Whether plain lines are held as text from their first store. Readers see
  // the same lines either way; benchmarks and tests compare the two.
  bool plainLinesAsText = true;

  Scrollback() = default;
  ~Scrollback();
  Scrollback(const Scrollback&) = delete;
  Scrollback& operator=(const Scrollback&) = delete;

  // Releases all storage and makes an empty line ring of max(capacity, 1)
  // lines; numbering continues from next absolute. False (and no line ring)
  // when memory is refused.
  bool resetShared(int32_t capacity);
  void appendLines(int32_t count, uint8_t lineAttribute, uint8_t promptMarks, bool wrapped, bool hasRtl,
                   const Cell* cells);
  // The same for a line held as one byte per cell: the cells are `blank`
  // with code points bytes[0..text-1], then `blank` itself up to count. They
  // are expanded straight into the newest block.
  void appendCompactLine(int32_t count, const uint8_t* bytes, int32_t text, const Cell& blank, uint8_t lineAttribute,
                         uint8_t promptMarks, bool wrapped, bool hasRtl);
  // The line at ring index (0 = oldest), decoded first when held compacted.
  ScrollbackLine* lineAt(int32_t index);
  void ensureLineDecoded(int32_t index);
  [[nodiscard]] LineSpan indexOfAbsoluteLine(uint64_t absolute) const;
  [[nodiscard]] LineSpan lastLineContinues() const;
  void renumber(uint64_t firstAbsolute, uint8_t head);
  void clear();
  // The same, keeping the block buffers for the lines appended next (a
  // rebuild of the same history); releaseBufferPool frees what was not used.
  void clearKeepingBuffers();
  void releaseBufferPool();
  uint64_t popNewest(int32_t n);
  void popLines(int32_t n);
  [[nodiscard]] ScrollbackFootprint memoryFootprint() const;

  [[nodiscard]] bool reserveBlocks(uint64_t n);
  void pushBlock(ScrollbackBlock&& record);
  void dropNewestBlock();
  void releaseBlock(ScrollbackBlock& record);
  void dropOldestLine();
  void noteAppended(bool wrapped);
  // Whether the oldest line's cells stay where they are when it is dropped:
  // it lies in the oldest block, which is held as cells and keeps other lines.
  [[nodiscard]] bool oldestLineOutlivesDrop() const;
  // Where the oldest line is held when only its block's compacted form holds
  // it (it is not decoded): the form and the line's entry in it. The form
  // lives as long as the block, so a line dropped from it can be held there
  // instead of having its whole block decoded at every drop.
  struct LineInForm {
    const CompactedBlock* form = nullptr;
    uint64_t entry = 0;
    // Whether the block keeps other lines, so that its form outlives the
    // line's drop (the last line of a block goes with its form).
    bool outlivesDrop = false;
  };
  [[nodiscard]] LineInForm oldestLineInForm() const;
  // Decodes the line `at` names into n cells.
  [[nodiscard]] bool decodeLineInForm(const LineInForm& at, Cell* destination, int32_t n) {
    return at.form != nullptr && decodeFormLine(*at.form, at.entry, destination, n, decodeScratch_);
  }
  // Has the holder of the last dropped line copy it out now.
  void settleDroppedLine() {
    if (DroppedLineHolder* holder = droppedLineHolder) {
      droppedLineHolder = nullptr;
      holder->copyHeldLine();
    }
  }
  // Evicts a decode slot: clears the cell pointers of its block's lines in
  // the ring and frees the slot for another block.
  void findBlockOfLine(int slot);
  // Gives back every decode slot after a read of the whole history (a
  // handover's or a record's encoding), which would otherwise keep four
  // blocks of decoded cells a pane long after; later reads decode again.
  // The buffers go onto the shelf when one is given, and are freed
  // otherwise.
  void releaseDecodeSlots(DecodeBufferShelf* shelf = nullptr);
  // Free decode slots take their buffers from the shelf before allocating.
  void borrowDecodeBuffers(DecodeBufferShelf& shelf);
  void notifyReaders();
  void releaseStorage();

  // Compacts at most `budget` of the older blocks; whether compactable work
  // remains (scrollback_compaction.cpp).
  [[nodiscard]] bool compact(int32_t budget);
  // Whether compaction has fallen behind a full ring: the oldest block still
  // due lies in the ring's older half, which the next half ring of lines
  // drops. Compacting it would free its memory only until then.
  [[nodiscard]] bool compactionFallsBehind() const;

  [[nodiscard]] static RestorePlan planRestore(int32_t capacity, const ScrollbackLine* lines, int32_t count,
                                               const ScrollbackNumbering& numbering);
  // A restore whose caller decodes each line straight into the blocks: an
  // empty scrollback of `capacity` lines, numbered so that once its `count`
  // lines are appended in order it ends as `numbering` says (the caller has
  // checked them as planRestore does). Null when memory is refused.
  [[nodiscard]] static std::unique_ptr<Scrollback> startRestore(int32_t capacity, const ScrollbackNumbering& numbering,
                                                                int32_t count);
  // Appends a line of `count` cells (0 to kScrollbackLineCells) whose cells
  // the caller writes at `cells`, in the newest block, before anything else
  // touches the scrollback; `cells` is null for an empty line. False, with
  // nothing appended, when the line may not be appended or memory is refused.
  [[nodiscard]] bool appendLineToFill(int32_t count, uint8_t lineAttribute, uint8_t promptMarks, bool wrapped,
                                      bool hasRtl, Cell*& cells);
  // Appends a restored line of `count` cells copied from `cells`, held as
  // the parser's stores would hold it: as text when it is plain and the
  // newest block takes text, as cells otherwise. False as appendLineToFill.
  [[nodiscard]] bool appendRestoredLine(int32_t count, uint8_t lineAttribute, uint8_t promptMarks, bool wrapped,
                                        bool hasRtl, const Cell* cells);
  [[nodiscard]] static RestoreResult restoreFromLines(int32_t capacity, const ScrollbackLine* lines, int32_t count,
                                                      const ScrollbackNumbering& numbering, uint64_t byteBudget);

  // --- helpers shared by the scrollback's files ---
  ScrollbackBlock& blockAt(uint64_t i) { return blocks[blockPosition(i)]; }
  const ScrollbackBlock& blockAt(uint64_t i) const { return blocks[blockPosition(i)]; }
  ScrollbackLine& ringLine(int32_t index) { return lines[ringPosition(index)]; }
  const ScrollbackLine& ringLine(int32_t index) const { return lines[ringPosition(index)]; }
  uint64_t oldestPhysical() const { return physicalEnd - static_cast<uint64_t>(lineCount); }
  // The physical line after the block's last (the next block's first, or physical end).
  uint64_t blockRangeEnd(uint64_t i) const {
    return i + 1 < blockCount ? blockAt(i + 1).firstPhysicalLine : physicalEnd;
  }
  // Index in the block ring of the block holding a physical line, or -1.
  int64_t blockIndexOfPhysical(uint64_t physical) const;
  bool readerRegistered() const { return readerLink && readerLink->readerCount.load() > 0; }

 private:
  // (blockStart + i) mod blockCapacity without a division in the usual case
  // of a start and an index inside the ring.
  uint64_t blockPosition(uint64_t i) const {
    const uint64_t p = blockStart + i;
    if (p < blockCapacity) return p;
    if (p - blockCapacity < blockCapacity) return p - blockCapacity;
    return p % blockCapacity;
  }
  int32_t ringPosition(int32_t index) const {
    const int64_t p = static_cast<int64_t>(lineStart) + index;
    return static_cast<int32_t>(p >= lineCapacity ? p - lineCapacity : p);
  }
  void removeOldestBlock();
  void releaseAllBlocks();
  void freeDecodeSlots();
  CellBuffer takeBlockBuffer();
  [[nodiscard]] bool mayAppend(int32_t count, bool wrapped) const;
  void appendEmptyLine(uint8_t lineAttribute, uint8_t promptMarks, bool wrapped, bool hasRtl);
  // Makes room for a line of count > 0 cells in the newest block (dropping
  // the oldest line when the ring is full, opening a block when needed) and
  // returns where its cells go, or null when memory is refused.
  Cell* placeNewestLine(int32_t count);
  // Its rarer part: opening a new block (or reusing the oldest one's buffer).
  Cell* placeInNewBlock(int32_t count);
  // Releases the oldest blocks whose lines have all been dropped.
  void releaseEmptiedBlocks();
  void recordNewest(Cell* destination, int32_t count, uint8_t lineAttribute, uint8_t promptMarks, bool wrapped,
                    bool hasRtl);
  // Whether a plain line of count cells goes into the text form: not while
  // the newest block holds cells and has room for it.
  [[nodiscard]] bool textTakesLine(int32_t count) const;
  // Appends a plain line of count > 0 cells as text; false (the line is
  // lost, as with any refused memory) when no block could be opened.
  bool appendTextLine(int32_t count, const uint8_t* bytes, int32_t text, uint8_t lineAttribute, uint8_t promptMarks,
                      bool wrapped, bool hasRtl);
  // The newest block when it takes text and its entries reach physical end.
  CompactedBlock* textForm();
  ScrollbackBlock* openTextBlock();
  // The block takes no more text; its spare reservations are released.
  void closeTextBlock(ScrollbackBlock& block);
  bool compactBlock(uint64_t i, bool& allocationFailed);

  LineDecodeScratch decodeScratch_;
  // One line's cells, where compaction decodes each line it encoded to
  // compare it with the original (a line holds at most
  // kScrollbackLineCells). Made on the first compaction and kept: a block
  // of scratch instead would leave one more buffer than the spare keeps,
  // and every block would then cost a fresh allocation and its page faults.
  std::unique_ptr<Cell[]> checkLine_;
};

// A block buffer whose cells have flags and sizeBits cleared, or null when
// memory is refused.
CellBuffer allocateBlockBuffer();

}  // namespace talvenrik
