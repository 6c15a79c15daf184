// The snapshot reader's bounds, case by case: a real stream cut into its
// items, one item replaced by hand-written bytes, the digest recomputed (or
// not), and the code the reader gives.

#include "terminal/codec/snapshot_reader.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/byte_codec.h"
#include "terminal/codec/snapshot_restore.h"
#include "terminal/codec/state_digests.h"
#include "terminal/codec/terminal_snapshot.h"
#include "terminal/codec/tests/codec_fixture.h"
#include "terminal/codec/tests/snapshot_fixture.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

using Bytes = std::vector<uint8_t>;
using codec_test::feed;
using codec_test::makeTerminal;

using snapshot_test::kBudget;
using snapshot_test::kCellAreaLimit;
using snapshot_test::streamOf;

// Reads a varint length and then that many bytes, and copies them, so the result does not depend
// on the stream staying alive. A failed read shows only in the reader's ok flag, which Parts::of
// looks at once, at its end.
Bytes byteString(ByteReader& r) {
  const uint64_t n = r.readVarint();
  const std::span<const uint8_t> bytes = r.readSpan(n);
  return Bytes(bytes.begin(), bytes.end());
}

// A stream as its items: the header fields, the sections by type, each
// table as its raw bytes (count included), the rows, the tail.
struct Parts {
  uint64_t revision = 0;
  uint32_t generation = 0;
  uint16_t rows = 0;
  uint16_t columns = 0;
  uint8_t alternate = 0;
  // Indexed by section type, not by place in the stream; kSnapshotSectionOrder gives the order in
  // which they are read and written.
  Bytes sections[7];
  // Kept as raw bytes so that a case can write a count that disagrees with its entries, or one
  // that is badly encoded.
  Bytes styles, links, clusters, strings, contents;
  // One entry per row, without the length that precedes it in the stream; assemble writes that
  // length again from the entry's size, so a case can lengthen or shorten a row freely.
  std::vector<Bytes> screens[2];
  uint32_t historyTag = 0;
  uint64_t nextAbsoluteLine = 0;
  Bytes parser;
  Bytes trailing;  // after the digest

  // Splits a well-formed stream. The reads must follow the same order as the writes in assemble,
  // since the items carry no tags that would show a slip.
  static Parts of(const Bytes& stream) {
    Parts p;
    ByteReader r(stream);
    p.revision = r.readU64();
    p.generation = r.readU32();
    p.rows = r.readU16();
    p.columns = r.readU16();
    p.alternate = r.readU8();
    for (const int32_t type : kSnapshotSectionOrder) p.sections[type] = byteString(r);
    // Runs the walk just to move the reader past a table, then copies the bytes between the two
    // positions. Nothing is encoded anew, so an unchanged table goes back byte for byte.
    auto raw = [&](const std::function<void()>& walk) {
      const uint64_t start = r.pos;
      walk();
      return Bytes(stream.begin() + static_cast<std::ptrdiff_t>(start), stream.begin() + static_cast<std::ptrdiff_t>(r.pos));
    };
    // Style entries have a fixed size of 20 bytes, so the count alone tells how far to skip; the
    // other tables have entries of varying length and must be walked.
    p.styles = raw([&] { (void)r.readSpan(20 * r.readVarint()); });
    p.links = raw([&] {
      for (uint64_t n = r.readVarint(); n > 0; --n) {
        (void)r.readU16();
        (void)byteString(r);
        (void)byteString(r);
      }
    });
    // Clusters carry no number of their own: their place in the table, counted from 1, is the id
    // that cells name. That is why a case can empty a cluster and leave the ids after it
    // unchanged.
    p.clusters = raw([&] {
      for (uint64_t n = r.readVarint(); n > 0; --n) {
        for (uint64_t k = r.readVarint(); k > 0; --k) (void)r.readVarint();
      }
    });
    // Unlike clusters, each string is preceded by its index, so indexes may have gaps and a case
    // can write 0 or the same index twice.
    p.strings = raw([&] {
      for (uint64_t n = r.readVarint(); n > 0; --n) {
        (void)r.readVarint();
        for (uint64_t k = r.readVarint(); k > 0; --k) (void)r.readVarint();
      }
    });
    p.contents = raw([&] {
      for (uint64_t n = r.readVarint(); n > 0; --n) {
        (void)r.readVarint();
        BlockContent content;
        (void)BlockContent::read(r, content);
      }
    });
    // Both screens have the number of rows the header gave, so no row count is stored with them.
    for (auto& screen : p.screens) {
      for (uint16_t row = 0; row < p.rows; ++row) screen.push_back(byteString(r));
    }
    p.historyTag = r.readU32();
    p.nextAbsoluteLine = r.readU64();
    p.parser = byteString(r);
    (void)r.readU128();
    // A field skipped or read at the wrong width would leave bytes over or run past the end, so
    // this one check covers the whole walk. The stored digest was read and dropped, because
    // assemble can compute it.
    EXPECT_TRUE(r.ok && r.remaining() == 0);
    return p;
  }

