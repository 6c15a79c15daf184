/*
 * Stores rows that left the screen in a ring of line records, while their contents sit in large
 * blocks, either as raw cells or as compact text that is decoded on demand. An append first checks
 * that numbering can go on, then finds room in the newest block, dropping the oldest row if the
 * ring is full, and last writes the ring record and advances the counters. Drops work from the
 * oldest end and free a block once its last row with cells has gone. Two numberings run side by
 * side: a physical number per row, which ties rows to blocks, and an absolute number per logical
 * line, which all rows of a wrapped line share. Reading a row of a compact block decodes that
 * block into one of a few slots and points the ring records there, so those pointers must be
 * cleared before a slot is reused. Restoring validates and prices the input first, then builds a
 * separate object through the same append path.
 */
#include "terminal/history/scrollback.h"

#include "core/memory_advice.h"
#include "terminal/screen/grid.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace talvenrik {

namespace {

// The largest record count whose product with 48, the per-record figure used in the accounting
// below, still fits 64 bits.
constexpr uint64_t kMaxBlockRecords = std::numeric_limits<uint64_t>::max() / 48;

// Adds count * unit to the total and returns false if either the product or the sum overflows.
// After a failed sum the total holds a wrapped value, so callers chain calls with && and discard
// the total on failure.
bool addBytes(uint64_t& total, uint64_t count, uint64_t unit) {
  uint64_t product = 0;
  return !__builtin_mul_overflow(count, unit, &product) && !__builtin_add_overflow(total, product, &total);
}

}  // namespace

// Returns null when memory is refused, which callers must test before they record a block.
CellBuffer allocateBlockBuffer() {
  CellBuffer buffer(new (std::nothrow) Cell[kScrollbackBlockCells]);
  if (!buffer) return buffer;
  // Every block is filled to its end unless the output stops; its pages are
  // mapped in one call rather than by a fault each as lines arrive.
  populateForWrite(buffer.get(), kScrollbackBlockBytes);
  for (int32_t i = 0; i < kScrollbackBlockCells; ++i) {
    buffer[i].flags = 0;
    buffer[i].sizeBits = 0;
  }
  return buffer;
}

// The held dropped line may still point into a block, so it is settled while the blocks exist.
Scrollback::~Scrollback() {
  settleDroppedLine();
  releaseStorage();
}

// ---------------------------------------------------------------------------
// Storage

bool Scrollback::resetShared(int32_t capacity) {
  // The old contents go before the new ring is requested, so a failure leaves no lines at all.
  // With the ring pointer null, mayAppend then refuses appends.
  releaseStorage();
  if (!readerLink) readerLink = std::make_shared<ScrollbackReaderLink>();
  const int32_t ringCapacity = std::max(capacity, 1);
  // One index entry serves each stride of physical rows, and the two extra entries keep live rows
  // from sharing an entry after the modulo. With a stride of 4 and a capacity of 10 there are 4
  // entries, while ten consecutive rows contain at most 3 multiples of 4.
  const uint64_t slots = capacity < 1 ? 2 : static_cast<uint64_t>(capacity) / kScrollbackIndexStride + 2;
  std::unique_ptr<ScrollbackLine[]> ring(new (std::nothrow) ScrollbackLine[ringCapacity]());
  std::unique_ptr<uint64_t[]> index(new (std::nothrow) uint64_t[slots]());
  physicalEnd = 0;
  // Absolute numbers carry on from the old contents, while physical numbers restart at zero with
  // the new index.
  firstAbsoluteLine = nextAbsoluteLine;
  if (!ring || !index) return false;
  lines = std::move(ring);
  lineCapacity = ringCapacity;
  lineIndex = std::move(index);
  indexSlots = slots;
  return true;
}

// Called before storage is released in bulk or the newest rows are taken back. The generation
// advances whether or not a reader is registered; the listener is called only while one is.
void Scrollback::notifyReaders() {
  if (!readerLink) return;
  readerLink->generation.fetch_add(1);
  if (readerLink->readerCount.load() > 0 && readerLink->listener) {
    ScrollbackReaderListener* listener = readerLink->listener;
    listener->notify(listener->value());
  }
}

// This frees the buffers without touching the line records that point into them. Callers must have
// cleared those pointers through findBlockOfLine, or discard the lines as well.
void Scrollback::freeDecodeSlots() {
  for (DecodeSlot& slot : decodeSlots) {
    slot.blockId = 0;
    slot.buffer.reset();
    slot.stamp = 0;
  }
}

// The first raw buffer released may end up as the spare, so callers that want the memory back
// reset the spare afterwards.
void Scrollback::releaseAllBlocks() {
  while (blockCount > 0) {
    releaseBlock(blockAt(0));
    removeOldestBlock();
  }
  blockStart = 0;
}

// The buffer pool is left alone, so blocks opened later can still draw on it.
void Scrollback::releaseStorage() {
  notifyReaders();
  releaseAllBlocks();
  blocks.reset();
  blockCapacity = 0;
  blockStart = 0;
  blockCount = 0;
  spareBuffer.reset();
  freeDecodeSlots();
  lines.reset();
  lineCapacity = 0;
  lineStart = 0;
  lineCount = 0;
  droppedFromOldestBlock = 0;
  lineIndex.reset();
  indexSlots = 0;
}

// Growing moves the records in logical order to the front of a new array, which invalidates
// references to records but not the cell buffers they own. Capacity doubles, as in 1, 2, 4, unless
// doubling could pass the limit, when exactly n is tried. On failure the old array stays as it
// was.
bool Scrollback::reserveBlocks(uint64_t n) {
  if (n <= blockCapacity) return true;
  uint64_t wanted = std::max(n, blockCapacity * 2);
  if (blockCapacity > kMaxBlockRecords / 2) wanted = n;
  if (wanted > kMaxBlockRecords) return false;
  std::unique_ptr<ScrollbackBlock[]> grown(new (std::nothrow) ScrollbackBlock[wanted]);
  if (!grown) return false;
  for (uint64_t i = 0; i < blockCount; ++i) grown[i] = std::move(blockAt(i));
  blocks = std::move(grown);
  blockCapacity = wanted;
  blockStart = 0;
  return true;
}

