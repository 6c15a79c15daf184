/*
 * Feeds text to terminals, captures them into snapshots and checks the encoded streams with a
 * reader written separately here. capture takes the terminal's state, encodeFor then appends the
 * stream and fills a summary, walkSnapshot cuts the bytes into items, and recomputedDigest hashes
 * those items again. capture has to succeed before encodeFor can. A snapshot kept between captures
 * holds on to its rows and style table, which the incremental tests measure through encodedCount
 * and generation. The last tests compare the parser block and the digest inputs with bytes laid
 * out by hand.
 */
#include "terminal/codec/terminal_snapshot.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/byte_codec.h"
#include "terminal/codec/placed_block_records.h"
#include "terminal/codec/state_digests.h"
#include "terminal/codec/tests/codec_fixture.h"
#include "terminal/blocks/tests/block_test_content.h"
#include "terminal/parser/parser.h"
#include "terminal/parser/terminal.h"
#include "terminal/row_encoding/cell_rows.h"
#include "terminal/screen/cell_style.h"
#include "terminal/screen/grid.h"

namespace talvenrik {
namespace {

using Bytes = std::vector<uint8_t>;
using codec_test::feed;
using codec_test::makeTerminal;

// The stream cut into its items by the layout alone, independent of the
// snapshot's own records: what a reader would find.
struct WalkedLink {
  uint16_t number = 0;
  std::string id;
  std::string uri;
};
struct WalkedString {
  uint64_t index = 0;
  std::vector<uint64_t> values;
};
// One stream taken apart. ok tells whether the bytes were used up exactly; after a failure the
// other members may be partly filled. firstRows belongs to the active screen, which is the
// alternate one when alternate is 1.
struct WalkedSnapshot {
  bool ok = false;
  uint64_t revision = 0;
  uint32_t generation = 0;
  uint16_t rows = 0;
  uint16_t columns = 0;
  uint8_t alternate = 0;
  // Indexed by section type, which is not the order of the stream.
  std::vector<Bytes> sectionsByType = std::vector<Bytes>(kStateParts);
  uint64_t styleCount = 0;
  std::vector<CellStyle> styles;
  std::vector<WalkedLink> links;
  std::vector<std::vector<uint64_t>> clusters;
  std::vector<WalkedString> strings;
  std::vector<BlockContentEntry> blockContents;
  std::vector<Bytes> firstRows;
  std::vector<Bytes> secondRows;
  uint32_t historyTag = 0;
  uint64_t nextAbsoluteLine = 0;
  Bytes parserBlock;
  U128 digest;
};

Bytes copyOfSpan(std::span<const uint8_t> span) { return Bytes(span.begin(), span.end()); }

// Reads a length and that many bytes. The length is compared with what remains before anything is
// copied, and one that is too large marks the reader as failed and gives an empty result.
Bytes readByteString(ByteReader& reader) {
  const uint64_t length = reader.readVarint();
  if (!reader.ok || length > reader.remaining()) {
    reader.ok = false;
    return {};
  }
  return copyOfSpan(reader.readSpan(length));
}

// Reads the items in the order of the layout, so a field added to the stream needs its step at the
// same place here. The loops test reader.ok on each turn, so a count read from a broken stream
// does not keep them going after a failure.
WalkedSnapshot walkSnapshot(std::span<const uint8_t> stream) {
  WalkedSnapshot w;
  ByteReader reader(stream);
  w.revision = reader.readU64();
  w.generation = reader.readU32();
  w.rows = reader.readU16();
  w.columns = reader.readU16();
  w.alternate = reader.readU8();
  // Sections are stored under their type because the digest takes their hashes by type, while the
  // stream has an order of its own.
  for (const int32_t type : kSnapshotSectionOrder) w.sectionsByType[static_cast<size_t>(type)] = readByteString(reader);
  w.styleCount = reader.readVarint();
  for (uint64_t i = 0; reader.ok && i < w.styleCount; ++i) {
    CellStyle style;
    CellStyle::decode(style, reader);
    w.styles.push_back(style);
  }
  const uint64_t links = reader.readVarint();
  for (uint64_t i = 0; reader.ok && i < links; ++i) {
    WalkedLink link;
    link.number = reader.readU16();
    link.id = reader.readBoundedString(kSnapshotLinkIdLimit);
    link.uri = reader.readBoundedString(kSnapshotLinkUriLimit);
    w.links.push_back(link);
  }
  const uint64_t clusters = reader.readVarint();
  for (uint64_t i = 0; reader.ok && i < clusters; ++i) {
    std::vector<uint64_t> codePoints(reader.readVarint());
    for (uint64_t& codePoint : codePoints) codePoint = reader.readVarint();
    w.clusters.push_back(codePoints);
  }
  const uint64_t strings = reader.readVarint();
  for (uint64_t i = 0; reader.ok && i < strings; ++i) {
    WalkedString string;
    string.index = reader.readVarint();
    string.values.resize(reader.readVarint());
    for (uint64_t& value : string.values) value = reader.readVarint();
    w.strings.push_back(string);
  }
  const uint64_t blocks = reader.readVarint();
  for (uint64_t i = 0; reader.ok && i < blocks; ++i) {
    BlockContentEntry entry;
    entry.id = static_cast<uint32_t>(reader.readVarint());
    if (!BlockContent::read(reader, entry.content)) reader.ok = false;
    w.blockContents.push_back(entry);
  }
  // The active screen's rows come first and then the other screen's, with w.rows rows for each.
  for (std::vector<Bytes>* screen : {&w.firstRows, &w.secondRows}) {
    for (uint16_t r = 0; reader.ok && r < w.rows; ++r) screen->push_back(readByteString(reader));
  }
  w.historyTag = reader.readU32();
  w.nextAbsoluteLine = reader.readU64();
  w.parserBlock = readByteString(reader);
  w.digest = reader.readU128();
  // Bytes left over count as a failure, just as a read past the end does.
  w.ok = reader.ok && reader.remaining() == 0;
  return w;
}

// The StateDigest recomputed from the walked bytes alone.
U128 recomputedDigest(const WalkedSnapshot& w) {
  std::vector<uint64_t> first;
  std::vector<uint64_t> second;
  // The hash covers a row's bytes without the length in front of them, which readByteString has
  // already taken off.
  for (const Bytes& row : w.firstRows) first.push_back(XXH3_64bits(row.data(), row.size()));
  for (const Bytes& row : w.secondRows) second.push_back(XXH3_64bits(row.data(), row.size()));
  uint64_t sections[kStateParts];
  for (int32_t type = 0; type < kStateParts; ++type) {
    const Bytes& part = w.sectionsByType[static_cast<size_t>(type)];
    sections[type] = XXH3_64bits(part.data(), part.size());
  }
  Bytes input;
  // The first list is that of the active screen, as in the stream, so the alternate flag and the
  // order of the two lists have to agree.
  buildSnapshotDigestInput(input, w.alternate != 0, w.rows, w.columns, first, second, sections);
  const XXH128_hash_t hash = XXH3_128bits(input.data(), input.size());
  return U128{hash.low64, hash.high64};
}

std::vector<uint64_t> hashesOf(const ScreenEncoding& screen) { return screen.rowHashes(); }

// Gives each test a terminal of 20 columns and 6 rows and one snapshot. The snapshot lives for the
// whole test, so a second capture builds on the first.
struct SnapshotStream : ::testing::Test {
  std::unique_ptr<Terminal> t = makeTerminal(20, 6);
  TerminalSnapshot snapshot;
  SnapshotSummary summary;