  // Hashes each row and section without its length, then combines the hashes with the screen flag
  // and the size. The revision, the tables, the history fields and the parser block do not enter,
  // so changing those leaves this value as it was.
  U128 digest() const {
    std::vector<uint64_t> hashes[2];
    for (int s = 0; s < 2; ++s) {
      for (const Bytes& row : screens[s]) hashes[s].push_back(XXH3_64bits(row.data(), row.size()));
    }
    uint64_t sectionHashes[7];
    for (int i = 0; i < 7; ++i) sectionHashes[i] = XXH3_64bits(sections[i].data(), sections[i].size());
    return snapshotSummaryDigest(alternate, rows, columns, hashes[0], sectionHashes, hashes[1]);
  }

  // Puts the items back in the order Parts::of took them. By default the digest is made to match
  // the changed items, so a refusal comes from the reader's other checks; passing false with an
  // earlier digest tests the digest itself.
  Bytes assemble(bool recomputeDigest = true, U128 keptDigest = {}) const {
    Bytes out;
    ByteWriter w{out};
    w.putU64(revision);
    w.putU32(generation);
    w.putU16(rows);
    w.putU16(columns);
    w.putU8(alternate);
    for (const int32_t type : kSnapshotSectionOrder) w.putBytes(sections[type]);
    // The tables already contain their counts and are written as they are, while sections, rows
    // and the parser block get a length in front.
    for (const Bytes* table : {&styles, &links, &clusters, &strings, &contents}) w.putRaw(*table);
    for (const auto& screen : screens) {
      for (const Bytes& row : screen) w.putBytes(row);
    }
    w.putU32(historyTag);
    w.putU64(nextAbsoluteLine);
    w.putBytes(parser);
    w.putU128(recomputeDigest ? digest() : keptDigest);
    w.putRaw(trailing);
    return out;
  }
};

Bytes varints(std::initializer_list<uint64_t> values) {
  Bytes out;
  ByteWriter w{out};
  for (const uint64_t v : values) w.putVarint(v);
  return out;
}

// Writes the numbers as given, without checking them, so that cases can produce the number 0 or a
// repeated one.
Bytes linkList(const std::vector<std::tuple<uint16_t, std::string, std::string>>& links) {
  Bytes out;
  ByteWriter w{out};
  w.putVarint(links.size());
  for (const auto& [number, id, uri] : links) {
    w.putU16(number);
    w.putString(id);
    w.putString(uri);
  }
  return out;
}

// Gives 0 for a stream that was taken and the reader's code otherwise. The live terminal is 80 by
// 24 while the sample is 20 by 4, so a snapshot need not have the size of the terminal it is read
// for.
uint8_t decodeCode(const Bytes& stream, uint64_t limit = kCellAreaLimit, uint64_t budget = kBudget, uint32_t version = 0) {
  auto live = makeTerminal(80, 24);
  const DecodeResult result = decodeTerminalSnapshot(stream.data(), stream.size(), *live, limit, budget, version);
  return result.ok ? 0 : result.code;
}

