// workspace.share on a daemon in memory: the person's app attached live,
// adopted stand-in sessions each in the workspace it was adopted into.

#include <fcntl.h>

#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "core/base64.h"
#include "daemon/daemon.h"
#include "daemon/sessions/session.h"

namespace talvenrik {
namespace {

// Sends workspace.share requests to a daemon whose sessions, workspaces and client are put in
// place by hand. The arrangement is encoded byte by byte, wrapped into JSON parameters and passed
// to shareWindow, and the reply is flattened to one string so that successes and refusals compare
// alike. Session n owns window 10n, tab 10n+1 and pane 10n+2. The client is attached to session 1,
// so a plan has to include that session to be accepted.
constexpr BinaryIdentity kSharingAppBinary{31, 32};
// Requests carry this number as text: "7" matches the daemon and "8" stands for a stale instance.
constexpr uint64_t kSharingInstance = 7;

// An arrangement record of one window and one tab, its layout a split of
// `leaves` leaves side by side (1 or 2).
std::string arrangementOf(std::string_view name, int leaves) {
  std::vector<uint8_t> bytes;
  // Writes the lowest byte first, so 258 becomes 2, 1, 0, 0.
  const auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  // The length goes in front of the bytes: "tab" takes 3, 0, 0, 0 and then its three letters, and
  // an empty text is four zero bytes.
  const auto text = [&](std::string_view t) {
    u32(static_cast<uint32_t>(t.size()));
    bytes.insert(bytes.end(), t.begin(), t.end());
  };
  // A leaf is its two leading bytes and three empty texts, 14 bytes in all.
  const auto leaf = [&] {
    bytes.push_back(1);
    bytes.push_back(0);
    text("");
    text("");
    text("");
  };
  bytes.push_back(3);
  text(name);
  u32(0);
  u32(1);
  u32(0);
  u32(0);
  u32(1);
  text("tab");
  u32(0);
  // A node starts with 0 for a split and 1 for a leaf. The split comes before its children, so its
  // first leaf is written inside this block and its second by the call after it. With one leaf
  // that later call writes the root itself.
  if (leaves == 2) {
    bytes.push_back(0);
    bytes.push_back(0);
    // The ratio travels as the bit pattern of a double, lowest byte first: 0.5 is six zero bytes,
    // then 0xE0 and 0x3F.
    const uint64_t ratio = std::bit_cast<uint64_t>(0.5);
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(ratio >> (8 * i)));
    leaf();
  }
  leaf();
  return *base64Text(bytes);
}

// Pastes the session list in as raw JSON, such as [2,1], and puts the instance and arrangement
// between quotes without escaping, so neither may contain a quote or a backslash.
std::string shareParams(std::string_view instance, uint32_t workspace, std::string_view arrangement,
                        std::string_view sessions) {
  return "{\"daemonInstanceID\":\"" + std::string(instance) + "\",\"workspace\":" + std::to_string(workspace) +
         ",\"arrangement\":\"" + std::string(arrangement) + "\",\"sessions\":" + std::string(sessions) + "}";
}

struct SharingDaemon : testing::Test {
  SharingDaemon() {
    daemon.hostFacts.instanceId = kSharingInstance;
    daemon.clientTable.trustedAppBinaries.push_back(kSharingAppBinary);
    // The workspaces are opened in session order, so index 2 of the workspace table belongs to
    // session 3.
    for (uint32_t id = 1; id <= 3; ++id) adoptedSession(id);
    Client person;
    person.clientId = 1;
    person.isLocal = 1;
    person.greeted = true;
    // Gives the client a real descriptor to own and close, with nobody at the other end.
    person.connection = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    person.peerExecutablePath = "/usr/bin/talvenrik-host";
    person.peerBinary = kSharingAppBinary;
    person.peerBinaryKnown = true;
    // Ties the publisher to session 1, which is why a plan of sessions 2 and 3 is refused.
    person.boundSession = 1;
    person.attachment = std::make_unique<Attachment>(AttachmentSettings{}, HostDescription{}, AttachmentHooks{}, 1);
    person.attachment->state = AttachmentState::Attached;
    person.attachment->role = static_cast<uint8_t>(AttachmentRole::Owner);
    // The record takes the attachment's connection serial, so the attachment has to exist first.
    AttachmentRecord* record = daemon.attachmentBook.attachmentTable.createRecord(
        U128{1, 1}, 0, "uid:1", {1, 0}, person.attachment->connectionSerial, 0, true);
    EXPECT_NE(record, nullptr);
    person.attachment->attachmentRecord = record;
    daemon.clientTable.clients.push_back(std::move(person));
  }
  ~SharingDaemon() override {
    daemon.workspaceTable.workspaces.clear();
    daemon.sessionTable.sessions.clear();
  }