// Needs a successful reserveBlocks for one more record first; otherwise the modulo could divide by
// zero or land on a live record.
void Scrollback::pushBlock(ScrollbackBlock&& record) {
  blocks[(blockStart + blockCount) % blockCapacity] = std::move(record);
  ++blockCount;
}

// Empties a record but leaves it in the ring, so the caller must remove it next. One raw buffer is
// kept as the spare, which lets a full history recycle the block it drops instead of allocating.
void Scrollback::releaseBlock(ScrollbackBlock& record) {
  // The block may hold the last dropped line's cells.
  settleDroppedLine();
  if (!spareBuffer && record.buffer) {
    spareBuffer = std::move(record.buffer);
  } else {
    record.buffer.reset();
  }
  record.compactedForm.reset();
  record.usedCells = 0;
  for (DecodeSlot& slot : decodeSlots) {
    // Zero marks a slot as holding no block; its buffer stays for the next decode.
    if (slot.blockId != 0 && slot.blockId == record.blockId) slot.blockId = 0;
  }
}

void Scrollback::removeOldestBlock() {
  // Overwriting the record destroys whatever storage it still owns before the start moves past it.
  // The caller ensures that a block exists.
  blockAt(0) = ScrollbackBlock{};
  blockStart = blockCapacity ? (blockStart + 1) % blockCapacity : 0;
  --blockCount;
}

void Scrollback::dropNewestBlock() {
  if (blockCount == 0) return;
  ScrollbackBlock& newest = blockAt(blockCount - 1);
  releaseBlock(newest);
  newest = ScrollbackBlock{};
  --blockCount;
}

// Prefers the spare, then the pool, then a new allocation, and can return null. Recycled buffers
// keep their old cells, so a line must overwrite its whole span.
CellBuffer Scrollback::takeBlockBuffer() {
  if (spareBuffer) return std::move(spareBuffer);
  if (!bufferPool.empty()) {
    CellBuffer buffer = std::move(bufferPool.back());
    bufferPool.pop_back();
    return buffer;
  }
  return allocateBlockBuffer();
}

// ---------------------------------------------------------------------------
// Appending and dropping

[[gnu::always_inline]] inline void Scrollback::noteAppended(bool wrapped) {
  const uint64_t k = physicalEnd;
  if (k % kScrollbackIndexStride == 0 && indexSlots > 0) {
    lineIndex[(k / kScrollbackIndexStride) % indexSlots] = nextAbsoluteLine;
  }
  ++physicalEnd;
  if (!wrapped) {
    ++nextAbsoluteLine;
    highestAbsoluteLine = std::max(highestAbsoluteLine, nextAbsoluteLine);
  }
}

// Removes one row and updates both numbering and block bookkeeping. It can free blocks, so a block
// reference taken earlier may be stale afterwards.
[[gnu::always_inline]] inline void Scrollback::dropOldestLine() {
  if (lineCount <= 0) return;
  ScrollbackLine& oldest = ringLine(0);
  // If the dropped row was wrapped, the new oldest row is the tail of a line whose start is gone.
  // That line keeps its number, hence firstAbsoluteLine moves only for an unwrapped row.
  headContinues = oldest.wrapped;
  if (!oldest.wrapped) ++firstAbsoluteLine;
  const bool heldCells = oldest.cellCount > 0;
  oldest = ScrollbackLine{};
  lineStart = lineStart + 1 == lineCapacity ? 0 : lineStart + 1;
  --lineCount;
  // Empty rows belong to no block's line count, so they must not count towards emptying one.
  if (!heldCells) return;
  ++droppedFromOldestBlock;
  // Most drops leave the oldest block with lines of its own.
  if (blockCount > 0 && droppedFromOldestBlock < blockAt(0).lineCount) return;
  releaseEmptiedBlocks();
}

// Frees blocks from the oldest end while the drop count covers all their rows with cells. The
// count is reduced by each block's share, so what remains applies to the next block.
void Scrollback::releaseEmptiedBlocks() {
  while (blockCount > 0 && droppedFromOldestBlock > 0 && droppedFromOldestBlock >= blockAt(0).lineCount) {
    ScrollbackBlock& block = blockAt(0);
    droppedFromOldestBlock -= block.lineCount;
    const uint32_t id = static_cast<uint32_t>(block.blockId);
    // The id is published before the pin is read. A reader that pins and then looks at this value
    // will therefore see the drop if its pin came too late for the check below; in the opposite
    // order it could miss it. Adding one keeps the stored value off zero for id 0.
    if (readerLink) readerLink->droppedBlockIdPlusOne.store(id + 1);
    if (readerLink && readerLink->pinnedBlockId.load() == id) {
      // A reader is walking this block: hand it the storage instead of freeing it.
      settleDroppedLine();
      readerLink->keptBuffer = std::move(block.buffer);
      readerLink->keptCompacted = std::move(block.compactedForm);
      for (DecodeSlot& slot : decodeSlots) {
        // This path bypasses releaseBlock, so it must forget decoded copies itself.
        if (slot.blockId == block.blockId) slot.blockId = 0;
      }
    } else {
      releaseBlock(block);
    }
    removeOldestBlock();
  }
}

