#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "terminal/parser/tests/screen_text.h"
#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

using testing_support::feed;
using testing_support::rowText;

// DECLRMM on, columns 3..8 and rows 2..5 as the region, cursor on the bottom
// margin inside it.
const std::string kSetup = "\x1b[?69h\x1b[3;8s\x1b[2;5r\x1b[5;3H";

std::vector<Cell> screenCells(Terminal& t) {
  std::vector<Cell> cells(static_cast<size_t>(t.rows) * static_cast<size_t>(t.columns));
  for (int32_t row = 0; row < t.rows; ++row) {
    t.grid->copyRowOut(row, cells.data() + static_cast<size_t>(row) * static_cast<size_t>(t.columns));
  }
  return cells;
}

std::string screenText(Terminal& t) {
  std::string text;
  for (int32_t row = 0; row < t.rows; ++row) text += rowText(t, row) + "|";
  return text;
}

struct Fed {
  std::string text;
  std::vector<Cell> cells;
  int32_t row;
  int32_t column;
};

// Feeds like the pane's reader: the damage a chunk leaves batched is turned
// into grid damage once the chunk is done.
void feedChunk(Terminal& t, const std::string& bytes) {
  feed(t, bytes);
  t.flushPendingScroll();
  t.flushPendingRowDamage();
}

Fed run(const std::string& body, bool batched, bool byteByByte) {
  Terminal t;
  t.resize(7, 10, false);
  t.batchedMarginScroll = batched ? 1 : 0;
  feed(t, "ABCDEFGHIJ\r\nKLMNOPQRST\r\nUVWXYZabcd\r\nefghijklmn\r\nopqrstuvwx\r\nyz01234567\r\n89ABCDEFGH");
  feed(t, kSetup);
  if (byteByByte) {
    for (char byte : body) feedChunk(t, std::string(1, byte));
  } else {
    feedChunk(t, body);
  }
  return {screenText(t), screenCells(t), t.activeCursor->row, t.activeCursor->column};
}

TEST(MarginScrollBatch, SameScreenBatchedOrNot) {
  const std::string wide = "\xe4\xb8\xad";
  const std::vector<std::string> bodies = {
      "one\ntwo\nthree\n",
      "a\nb\nc\nd\ne\nf\ng\nh\ni\nj\nk\nl\nm\n",  // more line feeds than rows
      "\n\n\nxy",
      "red\x1b[41m\nbg\n\x1b[m\nplain\n",         // the erase cell changes mid-run
      "w" + wide + wide + wide + "\nv" + wide + "\n\n",  // wide characters cut at the margin
      "long line that wraps inside the margins\nend\n",
      "\x1b[5m" "blink\n" "\x1b[m" "x\n",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    const Fed reference = run(body, false, true);
    for (bool byteByByte : {false, true}) {
      const Fed batched = run(body, true, byteByByte);
      EXPECT_EQ(batched.text, reference.text);
      EXPECT_TRUE(batched.cells == reference.cells);
      EXPECT_EQ(batched.row, reference.row);
      EXPECT_EQ(batched.column, reference.column);
    }
  }
}

TEST(MarginScrollBatch, LineFeedsAreBatchedUntilAFlush) {
  Terminal t;
  t.resize(7, 10, false);
  t.batchedMarginScroll = 1;
  feed(t, "ABCDEFGHIJ\r\nKLMNOPQRST\r\nUVWXYZabcd\r\nefghijklmn\r\nopqrstuvwx\r\nyz01234567");
  feed(t, kSetup);
  t.grid->scrollValid = 1;
  t.scrollUp(1);
  t.scrollUp(1);
  EXPECT_EQ(t.pendingRowCount, 2);
  EXPECT_EQ(t.grid->rowStash.size(), 2u);
  // Nothing of the region above the bottom row has moved yet.
  EXPECT_EQ(rowText(t, 1), "KLMNOPQRST");
  EXPECT_EQ(rowText(t, 4), "op      wx");
  t.flushPendingRowDamage();
  EXPECT_EQ(t.pendingRowCount, 0);
  EXPECT_TRUE(t.grid->rowStash.empty());
  EXPECT_EQ(screenText(t), "ABCDEFGHIJ|KLghijklST|UVqrstuvcd|ef      mn|op      wx|yz01234567||");
  EXPECT_EQ(t.grid->scrollValid, 0);
  // A scroll with the cursor outside the margins is never batched.
  t.activeCursor->column = 9;
  t.scrollUp(1);
  EXPECT_EQ(t.pendingRowCount, 0);
}

