/*
 * Checks on daemons held in memory how sessions are placed in workspaces, which numbers name live
 * objects, and how stored names, labels and tags are bounded. A case puts bare sessions straight
 * into the session table, asks workspaceOfSession for their workspaces, and then works on the
 * arrangements and registries that result. That order matters, since the panes and tabs the checks
 * rely on exist only once the workspace does. No daemon is shared between cases, and the last test
 * builds a new one for each combination it tries.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/daemon.h"
#include "daemon/sessions/session.h"

namespace talvenrik {
namespace {

// Only the number is set, which is enough for the client to count as a live object and as the
// owner of a label.
Client clientNumbered(uint32_t id) {
  Client client;
  client.clientId = id;
  return client;
}

// Goes around the daemon's own way of adding sessions, so nothing but the table changes. Window,
// tab and pane default to 0, meaning the session brings no numbers. The returned reference
// survives later additions because the table holds pointers to the sessions.
Session& addSession(Daemon& daemon, uint32_t id, uint32_t window = 0, uint32_t tab = 0, uint32_t pane = 0) {
  auto session = std::make_unique<Session>();
  session->id = id;
  session->windowId = window;
  session->tabId = tab;
  session->paneId = pane;
  daemon.sessionTable.sessions.push_back(std::move(session));
  return *daemon.sessionTable.sessions.back();
}

TEST(Daemon, ASessionListedWithAPaneKeepsItsWorkspace) {
  Daemon daemon;
  Session& session = addSession(daemon, 4, 2, 5, 9);
  Workspace& workspace = daemon.workspaceOfSession(session);
  EXPECT_EQ(workspace.id, 4u);
  EXPECT_EQ(workspace.arrangement.activeWindow, 2u);
  EXPECT_EQ(workspace.arrangement.activeTabID(2), 5u);
  EXPECT_EQ(workspace.arrangement.focusedPane(2), 9u);
  ASSERT_EQ(workspace.panes.size(), 1u);
  EXPECT_EQ(workspace.panes[0].paneID, 9u);
  // The allocator has moved past the numbers the session brought, 2, 5 and 9, so new objects
  // cannot collide with them.
  EXPECT_EQ(daemon.workspaceTable.idAllocator->take(ObjectKind::Window), 3u);
  EXPECT_EQ(daemon.workspaceTable.idAllocator->take(ObjectKind::Tab), 6u);
  EXPECT_EQ(daemon.workspaceTable.idAllocator->take(ObjectKind::Pane), 10u);
  // Asking again finds the same workspace and does not make a second one.
  EXPECT_EQ(&daemon.workspaceOfSession(session), &workspace);
  EXPECT_EQ(daemon.workspaceTable.workspaces.size(), 1u);

  // Listed only without a pane: a workspace of its own, with fresh numbers.
  Session& other = addSession(daemon, 7);
  // An entry with pane 0 lists session 7 without showing it, so it must not count as the session's
  // workspace.
  workspace.panes.push_back(WorkspacePane{0, 7});
  Workspace& own = daemon.workspaceOfSession(other);
  EXPECT_NE(&own, &workspace);
  EXPECT_EQ(own.arrangement.windowCount(), 1);
  EXPECT_EQ(own.panes[0].paneID, own.arrangement.focusedPane(own.arrangement.activeWindow));
  EXPECT_NE(own.panes[0].paneID, 0u);
  EXPECT_EQ(&daemon.workspaceOfSession(other), &own);
}

TEST(Daemon, ObjectExistsNamesOnlyLiveObjects) {
  Daemon daemon;
  Session& session = addSession(daemon, 3, 2, 5, 9);
  Workspace& workspace = daemon.workspaceOfSession(session);
  // The second tab gets its number from the allocator, so the table below uses the returned value.
  const uint32_t tab = workspace.arrangement.addTab(2);
  daemon.clientTable.clients.push_back(clientNumbered(11));
  struct Case {
    ObjectKind kind;
    // Wider than the 32-bit ids, so that a case can ask for a number no id can hold.
    uint64_t number;
    bool exists;
  };
  // The same number is tried under several kinds: 5 is a tab but neither a window nor a pane, and
  // 3 is a session but not a client. 4294967296 would become 0 if cut to 32 bits, and must match
  // nothing.
  const Case cases[] = {
      {ObjectKind::Workspace, 3, true}, {ObjectKind::Workspace, 4, false}, {ObjectKind::Session, 3, true},
      {ObjectKind::Session, 9, false},  {ObjectKind::Window, 2, true},     {ObjectKind::Window, 5, false},
      {ObjectKind::Tab, 5, true},       {ObjectKind::Tab, tab, true},      {ObjectKind::Tab, 2, false},
      {ObjectKind::Pane, 9, true},      {ObjectKind::Pane, 5, false},      {ObjectKind::Client, 11, true},
      {ObjectKind::Client, 3, false},   {ObjectKind::Pane, 0, false},      {ObjectKind::Session, 4294967296, false},
      {static_cast<ObjectKind>(6), 3, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(daemon.objectExists(c.kind, c.number), c.exists)
        << static_cast<int>(c.kind) << ":" << c.number;
  }
  // Read before the removal, as the focus may be elsewhere afterwards.
  const uint32_t pane = workspace.arrangement.focusedPane(2);
  ASSERT_TRUE(workspace.arrangement.removePane(pane));
  EXPECT_FALSE(daemon.objectExists(ObjectKind::Pane, pane));
}

TEST(Daemon, AFullRegistryDropsTheEntriesOfGoneObjectsOnce) {
  Daemon daemon;
  Session& session = addSession(daemon, 1, 1, 1, 1);
  (void)daemon.workspaceOfSession(session);
  const std::vector<std::string> tags = {"t"};
  // Fills both registries to the limit directly, without the checks of setLabel and setTags. Only
  // pane 1 belongs to a live object.
  for (uint32_t n = 1; n <= kRegistryEntryLimit; ++n) {
    ASSERT_EQ(daemon.workspaceTable.labelRegistry.set(ObjectKind::Pane, n, "label"), 0);
    ASSERT_EQ(daemon.workspaceTable.tagRegistry.set(ObjectKind::Pane, n, tags), 0);
  }
  // Only pane 1 lives: the others' entries go, in order, and the new one fits.
  EXPECT_EQ(daemon.setLabel(ObjectKind::Session, 1, "shell"), 0);
  // Two remain: the label of pane 1 and the new one of session 1.
  ASSERT_EQ(daemon.workspaceTable.labelRegistry.entries.size(), 2u);
  EXPECT_EQ(daemon.workspaceTable.labelRegistry.entries[0].number, 1u);
  EXPECT_EQ(daemon.workspaceTable.labelRegistry.find(ObjectKind::Session, 1), "shell");
  EXPECT_EQ(daemon.setTags(ObjectKind::Session, 1, tags), 0);
  EXPECT_EQ(daemon.workspaceTable.tagRegistry.entries.size(), 2u);
  // Refused for the text itself, not for lack of room: the registry holds two entries by now.
  EXPECT_EQ(daemon.setLabel(ObjectKind::Pane, 1, "here"), kLabelIsHere);

  // The opposite case: every label belongs to a live client, so nothing can be dropped. The new
  // label is refused and the entries stay as they were.
  Daemon everyoneLives;
  for (uint32_t n = 1; n <= kRegistryEntryLimit; ++n) {
    everyoneLives.clientTable.clients.push_back(clientNumbered(n));
    ASSERT_EQ(everyoneLives.workspaceTable.labelRegistry.set(ObjectKind::Client, n, "c"), 0);
  }
  EXPECT_EQ(everyoneLives.setLabel(ObjectKind::Client, kRegistryEntryLimit + 1, "new"), kLabelRegistryFull);
  EXPECT_EQ(everyoneLives.workspaceTable.labelRegistry.entries.size(), kRegistryEntryLimit);
}

TEST(Daemon, WorkspaceNamesAreUniqueAcrossTheHostAndKeptRecords) {
  Daemon daemon;
  Session& first = addSession(daemon, 1, 1, 1, 1);
  Session& second = addSession(daemon, 2, 2, 2, 2);
  Workspace& a = daemon.workspaceOfSession(first);
  Workspace& b = daemon.workspaceOfSession(second);
  daemon.workspaceTable.keptRecords.push_back(KeptWorkspaceRecord{30, {}});
  // The name of a kept record is taken too, although no live workspace carries it.
  daemon.workspaceTable.keptRecords.back().record.name = "archived";

  // No refusal means the name has also been stored, as the next check shows.
  EXPECT_EQ(workspaceNameRefusal(daemon, a, "X"), std::nullopt);
  EXPECT_EQ(a.name, "X");
  EXPECT_EQ(workspaceNameRefusal(daemon, b, "X"), "another workspace of this host is named \"X\"");
  // A refused name leaves the workspace's own name untouched.
  EXPECT_EQ(b.name, "");
  EXPECT_EQ(workspaceNameRefusal(daemon, a, "X"), std::nullopt);  // its own name
  EXPECT_EQ(workspaceNameRefusal(daemon, b, "archived"), "another workspace of this host is named \"archived\"");
  EXPECT_EQ(workspaceNameRefusal(daemon, b, "x"), std::nullopt);  // bytes, not case
  EXPECT_EQ(workspaceNameRefusal(daemon, b, ""), std::nullopt);
  EXPECT_EQ(workspaceNameRefusal(daemon, b, std::string(4097, 'n')),
            "a workspace's name is at most 4096 bytes, and this one is 4097");
  // The limit is inclusive: 4096 bytes are taken where 4097 were refused.
  EXPECT_EQ(workspaceNameRefusal(daemon, b, std::string(4096, 'n')), std::nullopt);

  // A session outside every workspace that asked for the name carries it.
  Session& waiting = addSession(daemon, 3);
  waiting.workspaceName = "later";
  EXPECT_EQ(daemon.sessionByName("later"), &waiting);
  EXPECT_EQ(workspaceNameRefusal(daemon, b, "later"), "another workspace of this host is named \"later\"");
  // An empty name finds no session, although the first two were added without a name.
  EXPECT_EQ(daemon.sessionByName(""), nullptr);
}


// Names, labels and tags a client stores are kept within what an upgrade
// carries of them: at the allowance each is taken, a byte past it refused
// with the figure, after the labels and tags of objects gone made room.
TEST(Daemon, StoredTextsStayWithinWhatAnUpgradeCarries) {
  struct Store {
    const char* name;
    // Tries to store a text of exactly that many bytes and tells whether it was taken. The label
    // goes to session 1 and the tag to pane 1; only the name case uses the workspace passed in.
    std::function<bool(Daemon&, Workspace& other, std::size_t bytes)> store;  // taken
  };
  const Store stores[] = {
      {"a label",
       [](Daemon& d, Workspace&, std::size_t bytes) {
         const uint8_t code = d.setLabel(ObjectKind::Session, 1, std::string(bytes, 'l'));
         EXPECT_TRUE(code == 0 || code == kLabelPastCarriedTexts) << int(code);
         return code == 0;
       }},
      {"tags",
       [](Daemon& d, Workspace&, std::size_t bytes) {
         const std::vector<std::string> tags = {std::string(bytes, 't')};
         const uint8_t code = d.setTags(ObjectKind::Pane, 1, tags);
         EXPECT_TRUE(code == 0 || code == kTagsPastCarriedTexts) << int(code);
         return code == 0;
       }},
      {"a workspace name",
       [](Daemon& d, Workspace& other, std::size_t bytes) {
         const std::optional<std::string> refusal = workspaceNameRefusal(d, other, std::string(bytes, 'w'));
         if (refusal) {
           // The figure is 65537 in every combination, because the refused text is always one byte
           // too long once the labels of gone objects are out of the count.
           EXPECT_EQ(*refusal, "the names, labels and tags of this host's objects come to at most 65536 bytes "
                               "together, so that an upgrade carries them; this name would make them 65537");
         }
         return !refusal;
       }},
  };
  for (const Store& store : stores) {
    for (const bool goneMakeRoom : {false, true}) {
      for (const std::size_t room : {std::size_t{1}, std::size_t{40}}) {
        SCOPED_TRACE(std::string(store.name) + " in " + std::to_string(room) + " bytes" +
                     (goneMakeRoom ? ", labels of objects gone in the way" : ""));
        Daemon daemon;
        daemon.stateFile.layoutsPath = "/run/host.sock.layouts";
        Session& first = addSession(daemon, 1, 1, 1, 1);
        Session& second = addSession(daemon, 2, 2, 2, 2);
        Workspace& a = daemon.workspaceOfSession(first);
        Workspace& b = daemon.workspaceOfSession(second);
        if (goneMakeRoom) {
          // No session 90 exists, so its 16 bytes count towards the allowance only until room is
          // needed.
          ASSERT_EQ(daemon.workspaceTable.labelRegistry.set(ObjectKind::Session, 90, std::string(16, 'g')), 0);
        }
        // Tab names fill the rest of the allowance.
        while (daemon.carriedTextBytes() < kCarriedTextBytes - room) {
          const uint32_t tab = a.arrangement.addTab(1);
          ASSERT_NE(tab, 0u);
          // The smaller of a full tab name and what is still missing, so the last round lands
          // exactly on the target.
          const std::size_t fill = std::min<std::size_t>(kTabNameLimit, kCarriedTextBytes - room - daemon.carriedTextBytes());
          ASSERT_TRUE(a.arrangement.renameTab(1, tab, std::string(fill, 'n')));
        }
        ASSERT_EQ(daemon.carriedTextBytes(), kCarriedTextBytes - room);
        // With 40 bytes of room and the gone label, 56 bytes fit: 65496 bytes are carried, 65480
        // once the label is dropped, and 56 more make 65536.
        const std::size_t spare = room + (goneMakeRoom ? 16 : 0);
        // Tried before the text that fits, which uses up the allowance. The refusal must come from
        // the single extra byte.
        EXPECT_FALSE(store.store(daemon, b, spare + 1)) << "a byte past the allowance";
        EXPECT_LE(daemon.carriedTextBytes(), kCarriedTextBytes);
        EXPECT_TRUE(store.store(daemon, b, spare)) << "at the allowance";
        EXPECT_EQ(daemon.carriedTextBytes(), kCarriedTextBytes);
        // Storing at the allowance needed the 16 bytes, so the gone label must have been dropped.
        // Without such a label this holds from the start.
        EXPECT_TRUE(daemon.workspaceTable.labelRegistry.find(ObjectKind::Session, 90).empty());
      }
    }
  }
}

}  // namespace
}  // namespace talvenrik