// Tells whether the oldest row's raw cells stay in memory once the row is dropped. They do when
// they lie in the block's own buffer and another row with cells keeps the block alive: with 3 rows
// and 1 already dropped, 2 < 3 holds; with 2 dropped, 3 < 3 fails and the block would go.
bool Scrollback::oldestLineOutlivesDrop() const {
  if (lineCount <= 0 || blockCount == 0) return false;
  const ScrollbackLine& oldest = ringLine(0);
  const ScrollbackBlock& block = blockAt(0);
  if (oldest.cellCount <= 0 || oldest.cells == nullptr || block.compacted || !block.buffer) return false;
  const Cell* begin = block.buffer.get();
  if (oldest.cells < begin || oldest.cells + oldest.cellCount > begin + kScrollbackBlockCells) return false;
  return droppedFromOldestBlock + 1 < block.lineCount;
}

// The counterpart for a row that exists only in compact form. It returns the form, the row's entry
// in it and whether the block survives the drop, or an empty result if the row is already decoded
// or the entry does not match its cell count.
Scrollback::LineInForm Scrollback::oldestLineInForm() const {
  if (lineCount <= 0 || blockCount == 0) return {};
  const ScrollbackLine& oldest = ringLine(0);
  const ScrollbackBlock& block = blockAt(0);
  if (oldest.cellCount <= 0 || oldest.cells != nullptr || !block.compacted || !block.compactedForm) return {};
  const uint64_t physical = oldestPhysical();
  const CompactedBlock& form = *block.compactedForm;
  if (physical < block.firstPhysicalLine || physical >= blockRangeEnd(0) || physical < form.firstLine) return {};
  const uint64_t entry = physical - form.firstLine;
  if (entry >= form.lines.size() || form.lines[entry].cellCount != static_cast<uint16_t>(oldest.cellCount)) return {};
  return {&form, entry, droppedFromOldestBlock + 1 < block.lineCount};
}

// The last step of an append. It writes one past the newest record, so a full ring must have
// dropped a row already, and it advances physicalEnd, so a text entry for the row must be pushed
// before this call. A null destination with a positive count marks a row still to be decoded.
[[gnu::always_inline]] inline void Scrollback::recordNewest(Cell* destination, int32_t count, uint8_t lineAttribute, uint8_t promptMarks,
                              bool wrapped, bool hasRtl) {
  ringLine(lineCount) = ScrollbackLine{destination, count, static_cast<uint8_t>(wrapped), lineAttribute, promptMarks,
                                       static_cast<uint8_t>(hasRtl)};
  ++linesAppended;
  ++lineCount;
  noteAppended(wrapped);
}

