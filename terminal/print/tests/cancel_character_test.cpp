#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "terminal/parser/tests/screen_text.h"
#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

using testing_support::feed;
using testing_support::rowText;
using testing_support::scrollbackText;

struct Small {
  Terminal t;
  explicit Small(int32_t rows = 3, int32_t columns = 10) { t.resize(rows, columns, false); }
};

TEST(CancelCharacter, TakesBackTheLastCharacterOnce) {
  for (const char* cch : {"\x1bT", "\x94"}) {
    SCOPED_TRACE(cch[0] == '\x1b' ? "ESC T" : "8-bit");
    Small s;
    feed(s.t, "hello");
    feed(s.t, "a");
    ASSERT_EQ(rowText(s.t, 0), "helloa");
    feed(s.t, cch);
    EXPECT_EQ(rowText(s.t, 0), "hello");
    EXPECT_EQ(s.t.activeCursor->column, 5);
    EXPECT_EQ(s.t.activeCursor->row, 0);
    feed(s.t, cch);
    EXPECT_EQ(rowText(s.t, 0), "hello");
    EXPECT_EQ(s.t.activeCursor->column, 5);
    // The cancelled cell is free for the next character.
    feed(s.t, "b");
    EXPECT_EQ(rowText(s.t, 0), "hellob");
  }
}

TEST(CancelCharacter, RestoresTheCellUnderneathAndThePendingWrap) {
  Small s(3, 5);
  feed(s.t, "abcde");
  ASSERT_EQ(s.t.activeCursor->wrapPending, 1);
  feed(s.t, "\x1b[1;3Hx");
  ASSERT_EQ(rowText(s.t, 0), "abxde");
  feed(s.t, "\x1bT");
  EXPECT_EQ(rowText(s.t, 0), "abcde");
  EXPECT_EQ(s.t.activeCursor->column, 2);
  EXPECT_EQ(s.t.activeCursor->wrapPending, 0);
}

TEST(CancelCharacter, UndoesAWrapThatScrolledIntoTheScrollback) {
  Small s(3, 5);
  // History numbering that does not start at 0, as after a cleared history.
  s.t.firstAbsoluteLine = 40;
  feed(s.t, "11111\r\n22222\r\n33333");
  ASSERT_EQ(s.t.activeCursor->wrapPending, 1);
  feed(s.t, "x");
  ASSERT_TRUE(s.t.scrollback);
  ASSERT_EQ(s.t.scrollback->lineCount, 1);
  ASSERT_EQ(rowText(s.t, 0), "22222");
  ASSERT_EQ(rowText(s.t, 2), "x");
  feed(s.t, "\x1bT");
  EXPECT_EQ(s.t.scrollback->lineCount, 0);
  EXPECT_EQ(rowText(s.t, 0), "11111");
  EXPECT_EQ(rowText(s.t, 1), "22222");
  EXPECT_EQ(rowText(s.t, 2), "33333");
  EXPECT_EQ(s.t.activeCursor->row, 2);
  EXPECT_EQ(s.t.activeCursor->column, 4);
  EXPECT_EQ(s.t.activeCursor->wrapPending, 1);
  EXPECT_EQ(s.t.scrollback->firstAbsoluteLine, 40u);
  EXPECT_EQ(s.t.scrollback->nextAbsoluteLine, 40u);
  // Printing again wraps and scrolls exactly as the first time.
  feed(s.t, "y");
  EXPECT_EQ(scrollbackText(s.t, 0), "11111");
  EXPECT_EQ(rowText(s.t, 2), "y");
}

