// Moving lines: region scrolls, inserted and deleted lines, column scrolls,
// the scrollback feed of the primary screen, and the batched fast line feed
// that turns a flood of line feeds into one ring turn and one scrollback
// append per line.

#include <algorithm>
#include <cstring>
#include <memory>

#include "terminal/parser/terminal.h"
#include "terminal/screen/cell_halves.h"

namespace talvenrik {

namespace {

// Moves lines and columns of the screen and keeps the side records in step. scrollRegion updates
// only those records (placed blocks, area starts, history, scroll record), and its callers move
// the cells; a positive count moves up, a negative one down. A whole-screen scroll of the primary
// buffer pushes its top rows to the scrollback first. Two batches put work off: lineFeed turns the
// ring at once and leaves the damage to flushPendingScroll, while batchMarginScroll leaves the
// region's cells unmoved until flushPendingRowDamage. Vertical scrolls, line inserts and line
// deletes flush the margin batch before they move cells.
constexpr uint32_t kAreaRowShift = 16;
constexpr uint32_t kAreaRowMask = 0x7FFFu << kAreaRowShift;

int32_t areaRow(uint32_t entry) { return static_cast<int32_t>((entry & kAreaRowMask) >> kAreaRowShift); }

// The row sits in bits 16 to 30; bit 31 and the low 16 bits of the entry are kept. Row 5 is stored
// as 0x00050000.
uint32_t withAreaRow(uint32_t entry, int32_t row) {
  return (entry & ~kAreaRowMask) | ((static_cast<uint32_t>(row) << kAreaRowShift) & kAreaRowMask);
}

// DAQ area starts on the screen follow a whole-screen scroll; those that
// leave the top are dropped, those below the screen stay as they are.
void scrollAreaStarts(Terminal& t, int screen, int32_t n) {
  // Compacts the list in place: kept never passes i, so no entry is overwritten before it is read.
  // With 24 rows and n = 2, starts at 1, 7 and 30 become 5 and 30.
  uint32_t kept = 0;
  const uint32_t count = std::min<uint32_t>(t.areaStarts.count[screen], 64);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t entry = t.areaStarts.entries[screen][i];
    const int32_t row = areaRow(entry);
    if (row < t.rows) {
      if (row - n < 0) continue;
      t.areaStarts.entries[screen][kept++] = withAreaRow(entry, row - n);
    } else {
      t.areaStarts.entries[screen][kept++] = entry;
    }
  }
  t.areaStarts.count[screen] = kept;
}

// The grid's scroll record holds rows and a count but no columns, so it cannot describe a move of
// part of each row; a full refresh takes its place.
void dropScrollRecordForRefresh(Grid& grid) {
  if (grid.scrollValid) Grid::requestFullRefresh(&grid);
}

// The work of a flush that finds a batch of margin scrolls: move the region
// once and lay the batched bottom rows back in. Kept out of line so that the
// frequent flushes that find nothing stay cheap.
[[gnu::noinline]] void layBatchedRowsBack(Terminal& t) {
  const int32_t count = t.pendingRowCount;
  t.pendingRowDamage = 0;
  t.pendingRowCount = 0;
  Grid& g = *t.grid;
  const PendingRowRegion r = t.pendingRowRegion;
  const Cell fill = t.pendingRowEraseCell;
  // The stash must hold one storage for each batched line. If it does not, the stash is dropped
  // and no cell is moved.
  const bool complete = count > 0 && g.rowStash.size() == static_cast<size_t>(count);
  Cell* const aside = g.returnRowStorage(r.bottom);
  if (!complete || aside == nullptr) {
    g.rowStash.clear();
    return;
  }
  g.scrollColumnsUp(r.top, r.bottom, r.left, r.right, count, fill);
  for (int32_t k = 1; k <= count; ++k) {
    // Batched row k lands at bottom - count + k: with bottom 23 and count 3, rows 21, 22 and 23
    // are filled, the last from the storage just taken off the bottom row. Rows that fall above
    // the region have already scrolled out of it.
    const int32_t row = r.bottom - count + k;
    if (row < r.top) continue;
    const Cell* source = k < count ? g.rowStash[static_cast<size_t>(k)] : aside;
    // Trailing cells equal to the fill need no write, as the scroll above has just laid that fill
    // there; leaving them out also keeps the used width small.
    int32_t last = r.right;
    while (last >= r.left && source[last] == fill) --last;
    if (last < r.left) continue;
    g.putCells(row, r.left, source + r.left, last - r.left + 1);
    g.raiseUsedColumns(row, last + 1);
  }
  g.rowStash.clear();
  g.dirty = 1;
  t.repairCutWideRuns(r.top, r.bottom, fill);
  t.repairSizedTextRuns(t.activeBuffer, r.top, r.bottom);
  dropScrollRecordForRefresh(g);
}


}  // namespace

