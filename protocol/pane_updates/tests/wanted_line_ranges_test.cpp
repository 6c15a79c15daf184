/*
 * Checks how the three range lists change under set and remove: clipping, merging, the shared cap
 * and splitting. Each test fills the public lists directly, then compares them after the calls.
 */
#include "protocol/pane_updates/wanted_line_ranges.h"

#include <gtest/gtest.h>

#include <vector>

namespace talvenrik {
namespace {

using Ranges = std::vector<LineRange>;

TEST(WantedLineRanges, SetClipsAndMerges) {
  struct Case {
    Ranges request;
    Ranges list;
  };
  const WantedLineRanges::Bounds bounds{5, 100, 8};  // clip to [8, 100)
  const Case cases[] = {
      {{{10, 20}, {20, 30}}, {{10, 30}}},
      {{{10, 20}, {21, 30}}, {{10, 20}, {21, 30}}},
      {{{1, 8}, {100, 120}}, {}},
      {{{1, 12}, {90, 120}}, {{8, 12}, {90, 100}}},
      {{{10, 50}, {20, 30}}, {{10, 50}}},
  };
  for (const Case& c : cases) {
    WantedLineRanges wanted;
    wanted.cap = 10;
    // The old range must be gone afterwards, even when the clipped request is empty.
    wanted.lists[1] = {{0, 1}};
    ASSERT_EQ(wanted.set(c.request, 1, bounds), 0);
    EXPECT_EQ(wanted.lists[1], c.list);
  }
}

// With a cap of 4 and two ranges in each other list, the new list may be
// empty but a first range already passes the cap.
TEST(WantedLineRanges, CapRefusesAndKeepsTheLists) {
  WantedLineRanges wanted;
  wanted.cap = 4;
  wanted.lists[0] = {{0, 1}, {2, 3}};
  wanted.lists[2] = {{10, 11}, {12, 13}};
  const WantedLineRanges::Bounds bounds{0, 1000, 0};
  EXPECT_EQ(wanted.set(Ranges{{100, 100}}, 1, bounds), 0);
  EXPECT_EQ(wanted.set(Ranges{{100, 200}}, 1, bounds), 1);
  EXPECT_TRUE(wanted.lists[1].empty());
  wanted.cap = 5;
  EXPECT_EQ(wanted.set(Ranges{{100, 200}}, 1, bounds), 0);
  // Four ranges in the other lists plus these two make 6, over the cap of 5, so the earlier range
  // has to survive.
  EXPECT_EQ(wanted.set(Ranges{{100, 200}, {300, 400}}, 1, bounds), 1);
  EXPECT_EQ(wanted.lists[1], (Ranges{{100, 200}}));
}

TEST(WantedLineRanges, Remove) {
  WantedLineRanges wanted;
  wanted.lists = {Ranges{{10, 30}}, Ranges{{0, 5}, {40, 50}}, Ranges{}};
  wanted.remove(5, 5);
  EXPECT_EQ(wanted.lists[0], (Ranges{{10, 30}}));
  wanted.remove(15, 25);
  EXPECT_EQ(wanted.lists[0], (Ranges{{10, 15}, {25, 30}}));
  EXPECT_EQ(wanted.lists[1], (Ranges{{0, 5}, {40, 50}}));
  wanted.remove(0, 100);
  for (const Ranges& list : wanted.lists) EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace talvenrik
