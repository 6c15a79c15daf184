// A change of the terminal's size. Only the primary screen and its
// scrollback are rewrapped: a change of width feeds every line through the
// line rewrapper, a change of height alone moves whole rows between the top
// of the screen and the end of the scrollback. The alternate screen is cut or
// blank-extended where it stands.

#include <algorithm>
#include <new>
#include <vector>

#include "terminal/resize/reflow.h"
#include "terminal/osc/handlers/text_size_sources.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

// Resizes the terminal while keeping text, cursor, images and tracked lines together. resize calls
// reflow, which, when rewrapping is asked for, uses rewrapPrimary for a new width or a pending
// reflow and reflowScreenRows where a new height moves rows; otherwise it just sets the grid size.
// Both routines write rows through writeScreenRow and hand back the cursor position, and reflow's
// common tail then places images, blocks, tab stops and the prompt mark. Until that tail, rows and
// columns hold the old size while the grid may already have the new one, so code must read the one
// it means.
int32_t trimmedLength(const Cell* cells, int32_t n) {
  while (n > 0 && isRewrapBlank(cells[n - 1])) --n;
  return n;
}

}  // namespace

// The print transaction is voided and aligned-tab state dropped even when the size turns out to be
// the same. Pruning and the in-band report follow reflow, so they see the new size, and are
// skipped when it returns false.
bool Terminal::resize(int32_t newRows, int32_t newColumns, bool reflowContent) {
  if (sequence.printTransaction) sequence.printTransaction->voidRecord();
  if (alignedTabActive) {
    alignedTabActive = 0;
    alignedTabLength = 0;
    sequence.lastCluster.valid = 0;
  }
  const bool changed = reflow(newRows, newColumns, reflowContent);
  if (changed) pruneBlocksAfterScreenChange(*this);
  if (changed && modes.inBandResize) reportResize();
  return changed;
}

void Terminal::writeScreenRow(int32_t row, const Cell* cells, int32_t length, uint8_t lineAttribute,
                              uint8_t promptMarks, bool wrapped) {
  if (!grid || row < 0 || row >= grid->rows) return;
  const int32_t width = grid->columns;
  Cell line[kMaxScreenSide];
  // Null cells give n = 0, so nothing is copied and the padding blanks the whole row. Longer input
  // is cut to the grid width.
  const int32_t n = cells != nullptr ? std::clamp(length, 0, width) : 0;
  std::copy(cells, cells + n, line);
  Grid::fillCells(line + n, defaultBlankCell, width - n);
  grid->putCellsIn(0, row, 0, line, width);
  // Wide, right-to-left and sized flags are worked out afresh from the cells kept, since a cut or
  // rewrapped row may no longer hold what the old flags said.
  uint8_t flags = wrapped ? RowFlag::Wrapped : 0;
  for (int32_t i = 0; i < n; ++i) {
    if (line[i].flags & (CellFlag::WideLead | CellFlag::WideTail)) flags |= RowFlag::HasWide;
    if (isRightToLeft(line[i].codePoint)) flags |= RowFlag::HasRtl;
    if (textSizeSlots.isStringSlot(line[i].textSizeSlot())) flags |= RowFlag::HasSized;
  }
  RowMeta* meta = grid->rowMeta(0, row);
  meta->lineAttribute = lineAttribute;
  meta->promptMarks = promptMarks;
  meta->rowFlags = flags;
}