// Only the colours decide: with both at default, the pen's other attributes do not reach the new
// line.
Cell Terminal::scrollFillCell() const {
  // Built and stored whole: the scroll reads it whole right away.
  const Cell& pen = activeCursor->pen;
  if (pen.foreground == ColorDefault && pen.background == ColorDefault) return cellCopiedWhole(defaultBlankCell);
  return penEraseCellWhole(pen);
}

// Does the bookkeeping of a region scroll by n rows and moves no cells. The caller must move them
// itself, after this call.
void Terminal::scrollRegion(int32_t top, int32_t bottom, int32_t n, bool withMargins, int32_t left, int32_t right) {
  if (n == 0 || bottom < top) return;
  std::vector<PlacedBlock>& blocks = placedBlocks[activeBuffer].records;
  // Walks from the end, so that removing a block does not shift those still to be visited.
  for (size_t i = blocks.size(); i-- > 0;) {
    PlacedBlock& block = blocks[i];
    const int32_t height = std::max(block.heightRows, 1);
    const int32_t last = block.row + height - 1;
    if (block.row > bottom || last < top) continue;
    const bool inside = block.row >= top && last <= bottom;
    // In region 5 to 10 with n = 2, a two-row block at 8 moves to 6, while one at 6 would reach
    // row 4 and is removed. Blocks cut by the region's edge, and any block it touches in a scroll
    // within margins, are removed too.
    const bool staysInside = block.row - n >= top && last - n <= bottom;
    if (!withMargins && inside && staysInside) {
      block.row -= n;
    } else {
      PlacedBlockTable::remove(*this, activeBuffer, i);
    }
  }
  const int screen = activeBuffer;
  uint32_t kept = 0;
  const uint32_t count = std::min<uint32_t>(areaStarts.count[screen], 64);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t entry = areaStarts.entries[screen][i];
    const int32_t row = areaRow(entry);
    if (row >= top && row <= bottom) {
      // A start that would leave the region is dropped; those outside it keep their row.
      if (row - n < top || row - n > bottom) continue;
      areaStarts.entries[screen][kept++] = withAreaRow(entry, row - n);
    } else {
      areaStarts.entries[screen][kept++] = entry;
    }
  }
  areaStarts.count[screen] = kept;
  if (!withMargins) {
    // The archive is called while the rows still stand in place, since the callers move the cells
    // afterwards. Only the margin batch has lent out its bottom row by then, and it runs only
    // while the history list is empty.
    withHistory(true, [&](HistoryArchive& h, const HistorySources& s) { h.archiveRows(s, top, bottom, n); });
  } else if (right >= left && grid) {
    withHistory(true, [&](HistoryArchive& h, const HistorySources& s) {
      h.archiveMarginRows(s, top, bottom, n, left, right);
    });
  }
  // The record can describe one region: scrolls of the same rows add up, with opposite directions
  // cancelling, and a scroll of other rows marks it mixed, after which nothing more is added here.
  if (!scrollRecord.mixed) {
    if (scrollRecord.active && scrollRecord.top == top && scrollRecord.bottom == bottom) {
      scrollRecord.total += n;
    } else if (scrollRecord.active) {
      scrollRecord.mixed = 1;
    } else {
      scrollRecord.active = 1;
      scrollRecord.top = top;
      scrollRecord.bottom = bottom;
      scrollRecord.total = n;
    }
  }
}