TEST(MarginScrollBatch, AResizeLandsAnOpenBatchFirst) {
  std::string screens[2];
  for (int batched = 0; batched < 2; ++batched) {
    Terminal t;
    t.resize(7, 10, false);
    t.batchedMarginScroll = static_cast<uint8_t>(batched);
    feed(t, "ABCDEFGHIJ\r\nKLMNOPQRST\r\nUVWXYZabcd\r\nefghijklmn\r\nopqrstuvwx");
    feed(t, kSetup);
    t.scrollUp(1);
    t.scrollUp(1);
    EXPECT_EQ(t.pendingRowCount, batched ? 2 : 0);
    t.resize(20, 40, false);
    EXPECT_EQ(t.pendingRowCount, 0);
    EXPECT_TRUE(t.grid->rowStash.empty());
    // A later batch runs on the new storage.
    feed(t, "\x1b[?69h\x1b[3;8s\x1b[2;5r\x1b[5;3Hxyz");
    t.scrollUp(1);
    feed(t, "uvw");
    t.flushPendingRowDamage();
    screens[batched] = screenText(t);
  }
  EXPECT_EQ(screens[1], screens[0]);
  EXPECT_NE(screens[1].find("xyz"), std::string::npos);
}

struct TrackedScreen {
  Terminal t;
  TrackedScreen() {
    t.resize(5, 10, false);
    t.batchedMarginScroll = 1;
    feed(t, "ABCDEFGHIJ\r\nKLMNOPQRST\r\nUVWXYZabcd\r\nefghijklmn\r\nop\x1b[2Cstuvwx");
    feed(t, "\x1b[?69h\x1b[3;6s\x1b[5;4H");
  }
  uint64_t positionOfRow(int32_t row) {
    uint64_t position = 0;
    t.withHistory(false, [&](HistoryArchive&, const HistorySources& s) {
      const HistoryView view = HistoryView::of(s, 0);
      position = view.positionOf(view.scrollbackLines + row);
    });
    return position;
  }
  void track(const TrackedLine& entry) {
    t.withHistory(false, [&](HistoryArchive& h, const HistorySources& s) { h.addTrackedLine(s, 0, entry); });
  }
  void trackLine(uint64_t id, int32_t row) {
    TrackedLine line;
    line.id = id;
    line.position = positionOfRow(row);
    line.revision = 1;
    track(line);
  }
  TrackedLineList& list() { return t.historyArchive->lists[0]; }
  std::vector<TrackedLine> segmentsOf(uint64_t id) {
    std::vector<TrackedLine> found;
    for (uint32_t i = 0; i < list().count; ++i) {
      if (list().entries[i].reference == id) found.push_back(list().entries[i]);
    }
    return found;
  }
};

TEST(MarginScrollTracking, LinesGetSegmentsForTheMarginSpan) {
  TrackedScreen s;
  for (int32_t row = 0; row < 5; ++row) s.trackLine(10 + row, row);
  s.t.scrollUp(1);
  EXPECT_EQ(s.t.pendingRowCount, 0);  // tracked lines keep the scroll unbatched
  for (int32_t row = 0; row < 5; ++row) {
    SCOPED_TRACE(row);
    const std::vector<TrackedLine> segments = s.segmentsOf(10 + row);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_NE(segments[0].id & (uint64_t{1} << 63), 0u);
    EXPECT_EQ(segments[0].position, s.positionOfRow(row));
    EXPECT_EQ(segments[0].firstColumn, 2);
    EXPECT_EQ(segments[0].lastColumn, 5);
    EXPECT_NE(segments[0].revision, 0u);
  }
  // Non-blank cells of columns 2..5 before the scroll: row 4 held "  st".
  EXPECT_EQ(s.segmentsOf(10)[0].nonBlankCells, 4);
  EXPECT_EQ(s.segmentsOf(14)[0].nonBlankCells, 2);
}

