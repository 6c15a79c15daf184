// The structure record upkeep on a daemon in memory: revisions that rise
// only with changed bytes, structures the record cannot say, kept
// workspaces, and which attached client is given which record.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/host_helpers.h"
#include "daemon/daemon.h"
#include "daemon/sessions/session.h"
#include "protocol/panes/pane_state.h"
#include "protocol/frames/tests/wire_frames.h"

namespace talvenrik {
namespace {

// The fixture registers this identity in the client table, and attach gives it to each client that
// is not an agent. An agent gets {1, 2}, which is not registered, so the two kinds differ for the
// daemon even when bound to the same session.
constexpr BinaryIdentity kAppBinary{11, 22};

struct UpkeepDaemon : testing::Test {
  UpkeepDaemon() { daemon.clientTable.trustedAppBinaries.push_back(kAppBinary); }
  ~UpkeepDaemon() override {
    // This body runs before the daemon member is destroyed, so the clients and their attachments
    // go while the workspaces and sessions still exist, and the workspaces go before the sessions.
    daemon.clientTable.clients.clear();
    daemon.workspaceTable.workspaces.clear();
    daemon.sessionTable.sessions.clear();
  }

  // An attached client bound to the sessions; the person's own app unless
  // `agent`.
  Client& attach(uint32_t id, std::vector<uint32_t> sessions, bool agent = false, bool everySession = false) {
    Client client;
    client.clientId = id;
    client.isLocal = 1;
    client.greeted = true;
    client.peerExecutablePath = agent ? "/usr/bin/agent" : "/usr/bin/talvenrik-host";
    client.peerBinary = agent ? BinaryIdentity{1, 2} : kAppBinary;
    client.peerBinaryKnown = true;
    // The attachment lives on the heap behind its pointer, so a reference to it stays good when
    // the Client is moved into the table. A reference to the Client itself is tied to its place in
    // the table, which is why a test with several clients had better look them up by index.
    client.attachment = std::make_unique<Attachment>(AttachmentSettings{}, HostDescription{}, AttachmentHooks{}, id);
    client.attachment->state = AttachmentState::Attached;
    client.sessionBindings = std::move(sessions);
    client.bindsAllSessions = everySession;
    daemon.clientTable.clients.push_back(std::move(client));
    return daemon.clientTable.clients.back();
  }

  // A workspace numbered after a session without a program that shows its
  // one pane.
  Workspace& workspace(uint32_t id) {
    auto session = std::make_unique<Session>();
    session->id = id;
    session->paneState = std::make_unique<PaneState>();
    session->paneState->paneIdentity = U128{id, 7};
    // The session has to be in the table first: workspaceOfSession is handed the stored element,
    // not the local pointer, which is empty after the move.
    daemon.sessionTable.sessions.push_back(std::move(session));
    return daemon.workspaceOfSession(*daemon.sessionTable.sessions.back());
  }

  // The frames queued on the client's attachment since the last call.
  std::vector<test_support::WireFrame> sentTo(Client& client) {
    std::vector<uint8_t> wire;
    // The loop needs no body, as fill appends to wire itself. It runs until the queue has nothing
    // left, so a later call returns only what was queued in between, and tests can count the
    // frames of a single step.
    while (client.attachment->queue.fill(wire, true, 65535) != FillResult::Nothing) {
    }
    return test_support::cutFrames(wire);
  }

  uint64_t revisionOf(uint32_t workspaceID) { return daemon.workspaceTable.structureRecords[workspaceID].revision; }

