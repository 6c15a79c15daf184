/*
 * Checks that hyperlink state survives being written to a section and applied to another terminal,
 * and that broken sections are refused. Some tests feed OSC 8 output to a Terminal, encode it,
 * apply the bytes elsewhere and compare. Others build sections by hand with LinkFields and
 * linkSection. Refusal has two stages: readHyperlinkSection rejects a bad shape from the bytes
 * alone, while applyHyperlinkSection also rejects ids, hashes and counters that contradict each
 * other or the target's cells.
 */
#include "handover/terminal/hyperlink_section.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "handover/terminal/tests/section_test_support.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

using section_test::Bytes;
using section_test::bytesOf;
using section_test::feedOutput;

constexpr uint64_t kLinkBound = 0x100000;

// The closing OSC 8 has neither params nor uri, which ends the link, so text fed after the result
// is unlinked.
std::string link(const std::string& params, const std::string& uri, const std::string& text) {
  return "\x1b]8;" + params + ";" + uri + "\x1b\\" + text + "\x1b]8;;\x1b\\";
}

TEST(HyperlinkSection, EncodesRebuildsAndEncodesToTheSameBytes) {
  Terminal t;
  feedOutput(t, link("id=first", "https://example.org/a", "one") + " " + link("", "file:///tmp/b", "two") + "\r\n");
  feedOutput(t, "\x1b]8;;https://example.org/open\x1b\\open");  // the pen keeps its link
  // Two closed links and the open one make three ring entries.
  ASSERT_EQ(t.linkRingCount, 3);
  ASSERT_NE(t.currentLinkId, 0);
  const StateRecordBytes record = encodeHyperlinkSection(t, kLinkBound);
  ASSERT_TRUE(record.ok) << int(record.status);
  const HyperlinkSectionRead read = readHyperlinkSection(record.bytes(), kLinkBound);
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(read.entryCount, 3);
  EXPECT_EQ(read.entries[0].idText, "first");
  EXPECT_EQ(read.entries[1].uri, "file:///tmp/b");

  Terminal rebuilt;
  // The target already holds two links of its own, so equal bytes at the end show that the apply
  // replaces the registry and does not add to it.
  feedOutput(rebuilt, link("id=first", "https://example.org/a", "one") + " " + link("", "file:///tmp/b", "two"));
  ASSERT_EQ(applyHyperlinkSection(rebuilt, record.bytes(), kLinkBound), kStateRecordDone);
  EXPECT_EQ(rebuilt.currentLinkId, t.currentLinkId);
  EXPECT_EQ(rebuilt.linkNumbers.counter, t.linkNumbers.counter);
  const StateRecordBytes again = encodeHyperlinkSection(rebuilt, kLinkBound);
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(bytesOf(again), bytesOf(record));

  section_test::expectEveryDamageRefused(bytesOf(record), [](std::span<const uint8_t> bytes) -> uint16_t {
    const HyperlinkSectionRead r = readHyperlinkSection(bytes, kLinkBound);
    return r.ok ? kStateRecordDone : r.status;
  });
}

TEST(HyperlinkSection, NoRegistryKeepsThePenLink) {
  Terminal t;
  // Set by hand with no link fed, so there is a pen id but no registry. The counter has to stay
  // above the pen id: 7 under 8 passes, while a pen of 12 under 10 is refused in the table below.
  t.currentLinkId = 7;
  t.linkNumbers.counter = 8;
  const StateRecordBytes record = encodeHyperlinkSection(t, kLinkBound);
  ASSERT_TRUE(record.ok);
  const HyperlinkSectionRead read = readHyperlinkSection(record.bytes(), kLinkBound);
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(read.registryPresent, 0);
  EXPECT_EQ(read.entryCount, 0);
  EXPECT_EQ(read.penLinkId, 7);
  Terminal rebuilt;
  ASSERT_EQ(applyHyperlinkSection(rebuilt, record.bytes(), kLinkBound), kStateRecordDone);
  EXPECT_EQ(rebuilt.currentLinkId, 7);
  EXPECT_FALSE(rebuilt.hyperlinks);
}

// A section written field by field, for the cases a terminal would not make.
struct LinkFields {
  uint8_t registryPresent = 1;
  uint16_t pen = 0;
  // Entry ids must lie below this. The cases accept free ids only when it is 0, when no fresh id
  // is left.
  uint16_t nextFresh = 10;
  uint16_t ringStart = 0;
  std::vector<uint16_t> freeIds = {};
  struct Entry {
    uint16_t id;
    std::string idText;
    std::string uri;
    uint32_t hash = 0;  // 0: the right one
  };
  std::vector<Entry> entries = {};
  uint16_t skip = 0;
  // Added to the written count without writing an entry: 64 entries and an extra of 1 give a count
  // of 65 over 64 bodies.
  int entryCountExtra = 0;
};

// encodeStateRecord supplies the framing, so a hand-built section gets past the digest and is
// judged by its fields. The write order is the section's layout and must stay in step with the
// reader.
Bytes linkSection(const LinkFields& f) {
  return bytesOf(encodeStateRecord(1 << 20, [&](StateWriter& w) {
    w.writeU8(f.registryPresent);
    w.writeU16(f.pen);
    w.writeU16(f.nextFresh);
    w.writeU16(f.ringStart);
    w.writeU16(static_cast<uint16_t>(f.entries.size() + static_cast<size_t>(f.entryCountExtra)));
    w.writeU32(static_cast<uint32_t>(f.freeIds.size()));
    for (uint16_t id : f.freeIds) w.writeU16(id);
    for (const LinkFields::Entry& e : f.entries) {
      // The hash covers the id text when there is one and the uri otherwise.
      const std::string& key = e.idText.empty() ? e.uri : e.idText;
      w.writeU32(e.hash != 0 ? e.hash : hashLinkText(key.size(), key.data()));
      w.writeU16(e.id);
      w.writeU16(static_cast<uint16_t>(e.idText.size()));
      w.writeBytes(reinterpret_cast<const uint8_t*>(e.idText.data()), e.idText.size());
      w.writeU16(static_cast<uint16_t>(e.uri.size()));
      w.writeBytes(reinterpret_cast<const uint8_t*>(e.uri.data()), e.uri.size());
    }
    w.writeU16(f.skip);
  }));
}

