// Tree operations against a daemon with real and stand-in sessions: the
// checks in their order, the revision guard, navigation, moving tabs,
// creating panes with live shells, closing them, and the settling pass
// that ends the sessions of panes taken out.

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/daemon.h"
#include "daemon/sessions/session.h"
#include "daemon/workspaces/tree_operation_call.h"
#include "rpc/operation_catalogue.h"

namespace talvenrik {
namespace {

// Tests tree operations against an in-process daemon: a test builds workspaces directly in the
// daemon's tables, sends a request through call(), and compares both the JSON reply and the
// arrangement left behind. A request that carries expectedRevision takes it from revision(), which
// has to run after the last structural change and before the request. Removal takes two steps, so
// the closing tests look at the state once after the reply and again after settlePendingChanges().
// Two further tests fill that pass's own queues by hand and skip call(), and the last test checks
// jsonNumberMember() without a daemon.
constexpr BinaryIdentity kTreeAppBinary{11, 22};

// Begins with one client, the person's own app, in slot 0 of the client table. call() sends as
// slot 0, so a test changes the requester by altering that client or by putting another in front
// of it.
struct TreeDaemon : testing::Test {
  TreeDaemon() {
    daemon.newSessions.shellPath = "/bin/sh";
    // A client passes as the person's own app when its peerBinary is known and matches an entry
    // here. The token test clears peerBinaryKnown to leave that path.
    daemon.clientTable.trustedAppBinaries.push_back(kTreeAppBinary);
    daemon.clientTable.clients.push_back(personsApp(1));
  }
  ~TreeDaemon() override {
    // This body runs before the daemon member is destroyed, so the sessions, owned through
    // unique_ptr, end while the rest of the daemon still exists. The workspaces, which refer to
    // sessions by number, go first.
    daemon.workspaceTable.workspaces.clear();
    daemon.sessionTable.sessions.clear();
  }

  // The person's own app, attached as owner.
  static Client personsApp(uint32_t id) {
    Client client;
    client.clientId = id;
    client.isLocal = 1;
    client.greeted = true;
    client.peerExecutablePath = "/usr/bin/talvenrik-host";
    client.peerBinary = kTreeAppBinary;
    client.peerBinaryKnown = true;
    client.attachment = std::make_unique<Attachment>(AttachmentSettings{}, HostDescription{}, AttachmentHooks{}, id);
    // Set by hand, because no greeting is exchanged in these tests and the client has to count as
    // attached from the start.
    client.attachment->state = AttachmentState::Attached;
    client.attachment->role = static_cast<uint8_t>(AttachmentRole::Owner);
    return client;
  }

  // A session with a real shell and the workspace it opens.
  Session& liveSession() {
    // The empty program leaves the session to the shell set in the constructor. The split test
    // relies on the width of 80 given here.
    Session* session = daemon.createSession(80, 24, 0, 0, 0, {}, {});
    EXPECT_NE(session, nullptr);
    (void)daemon.workspaceOfSession(*session);
    return *session;
  }

  // A session without a program, listed in `workspace` for `pane`.
  Session& standIn(uint32_t id, Workspace& workspace, uint32_t pane) {
    // Sessions are held by pointer, so the reference returned stays valid when the table grows.
    // The pane must already be a leaf of the arrangement: this adds the session and the entry that
    // links it to the pane, but splits nothing.
    daemon.sessionTable.sessions.push_back(std::make_unique<Session>());
    daemon.sessionTable.sessions.back()->id = id;
    workspace.panes.push_back(WorkspacePane{pane, id});
    return *daemon.sessionTable.sessions.back();
  }

  // A workspace opened by a stand-in session on window 1, tab 1, pane 1.
  Workspace& standInWorkspace(uint32_t session = 100, uint32_t window = 1, uint32_t tab = 1, uint32_t pane = 1) {
    daemon.sessionTable.sessions.push_back(std::make_unique<Session>());
    Session& opening = *daemon.sessionTable.sessions.back();
    opening.id = session;
    opening.windowId = window;
    opening.tabId = tab;
    opening.paneId = pane;
    // The numbers have to be set before this call, since the workspace is built from them. It also
    // takes the session's own number: session 100 opens workspace:100, and session 200 opens
    // workspace:200.
    return daemon.workspaceOfSession(opening);
  }

  // Sends one request as the client in slot 0 and returns the reply, whether result or error.
  // Params that do not parse fail the test here, and the request then goes out with empty params.
  JsonValue call(std::string_view method, std::string_view params) {
    JsonRpcRequest request;
    request.method = std::string(method);
    std::optional<JsonValue> parsed = parseJson(params);
    EXPECT_TRUE(parsed.has_value()) << params;
    if (parsed) request.params = std::move(*parsed);
    // A fixed id lets the refusal test check that error replies carry the request's id back too.
    request.id = JsonValue{.kind = JsonKind::Number, .number = 9};
    request.hasId = true;
    JsonValue reply;
    (void)daemon.applyTreeOperation(reply, 0, method, request, std::nullopt);
    return reply;
  }

  // The revision a caller reads now for the workspace.
  std::string revision(const Workspace& workspace) {
    // Tests often edit the arrangement directly, with splitLeaf() or addTab(), and no operation
    // notes such a change. Setting the flag makes the refresh look at the structure again, so the
    // number read below fits the tree as it is now.
    daemon.workspaceTable.structureChanged = 1;
    daemon.refreshAttachedClients();
    // The protocol carries revisions as decimal text, because a JSON number read as a double loses
    // exact integers above 2^53.
    return std::to_string(daemon.workspaceTable.structureRecords[workspace.id].revision);
  }