TEST(CancelCharacter, UndoesAWrapThatScrolledARegion) {
  Small s(3, 5);
  feed(s.t, "\x1b[3;1Hzzz\x1b[1;2r1111122222");
  feed(s.t, "x");
  ASSERT_EQ(rowText(s.t, 0), "22222");
  ASSERT_EQ(rowText(s.t, 1), "x");
  feed(s.t, "\x1bT");
  EXPECT_EQ(rowText(s.t, 0), "11111");
  EXPECT_EQ(rowText(s.t, 1), "22222");
  EXPECT_EQ(rowText(s.t, 2), "zzz");
  EXPECT_EQ(s.t.activeCursor->row, 1);
  EXPECT_FALSE(s.t.scrollback && s.t.scrollback->lineCount > 0);
}

TEST(CancelCharacter, PutsBackTheLineAFullScrollbackDropped) {
  Small s(3, 5);
  s.t.scrollbackLimit = 2;
  feed(s.t, "11111222223333344444555556");
  ASSERT_EQ(s.t.scrollback->lineCount, 2);
  ASSERT_EQ(scrollbackText(s.t, 0), "22222");
  ASSERT_EQ(scrollbackText(s.t, 1), "33333");
  feed(s.t, "66667");  // the wrap pushes 44444 out and drops 22222
  ASSERT_EQ(scrollbackText(s.t, 0), "33333");
  ASSERT_EQ(scrollbackText(s.t, 1), "44444");
  const int32_t generation = s.t.clearGeneration;
  feed(s.t, "\x1bT");
  ASSERT_EQ(s.t.scrollback->lineCount, 2);
  EXPECT_EQ(scrollbackText(s.t, 0), "22222");
  EXPECT_EQ(scrollbackText(s.t, 1), "33333");
  EXPECT_EQ(rowText(s.t, 0), "44444");
  EXPECT_EQ(rowText(s.t, 1), "55555");
  EXPECT_EQ(rowText(s.t, 2), "66666");
  EXPECT_EQ(s.t.clearGeneration, generation + 1);
  // The lines keep wrapping into each other, so they stay one logical line.
  EXPECT_EQ(s.t.scrollback->ringLine(0).wrapped, 1);
  feed(s.t, "7");
  EXPECT_EQ(scrollbackText(s.t, 0), "33333");
  EXPECT_EQ(scrollbackText(s.t, 1), "44444");
}

TEST(CancelCharacter, DoesNothingAfterAnotherFunction) {
  struct Case {
    const char* name;
    const char* between;
    const char* row0;
  };
  const Case cases[] = {
      {"CR", "\r", "ab"},
      {"LF", "\n", "ab"},
      {"CSI", "\x1b[m", "ab"},
      {"ESC", "\x1b" "7", "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Small s;
    feed(s.t, "ab");
    feed(s.t, c.between);
    const int32_t column = s.t.activeCursor->column;
    const int32_t row = s.t.activeCursor->row;
    feed(s.t, "\x1bT");
    EXPECT_EQ(rowText(s.t, 0), c.row0);
    EXPECT_EQ(s.t.activeCursor->column, column);
    EXPECT_EQ(s.t.activeCursor->row, row);
  }
}

TEST(CancelCharacter, DoesNothingWithARecordOfAnotherScreenSize) {
  Small s;
  feed(s.t, "xy");
  // As if the record had been taken before the screen was resized.
  s.t.sequence.printTransaction->rows = s.t.rows - 1;
  feed(s.t, "\x1bT");
  EXPECT_EQ(rowText(s.t, 0), "xy");
  EXPECT_EQ(s.t.activeCursor->column, 2);
}

}  // namespace
}  // namespace talvenrik

