// Bytes and values fixed by the formats: a reader on another host depends on
// every one of them.

#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstring>

#include "terminal/codec/state_digests.h"
#include "terminal/codec/tests/codec_fixture.h"
#include "terminal/row_encoding/cell_rows.h"
#include "terminal/screen/cell_style.h"
#include "terminal/row_encoding/style_table.h"

namespace talvenrik {
namespace {

using codec_test::hexOf;
using codec_test::makeTerminal;

// The three bytes are the counts of styles, links and clusters, in that order; an empty list still
// costs its count byte.
TEST(FixedBytes, EmptyTablesAreThreeZeros) {
  const CheckpointTables tables;
  std::vector<uint8_t> out;
  ByteWriter writer{out};
  ScreenCheckpoint::writeStyleTables(tables, writer, true);
  EXPECT_EQ(hexOf(out), "00 00 00");
}

// All 80 cells are default, so they count as trailing and are dropped. What remains is a zero cell
// count, a zero text length and five empty lists. Dropped cells register no style either, which is
// why the style table stays empty.
TEST(FixedBytes, ADefaultLineIsSevenZeros) {
  auto t = makeTerminal(80, 24);
  CheckpointTables tables(*t);
  const std::vector<Cell> cells(80, defaultBlankCell);
  std::vector<uint8_t> out;
  ByteWriter writer{out};
  ASSERT_TRUE(ScreenCheckpoint::encodeLine(cells.data(), cells.size(), tables, writer));
  EXPECT_EQ(hexOf(out), "00 00 00 00 00 00 00");
  EXPECT_TRUE(tables.styles.empty());
}

TEST(FixedBytes, TheRegionUpdateWithoutATrailingLine) {
  auto t = makeTerminal(80, 24);
  RegionEncodeCache cache;  // trailing-line flag clear
  std::vector<uint8_t> out;
  ASSERT_TRUE(ScreenCheckpoint::encodeRegionUpdate(cache, *t, 65523, out));
  ASSERT_EQ(out.size(), 23u);
  EXPECT_EQ(hexOf(std::vector<uint8_t>(out.begin(), out.begin() + 15)),
            "00 00 00 01 02 00 00 00 00 00 00 00 00 00 00");
  // The empty line's digest: its row attribute, seven zeros, empty tables.
  const uint8_t input[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  uint64_t digest = 0;
  // The digest is the last 8 of the 23 bytes. memcpy takes them in the host's own byte order, so
  // the comparison holds where that order matches the written one.
  std::memcpy(&digest, out.data() + 15, 8);
  EXPECT_EQ(digest, XXH3_64bits(input, sizeof input));
}

// The line encoding of hand-made cells, byte for byte: count, text, style
// runs, link runs, then the pair, cluster and wide-without-spacer lists.
TEST(FixedBytes, LineEncodings) {
  auto t = makeTerminal(80, 24);
  const auto plain = [](uint32_t cp) {
    Cell cell = defaultBlankCell;
    cell.codePoint = cp;
    return cell;
  };
  // U+4E2D is three bytes in UTF-8, e4 b8 ad, so text lengths below count bytes and not cells.
  Cell wide = plain(0x4E2D);
  wide.flags = CellFlag::WideLead;
  // The encoder folds a spacer into its wide cell when it is this continuation. Changing just the
  // link, as linkedSpacer does, is enough to make it an entry of its own.
  const Cell spacer = exactContinuation(wide);
  Cell linkedSpacer = spacer;
  linkedSpacer.linkId = 5;  // no such link in the terminal
  Cell accented = plain('e');
  accented.combining = 0x301;
  // The flag goes with the combining field: this cell carries its second code point itself, while
  // unknownCluster below refers to the cluster table by id.
  accented.extraRef = CellBits::HasCombining;
  Cell unknownCluster = plain('a');
  unknownCluster.setExtraId(7);
  struct Case {
    const char* what;
    std::vector<Cell> cells;
    const char* bytes;
  };
  // Reading the fourth case: 02 cells, 04 text bytes (61 e4 b8 ad), 02 style runs of length 1 with
  // styles 0 and 1, then no links, pairs or clusters, and one wide cell without a spacer, at entry
  // 1. The first number counts cells while runs count entries, so a wide cell with its spacer has
  // count 2 but a run of length 1. In the linked spacer case the spacer adds a 00 byte to the
  // text, and its unknown link leaves the link runs empty.
  const Case cases[] = {
      {"two plain cells", {plain('a'), plain('b')}, "02 02 61 62 01 02 00 00 00 00 00"},
      {"trailing default cells are dropped", {plain('a'), defaultBlankCell, defaultBlankCell},
       "01 01 61 01 01 00 00 00 00 00"},
      {"a wide cell with its spacer is one entry", {wide, spacer}, "02 03 e4 b8 ad 01 01 00 00 00 00 00"},
      {"a wide cell last is listed", {plain('a'), wide}, "02 04 61 e4 b8 ad 02 01 00 01 01 00 00 00 01 01"},
      {"a spacer with another link is an entry of its own", {wide, linkedSpacer},
       "02 04 e4 b8 ad 00 02 01 00 01 01 00 00 00 01 00"},
      {"a second code point goes into the pair list", {accented}, "01 03 65 cc 81 01 01 00 00 01 00 02 00 00"},
      {"a cluster the table does not hold gives none", {unknownCluster}, "01 01 61 01 01 00 00 00 00 00"},
  };
  for (const Case& c : cases) {
    // New tables for each case make style indexes start at 0 again, which the expected bytes rely
    // on.
    CheckpointTables tables(*t);
    std::vector<uint8_t> out;
    ByteWriter writer{out};
    ASSERT_TRUE(ScreenCheckpoint::encodeLine(c.cells.data(), c.cells.size(), tables, writer)) << c.what;
    EXPECT_EQ(hexOf(out), c.bytes) << c.what;
    // Link 5 and cluster 7 cannot be resolved, and neither may leave an entry behind in the
    // tables.
    EXPECT_TRUE(tables.links.empty() && tables.clusterKeys.empty()) << c.what;
  }
}

// A line digest hashes the row-attribute byte, the line encoding and the
// tables without their ids; with ids a link carries its u16 first.
TEST(FixedBytes, TheLineDigestInput) {
  auto t = makeTerminal(80, 24);
  Cell cells[2] = {defaultBlankCell, defaultBlankCell};
  cells[0].codePoint = 'a';
  cells[1].codePoint = 'b';
  const std::vector<uint8_t> input = {
      0x03,                                                    // the row attributes
      0x02, 0x02, 0x61, 0x62, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,  // the line
      0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01,    // one style: flags, three colours 256
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                      // the rest of the style
      0x00, 0x00,                                              // no links, no clusters
  };
  // The last argument, 3, is the row-attribute value that leads the input. The whole input is 1 +
  // 11 + 21 + 2 = 35 bytes, the 21 being a count byte and one 20-byte style.
  const LineDigest digest = ScreenCheckpoint::computeLineDigest(*t, cells, 2, 3);
  ASSERT_TRUE(digest.ok);
  EXPECT_EQ(digest.digest, XXH3_64bits(input.data(), input.size()));

  CheckpointTables tables;
  // With ids, the link is 07 00 (low byte first), then "x" and "u", each behind a length byte.
  // Without ids the two id bytes are gone, so terminals that numbered the same link differently
  // still hash the same input.
  tables.links.push_back({7, "x", "u"});
  std::vector<uint8_t> withIds;
  ByteWriter withWriter{withIds};
  ScreenCheckpoint::writeStyleTables(tables, withWriter, true);
  EXPECT_EQ(hexOf(withIds), "00 01 07 00 01 78 01 75 00");
  std::vector<uint8_t> withoutIds;
  ByteWriter withoutWriter{withoutIds};
  ScreenCheckpoint::writeStyleTables(tables, withoutWriter, false);
  EXPECT_EQ(hexOf(withoutIds), "00 01 01 78 01 75 00");
}

// The literal pins the hash of an entry with no code points, so a change of the hash input shows
// up here. The second check gives equal code points to ids 1 and 9: the id takes no part in the
// digest.
TEST(FixedBytes, TheClusterDigestOfNothing) {
  ClusterEntry empty{};
  EXPECT_EQ(clusterDigest(empty), 0xC44BDFF4074EECDBull);
  ClusterEntry a{1, 2, {0x65, 0x301}};
  ClusterEntry b{9, 2, {0x65, 0x301}};
  EXPECT_EQ(clusterDigest(a), clusterDigest(b));
}

// attribute is what bytes 6 and 7 of the decoded style hold afterwards, also when decoding fails.
struct StyleCase {
  std::vector<uint8_t> input;
  bool ok;
  uint16_t attribute;
};

// Builds a 20-byte style with the attribute word at bytes 6 and 7, low byte first, so 0x0600
// becomes 00 06. The 0x42 in the last byte is a marker that shows whether decoding got to the end.
std::vector<uint8_t> styleBytes(uint16_t attribute) {
  std::vector<uint8_t> bytes(20, 0);
  bytes[2] = 0x00;
  bytes[3] = 0x01;
  bytes[6] = static_cast<uint8_t>(attribute);
  bytes[7] = static_cast<uint8_t>(attribute >> 8);
  bytes[19] = 0x42;
  return bytes;
}

// A refused word is still stored, but without bits 13 to 15: 0x0102 stays 0x0102, while 0x2000
// leaves 0. Decoding does not get to the last byte after a refusal, so byte 19 is 0 there and 0x42
// in the accepted cases.
TEST(FixedBytes, TheStyleDecoderChecksTheAttributeWord) {
  const StyleCase cases[] = {
      {styleBytes(0x0101), true, 0x0101}, {styleBytes(0x0102), false, 0x0102}, {styleBytes(0x0600), false, 0x0600},
      {styleBytes(0x2000), false, 0x0000}, {styleBytes(0x0200), true, 0x0200}, {styleBytes(0x0400), true, 0x0400},
      {styleBytes(0x1800), true, 0x1800},
  };
  for (const StyleCase& c : cases) {
    CellStyle style;
    ByteReader reader(c.input);
    CellStyle::decode(style, reader);
    EXPECT_EQ(reader.ok, c.ok) << hexOf(c.input);
    EXPECT_EQ(style.bytes[6] | (style.bytes[7] << 8), c.attribute) << hexOf(c.input);
    EXPECT_EQ(style.bytes[19], c.ok ? 0x42 : 0) << hexOf(c.input);
  }
}

TEST(FixedBytes, AShortStyleLeavesWhatItCouldNotReadZero) {
  std::vector<uint8_t> bytes = styleBytes(0x0100);
  bytes[18] = 7;
  CellStyle style;
  ByteReader nineteen(std::span<const uint8_t>(bytes.data(), 19));
  CellStyle::decode(style, nineteen);
  EXPECT_FALSE(nineteen.ok);
  EXPECT_EQ(style.bytes[18], 7);
  EXPECT_EQ(style.bytes[19], 0);

  // Seven bytes end in the middle of the attribute word. The same style object is used again on
  // purpose: its byte 18 still holds 7 from the decode above and must come out zero, so decode has
  // to clear old contents first.
  ByteReader seven(std::span<const uint8_t>(bytes.data(), 7));
  CellStyle::decode(style, seven);
  EXPECT_FALSE(seven.ok);
  EXPECT_EQ(style.bytes[3], 1);
  EXPECT_EQ(style.bytes[6] | style.bytes[7] | style.bytes[18], 0);
}

// The encoder masks the word the decoder would refuse: 0x2100 has bit 13 set and is written as
// 0x0100. The underline colour is what ends up in bytes 6 and 7.
TEST(FixedBytes, BitsThirteenToFifteenAreNeverWritten) {
  Cell cell = defaultBlankCell;
  cell.underlineColor = 0x2100;
  std::vector<uint8_t> out;
  ByteWriter writer{out};
  CellStyle::encode(writer, CellStyle::of(cell));
  ASSERT_EQ(out.size(), 20u);
  EXPECT_EQ(out[6] | (out[7] << 8), 0x0100);
}

// Digests are stored by position, so the digest of cluster id n is at index n - 1; index 1 belongs
// to id 2.
TEST(FixedBytes, ClusterDigestsFollowIdsInOrder) {
  ClusterTable clusters;
  const uint32_t a[] = {0x65, 0x301};
  const uint32_t b[] = {0x61, 0x300};
  const uint32_t c[] = {0x6f, 0x302};
  ASSERT_EQ(clusters.intern(a, 2), 1);
  ASSERT_EQ(clusters.intern(b, 2), 2);
  ASSERT_EQ(clusters.intern(c, 2), 3);
  StyleTable table;
  EXPECT_TRUE(table.hashNewClusters(clusters));
  EXPECT_EQ(table.clusterDigests.size(), 3u);
  EXPECT_EQ(table.clusterDigests[1], clusterDigest(clusters.entries[1]));
  // An entry whose id is not its position + 1 stops the walk.
  clusters.entries[2].id = 4;
  StyleTable fresh;
  // The call fails, yet the digests of ids 1 and 2 ahead of the bad entry are kept.
  EXPECT_FALSE(fresh.hashNewClusters(clusters));
  EXPECT_EQ(fresh.clusterDigests.size(), 2u);
}

TEST(FixedBytes, LinksRegisterOncePerTarget) {
  auto t = makeTerminal(40, 5);
  codec_test::feed(*t, "\x1b]8;id=a;https://one\x1b\\x\x1b]8;;\x1b\\");
  const uint16_t id = t->hyperlinks->ids[0];
  StyleTable table;
  table.addHyperlink(t->linkRing(), id);
  // A repeated call with the same id and target adds nothing.
  table.addHyperlink(t->linkRing(), id);
  EXPECT_EQ(table.links.size(), 1u);
  // The program rebinds the id: a second entry, and the id maps to it.
  std::strcpy(t->hyperlinks->uris[0], "https://two");
  table.addHyperlink(t->linkRing(), id);
  ASSERT_EQ(table.links.size(), 2u);
  // Entry 0 stays where it was, so an index already taken from it still names the old target. Just
  // the lookup by id moves on to entry 1.
  EXPECT_EQ(table.linkIndexById[id], 1u);
  EXPECT_EQ(table.links[1].uri, "https://two");
  // An id the ring does not hold adds no entry.
  table.addHyperlink(t->linkRing(), 999);
  EXPECT_EQ(table.links.size(), 2u);
}

TEST(FixedBytes, TheOlderOfTwoSlotsWithOneIdAnswers) {
  HyperlinkRegistry registry;
  registry.init();
  registry.ids[62] = 5;
  std::strcpy(registry.uris[62], "older");
  registry.ids[63] = 5;
  std::strcpy(registry.uris[63], "newer");
  // The ring starts at slot 62 and spans two slots, so 62 is looked at before 63 and wins when
  // both carry id 5. Id 0 finds nothing, and neither does a default ring.
  const HyperlinkRing ring{&registry, 62, 2};
  ASSERT_TRUE(ring.find(5).has_value());
  EXPECT_EQ(ring.find(5)->uri, "older");
  EXPECT_FALSE(ring.find(0).has_value());
  EXPECT_FALSE(HyperlinkRing{}.find(5).has_value());
}

// Changing the flag alone must change the digest, and so must filling the second list, even with
// the same values as the first. The input built by hand fixes the order: flag, the two 16-bit
// sizes, row digests, then the seven parts.
TEST(FixedBytes, TheSummaryDigestCoversFlagSizeRowsAndParts) {
  const uint64_t rows[] = {1, 2, 3};
  const uint64_t parts[7] = {10, 11, 12, 13, 14, 15, 16};
  const U128 base = snapshotSummaryDigest(0, 3, 80, rows, parts, {});
  EXPECT_NE(snapshotSummaryDigest(1, 3, 80, rows, parts, {}), base);
  // With an empty second list the input is 5 + 8 × 3 + 56 bytes.
  std::vector<uint8_t> input;
  ByteWriter writer{input};
  writer.putU8(0);
  writer.putU16(3);
  writer.putU16(80);
  for (const uint64_t r : rows) writer.putU64(r);
  for (const uint64_t p : parts) writer.putU64(p);
  ASSERT_EQ(input.size(), 5u + 24 + 56);
  const XXH128_hash_t expected = XXH3_128bits(input.data(), input.size());
  EXPECT_EQ(base, (U128{expected.low64, expected.high64}));
  EXPECT_NE(snapshotSummaryDigest(0, 3, 80, rows, parts, rows), base);
}

// The ids of both tables are merged into one sorted list, so the 5 of the alternate table lands
// between the 3 and 7 of the primary one.
TEST(FixedBytes, PlacedBlockIdsAscend) {
  PlacedBlockTable primary;
  primary.records.resize(2);
  primary[0].id = 7;
  primary[1].id = 3;
  PlacedBlockTable alternate;
  alternate.records.resize(1);
  alternate[0].id = 5;
  EXPECT_EQ(collectPlacedBlockIds(primary, alternate), (std::vector<uint32_t>{3, 5, 7}));
  EXPECT_TRUE(collectPlacedBlockIds({}, {}).empty());
}

// Adding at id 5 in an empty table raises count to 5, the highest id and not the number of
// strings, and puts the skipped ids 1 to 4 on the free list. Adding at 3 takes it off that list. A
// taken id, id 0 and an empty string are refused, and none of these adds to the total of 2 + 1 = 3
// code points.
TEST(FixedBytes, StringsGoToTheirIds) {
  CodepointStringTable strings;
  const uint32_t text[] = {'a', 'b'};
  EXPECT_EQ(strings.add(5, text, 2), kStringAdded);
  EXPECT_EQ(strings.count, 5u);
  EXPECT_EQ(strings.freeIds, (std::vector<uint16_t>{1, 2, 3, 4}));
  EXPECT_EQ(strings.add(3, text, 1), kStringAdded);
  EXPECT_EQ(strings.freeIds, (std::vector<uint16_t>{1, 2, 4}));
  EXPECT_EQ(strings.add(3, text, 1), kStringAddRefused);
  EXPECT_EQ(strings.add(0, text, 1), kStringAddRefused);
  EXPECT_EQ(strings.add(6, text, 0), kStringAddRefused);
  EXPECT_EQ(strings.totalCodePoints, 3u);
  // The table's total stays within its limit.
  std::vector<uint32_t> big(kCodepointStringTotalLimit - 3, 'x');
  EXPECT_EQ(strings.add(7, big.data(), big.size()), kStringAdded);
  EXPECT_EQ(strings.add(8, text, 1), kStringAddTooLarge);
  // Ids handed out afterwards skip the taken ones.
  strings.release(7);
  const uint16_t next = strings.insert(text, 1);
  EXPECT_NE(next, 3);
  EXPECT_NE(next, 5);
}

// A list is a 32-bit count followed by 16 bytes per entry, 36 bytes here. Cut to 35, the first
// entry is read whole and stays in the output while the second fails, so a caller must look at the
// result and not at the list.
TEST(FixedBytes, IdentityListsAreBounded) {
  std::vector<uint8_t> bytes;
  ByteWriter writer{bytes};
  writer.putU32(2);
  writer.putU128({1, 2});
  writer.putU128({3, 4});
  std::vector<U128> out;
  ByteReader reader(bytes);
  EXPECT_TRUE(reader.readIdentityList(out));
  EXPECT_EQ(out, (std::vector<U128>{{1, 2}, {3, 4}}));

  ByteReader cut(std::span<const uint8_t>(bytes.data(), bytes.size() - 1));
  std::vector<U128> partial;
  EXPECT_FALSE(cut.readIdentityList(partial));
  EXPECT_FALSE(cut.ok);
  EXPECT_EQ(partial.size(), 1u);

  std::vector<uint8_t> tooMany;
  ByteWriter many{tooMany};
  many.putU32(65);
  // The buffer really has room for 65 entries, so the refusal comes from the count and not from
  // missing bytes. Nothing is appended in that case.
  tooMany.resize(4 + 65 * 16);
  ByteReader refused(tooMany);
  std::vector<U128> none;
  EXPECT_FALSE(refused.readIdentityList(none));
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace talvenrik