  Daemon daemon;
};

// Gives 0 when the reply has no error, so comparing with 0 is how a test states that a call
// succeeded.
int32_t errorCode(const JsonValue& reply) {
  const JsonValue* error = reply.find("error");
  return error == nullptr ? 0 : static_cast<int32_t>(error->find("code")->number);
}

// Gives an empty string on success, so comparing with a non-empty message also fails when the call
// was wrongly accepted.
std::string errorMessage(const JsonValue& reply) {
  const JsonValue* error = reply.find("error");
  return error == nullptr ? "" : error->getString("message", "");
}

// Folds both outcomes into one string so that a table of cases can mix them: a result as its JSON
// text, a refusal as "error: " and its message. The comparison is textual, so the order of the
// members in the result is checked as well.
std::string resultText(const JsonValue& reply) {
  const JsonValue* result = reply.find("result");
  return result == nullptr ? "error: " + errorMessage(reply) : result->toJson();
}

// Reads a file a program writes, waiting a few seconds for it.
std::string awaitFile(const std::string& path) {
  // 300 attempts 10 ms apart make about three seconds in all.
  for (int attempt = 0; attempt < 300; ++attempt) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // The file may exist while still empty or half written. The newline that ends the program's
    // output shows that the line is complete.
    if (text.str().find('\n') != std::string::npos) return text.str();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

// Each case is wrong in a way that shows which check answers first. Window 77 does not exist, yet
// with revision "0" it gets -32602 for the revision text; only with a well-formed, current
// revision does it get -32003.
TEST_F(TreeDaemon, RefusalsComeInTheirOrderAndChangeNothing) {
  Workspace& workspace = standInWorkspace();
  (void)workspace.arrangement.addWindow();
  // Read after addWindow(), so the cases that carry it fail for the window or pane they name and
  // not as stale.
  const std::string current = revision(workspace);
  const std::string noPane = "workspace.closePane";
  struct Case {
    std::string method;
    std::string params;
    int32_t code;
    std::string message;
  };
  // "0" is excluded as zero, "01" for its leading zero, and 18446744073709551616 because it is
  // 2^64, one more than a uint64 can hold. All three fail on their text, before any comparison
  // with the current revision, which would give -32002.
  const std::string badRevision = "expectedRevision must be a nonzero decimal uint64 string";
  const Case cases[] = {
      {"window.close", R"({"window":1,"expectedRevision":"0"})", -32602, badRevision},
      {"window.close", R"({"window":1,"expectedRevision":"01"})", -32602, badRevision},
      {"window.close", R"({"window":1,"expectedRevision":"18446744073709551616"})", -32602, badRevision},
      // The revision is checked before the object is looked for.
      {"window.close", R"({"window":77,"expectedRevision":"0"})", -32602, badRevision},
      {"window.close", R"({"window":1,"expectedRevision":"999"})", -32002,
       "the target's structure changed; refresh and confirm the current target before changing it"},
      {"window.close", R"({"window":77,"expectedRevision":")" + current + "\"}", -32003, "this host holds no window:77"},
      {noPane, R"({"pane":999999})", -32003, "this host holds no pane:999999"},
      {"label.set", R"({"object":"client:1","label":"x"})", -32602,
       "label.set: object names a workspace, a window, a tab, a pane or a session as kind:number, for example tab:7"},
      {"label.set", R"({"object":"pane:424242","label":"x"})", -32003, "this host holds no pane:424242"},
      {"workspace.addWindow", R"({"window":2,"pane":1,"expectedRevision":")" + current + "\"}", -32602,
       "the source pane does not belong to the named window"},
      // The parameter schema is checked first of all.
      {"window.close", R"({"window":77})", -32602, ""},
  };
  for (const Case& c : cases) {
    const JsonValue reply = call(c.method, c.params);
    EXPECT_EQ(errorCode(reply), c.code) << c.method << " " << c.params;
    // An empty message marks a case where the code alone is fixed, here the schema's refusal.
    if (!c.message.empty()) {
      EXPECT_EQ(errorMessage(reply), c.message) << c.method << " " << c.params;
    }
    EXPECT_EQ(reply.find("id")->number, 9);
  }
  // The two windows are the opening one and the one added above. With no closing mark and nothing
  // queued to settle, a later pass has nothing to carry out from these refusals.
  EXPECT_EQ(workspace.arrangement.windowCount(), 2);
  EXPECT_EQ(workspace.closing, 0);
  EXPECT_TRUE(daemon.workspaceTable.workspacesToSettle.empty());
}

TEST_F(TreeDaemon, AnAgentNeedsAnApprovalAndAStaleRevisionIsRefused) {
  Workspace& workspace = standInWorkspace();
  // Puts pane 2 beside pane 1. splitLeaf() gives a negative number when it fails, hence the
  // comparison with zero.
  ASSERT_TRUE(workspace.arrangement.windows[0].shownTab().tree.splitLeaf(2, 1, kAxisSideBySide, true, false, 0.5f) >= 0);
  // With no token required, the refusal below comes from the approval rule and not from a missing
  // token.
  daemon.tokenState.requireToken = false;
  Client agent = personsApp(2);
  agent.agentText = "helper";
  // Inserted at the front because call() speaks for slot 0. Erasing it afterwards puts the
  // person's app back in that slot for the rest of the test.
  daemon.clientTable.clients.insert(daemon.clientTable.clients.begin(), std::move(agent));
  EXPECT_EQ(errorMessage(call("window.activate", R"({"window":1})")),
            "an agent's tree change requires an attached person's approval of this exact operation");
  daemon.clientTable.clients.erase(daemon.clientTable.clients.begin());

  const std::string before = revision(workspace);
  const std::string zoom = R"({"pane":1,"state":"zoomed","expectedRevision":")";
  EXPECT_EQ(resultText(call("pane.zoom", zoom + before + "\"}")), R"({"pane":"pane:1","state":"zoomed"})");
  EXPECT_EQ(workspace.arrangement.zoomedPane(1), 1u);
  // The zoom changed the structure: the revision read before it is stale.
  EXPECT_EQ(errorCode(call("pane.zoom", R"({"pane":1,"state":"unzoomed","expectedRevision":")" + before + "\"}")),
            -32002);
  // Pane 1 is still zoomed, so the stale request was refused before it was applied. No revision()
  // call lies between the zoom and that request: the guard takes account of the change without the
  // test's help.
  EXPECT_EQ(workspace.arrangement.zoomedPane(1), 1u);
  const std::string after = revision(workspace);
  EXPECT_NE(after, before);
  // A state already in force changes nothing and succeeds.
  EXPECT_EQ(resultText(call("pane.zoom", zoom + after + "\"}")), R"({"pane":"pane:1","state":"zoomed"})");
  EXPECT_EQ(workspace.arrangement.zoomedPane(1), 1u);
}

