// Tracked history lines and the prompt mark across a resize. Clients hold
// lines by stable number and the shell integration by view line; a rewrap
// changes which line holds which text, so both are carried by logical line
// and by a count of non-blank cells, never by row number.

#include <algorithm>
#include <memory>
#include <new>

#include "terminal/resize/reflow.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

constexpr uint64_t kTopBit = uint64_t{1} << 63;

// The primary screen as the grid holds it now (during a rewrap the grid
// already has the new size while the terminal's members have the old one).
HistorySources primarySources(Terminal& t, uint64_t& epoch) {
  const int32_t rows = t.grid ? t.grid->rows : t.rows;
  const int32_t columns = t.grid ? t.grid->columns : t.columns;
  return HistorySources{t.grid.get(), t.scrollback.get(), rows, columns, 0, &t.firstAbsoluteLine, &epoch};
}

// The first view line of the logical line holding line i, or -1 when its
// start has dropped out of the scrollback.
int64_t logicalStart(const HistoryView& view, int64_t i) {
  while (i > 0 && view.lineWrapped(i - 1)) --i;
  if (i == 0 && view.scrollback && view.scrollback->headContinues) return -1;
  return i;
}

// Non-blank cells of view lines [from, to).
uint64_t nonBlankCells(const HistoryView& view, int64_t from, int64_t to) {
  Cell cells[kScrollbackLineCells];
  uint64_t count = 0;
  for (int64_t line = from; line < to; ++line) {
    const int32_t n = view.lineCells(line, cells);
    for (int32_t x = 0; x < n; ++x) count += isRewrapBlank(cells[x]) ? 0 : 1;
  }
  return count;
}

}  // namespace

void Terminal::captureTrackedLines(TrackedLineCapture& capture) {
  capture = TrackedLineCapture{};
  if (!historyArchive) return;
  capture.archive = true;
  uint64_t epoch = historyEpoch;
  const HistorySources sources = primarySources(*this, epoch);
  const HistoryView view = HistoryView::of(sources, 0);
  TrackedLineList& list = historyArchive->lists[0];
  capture.nextAbsolute = scrollback ? scrollback->nextAbsoluteLine : firstAbsoluteLine;
  capture.physicalEnd = scrollback ? scrollback->physicalEnd : 0;
  capture.newestOpen = scrollback && scrollback->lineCount > 0 && scrollback->ringLine(scrollback->lineCount - 1).wrapped;

  // Column spans recorded against a line mean nothing once its text moves.
  for (uint32_t i = 0; i < list.count; ++i) {
    const uint64_t referred = list.entries[i].reference;
    if (referred == 0) continue;
    for (uint32_t j = 0; j < list.count; ++j) {
      TrackedLine& line = list.entries[j];
      if (line.reference == 0 && line.id == referred && line.kind != TrackedLineKind::Removed) {
        line.revision = list.takeRevision();
      }
    }
  }
  for (uint32_t i = 0; i < list.count; ++i) {
    if (list.entries[i].reference != 0) list.entries[i].kind = TrackedLineKind::Removed;
  }
  capture.items.reserve(list.count);
  if (capture.items.capacity() < list.count) {
    for (uint32_t i = 0; i < list.count; ++i) list.entries[i].kind = TrackedLineKind::Removed;
    return;
  }
  for (uint32_t i = 0; i < list.count; ++i) {
    TrackedLine& entry = list.entries[i];
    if (entry.kind == TrackedLineKind::Removed) continue;
    if (!view.inView(entry.position)) {
      entry.kind = TrackedLineKind::Removed;
      continue;
    }
    const int64_t line = view.indexOf(entry.position);
    const int64_t start = logicalStart(view, line);
    const AbsoluteLookup absolute = start >= 0 ? view.absoluteOfLine(start) : AbsoluteLookup{};
    const uint64_t offset = absolute.found ? entry.field + nonBlankCells(view, start, line) : 0;
    if (!absolute.found || offset > 0xFFFFFFFFu) {
      entry.kind = TrackedLineKind::Removed;
      continue;
    }
    capture.items.push_back({i, absolute.value, offset});
  }
}

void Terminal::placeTrackedLines(const TrackedLineCapture& capture) {
  if (!capture.archive || !historyArchive) return;
  uint64_t epoch = historyEpoch;
  const HistorySources sources = primarySources(*this, epoch);
  const HistoryView view = HistoryView::of(sources, 0);
  TrackedLineList& list = historyArchive->lists[0];
  for (const TrackedLineItem& item : capture.items) {
    if (item.entry >= list.count) break;
    TrackedLine& entry = list.entries[item.entry];
    if (entry.kind == TrackedLineKind::Removed) continue;
    const int64_t line = view.lineOfAbsolute(item.absolute);
    if (line < 0) {
      entry.kind = TrackedLineKind::Removed;
      continue;
    }
    entry.position = view.positionOf(line);
    entry.field = static_cast<uint32_t>(item.offset);
  }
  // Logical lines that left the scrollback for the screen are registered
  // again under their numbers.
  const uint64_t from = scrollback ? scrollback->nextAbsoluteLine : firstAbsoluteLine;
  const uint64_t to = capture.nextAbsolute + (capture.newestOpen ? 1 : 0);
  bool registered = false;
  const int64_t trailing = view.trailingLineStart();
  for (uint64_t n = from; n < to && n - from <= static_cast<uint64_t>(view.rows) + 1; ++n) {
    const int64_t line = view.lineOfAbsolute(n);
    if (line < 0 || (line < view.scrollbackLines && line != trailing)) continue;
    historyArchive->registerHistoryLine(sources, n, view.positionOf(line));
    registered = true;
  }
  if (registered) historyArchive->syncArchive(sources);
  historyEpoch = static_cast<uint32_t>(epoch);
}

