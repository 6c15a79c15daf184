/*
 * Streams terminal lines into a ring of rows of a new width, keeping wide characters and sized
 * text blocks whole. Cells enter through appendCells(), collect in the current row, and move to
 * the ring when the row overflows or endLine() closes the line; a full ring drops its oldest row.
 * Blocks flagged as parts of one run are held back until the run is complete, then split at
 * spaces, joined or placed as given. Cursor, screen top and saved cursor are tracked as offsets
 * into the cell stream: code that places a different number of cells than it took must shift them,
 * and endLine() turns them into row and column.
 */
#include "terminal/history/line_rewrapper.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "terminal/history/history_archive.h"

namespace talvenrik {
namespace {

// The active `p` slot of a group's lead cell, or null.
const TextSizeSpec* stringSlotSpec(const TextSizeSlots* slots, const Cell& lead) {
  if (slots == nullptr || (lead.flags & CellFlag::WideTail)) return nullptr;
  const int slot = lead.textSizeSlot();
  // Slot numbers start at 1, so slot 3 is array entry 2; 0 stands for no slot.
  return slots->isStringSlot(slot) ? &slots->textSizeSpecs[slot - 1] : nullptr;
}

}  // namespace

// Allocates the ring and the row being filled. When one allocation fails, all three are freed and
// false is returned, so a partly built rewrapper is not left behind.
bool LineRewrapper::create(int32_t newWidth, int32_t ringCapacity, TextSizeSlots* textSlots,
                           CodepointStringTable* stringTable) {
  width = std::clamp(newWidth, 1, kRewrapRowCells);
  capacity = std::max(ringCapacity, 1);
  slots = textSlots;
  strings = stringTable;
  const size_t area = static_cast<size_t>(capacity) * static_cast<size_t>(width);
  rows.reset(new (std::nothrow) RewrapRow[static_cast<size_t>(capacity)]);
  cellArea.reset(new (std::nothrow) Cell[area]);
  current.reset(new (std::nothrow) Cell[kRewrapRowCells]);
  if (!rows || !cellArea || !current) {
    rows.reset();
    cellArea.reset();
    current.reset();
    return false;
  }
  // Rows share one allocation: at width 80, row 2 starts at cell 160. Nothing written to a row may
  // pass width, or it would run into the next one.
  for (int32_t i = 0; i < capacity; ++i) rows[i].cells = cellArea.get() + static_cast<size_t>(i) * width;
  if (slots != nullptr) {
    for (int k = 0; k < kTextSizeSlots; ++k) {
      if (!slots->textSizeActive[k]) continue;
      // Without an active string slot, appendCells() skips the search for blocks and keeps
      // trailing blanks.
      if (slots->textSizeSpecs[k].p) stringRuns = 1;
      if (slots->textSizeSpecs[k].unsplitWidth != 0) widthLimited = 1;
    }
  }
  return true;
}

// Has no bounds check: the caller must make room in the current row first.
void LineRewrapper::placeCell(const Cell& cell) {
  current[fill++] = cell;
  hasContent = 1;
  if (isRightToLeft(cell.codePoint)) rightToLeft = 1;
}

// Ends the row but not the logical line. The row is marked wrapped, hasContent stays set so that a
// later appendCells() does not restart the line, and the line attribute goes to the first row
// only.
void LineRewrapper::overflow() {
  emitRow(current.get(), fill, true, linePromptMarks, firstRowOfLine ? lineAttribute : 0, rightToLeft);
  fill = 0;
  rightToLeft = 0;
  firstRowOfLine = 0;
}

// Takes one old row or part of it; several calls build one logical line until endLine(). The
// line's marks and start are recorded only while it has no content, so startsLine has no effect in
// the middle of a line.
void LineRewrapper::appendCells(const Cell* cells, int32_t n, uint8_t promptMarks, bool startsLine,
                                uint8_t attribute) {
  if (startsLine && !hasContent) {
    linePromptMarks = promptMarks;
    lineAttribute = attribute;
    firstRowOfLine = 1;
    lineStartOffset = runningOffset;
    lineStartRow = count;
  }
  if (stringRuns) {
    // Blanks after the text are not carried: the blocks before them may
    // come out narrower or wider, and the blanks would only pad the row.
    int32_t kept = n;
    while (kept > 0 && isRewrapBlank(cells[kept - 1])) --kept;
    if (kept < n) {
      // Cells still waiting in runCells are not yet in the stream, so they are added to find where
      // the blanks begin. With 10 cells kept of 80 and nothing waiting, an offset 12 cells into
      // the row moves back to 10, and one at its end also lands on 10.
      adjustTrackedOffsets(streamEnd() + static_cast<int64_t>(runCells.size()) + kept, n - kept, 0);
      n = kept;
    }
  }
  const int32_t usable = usableWidth(attribute);
  for (int32_t i = 0; i < n; ++i) {
    const Cell& cell = cells[i];
    const bool lead = (cell.flags & CellFlag::WideLead) != 0;
    const bool tail = (cell.flags & CellFlag::WideTail) != 0;
    const TextSizeSpec* spec = stringRuns ? stringSlotSpec(slots, cell) : nullptr;
    if (spec != nullptr) {
      int32_t end = i + 1;
      while (end < n && (cells[end].flags & (CellFlag::WideTail | CellFlag::WideLead)) == CellFlag::WideTail) ++end;
      const int32_t length = end - i;
      if (spec->s >= 2) {
        // A scaled string block spans several rows of its own; it is
        // placed whole or not at all.
        flushSizedRun(attribute);
        const int64_t at = streamEnd();
        if (length <= usable) appendGroup(cells + i, length);
        adjustTrackedOffsets(at, length, streamEnd() - at);
      } else if (!spec->runFlag && runLengths.empty()) {
        layoutSizedText(cells + i, length, &length, 1, attribute);
      } else {
        runCells.insert(runCells.end(), cells + i, cells + end);
        runLengths.push_back(length);
        if (!spec->runFlag) {
          std::vector<Cell> taken;
          std::vector<int32_t> lengths;
          taken.swap(runCells);
          lengths.swap(runLengths);
          layoutSizedText(taken.data(), static_cast<int32_t>(taken.size()), lengths.data(),
                          static_cast<int32_t>(lengths.size()), attribute);
          // The arrays keep their room for the next run.
          taken.clear();
          lengths.clear();
          runCells.swap(taken);
          runLengths.swap(lengths);
        }
      }
      i = end - 1;
      continue;
    }
    // An ordinary cell cuts off a run whose last block still announced another. The waiting blocks
    // are placed before this cell, without being split or joined again.
    if (!runLengths.empty()) flushSizedRun(attribute);
    if (lead && !tail) {
      int32_t end = i + 1;
      while (end < n && (cells[end].flags & (CellFlag::WideTail | CellFlag::WideLead)) == CellFlag::WideTail) ++end;
      if (end > i + 1) {
        const int64_t at = streamEnd();
        appendWideGroup(cells + i, end - i, attribute);
        adjustTrackedOffsets(at, end - i, streamEnd() - at);
        i = end - 1;
        continue;
      }
    } else if (tail) {
      // A tail without its lead was cut by the old right edge.
      continue;
    }
    // Wraps only when a further cell arrives, so at width 80 a line of exactly 80 cells gives one
    // row and no empty second one.
    if (fill >= width) overflow();
    placeCell(cell);
  }
}

// Shifts the tracked offsets after `given` old cells at `at` became `placed` new ones. With at
// 100, given 6 and placed 4, offset 110 becomes 108, 105 is pulled back to 104, and 100 stays.
// Calls must follow stream order, with `at` read before placing, since later offsets count from
// the shifted positions. Negative offsets and positions already resolved to a row are left alone.
void LineRewrapper::adjustTrackedOffsets(int64_t at, int64_t given, int64_t placed) {
  const int64_t d = placed - given;
  if (d == 0) return;
  auto move = [&](int64_t& offset) {
    if (offset < 0) return;
    if (offset >= at + given) {
      offset += d;
    } else if (offset > at) {
      offset = std::min(offset, at + placed);
    }
  };
  if (!resolved) move(cursorOffset);
  if (!screenTop.placed()) move(screenTop.offset);
  if (!savedCursor.placed()) move(savedCursor.offset);
  correction += d;
}

// Places the waiting blocks at their present widths where they fit. The members are emptied by
// swapping and get their storage back afterwards.
void LineRewrapper::flushSizedRun(uint8_t attribute) {
  if (runLengths.empty()) return;
  std::vector<Cell> taken;
  std::vector<int32_t> lengths;
  taken.swap(runCells);
  lengths.swap(runLengths);
  const int64_t at = streamEnd();
  placeGroups(taken.data(), lengths.data(), static_cast<int32_t>(lengths.size()), attribute);
  adjustTrackedOffsets(at, static_cast<int64_t>(taken.size()), streamEnd() - at);
  taken.clear();
  lengths.clear();
  runCells.swap(taken);
  runLengths.swap(lengths);
}

void LineRewrapper::placeGroups(const Cell* cells, const int32_t* lengths, int32_t groups, uint8_t attribute) {
  // A lone block may return to its unsplit width. Parts of a longer run must not take this path:
  // each records the width of the whole run, so parts of 5 and 11 columns from a run of 17 would
  // both grow to 17.
  if (groups == 1) {
    appendWideGroup(cells, lengths[0], attribute);
    return;
  }
  const int32_t usable = usableWidth(attribute);
  for (int32_t g = 0; g < groups; ++g) {
    if (lengths[g] > usable) {
      fitSizedRun(cells, lengths[g], usable);
    } else {
      appendGroup(cells, lengths[g]);
    }
    cells += lengths[g];
  }
}

// Columns taken by runText[from, to), trailing spaces left out: "brave " measures 5 and so still
// fits a room of 5.
int32_t LineRewrapper::measure(int32_t from, int32_t to) const {
  // Spaces at the end of a piece may stand past the row's edge.
  while (to > from && runText[static_cast<size_t>(to - 1)] == ' ') --to;
  return plainTextColumns(runText.data() + from, to - from, ambiguousWidth);
}

// Lays out one complete run. It is split at spaces when it does not fit the rest of the row,
// otherwise joined into one block, and placed as given when neither works. The helpers do not
// touch the tracked offsets, so each path that consumes the run adjusts them once here.
void LineRewrapper::layoutSizedText(const Cell* cells, int32_t n, const int32_t* lengths, int32_t groups,
                                    uint8_t attribute) {
  if (n <= 0 || groups <= 0) return;
  const int64_t at = streamEnd();
  const TextSizeSpec* found = stringSlotSpec(slots, cells[0]);
  if (found == nullptr || strings == nullptr) {
    placeGroups(cells, lengths, groups, attribute);
    adjustTrackedOffsets(at, n, streamEnd() - at);
    return;
  }
  const TextSizeSpec spec = *found;
  // An unsplitWidth of 0 means the block already has its full width c. A block with c 5 and
  // unsplitWidth 17 belongs to a run of 17 columns.
  const int32_t unsplit = std::max<int32_t>(spec.unsplitWidth != 0 ? spec.unsplitWidth : spec.c, 1);
  const int32_t usable = usableWidth(attribute);

  // The run's text, block by block; a block without its text leaves the
  // run as it is.
  runText.clear();
  groupStarts.clear();
  bool whole = true;
  for (int32_t g = 0, k = 0; g < groups; k += lengths[g], ++g) {
    groupStarts.push_back(static_cast<int32_t>(runText.size()));
    const CodePointSpan text = cellExtraText(slots, *strings, cells[k]);
    if (text.count == 0) whole = false;
    runText.insert(runText.end(), text.codePoints, text.codePoints + text.count);
  }
  // The closing entry lets group g be read as [groupStarts[g], groupStarts[g + 1]).
  groupStarts.push_back(static_cast<int32_t>(runText.size()));
  if (!whole || runText.empty() || runText.size() > kCodepointStringTotalLimit) {
    placeGroups(cells, lengths, groups, attribute);
    adjustTrackedOffsets(at, n, streamEnd() - at);
    return;
  }

  bool placed = false;
  const int32_t left = width - fill;
  // Splitting is tried only for plain lines and blocks with h 0. A run that fits the rest of the
  // row goes on to be joined below.
  if (unsplit > left && spec.h == 0 && attribute == 0) {
    pieces.clear();
    wordStarts.clear();
    const auto total = static_cast<int32_t>(runText.size());
    for (int32_t i = 1; i < total; ++i) {
      // A word starts at a non-space after a space: "ab cd  ef" gives 3 and 7, so spaces stay with
      // the word before them.
      if (runText[static_cast<size_t>(i - 1)] == ' ' && runText[static_cast<size_t>(i)] != ' ') wordStarts.push_back(i);
    }
    int32_t a = 0;
    int32_t room = left;
    int32_t rowFill = fill;
    // Plans the pieces without placing anything. Take "hello brave world", 17 columns, at fill 12
    // of a 20-column row. "hello " measures 5 and fits the 8 left; "brave " does not fit the
    // remaining 3, so the plan moves to an empty row, where "brave world" fits with 11. The pieces
    // are 5 and 11 columns wide.
    while (a < total) {
      const int32_t all = measure(a, total);
      if (all <= room) {
        pieces.push_back(Piece{a, total, all});
        break;
      }
      // The last word start b after a whose text [a, b) fits the room.
      auto lo = std::upper_bound(wordStarts.begin(), wordStarts.end(), a);
      auto hi = wordStarts.end();
      auto best = wordStarts.end();
      // The binary search relies on the measured width not shrinking as the end moves right.
      while (lo < hi) {
        auto mid = lo + (hi - lo) / 2;
        if (measure(a, *mid) <= room) {
          best = mid;
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      if (best != wordStarts.end()) {
        const int32_t w = measure(a, *best);
        pieces.push_back(Piece{a, *best, w});
        rowFill += w;
        room -= w;
        a = *best;
        continue;
      }
      // The test for a filled row ends the loop: on an empty row a retry would change nothing, so
      // the long word is taken below instead.
      if (rowFill > 0) {
        rowFill = 0;
        room = usable;
        continue;
      }
      // A word longer than an empty row is cut to the row.
      auto next = std::upper_bound(wordStarts.begin(), wordStarts.end(), a);
      const int32_t b = next == wordStarts.end() ? total : *next;
      // Only the width is limited; the piece keeps the text of the whole word.
      const int32_t w = std::min(measure(a, b), usable);
      pieces.push_back(Piece{a, b, w});
      rowFill += w;
      room -= w;
      a = b;
    }
    // When the plan matches the present blocks in text and width, their cells are reused and no
    // new slots or strings are needed.
    bool asGiven = static_cast<int32_t>(pieces.size()) == groups;
    for (int32_t g = 0; asGiven && g < groups; ++g) {
      const Piece& piece = pieces[static_cast<size_t>(g)];
      asGiven = piece.first == groupStarts[static_cast<size_t>(g)] &&
                piece.end == groupStarts[static_cast<size_t>(g) + 1] && piece.width == lengths[g];
    }
    if (asGiven) {
      placeGroups(cells, lengths, groups, attribute);
      placed = true;
    } else {
      placed = placeSplitPieces(cells[0], spec, unsplit);
    }
  }
  if (!placed && groups > 1) placed = placeJoined(cells[0], spec, unsplit, usable);
  if (!placed) placeGroups(cells, lengths, groups, attribute);
  adjustTrackedOffsets(at, n, streamEnd() - at);
}

bool LineRewrapper::placeSplitPieces(const Cell& first, const TextSizeSpec& spec, int32_t unsplit) {
  // Every piece is made before any is placed, so a piece that cannot be had
  // leaves the run to be joined instead.
  pieceIds.clear();
  pieceSlots.clear();
  bool made = true;
  for (size_t p = 0; p < pieces.size() && made; ++p) {
    const Piece& piece = pieces[p];
    TextSizeSpec wanted = spec;
    wanted.h = 0;
    wanted.c = static_cast<uint16_t>(piece.width);
    // Pieces remember the width of the whole run, and all but the last carry runFlag. Pieces of 5
    // and 11 from a run of 17 both store 17, with flags 1 and 0, so a later rewrap can collect and
    // join them. A single piece at full width stores 0.
    wanted.unsplitWidth = static_cast<uint16_t>(pieces.size() == 1 && piece.width == unsplit ? 0 : unsplit);
    wanted.runFlag = p + 1 < pieces.size() ? 1 : 0;
    const int slot = piece.width >= 1 && piece.width <= kRewrapRowCells ? findOrAddTextSizeSlot(*slots, wanted) : 0;
    const uint16_t id = slot == 0 ? 0 : strings->insert(runText.data() + piece.first, static_cast<uint64_t>(piece.end - piece.first));
    if (id == 0) made = false;
    pieceIds.push_back(id);
    pieceSlots.push_back(slot);
  }
  if (!made) {
    // Strings already inserted for this attempt are in no cell yet, so they are given back here.
    for (const uint16_t id : pieceIds) {
      if (id != 0) strings->release(id);
    }
    return false;
  }
  Cell groupCells[kRewrapRowCells];
  for (size_t p = 0; p < pieces.size(); ++p) {
    const Piece& piece = pieces[p];
    makeSizedCells(first, runText[static_cast<size_t>(piece.first)], pieceIds[p], pieceSlots[p], piece.width,
                   groupCells);
    appendGroup(groupCells, piece.width);
  }
  return true;
}

// Makes one block with the text of the whole run. With unsplit 17, a usable width of 10 gives c 10
// and unsplitWidth 17, while 20 gives c 17 and 0. Returns false with nothing placed when no slot
// or string can be had.
bool LineRewrapper::placeJoined(const Cell& first, const TextSizeSpec& spec, int32_t unsplit, int32_t usable) {
  const int32_t w = std::min(usable, unsplit);
  if (w < 1 || w > kRewrapRowCells) return false;
  TextSizeSpec wanted = spec;
  wanted.c = static_cast<uint16_t>(w);
  wanted.unsplitWidth = static_cast<uint16_t>(w == unsplit ? 0 : unsplit);
  wanted.runFlag = 0;
  const int slot = findOrAddTextSizeSlot(*slots, wanted);
  if (slot == 0) return false;
  const uint16_t id = strings->insert(runText.data(), runText.size());
  if (id == 0) return false;
  Cell made[kRewrapRowCells];
  makeSizedCells(first, runText[0], id, slot, w, made);
  appendGroup(made, w);
  return true;
}

// Closes the logical line, giving a row even when it is empty. A waiting run must go out before
// the row is emitted, and the offsets are resolved last because rowHolding() sees only emitted
// rows.
void LineRewrapper::endLine() {
  flushSizedRun(lineAttribute);
  emitRow(current.get(), fill, false, linePromptMarks, firstRowOfLine ? lineAttribute : 0, rightToLeft);
  fill = 0;
  rightToLeft = 0;
  firstRowOfLine = 0;
  hasContent = 0;
  resolveTracked();
}

// Stores a row at the end of the ring, overwriting the oldest one when the ring is full.
void LineRewrapper::emitRow(const Cell* cells, int32_t n, bool wrapped, uint8_t promptMarks, uint8_t attribute,
                            uint8_t rtl, bool verbatimCopy) {
  int32_t index = 0;
  const bool full = count >= capacity;
  if (!full) {
    index = ringIndexOf(count);
    ++count;
  } else {
    index = start;
    const RewrapRow& dropped = rows[index];
    lastDroppedWrapped = dropped.wrapped;
    droppedAny = 1;
    // A logical line is counted as dropped with its last row, the one not marked wrapped: a line
    // of three rows adds 1, not 3.
    if (!dropped.wrapped) ++droppedLines;
    start = start + 1 == capacity ? 0 : start + 1;
    verbatim = 0;
    verbatimRows = 0;
    // The ring index is about to hold a different row, so positions resolved to the old one are
    // forgotten.
    if (resolved && resolvedIndex == index) {
      resolved = 0;
      resolvedIndex = -1;
      resolvedPastEnd = 0;
    }
    for (RewrapPosition* p : {&screenTop, &savedCursor}) {
      if (p->ringIndex == index) *p = RewrapPosition{};
    }
  }
  // count already includes this row, so for the third row verbatimRows must be 2. One row that is
  // not a verbatim copy, or one dropped row, clears the flag.
  if (verbatimCopy && verbatim && !full && verbatimRows == count - 1) {
    ++verbatimRows;
  } else {
    verbatim = 0;
  }
  RewrapRow& row = rows[index];
  n = std::clamp(n, 0, width);
  if (n > 0) std::memcpy(static_cast<void*>(row.cells), cells, sizeof(Cell) * static_cast<size_t>(n));
  row.length = n;
  row.wrapped = wrapped ? 1 : 0;
  row.promptMarks = promptMarks;
  row.lineAttribute = attribute;
  row.rightToLeft = rtl;
  // Start offsets follow one another without gaps, which lets rowHolding() find the row of a
  // stream offset.
  row.startOffset = runningOffset;
  runningOffset += n;
}

// Keeps a group on one row: at width 80 and fill 79, a two-cell character ends the row at 79 cells
// and starts the next. The loop bound keeps writes inside the current row's buffer.
void LineRewrapper::appendGroup(const Cell* cells, int32_t n) {
  if (n <= 0) return;
  if (fill + n > width) overflow();
  for (int32_t i = 0; i < n && fill < kRewrapRowCells; ++i) placeCell(cells[i]);
}

// Places a single group, giving a string block the smaller of its unsplit and the usable width. A
// block of c 10 from a run of 17 becomes 17 wide where 20 columns are usable, and 12 where only 12
// are.
void LineRewrapper::appendWideGroup(const Cell* cells, int32_t n, uint8_t attribute) {
  int32_t usable = usableWidth(attribute);
  if (n > usable) {
    fitSizedRun(cells, n, usable);
    return;
  }
  if (const TextSizeSpec* spec = stringSlotSpec(slots, cells[0])) {
    const int32_t w = std::max<int32_t>(spec->unsplitWidth != 0 ? spec->unsplitWidth : spec->c, 1);
    if (w < usable) usable = w;
    if (n != usable) {
      fitSizedRun(cells, n, usable);
      return;
    }
  }
  appendGroup(cells, n);
}

void LineRewrapper::fitSizedRun(const Cell* cells, int32_t n, int32_t w) {
  // Only a string block can be re-made at another width; any other group
  // that does not fit is dropped rather than cut.
  const TextSizeSpec* spec = stringSlotSpec(slots, cells[0]);
  if (spec == nullptr || w <= 0 || n <= 0 || w > kRewrapRowCells) return;
  const int32_t unsplit = spec->unsplitWidth != 0 ? spec->unsplitWidth : spec->c;
  TextSizeSpec wanted = *spec;
  wanted.c = static_cast<uint16_t>(w);
  wanted.unsplitWidth = static_cast<uint16_t>(w == unsplit ? 0 : unsplit);
  const int slot = findOrAddTextSizeSlot(*slots, wanted);
  if (slot == 0) return;
  Cell made[kRewrapRowCells];
  // The string id is carried over, so the block keeps its text and only its slot and cell count
  // change.
  makeSizedCells(cells[0], cells[0].codePoint, cells[0].extraId(), slot, w, made);
  appendGroup(made, w);
}

// Searches from the newest row back to the start of the current line. An offset on a boundary
// belongs to the later row: with rows at 0 and 80, of 80 and 20 cells, 80 is column 0 of the
// second row and 100 is that row's end. Returns -1 when no kept row holds it.
int32_t LineRewrapper::rowHolding(int64_t offset) const {
  for (int32_t i = count - 1; i >= 0; --i) {
    const RewrapRow& row = rows[ringIndexOf(i)];
    // The end of the newest row still counts as inside it.
    if (offset >= row.startOffset &&
        (offset < row.startOffset + row.length || (i == count - 1 && offset == row.startOffset + row.length))) {
      return i;
    }
    if (row.startOffset < lineStartOffset) break;
  }
  return -1;
}

void LineRewrapper::resolveTracked() {
  resolvePosition(screenTop);
  resolvePosition(savedCursor);
  // An offset beyond the cells emitted so far waits for a later line.
  if (cursorOffset < 0 || resolved || cursorOffset < lineStartOffset || cursorOffset > runningOffset) return;
  const int32_t i = rowHolding(cursorOffset);
  if (i < 0) return;
  const int64_t column = cursorOffset - rowAt(i).startOffset;
  resolved = 1;
  resolvedIndex = ringIndexOf(i);
  resolvedColumn = static_cast<int32_t>(std::clamp<int64_t>(column, 0, width - 1));
  // At width 80, an offset 80 cells into the row gives column 79 with this flag set, which tells
  // it apart from a cursor on the last cell.
  resolvedPastEnd = column >= width ? 1 : 0;
}

void LineRewrapper::resolvePosition(RewrapPosition& position) {
  if (position.offset < 0 || position.placed() || position.offset < lineStartOffset ||
      position.offset > runningOffset) {
    return;
  }
  const int32_t i = rowHolding(position.offset);
  if (i < 0) return;
  // The ring index stays valid when start moves on, and emitRow() compares against it when a row
  // is dropped.
  position.ringIndex = ringIndexOf(i);
  position.column = static_cast<int32_t>(std::clamp<int64_t>(position.offset - rowAt(i).startOffset, 0, width - 1));
}

// Writes the w cells of one block to `out`, which must have room for them. The first carries the
// code point and string id, the others are tails with neither. A block one cell wide gets no wide
// flags.
void makeSizedCells(const Cell& source, uint32_t codePoint, uint16_t id, int slot, int32_t w, Cell* out) {
  Cell first = source;
  first.codePoint = codePoint;
  if (w >= 2) {
    first.flags = static_cast<uint16_t>((first.flags | CellFlag::WideLead) & ~CellFlag::WideTail);
  } else {
    first.flags = static_cast<uint16_t>(first.flags & ~(CellFlag::WideLead | CellFlag::WideTail));
  }
  first.setTextSizeSlot(slot);
  first.fontBits = static_cast<uint8_t>(first.fontBits & ~CellBits::SizedRowMask);
  first.extraRef = static_cast<uint16_t>(id << CellBits::ExtraIdShift);
  out[0] = first;
  for (int32_t j = 1; j < w; ++j) {
    Cell tail = first;
    tail.codePoint = 0;
    tail.flags = static_cast<uint16_t>((first.flags | CellFlag::WideTail) & ~CellFlag::WideLead);
    tail.extraRef = 0;
    out[j] = tail;
  }
}

// Returns the slot number, starting at 1, or 0 when nothing matches and no slot is free. The
// search for an equal spec covers the whole table first; taking an earlier free slot at once would
// store the same spec twice.
int findOrAddTextSizeSlot(TextSizeSlots& slots, const TextSizeSpec& spec) {
  for (int k = 0; k < kTextSizeSlots; ++k) {
    if (slots.textSizeActive[k] && slots.textSizeSpecs[k].sameAs(spec)) return k + 1;
  }
  for (int k = 0; k < kTextSizeSlots; ++k) {
    if (!slots.textSizeActive[k]) {
      slots.textSizeSpecs[k] = spec;
      slots.textSizeActive[k] = 1;
      return k + 1;
    }
  }
  return 0;
}

}  // namespace talvenrik