TEST_F(TreeDaemon, ATokenWithoutNewCreatesNothingWhateverItNames) {
  (void)standInWorkspace();
  Client& client = daemon.clientTable.clients[0];
  client.peerBinaryKnown = false;  // another program of the person's
  client.hasToken = true;
  client.tokenFingerprint = "f00d";
  client.tokenScopes = kScopeObserve | kScopeDrive;
  // Window 77 does not exist, yet the first call gets this message and not "this host holds no
  // window:77". The token's scope is checked before the target is looked for, so such a token
  // cannot learn from the reply which objects exist.
  const std::string refused = "the requesting token does not permit creating a session";
  EXPECT_EQ(errorMessage(call("workspace.addTab", R"({"window":77})")), refused);
  EXPECT_EQ(errorMessage(call("workspace.split", R"({"pane":1,"orientation":"vertical","ratio":0.5})")), refused);
  // A token acting for a person changes nothing of a workspace it is not
  // attached to.
  client.actsForPerson = true;
  EXPECT_EQ(errorMessage(call("window.activate", R"({"window":1})")),
            "window.activate: a person on another machine changes only the workspace their connection is attached "
            "to, and this one is attached to none, not workspace:100");
  // The same request now succeeds; the binding to workspace 100 is all that changed.
  client.boundWorkspace = 100;
  EXPECT_EQ(resultText(call("window.activate", R"({"window":1})")), R"({"window":"window:1"})");
  // Still the one tab from the start, so the refused addTab and split left nothing behind.
  EXPECT_EQ(daemon.workspaceTable.workspaces[0]->arrangement.tabCount(1), 1);
}

TEST_F(TreeDaemon, NamingAndNavigating) {
  Workspace& workspace = standInWorkspace();
  // A record kept for a workspace that is not open. The last case below shows that its name is
  // taken all the same.
  daemon.workspaceTable.keptRecords.push_back(KeptWorkspaceRecord{55, {}});
  daemon.workspaceTable.keptRecords.back().record.name = "kept";
  // addTab() also shows the new tab, so shownTab() below is this tab and pane 50 is split off
  // there, not beside pane 1 in tab 1.
  const uint32_t secondTab = workspace.arrangement.addTab(1);
  const std::string tab2 = std::to_string(secondTab);
  LayoutTree& shown = workspace.arrangement.windows[0].shownTab().tree;
  const std::string shownPane = std::to_string(shown.focusedPane());
  ASSERT_GE(shown.splitLeaf(50, shown.focusedPane(), kAxisSideBySide, true, false, 0.5f), 0);
  struct Case {
    std::string method;
    std::string params;
    std::string result;
  };
  // The cases run in order on one workspace and build on each other. Activating the new tab is
  // what makes pane.focus on pane 1 fail, since pane 1 lies in tab 1. In tags.set, "A" is dropped
  // as a repeat of "a": tags are compared without regard to case and the first spelling stays.
  const Case cases[] = {
      {"workspace.rename", R"({"workspace":100,"name":"build"})", R"({"workspace":"workspace:100","name":"build"})"},
      {"tab.rename", R"({"tab":1,"name":"logs"})", R"({"tab":"tab:1","name":"logs"})"},
      {"label.set", R"({"object":"pane:1","label":"left"})", R"({"object":"pane:1","label":"left"})"},
      {"tags.set", R"({"object":"session:100","tags":["a","A","b"]})", R"({"object":"session:100","tags":["a","b"]})"},
      {"tab.activate", R"({"tab":)" + tab2 + "}", R"({"tab":"tab:)" + tab2 + R"(","window":"window:1"})"},
      {"pane.focus", R"({"pane":)" + shownPane + "}", R"({"pane":"pane:)" + shownPane + R"(","window":"window:1"})"},
      {"pane.focus", R"({"pane":1})", "error: the pane is not in its window's active tab"},
      {"window.activate", R"({"window":1})", R"({"window":"window:1"})"},
      {"workspace.rename", R"({"workspace":100,"name":"kept"})", R"(error: another workspace of this host is named "kept")"},
  };
  for (const Case& c : cases) EXPECT_EQ(resultText(call(c.method, c.params)), c.result) << c.method << c.params;
  // The later rename to "kept" was refused, so the name from the first case stands.
  EXPECT_EQ(workspace.name, "build");
  EXPECT_EQ(workspace.arrangement.windows[0].tabs[0].name, "logs");
  EXPECT_EQ(daemon.workspaceTable.labelRegistry.find(ObjectKind::Pane, 1), "left");

  const std::string revised = revision(workspace);
  // The request names the pane its caller saw focused as well as the revision. Both must still
  // hold: the second call below has a fresh revision and still gets -32002, because focus has
  // moved on to pane 50.
  const std::string moveFocus = R"({"window":1,"pane":)" + shownPane + R"(,"direction":"right","expectedRevision":")";
  EXPECT_EQ(resultText(call("window.moveFocus", moveFocus + revised + "\"}")),
            R"({"window":"window:1","fromPane":"pane:)" + shownPane + R"(","pane":"pane:50","direction":"right"})");
  // The pane observed is no longer the focused one.
  EXPECT_EQ(errorCode(call("window.moveFocus", moveFocus + revision(workspace) + "\"}")), -32002);
  // Pane 50 is the right-hand pane and now has the focus, so both guards pass and the move fails
  // for want of a neighbour.
  const std::string fromRight = R"({"window":1,"pane":50,"direction":"right","expectedRevision":")";
  EXPECT_EQ(resultText(call("window.moveFocus", fromRight + revision(workspace) + "\"}")),
            "error: there is no pane in that direction");
}