// rowShift tells how far the text moved: 24 used rows cut to 20 push 4 into the scrollback and
// give -4; grown to 30 with enough history they pull 6 back and give 6. The primary screen is
// handled even while the alternate one is active, which is selected again at the end.
void Terminal::reflowScreenRows(int32_t newRows, int32_t mode, int32_t& cursorRow, int32_t& cursorColumn,
                                int32_t& rowShift) {
  (void)mode;
  const int32_t h = newRows;
  const int32_t oldRows = rows;
  const int32_t width = columns;
  const bool alternate = activeBuffer == 1;
  grid->selectPrimary();
  CursorState& primary = cursors[0];
  const int32_t cur = std::clamp(primary.row, 0, oldRows - 1);

  Cell cells[kMaxScreenSide];
  // Calling this also loads the row into cells, which the write after it relies on. A wrapped row
  // counts as full width, because blanks before its wrap belong to the continuing text.
  auto rowLength = [&](int32_t row, const RowMeta& meta) {
    grid->copyRowOutOf(0, row, cells);
    return (meta.rowFlags & RowFlag::Wrapped) ? width : trimmedLength(cells, width);
  };

  // Rows below the last used one (and below the cursor) are empty.
  int32_t used = oldRows;
  // With the cursor on row 5 and nothing below it, used ends at 6, so shrinking to 10 rows pushes
  // nothing into the scrollback.
  while (used > cur + 1) {
    const RowMeta meta = *grid->rowMeta(0, used - 1);
    grid->copyRowOutOf(0, used - 1, cells);
    if ((meta.rowFlags & RowFlag::Wrapped) || trimmedLength(cells, width) > 0) break;
    --used;
  }

  int32_t n = 0;
  if (h < used) {
    const int32_t pushed = used - h;
    for (int32_t j = 0; j < pushed; ++j) {
      const RowMeta meta = *grid->rowMeta(0, j);
      const int32_t length = rowLength(j, meta);
      appendRowsToScrollback(cells, length, meta.lineAttribute, meta.promptMarks,
                             (meta.rowFlags & RowFlag::Wrapped) != 0, (meta.rowFlags & RowFlag::HasRtl) != 0);
    }
    // Row j - pushed was read earlier, so ascending order overwrites nothing still needed. setSize
    // follows because these reads reach past the new height.
    for (int32_t j = pushed; j < used; ++j) {
      const RowMeta meta = *grid->rowMeta(0, j);
      const int32_t length = rowLength(j, meta);
      writeScreenRow(j - pushed, cells, length, meta.lineAttribute, meta.promptMarks,
                     (meta.rowFlags & RowFlag::Wrapped) != 0);
    }
    grid->setSize(h, width, true);
    n = h - used;
    Grid::clearWrapFlag(grid.get(), nullptr, 0, h - 1);
  } else {
    const int32_t back = scrollback ? std::min(scrollbackCount, h - used) : 0;
    if (h <= oldRows || used >= h || back <= 0) {
      grid->setSize(h, width, true);
      for (int32_t j = used; j < h; ++j) writeScreenRow(j, nullptr, 0, 0, 0, false);
      if (used > 0 && used == h) Grid::clearWrapFlag(grid.get(), nullptr, 0, h - 1);
    } else {
      n = back;
      grid->setSize(h, width, true);
      // The rows move down, so the copy runs from the bottom; from the top, row 0 would overwrite
      // row n before it was read. The grid had to grow first to provide the target rows.
      for (int32_t j = used - 1; j >= 0; --j) {
        const RowMeta meta = *grid->rowMeta(0, j);
        const int32_t length = rowLength(j, meta);
        writeScreenRow(j + n, cells, length, meta.lineAttribute, meta.promptMarks,
                       (meta.rowFlags & RowFlag::Wrapped) != 0);
      }
      const int32_t first = scrollback->lineCount - n;
      for (int32_t j = 0; j < n; ++j) {
        const ScrollbackLine* line = scrollback->lineAt(first + j);
        if (line == nullptr) {
          writeScreenRow(j, nullptr, 0, 0, 0, false);
          continue;
        }
        writeScreenRow(j, line->cells, line->cells ? std::min(line->cellCount, width) : 0, line->lineAttribute,
                       line->promptMarks, line->wrapped != 0);
      }
      for (int32_t j = used + n; j < h; ++j) writeScreenRow(j, nullptr, 0, 0, 0, false);
      // The end is noted before popNewest changes the scrollback, for trackLinesAfterPop. The pop
      // itself comes after the copying above, which reads the lines being removed.
      const uint64_t end = scrollback->physicalEnd;
      (void)scrollback->popNewest(n);
      scrollbackCount = scrollback->lineCount;
      trackLinesAfterPop(end);
      if (used + n == h) Grid::clearWrapFlag(grid.get(), nullptr, 0, h - 1);
    }
  }

  if (alternate) grid->selectAlternate();
  if (primary.saved.valid) primary.saved.row = std::clamp(primary.saved.row + n, 0, h - 1);
  cursorRow = std::clamp(cur + n, 0, h - 1);
  cursorColumn = std::clamp(primary.column, 0, width - 1);
  rowShift = n;
}