namespace talvenrik {
namespace {

std::string wholeText(Terminal& t) {
  std::string out;
  for (int32_t i = 0; i < (t.scrollback ? t.scrollback->lineCount : 0); ++i) {
    out += scrollbackText(t, i) + (t.scrollback->ringLine(i).wrapped ? "+\n" : "\n");
  }
  out += "--\n";
  for (int32_t r = 0; r < t.rows; ++r) out += rowText(t, r) + "\n";
  out += std::to_string(t.activeCursor->row) + "," + std::to_string(t.activeCursor->column) + "," +
         std::to_string(t.activeCursor->wrapPending);
  return out;
}

// Text that runs on past the right margin may be written as a run after the
// wrap; CCH right behind it must still take back exactly its last character
// (and the wrap with it when that character made the wrap), as it does when
// every byte comes alone.
TEST(CancelCharacter, AfterTextRunningPastTheMarginMatchesByteByByte) {
  struct Case {
    const char* name;
    std::string input;
    const char* expected;  // wholeText of the terminal fed at once
  };
  const std::string full = "11111222223333344444";
  const Case cases[] = {
      {"one character past the margin", full + "x\x1bT", "11111+\n--\n22222\n33333\n44444\n2,4,1"},
      {"two characters past it", full + "xy\x1bT", "11111+\n22222+\n--\n33333\n44444\nx\n2,1,0"},
      {"three, in the 8-bit form", full + "xyz\x94", "11111+\n22222+\n--\n33333\n44444\nxy\n2,2,0"},
      {"two margins crossed", full + "abcdefghijk\x1bT",
       "11111+\n22222+\n33333+\n--\n44444\nabcde\nfghij\n2,4,1"},
      {"a line feed after the wrap", full + "xyz\r\nq\x1bT", "11111+\n22222+\n33333+\n--\n44444\nxyz\n\n2,0,0"},
      {"inside a scroll region", "\x1b[3;1Hzz\x1b[1;2r\x1b[H1111122222xyz\x1bT", "--\n22222\nxy\nzz\n1,2,0"},
      // A character that joins the cell before it is a print of its own:
      // CCH takes back that character alone and leaves the cell as it was.
      {"a skin tone after its emoji", "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd\x1bTA", "--\n\xf0\x9f\x91\x8d" "A\n\n\n0,3,0"},
      {"VS16 after a heart", "\xe2\x9d\xa4\xef\xb8\x8f\x1bTA", "--\n\xe2\x9d\xa4" "A\n\n\n0,2,0"},
      {"the member after a joiner", "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\x1bTA",
       "--\n\xf0\x9f\x91\xa8\xe2\x80\x8d" "A\n\n\n0,3,0"},
      {"a combining mark", "ea\xcc\x81\x1bTA", "--\neaA\n\n\n0,3,0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Small whole(3, 5);
    Small byByte(3, 5);
    feed(whole.t, c.input);
    for (char byte : c.input) feed(byByte.t, std::string(1, byte));
    EXPECT_EQ(wholeText(whole.t), c.expected);
    EXPECT_EQ(wholeText(whole.t), wholeText(byByte.t));
  }
}

// Wraps that drop lines from a full scrollback at every position in its
// blocks, among them the last line of a block, whose storage goes with it:
// each one cancelled leaves exactly what was there before.
TEST(CancelCharacter, EveryWrapIntoAFullScrollbackIsTakenBackExactly) {
  Small reference(3, 80);
  Small cancelled(3, 80);
  reference.t.scrollbackLimit = cancelled.t.scrollbackLimit = 150;
  for (int line = 0; line < 400; ++line) {
    std::string text(80, static_cast<char>('a' + line % 26));
    text[0] = static_cast<char>('0' + line % 10);
    feed(reference.t, text);
    feed(cancelled.t, text);
    feed(cancelled.t, "X\x1bT");
    // A wrong line stays in the scrollback for long, so every eighth
    // comparison finds it.
    if (line % 8 != 7) continue;
    ASSERT_EQ(wholeText(cancelled.t), wholeText(reference.t)) << "line " << line;
  }
}

// A flood drops a line from every block of a full scrollback, and most of
// those blocks are compacted: the drop holds the line where the compacted
// form keeps it instead of decoding the block (the last line of a block,
// whose form goes with it, is decoded alone), and CCH still puts back
// exactly that line, plain (held as text from the start) or styled. A CCH
// that puts a line back rebuilds the history uncompacted, so the oldest
// block is compacted again before every wrap, and CCH comes only now and
// then and at every last line of a block.
TEST(CancelCharacter, AWrapDroppingACompactedLineDecodesNothingAndIsTakenBack) {
  struct Case {
    const char* name;
    std::string pen;
  };
  const Case cases[] = {{"plain lines", ""}, {"styled lines", "\x1b[1;31;44m"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lines of 200 cells, 40 to a block; 130 of them make three blocks and
    // a bit.
    Small reference(3, 200);
    Small cancelled(3, 200);
    reference.t.scrollbackLimit = cancelled.t.scrollbackLimit = 130;
    int heldInForm = 0;
    int lastOfBlock = 0;
    for (int line = 0; line < 400; ++line) {
      std::string text(200, static_cast<char>('a' + line % 26));
      text[0] = static_cast<char>('0' + line % 10);
      text = c.pen + text + (c.pen.empty() ? "" : "\x1b[m");
      feed(reference.t, text);
      feed(cancelled.t, text);
      if (!cancelled.t.scrollback) continue;
      Scrollback& history = *cancelled.t.scrollback;
      (void)history.compact(4);
      const Scrollback::LineInForm at = history.oldestLineInForm();
      const bool inForm = history.lineCount == history.lineCapacity && at.form != nullptr;
      const bool cancel = line % 50 == 49 || (inForm && !at.outlivesDrop);
      feed(cancelled.t, "X");
      if (!cancel) feed(reference.t, "X");
      if (inForm) {
        ++heldInForm;
        lastOfBlock += at.outlivesDrop ? 0 : 1;
        for (const DecodeSlot& slot : history.decodeSlots) ASSERT_EQ(slot.blockId, 0) << "line " << line;
      }
      if (!cancel) continue;
      feed(cancelled.t, "\x1bT");
      ASSERT_EQ(wholeText(cancelled.t), wholeText(reference.t)) << "line " << line;
      // The comparison decoded what it read; the next drops find it
      // compacted again.
      reference.t.scrollback->releaseDecodeSlots();
      history.releaseDecodeSlots();
    }
    EXPECT_GT(heldInForm, 200);
    EXPECT_GT(lastOfBlock, 2);
  }
}

// The drop of a compacted block's last line releases the block and its
// form with it: the line is decoded at the drop, and CCH puts it back.
TEST(CancelCharacter, TheLastLineOfACompactedBlockComesBackAfterItsBlockWent) {
  Small s(3, 200);
  s.t.scrollbackLimit = 130;
  std::vector<std::string> fed;
  bool reached = false;
  for (int line = 0; line < 400 && !reached; ++line) {
    std::string text(200, static_cast<char>('a' + line % 26));
    text[0] = static_cast<char>('0' + line % 10);
    fed.push_back(text);
    feed(s.t, text);
    const Scrollback* history = s.t.scrollback.get();
    if (history == nullptr || history->lineCount != history->lineCapacity) continue;
    const Scrollback::LineInForm at = history->oldestLineInForm();
    reached = at.form != nullptr && !at.outlivesDrop;
  }
  ASSERT_TRUE(reached);
  Scrollback& history = *s.t.scrollback;
  // Each line fills a row and leaves its wrap pending: the screen's three
  // rows hold the last three lines fed, the history the ones before.
  const std::string oldest = fed[fed.size() - 3 - static_cast<size_t>(history.lineCount)];
  const int32_t lines = history.lineCount;
  const uint64_t blocks = history.blockCount;
  feed(s.t, "X");
  ASSERT_LT(history.blockCount, blocks);  // the oldest block went with the drop
  feed(s.t, "\x1bT");
  ASSERT_EQ(history.lineCount, lines);
  EXPECT_EQ(scrollbackText(s.t, 0), oldest);
}

// One print that wraps again and again at the bottom of a region with left
// and right margins saves each row of the region once, however often it
// wraps, and only the columns the scroll can change (the margins and a cell
// past each); CCH still puts back the screen it found, the rows' flags with
// it.
TEST(CancelCharacter, RepeatedWrapsInsideSideMarginsSaveEachRowOnce) {
  for (const int wraps : {1, 2, 7}) {
    SCOPED_TRACE(wraps);
    Small s(4, 10);
    feed(s.t, "0123456789abcdefghijABCDEFGHIJklmnopqrst");
    feed(s.t, "\x1b[?69h\x1b[3;8s\x1b[4;8H");
    const std::string before = wholeText(s.t);
    std::vector<uint8_t> flagsBefore;
    for (int32_t row = 0; row < 4; ++row) flagsBefore.push_back(s.t.grid->rowMeta(0, row)->rowFlags);
    ASSERT_NE(flagsBefore[0], 0);
    s.t.beginPrintTransaction();
    for (int i = 0; i < wraps; ++i) s.t.recordedLineFeed();
    const PrintTransaction& record = *s.t.sequence.printTransaction;
    ASSERT_EQ(record.valid, 1);
    EXPECT_EQ(record.spans.count, 4u);
    EXPECT_EQ(record.cells.count, 4u * 8u);
    if (wraps < 3) {
      ASSERT_EQ(rowText(s.t, 0), wraps == 1 ? "01cdefgh89" : "01CDEFGH89");
    }
    s.t.sequence.printTransaction->recording = 0;
    s.t.sequence.lastSequence.kind = 1;
    s.t.cancelCharacter();
    EXPECT_EQ(wholeText(s.t), before);
    for (int32_t row = 0; row < 4; ++row) EXPECT_EQ(s.t.grid->rowMeta(0, row)->rowFlags, flagsBefore[row]) << row;
  }
}

// Wraps that scroll a region inside left and right margins over a screen of
// wide characters, some cut by the margins: CCH puts back every cell and row
// flag exactly, and the record holds the margins' columns, not whole rows.
TEST(CancelCharacter, AWrapInsideSideMarginsIsTakenBackCellForCell) {
  std::mt19937 random(4242);
  auto pick = [&](int32_t low, int32_t high) { return std::uniform_int_distribution<int32_t>(low, high)(random); };
  auto cellsOf = [](Terminal& t) {
    std::vector<Cell> cells(static_cast<size_t>(t.rows) * static_cast<size_t>(t.columns));
    std::vector<uint8_t> flags;
    for (int32_t row = 0; row < t.rows; ++row) {
      t.grid->copyRowOutOf(0, row, cells.data() + static_cast<size_t>(row) * static_cast<size_t>(t.columns));
      flags.push_back(t.grid->rowMeta(0, row)->rowFlags);
    }
    return std::make_pair(cells, flags);
  };
  for (int round = 0; round < 300; ++round) {
    const int32_t rows = pick(2, 9);
    const int32_t columns = pick(6, 24);
    SCOPED_TRACE("round " + std::to_string(round));
    Small s(rows, columns);
    std::string screen;
    for (int32_t cell = 0; cell < rows * columns; ++cell) {
      const int32_t kind = pick(0, 5);
      screen += kind == 0 ? "\xe4\xb8\xad" : kind == 1 ? "\x1b[31m\xe5\x9b\xbd\x1b[m" : std::string(1, 'a' + pick(0, 25));
    }
    feed(s.t, screen);
    const int32_t left = pick(1, columns - 1);
    const int32_t right = pick(left + 1, columns);
    const int32_t top = pick(1, rows - 1);
    const int32_t bottom = pick(top + 1, rows);
    feed(s.t, "\x1b[?69h\x1b[" + std::to_string(top) + ";" + std::to_string(bottom) + "r\x1b[" +
                  std::to_string(left) + ";" + std::to_string(right) + "s\x1b[" + std::to_string(bottom) + ";" +
                  std::to_string(right) + "Hz");
    ASSERT_EQ(s.t.activeCursor->wrapPending, 1);
    const auto before = cellsOf(s.t);
    const std::string text = wholeText(s.t);
    feed(s.t, pick(0, 1) == 0 ? "x" : "\xe4\xb8\xad");
    ASSERT_EQ(s.t.sequence.printTransaction->valid, 1);
    feed(s.t, "\x1bT");
    EXPECT_EQ(wholeText(s.t), text);
    const auto after = cellsOf(s.t);
    EXPECT_TRUE(after.first == before.first) << "the cells differ after CCH";
    EXPECT_EQ(after.second, before.second);
  }
  // On a wide screen with narrow margins the record of one wrap holds the
  // margins' columns of the region and the printed row, not the region.
  Small wide(200, 1000);
  feed(wide.t, "\x1b[?69h\x1b[11;14s\x1b[200;14Hz");
  ASSERT_EQ(wide.t.activeCursor->wrapPending, 1);
  feed(wide.t, "x");
  const PrintTransaction& record = *wide.t.sequence.printTransaction;
  ASSERT_EQ(record.valid, 1);
  EXPECT_LE(record.cells.count, 200u * 6u + 2u * 1000u);
}

// A scroll of the whole width moves rows under their numbers: a row saved
// whole before it is saved again after it.
TEST(CancelCharacter, ARowSavedWholeIsSavedAgainAfterARegionScrolled) {
  Small s(3, 5);
  feed(s.t, "11111\r\n22222\r\n33333");
  const std::string before = wholeText(s.t);
  s.t.beginPrintTransaction();
  s.t.recordCells(1, 0, 4);
  s.t.recordCells(1, 0, 4);
  EXPECT_EQ(s.t.sequence.printTransaction->spans.count, 1u);
  s.t.recordedLineFeed();
  ASSERT_EQ(s.t.sequence.printTransaction->spans.count, 2u);
  s.t.recordCells(1, 0, 4);
  EXPECT_EQ(s.t.sequence.printTransaction->spans.count, 3u);
  s.t.sequence.printTransaction->recording = 0;
  s.t.sequence.lastSequence.kind = 1;
  s.t.cancelCharacter();
  EXPECT_EQ(wholeText(s.t), before);
}

}  // namespace
}  // namespace talvenrik

namespace talvenrik {
namespace {

// Whatever happens between a wrapping print and its cancel — compaction of
// old blocks, a cleared scrollback, a resize, a reset, more line feeds —
// the dropped line it holds by reference must never be read from storage
// that has gone (the sanitizer build turns such a read into a failure).
TEST(CancelCharacter, AHeldDroppedLineSurvivesAnythingBeforeTheCancel) {
  std::mt19937 random(2026);
  for (int round = 0; round < 6; ++round) {
    Small s(4, 40);
    s.t.scrollbackLimit = 700;  // several blocks, so compaction has work
    for (int step = 0; step < 900; ++step) {
      std::string text(40, static_cast<char>('a' + step % 26));
      feed(s.t, text);
      feed(s.t, "X");
      switch (random() % 8) {
        case 0:
          if (s.t.scrollback) (void)s.t.scrollback->compact(static_cast<int32_t>(random() % 4));
          break;
        case 1:
          if (random() % 20 == 0) feed(s.t, "\x1b[3J");
          break;
        case 2:
          if (random() % 30 == 0) s.t.resize(4 + static_cast<int32_t>(random() % 3), 40, random() % 2 == 0);
          break;
        case 3:
          if (random() % 60 == 0) feed(s.t, "\x1b" "c");
          break;
        case 4: feed(s.t, "\r\n"); break;
        default: break;
      }
      feed(s.t, "\x1bT");
      if (s.t.sequence.printTransaction) s.t.sequence.printTransaction->settleHeldLine();
    }
  }
}

}  // namespace
}  // namespace talvenrik
