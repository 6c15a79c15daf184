/*
 * Checks the record that a print keeps of the state it is about to change: the cells and row words
 * it overwrites, the cursor, and the line that a scroll drops from the scrollback. Room is
 * reserved first, then spans are added that index into shared arrays of cells and row words. A
 * dropped line is at first only referred to and gets copied when its storage is about to go. The
 * tests feed a terminal of three rows and five columns and then read the record of the last print.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminal/parser/tests/screen_text.h"
#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

using testing_support::feed;

TEST(PrintTransactionReserve, RefusesPastItsLimitsAndGrowsGeometrically) {
  PrintTransaction t;
  // Each call also makes room for one more span, hence a span capacity of 1 here. It provides
  // capacity only; the counts are raised by the caller, as the loop below does.
  const PrintReserve ok = t.reserve(10, 3);
  EXPECT_EQ(ok.ok, 1);
  EXPECT_EQ(t.cells.capacity, 10u);
  EXPECT_EQ(t.rowWords.capacity, 3u);
  EXPECT_EQ(t.spans.capacity, 1u);
  // Grown one span at a time, as a print's line feeds grow it, the record
  // is reallocated a number of times that grows with the logarithm of its
  // size, not once per span.
  int growths = 0;
  for (uint64_t i = 0; i < 4000; ++i) {
    const uint64_t capacity = t.cells.capacity;
    ASSERT_EQ(t.reserve(1024, 1).ok, 1);
    t.cells.count += 1024;
    t.rowWords.count += 1;
    t.spans.count += 1;
    growths += t.cells.capacity != capacity ? 1 : 0;
  }
  // The loop ends at 4000 * 1024 = 4,096,000 cells. Doubling from 1024 gets there in 12 steps
  // after the first growth, 13 in all, so 14 leaves one to spare.
  EXPECT_LE(growths, 14);
  EXPECT_LE(t.cells.capacity, kPrintTransactionCellLimit);
  EXPECT_GE(t.cells.capacity, t.cells.count);

  struct Case {
    const char* name;
    uint64_t cellCount;
    uint64_t wordCount;
    uint64_t spanCount;
    uint64_t askCells;
    uint64_t askWords;
  };
  // The counts are set with no memory behind them, which is enough to reach each limit. The last
  // case asks for no cells and no words, yet is refused because the span that goes with every call
  // has no place.
  const Case cases[] = {
      {"cells past the limit", kPrintTransactionCellLimit, 0, 0, 1, 0},
      {"one request past the limit", 0, 0, 0, kPrintTransactionCellLimit + 1, 0},
      {"words past the limit", 0, kPrintTransactionWordLimit, 0, 0, 1},
      {"span records full", 0, 0, kPrintTransactionSpanLimit, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrintTransaction r;
    r.cells.count = c.cellCount;
    r.rowWords.count = c.wordCount;
    r.spans.count = c.spanCount;
    const PrintReserve refused = r.reserve(c.askCells, c.askWords);
    EXPECT_EQ(refused.ok, 0);
    EXPECT_EQ(refused.error, 1);
    // A refusal has to come before anything is allocated.
    EXPECT_EQ(r.cells.data, nullptr);
    // These counts claim elements that do not exist, so they return to zero before r is destroyed.
    r.cells.count = r.rowWords.count = r.spans.count = 0;
  }
}

struct SmallTransaction {
  Terminal t;
  SmallTransaction() { t.resize(3, 5, false); }
  // Returns the first span saved for a scroll, or null if the print did not scroll. The pointer
  // leads into the record's own array, so it should be used before another print changes the
  // record.
  const PrintSpanRecord* scrolledSpan() const {
    const PrintTransaction& p = *t.sequence.printTransaction;
    for (uint64_t i = 0; i < p.spans.count; ++i) {
      if (p.spans.data[i].scrolled) return &p.spans.data[i];
    }
    return nullptr;
  }
};

TEST(PrintTransactionRecord, PlainPrintRecordsItsNeighbourhood) {
  SmallTransaction s;
  feed(s.t, "ab");
  ASSERT_TRUE(s.t.sequence.printTransaction);
  const PrintTransaction& p = *s.t.sequence.printTransaction;
  EXPECT_EQ(p.valid, 1);
  EXPECT_EQ(p.recording, 0);
  ASSERT_EQ(p.spans.count, 1u);
  EXPECT_EQ(p.spans.data[0].row, 0);
  EXPECT_EQ(p.spans.data[0].firstColumn, 0);
  // The record describes the print of b: the cursor stood on column 1, and one column on either
  // side is saved with it, columns 0 to 2. The a in the first saved cell was already on screen.
  EXPECT_EQ(p.spans.data[0].cellCount, 3);
  EXPECT_EQ(p.cells.data[0].codePoint, static_cast<uint32_t>('a'));
  EXPECT_EQ(p.cursorColumn, 1);
}

TEST(PrintTransactionRecord, WrapThatScrollsSavesTheRowAndTheDroppedLine) {
  SmallTransaction s;
  s.t.scrollbackLimit = 2;
  // Six rows are needed and three fit, so three scroll off. With a limit of 2 the row of ones is
  // already gone, and the screen shows 44444, 55555 and 6.
  feed(s.t, "11111222223333344444555556");  // wraps five times
  ASSERT_TRUE(s.t.scrollback);
  ASSERT_EQ(s.t.scrollback->lineCount, 2);
  // Holding 22222 and 33333, the next wrap pushes 44444 out and drops 22222.
  feed(s.t, "66667");
  const PrintSpanRecord* span = s.scrolledSpan();
  ASSERT_NE(span, nullptr);
  const PrintTransaction& p = *s.t.sequence.printTransaction;
  EXPECT_EQ(span->row, 0);
  EXPECT_EQ(span->lastRow, 2);
  // The span covers three rows but saves the cells of one. Only the top row, 44444, leaves the
  // screen; the others just move up.
  EXPECT_EQ(span->cellCount, 5);
  EXPECT_EQ(span->linePushed, 1);
  EXPECT_EQ(span->lineDropped, 1);
  EXPECT_EQ(p.cells.data[span->firstCell].codePoint, static_cast<uint32_t>('4'));
  ASSERT_EQ(span->droppedCellCount, 5);
  // This copies the held line into the record's cells. Until then only its length is known, and
  // droppedFirstCell must not be used.
  s.t.sequence.printTransaction->settleHeldLine();
  EXPECT_EQ(p.cells.data[span->droppedFirstCell].codePoint, static_cast<uint32_t>('2'));
  EXPECT_EQ(span->droppedFlags & 1, 1);
}

// The dropped line is kept by reference while its block lives; whatever
// frees or re-encodes the block has it copied first.
TEST(PrintTransactionRecord, AHeldDroppedLineIsCopiedBeforeItsStorageGoes) {
  using Release = void (*)(Scrollback&);
  // Three ways for the stored line to go: emptying the scrollback, giving up its memory, and
  // taking out all lines from the newest end.
  const Release releases[] = {
      [](Scrollback& s) { s.clear(); },
      [](Scrollback& s) { s.releaseStorage(); },
      [](Scrollback& s) { (void)s.popNewest(s.lineCount); },
  };
  for (Release release : releases) {
    SmallTransaction s;
    s.t.scrollbackLimit = 2;
    feed(s.t, "11111222223333344444555556");
    feed(s.t, "66667");
    PrintTransaction& p = *s.t.sequence.printTransaction;
    ASSERT_EQ(p.heldBy, s.t.scrollback.get());
    release(*s.t.scrollback);
    EXPECT_EQ(p.heldBy, nullptr);
    const PrintSpanRecord* span = s.scrolledSpan();
    ASSERT_NE(span, nullptr);
    ASSERT_EQ(span->droppedCellCount, 5);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(p.cells.data[span->droppedFirstCell + i].codePoint, static_cast<uint32_t>('2'));
    }
  }
  // A new print forgets the held line without copying it.
  SmallTransaction s;
  s.t.scrollbackLimit = 2;
  feed(s.t, "11111222223333344444555556");
  feed(s.t, "66667");
  ASSERT_NE(s.t.sequence.printTransaction->heldBy, nullptr);
  feed(s.t, "\r\n8");
  EXPECT_EQ(s.t.sequence.printTransaction->heldBy, nullptr);
  // The link has two ends. If only the record let go, the scrollback would still point to a holder
  // that no longer refers to its line.
  EXPECT_EQ(s.t.scrollback->droppedLineHolder, nullptr);
}

TEST(PrintTransactionRecord, AScrolledRecordKeepsEveryRowsWordInScreenOrder) {
  // Each extra line turns the row ring once more, so the saved rows start at
  // every ring position in turn, wrapping past its end.
  for (int turns = 0; turns < 4; ++turns) {
    SCOPED_TRACE(turns);
    SmallTransaction s;
    std::string lines = "11111222223";
    // A line feed on the bottom row moves the ring's start by one. With three rows, 0 to 3 turns
    // visit each position and come back to the first.
    for (int i = 0; i < turns; ++i) lines += "\r\n3";
    feed(s.t, lines);
    std::vector<uint32_t> expected;
    for (int32_t row = 0; row < 3; ++row) {
      RowMeta* meta = s.t.grid->rowMeta(0, row);
      // The marks 1, 2 and 4 differ from row to row, so a word saved from the wrong row would be
      // noticed. The expected words are gathered before the print and therefore lack the wrapped
      // flag that the wrap sets on the bottom row.
      meta->promptMarks = static_cast<uint8_t>(1 << row);
      expected.push_back(uint32_t{meta->lineAttribute} | uint32_t{meta->promptMarks} << 8 |
                         uint32_t{meta->rowFlags} << 16 | uint32_t{meta->reserved} << 24);
    }
    feed(s.t, "3333x");  // the x wraps at the bottom and scrolls
    const PrintSpanRecord* span = s.scrolledSpan();
    ASSERT_NE(span, nullptr);
    const PrintTransaction& p = *s.t.sequence.printTransaction;
    for (int32_t row = 0; row < 3; ++row) {
      EXPECT_EQ(p.rowWords.data[span->firstRowWord + row], expected[static_cast<size_t>(row)]) << row;
    }
  }
}

TEST(PrintTransactionRecord, WrapsThatFeedNoScrollbackSaveNoLine) {
  {
    SmallTransaction s;
    // Here rows 0 and 1 scroll while row 2 stays, so the top row is lost without going into the
    // scrollback.
    s.t.activeCursor->bottomMargin = 1;
    feed(s.t, "1111122222x");
    const PrintSpanRecord* span = s.scrolledSpan();
    ASSERT_NE(span, nullptr);
    EXPECT_EQ(span->linePushed, 0);
    EXPECT_EQ(span->lineDropped, 0);
  }
  {
    SmallTransaction s;
    // The region is now rows 1 and 2. The line scrolled out leaves from the middle of the screen,
    // so it is not pushed either.
    s.t.activeCursor->topMargin = 1;
    s.t.activeCursor->row = 1;
    feed(s.t, "1111122222x");
    const PrintSpanRecord* span = s.scrolledSpan();
    ASSERT_NE(span, nullptr);
    EXPECT_EQ(span->linePushed, 0);
  }
}

TEST(PrintTransactionRecord, SpansAreClippedAndOffScreenRowsIgnored) {
  SmallTransaction s;
  // Opened by hand because no print runs here to do it. Rows 7 and -1 lie outside the three rows
  // and must add no span at all.
  s.t.beginPrintTransaction();
  s.t.recordCells(7, 0, 4);
  s.t.recordCells(-1, 0, 4);
  EXPECT_EQ(s.t.sequence.printTransaction->spans.count, 0u);
  // Starts left of the row and reaches beyond its right edge, so it is cut to columns 0 to 4.
  s.t.recordCells(1, -3, 40);
  ASSERT_EQ(s.t.sequence.printTransaction->spans.count, 1u);
  EXPECT_EQ(s.t.sequence.printTransaction->spans.data[0].firstColumn, 0);
  EXPECT_EQ(s.t.sequence.printTransaction->spans.data[0].cellCount, 5);
}

TEST(PrintTransactionRecord, NestedPrintsVoidIt) {
  SmallTransaction s;
  feed(s.t, "a");
  // Called directly, not through feed, while the record of a is still there. The record must end
  // up invalid, as it no longer tells what the screen was before the latest print.
  s.t.printChar('b', 'b', 0, 1);
  EXPECT_EQ(s.t.sequence.printTransaction->valid, 0);
}

}  // namespace
}  // namespace talvenrik
