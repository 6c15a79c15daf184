// CCH: takes back the last printed character from the record the print path
// kept before printing it. The cells the print overwrote, the rows a wrap
// scrolled and the scrollback lines that scroll pushed or dropped are all put
// back, and the cursor returns to where the print found it.

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "terminal/parser/print_transaction.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {

namespace {

void applyRowWord(RowMeta* meta, uint32_t word) {
  if (meta == nullptr) return;
  meta->lineAttribute = static_cast<uint8_t>(word);
  meta->promptMarks = static_cast<uint8_t>(word >> 8);
  meta->rowFlags = static_cast<uint8_t>(word >> 16);
  meta->reserved = static_cast<uint8_t>(word >> 24);
}

// One line of the rebuilt scrollback: its cells live in `cells` from `first`.
struct KeptLine {
  uint64_t first = 0;
  int32_t count = 0;
  uint8_t lineAttribute = 0;
  uint8_t promptMarks = 0;
  uint8_t wrapped = 0;
  uint8_t hasRtl = 0;
};

}  // namespace

// Takes back the lines the print pushed and puts back the old lines a full
// scrollback dropped for them. False when the counts do not add up, in which
// case nothing else may be undone.
bool Terminal::cancelScrollbackLines(const PrintTransaction& t) {
  int64_t pushed = 0;
  int64_t dropped = 0;
  const PrintSpanRecord* firstPush = nullptr;
  for (uint64_t i = 0; i < t.spans.count; ++i) {
    const PrintSpanRecord& span = t.spans.data[i];
    pushed += span.linePushed;
    dropped += span.lineDropped;
    if (span.linePushed && firstPush == nullptr) firstPush = &span;
  }
  if (pushed == 0) return true;
  const int64_t before = scrollback ? scrollback->lineCount : 0;
  const int64_t target = before + dropped - pushed;
  if (target < 0) return false;
  if (!scrollback) return true;
  Scrollback& s = *scrollback;
  s.popNewest(static_cast<int32_t>(std::min<int64_t>(pushed, s.lineCount)));
  if (dropped > 0) {
    // The ring only drops from its oldest end, so the dropped lines go back
    // by rebuilding it: dropped lines first, then what it holds now, each
    // keeping its physical number.
    const int64_t putBack = std::clamp<int64_t>(target - s.lineCount, 0, dropped);
    std::vector<Cell> cells;
    std::vector<KeptLine> kept;
    kept.reserve(static_cast<size_t>(putBack + s.lineCount));
    int64_t taken = 0;
    for (uint64_t i = 0; i < t.spans.count && taken < putBack; ++i) {
      const PrintSpanRecord& span = t.spans.data[i];
      if (!span.lineDropped) continue;
      const int32_t n = std::clamp(span.droppedCellCount, 0, kScrollbackLineCells);
      kept.push_back(KeptLine{cells.size(), n, span.droppedLineAttribute, span.droppedPromptMarks,
                              static_cast<uint8_t>(span.droppedFlags & 1), static_cast<uint8_t>(span.droppedFlags >> 1 & 1)});
      cells.insert(cells.end(), t.cells.data + span.droppedFirstCell, t.cells.data + span.droppedFirstCell + n);
      ++taken;
    }
    for (int32_t i = 0; i < s.lineCount; ++i) {
      const ScrollbackLine* line = s.lineAt(i);
      const int32_t n = line != nullptr && line->cells != nullptr ? std::clamp(line->cellCount, 0, kScrollbackLineCells) : 0;
      kept.push_back(KeptLine{cells.size(), n, line ? line->lineAttribute : uint8_t{0}, line ? line->promptMarks : uint8_t{0},
                              line ? line->wrapped : uint8_t{0}, line ? line->hasRtl : uint8_t{0}});
      if (n > 0) cells.insert(cells.end(), line->cells, line->cells + n);
    }
    const uint64_t end = s.physicalEnd;
    const uint64_t base = end >= static_cast<uint64_t>(s.lineCount + taken) ? end - static_cast<uint64_t>(s.lineCount) -
                                                                                   static_cast<uint64_t>(taken)
                                                                             : 0;
    const int32_t capacity = s.lineCapacity;
    if (s.resetShared(capacity)) {
      s.physicalEnd = base;
      for (const KeptLine& line : kept) {
        s.appendLines(line.count, line.lineAttribute, line.promptMarks, line.wrapped != 0, line.hasRtl != 0,
                      line.count > 0 ? cells.data() + line.first : &defaultBlankCell);
      }
    }
    // A line was dropped, so the scrollback existed before the print and the
    // record holds its numbering from then.
    s.renumber(firstPush->firstAbsolute, firstPush->headContinues);
  }
  scrollbackCount = s.lineCount;
  if (historyArchive) withHistory(false, [](HistoryArchive& h, const HistorySources& sources) { h.syncArchive(sources); });
  ++clearGeneration;
  return true;
}

