#include "terminal/history/line_rewrapper.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace talvenrik {
namespace {

// The active `p` slot of a group's lead cell, or null.
const TextSizeSpec* stringSlotSpec(const TextSizeSlots* slots, const Cell& lead) {
  if (slots == nullptr || (lead.flags & CellFlag::WideTail)) return nullptr;
  const int slot = lead.textSizeSlot();
  return slots->isStringSlot(slot) ? &slots->textSizeSpecs[slot - 1] : nullptr;
}

}  // namespace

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
  for (int32_t i = 0; i < capacity; ++i) rows[i].cells = cellArea.get() + static_cast<size_t>(i) * width;
  if (slots != nullptr) {
    for (int k = 0; k < kTextSizeSlots; ++k) {
      if (slots->textSizeActive[k] && slots->textSizeSpecs[k].p) stringRuns = 1;
    }
  }
  return true;
}

void LineRewrapper::placeCell(const Cell& cell) {
  current[fill++] = cell;
  hasContent = 1;
  if (isRightToLeft(cell.codePoint)) rightToLeft = 1;
}

void LineRewrapper::overflow() {
  emitRow(current.get(), fill, true, linePromptMarks, firstRowOfLine ? lineAttribute : 0, rightToLeft);
  fill = 0;
  rightToLeft = 0;
  firstRowOfLine = 0;
}

void LineRewrapper::appendCells(const Cell* cells, int32_t n, uint8_t promptMarks, bool startsLine,
                                uint8_t attribute) {
  if (startsLine && !hasContent) {
    linePromptMarks = promptMarks;
    lineAttribute = attribute;
    firstRowOfLine = 1;
    lineStartOffset = runningOffset;
    lineStartRow = count;
  }
  const int32_t usable = usableWidth(attribute);
  for (int32_t i = 0; i < n; ++i) {
    const Cell& cell = cells[i];
    const bool lead = (cell.flags & CellFlag::WideLead) != 0;
    const bool tail = (cell.flags & CellFlag::WideTail) != 0;
    if (lead && !tail) {
      int32_t end = i + 1;
      while (end < n && (cells[end].flags & (CellFlag::WideTail | CellFlag::WideLead)) == CellFlag::WideTail) ++end;
      if (end > i + 1) {
        const TextSizeSpec* spec = stringRuns ? stringSlotSpec(slots, cell) : nullptr;
        if (spec != nullptr && spec->s >= 2) {
          // A scaled string block spans several rows of its own; it is
          // placed whole or not at all.
          if (end - i <= usable) appendGroup(cells + i, end - i);
        } else {
          appendWideGroup(cells + i, end - i, attribute);
        }
        i = end - 1;
        continue;
      }
    } else if (tail) {
      // A tail without its lead was cut by the old right edge.
      continue;
    }
    if (fill >= width) overflow();
    placeCell(cell);
  }
}

void LineRewrapper::endLine() {
  emitRow(current.get(), fill, false, linePromptMarks, firstRowOfLine ? lineAttribute : 0, rightToLeft);
  fill = 0;
  rightToLeft = 0;
  firstRowOfLine = 0;
  hasContent = 0;
  resolveTracked();
}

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
    if (!dropped.wrapped) ++droppedLines;
    start = start + 1 == capacity ? 0 : start + 1;
    verbatim = 0;
    verbatimRows = 0;
    if (resolved && resolvedIndex == index) {
      resolved = 0;
      resolvedIndex = -1;
      resolvedPastEnd = 0;
    }
    for (RewrapPosition* p : {&screenTop, &savedCursor}) {
      if (p->ringIndex == index) *p = RewrapPosition{};
    }
  }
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
  row.startOffset = runningOffset;
  runningOffset += n;
}

void LineRewrapper::appendGroup(const Cell* cells, int32_t n) {
  if (n <= 0) return;
  if (fill + n > width) overflow();
  for (int32_t i = 0; i < n && fill < kRewrapRowCells; ++i) placeCell(cells[i]);
}

void LineRewrapper::appendWideGroup(const Cell* cells, int32_t n, uint8_t attribute) {
  int32_t usable = usableWidth(attribute);
  if (n > usable) {
    fitSizedRun(cells, n, usable);
    return;
  }
  if (const TextSizeSpec* spec = stringSlotSpec(slots, cells[0])) {
    const int32_t w = std::max<int32_t>(spec->w, 1);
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
  if (spec == nullptr || w <= 0 || n <= 1 || w > 255 || w > kRewrapRowCells) return;
  TextSizeSpec wanted = *spec;
  wanted.w = static_cast<uint8_t>(w);
  const int slot = findOrAddTextSizeSlot(*slots, wanted);
  if (slot == 0) return;
  Cell made[kRewrapRowCells];
  for (int32_t j = 0; j < w; ++j) {
    made[j] = cells[std::min(j, n - 1)];
    made[j].setTextSizeSlot(slot);
  }
  if (w >= 2) {
    made[0].flags = static_cast<uint16_t>((made[0].flags | CellFlag::WideLead) & ~CellFlag::WideTail);
    for (int32_t j = 1; j < w; ++j) {
      made[j].flags = static_cast<uint16_t>((made[j].flags | CellFlag::WideTail) & ~CellFlag::WideLead);
    }
  }
  const int64_t at = runningOffset + fill;
  appendGroup(made, w);
  const int64_t d = w - n;
  if (cursorOffset >= at + n) {
    cursorOffset += d;
  } else if (cursorOffset > at) {
    cursorOffset = std::min<int64_t>(cursorOffset, at + w);
  }
  correction += d;
}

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
  if (cursorOffset < 0 || resolved || cursorOffset < lineStartOffset || cursorOffset > runningOffset) return;
  const int32_t i = rowHolding(cursorOffset);
  if (i < 0) return;
  const int64_t column = cursorOffset - rowAt(i).startOffset;
  resolved = 1;
  resolvedIndex = ringIndexOf(i);
  resolvedColumn = static_cast<int32_t>(std::clamp<int64_t>(column, 0, width - 1));
  resolvedPastEnd = column >= width ? 1 : 0;
}

void LineRewrapper::resolvePosition(RewrapPosition& position) {
  if (position.offset < 0 || position.placed() || position.offset < lineStartOffset ||
      position.offset > runningOffset) {
    return;
  }
  const int32_t i = rowHolding(position.offset);
  if (i < 0) return;
  position.ringIndex = ringIndexOf(i);
  position.column = static_cast<int32_t>(std::clamp<int64_t>(position.offset - rowAt(i).startOffset, 0, width - 1));
}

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
