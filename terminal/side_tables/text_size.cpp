/*
 * Hands out a terminal's text-size slots, frees them by searching cells, writes sized blocks into
 * the grid and turns them back into plain text. Slots carry no reference count: assignTextSizeSlot
 * shares an equal slot or takes a free one, and when none is left it has recountTextSizeSlots look
 * for slots that cells no longer name. Slot numbers are zero-based in masks and in writeSizedText,
 * while cells and assignTextSizeSlot use slot + 1, with 0 meaning none. Flattening goes through
 * clearSizedCells, both for the screens and for single lines whose strings change.
 */
#include "terminal/side_tables/text_size.h"

#include <algorithm>
#include <cstring>

#include "core/char_width.h"
#include "terminal/screen/grid.h"

namespace talvenrik {

namespace {

// slotPlusOne must be 1..15; callers test for 0 first, since that would shift by -1. A slot field
// of 3 gives bit 2, mask 0x4.
uint16_t slotBit(int slotPlusOne) { return static_cast<uint16_t>(1u << (slotPlusOne - 1)); }

uint16_t activeMask(const TextSizeSlots& slots) {
  uint16_t mask = 0;
  for (int i = 0; i < kTextSizeSlots; ++i) {
    if (slots.textSizeActive[i]) mask = static_cast<uint16_t>(mask | (1u << i));
  }
  return mask;
}

// The slots named on the screens, reading what each row logically holds:
// compact rows carry no sized text and a pending erase span reads as blank.
uint16_t slotsNamedInGrid(Grid& grid, uint16_t wanted) {
  uint16_t seen = 0;
  if (!grid.hasStorage()) return 0;
  for (int b = 0; b < 2 && seen != wanted; ++b) {
    for (int32_t r = 0; r < grid.rows && seen != wanted; ++r) {
      const int32_t physical = grid.physicalRow(b, r);
      if (grid.rowEntries[b][physical].compact) continue;
      const Cell* cells = grid.rowStorage[b][physical];
      const PendingErase& pending = grid.pendingErase[b];
      // pending.row is a physical row, hence the comparison with physical, not r. With 80 columns
      // and an erase from 10 to 20, cells 0..9 and 20..79 are searched.
      if (pending.row == physical) {
        const int32_t start = std::min(pending.start, grid.columns);
        // With start as the lower bound, an erase that ends before it starts becomes an empty span
        // instead of one that reads cells twice.
        const int32_t end = std::clamp(std::min(pending.end, grid.columnCapacity), start, grid.columns);
        seen |= slotsNamedInCells(cells, static_cast<size_t>(start), static_cast<uint16_t>(wanted & ~seen));
        seen |= slotsNamedInCells(cells + end, static_cast<size_t>(grid.columns - end),
                                  static_cast<uint16_t>(wanted & ~seen));
      } else {
        seen |= slotsNamedInCells(cells, static_cast<size_t>(grid.columns), static_cast<uint16_t>(wanted & ~seen));
      }
    }
  }
  return seen;
}

bool namesSelectedSlot(const Cell* cells, int32_t n, uint16_t mask) {
  for (int32_t i = 0; i < n; ++i) {
    const int s = cells[i].textSizeSlot();
    if (s && (mask & slotBit(s))) return true;
  }
  return false;
}

}  // namespace

// Bits outside wanted are ignored, so the result equals wanted as soon as nothing is left to find.
// Null cells or an empty wanted give 0.
uint16_t slotsNamedInCells(const Cell* cells, size_t n, uint16_t wanted) {
  uint16_t seen = 0;
  if (!cells || wanted == 0) return 0;
  for (size_t i = 0; i < n; ++i) {
    const int s = cells[i].textSizeSlot();
    if (s && (wanted & slotBit(s))) {
      seen = static_cast<uint16_t>(seen | slotBit(s));
      if (seen == wanted) break;
    }
  }
  return seen;
}

// Searches the screens first and goes on to the status line and the scrollback only while an
// active slot is still unseen. Without a grid nothing is freed. A status line or scrollback
// callback left null is not searched, so a slot named only there is freed.
void recountTextSizeSlots(TextSizeSlots& slots, const TextSizeCellSources& sources) {
  slots.textSizeBackoff = 0;
  const uint16_t active = activeMask(slots);
  if (!sources.grid || active == 0) return;
  uint16_t seen = slotsNamedInGrid(*sources.grid, active);
  if (seen != active && sources.statusLine) {
    seen |= slotsNamedInCells(sources.statusLine, sources.statusLineCells, static_cast<uint16_t>(active & ~seen));
  }
  if (seen != active && sources.scanScrollback) {
    seen |= static_cast<uint16_t>(sources.scanScrollback(sources.context, static_cast<uint16_t>(active & ~seen)) &
                                  active);
  }
  for (int i = 0; i < kTextSizeSlots; ++i) {
    // Only the flag is cleared. The old parameters stay in textSizeSpecs, so they mean nothing
    // until textSizeActive has been checked.
    if (slots.textSizeActive[i] && !(seen & (1u << i))) slots.textSizeActive[i] = 0;
  }
}

int assignTextSizeSlot(TextSizeSlots& slots, const TextSizeSpec& spec, const TextSizeCellSources& sources) {
  int firstFree = -1;
  // An equal active slot wins even when a free one comes before it, so the call adds no second
  // slot for the same parameters. firstFree is reset because a recount changes which slots are
  // free.
  auto scan = [&]() -> int {
    firstFree = -1;
    for (int i = 0; i < kTextSizeSlots; ++i) {
      if (!slots.textSizeActive[i]) {
        if (firstFree < 0) firstFree = i;
      } else if (slots.textSizeSpecs[i].sameAs(spec)) {
        return i + 1;
      }
    }
    return 0;
  };
  if (const int shared = scan()) return shared;
  if (firstFree < 0) {
    // After a recount that freed nothing, the next 64 calls that find no equal slot in a full
    // table return 0 at once, sparing a search that may cover the whole scrollback; the 65th
    // recounts. Calls that share a slot have returned above and use up none of these.
    if (slots.textSizeBackoff > 0) {
      --slots.textSizeBackoff;
      return 0;
    }
    const uint16_t before = activeMask(slots);
    recountTextSizeSlots(slots, sources);
    if (activeMask(slots) == before) {
      slots.textSizeBackoff = kTextSizeBackoff;
      return 0;
    }
    // The recount only clears flags, so no new match can appear; this scan is needed to set
    // firstFree.
    if (const int shared = scan()) return shared;
  }
  slots.textSizeSpecs[firstFree] = spec;
  slots.textSizeActive[firstFree] = 1;
  return firstFree + 1;
}

uint16_t slotsToFlatten(const TextSizeSlots& slots, bool sizedTextEnabled, bool sizedStringsEnabled) {
  if (sizedTextEnabled && sizedStringsEnabled) return 0;
  if (!sizedTextEnabled && !sizedStringsEnabled) return kAllTextSizeSlots;
  uint16_t mask = 0;
  for (int i = 0; i < kTextSizeSlots; ++i) {
    const TextSizeSpec& spec = slots.textSizeSpecs[i];
    const bool inactive = !slots.textSizeActive[i];
    // With only sized text enabled, string slots are selected; with only strings enabled, slots
    // without p and strings with s above 1 are. So p = 1, s = 2 is selected either way, but p = 1,
    // s = 1 only when strings are off.
    const bool selected = sizedTextEnabled ? (inactive || spec.p) : (inactive || !spec.p || spec.s > 1);
    if (selected) mask = static_cast<uint16_t>(mask | (1u << i));
  }
  return mask;
}

// Check the return value before using firstOut and lastOut: both are 0 when nothing changed.
// Otherwise they are inclusive and may enclose unchanged cells.
bool clearSizedCells(Cell* cells, size_t count, const Cell& eraseCell, size_t* firstOut, size_t* lastOut,
                     uint16_t slotMask, const TextSizeSlots& slots) {
  bool changed = false;
  size_t first = 0;
  size_t last = 0;
  for (size_t i = 0; i < count; ++i) {
    Cell& cell = cells[i];
    const int s = cell.textSizeSlot();
    if (!s || !(slotMask & slotBit(s))) continue;
    Cell flat = cell;
    // Tails and the leads of lower rows would repeat the character, so they become eraseCell. A
    // block 4 wide and 2 high ends as one character and seven blanks.
    if ((cell.flags & CellFlag::WideTail) || ((cell.flags & CellFlag::WideLead) && cell.sizedRow() != 0)) {
      flat = eraseCell;
    } else {
      flat.flags = static_cast<uint16_t>(flat.flags & ~(CellFlag::WideLead | CellFlag::WideTail));
      flat.setTextSizeSlot(0);
      flat.fontBits = static_cast<uint8_t>(flat.fontBits & ~CellBits::SizedRowMask);
      // s still holds the old slot although flat's field is already 0, so the string test works
      // here. Without its slot the cell must not keep a string id.
      if (slots.isStringSlot(s)) flat.setExtraId(0);
    }
    if (flat == cell) continue;
    cell = flat;
    if (!changed) first = i;
    last = i;
    changed = true;
  }
  if (firstOut) *firstOut = first;
  if (lastOut) *lastOut = last;
  return changed;
}

void flattenSizedTextOnScreens(Grid& grid, const TextSizeSlots& slots, uint16_t slotMask, const Cell& eraseCell) {
  if (!grid.hasStorage() || slotMask == 0) return;
  const Cell erase = eraseCell;
  // Holds one row, so grid.columns must not exceed 1024. Rows are flattened here and written back
  // through putCellsIn, not changed in place.
  Cell copy[1024];
  for (int b = 0; b < 2; ++b) {
    for (int32_t r = 0; r < grid.rows; ++r) {
      if (grid.rowEntries[b][grid.physicalRow(b, r)].compact) continue;
      const Cell* cells = grid.rowCells(b, r);
      // A read-only pass first, so that rows without a selected slot are neither copied nor
      // written.
      if (!cells || !namesSelectedSlot(cells, grid.columns, slotMask)) continue;
      std::copy(cells, cells + grid.columns, copy);
      size_t first = 0;
      size_t last = 0;
      if (!clearSizedCells(copy, static_cast<size_t>(grid.columns), erase, &first, &last, slotMask, slots)) continue;
      // last is inclusive: changes in columns 3 to 8 write 6 cells starting at column 3.
      grid.putCellsIn(b, r, static_cast<int32_t>(first), copy + first, static_cast<int32_t>(last - first + 1));
    }
  }
}

// Sets the flag but does not clear it when no string cell is found. Rows outside the grid or the
// terminal's height are ignored.
void markSizedRow(Grid& grid, const TextSizeSlots& slots, int buffer, int32_t row, int32_t terminalRows) {
  if (row < 0 || row >= std::min(terminalRows, grid.rows)) return;
  const Cell* cells = grid.rowCells(buffer, row);
  if (!cells) return;
  for (int32_t i = 0; i < grid.columns; ++i) {
    if (slots.isStringSlot(cells[i].textSizeSlot())) {
      grid.rowMeta(buffer, row)->rowFlags |= RowFlag::HasSized;
      return;
    }
  }
}

// Tails give 0, so a string is reported through the first cell of its run alone.
int cellTextSizeState(const TextSizeSlots* slots, const Cell& cell) {
  if (!slots || (cell.flags & CellFlag::WideTail)) return 0;
  return slots->isStringSlot(cell.textSizeSlot()) ? 1 : 0;
}

int32_t plainTextColumns(const uint32_t* codePoints, int64_t count, int32_t ambiguousWidth) {
  int64_t columns = 0;
  for (int64_t k = 0; k < count; ++k) {
    const uint32_t cp = codePoints[k];
    if (cp <= 0xA0) {
      ++columns;
      continue;
    }
    // The ambiguous class is tested before masking because its width comes from the caller; the
    // other classes hold theirs in the low two bits.
    const uint8_t width = charWidthClass(cp);
    columns += width == kWidthAmbiguous ? ambiguousWidth : (width & 3);
  }
  // Clamped while still 64-bit, so a huge sum cannot wrap when narrowed. An empty text gives 1.
  return static_cast<int32_t>(std::clamp<int64_t>(columns, 1, 1024));
}

// The span points at the table's own code points and must not outlive that entry. An id without an
// entry gives an empty span.
CodePointSpan cellExtraText(const TextSizeSlots* slots, const CodepointStringTable& strings, const Cell& cell) {
  if (!cellTextSizeState(slots, cell)) return CodePointSpan{};
  const CodepointString* entry = strings.find(cell.extraId());
  if (!entry || !entry->codePoints) return CodePointSpan{};
  return CodePointSpan{entry->codePoints, entry->count};
}

// Each refusal comes before the first write, so written = 0 means grid and cursor are unchanged.
// slot is one less than what assignTextSizeSlot returns; its 0 for failure thus becomes -1 and is
// refused.
SizedTextWrite writeSizedText(Grid& grid, SizedTextCursor& cursor, const SizedTextBounds& bounds, const Cell& pen,
                              uint16_t currentLinkId, const SizedCharacter& character, const TextSizeSpec& spec,
                              int slot) {
  SizedTextWrite result;
  if (!grid.hasStorage() || spec.s == 0 || slot < 0 || slot >= kTextSizeSlots) return result;
  const uint32_t cp = character.codePoint;
  int32_t unit = spec.w;
  // With w = 0, a character 2 cells wide and s = 3, the unit is 2 and the block 6 columns by 3
  // rows.
  if (unit == 0) unit = cp < 0xA1 ? 1 : std::max(character.characterWidth, 1);
  const int32_t width = unit * spec.s;
  const int32_t height = spec.s;

  int32_t left = 0;
  int32_t right = grid.columns - 1;
  if (bounds.leftRightMarginMode && !(bounds.leftMargin <= 0 && bounds.rightMargin >= grid.columns - 1)) {
    left = std::max(bounds.leftMargin, 0);
    right = std::min(bounds.rightMargin, grid.columns - 1);
  }
  if (right - left + 1 < width) return result;

  int32_t column = std::max(left, cursor.column);
  int32_t row = cursor.row;
  // With right = 79, width 6 and the cursor at column 76, the block would end at 81. Autowrap
  // moves it to the left edge of the next row; otherwise it is pushed back to columns 74..79.
  if (column + width - 1 > right || cursor.wrapPending) {
    if (bounds.autowrap) {
      column = left;
      row = cursor.row + 1;
    } else {
      column = right - width + 1;
    }
  }
  // The limit follows the cursor's row before wrapping, so a wrap from the bottom margin is
  // refused instead of landing below the region.
  const bool insideRegion = cursor.row >= bounds.topMargin && cursor.row <= bounds.bottomMargin;
  const int32_t bottom = insideRegion ? std::min(bounds.bottomMargin, grid.rows - 1) : grid.rows - 1;
  if (row < 0 || row + height - 1 > bottom) return result;  // sized text never scrolls

  const Cell erase = penEraseCell(pen);
  Cell rendition = pen;
  if (cp > 0x2319 && character.emojiPresentation) {
    rendition.flags |= CellFlag::EmojiPresentation;
  } else {
    rendition.flags = static_cast<uint16_t>(rendition.flags & ~CellFlag::EmojiPresentation);
  }
  rendition.linkId = currentLinkId;
  // A width of 1 means unit and s are both 1, so a single cell without lead or tail flags is
  // enough. combining and extraRef are zeroed so that nothing of the pen's is attached to the
  // character.
  if (width == 1) {
    Cell cell = rendition;
    cell.codePoint = cp;
    cell.flags = static_cast<uint16_t>(cell.flags & ~(CellFlag::WideLead | CellFlag::WideTail));
    cell.setTextSizeSlot(slot + 1);
    cell.fontBits = static_cast<uint8_t>(cell.fontBits & ~CellBits::SizedRowMask);
    cell.combining = 0;
    cell.extraRef = 0;
    grid.prepareSpan(row, column, column, erase);
    grid.setCell(row, column, cell);
  } else {
    grid.putSizedCells(row, column, width, height, cp, rendition, slot, erase, currentLinkId);
  }
  cursor.row = row;
  // With right = 79 and width 6, a block at column 74 leaves the cursor at 79 with a wrap pending;
  // one at 73 also leaves it at 79, but with that cell still free. The row stays the block's top
  // row.
  cursor.column = std::min(column + width, right);
  cursor.wrapPending = column + width > right;
  result.written = 1;
  result.row = row;
  result.column = column;
  result.width = width;
  result.height = height;
  return result;
}

bool changedSizedStrings(const CodepointStringTable& current, const CodepointStringTable& restored,
                         SizedStringIdSet& changed) {
  bool any = false;
  // Ids start at 1: id n is entries[n - 1] and bit n of changed. Bits are only added, so the
  // caller passes an empty set.
  for (uint64_t id = 1; id <= current.count; ++id) {
    const CodepointString& mine = current.entries[id - 1];
    if (mine.count == 0) continue;
    const CodepointString* theirs = restored.find(static_cast<uint16_t>(id));
    // Counts are compared first, which keeps memcmp inside both strings.
    if (theirs && theirs->count == mine.count &&
        std::memcmp(theirs->codePoints, mine.codePoints, sizeof(uint32_t) * mine.count) == 0) {
      continue;
    }
    changed.set(id);
    any = true;
  }
  return any;
}

bool flattenChangedStringRuns(Cell* cells, size_t count, const TextSizeSlots& slots, const SizedStringIdSet& changed) {
  bool any = false;
  for (size_t i = 0; i < count; ++i) {
    const Cell& cell = cells[i];
    if ((cell.flags & CellFlag::WideTail) || !slots.isStringSlot(cell.textSizeSlot()) || !changed.test(cell.extraId())) {
      continue;
    }
    size_t end = i + 1;
    while (end < count && (cells[end].flags & CellFlag::WideTail)) ++end;
    size_t first = 0;
    size_t last = 0;
    // Lead and tails go in together so that no tail outlives its lead. The id test has already
    // chosen the run, hence the mask of all slots.
    any |= clearSizedCells(cells + i, end - i, defaultBlankCell, &first, &last, kAllTextSizeSlots, slots);
    // For a run in cells 5..7, end is 8; i becomes 7 and the loop steps on to 8.
    i = end - 1;
  }
  return any;
}

}  // namespace talvenrik