  Daemon daemon;
};

TEST_F(UpkeepDaemon, RevisionsRiseOnlyWithChangedBytes) {
  Workspace& three = workspace(3);
  (void)workspace(5);
  daemon.workspaceRecordUpkeep();
  // The second upkeep finds the same bytes, so both revisions must stay at 1 and not reach 2.
  daemon.workspaceRecordUpkeep();
  EXPECT_EQ(revisionOf(3), 1u);
  EXPECT_EQ(revisionOf(5), 1u);
  const uint32_t window = three.arrangement.activeWindow;
  // Only workspace 3 gets other bytes here, so it alone goes to revision 2 while 5 stays at 1.
  ASSERT_TRUE(three.arrangement.renameTab(window, three.arrangement.activeTabID(window), "renamed"));
  daemon.workspaceRecordUpkeep();
  EXPECT_EQ(revisionOf(3), 2u);
  EXPECT_EQ(revisionOf(5), 1u);
  const std::shared_ptr<const std::vector<uint8_t>> published = daemon.workspaceTable.structureRecords[3].published;
  ASSERT_NE(published, nullptr);
  // The revision is written lowest byte first, so a revision of 2 shows as 2 in byte 0.
  EXPECT_EQ((*published)[0], 2);  // the revision in its first eight bytes
  EXPECT_EQ((*published)[8], 0);  // made in this run

  // A gone workspace keeps its revision, without bytes.
  daemon.workspaceTable.workspaces.erase(daemon.workspaceTable.workspaces.begin());
  daemon.sessionTable.sessions.erase(daemon.sessionTable.sessions.begin());
  daemon.workspaceRecordUpkeep();
  EXPECT_EQ(daemon.workspaceTable.structureRecords[3].published, nullptr);
  EXPECT_EQ(revisionOf(3), 2u);
}

TEST_F(UpkeepDaemon, APaneRevisionCountsWhatIsSaidOfThePaneNotItsFrames) {
  Workspace& three = workspace(3);
  Client& person = attach(1, {3});
  Attachment& attachment = *person.attachment;
  const PaneState& pane = *daemon.sessionTable.sessions[0]->paneState;
  daemon.workspaceRecordUpkeep();
  attachment.sendPaneUpdates(monotonicMicroseconds());
  ASSERT_EQ(attachment.workspaceRecordsSent, 1u);
  // Kept as a base, since the test relies only on the pane revision being nonzero and on how far
  // it rises: by one for the label, by one more for the second client.
  const uint64_t paneRevision = pane.publishedRevision;
  EXPECT_NE(paneRevision, 0u);

  // Frames of the pane, and upkeeps with nothing changed: the same record,
  // not sent again.
  for (int frame = 0; frame < 5; ++frame) {
    ++daemon.sessionTable.sessions[0]->paneState->frameGeneration;
    // Set by hand, so each round claims a structure change although only the frame counter moved.
    // The upkeep must still find nothing new to publish.
    daemon.workspaceTable.structureChanged = 1;
    daemon.workspaceRecordUpkeep();
    attachment.sendPaneUpdates(monotonicMicroseconds());
  }
  EXPECT_EQ(revisionOf(3), 1u);
  EXPECT_EQ(pane.publishedRevision, paneRevision);
  EXPECT_EQ(attachment.workspaceRecordsSent, 1u);

  // A label given to the pane is said of it: a new pane revision, a new
  // record, sent once.
  ASSERT_EQ(daemon.workspaceTable.labelRegistry.set(ObjectKind::Pane, three.panes[0].paneID, "logs"), 0);
  daemon.workspaceRecordUpkeep();
  // The repeat shows that the label counts once: the workspace goes from 1 to 2 and the pane up by
  // one, not two.
  daemon.workspaceRecordUpkeep();
  attachment.sendPaneUpdates(monotonicMicroseconds());
  EXPECT_EQ(revisionOf(3), 2u);
  EXPECT_EQ(pane.publishedRevision, paneRevision + 1);
  EXPECT_EQ(attachment.workspaceRecordsSent, 2u);
  EXPECT_EQ(attachment.structureSlots[3].revisionSent, 2u);

  // A second client on the pane is said of it as well.
  (void)attach(2, {3});
  daemon.workspaceRecordUpkeep();
  EXPECT_EQ(revisionOf(3), 3u);
  EXPECT_EQ(pane.publishedRevision, paneRevision + 2);
}

TEST_F(UpkeepDaemon, AStructureTheRecordCannotSayKeepsTheLastRecord) {
  Workspace& three = workspace(3);
  daemon.workspaceRecordUpkeep();
  const std::shared_ptr<const std::vector<uint8_t>> before = daemon.workspaceTable.structureRecords[3].published;
  struct Case {
    const char* name;
    // Plain function pointers, so the lambdas in the table cannot capture and get the daemon and
    // workspace as arguments. A failing ASSERT inside one leaves only that lambda; the case itself
    // goes on.
    void (*spoil)(Daemon&, Workspace&);
    void (*undo)(Daemon&, Workspace&);
  };
  const Case cases[] = {
      {"17 tags",
       [](Daemon& d, Workspace& w) {
         std::vector<std::string> tags;
         for (int i = 0; i < 16; ++i) tags.push_back("t" + std::to_string(i));
         ASSERT_EQ(d.workspaceTable.tagRegistry.set(ObjectKind::Pane, w.panes[0].paneID, tags), 0);
         // The registry holds at most 16; a 17th only reaches it from elsewhere.
         d.workspaceTable.tagRegistry.entries.back().tags.push_back("seventeenth");
       },
       [](Daemon& d, Workspace&) { d.workspaceTable.tagRegistry.entries.clear(); }},
      {"a name of 4097 bytes", [](Daemon&, Workspace& w) { w.name.assign(4097, 'n'); },
       [](Daemon&, Workspace& w) { w.name.clear(); }},
      {"65 panes",
       [](Daemon&, Workspace& w) {
         Arrangement& arrangement = w.arrangement;
         // Tabs are added until addTab answers 0, its sign that no further one was made. Splitting
         // each tab's focused pane then doubles the count, and the extra window goes beyond it: 32
         // tabs of two panes would be 64, and one more pane makes 65.
         while (arrangement.addTab(arrangement.activeWindow) != 0) {
         }
         for (ArrangementTab& tab : arrangement.windows[0].tabs) {
           (void)tab.tree.splitLeaf(static_cast<int32_t>(arrangement.allocator().take(ObjectKind::Pane)),
                                    tab.tree.focusedPane(), 0, true, false, 0.5f);
         }
         (void)arrangement.addWindow();
       },
       [](Daemon&, Workspace&) {}},
  };
  for (const Case& c : cases) {
    // Taken anew for each case, because the tags case moves the record on: the revision is 1
    // before it and 2 for the cases after it.
    const std::shared_ptr<const std::vector<uint8_t>> last = daemon.workspaceTable.structureRecords[3].published;
    const uint64_t revision = revisionOf(3);
    c.spoil(daemon, three);
    testing::internal::CaptureStderr();
    daemon.workspaceRecordUpkeep();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "daemon: workspace 3 has a structure its record cannot say; its readers keep the last one\n")
        << c.name;
    // Comparing shared pointers asks for the very same buffer, not just equal bytes, so readers
    // holding the last record see no replacement.
    EXPECT_EQ(daemon.workspaceTable.structureRecords[3].published, last) << c.name;
    EXPECT_EQ(revisionOf(3), revision) << c.name;
    // The case of 65 panes undoes nothing, so it has to stay last; a case after it would start
    // from a workspace that still cannot be described.
    c.undo(daemon, three);
    daemon.workspaceRecordUpkeep();
    if (std::string_view(c.name) == "17 tags") {
      // The pane's tags went and came back: what is said of the pane changed
      // twice, and its record says so once it can.
      EXPECT_EQ(revisionOf(3), revision + 1) << c.name;
    } else {
      EXPECT_EQ(daemon.workspaceTable.structureRecords[3].published, last) << c.name;
    }
  }
  EXPECT_NE(before, nullptr);
}

TEST_F(UpkeepDaemon, KeptWorkspacesArePublishedAsNotRunning) {
  // Number 9 has no session or live workspace, so the record published under it can come only from
  // the kept entry.
  KeptWorkspaceRecord kept{9, {}};
  kept.record.name = "kept";
  LayoutSpec leaf;
  leaf.title = "vim";
  leaf.workingDirectory = "/src";
  kept.record.windows.push_back(PlanWindow{{PlanTab{"t", leaf, 0}}, 0, -1});
  // Packs two numbers into one field, 80 in the low 16 bits and 24 in the bits above, which gives
  // 1572944.
  kept.record.panes.push_back(RecordedPaneInfo{80 | (24u << 16), {}, {}, {}, {}});
  daemon.workspaceTable.keptRecords.push_back(kept);
  daemon.workspaceRecordUpkeep();
  const std::shared_ptr<const std::vector<uint8_t>> published = daemon.workspaceTable.structureRecords[9].published;
  ASSERT_NE(published, nullptr);
  EXPECT_EQ((*published)[8], kDescribedKept);
  const std::string bytes(published->begin(), published->end());
  // The tail is a length and its text twice, then a zero byte: 1 + 3 + 1 + 4 + 1 = 10. The
  // explicit length is needed, as a string built from the bare literal would stop at the zero and
  // hold 9 bytes.
  EXPECT_EQ(bytes.substr(bytes.size() - 10), std::string("\x03vim\x04/src\x00", 10));
}

TEST_F(UpkeepDaemon, EachClientIsGivenTheRecordsOfWhatItMaySee) {
  (void)workspace(3);
  (void)workspace(5);
  daemon.workspaceTable.keptRecords.push_back(KeptWorkspaceRecord{9, {}});
  daemon.workspaceTable.keptRecords.back().record.windows.push_back(PlanWindow{{PlanTab{"t", LayoutSpec{}, 0}}, 0, -1});
  Client& person = attach(1, {3});
  Client& agent = attach(2, {3}, true);
  // Bound to no session by number but to all of them by the last argument, so it is given 3 and 5,
  // and the kept workspace 9 as well. The agent is bound to 3 just like the first client and still
  // gets nothing.
  Client& watcher = attach(3, {}, false, true);
  (void)person;
  (void)agent;
  (void)watcher;
  daemon.workspaceRecordUpkeep();
  const auto slotsOf = [&](std::size_t index) {
    std::vector<uint32_t> numbers;
    for (const auto& [id, slot] : daemon.clientTable.clients[index].attachment->structureSlots) {
      if (slot.pending) numbers.push_back(id);
    }
    return numbers;
  };
  EXPECT_EQ(slotsOf(0), std::vector<uint32_t>{3});
  EXPECT_TRUE(slotsOf(1).empty());
  EXPECT_EQ(slotsOf(2), (std::vector<uint32_t>{3, 5, 9}));
  // The slot shares the published buffer instead of holding its own copy, so this compares
  // pointers.
  EXPECT_EQ(daemon.clientTable.clients[0].attachment->structureSlots[3].pending,
            daemon.workspaceTable.structureRecords[3].published);

  // The watcher follows both sessions, each announced once.
  const Attachment& watching = *daemon.clientTable.clients[2].attachment;
  // No test code asked for the following; the upkeep above set it up for the client that binds all
  // sessions.
  ASSERT_EQ(watching.paneRefs.size(), 2u);
  EXPECT_EQ(daemon.clientTable.clients[2].paneBindings.size(), 2u);
  const uint64_t queued = watching.queuedBytes();
  EXPECT_GT(queued, 0u);
  // Forces another pass over the sessions. An unchanged byte count in the queue shows that neither
  // pane was announced again.
  daemon.workspaceTable.structureChanged = 1;
  daemon.workspaceRecordUpkeep();
  EXPECT_EQ(watching.paneRefs.size(), 2u);
  EXPECT_EQ(watching.queuedBytes(), queued);

  // A session that goes is no longer followed.
  daemon.sessionTable.sessions.pop_back();
  // The argument is the client's position in the table, not its number: position 2 holds client 3.
  daemon.followAllSessions(2);
  EXPECT_EQ(watching.paneRefs.size(), 1u);
  EXPECT_EQ(daemon.clientTable.clients[2].paneBindings.size(), 1u);
}

TEST_F(UpkeepDaemon, AFollowedSessionThatEndsIsWithdrawnFromTheClientOnce) {
  (void)workspace(3);
  (void)workspace(5);
  attach(1, {}, false, true);
  daemon.followAllSessions(0);
  Client& watcher = daemon.clientTable.clients[0];
  std::vector<int32_t> references;
  for (const test_support::WireFrame& frame : sentTo(watcher)) {
    // The payload of a frame of kind 17 starts with the pane's reference. Its first byte is enough
    // here, as the references are just 1 and 2, given in the order of the sessions.
    if (frame.kind == 17) references.push_back(static_cast<int32_t>(frame.payload[0]));
  }
  ASSERT_EQ(references, (std::vector<int32_t>{1, 2}));

  // Session 5's pane goes: the client is told its reference is gone.
  daemon.releaseSessionPane(*daemon.sessionTable.sessions.back());
  std::vector<test_support::WireFrame> sent = sentTo(watcher);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, 8);
  // Reference 2, low byte first, which belongs to session 5.
  EXPECT_EQ(sent[0].payload, (std::vector<uint8_t>{2, 0}));
  ASSERT_EQ(watcher.attachment->paneRefs.size(), 1u);

