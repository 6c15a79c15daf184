// The record a print keeps so that CCH can undo it: the spans of cells the
// print is about to overwrite and, when a wrap scrolled, the row that left the
// region and the scrollback line a full scrollback dropped.

#include "terminal/parser/print_transaction.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "terminal/parser/terminal.h"
#include "terminal/print/line_wrap.h"

namespace talvenrik {

static_assert(kPrintTransactionRows >= kMaxScreenSide);

PrintReserve PrintTransaction::reserve(uint64_t cellCount, uint64_t wordCount) noexcept {
  const uint64_t wantCells = cells.count + cellCount;
  const uint64_t wantWords = rowWords.count + wordCount;
  if (cellCount > kPrintTransactionCellLimit || wantCells > kPrintTransactionCellLimit ||
      wordCount > kPrintTransactionWordLimit || wantWords > kPrintTransactionWordLimit ||
      spans.count >= kPrintTransactionSpanLimit) {
    return PrintReserve{1, 0};
  }
  if (!cells.growTo(wantCells, kPrintTransactionCellLimit) || !rowWords.growTo(wantWords, kPrintTransactionWordLimit) ||
      !spans.growTo(spans.count + 1, kPrintTransactionSpanLimit)) {
    return PrintReserve{2, 0};
  }
  return PrintReserve{0, 1};
}

void PrintTransaction::copyHeldLine() {
  Scrollback* scrollback = heldBy;
  const Cell* source = heldCells;
  const Scrollback::LineInForm inForm = heldInForm;
  const auto n = static_cast<uint64_t>(std::max(heldCount, 0));
  heldBy = nullptr;
  heldCells = nullptr;
  heldInForm = {};
  if (!valid || (source == nullptr && inForm.form == nullptr) || heldSpan >= spans.count) return;
  if (!cells.growTo(cells.count + n, kPrintTransactionCellLimit)) {
    voidRecord();
    return;
  }
  PrintSpanRecord& span = spans.data[heldSpan];
  span.droppedFirstCell = static_cast<int32_t>(cells.count);
  if (source != nullptr) {
    std::memcpy(static_cast<void*>(cells.data + cells.count), source, static_cast<size_t>(n) * sizeof(Cell));
  } else if (scrollback == nullptr ||
             !scrollback->decodeLineInForm(inForm, cells.data + cells.count, static_cast<int32_t>(n))) {
    // As a line whose block fails to decode when read: it comes back empty.
    span.droppedCellCount = 0;
    return;
  }
  cells.count += n;
}

namespace {

uint32_t rowWordOf(const RowMeta* meta) {
  if (meta == nullptr) return 0;
  return uint32_t{meta->lineAttribute} | uint32_t{meta->promptMarks} << 8 | uint32_t{meta->rowFlags} << 16 |
         uint32_t{meta->reserved} << 24;
}

}  // namespace

void Terminal::beginPrintTransaction() {
  if (!sequence.printTransaction) {
    sequence.printTransaction.reset(new (std::nothrow) PrintTransaction);
    if (!sequence.printTransaction) return;
  }
  PrintTransaction& t = *sequence.printTransaction;
  t.releaseHeldLine();
  t.cells.count = 0;
  t.rowWords.count = 0;
  t.spans.count = 0;
  t.forgetWholeRows();
  t.valid = t.recording = grid ? 1 : 0;
  t.nested = 0;
  const CursorState& c = *activeCursor;
  t.activeBuffer = activeBuffer;
  t.statusLineActive = statusLineActive;
  t.wrapPending = c.wrapPending;
  t.rows = rows;
  t.columns = columns;
  t.cursorColumn = statusLineActive ? statusColumn : c.column;
  t.cursorRow = c.row;
  t.singleShift = singleShift;
  t.triggerRow = triggerRow;
  t.scrollRecord = scrollRecord;
  t.alignedTabOverflow = alignedTabOverflow;
  t.lastCluster = sequence.lastCluster;
  t.lastSequence = sequence.lastSequence;
}

void Terminal::recordCells(int32_t row, int32_t first, int32_t last) {
  if (!sequence.printTransaction || !sequence.printTransaction->recording || !grid || row < 0 || row >= rows) return;
  PrintTransaction& t = *sequence.printTransaction;
  first = std::clamp(first, 0, columns - 1);
  last = std::clamp(last, first, columns - 1);
  // CCH puts the spans back newest first, so a row saved whole earlier in
  // the print, with no rows scrolled since, ends up as that save holds it
  // whatever later saves hold: saving it again adds nothing. A wrap inside
  // left and right margins saves every row of the region, and one print may
  // wrap once per row; so its record holds the region once, not once per
  // wrap.
  const bool wholeRow = first == 0 && last == columns - 1 && !t.statusLineActive && row < kPrintTransactionRows;
  if (wholeRow && t.wholeRows.test(static_cast<size_t>(row))) return;
  const int32_t n = last - first + 1;
  if (!t.reserve(static_cast<uint64_t>(n), 1).ok) {
    t.voidRecord();
    return;
  }
  if (wholeRow) {
    t.wholeRows.set(static_cast<size_t>(row));
    t.anyWholeRow = 1;
  }
  PrintSpanRecord& span = t.spans.data[t.spans.count++];
  span = PrintSpanRecord{};
  span.statusLine = t.statusLineActive;
  span.row = row;
  span.firstColumn = first;
  span.cellCount = n;
  span.firstCell = static_cast<int32_t>(t.cells.count);
  span.firstRowWord = static_cast<int32_t>(t.rowWords.count);
  t.rowWords.data[t.rowWords.count++] = rowWordOf(grid->rowMeta(activeBuffer, row));
  Cell* saved = t.cells.data + t.cells.count;
  t.cells.count += static_cast<uint64_t>(n);
  if (t.statusLineActive) {
    for (int32_t column = first; column <= last; ++column) {
      saved[column - first] = statusLine && column < kMaxScreenSide ? statusLine[column] : defaultBlankCell;
    }
  } else if (!grid->readCells(row, first, n, saved)) {
    Grid::fillCells(saved, defaultBlankCell, n);
  }
}

void recordJoinedCells(Terminal& t) {
  if (!t.grid) return;
  const LastCluster& last = t.sequence.lastCluster;
  const RowMeta* meta = t.grid->rowMeta(t.activeBuffer, last.row);
  if (meta != nullptr && (meta->rowFlags & RowFlag::HasWide)) {
    t.recordCells(last.row, 0, t.columns - 1);
  } else {
    t.recordCells(last.row, last.column - 2, last.column + 2);
  }
}

void Terminal::recordedLineFeed() {
  if (!sequence.printTransaction || !sequence.printTransaction->recording || !grid) {
    noteCursorRow();
    return;
  }
  flushPendingScroll();
  flushPendingRowDamage();
  PrintTransaction& t = *sequence.printTransaction;
  const CursorState& c = *activeCursor;
  if (c.row != c.bottomMargin) {
    recordCells(c.row, 0, columns - 1);
    noteCursorRow();
    return;
  }
  if (modes.leftRightMarginMode) {
    if (c.column < c.leftMargin || c.column > c.rightMargin) {
      recordCells(c.row, 0, columns - 1);
      noteCursorRow();
      return;
    }
    if (c.leftMargin > 0 || c.rightMargin < columns - 1) {
      if (textSizeSlots.anyActive()) {
        // Sized text cut by the scroll is blanked whole, wherever it runs.
        for (int32_t row = c.topMargin; row <= c.bottomMargin; ++row) recordCells(row, 0, columns - 1);
      } else {
        // The scroll moves only the columns inside the margins, and mending
        // the wide characters it cuts reaches one cell past each margin and
        // on over the tails there. Saving whole rows instead cost a copy of
        // the whole region per wrap, and a stall of seconds on a wide screen
        // with narrow margins. Cells outside the margins are not moved, so
        // the tails read now are the ones the mending reads.
        for (int32_t row = c.topMargin; row <= c.bottomMargin; ++row) {
          if (row < kPrintTransactionRows && (t.wholeRows.test(static_cast<size_t>(row)) ||
                                              t.marginRows.test(static_cast<size_t>(row)))) {
            continue;
          }
          int32_t first = std::max(c.leftMargin - 1, 0);
          while (first > 0 && (grid->readCell(row, first).cell.flags & CellFlag::WideTail)) --first;
          int32_t last = std::min(c.rightMargin + 1, columns - 1);
          while (last + 1 < columns && (grid->readCell(row, last + 1).cell.flags & CellFlag::WideTail)) ++last;
          recordCells(row, first, last);
          if (row < kPrintTransactionRows && t.valid) {
            t.marginRows.set(static_cast<size_t>(row));
            t.anyWholeRow = 1;
          }
        }
      }
      noteCursorRow();
      return;
    }
  }
  const int32_t top = c.topMargin;
  const int32_t bottom = c.bottomMargin;
  if (!t.reserve(static_cast<uint64_t>(columns), static_cast<uint64_t>(bottom - top + 1)).ok) {
    t.voidRecord();
    noteCursorRow();
    return;
  }
  const uint64_t spanIndex = t.spans.count++;
  t.forgetWholeRows();
  {
    PrintSpanRecord& span = t.spans.data[spanIndex];
    span = PrintSpanRecord{};
    span.scrolled = 1;
    span.row = top;
    span.lastRow = bottom;
    span.cellCount = columns;
    span.firstCell = static_cast<int32_t>(t.cells.count);
    span.firstRowWord = static_cast<int32_t>(t.rowWords.count);
  }
  // One bulk read of the row instead of a bounds-checked read per cell.
  if (!grid->readCells(top, 0, columns, t.cells.data + t.cells.count)) {
    Grid::fillCells(t.cells.data + t.cells.count, grid->blankCell, columns);
  }
  t.cells.count += static_cast<uint64_t>(columns);
  uint32_t* words = t.rowWords.data + t.rowWords.count;
  t.rowWords.count += static_cast<uint64_t>(bottom - top + 1);
  const GridRow* entries = grid->rowEntries[activeBuffer & 1].get();
  if (entries != nullptr && top >= 0 && bottom < grid->rows && activeBuffer <= 1) {
    // Rows on the screen: walk the ring positions directly.
    int32_t physical = grid->physicalRow(activeBuffer, top);
    int32_t remaining = bottom - top + 1;
    while (remaining > 0) {
      // Up to the ring's end, then on from its start.
      const int32_t run = std::min(remaining, grid->rows - physical);
      for (int32_t i = 0; i < run; ++i) *words++ = rowWordOf(&entries[physical + i].meta);
      remaining -= run;
      physical = 0;
    }
  } else {
    for (int32_t row = top; row <= bottom; ++row) *words++ = rowWordOf(grid->rowMeta(activeBuffer, row));
  }
  if (t.activeBuffer != 0 || top != 0 || bottom != rows - 1) {
    noteCursorRow();
    return;
  }
  uint8_t dropped = 0;
  bool lazyDrop = false;
  const Cell* droppedCells = nullptr;
  Scrollback::LineInForm inForm;
  uint64_t appendedBefore = 0;
  if (scrollback) {
    Scrollback& s = *scrollback;
    appendedBefore = s.linesAppended;
    t.spans.data[spanIndex].firstAbsolute = s.firstAbsoluteLine;
    t.spans.data[spanIndex].headContinues = s.headContinues;
    if (s.lineCount > 0 && s.lineCount == s.lineCapacity) {
      // The dropped line usually outlives the drop where it is: its cells
      // in place, or, where its block is compacted and the line not
      // decoded, its entry in the block's form. It is then held there and
      // copied or decoded only if CCH or the block's end needs it (decoding
      // the block at every drop cost a whole block's decode per block of a
      // flood). The last line of a compacted block goes with its form: that
      // one line is decoded now.
      lazyDrop = s.oldestLineOutlivesDrop();
      inForm = lazyDrop ? Scrollback::LineInForm{} : s.oldestLineInForm();
      if (inForm.form != nullptr && inForm.outlivesDrop) lazyDrop = true;
      const ScrollbackLine* line = inForm.form != nullptr ? &s.ringLine(0) : s.lineAt(0);
      const int32_t count = line != nullptr ? line->cellCount : 0;
      if (line == nullptr ||
          (!lazyDrop && !t.cells.growTo(t.cells.count + static_cast<uint64_t>(count), kPrintTransactionCellLimit))) {
        t.voidRecord();
        noteCursorRow();
        return;
      }
      PrintSpanRecord& span = t.spans.data[spanIndex];
      span.droppedCellCount = line->cells != nullptr || inForm.form != nullptr ? count : 0;
      span.droppedFirstCell = static_cast<int32_t>(t.cells.count);
      if (lazyDrop) {
        droppedCells = line->cells;
      } else if (inForm.form != nullptr) {
        if (s.decodeLineInForm(inForm, t.cells.data + t.cells.count, count)) {
          t.cells.count += static_cast<uint64_t>(count);
        } else {
          span.droppedCellCount = 0;
        }
        inForm = {};
      } else if (span.droppedCellCount > 0) {
        std::memcpy(static_cast<void*>(t.cells.data + t.cells.count), line->cells,
                    static_cast<size_t>(span.droppedCellCount) * sizeof(Cell));
        t.cells.count += static_cast<uint64_t>(span.droppedCellCount);
      }
      span.droppedLineAttribute = line->lineAttribute;
      span.droppedPromptMarks = line->promptMarks;
      span.droppedFlags = static_cast<uint8_t>((line->wrapped ? 1 : 0) | (line->hasRtl ? 2 : 0));
      dropped = 1;
    }
  }
  noteCursorRow();
  const uint64_t appendedAfter = scrollback ? scrollback->linesAppended : 0;
  PrintSpanRecord& span = t.spans.data[spanIndex];
  span.linePushed = appendedAfter != appendedBefore ? 1 : 0;
  span.lineDropped = span.linePushed ? dropped : 0;
  if (lazyDrop && span.lineDropped && t.valid && scrollback) {
    t.holdDroppedLine(*scrollback, droppedCells, inForm, span.droppedCellCount, spanIndex);
  }
}

}  // namespace talvenrik