// Cases with readStatus 255 and applyStatus 1 pass the reader and fail only in the apply: two
// entries with id 1 are each well formed, but both cannot own the id. Texts of the greatest
// length, 31 and 2047 bytes, are accepted even with hash 5, while the same hash on "short" is
// refused.
TEST(HyperlinkSection, ShapeAndBookkeepingCases) {
  const std::string uri2047(2047, 'u');
  const std::string id31(31, 'i');
  std::vector<LinkFields::Entry> sixtyFour;
  for (uint16_t i = 1; i <= 64; ++i) sixtyFour.push_back({i, "", "u" + std::to_string(i)});
  struct Case {
    const char* name;
    LinkFields fields;
    uint8_t readStatus;  // 255: the reader accepts
    uint16_t applyStatus;
  };
  const Case cases[] = {
      {"empty registry", {.registryPresent = 0}, 255, kStateRecordDone},
      {"64 entries", {.nextFresh = 65, .entries = sixtyFour}, 255, kStateRecordDone},
      {"65 entries", {.nextFresh = 66, .entries = sixtyFour, .entryCountExtra = 1}, 1, 1},
      {"id text of 31 bytes, any hash", {.entries = {{1, id31, "x", 5}}}, 255, kStateRecordDone},
      {"id text of 32 bytes", {.entries = {{1, id31 + "i", "x"}}}, 1, 1},
      {"uri of 2047 bytes, any hash", {.entries = {{1, "", uri2047, 5}}}, 255, kStateRecordDone},
      {"uri of 2048 bytes", {.entries = {{1, "", uri2047 + "u"}}}, 1, 1},
      {"a wrong hash", {.entries = {{1, "", "short", 5}}}, 255, 1},
      {"a link id twice", {.entries = {{1, "", "a"}, {1, "", "b"}}}, 255, 1},
      {"an id in use at the next fresh id", {.nextFresh = 3, .entries = {{3, "", "a"}}}, 255, 1},
      {"the pen above the next fresh id", {.pen = 12}, 255, 1},
      {"free ids with a fresh id", {.freeIds = {5}}, 255, 1},
      {"free ids", {.nextFresh = 0, .freeIds = {5, 9}}, 255, kStateRecordDone},
      {"free id 0", {.nextFresh = 0, .freeIds = {0}}, 255, 1},
      {"a free id twice", {.nextFresh = 0, .freeIds = {5, 5}}, 255, 1},
      {"a free id the pen uses", {.pen = 5, .nextFresh = 0, .freeIds = {5}}, 255, 1},
      {"entries without a registry", {.registryPresent = 0, .entries = {{1, "", "a"}}}, 255, 1},
      {"ring start 64", {.ringStart = 64}, 255, 1},
      {"skip count 4097", {.skip = 4097}, 255, 1},
      {"registry byte 2", {.registryPresent = 2}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes section = linkSection(c.fields);
    const HyperlinkSectionRead read = readHyperlinkSection(section, kLinkBound);
    EXPECT_EQ(read.ok, c.readStatus == 255);
    if (c.readStatus != 255) {
      EXPECT_EQ(read.status, c.readStatus);
    }
    Terminal t;
    EXPECT_EQ(applyHyperlinkSection(t, section, kLinkBound), c.applyStatus);
  }
}

TEST(HyperlinkSection, AFreeIdACellUsesIsRefused) {
  Terminal t;
  feedOutput(t, link("", "https://example.org", "x"));
  // With `used` as a free id and no fresh id, the section has the form of the accepted "free ids"
  // case, so it is the cell that gets it refused: a new link given this id would also claim the
  // old text.
  const uint16_t used = t.grid->rowCells(0, 0)[0].linkId;
  ASSERT_NE(used, 0);
  LinkFields fields{.nextFresh = 0, .freeIds = {used}};
  EXPECT_EQ(applyHyperlinkSection(t, linkSection(fields), kLinkBound), kStateRecordMalformed);
  // A cell's id missing from the registry is fine below the next fresh id.
  Terminal u;
  feedOutput(u, link("", "https://example.org", "x"));
  EXPECT_EQ(applyHyperlinkSection(u, linkSection({.registryPresent = 0, .nextFresh = 10}), kLinkBound),
            kStateRecordDone);
}

TEST(HyperlinkSection, SectionOfOnlyTheVersionIsMalformed) {
  const Bytes bare = bytesOf(encodeStateRecord(100, [](StateWriter&) {}));
  EXPECT_EQ(readHyperlinkSection(bare, kLinkBound).status, kStateRecordMalformed);
  Terminal busy;
  // The OSC has no terminator, so the parser is left inside a sequence, which the section cannot
  // carry.
  feedOutput(busy, "\x1b]8;;http://x");
  EXPECT_EQ(encodeHyperlinkSection(busy, kLinkBound).status, kStateRecordCannotCarry);
}

}  // namespace
}  // namespace talvenrik