void Terminal::scrollUp(int32_t count) {
  if (count < 1) return;
  const CursorState& c = *activeCursor;
  const int32_t top = c.topMargin;
  const int32_t bottom = c.bottomMargin;
  // More lines than the region holds just empty it: 100 on rows 0 to 23 becomes 24.
  const int32_t n = std::min(count, bottom - top + 1);
  if (n < 1) return;
  // Margins that span the full width do not count, so such a scroll still moves whole rows.
  if (modes.leftRightMarginMode && (c.leftMargin > 0 || c.rightMargin < columns - 1)) {
    // Tried before the flush, because the flush would end the batch this line feed may join.
    if (batchMarginScroll(top, bottom, n)) return;
    flushPendingRowDamage();
    deleteLines(top, bottom, c.leftMargin, c.rightMargin, n);
    return;
  }
  flushPendingRowDamage();
  if (activeBuffer == 0 && top == 0 && bottom == rows - 1) {
    // The rows must be saved before the grid moves them away, top row first, so that the
    // scrollback stays in order.
    for (int32_t row = 0; row < n; ++row) pushRowToScrollback(row);
    // Images and area starts are rare: skip their walks when there are none.
    if (imageStore.placementCount > 0) imageStore.scrollPlacements(n, imageScreenView());
    // Blocks may get negative rows here, having moved above the screen with their text, whereas
    // scrollRegion removes a block that leaves its region.
    for (PlacedBlock& block : placedBlocks[0]) block.row -= n;
    if (areaStarts.count[0] != 0) scrollAreaStarts(*this, 0, n);
  } else {
    // Part of the screen, or the other buffer, scrolls without feeding the scrollback.
    scrollRegion(top, bottom, n, false, 0, columns - 1);
  }
  if (grid) {
    // The default pen scrolls in the default blank, read in place: a copy
    // built on the stack and compared whole stalls every line feed.
    const Cell& pen = activeCursor->pen;
    const bool plain = pen.foreground == ColorDefault && pen.background == ColorDefault;
    const Cell coloured = plain ? defaultBlankCell : scrollFillCell();
    const Cell& fill = plain ? defaultBlankCell : coloured;
    if (n == 1 && top == 0 && bottom == rows - 1) {
      grid->scrollUpOne(fill, grid->isBlank(fill));
    } else {
      grid->moveRows(top, bottom, n, fill);
    }
  }
  // The old bottom row now stands at bottom - n, above a blank line, so it no longer wraps into
  // the next. When the whole region was cleared there is no such row.
  if (bottom - n >= top) Grid::clearWrapFlag(grid.get(), rowFlagTable.get(), activeBuffer, bottom - n);
  // Sized text is rare: skip the repair's call when no slot is in use.
  if (textSizeSlots.anyActive()) repairSizedTextRuns(activeBuffer, top, bottom);
}

// A line feed on the bottom margin inside left/right margins lends the bottom
// row a fresh storage instead of moving the region's cells; the flush moves
// the region once and lays the batched bottom rows back in.
bool Terminal::batchMarginScroll(int32_t top, int32_t bottom, int32_t n) {
  const CursorState& c = *activeCursor;
  // Returning false sends scrollUp to the unbatched path. Only a single line feed from the bottom
  // margin qualifies.
  if (!batchedMarginScroll || !grid || n != 1 || c.row != bottom) return false;
  if (c.column < c.leftMargin || c.column > c.rightMargin) return false;
  // Images, automatic printing and a history list with entries rule the batch out, as the region's
  // cells lag behind until the flush.
  if (imageStore.placementCount > 0 || (printer.autoPrint && hooks.printerSink != nullptr)) return false;
  if (historyArchive && historyArchive->lists[activeBuffer & 1].count != 0) return false;
  const Cell fill = scrollFillCell();
  const PendingRowRegion region{top, bottom, c.leftMargin, c.rightMargin};
  if (pendingRowDamage) {
    const PendingRowRegion& r = pendingRowRegion;
    const bool sameRegion = r.top == region.top && r.bottom == region.bottom && r.left == region.left &&
                            r.right == region.right;
    // One flush works with a single region and a single fill, so a change of either closes the
    // open batch, as does reaching the screen's height. The flush clears pendingRowDamage, and a
    // new batch opens below.
    if (!sameRegion || fill != pendingRowEraseCell || pendingRowCount >= rows) flushPendingRowDamage();
  }
  if (!pendingRowDamage) {
    pendingRowDamage = 1;
    pendingRowRegion = region;
    pendingRowEraseCell = fill;
    pendingRowCount = 0;
  }
  // The count rises only after the loan succeeds, which keeps it equal to the number of stashed
  // rows that the flush checks. On failure the caller flushes what was batched and deletes the
  // line directly.
  if (!grid->lendRowStorage(bottom, region.left, region.right, fill)) return false;
  ++pendingRowCount;
  // The records move line by line even though the cells wait.
  scrollRegion(top, bottom, 1, true, region.left, region.right);
  return true;
}