TEST_F(TreeDaemon, TabMoveTakesTheFurthestPlaceAndNoFurther) {
  Workspace& workspace = standInWorkspace();
  Arrangement& arrangement = workspace.arrangement;
  const uint32_t second = arrangement.addTab(1);
  (void)arrangement.addTab(1);
  const uint32_t other = arrangement.addWindow();
  (void)arrangement.addTab(other);
  (void)arrangement.addTab(other);
  // Its numbers start at 900 so that they do not collide with those the first workspace has handed
  // out.
  Workspace& elsewhere = standInWorkspace(200, 900, 901, 902);
  const std::string tab = std::to_string(second);
  const std::string otherText = std::to_string(other);
  struct Case {
    std::string params;
    std::string result;
  };
  // The furthest index depends on whether the tab is already in the window. In window 1 it is one
  // of the 3 tabs and leaves its place first, so the last index is 2. In the other window, also
  // with 3 tabs, it comes in as a fourth, so 3 is allowed and 4 is not.
  const Case cases[] = {
      {R"({"tab":)" + tab + R"(,"window":1,"index":3})",
       "error: window:1 holds 3 tabs, so the furthest place tab:" + tab + " can take there is 2"},
      {R"({"tab":)" + tab + R"(,"window":1,"index":2})", R"({"tab":"tab:)" + tab + R"(","window":"window:1","index":2})"},
      {R"({"tab":)" + tab + R"(,"window":900,"index":0})", "error: a tab moves among the windows of its own workspace: tab:" +
                                                               tab + " is in workspace:100 and window:900 in workspace:200"},
      {R"({"tab":)" + tab + R"(,"window":4000,"index":0})", "error: this host holds no window:4000"},
      {R"({"tab":)" + tab + R"(,"window":)" + otherText + R"(,"index":4})",
       "error: window:" + otherText + " holds 3 tabs, so the furthest place tab:" + tab + " can take there is 3"},
      {R"({"tab":)" + tab + R"(,"window":)" + otherText + R"(,"index":3})",
       R"({"tab":"tab:)" + tab + R"(","window":"window:)" + otherText + R"(","index":3})"},
  };
  for (const Case& c : cases) EXPECT_EQ(resultText(call("tab.move", c.params)), c.result) << c.params;
  // One tab went across: 3 and 3 became 2 and 4, and the moved tab sits at the last index, 3.
  EXPECT_EQ(arrangement.tabCount(1), 2);
  EXPECT_EQ(arrangement.tabCount(other), 4);
  EXPECT_EQ(arrangement.windows[1].tabs[3].tabID, second);
  EXPECT_EQ(elsewhere.arrangement.tabCount(900), 1);
}

TEST_F(TreeDaemon, TheSixtyFifthSessionIsRefusedBeforeTheTemplateIsLookedFor) {
  Workspace& workspace = standInWorkspace();
  // Pane 1's session is gone from the table, yet the limit answers first.
  workspace.panes[0].sessionID = 4242;
  struct Case {
    std::string method;
    std::string params;
  };
  // Taken before the sessions are cleared; the addWindow case needs a well-formed revision to get
  // past the first checks.
  const std::string current = revision(workspace);
  const Case cases[] = {
      {"workspace.split", R"({"pane":1,"orientation":"vertical","ratio":0.5})"},
      {"workspace.addTab", R"({"window":1})"},
      {"workspace.addWindow", R"({"window":1,"pane":1,"expectedRevision":")" + current + "\"}"},
  };
  // The sessions running and those still starting fill the 64 places
  // together.
  const struct {
    uint32_t held;
    uint32_t starting;
  } fills[] = {{62, 2}, {1, 63}, {0, 64}, {64, 0}};
  for (const auto& fill : fills) {
    // This removes the workspace's opening session too, but the workspace itself stays in its
    // table, so the requests still find their window and pane.
    daemon.sessionTable.sessions.clear();
    for (uint32_t id = 1; daemon.sessionTable.sessions.size() < fill.held; ++id) {
      daemon.sessionTable.sessions.push_back(std::make_unique<Session>());
      // The numbers run from 1001 to at most 1064, so none of these sessions can be mistaken for
      // 4242, the missing session that pane 1 names.
      daemon.sessionTable.sessions.back()->id = 1000 + id;
    }
    daemon.sessionTable.pendingStartCount = fill.starting;
    for (const Case& c : cases) {
      const JsonValue reply = call(c.method, c.params);
      // Compares the whole error object, its data included, since a caller can tell a full host
      // from other refusals by kind and reason. If a call wrongly succeeds, the full reply appears
      // in the failure text instead.
      EXPECT_EQ(reply.find("error") != nullptr ? reply.find("error")->toJson() : reply.toJson(),
                R"({"code":-32005,"message":"the host holds its limit of 64 sessions",)"
                R"("data":{"kind":"busy","reason":"hostFull","limit":64}})")
          << c.method << " with " << fill.held << " held and " << fill.starting << " starting";
    }
    EXPECT_EQ(workspace.arrangement.tabCount(1), 1);
    EXPECT_EQ(workspace.arrangement.windowCount(), 1);
  }
  // The last fill left 64 sessions and none starting. Taking one away makes 63, so the request
  // passes the limit and reaches the next check, where pane 1's session 4242 is not found.
  daemon.sessionTable.pendingStartCount = 0;
  daemon.sessionTable.sessions.pop_back();
  EXPECT_EQ(resultText(call("workspace.addTab", R"({"window":1})")), "error: the target holds no live session");
}