void Terminal::dropTrackedLinesBeyondScreen() {
  const uint64_t oldest = scrollback ? scrollback->oldestPhysical() : 0;
  const uint64_t limit = oldest + static_cast<uint64_t>(scrollbackCount) + (grid ? static_cast<uint64_t>(rows) : 0);
  TrackedLineList& primary = historyArchive->lists[0];
  for (uint32_t i = 0; i < primary.count; ++i) {
    if (primary.entries[i].position >= limit) primary.entries[i].kind = TrackedLineKind::Removed;
  }
  TrackedLineList& alternate = historyArchive->lists[1];
  for (uint32_t i = 0; i < alternate.count; ++i) {
    if (alternate.entries[i].position >= static_cast<uint64_t>(rows)) {
      alternate.entries[i].kind = TrackedLineKind::Removed;
    }
  }
}

PromptMarkTie Terminal::tiePromptMark() {
  PromptMarkTie tie;
  uint64_t epoch = historyEpoch;
  const HistorySources sources = primarySources(*this, epoch);
  const HistoryView view = HistoryView::of(sources, 0);
  const int64_t mark = promptMarkRow;
  if (mark >= view.lineCount()) return tie;
  const int64_t start = logicalStart(view, mark);
  if (start < 0) return tie;
  const uint64_t count = nonBlankCells(view, start, mark);
  if (count > 0xFFFFFFFFu) return tie;
  if (!historyArchive) historyArchive.reset(new (std::nothrow) HistoryArchive);
  if (!historyArchive || !historyArchive->load()) return tie;
  HistoryArchive& archive = *historyArchive;
  TrackedLineList& list = archive.lists[0];
  const uint64_t position = view.positionOf(start);

  if (start < view.scrollbackLines) {
    const AbsoluteLookup absolute = view.absoluteOfLine(start);
    if (absolute.found && absolute.value >= archive.lowestMapped) {
      const uint64_t stable = archive.translate(absolute.value);
      bool elsewhere = false;
      for (uint32_t i = 0; i < list.count; ++i) {
        const TrackedLine& e = list.entries[i];
        elsewhere |= e.id == stable && e.kind != TrackedLineKind::Removed && e.position != position;
      }
      if (!elsewhere) {
        archive.highestIssued = std::max(archive.highestIssued, stable + 1);
        tie = PromptMarkTie{true, stable, static_cast<uint32_t>(count), false};
        return tie;
      }
    }
  }
  for (uint32_t i = 0; i < list.count; ++i) {
    const TrackedLine& e = list.entries[i];
    if (e.position == position && e.reference == 0 && e.field == 0 && e.kind != TrackedLineKind::Removed) {
      return PromptMarkTie{true, e.id, static_cast<uint32_t>(count), false};
    }
  }
  TrackedLine entry;
  entry.id = list.nextId | kTopBit;
  entry.position = position;
  entry.firstColumn = 0;
  entry.lastColumn = 0xFFFF;
  const uint32_t before = list.count;
  archive.addTrackedLine(sources, 0, entry);
  if (list.count == before && (list.count == 0 || list.entries[list.count - 1].id != entry.id)) return tie;
  ++list.nextId;
  historyEpoch = static_cast<uint32_t>(epoch);
  return PromptMarkTie{true, entry.id, static_cast<uint32_t>(count), true};
}

int32_t Terminal::placePromptMark(const PromptMarkTie& tie) {
  if (!historyArchive) return -1;
  uint64_t epoch = historyEpoch;
  const HistorySources sources = primarySources(*this, epoch);
  const HistoryView view = HistoryView::of(sources, 0);
  HistoryArchive& archive = *historyArchive;
  const int list = activeBuffer & 1;
  int64_t line = -1;
  const TrackedLineList& entries = archive.lists[list];
  for (uint32_t i = 0; i < entries.count && line < 0; ++i) {
    const TrackedLine& e = entries.entries[i];
    if (e.id == tie.stable && e.reference == 0 && e.kind != TrackedLineKind::Removed && view.inView(e.position)) {
      line = view.indexOf(e.position);
    }
  }
  if (line < 0) {
    // The line may also have come back onto the screen from the scrollback
    // (a taller screen), where its number still finds it.
    const AbsoluteLookup absolute = archive.untranslate(tie.stable);
    if (absolute.found) {
      const int64_t found = view.lineOfAbsolute(absolute.value);
      if (found >= 0 && view.startsLogicalLine(found)) line = found;
    }
  }
  // The entry made only to carry the mark would otherwise stay, one more
  // after every resize, until the list evicts lines clients registered.
  if (tie.added) archive.dropTrackedLine(0, tie.stable);
  if (line < 0) return -1;
  const HistoryView::CellLocation at = view.locateCellOffset(line, tie.count);
  if (at.line < 0 || at.line > INT32_MAX) return -1;
  return static_cast<int32_t>(at.line);
}

}  // namespace talvenrik