void Terminal::trackLinesAfterPop(uint64_t physicalEnd) {
  if (!historyArchive || historyArchive->lists[0].count == 0) return;
  uint64_t epoch = historyEpoch;
  const HistorySources primary{grid.get(), scrollback.get(), grid->rows, columns, 0, &firstAbsoluteLine, &epoch};
  historyArchive->trackLinesUpTo(primary, physicalEnd);
  historyEpoch = static_cast<uint32_t>(epoch);
}

// Feeds the history and the screen through the builder as logical lines, then writes the resulting
// rows back. Positions that have to survive are first noted as logical lines or cell offsets and
// found again afterwards. It returns false when the builder cannot be created, which happens
// before any text is replaced.
bool Terminal::rewrapPrimary(int32_t r, int32_t c, RewrapOutcome& outcome) {
  const int32_t oldRows = rows;
  const int32_t oldColumns = columns;
  const int32_t sbLines = scrollback ? scrollback->lineCount : 0;

  // 1. Anchors, named by the logical line they sit in.
  std::vector<RewrapAnchor>& anchors = outcome.anchors;
  anchors.clear();
  size_t wanted = placedBlocks[0].size();
  for (const Placement& p : imageStore.placements) wanted += p.used && p.screen == 0 ? 1 : 0;
  if (wanted > 0) {
    anchors.reserve(wanted);
    auto insert = [&](int32_t identity, int32_t row) {
      const RewrapAnchor a{identity, std::max<int64_t>(0, int64_t{row} + scrollbackCount), -1};
      auto at = std::upper_bound(anchors.begin(), anchors.end(), a.viewLine,
                                 [](int64_t v, const RewrapAnchor& e) { return v < e.viewLine; });
      anchors.insert(at, a);
    };
    for (int32_t i = 0; i < kImagePlacements; ++i) {
      if (imageStore.placements[i].used && imageStore.placements[i].screen == 0) insert(i, imageStore.placements[i].row);
    }
    for (size_t k = 0; k < placedBlocks[0].size(); ++k) insert(128 + static_cast<int32_t>(k), placedBlocks[0][k].row);
    int64_t ended = 0;
    int64_t line = 0;
    for (RewrapAnchor& a : anchors) {
      for (; line < a.viewLine; ++line) {
        bool ends = true;
        if (line < sbLines) {
          ends = scrollback->ringLine(static_cast<int32_t>(line)).wrapped == 0;
        } else if (line - sbLines < oldRows) {
          ends = (grid->rowMeta(0, static_cast<int32_t>(line - sbLines))->rowFlags & RowFlag::Wrapped) == 0;
        }
        ended += ends ? 1 : 0;
      }
      a.logicalLine = ended;
    }
  }

  // 2. Tracked lines by logical line.
  TrackedLineCapture& capture = outcome.capture;
  // This has to run while the grid and the scrollback still have the old layout, as it counts the
  // cells that precede a tracked line.
  captureTrackedLines(capture);

  // 3. Capacity: never more rows than the history and the new screen hold.
  const int64_t w = std::max(c - 1, 1);
  const int64_t cap = int64_t{scrollbackLimit} + r;
  int64_t estimate = 0;
  for (int32_t i = 0; i < sbLines && estimate < cap; ++i) {
    // The estimate reckons with c - 1 cells a row, and an empty line still counts as one. At 80
    // columns a line of 200 cells takes (200 + 79) / 79 = 3.
    estimate += (std::min(scrollback->ringLine(i).cellCount, kScrollbackLineCells) + w) / w;
  }
  estimate += ((oldColumns + w) / w) * oldRows;
  const auto ringRows = static_cast<int32_t>(std::max<int64_t>(r, std::min(estimate, cap)));

  // 4. The builder.
  LineRewrapper& b = outcome.builder;
  // Cutting sized text needs free slots for its pieces.
  if (std::all_of(std::begin(textSizeSlots.textSizeActive), std::end(textSizeSlots.textSizeActive),
                  [](uint8_t active) { return active != 0; })) {
    recountTextSizeSlots(textSizeSlots, textSizeSources(*this));
  }
  if (!b.create(c, ringRows, &textSizeSlots, &codepointStrings)) return false;
  b.ambiguousWidth = modes.ambiguousWidth;

  // 5. The scrollback.
  bool previousWrapped = scrollback && scrollback->headContinues;
  for (int32_t i = 0; i < sbLines; ++i) {
    const ScrollbackLine* line = scrollback->lineAt(i);
    if (line == nullptr) continue;
    const int32_t count = std::min(line->cellCount, kScrollbackLineCells);
    const int32_t n = line->cells ? trimmedLength(line->cells, count) : 0;
    const bool open = previousWrapped;
    previousWrapped = line->wrapped != 0;
    // A wrapped line and its continuations are fed as one run, and endLine waits for the piece
    // that does not wrap. open marks a piece that continues the line before.
    if (line->wrapped || open) {
      b.appendCells(line->cells, n, line->promptMarks, !open, line->lineAttribute);
      if (!line->wrapped) b.endLine();
    } else if (b.fill > 0 || b.hasContent || n > c || b.widthLimited) {
      b.appendCells(line->cells, n, line->promptMarks, true, line->lineAttribute);
      b.endLine();
    } else {
      // A line that fits and has nothing pending before it goes straight to a row. The last
      // argument tells whether the stored line came through without losing trailing blanks.
      b.lineStartOffset = b.runningOffset;
      b.lineStartRow = b.count;
      b.emitRow(line->cells, n, false, line->promptMarks, line->lineAttribute, line->hasRtl,
                n > 0 && n == line->cellCount);
      b.resolveTracked();
    }
  }

  // 6. The screen, with the cursor and the remembered positions.
  const bool sameSize = r == oldRows && c == oldColumns;
  const bool trackTop = pendingReflowMode == 2 && sameSize;
  CursorState& primary = cursors[0];
  Cell cells[kMaxScreenSide];
  bool lastWrapped = previousWrapped;
  for (int32_t row = 0; row < oldRows; ++row) {
    grid->copyRowOutOf(0, row, cells);
    const RowMeta meta = *grid->rowMeta(0, row);
    int32_t n = trimmedLength(cells, oldColumns);
    // Cells of a sized run not yet laid out come before this row.
    const int64_t fed = b.runningOffset + b.fill + static_cast<int64_t>(b.runCells.size());
    if (row == primary.row && b.cursorOffset < 0) {
      // A pending wrap stands after the last cell: tracking that offset keeps
      // the next character from overwriting the one the cursor stood on.
      const int32_t at = std::clamp(primary.column + (primary.wrapPending ? 1 : 0), 0, oldColumns);
      // Blanks up to the cursor count as text, so that its offset falls within the fed cells. A
      // row holding two characters with the cursor in column 5 feeds 5 cells.
      n = std::max(n, at);
      b.cursorOffset = fed + at;
    }
    if (trackTop && row == 0) b.screenTop.offset = fed;
    if (trackTop && primary.saved.valid && row == primary.saved.row) {
      const int32_t at = std::clamp(primary.saved.column, 0, oldColumns);
      b.savedCursor.offset = fed + at;
      n = std::max(n, at);
    }
    const bool wrapped = (meta.rowFlags & RowFlag::Wrapped) != 0;
    b.appendCells(cells, n, meta.promptMarks, !lastWrapped, meta.lineAttribute);
    if (!wrapped) b.endLine();
    lastWrapped = wrapped;
  }
  if (b.fill > 0 || b.hasContent || !b.runLengths.empty() || lastWrapped) b.endLine();

  // 7. Trailing empty rows after the cursor go.
  int32_t k = b.count;
  // A cursor offset that no row took in belongs after the final row's text. At 80 columns a final
  // row of 80 cells gives column 79 with the past-end mark; one of 30 cells gives column 30.
  if (b.cursorOffset >= 0 && !b.resolved && k > 0) {
    const RewrapRow& last = b.rowAt(k - 1);
    b.resolved = 1;
    b.resolvedIndex = b.ringIndexOf(k - 1);
    b.resolvedColumn = last.length >= c ? c - 1 : last.length;
    b.resolvedPastEnd = last.length >= c ? 1 : 0;
  }
  int32_t keep = b.resolved ? b.orderOf(b.resolvedIndex) : -1;
  if (b.savedCursor.placed()) keep = std::max(keep, b.orderOf(b.savedCursor.ringIndex));
  while (k > 1 && k - 1 > keep && b.rowAt(k - 1).length == 0 && !b.rowAt(k - 1).wrapped) --k;

  // 8, 9. The new size and the split between scrollback and screen.
  grid->setSize(r, c, true);
  // 130 rows on a 24-row screen put 106 into the scrollback. A tracked top row overrides this when
  // the rows from it on still fit, so the screen begins with the same text as before.
  int32_t toScrollback = std::max(0, k - r);
  if (b.screenTop.placed()) {
    const int32_t top = b.orderOf(b.screenTop.ringIndex);
    if (top < k && k - top <= r) toScrollback = top;
  }

  // 10. The scrollback, rebuilt unless every line of it came through as it was.
  const bool unchanged = sbLines == toScrollback && b.verbatimRows >= toScrollback;
  if (!unchanged) {
    Scrollback* sb = scrollback ? scrollback.get() : (toScrollback > 0 ? ensureScrollback() : nullptr);
    if (sb != nullptr) {
      const uint64_t first = sb->firstAbsoluteLine;
      const uint8_t head = sb->headContinues;
      // The same history comes back: its block buffers take it.
      sb->clearKeepingBuffers();
      // Numbering moves on by the lines the builder had to drop, so the remaining ones keep their
      // absolute numbers. first and head are read before the clear for this.
      sb->renumber(first + static_cast<uint64_t>(b.droppedLines), b.droppedAny ? b.lastDroppedWrapped : head);
      for (int32_t i = 0; i < toScrollback; ++i) {
        const RewrapRow& row = b.rowAt(i);
        if (row.length == 0) {
          appendRowsToScrollback(&defaultBlankCell, 1, row.lineAttribute, row.promptMarks, row.wrapped != 0, false);
        } else {
          appendRowsToScrollback(row.cells, row.length, row.lineAttribute, row.promptMarks, row.wrapped != 0,
                                 row.rightToLeft != 0);
        }
      }
      sb->releaseBufferPool();
      scrollbackCount = sb->lineCount;
    }
  }

  // 11. The screen.
  int32_t cursorRow = -1;
  const int32_t screenRows = std::min(k - toScrollback, r);
  for (int32_t j = 0; j < screenRows; ++j) {
    const RewrapRow& row = b.rowAt(toScrollback + j);
    writeScreenRow(j, row.cells, row.length, row.lineAttribute, row.promptMarks, row.wrapped != 0);
    if (b.resolved && b.ringIndexOf(toScrollback + j) == b.resolvedIndex) cursorRow = j;
  }
  for (int32_t j = screenRows; j < r; ++j) writeScreenRow(j, nullptr, 0, 0, 0, false);
  if (screenRows >= r) Grid::clearWrapFlag(grid.get(), nullptr, 0, r - 1);

  // 12. The cursor.
  outcome.cursorReported = true;
  // Either the cursor's row is on the screen, or it has gone into the scrollback and the cursor
  // goes to the top left, or it was not found and the cursor takes column 0 of the last row
  // written.
  if (cursorRow >= 0) {
    outcome.cursorRow = std::min(cursorRow, r - 1);
    outcome.cursorColumn = b.resolvedColumn < c ? std::max(b.resolvedColumn, 0) : c - 1;
    outcome.cursorPastEnd = b.resolvedPastEnd != 0;
  } else if (b.resolved && b.orderOf(b.resolvedIndex) < toScrollback) {
    outcome.cursorRow = 0;
    outcome.cursorColumn = 0;
  } else {
    outcome.cursorRow = std::clamp(screenRows - 1, 0, r - 1);
    outcome.cursorColumn = 0;
  }

  // 13. The saved cursor.
  if (b.savedCursor.placed()) {
    const int32_t t = b.orderOf(b.savedCursor.ringIndex);
    primary.saved.row = std::min(r - 1, std::max(0, t - toScrollback));
    primary.saved.column = t >= toScrollback ? b.savedCursor.column : 0;
  } else if (primary.saved.valid && primary.saved.row == primary.row && primary.saved.column == primary.column) {
    primary.saved.row = outcome.cursorRow;
    primary.saved.column = outcome.cursorColumn;
  }

  // 14. The anchors' new view lines and the tracked lines.
  if (!anchors.empty()) {
    const int32_t newSb = scrollbackCount;
    const int64_t viewLines = int64_t{newSb} + r;
    int64_t line = 0;
    int64_t ended = 0;
    for (RewrapAnchor& a : anchors) {
      // The reverse of step 1: lines are walked until as many logical lines have ended as before,
      // which puts the anchor on the first row of its logical line.
      while (ended < a.logicalLine && line < viewLines) {
        bool ends = true;
        if (line < newSb) {
          ends = scrollback->ringLine(static_cast<int32_t>(line)).wrapped == 0;
        } else {
          ends = (grid->rowMeta(0, static_cast<int32_t>(line - newSb))->rowFlags & RowFlag::Wrapped) == 0;
        }
        ended += ends ? 1 : 0;
        ++line;
      }
      a.viewLine = a.logicalLine == 0 ? 0 : line;
    }
  }
  placeTrackedLines(capture);
  pendingReflow = 0;
  return true;
}

