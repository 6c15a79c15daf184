#pragma once

// Stable history numbers across renumbering of the scrollback, and the lines
// clients track per screen. The scrollback's absolute numbers restart when
// the history is cleared or rebuilt; the number map turns them into stable
// numbers that never go backwards, and tracked lines remember the stable
// number, position and revision of each line a client may hold.

#include <cstdint>
#include <memory>
#include <vector>

#include "terminal/screen/grid.h"
#include "terminal/history/scrollback.h"

namespace talvenrik {

inline constexpr uint32_t kTrackedLineLimit = 2048;
inline constexpr uint32_t kNumberMapLimit = 1024;

struct TrackedLineKind {
  static constexpr uint8_t Other = 0;
  static constexpr uint8_t Registered = 1;
  static constexpr uint8_t Removed = 2;
};

struct TrackedLine {
  uint64_t id = 0;        // stable number of a line entry; segments: next id | top bit
  uint64_t position = 0;  // scrollback physical number, extended over the screen
  uint32_t field = 0;     // carried for the state records
  uint32_t revision = 0;  // 0 = never touched
  uint64_t reference = 0;  // 0 for a line entry; a segment names its line's stable number
  uint16_t firstColumn = 0;
  uint16_t lastColumn = 0xffff;
  uint16_t nonBlankCells = 0;
  uint8_t kind = TrackedLineKind::Other;
  uint8_t spare = 0;
};

struct TrackedLineList {
  std::unique_ptr<TrackedLine[]> entries;
  uint32_t count = 0;
  uint32_t capacity = 0;
  uint64_t nextId = 1;
  uint32_t nextRevision = 1;

  // Hands out the next revision stamp; 0 is never handed out.
  uint32_t takeRevision() {
    const uint32_t revision = nextRevision;
    nextRevision = revision == 0xFFFFFFFFu ? 1 : revision + 1;
    return revision;
  }
};

struct NumberMapPair {
  uint64_t from = 0;
  int64_t offset = 0;
};

// The counters a terminal reports about its history.
struct HistoryCounters {
  uint64_t historyEpoch = 0;
  uint64_t firstAddressable = 0;
  uint64_t nextAbsolute = 0;
  uint64_t firstAbsoluteLine = 0;
};

// The scrollback counters recorded before an operation that may rebuild it.
struct RecordedScrollback {
  uint64_t physicalEnd = 0;
  uint64_t linesAppended = 0;
  int32_t lineCount = 0;
};

// What the history operations read and move of their terminal: its screens,
// its scrollback and its two numbering members.
struct HistorySources {
  Grid* grid = nullptr;
  Scrollback* scrollback = nullptr;
  int32_t rows = 0;
  int32_t columns = 0;
  int activeScreen = 0;  // 0 primary, 1 alternate
  uint64_t* firstAbsoluteLine = nullptr;
  uint64_t* historyEpoch = nullptr;
};

struct AbsoluteLookup {
  uint64_t value = 0;
  bool found = false;
};

// One screen and, for the primary screen, its scrollback, read as one list
// of lines: scrollback lines first (oldest at 0), then the screen rows.
class HistoryView {
 public:
  Grid* grid = nullptr;
  Scrollback* scrollback = nullptr;
  int screen = 0;
  int32_t rows = 0;
  int32_t columns = 1;
  int32_t scrollbackLines = 0;
  uint64_t oldestPosition = 0;
  uint64_t firstAbsoluteLine = 0;  // the terminal's, for a screen without scrollback

  static HistoryView of(const HistorySources& sources, int screen);

  int64_t lineCount() const { return static_cast<int64_t>(scrollbackLines) + rows; }
  bool lineWrapped(int64_t i) const;
  bool startsLogicalLine(int64_t i) const;
  int64_t trailingLineStart() const;
  AbsoluteLookup absoluteOfLine(int64_t i) const;
  // View index of the first line of logical line n, or -1.
  int64_t lineOfAbsolute(uint64_t n) const;

  // Positions: scrollback physical numbers extended over the screen for the
  // primary screen, screen rows for the alternate one.
  uint64_t positionOf(int64_t i) const { return oldestPosition + static_cast<uint64_t>(i); }
  bool inView(uint64_t position) const {
    return position >= oldestPosition && position - oldestPosition < static_cast<uint64_t>(lineCount());
  }
  int64_t indexOf(uint64_t position) const { return static_cast<int64_t>(position - oldestPosition); }

