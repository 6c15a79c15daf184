/*
 * Tests the cluster section's encoder, reader and rebuild from two directions. One test feeds
 * output to a live terminal, then encodes, rebuilds and encodes again. The others build sections
 * field by field with clusterSection, which lets them reach header values and free lists that are
 * awkward to produce through output, and check both what the reader accepts and which status it
 * refuses with.
 */
#include "handover/terminal/cluster_section.h"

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

// In order: bytes, clusters, strings and code points. They are wide enough that the refusals with
// status 1 below come from the format's own rules and not from these limits.
constexpr ClusterLimits kHandoverClusters{0x400000, 0x7FFF, 0x7FFF, 0x100000};

TEST(ClusterSection, EncodesRebuildsAndEncodesToTheSameBytes) {
  Terminal t;
  // Combining marks, a ZWJ family and flags, then sized text.
  feedOutput(t, "e\xcc\x81 a\xcc\x81\xcc\xa3 \xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9 \xf0\x9f\x87\xab\xf0\x9f\x87\xae\r\n");
  feedOutput(t, "\x1b]66;s=2;big\x07 \x1b]66;w=3;wide\x07\r\n");
  ASSERT_GT(t.clusterTable.count, 0u);
  const StateRecordBytes record = encodeClusterSection(t, kHandoverClusters);
  ASSERT_TRUE(record.ok) << int(record.status);
  const ClusterSectionRead read = readClusterSection(record.bytes(), kHandoverClusters);
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(read.clusterCount, t.clusterTable.count);
  EXPECT_EQ(read.stringCount, t.codepointStrings.count);

  Terminal rebuilt;
  ASSERT_EQ(applyClusterSection(rebuilt, record.bytes(), kHandoverClusters), kStateRecordDone);
  // Ids start at 1, so the loop runs up to and including the count.
  for (uint16_t id = 1; id <= t.clusterTable.count; ++id) {
    const ClusterEntry* a = t.clusterTable.find(id);
    const ClusterEntry* b = rebuilt.clusterTable.find(id);
    ASSERT_TRUE(a != nullptr && b != nullptr);
    ASSERT_EQ(a->length, b->length);
    EXPECT_EQ(std::vector<uint32_t>(a->codePoints, a->codePoints + a->length),
              std::vector<uint32_t>(b->codePoints, b->codePoints + b->length));
  }
  // The rebuilt table interns an equal cluster under the same id.
  const ClusterEntry* first = t.clusterTable.find(1);
  EXPECT_EQ(rebuilt.clusterTable.intern(first->codePoints, first->length), 1);
  // The intern call above comes before this encoding, so equal bytes also show that finding an
  // existing cluster changes nothing the section carries.
  const StateRecordBytes again = encodeClusterSection(rebuilt, kHandoverClusters);
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(bytesOf(again), bytesOf(record));

  // Folds the read into one number for the helper: 256 when the bytes are accepted, otherwise the
  // reader's status.
  section_test::expectEveryDamageRefused(bytesOf(record), [](std::span<const uint8_t> bytes) -> uint16_t {
    const ClusterSectionRead r = readClusterSection(bytes, kHandoverClusters);
    return r.ok ? kStateRecordDone : r.status;
  });
}

// The defaults form an acceptable section, so a case names only the fields it changes. The one
// cluster is "e" with U+0301, and the next id, 2, lies just past the count of 1.
struct ClusterFields {
  uint16_t clusterCount = 1;
  uint16_t nextId = 2;
  uint16_t recycleCursor = 0;
  std::vector<std::vector<uint32_t>> strings = {{0x41}};
  std::vector<uint16_t> freeList = {};
  uint32_t budget = 0x10000;
  uint8_t sweep = 0;
  uint8_t slot = 0;
  std::vector<uint32_t> cluster = {0x65, 0x301};
};

// The string and free list counts come from the vectors and so agree with what follows, while
// clusterCount is free and repeats the same cluster that many times. A full table of 0x7FFF
// two-code-point clusters takes 32767 times 9, or 294903 bytes, well under the 4 MiB given here.
Bytes clusterSection(const ClusterFields& f) {
  return bytesOf(encodeStateRecord(1 << 22, [&](StateWriter& w) {
    w.writeU16(f.clusterCount);
    w.writeU16(f.nextId);
    w.writeU16(f.recycleCursor);
    w.writeU16(static_cast<uint16_t>(f.strings.size()));
    w.writeU16(static_cast<uint16_t>(f.freeList.size()));
    w.writeU32(f.budget);
    for (uint16_t i = 0; i < f.clusterCount; ++i) {
      w.writeU8(static_cast<uint8_t>(f.cluster.size()));
      for (uint32_t cp : f.cluster) w.writeU32(cp);
    }
    for (const auto& s : f.strings) {
      w.writeU32(static_cast<uint32_t>(s.size()));
      for (uint32_t cp : s) w.writeU32(cp);
    }
    for (uint16_t index : f.freeList) w.writeU16(index);
    w.writeU8(f.sweep);
    w.writeU8(f.slot);
  }));
}

