/*
 * Checks how a workspace gets its first window and how the functions around it answer. The tests
 * share one number allocator between workspaces, so the numbers expected of a later workspace
 * depend on those made before it. The rest covers the tab name limit and the search for sessions
 * already listed elsewhere.
 */
#include "workspace/workspace.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace talvenrik {
namespace {

TEST(Workspace, OpensWithTheSessionsNumbersOrAFreshWindow) {
  auto numbers = std::make_shared<IdAllocator>();
  auto given = std::make_unique<Workspace>(numbers, 2, 5, 9);
  EXPECT_EQ(given->arrangement.activeWindow, 2u);
  EXPECT_EQ(given->arrangement.activeTabID(2), 5u);
  EXPECT_EQ(given->arrangement.focusedPane(2), 9u);
  // Taking over pane 9 moves the shared counter past it, so no later pane gets that number.
  EXPECT_EQ(numbers->next[static_cast<size_t>(ObjectKind::Pane)], 10u);

  auto fresh = std::make_unique<Workspace>(numbers, 0, 0, 0);
  EXPECT_EQ(fresh->arrangement.windowCount(), 1);
  // Window 2 is taken, so the next number is 3; the pane below becomes 10 in the same way.
  EXPECT_EQ(fresh->arrangement.activeWindow, 3u);
  EXPECT_EQ(fresh->arrangement.focusedPane(3), 10u);

  // With no window number left, makeWindow fails and the workspace stays without windows.
  numbers->next[static_cast<size_t>(ObjectKind::Window)] = 0;  // spent
  auto none = std::make_unique<Workspace>(numbers, 0, 0, 0);
  EXPECT_EQ(none->arrangement.windowCount(), 0);
  EXPECT_EQ(none->arrangement.activeWindow, 0u);
}

TEST(Workspace, CheckTabNameStatesTheLimit) {
  auto workspace = std::make_unique<Workspace>(std::make_shared<IdAllocator>(), 1, 1, 1);
  EXPECT_EQ(checkTabName(*workspace, 1, 1, std::string(4097, 'n')),
            "a tab's name is at most 4096 bytes, and this one is 4097");
  EXPECT_EQ(checkTabName(*workspace, 1, 2, "name"), "the window holds no such tab");
  EXPECT_EQ(checkTabName(*workspace, 1, 1, std::string(4096, 'n')), std::nullopt);
  EXPECT_EQ(workspace->arrangement.windows[0].tabs[0].name.size(), 4096u);
}

TEST(Workspace, HoldsListedSessionOnlyForOtherWorkspaces) {
  auto numbers = std::make_shared<IdAllocator>();
  // Too large for the stack: each holds the fixed slots of its arrangement.
  auto targetHolder = std::make_unique<Workspace>(numbers, 1, 1, 1);
  auto otherHolder = std::make_unique<Workspace>(numbers, 2, 2, 2);
  auto emptyHolder = std::make_unique<Workspace>(numbers, 3, 3, 3);
  Workspace& target = *targetHolder;
  Workspace& other = *otherHolder;
  Workspace& empty = *emptyHolder;
  target.panes = {{1, 7}};
  // Session 9 is listed with pane 0, so it has no pane here, yet it counts as held.
  other.panes = {{2, 8}, {0, 9}};
  const std::vector<uint32_t> listed = {7, 9};
  // The target does list session 7, but it is never counted against itself.
  EXPECT_FALSE(workspaceHoldsListedSession(target, listed, target));
  EXPECT_TRUE(workspaceHoldsListedSession(target, listed, other));
  EXPECT_FALSE(workspaceHoldsListedSession(target, listed, empty));
  EXPECT_FALSE(workspaceHoldsListedSession(target, std::vector<uint32_t>{8}, target));
  EXPECT_EQ(other.sessionOfPane(2), 8u);
  EXPECT_EQ(other.sessionOfPane(5), 0u);
}

}  // namespace
}  // namespace talvenrik