  // Copies view line i into `out` (at most kScrollbackLineCells cells) and
  // returns its length without trailing blank cells, or -1 outside the view.
  int32_t lineCells(int64_t i, Cell* out) const;
  // The cell of the logical line starting at `start` that has `offset`
  // non-blank cells before it: its view line and column. A logical line that
  // ends first gives its last line and the column after its last non-blank
  // cell.
  struct CellLocation {
    int64_t line = -1;
    int32_t column = 0;
  };
  CellLocation locateCellOffset(int64_t start, uint64_t offset) const;
};

// Blank for the rewrap and the counting of cells: no text, no attribute
// flags and default colours (other fields are not looked at).
inline bool isRewrapBlank(const Cell& cell) {
  return cell.codePoint == 0 && cell.flags == 0 && cell.foreground == ColorDefault &&
         cell.background == ColorDefault;
}

class HistoryArchive {
 public:
  TrackedLineList lists[2];
  std::unique_ptr<NumberMapPair[]> map;
  uint32_t mapCount = 0;
  uint32_t mapCapacity = 0;
  uint64_t lowestMapped = 0;
  uint64_t highestIssued = 0;

  [[nodiscard]] bool load();
  uint64_t translate(uint64_t n) const;

  uint64_t archiveBacklog(const HistorySources& sources) const;
  void syncArchive(const HistorySources& sources);
  void spillToArchive(const HistorySources& sources);
  void registerHistoryLine(const HistorySources& sources, uint64_t absolute, uint64_t position);
  void addTrackedLine(const HistorySources& sources, int list, const TrackedLine& entry);
  void pruneTrackedLines(const HistorySources& sources, int screen);
  void trackLinesUpTo(const HistorySources& sources, uint64_t limit);
  void archiveRows(const HistorySources& sources, int32_t top, int32_t bottom, int32_t n);
  void touchTrackedRows(const HistorySources& sources, int32_t top, int32_t bottom);
  // A scroll that moves only columns [left, right] of rows [top, bottom]:
  // segments inside the columns follow it, lines get a segment for the span.
  void archiveMarginRows(const HistorySources& sources, int32_t top, int32_t bottom, int32_t n, int32_t left,
                         int32_t right);
  void restoreArchive(const HistorySources& sources, int screen);
  void shiftTrackedLines(const HistorySources& sources, const RecordedScrollback& recorded);

  // The absolute number a stable number was translated from; not found
  // when no pair of the map gives it.
  AbsoluteLookup untranslate(uint64_t stable) const;
  // Takes the entries of a list with this stable number and no reference
  // out of the list.
  void dropTrackedLine(int list, uint64_t id);

  bool hasArchivedLines(int activeScreen) const { return lists[activeScreen & 1].count != 0; }

 private:
  struct RowSpan {
    int64_t start = 0;
    int64_t end = 0;
    bool onScreen = false;
    bool aboveScreen = false;  // on the open trailing line of the scrollback
  };
  RowSpan rowSpanOf(const HistoryView& view, const TrackedLine& entry, int64_t trailingStart) const;
  // Scratch of archiveMarginRows, kept between scrolls so that a run of
  // wraps inside margins allocates nothing: the one-row lines on the screen
  // that get a segment, and per stable number what segments they have.
  struct MarginLine {
    uint64_t id;
    uint64_t position;
    int32_t row;
  };
  struct MarginSegments {
    uint64_t id;
    bool exact;           // a live segment with exactly the scrolled columns
    int64_t overlapping;  // the first live segment meeting them, or -1
    int64_t any;          // the first live segment of the line, or -1
  };
  std::vector<MarginLine> marginLines;
  std::vector<MarginSegments> marginSegments;
  bool appendPair(NumberMapPair pair);
  // Removes the entries marked removed and, when evictedId is not 0, the
  // segments that refer to it.
  void removeEntries(TrackedLineList& list, uint64_t evictedId);
};

// The history counters of a terminal; without a scrollback the last three are
// all the terminal's first absolute line.
HistoryCounters historyCounters(const HistorySources& sources);

}  // namespace talvenrik
