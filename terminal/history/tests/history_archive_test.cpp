/*
 * Builds a small terminal history and checks two layers on it: a view that numbers logical lines
 * across scrollback and screen, and an archive that maps those numbers to stable ones and keeps
 * one list of tracked lines per screen. The fixture owns the grid, scrollback, archive, first line
 * number and epoch; sources() passes pointers to the last two, so a rebase made by the archive
 * shows in the fixture. Positions in the primary list count scrollback lines first, so screen row
 * r sits at physicalEnd + r, while the alternate list uses the row itself.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "terminal/history/history_archive.h"

namespace talvenrik {
namespace {

// A primary screen with its scrollback and the terminal's numbering members.
struct HistoryFixture {
  Grid grid;
  std::unique_ptr<Scrollback> scrollback = std::make_unique<Scrollback>();
  HistoryArchive archive;
  uint64_t firstAbsoluteLine = 0;
  uint64_t historyEpoch = 0;
  std::vector<Cell> cells = std::vector<Cell>(10, defaultBlankCell);

  explicit HistoryFixture(int32_t rows = 5, int32_t capacity = 1000) {
    grid.allocate(rows, 10);
    scrollback->nextAbsoluteLine = firstAbsoluteLine;
    EXPECT_TRUE(scrollback->resetShared(capacity));
    scrollback->renumber(firstAbsoluteLine, 0);
  }

  // Built afresh at each call, so a test that switches grid.activeBuffer has to call this again
  // afterwards for the new buffer to be seen.
  HistorySources sources() {
    return HistorySources{&grid, scrollback.get(), grid.rows, grid.columns, grid.activeBuffer, &firstAbsoluteLine,
                          &historyEpoch};
  }
  // Only the first cell differs between lines; the other nine stay blank. A true wrapped means the
  // logical line goes on in whatever follows, which is the first screen row if nothing more is
  // appended.
  void append(bool wrapped, uint32_t cp = 'x') {
    cells[0].codePoint = cp;
    scrollback->appendLines(10, 0, 0, wrapped, false, cells.data());
  }
  void wrapRow(int32_t row, bool on = true) {
    RowMeta* meta = grid.rowMeta(grid.activeBuffer, row);
    meta->rowFlags = static_cast<uint8_t>(on ? meta->rowFlags | RowFlag::Wrapped : meta->rowFlags & ~RowFlag::Wrapped);
  }
  // The result points into the list itself, so it is good only until entries are added, removed or
  // moved. Null means no entry has the id.
  TrackedLine* find(int screen, uint64_t id) {
    TrackedLineList& list = archive.lists[screen];
    for (uint32_t i = 0; i < list.count; ++i) {
      if (list.entries[i].id == id) return &list.entries[i];
    }
    return nullptr;
  }
};

TEST(HistoryViewTest, AbsoluteNumbersAndLookupsAgreeOverScrollbackAndScreen) {
  std::mt19937 random(5);
  for (int round = 0; round < 4; ++round) {
    // Rounds 0 and 1 hold all 400 lines; rounds 2 and 3 have room for 150, so the oldest drop out
    // and the first kept line may be the middle of a logical line. The odd rounds repeat each case
    // with compacted blocks.
    HistoryFixture f(6, round < 2 ? 5000 : 150);
    for (int i = 0; i < 400; ++i) f.append(random() % 3 == 0, 'a' + static_cast<uint32_t>(i % 26));
    for (int32_t r = 0; r < 6; ++r) f.wrapRow(r, random() % 2 == 0);
    if (round % 2 == 1) {
      // Each call handles at most one block and returns true while another is waiting. A
      // registered reader would also make it return true without progress, so this loop needs a
      // scrollback nobody is reading.
      while (f.scrollback->compact(1)) {
      }
    }
    const HistoryView view = HistoryView::of(f.sources(), 0);
    ASSERT_EQ(view.lineCount(), f.scrollback->lineCount + 6);
    // A plain walk: every line's logical number.
    uint64_t number = f.scrollback->firstAbsoluteLine;
    int64_t headEnd = -1;  // the lines of a logical line whose start dropped out
    if (f.scrollback->headContinues) {
      headEnd = 0;
      while (headEnd < view.lineCount() && view.lineWrapped(headEnd)) ++headEnd;
    }
    for (int64_t i = 0; i < view.lineCount(); ++i) {
      const bool starts = i == 0 ? !f.scrollback->headContinues : !view.lineWrapped(i - 1);
      EXPECT_EQ(view.startsLogicalLine(i), starts) << i;
      const AbsoluteLookup absolute = view.absoluteOfLine(i);
      if (i < f.scrollback->lineCount && i <= headEnd) {
        EXPECT_FALSE(absolute.found) << i;
      } else {
        ASSERT_TRUE(absolute.found) << round << " line " << i;
        EXPECT_EQ(absolute.value, number) << round << " line " << i;
        if (starts) {
          EXPECT_EQ(view.lineOfAbsolute(number), i) << round << " line " << i;
        }
      }
      // Compaction sets a line's cells to null, so lineAt has to supply decoded cells for lines in
      // compacted blocks.
      if (i < f.scrollback->lineCount && !f.scrollback->lineAt(static_cast<int32_t>(i))->cells) {
        ADD_FAILURE() << "line " << i << " not readable";
      }
      // The number moves on only after a line that ends its logical line: wrapped, unwrapped,
      // unwrapped gives 0, 0, 1. A cut-off head uses up firstAbsoluteLine in the same way, so the
      // next line gets that number plus one.
      number += !view.lineWrapped(i);
    }
    // If the last row is wrapped, number still belongs to that open line; otherwise it is one past
    // the last line. Adding one gives a number without a line in both cases.
    EXPECT_EQ(view.lineOfAbsolute(number + 1), -1);
  }
}

TEST(HistoryViewTest, TheOpenTrailingLineIsFoundAtTheNextNumber) {
  HistoryFixture f;
  f.append(false);
  f.append(true);
  f.append(true);  // logical line 1 continues onto the screen
  f.wrapRow(0);
  const HistoryView view = HistoryView::of(f.sources(), 0);
  EXPECT_EQ(view.trailingLineStart(), 1);
  EXPECT_EQ(view.lineOfAbsolute(1), 1);
  EXPECT_EQ(view.absoluteOfLine(3).value, 1u);  // screen row 0
  EXPECT_EQ(view.absoluteOfLine(4).value, 1u);  // row 1 ends it
  EXPECT_EQ(view.absoluteOfLine(5).value, 2u);
  EXPECT_EQ(view.lineOfAbsolute(2), 5);
  EXPECT_FALSE(view.startsLogicalLine(3));

  // The alternate screen has no scrollback in its view: just its five rows, with no trailing line
  // and with row 0 starting a line of its own.
  const HistoryView alternate = HistoryView::of(f.sources(), 1);
  EXPECT_EQ(alternate.lineCount(), 5);
  EXPECT_EQ(alternate.trailingLineStart(), -1);
  EXPECT_TRUE(alternate.startsLogicalLine(0));
}

TEST(HistoryArchiveTest, TranslationWithoutAMapAndClampedAtZero) {
  HistoryArchive archive;
  // Without a map the number passes through, except that the top bit is cleared.
  EXPECT_EQ(archive.translate(0x8000000000000005ULL), 5u);
  ASSERT_TRUE(archive.load());
  // A second load leaves the existing single pair in place and does not add another.
  ASSERT_TRUE(archive.load());
  EXPECT_EQ(archive.mapCount, 1u);
  archive.map[0] = {10, -20};
  // 5 - 20 would be negative, so the result stops at 0; 25 - 20 gives 5 as usual.
  EXPECT_EQ(archive.translate(5), 0u);  // all pairs above: the first one counts
  EXPECT_EQ(archive.translate(25), 5u);
}

// A stable number goes back to the line it was given to; one that no pair
// gives (below a pair's reach, or an id made for a line without a number)
// is not found, never wrapped round onto another line.
TEST(HistoryArchiveTest, UntranslationFindsOnlyNumbersThePairsGave) {
  HistoryArchive archive;
  ASSERT_TRUE(archive.load());
  // The test writes map[1] directly, so room for two pairs has to exist first.
  ASSERT_GE(archive.mapCapacity, 2u);
  archive.map[0] = {10, 3};     // lines 10..99 were given 13..102
  archive.map[1] = {100, -50};  // lines 100.. were given 50..
  archive.mapCount = 2;
  struct Case {
    uint64_t stable;
    bool found;
    uint64_t line;
  };
  const Case cases[] = {
      {13, true, 10},     {49, true, 46},   {50, true, 100}, {102, true, 152},
      {12, false, 0},     {2, false, 0},    {0, false, 0},
      {0x8000000000000001ULL, false, 0},  // an entry's own id: the top bit
      {UINT64_MAX, false, 0},
  };
  for (const Case& c : cases) {
    const AbsoluteLookup lookup = archive.untranslate(c.stable);
    EXPECT_EQ(lookup.found, c.found) << c.stable;
    if (c.found) {
      EXPECT_EQ(lookup.value, c.line) << c.stable;
      EXPECT_EQ(archive.translate(lookup.value), c.stable) << c.stable;
    }
  }
}

// Without a map the numbers are the lines' own; an entry's own id is found
// there no more than with one.
TEST(HistoryArchiveTest, UntranslationWithoutAMapFindsNoEntryId) {
  const HistoryArchive archive;
  ASSERT_EQ(archive.mapCount, 0u);
  const AbsoluteLookup plain = archive.untranslate(46);
  EXPECT_TRUE(plain.found);
  EXPECT_EQ(plain.value, 46u);
  EXPECT_FALSE(archive.untranslate(0x8000000000000001ULL).found);
  EXPECT_FALSE(archive.untranslate(UINT64_MAX).found);
}

TEST(HistoryArchiveTest, RevisionStampsSkipZero) {
  TrackedLineList list;
  // Zero is the revision of an entry never touched, as later tests rely on, so the counter wraps
  // from its highest value straight to 1.
  list.nextRevision = 0xFFFFFFFFu;
  EXPECT_EQ(list.takeRevision(), 0xFFFFFFFFu);
  EXPECT_EQ(list.takeRevision(), 1u);
}

TEST(HistoryArchiveTest, ARebaseKeepsRecordedStableNumbersAndNewLinesGoAbove) {
  HistoryFixture f;
  for (int i = 0; i < 20; ++i) f.append(false);
  f.archive.syncArchive(f.sources());
  // Line 12 is held by a client.
  f.archive.registerHistoryLine(f.sources(), 12, f.scrollback->oldestPhysical() + 12);
  const uint64_t stable = f.archive.translate(12);
  const uint64_t issuedBefore = f.archive.archiveBacklog(f.sources());
  f.archive.spillToArchive(f.sources());
  EXPECT_EQ(f.historyEpoch, 1u);
  EXPECT_EQ(f.firstAbsoluteLine, 20u);
  EXPECT_EQ(f.scrollback->firstAbsoluteLine, 20u);
  const HistoryView view = HistoryView::of(f.sources(), 0);
  const AbsoluteLookup renumbered = view.absoluteOfLine(12);
  ASSERT_TRUE(renumbered.found);
  EXPECT_EQ(renumbered.value, 32u);
  EXPECT_EQ(f.archive.translate(renumbered.value), stable);
  for (uint64_t n = 20; n < 40; ++n) EXPECT_EQ(f.archive.translate(n), n - 20) << n;
  for (int i = 0; i < 3; ++i) {
    f.append(false);
    f.archive.syncArchive(f.sources());
    // The line just appended is nextAbsoluteLine - 1, since it ended its logical line. Its stable
    // number may not fall below the bound taken before the rebase.
    EXPECT_GE(f.archive.translate(f.scrollback->nextAbsoluteLine - 1), issuedBefore);
  }

  // A clear rebases too: lines after it number above everything before.
  const uint64_t highest = f.archive.archiveBacklog(f.sources());
  f.scrollback->clear();
  f.archive.spillToArchive(f.sources());
  EXPECT_EQ(f.historyEpoch, 2u);
  // The three lines added since took 40 to 42, so the next rebase starts at 43.
  EXPECT_EQ(f.firstAbsoluteLine, 43u);
  f.append(false);
  f.archive.syncArchive(f.sources());
  EXPECT_GE(f.archive.translate(f.scrollback->nextAbsoluteLine - 1), highest);

  // Nothing above the first line: no new epoch.
  HistoryFixture fresh;
  fresh.archive.spillToArchive(fresh.sources());
  EXPECT_EQ(fresh.historyEpoch, 0u);
}

TEST(HistoryArchiveTest, SyncRegistersTheOpenLineAndKeepsTheMapBounded) {
  HistoryFixture f(5, 100000);
  f.append(false);
  f.append(true);
  // The open line is registered under the number the map gives before it
  // moves on past the anchor.
  const uint64_t expected = f.archive.translate(1);
  f.archive.syncArchive(f.sources());
  const TrackedLine* open = f.find(0, expected);
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->position, 1u);
  EXPECT_EQ(open->kind, TrackedLineKind::Registered);
  f.append(false);
  for (int i = 0; i < 1500; ++i) {
    f.append(false);
    f.archive.syncArchive(f.sources());
  }
  EXPECT_LE(f.archive.mapCount, kNumberMapLimit);
  // Shows that old pairs really were given up to stay within the limit, so the walk below starts
  // at the lowest number the map still covers.
  EXPECT_GT(f.archive.lowestMapped, 0u);
  // Stable numbers never go backwards.
  uint64_t previous = 0;
  for (uint64_t n = f.archive.lowestMapped; n < f.scrollback->nextAbsoluteLine; ++n) {
    EXPECT_GE(f.archive.translate(n), previous);
    previous = f.archive.translate(n);
  }
}

TEST(HistoryArchiveTest, AFullListEvictsTheOldestScrolledOffLineWithItsSegments) {
  HistoryFixture f(5, 5000);
  for (int i = 0; i < 3000; ++i) f.append(false);
  HistorySources sources = f.sources();
  TrackedLine line;
  line.kind = TrackedLineKind::Other;
  for (uint32_t i = 0; i < kTrackedLineLimit; ++i) {
    line.id = 100 + i;
    // Insertion order and age run opposite ways here, so evicting the first entry added would fail
    // the test.
    line.position = 2500 - i;  // the last one has the smallest position
    line.revision = 1;
    f.archive.addTrackedLine(sources, 0, line);
  }
  // Give the oldest line a segment, replacing one other entry.
  TrackedLineList& list = f.archive.lists[0];
  ASSERT_EQ(list.count, kTrackedLineLimit);
  TrackedLine segment;
  segment.id = (uint64_t{1} << 63) | 7;
  segment.reference = 100 + kTrackedLineLimit - 1;
  segment.position = 2500 - (kTrackedLineLimit - 1);
  // Written over an entry in place to keep the list exactly full. The next add then removes the
  // oldest line and the segment that refers to it and puts in one entry, which leaves the limit
  // minus one.
  list.entries[0] = segment;
  line.id = 99999;
  line.position = 2999;
  f.archive.addTrackedLine(sources, 0, line);
  EXPECT_EQ(list.count, kTrackedLineLimit - 1);
  EXPECT_EQ(f.find(0, 100 + kTrackedLineLimit - 1), nullptr);
  EXPECT_EQ(f.find(0, segment.id), nullptr);
  EXPECT_NE(f.find(0, 99999), nullptr);

  // The alternate list has no scrolled-off lines to give up.
  for (uint32_t i = 0; i <= kTrackedLineLimit; ++i) {
    line.id = i + 1;
    line.position = i % 5;
    f.archive.addTrackedLine(sources, 1, line);
  }
  EXPECT_EQ(f.archive.lists[1].count, kTrackedLineLimit);
}

TEST(HistoryArchiveTest, PruningDropsRedundantLinesAndOrphanedSegments) {
  HistoryFixture f;
  for (int i = 0; i < 10; ++i) f.append(false);
  f.archive.syncArchive(f.sources());
  HistorySources sources = f.sources();
  // Dropped because its id is just what the map gives for its line and it was never touched, so
  // the entry adds nothing.
  TrackedLine redundant;
  redundant.id = f.archive.translate(3);
  redundant.position = 3;
  redundant.kind = TrackedLineKind::Registered;
  TrackedLine touched = redundant;
  touched.id = f.archive.translate(4);
  touched.position = 4;
  // A nonzero revision alone is enough to keep an entry that would otherwise be redundant.
  touched.revision = 9;
  TrackedLine renumbered = redundant;
  renumbered.id = 5000;
  renumbered.position = 5;
  TrackedLine gone = redundant;
  gone.id = 6000;
  // Ten scrollback lines and five rows take positions 0 to 14, so 15 is the first one outside.
  gone.position = 10 + 5;  // below the screen
  TrackedLine orphan;
  orphan.id = (uint64_t{1} << 63) | 1;
  orphan.reference = 6000;
  orphan.position = 12;
  TrackedLine segment = orphan;
  // Differs from the orphan only in its reference: 5000 survives the pruning and 6000 does not.
  segment.reference = 5000;
  for (const TrackedLine& entry : {redundant, touched, renumbered, gone, orphan, segment}) {
    f.archive.addTrackedLine(sources, 0, entry);
  }
  f.archive.pruneTrackedLines(sources, 0);
  const TrackedLineList& list = f.archive.lists[0];
  ASSERT_EQ(list.count, 3u);
  EXPECT_EQ(list.entries[0].id, touched.id);
  EXPECT_EQ(list.entries[1].id, 5000u);
  EXPECT_EQ(list.entries[2].reference, 5000u);
}

TEST(HistoryArchiveTest, RegionScrollsMoveRemoveAndTouchEntries) {
  HistoryFixture f(10);
  HistorySources sources = f.sources();
  // The scrollback is empty, and this is the position of screen row 0.
  const uint64_t base = f.scrollback->physicalEnd;
  struct Case {
    const char* name;
    int32_t row;
    bool wrapsBelow;  // the entry's logical line runs past the region
    int32_t n;
    bool kept;
    int32_t newRow;
    bool revised;
  };
  // Region rows 2..6.
  const Case cases[] = {
      {"moves up", 5, false, 2, true, 3, false},
      {"leaves the region", 3, false, 2, false, 0, false},
      {"moves down", 2, false, -3, true, 5, false},
      {"runs below the region", 5, true, 1, true, 4, true},
      {"above the region", 0, false, 2, true, 0, false},
      {"spans into the region", 1, true, 2, true, 1, true},
  };
  for (const Case& c : cases) {
    f.archive.lists[0] = TrackedLineList{};
    for (int32_t r = 0; r < 10; ++r) f.wrapRow(r, false);
    if (c.wrapsBelow) f.wrapRow(c.row);
    // Row 6 must wrap too, or the line from row 5 would end on the region's last row instead of
    // running past it.
    if (c.wrapsBelow && c.row == 5) f.wrapRow(6);
    TrackedLine entry;
    entry.id = 1;
    entry.position = base + static_cast<uint64_t>(c.row);
    f.archive.addTrackedLine(sources, 0, entry);
    // A positive n moves rows up: row 5 with n = 2 lands on 3, while row 3 would land on 1, above
    // the region, and its entry goes. A negative n moves down, so row 2 with -3 lands on 5.
    f.archive.archiveRows(sources, 2, 6, c.n);
    const TrackedLine* after = f.find(0, 1);
    ASSERT_EQ(after != nullptr, c.kept) << c.name;
    if (!after) continue;
    EXPECT_EQ(after->position, base + static_cast<uint64_t>(c.newRow)) << c.name;
    EXPECT_EQ(after->revision != 0, c.revised) << c.name;
  }
}

TEST(HistoryArchiveTest, TouchingRowsOfTheAlternateScreenLeavesThePrimaryListAlone) {
  HistoryFixture f;
  TrackedLine entry;
  entry.id = 1;
  entry.position = f.scrollback->physicalEnd + 2;
  f.archive.addTrackedLine(f.sources(), 0, entry);
  entry.position = 2;
  f.archive.addTrackedLine(f.sources(), 1, entry);
  f.grid.activeBuffer = 1;
  f.archive.touchTrackedRows(f.sources(), 0, 4);
  EXPECT_EQ(f.archive.lists[0].entries[0].revision, 0u);
  EXPECT_NE(f.archive.lists[1].entries[0].revision, 0u);
  EXPECT_TRUE(f.archive.hasArchivedLines(1));

  f.grid.activeBuffer = 0;
  // Going back to the primary screen marks its entries as revised, which touching the alternate
  // rows had not done.
  f.archive.restoreArchive(f.sources(), 0);
  EXPECT_NE(f.archive.lists[0].entries[0].revision, 0u);
}

TEST(HistoryArchiveTest, TrackingLinesUpToALimitRegistersEachLogicalLineStartingBelowIt) {
  HistoryFixture f(5);
  f.append(false);
  f.append(true);  // open line 1, continuing on screen row 0
  f.wrapRow(1);    // rows 1 and 2 form logical line 3
  f.archive.trackLinesUpTo(f.sources(), f.scrollback->physicalEnd + 3);
  const TrackedLineList& list = f.archive.lists[0];
  // Lines 1 (at scrollback line 1) and 2 (row 1) start below the limit; 3
  // (row 3) does not.
  ASSERT_EQ(list.count, 2u);
  f.archive = HistoryArchive{};
  f.archive.trackLinesUpTo(f.sources(), f.scrollback->physicalEnd + 4);
  ASSERT_EQ(list.count, 3u);
  EXPECT_EQ(list.entries[0].position, 1u);
  EXPECT_EQ(list.entries[1].position, f.scrollback->physicalEnd + 1);
  EXPECT_EQ(list.entries[2].position, f.scrollback->physicalEnd + 3);
  EXPECT_LT(list.entries[0].id, list.entries[1].id);
  EXPECT_LT(list.entries[1].id, list.entries[2].id);
  // Later lines number above the ones just handed out.
  EXPECT_GT(f.archive.translate(f.scrollback->nextAbsoluteLine), list.entries[2].id);
}

TEST(HistoryArchiveTest, ShiftingFollowsTheScrollbackAndDropsLinesThatLeft) {
  HistoryFixture f;
  for (int i = 0; i < 4; ++i) f.append(false);
  const RecordedScrollback recorded{f.scrollback->physicalEnd, f.scrollback->linesAppended,
                                    f.scrollback->lineCount};
  TrackedLine entry;
  entry.id = 1;
  entry.position = 2;  // in the scrollback
  f.archive.addTrackedLine(f.sources(), 0, entry);
  entry.id = 2;
  entry.position = recorded.physicalEnd + 1;  // screen row 1
  f.archive.addTrackedLine(f.sources(), 0, entry);
  // Nothing was appended since the record was taken, so both entries stay.
  f.archive.shiftTrackedLines(f.sources(), recorded);
  EXPECT_EQ(f.archive.lists[0].count, 2u);  // nothing changed
  f.append(false);
  f.append(false);
  f.archive.shiftTrackedLines(f.sources(), recorded);
  ASSERT_EQ(f.archive.lists[0].count, 1u);
  EXPECT_EQ(f.archive.lists[0].entries[0].id, 2u);
  // Two appended lines move the screen down by two positions, so row 1 goes from physicalEnd + 1
  // to + 3 and is still row 1. The entry in the scrollback is dropped.
  EXPECT_EQ(f.archive.lists[0].entries[0].position, recorded.physicalEnd + 3);
}

TEST(HistoryArchiveTest, CountersFollowTheScrollback) {
  HistoryFixture f;
  f.firstAbsoluteLine = 0;
  HistorySources none = f.sources();
  none.scrollback = nullptr;
  // Set after the sources were built: they hold a pointer to this member, so the counters below
  // still see 7.
  f.firstAbsoluteLine = 7;
  f.historyEpoch = 2;
  HistoryCounters counters = historyCounters(none);
  EXPECT_EQ(counters.historyEpoch, 2u);
  EXPECT_EQ(counters.firstAddressable, 7u);
  EXPECT_EQ(counters.nextAbsolute, 7u);
  f.scrollback->renumber(7, 0);
  f.append(true);
  f.append(false);
  f.append(false);
  f.scrollback->headContinues = 1;
  counters = historyCounters(f.sources());
  EXPECT_EQ(counters.firstAddressable, 8u);
  EXPECT_EQ(counters.nextAbsolute, 9u);
  EXPECT_EQ(counters.firstAbsoluteLine, 7u);
}

}  // namespace
}  // namespace talvenrik