  // Uses EXPECT because gtest's fatal assertions need a function returning void. A failure is
  // recorded and the bytes written so far are returned.
  Bytes captureAndEncode(uint64_t revision = 7) {
    Bytes out;
    EXPECT_TRUE(snapshot.capture(*t));
    EXPECT_TRUE(snapshot.encodeFor(*t, revision, out, summary));
    return out;
  }
};

// --- The stream ---

TEST_F(SnapshotStream, AnAllBlankScreenIsWrittenAsBareRowsAndEmptyTables) {
  t = makeTerminal(4, 3);
  const Bytes stream = captureAndEncode(0x0102030405060708);
  const WalkedSnapshot w = walkSnapshot(stream);
  ASSERT_TRUE(w.ok);

  // The revision is little-endian: 0x0102030405060708 starts with 0x08.
  Bytes expected = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};  // revision
  ByteWriter writer{expected};
  writer.putU32(snapshot.styleTable.generation);
  writer.putU16(3);
  writer.putU16(4);
  writer.putU8(0);
  // The section bytes are taken from the snapshot, so this test checks their order and the lengths
  // in front of them, not their contents.
  for (const int32_t type : kSnapshotSectionOrder) writer.putBytes(snapshot.sections.parts[type]);
  // No style, link, cluster, string or block.
  for (int i = 0; i < 5; ++i) writer.putU8(0);
  // Six rows: length 10, three line bytes 0, n 0, empty text, no style
  // runs, link count 0, three empty position lists.
  const Bytes blankRow = {10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // The rows go straight into the vector the writer refers to, so inserts and writer calls may
  // alternate and still land in order.
  for (int r = 0; r < 6; ++r) expected.insert(expected.end(), blankRow.begin(), blankRow.end());
  writer.putU32(t->historyEpoch);
  writer.putU64(t->scrollback ? t->scrollback->nextAbsoluteLine : t->firstAbsoluteLine);
  // The parser at rest: ground, count 1 and three zero code points, five
  // zero bytes, no parameter, thirty zero parameters and flags.
  Bytes parser(71, 0);
  parser[1] = 1;
  writer.putBytes(parser);
  // The digest is left out of the byte comparison and checked on its own below. The sizes are
  // compared first, so that cutting it off the end leaves the right part.
  ASSERT_EQ(stream.size(), expected.size() + kSnapshotDigestBytes);
  EXPECT_EQ(Bytes(stream.begin(), stream.end() - kSnapshotDigestBytes), expected);
  EXPECT_EQ(w.digest, recomputedDigest(w));
}

TEST_F(SnapshotStream, TheStreamCarriesTheTerminalsTablesAndClosesWithItsDigest) {
  // Puts something into the tables of the stream: a bold red style, a link with an id, an e with
  // two combining marks, a wide character, a sized text and a changed palette colour.
  feed(*t,
       "\x1b[1;31mred\x1b[0m \x1b]8;id=a;https://example.org/\x1b\\link\x1b]8;;\x1b\\ "
       "e\xcc\x81\xcc\x82 \xe4\xb8\xad\r\n"
       "\x1b]66;s=2;x\x07\r\n\x1b]4;1;rgb:10/20/30\x07");
  const Bytes stream = captureAndEncode(99);
  const WalkedSnapshot w = walkSnapshot(stream);
  ASSERT_TRUE(w.ok);
  EXPECT_EQ(w.revision, 99u);
  EXPECT_EQ(w.rows, 6);
  EXPECT_EQ(w.columns, 20);
  EXPECT_EQ(w.alternate, 0);
  for (int32_t type = 0; type < kStateParts; ++type) {
    EXPECT_EQ(w.sectionsByType[static_cast<size_t>(type)], snapshot.sections.parts[type]) << type;
  }
  EXPECT_EQ(w.styleCount, snapshot.styleTable.styles.size());
  EXPECT_GE(w.styleCount, 2u);
  ASSERT_EQ(w.links.size(), 1u);
  EXPECT_NE(w.links[0].number, 0);
  EXPECT_EQ(w.links[0].id, "a");
  EXPECT_EQ(w.links[0].uri, "https://example.org/");
  ASSERT_EQ(w.clusters.size(), 1u);
  EXPECT_EQ(w.clusters[0], (std::vector<uint64_t>{'e', 0x301, 0x302}));
  for (size_t r = 0; r < w.firstRows.size(); ++r) EXPECT_EQ(w.firstRows[r], snapshot.screens[0].rows[r].bytes);
  EXPECT_EQ(w.nextAbsoluteLine, snapshot.nextAbsoluteLine);
  EXPECT_EQ(w.digest, recomputedDigest(w));
  // The same digest is reached by another path, from the hashes the snapshot keeps. The order of
  // arguments is active rows, sections, other rows.
  EXPECT_EQ(w.digest, snapshotSummaryDigest(0, 6, 20, hashesOf(snapshot.screens[0]), snapshot.sectionHashes,
                                            hashesOf(snapshot.screens[1])));
  // The summary names what was written.
  EXPECT_EQ(summary.styleGeneration, w.generation);
  EXPECT_EQ(summary.styleCount, w.styleCount);
  EXPECT_EQ(summary.columns, 20u);
  EXPECT_EQ(summary.primaryRowHashes, hashesOf(snapshot.screens[0]));
  EXPECT_EQ(summary.sectionHashes, snapshot.sectionHashes);
  EXPECT_EQ(summary.clusterHashCount, 1u);
}

TEST_F(SnapshotStream, TheStreamIsAppendedToWhatTheOutputHolds) {
  Bytes out = {0xAA, 0xBB};
  ASSERT_TRUE(snapshot.capture(*t));
  ASSERT_TRUE(snapshot.encodeFor(*t, 1, out, summary));
  // The snapshot has already been captured and encoded, yet the second stream is the same as the
  // first. Encoding therefore writes a whole stream each time and not the difference from the last
  // one.
  const Bytes alone = captureAndEncode(1);
  ASSERT_EQ(out.size(), alone.size() + 2);
  EXPECT_EQ(Bytes(out.begin() + 2, out.end()), alone);
}

TEST_F(SnapshotStream, ChangingAnyByteOfARowChangesTheDigest) {
  feed(*t, "hello");
  const WalkedSnapshot before = walkSnapshot(captureAndEncode());
  // The carriage return writes over the row in place and leaves the cursor at column 5, where
  // hello had left it. That is why section 1 is expected to stay equal while row 0 and the digest
  // change.
  feed(*t, "\rjello");
  const WalkedSnapshot after = walkSnapshot(captureAndEncode());
  ASSERT_TRUE(before.ok && after.ok);
  EXPECT_NE(before.firstRows[0], after.firstRows[0]);
  EXPECT_EQ(before.sectionsByType[1], after.sectionsByType[1]);
  EXPECT_NE(before.digest, after.digest);
  EXPECT_EQ(after.digest, recomputedDigest(after));
}

TEST_F(SnapshotStream, WithTheAlternateScreenActiveItsRowsComeFirstButTheSummaryKeepsThePrimaryFirst) {
  feed(*t, "primary text");
  // Switches to the alternate screen and moves the cursor home, so its text starts in row 0.
  feed(*t, "\x1b[?1049h\x1b[Halternate text");
  const WalkedSnapshot w = walkSnapshot(captureAndEncode());
  ASSERT_TRUE(w.ok);
  EXPECT_EQ(w.alternate, 1);
  ASSERT_EQ(w.firstRows.size(), 6u);
  // The snapshot's screens are indexed by buffer, primary 0 and alternate 1, while the walked rows
  // are ordered by which screen is active. Here the two orders are opposite.
  EXPECT_EQ(w.firstRows[0], snapshot.screens[1].rows[0].bytes);
  EXPECT_EQ(w.secondRows[0], snapshot.screens[0].rows[0].bytes);
  const std::string first(w.firstRows[0].begin(), w.firstRows[0].end());
  const std::string second(w.secondRows[0].begin(), w.secondRows[0].end());
  EXPECT_NE(first.find("alternate text"), std::string::npos);
  EXPECT_NE(second.find("primary text"), std::string::npos);

  const std::vector<uint64_t> primary = hashesOf(snapshot.screens[0]);
  const std::vector<uint64_t> alternate = hashesOf(snapshot.screens[1]);
  EXPECT_EQ(summary.primaryRowHashes, primary);
  EXPECT_EQ(summary.alternateRowHashes, alternate);
  EXPECT_EQ(summary.alternate, 1);
  EXPECT_EQ(w.digest, snapshotSummaryDigest(1, 6, 20, alternate, snapshot.sectionHashes, primary));
  EXPECT_EQ(w.digest, recomputedDigest(w));
  // The target lists put the primary screen first whichever is active, unlike the stream's digest
  // above, which starts with the alternate rows here. Swapping the two must therefore give another
  // value.
  EXPECT_EQ(digestTargetLists(summary), hashRecordLists(primary, alternate, snapshot.sectionHashes));
  EXPECT_NE(digestTargetLists(summary), hashRecordLists(alternate, primary, snapshot.sectionHashes));
}

TEST_F(SnapshotStream, AClusterEmptiedByAScrollbackClearKeepsItsPlaceAsAnEmptyEntry) {
  t = makeTerminal(10, 3);
  // Cluster 1 scrolls into the history, cluster 2 stays on the screen; the
  // clear keeps only what the screens refer to.
  feed(*t, "e\xcc\x81\xcc\x82\r\n\r\n\r\n\r\na\xcc\x81\xcc\x82");
  feed(*t, "\x1b[3J");
  // Four line feeds on three rows scroll twice, which takes the first cluster into the history
  // before it is cleared. The count stays 2 because clusters are known by their place: removing
  // the first entry would give the second another number.
  ASSERT_EQ(t->clusterTable.count, 2u);
  ASSERT_EQ(t->clusterTable.entries[0].length, 0);
  const WalkedSnapshot w = walkSnapshot(captureAndEncode());
  ASSERT_TRUE(w.ok);
  ASSERT_EQ(w.clusters.size(), 2u);
  EXPECT_TRUE(w.clusters[0].empty());
  EXPECT_EQ(w.clusters[1], (std::vector<uint64_t>{'a', 0x301, 0x302}));
  EXPECT_EQ(w.digest, recomputedDigest(w));
}

TEST_F(SnapshotStream, SizedStringsAreWrittenWithTheirIndex) {
  feed(*t, "\x1b]66;p=1:c=3;abcd\x07");
  const WalkedSnapshot w = walkSnapshot(captureAndEncode());
  ASSERT_TRUE(w.ok);
  uint64_t nonEmpty = 0;
  // Strings that are empty in the table are left out of the stream, so the count to expect is that
  // of the others. Because of these gaps each string is written with its index.
  for (uint64_t i = 0; i < t->codepointStrings.count; ++i) nonEmpty += t->codepointStrings.entries[i].count != 0;
  ASSERT_EQ(w.strings.size(), nonEmpty);
  ASSERT_FALSE(w.strings.empty());
  for (const WalkedString& string : w.strings) {
    const CodepointString* held = t->codepointStrings.find(static_cast<uint16_t>(string.index));
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(string.values, std::vector<uint64_t>(held->codePoints, held->codePoints + held->count));
  }
  // Marks the row that holds sized text; the row below it has none and stays unmarked.
  EXPECT_TRUE(snapshot.screens[0].rows[0].textSize);
  EXPECT_FALSE(snapshot.screens[0].rows[1].textSize);
}

// A block of several clusters with an explicit width and a scale is one
// cluster: the screen holding it is captured and encoded, and its cluster is
// listed, also when an earlier character took the first id.
TEST_F(SnapshotStream, ABlockOfSeveralClustersIsListedAsOneCluster) {
  struct Case {
    const char* command;
    std::vector<uint64_t> text;
  };
  const Case cases[] = {
      {"s=2:w=1;ab", {'a', 'b'}},
      {"w=2:n=1:d=2;ab", {'a', 'b'}},
      {"s=3:w=7;xy", {'x', 'y'}},
  };
  for (const Case& c : cases) {
    // The second prefix is an emoji with a skin tone modifier, which forms a cluster of its own
    // before the block's.
    for (const char* before : {"", "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd\r\n"}) {
      SCOPED_TRACE(testing::PrintToString(std::string(before) + c.command));
      t = makeTerminal(30, 6);  // room for the widest block, 21 columns
      // The fixture's snapshot belongs to the terminal just replaced, so it is replaced as well.
      snapshot = TerminalSnapshot{};
      feed(*t, std::string(before) + "\x1b]66;" + c.command + "\x07\r\nnext");
      const WalkedSnapshot w = walkSnapshot(captureAndEncode());
      ASSERT_TRUE(w.ok);
      EXPECT_EQ(snapshot.failure, nullptr);
      // Looks for the text anywhere in the list, since its place depends on whether the prefix
      // took the first one.
      EXPECT_NE(std::find(w.clusters.begin(), w.clusters.end(), c.text), w.clusters.end());
      EXPECT_EQ(w.digest, recomputedDigest(w));
    }
  }
}

TEST_F(SnapshotStream, LinksAreListedFromTheOldestTheRingStillHolds) {
  // Seventy links through a ring of 64: the first six are gone.
  std::string out;
  // Each link covers one x and has its own number in the address, so the addresses show which
  // links are left: 7 to 70.
  for (int i = 1; i <= 70; ++i) out += "\x1b]8;;https://example.org/" + std::to_string(i) + "\x1b\\x";
  feed(*t, out + "\x1b]8;;\x1b\\");
  const WalkedSnapshot w = walkSnapshot(captureAndEncode());
  ASSERT_TRUE(w.ok);
  ASSERT_EQ(w.links.size(), 64u);
  EXPECT_EQ(w.links.front().uri, "https://example.org/7");
  EXPECT_EQ(w.links.back().uri, "https://example.org/70");
  for (size_t i = 0; i < w.links.size(); ++i) {
    // The oldest link sits at linkRingStart, not at slot 0, and the index wraps at the end of the
    // ring.
    EXPECT_EQ(w.links[i].number, t->hyperlinks->ids[(t->linkRingStart + i) % kHyperlinkSlots]);
    EXPECT_TRUE(w.links[i].id.empty());
  }
}

TEST_F(SnapshotStream, BlockContentsAreKeyedByThePlacementsTheSectionNames) {
  addKeyedBlocks(t->placedBlocks, 2, 4, 2);
  const WalkedSnapshot w = walkSnapshot(captureAndEncode());
  ASSERT_TRUE(w.ok);
  ASSERT_EQ(w.blockContents.size(), 2u);
  EXPECT_EQ(w.blockContents[0].id, 41u);
  EXPECT_EQ(w.blockContents[0].content, t->placedBlocks[0][0].content);
  EXPECT_EQ(w.blockContents[1].id, 42u);
  EXPECT_EQ(w.blockContents[1].content, t->placedBlocks[1][0].content);
  // Measuring the walked section with the walked contents shows that the two parts of the stream
  // fit together: each placement finds its content by id.
  const PlacedBlockRecords::Measure measured =
      PlacedBlockRecords::measure(w.sectionsByType[6], w.rows, w.columns, w.blockContents);
  EXPECT_TRUE(measured.ok);
  EXPECT_EQ(measured.counts[0], 1u);
  EXPECT_EQ(measured.counts[1], 1u);
  EXPECT_EQ(summary.blockIds, (std::vector<uint32_t>{41, 42}));
}

TEST_F(SnapshotStream, ACaptureThatFailedLeavesTheOutputUntouched) {
  Terminal bare(1);
  Bytes out = {1, 2, 3};
  // This terminal cannot be captured, which makes encodeFor refuse too. The three bytes in the
  // output show that nothing was appended before the refusal.
  EXPECT_FALSE(snapshot.capture(bare));
  EXPECT_FALSE(snapshot.valid);
  EXPECT_FALSE(snapshot.encodeFor(bare, 1, out, summary));
  EXPECT_EQ(out, (Bytes{1, 2, 3}));
  // A snapshot valid before stays refused after a failed capture.
  ASSERT_TRUE(snapshot.capture(*t));
  // The failed capture also ends the validity of the good one before it, so encoding for the good
  // terminal is refused until it has been captured again.
  EXPECT_FALSE(snapshot.capture(bare));
  EXPECT_FALSE(snapshot.encodeFor(*t, 1, out, summary));
  EXPECT_EQ(out.size(), 3u);
}

// --- Incremental capture ---

TEST_F(SnapshotStream, CapturingAgainWithoutAChangeEncodesNoRow) {
  feed(*t, "\x1b[32mgreen\r\nline two\x1b]2;title\x07");
  ASSERT_TRUE(snapshot.capture(*t));
  // The first capture has nothing to compare with and encodes the six rows of both screens.
  EXPECT_EQ(snapshot.screens[0].encodedCount, 6);
  EXPECT_EQ(snapshot.screens[1].encodedCount, 6);
  const auto hashes = snapshot.sectionHashes;
  // This captures a second time. encodedCount speaks of the latest capture, so 0 means that no row
  // was found changed.
  const Bytes first = captureAndEncode();
  EXPECT_EQ(snapshot.screens[0].encodedCount, 0);
  EXPECT_EQ(snapshot.screens[1].encodedCount, 0);
  EXPECT_EQ(snapshot.sectionHashes, hashes);
  EXPECT_EQ(captureAndEncode(), first);
  EXPECT_EQ(snapshot.screens[0].encodedCount, 0);
}

TEST_F(SnapshotStream, AChangedRowKeepsWhatItHeldBefore) {
  feed(*t, "one\r\ntwo");
  ASSERT_TRUE(snapshot.capture(*t));
  // A copy, because the next capture writes over the row in place.
  const SnapshotRow before = snapshot.screens[0].rows[1];
  EXPECT_FALSE(before.changed);
  feed(*t, "\rTWO");
  ASSERT_TRUE(snapshot.capture(*t));
  EXPECT_EQ(snapshot.screens[0].encodedCount, 1);
  const SnapshotRow& row = snapshot.screens[0].rows[1];
  EXPECT_TRUE(row.changed);
  EXPECT_FALSE(snapshot.screens[0].rows[0].changed);
  // A changed row keeps its earlier cells, hash and line bytes beside the new ones, each equal to
  // what the copy holds.
  EXPECT_EQ(row.previousCells, before.cells);
  EXPECT_EQ(row.previousHash, before.hash);
  EXPECT_EQ(row.previousLineBytes, before.lineBytes);
  EXPECT_NE(row.hash, before.hash);
  EXPECT_EQ(row.hash, XXH3_64bits(row.bytes.data(), row.bytes.size()));
}

TEST_F(SnapshotStream, LineBytesAloneMakeARowEncodeAgain) {
  // The text is 48 characters long and fills rows 0 and 1 with 20 each, which leaves 8 for row 2.
  // Row 0 is therefore marked as wrapped and row 2 is not.
  feed(*t, "wrapping text that is longer than twenty columns");
  ASSERT_TRUE(snapshot.capture(*t));
  EXPECT_EQ(snapshot.screens[0].rows[0].lineBytes[1], 1);  // soft wrap
  EXPECT_EQ(snapshot.screens[0].rows[2].lineBytes[1], 0);
  feed(*t, "\x1b[5;1H\x1b#6");  // the row's cells stay blank; its line kind changes
  ASSERT_TRUE(snapshot.capture(*t));
  // Moving the cursor does not count as a change to a row: only row 4, whose line kind became 1,
  // is encoded again.
  EXPECT_EQ(snapshot.screens[0].encodedCount, 1);
  EXPECT_EQ(snapshot.screens[0].rows[4].lineBytes[0], 1);
  EXPECT_EQ(snapshot.screens[0].rows[4].bytes[0], 1);
}

// A screen of 256 × 64 cells, each in a colour never used before: 16384 new
// styles per screenful.
struct StyleGrowth : ::testing::Test {
  std::unique_ptr<Terminal> t = makeTerminal(256, 64, 0);
  TerminalSnapshot snapshot;
  // Goes on counting over screenfuls and over both cases, so a colour comes back only where
  // fillScreen is told to repeat one.
  uint32_t colour = 1;

