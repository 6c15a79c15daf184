/*
 * Keeps logical lines findable while the scrollback renumbers them and rows scroll. HistoryView
 * joins the scrollback and one screen under a single index, oldest line first; its counts are
 * copied when it is made, so the methods build a new one for each operation. HistoryArchive turns
 * absolute line numbers into stable ones through a map of pairs sorted by from, and holds one list
 * of tracked lines per screen. Lines must be registered before syncArchive runs, because that call
 * gives the numbers from the anchor upwards new stable values. Scrolling and touching then move,
 * mark or remove the tracked entries.
 */
#include "terminal/history/history_archive.h"

#include <algorithm>
#include <bitset>
#include <cstring>
#include <new>
#include <vector>

namespace talvenrik {

namespace {

// Set in the ids archiveMarginRows makes for segments; untranslate refuses such ids.
constexpr uint64_t kTopBit = uint64_t{1} << 63;

uint64_t firstAddressableOf(const Scrollback& sb) {
  if (sb.lineCount <= 0) return sb.nextAbsoluteLine;
  // The oldest line is the rest of a logical line whose start is gone, so its number cannot be
  // asked for. The cap matters when that line is still open: with first and next both 10 the
  // answer is 10, not 11.
  if (sb.headContinues) return std::min(sb.firstAbsoluteLine + 1, sb.nextAbsoluteLine);
  return sb.firstAbsoluteLine;
}

uint64_t terminalFirstLine(const HistorySources& sources) {
  return sources.firstAbsoluteLine ? *sources.firstAbsoluteLine : 0;
}

// The number the next logical line gets: the scrollback's, or the terminal's
// first line while it has none.
uint64_t anchorOf(const HistorySources& sources) {
  return sources.scrollback ? sources.scrollback->nextAbsoluteLine : terminalFirstLine(sources);
}

}  // namespace

// ---------------------------------------------------------------------------
// HistoryView

HistoryView HistoryView::of(const HistorySources& sources, int screen) {
  HistoryView view;
  view.grid = sources.grid;
  view.screen = screen & 1;
  // Only screen 0 has a scrollback. For screen 1 the view consists of grid rows alone.
  view.scrollback = view.screen == 0 ? sources.scrollback : nullptr;
  // Without a grid there are zero rows, so the index never reaches the code that reads the grid.
  view.rows = sources.grid ? std::clamp(sources.rows, 0, sources.grid->rows) : 0;
  // At least 1, so that columns - 1 in locateCellOffset is a valid column.
  view.columns = std::max(sources.columns, 1);
  if (view.scrollback && view.scrollback->lines) {
    view.scrollbackLines = view.scrollback->lineCount;
    view.oldestPosition = view.scrollback->oldestPhysical();
  }
  view.firstAbsoluteLine = terminalFirstLine(sources);
  return view;
}

// Tells whether line i runs on into line i + 1. An index outside the view gives false, so callers
// may ask about a neighbour without checking the range first.
bool HistoryView::lineWrapped(int64_t i) const {
  if (i < 0) return false;
  if (i < scrollbackLines) return scrollback->ringLine(static_cast<int32_t>(i)).wrapped != 0;
  const int64_t row = i - scrollbackLines;
  if (row >= rows || !grid) return false;
  return (grid->rowMeta(screen, static_cast<int32_t>(row))->rowFlags & RowFlag::Wrapped) != 0;
}

bool HistoryView::startsLogicalLine(int64_t i) const {
  if (i <= 0) return !scrollback || !scrollback->headContinues;
  if (i >= lineCount()) return true;
  return !lineWrapped(i - 1);
}

// Finds where the logical line begins that leaves the scrollback open and runs on to the screen,
// or -1 if the last scrollback line ends its line. With ten lines of which 7, 8 and 9 are wrapped
// and 6 is not, the result is 7.
int64_t HistoryView::trailingLineStart() const {
  if (!scrollback || scrollbackLines <= 0 || !lineWrapped(scrollbackLines - 1)) return -1;
  int64_t start = scrollbackLines - 1;
  while (start > 0 && lineWrapped(start - 1)) --start;
  return start;
}

AbsoluteLookup HistoryView::absoluteOfLine(int64_t i) const {
  if (i < 0 || i >= lineCount()) return {};
  if (i >= scrollbackLines) {
    uint64_t number = scrollback ? scrollback->nextAbsoluteLine : firstAbsoluteLine;
    for (int64_t k = scrollbackLines; k < i; ++k) number += !lineWrapped(k);
    return {number, true};
  }
  Scrollback& sb = *scrollback;
  int64_t start = i;
  while (start > 0 && lineWrapped(start - 1)) --start;
  // The line's beginning has dropped out of the scrollback, so it has no number that can be given
  // out.
  if (start == 0 && sb.headContinues) return {};
  const uint64_t physical = oldestPosition + static_cast<uint64_t>(i);
  const uint64_t slotLine = physical / kScrollbackIndexStride * kScrollbackIndexStride;
  int64_t walk = 0;
  uint64_t number = sb.firstAbsoluteLine;
  if (slotLine >= oldestPosition && sb.indexSlots > 0) {
    walk = static_cast<int64_t>(slotLine - oldestPosition);
    number = sb.lineIndex[(slotLine / kScrollbackIndexStride) % sb.indexSlots];
  }
  // Each line that ends its logical line raises the number by one.
  for (; walk < i; ++walk) number += !lineWrapped(walk);
  // The caller reads the whole logical line; bring its earlier parts back
  // from compacted blocks.
  for (int64_t k = start; k < i; ++k) {
    const ScrollbackLine& line = sb.ringLine(static_cast<int32_t>(k));
    if (!line.cells && line.cellCount > 0) sb.ensureLineDecoded(static_cast<int32_t>(k));
  }
  return {number, true};
}

// Numbers below nextAbsoluteLine are looked up in the scrollback, the rest by walking the screen.
// The result is the index of the first physical line, or -1 for a number that has dropped out or
// is not reached.
int64_t HistoryView::lineOfAbsolute(uint64_t n) const {
  if (scrollback) {
    if (n < firstAddressableOf(*scrollback)) return -1;
    if (n < scrollback->nextAbsoluteLine) {
      const LineSpan span = scrollback->indexOfAbsoluteLine(n);
      return span.found() ? span.index : -1;
    }
  } else if (n < firstAbsoluteLine) {
    return -1;
  }
  const uint64_t base = scrollback ? scrollback->nextAbsoluteLine : firstAbsoluteLine;
  const int64_t trailing = trailingLineStart();
  // The open line carries the next number but begins in the scrollback, so the walk over the
  // screen rows below would miss its start.
  if (n == base && trailing >= 0) return trailing;
  uint64_t number = base;
  for (int64_t i = scrollbackLines; i < lineCount() && number <= n; ++i) {
    // A wrapped continuation row carries the same number, so the row must also be the start of its
    // line.
    if (number == n && startsLogicalLine(i)) return i;
    number += !lineWrapped(i);
  }
  return -1;
}

// Copies the cells of one line without its trailing blanks and returns their count, -1 for an
// index outside the view, or 0 if the scrollback line has no cells to give. The caller's buffer
// must hold kScrollbackLineCells cells.
int32_t HistoryView::lineCells(int64_t i, Cell* out) const {
  if (i < 0 || i >= lineCount()) return -1;
  int32_t n = 0;
  if (i < scrollbackLines) {
    const ScrollbackLine* line = scrollback->lineAt(static_cast<int32_t>(i));
    if (line == nullptr || line->cells == nullptr) return 0;
    n = std::min(line->cellCount, kScrollbackLineCells);
    std::copy(line->cells, line->cells + n, out);
  } else {
    const auto row = static_cast<int32_t>(i - scrollbackLines);
    const GridRow* entry = grid->rowEntry(screen, row);
    n = entry != nullptr ? std::clamp(entry->usedColumns, 0, std::min(columns, kScrollbackLineCells)) : 0;
    if (n > 0) {
      // The row is copied whole into a local buffer first, so that out receives just the n used
      // cells.
      Cell whole[kScrollbackLineCells];
      grid->copyRowOutOf(screen, row, whole);
      std::copy(whole, whole + n, out);
    }
  }
  while (n > 0 && isRewrapBlank(out[n - 1])) --n;
  return n;
}

// Finds the cell that lies after offset non-blank cells, counted from the line start across its
// wrapped rows. Blanks are not counted but can be the answer: in "ab  c" offset 2 gives column 2,
// the first blank. Past the end, the place after the last non-blank cell is returned, kept within
// the columns.
HistoryView::CellLocation HistoryView::locateCellOffset(int64_t start, uint64_t offset) const {
  Cell cells[kScrollbackLineCells];
  uint64_t seen = 0;
  CellLocation last;
  for (int64_t line = start; line < lineCount(); ++line) {
    const int32_t n = lineCells(line, cells);
    int32_t after = 0;
    for (int32_t x = 0; x < n; ++x) {
      if (seen == offset) return {line, std::min(x, columns - 1)};
      if (!isRewrapBlank(cells[x])) {
        ++seen;
        after = x + 1;
      }
    }
    last = {line, std::min(after, columns - 1)};
    if (!lineWrapped(line)) break;
  }
  return last;
}

// ---------------------------------------------------------------------------
// Number map

bool HistoryArchive::appendPair(NumberMapPair pair) {
  if (mapCount == mapCapacity) {
    const uint32_t grown = mapCapacity == 0 ? 4 : mapCapacity * 2;
    std::unique_ptr<NumberMapPair[]> storage(new (std::nothrow) NumberMapPair[grown]);
    if (!storage) return false;
    if (mapCount > 0) std::memcpy(storage.get(), map.get(), mapCount * sizeof(NumberMapPair));
    map = std::move(storage);
    mapCapacity = grown;
  }
  map[mapCount++] = pair;
  return true;
}

// Turns a stable number back into an absolute one, trying the newest pair first. With pairs {0, 0}
// and {100, 5}, stable 107 gives 102, while 103 gives nothing: the newer pair would need 98 and
// the older one ends before 100.
AbsoluteLookup HistoryArchive::untranslate(uint64_t stable) const {
  // No number is ever handed out with the top bit, with a map or without
  // one: such an id belongs to an entry made for a line that had no number.
  if ((stable & kTopBit) != 0) return {};
  if (mapCount == 0) return {stable, true};
  for (uint32_t i = mapCount; i-- > 0;) {
    // stable = n + offset, solved for n without leaving the numbers: a
    // stable number that no n of this pair reaches is not found here,
    // rather than wrapped onto some other line.
    const int64_t offset = map[i].offset;
    // The magnitude is taken in unsigned arithmetic, because negating the lowest int64_t would
    // overflow.
    const uint64_t distance = offset < 0 ? uint64_t{0} - static_cast<uint64_t>(offset) : static_cast<uint64_t>(offset);
    if (offset > 0 && stable < distance) continue;
    if (offset < 0 && stable > UINT64_MAX - distance) continue;
    const uint64_t n = offset < 0 ? stable + distance : stable - distance;
    // A pair is valid only up to the start of the next; the newest has no upper end.
    const bool below = i + 1 >= mapCount || n < map[i + 1].from;
    if (n >= map[i].from && below) return {n, true};
  }
  return {};
}

// Removes the line itself and not its segments, which carry the id in reference. pruneTrackedLines
// drops those once it finds no live line for them.
void HistoryArchive::dropTrackedLine(int listIndex, uint64_t id) {
  TrackedLineList& list = lists[listIndex & 1];
  uint32_t kept = 0;
  for (uint32_t i = 0; i < list.count; ++i) {
    const TrackedLine& entry = list.entries[i];
    if (entry.id != id || entry.reference != 0) list.entries[kept++] = entry;
  }
  list.count = kept;
}

// Makes sure the map has at least the pair that maps every number to itself. It fails only when
// that pair cannot be stored.
bool HistoryArchive::load() { return mapCount > 0 || appendPair({0, 0}); }

uint64_t HistoryArchive::translate(uint64_t n) const {
  if (mapCount == 0) return n & ~kTopBit;
  uint32_t low = 0;
  uint32_t high = mapCount;
  // The search ends with low as the count of pairs that start at or before n, so the pair in force
  // is low - 1.
  while (low < high) {
    const uint32_t mid = low + (high - low) / 2;
    if (map[mid].from <= n) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  const int64_t offset = map[low == 0 ? 0 : low - 1].offset;
  // A number that a negative offset would take below zero becomes 0: with offset -20, 15 gives 0
  // and 25 gives 5. Adding 1 before negating avoids overflow at the lowest int64_t.
  if (offset < 0 && static_cast<uint64_t>(-(offset + 1)) + 1 > n) return 0;
  return n + static_cast<uint64_t>(offset);
}

// Gives a stable number above those issued so far and above what the map yields for the highest
// numbers in use. syncArchive starts its new pair there, so that a line written later does not
// take over an old line's number.
uint64_t HistoryArchive::archiveBacklog(const HistorySources& sources) const {
  const Scrollback* sb = sources.scrollback;
  const uint64_t next = anchorOf(sources);
  const uint64_t highest = sb ? sb->highestAbsoluteLine : next;
  uint64_t backlog = highestIssued;
  auto consider = [&](uint64_t n) {
    if (mapCount == 0) {
      backlog = std::max(backlog, (n & ~kTopBit) + 1);
    } else if (n >= lowestMapped && n >= map[0].from) {
      backlog = std::max(backlog, translate(n) + 1);
    }
  };
  consider(std::max(next, highest));
  // next - 1 can still belong to an older pair with another offset, so it is looked at separately.
  if (next > 0) consider(next - 1);
  return backlog;
}

void HistoryArchive::syncArchive(const HistorySources& sources) {
  if (!load()) return;
  Scrollback* sb = sources.scrollback;
  if (sb && sources.grid && sb->lineCount > 0 && sb->ringLine(sb->lineCount - 1).wrapped) {
    // An open logical line continues onto the screen: its number is the anchor.
    const HistoryView view = HistoryView::of(sources, 0);
    const int64_t start = view.trailingLineStart();
    if (start >= 0 && !(start == 0 && sb->headContinues)) {
      // Registered before the map changes: the open line's number is the anchor, and the new pair
      // would give it a different stable number.
      registerHistoryLine(sources, sb->nextAbsoluteLine, view.positionOf(start));
    }
  }
  const uint64_t anchor = anchorOf(sources);
  // The offset takes the anchor to the first free stable number. With an identity map, anchor 40
  // and highest 60, the backlog is 61 and the offset 21, so 40 becomes 61. It can also be
  // negative.
  const int64_t offset = static_cast<int64_t>(archiveBacklog(sources) - anchor);
  while (mapCount > 1 && map[mapCount - 1].from >= anchor) --mapCount;
  // The one pair left covers only numbers that are being replaced, so it is overwritten and no
  // second pair is added.
  if (map[0].from >= anchor) {
    map[0] = {anchor, offset};
    return;
  }
  // Numbers below this can no longer be asked for. A pair goes only if the next one already starts
  // at or below it, so the pair covering needed stays.
  uint64_t needed = std::max(lowestMapped, terminalFirstLine(sources));
  if (sb) needed = std::max(needed, firstAddressableOf(*sb));
  uint32_t dropped = 0;
  while (mapCount - dropped >= 2 && map[dropped + 1].from <= needed) ++dropped;
  // With the map still full, the oldest pair is given up although its numbers are in reach.
  // Raising lowestMapped makes registerHistoryLine refuse them.
  if (mapCount - dropped >= kNumberMapLimit) {
    ++dropped;
    lowestMapped = map[dropped].from;
  }
  if (dropped > 0) {
    std::memmove(map.get(), map.get() + dropped, (mapCount - dropped) * sizeof(NumberMapPair));
    mapCount -= dropped;
  }
  if (!appendPair({anchor, offset})) lowestMapped = anchor;
}

// Moves the scrollback's numbering up to start at its highest number so far, without changing any
// stable number. It does nothing if the terminal's first line is already there.
void HistoryArchive::spillToArchive(const HistorySources& sources) {
  Scrollback* sb = sources.scrollback;
  if (!sb || !sources.firstAbsoluteLine) return;
  const uint64_t highest = sb->highestAbsoluteLine;
  if (highest <= *sources.firstAbsoluteLine) return;
  // Absolute numbers held by a reader no longer fit after this, and historyCounters reports the
  // epoch that shows it.
  if (sources.historyEpoch) ++*sources.historyEpoch;
  const uint64_t oldFirst = sb->firstAbsoluteLine;
  if (load() && highest >= oldFirst) {
    // Every pair moves up with the numbers, its offset down by as much, so
    // each old number keeps its stable number.
    uint32_t dropped = 0;
    while (mapCount - dropped >= 2 && map[dropped + 1].from <= oldFirst) ++dropped;
    if (dropped > 0) {
      std::memmove(map.get(), map.get() + dropped, (mapCount - dropped) * sizeof(NumberMapPair));
      mapCount -= dropped;
    }
    // The first pair may begin before the scrollback does; trimming it makes its shifted start
    // land exactly on highest.
    map[0].from = oldFirst;
    const uint64_t shift = highest - oldFirst;
    for (uint32_t i = 0; i < mapCount; ++i) {
      // For example, with first 10 and highest 50 the pair {10, 5} becomes {50, -35}: the line
      // that was 12 is now 52 and has stable number 17 both times.
      map[i].from += shift;
      map[i].offset -= static_cast<int64_t>(shift);
    }
    uint64_t lowest = highest + sb->headContinues;
    // A floor that lay above the old first line moves up by the same distance; otherwise numbers
    // without a valid mapping would be accepted again.
    if (lowestMapped > oldFirst) lowest = std::max(lowest, highest + (lowestMapped - oldFirst));
    lowestMapped = lowest;
  }
  *sources.firstAbsoluteLine = highest;
  sb->renumber(highest, 0);
  // Only now, since the anchor is read from the renumbered scrollback.
  syncArchive(sources);
}

// ---------------------------------------------------------------------------
// Tracked lines

void HistoryArchive::removeEntries(TrackedLineList& list, uint64_t evictedId) {
  uint32_t kept = 0;
  for (uint32_t i = 0; i < list.count; ++i) {
    const TrackedLine& entry = list.entries[i];
    const bool evicted =
        entry.kind == TrackedLineKind::Removed || (evictedId != 0 && entry.reference == evictedId);
    if (!evicted) list.entries[kept++] = entry;
  }
  list.count = kept;
}

void HistoryArchive::registerHistoryLine(const HistorySources& sources, uint64_t absolute, uint64_t position) {
  if (absolute < lowestMapped) return;
  const uint64_t stable = translate(absolute);
  // Raised even if the line is listed already or cannot be added, so that archiveBacklog still
  // starts past this number.
  highestIssued = std::max(highestIssued, stable + 1);
  const TrackedLineList& primary = lists[0];
  for (uint32_t i = 0; i < primary.count; ++i) {
    if (primary.entries[i].id == stable) return;
  }
  TrackedLine entry;
  entry.id = stable;
  entry.position = position;
  entry.kind = TrackedLineKind::Registered;
  addTrackedLine(sources, 0, entry);
}

// Appends an entry, making room first when the list is full. The entry is dropped without notice
// if no room can be made or memory runs out, so a caller that needs to know has to look at the end
// of the list.
void HistoryArchive::addTrackedLine(const HistorySources& sources, int listIndex, const TrackedLine& entry) {
  TrackedLineList& list = lists[listIndex & 1];
  if (list.count >= kTrackedLineLimit) pruneTrackedLines(sources, listIndex & 1);
  if (list.count >= kTrackedLineLimit) {
    // Evict the line that left the screen longest ago, with its segments.
    if ((listIndex & 1) != 0 || !sources.scrollback) return;
    const uint64_t physicalEnd = sources.scrollback->physicalEnd;
    int64_t chosen = -1;
    for (uint32_t i = 0; i < list.count; ++i) {
      const TrackedLine& candidate = list.entries[i];
      // Segments go with their line and lines still on the screen are not candidates.
      if (candidate.reference != 0 || candidate.position >= physicalEnd) continue;
      if (chosen < 0 || candidate.position < list.entries[chosen].position) chosen = i;
    }
    if (chosen < 0) return;
    // The id is read before the removal, which shifts the entries.
    const uint64_t evictedId = list.entries[chosen].id;
    list.entries[chosen].kind = TrackedLineKind::Removed;
    removeEntries(list, evictedId);
  }
  if (list.count == list.capacity) {
    const uint32_t grown = list.capacity == 0 ? 1 : list.capacity * 2;
    std::unique_ptr<TrackedLine[]> storage(new (std::nothrow) TrackedLine[grown]);
    if (!storage) return;
    for (uint32_t i = 0; i < list.count; ++i) storage[i] = list.entries[i];
    list.entries = std::move(storage);
    list.capacity = grown;
  }
  list.entries[list.count++] = entry;
}

void HistoryArchive::pruneTrackedLines(const HistorySources& sources, int screen) {
  TrackedLineList& list = lists[screen & 1];
  const HistoryView view = HistoryView::of(sources, screen);
  const uint64_t scrollbackEnd = view.positionOf(view.scrollbackLines);
  // The keep bits have a fixed size. Entries beyond it are not judged and stay.
  const uint32_t examined = std::min(list.count, kTrackedLineLimit);
  auto liveInView = [&](uint64_t id) {
    for (uint32_t i = 0; i < examined; ++i) {
      const TrackedLine& other = list.entries[i];
      if (other.id == id && other.kind != TrackedLineKind::Removed && view.inView(other.position)) return true;
    }
    return false;
  };
  std::bitset<kTrackedLineLimit> keep;
  for (uint32_t i = 0; i < examined; ++i) {
    const TrackedLine& entry = list.entries[i];
    bool stays = true;
    if (entry.reference != 0) {
      // A segment lives only as long as its line is listed and in view.
      stays = liveInView(entry.reference);
    } else if (entry.kind == TrackedLineKind::Removed || !view.inView(entry.position)) {
      // This applies to lines wholly in the scrollback that were never marked as changed. If the
      // map yields the same stable number for the position, the entry adds nothing; if not, it is
      // the only record of that number.
      stays = false;
    } else if (entry.kind == TrackedLineKind::Registered && view.screen == 0 && entry.position < scrollbackEnd &&
               entry.revision == 0) {
      // A number the map gives anyway needs no entry.
      const int64_t index = view.indexOf(entry.position);
      if (view.startsLogicalLine(index)) {
        const AbsoluteLookup absolute = view.absoluteOfLine(index);
        stays = !(absolute.found && translate(absolute.value) == entry.id);
      }
    }
    keep[i] = stays;
  }
  // Entries move only after all have been judged, because liveInView searches the same list.
  uint32_t kept = 0;
  for (uint32_t i = 0; i < list.count; ++i) {
    if (i >= examined || keep[i]) list.entries[kept++] = list.entries[i];
  }
  list.count = kept;
}

// Registers each logical line that starts before limit and has not fully entered the scrollback,
// so its present stable number is on record.
void HistoryArchive::trackLinesUpTo(const HistorySources& sources, uint64_t limit) {
  Scrollback* sb = sources.scrollback;
  if (!sb || sb->physicalEnd >= limit) return;
  const HistoryView view = HistoryView::of(sources, 0);
  const int64_t trailing = view.trailingLineStart();
  int64_t i = trailing >= 0 ? trailing : view.scrollbackLines;
  // A trailing line whose start has dropped out has no number to register.
  bool skip = trailing == 0 && sb->headContinues;
  // The open trailing line and the first screen row both start at the next number, so one start
  // value serves either case.
  uint64_t number = sb->nextAbsoluteLine;
  while (i < view.lineCount() && view.positionOf(i) < limit) {
    if (!skip) registerHistoryLine(sources, number, view.positionOf(i));
    skip = false;
    while (i + 1 < view.lineCount() && view.lineWrapped(i)) ++i;
    ++i;
    ++number;
  }
  // Last, because the new pair changes the stable numbers of the lines just registered.
  syncArchive(sources);
}

// Gives the screen rows a tracked entry covers. A line that began in the scrollback and is still
// open counts from row 0 with aboveScreen set; anything else above the screen is reported as not
// on it.
HistoryArchive::RowSpan HistoryArchive::rowSpanOf(const HistoryView& view, const TrackedLine& entry,
                                                  int64_t trailingStart) const {
  RowSpan span;
  if (entry.kind == TrackedLineKind::Removed || !view.inView(entry.position)) return span;
  const int64_t index = view.indexOf(entry.position);
  if (index >= view.scrollbackLines) {
    span.start = index - view.scrollbackLines;
  } else if (trailingStart >= 0 && index >= trailingStart) {
    span.start = 0;
    span.aboveScreen = true;
  } else {
    return span;
  }
  span.onScreen = true;
  span.end = span.start;
  // Lines extend over their wrapped rows; a segment stays on a single row.
  if (entry.reference == 0) {
    while (span.end + 1 < view.rows && view.lineWrapped(view.scrollbackLines + span.end)) ++span.end;
  }
  return span;
}

// Follows a scroll of rows top to bottom by n, upwards when n is positive. With rows 0 to 9 and n
// 2, an entry on row 5 moves to 3 and one on row 1 would land on -1, so it is removed.
void HistoryArchive::archiveRows(const HistorySources& sources, int32_t top, int32_t bottom, int32_t n) {
  const int screen = sources.activeScreen & 1;
  TrackedLineList& list = lists[screen];
  if (list.count == 0 || n == 0 || bottom < top) return;
  const HistoryView view = HistoryView::of(sources, screen);
  const int64_t trailing = view.trailingLineStart();
  bool sawRegistered = false;
  bool removed = false;
  for (uint32_t i = 0; i < list.count; ++i) {
    TrackedLine& entry = list.entries[i];
    const RowSpan span = rowSpanOf(view, entry, trailing);
    if (!span.onScreen) continue;
    // Noted before the entry may be marked Removed, since losing a registered line also calls for
    // new numbers.
    sawRegistered |= screen == 0 && entry.kind == TrackedLineKind::Registered;
    if (!span.aboveScreen && span.start >= top && span.start <= bottom) {
      const int64_t row = span.start - n;
      if (row < top || row > bottom) {
        entry.kind = TrackedLineKind::Removed;
        removed = true;
      } else {
        entry.position = view.positionOf(view.scrollbackLines + row);
        // The line's last rows lie below the region and did not move with it, so its content has
        // changed.
        if (span.end > bottom) entry.revision = list.takeRevision();
      }
    } else if (span.end >= top && span.start <= bottom) {
      // The line starts outside the region but reaches into it, so it stays where it is and only
      // counts as changed.
      entry.revision = list.takeRevision();
    }
  }
  // Removal waits for the end of the loop, which walks the list by index.
  if (removed) removeEntries(list, 0);
  if (sawRegistered) syncArchive(sources);
}

namespace {

// Cells of a row inside [left, right] that hold anything: a code point,
// flags, or a colour other than the default.
uint16_t countNonBlank(Grid* grid, int screen, int32_t row, int32_t left, int32_t right) {
  const RowCellsView cells = grid->rowCellsOf(static_cast<uint8_t>(screen), row);
  if (cells.cells == nullptr) return 0;
  uint32_t count = 0;
  for (int32_t column = left; column <= right && column < cells.count; ++column) {
    const Cell& cell = cells.cells[column];
    if (cell.codePoint != 0 || cell.flags != 0 || cell.foreground != ColorDefault ||
        cell.background != ColorDefault) {
      ++count;
    }
  }
  // The result has 16 bits, so larger counts stop at 65535.
  return static_cast<uint16_t>(std::min<uint32_t>(count, 0xFFFF));
}

}  // namespace

// Handles a scroll limited to columns left to right. Segments inside the margins move or go with
// their rows, and those partly inside get a new revision. The collected lines then each need a
// segment for exactly these columns, an overlapping one marked as changed, or a new one.
void HistoryArchive::archiveMarginRows(const HistorySources& sources, int32_t top, int32_t bottom, int32_t n,
                                       int32_t left, int32_t right) {
  const int screen = sources.activeScreen & 1;
  TrackedLineList& list = lists[screen];
  if (list.count == 0 || n == 0 || bottom < top || right < left || sources.grid == nullptr) return;
  const HistoryView view = HistoryView::of(sources, screen);
  // Runs once per wrap inside margins: every step here is constant per
  // entry, and the lines are matched with their segments through one sorted
  // table instead of a walk of the list per line. Entries above the screen
  // (in the scrollback or on its open trailing line) take no part, so the
  // trailing line is never looked for.
  marginLines.clear();
  bool removed = false;
  for (uint32_t i = 0; i < list.count; ++i) {
    TrackedLine& entry = list.entries[i];
    if (entry.kind == TrackedLineKind::Removed || !view.inView(entry.position)) continue;
    const int64_t index = view.indexOf(entry.position);
    if (index < view.scrollbackLines) continue;
    const int64_t start = index - view.scrollbackLines;
    if (entry.reference != 0) {
      const bool meets = entry.lastColumn >= left && entry.firstColumn <= right;
      if (!meets || start < top || start > bottom) continue;
      if (entry.firstColumn >= left && entry.lastColumn <= right) {
        const int64_t row = start - n;
        if (row < top || row > bottom) {
          entry.kind = TrackedLineKind::Removed;
          removed = true;
        } else {
          entry.position = view.positionOf(view.scrollbackLines + row);
        }
      } else {
        entry.revision = list.takeRevision();
      }
      continue;
    }
    // A line that goes on over wrapped rows is not split.
    if (start + 1 < view.rows && view.lineWrapped(index)) continue;
    if (!view.startsLogicalLine(index)) continue;
    marginLines.push_back({entry.id, entry.position, static_cast<int32_t>(start)});
  }
  if (removed) removeEntries(list, 0);
  if (marginLines.empty()) return;
  const auto first = static_cast<uint16_t>(left);
  const auto last = static_cast<uint16_t>(right);
  // The pointer leads into the sorted table and is no longer valid once survey rebuilds it.
  auto segmentsOf = [&](uint64_t id) -> MarginSegments* {
    const auto at = std::lower_bound(marginSegments.begin(), marginSegments.end(), id,
                                     [](const MarginSegments& s, uint64_t key) { return s.id < key; });
    return at != marginSegments.end() && at->id == id ? &*at : nullptr;
  };
  // What the list holds for each line, in list order: whether it has the
  // exact segment, its first overlapping one and its first one at all.
  auto survey = [&]() {
    marginSegments.clear();
    for (const MarginLine& line : marginLines) marginSegments.push_back({line.id, false, -1, -1});
    // The search above needs the table sorted by id, and a repeated id has to collapse into one
    // row.
    std::sort(marginSegments.begin(), marginSegments.end(),
              [](const MarginSegments& a, const MarginSegments& b) { return a.id < b.id; });
    marginSegments.erase(std::unique(marginSegments.begin(), marginSegments.end(),
                                     [](const MarginSegments& a, const MarginSegments& b) { return a.id == b.id; }),
                         marginSegments.end());
    for (uint32_t i = 0; i < list.count; ++i) {
      const TrackedLine& entry = list.entries[i];
      if (entry.kind == TrackedLineKind::Removed || entry.reference == 0) continue;
      MarginSegments* found = segmentsOf(entry.reference);
      if (found == nullptr) continue;
      if (found->any < 0) found->any = i;
      if (entry.firstColumn == first && entry.lastColumn == last) {
        found->exact = true;
      } else if (found->overlapping < 0 && entry.lastColumn >= first && entry.firstColumn <= last) {
        found->overlapping = i;
      }
    }
  };
  survey();
  for (const MarginLine& line : marginLines) {
    MarginSegments& known = *segmentsOf(line.id);
    if (known.exact) continue;
    // For margins 10 to 40, a segment 10 to 40 is exact and one 30 to 60 overlaps; one 50 to 60
    // does neither, so a new segment is made.
    if (known.overlapping >= 0) {
      list.entries[known.overlapping].revision = list.takeRevision();
      continue;
    }
    TrackedLine segment;
    segment.id = list.nextId++ | (uint64_t{1} << 63);
    segment.reference = line.id;
    segment.position = line.position;
    segment.firstColumn = first;
    segment.lastColumn = last;
    segment.nonBlankCells = countNonBlank(sources.grid, screen, line.row, left, right);
    segment.revision = list.takeRevision();
    // Below the limit an add only appends; at it the list is pruned and may
    // lose entries, so the table is taken again afterwards.
    const bool mayPrune = list.count >= kTrackedLineLimit;
    addTrackedLine(sources, screen, segment);
    // addTrackedLine reports nothing, so success is read from the last entry's id.
    const bool added = list.count != 0 && list.entries[list.count - 1].id == segment.id;
    if (mayPrune) {
      survey();
    } else if (added) {
      // Recording the new segment keeps a second line with the same id from adding it again.
      MarginSegments& now = *segmentsOf(line.id);
      now.exact = true;
      if (now.any < 0) now.any = list.count - 1;
    }
    if (added) continue;
    // Looked up anew, as known may point into the old table. When the segment could not be added,
    // a change is shown on one the line already has, if any.
    const int64_t any = segmentsOf(line.id)->any;
    if (any >= 0) list.entries[any].revision = list.takeRevision();
  }
}

// Marks tracked entries as changed if they cover a row from top to bottom, including lines that
// began above the screen.
void HistoryArchive::touchTrackedRows(const HistorySources& sources, int32_t top, int32_t bottom) {
  const int screen = sources.activeScreen & 1;
  TrackedLineList& list = lists[screen];
  if (list.count == 0) return;
  const HistoryView view = HistoryView::of(sources, screen);
  const int64_t trailing = view.trailingLineStart();
  for (uint32_t i = 0; i < list.count; ++i) {
    TrackedLine& entry = list.entries[i];
    const RowSpan span = rowSpanOf(view, entry, trailing);
    if (span.onScreen && span.end >= top && span.start <= bottom) entry.revision = list.takeRevision();
  }
}

void HistoryArchive::restoreArchive(const HistorySources& sources, int screen) {
  TrackedLineList& list = lists[screen & 1];
  const HistoryView view = HistoryView::of(sources, screen);
  const int64_t trailing = view.trailingLineStart();
  for (uint32_t i = 0; i < list.count; ++i) {
    TrackedLine& entry = list.entries[i];
    if (rowSpanOf(view, entry, trailing).onScreen) entry.revision = list.takeRevision();
  }
}

// Corrects the positions on screen 0 after the scrollback has changed from the recorded state.
// Entries in the old scrollback cannot be placed again and are removed; the others keep their
// distance from its end.
void HistoryArchive::shiftTrackedLines(const HistorySources& sources, const RecordedScrollback& recorded) {
  const Scrollback* sb = sources.scrollback;
  const uint64_t physicalEnd = sb ? sb->physicalEnd : 0;
  const uint64_t appended = sb ? sb->linesAppended : 0;
  const int32_t lineCount = sb ? sb->lineCount : 0;
  if (physicalEnd == recorded.physicalEnd && appended == recorded.linesAppended && lineCount == recorded.lineCount) {
    return;
  }
  TrackedLineList& list = lists[0];
  bool removed = false;
  for (uint32_t i = 0; i < list.count; ++i) {
    TrackedLine& entry = list.entries[i];
    if (entry.kind == TrackedLineKind::Removed) continue;
    if (entry.position < recorded.physicalEnd) {
      entry.kind = TrackedLineKind::Removed;
      removed = true;
    } else {
      // With an old end of 100 and a new one of 130, position 105 becomes 135. The check above
      // keeps the subtraction from going below zero.
      entry.position = entry.position - recorded.physicalEnd + physicalEnd;
    }
  }
  if (removed) removeEntries(list, 0);
}

HistoryCounters historyCounters(const HistorySources& sources) {
  HistoryCounters counters;
  counters.historyEpoch = sources.historyEpoch ? *sources.historyEpoch : 0;
  counters.firstAbsoluteLine = terminalFirstLine(sources);
  if (const Scrollback* sb = sources.scrollback) {
    counters.firstAddressable = firstAddressableOf(*sb);
    counters.nextAbsolute = sb->nextAbsoluteLine;
  } else {
    // Without a scrollback the first and next numbers are equal, so the range of stored lines is
    // empty.
    counters.firstAddressable = counters.firstAbsoluteLine;
    counters.nextAbsolute = counters.firstAbsoluteLine;
  }
  return counters;
}

}  // namespace talvenrik