  // Dropping the followed entry afterwards says nothing more.
  daemon.sessionTable.sessions.pop_back();
  daemon.followAllSessions(0);
  EXPECT_TRUE(sentTo(watcher).empty());
  ASSERT_EQ(watcher.paneBindings.size(), 1u);
  EXPECT_EQ(watcher.paneBindings[0].sessionId, 3u);
}

TEST_F(UpkeepDaemon, ARestrictedClientLetsGoOnlyOfSessionsItIsBoundTo) {
  (void)workspace(3);
  (void)workspace(5);
  struct Case {
    const char* name;
    bool restricted;
    std::vector<uint32_t> bindings;
    uint32_t session;
    bool unbound;
  };
  // Only one mix is refused: a restricted client naming a live session missing from its bindings.
  // Session 0 and the absent session 9 pass even with no bindings.
  const Case cases[] = {
      {"unrestricted, live session not bound", false, {}, 5, true},
      {"restricted, live session not bound", true, {}, 5, false},
      {"restricted, live session bound", true, {5}, 5, true},
      {"restricted, no session named", true, {}, 0, true},
      {"restricted, a session that is gone", true, {}, 9, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh client for each case, so its references start again at 1 and 2 and no unbinding
    // carries over.
    daemon.clientTable.clients.clear();
    attach(1, {}, false, true);
    daemon.followAllSessions(0);
    Client& client = daemon.clientTable.clients[0];
    (void)sentTo(client);
    // Set only after the client follows both sessions, so each case starts with two pane
    // references whatever its bindings are.
    client.restricted = c.restricted;
    client.sessionBindings = c.bindings;
    // The reference is 2 in each case, the pane of session 5; only the session named beside it
    // varies. Success drops one of the two references and queues one frame, while a refusal leaves
    // both and sends nothing.
    EXPECT_EQ(daemon.unbindPaneOfClient(client, c.session, 2), c.unbound);
    EXPECT_EQ(client.attachment->paneRefs.size(), c.unbound ? 1u : 2u);
    EXPECT_EQ(sentTo(client).size(), c.unbound ? 1u : 0u);
  }
}

}  // namespace
}  // namespace talvenrik