bool Scrollback::mayAppend(int32_t count, bool wrapped) const {
  if (!lines || count < 0) return false;
  if (linesAppended >= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
  // A wrapped row uses up no absolute number, so it is accepted even when the numbers have run
  // out.
  return wrapped || nextAbsoluteLine != std::numeric_limits<uint64_t>::max();
}

void Scrollback::appendEmptyLine(uint8_t lineAttribute, uint8_t promptMarks, bool wrapped, bool hasRtl) {
  // The drop comes before the text form is looked up, because it may free the newest block too.
  if (lineCount == lineCapacity) dropOldestLine();
  // A block taking text has an entry for every line of its range.
  if (CompactedBlock* form = textForm()) {
    form->lines.push_back({static_cast<uint32_t>(form->encoded.size()), 0,
                           static_cast<uint8_t>((wrapped ? 1 : 0) | (hasRtl ? 2 : 0)), lineAttribute});
  }
  recordNewest(nullptr, 0, lineAttribute, promptMarks, wrapped, hasRtl);
}

// Returns the newest block's form while that block still accepts text, otherwise null.
CompactedBlock* Scrollback::textForm() {
  if (blockCount == 0) return nullptr;
  ScrollbackBlock& newest = blockAt(blockCount - 1);
  if (!newest.takesText || !newest.compactedForm) return nullptr;
  CompactedBlock& form = *newest.compactedForm;
  // An entry is found as physical number minus firstLine, so entries must end exactly at
  // physicalEnd. Pushing after a gap would give later rows the wrong text.
  if (form.firstLine + form.lines.size() != physicalEnd) {
    // Not expected; a new block keeps the entries whole.
    newest.takesText = 0;
    return nullptr;
  }
  return &form;
}

// A raw newest block with room takes plain rows as cells too, so it is filled before a text block
// is started.
bool Scrollback::textTakesLine(int32_t count) const {
  if (!plainLinesAsText) return false;
  if (blockCount == 0) return true;
  const ScrollbackBlock& newest = blockAt(blockCount - 1);
  return !newest.buffer || newest.capacity - newest.usedCells < count;
}

// Once closed, a block is passed over by textForm, so later text rows go to a new one.
void Scrollback::closeTextBlock(ScrollbackBlock& block) {
  block.takesText = 0;
  // The block is done growing: give back what its reservations left over.
  if (block.compactedForm) {
    block.compactedForm->encoded.shrink_to_fit();
    block.compactedForm->lines.shrink_to_fit();
  }
}

ScrollbackBlock* Scrollback::openTextBlock() {
  if (!reserveBlocks(blockCount + 1)) return nullptr;
  std::unique_ptr<CompactedBlock> form(new (std::nothrow) CompactedBlock);
  if (!form) return nullptr;
  // Entry 0 stands for the next row to be appended, so nothing may be recorded between this and
  // the first push.
  form->firstLine = physicalEnd;
  // A block holds at most as many text bytes as cells.
  form->encoded.reserve(kScrollbackBlockCells);
  form->lines.reserve(kScrollbackBlockCells / 64);
  ScrollbackBlock record;
  // There is no cell buffer, and zero capacity keeps the footprint from charging for one.
  // usedCells still counts the cells the rows will decode to.
  record.capacity = 0;
  record.firstPhysicalLine = physicalEnd;
  record.blockId = static_cast<int32_t>(nextBlockId++);
  record.compacted = 1;
  record.takesText = 1;
  record.compactedForm = std::move(form);
  pushBlock(std::move(record));
  return &blockAt(blockCount - 1);
}

// Stores a row as one byte per character plus an entry holding its full width. It returns false if
// a new block is refused; the row is then lost, and a full ring has already given up its oldest.
bool Scrollback::appendTextLine(int32_t count, const uint8_t* bytes, int32_t text, uint8_t lineAttribute,
                                uint8_t promptMarks, bool wrapped, bool hasRtl) {
  if (lineCount == lineCapacity) dropOldestLine();
  CompactedBlock* form = textForm();
  ScrollbackBlock* block = form != nullptr ? &blockAt(blockCount - 1) : nullptr;
  // The limit counts decoded cells, not bytes, so that a whole block fits one decode slot.
  if (block == nullptr || block->usedCells + count > kScrollbackBlockCells) {
    if (block != nullptr) closeTextBlock(*block);
    block = openTextBlock();
    if (block == nullptr) return false;
    form = block->compactedForm.get();
  }
  // Only the text is stored, while the entry keeps the full width: a row of 80 cells with 5
  // characters takes 5 bytes and a cell count of 80.
  const int32_t kept = std::clamp(text, 0, count);
  // The offset is taken before the bytes are inserted, so it points at this row's first byte.
  form->lines.push_back({static_cast<uint32_t>(form->encoded.size()), static_cast<uint16_t>(count),
                         static_cast<uint8_t>((wrapped ? 1 : 0) | (hasRtl ? 2 : 0) | kCompactLineText),
                         lineAttribute});
  form->encoded.insert(form->encoded.end(), bytes, bytes + kept);
  block->usedCells += count;
  ++block->lineCount;
  recordNewest(nullptr, count, lineAttribute, promptMarks, wrapped, hasRtl);
  return true;
}

// Opens a raw block and books the line at its start. The caller must fill the cells and call
// recordNewest, since the block already counts the row.
Cell* Scrollback::placeInNewBlock(int32_t count) {
  // Reserved before any row is dropped, so a refusal here costs no history.
  if (!reserveBlocks(blockCount + 1)) return nullptr;
  if (blockCount > 0 && blockAt(blockCount - 1).takesText) closeTextBlock(blockAt(blockCount - 1));
  // When the oldest row is the last of its block, dropping it first recycles the buffer: with 40
  // rows and 39 already dropped, 39 + 1 reaches 40. This is skipped while a reader is registered,
  // as the storage might be handed to it instead of becoming the spare.
  if (lineCount == lineCapacity && !readerRegistered() && blockCount > 0 && ringLine(0).cellCount > 0 &&
      droppedFromOldestBlock + 1 >= blockAt(0).lineCount) {
    // The drop frees the oldest block; its buffer (now the spare) takes the line.
    dropOldestLine();
  }
  CellBuffer buffer = takeBlockBuffer();
  if (!buffer) return nullptr;
  // In the ordinary case the buffer is already in hand here, so a refused allocation leaves the
  // oldest row in place.
  if (lineCount == lineCapacity) dropOldestLine();
  ScrollbackBlock record;
  record.buffer = std::move(buffer);
  record.capacity = kScrollbackBlockCells;
  record.firstPhysicalLine = physicalEnd;
  // Ids rise with each block, which findBlockOfLine relies on for its binary search.
  record.blockId = static_cast<int32_t>(nextBlockId++);
  pushBlock(std::move(record));
  ScrollbackBlock& block = blockAt(blockCount - 1);
  block.usedCells = count;
  block.lineCount = 1;
  return block.buffer.get();
}

// Books count cells at the end of the newest raw block, or in a new one, and returns where they
// go, or null on failure. Rows lie end to end in append order, which is what lets popNewest
// reclaim space by subtraction.
[[gnu::always_inline]] inline Cell* Scrollback::placeNewestLine(int32_t count) {
  if (blockCount > 0) {
    ScrollbackBlock* newest = &blockAt(blockCount - 1);
    if (newest->buffer && newest->capacity - newest->usedCells >= count) {
      if (lineCount == lineCapacity) {
        dropOldestLine();
        // The drop removes blocks from the oldest end only: while any block
        // is left the newest is the same record; when none is, the drop
        // released the very block the line was going into.
        if (blockCount == 0) newest = nullptr;
      }
      if (newest != nullptr && newest->buffer && newest->capacity - newest->usedCells >= count) {
        Cell* destination = newest->buffer.get() + newest->usedCells;
        newest->usedCells += count;
        ++newest->lineCount;
        return destination;
      }
    }
  }
  return placeInNewBlock(count);
}

// Appends a single row, cutting it at kScrollbackLineCells. The source cells are read after any
// drop, so they must not lie in a block that the drop may free or recycle.
void Scrollback::appendLines(int32_t count, uint8_t lineAttribute, uint8_t promptMarks, bool wrapped, bool hasRtl,
                             const Cell* cells) {
  if (!mayAppend(count, wrapped)) return;
  count = std::min(count, kScrollbackLineCells);
  if (count > 0 && !cells) return;
  if (count == 0) {
    appendEmptyLine(lineAttribute, promptMarks, wrapped, hasRtl);
    return;
  }
  Cell* destination = placeNewestLine(count);
  if (destination == nullptr) return;
  std::memcpy(static_cast<void*>(destination), cells, static_cast<size_t>(count) * sizeof(Cell));
  recordNewest(destination, count, lineAttribute, promptMarks, wrapped, hasRtl);
}

// Takes a row as bytes plus one blank that fills the rest of its width. The bytes are read after
// any drop, so they must not lie in storage it could release.
void Scrollback::appendCompactLine(int32_t count, const uint8_t* bytes, int32_t text, const Cell& blank,
                                   uint8_t lineAttribute, uint8_t promptMarks, bool wrapped, bool hasRtl) {
  if (!mayAppend(count, wrapped)) return;
  count = std::min(count, kScrollbackLineCells);
  if (count > 0 && !bytes) return;
  if (count == 0) {
    appendEmptyLine(lineAttribute, promptMarks, wrapped, hasRtl);
    return;
  }
  // The blank is read before the drops: it may not lie in a block they free.
  const Cell fill = blank;
  // Text blocks do not store which blank was used, so only rows filled with the default blank may
  // go there; others are expanded to cells.
  if (fill == defaultBlankCell && textTakesLine(count)) {
    (void)appendTextLine(count, bytes, text, lineAttribute, promptMarks, wrapped, hasRtl);
    return;
  }
  Cell* destination = placeNewestLine(count);
  if (destination == nullptr) return;
  expandCompactBytes(destination, bytes, text, count, fill);
  recordNewest(destination, count, lineAttribute, promptMarks, wrapped, hasRtl);
}

// ---------------------------------------------------------------------------
// Reading

int64_t Scrollback::blockIndexOfPhysical(uint64_t physical) const {
  // Finds the last block whose first row is at or before the given one, or -1 if none is. With
  // blocks starting at 0, 100 and 250, row 120 ends the search at low = 2 and gives block 1.
  uint64_t low = 0;
  uint64_t high = blockCount;
  while (low < high) {
    const uint64_t mid = low + (high - low) / 2;
    if (blockAt(mid).firstPhysicalLine <= physical) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return static_cast<int64_t>(low) - 1;
}

// The cells may still be null if decoding failed, so callers must check them. A decoded row's
// cells last only until its slot is given to another block.
ScrollbackLine* Scrollback::lineAt(int32_t index) {
  if (!lines || index < 0 || index >= lineCount) return nullptr;
  ScrollbackLine& line = ringLine(index);
  if (!line.cells && line.cellCount > 0) ensureLineDecoded(index);
  return &line;
}

// Detaches a decode slot from its block: the cell pointers of that block's rows become null, so
// the next read decodes them again. The slot keeps its buffer for reuse.
void Scrollback::findBlockOfLine(int slot) {
  DecodeSlot& decodeSlot = decodeSlots[slot];
  const int32_t id = decodeSlot.blockId;
  decodeSlot.blockId = 0;
  if (id == 0) return;
  // Blocks are ordered by id as well as by first line.
  uint64_t low = 0;
  uint64_t high = blockCount;
  while (low < high) {
    const uint64_t mid = low + (high - low) / 2;
    if (blockAt(mid).blockId < id) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  if (low >= blockCount || blockAt(low).blockId != id) return;
  const uint64_t oldest = oldestPhysical();
  // Rows dropped since the decode have no ring record, and starting before the oldest would make
  // the subtraction below wrap around.
  const uint64_t from = std::max(blockAt(low).firstPhysicalLine, oldest);
  const uint64_t to = blockRangeEnd(low);
  for (uint64_t p = from; p < to; ++p) {
    ScrollbackLine& line = ringLine(static_cast<int32_t>(p - oldest));
    if (line.cellCount > 0) line.cells = nullptr;
  }
}

void Scrollback::releaseDecodeSlots(DecodeBufferShelf* shelf) {
  for (int s = 0; s < kScrollbackDecodeSlots; ++s) {
    // Pointers into the buffer are cleared before it moves to the shelf or is freed.
    findBlockOfLine(s);
    if (shelf == nullptr || !decodeSlots[s].buffer) continue;
    for (CellBuffer& place : shelf->buffers) {
      if (!place) {
        place = std::move(decodeSlots[s].buffer);
        break;
      }
    }
  }
  freeDecodeSlots();
}

void Scrollback::borrowDecodeBuffers(DecodeBufferShelf& shelf) {
  for (DecodeSlot& slot : decodeSlots) {
    // Slots that hold a block or own a buffer are left as they are.
    if (slot.blockId != 0 || slot.buffer) continue;
    for (CellBuffer& place : shelf.buffers) {
      if (place) {
        slot.buffer = std::move(place);
        break;
      }
    }
  }
}

// Decodes the whole block around the row, so reading its neighbours needs no further work. On
// failure the affected rows keep null cells.
void Scrollback::ensureLineDecoded(int32_t index) {
  if (!lines || index < 0 || index >= lineCount) return;
  const uint64_t oldest = oldestPhysical();
  const int64_t blockIndex = blockIndexOfPhysical(oldest + static_cast<uint64_t>(index));
  if (blockIndex < 0) return;
  const uint64_t bi = static_cast<uint64_t>(blockIndex);
  const ScrollbackBlock& block = blockAt(bi);
  if (!block.compacted || !block.compactedForm) return;

  // The order of preference is the slot that holds this block, an empty slot with a buffer, an
  // empty slot without one, and last the slot with the oldest stamp. Stamps move when a block is
  // decoded, not when its rows are read.
  int chosen = -1;
  for (int s = 0; s < kScrollbackDecodeSlots && chosen < 0; ++s) {
    if (decodeSlots[s].blockId == block.blockId) chosen = s;
  }
  for (int s = 0; s < kScrollbackDecodeSlots && chosen < 0; ++s) {
    if (decodeSlots[s].blockId == 0 && decodeSlots[s].buffer) chosen = s;
  }
  for (int s = 0; s < kScrollbackDecodeSlots && chosen < 0; ++s) {
    if (decodeSlots[s].blockId == 0) chosen = s;
  }
  if (chosen < 0) {
    chosen = 0;
    for (int s = 1; s < kScrollbackDecodeSlots; ++s) {
      if (decodeSlots[s].stamp < decodeSlots[chosen].stamp) chosen = s;
    }
    // The evicted block's rows must lose their pointers before the buffer is overwritten.
    findBlockOfLine(chosen);
  }
  DecodeSlot& slot = decodeSlots[chosen];
  if (!slot.buffer) {
    slot.buffer = allocateBlockBuffer();
    if (!slot.buffer) return;
  }

  // A slot that holds the block already lacks only the lines appended since
  // (a block taking text grows); the lines it has keep their places.
  const bool holding = slot.blockId == block.blockId;
  const CompactedBlock& form = *block.compactedForm;
  const uint64_t from = std::max(form.firstLine, oldest);
  const uint64_t to = blockRangeEnd(bi);
  int32_t used = 0;
  for (uint64_t p = from; p < to; ++p) {
    const uint64_t entry = p - form.firstLine;
    if (entry >= form.lines.size()) break;
    ScrollbackLine& line = ringLine(static_cast<int32_t>(p - oldest));
    if (line.cellCount <= 0) continue;
    if (used + line.cellCount > kScrollbackBlockCells) break;
    Cell* destination = slot.buffer.get() + used;
    // Rows are packed from the oldest one still kept, so a drop shifts their places. If rows of 80
    // cells lay at 0, 80 and 160 and the first is dropped, the second now belongs at 0; its
    // pointer no longer matches and it is decoded again.
    if (!(holding && line.cells == destination) &&
        !decodeFormLine(form, entry, destination, line.cellCount, decodeScratch_)) {
      break;
    }
    line.cells = destination;
    used += line.cellCount;
  }
  slot.blockId = block.blockId;
  slot.stamp = ++useClock;
}

// ---------------------------------------------------------------------------
// Absolute numbering

void Scrollback::renumber(uint64_t firstAbsolute, uint8_t head) {
  // Gives the kept rows new absolute numbers and rewrites their index entries to match, leaving
  // physical numbers alone. Starting at 5, rows wrapped, unwrapped, unwrapped get 5, 5 and 6, and
  // the next number is 7.
  headContinues = head;
  firstAbsoluteLine = firstAbsolute;
  uint64_t number = firstAbsolute;
  const uint64_t oldest = oldestPhysical();
  for (int32_t i = 0; i < lineCount; ++i) {
    const uint64_t k = oldest + static_cast<uint64_t>(i);
    if (k % kScrollbackIndexStride == 0 && indexSlots > 0) {
      lineIndex[(k / kScrollbackIndexStride) % indexSlots] = number;
    }
    if (!ringLine(i).wrapped) ++number;
  }
  nextAbsoluteLine = number;
  highestAbsoluteLine = std::max(highestAbsoluteLine, nextAbsoluteLine);
}

// Returns the ring position and row count of a finished logical line, or an empty span. It
// searches the sparse index for a starting point, then walks rows to the line's start and on to
// its end.
LineSpan Scrollback::indexOfAbsoluteLine(uint64_t absolute) const {
  const uint64_t firstAddressable =
      headContinues && firstAbsoluteLine < nextAbsoluteLine ? firstAbsoluteLine + 1 : firstAbsoluteLine;
  if (lineCount <= 0 || !lineIndex || indexSlots == 0 || absolute < firstAddressable ||
      absolute >= nextAbsoluteLine) {
    return {};
  }
  const uint64_t oldest = oldestPhysical();
  // Both bounds round up, leaving only entries written for rows still kept. With a stride of 4,
  // oldest row 6 and end 15, the entries searched are 2 and 3, for rows 8 and 12.
  const uint64_t firstSlot = (oldest + kScrollbackIndexStride - 1) / kScrollbackIndexStride;
  const uint64_t endSlot = (physicalEnd + kScrollbackIndexStride - 1) / kScrollbackIndexStride;
  auto slotValue = [&](uint64_t j) { return lineIndex[j % indexSlots]; };
  uint64_t low = firstSlot;
  uint64_t high = endSlot;
  while (low < high) {
    const uint64_t mid = low + (high - low) / 2;
    // The comparison is strict because an entry equal to the target may describe a row in the
    // middle of that wrapped line. The walk has to start from an entry with a smaller number.
    if (slotValue(mid) < absolute) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  // With no usable entry, the walk starts at the oldest row.
  int64_t position = 0;
  uint64_t number = firstAbsoluteLine;
  if (low > firstSlot) {
    position = static_cast<int64_t>((low - 1) * kScrollbackIndexStride - oldest);
    number = slotValue(low - 1);
  }
  while (number < absolute) {
    if (position >= lineCount) return {};
    if (!ringLine(static_cast<int32_t>(position)).wrapped) ++number;
    ++position;
  }
  const int32_t start = static_cast<int32_t>(position);
  for (int32_t i = start; i < lineCount; ++i) {
    if (!ringLine(i).wrapped) return {start, i - start + 1};
  }
  return {};
}

// Returns the rows of a last line that has not ended yet, and an empty span if it has.
LineSpan Scrollback::lastLineContinues() const {
  if (lineCount <= 0 || !ringLine(lineCount - 1).wrapped) return {};
  int32_t start = lineCount - 1;
  while (start > 0 && ringLine(start - 1).wrapped) --start;
  // The rows reach the oldest one and their line began before it, so its start is gone.
  if (start == 0 && headContinues) return {};
  return {start, lineCount - start};
}

// ---------------------------------------------------------------------------
// Clearing and taking lines back

void Scrollback::clearKeepingBuffers() {
  // A held dropped line may still point into a block's buffer.
  settleDroppedLine();
  // Room is reserved up front so the moves below do not reallocate the pool.
  bufferPool.reserve(bufferPool.size() + blockCount);
  for (uint64_t i = 0; i < blockCount && bufferPool.size() < bufferPool.capacity(); ++i) {
    ScrollbackBlock& block = blockAt(i);
    // A pinned block's buffer is not pooled, since later rows would be written over what a reader
    // is walking. It stays for clear, which notifies readers before releasing it.
    if (block.buffer && !(readerLink && readerLink->pinnedBlockId.load() == static_cast<uint32_t>(block.blockId))) {
      bufferPool.push_back(std::move(block.buffer));
    }
  }
  clear();
}

void Scrollback::releaseBufferPool() {
  bufferPool.clear();
  bufferPool.shrink_to_fit();
}

void Scrollback::clear() {
  notifyReaders();
  // If the newest row was wrapped, the next row appended will be the tail of a line cut by this
  // clear. This must be read before the records are wiped.
  if (lineCount > 0) headContinues = ringLine(lineCount - 1).wrapped;
  firstAbsoluteLine = nextAbsoluteLine;
  releaseAllBlocks();
  spareBuffer.reset();
  freeDecodeSlots();
  // The records are found relative to lineStart, so it is reset only afterwards.
  for (int32_t i = 0; i < lineCount; ++i) ringLine(i) = ScrollbackLine{};
  lineStart = 0;
  lineCount = 0;
  droppedFromOldestBlock = 0;
}

// Takes back up to n of the newest rows and returns the absolute number the next row will get.
// Numbers are undone in reverse of noteAppended, while highestAbsoluteLine and linesAppended stay.
uint64_t Scrollback::popNewest(int32_t n) {
  notifyReaders();
  const int32_t m = std::clamp(n, 0, lineCount);
  for (int32_t done = 0; done < m; ++done) {
    ScrollbackLine& line = ringLine(lineCount - 1);
    if (!line.wrapped) --nextAbsoluteLine;
    --physicalEnd;
    if (blockCount > 0) {
      ScrollbackBlock& newest = blockAt(blockCount - 1);
      if (newest.compacted && newest.compactedForm) {
        // Cut the encoding at the line so that the entries keep ending at
        // physical end; empty lines have entries too.
        CompactedBlock& form = *newest.compactedForm;
        if (physicalEnd >= form.firstLine && physicalEnd - form.firstLine < form.lines.size()) {
          const uint64_t entry = physicalEnd - form.firstLine;
          form.encoded.resize(form.lines[entry].offset);
          form.lines.resize(entry);
        }
      }
      if (line.cellCount > 0) {
        // The newest row's cells are the last ones in use, so lowering the count frees them for
        // the next append. A closed compact block takes no more rows, so its count is left.
        if (!newest.compacted || newest.takesText) newest.usedCells = std::max(0, newest.usedCells - line.cellCount);
        --newest.lineCount;
        const bool onlyBlock = blockCount == 1;
        // A block's line count still includes rows dropped from its front, which matters only if
        // it is also the oldest. With 10 rows, 4 dropped and 6 popped, the count is 4 and equals
        // the drops, so the block is empty.
        if (onlyBlock ? newest.lineCount <= droppedFromOldestBlock : newest.lineCount <= 0) {
          dropNewestBlock();
          if (onlyBlock) droppedFromOldestBlock = 0;
        }
      }
    }
    line = ScrollbackLine{};
    --lineCount;
  }
  spareBuffer.reset();
  if (lineCount == 0) {
    releaseAllBlocks();
    spareBuffer.reset();
    freeDecodeSlots();
    lineStart = 0;
    droppedFromOldestBlock = 0;
    firstAbsoluteLine = nextAbsoluteLine;
  }
  return nextAbsoluteLine;
}

// Skips the reader notification when there is nothing to take back.
void Scrollback::popLines(int32_t n) {
  if (n > 0 && lineCount > 0) (void)popNewest(n);
}

// ---------------------------------------------------------------------------
// Accounting

ScrollbackFootprint Scrollback::memoryFootprint() const {
  // Uses the same figures of 16, 8 and 48 bytes per record as planRestore. An overflow anywhere
  // gives an empty result instead of a partial sum.
  uint64_t total = 0;
  bool ok = addBytes(total, static_cast<uint64_t>(std::max(lineCapacity, 0)), 16) &&
            addBytes(total, indexSlots, 8) && addBytes(total, blockCapacity, 48);
  for (uint64_t i = 0; ok && i < blockCount; ++i) {
    const ScrollbackBlock& block = blockAt(i);
    ok = addBytes(total, static_cast<uint64_t>(std::max(block.capacity, 0)), sizeof(Cell));
    if (ok && block.compactedForm) {
      const CompactedBlock& form = *block.compactedForm;
      ok = addBytes(total, 1, 72) && addBytes(total, form.encoded.capacity(), 1) &&
           addBytes(total, form.lines.capacity(), sizeof(CompactLineEntry)) &&
           addBytes(total, form.styles.capacity(), sizeof(CellStyle));
    }
  }
  if (ok && spareBuffer) ok = addBytes(total, 1, kScrollbackBlockBytes);
  if (ok && checkLine_) ok = addBytes(total, kScrollbackLineCells, sizeof(Cell));
  for (const DecodeSlot& slot : decodeSlots) {
    if (ok && slot.buffer) ok = addBytes(total, 1, kScrollbackBlockBytes);
  }
  if (!ok) return {};
  return {total, true};
}

// ---------------------------------------------------------------------------
// Restoring from a state record

RestorePlan Scrollback::planRestore(int32_t capacity, const ScrollbackLine* source, int32_t count,
                                    const ScrollbackNumbering& numbering) {
  // Checks and prices a restore without allocating. Early returns before the status changes mean
  // that the input contradicts itself.
  RestorePlan plan;
  if (capacity < 1 || count < 0 || (count > 0 && !source) || numbering.linesAppended < 0 ||
      numbering.nextAbsolute < numbering.firstAbsolute || numbering.highestAbsolute < numbering.nextAbsolute ||
      numbering.headContinues > 1 || numbering.linesAppended < count) {
    return plan;
  }
  uint64_t unwrapped = 0;
  uint64_t cellTotal = 0;
  bool cellsOverflow = false;
  uint64_t blocksNeeded = 0;
  int32_t freeCells = 0;
  for (int32_t i = 0; i < count; ++i) {
    const ScrollbackLine& line = source[i];
    if (line.cellCount < 0 || (line.cellCount > 0 && !line.cells) || line.cellCount > kScrollbackLineCells) {
      return plan;
    }
    if (!line.wrapped) ++unwrapped;
    cellsOverflow |= __builtin_add_overflow(cellTotal, static_cast<uint64_t>(line.cellCount), &cellTotal);
    if (line.cellCount > 0) {
      // Mirrors how placeNewestLine fills blocks. With blocks of 1000 cells, rows of 600, 500 and
      // 300 need two: the first leaves 400, the second opens a block and leaves 500, and the third
      // fits there. Plain rows are priced as cells even if they end up as text.
      if (freeCells < line.cellCount) {
        ++blocksNeeded;
        freeCells = kScrollbackBlockCells;
      }
      freeCells -= line.cellCount;
    }
  }
  // Each unwrapped row uses up one absolute number, so their count must equal the numbered range.
  if (unwrapped != numbering.nextAbsolute - numbering.firstAbsolute) return plan;
  // From here on an early return means the input is valid but too big.
  plan.status = RestoreStatus::TooLarge;
  if (count > capacity || cellsOverflow || blocksNeeded >= (uint64_t{1} << 46)) return plan;
  const uint64_t lineSlots = static_cast<uint64_t>(capacity);
  uint64_t bytes = 0;
  if (!addBytes(bytes, lineSlots, 16) || !addBytes(bytes, lineSlots / kScrollbackIndexStride, 8) ||
      !addBytes(bytes, 1, 16) || !addBytes(bytes, blocksNeeded, 48) || !addBytes(bytes, 1, 256) ||
      !addBytes(bytes, blocksNeeded, kScrollbackBlockBytes)) {
    return plan;
  }
  plan.status = RestoreStatus::Restored;
  plan.blocks = blocksNeeded;
  plan.bytes = bytes;
  return plan;
}

std::unique_ptr<Scrollback> Scrollback::startRestore(int32_t capacity, const ScrollbackNumbering& numbering,
                                                     int32_t count) {
  std::unique_ptr<Scrollback> built(new (std::nothrow) Scrollback);
  if (!built) return nullptr;
  built->nextBlockId = 1;
  // Set before resetShared, which copies it into firstAbsoluteLine. The appends then count it up
  // to the recorded next number.
  built->nextAbsoluteLine = numbering.firstAbsolute;
  if (!built->resetShared(capacity)) return nullptr;
  built->firstAbsoluteLine = numbering.firstAbsolute;
  built->highestAbsoluteLine = numbering.highestAbsolute;
  built->headContinues = numbering.headContinues;
  // Started low by the number of rows still to come, as each append adds one: a recorded 500 with
  // 120 rows starts at 380 and ends at 500.
  built->linesAppended = static_cast<uint64_t>(numbering.linesAppended - count);
  return built;
}

// Records a row before its cells are written; the caller must fill all of them before the row is
// read. Overlong rows are refused, not cut as in appendLines.
bool Scrollback::appendLineToFill(int32_t count, uint8_t lineAttribute, uint8_t promptMarks, bool wrapped, bool hasRtl,
                                  Cell*& cells) {
  cells = nullptr;
  if (!mayAppend(count, wrapped) || count > kScrollbackLineCells) return false;
  const int32_t before = lineCount;
  if (count == 0) {
    appendEmptyLine(lineAttribute, promptMarks, wrapped, hasRtl);
    // Success shows as a count one higher, which needs a ring that is not yet full. A restore
    // meets this because planRestore admits at most as many rows as the capacity.
    return lineCount == before + 1;
  }
  Cell* destination = placeNewestLine(count);
  if (destination == nullptr) return false;
  recordNewest(destination, count, lineAttribute, promptMarks, wrapped, hasRtl);
  cells = destination;
  return true;
}

bool Scrollback::appendRestoredLine(int32_t count, uint8_t lineAttribute, uint8_t promptMarks, bool wrapped,
                                    bool hasRtl, const Cell* cells) {
  if (count > 0 && cells == nullptr) return false;
  // The width is checked before the fixed array below is filled, which holds one byte for each
  // cell of the longest row.
  if (count > 0 && count <= kScrollbackLineCells && mayAppend(count, wrapped) && textTakesLine(count)) {
    // A negative length means the row is not plain text, and it goes on to be stored as cells.
    if (const int32_t text = plainTextLength(cells, count); text >= 0) {
      uint8_t bytes[kScrollbackLineCells];
      for (int32_t i = 0; i < text; ++i) bytes[i] = static_cast<uint8_t>(cells[i].codePoint);
      return appendTextLine(count, bytes, text, lineAttribute, promptMarks, wrapped, hasRtl);
    }
  }
  Cell* destination = nullptr;
  if (!appendLineToFill(count, lineAttribute, promptMarks, wrapped, hasRtl, destination)) return false;
  if (destination != nullptr) {
    std::memcpy(static_cast<void*>(destination), cells, static_cast<size_t>(count) * sizeof(Cell));
  }
  return true;
}

RestoreResult Scrollback::restoreFromLines(int32_t capacity, const ScrollbackLine* source, int32_t count,
                                           const ScrollbackNumbering& numbering, uint64_t byteBudget) {
  RestoreResult result;
  const RestorePlan plan = planRestore(capacity, source, count, numbering);
  result.status = plan.status;
  if (plan.status != RestoreStatus::Restored) return result;
  // Later early returns report a refusal, whether from the budget or from memory. A partly built
  // scrollback is destroyed on return, so the caller gets either the whole history or none.
  result.status = RestoreStatus::Refused;
  if (plan.bytes > byteBudget) return result;
  std::unique_ptr<Scrollback> built = startRestore(capacity, numbering, count);
  if (!built) return result;
  for (int32_t i = 0; i < count; ++i) {
    const ScrollbackLine& line = source[i];
    if (!built->appendRestoredLine(line.cellCount, line.lineAttribute, line.promptMarks, line.wrapped != 0,
                                   line.hasRtl != 0, line.cells)) {
      return result;
    }
  }
  result.status = RestoreStatus::Restored;
  result.scrollback = std::move(built);
  return result;
}

}  // namespace talvenrik
