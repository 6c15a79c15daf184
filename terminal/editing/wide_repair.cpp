// Upkeep after edits of rows: wide characters and sized text (OSC 66) cut
// apart are blanked whole, and sized strings no cell names any more are
// freed.

#include <algorithm>
#include <bitset>
#include <cstring>
#include <memory>

#include "core/char_width.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {

namespace {

// A sized run: a WideLead naming a text-size slot and its WideTail cells.
struct SizedRun {
  int32_t column = -1;
  int32_t tails = 0;
  int slot = 0;  // slot + 1
  int part = 0;
};

// The sized run whose lead is at `column`, when there is one.
bool sizedRunAt(const Cell* cells, int32_t columns, int32_t column, SizedRun& run) {
  if (column < 0 || column >= columns) return false;
  const Cell& lead = cells[column];
  if (!(lead.flags & CellFlag::WideLead) || lead.textSizeSlot() == 0) return false;
  run.column = column;
  run.tails = 0;
  for (int32_t i = column + 1; i < columns && (cells[i].flags & CellFlag::WideTail); ++i) ++run.tails;
  run.slot = lead.textSizeSlot();
  run.part = lead.sizedRow();
  return true;
}

bool sameRunAbove(const SizedRun& run, const SizedRun& other, int partStep) {
  return other.column == run.column && other.tails == run.tails && other.slot == run.slot &&
         other.part == run.part + partStep;
}

}  // namespace

int32_t Terminal::expectedRunWidth(const Cell& lead) const {
  const int slot = lead.textSizeSlot();
  if (slot >= 1 && slot <= kTextSizeSlots && textSizeSlots.textSizeActive[slot - 1]) {
    const TextSizeSpec& spec = textSizeSlots.textSizeSpecs[slot - 1];
    if (spec.p) return std::max<int32_t>(1, spec.w) * std::max<int32_t>(1, spec.s);
    int32_t width = spec.w;
    if (width == 0) {
      width = 1;
      if (lead.codePoint >= kFirstNonNarrow) {
        const uint8_t cls = charWidthClass(lead.codePoint) & 3;
        width = cls == kWidthAmbiguous ? modes.ambiguousWidth : cls;
        if (width == 0) width = 1;
      }
    }
    return spec.s * width;
  }
  return 2;
}

Terminal::RepairedSpan Terminal::repairCutWideRunsIn(Cell* cells, int32_t n, const Cell& fill) const {
  const Cell replacement = fill;
  RepairedSpan span{n, -1};
  auto replace = [&](int32_t from, int32_t to) {
    for (int32_t i = from; i < to; ++i) cells[i] = replacement;
    span.first = std::min(span.first, from);
    span.last = std::max(span.last, to - 1);
  };
  for (int32_t i = 0; i < n;) {
    if (cells[i].flags & CellFlag::WideLead) {
      int32_t end = i + 1;
      while (end < n && (cells[end].flags & CellFlag::WideTail)) ++end;
      const int32_t expected = expectedRunWidth(cells[i]);
      if (expected > end - i) {
        replace(i, end);
      } else if (i + expected < end) {
        replace(i + expected, end);
      }
      i = end;
    } else {
      if (cells[i].flags & CellFlag::WideTail) replace(i, i + 1);
      ++i;
    }
  }
  return span;
}

void Terminal::repairCutWideRuns(int32_t firstRow, int32_t lastRow, const Cell& fill) {
  if (!grid || firstRow > lastRow) return;
  Cell cells[kMaxScreenSide];
  for (int32_t row = std::max(firstRow, 0); row <= std::min(lastRow, rows - 1); ++row) {
    const GridRow* entry = grid->rowEntry(activeBuffer, row);
    if (entry == nullptr || !(entry->meta.rowFlags & RowFlag::HasWide)) continue;
    grid->copyRowOut(row, cells);
    const RepairedSpan span = repairCutWideRunsIn(cells, columns, fill);
    if (span.last >= span.first) grid->putCells(row, span.first, cells + span.first, span.last - span.first + 1);
  }
}

void Terminal::repairCutWideRunsNear(int32_t firstRow, int32_t lastRow, int32_t left, int32_t right,
                                     const Cell& fill) {
  if (!grid || firstRow > lastRow) return;
  left = std::max(left, 0);
  right = std::min(right, columns - 1);
  if (left > right) return;
  Cell cells[kMaxScreenSide];
  for (int32_t row = std::max(firstRow, 0); row <= std::min(lastRow, rows - 1); ++row) {
    const GridRow* entry = grid->rowEntry(activeBuffer, row);
    if (entry == nullptr || !(entry->meta.rowFlags & RowFlag::HasWide)) continue;
    const Cell* stored = grid->rowCells(activeBuffer, row);
    if (stored == nullptr) continue;
    // A whole-row pass visits every cell that is not a WideTail and decides
    // each run from its own cells and the cell after its last tail. Runs that
    // end before the last such cell left of the edit, or begin at such a
    // cell after it, read nothing the edit changed and come out as they went
    // in; the window between is all a whole-row pass could change.
    int32_t first = std::max(left - 1, 0);
    while (first > 0 && (stored[first].flags & CellFlag::WideTail)) --first;
    int32_t end = right + 1;
    while (end < columns && (stored[end].flags & CellFlag::WideTail)) ++end;
    std::memcpy(static_cast<void*>(cells), stored + first, sizeof(Cell) * static_cast<size_t>(end - first));
    const RepairedSpan span = repairCutWideRunsIn(cells, end - first, fill);
    if (span.last >= span.first) {
      grid->putCells(row, first + span.first, cells + span.first, span.last - span.first + 1);
    }
  }
}

