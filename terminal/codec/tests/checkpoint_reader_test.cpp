// The SCH1 reader and the block decoder: what the host writes comes back
// line for line, and anything else is refused whole with the replica
// untouched.

#include <gtest/gtest.h>

#include <xxhash.h>

#include <cstring>

#include "terminal/codec/tests/codec_fixture.h"

namespace talvenrik {
namespace {

using codec_test::BlobHeader;
using codec_test::BlobRecord;
using codec_test::blobOf;
using codec_test::feed;
using codec_test::makeTerminal;
using codec_test::replicaFor;

// A terminal whose scrollback holds eight lines of every kind and an
// unfinished last line.
class CheckpointReader : public testing::Test {
 protected:
  void SetUp() override {
    t = makeTerminal(20, 3);
    feed(*t, "one \x1b[1mbold\x1b[0m\r\n"
             "\x1b]8;id=k;https://example.com\x1b\\linked\x1b]8;;\x1b\\\r\n"
             "e\xcc\x81\xcc\x82 \xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9 \xe6\xbc\xa2\r\n"
             "\x1b]66;p=1:c=1;abc\x07 \x1b]66;p=1:c=3;defgh\x07\r\n"
             "five\r\nsix\r\nseven\r\neight\r\n" +
                 std::string(70, 'w'));
    held = codec_test::heldLines(*t);
    ASSERT_EQ(held.end - held.first, 8u);
    for (uint64_t n = held.first; n < held.end; ++n) {
      blocks.push_back(codec_test::lineBlock(*t, n));
      ASSERT_FALSE(blocks.back().empty()) << n;
    }
    live = codec_test::liveBlock(*t);
    ASSERT_FALSE(live.empty());
    header.firstLine = 100;
    header.liveLine = 120;
    header.extraLine = 110;
  }

  // A valid blob: the live line, then history lines 119, 118, ... falling.
  std::vector<uint8_t> validBlob(size_t historyLines = 8) const {
    std::vector<BlobRecord> records = {{1, header.liveLine, live}};
    for (size_t i = 0; i < historyLines; ++i) records.push_back({0, header.liveLine - 1 - i, blocks[i]});
    return blobOf(header, records);
  }

  bool read(const std::vector<uint8_t>& blob, ScreenReplica& replica, uint64_t budget = 1 << 30) const {
    return ScreenCheckpoint::read(replica, blob.data(), blob.size(), 1 << 24, budget);
  }

