// The workspace tables of a handover between two daemons: copied from a
// host, carried in the workspace blob, checked and rebuilt on a fresh host.

#include <gtest/gtest.h>
#include <xxhash.h>

#include <functional>
#include <string>
#include <vector>

#include "daemon/handover/handover_offer.h"
#include "daemon/handover/tests/handover_scene.h"
#include "handover/host_tables/workspace_tables.h"

namespace talvenrik {
namespace {

using namespace handover_scene;

// With the scene as a base, gtest builds a new one for each test, and what one test changes in it
// does not reach the next.
struct HandoverWorkspaces : testing::Test, OfferScene {};

// Builds the workspace blob by hand: one pass to measure, one to write, then a 16-byte digest of
// the written bytes at the end. The result is sizing.length + 16 bytes long.
std::vector<uint8_t> sealedHbtw(const WorkspaceTables& tables) {
  // Without a buffer the writer only counts, and kHbtwLimit is the bound that can make it fail.
  HandoverWriter sizing{.limit = kHbtwLimit};
  encodeHbtw(sizing, tables);
  EXPECT_FALSE(sizing.failed);
  std::vector<uint8_t> bytes(sizing.length);
  // The limit is now the measured length, so both passes must encode the same tables to the same
  // size.
  HandoverWriter writing{.limit = sizing.length, .buffer = bytes.data(), .bufferSize = bytes.size()};
  encodeHbtw(writing, tables);
  const XXH128_hash_t digest = XXH3_128bits(bytes.data(), bytes.size());
  // The low word goes first and each word starts with its lowest byte: 0x0102030405060708 would be
  // appended as 08, 07 and so on down to 01. The digest was taken before the loop, so it does not
  // cover itself.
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
  // Decoding without a target must accept the blob just as the decoding that fills the tables
  // does.
  ASSERT_EQ(decodeHbtw(blob, nullptr).value, 256);
  WorkspaceTables taken;
  ASSERT_EQ(decodeHbtw(blob, &taken).value, 256);
  ASSERT_TRUE(taken.validate());
  StagedWorkspaces staged;
  ASSERT_EQ(stageHandedOverWorkspaces(taken, staged), kHandoverStepDone);
  expectSameWorkspaces(staged, predecessor);
  // Guards the scene itself: with no zoomed pane in it, the comparison above would pass without
  // having tested that zoom travels.
  EXPECT_NE(predecessor.workspaceTable.workspaces[0]->arrangement.windows[0].zoomedPane, 0u);
  // The rebuilt workspaces share the staged allocator, not the successor's.
  EXPECT_EQ(staged.workspaces[0]->arrangement.sharedAllocator, staged.allocator);
  // The successor's allocator still stands at its starting number, so staging has drawn no id from
  // it.
  EXPECT_EQ(successor.workspaceTable.idAllocator->next, IdAllocator{}.next);
}

TEST_F(HandoverWorkspaces, AnEntryThatCannotBeRebuiltStopsTheStaging) {
  std::optional<WorkspaceTables> copied = copyWorkspaceTables(predecessor);
  ASSERT_TRUE(copied.has_value());
  copied->workspaces[1].activeWindow = 0;
  StagedWorkspaces staged;
  EXPECT_EQ(stageHandedOverWorkspaces(*copied, staged), 1);
  // A fresh copy undoes the damage to activeWindow, so only the added label can stop the second
  // staging.
  copied = copyWorkspaceTables(predecessor);
  copied->labels.push_back(LabelEntry{ObjectKind::Pane, 1, "here"});
  StagedWorkspaces labelled;
  EXPECT_EQ(stageHandedOverWorkspaces(*copied, labelled), 1);
  // A null workspace makes the whole copy fail; it is not skipped. The entry is taken out again
  // once that is checked.
  predecessor.workspaceTable.workspaces.push_back(nullptr);
  EXPECT_FALSE(copyWorkspaceTables(predecessor).has_value());
  predecessor.workspaceTable.workspaces.pop_back();
}

TEST_F(HandoverWorkspaces, HostInstancesTravelCurrentFirstAndAtMostFour) {
  // The host's own instance, 77, comes first. From this list 0 is passed over and the second 5 is
  // a duplicate, so 5, 6 and 7 fill the remaining places and 8 is left out.
  predecessor.workspaceTable.workspaces[1]->daemonInstances = {0, 5, 5, 6, 7, 8};
  const std::optional<WorkspaceTables> copied = copyWorkspaceTables(predecessor);
  ASSERT_TRUE(copied.has_value());
  EXPECT_EQ(copied->workspaces[1].instances, (std::vector<uint64_t>{77, 5, 6, 7}));
  // An instance of 0 counts as none: nothing is put in front, and 8 now fits as the fourth.
  predecessor.hostFacts.instanceId = 0;
  EXPECT_EQ(copyWorkspaceTables(predecessor)->workspaces[1].instances, (std::vector<uint64_t>{5, 6, 7, 8}));
}

// Each value the workspace blob carries is the predecessor's live one and
// reaches what the successor installs: every case changes one of them on
// the predecessor, away from what the scene holds, and finds it staged.
TEST_F(HandoverWorkspaces, EachCarriedValueIsTheLiveOneAndIsStaged) {
  using Read = std::function<std::string(const StagedWorkspaces&)>;
  // sent and staged read the same value as text, one from the predecessor and one from the staged
  // result, so that numbers, flags, bytes and names share one comparison.
  struct Case {
    const char* name;
    std::function<void(Daemon&)> change;
    std::function<std::string(const Daemon&)> sent;
    Read staged;
  };
  // The comma after each byte keeps lists apart: {1, 23} gives "1,23," and {12, 3} gives "12,3,",
  // which would be equal without it.
  const auto numbers = [](const std::vector<uint8_t>& bytes) {
    std::string text;
    for (const uint8_t byte : bytes) text += std::to_string(byte) + ",";
    return text;
  };
  const Case cases[] = {
      {"next client", [](Daemon& d) { d.clientTable.nextConnectionId = 40; },
       [](const Daemon& d) { return std::to_string(d.clientTable.nextConnectionId); },
       [](const StagedWorkspaces& s) { return std::to_string(s.nextClient); }},
      {"next administration request", [](Daemon& d) { d.questionTables.nextApprovalNumber = 17; },
       [](const Daemon& d) { return std::to_string(d.questionTables.nextApprovalNumber); },
       [](const StagedWorkspaces& s) { return std::to_string(s.nextAdministrationRequest); }},
      {"host state due", [](Daemon& d) { d.stateFile.hostStateDeadline = 123456; },
       [](const Daemon& d) { return std::to_string(d.stateFile.hostStateDeadline); },
       [](const StagedWorkspaces& s) { return std::to_string(s.hostStateDue); }},
      {"host state spacing", [](Daemon& d) { d.stateFile.hostStateHoldMark = 654321; },
       [](const Daemon& d) { return std::to_string(d.stateFile.hostStateHoldMark); },
       [](const StagedWorkspaces& s) { return std::to_string(s.hostStateLast); }},
      {"host state bytes", [](Daemon& d) { d.stateFile.hostStateBytes = {7, 0, 9}; },
       [numbers](const Daemon& d) { return numbers(d.stateFile.hostStateBytes); },
       [numbers](const StagedWorkspaces& s) { return numbers(s.hostStateBytes); }},
      {"host state changed", [](Daemon& d) { d.sessionTable.sessionTableChanged = true; },
       [](const Daemon& d) { return std::to_string(d.sessionTable.sessionTableChanged ? 1 : 0); },
       [](const StagedWorkspaces& s) { return std::to_string(s.hostStateChanged); }},
      {"records need upkeep", [](Daemon& d) { d.workspaceTable.structureChanged = 1; },
       [](const Daemon& d) { return std::to_string(d.workspaceTable.structureChanged != 0 ? 1 : 0); },
       [](const StagedWorkspaces& s) { return std::to_string(s.recordsNeedUpkeep); }},
      {"a workspace's closing flag", [](Daemon& d) { d.workspaceTable.workspaces[2]->closing = 1; },
       [](const Daemon& d) { return std::to_string(d.workspaceTable.workspaces[2]->closing); },
       [](const StagedWorkspaces& s) { return std::to_string(s.workspaces[2]->closing); }},
      {"a workspace's origin", [](Daemon& d) { d.workspaceTable.workspaces[1]->origin = 1; },
       [](const Daemon& d) { return std::to_string(d.workspaceTable.workspaces[1]->origin); },
       [](const StagedWorkspaces& s) { return std::to_string(s.workspaces[1]->origin); }},
      {"a workspace's recorded time", [](Daemon& d) { d.workspaceTable.workspaces[2]->recordedUnixSeconds = 1800000000; },
       [](const Daemon& d) { return std::to_string(d.workspaceTable.workspaces[2]->recordedUnixSeconds); },
       [](const StagedWorkspaces& s) { return std::to_string(s.workspaces[2]->recordedUnixSeconds); }},
      {"a tab's name",
       [](Daemon& d) {
         // The rename goes to the active tab, while the readers below look at the first tab of the
         // first window. The case needs these to be the same tab; if they were not, the check that
         // sent has changed would stop it.
         Arrangement& arrangement = d.workspaceTable.workspaces[2]->arrangement;
         const uint32_t window = arrangement.activeWindow;
         EXPECT_TRUE(arrangement.renameTab(window, arrangement.activeTabID(window), "named late"));
       },
       [](const Daemon& d) { return d.workspaceTable.workspaces[2]->arrangement.windows[0].tabs[0].name; },
       [](const StagedWorkspaces& s) { return s.workspaces[2]->arrangement.windows[0].tabs[0].name; }},
      {"a kept record's label",
       [](Daemon& d) { d.workspaceTable.keptRecords[0].record.label = "kept label"; },
       [](const Daemon& d) { return d.workspaceTable.keptRecords[0].record.label; },
       [](const StagedWorkspaces& s) { return s.keptRecords.empty() ? std::string() : s.keptRecords[0].record.label; }},
  };
  // The cases share one predecessor, so changes add up from case to case. Tables, blob and staging
  // are made anew each time.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = c.sent(predecessor);
    c.change(predecessor);
    const std::string sent = c.sent(predecessor);
    // If the scene already held the new value, a match at the end would prove nothing about this
    // change.
    ASSERT_NE(sent, before) << "the case changes nothing";
    const std::optional<WorkspaceTables> copied = copyWorkspaceTables(predecessor);
    ASSERT_TRUE(copied.has_value());
    const std::vector<uint8_t> blob = sealedHbtw(*copied);
    WorkspaceTables taken;
    ASSERT_EQ(decodeHbtw(blob, &taken).value, 256);
    StagedWorkspaces staged;
    ASSERT_EQ(stageHandedOverWorkspaces(taken, staged), kHandoverStepDone);
    EXPECT_EQ(c.staged(staged), sent);
  }
}

}  // namespace
}  // namespace talvenrik