  // A session the app handed over, alone in the workspace it opened.
  void adoptedSession(uint32_t id) {
    daemon.sessionTable.sessions.push_back(std::make_unique<Session>());
    // The table holds sessions by pointer, so this reference stays good when the table grows.
    Session& session = *daemon.sessionTable.sessions.back();
    session.id = id;
    session.windowId = 10 * id;
    session.tabId = 10 * id + 1;
    session.paneId = 10 * id + 2;
    session.adopted = 1;
    // The three numbers were written by hand, so the allocator has to be moved past them.
    // Otherwise a number it hands out later could match one in use, such as window 30, tab 31 or
    // pane 32 of session 3.
    daemon.workspaceTable.idAllocator->raisePast(ObjectKind::Window, session.windowId);
    daemon.workspaceTable.idAllocator->raisePast(ObjectKind::Tab, session.tabId);
    daemon.workspaceTable.idAllocator->raisePast(ObjectKind::Pane, session.paneId);
    Workspace& workspace = daemon.workspaceOfSession(session);
    workspace.name = "adopted " + std::to_string(id);
  }

  // Text that does not parse fails the test, yet the request still goes out with default
  // parameters. The call's return value is dropped because the tests judge the reply alone.
  JsonValue share(const std::string& params) {
    JsonRpcRequest request;
    request.method = "workspace.share";
    std::optional<JsonValue> parsed = parseJson(params);
    EXPECT_TRUE(parsed) << params;
    if (parsed) request.params = std::move(*parsed);
    request.id = JsonValue{.kind = JsonKind::Number, .number = 5};
    request.hasId = true;
    JsonValue reply;
    (void)daemon.shareWindow(reply, daemon.clientTable.clients[0], request);
    return reply;
  }

  // Gives the result as JSON, or the error as code and message, such as "-32002 The host changed.
  // ...". The cast to int matters: the code is held as a floating number, and to_string would
  // otherwise append decimals. A reply without a result must carry an error.
  static std::string outcome(const JsonValue& reply) {
    if (const JsonValue* result = reply.find("result")) return result->toJson();
    const JsonValue* error = reply.find("error");
    return std::to_string(static_cast<int>(error->find("code")->number)) + " " + error->getString("message", "");
  }