// Follows one pane through its whole life: the split, who is bound to the new session, a command
// run in its shell, the close, and the pass that ends it.
TEST_F(TreeDaemon, ASplitRunsALiveShellAndItsCloseEndsItInTheNextPass) {
  Session& first = liveSession();
  Workspace& workspace = *daemon.workspaceTable.workspaces.back();
  const uint32_t firstPane = first.paneId;
  // The requester follows the whole workspace, and so does an agent.
  daemon.clientTable.clients[0].greetingFlags = 1;
  daemon.clientTable.clients[0].boundWorkspace = workspace.id;
  daemon.clientTable.clients[0].sessionBindings.push_back(first.id);
  daemon.clientTable.clients.push_back(personsApp(2));
  daemon.clientTable.clients[1].agentText = "helper";
  daemon.clientTable.clients[1].greetingFlags = 1;
  daemon.clientTable.clients[1].boundWorkspace = workspace.id;
  const JsonValue split =
      call("workspace.split", R"({"pane":)" + std::to_string(firstPane) + R"(,"orientation":"horizontal","ratio":0.3})");
  ASSERT_NE(split.find("result"), nullptr) << errorMessage(split);
  const JsonValue& result = *split.find("result");
  ASSERT_EQ(result.members.size(), 2u);
  const std::optional<ObjectIdentity> pane = parseObjectIdentity(result.getString("pane", ""));
  const std::optional<ObjectIdentity> session = parseObjectIdentity(result.getString("session", ""));
  ASSERT_TRUE(pane && session);
  EXPECT_EQ(pane->kind, ObjectKind::Pane);
  EXPECT_EQ(session->kind, ObjectKind::Session);
  // The reply gives names such as pane:N and session:N; the number part is what the daemon's own
  // lookups take.
  Session* made = daemon.findSession(static_cast<uint32_t>(session->number));
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(workspace.sessionOfPane(static_cast<uint32_t>(pane->number)), made->id);
  // A horizontal split stacks the panes, so the new one keeps the full 80 columns of the first and
  // shares only the height.
  EXPECT_EQ(made->terminal->columns, 80);
  // The pane's session is the requester's; the first was made by no client.
  EXPECT_EQ(made->creatorClientId, daemon.clientTable.clients[0].clientId);
  EXPECT_EQ(first.creatorClientId, 0u);
  // Following the workspace brings the new session into the requester's bindings, after the one
  // already there.
  EXPECT_EQ(daemon.clientTable.clients[0].sessionBindings, (std::vector<uint32_t>{first.id, made->id}));
  // The agent followed the same workspace, but the split disconnects it instead of extending its
  // view to the new session.
  EXPECT_TRUE(daemon.clientTable.clients[1].disconnected);
  EXPECT_FALSE(daemon.clientTable.clients[0].disconnected);
  const LayoutTree& tree = workspace.arrangement.windows[0].shownTab().tree;
  EXPECT_EQ(tree.leafCount, 2);
  // "horizontal" in the request describes the dividing line, not the row of panes: the result is
  // one pane above the other.
  EXPECT_EQ(tree.nodes[tree.root].axis, kAxisStacked);
  EXPECT_FLOAT_EQ(tree.nodes[tree.root].ratio, 0.3f);

  // The new shell runs and knows its pane.
  char path[] = "/tmp/tree-split-XXXXXX";
  ::close(::mkstemp(path));
  // The newline at the end makes the shell run the line. TALVENRIK_PANE holds the pane's name in
  // the same pane:N form as the reply, so the two can be compared directly.
  const std::string line = std::string("echo id=$TALVENRIK_PANE > ") + path + "\n";
  ASSERT_GE(made->paneProcess->writeInput(reinterpret_cast<const uint8_t*>(line.data()), line.size()), 0);
  EXPECT_EQ(awaitFile(path), "id=" + result.getString("pane", "") + "\n");
  ::unlink(path);

  // sessionsEnded counts the sessions this close will end; at this point the shell has not ended
  // yet.
  const JsonValue closed = call("workspace.closePane", R"({"pane":)" + std::to_string(pane->number) + "}");
  EXPECT_EQ(resultText(closed), R"({"pane":")" + result.getString("pane", "") + R"(","sessionsEnded":1})");
  // Still running until the pass settles the workspace.
  EXPECT_NE(daemon.findSession(made->id), nullptr);
  daemon.settlePendingChanges();
  // Looked up by the number from the reply, because made points to a session that the pass has
  // destroyed.
  EXPECT_EQ(daemon.findSession(static_cast<uint32_t>(session->number)), nullptr);
  EXPECT_NE(daemon.findSession(first.id), nullptr);
  ASSERT_EQ(workspace.panes.size(), 1u);
  EXPECT_EQ(workspace.panes[0].sessionID, first.id);
  EXPECT_EQ(tree.leafCount, 1);
  EXPECT_EQ(resultText(call("workspace.closePane", R"({"pane":)" + std::to_string(pane->number) + "}")),
            "error: this host holds no " + result.getString("pane", ""));
}