TEST(MarginScrollTracking, SegmentsFollowTheScrollInsideTheMargins) {
  TrackedScreen s;
  for (int32_t row = 0; row < 5; ++row) s.trackLine(10 + row, row);
  s.t.scrollUp(1);
  const uint64_t firstSegment = s.segmentsOf(10)[0].id;
  // A segment that only meets the margins and one outside them.
  TrackedLine straddling;
  straddling.id = (uint64_t{1} << 63) | 900;
  straddling.reference = 12;
  straddling.position = s.positionOfRow(2);
  straddling.firstColumn = 5;
  straddling.lastColumn = 8;
  straddling.revision = 1;
  s.track(straddling);
  TrackedLine outside = straddling;
  outside.id = (uint64_t{1} << 63) | 901;
  outside.firstColumn = 7;
  outside.lastColumn = 9;
  s.track(outside);

  s.t.scrollUp(1);
  // The segment of row 0 left the region; row 0's line got a new one.
  std::vector<TrackedLine> line10 = s.segmentsOf(10);
  ASSERT_EQ(line10.size(), 1u);
  EXPECT_NE(line10[0].id, firstSegment);
  EXPECT_EQ(line10[0].position, s.positionOfRow(0));
  // The others moved up a row with the columns they describe.
  for (int32_t row = 1; row < 5; ++row) {
    SCOPED_TRACE(row);
    bool moved = false;
    for (const TrackedLine& segment : s.segmentsOf(10 + row)) {
      if (segment.firstColumn == 2 && segment.lastColumn == 5) {
        EXPECT_EQ(segment.position, s.positionOfRow(row - 1));
        moved = true;
      }
    }
    EXPECT_TRUE(moved);
  }
  for (const TrackedLine& segment : s.segmentsOf(12)) {
    if (segment.id == straddling.id) {
      EXPECT_EQ(segment.position, straddling.position);
      EXPECT_NE(segment.revision, 1u);
    }
    if (segment.id == outside.id) {
      EXPECT_EQ(segment.position, outside.position);
      EXPECT_EQ(segment.revision, 1u);
    }
  }
  EXPECT_EQ(s.segmentsOf(12).size(), 3u);
}

// Scrolls inside narrow margins of a wide, tall screen whose rows all hold
// wide characters, or with many tracked lines (a client reading the history):
// each wrap must cost about what the margins hold, not whole rows nor every
// line against every entry. Timed against the same wraps on a narrow screen
// without tracked lines, best of three so that a busy machine does not decide.
struct MarginWraps {
  int32_t columns;
  int32_t trackedLines;
};

double secondsForMarginWraps(const MarginWraps& shape) {
  constexpr int32_t kRows = 300;
  constexpr int32_t kWraps = 500;
  double best = 1e9;
  for (int attempt = 0; attempt < 3; ++attempt) {
    Terminal t;
    t.resize(kRows, shape.columns, false);
    std::string row;
    for (int32_t column = 0; column + 2 <= shape.columns; column += 2) row += "\xe4\xb8\xad";
    for (int32_t r = 0; r < kRows; ++r) feed(t, "\x1b[" + std::to_string(r + 1) + ";1H" + row);
    t.withHistory(false, [&](HistoryArchive& h, const HistorySources& s) {
      const HistoryView view = HistoryView::of(s, 0);
      for (int32_t r = 0; r < shape.trackedLines; ++r) {
        TrackedLine line;
        line.id = 10 + static_cast<uint64_t>(r);
        line.position = view.positionOf(view.scrollbackLines + r % kRows);
        line.revision = 1;
        h.addTrackedLine(s, 0, line);
      }
    });
    // Margins over columns 4..13 (ten cells, cutting the wide characters at
    // both sides), the whole height scrolling.
    feed(t, "\x1b[?69h\x1b[4;13s");
    // The scroll of a wrap on the bottom margin, without the print around it
    // (whose record for CCH holds whole rows, as it must).
    const auto start = std::chrono::steady_clock::now();
    for (int32_t i = 0; i < kWraps; ++i) {
      t.scrollUp(1);
      feed(t, "\x1b[" + std::to_string(kRows) + ";" + std::to_string(4 + i % 8) + "H\xe4\xb8\xad");
    }
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

TEST(MarginScrollCost, AWrapCostsWhatTheMarginsHold) {
  const double narrow = secondsForMarginWraps({24, 0});
  const double wideRows = secondsForMarginWraps({1000, 0});
  const double manyLines = secondsForMarginWraps({24, 1000});
  // Linear work keeps the wide screen at the narrow time and the tracked
  // lines at a few times it; the whole-row repair (30 times the narrow time)
  // and the line-by-entry matching (1000 lines against 2000 entries a wrap,
  // 20 times) were beyond these bounds.
  EXPECT_LT(wideRows, 5 * narrow + 0.05) << narrow << " s narrow, " << wideRows << " s on 1000 columns";
  EXPECT_LT(manyLines, 10 * narrow + 0.05) << narrow << " s narrow, " << manyLines << " s with 1000 tracked lines";
}

// Margin scrolls of every kind over wide characters cut at the margins, with
// tracked lines on the screen: screen, history and tracked entries digested
// and compared with what they were before the scroll was made linear.
uint64_t digestBytes(uint64_t hash, const void* data, size_t n) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < n; ++i) {
    hash ^= bytes[i];
    hash *= 1099511628211ull;
  }
  return hash;
}