void Terminal::repairSizedTextRuns(int screen, int32_t from, int32_t to) {
  if (!grid || screen < 0 || screen > 1) return;
  if (!textSizeSlots.anyActive()) return;
  from = std::clamp(from, 0, rows - 1);
  to = std::clamp(to, 0, rows - 1);
  const Cell fill = penEraseCell(cursors[screen].pen);
  // Scrolls call this once per line while sized text is shown: the two rows
  // are kept rather than allocated each time. Every cell is read before use.
  if (!sizedRepairRows) sizedRepairRows = std::make_unique_for_overwrite<Cell[]>(2 * kMaxScreenSide);
  Cell* const above = sizedRepairRows.get();
  Cell* const current = above + kMaxScreenSide;
  auto readRow = [&](int32_t row, Cell* out) {
    const Cell* cells = grid->rowCells(screen, row);
    if (cells != nullptr) {
      std::memcpy(static_cast<void*>(out), cells, sizeof(Cell) * static_cast<size_t>(columns));
    } else {
      std::memset(static_cast<void*>(out), 0, sizeof(Cell) * static_cast<size_t>(columns));
    }
  };
  // Blanks every sized run of `row` whose neighbouring row (row + step) does
  // not continue it; whether anything changed.
  auto checkRow = [&](int32_t row, int step) {
    readRow(row, current);
    const bool hasNeighbour = row + step >= 0 && row + step < rows;
    if (hasNeighbour) readRow(row + step, above);
    int32_t lo = columns;
    int32_t hi = -1;
    for (int32_t i = 0; i < columns; ++i) {
      SizedRun run;
      if (!sizedRunAt(current, columns, i, run)) continue;
      bool needsPartner = false;
      if (step < 0) {
        needsPartner = run.part > 0;
      } else {
        const int slot = run.slot - 1;
        needsPartner = textSizeSlots.textSizeActive[slot] && run.part < textSizeSlots.textSizeSpecs[slot].s - 1;
      }
      SizedRun partner;
      const bool ok = !needsPartner || (hasNeighbour && sizedRunAt(above, columns, i, partner) &&
                                        sameRunAbove(run, partner, step < 0 ? -1 : 1));
      if (!ok) {
        for (int32_t k = i; k <= i + run.tails; ++k) current[k] = fill;
        lo = std::min(lo, i);
        hi = std::max(hi, i + run.tails);
      }
      i += run.tails;
    }
    if (hi < lo) return false;
    grid->putCellsIn(screen, row, lo, current + lo, hi - lo + 1);
    return true;
  };
  int32_t row = from;
  for (; row < rows; ++row) {
    const bool changed = checkRow(row, -1);
    if (row >= to && !changed) break;
  }
  row = std::min(row, rows - 1);
  for (; row >= 0; --row) {
    const bool changed = checkRow(row, 1);
    if (row < from && !changed) break;
  }
}

void Terminal::reclaimSizedStrings() {
  auto marked = std::make_unique<std::bitset<32768>>();
  auto mark = [&](const Cell* cells, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
      const Cell& cell = cells[i];
      if (cell.extraId() != 0 && cell.textSizeSlot() != 0 && !(cell.flags & CellFlag::WideTail)) {
        marked->set(cell.extraId());
      }
    }
  };
  if (grid) {
    for (int buffer = 0; buffer < 2; ++buffer) {
      for (int32_t row = 0; row < grid->rows; ++row) {
        const Cell* cells = grid->rowCells(buffer, row);
        if (cells != nullptr) mark(cells, grid->columns);
      }
    }
  }
  if (scrollback) {
    for (int32_t i = 0; i < scrollback->lineCount; ++i) {
      const ScrollbackLine* line = scrollback->lineAt(i);
      if (line != nullptr && line->cells != nullptr) mark(line->cells, line->cellCount);
    }
  }
  CodepointStringTable& table = codepointStrings;
  table.freeIds.reserve(table.count);
  for (uint64_t id = 1; id <= table.count; ++id) {
    CodepointString& entry = table.entries[id - 1];
    if (entry.codePoints == nullptr || entry.count == 0) continue;
    if (id <= 32767 && marked->test(id)) continue;
    table.release(static_cast<uint16_t>(id));
  }
  table.reclaimThreshold = std::max<uint64_t>(kCodepointStringReclaimFloor, 2 * table.totalCodePoints);
}

}  // namespace talvenrik