// A small terminal with a link, a cluster, a sized string and some colour.
std::unique_ptr<Terminal> sampleTerminal() {
  // The stream cases depend on what this leaves behind: link 1, cluster 1 made of 0x61, 0x301 and
  // 0x300, and a sized string "ab" at index 1. Other output here means other hand-written tables
  // there.
  auto t = makeTerminal(20, 4);
  feed(*t, "\x1b]8;;http://x.test/\x07link\x1b]8;;\x07 a\xcc\x81\xcc\x80 \x1b[32mgreen\x1b[0m\r\n"
           "\x1b]66;p=1:c=2;ab\x07 \xe4\xb8\xad\x1b]2;title\x07");
  return t;
}

// The other tests rest on this one. Equal bytes show that splitting and joining lose nothing and
// that digest() arrives at the same value as the writer.
TEST(SnapshotReader, TheSampleReadsWhole) {
  auto t = sampleTerminal();
  const Bytes stream = streamOf(*t);
  EXPECT_EQ(Parts::of(stream).assemble(), stream);
  EXPECT_EQ(decodeCode(stream), 0);
}

// One edit to the split stream and the code expected after it; 0 means taken and 1 means
// malformed.
struct StreamCase {
  const char* name;
  std::function<void(Parts&)> change;
  uint8_t code;
};