uint64_t stateDigest(Terminal& t) {
  uint64_t hash = 1469598103934665603ull;
  std::vector<Cell> cells(static_cast<size_t>(t.grid->columns));
  for (int buffer = 0; buffer < 2; ++buffer) {
    for (int32_t row = 0; row < t.rows; ++row) {
      t.grid->copyRowOutOf(buffer, row, cells.data());
      hash = digestBytes(hash, cells.data(), cells.size() * sizeof(Cell));
      const uint8_t flags = t.grid->rowMeta(buffer, row)->rowFlags & (RowFlag::Wrapped | RowFlag::HasWide);
      hash = digestBytes(hash, &flags, 1);
    }
  }
  const int32_t cursor[2] = {t.activeCursor->row, t.activeCursor->column};
  hash = digestBytes(hash, cursor, sizeof(cursor));
  if (t.historyArchive) {
    for (const TrackedLineList& list : t.historyArchive->lists) {
      hash = digestBytes(hash, &list.count, sizeof(list.count));
      hash = digestBytes(hash, &list.nextId, sizeof(list.nextId));
      hash = digestBytes(hash, &list.nextRevision, sizeof(list.nextRevision));
      for (uint32_t i = 0; i < list.count; ++i) hash = digestBytes(hash, &list.entries[i], sizeof(TrackedLine));
    }
  }
  if (t.scrollback) {
    for (int32_t i = 0; i < t.scrollback->lineCount; ++i) {
      const ScrollbackLine* line = t.scrollback->lineAt(i);
      if (line != nullptr && line->cells != nullptr) {
        hash = digestBytes(hash, line->cells, sizeof(Cell) * static_cast<size_t>(line->cellCount));
      }
    }
  }
  return hash;
}

struct MarginCase {
  int32_t rows, columns, top, bottom, left, right;  // margins 1-based as sent
  bool tracked;
  uint32_t seed;
  uint64_t digest;
};

uint64_t runMarginCase(const MarginCase& c) {
  std::mt19937 random(c.seed);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  Terminal t;
  t.scrollbackLimit = 50;
  t.resize(c.rows, c.columns, false);
  // Wide characters laid on odd and even columns so that the margins cut some.
  for (int32_t r = 0; r < c.rows; ++r) {
    std::string row = r % 2 ? "x" : "";
    for (int32_t column = static_cast<int32_t>(row.size()); column + 2 <= c.columns; column += 2) {
      row += pick(4) == 0 ? "ab" : "\xe4\xb8\xad";
    }
    feed(t, "\x1b[" + std::to_string(r + 1) + ";1H" + row);
  }
  if (c.tracked) {
    t.withHistory(false, [&](HistoryArchive& h, const HistorySources& s) {
      const HistoryView view = HistoryView::of(s, 0);
      for (int32_t r = 0; r < c.rows; r += 1 + static_cast<int32_t>(pick(2))) {
        TrackedLine line;
        line.id = 100 + static_cast<uint64_t>(r);
        line.position = view.positionOf(view.scrollbackLines + r);
        line.revision = 1;
        h.addTrackedLine(s, 0, line);
        if (pick(3) == 0) {
          TrackedLine segment = line;
          segment.id = (uint64_t{1} << 63) | (900 + static_cast<uint64_t>(r));
          segment.reference = line.id;
          segment.firstColumn = static_cast<uint16_t>(pick(static_cast<uint32_t>(c.columns)));
          segment.lastColumn = static_cast<uint16_t>(segment.firstColumn + pick(6));
          h.addTrackedLine(s, 0, segment);
        }
      }
    });
  }
  const std::string home = "\x1b[" + std::to_string(c.bottom) + ";" + std::to_string(c.left) + "H";
  feed(t, "\x1b[?69h\x1b[" + std::to_string(c.left) + ";" + std::to_string(c.right) + "s\x1b[" +
              std::to_string(c.top) + ";" + std::to_string(c.bottom) + "r" + home);
  const char* const pieces[] = {"a", "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\xc3\xa9", " "};
  for (int step = 0; step < 250; ++step) {
    std::string bytes;
    switch (pick(9)) {
      case 0:
      case 1:
      case 2:
        for (uint32_t n = 1 + pick(30); n > 0; --n) bytes += pieces[pick(5)];
        break;
      case 3: bytes = pick(2) ? "\x1b[41m" : "\x1b[m"; break;
      case 4: bytes = "\n"; break;
      case 5:
      case 6: {
        const int32_t row = c.top + static_cast<int32_t>(pick(static_cast<uint32_t>(c.bottom - c.top + 1)));
        const int32_t column = c.left + static_cast<int32_t>(pick(static_cast<uint32_t>(c.right - c.left + 1)));
        bytes = "\x1b[" + std::to_string(row) + ";" + std::to_string(column) + "H\x1b[" +
                std::to_string(1 + pick(3)) + (pick(2) ? "L" : "M") + home;
        break;
      }
      case 7: bytes = "\x1b[" + std::to_string(c.top) + ";" + std::to_string(c.left) + "H\x1bM" + home; break;
      default: bytes = "\x1b[" + std::to_string(1 + pick(2)) + (pick(2) ? "S" : "T"); break;
    }
    feed(t, bytes);
  }
  return stateDigest(t);
}