  Daemon daemon;
};

TEST_F(SharingDaemon, ANewWorkspaceGathersTheWindowUnderTheFirstSessionsNumber) {
  const std::string params = shareParams("7", 0, arrangementOf("pair", 2), "[2,1]");
  EXPECT_EQ(outcome(share(params)), R"({"workspace":2})");
  // The two adoption workspaces are gone; the third session keeps its own.
  ASSERT_EQ(daemon.workspaceTable.workspaces.size(), 2u);
  const Workspace& shared = *daemon.workspaceTable.workspaces.back();
  EXPECT_EQ(shared.id, 2u);
  EXPECT_EQ(shared.name, "pair");
  ASSERT_EQ(shared.panes.size(), 2u);
  // The panes follow the order of the session list, [2,1], and its first entry also gave the
  // workspace its number.
  EXPECT_EQ(shared.panes[0].sessionID, 2u);
  EXPECT_EQ(shared.panes[1].sessionID, 1u);
  for (const uint32_t id : {1u, 2u}) {
    const Session& session = *daemon.findSession(id);
    // A session that was not shared has an empty digest, which is what the refusal test looks for.
    EXPECT_EQ(session.shareDigest.size(), 64u);
    EXPECT_EQ(session.sharedWorkspaceName, "pair");
    EXPECT_NE(shared.arrangement.windowOfPane(session.paneId), 0u);
  }
  // The client was attached to session 1, and its binding follows that session into workspace 2.
  EXPECT_EQ(daemon.clientTable.clients[0].boundWorkspace, 2u);

  // The same call again answers the same workspace and changes nothing.
  EXPECT_EQ(outcome(share(params)), R"({"workspace":2})");
  EXPECT_EQ(daemon.workspaceTable.workspaces.size(), 2u);
  EXPECT_EQ(daemon.workspaceTable.workspaces.back()->panes.size(), 2u);
  // Any other parameter, and the shared terminals stay where they are.
  const char* changed[] = {"[1,2]", "[2,1,3]"};
  EXPECT_EQ(outcome(share(shareParams("7", 0, arrangementOf("pair", 2), changed[0]))),
            "-32002 A terminal already belongs to a shared workspace. Open that workspace instead.");
  // The sessions and their order are the same here; the arrangement's name alone makes it another
  // request.
  EXPECT_EQ(outcome(share(shareParams("7", 0, arrangementOf("other", 2), "[2,1]"))),
            "-32002 A terminal already belongs to a shared workspace. Open that workspace instead.");
  EXPECT_EQ(daemon.workspaceTable.workspaces.size(), 2u);
}

TEST_F(SharingDaemon, ASelectedWorkspaceTakesTheWindowBesideItsOwn) {
  // This is session 3's workspace, which the plan [1,2] does not touch.
  const uint32_t selected = daemon.workspaceTable.workspaces[2]->id;
  EXPECT_EQ(outcome(share(shareParams("7", selected, arrangementOf("win", 2), "[1,2]"))),
            "{\"workspace\":" + std::to_string(selected) + "}");
  ASSERT_EQ(daemon.workspaceTable.workspaces.size(), 1u);
  EXPECT_EQ(daemon.workspaceTable.workspaces[0]->arrangement.windowCount(), 2);
  // One pane of its own and two that arrived. The workspaces that sessions 1 and 2 had are gone,
  // which leaves one of three.
  EXPECT_EQ(daemon.workspaceTable.workspaces[0]->panes.size(), 3u);
}

TEST_F(SharingDaemon, RefusalsChangeNothing) {
  // Session 3 is not adopted from here on, so the plan [2,3] breaks two rules. The expected answer
  // names the missing publisher, which fixes that check as the earlier one.
  daemon.findSession(3)->adopted = 0;
  struct Case {
    const char* name;
    std::string params;
    std::string outcome;
  };
  const std::string two = arrangementOf("w", 2);
  const Case cases[] = {
      {"a stale instance", shareParams("8", 0, two, "[1,2]"),
       "-32002 The host changed. Refresh before sharing this window."},
      {"a plan of three sessions for two panes", shareParams("7", 0, two, "[1,2,3]"),
       "-32602 The arrangement must contain exactly one distinct adopted session per pane."},
      {"a window the publisher is not in", shareParams("7", 0, two, "[2,3]"),
       "-32002 The publishing connection must be attached to this shared window."},
      {"a session that is not adopted", shareParams("7", 0, two, "[1,3]"),
       "-32003 An adopted terminal ended before the window could be shared."},
      {"a session not held", shareParams("7", 0, two, "[1,9]"),
       "-32003 An adopted terminal ended before the window could be shared."},
      {"a selected workspace that is gone", shareParams("7", 99, two, "[1,2]"),
       "-32003 The selected workspace is no longer running. Choose another workspace."},
  };
  // The cases share one daemon, so a refusal that changed something could also upset the cases
  // after it.
  for (const Case& c : cases) EXPECT_EQ(outcome(share(c.params)), c.outcome) << c.name;
  EXPECT_EQ(daemon.workspaceTable.workspaces.size(), 3u);
  EXPECT_TRUE(daemon.findSession(1)->shareDigest.empty());

  daemon.findSession(2)->exited = 1;
  EXPECT_EQ(outcome(share(shareParams("7", 0, two, "[1,2]"))),
            "-32003 An adopted terminal ended before the window could be shared.");
  // Only the person's own app may share: not another program, not a token.
  daemon.clientTable.clients[0].peerBinaryKnown = false;
  // Session 2 is still marked as exited, yet the answer names the trust rule, so that rule has to
  // be checked before the sessions are.
  EXPECT_EQ(outcome(share(shareParams("7", 0, two, "[1,2]"))),
            "-32002 Only a trusted local person can share an adopted window.");
}

}  // namespace
}  // namespace talvenrik
