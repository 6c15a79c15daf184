// The workspace tables of a handover between two daemons: copied from a
// host, carried in the workspace blob, checked and rebuilt on a fresh host.

#include <gtest/gtest.h>
#include <xxhash.h>

#include <vector>

#include "daemon/handover/handover_offer.h"
#include "daemon/handover/tests/handover_scene.h"
#include "handover/host_tables/workspace_tables.h"

namespace talvenrik {
namespace {

using namespace handover_scene;

struct HandoverWorkspaces : testing::Test, OfferScene {};

std::vector<uint8_t> sealedHbtw(const WorkspaceTables& tables) {
  HandoverWriter sizing{.limit = kHbtwLimit};
  encodeHbtw(sizing, tables);
  EXPECT_FALSE(sizing.failed);
  std::vector<uint8_t> bytes(sizing.length);
  HandoverWriter writing{.limit = sizing.length, .buffer = bytes.data(), .bufferSize = bytes.size()};
  encodeHbtw(writing, tables);
  const XXH128_hash_t digest = XXH3_128bits(bytes.data(), bytes.size());
  for (const uint64_t word : {digest.low64, digest.high64}) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(word >> (8 * i)));
  }
  return bytes;
}

TEST_F(HandoverWorkspaces, TravelWholeAndAreRebuiltWithoutDrawingANumber) {
  const std::optional<WorkspaceTables> copied = copyWorkspaceTables(predecessor);
  ASSERT_TRUE(copied.has_value());
  ASSERT_TRUE(copied->validate());
  const std::vector<uint8_t> blob = sealedHbtw(*copied);
  ASSERT_EQ(decodeHbtw(blob, nullptr).value, 256);
  WorkspaceTables taken;
  ASSERT_EQ(decodeHbtw(blob, &taken).value, 256);
  ASSERT_TRUE(taken.validate());
  StagedWorkspaces staged;
  ASSERT_EQ(stageHandedOverWorkspaces(taken, staged), kHandoverStepDone);
  expectSameWorkspaces(staged, predecessor);
  EXPECT_NE(predecessor.workspaceTable.workspaces[0]->arrangement.windows[0].zoomedPane, 0u);
  // The rebuilt workspaces share the staged allocator, not the successor's.
  EXPECT_EQ(staged.workspaces[0]->arrangement.sharedAllocator, staged.allocator);
  EXPECT_EQ(successor.workspaceTable.idAllocator->next, IdAllocator{}.next);
}

TEST_F(HandoverWorkspaces, AnEntryThatCannotBeRebuiltStopsTheStaging) {
  std::optional<WorkspaceTables> copied = copyWorkspaceTables(predecessor);
  ASSERT_TRUE(copied.has_value());
  copied->workspaces[1].activeWindow = 0;
  StagedWorkspaces staged;
  EXPECT_EQ(stageHandedOverWorkspaces(*copied, staged), 1);
  copied = copyWorkspaceTables(predecessor);
  copied->labels.push_back(LabelEntry{ObjectKind::Pane, 1, "here"});
  StagedWorkspaces labelled;
  EXPECT_EQ(stageHandedOverWorkspaces(*copied, labelled), 1);
  predecessor.workspaceTable.workspaces.push_back(nullptr);
  EXPECT_FALSE(copyWorkspaceTables(predecessor).has_value());
  predecessor.workspaceTable.workspaces.pop_back();
}

TEST_F(HandoverWorkspaces, HostInstancesTravelCurrentFirstAndAtMostFour) {
  predecessor.workspaceTable.workspaces[1]->daemonInstances = {0, 5, 5, 6, 7, 8};
  const std::optional<WorkspaceTables> copied = copyWorkspaceTables(predecessor);
  ASSERT_TRUE(copied.has_value());
  EXPECT_EQ(copied->workspaces[1].instances, (std::vector<uint64_t>{77, 5, 6, 7}));
  predecessor.hostFacts.instanceId = 0;
  EXPECT_EQ(copyWorkspaceTables(predecessor)->workspaces[1].instances, (std::vector<uint64_t>{5, 6, 7, 8}));
}

}  // namespace
}  // namespace talvenrik