TEST(SnapshotReader, StreamBounds) {
  auto t = sampleTerminal();
  const Bytes stream = streamOf(*t);
  // The longest id and URI that are taken, 31 and 2047 bytes; the cases append one character to
  // step over each bound.
  const std::string id31(31, 'i');
  const std::string uri2047(2047, 'u');
  const StreamCase cases[] = {
      {"rows 0", [](Parts& p) { p.rows = 0; }, 1},
      {"rows 1025", [](Parts& p) { p.rows = 1025; }, 1},
      {"columns 0", [](Parts& p) { p.columns = 0; }, 1},
      {"columns 1025", [](Parts& p) { p.columns = 1025; }, 1},
      {"screen flag 2", [](Parts& p) { p.alternate = 2; }, 1},
      {"a byte after the digest", [](Parts& p) { p.trailing = {0}; }, 1},
      {"a section longer than the stream",
       [](Parts& p) { p.sections[1].insert(p.sections[1].end(), 3, 0); }, 1},
      {"a style count written over-long", [](Parts& p) { p.styles = {0x80, 0x00}; }, 1},
      {"no styles while rows name one", [](Parts& p) { p.styles = {0}; }, 1},
      // Byte 7 of an entry is the attribute word's high byte.
      {"a style with attribute bit 15", [](Parts& p) { p.styles[1 + 7] |= 0x80; }, 1},
      // A row's link numbers need no entry: an unknown number shows no link.
      {"a row naming a link the list lacks", [](Parts& p) { p.links = {0}; }, 0},
      {"link number 0", [](Parts& p) { p.links = linkList({{0, "", "http://x.test/"}}); }, 1},
      {"link number twice",
       [](Parts& p) { p.links = linkList({{1, "", "http://x.test/"}, {1, "", "http://y.test/"}}); }, 1},
      {"a second link", [](Parts& p) { p.links = linkList({{1, "", "http://x.test/"}, {9, "a", "b"}}); }, 0},
      {"an id of 31 bytes", [&](Parts& p) { p.links = linkList({{1, id31, "http://x.test/"}}); }, 0},
      {"an id of 32 bytes", [&](Parts& p) { p.links = linkList({{1, id31 + "i", "http://x.test/"}}); }, 1},
      {"a URI of 2047 bytes", [&](Parts& p) { p.links = linkList({{1, "", uri2047}}); }, 0},
      {"a URI of 2048 bytes", [&](Parts& p) { p.links = linkList({{1, "", uri2047 + "u"}}); }, 1},
      {"a NUL in the id", [](Parts& p) { p.links = linkList({{1, std::string("a\0b", 3), "http://x.test/"}}); }, 1},
      {"a NUL in the URI", [](Parts& p) { p.links = linkList({{1, "", std::string("x\0", 2)}}); }, 1},
      {"65 links",
       [](Parts& p) {
         std::vector<std::tuple<uint16_t, std::string, std::string>> many;
         // The numbers all differ and the URIs are short, so the count of 65 is the one thing out
         // of the ordinary here.
         for (uint16_t n = 1; n <= 65; ++n) many.emplace_back(n, "", "u");
         p.links = linkList(many);
       },
       1},
      {"a cluster of 17 code points",
       [](Parts& p) {
         // One cluster with a stated length of 17. The value 0x61 is below 128 and so takes a
         // single byte as a varint, which lets the code points be pushed as plain bytes.
         Bytes c = varints({1, 17});
         for (int i = 0; i < 17; ++i) c.push_back(0x61);
         p.clusters = c;
       },
       1},
      {"a cluster of 16 code points",
       [](Parts& p) {
         // The same table with one code point fewer is taken, which puts the bound at exactly 16.
         Bytes c = varints({1, 16});
         for (int i = 0; i < 16; ++i) c.push_back(0x61);
         p.clusters = c;
       },
       0},
      // Cluster 1 and sized string 1 share the id their rows name; each
      // cell's id is checked against its own kind, so the string does not
      // stand in for the cluster nor the cluster for the string.
      {"the cluster emptied, the string kept", [](Parts& p) { p.clusters = varints({1, 0}); }, 1},
      {"the cluster emptied and no string",
       [](Parts& p) {
         // The count stays 1, so id 1 is still within the table but names a cluster without code
         // points. Here the string of the same number is gone as well.
         p.clusters = varints({1, 0});
         p.strings = {0};
       },
       1},
      {"neither a cluster nor a string",
       [](Parts& p) {
         p.clusters = {0};
         p.strings = {0};
       },
       1},
      {"an emptied cluster before it", [](Parts& p) { p.clusters = varints({2, 3, 0x61, 0x301, 0x300, 0}); }, 0},
      {"a cluster with a surrogate", [](Parts& p) { p.clusters = varints({1, 3, 0x61, 0xD800, 0x300}); }, 1},
      {"a cluster code point of 2^32", [](Parts& p) { p.clusters = varints({1, 3, 0x61, 1ull << 32, 0x300}); }, 1},
      // The string moved to index 3: its cell still names 1, which only the
      // cluster has.
      {"a string at another index", [](Parts& p) { p.strings = varints({1, 3, 2, 0x61, 0x62}); }, 1},
      {"a second string beside it", [](Parts& p) { p.strings = varints({2, 1, 2, 0x61, 0x62, 3, 1, 0x63}); }, 0},
      {"a string index 0", [](Parts& p) { p.strings = varints({1, 0, 2, 0x61, 0x62}); }, 1},
      {"a string index repeated",
       [](Parts& p) { p.strings = varints({2, 2, 1, 0x61, 2, 2, 0x61, 0x62}); }, 1},
      {"an empty string", [](Parts& p) { p.strings = varints({1, 2, 0}); }, 1},
      {"a string of 4097 values",
       [](Parts& p) {
         p.strings = varints({1, 2, 4097});
         p.strings.insert(p.strings.end(), 4097, 0x61);
       },
       1},
      {"strings of 262145 code points in all",
       [](Parts& p) {
         // 64 strings of 4096 code points make 262144, and the last one adds a single code point
         // to reach 262145. No string is longer than 4096, so it is the sum that goes over.
         p.strings = varints({65});
         for (uint64_t i = 1; i <= 65; ++i) {
           const Bytes head = varints({i == 2 ? 2 : (i == 1 ? 1 : i), i == 65 ? 1ull : 4096ull});
           p.strings.insert(p.strings.end(), head.begin(), head.end());
           p.strings.insert(p.strings.end(), i == 65 ? 1 : 4096, 0x61);
         }
       },
       1},
      {"a row's continuation flag of 2", [](Parts& p) { p.screens[0][0][1] = 2; }, 1},
      {"a byte after a row's runs", [](Parts& p) { p.screens[0][1].push_back(0); }, 1},
      {"a row cut short", [](Parts& p) { p.screens[0][0].pop_back(); }, 1},
      {"a parser block of 381 bytes", [](Parts& p) { p.parser.resize(381, 0); }, 1},
      {"a byte after the parser fields", [](Parts& p) { p.parser.push_back(0); }, 1},
      {"parser state 5", [](Parts& p) { p.parser[0] = 5; }, 1},
      {"a repeat count of 0", [](Parts& p) { p.parser[1] = 0; }, 1},
      {"a byte after a section", [](Parts& p) { p.sections[0].push_back(0); }, 1},
      {"the screens swapped", [](Parts& p) { std::swap(p.screens[0], p.screens[1]); }, 0},
  };
  for (const StreamCase& c : cases) {
    // Split afresh for each case, so one case's edit never reaches the next.
    Parts parts = Parts::of(stream);
    c.change(parts);
    const Bytes changed = parts.assemble();
    EXPECT_EQ(decodeCode(changed), c.code) << c.name;
    // A refused stream has nothing to restore; the steps below are for the streams that were
    // taken.
    if (c.code != 0) continue;
    // What the reader takes, the writer can write again.
    auto live = makeTerminal(80, 24);
    SnapshotBaseline baseline;
    // The capture below would prove nothing if this restore had failed, hence the assertion that
    // ends the test.
    ASSERT_EQ(restoreTerminalFromSnapshot(*live, changed.data(), changed.size(), baseline, kCellAreaLimit, kBudget), 0)
        << c.name;
    TerminalSnapshot again;
    EXPECT_TRUE(again.capture(*live)) << c.name;
  }
}

