// Decoded lines back into a terminal, and the faults the encoders and the
// restorer must not have.

#include <gtest/gtest.h>

#include "terminal/codec/tests/codec_fixture.h"
#include "terminal/row_encoding/cell_rows.h"

namespace talvenrik {
namespace {

using codec_test::feed;
using codec_test::makeTerminal;

CheckpointLine lineOf(const std::string& text) {
  CheckpointLine line;
  for (const char c : text) {
    Cell cell = defaultBlankCell;
    cell.codePoint = static_cast<uint8_t>(c);
    line.cells.push_back(cell);
  }
  return line;
}

const ScrollbackLine& row(Terminal& t, int32_t index) { return *t.scrollback->lineAt(index); }

TEST(LineRestore, RowsAreCutAtTheWidth) {
  auto t = makeTerminal(80, 24);
  EXPECT_EQ(ScreenCheckpoint::applyLine(*t, lineOf(std::string(200, 'x')), 80, true), 3);
  ASSERT_EQ(t->scrollback->lineCount, 3);
  EXPECT_EQ(row(*t, 0).cellCount, 80);
  EXPECT_EQ(row(*t, 1).cellCount, 80);
  EXPECT_EQ(row(*t, 2).cellCount, 40);
  EXPECT_TRUE(row(*t, 0).wrapped && row(*t, 1).wrapped && row(*t, 2).wrapped);
  EXPECT_EQ(ScreenCheckpoint::applyLine(*t, lineOf("end"), 80, false), 1);
  EXPECT_FALSE(row(*t, 3).wrapped);
}

TEST(LineRestore, AnEmptyLineIsOneEmptyRow) {
  auto t = makeTerminal(80, 24);
  EXPECT_EQ(ScreenCheckpoint::applyLine(*t, CheckpointLine{}, 80, false), 1);
  ASSERT_EQ(t->scrollback->lineCount, 1);
  EXPECT_EQ(row(*t, 0).cellCount, 0);
}

TEST(LineRestore, RightToLeftMarksOnlyItsRow) {
  auto t = makeTerminal(10, 24);
  CheckpointLine line = lineOf(std::string(15, 'a'));
  line.cells[0].codePoint = 0x05D0;
  EXPECT_EQ(ScreenCheckpoint::applyLine(*t, line, 10, false), 2);
  EXPECT_TRUE(row(*t, 0).hasRtl);
  EXPECT_FALSE(row(*t, 1).hasRtl);
}

TEST(LineRestore, LinksAndClustersNeedTheirTargets) {
  auto t = makeTerminal(20, 3);
  feed(*t, "\x1b]8;;https://kept\x1b\\k\x1b]8;;\x1b\\e\xcc\x81\xcc\x82\x1b[H\x1b[2J");
  const uint16_t linkId = t->hyperlinks->ids[0];
  CheckpointLine line = lineOf("abcd");
  line.links = {{linkId, "", "https://kept"}, {linkId, "", "https://other"}};
  line.cells[0].linkId = 1;
  line.cells[1].linkId = 2;
  line.clusterCodePoints = {{0x65, 0x301, 0x302}, {0x65, 0x301, 0x302}};
  line.clusterNumbers = {1, 9};
  line.cells[2].setExtraId(1);
  line.cells[3].setExtraId(2);
  ASSERT_EQ(ScreenCheckpoint::applyLine(*t, line, 20, false), 1);
  const ScrollbackLine& restored = row(*t, t->scrollback->lineCount - 1);
  EXPECT_EQ(restored.cells[0].linkId, linkId);
  EXPECT_EQ(restored.cells[1].linkId, 0);
  EXPECT_EQ(restored.cells[2].extraId(), 1);
  EXPECT_EQ(restored.cells[3].extraId(), 0);
}

// The logical line's digest before and after a round trip through its block.
struct RoundTrip {
  LineDigest before;
  LineDigest after;
  int rows = 0;
};

RoundTrip roundTrip(const std::string& output, int32_t columns) {
  auto t = makeTerminal(columns, 3);
  feed(*t, output + "\r\n\n\n\n");
  const uint64_t first = codec_test::heldLines(*t).first;
  const LineSpan span = t->scrollback->indexOfAbsoluteLine(first);
  RoundTrip result;
  result.before = logicalLineDigest(*t, ScreenCheckpoint::collectLogicalLine(*t, span.index, span.count));
  const std::vector<uint8_t> block = codec_test::lineBlock(*t, first);
  std::vector<CheckpointLine> lines;
  if (!ScreenCheckpoint::decodeCells(block.data(), block.size(), 0, false, {}, lines)) return result;
  const int32_t before = t->scrollback->lineCount;
  result.rows = ScreenCheckpoint::applyLine(*t, lines[0], columns, false);
  result.after = logicalLineDigest(*t, ScreenCheckpoint::collectLogicalLine(*t, before, result.rows));
  return result;
}

// A wide character that does not fit at the margin moves to the next row;
// the row keeps the default blank it had there, so the line is unchanged.
TEST(LineRestore, AWideCharacterAtTheMarginKeepsTheDigest) {
  const RoundTrip trip = roundTrip(std::string(79, 'a') + "\xe6\xbc\xa2" + "b", 80);
  ASSERT_TRUE(trip.before.ok && trip.after.ok);
  EXPECT_EQ(trip.rows, 2);
  EXPECT_EQ(trip.after.digest, trip.before.digest);
}

TEST(LineRestore, EveryKindOfLineKeepsItsDigest) {
  const char* outputs[] = {
      "\x1b[1;31mred\x1b[0m \x1b[38;2;1;2;3mrgb\x1b[0m",
      "\x1b]8;id=z;https://x\x1b\\linked\x1b]8;;\x1b\\",
      "e\xcc\x81\xcc\x82 \xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9",
      "\x1b]66;p=1:c=1;abc\x07 and \x1b]66;p=1:c=3;wider\x07",
  };
  for (const char* output : outputs) {
    const RoundTrip trip = roundTrip(output, 20);
    ASSERT_TRUE(trip.before.ok && trip.after.ok) << output;
    EXPECT_EQ(trip.after.digest, trip.before.digest) << output;
  }
}

// A region whose first line names cluster 1 and whose second line holds a
// sized string stored under index 1: the string cell must not be written as
// that cluster, or the reader refuses what the host wrote.
TEST(CheckpointFaults, ASizedStringIsNeverTakenForAClusterOfTheRegion) {
  auto t = makeTerminal(20, 3);
  feed(*t, "e\xcc\x81\xcc\x82\r\n\x1b]66;p=1:c=1;abc\x07\r\n\n\n\n");
  const codec_test::HeldRange held = codec_test::heldLines(*t);
  RegionEncodeCache cache;
  std::vector<uint8_t> region;
  ASSERT_EQ(ScreenCheckpoint::encodeRegion(cache, *t, held.first, held.first + 2, kRegionUpwards, 65535, region), 2u);
  std::vector<CheckpointLine> lines;
  ASSERT_TRUE(ScreenCheckpoint::decodeCells(region.data(), region.size(), 0, false, {2, 0x4000, 65535}, lines));
  EXPECT_EQ(lines[0].clusterCodePoints.size(), 1u);
  EXPECT_TRUE(lines[1].clusterCodePoints.empty());
  ASSERT_EQ(lines[1].sizedTextRuns.size(), 1u);
  EXPECT_EQ(lines[1].sizedTextRuns[0].textIndex, 1);
}

// Ids count from 1: the newest cluster's id equals the table's count.
TEST(CheckpointFaults, ARowMayHoldTheNewestCluster) {
  auto t = makeTerminal(20, 3);
  feed(*t, "a\xcc\x81\xcc\x82 e\xcc\x81\xcc\x82");
  ASSERT_EQ(t->clusterTable.count, 2u);
  StyleTable table;
  CellRowContext context;
  context.clusters = &t->clusterTable;
  context.slots = &t->textSizeSlots;
  context.strings = &t->codepointStrings;
  context.links = t->linkRing();
  context.table = &table;
  std::vector<Cell> cells(20);
  t->grid->copyRowOutOf(0, 0, cells.data());
  ASSERT_EQ(cells[2].extraId(), 2);
  std::vector<uint8_t> out;
  const uint8_t tags[3] = {0, 0, 0};
  ASSERT_TRUE(appendTaggedRow(context, cells.data(), 20, tags, out));
  ByteReader reader(std::span<const uint8_t>(out.data() + 3, out.size() - 3));
  std::vector<Cell> decoded(20);
  LineDecodeScratch scratch;
  ASSERT_TRUE(decodeCellRow(reader, table.styles, decoded.data(), 20, scratch));
  EXPECT_EQ(decoded, cells);
  // A cluster id the table no longer holds where it should fails the row,
  // and the row's tag goes with it.
  cells[0].setExtraId(3);
  const std::vector<uint8_t> kept = out;
  EXPECT_FALSE(appendTaggedRow(context, cells.data(), 20, tags, out));
  EXPECT_EQ(out, kept);
}

TEST(CellRows, SizedStringsOnlyWhereAllowed) {
  auto t = makeTerminal(20, 3);
  feed(*t, "\x1b]66;p=1:c=1;abc\x07");
  StyleTable table;
  CellRowContext context{&t->clusterTable, &t->textSizeSlots, &t->codepointStrings, t->linkRing(), &table, false, {}};
  std::vector<Cell> cells(20);
  t->grid->copyRowOutOf(0, 0, cells.data());
  std::vector<uint8_t> out;
  ByteWriter writer{out};
  EXPECT_FALSE(encodeCellRow(cells.data(), 20, context, writer));
  EXPECT_TRUE(out.empty());
  context.allowSizedStrings = true;
  EXPECT_TRUE(encodeCellRow(cells.data(), 20, context, writer));
  // A row of blanks is k = 0 and five empty fields.
  const std::vector<Cell> blanks(80, defaultBlankCell);
  std::vector<uint8_t> blank;
  ByteWriter blankWriter{blank};
  ASSERT_TRUE(encodeCellRow(blanks.data(), 80, context, blankWriter));
  EXPECT_EQ(codec_test::hexOf(blank), "00 00 00 00 00 00 00");
}

}  // namespace
}  // namespace talvenrik
