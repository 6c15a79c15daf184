/*
 * Drives the OSC 7404 commands as raw bytes through a 24 by 80 terminal and compares the reply
 * bytes exactly. After each command the tests look at three pieces of shared state: the table of
 * placed blocks (index 0 for the main screen, 1 for the alternate one), the mark bit in the grid
 * cells, and the queue of measurement requests. Plain sends stop after parsing, while output()
 * also runs the pruning pass, so a test that expects overwritten blocks to vanish has to use
 * output(). The last test skips the parser and calls the reply encoder directly with a hand-made
 * result.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

using testing_support::feed;

constexpr const char* kOk7 = "\x1b]7404;a=e:i=7:v=3:s=ok\x1b\\";

// A reply ends the way its command ended, so the choice of terminator here decides the terminator
// the test must expect.
std::string osc(const std::string& body, bool bel = false) { return "\x1b]7404;" + body + (bel ? "\a" : "\x1b\\"); }

// Ends in ESC backslash regardless of the command, so it fits commands sent without bel; the BEL
// reply below is spelled out by hand.
std::string status(int id, const char* word) {
  return "\x1b]7404;a=e:i=" + std::to_string(id) + ":v=3:s=" + word + "\x1b\\";
}

std::u32string textOf(const PlacedBlock& block) {
  return std::u32string(block.content.text.begin(), block.content.text.end());
}

// A failed read counts as unmarked, so false by itself does not prove that the cell exists.
bool marked(Terminal& t, int32_t row, int32_t column) {
  const CellRead read = t.grid->readCell(row, column);
  return read.ok && (read.cell.fontBits & CellBits::BlockMark) != 0;
}

class OscBlocks : public ::testing::Test {
 protected:
  // The geometry cases count on this size: h=25 is one row too many, and column 70 leaves ten
  // columns.
  void SetUp() override { t.resize(24, 80, false); }
  std::string send(const std::string& body, bool bel = false) { return feed(t, osc(body, bel)); }
  // What the session does after a read of output.
  std::string output(const std::string& bytes) {
    std::string replies = feed(t, bytes);
    // Runs after all the bytes are parsed, so a block is judged against the final state of the
    // screen and not between two sequences of one read.
    pruneBlocksAfterScreenChange(t);
    return replies;
  }
  Terminal t;
};

TEST_F(OscBlocks, PlaceReservesMarkedCellsAndMovesTheCursor) {
  // e=1 asks for the status reply. The block takes rows 0 and 1, so the cursor ends at row 0 + 2 =
  // 2.
  EXPECT_EQ(send("a=p:i=7:w=10:h=2:e=1;{\\rtf1 Hello}"), kOk7);
  ASSERT_EQ(t.placedBlocks[0].size(), 1u);
  const PlacedBlock& block = t.placedBlocks[0][0];
  EXPECT_EQ(block.id, 7u);
  EXPECT_EQ(block.row, 0);
  EXPECT_EQ(block.column, 0);
  EXPECT_EQ(block.widthColumns, 10);
  EXPECT_EQ(block.heightRows, 2);
  EXPECT_NE(block.serial, 0u);
  EXPECT_EQ(textOf(block), U"Hello");
  EXPECT_EQ(t.activeCursor->row, 2);
  EXPECT_EQ(t.activeCursor->column, 0);
  // Goes one row and one column past the 10 by 2 box, so a mark spilling into row 2 or column 10
  // fails as surely as a missing one.
  for (int32_t r = 0; r < 3; ++r) {
    for (int32_t c = 0; c < 11; ++c) EXPECT_EQ(marked(t, r, c), r < 2 && c < 10) << r << "," << c;
  }
  // The reserved cells hold spaces; the text lives in the block and not in the grid.
  EXPECT_EQ(t.grid->readCell(1, 9).cell.codePoint, 0x20u);

  // Ended by BEL, answered by BEL; the same id replaces the block.
  feed(t, "\x1b[5;40H");
  EXPECT_EQ(send("a=p:i=7:w=3:h=1:e=1;{\\rtf1 A{\\b B}\\u8364?C}", true), "\x1b]7404;a=e:i=7:v=3:s=ok\a");
  ASSERT_EQ(t.placedBlocks[0].size(), 1u);
  EXPECT_EQ(t.placedBlocks[0][0].row, 4);
  EXPECT_EQ(t.placedBlocks[0][0].column, 39);
  EXPECT_EQ(textOf(t.placedBlocks[0][0]), U"AB\u20ACC");
  EXPECT_EQ(t.placedBlocks[0][0].content.runs.size(), 3u);
  EXPECT_FALSE(marked(t, 0, 0));  // the replaced block gave its cells back
  // Column 41 is the last of the three: 39, 40, 41.
  EXPECT_TRUE(marked(t, 4, 41));

  // An overlapping block of another id replaces it too.
  feed(t, "\x1b[5;41H");
  // Starts at column 40, inside the columns 39 to 41 of block 7, so a partial overlap is enough to
  // remove the older block.
  EXPECT_EQ(send("a=p:i=8:w=2:h=1:e=1;{\\rtf1 x}"), status(8, "ok"));
  ASSERT_EQ(t.placedBlocks[0].size(), 1u);
  EXPECT_EQ(t.placedBlocks[0][0].id, 8u);
}

TEST_F(OscBlocks, ABlockAtTheBottomScrollsTheScreenFirst) {
  feed(t, "top\x1b[24;1H");
  // From row 23 two rows would reach row 24, one past the end. The screen scrolls by one and the
  // block starts at row 22.
  EXPECT_EQ(send("a=p:i=7:w=10:h=2:C=1:e=1;{\\rtf1 Hello}"), kOk7);
  ASSERT_EQ(t.placedBlocks[0].size(), 1u);
  EXPECT_EQ(t.placedBlocks[0][0].row, 22);
  EXPECT_TRUE(marked(t, 22, 0));
  EXPECT_TRUE(marked(t, 23, 9));
  EXPECT_EQ(t.activeCursor->row, 23);  // C=1 leaves it

  feed(t, "\x1b[1;20r\x1b[24;1H");  // the last row, below a smaller region
  // The cursor stands outside the scrolling region 1 to 20, so no room can be made by scrolling
  // and the command is refused. The block placed earlier survives the refusal.
  EXPECT_EQ(send("a=p:i=9:w=10:h=2:e=1;{\\rtf1 Hello}"), status(9, "geometry"));
  EXPECT_EQ(t.placedBlocks[0].size(), 1u);
}

TEST_F(OscBlocks, RefusalsAnswerExactlyAndChangeNothing) {
  std::string deep = "{\\rtf1";
  // With the brace that opens the document, 33 groups are open at once.
  for (int i = 0; i < 32; ++i) deep += "{";
  std::string fonts = "{\\rtf1{\\fonttbl";
  // Declares 17 fonts, numbered 0 to 16.
  for (int i = 0; i < 17; ++i) fonts += "\\f" + std::to_string(i) + " F;";
  // A rectangle in r= is column, row, width, height. In 0,0,5,1,3,0,5,1 the first covers columns 0
  // to 4 and the second 3 to 7 of the same row, so they overlap in columns 3 and 4. In the next
  // case a width of 5 does not fit in w=4. The long text case carries 7 + 16380 = 16387 bytes of
  // RTF.
  const struct {
    std::string body;
    std::string reply;
  } cases[] = {
      {"a=p:i=3:w=4:h=2:e=1:", status(3, "invalid")},
      {"a=p:Z=1:i=3:e=1", status(3, "unsupported")},
      {"a=x:i=1:e=1", status(1, "invalid")},
      {"a=p:i=3:w=4:h=25:e=1;{\\rtf1 x}", status(3, "geometry")},
      {"a=p:i=3:w=4:h=0:e=1;{\\rtf1 x}", status(3, "invalid")},
      {"a=p:i=3:w=4:h=1:e=1", status(3, "invalid")},
      {"a=p:i=3:w=4:h=1:e=1;{\\rtf10}", status(3, "invalid")},
      {"a=p:i=3:w=4:h=1:e=1;{\\rtf1\\sb-1 x}", status(3, "invalid")},
      {"a=p:i=3:w=4:h=1:e=1;{\\rtf1 " + std::string(16380, 'x'), status(3, "limit")},
      {"a=p:i=3:w=4:h=1:e=1;" + fonts, status(3, "limit")},
      {"a=p:i=3:w=4:h=1:e=1;" + deep, status(3, "limit")},
      {"a=p:i=3:w=4:h=1:k=20:e=1;{\\rtf1 " + std::string(19, 'x') + "}", status(3, "geometry")},
      {"a=p:i=3:w=10:h=2:r=0,0,5,1,3,0,5,1:e=1;{\\rtf1 x}", status(3, "invalid")},
      {"a=p:i=3:w=4:h=2:r=0,0,5,1:e=1;{\\rtf1 x}", status(3, "invalid")},
      {"a=p:i=3:w=4:h=1:v=1:e=1;{\\rtf1 x}", status(3, "invalid")},
      {"a=p:i=0:w=4:h=1:M=1:e=1;{\\rtf1 x}", status(0, "invalid")},
      {"a=p:i=3:w=000010:h=1:e=1;{\\rtf1 x}", status(3, "invalid")},
      {"a=p:i=3:w=4:h=1:p=1,2:e=1;{\\rtf1 x}", status(3, "invalid")},
      {"a=d:i=5:w=3:e=1", status(5, "invalid")},
      {"a=s:i=0:N=1:e=1", status(0, "invalid")},
      {"a=s:i=9:N=1:w=1:e=1", status(9, "invalid")},
      {"a=q:i=3:w=1:e=1", status(3, "invalid")},
      {"a=q:i=3:w=1:h=1:e=1;", status(3, "invalid")},
      {"a=q:i=3:w=1:h=1:G=1:C=1:e=1", status(3, "invalid")},
      {"a=p:i=3:w=4:h=1:G=1:e=1;{\\rtf1 x}", status(3, "invalid")},
      {"a=q:w=5:h=1:e=1", ""},        // e=1 needs an id
      {"i=1:i=2:e=1", ""},            // two ids
      {"a=p:w=4:h=1:e=1:e=1", ""},    // two e items
      {"a=p:i=3:w=4:h=1", ""},        // no e=1
      {"", ""},
      {";{\\rtf1 x}", ""},
      {"a=d:i=0:e=1", status(0, "ok")},
  };
  // Column 70 leaves exactly ten columns. No case in the table is wider than that, so none of the
  // refusals can come from the width.
  feed(t, "\x1b[1;71H");
  // One terminal takes all cases in turn, so a refused command that left a block behind shows up
  // at once.
  for (const auto& c : cases) {
    EXPECT_EQ(send(c.body), c.reply) << c.body.substr(0, 60);
    EXPECT_TRUE(t.placedBlocks[0].empty()) << c.body.substr(0, 60);
  }
  // 70 + 11 = 81 passes the right edge at 80; the next command ends exactly on it.
  EXPECT_EQ(send("a=p:i=3:w=11:h=1:e=1;{\\rtf1 x}"), status(3, "geometry"));  // column 70 of 80
  EXPECT_EQ(send("a=p:i=3:w=10:h=1:e=1;{\\rtf1 x}"), status(3, "ok"));
  // An explicit i=0 is answered ok but deletes nothing, unlike a=d without an id, which clears the
  // table.
  EXPECT_EQ(send("a=d:i=0:e=1"), status(0, "ok"));
  EXPECT_EQ(t.placedBlocks[0].size(), 1u);
  // Rectangles that merely touch are fine.
  feed(t, "\x1b[5;1H");
  // The first rectangle fills columns 0 to 4 of row 0, the second columns 5 to 9 of row 1; they
  // share a corner and no cell.
  EXPECT_EQ(send("a=p:i=4:w=10:h=2:r=0,0,5,1,5,1,5,1:e=1;{\\rtf1 x}"), status(4, "ok"));
}

// No typography facts are installed here, so queries are answered at once in whole cells, with E,
// W and H at 0. Once facts are present the same queries wait for a client instead.
TEST_F(OscBlocks, MeasureSubscribeAndDeleteWithoutFacts) {
  EXPECT_EQ(send("a=q:i=3:w=0:h=0;{\\rtf1 Hello}"),
            "\x1b]7404;a=r:i=3:f=1:w=5:h=1:n=5:c=4096:l=1:m=5:x=0:v=3:W=0:H=0:B=0:S=0:E=0:L=64:A=51:Q=0:V=1:N=0:"
            "Z=16384,4096,512,256,16384,32,32,128:R=0\x1b\\");
  // At width 3 the seven characters (the paragraph break counts as one) fall into three lines,
  // starting at 0, 3 and 6 as R= reports. The widest line takes 2 columns, since the space at the
  // break is not counted.
  EXPECT_EQ(send("a=q:i=4:w=3:h=5;{\\rtf1 ab cd\\par e}", true),
            "\x1b]7404;a=r:i=4:f=1:w=2:h=3:n=7:c=4096:l=5:m=2:x=0:v=3:W=0:H=0:B=0:S=0:E=0:L=64:A=51:Q=0:V=1:N=0:"
            "Z=16384,4096,512,256,16384,32,32,128:R=0,3,6\a");
  // An empty text measures as nothing at all.
  EXPECT_EQ(send("a=q:i=5:w=0:h=0"),
            "\x1b]7404;a=r:i=5:f=1:w=1:h=1:n=0:c=4096:l=1:m=0:x=0:v=3:W=0:H=0:B=0:S=0:E=0:L=0:A=0:Q=0:V=1:N=0:"
            "Z=16384,4096,512,256,16384,32,32,128:R=\x1b\\");

  // The notice with the current facts goes out before the status reply.
  EXPECT_EQ(send("a=s:i=9:N=1:e=1"), "\x1b]7404;a=n:i=9:v=3:E=0:W=0:H=0:B=0:S=0:Q=0\x1b\\" + status(9, "ok"));
  EXPECT_EQ(t.blockLayouts.subscriber, 9);
  EXPECT_EQ(send("a=s:i=9:N=0:e=1"), status(9, "ok"));
  // Zero stands for no subscriber, in keeping with the refusal of a=s:i=0 above.
  EXPECT_EQ(t.blockLayouts.subscriber, 0);

  // This block moves the cursor down to row 2, so the next one lands below it and does not replace
  // it.
  send("a=p:i=7:w=10:h=2;{\\rtf1 Hello}");
  send("a=p:i=8:w=10:h=2;{\\rtf1 Hello}");
  EXPECT_EQ(send("a=d:i=7:e=1"), kOk7);
  ASSERT_EQ(t.placedBlocks[0].size(), 1u);
  EXPECT_EQ(t.placedBlocks[0][0].id, 8u);
  EXPECT_FALSE(marked(t, 0, 0));
  send("a=d");
  EXPECT_TRUE(t.placedBlocks[0].empty());
}

TEST_F(OscBlocks, OutputOverCoveredCellsRemovesTheBlock) {
  send("a=p:i=1:w=10:h=2:r=0,0,4,2;{\\rtf1 a}");  // covers columns 0-3 of its 10
  // Column 7 of row 0 lies in the ten-column box but not in the rectangle, so the block stays.
  output("\x1b[1;8Hzz");  // in the box, outside its rectangle
  EXPECT_EQ(t.placedBlocks[0].size(), 1u);
  // Row 1, column 3 is the last cell of the rectangle; a single character there removes the whole
  // block.
  output("\x1b[2;4Hq");
  EXPECT_TRUE(t.placedBlocks[0].empty());

  feed(t, "\x1b[5;1H");
  send("a=p:i=2:w=4:h=1:P=1;{\\rtf1 a}");
  output("\x1b[5;1Hxyz");
  EXPECT_EQ(t.placedBlocks[0].size(), 1u);  // it keeps itself on overwrite
  // P=1 protects against overwriting, not against erasing the screen.
  output("\x1b[2J");
  EXPECT_TRUE(t.placedBlocks[0].empty());
}

TEST_F(OscBlocks, ScreenChangesPruneTheTables) {
  feed(t, "\x1b[1;71H");
  send("a=p:i=1:w=10:h=1;{\\rtf1 a}");
  // The block spans columns 70 to 79 and a width of 75 cuts it. The resize drops it by itself,
  // without the pruning pass.
  t.resize(24, 75, false);
  EXPECT_TRUE(t.placedBlocks[0].empty());

  feed(t, "\x1b[?1049h\x1b[1;1H");
  send("a=p:i=2:w=4:h=1:P=1;{\\rtf1 a}");
  send("a=p:i=3:w=4:h=1;{\\rtf1 b}");
  send("a=s:i=5:N=1");
  ASSERT_EQ(t.placedBlocks[1].size(), 2u);
  // Sent with feed() and not output(), so the removal has to come from the screen switch.
  feed(t, "\x1b[?1049l");
  // Both went, the keep-on-overwrite block and the other: out of sight,
  // nothing that acts on the screen in view would reach them.
  EXPECT_TRUE(t.placedBlocks[1].empty());
  // The subscription made on the alternate screen ends with it too.
  EXPECT_EQ(t.blockLayouts.subscriber, 0);
}

// However a program leaves the alternate screen, its blocks go with it and
// their cells lose the mark; the main screen's blocks stay. The switch
// itself takes them, not a later pass that happens to miss their marks.
TEST_F(OscBlocks, LeavingTheAlternateScreenTakesItsBlocks) {
  for (const int32_t mode : {1049, 1047, 47}) {
    SCOPED_TRACE(mode);
    // Drops the blocks and screen state of the previous mode before the next one is tried.
    t.fullReset();
    t.resize(24, 80, false);
    send("a=p:i=1:w=4:h=1;{\\rtf1 main}");
    // Row 2 keeps the alternate blocks away from row 0, so the marks of the two screens can be
    // told apart.
    feed(t, "\x1b[?" + std::to_string(mode) + "h\x1b[3;1H");
    send("a=p:i=2:w=4:h=1;{\\rtf1 a}");
    send("a=p:i=3:w=4:h=1:P=1;{\\rtf1 b}");
    ASSERT_EQ(t.placedBlocks[1].size(), 2u);
    // Calls the mode change directly, with no parsing and no pruning around it.
    t.setMode(mode, 0);
    EXPECT_TRUE(t.placedBlocks[1].empty());
    ASSERT_EQ(t.placedBlocks[0].size(), 1u);
    EXPECT_EQ(t.placedBlocks[0][0].id, 1u);
    EXPECT_TRUE(marked(t, 0, 0));
    // Mode 47 shows the alternate screen again as it was left.
    feed(t, "\x1b[?47h");
    EXPECT_FALSE(marked(t, 2, 0));
    EXPECT_FALSE(marked(t, 3, 0));
    feed(t, "\x1b[?47l");
  }
}

TEST_F(OscBlocks, AMeasuringClientGetsTheQueriesAndNewFactsMakeThemStale) {
  auto facts = std::make_shared<TypographyFacts>();
  facts->cellWidth = 512;
  facts->cellHeight = 1024;
  facts->flag = 1;
  t.installTypographyFacts(facts);
  EXPECT_EQ(t.blockLayouts.epoch, 1u);
  // With facts installed a query gets no immediate reply, even with e=1; it is queued until the
  // client has measured it.
  for (int i = 1; i <= 32; ++i) EXPECT_EQ(send("a=q:i=" + std::to_string(i) + ":w=5:h=1:e=1;{\\rtf1 x}"), "");
  ASSERT_EQ(t.blockLayouts.pending.size(), 32u);
  EXPECT_EQ(t.blockLayouts.pending[0].serial, 1u);
  EXPECT_EQ(t.blockLayouts.pending[31].epoch, 1u);
  // The queue holds 32 requests; one more is turned away at once and the waiting ones stay.
  EXPECT_EQ(send("a=q:i=33:w=5:h=1:e=1;{\\rtf1 x}"), status(33, "busy"));
  send("a=s:i=9:N=1");

  // Works on a copy because the terminal was handed the first object through a shared pointer;
  // editing that one could change the installed facts too.
  auto next = std::make_shared<TypographyFacts>(*facts);
  next->cellWidth = 600;
  t.installTypographyFacts(next);
  const std::string replies = testing_support::drainReplies(t);
  // Checks the first and the last request, so a pass that stops early is noticed. The subscriber
  // also gets the new epoch and width.
  EXPECT_NE(replies.find(status(1, "stale")), std::string::npos);
  EXPECT_NE(replies.find(status(32, "stale")), std::string::npos);
  EXPECT_NE(replies.find("\x1b]7404;a=n:i=9:v=3:E=2:W=600:H=1024:B=0:S=0:Q=1\x1b\\"), std::string::npos);
  EXPECT_TRUE(t.blockLayouts.pending.empty());
  // A new object with equal values: facts are compared by content, so the epoch stays at 2.
  t.installTypographyFacts(std::make_shared<TypographyFacts>(*next));  // the same facts again
  EXPECT_EQ(t.blockLayouts.epoch, 2u);
}

TEST_F(OscBlocks, VisibleBlocksAreQueuedForTheClientOnce) {
  auto facts = std::make_shared<TypographyFacts>();
  facts->cellWidth = 512;
  facts->cellHeight = 1024;
  facts->flag = 1;
  t.installTypographyFacts(facts);
  send("a=p:i=1:w=10:h=1;{\\rtf1 a}");
  send("a=p:i=2:w=10:h=1;");
  send("a=p:i=3:w=10:h=1:v=2:g=1;{\\rtf1 c}");
  requestBlockLayouts(t);
  requestBlockLayouts(t);
  // The command with the empty payload queues nothing, and the second call adds no copies.
  ASSERT_EQ(t.blockLayouts.pending.size(), 2u);
  EXPECT_EQ(t.blockLayouts.pending[0].blockId, 1);
  // The height recorded is 3 although the command says h=1; v=2 and g=1 count towards it.
  EXPECT_EQ(t.blockLayouts.pending[1].height, 3);
  // A replacement can reuse an id, so the request also carries the serial of the block it was made
  // for.
  EXPECT_EQ(t.blockLayouts.pending[1].blockSerial, t.placedBlocks[0][1].serial);
  send("a=d:i=1");
  requestBlockLayouts(t);
  EXPECT_EQ(t.blockLayouts.pending.size(), 1u);  // its block is gone
}

// The result reply on its own: glyph lists in chunks of 128 records, edges
// in 1/64 pixel rounded half up then cut toward zero, and the line starts.
TEST_F(OscBlocks, ResultRepliesChunkTheirGlyphs) {
  // The expected reply is cut at Q, N and R, the fields that differ between the calls below.
  const std::string head = "\x1b]7404;a=r:i=6:f=0:w=0:h=0:n=0:c=0:l=0:m=0:x=0:v=3:W=0:H=0:B=0:S=0:E=4:L=0:A=0:Q=";
  const std::string limits = ":V=1:N=";
  const std::string z = ":Z=16384,4096,512,256,16384,32,32,128:R=";
  BlockMeasurement result;
  result.epoch = 4;
  result.shaped = 1;
  // Cluster k runs from 64k to 64k + 64, which is pixel k to k + 1, so its record reads k, k+1, 0,
  // k, k+1.
  for (uint32_t k = 0; k < 300; ++k) result.clusters.push_back({k, k + 1, 0, 64 * k, 64 * k + 64});
  result.lineStarts = {0, 120};
  encodeOsc7404Reply(t, 6, result, true);
  const std::string all = testing_support::drainReplies(t);
  const struct {
    size_t first;
    size_t records;
  } chunks[] = {{0, 128}, {128, 128}, {256, 44}};
  // Marks where the next reply must begin, so stray bytes between two replies fail the comparison.
  size_t at = 0;
  for (const auto& c : chunks) {
    const std::string prefix = "\x1b]7404;a=g:i=6:v=3:E=4:s=" + std::to_string(c.first) + ":G=";
    ASSERT_EQ(all.compare(at, prefix.size(), prefix), 0) << c.first;
    const size_t end = all.find("\x1b\\", at);
    ASSERT_NE(end, std::string::npos);
    const std::string list = all.substr(at + prefix.size(), end - at - prefix.size());
    // Five numbers per record: 640 in a full chunk, 220 in the last one.
    EXPECT_EQ(static_cast<size_t>(std::count(list.begin(), list.end(), ',')) + 1, 5 * c.records) << c.first;
    const uint32_t k = static_cast<uint32_t>(c.first);
    // Cuts the list at its third comma to check only the start of the first record, for example
    // 128,129,0 in the second chunk.
    EXPECT_EQ(list.substr(0, list.find(',', list.find(',', list.find(',') + 1) + 1)),
              std::to_string(k) + "," + std::to_string(k + 1) + ",0")
        << c.first;
    at = end + 2;
  }
  EXPECT_EQ(all.substr(at), head + "1" + limits + "300" + z + "0,120\x1b\\");

  // Without glyph measurements (Q=0) no list goes out and N is 0; an empty
  // line list leaves R= bare.
  result.shaped = 0;
  result.lineStarts.clear();
  encodeOsc7404Reply(t, 6, result, true);
  EXPECT_EQ(testing_support::drainReplies(t), head + "0" + limits + "0" + z + "\x1b\\");

  // Edges: -96 is -1, -95 and 31 are 0, 32 is 1.
  result.shaped = 1;
  // The edges are unsigned fields that carry signed values, hence the casts. Adding 32 and
  // dividing by 64 gives -64/64 = -1, -63/64 = 0, 63/64 = 0 and 64/64 = 1.
  result.clusters = {{0, 1, 2, static_cast<uint32_t>(-96), static_cast<uint32_t>(-95)}, {1, 2, 2, 31, 32}};
  encodeOsc7404Reply(t, 6, result, true);
  EXPECT_EQ(testing_support::drainReplies(t),
            "\x1b]7404;a=g:i=6:v=3:E=4:s=0:G=0,1,2,-1,0,1,2,2,0,1\x1b\\" + head + "1" + limits + "2" + z + "\x1b\\");
  // G=0 asks for no lists.
  encodeOsc7404Reply(t, 6, result, false);
  EXPECT_EQ(testing_support::drainReplies(t), head + "1" + limits + "0" + z + "\x1b\\");
}

}  // namespace
}  // namespace talvenrik
