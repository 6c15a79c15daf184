/*
 * Checks the placed blocks that a terminal keeps for each screen: when an id counts as unused, and
 * what it takes to remove blocks. Records are written straight into the lists, so no escape
 * sequence is parsed. Removal then goes through the terminal, where the policy level or an
 * installed hook decides.
 */
#include <gtest/gtest.h>

#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

class Answer final : public TerminalPolicyHook {
 public:
  explicit Answer(int32_t answer) : answer_(answer) {}
  int32_t allow(uint16_t, uint8_t, int32_t, const void*) override { return answer_; }

 private:
  int32_t answer_;
};

// Does not look for an id already in use, so a test can store duplicates.
void place(Terminal& t, int screen, uint32_t id) {
  PlacedBlock block;
  block.id = id;
  t.placedBlocks[screen].records.push_back(block);
}

TEST(PlacedBlocks, IdChecks) {
  Terminal t;
  place(t, 0, 4);
  place(t, 1, 9);
  EXPECT_FALSE(blockIdUnused(t.placedBlocks[0], t.placedBlocks[1], 4));
  EXPECT_FALSE(blockIdUnused(t.placedBlocks[0], t.placedBlocks[1], 9));
  EXPECT_TRUE(blockIdUnused(t.placedBlocks[0], t.placedBlocks[1], 5));
  t.blockScreen = 0;
  // Id 0 is never free, although no block holds it.
  EXPECT_FALSE(t.blockIdUnusedOnScreen(0, 0));
  EXPECT_FALSE(t.blockIdUnusedOnScreen(4, 0));
  EXPECT_TRUE(t.blockIdUnusedOnScreen(9, 0));
  // A screen that is not the block screen holds none.
  EXPECT_TRUE(t.blockIdUnusedOnScreen(9, 1));
}

TEST(PlacedBlocks, RemovalNeedsPermission) {
  Terminal t;
  place(t, 0, 1);
  place(t, 0, 2);
  place(t, 0, 1);
  t.removeBlocks(0, true);
  EXPECT_EQ(t.placedBlocks[0].size(), 3u);
  t.hooks.policyLevel = 3;
  t.removeBlocks(1, true);
  EXPECT_EQ(t.placedBlocks[0].size(), 3u);
  t.hooks.policyLevel = 2;
  // Removes both records with id 1.
  t.removeBlocks(1, true);
  ASSERT_EQ(t.placedBlocks[0].size(), 1u);
  EXPECT_EQ(t.placedBlocks[0][0].id, 2u);

  Answer refuse(0);
  t.installPolicyHook(&refuse);
  t.removeBlocks(0, false);
  EXPECT_EQ(t.placedBlocks[0].size(), 1u);
  Answer allow(1);
  t.installPolicyHook(&allow);
  // Id 0 stands for all blocks.
  t.removeBlocks(0, false);
  EXPECT_TRUE(t.placedBlocks[0].empty());
  // The hooks are destroyed before t, so it must let go of the pointer.
  t.installPolicyHook(nullptr);
}

}  // namespace
}  // namespace talvenrik
