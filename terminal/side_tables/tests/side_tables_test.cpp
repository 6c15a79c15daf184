/*
 * Checks the tables that hold what does not fit in a cell: clusters of code points, sized strings,
 * and hyperlinks. Cells refer to clusters and strings by a small id, where 0 means none and id n
 * sits at position n - 1, so the tests watch above all when an id is freed, kept or issued again.
 * Cluster ids run to 32767 and then wrap to 1; sweeps given the set of ids still in use make room.
 * Strings are released one by one, and a store that fails puts off further reclaiming for a while.
 * The hyperlink tests cover hashing, bounded copying and initialisation.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "terminal/side_tables/cluster_table.h"
#include "terminal/side_tables/codepoint_string_table.h"
#include "terminal/screen/grid.h"
#include "terminal/side_tables/hyperlink_registry.h"

namespace talvenrik {
namespace {

// A distinct two-code-point cluster per number.
std::vector<uint32_t> clusterFor(uint32_t k) { return {0x41 + k / 0x300, 0x300 + k % 0x300}; }

// The quotient and the remainder of k by 0x300 go into separate code points, so different numbers
// give different clusters: 0x300 becomes {0x42, 0x300} and 32766 becomes {0x6B, 0x4FE}. On a fresh
// table numbers interned in order from 0 get id k + 1, which the tests rely on when they turn an
// id back into its cluster.
uint16_t internNumber(ClusterTable& table, uint32_t k) {
  const std::vector<uint32_t> cps = clusterFor(k);
  return table.intern(cps.data(), cps.size());
}

TEST(ClusterTableTest, InternKeepsTheFirstSixteenCodePoints) {
  ClusterTable table;
  std::vector<uint32_t> cps;
  for (uint32_t i = 0; i < 17; ++i) cps.push_back(0x61 + i);
  const uint16_t id = table.intern(cps.data(), cps.size());
  EXPECT_EQ(id, 1);
  EXPECT_EQ(table.intern(cps.data(), cps.size()), id);
  // The stored cluster ends at 0x61 + 15 = 0x70, so changing the seventeenth code point must lead
  // to the same entry rather than to a second one.
  cps[16] = 0x7A;  // a difference past the sixteenth does not count
  EXPECT_EQ(table.intern(cps.data(), cps.size()), id);
  const ClusterEntry* entry = table.find(id);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->length, 16);
  EXPECT_EQ(entry->codePoints[15], 0x70u);
  EXPECT_EQ(table.count, 1u);
  // An empty cluster gets id 0 and takes no entry. Looking up 0, or an id beyond the last entry,
  // gives null.
  EXPECT_EQ(table.intern(cps.data(), 0), 0);
  EXPECT_EQ(table.find(0), nullptr);
  EXPECT_EQ(table.find(2), nullptr);
}

TEST(ClusterTableTest, ReserveGrowsBucketsAsTheTableGrows) {
  ClusterTable table;
  // 0x8000 is one more than the highest id, 32767, so no table could ever number that many
  // entries.
  EXPECT_EQ(table.reserve(0x8000), kClusterReserveTooLarge);
  EXPECT_EQ(table.reserve(10), kClusterReserveOk);
  EXPECT_EQ(table.bucketCount, 16u);
  // Asking for less than is already reserved succeeds and changes nothing: the capacity stays at
  // 10.
  EXPECT_EQ(table.reserve(5), kClusterReserveOk);
  EXPECT_EQ(table.capacity, 10u);
  for (uint32_t k = 0; k < 10; ++k) internNumber(table, k);
  EXPECT_EQ(table.reserve(12), kClusterReserveOk);  // 10·12 ≥ 114: twice the smallest p with 14p ≥ 120
  EXPECT_EQ(table.bucketCount, 32u);
  // The smallest power of two p with 14p >= 10000 is 1024, as 14 * 512 is only 7168, and twice
  // that is 2048. The mask is the count less one, which works because the count is a power of two.
  EXPECT_EQ(table.reserve(1000), kClusterReserveOk);
  EXPECT_EQ(table.bucketCount, 2048u);
  EXPECT_EQ(table.bucketMask, 2047u);
  for (uint32_t k = 0; k < 10; ++k) EXPECT_EQ(internNumber(table, k), k + 1);  // found again after the rebuild
}

TEST(ClusterTableTest, AFullTableRefusesNewClustersButFindsOldOnes) {
  ClusterTable table;
  for (uint32_t k = 0; k < 32767; ++k) ASSERT_EQ(internNumber(table, k), k + 1);
  EXPECT_EQ(table.nextId, 1);
  EXPECT_EQ(table.capacity, 0x7fffu);
  // With all ids taken and no sweep held, a new cluster gets 0. Clusters already stored are still
  // found, so a full table goes on serving the text it knows.
  EXPECT_EQ(internNumber(table, 40000), 0);
  EXPECT_EQ(internNumber(table, 0), 1);
  EXPECT_EQ(internNumber(table, 32766), 32767);
  EXPECT_EQ(table.find(32767)->codePoints[1], clusterFor(32766)[1]);
}

// Clearing the scrollback sweeps the clusters no screen cell uses. Ids wrap
// to 1 after 32767, so after a sweep the next ids issued would be those of
// surviving clusters that cells still show.
TEST(ClusterTableTest, AnIdStillShownIsNeverIssuedAgainAfterTheWrap) {
  ClusterTable table;
  for (uint32_t k = 0; k < 32767; ++k) ASSERT_EQ(internNumber(table, k), k + 1);

  Grid grid;
  grid.allocate(4, 10);
  // One id per row. Ids 1 and 2 are the first the wrapped counter would hand out, 5 lies in the
  // middle of the free ones, and 32767 is the last entry, which keeps the table from being
  // trimmed.
  const uint16_t shown[] = {1, 2, 5, 32767};
  for (int i = 0; i < 4; ++i) {
    Cell cell = defaultBlankCell;
    cell.codePoint = clusterFor(shown[i] - 1u)[0];
    cell.setExtraId(shown[i]);
    grid.setCell(i, 3, cell);
  }
  grid.moveRows(0, 3, 1, defaultBlankCell);  // row 0 scrolls off: id 1 is no longer on screen ...
  ClusterIdSet referenced;
  collectClusterIds(grid, referenced);
  Cell kept = defaultBlankCell;
  kept.setExtraId(1);
  // The grid scan alone would miss this id. A caller holding cells outside the grid has to add
  // them to the set before the sweep, or their id could be issued for another cluster.
  referenced.addCells(&kept, 1);  // ... but the caller still holds a cell naming it
  table.sweep(referenced);
  EXPECT_EQ(table.count, 32767u);  // emptied in place; the last entry survives
  ASSERT_NE(table.find(3), nullptr);
  EXPECT_EQ(table.find(3)->length, 0);
  // The counter stands at 1 after the wrap; 1 and 2 are still in use, so the search stops at 3.
  // That this cluster had id 3 before is a coincidence of the order, not a memory of it.
  EXPECT_EQ(internNumber(table, 2), 3);  // a swept cluster comes back under a free id

  std::vector<uint16_t> issued;
  for (uint32_t k = 50000; k < 50004; ++k) issued.push_back(internNumber(table, k));
  // The issue goes on from 4 and steps over 5, which a cell still shows.
  EXPECT_EQ(issued, (std::vector<uint16_t>{4, 6, 7, 8}));
  for (uint16_t id : shown) {
    const ClusterEntry* entry = table.find(id);
    ASSERT_NE(entry, nullptr) << id;
    EXPECT_EQ(entry->codePoints[1], clusterFor(id - 1u)[1]) << id;
  }
  // Survivors are found by content too, and new clusters by their new ids.
  EXPECT_EQ(internNumber(table, 4), 5);
  // The four new clusters took ids 4, 6, 7 and 8 in turn, so id 7 holds the third, number 50002.
  EXPECT_EQ(table.find(7)->codePoints[1], clusterFor(50002)[1]);
  // Every entry still sits at position id - 1, as the state records require.
  for (uint64_t i = 0; i < table.count; ++i) ASSERT_EQ(table.entries[i].id, i + 1);
}

TEST(ClusterTableTest, ASweepTrimsTrailingEntriesAndNewIdsFillTheGap) {
  ClusterTable table;
  for (uint32_t k = 0; k < 100; ++k) ASSERT_EQ(internNumber(table, k), k + 1);
  ClusterIdSet referenced;
  referenced.add(10);
  table.sweep(referenced);
  // Ids 11 to 100 lie behind the last survivor and are cut off, while 1 to 9 stay as empty entries
  // because position must remain id - 1.
  EXPECT_EQ(table.count, 10u);
  EXPECT_EQ(table.find(50), nullptr);
  EXPECT_EQ(internNumber(table, 9), 10);  // still there
  // Trimming does not turn the counter back, so the next id is 101, not 11. Entries 11 to 100 come
  // back empty to keep the positions right, which is why find(60) then gives an entry of length 0
  // while find(50) was null before.
  EXPECT_EQ(internNumber(table, 500), 101);
  EXPECT_EQ(table.count, 101u);
  for (uint64_t i = 0; i < table.count; ++i) ASSERT_EQ(table.entries[i].id, i + 1);
  EXPECT_EQ(table.find(60)->length, 0);
  EXPECT_EQ(internNumber(table, 501), 102);
}

// A held sweep changes nothing until it runs; what is interned meanwhile,
// new or found again, survives it, and a full table runs it rather than
// refuse a cluster.
TEST(ClusterTableTest, AHeldSweepEmptiesOnlyWhatNoCellCanNameWhenItRuns) {
  ClusterTable table;
  for (uint32_t k = 0; k < 100; ++k) ASSERT_EQ(internNumber(table, k), k + 1);
  auto referenced = std::make_unique<ClusterIdSet>();
  referenced->add(10);
  // The table takes ownership of the set. From here on, ids handed out by intern() are protected
  // too, because a cell may be given them before the sweep runs.
  table.holdSweep(std::move(referenced));
  EXPECT_EQ(table.count, 100u);
  EXPECT_EQ(table.find(60)->length, 2);
  EXPECT_EQ(internNumber(table, 49), 50);      // found again while held
  EXPECT_EQ(internNumber(table, 500), 101);    // new while held
  table.sweepHeld();
  EXPECT_FALSE(table.sweepHeldBack());
  // Id 101, interned while the sweep was held, is the last entry and survives, so nothing is
  // trimmed and the freed ids remain as empty entries.
  EXPECT_EQ(table.count, 101u);
  for (const uint16_t kept : {10, 50, 101}) EXPECT_NE(table.find(kept)->length, 0) << kept;
  for (const uint16_t gone : {1, 60, 100}) EXPECT_EQ(table.find(gone)->length, 0) << gone;

  ClusterTable full;
  for (uint32_t k = 0; k < 32767; ++k) ASSERT_EQ(internNumber(full, k), k + 1);
  full.holdSweep(std::make_unique<ClusterIdSet>());
  // The set is empty, so the sweep frees all ids, and the counter, already wrapped, issues 1.
  EXPECT_EQ(internNumber(full, 40000), 1);  // the held sweep made room
  EXPECT_FALSE(full.sweepHeldBack());
}

TEST(ClusterTableTest, IssuingSkipsHeldIdsAcrossTheWrapBoundary) {
  ClusterTable table;
  for (uint32_t k = 0; k < 32767; ++k) ASSERT_EQ(internNumber(table, k), k + 1);
  ClusterIdSet referenced;
  referenced.add(32767);
  referenced.add(1);
  table.sweep(referenced);
  // Starting at 32767 the search finds it held, wraps to 1, finds that held as well and settles on
  // 2. The id 0 must not come up on the way, since it means no cluster.
  table.nextId = 32767;  // as if the wrap were just ahead
  EXPECT_EQ(internNumber(table, 60000), 2);
  EXPECT_EQ(table.nextId, 3);
}

// Sixteen buckets at seven tenths carry 11.2 entries, so 11 fit and 12 need 32 buckets. For 32767
// entries 32768 buckets would carry only about 22937, hence 65536.
TEST(ClusterTableTest, ReserveSizesBucketsForALoadOfAtMostSevenTenths) {
  struct Case {
    uint64_t entries;
    uint64_t buckets;
  };
  for (const Case c : {Case{11, 16}, Case{12, 32}, Case{32767, 65536}}) {
    SCOPED_TRACE(c.entries);
    ClusterTable table;
    ASSERT_EQ(table.reserve(c.entries), kClusterReserveOk);
    EXPECT_EQ(table.bucketCount, c.buckets);
    EXPECT_EQ(table.capacity, c.entries);
  }
  ClusterTable tooMany;
  EXPECT_EQ(tooMany.reserve(32768), kClusterReserveTooLarge);
  // A refused reservation leaves the table as it was, with no room allocated.
  EXPECT_EQ(tooMany.capacity, 0u);
}

TEST(ClusterTableTest, DecodedEntriesArriveInIdOrderIntoReservedRoom) {
  ClusterTable table;
  ASSERT_EQ(table.reserve(4), kClusterReserveOk);
  const uint32_t cps[17] = {0x61, 0x301, 0x302, 0x303, 0x304, 0x305, 0x306, 0x307, 0x308,
                            0x309, 0x30A, 0x30B, 0x30C, 0x30D, 0x30E, 0x30F, 0x310};
  EXPECT_TRUE(table.addDecoded(1, cps, 2));
  EXPECT_TRUE(table.addDecoded(2, cps, 16));
  // A refused entry leaves no trace: after this one and the surrogate below, 3 is still the id the
  // table expects next.
  EXPECT_FALSE(table.addDecoded(4, cps, 2));  // ids 1, 2, 4: the third is out of order
  const uint32_t surrogate[] = {0x61, 0xD800};
  EXPECT_FALSE(table.addDecoded(3, surrogate, 2));
  EXPECT_TRUE(table.addDecoded(3, cps, 0));  // an entry a sweep had emptied
  EXPECT_TRUE(table.addDecoded(4, cps, 3));
  EXPECT_EQ(table.count, 4u);
  EXPECT_EQ(table.capacity, 4u);  // the reserved room was enough
  EXPECT_EQ(table.find(2)->length, 16);
  // Equal clusters are not merged: each decoded id keeps its own entry.
  EXPECT_EQ(table.intern(cps, 2), 1);
  // Interning after decoding finds the decoded entries by content, so the decoder must have put
  // them into the buckets as well as into the entry array.
  EXPECT_EQ(table.intern(cps, 3), 4);
  // Decoding moves the counter along to one past the last id, and wraps it to 1 once 32767 has
  // been added, as the full table below shows.
  EXPECT_EQ(table.nextId, 5);

  ClusterTable full;
  ASSERT_EQ(full.reserve(32767), kClusterReserveOk);
  for (uint32_t k = 0; k < 32767; ++k) {
    const std::vector<uint32_t> one = clusterFor(k);
    ASSERT_TRUE(full.addDecoded(static_cast<uint16_t>(k + 1), one.data(), one.size()));
  }
  EXPECT_EQ(full.nextId, 1);
  EXPECT_EQ(internNumber(full, 100), 101);
}

// Decoded clusters keep their first 16 code points, and a table nobody
// reserved grows as entries arrive: 16, then doubling, then the id space.
TEST(ClusterTableTest, DecodedEntriesAreCutTo16AndGrowTheTable) {
  uint32_t cps[20];
  for (uint32_t i = 0; i < 20; ++i) cps[i] = i == 0 ? 0x61 : 0x300 + i;
  ClusterTable table;
  struct Step {
    uint16_t entries;  // added so far
    uint64_t capacity;
  };
  // Going past 16384 entries would double the capacity to 32768, but no id could name the last of
  // them, so it stops at 32767.
  const Step steps[] = {{1, 16}, {16, 16}, {17, 32}, {33, 64}, {16385, 32767}, {32767, 32767}};
  uint16_t added = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.entries);
    while (added < step.entries) {
      ++added;
      ASSERT_TRUE(table.addDecoded(added, cps, 20));
    }
    EXPECT_EQ(table.count, step.entries);
    EXPECT_EQ(table.capacity, step.capacity);
  }
  // Id 0 is refused by a full table and by an empty one alike. On the full table the counter has
  // wrapped, so comparing the id with an expected next one must not let 0 through.
  EXPECT_FALSE(table.addDecoded(0, cps, 1));
  ClusterTable second;
  EXPECT_FALSE(second.addDecoded(0, cps, 1));
  for (const uint16_t id : {uint16_t{1}, uint16_t{100}, uint16_t{32767}}) {
    SCOPED_TRACE(id);
    const ClusterEntry* entry = table.find(id);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->length, 16);
    EXPECT_EQ(entry->codePoints[15], cps[15]);
  }
  EXPECT_EQ(table.nextId, 1);
}

TEST(CodepointStringTableTest, InsertReleaseAndReuse) {
  CodepointStringTable table;
  const uint32_t text[3] = {'a', 'b', 'c'};
  EXPECT_EQ(table.insert(text, 0), 0);
  EXPECT_EQ(table.insert(text, 3), 1);
  EXPECT_EQ(table.insert(text, 2), 2);
  EXPECT_EQ(table.insert(text, 1), 3);
  EXPECT_EQ(table.totalCodePoints, 6u);
  EXPECT_GE(table.capacity, 3u);
  // Releasing gives back the two code points but keeps the entry, now with a count of 0, so the
  // ids behind it still hold. The next insert takes this free id 2 before a new one is added.
  table.release(2);
  EXPECT_EQ(table.totalCodePoints, 4u);
  EXPECT_EQ(table.find(2)->count, 0u);
  EXPECT_EQ(table.insert(text, 3), 2);
  EXPECT_EQ(table.find(2)->codePoints[2], 'c');
  EXPECT_EQ(table.find(4), nullptr);

  // The table holds 1 + 3 + 3 = 7 code points here. The vector is exactly the remaining room: one
  // more is refused with 0, the exact size fits, and after that not even a single code point does.
  std::vector<uint32_t> big(kCodepointStringTotalLimit - table.totalCodePoints, 'x');
  EXPECT_EQ(table.insert(big.data(), big.size() + 1), 0);
  EXPECT_EQ(table.insert(big.data(), big.size()), 4);
  EXPECT_EQ(table.insert(text, 1), 0);

  CodepointStringTable moved = std::move(table);
  EXPECT_EQ(moved.count, 4u);
  // The source of a move is left as an empty table rather than one that still counts entries it
  // has given away.
  EXPECT_EQ(table.count, 0u);
}

TEST(CodepointStringTableTest, StoreAfterAFailureSkipsReclaimingFor63Calls) {
  CodepointStringTable table;
  std::vector<uint32_t> big(kCodepointStringTotalLimit, 'x');
  ASSERT_EQ(table.insert(big.data(), big.size()), 1);
  int reclaims = 0;
  auto reclaim = [&] { ++reclaims; };
  const uint32_t one = 'y';
  EXPECT_EQ(storeSizedString(table, &one, 1, reclaim), 0);
  EXPECT_EQ(reclaims, 1);
  // The string table is full and the reclaim frees nothing, so the store fails and arms the pause.
  // The next 63 stores fail at once without calling reclaim, which spares a costly scan for each
  // character of a long output.
  EXPECT_EQ(table.storeBackoff, 63);
  for (int i = 0; i < 63; ++i) EXPECT_EQ(storeSizedString(table, &one, 1, reclaim), 0);
  EXPECT_EQ(reclaims, 1);
  // The next store reclaims again; this time the reclaim frees the big string.
  auto freeing = [&] {
    ++reclaims;
    table.release(1);
  };
  // The pause has run out, so reclaim is called again. It releases string 1, and the new string
  // fits and takes over that id.
  EXPECT_EQ(storeSizedString(table, &one, 1, freeing), 1);
  EXPECT_EQ(reclaims, 2);
}

TEST(CodepointStringTableTest, StoreWithRoomDoesNotReclaim) {
  CodepointStringTable table;
  int reclaims = 0;
  const uint32_t text[2] = {'h', 'i'};
  EXPECT_EQ(storeSizedString(table, text, 2, [&] { ++reclaims; }), 1);
  EXPECT_EQ(reclaims, 0);
  // Setting the counter by hand stands in for filling the table. Reclaiming starts at this
  // threshold although there is still room, so the store succeeds even when the reclaim frees
  // nothing.
  table.totalCodePoints = table.reclaimThreshold;  // past the threshold: reclaim first
  EXPECT_EQ(storeSizedString(table, text, 2, [&] { ++reclaims; }), 2);
  EXPECT_EQ(reclaims, 1);
}

// A plain byte-by-byte version to compare hashLinkText() with. Each group of eight bytes is read
// little-endian, a shorter last group is filled up with zero bytes, and the 64-bit result is
// folded to 32 bits by XORing its halves.
uint32_t referenceHash(const std::string& text) {
  uint64_t h = 0x14650fb0739d0383ULL;
  for (size_t i = 0; i < text.size(); i += 8) {
    uint64_t w = 0;
    for (size_t k = 0; k < 8 && i + k < text.size(); ++k) {
      w |= static_cast<uint64_t>(static_cast<unsigned char>(text[i + k])) << (8 * k);
    }
    h = (h ^ w) * 0x100000001b3ULL;
  }
  return static_cast<uint32_t>(h) ^ static_cast<uint32_t>(h >> 32);
}

TEST(HyperlinkTest, LinkTextHashMixesWholeAndPartialGroups) {
  // With no text no group is mixed in, and the result is the folded start value: 0x14650fb0 ^
  // 0x739d0383 = 0x67f80c33.
  EXPECT_EQ(hashLinkText(0, ""), 0x67f80c33u);
  const uint64_t w = 0x3736353433323130ULL;  // "01234567" little-endian
  const uint64_t h = (0x14650fb0739d0383ULL ^ w) * 0x100000001b3ULL;
  EXPECT_EQ(hashLinkText(8, "01234567"), static_cast<uint32_t>(h) ^ static_cast<uint32_t>(h >> 32));
  const uint64_t h2 = (h ^ uint64_t{'8'}) * 0x100000001b3ULL;
  EXPECT_EQ(hashLinkText(9, "012345678"), static_cast<uint32_t>(h2) ^ static_cast<uint32_t>(h2 >> 32));
  for (const std::string text : {"a", "https://example.com/", "id-7", "0123456789abcdef0"}) {
    EXPECT_EQ(hashLinkText(text.size(), text.data()), referenceHash(text)) << text;
    EXPECT_NE(hashLinkText(text.size(), text.data()), 0u);
  }
}

TEST(HyperlinkTest, CopyBoundedTextCutsAndTerminates) {
  const std::string uri(3000, 'u');
  std::vector<char> destination(2048, 'z');
  copyBoundedText(uri.size(), uri.data(), destination.data(), destination.size());
  // The size passed is that of the destination, terminator included: 2047 characters and a zero
  // fill the 2048 bytes. With a size of 1 only the zero is written.
  EXPECT_EQ(std::strlen(destination.data()), 2047u);
  char small[1] = {'z'};
  copyBoundedText(5, "hello", small, 1);
  EXPECT_EQ(small[0], '\0');

  auto registry = std::make_unique<HyperlinkRegistry>();
  // The memory is filled with a nonzero pattern first, so the zeros checked below can only come
  // from init(). The last byte of the last URI shows that the clearing reaches the far end.
  std::memset(registry.get(), 0x5a, sizeof(HyperlinkRegistry));
  registry->init();
  EXPECT_EQ(registry->lastId, 0);
  EXPECT_EQ(registry->uris[63][2047], 0);
  EXPECT_EQ(registry->hashes[0], 0u);
}

}  // namespace
}  // namespace talvenrik