TEST(ClusterSection, HeaderTablesAndFreeListCases) {
  struct Case {
    const char* name;
    ClusterFields fields;
    // The success status, 256, does not fit in this byte, hence a separate mark for acceptance.
    uint8_t status;  // 255 accepted
  };
  // Many cases sit in pairs on either side of a bound. In a full table the next id must follow the
  // cursor, so cursor 5 goes with 6 and not 7; below full the cursor must be 0. Free list entries
  // count strings from 1, and each empty string must be listed exactly once. The budget runs from
  // 0x10000, the default, to 0x80000. The sweep countdown may reach 63, the slot countdown 64.
  const Case cases[] = {
      {"plain", {}, 255},
      {"full table, cursor 5, next 6", {.clusterCount = 0x7FFF, .nextId = 6, .recycleCursor = 5}, 255},
      {"full table, next 7", {.clusterCount = 0x7FFF, .nextId = 7, .recycleCursor = 5}, 1},
      {"next id 0x8000", {.nextId = 0x8000}, 1},
      // A sweep trims emptied entries and keeps the next id: past the end,
      // or within it after the ids wrapped.
      {"next id beyond the count", {.nextId = 3}, 255},
      {"next id within the count", {.clusterCount = 2, .nextId = 1}, 255},
      {"next id 0", {.nextId = 0}, 1},
      {"cursor set below full", {.recycleCursor = 1}, 1},
      {"17 code points", {.cluster = std::vector<uint32_t>(17, 0x41)}, 1},
      {"a surrogate", {.cluster = {0xD800}}, 1},
      {"an emptied entry", {.cluster = {}}, 255},
      {"empty string on the free list", {.strings = {{0x41}, {}}, .freeList = {2}}, 255},
      {"empty string missing from the free list", {.strings = {{0x41}, {}}}, 1},
      {"free list naming a full string", {.strings = {{0x41}, {}}, .freeList = {1}}, 1},
      {"free list naming one twice", {.strings = {{}, {}}, .freeList = {1, 1}}, 1},
      {"budget 0xFFFF", {.budget = 0xFFFF}, 1},
      {"budget 0x80001", {.budget = 0x80001}, 1},
      {"budget 0x80000", {.budget = 0x80000}, 255},
      {"countdowns 63 and 64", {.sweep = 63, .slot = 64}, 255},
      {"sweep countdown 64", {.sweep = 64}, 1},
      {"slot countdown 65", {.slot = 65}, 1},
      {"strings over their own total", {.strings = {std::vector<uint32_t>(0x40001, 0x41)}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes section = clusterSection(c.fields);
    const ClusterSectionRead read = readClusterSection(section, kHandoverClusters);
    EXPECT_EQ(read.ok, c.status == 255);
    if (c.status != 255) {
      EXPECT_EQ(read.status, c.status);
    }
  }
  // Over the limits: 2.
  ClusterLimits small = kHandoverClusters;
  // The default section has two code points in its cluster and one in its string; together they
  // make 3, over this limit of 2, though neither alone exceeds it.
  small.maxCodePoints = 2;
  EXPECT_EQ(readClusterSection(clusterSection({}), small).status, kStateRecordTooLarge);
  small = kHandoverClusters;
  // The limits were reset first, so only the single string can be over.
  small.maxStrings = 0;
  EXPECT_EQ(readClusterSection(clusterSection({}), small).status, kStateRecordTooLarge);
}

TEST(ClusterSection, FullTableRestoresItsCursorAndFreeListOrder) {
  // Strings 1, 3 and 4 are empty and listed out of order on purpose: a rebuild that sorted the
  // list or gathered it by scanning the strings would give 1, 3, 4 and fail.
  ClusterFields full{.clusterCount = 0x7FFF, .nextId = 6, .recycleCursor = 5,
                     .strings = {{}, {0x42}, {}, {}}, .freeList = {4, 1, 3}};
  const Bytes section = clusterSection(full);
  Terminal t;
  ASSERT_EQ(applyClusterSection(t, section, kHandoverClusters), kStateRecordDone);
  EXPECT_EQ(t.clusterTable.count, 0x7FFFu);
  EXPECT_EQ(t.clusterTable.nextId, 6);
  EXPECT_EQ(t.codepointStrings.count, 4u);
  EXPECT_EQ(t.codepointStrings.freeIds, (std::vector<uint16_t>{4, 1, 3}));
  // Encoding again also covers what is not compared directly, such as the recycle cursor, the
  // budget and the two countdowns.
  const StateRecordBytes again = encodeClusterSection(t, kHandoverClusters);
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(bytesOf(again), section);
}

}  // namespace
}  // namespace talvenrik