// Here the digest of the unchanged stream is kept, the reverse of StreamBounds. The edits must
// leave the stream readable, because a malformed one would give another code. Swapping the screens
// is taken there and refused here, so the digest depends on which screen a row belongs to.
TEST(SnapshotReader, TheDigestCatchesChangedBytes) {
  auto t = sampleTerminal();
  const Bytes stream = streamOf(*t);
  const Parts original = Parts::of(stream);
  const U128 digest = original.digest();
  struct Case {
    const char* name;
    std::function<void(Parts&)> change;
  } cases[] = {
      {"a row's letter", [](Parts& p) { p.screens[0][0][5] ^= 0x01; }},
      {"the screens swapped", [](Parts& p) { std::swap(p.screens[0], p.screens[1]); }},
      {"the cursor column", [](Parts& p) { p.sections[0][0] = 2; }},
      {"the title", [](Parts& p) { p.sections[4].back() ^= 0; p.sections[1][0] ^= 1; }},
  };
  for (const Case& c : cases) {
    Parts parts = original;
    c.change(parts);
    EXPECT_EQ(decodeCode(parts.assemble(false, digest)), kSnapshotDigestMismatch) << c.name;
  }
  // The other direction: the content is untouched and the last byte of the stored digest is wrong.
  Bytes changedLast = stream;
  changedLast.back() ^= 0x40;
  EXPECT_EQ(decodeCode(changedLast), kSnapshotDigestMismatch);
}

// Cuts at each length from 0 up to one byte short of the end. A cut inside the digest must also
// count as malformed and not as a mismatch, since there is no whole digest to compare.
TEST(SnapshotReader, EveryTruncationIsMalformed) {
  auto t = sampleTerminal();
  const Bytes stream = streamOf(*t);
  for (size_t n = 0; n < stream.size(); ++n) {
    const Bytes cut(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(n));
    ASSERT_EQ(decodeCode(cut), kSnapshotMalformed) << n;
  }
  Bytes longer = stream;
  longer.push_back(0);
  EXPECT_EQ(decodeCode(longer), kSnapshotMalformed);
}

TEST(SnapshotReader, HeaderCellArea) {
  // The header takes 17 bytes: 8 for the revision, 4 for the generation, 2 each for rows and
  // columns, and 1 for the screen flag. That puts rows at byte 12, columns at 14 and the flag at
  // 16, and 16 bytes lack the flag.
  Bytes header(17, 0);
  EXPECT_FALSE(SnapshotHeader::cellAreaBytes(header.data(), 16).valid);
  header[12] = 24;
  header[14] = 80;
  const SnapshotHeader::CellArea area = SnapshotHeader::cellAreaBytes(header.data(), 17);
  EXPECT_TRUE(area.valid);
  EXPECT_EQ(area.bytes, 24u * 80 * 64);
  header[16] = 2;
  EXPECT_FALSE(SnapshotHeader::cellAreaBytes(header.data(), 17).valid);
  header[16] = 1;
  // Rows are stored low byte first, so 4 here and 24 before it make 4 * 256 + 24 = 1048, above the
  // 1024 that are allowed.
  header[13] = 4;  // 1048 rows
  EXPECT_FALSE(SnapshotHeader::cellAreaBytes(header.data(), 17).valid);
  header[13] = 0;
  // A header alone is valid there, and malformed to the reader.
  EXPECT_EQ(decodeCode(header), kSnapshotMalformed);
}

