/*
 * Checks the step between parsing a sequence and running its function. The first test asks the
 * lookup tables directly; the others feed sequences to a Terminal and look at what the dispatcher
 * does around the function: which parameters it accepts, which per-sequence records it keeps or
 * drops, and how a designation picks its set. State is often set by hand before the feed, so that
 * a sequence's effect on it can be seen without first producing that state through output.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "terminal/parser/control_functions.h"
#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

using testing_support::feed;

// CSI functions are found by prefix, intermediate and final, with 0 for a part that is absent. DCS
// functions use one number, the intermediate shifted up by 8 bits and joined with the final, so
// '$' and 'q' give 0x2471. A near miss must give null and not a neighbouring entry.
TEST(DispatchTables, LookupsFindEveryKeyAndNothingElse) {
  EXPECT_EQ(findCsiFunction('?', '$', 'p'), &controls::decrqmDec);
  EXPECT_EQ(findCsiFunction('>', 0, 'q'), &controls::xtversion);
  EXPECT_EQ(findCsiFunction(0, ' ', 'a'), &controls::tate);
  EXPECT_EQ(findCsiFunction(0, ',', '~'), &controls::decps);
  EXPECT_EQ(findCsiFunction('=', 0, 'c'), &controls::da3);
  EXPECT_EQ(findCsiFunction('?', 0, 'c'), nullptr);
  EXPECT_EQ(findCsiFunction(0, '%', 'p'), nullptr);
  EXPECT_EQ(findDcsFunction('q'), &controls::sixel);
  EXPECT_EQ(findDcsFunction('$' << 8 | 'q'), &controls::decrqss);
  EXPECT_EQ(findDcsFunction('+' << 8 | 's'), &controls::soundUpload);
  EXPECT_EQ(findDcsFunction('p'), nullptr);
  EXPECT_EQ(findDcsFunction(0x7F00 | 'q'), nullptr);
  struct ClassCase {
    uint16_t key;
    uint8_t cls;
  };
  // These class numbers are fixed by the test, so renumbering the classes means changing this
  // table as well.
  const ClassCase classes[] = {{'q', 0}, {'|', 1}, {'$' << 8 | 'q', 2}, {'+' << 8 | 'Q', 3}, {'+' << 8 | 'p', 3},
                               {'x', 4}, {'{', 5}, {'!' << 8 | 'u', 6}, {'$' << 8 | 't', 6}, {'+' << 8 | 's', 7}};
  for (const auto& c : classes) EXPECT_EQ(dcsClassOf(c.key), c.cls) << c.key;
}

TEST(DispatchCsi, ColonsAreOnlyForSgrAndDecps) {
  Terminal t;
  // With a colon the cursor query is dropped without a reply. With a semicolon the surplus
  // parameter is ignored and the position is reported.
  EXPECT_EQ(feed(t, "\x1b[6:1n"), "");
  EXPECT_EQ(feed(t, "\x1b[6;1n"), "\x1b[1;1R");
  // A leading colon introduces the second parameter, which makes it a sub-parameter.
  EXPECT_EQ(feed(t, "\x1b[:5n"), "");
}

TEST(DispatchCsi, AlignedTabEndsUnlessTheSequenceLeavesTheCursor) {
  struct Case {
    const char* input;
    bool keeps;
  };
  // Prefixes count: CSI 5 n and CSI c keep both records, but CSI ? 5 n and CSI > c end them. CSI b
  // has to keep the last cluster because that is the character it repeats.
  const Case cases[] = {{"\x1b[m", true},     {"\x1b[5n", true},  {"\x1b[c", true},   {"\x1b[b", true},
                        {"\x1b[x", true},     {"\x1b[?1$p", true}, {"\x1b[$p", true},  {"\x1b[$w", true},
                        {"\x1b[H", false},    {"\x1b[?5n", false}, {"\x1b[>c", false}, {"\x1b[A", false}};
  for (const auto& c : cases) {
    Terminal t;
    t.alignedTabActive = 1;
    // Set together with the tab flag, because both must survive or end together.
    t.sequence.lastCluster.valid = 1;
    feed(t, c.input);
    EXPECT_EQ(t.alignedTabActive, c.keeps ? 1 : 0) << c.input;
    EXPECT_EQ(t.sequence.lastCluster.valid, c.keeps ? 1 : 0) << c.input;
  }
}

TEST(DispatchEsc, OnlyCancelCharacterKeepsThePrintRecord) {
  struct Case {
    const char* input;
    bool keeps;
  };
  // Cancel character is tried as ESC T and as the single byte 0x94. The literal before 7 is split
  // because a hex escape takes in all hex digits that follow, so an unsplit one would read the 7
  // as part of the code.
  const Case cases[] = {{"\x1bT", true}, {"\x94", true}, {"\x1b" "7", false}, {"\x1bx", false},
                        {"\x1b[m", false}};
  for (const auto& c : cases) {
    Terminal t;
    t.sequence.printTransaction = std::make_unique<PrintTransaction>();
    t.sequence.printTransaction->valid = 1;
    t.sequence.printTransaction->recording = 1;
    feed(t, c.input);
    EXPECT_EQ(t.sequence.printTransaction->valid, c.keeps ? 1 : 0) << c.input;
  }
}

// The designator selects the target: ( ) * + fill slots 0 to 3 with 94-character sets, and - . /
// fill 1 to 3 with 96-character sets. The same final can name different sets in the two groups: A
// is 2 after ( but 13 after -. ESC - B is accepted at level 65 and refused at 64.
TEST(DispatchEsc, CharacterSetDesignations) {
  struct Case {
    const char* input;
    uint8_t level;
    int target;
    int32_t id;  // -1: left at its previous value
  };
  const Case cases[] = {
      {"\x1b(A", 65, 0, 2},   {"\x1b)0", 65, 1, 1},   {"\x1b*<", 65, 2, 14},  {"\x1b+>", 65, 3, 15},
      {"\x1b(B", 65, 0, 0},   {"\x1b(K", 65, 0, 4},   {"\x1b(`", 65, 0, 6},   {"\x1b(9", 65, 0, 12},
      {"\x1b(%5", 65, 0, 14}, {"\x1b(%6", 65, 0, 0},  {"\x1b(\"4", 65, 0, 0}, {"\x1b(&5", 65, 0, 0},
      {"\x1b-A", 65, 1, 13},  {"\x1b.F", 65, 2, 17},  {"\x1b/M", 65, 3, 20},  {"\x1b-<", 65, 1, 14},
      {"\x1b-B", 64, 1, -1},  {"\x1b-B", 65, 1, 16},  {"\x1b,A", 65, 0, -1},  {"\x1b(X", 65, 0, -1},
      {"\x1b(%9", 65, 0, -1},
  };
  for (const auto& c : cases) {
    Terminal t;
    t.conformanceLevel = c.level;
    // 99 is none of the expected ids, so an untouched slot can be told from one that was set to 0.
    for (auto& id : t.charsetDesignation) id = 99;
    feed(t, c.input);
    EXPECT_EQ(t.charsetDesignation[c.target], c.id < 0 ? 99 : c.id) << c.input << " level " << int(c.level);
    // Checked for refused designations too, so that a % or & from one sequence is not left over
    // for the next.
    EXPECT_EQ(t.sequence.designationIntermediate, 0) << c.input;
  }
  // A designation records its designator and final.
  Terminal t;
  feed(t, "\x1b-A");
  EXPECT_EQ(t.sequence.lastSequence.kind, 3);
  EXPECT_EQ(t.sequence.lastSequence.finalByte, 'A');
  EXPECT_EQ(t.sequence.lastSequence.intermediate1, '-');
}

// Everything the alignment pattern should reset is first moved away from its default. Bold is
// dropped from the pen, but protection survives.
TEST(DispatchEsc, ScreenAlignmentFillsWithE) {
  Terminal t;
  t.activeCursor->topMargin = 4;
  t.activeCursor->row = 7;
  t.activeCursor->column = 9;
  t.modes.leftRightMarginMode = 1;
  t.activeCursor->pen.flags = CellFlag::Bold | CellFlag::Protected;
  feed(t, "\x1b#8");
  EXPECT_EQ(t.activeCursor->row, 0);
  EXPECT_EQ(t.activeCursor->column, 0);
  EXPECT_EQ(t.activeCursor->topMargin, 0);
  EXPECT_EQ(t.activeCursor->bottomMargin, 23);
  EXPECT_EQ(t.modes.leftRightMarginMode, 0);
  EXPECT_EQ(t.activeCursor->pen.flags, CellFlag::Protected);
  // Nine sample cells, the corners among them, stand for the whole 24 by 80 screen.
  for (int row : {0, 12, 23}) {
    for (int column : {0, 40, 79}) {
      const CellRead read = t.grid->readCell(row, column);
      ASSERT_TRUE(read.ok);
      EXPECT_EQ(read.cell.codePoint, uint32_t{'E'});
    }
  }
}

TEST(DispatchEsc, DoubleWidthHalvesTheLine) {
  Terminal t;
  feed(t, std::string(80, 'x'));
  t.activeCursor->row = 0;
  t.activeCursor->column = 70;
  // Filling the row leaves a wrap pending at its end, and moving the column by hand does not
  // cancel it.
  t.activeCursor->wrapPending = 0;
  feed(t, "\x1b#6");
  EXPECT_EQ(t.grid->rowMeta(0, 0)->lineAttribute, 1);
  // A double-width line has 40 columns, so the cursor moves from column 70 to 39 and cells from 40
  // on are erased. Going back to single width afterwards changes the attribute.
  EXPECT_EQ(t.activeCursor->column, 39);
  EXPECT_EQ(t.grid->readCell(0, 39).cell.codePoint, uint32_t{'x'});
  EXPECT_EQ(t.grid->readCell(0, 40).cell.codePoint, 0u);
  feed(t, "\x1b#5");
  EXPECT_EQ(t.grid->rowMeta(0, 0)->lineAttribute, 0);
  feed(t, "\x1b#3");
  EXPECT_EQ(t.grid->rowMeta(0, 0)->lineAttribute, 2);
  EXPECT_EQ(t.sequence.lastSequence.intermediate1, '#');
}

// The query follows the reset in the same chunk, so the reset must leave the parser able to go on
// with the remaining bytes.
TEST(DispatchEsc, ResetsFromEscC) {
  Terminal t;
  t.modes.insertMode = 1;
  EXPECT_EQ(feed(t, "\x1b" "c\x1b[5n"), "\x1b[0n");
  EXPECT_EQ(t.modes.insertMode, 0);
}

}  // namespace
}  // namespace talvenrik