bool Terminal::reflow(int32_t newRows, int32_t newColumns, bool reflowContent) {
  const int32_t r = std::clamp(newRows, 2, kMaxScreenSide);
  const int32_t c = std::clamp(newColumns, 2, kMaxScreenSide);
  // A margin batch lends the bottom row storage of the grid being resized.
  flushPendingRowDamage();
  flushPendingScroll();
  if (grid && grid->resize(r, c, -1) == 2) return false;
  const int32_t oldRows = rows;
  const int32_t oldColumns = columns;
  const bool sameSize = r == oldRows && c == oldColumns;
  // Asking for the current size just forces a redraw, unless a reflow is pending.
  if (sameSize && pendingReflow == 0) {
    Grid::requestFullRefresh(grid.get());
    return false;
  }
  areaStarts = AreaStarts{};

  PromptMarkTie tie;
  if (promptMarkRow >= 0 && activeBuffer == 0 && grid && oldRows >= 1 && oldColumns >= 1) tie = tiePromptMark();

  enum class Way : uint8_t { None, Rows, Full };
  Way way = Way::None;
  // A pending reflow leads to a full rewrap even at an unchanged size. Growing taller without
  // scrollback needs no rebuild: way stays None and the tail adds blank rows.
  if (pendingReflow != 0) {
    way = reflowContent && grid ? Way::Full : Way::None;
  } else if (!reflowContent || !grid) {
    way = Way::None;
  } else if (c != oldColumns) {
    way = Way::Full;
  } else if (r < oldRows) {
    way = Way::Rows;
  } else if (r > oldRows && scrollbackCount > 0) {
    way = Way::Rows;
  }

  const uint8_t wrapWasPending = cursors[0].wrapPending;
  int32_t cursorRow = 0;
  int32_t cursorColumn = 0;
  int32_t shift = 0;
  bool cursorReported = false;
  std::unique_ptr<RewrapOutcome> outcome;
  if (way == Way::Rows) {
    reflowScreenRows(r, 0, cursorRow, cursorColumn, shift);
    cursorReported = true;
  } else if (way == Way::Full) {
    outcome.reset(new (std::nothrow) RewrapOutcome);
    const bool alternate = activeBuffer == 1;
    // The primary screen is selected for the length of the rewrap, and the alternate one is
    // restored whether or not the rewrap succeeded.
    if (outcome) grid->selectPrimary();
    const bool done = outcome && rewrapPrimary(r, c, *outcome);
    if (outcome && alternate) grid->selectAlternate();
    if (!done) return false;
    cursorRow = outcome->cursorRow;
    cursorColumn = outcome->cursorColumn;
    cursorReported = true;
  }

  // The common tail.
  ++clearGeneration;
  rows = r;
  columns = c;
  if (!(pendingReflow != 0 && sameSize && way != Way::Full)) pendingReflowMode = 0;
  if (grid && textSizeSlots.anyActive()) {
    repairSizedTextRuns(0, 0, r - 1);
    repairSizedTextRuns(1, 0, r - 1);
  }
  if (way == Way::Rows && shift != 0) {
    for (Placement& p : imageStore.placements) {
      if (!p.used || p.screen != 0) continue;
      const int32_t moved = std::min(std::max(-scrollbackLimit, p.row + shift), kMaxScreenSide);
      p.row = static_cast<int16_t>(std::max(moved, -32768));
    }
    for (PlacedBlock& block : placedBlocks[0]) block.row += shift;
  } else if (way == Way::Full) {
    for (const RewrapAnchor& a : outcome->anchors) {
      const int64_t row = std::clamp<int64_t>(a.viewLine - scrollbackCount, -scrollbackLimit, kMaxScreenSide);
      if (a.identity < kImagePlacements) {
        imageStore.placements[a.identity].row = static_cast<int16_t>(std::max<int64_t>(row, -32768));
      } else if (static_cast<size_t>(a.identity - 128) < placedBlocks[0].size()) {
        placedBlocks[0][static_cast<size_t>(a.identity - 128)].row = static_cast<int32_t>(row);
      }
    }
  }
  marginBellColumn = std::max(c, 10) - 10;
  cursors[0].fitToSize(oldRows, oldColumns, r, c, modes.leftRightMarginMode != 0);
  cursors[1].fitToSize(oldRows, oldColumns, r, c, modes.leftRightMarginMode != 0);
  // The computed position overrides what fitToSize made of the cursor, as it follows the text
  // rather than the old row and column.
  if (cursorReported) {
    CursorState& primary = cursors[0];
    primary.column = cursorColumn;
    primary.row = cursorRow;
    const int32_t edge = modes.leftRightMarginMode ? primary.rightMargin : c - 1;
    // A cursor after the last cell of a full row waits to wrap, whether or
    // not it waited before: otherwise the next character would land on the
    // last one.
    const bool pending = wrapWasPending || (outcome && outcome->cursorPastEnd);
    primary.wrapPending = pending && primary.column == edge ? 1 : 0;
  }
  if (way == Way::None && grid) grid->setSize(r, c, reflowContent);
  if (reflowContent && grid) {
    // The Rows and Full ways have already laid out the primary screen, so blanking starts with the
    // alternate one there. From 24 by 80 to 30 by 100, rows 0 to 23 get blanks in columns 80 to 99
    // and rows 24 to 29 are cleared whole.
    for (int buffer = way == Way::None ? 0 : 1; buffer < 2; ++buffer) {
      const int32_t keptRows = std::min(r, oldRows);
      for (int32_t row = 0; row < r; ++row) {
        const int32_t from = row < keptRows ? oldColumns : 0;
        if (from >= c) continue;
        Cell blank[kMaxScreenSide];
        Grid::fillCells(blank, defaultBlankCell, c - from);
        grid->putCellsIn(buffer, row, from, blank, c - from);
        if (row >= oldRows) *grid->rowMeta(buffer, row) = RowMeta{};
      }
    }
  }
  for (int32_t k = oldColumns; k < c; ++k) {
    // New columns get a stop at multiples of 8: widening from 80 to 100 sets 80, 88 and 96. Stops
    // in the old columns are untouched.
    if (k % 8 == 0 && k != 0) {
      tabStops.set(k);
    } else {
      tabStops.clear(k);
    }
  }
  for (int32_t k = r; k < oldRows; ++k) verticalTabStops.clear(k);
  // Needs the new rows and scrollbackCount, from which it works out the last position still held.
  if (historyArchive) dropTrackedLinesBeyondScreen();
  if (tie.tied) promptMarkRow = placePromptMark(tie);
  Grid::requestFullRefresh(grid.get());
  return true;
}

}  // namespace talvenrik