TEST(SnapshotReader, TheLimitAndTheBudgetHoldAtTheirExactValues) {
  auto t = sampleTerminal();
  const Bytes stream = streamOf(*t);
  // 4 rows of 20 columns at 64 bytes a cell make 5120. The limit itself is still allowed, and one
  // byte less refuses the stream.
  const uint64_t area = 4u * 20 * 64;
  EXPECT_EQ(decodeCode(stream, area), 0);
  EXPECT_EQ(decodeCode(stream, area - 1), kSnapshotRefused);

  const MeasureResult measured = measureTerminalSnapshot(stream.data(), stream.size(), 0);
  ASSERT_EQ(measured.code, 0);
  auto live = makeTerminal(80, 24);
  // The need is asked for against a live terminal, so this one is made just like the one in
  // decodeCode; with another terminal the exact value might not carry over.
  const SnapshotMeasure::Bytes need = measured.measure.restoreBytes(*live);
  ASSERT_TRUE(need.ok);
  EXPECT_EQ(decodeCode(stream, kCellAreaLimit, need.bytes), 0);
  EXPECT_EQ(decodeCode(stream, kCellAreaLimit, need.bytes - 1), kSnapshotRefused);
  // The first check's floor passes and the measured need refuses it.
  EXPECT_EQ(decodeCode(stream, kCellAreaLimit, area + 180840), kSnapshotRefused);
  // One byte less falls under that floor of 5120 + 180840 = 185960. Both checks give the same
  // code, so a caller sees no difference between them.
  EXPECT_EQ(decodeCode(stream, kCellAreaLimit, area + 180839), kSnapshotRefused);
}

TEST(SnapshotReader, TheMeasureKeepsItsTermsAndFactors) {
  auto t = sampleTerminal();
  // Adds a context, a status record, a user key and saved colours to the sample, so that the terms
  // for them are put to the test as well.
  feed(*t, "\x1b]3008;start=one;type=shell\x1b\\\x1b]7501;state=working:id=job:progress=5\x07"
           "\x1bP1;1|17/6162\x1b\\\x1b[#P\x1b[2$~\x1b[1$}st\x1b[0$}\x1b[1;5H\x1b[1 `");
  const Bytes stream = streamOf(*t);
  const MeasureResult result = measureTerminalSnapshot(stream.data(), stream.size(), 0);
  ASSERT_EQ(result.code, 0);
  const SnapshotMeasure& m = result.measure;
  EXPECT_EQ(m.rows, 4u);
  EXPECT_EQ(m.columns, 20u);
  EXPECT_EQ(m.cellBytes, 4u * 20 * 64);
  EXPECT_EQ(m.rowAttributeBytes, 24u);
  // Checked on its own, because the row digests are not among the terms of the total below.
  EXPECT_EQ(m.rowDigestBytes, 64u);
  EXPECT_EQ(m.decodedStylesBytes, m.styleCount * 20 + 4 * 16 + 72);
  EXPECT_EQ(m.linkCount, 1u);
  EXPECT_EQ(m.linkRegistryBytes, 135556u);
  EXPECT_EQ(m.clusterCount, 1u);
  EXPECT_EQ(m.clusterTableBytes, 84u + 8 * 8);
  EXPECT_EQ(m.highestStringIndex, 1u);
  EXPECT_EQ(m.stringCodePoints, 2u);
  EXPECT_EQ(m.contextRecords, 1u);
  EXPECT_EQ(m.statusRecords, 1u);
  EXPECT_EQ(m.userKeyBytes, 4360u);
  EXPECT_EQ(m.savedColourBytes, 19040u);
  EXPECT_EQ(m.workBuffer, 1);
  // Adds the total up again from the measured terms and the factors written out here, so a dropped
  // term or a changed factor shows. Strings are charged by their highest index and not by their
  // number: a lone string at index 3 would cost 26 * 3 = 78, besides 4 for each code point.
  const uint64_t expected = 640 + m.cellBytes + m.rowAttributeBytes + m.decodedStylesBytes + m.linkRegistryBytes +
                            m.clusterTableBytes + m.userKeyBytes + m.characterTableBytes + m.savedColourBytes +
                            180200 + 26 * m.highestStringIndex + 4 * m.stringCodePoints + 608 * m.contextRecords +
                            136 * m.statusRecords + m.contextTextBytes + m.contextTexts + 32768;
  EXPECT_EQ(m.total, expected);
  // "one", "shell"; "job", "working" is no text: id, app, title, message.
  EXPECT_EQ(m.contextTexts, 3u);
  // The lengths of "one", "shell" and "job", 11 in all. The total adds one more byte for each of
  // the three texts.
  EXPECT_EQ(m.contextTextBytes, 3u + 5 + 3);
}