// With left/right margins on, a cursor outside them scrolls nothing.
void Terminal::scrollUpInMargins(int32_t count) {
  const CursorState& c = *activeCursor;
  if (modes.leftRightMarginMode && (c.column < c.leftMargin || c.column > c.rightMargin)) return;
  scrollUp(count);
}

void Terminal::scrollDown(int32_t count) {
  if (count < 1) return;
  const CursorState& c = *activeCursor;
  const int32_t top = c.topMargin;
  const int32_t bottom = c.bottomMargin;
  const int32_t n = std::min(count, bottom - top + 1);
  if (n < 1) return;
  if (modes.leftRightMarginMode && (c.leftMargin > 0 || c.rightMargin < columns - 1)) {
    // No flush is needed here, because insertLines does its own.
    insertLines(top, bottom, c.leftMargin, c.rightMargin, n);
    return;
  }
  flushPendingRowDamage();
  // The negated count means down. Lines leaving at the bottom do not go to the scrollback.
  scrollRegion(top, bottom, -n, false, 0, columns - 1);
  if (grid) grid->moveRows(top, bottom, -n, eraseCell());
  repairSizedTextRuns(activeBuffer, top, bottom);
}

void Terminal::insertLines(int32_t start, int32_t bottom, int32_t left, int32_t right, int32_t count) {
  if (!grid) return;
  flushPendingRowDamage();
  const int32_t n = std::min(count, bottom - start + 1);
  const Cell fill = eraseCell();
  // Lines of full width move as whole rows, which is cheaper than copying columns and cuts no wide
  // character.
  if (left == 0 && right == columns - 1) {
    scrollRegion(start, bottom, -n, false, left, right);
    grid->moveRows(start, bottom, -n, fill);
    repairSizedTextRuns(activeBuffer, start, bottom);
    return;
  }
  scrollRegion(start, bottom, -n, true, left, right);
  if (start < 0 || start > bottom || bottom >= rows || left < 0 || left > right || right >= columns || n < 1) return;
  // Goes from the bottom up, so that a row is copied before it is overwritten: with start 5,
  // bottom 10 and n = 2, rows 8, 7, 6 and 5 go to 10, 9, 8 and 7, and rows 5 and 6 are then
  // blanked.
  for (int32_t row = bottom - n; row >= start; --row) grid->copyColumnsFromRow(row + n, row, left, right);
  for (int32_t row = start; row < start + n; ++row) {
    Cell* cells = grid->rowCells(activeBuffer, row);
    if (cells == nullptr) continue;
    Grid::fillCells(cells + left, fill, right - left + 1);
    grid->markRowChanged(row, &fill, 1);
    // A coloured fill must count as used columns; a plain blank need not widen the row.
    if (!grid->isBlank(fill)) grid->raiseUsedColumns(row, right + 1);
  }
  repairCutWideRunsNear(start, bottom, left, right, fill);
  repairSizedTextRuns(activeBuffer, start, bottom);
  dropScrollRecordForRefresh(*grid);
}

// The lines below move up and blanks enter at the bottom. Between narrower margins only the
// columns from left to right move, so wide characters cut at the margins are repaired and the
// scroll record is dropped.
void Terminal::deleteLines(int32_t top, int32_t bottom, int32_t left, int32_t right, int32_t count) {
  if (!grid) return;
  flushPendingRowDamage();
  const int32_t n = std::min(count, bottom - top + 1);
  const Cell fill = eraseCell();
  if (left > 0 || right < columns - 1) {
    scrollRegion(top, bottom, n, true, left, right);
    grid->scrollColumnsUp(top, bottom, left, right, n, fill);
    repairCutWideRunsNear(top, bottom, left, right, fill);
    repairSizedTextRuns(activeBuffer, top, bottom);
    dropScrollRecordForRefresh(*grid);
    return;
  }
  scrollRegion(top, bottom, n, false, left, right);
  grid->moveRows(top, bottom, n, fill);
  repairSizedTextRuns(activeBuffer, top, bottom);
}