// Creating a tab or pane moves focus and zoom before its session is started, so a failed start has
// to undo more than the new tab or leaf. The test first sets up a focus and a zoom that would show
// a missed step.
TEST_F(TreeDaemon, ARefusedCreationPutsTheNavigationBack) {
  Session& first = liveSession();
  Workspace& workspace = *daemon.workspaceTable.workspaces.back();
  Arrangement& arrangement = workspace.arrangement;
  const uint32_t window = first.windowId;
  LayoutTree& tree = arrangement.windows[0].shownTab().tree;
  // Pane 7000 is a leaf without a session. Focused and zoomed, it is the state that each refusal
  // below has to leave as it was.
  ASSERT_GE(tree.splitLeaf(7000, static_cast<int32_t>(first.paneId), kAxisSideBySide, true, false, 0.5f), 0);
  ASSERT_TRUE(arrangement.toggleZoom(window, 7000));
  const uint32_t tabBefore = arrangement.activeTabID(window);

  // No session number is left: the new tab's session cannot start.
  daemon.sessionTable.nextSessionId = 0;
  EXPECT_EQ(resultText(call("workspace.addTab", R"({"window":)" + std::to_string(window) + "}")),
            "error: the host could not apply this tree change; the target is full or its new session could not be "
            "created");
  // A successful addTab shows the new tab. Here the count, the shown tab, the focus and the zoom
  // must all be as they were.
  EXPECT_EQ(arrangement.tabCount(window), 1);
  EXPECT_EQ(arrangement.activeTabID(window), tabBefore);
  EXPECT_EQ(arrangement.focusedPane(window), 7000u);
  EXPECT_EQ(arrangement.zoomedPane(window), 7000u);

  const JsonValue split =
      call("workspace.split", R"({"pane":)" + std::to_string(first.paneId) + R"(,"orientation":"vertical","ratio":0.5})");
  EXPECT_EQ(errorCode(split), -32602);
  // Still two leaves: no third one for the refused split remains in the tree.
  EXPECT_EQ(tree.leafCount, 2);
  EXPECT_EQ(arrangement.focusedPane(window), 7000u);
  EXPECT_EQ(arrangement.zoomedPane(window), 7000u);

  // A pane outside the shown tab is not split, and the focus stays.
  daemon.sessionTable.nextSessionId = 500;
  // The added tab becomes the shown one, which puts the first pane in a hidden tab. Session
  // numbers are available again, so the refusal comes from the pane's place and not from the
  // earlier cause.
  const uint32_t added = arrangement.addTab(window);
  EXPECT_EQ(resultText(call("workspace.split",
                            R"({"pane":)" + std::to_string(first.paneId) + R"(,"orientation":"vertical","ratio":0.5})")),
            "error: the pane to split is not in its window's active tab");
  EXPECT_EQ(arrangement.activeTabID(window), added);
  // Just the first session: the refused split did not start a shell and leave it running.
  EXPECT_EQ(daemon.sessionTable.sessions.size(), 1u);
}

// Window 1 holds session 100, and the second window holds 101 and 102 in two panes. Closing the
// second must end those two and leave 100 alone.
TEST_F(TreeDaemon, ClosingWindowsEndsExactlyTheirSessionsInTheNextPass) {
  Workspace& workspace = standInWorkspace();
  Arrangement& arrangement = workspace.arrangement;
  const uint32_t second = arrangement.addWindow();
  const uint32_t secondPane = arrangement.focusedPane(second);
  LayoutTree& tree = arrangement.windows[1].shownTab().tree;
  ASSERT_GE(tree.splitLeaf(8000, static_cast<int32_t>(secondPane), kAxisSideBySide, true, false, 0.5f), 0);
  // The panes have to be in the tree before the sessions are tied to them, because the close
  // gathers sessions from the panes of the window it removes.
  standIn(101, workspace, secondPane);
  standIn(102, workspace, 8000);

  const std::string close = R"({"window":)" + std::to_string(second) + R"(,"expectedRevision":")";
  EXPECT_EQ(resultText(call("window.close", close + revision(workspace) + "\"}")),
            R"({"window":"window:)" + std::to_string(second) + R"(","sessionsEnded":2})");
  // All three are still in the table: the reply announces two endings, and the next pass carries
  // them out.
  EXPECT_EQ(daemon.sessionTable.sessions.size(), 3u);
  daemon.settlePendingChanges();
  ASSERT_EQ(daemon.sessionTable.sessions.size(), 1u);
  EXPECT_EQ(daemon.sessionTable.sessions[0]->id, 100u);
  EXPECT_EQ(workspace.panes.size(), 1u);

  // The last window: the workspace closes and goes in the next pass.
  EXPECT_EQ(resultText(call("window.close", R"({"window":1,"expectedRevision":")" + revision(workspace) + "\"}")),
            R"({"window":"window:1","sessionsEnded":1})");
  // The last window is not taken out of the arrangement. The workspace is marked instead, which is
  // why the count below stays at 1.
  EXPECT_EQ(workspace.closing, 1);
  EXPECT_EQ(arrangement.windowCount(), 1);
  // From the mark on, the workspace's objects no longer answer to their names, although it is
  // still in the table until the pass.
  EXPECT_EQ(errorMessage(call("window.activate", R"({"window":1})")), "this host holds no window:1");
  daemon.settlePendingChanges();
  // The pass has destroyed the workspace, so workspace and arrangement must not be used from here
  // on; the checks read the daemon's tables.
  EXPECT_TRUE(daemon.sessionTable.sessions.empty());
  EXPECT_TRUE(daemon.workspaceTable.workspaces.empty());
}