TEST(SnapshotReader, AFailedReadOrApplyLeavesTheLiveTerminalAsItWas) {
  auto source = sampleTerminal();
  const Bytes stream = streamOf(*source);
  auto live = makeTerminal(80, 24);
  feed(*live, "before\r\n\x1b]2;old\x07");
  // The whole encoded stream serves as the record of the live terminal's state. Both sides of the
  // later comparisons use the same default revision, so a difference can only come from the
  // terminal.
  const Bytes before = streamOf(*live);
  SnapshotBaseline baseline;
  Bytes bad = stream;
  bad.back() ^= 1;
  // The two failures come at different stages: this one fails the digest, giving 2, and the next
  // has a budget of 1000 bytes, far below the need, giving 4.
  EXPECT_EQ(restoreTerminalFromSnapshot(*live, bad.data(), bad.size(), baseline, kCellAreaLimit, kBudget), 2);
  EXPECT_EQ(restoreTerminalFromSnapshot(*live, stream.data(), stream.size(), baseline, kCellAreaLimit, 1000), 4);
  EXPECT_EQ(streamOf(*live), before);
  // A failed restore must leave the caller's baseline empty too, or later work would build on a
  // snapshot that was never applied.
  EXPECT_FALSE(baseline.styles);

  // An apply refused for its budget changes nothing either.
  DecodeResult decoded = decodeTerminalSnapshot(stream.data(), stream.size(), *live, kCellAreaLimit, kBudget, 0);
  ASSERT_TRUE(decoded.ok);
  // The decode passed with a large budget, so lowering it now to one byte below the measured total
  // makes the apply step refuse by its own check.
  decoded.restore->budget = decoded.restore->measuredTotal - 1;
  EXPECT_EQ(applyTerminalSnapshot(*live, decoded.restore, baseline), kSnapshotRefused);
  EXPECT_EQ(streamOf(*live), before);
}

TEST(SnapshotReader, TheBaselineDescribesTheSnapshot) {
  auto source = sampleTerminal();
  // A revision other than the default 5, so that the 77 found in the baseline must have come from
  // this stream.
  const Bytes stream = streamOf(*source, 77);
  auto live = makeTerminal(80, 24);
  SnapshotBaseline baseline;
  ASSERT_EQ(restoreTerminalFromSnapshot(*live, stream.data(), stream.size(), baseline, kCellAreaLimit, kBudget), 0);
  const Parts parts = Parts::of(stream);
  EXPECT_EQ(baseline.revision, 77u);
  EXPECT_EQ(baseline.digest, parts.digest());
  ASSERT_TRUE(baseline.styles);
  EXPECT_EQ(baseline.styleThreshold, baseline.styles->styleCount + 65535);
  // The baseline holds the one reference to its style table after the restore.
  EXPECT_EQ(baseline.styles->referenceCount, 1);
  // Section hashes cover the section's bytes without the length in front, the same way
  // Parts::digest computes them.
  EXPECT_EQ(baseline.sectionHashes[4], XXH3_64bits(parts.sections[4].data(), parts.sections[4].size()));
  EXPECT_EQ(std::string(live->windowTitle.text()), "title");
  EXPECT_EQ(live->titleChanged, 1);

  // Without links the terminal has no registry and numbers from 1.
  auto plain = makeTerminal(10, 2);
  feed(*plain, "x");
  const Bytes noLinks = streamOf(*plain);
  // Restores into the same terminal, which has just received a link registry from the first
  // stream. The checks below therefore show that the old registry is dropped and the numbering
  // starts over.
  ASSERT_EQ(restoreTerminalFromSnapshot(*live, noLinks.data(), noLinks.size(), baseline, kCellAreaLimit, kBudget), 0);
  EXPECT_EQ(live->hyperlinks, nullptr);
  EXPECT_EQ(live->linkNumbers.counter, 1);
}