  // Writes one screen of cells from the top left corner, each with its own colour. With
  // repeatLastColour the last cell takes colour 1 again, which gives 16383 new styles in place of
  // 16384.
  void fillScreen(bool repeatLastColour) {
    std::string out = "\x1b[H";
    out.reserve(16384 * 24);
    char sgr[32];
    for (int i = 0; i < 16384; ++i) {
      const uint32_t c = repeatLastColour && i == 16383 ? 1 : colour++;
      std::snprintf(sgr, sizeof sgr, "\x1b[38;2;%u;%u;%um*", c >> 16, (c >> 8) & 255, c & 255);
      out += sgr;
    }
    feed(*t, out);
  }
};

TEST_F(StyleGrowth, TheTableStartsAfreshOnlyPast65535NewStyles) {
  struct Case {
    bool repeatLastColour;
    uint64_t newStyles;
    bool reset;
  };
  // Four screenfuls make 4 * 16384 = 65536 new styles, and repeating one colour makes 65535. The
  // two cases stand on either side of the limit.
  for (const Case c : {Case{true, 65535, false}, Case{false, 65536, true}}) {
    SCOPED_TRACE(c.newStyles);
    t = makeTerminal(256, 64, 0);
    snapshot = TerminalSnapshot{};
    Bytes out;
    SnapshotSummary summary;
    ASSERT_TRUE(snapshot.capture(*t));
    ASSERT_TRUE(snapshot.encodeFor(*t, 1, out, summary));
    const uint32_t generation = snapshot.styleTable.generation;
    const uint64_t sent = snapshot.styleTable.sentStyles;
    // There is no encodeFor between these captures, so the styles not yet sent add up: 49152 after
    // three screenfuls, still under the limit. The blank alternate screen is not encoded again
    // meanwhile.
    for (int screenful = 0; screenful < 3; ++screenful) {
      fillScreen(false);
      ASSERT_TRUE(snapshot.capture(*t));
      ASSERT_EQ(snapshot.styleTable.generation, generation);
      EXPECT_EQ(snapshot.screens[1].encodedCount, 0);
    }
    fillScreen(c.repeatLastColour);
    ASSERT_TRUE(snapshot.capture(*t));
    if (c.reset) {
      EXPECT_EQ(snapshot.styleTable.generation, generation + 1);
      // After the fresh start the table holds the styles of the current screen alone, and none of
      // them counts as sent.
      EXPECT_EQ(snapshot.styleTable.styles.size(), 16384u);
      EXPECT_EQ(snapshot.styleTable.sentStyles, 0u);
      EXPECT_EQ(snapshot.screens[0].encodedCount, 64);
      // Rows refer to styles by their number in the table. A new table gives new numbers, so the
      // alternate screen is encoded again too, although its cells did not change.
      EXPECT_EQ(snapshot.screens[1].encodedCount, 64);
    } else {
      EXPECT_EQ(snapshot.styleTable.generation, generation);
      // Without a fresh start the table has grown by exactly the new styles, with none dropped or
      // listed twice.
      EXPECT_EQ(snapshot.styleTable.styles.size(), sent + c.newStyles);
      EXPECT_EQ(snapshot.screens[1].encodedCount, 0);
    }
    out.clear();
    ASSERT_TRUE(snapshot.encodeFor(*t, 2, out, summary));
    const WalkedSnapshot w = walkSnapshot(out);
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(w.generation, snapshot.styleTable.generation);
    EXPECT_EQ(summary.styleGeneration, w.generation);
    EXPECT_EQ(w.digest, recomputedDigest(w));
  }
}

// A program that never repeats a link or a style, followed by a client that
// takes every frame (the sent counts keep level with the table, as the pane
// frame sender leaves them): the table stays within its bound, starting
// afresh, and every link a cell on the screen names is still in it.
TEST(StyleTableBound, ATableKeptLevelWithItsClientStaysBounded) {
  struct Case {
    const char* name;
    int32_t writes;
    std::string (*write)(int32_t i);
    uint64_t (*held)(const StyleTable& table);
    uint64_t bound;
  };
  // Each write uses a link or colour that no other write uses. The style bound is two screens of
  // cells, 2 * 80 * 24 = 3840, plus the growth allowed before a fresh start.
  const Case cases[] = {
      {"links", 2000,
       [](int32_t i) { return "\x1b]8;;http://x/" + std::to_string(i) + "/" + std::string(200, 'p') + "\x1b\\L\x1b]8;;\x1b\\"; },
       [](const StyleTable& table) { return static_cast<uint64_t>(table.links.size()); }, kSnapshotLinkPairLimit},
      {"styles", 80000,
       [](int32_t i) {
         char sgr[32];
         std::snprintf(sgr, sizeof sgr, "\x1b[38;2;%d;%d;%dmS", (i >> 16) & 255, (i >> 8) & 255, i & 255);
         return std::string(sgr);
       },
       [](const StyleTable& table) { return static_cast<uint64_t>(table.styles.size()); },
       2 * 80 * 24 + kSnapshotStyleGrowth},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Terminal> t = makeTerminal(80, 24, 0);
    TerminalSnapshot snapshot;
    uint64_t most = 0;
    uint32_t fresh = 0;
    std::string out;
    for (int32_t i = 1; i <= c.writes; ++i) {
      out += c.write(i);
      // Captures after every 64 writes and after the last one, so the 2000 links, which 64 does
      // not divide, also end with a capture.
      if (i % 64 != 0 && i != c.writes) continue;
      feed(*t, out);
      out.clear();
      const uint32_t generation = snapshot.styleTable.generation;
      ASSERT_TRUE(snapshot.capture(*t));
      // Counts captures that changed the generation. The check for more than 0 below shows that
      // the bound was kept by starting afresh and not because too little was written.
      fresh += snapshot.styleTable.generation != generation ? 1 : 0;
      StyleTable& table = snapshot.styleTable;
      // Takes the place of a client that has received the whole table. With nothing unsent, the
      // growth of unsent entries cannot be what starts the table afresh.
      table.sentStyles = table.styles.size();
      table.sentLinks = table.links.size();
      table.sentClusters = table.clusterDigests.size();
      most = std::max(most, c.held(table));
    }
    EXPECT_LE(most, c.bound);
    EXPECT_GT(fresh, 0u);
    const StyleTable& table = snapshot.styleTable;
    for (const SnapshotRow& row : snapshot.screens[0].rows) {
      for (const Cell& cell : row.cells) {
        if (cell.linkId == 0) continue;
        const std::optional<CheckpointLink> link = t->findHyperlink(cell.linkId);
        // A cell may still name a link that the terminal's ring has dropped; there is nothing to
        // compare for it.
        if (!link) continue;
        const auto registered = table.linkIndexById.find(cell.linkId);
        // An assertion, since the next line follows the iterator.
        ASSERT_NE(registered, table.linkIndexById.end());
        EXPECT_EQ(table.links[registered->second], *link);
      }
    }
  }
}

// --- Random terminals ---

// Decodes one streamed row into `width` cells; false unless the row's bytes
// are used up exactly.
bool decodeStreamedRow(const Bytes& row, const WalkedSnapshot& w, std::vector<Cell>& cells) {
  // The line bytes in front are skipped here and compared by the caller. The rest must decode to
  // the full width and leave nothing over.
  ByteReader reader(row);
  (void)reader.readSpan(kSnapshotLineBytes);
  cells.assign(w.columns, defaultBlankCell);
  LineDecodeScratch scratch;
  return decodeCellRow(reader, w.styles, cells.data(), w.columns, scratch) && reader.ok && reader.remaining() == 0;
}

// Every row of the stream gives back the line bytes and cells the terminal
// holds, the active screen's rows first.
void expectRowsOfTerminal(const WalkedSnapshot& w, Terminal& t) {
  // Turns the stream's order, active screen first, back into buffer numbers, so that each row is
  // compared with the right grid row.
  const int active = t.activeBuffer == 1 ? 1 : 0;
  std::vector<Cell> decoded;
  std::vector<Cell> live(static_cast<size_t>(t.columns));
  for (const int order : {0, 1}) {
    const int buffer = order == 0 ? active : 1 - active;
    const std::vector<Bytes>& rows = order == 0 ? w.firstRows : w.secondRows;
    for (int32_t r = 0; r < t.rows; ++r) {
      SCOPED_TRACE(testing::Message() << "buffer " << buffer << " row " << r);
      const Bytes& row = rows[static_cast<size_t>(r)];
      const RowMeta meta = *t.grid->rowMeta(buffer, r);
      // Has to hold before the three line bytes are read by index.
      ASSERT_GE(row.size(), kSnapshotLineBytes);
      EXPECT_EQ(row[0], meta.lineAttribute);
      // Of the row's flags the stream carries the wrap bit alone, so the others are masked out
      // before comparing.
      EXPECT_EQ(row[1], meta.rowFlags & RowFlag::Wrapped);
      EXPECT_EQ(row[2], meta.promptMarks);
      // A fatal failure leaves this helper but not the test that called it, which is why the
      // caller asks HasFatalFailure afterwards.
      ASSERT_TRUE(decodeStreamedRow(row, w, decoded));
      ASSERT_TRUE(t.grid->readCellsOf(buffer, r, 0, t.columns, live.data()));
      for (int32_t c = 0; c < t.columns; ++c) {
        ASSERT_TRUE(decoded[static_cast<size_t>(c)] == live[static_cast<size_t>(c)]) << "column " << c;
      }
    }
  }
}

// Joins random pieces until at least the wanted number of bytes is reached, so the result may run
// over by part of one piece. Each piece is a whole sequence, and the one that enters VT52 mode
// leaves it at once, so later pieces are read in the usual mode.
std::string randomSnapshotOutput(std::mt19937& random, size_t bytes) {
  static const char* const kPieces[] = {
      "word ", "the quick ", "\t", "\xe6\xbc\xa2\xe5\xad\x97", "e\xcc\x81", "a\xcc\x81\xcc\x82",
      "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9", "\x1b[1m", "\x1b[0m", "\x1b[3;4:3m", "\x1b[38;5;123m",
      "\x1b[48;2;1;2;3m", "\x1b[7m", "\x1b]8;;https://one\x1b\\", "\x1b]8;id=b;https://two\x1b\\",
      "\x1b]8;;\x1b\\", "\x1b]66;p=1:c=1;abc\x07", "\x1b]66;s=2;S\x07", "\x1b[K", "\r\n", "\r\n",
      "\x1b[?1049h", "\x1b[?1049l", "\x1b#6", "\x1b#3", "\x1b[3;1H", "\x1b[2J", "\x1b[3J", "\x1b[2;5r\x1b[5H\n\n\x1b[r",
      "\x1b]2;a title\x07", "\x1b]4;3;rgb:11/22/33\x07", "\x1b[5b", "\x1b[?2l\x1b<",
  };
  std::string out;
  while (out.size() < bytes) out += kPieces[random() % (sizeof kPieces / sizeof kPieces[0])];
  return out;
}

TEST(SnapshotProperty, RandomTerminalsStreamTheirCellsIncrementallyAndAfresh) {
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    // Seeded with the loop number, so a failing seed shown by the trace gives the same output
    // again.
    std::mt19937 random(seed);
    auto t = makeTerminal(30, 8, 50);
    TerminalSnapshot kept;
    for (int step = 0; step < 5; ++step) {
      feed(*t, randomSnapshotOutput(random, 400));
      TerminalSnapshot fresh;
      // The same terminal is captured by a snapshot kept over all five steps and by a new one.
      // Both streams must match the live cells, so a row the kept snapshot wrongly took for
      // unchanged would show.
      for (TerminalSnapshot* snapshot : {&kept, &fresh}) {
        Bytes stream;
        SnapshotSummary summary;
        ASSERT_TRUE(snapshot->capture(*t));
        ASSERT_TRUE(snapshot->encodeFor(*t, static_cast<uint64_t>(step), stream, summary));
        const WalkedSnapshot w = walkSnapshot(stream);
        ASSERT_TRUE(w.ok);
        EXPECT_EQ(w.digest, recomputedDigest(w));
        EXPECT_EQ(w.alternate, t->activeBuffer);
        expectRowsOfTerminal(w, *t);
        if (HasFatalFailure()) return;
      }
    }
  }
}

// --- The parser block ---

TEST(SnapshotParserState, TheBlockAlwaysHoldsAValidRecordAndLoadsBack) {
  struct Case {
    const char* what;
    const char* output;
    int32_t state;
  };
  // A sequence cut off inside a CSI or OSC is recorded as ground, because its collected text has
  // no place in the record. After ESC or ESC # the state is kept. VT52 escape is recorded as the
  // same state as the usual escape.
  const Case cases[] = {
      {"at rest", "", kStateGround},
      {"after ESC", "\x1b", kStateEscape},
      {"after ESC #", "\x1b#", kStateEscapeHash},
      {"inside a CSI sequence (dropped)", "\x1b[12;3", kStateGround},
      {"inside an OSC string (dropped)", "\x1b]2;half", kStateGround},
      {"after REP with a zero count", "x\x1b[0b", kStateGround},
      {"VT52 ground", "\x1b[?2l", kStateGround},
      {"VT52 escape", "\x1b[?2l\x1b", kStateEscape},
      {"a printed character", "\xe4\xb8\xad", kStateGround},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto t = makeTerminal(20, 4);
    feed(*t, c.output);
    const LastActionRecord record = parserStateOf(*t);
    EXPECT_EQ(record.state, c.state);
    EXPECT_TRUE(LastActionRecord::isValid(record));
    Bytes block;
    ByteWriter writer{block};
    writeParserState(writer, record);
    EXPECT_LE(block.size(), kSnapshotParserBlockLimit);

    // Loaded into a terminal in the same modes, the record reads back the same.
    auto other = makeTerminal(20, 4);
    // The record does not say whether VT52 mode is on, so the mode is set before loading; the
    // escape state means something else in each mode.
    other->modes.vt52Mode = t->modes.vt52Mode;
    loadParserState(*other, record);
    const LastActionRecord again = parserStateOf(*other);
    Bytes blockAgain;
    ByteWriter writerAgain{blockAgain};
    writeParserState(writerAgain, again);
    EXPECT_EQ(blockAgain, block);
    // States from kSnapshotParserStates on are recorded as another state, so outside VT52 mode the
    // loaded parser is not expected to match them.
    if (t->sequence.parserState < kSnapshotParserStates || t->modes.vt52Mode != 0) {
      EXPECT_EQ(other->sequence.parserState, t->sequence.parserState);
    }
  }
}

TEST(SnapshotParserState, TheBlockLaysOutItsFieldsInOrder) {
  LastActionRecord record;
  record.state = 4;
  record.numbers[0] = 300;
  record.numbers[1] = 0x4E2D;
  record.bytes[0] = 1;
  record.bytes[1] = 200;
  record.parameterCount = 2;
  record.parameters[0] = 12;
  // Lies beyond the parameterCount of 2, and shows that all thirty slots are written whatever the
  // count says.
  record.parameters[29] = 99999;
  record.parameterFlags[1] = 1;
  Bytes block;
  ByteWriter writer{block};
  writeParserState(writer, record);
  // Numbers are varints: 300 is 44 + 2 * 128, written 0xAC 0x02, and 200 is 72 + 128, written 0xC8
  // 0x01. After the state come four numbers and five small fields, then the count of 2, which goes
  // out as 4, and the first parameter, 12.
  Bytes expected = {4, 0xAC, 0x02, 0xAD, 0x9C, 0x01, 0, 0, 1, 0xC8, 0x01, 0, 0, 0, 4, 12};
  // Parameters 1 to 28 are zero; then follows number 29, and after it the thirty flags with the
  // second one set.
  expected.insert(expected.end(), 28, 0);
  expected.insert(expected.end(), {0x9F, 0x8D, 0x06});  // 99999
  expected.insert(expected.end(), {0, 1});
  expected.insert(expected.end(), 28, 0);
  EXPECT_EQ(block, expected);
}

// --- Digests ---

TEST(SnapshotDigests, TheDigestInputIsLaidOutAsTheReaderRebuildsIt) {
  const uint64_t first[] = {1, 2};
  const uint64_t second[] = {3, 4};
  const uint64_t sections[kStateParts] = {10, 11, 12, 13, 14, 15, 16};
  // The byte already in the buffer shows that the input is appended, so a caller has to start with
  // an empty buffer or leave out what was there, as the hash below does.
  Bytes input = {0xEE};
  buildSnapshotDigestInput(input, true, 2, 300, first, second, sections);
  // After the marker come the alternate flag, 2 rows as 02 00 and 300 columns as 2C 01, since 300
  // = 0x012C.
  Bytes expected = {0xEE, 1, 2, 0, 0x2C, 0x01};
  ByteWriter writer{expected};
  for (const uint64_t v : {1, 2, 3, 4, 10, 11, 12, 13, 14, 15, 16}) writer.putU64(v);
  EXPECT_EQ(input, expected);
  const XXH128_hash_t hash = XXH3_128bits(input.data() + 1, input.size() - 1);
  // The function takes the sections between the two row lists, but the hashed input has them last.
  // All three are arrays of the same type, so a swap would compile.
  EXPECT_EQ(snapshotSummaryDigest(1, 2, 300, first, sections, second), (U128{hash.low64, hash.high64}));
}

TEST(SnapshotDigests, RecordListsAreHashedWithTheirCounts) {
  const uint64_t a[] = {1, 2, 3};
  const uint64_t b[] = {4};
  const uint64_t hashes[kStateParts] = {7, 7, 7, 7, 7, 7, 7};
  Bytes input;
  ByteWriter writer{input};
  // Each list is preceded by its length in 32 bits. The section hashes have a fixed number and
  // come without one.
  writer.putU32(3);
  for (const uint64_t v : a) writer.putU64(v);
  writer.putU32(1);
  writer.putU64(4);
  for (const uint64_t v : hashes) writer.putU64(v);
  const XXH128_hash_t hash = XXH3_128bits(input.data(), input.size());
  const U128 digest = hashRecordLists(a, b, hashes);
  EXPECT_EQ(digest, (U128{hash.low64, hash.high64}));
  // The order of the two lists matters, even with the same hashes in them.
  EXPECT_NE(hashRecordLists(b, a, hashes), digest);
  // Moving a hash from one list to the other changes the digest: the counts
  // are hashed too.
  const uint64_t shorter[] = {1, 2};
  const uint64_t longer[] = {3, 4};
  // Without the counts both calls would hash the same row: 1, 2, 3, 4 and then the sections.
  EXPECT_NE(hashRecordLists(shorter, longer, hashes), digest);
  // Empty lists still contribute their count.
  const U128 empty = hashRecordLists({}, {}, hashes);
  // The eight zero bytes are the two 32-bit counts of 0; the section hashes are appended after
  // them.
  Bytes emptyInput(8, 0);
  ByteWriter emptyWriter{emptyInput};
  for (const uint64_t v : hashes) emptyWriter.putU64(v);
  const XXH128_hash_t emptyHash = XXH3_128bits(emptyInput.data(), emptyInput.size());
  EXPECT_EQ(empty, (U128{emptyHash.low64, emptyHash.high64}));
}

}  // namespace
}  // namespace talvenrik