TEST_F(TreeDaemon, ClosingTheOnlyTabMarksTheWorkspaceClosing) {
  Workspace& workspace = standInWorkspace();
  EXPECT_EQ(resultText(call("workspace.closeTab", R"({"tab":1})")), R"({"tab":"tab:1","sessionsEnded":1})");
  EXPECT_EQ(workspace.closing, 1);
  // As with the last window, the tab stays in place and the closing mark does the work, so the
  // arrangement is not left without a tab before the pass.
  EXPECT_EQ(workspace.arrangement.tabCount(1), 1);
  daemon.settlePendingChanges();
  EXPECT_TRUE(daemon.workspaceTable.workspaces.empty());
  EXPECT_TRUE(daemon.sessionTable.sessions.empty());
}

TEST_F(TreeDaemon, SizingAndRearranging) {
  Workspace& workspace = standInWorkspace();
  Arrangement& arrangement = workspace.arrangement;
  LayoutTree& tree = arrangement.windows[0].shownTab().tree;
  // An empty path names the root divider. With a single pane the root is a leaf, so there is no
  // divider to size and the request is refused.
  const std::string lone = R"({"window":1,"tab":1,"path":[],"ratio":0.5,"expectedRevision":")";
  EXPECT_EQ(resultText(call("divider.setRatio", lone + revision(workspace) + "\"}")),
            "error: the exact sizing target is not in the named tab and window");
  ASSERT_GE(tree.splitLeaf(2, 1, kAxisSideBySide, true, false, 0.5f), 0);
  // The tree is now pane 1 beside a stack of panes 2 and 3, with the side-by-side divider at the
  // root.
  ASSERT_GE(tree.splitLeaf(3, 2, kAxisStacked, true, false, 0.5f), 0);
  // Kept to show below that the swap puts pane 1 into the very node that held pane 3.
  const int32_t leafOfThree = tree.leafOf(3);
  struct Case {
    std::string method;
    std::string params;
    std::string result;
  };
  // The params stop after a comma, and the loop adds the revision and the closing brace. Pane 1
  // has no stacked divider around it, only the side-by-side one at the root, so "up" finds nothing
  // to move.
  const Case cases[] = {
      {"divider.setRatio", R"({"window":1,"tab":1,"path":[],"ratio":0,)",
       R"({"path":[],"ratio":0,"window":"window:1","tab":"tab:1"})"},
      {"tab.balance", R"({"window":1,"tab":1,)", R"({"window":"window:1","tab":"tab:1"})"},
      {"pane.adjustRatio", R"({"window":1,"tab":1,"pane":1,"direction":"up","step":0.1,)",
       "error: the requested tab or divider cannot be resized in that direction"},
      {"pane.swap", R"({"window":1,"pane":1,"target":1,)",
       "error: both distinct panes must remain in the named window's active tab"},
      {"pane.swap", R"({"window":1,"pane":1,"target":3,)", R"({"window":"window:1","pane":"pane:1","target":"pane:3"})"},
      {"pane.extractTab", R"({"window":2,"pane":3,)", "error: the source no longer belongs to the named window"},
  };
  for (const Case& c : cases) {
    // The revision is read anew for each case, since the earlier ones change the structure and
    // would make a single reading stale.
    EXPECT_EQ(resultText(call(c.method, c.params + R"("expectedRevision":")" + revision(workspace) + "\"}")), c.result)
        << c.method;
    // Checked inside the loop because the next case changes the same ratio. The reply repeats the
    // requested 0, while the tree holds the smallest ratio allowed.
    if (c.method == "divider.setRatio") {
      EXPECT_FLOAT_EQ(tree.nodes[tree.root].ratio, kMinSplitRatio);
    }
    if (c.method == "tab.balance") {
      // Balancing goes by the number of panes: one of the three lies on the first side of the
      // root, so that side gets 1/3 and not 1/2.
      EXPECT_NEAR(tree.nodes[tree.root].ratio, 1.0f / 3.0f, 1e-6);
    }
  }
  // The swap exchanged the panes in their leaves and left the shape of the tree alone.
  EXPECT_EQ(arrangement.windowOfPane(1), 1u);
  EXPECT_EQ(tree.leafOf(1), leafOfThree);
}