// --- the parser block ---

Bytes parserBlock(uint64_t state, uint64_t count, int64_t parameters, uint64_t firstParameter = 0,
                  uint64_t firstFlag = 0) {
  // A block is 71 numbers in a fixed order: the state, the repeat count, three and then five plain
  // values, the parameter count, 30 parameters and 30 flags. All 30 of each are written whatever
  // the parameter count says.
  Bytes out;
  ByteWriter w{out};
  w.putVarint(state);
  w.putVarint(count);
  for (int i = 0; i < 3; ++i) w.putVarint(0);
  // The 200 is above 127 and takes two bytes as a varint, so a reader that took each of these
  // values as a single byte would lose its place.
  for (int i = 0; i < 5; ++i) w.putVarint(i == 1 ? 200 : 0);
  // Zigzag coding carries a sign, which is how the case with -1 parameters can be written at all.
  w.putZigzag(parameters);
  for (int i = 0; i < 30; ++i) w.putVarint(i == 0 ? firstParameter : 0);
  for (int i = 0; i < 30; ++i) w.putVarint(i == 0 ? firstFlag : 0);
  return out;
}

// Two stages are told apart. State 5, 31 or -1 parameters and a flag of 256 already fail the read,
// while a repeat count of 0 or 65536, a parameter of 100000 and a flag of 2 are read and then
// found invalid. A parameter of 99999 passes both.
TEST(SnapshotReader, ParserBlocks) {
  struct Case {
    const char* name;
    Bytes block;
    bool read;
    bool valid;
  } cases[] = {
      {"ground", parserBlock(0, 1, 0), true, true},
      {"state 4", parserBlock(4, 1, 3, 99999, 1), true, true},
      {"state 5", parserBlock(5, 1, 0), false, false},
      {"count 0", parserBlock(0, 0, 0), true, false},
      {"count 65536", parserBlock(0, 65536, 0), true, false},
      {"31 parameters", parserBlock(0, 1, 31), false, false},
      {"-1 parameters", parserBlock(0, 1, -1), false, false},
      {"a parameter of 100000", parserBlock(0, 1, 1, 100000), true, false},
      {"a flag of 2", parserBlock(0, 1, 1, 0, 2), true, false},
      {"a byte of 256", parserBlock(0, 1, 0, 0, 256), false, false},
  };
  for (const Case& c : cases) {
    LastActionRecord record;
    EXPECT_EQ(readParserState(c.block, record), c.read) << c.name;
    // Validity is asked just for blocks that were read, as a failed read gives no record worth
    // judging.
    if (c.read) {
      EXPECT_EQ(LastActionRecord::isValid(record), c.valid) << c.name;
    }
  }
  // A block must be used up exactly: one byte more or one byte less fails the read, even though
  // its fields are otherwise good.
  Bytes longer = parserBlock(0, 1, 0);
  longer.push_back(0);
  LastActionRecord record;
  EXPECT_FALSE(readParserState(longer, record));
  Bytes shorter = parserBlock(0, 1, 0);
  shorter.pop_back();
  EXPECT_FALSE(readParserState(shorter, record));
}

}  // namespace
}  // namespace talvenrik