void Terminal::cancelCharacter() {
  if (!sequence.printTransaction || !sequence.printTransaction->valid || sequence.lastSequence.kind != 1 || !grid)
    return;
  PrintTransaction& t = *sequence.printTransaction;
  if (t.rows != rows || t.columns != columns || t.activeBuffer != activeBuffer ||
      t.statusLineActive != statusLineActive) {
    return;
  }
  t.settleHeldLine();
  if (!t.valid) return;
  t.voidRecord();
  // A wrap's line feed may still sit in the scroll batch; it happened, so its
  // bookkeeping lands before the rows are moved back.
  flushPendingScroll();
  flushPendingRowDamage();
  if (!cancelScrollbackLines(t)) return;

  bool scrolled = false;
  for (uint64_t i = 0; i < t.spans.count; ++i) scrolled = scrolled || t.spans.data[i].scrolled;
  if (scrolled) {
    withHistory(true, [&](HistoryArchive& h, const HistorySources& s) {
      h.touchTrackedRows(s, 0, rows - 1);
      h.syncArchive(s);
    });
  }

  for (uint64_t i = t.spans.count; i-- > 0;) {
    const PrintSpanRecord& span = t.spans.data[i];
    const Cell* saved = t.cells.data + span.firstCell;
    if (span.statusLine) {
      if (!statusLine) {
        statusLine.reset(new (std::nothrow) Cell[kMaxScreenSide]);
        if (!statusLine) continue;
        Grid::fillCells(statusLine.get(), defaultBlankCell, kMaxScreenSide);
      }
      const int32_t first = std::clamp(span.firstColumn, 0, kMaxScreenSide);
      const int32_t n = std::min(span.cellCount, kMaxScreenSide - first);
      std::copy(saved, saved + std::max(n, 0), statusLine.get() + first);
      continue;
    }
    if (span.row < 0 || span.row >= rows) continue;
    if (span.scrolled) {
      const int32_t bottom = std::min(span.lastRow, rows - 1);
      grid->moveRows(span.row, bottom, -1, defaultBlankCell);
      for (int32_t row = span.row; row <= bottom; ++row) {
        applyRowWord(grid->rowMeta(activeBuffer, row), t.rowWords.data[span.firstRowWord + (row - span.row)]);
      }
    }
    const int32_t first = std::clamp(span.firstColumn, 0, columns - 1);
    const int32_t n = std::min(span.cellCount, columns - first);
    if (n > 0) grid->putCells(span.row, first, saved, n);
    applyRowWord(grid->rowMeta(activeBuffer, span.row), t.rowWords.data[span.firstRowWord]);
  }

  CursorState& c = *activeCursor;
  if (t.statusLineActive) {
    statusColumn = t.cursorColumn;
  } else {
    c.column = t.cursorColumn;
    c.row = t.cursorRow;
    c.wrapPending = t.wrapPending;
  }
  singleShift = t.singleShift;
  triggerRow = t.triggerRow;
  scrollRecord = t.scrollRecord;
  sequence.lastCluster = t.lastCluster;
  sequence.lastSequence = t.lastSequence;
  if (t.nested && alignedTabScratch) alignedTabScratch->cancelCharacter();
  Grid::requestFullRefresh(grid.get());
}

}  // namespace talvenrik