// A deadline of 0 means that no write of the host state is due. In a transient workspace a tab's
// new name leaves it at 0, while a new name for the workspace itself sets it.
TEST_F(TreeDaemon, OnlyARenameArmsTheHostStateOfATransientWorkspace) {
  Workspace& workspace = standInWorkspace();
  workspace.transient = 1;
  // A path and enabled records are set so that a deadline still at 0 comes from the workspace
  // being transient, not from saving being off.
  daemon.stateFile.layoutsPath = "/tmp/unused.layouts";
  daemon.stateFile.recordsEnabled = true;
  EXPECT_EQ(errorCode(call("tab.rename", R"({"tab":1,"name":"x"})")), 0);
  EXPECT_EQ(daemon.stateFile.hostStateDeadline, 0u);
  EXPECT_EQ(errorCode(call("workspace.rename", R"({"workspace":100,"name":"kept"})")), 0);
  EXPECT_NE(daemon.stateFile.hostStateDeadline, 0u);
  // Back to unarmed, so that the last check shows what the tab rename does once the workspace is
  // no longer transient.
  daemon.stateFile.hostStateDeadline = 0;
  workspace.transient = 0;
  EXPECT_EQ(errorCode(call("tab.rename", R"({"tab":1,"name":"y"})")), 0);
  EXPECT_NE(daemon.stateFile.hostStateDeadline, 0u);
}

TEST_F(TreeDaemon, ATerminationReachesOnlyTheSessionItWasQueuedFor) {
  // The program sleeps for 30 seconds, so within the test a session disappears because it was
  // terminated and not because its program finished.
  std::vector<std::string> program{"/bin/sh", "-c", "sleep 30"};
  Session* kept = daemon.createSession(0, 0, 0, 0, 0, program, {});
  Session* ended = daemon.createSession(0, 0, 0, 0, 0, program, {});
  ASSERT_TRUE(kept != nullptr && ended != nullptr);
  // The numbers are copied because the pass destroys one of the sessions, after which its pointer
  // must not be read.
  const uint32_t keptId = kept->id;
  const uint32_t endedId = ended->id;
  // An entry holds the session's number and both halves of its pane identity, and all of them have
  // to match. Flipping the lowest bit in the next entry gives the right number with the wrong
  // identity, so kept must survive it.
  daemon.questionTables.queuedTerminations.push_back(
      {endedId, ended->paneState->paneIdentity.high, ended->paneState->paneIdentity.low});
  // Queued for an earlier session under the same number.
  daemon.questionTables.queuedTerminations.push_back(
      {keptId, kept->paneState->paneIdentity.high, kept->paneState->paneIdentity.low ^ 1});
  // An entry that fits neither session must be dropped quietly and not stop the pass or stay in
  // the queue.
  daemon.questionTables.queuedTerminations.push_back({0, 0, 0});
  daemon.settlePendingChanges();
  EXPECT_EQ(daemon.findSession(endedId), nullptr);
  EXPECT_NE(daemon.findSession(keptId), nullptr);
  EXPECT_TRUE(daemon.questionTables.queuedTerminations.empty());
}

// Leaves a pending reclaim with nothing behind it that would let it succeed. The pass must answer
// it with one reply, close its call and forget it.
TEST_F(TreeDaemon, AReclaimThatNoLongerHoldsIsRefusedOnce) {
  Client& client = daemon.clientTable.clients[0];
  client.attachment->openCalls.insert(7);
  client.reclaim.pending = true;
  client.reclaim.callId = 7;
  client.reclaim.requestId = JsonValue{.kind = JsonKind::Number, .number = 3};
  // The reply is seen by the growth of the client's outgoing queue, so the size is taken before
  // the pass.
  const uint64_t queued = client.attachment->queuedBytes();
  daemon.settlePendingChanges();
  EXPECT_FALSE(client.reclaim.pending);
  EXPECT_FALSE(client.attachment->openCalls.contains(7));
  EXPECT_GT(client.attachment->queuedBytes(), queued);
  // A second pass adds no bytes: pending was cleared with the first answer, so the caller is not
  // answered twice.
  const uint64_t answered = client.attachment->queuedBytes();
  daemon.settlePendingChanges();
  EXPECT_EQ(client.attachment->queuedBytes(), answered);
}

TEST(JsonNumberMember, TruncatesOnlyWhatFitsAnUnsignedNumber) {
  // Adds a second member under the same name with the value 99. The expected values below never
  // include 99, so the first member has to win, even when it is unusable and gives 0.
  const auto withMember = [](JsonValue member) {
    JsonValue object;
    object.kind = JsonKind::Object;
    object.members.push_back(JsonMember{"index", std::move(member)});
    object.members.push_back(JsonMember{"index", JsonValue{.kind = JsonKind::Number, .number = 99}});
    return object;
  };
  const auto number = [](double value) { return JsonValue{.kind = JsonKind::Number, .number = value}; };
  struct Case {
    const char* name;
    JsonValue member;
    uint64_t expected;
  };
  // Converting a double outside the target's range to an unsigned integer is undefined in C++, so
  // such values have to be caught first and give 0. Doubles just below 2^64 are 2048 apart, which
  // makes 18446744073709549568 the largest that still fits. NaN fails every ordered comparison, so
  // a check for too small or too large alone would let it through.
  const Case cases[] = {
      {"3.9", number(3.9), 3},
      {"0", number(0), 0},
      {"-1", number(-1), 0},
      {"-0.5", number(-0.5), 0},
      {"2^64", number(18446744073709551616.0), 0},
      {"largest below 2^64", number(18446744073709549568.0), 18446744073709549568ull},
      {"infinity", number(std::numeric_limits<double>::infinity()), 0},
      {"NaN", number(std::numeric_limits<double>::quiet_NaN()), 0},
      {"string", JsonValue{.kind = JsonKind::String, .string = "7"}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(jsonNumberMember(withMember(c.member), "index"), c.expected) << c.name;
  // Names are matched with their case, and a value that is not an object has no members; both give
  // 0.
  EXPECT_EQ(jsonNumberMember(withMember(number(1)), "Index"), 0u);
  EXPECT_EQ(jsonNumberMember(number(5), "index"), 0u);
}

}  // namespace
}  // namespace talvenrik
