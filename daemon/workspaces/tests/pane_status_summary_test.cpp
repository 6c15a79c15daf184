/*
 * Checks how mergePaneStatusSummary folds the status records of several members into one group
 * record. The member helper fills only level, count, status code and progress; a test that needs
 * more fields sets them afterwards. One test covers the empty list, one the order of the status
 * codes, and one the level together with the sums, flags and extremes that are gathered from the
 * members whatever their level.
 */
#include "daemon/workspaces/pane_status_summary.h"

#include <gtest/gtest.h>

#include <vector>

namespace talvenrik {
namespace {

MemberStatusRecord member(uint8_t level, uint32_t count, uint8_t code = 0, uint8_t progress = 0) {
  MemberStatusRecord record;
  record.summary.level = level;
  record.summary.count = count;
  record.summary.statusCode = code;
  record.summary.progress = progress;
  return record;
}

TEST(PaneStatusSummary, NoMembersGiveZeros) {
  EXPECT_EQ(mergePaneStatusSummary({}), GroupStatusSummary{});
}

TEST(PaneStatusSummary, StatusCodesMergeByWeightAndCodeOneKeepsTheLeastProgress) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint8_t, uint8_t>> members;  // code, progress
    uint8_t code;
    uint8_t progress;
  };
  // Read together, the cases rank the codes 2, 3, 1, 4, 0 from heaviest to lightest. Progress
  // survives only when code 1 wins: 1 at 40 beside 2 gives progress 0.
  const std::vector<Case> cases = {
      {"4 and 1 give 1", {{4, 0}, {1, 40}}, 1, 40},
      {"1 and 2 give 2", {{1, 40}, {2, 0}}, 2, 0},
      {"3 outweighs 1", {{1, 10}, {3, 0}}, 3, 0},
      {"2 outweighs 3", {{3, 0}, {2, 0}}, 2, 0},
      {"two at 1 keep the least progress", {{1, 30}, {1, 120}}, 1, 30},
      {"one at 1 is held to 100", {{1, 120}}, 1, 100},
      {"0 changes nothing", {{1, 50}, {0, 5}}, 1, 50},
      {"a code out of range weighs nothing", {{4, 0}, {9, 0}}, 4, 0},
  };
  for (const Case& c : cases) {
    std::vector<MemberStatusRecord> members;
    for (const auto& [code, progress] : c.members) members.push_back(member(0, 0, code, progress));
    const GroupStatusSummary group = mergePaneStatusSummary(members);
    EXPECT_EQ(group.summary.statusCode, c.code) << c.name;
    EXPECT_EQ(group.summary.progress, c.progress) << c.name;
  }
}

TEST(PaneStatusSummary, TheHighestLevelWinsAndTheRestAddUp) {
  std::vector<MemberStatusRecord> members = {member(1, 5), member(2, 3), member(2, 4), member(1, 9)};
  members[0].summary.values[0] = {1, 1, 1, 1};  // a lower level's value is replaced
  members[0].summary.present = {1, 1};
  members[1].summary.firstValue = 0;
  members[1].summary.present = {0, 1};
  members[2].summary.values[0] = {7, 0, 0, 0};
  members[2].summary.values[1] = {8, 0, 0, 0};
  members[2].summary.firstValue = 6;
  members[2].summary.present = {1, 0};
  members[3].summary.values[1] = {9, 9, 9, 9};  // a lower level after the winner counts for nothing
  for (std::size_t i = 0; i < members.size(); ++i) {
    members[i].summary.total = 10;
    members[i].summary.sum = static_cast<uint32_t>(i);
    members[i].summary.flags = {static_cast<uint8_t>(1u << i), static_cast<uint8_t>(i == 3 ? 0x80 : 0)};
    // Each half keeps its greatest value: 0, 10, 20, 30 gives 30, and 100, 99, 98, 97 gives 100,
    // so the two halves come from different members.
    members[i].second = {i * 10, 100 - i};
    // The second flags are 0, 1, 2, 3. Only a 1 counts as flagged; 0, 2 and 3 make up the three
    // other activities.
    members[i].activityFlags = {1, static_cast<uint8_t>(i)};
    // The links are 40, 0, 38, 37. The least wins, but 0 stands for none and must not win, hence
    // 37.
    members[i].link = i == 1 ? 0 : 40 - i;
  }
  const GroupStatusSummary group = mergePaneStatusSummary(members);
  EXPECT_EQ(group.summary.level, 2);
  EXPECT_EQ(group.summary.count, 7u);
  EXPECT_EQ(group.summary.values[0], (std::array<uint8_t, 4>{7, 0, 0, 0}));
  EXPECT_EQ(group.summary.values[1], (std::array<uint8_t, 4>{8, 0, 0, 0}));
  EXPECT_EQ(group.summary.firstValue, 6);
  EXPECT_EQ(group.summary.present, (std::array<uint8_t, 2>{1, 1}));
  EXPECT_EQ(group.summary.total, 40u);
  EXPECT_EQ(group.summary.sum, 6u);
  EXPECT_EQ(group.summary.flags, (std::array<uint8_t, 2>{0x0f, 0x80}));
  EXPECT_EQ(group.second, (std::array<uint64_t, 2>{30, 100}));
  EXPECT_EQ(group.flaggedActivities, 5u);  // four flags of 1, and member 1's second
  EXPECT_EQ(group.otherActivities, 3u);
  EXPECT_EQ(group.link, 37u);
}

}  // namespace
}  // namespace talvenrik