void Terminal::scrollHorizontally(int32_t count, bool right) {
  if (!grid || count < 1) return;
  const CursorState& c = *activeCursor;
  const int32_t top = c.topMargin;
  const int32_t bottom = c.bottomMargin;
  const int32_t left = modes.leftRightMarginMode ? c.leftMargin : 0;
  const int32_t last = modes.leftRightMarginMode ? c.rightMargin : columns - 1;
  // The cursor has to be inside the scrolled area, or nothing happens.
  if (c.row < top || c.row > bottom || c.column < left || c.column > last || last < left) return;
  withHistory(true, [&](HistoryArchive& h, const HistorySources& s) { h.touchTrackedRows(s, top, bottom); });
  const int32_t width = last - left + 1;
  const int32_t n = std::min(count, width);
  const Cell fill = eraseCell();
  Cell cells[kMaxScreenSide];
  for (int32_t row = top; row <= bottom; ++row) {
    grid->copyRowOut(row, cells);
    Cell* region = cells + left;
    // Shifting 10 columns right by 3 puts cells 0 to 6 at 3 to 9 and fills 0 to 2. When n equals
    // the width, nothing is moved and the whole span is filled. The spans overlap, hence memmove.
    if (right) {
      std::memmove(region + n, region, sizeof(Cell) * static_cast<size_t>(width - n));
      Grid::fillCells(region, fill, n);
    } else {
      std::memmove(region, region + n, sizeof(Cell) * static_cast<size_t>(width - n));
      Grid::fillCells(region + width - n, fill, n);
    }
    // Compared with the default blank and not with the fill, so coloured blanks are written like
    // text.
    int32_t end = width;
    while (end > 0 && region[end - 1] == defaultBlankCell) --end;
    if (end > 0) grid->putCells(row, left, region, end);
    if (end < width) {
      // Trailing blanks are erased, not written, so they do not raise the used width.
      int32_t eraseEnd = left + width - 1;
      // The last column is blanked by setCell, so the span erase below stops short of the row's
      // end.
      if (eraseEnd == columns - 1) {
        grid->setCell(row, eraseEnd, defaultBlankCell);
        --eraseEnd;
      }
      if (left + end <= eraseEnd) grid->eraseSpan(row, left + end, eraseEnd, defaultBlankCell);
    }
  }
  repairCutWideRuns(top, bottom, fill);
  repairSizedTextRuns(activeBuffer, top, bottom);
  dropScrollRecordForRefresh(*grid);
}

// Tells whether a line feed may take the batched path: the cursor on the bottom row of the primary
// screen, margins spanning the whole screen, no images and no automatic printing. lineFeed tests
// none of this itself, so the caller must ask first.
bool Terminal::canFastLineFeed() const {
  if (!fastLineFeed || !grid || activeBuffer != 0) return false;
  const CursorState& c = *activeCursor;
  if (c.topMargin != 0 || c.bottomMargin != rows - 1) return false;
  if (modes.leftRightMarginMode && (c.leftMargin > 0 || c.rightMargin < columns - 1)) return false;
  if (c.row != c.bottomMargin || imageStore.placementCount > 0) return false;
  return !printer.autoPrint || hooks.printerSink == nullptr;
}

void Terminal::lineFeed() {
  activeCursor->wrapPending = 0;
  triggerRow = -1;
  // Row 0 has to be saved before the ring turns, as its storage then serves another line.
  pushRowToScrollback(0);
  pendingScrollDamage = 1;
  // Each batched line is blanked with the pen it was fed under, as the
  // unbatched scroll does, so a colour change inside the batch needs no flush.
  const Cell& pen = activeCursor->pen;
  if (pen.foreground == ColorDefault && pen.background == ColorDefault) {
    if (grid) grid->turnRingUp(defaultBlankCell);
  } else {
    scrollEraseCell = scrollFillCell();
    if (grid) grid->turnRingUp(scrollEraseCell);
  }
  // flushPendingScroll later reports this many lines as one scroll and moves the placed blocks and
  // area starts by the same count.
  ++pendingScrollCount;
  // What the unbatched scroll does besides the damage it reports: the row
  // that was the bottom one no longer continues into it, and sized text
  // is repaired.
  if (rows >= 2) Grid::clearWrapFlag(grid.get(), rowFlagTable.get(), 0, rows - 2);
  if (textSizeSlots.anyActive()) repairSizedTextRuns(0, 0, rows - 1);
}