  std::unique_ptr<Terminal> t;
  codec_test::HeldRange held;
  std::vector<std::vector<uint8_t>> blocks;
  std::vector<uint8_t> live;
  BlobHeader header;
};

TEST_F(CheckpointReader, AValidBlobFillsTheReplica) {
  ScreenReplica replica = replicaFor(header);
  ASSERT_TRUE(read(validBlob(), replica));
  EXPECT_TRUE(replica.hasLive);
  EXPECT_EQ(replica.live.flags, kLineContinues);
  EXPECT_EQ(replica.live.cells.size(), 20u);  // the row scrolled off; the rest is on screen
  ASSERT_EQ(replica.history.size(), 8u);
  EXPECT_EQ(replica.history.begin()->first, 112u);
  EXPECT_EQ(replica.firstLine, 100u);
  EXPECT_EQ(replica.extraLine, 110u);
  EXPECT_GT(replica.usedBytes, 8u * 144);
  // The linked line keeps its link as its own link 1.
  const CheckpointLine& linked = replica.history.at(118);
  ASSERT_EQ(linked.links.size(), 1u);
  EXPECT_EQ(linked.links[0].idText, "k");
  EXPECT_EQ(linked.links[0].uri, "https://example.com");
  EXPECT_EQ(linked.cells[0].linkId, 1);
  // The cluster line names its clusters by content.
  const CheckpointLine& clustered = replica.history.at(117);
  ASSERT_EQ(clustered.clusterCodePoints.size(), 2u);
  EXPECT_EQ(clustered.clusterCodePoints[0], (std::vector<uint32_t>{0x65, 0x301, 0x302}));
  EXPECT_EQ(clustered.cells[0].extraId(), 1);
  // Both sized strings come back, the one-cell string among them.
  const CheckpointLine& sized = replica.history.at(116);
  ASSERT_EQ(sized.sizedTextRuns.size(), 2u);
  EXPECT_EQ(sized.sizedTextRuns[0].column, 0u);
  EXPECT_EQ(sized.sizedTextRuns[0].codePoints, (std::vector<uint32_t>{'a', 'b', 'c'}));
  EXPECT_EQ(sized.sizedTextRuns[1].codePoints, (std::vector<uint32_t>{'d', 'e', 'f', 'g', 'h'}));
}

struct BlobCase {
  const char* name;
  std::vector<uint8_t> blob;
  bool accepted;
};

TEST_F(CheckpointReader, TheBlobCases) {
  auto withHeader = [&](auto change, std::vector<BlobRecord> records) {
    BlobHeader h = header;
    change(h);
    return blobOf(h, records);
  };
  const auto same = [](BlobHeader&) {};
  std::vector<uint8_t> headerOnly = blobOf(header, {});
  std::vector<uint8_t> headerPlusOne = headerOnly;
  headerPlusOne.push_back(0);
  std::vector<uint8_t> shortZero = blobOf(header, {});
  shortZero[shortZero.size() - 4] = 1;
  for (const uint8_t b : {0, 0, 0, 0, 0, 0, 0, 0, 0}) shortZero.push_back(b);  // kind 0, key 0
  std::vector<uint8_t> nonShortest = shortZero;
  nonShortest.back() = 110;  // key 110
  nonShortest.push_back(0x80);
  nonShortest.push_back(0x00);
  std::vector<uint8_t> emptyBlock = shortZero;
  emptyBlock[emptyBlock.size() - 8] = 110;
  emptyBlock.push_back(0x00);

  const BlobCase cases[] = {
      {"header only", headerOnly, true},
      {"header and one byte", headerPlusOne, false},
      {"identity word three off by one bit",
       withHeader([](BlobHeader& h) { h.identity[2] ^= 1; }, {{1, 120, live}}), false},
      {"generation 0", withHeader([](BlobHeader& h) { h.generation = 0; }, {}), false},
      {"live line equals first line", withHeader([](BlobHeader& h) { h.firstLine = h.liveLine = h.extraLine = 5; },
                                                 {{1, 5, live}}),
       true},
      {"live line below extra line", withHeader([](BlobHeader& h) { h.extraLine = 121; }, {}), false},
      {"history key equal to the live line", blobOf(header, {{0, 120, blocks[0]}}), false},
      {"history key repeated", blobOf(header, {{0, 119, blocks[0]}, {0, 119, blocks[1]}}), false},
      {"keys live - 1, live - 5, first line", blobOf(header, {{0, 119, blocks[0]}, {0, 115, blocks[1]},
                                                                {0, 100, blocks[2]}}),
       true},
      {"history key below the first line", blobOf(header, {{0, 99, blocks[0]}}), false},
      {"a live record in second place", blobOf(header, {{0, 119, blocks[0]}, {1, 120, live}}), false},
      {"a live record of a history line", blobOf(header, {{1, 120, blocks[0]}}), false},
      {"a history record of the live line", blobOf(header, {{0, 119, live}}), false},
      {"kind 2", blobOf(header, {{2, 120, live}}), false},
      {"live key not the live line", blobOf(header, {{1, 119, live}}), false},
      {"a record count past the records", blobOf(header, {{1, 120, live}}, 2), false},
      {"block length 0x80 0x00", nonShortest, false},
      {"block length 0", emptyBlock, false},
      {"bad magic", [&] { auto b = validBlob(1); b[3] = '2'; return b; }(), false},
      {"valid", withHeader(same, {{1, 120, live}, {0, 119, blocks[0]}}), true},
  };
  for (const BlobCase& c : cases) {
    ScreenReplica replica = replicaFor(header);
    EXPECT_EQ(read(c.blob, replica), c.accepted) << c.name;
  }
}

TEST_F(CheckpointReader, RecordCountsAndBudgets) {
  // maxRecords history lines and the live one fit; one more history line does not.
  ScreenReplica replica = replicaFor(header, 7);
  std::vector<BlobRecord> records = {{1, 120, live}};
  for (size_t i = 0; i < 7; ++i) records.push_back({0, 119 - i, blocks[i]});
  EXPECT_TRUE(read(blobOf(header, records), replica));
  records.erase(records.begin());
  records.push_back({0, 112, blocks[7]});
  ScreenReplica second = replicaFor(header, 7);
  EXPECT_FALSE(read(blobOf(header, records), second));

  ScreenReplica poor = replicaFor(header);
  EXPECT_FALSE(read(blobOf(header, {{0, 119, blocks[4]}}), poor, 143));
  EXPECT_TRUE(read(blobOf(header, {{0, 119, blocks[4]}}), poor, 1000));
  ScreenReplica small = replicaFor(header);
  small.maxBytes = 100;
  EXPECT_FALSE(read(blobOf(header, {{0, 119, blocks[4]}}), small));
}

// Every strict prefix and every one-byte extension of a valid blob and of a
// valid block is refused, and a refused read leaves the replica as it was.
TEST_F(CheckpointReader, PrefixesAndExtensionsAreRefused) {
  const std::vector<uint8_t> blob = validBlob(3);
  ScreenReplica replica = replicaFor(header);
  ASSERT_TRUE(read(blob, replica));
  const uint64_t used = replica.usedBytes;
  for (size_t n = 0; n < blob.size(); ++n) {
    const std::vector<uint8_t> prefix(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(n));
    ASSERT_FALSE(read(prefix, replica)) << n;
  }
  for (const uint8_t extra : {0x00, 0x01, 0x80, 0xff}) {
    std::vector<uint8_t> longer = blob;
    longer.push_back(extra);
    ASSERT_FALSE(read(longer, replica)) << int{extra};
  }
  EXPECT_EQ(replica.usedBytes, used);
  EXPECT_EQ(replica.history.size(), 3u);

  std::vector<std::vector<uint8_t>> all = blocks;
  all.push_back(live);
  for (const std::vector<uint8_t>& block : all) {
    std::vector<CheckpointLine> lines;
    ASSERT_TRUE(ScreenCheckpoint::decodeCells(block.data(), block.size(), 0, false, {}, lines));
    const bool hasRuns = !lines[0].sizedTextRuns.empty();
    size_t accepted = 0;
    for (size_t n = 0; n < block.size(); ++n) {
      std::vector<CheckpointLine> cut;
      if (!ScreenCheckpoint::decodeCells(block.data(), n, 0, false, {}, cut)) continue;
      // The sized-text section is optional and no part of the line digest:
      // a block cut exactly before it is the same line without its strings.
      // Inside a blob the block length catches that cut.
      ++accepted;
      ASSERT_TRUE(hasRuns) << n;
      EXPECT_TRUE(cut[0].sizedTextRuns.empty());
      EXPECT_EQ(cut[0].digest, lines[0].digest);
    }
    EXPECT_EQ(accepted, hasRuns ? 1u : 0u);
    for (const uint8_t extra : {0x00, 0x01, 0x80, 0xff}) {
      std::vector<uint8_t> longer = block;
      longer.push_back(extra);
      ASSERT_FALSE(ScreenCheckpoint::decodeCells(longer.data(), longer.size(), 0, false, {}, lines));
    }
    EXPECT_EQ(lines.size(), 1u);
  }
}

// A block written by hand: tables with ids, one line, the line's digest.
struct HandLine {
  std::vector<uint8_t> styles;  // the style section, count first
  uint8_t flags = 0;
  uint8_t reserved = 0;
  std::vector<uint8_t> row;  // cell count .. wide-without-spacer list
  uint64_t digest = 0;
  std::vector<uint8_t> tail;  // after the line
};

std::vector<uint8_t> handBlock(const HandLine& line) {
  std::vector<uint8_t> out = line.styles;
  out.push_back(0);  // links
  out.push_back(0);  // clusters
  out.push_back(1);  // one line
  out.insert(out.end(), {line.flags, 0, line.reserved, 0});
  out.insert(out.end(), line.row.begin(), line.row.end());
  ByteWriter writer{out};
  writer.putU64(line.digest);
  out.insert(out.end(), line.tail.begin(), line.tail.end());
  return out;
}

// One default style; `row` encodes cells of that style.
uint64_t digestOfRow(const std::vector<uint8_t>& row) {
  std::vector<uint8_t> input = {0};
  input.insert(input.end(), row.begin(), row.end());
  std::vector<uint8_t> tables = {1};
  ByteWriter writer{tables};
  CellStyle::encode(writer, CellStyle::of(defaultBlankCell));
  tables.insert(tables.end(), {0, 0});
  input.insert(input.end(), tables.begin(), tables.end());
  return XXH3_64bits(input.data(), input.size());
}

TEST(CheckpointBlocks, TheLineCases) {
  std::vector<uint8_t> oneStyle = {1};
  {
    ByteWriter writer{oneStyle};
    CellStyle::encode(writer, CellStyle::of(defaultBlankCell));
  }
  Cell wide = defaultBlankCell;
  wide.flags = CellFlag::WideLead;
  std::vector<uint8_t> wideStyles = {2};
  {
    ByteWriter writer{wideStyles};
    CellStyle::encode(writer, CellStyle::of(defaultBlankCell));
    CellStyle::encode(writer, CellStyle::of(wide));
  }
  // "abcde": 5 cells, 5 code points, one run.
  const std::vector<uint8_t> five = {5, 5, 'a', 'b', 'c', 'd', 'e', 1, 5, 0, 0, 0, 0, 0};
  const std::vector<uint8_t> sixRun = {5, 5, 'a', 'b', 'c', 'd', 'e', 1, 6, 0, 0, 0, 0, 0};
  const std::vector<uint8_t> leftover = {5, 5, 'a', 'b', 'c', 'd', 'e', 1, 4, 0, 0, 0, 0, 0};
  // "ab" then a wide lead in the last of three cells: no room for its spacer.
  const std::vector<uint8_t> noRoom = {3, 3, 'a', 'b', 'x', 2, 2, 0, 1, 1, 0, 0, 0, 0};
  const std::vector<uint8_t> named = {3, 3, 'a', 'b', 'x', 2, 2, 0, 1, 1, 0, 0, 0, 1, 2};
  HandLine tooManyStyles;
  tooManyStyles.styles = {0x80, 0x80, 0x04};
  tooManyStyles.styles.resize(3 + 20 * 0x10000, 0);

  struct Case {
    const char* name;
    std::vector<uint8_t> block;
    bool accepted;
  };
  const Case cases[] = {
      {"five cells", handBlock({oneStyle, 0, 0, five, digestOfRow(five), {}}), true},
      {"a six-cell run over five cells", handBlock({oneStyle, 0, 0, sixRun, digestOfRow(sixRun), {}}), false},
      {"text left over", handBlock({oneStyle, 0, 0, leftover, digestOfRow(leftover), {}}), false},
      {"reserved byte 1", handBlock({oneStyle, 0, 1, five, digestOfRow(five), {}}), false},
      {"reserved byte 2", handBlock({oneStyle, 0, 2, five, digestOfRow(five), {}}), false},
      {"flags 4", handBlock({oneStyle, 4, 0, five, digestOfRow(five), {}}), false},
      {"one digest bit off", handBlock({oneStyle, 0, 0, five, digestOfRow(five) ^ 0x100, {}}), false},
      {"no room for the spacer", handBlock({wideStyles, 0, 0, noRoom, 0, {}}), false},
      {"a sized run on a cell without a slot",
       handBlock({oneStyle, 0, 0, five, digestOfRow(five), {1, 0, 1, 1, 0, 1, 'a'}}), false},
      {"65536 styles", handBlock(tooManyStyles), false},
  };
  for (const Case& c : cases) {
    std::vector<CheckpointLine> lines;
    EXPECT_EQ(ScreenCheckpoint::decodeCells(c.block.data(), c.block.size(), 0, false, {1, 0x4000, 1 << 24}, lines),
              c.accepted)
        << c.name;
  }
  // The named wide cell gets no spacer: digest it as the host would.
  auto t = makeTerminal(10, 2);
  std::vector<Cell> cells(3, defaultBlankCell);
  cells[0].codePoint = 'a';
  cells[1].codePoint = 'b';
  cells[2] = wide;
  cells[2].codePoint = 'x';
  const LineDigest digest = ScreenCheckpoint::computeLineDigest(*t, cells.data(), 3, 0);
  std::vector<CheckpointLine> lines;
  const std::vector<uint8_t> block = handBlock({wideStyles, 0, 0, named, digest.digest, {}});
  ASSERT_TRUE(ScreenCheckpoint::decodeCells(block.data(), block.size(), 0, false, {}, lines));
  ASSERT_EQ(lines[0].cells.size(), 3u);
  EXPECT_EQ(lines[0].cells[2].flags, CellFlag::WideLead);
}

TEST(CheckpointBlocks, TrailingDefaultCellsAreDropped) {
  auto t = makeTerminal(80, 3);
  feed(*t, std::string(50, 'x') + "\x1b[41m" + std::string(30, ' ') + "\x1b[0m\r\n\n\n\n");
  std::vector<uint8_t> block = codec_test::lineBlock(*t, codec_test::heldLines(*t).first);
  std::vector<CheckpointLine> lines;
  ASSERT_TRUE(ScreenCheckpoint::decodeCells(block.data(), block.size(), 7, false, {}, lines));
  EXPECT_EQ(lines[0].cells.size(), 80u);
  EXPECT_EQ(lines[0].lineNumber, 7u);

  // The encoder trims: 80 cells whose last 30 are default are 50.
  CheckpointTables tables(*t);
  std::vector<Cell> cells(80, defaultBlankCell);
  for (int i = 0; i < 50; ++i) cells[static_cast<size_t>(i)].codePoint = 'y';
  std::vector<uint8_t> out;
  ByteWriter writer{out};
  ASSERT_TRUE(ScreenCheckpoint::encodeLine(cells.data(), 80, tables, writer));
  EXPECT_EQ(out[0], 50);
}

TEST(CheckpointBlocks, ClustersAndLinksAreChecked) {
  // Block tables built by hand: a link with id 0, a cluster of 0 or 17 code
  // points, a surrogate and an overlong UTF-8 form are each refused.
  const std::vector<std::vector<uint8_t>> badTables = {
      {0, 1, 0, 0, 0, 0, 0},                              // link id 0
      {0, 1, 1, 0, 0x02, 0xc0, 0x80, 0, 0},               // overlong id text
      {0, 0, 1, 1, 0, 0},                                 // cluster of no code point
      {0, 0, 1, 1, 0, 17, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},  // 17 code points
      {0, 0, 1, 1, 0, 1, 0x80, 0xb0, 0x03},              // U+D800
  };
  for (const std::vector<uint8_t>& tables : badTables) {
    std::vector<uint8_t> block = tables;
    block.push_back(0);  // no line
    std::vector<CheckpointLine> lines;
    EXPECT_FALSE(ScreenCheckpoint::decodeCells(block.data(), block.size(), 0, false, {0, 0x4000, 1 << 20}, lines))
        << codec_test::hexOf(tables);
  }
  const std::vector<uint8_t> fine = {0, 1, 1, 0, 0, 1, 'u', 1, 2, 0, 2, 0x65, 0x81, 0x06, 0};
  std::vector<CheckpointLine> lines;
  EXPECT_TRUE(ScreenCheckpoint::decodeCells(fine.data(), fine.size(), 0, false, {0, 0x4000, 1 << 20}, lines));
}

TEST(CheckpointBlocks, SizedRunsAreOrderedAndBounded) {
  auto t = makeTerminal(20, 3);
  feed(*t, "\x1b]66;p=1:c=1;abc\x07\x1b]66;p=1:c=1;de\x07\r\n\n\n\n");
  std::vector<uint8_t> block = codec_test::lineBlock(*t, codec_test::heldLines(*t).first);
  std::vector<CheckpointLine> lines;
  ASSERT_TRUE(ScreenCheckpoint::decodeCells(block.data(), block.size(), 0, false, {}, lines));
  ASSERT_EQ(lines[0].sizedTextRuns.size(), 2u);
  // The block ends with the second run: line 0, column 1, u16 index, 2, 'd', 'e'.
  std::vector<uint8_t> sameColumn = block;
  ASSERT_EQ(sameColumn[block.size() - 6], 1);
  sameColumn[block.size() - 6] = 0;
  EXPECT_FALSE(ScreenCheckpoint::decodeCells(sameColumn.data(), sameColumn.size(), 0, false, {}, lines));

  // Runs of 4096 code points each: 64 of them make 0x40000, one more is too many.
  auto many = [&](int count) {
    std::vector<CheckpointLine> target(1);
    target[0].cells.assign(100, defaultBlankCell);
    for (Cell& cell : target[0].cells) cell.setTextSizeSlot(1);
    std::vector<uint8_t> bytes;
    ByteWriter writer{bytes};
    writer.putVarint(static_cast<uint64_t>(count));
    for (int i = 0; i < count; ++i) {
      writer.putVarint(0);
      writer.putVarint(static_cast<uint64_t>(i));
      writer.putU16(1);
      writer.putVarint(4096);
      for (int k = 0; k < 4096; ++k) writer.putVarint('a');
    }
    ByteReader reader(bytes);
    return ScreenCheckpoint::readSizedTextRuns(reader, target);
  };
  EXPECT_TRUE(many(64));
  EXPECT_FALSE(many(65));
}

}  // namespace
}  // namespace talvenrik