TEST(MarginScrollResults, SameScreenAndHistoryAsBefore) {
  const MarginCase cases[] = {
      {6, 20, 1, 6, 4, 11, false, 1, 0x21c5d4fa0b4118bfull},
      {6, 20, 2, 5, 5, 12, true, 2, 0x882f47ef4653b97cull},
      {2, 1000, 1, 2, 1, 10, true, 3, 0x64a63d0307616140ull},
      {2, 1000, 1, 2, 8, 1000, true, 4, 0x07ac4009f1966f3aull},
      {12, 40, 3, 12, 2, 39, true, 5, 0x7f203e4f4110c17full},
      {12, 40, 1, 12, 1, 7, true, 6, 0x9034fe2153b46d9full},
      {30, 132, 1, 30, 61, 70, true, 7, 0x32d02e2bbb969384ull},
      {5, 9, 1, 5, 2, 3, true, 8, 0x990cb29d71f3507full},
  };
  for (const MarginCase& c : cases) {
    SCOPED_TRACE(c.seed);
    EXPECT_EQ(runMarginCase(c), c.digest);
  }
}

// A selective erase renews the revisions of the tracked lines whose rows it
// reaches, and only those, whether or not any cell changed.
TEST(SelectiveEraseTracking, TouchedRowsGetNewRevisions) {
  struct Case {
    const char* erase;
    int32_t first;  // rows 0..4 whose lines must move on
    int32_t last;
  };
  const Case cases[] = {
      {"\x1b[?K", 2, 2},   {"\x1b[?1K", 2, 2}, {"\x1b[?2K", 2, 2},  {"\x1b[?J", 2, 4},
      {"\x1b[?1J", 0, 2},  {"\x1b[?2J", 0, 4}, {"\x1b[?0;1J", 0, 4}, {"\x1b[?5J", 5, -1},
      {"\x1b[?5K", 5, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.erase);
    TrackedScreen s;
    feed(s.t, "\x1b[?69l\x1b[3;4H");
    for (int32_t row = 0; row < 5; ++row) s.trackLine(10 + row, row);
    // A revision no touch hands out (they count up from 1).
    constexpr uint64_t kUntouched = 1000;
    for (uint32_t i = 0; i < s.list().count; ++i) s.list().entries[i].revision = kUntouched;
    feed(s.t, c.erase);
    for (int32_t row = 0; row < 5; ++row) {
      SCOPED_TRACE(row);
      bool found = false;
      for (uint32_t i = 0; i < s.list().count; ++i) {
        const TrackedLine& line = s.list().entries[i];
        if (line.id != static_cast<uint64_t>(10 + row)) continue;
        found = true;
        if (row >= c.first && row <= c.last) {
          EXPECT_NE(line.revision, kUntouched);
        } else {
          EXPECT_EQ(line.revision, kUntouched);
        }
      }
      EXPECT_TRUE(found);
    }
  }
}

}  // namespace
}  // namespace talvenrik