void Terminal::flushPendingScroll() {
  const int32_t count = pendingScrollCount;
  pendingScrollCount = 0;
  pendingScrollDamage = 0;
  // Nothing batched: no rows moved and no image placement moves by zero.
  if (count <= 0 || !grid) return;
  Grid& g = *grid;
  // The ring has already turned under each line feed; what remains is to mark the rows, record the
  // scroll and shift the side records.
  g.markRowsMoved(0, rows - 1);
  if (g.scrollValid && g.scrollBuffer == g.activeBuffer && g.scrollTop == 0 && g.scrollBottom == rows - 1 &&
      g.scrollCount > 0) {
    // A recorded whole-screen scroll up that is still valid is extended: 3 lines and then 2 give
    // 5, capped at the number of rows. Any other record is replaced.
    g.scrollCount = std::min(rows, count + g.scrollCount);
  } else {
    g.scrollTop = 0;
    g.scrollBottom = rows - 1;
    g.scrollBuffer = g.activeBuffer;
    g.scrollCount = std::min(rows, count);
    g.scrollValid = 1;
  }
  g.dirty = 1;
  // lineFeed left these untouched, so they catch up by the whole batch at once.
  imageStore.scrollPlacements(count, imageScreenView());
  for (PlacedBlock& block : placedBlocks[0]) block.row -= count;
  scrollAreaStarts(*this, 0, count);
}

void Terminal::flushPendingRowDamage() {
  // Most calls find no batch: leave before any of the batch's work.
  if (!grid || grid->rowStash.empty()) {
    // Also closes a batch that was opened but whose loan of row storage failed.
    pendingRowDamage = 0;
    pendingRowCount = 0;
    return;
  }
  layBatchedRowsBack(*this);
}

// Creates the scrollback on first need. It is stored only once set up, so after a failure the
// member stays null and the next call tries again.
Scrollback* Terminal::ensureScrollback() {
  if (scrollback) return scrollback.get();
  auto created = std::make_unique<Scrollback>();
  if (!created->resetShared(scrollbackLimit)) return nullptr;
  created->renumber(firstAbsoluteLine, 0);
  scrollbackCapacity = created->lineCapacity;
  scrollback = std::move(created);
  return scrollback.get();
}

void Terminal::appendRowsToScrollback(const Cell* cells, int32_t count, uint8_t lineAttribute, uint8_t promptMarks,
                                      bool wrapped, bool hasRtl) {
  if (cells == nullptr || count < 0) return;
  Scrollback* s = scrollback ? scrollback.get() : ensureScrollback();
  if (s == nullptr) return;
  // Lines longer than a scrollback line can hold are cut.
  s->appendLines(std::min(count, kScrollbackLineCells), lineAttribute, promptMarks, wrapped, hasRtl, cells);
  scrollbackCount = s->lineCount;
}

// Copies one screen row, with its line attribute, prompt marks and wrap state, to the end of the
// scrollback. The row on the screen is not changed.
void Terminal::pushRowToScrollback(int32_t row) {
  if (!grid || row < 0 || row >= rows) return;
  // The row's entry looked up once, here, for its meta, width and bytes.
  const int buffer = activeBuffer;
  if (buffer < 0 || buffer > 1 || row >= grid->rows || !grid->rowEntries[buffer]) return;
  const int32_t physical = grid->physicalRow(buffer, row);
  const GridRow* entry = &grid->rowEntries[buffer][physical];
  const RowMeta meta = entry->meta;
  const bool wrapped = (meta.rowFlags & RowFlag::Wrapped) != 0;
  const bool rtl = (meta.rowFlags & RowFlag::HasRtl) != 0;
  // A wrapped row is kept at full width, as its text runs on in the next row; others keep only
  // their used columns.
  const int32_t count = wrapped ? columns : std::clamp(entry->usedColumns, 0, columns);
  if (entry->compact) {
    // A compact row holds one byte per column: its cells are those bytes in
    // the blank rendition, expanded straight into the scrollback's block.
    Scrollback* s = scrollback ? scrollback.get() : ensureScrollback();
    if (s == nullptr) return;
    const int32_t n = std::min(count, kScrollbackLineCells);
    // With 80 columns, a wrapped row using 70 yields 80 cells, of which 70 come from its bytes.
    const int32_t text = std::clamp(entry->usedColumns, 0, n);
    const auto* bytes = reinterpret_cast<const uint8_t*>(grid->rowStorage[buffer][physical]);
    s->appendCompactLine(n, bytes, text, defaultBlankCell, meta.lineAttribute, meta.promptMarks, wrapped, rtl);
    scrollbackCount = s->lineCount;
    return;
  }
  if (count == 0) {
    // An empty line still has to be recorded with its marks. The blank cell is passed only because
    // appendRowsToScrollback refuses a null pointer.
    appendRowsToScrollback(&defaultBlankCell, 0, meta.lineAttribute, meta.promptMarks, wrapped, rtl);
    return;
  }
  const Cell* cells = grid->rowCells(activeBuffer, row);
  if (cells == nullptr) return;
  appendRowsToScrollback(cells, count, meta.lineAttribute, meta.promptMarks, wrapped, rtl);
}

// The reverse of the feed: moves the screen down and brings the newest scrollback lines back in at
// the top, taking them out of the scrollback.
void Terminal::restoreRowsFromScrollback(int32_t count) {
  if (!grid || activeCursor == nullptr || count <= 0 || !scrollback) return;
  const int32_t k = std::min(count, scrollback->lineCount);
  if (k == 0) return;
  const Cell fill = eraseCell();
  Cell cells[kMaxScreenSide];
  // From the bottom up, so that each source row is read before it is overwritten: with k = 2, row
  // 23 takes row 21.
  for (int32_t row = rows - 1; row >= k; --row) {
    const GridRow* source = grid->rowEntry(activeBuffer, row - k);
    const RowMeta meta = source != nullptr ? source->meta : RowMeta{};
    const int32_t used = source != nullptr ? std::clamp(source->usedColumns, 0, columns) : 0;
    grid->copyRowOut(row - k, cells);
    if (used < columns) Grid::fillCells(cells + used, fill, columns - used);
    grid->putCells(row, 0, cells, columns);
    RowMeta* target = grid->rowMeta(activeBuffer, row);
    target->lineAttribute = meta.lineAttribute;
    target->promptMarks = meta.promptMarks;
    // Only the wrap flag travels with the text; the target row's other flags stay.
    target->rowFlags = static_cast<uint8_t>((target->rowFlags & ~RowFlag::Wrapped) | (meta.rowFlags & RowFlag::Wrapped));
  }
  const int32_t first = scrollback->lineCount - k;
  for (int32_t row = 0; row < k; ++row) {
    const ScrollbackLine* line = scrollback->lineAt(first + row);
    int32_t n = 0;
    if (line != nullptr && line->cells != nullptr) {
      n = std::min(line->cellCount, columns);
      std::memcpy(cells, line->cells, sizeof(Cell) * static_cast<size_t>(n));
    }
    // A shorter line is filled up to the screen width; a longer one was cut to it above.
    Grid::fillCells(cells + n, fill, columns - n);
    grid->putCells(row, 0, cells, columns);
    RowMeta* target = grid->rowMeta(activeBuffer, row);
    target->lineAttribute = line != nullptr ? line->lineAttribute : 0;
    target->promptMarks = line != nullptr ? line->promptMarks : 0;
    const bool wrapped = line != nullptr && line->wrapped;
    target->rowFlags = static_cast<uint8_t>((target->rowFlags & ~RowFlag::Wrapped) | (wrapped ? RowFlag::Wrapped : 0));
  }
  // Read before the pop, which takes lines off the end; the history needs the end as it was.
  const uint64_t oldEnd = scrollback->physicalEnd;
  scrollback->popNewest(k);
  scrollbackCount = scrollback->lineCount;
  withHistory(true, [&](HistoryArchive& h, const HistorySources& s) { h.trackLinesUpTo(s, oldEnd); });
  // The cursor moves down with its text, as far as the last row.
  activeCursor->row = std::min(activeCursor->row + k, rows - 1);
}

}  // namespace talvenrik
