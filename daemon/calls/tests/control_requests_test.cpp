// Calls of attached clients served by the client step: each case queues Call
// texts on a client's attachment, runs the step and reads the kind-14 replies
// the client would receive.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "daemon/daemon.h"
#include "daemon/sessions/session.h"
#include "protocol/frames/frame.h"
#include "rpc/operation_catalogue.h"

namespace talvenrik {
namespace {

// The constructor registers this identity as trusted, and attach gives it to the Person caller
// alone. The agent and the viewer get {33, 44}, so for the daemon they run a different program
// although their executable path is the same.
constexpr BinaryIdentity kPersonsApp{11, 22};

// Who is calling: the person's own app, another local program (an agent),
// or a viewer.
enum class Caller { Person, Agent, Viewer };

// The fixture runs a whole daemon in memory, without sockets or a real handshake. A case builds
// clients with attach, which returns an index into the client table, binds sessions to them where
// pane calls need one, and then hands texts to serve or serveOne. Cases that need more reach into
// the daemon's tables directly, both to set up a state and to check what a call changed.
class ControlRequests : public testing::Test {
 protected:
  ControlRequests() {
    daemon.clientTable.trustedAppBinaries.push_back(kPersonsApp);
    // With tokens required, a local program without one would carry no scopes at all, as
    // CallerStandingFollowsPlaceAndToken shows (0x00 instead of 0x1f), and the agent cases would
    // be refused for their scope rather than for what they test.
    daemon.tokenState.requireToken = false;
    // Calls that pin the daemon pass this number as the string "7" in daemonInstance. Changing it
    // here breaks those cases.
    daemon.hostFacts.instanceId = 7;
  }
  // The attachments let go of their panes before the sessions go.
  ~ControlRequests() override {
    daemon.clientTable.clients.clear();
    daemon.sessionTable.sessions.clear();
  }

  // Adds a client as it stands after greeting and attaching, and returns its index. The index
  // holds as long as no client is removed. A pointer or reference to the client is best taken
  // again after another attach, since the table grows.
  std::size_t attach(Caller caller) {
    Client client;
    // The counter moves on with each client, and the record and client identities below are
    // derived from the id, so two clients of one case differ in all three.
    client.clientId = daemon.clientTable.nextConnectionId++;
    client.isLocal = 1;
    client.greeted = true;
    client.peerPid = ::getpid();
    client.peerExecutablePath = "/usr/bin/talvenrik-app";
    client.peerBinaryKnown = true;
    // The binary, not the path, is what sets the person's app apart here. The viewer is therefore
    // a client with a foreign binary that does not name itself, and the agent is one that does.
    client.peerBinary = caller == Caller::Person ? kPersonsApp : BinaryIdentity{33, 44};
    if (caller == Caller::Agent) client.agentText = "a script";
    client.attachment = std::make_unique<Attachment>(AttachmentSettings{}, HostDescription{}, AttachmentHooks{},
                                                     client.clientId);
    Attachment& attachment = *client.attachment;
    // Setting the state directly skips the question to a person. In AwaitingConsent the calls
    // would stay queued and each case would read no replies.
    attachment.state = AttachmentState::Attached;
    attachment.role = static_cast<uint8_t>(caller == Caller::Person  ? ClientRole::Owner
                                           : caller == Caller::Agent ? ClientRole::Agent
                                                                     : ClientRole::Viewer);
    // The attachment keeps a bare pointer to its record. Holding each record through a unique_ptr
    // keeps its address fixed while the vector grows with further clients.
    records.push_back(std::make_unique<AttachmentRecord>());
    records.back()->identity = {client.clientId, 0x4242};
    attachment.attachmentRecord = records.back().get();
    attachment.clientIdentity = {client.clientId, 0x5151};
    daemon.clientTable.clients.push_back(std::move(client));
    return daemon.clientTable.clients.size() - 1;
  }

  // Every call reply the client has been sent so far, in order.
  std::vector<std::string> replies(std::size_t index) {
    // Walks the client's output buffer frame by frame and picks out the call replies; other frames
    // are skipped. Since the buffer is cleared at the end, a second call returns only what was
    // written after the first.
    std::vector<std::string> texts;
    const std::vector<uint8_t>& out = daemon.clientTable.clients[index].outBuffer;
    uint64_t at = 0;
    while (at < out.size()) {
      FrameHeader header;
      HeaderFault fault = HeaderFault::None;
      // An incomplete or faulty header ends the walk, because without its length the next frame
      // cannot be found. Whatever follows is dropped with the buffer, so a damaged stream shows up
      // as missing replies.
      if (parseFrameHeader(out.data() + at, out.size() - at, header, fault) != HeaderResult::Complete) break;
      const uint8_t* payload = out.data() + at + header.headerSize;
      // The length is tested before payload[0] is read, so an empty payload is not read past its
      // end. The leading 0 byte is not part of the JSON: a payload of 21 bytes yields a text of
      // 20.
      if (header.kind == kind(FrameKind::CallReply) && header.payloadLength > 0 && payload[0] == 0) {
        texts.emplace_back(reinterpret_cast<const char*>(payload) + 1, header.payloadLength - 1);
      }
      at += header.headerSize + header.payloadLength;
    }
    daemon.clientTable.clients[index].outBuffer.clear();
    return texts;
  }

  // Runs one client step over the calls and returns their replies.
  std::vector<std::string> serve(std::size_t index, const std::vector<std::string>& calls) {
    // The texts are all handed to the attachment before the step runs, so they compete for the
    // same room and are answered in one pass. An empty list just runs the step over what is
    // already waiting.
    for (const std::string& text : calls) daemon.clientTable.clients[index].attachment->handleCall(text);
    daemon.serviceClient(index, 1000);
    return replies(index);
  }

  std::string serveOne(std::size_t index, const std::string& call) {
    // EXPECT is used because GoogleTest's ASSERT macros return without a value and so need a void
    // function. With no reply the caller gets an empty string, which fails its own comparison
    // instead of reading texts[0] out of bounds.
    const std::vector<std::string> texts = serve(index, {call});
    EXPECT_EQ(texts.size(), 1u) << call;
    return texts.empty() ? std::string() : texts[0];
  }

  // A session with a terminal, shown in a pane of its own workspace and
  // bound to the client; the binding's pane handle.
  uint32_t bindSession(std::size_t index, uint32_t sessionId, bool withTerminal = true) {
    // Handles count up from 1 per attachment in the order of binding, which the cases rely on when
    // they write "pane":1 into a call.
    auto session = std::make_unique<Session>();
    session->id = sessionId;
    // Without a terminal the session is still held and its pane still bound, but there is nothing
    // for a pane method to act on, so such calls are answered as if the handle named no pane.
    if (withTerminal) session->terminal = std::make_unique<Terminal>();
    session->paneState = std::make_unique<PaneState>();
    session->paneState->paneIdentity = {sessionId, 0x4242};
    daemon.sessionTable.sessions.push_back(std::move(session));
    // The local pointer is empty once it was moved into the table, so the session is reached
    // through the table from here on.
    Session& held = *daemon.sessionTable.sessions.back();
    Client& client = daemon.clientTable.clients[index];
    // Asking for the session's workspace comes before binding, so the client is attached to that
    // workspace by the time its pane is bound. Calls such as client.label are refused without it.
    client.boundWorkspace = daemon.workspaceOfSession(held).id;
    client.sessionBindings.push_back(sessionId);
    // The binding refers to the pane state the session owns. This is why the destructor clears the
    // clients before the sessions.
    const uint32_t handle = client.attachment->bindPane(*held.paneState);
    EXPECT_NE(handle, 0u);
    return handle;
  }

  // Declared first, these outlive the daemon's attachments: the records
  // they are linked to and a pane no session shows.
  std::vector<std::unique_ptr<AttachmentRecord>> records;
  PaneState orphanPane;
  Daemon daemon;
};

// The start of an error reply; an empty message leaves the message open.
std::string errorOf(int code, std::string_view message, std::string_view id = "1") {
  // Builds the text up to the end of the message. For code -32700, message "parse error" and id
  // "null" it gives {"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error". The
  // closing quote is included, so a longer message with the same beginning does not match. Id and
  // message go in as raw JSON: a string id must bring its own quotes, and a message must need no
  // escaping.
  std::string text = R"({"jsonrpc":"2.0","id":)";
  text += id;
  text += R"(,"error":{"code":)" + std::to_string(code) + R"(,"message":")";
  if (message.empty()) return text;
  text += message;
  text += "\"";
  return text;
}

// The reply's code and message, checked by prefix so that the data member
// (the kind word of the code) is the JSON layer's concern.
void expectError(const std::string& reply, int code, std::string_view message, std::string_view id = "1") {
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test. The whole reply is printed when it fails.
  EXPECT_EQ(reply.rfind(errorOf(code, message, id), 0), 0u) << reply;
}

TEST_F(ControlRequests, TextsThatAreNoCallAreAnsweredWithTheParsersError) {
  const std::size_t agent = attach(Caller::Agent);
  struct Case {
    std::string call;
    int code;
    std::string message;
    std::string id;
  };
  // The id column shows what can still be recovered. A text that does not parse, or carries no id,
  // is answered with null, while {"id":7} parses and keeps its 7 although the method is missing.
  // Note that the empty text counts as a call without an id, whereas a lone newline is a parse
  // error.
  const Case cases[] = {
      {"", -32600, "a Call carries an id; a notification travels as Notify", "null"},
      {"\n", -32700, "parse error", "null"},
      {"[", -32700, "parse error", "null"},
      {R"({"id":7})", -32600, "invalid request: no method", "7"},
      {R"({"id":1,"method":"host.describe","params":[1]})", -32602, "params must be an object", "1"},
      {R"({"method":"host.describe"})", -32600, "a Call carries an id; a notification travels as Notify", "null"},
      {R"({"id":1,"method":"ping"})", -32601, "the host serves no such method", "1"},
  };
  for (const Case& c : cases) expectError(serveOne(agent, c.call), c.code, c.message, c.id);
  // A value 127 levels below the root is read; one 128 levels below is not.
  std::string deep = R"({"id":1,"method":"ping","params":{"a":)" + std::string(126, '[') + std::string(126, ']') + "}}";
  // The params object is level 1 and the outermost array level 2, so 126 arrays end at level 127.
  // That the reply is about the method and keeps id 1 proves the text was parsed.
  expectError(serveOne(agent, deep), -32601, "the host serves no such method");
  deep = R"({"id":1,"method":"ping","params":{"a":)" + std::string(127, '[') + std::string(127, ']') + "}}";
  // One more array reaches level 128. The parse fails as a whole, so even the id at the front of
  // the text is lost and the reply carries null.
  expectError(serveOne(agent, deep), -32700, "parse error", "null");
}

TEST_F(ControlRequests, EveryCallOfAPassGetsOneReplyInOrder) {
  const std::size_t agent = attach(Caller::Agent);
  std::vector<std::string> calls;
  // The ids run from 0 to 39 and so double as the expected position of each reply.
  for (int i = 0; i < 40; ++i) calls.push_back(R"({"id":)" + std::to_string(i) + R"(,"method":"host.describe"})");
  const std::vector<std::string> texts = serve(agent, calls);
  // The checks below index up to texts[39], so the case must stop here if replies are missing.
  ASSERT_EQ(texts.size(), 40u);
  // The attachment holds 32 calls; the others are refused busy without being run.
  EXPECT_EQ(texts[0], R"({"jsonrpc":"2.0","id":0,"result":{"wireVersion":1,"appVersion":"0.2.0"}})");
  // Ids 0 to 31 fill the 32 places. Testing 31 and 32 side by side pins the limit to the exact
  // call where it takes effect.
  EXPECT_EQ(texts[31], R"({"jsonrpc":"2.0","id":31,"result":{"wireVersion":1,"appVersion":"0.2.0"}})");
  expectError(texts[32], -32005,
              "the attachment holds as many calls as the host allows; call again once one is answered", "32");
  expectError(texts[39], -32005,
              "the attachment holds as many calls as the host allows; call again once one is answered", "39");
}

TEST_F(ControlRequests, ACallThatFindsNoRoomForItsReplyIsRefusedBeforeItRuns) {
  const std::size_t person = attach(Caller::Person);
  Attachment& attachment = *daemon.clientTable.clients[person].attachment;
  // A limit of 0 leaves no room for the answer of a call, which is the condition under test. The
  // client stays attached, so the calls are still looked at.
  attachment.sendConfig.bulkLimit = 0;
  // Both refused calls would leave a trace if they ran: the first sets greetingFlags, and
  // host.describe marks the structure. Clearing the mark beforehand makes the second trace
  // visible.
  daemon.workspaceTable.structureChanged = 0;
  const std::vector<std::string> texts = serve(
      person, {R"({"id":1,"method":"client.clipboardServing","params":{"enabled":true}})", "[",
               R"({"id":2,"method":"host.describe"})"});
  ASSERT_EQ(texts.size(), 3u);
  expectError(texts[0], -32005,
              "the attachment holds as many calls as the host allows; call again once one is answered");
  // A text that is no call costs nothing to answer, room or not.
  expectError(texts[1], -32700, "parse error", "null");
  expectError(texts[2], -32005,
              "the attachment holds as many calls as the host allows; call again once one is answered", "2");
  EXPECT_EQ(daemon.clientTable.clients[person].greetingFlags, 0u);
  EXPECT_FALSE(daemon.workspaceTable.structureChanged);
  // Only the two refused calls count as busy. The parse error in between is answered without being
  // counted.
  EXPECT_EQ(attachment.busyReplies, 2u);
}

TEST_F(ControlRequests, CallsWaitWhileTheAttachmentAwaitsConsent) {
  const std::size_t person = attach(Caller::Person);
  daemon.clientTable.clients[person].attachment->state = AttachmentState::AwaitingConsent;
  // The call is neither answered nor dropped. It stays with the attachment, which the second step
  // below depends on.
  EXPECT_TRUE(serve(person, {R"({"id":1,"method":"host.describe"})"}).empty());
  daemon.clientTable.clients[person].attachment->state = AttachmentState::Attached;
  // No new call is handed over, so this one reply can only belong to the call queued before the
  // state changed.
  EXPECT_EQ(serve(person, {}).size(), 1u);
}

// While the person is still being asked, the connection is alive: a Probe
// the client sent is echoed, though its calls wait.
TEST_F(ControlRequests, AProbeIsEchoedWhileTheAttachmentAwaitsConsent) {
  const std::size_t person = attach(Caller::Person);
  Attachment& attachment = *daemon.clientTable.clients[person].attachment;
  attachment.state = AttachmentState::AwaitingConsent;
  // The three fields are set as they stand after a client's Probe arrived and before it was
  // answered. The step has to clear the pending mark and count one echo.
  attachment.clientProbeValue = 99;
  attachment.clientProbeAtMicros = 400;
  attachment.clientProbePending = true;
  EXPECT_TRUE(serve(person, {R"({"id":1,"method":"host.describe"})"}).empty());
  EXPECT_FALSE(attachment.clientProbePending);
  EXPECT_EQ(attachment.echoesSent, 1u);
}

// A question-closed notice held back for the client leaves before the
// answers of the calls served in the same step.
TEST_F(ControlRequests, HeldQuestionNoticesLeaveBeforeTheAnswersOfTheStep) {
  const std::size_t person = attach(Caller::Person);
  Client& client = daemon.clientTable.clients[person];
  client.heldQuestionNotices.push_back(PendingNotice{3, 5, 1});
  // The call is queued and the step run by hand, because replies would keep only the call replies
  // and clear the buffer, and the order of the two kinds of frame could no longer be read.
  client.attachment->handleCall(R"({"id":1,"method":"host.describe"})");
  daemon.serviceClient(person, 1000);
  EXPECT_TRUE(daemon.clientTable.clients[person].heldQuestionNotices.empty());
  std::vector<uint8_t> kinds;
  const std::vector<uint8_t>& out = daemon.clientTable.clients[person].outBuffer;
  uint64_t at = 0;
  while (at < out.size()) {
    FrameHeader header;
    HeaderFault fault = HeaderFault::None;
    if (parseFrameHeader(out.data() + at, out.size() - at, header, fault) != HeaderResult::Complete) break;
    // Frames of other kinds may stand in the buffer too. They are left out, so the comparison
    // below is about the order of these two kinds and their number alone.
    if (header.kind == kind(FrameKind::Notice) || header.kind == kind(FrameKind::CallReply)) {
      kinds.push_back(header.kind);
    }
    at += header.headerSize + header.payloadLength;
  }
  EXPECT_EQ(kinds, (std::vector<uint8_t>{kind(FrameKind::Notice), kind(FrameKind::CallReply)}));
}

TEST_F(ControlRequests, StandingDecidesBeforeAnyHandler) {
  const std::size_t agent = attach(Caller::Agent);
  const std::size_t viewer = attach(Caller::Viewer);
  struct Case {
    std::size_t client;
    std::string call;
    int code;
    std::string message;
  };
  // No pane is bound in this case, so a handler that ran for pane 1 would answer -32003. The
  // -32002 rows therefore show that role and scope are checked first, and the row with the
  // 200-byte pattern shows that the parameter schema, too, comes before the pane is looked up.
  const Case cases[] = {
      {agent, R"({"id":1,"method":"host.refresh"})", -32002,
       "host.refresh is not open to a caller attached as agent"},
      {agent, R"({"id":1,"method":"file.read","params":{"pane":1,"path":"x"}})", -32002,
       "file.read needs the file scope, which the caller's credential does not carry"},
      {agent, R"({"id":1,"method":"host.management.list","params":{"daemonInstance":"7"}})", -32002,
       "host.management.list needs the manage scope, which the caller's credential does not carry"},
      // Standing passes; the session it names is not held.
      {agent, R"({"id":1,"method":"session.terminate","params":{"session":1}})", -32003,
       "the named session is no longer held"},
      {viewer, R"({"id":1,"method":"pane.clear","params":{"pane":1}})", -32002,
       "pane.clear is not open to a caller attached as viewer"},
      {agent, R"({"id":1,"method":"pane.search","params":{"pane":1,"pattern":")" + std::string(200, 'a') + "\"}}",
       -32602, "pane.search: /pattern 'pattern' must be at most 127 bytes long, and this one is 200."},
      {agent, R"({"id":1,"method":"pane.reclaim","params":{"pane":1,"daemonInstance":"7"}})", -32002,
       "pane.reclaim is not open to a caller attached as agent"},
  };
  for (const Case& c : cases) expectError(serveOne(c.client, c.call), c.code, c.message);
}

TEST_F(ControlRequests, HostMethodsListsWhatTheCallerMayCallInCatalogueOrder) {
  const std::size_t person = attach(Caller::Person);
  const std::size_t agent = attach(Caller::Agent);
  // Returns the method names in the order of the reply. A reply without the expected members gives
  // an empty or short list, so the comparison fails with both lists shown instead of following a
  // null pointer.
  const auto listed = [&](std::size_t client) {
    const std::optional<JsonValue> reply = parseJson(serveOne(client, R"({"id":1,"method":"host.methods"})"));
    std::vector<std::string> names;
    if (!reply) return names;
    const JsonValue* result = reply->find("result");
    const JsonValue* methods = result != nullptr ? result->find("methods") : nullptr;
    if (methods == nullptr) return names;
    for (const JsonValue& entry : methods->elements) names.push_back(entry.getString("name", ""));
    return names;
  };
  std::vector<std::string> catalogue;
  for (const Operation& row : operationCatalogue()) {
    // A row without a host method is an operation the host does not serve by call, so it cannot
    // appear in the reply.
    if (!row.hostMethod.empty()) catalogue.emplace_back(row.hostMethod);
  }
  // Comparing whole vectors checks the order as well as the names: the person sees every served
  // method, in the catalogue's order.
  EXPECT_EQ(listed(person), catalogue);
  const std::vector<std::string> agentNames = listed(agent);
  // The number is fixed on purpose of the comparison, not derived from the catalogue. Adding a
  // method that is open to agents, or closing one to them, requires changing it here.
  EXPECT_EQ(agentNames.size(), 41u);
  for (const char* hidden : {"file.read", "host.refresh", "host.token.issue", "consent.respond", "pane.reclaim"}) {
    EXPECT_EQ(std::count(agentNames.begin(), agentNames.end(), hidden), 0) << hidden;
  }
  // The raw text is searched because the parsed form used above says nothing about the order of
  // members in an entry or about its target and scope.
  const std::string whole = serveOne(person, R"({"id":1,"method":"host.methods"})");
  EXPECT_NE(whole.find(R"({"name":"pane.search","description":")"), std::string::npos);
  EXPECT_NE(whole.find(R"("target":"host","scope":"control"})"), std::string::npos);
  EXPECT_NE(whole.find(R"("name":"host.session.terminate")"), std::string::npos);
  EXPECT_NE(whole.find(R"({"name":"host.token.issue",)"), std::string::npos);
}

TEST_F(ControlRequests, PaneCallsNameAPaneBoundToThisConnection) {
  const std::size_t agent = attach(Caller::Agent);
  // The four bindings below give handle 1 a usable pane and make handles 2, 3 and 4 fail in three
  // different ways. The exact handles are asserted because the table refers to them by number.
  ASSERT_EQ(bindSession(agent, 5), 1u);
  ASSERT_EQ(bindSession(agent, 6, false), 2u);
  // No session here has the id 99, so the pane can be bound but leads to no session.
  orphanPane.paneIdentity = {99, 0x4242};
  ASSERT_EQ(daemon.clientTable.clients[agent].attachment->bindPane(orphanPane), 3u);
  ASSERT_EQ(bindSession(agent, 7), 4u);
  daemon.clientTable.clients[agent].attachment->releaseBinding(4, false);
  // The parameter schema refuses a malformed handle before it is looked up.
  struct Case {
    std::string pane;
    int code;
    std::string message;
  };
  // The first four values are refused by the schema with -32602; 4294967296 is one more than a
  // 32-bit handle can hold. The others are well formed and get the same -32003 text, so a caller
  // cannot tell from it why the pane is unavailable.
  const Case cases[] = {
      {"0", -32602, "pane.search: /pane 'pane' must be at least 1."},
      {"-1", -32602, "pane.search: /pane 'pane' must be at least 1."},
      {"1.5", -32602, "pane.search: /pane 'pane' must be an integer, not a number."},
      {"4294967296", -32602, "pane.search: /pane 'pane' must be at most 4294967295."},
      {"9", -32003, "no pane is bound to that handle"},
      {"2", -32003, "no pane is bound to that handle"},  // its session has no terminal
      {"3", -32003, "no pane is bound to that handle"},  // no session shows it
      {"4", -32003, "no pane is bound to that handle"},  // let go of
  };
  for (const Case& c : cases) {
    const std::string call = R"({"id":1,"method":"pane.search","params":{"pane":)" + c.pane + R"(,"pattern":"x"}})";
    expectError(serveOne(agent, call), c.code, c.message);
  }
  // The same call with handle 1 reaches a result, which shows that the refusals above come from
  // the handles and not from the method or the caller.
  const std::string found = serveOne(agent, R"({"id":1,"method":"pane.search","params":{"pane":1,"pattern":"x"}})");
  EXPECT_EQ(found.rfind(R"({"jsonrpc":"2.0","id":1,"result":{)", 0), 0u) << found;
}

TEST_F(ControlRequests, EveryHostOrPaneCallButHostRefreshMarksTheStructure) {
  const std::size_t person = attach(Caller::Person);
  struct Case {
    std::string call;
    bool marks;
  };
  // The two pane.search rows mark the boundary. Pane 0 is refused by the schema and marks nothing,
  // while pane 9 passes it and marks the structure even though the lookup then finds no pane. An
  // unknown method such as ping does not mark either.
  const Case cases[] = {
      {R"({"id":1,"method":"host.refresh"})", false},
      {R"({"id":1,"method":"client.clipboardServing","params":{"enabled":false}})", false},
      {R"({"id":1,"method":"ping"})", false},
      {R"({"id":1,"method":"host.describe"})", true},
      {R"({"id":1,"method":"pane.search","params":{"pane":0,"pattern":"x"}})", false},
      {R"({"id":1,"method":"pane.search","params":{"pane":9,"pattern":"x"}})", true},
  };
  for (const Case& c : cases) {
    // The flag stays set once a call has marked it, so it is cleared before each row; otherwise
    // one marking call would decide the rows after it.
    daemon.workspaceTable.structureChanged = false;
    (void)serveOne(person, c.call);
    EXPECT_EQ(daemon.workspaceTable.structureChanged, c.marks) << c.call;
  }
}

TEST_F(ControlRequests, ClipboardServingSetsAndWithdrawsTheClientsOffer) {
  const std::size_t person = attach(Caller::Person);
  EXPECT_EQ(serveOne(person, R"({"id":1,"method":"client.clipboardServing","params":{"enabled":true}})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"enabled":true}})");
  // The offer is kept in greetingFlags, where it reads as 2 while it stands and 0 once withdrawn.
  EXPECT_EQ(daemon.clientTable.clients[person].greetingFlags, 2u);
  EXPECT_EQ(serveOne(person, R"({"id":1,"method":"client.clipboardServing","params":{"enabled":false}})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"enabled":false}})");
  EXPECT_EQ(daemon.clientTable.clients[person].greetingFlags, 0u);

  // Connection calls need an unexpired credential and the attachment's own
  // live record.
  Client& client = daemon.clientTable.clients[person];
  client.hasToken = true;
  // An expiry of 1 already lies in the past when the step runs, so the token no longer counts.
  client.tokenExpiry = 1;
  expectError(serveOne(person, R"({"id":1,"method":"client.clipboardServing","params":{"enabled":true}})"), -32002,
              "connection calls require the current live attachment");
  // The expiry is taken back before the record is changed. Both refusals have the same text, so
  // leaving it in place would hide whether the record matters at all.
  client.tokenExpiry = 0;
  // With another live serial the record no longer names this attachment as its current one,
  // although the link between them still exists.
  daemon.clientTable.clients[person].attachment->attachmentRecord->liveSerial = 9;
  expectError(serveOne(person, R"({"id":1,"method":"client.clipboardServing","params":{"enabled":true}})"), -32002,
              "connection calls require the current live attachment");
  // Both refused calls asked for true. The flags still hold the 0 of the earlier withdrawal, so
  // neither took effect.
  EXPECT_EQ(daemon.clientTable.clients[person].greetingFlags, 0u);
}

TEST_F(ControlRequests, ConsentRespondTakesOneExactKindAndDecision) {
  const std::size_t person = attach(Caller::Person);
  // The parameter schema refuses most malformed answers first; the rest
  // meet the method's own rule.
  const std::string malformed = "consent.respond requires one exact question kind and decision";
  struct Case {
    std::string params;
    int code;
    std::string message;
  };
  // An empty message accepts any wording, for the rows where only the code matters. The structure
  // kind takes "once" but neither "session" nor "always". No question is pending here, so a
  // well-formed answer gets as far as the lookup and fails there with -32003, in a text that
  // depends on its kind.
  const Case cases[] = {
      {R"({"request":1,"kind":"attach","decision":"once","extra":1})", -32602, ""},
      {R"({"request":1,"kind":"attach"})", -32602, ""},
      {R"({"request":1.5,"kind":"attach","decision":"once"})", -32602, ""},
      {R"({"request":0,"kind":"attach","decision":"once"})", -32602, ""},
      {R"({"request":4294967296,"kind":"attach","decision":"once"})", -32602, ""},
      {R"({"request":1,"kind":"Attach","decision":"once"})", -32602, ""},
      {R"({"request":1,"kind":"structure","decision":"session"})", -32602, malformed},
      {R"({"request":1,"kind":"structure","decision":"always"})", -32602, malformed},
      {R"({"request":1,"kind":"structure","decision":"once"})", -32003,
       "that exact-operation approval is no longer pending"},
      {R"({"request":1,"kind":"attach","decision":"deny"})", -32003, "that exact question is no longer pending"},
      {R"({"request":1,"kind":"terminate","decision":"once"})", -32003, "that exact question is no longer pending"},
      {R"({"request":1,"kind":"capability","decision":"always"})", -32003,
       "that capability question is no longer pending"},
  };
  for (const Case& c : cases) {
    const std::string reply =
        serveOne(person, R"({"id":1,"method":"consent.respond","params":)" + c.params + "}");
    // The parameter schema may refuse first; either way it is -32602.
    expectError(reply, c.code, c.message);
  }
}

TEST_F(ControlRequests, ClientLabelNeedsALiveAttachmentToAWorkspace) {
  const std::size_t person = attach(Caller::Person);
  const std::string call = R"({"id":1,"method":"client.label","params":{"label":"build"}})";
  // The client is attached but bound to no workspace yet. The same call succeeds after
  // bindSession, so the workspace is the only difference.
  expectError(serveOne(person, call), -32002, "client.label requires an attached workspace");
  bindSession(person, 4);
  const std::string expected = R"({"jsonrpc":"2.0","id":1,"result":{"client":"client:)" +
                               std::to_string(daemon.clientTable.clients[person].clientId) + R"(","label":"build"}})";
  EXPECT_EQ(serveOne(person, call), expected);
  // An empty label is accepted and returned as it is, not treated as a missing parameter.
  EXPECT_EQ(serveOne(person, R"({"id":1,"method":"client.label","params":{"label":""}})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"client":"client:)" +
                std::to_string(daemon.clientTable.clients[person].clientId) + R"(","label":""}})");
  // The expected text comes from the label check itself, so this case follows a change of its
  // wording but still demands that the label is refused.
  expectError(serveOne(person, R"({"id":1,"method":"client.label","params":{"label":"here"}})"), -32602,
              std::string(labelRefusalText(checkLabel("here"))));
  // The record is present but no longer linked as live, which is refused with a different text
  // than a missing workspace.
  daemon.clientTable.clients[person].attachment->attachmentRecord->linkState = AttachmentRecord::LinkState::Awaiting;
  expectError(serveOne(person, call), -32002, "client.label requires the original live attachment");

  // An agent labels itself only where it may change the workspace.
  const std::size_t agent = attach(Caller::Agent);
  bindSession(agent, 5);
  const std::string workspace = std::to_string(daemon.clientTable.clients[agent].boundWorkspace);
  expectError(serveOne(agent, call), -32002,
              "this agent holds no grant for session:5 of workspace:" + workspace +
                  ": it changes a workspace only when it made every session in it or a person allowed its attach to "
                  "each, for the session or always");
  // This is the executable path that attach gives every client. It makes the agent the creator of
  // the only session in its workspace, so the same call needs no grant from a person.
  daemon.findSession(5)->creatorPrincipal = "/usr/bin/talvenrik-app";
  EXPECT_NE(serveOne(agent, call).find(R"("result":{"client":"client:)"), std::string::npos);
}

TEST_F(ControlRequests, AnAgentsTreeChangeIsCheckedThenWaitsForAPerson) {
  const std::size_t agent = attach(Caller::Agent);
  bindSession(agent, 4);
  const Workspace& workspace = daemon.workspaceOfSession(*daemon.findSession(4));
  // The window and pane ids are read from the workspace the daemon made, so the calls name objects
  // that really exist and each row fails for its own reason.
  const uint32_t window = workspace.arrangement.activeWindow;
  const uint32_t pane = workspace.panes[0].paneID;
  const std::string w = std::to_string(window);
  const std::string p = std::to_string(pane);
  struct Case {
    std::string call;
    int code;
    std::string message;
  };
  // The rows follow a change through its checks: a missing revision, a revision with leading
  // zeros, a pane swapped with itself, a refused label, a target that is gone, and one without a
  // workspace. The last two pass all of this and stop only at the approval, since no person is
  // attached to give it.
  const Case cases[] = {
      {R"({"id":1,"method":"pane.swap","params":{"window":)" + w + R"(,"pane":)" + p + R"(,"target":)" + p + "}}",
       -32602, "pane.swap: /expectedRevision 'expectedRevision' is required."},
      {R"({"id":1,"method":"pane.swap","params":{"window":)" + w + R"(,"pane":)" + p + R"(,"target":)" + p +
           R"(,"expectedRevision":"007"}})",
       -32602, "pane.swap: expectedRevision must be a nonzero decimal uint64 string"},
      {R"({"id":1,"method":"pane.swap","params":{"window":)" + w + R"(,"pane":)" + p + R"(,"target":)" + p +
           R"(,"expectedRevision":"1"}})",
       -32602, "pane.swap: both distinct panes must remain in the named window's active tab"},
      {R"({"id":1,"method":"label.set","params":{"object":"pane:)" + p + R"(","label":"here"}})", -32602,
       "label.set: " + std::string(labelRefusalText(checkLabel("here")))},
      {R"({"id":1,"method":"label.set","params":{"object":"pane:999","label":"x"}})", -32003,
       "label.set: the target is no longer held by this host"},
      {R"({"id":1,"method":"label.set","params":{"object":"session:77","label":"x"}})", -32003,
       "label.set: the target has no live workspace"},
      {R"({"id":1,"method":"window.moveFocus","params":{"window":)" + w + R"(,"pane":)" + p +
           R"(,"direction":"left","expectedRevision":"1"}})",
       -32002,
       "window.moveFocus: an attached person with Drive permission must approve this exact change; no such person is "
       "attached"},
      {R"({"id":1,"method":"label.set","params":{"object":"pane:)" + p + R"(","label":"logs"}})", -32002,
       "label.set: an attached person with Drive permission must approve this exact change; no such person is "
       "attached"},
  };
  for (const Case& c : cases) expectError(serveOne(agent, c.call), c.code, c.message);
  // Nothing changed: the label was never set.
  EXPECT_EQ(daemon.workspaceTable.labelRegistry.entries.size(), 0u);

  // A parameter object too large to put to a person is refused before its target is looked at.
  const std::string big = R"({"id":1,"method":"label.set","params":{"object":"pane:999","label":"x","pad":")" +
                          std::string(33000, 'a') + "\"}}";
  const std::string refused = serveOne(agent, big);
  // The prefix admits the codes -32600 to -32609. What it rules out is -32003, the answer that
  // pane:999 got above, so the size must have been checked before the target.
  EXPECT_NE(refused.find("\"code\":-3260"), std::string::npos) << refused.substr(0, 200);
}

TEST_F(ControlRequests, ADeferredActionHoldsBackTheRestOfThePass) {
  const std::size_t person = attach(Caller::Person);
  DeferredClientActions deferred;
  // One entry is enough to count as an outcome still to be delivered. The handler is called
  // directly because the list is its argument, and a case can fill it beforehand only this way.
  deferred.restartClientIds.push_back(9);
  JsonRpcRequest request;
  request.method = "host.describe";
  request.id = JsonValue{.kind = JsonKind::Number, .number = 3};
  request.hasId = true;
  const std::optional<JsonValue> reply = daemon.handleAdministrationRequest(person, deferred, 0, request);
  // The reply is optional, and dereferencing it empty would be undefined, so the case stops here
  // without one.
  ASSERT_TRUE(reply.has_value());
  // host.describe is answered with a result in other cases. Here it is put off with a retryable
  // refusal that still carries its own id 3.
  expectError(reply->toJson(), -32005,
              "the preceding administration outcome is being delivered; retry after it arrives", "3");
}

TEST_F(ControlRequests, AManagementChangeWhoseAnswerCouldNotBeQueuedChangesNothing) {
  const std::size_t manager = attach(Caller::Person);
  daemon.clientTable.clients[manager].hasToken = true;
  // These are all the scopes a caller can hold: a token with 0xff is cut down to 0x7f as well. The
  // disconnect is therefore not refused for lack of standing.
  daemon.clientTable.clients[manager].tokenScopes = 0x7F;
  daemon.clientTable.clients[manager].tokenFingerprint = std::string(64, 'b');
  const std::size_t agent = attach(Caller::Agent);
  const std::string agentId = std::to_string(daemon.clientTable.clients[agent].clientId);
  const std::string refusal =
      "the correlated administration answer does not fit inline or in the current queue; use a shorter call id or "
      "retry after queued answers leave";
  struct Case {
    const char* name;
    std::size_t idLength;
    std::size_t queuedNotices;  // of 50000 bytes each
    bool served;
  };
  // The served case runs last: it disconnects the agent.
  const Case cases[] = {
      {"an id too long to answer inline", 64000, 0, false},
      {"a queue that leaves no room for the answer", 1, 3, false},
      {"a short id on an empty queue", 1, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Attachment& attachment = *daemon.clientTable.clients[manager].attachment;
    std::vector<uint8_t> sink;
    while (attachment.queue.fill(sink, true, 65535) != FillResult::Nothing) sink.clear();
    for (std::size_t i = 0; i < c.queuedNotices; ++i) ASSERT_TRUE(attachment.sendNotice(std::vector<uint8_t>(50000, 1)));
    const std::string id = "\"" + std::string(c.idLength, 'i') + "\"";
    attachment.handleCall(R"({"id":)" + id +
                          R"(,"method":"host.client.disconnect","params":{"daemonInstance":"7","client":)" + agentId +
                          "}}");
    daemon.serviceClient(manager, 1000);
    // The answer queues behind the notices: everything queued is read.
    std::vector<uint8_t>& out = daemon.clientTable.clients[manager].outBuffer;
    // One step need not write out everything. Filling the client's own buffer until nothing is
    // left brings the answer out from behind the notices, and replies then reads it there.
    while (attachment.queue.fill(out, true, 65535) != FillResult::Nothing) {
    }
    const std::vector<std::string> texts = replies(manager);
    ASSERT_EQ(texts.size(), 1u);
    const std::string& reply = texts[0];
    if (c.served) {
      EXPECT_NE(reply.find(R"("status":"success")"), std::string::npos) << reply;
      EXPECT_NE(daemon.clientTable.clients[agent].attachment->state, AttachmentState::Attached);
    } else {
      expectError(reply, -32005, refusal, id);
      // The refusal alone would not prove much. That the agent is still attached shows that the
      // room for the answer was checked before the disconnect was carried out.
      EXPECT_EQ(daemon.clientTable.clients[agent].attachment->state, AttachmentState::Attached);
    }
  }
}

TEST_F(ControlRequests, PaneReclaimChecksItsPinHandleAndPerson) {
  const std::size_t person = attach(Caller::Person);
  bindSession(person, 4);
  const std::string malformed = "reclaim requires an exact daemon pin, bound handle and string request id";
  struct Case {
    std::string call;
    int code;
    std::string message;
  };
  // The first three rows each break one part of the required form: a pin with leading zeros, a pin
  // of 0, and a numeric id in place of a string. The next two are well formed but name an unbound
  // handle or another daemon, since this one is 7. The last has everything right except that its
  // pane was never adopted.
  const Case cases[] = {
      {R"({"id":"r","method":"pane.reclaim","params":{"pane":1,"daemonInstance":"007"}})", -32602, malformed},
      {R"({"id":"r","method":"pane.reclaim","params":{"pane":1,"daemonInstance":"0"}})", -32602, malformed},
      {R"({"id":1,"method":"pane.reclaim","params":{"pane":1,"daemonInstance":"7"}})", -32602, malformed},
      {R"({"id":"r","method":"pane.reclaim","params":{"pane":2,"daemonInstance":"7"}})", -32003,
       "the exact adopted pane is no longer bound here"},
      {R"({"id":"r","method":"pane.reclaim","params":{"pane":1,"daemonInstance":"8"}})", -32003,
       "the exact adopted pane is no longer bound here"},
      {R"({"id":"r","method":"pane.reclaim","params":{"pane":1,"daemonInstance":"7"}})", -32002,
       "reclaim requires the current local attached person and an adopted pane"},
  };
  for (const Case& c : cases) {
    const std::string reply = serveOne(person, c.call);
    // The reply must repeat the id in its own JSON type, so the expected text is "r" with its
    // quotes for the string and a bare 1 for the number.
    const std::string id = c.call.find(R"("id":"r")") != std::string::npos ? "\"r\"" : "1";
    expectError(reply, c.code, c.message, id);
  }
  // A token can be carried anywhere: its holder is never the local person,
  // even on the person's own app.
  daemon.clientTable.clients[person].hasToken = true;
  daemon.clientTable.clients[person].tokenScopes = 0x7f;
  // The token turns the caller's place into a remote one, so the call that got as far as the
  // adopted pane above is now refused by standing, even with all scopes.
  expectError(serveOne(person, R"({"id":"r","method":"pane.reclaim","params":{"pane":1,"daemonInstance":"7"}})"),
              -32002, "pane.reclaim is served only to a client running on the host as its user", "\"r\"");
}

TEST_F(ControlRequests, CallerStandingFollowsPlaceAndToken) {
  struct Case {
    const char* what;
    uint8_t isLocal;
    BinaryIdentity binary;
    const char* agentText;
    bool hasToken;
    uint8_t tokenScopes;
    bool requireToken;
    uint8_t place;
    ScopeMask scopes;
  };
  // Rows that differ in one column show what it does. Requiring tokens takes a local program from
  // 0x1f to 0x00 but leaves the person's app at 0x7f. A token makes its holder remote, and its
  // scopes apply as they are, 0x23 staying 0x23, with 0xff reduced to 0x7f. The person's app keeps
  // 0x7f even with a token of 0x01.
  const Case cases[] = {
      {"the person's app", 1, kPersonsApp, "", false, 0, true, kCallerOnHostAsUser, 0x7f},
      {"the person's app with a token", 1, kPersonsApp, "", true, 0x01, true, kCallerRemote, 0x7f},
      {"the app binary naming itself", 1, kPersonsApp, "bot", false, 0, false, kCallerLocalOther, 0x1f},
      {"a local program, tokens optional", 1, {1, 1}, "", false, 0, false, kCallerLocalOther, 0x1f},
      {"a local program, tokens required", 1, {1, 1}, "", false, 0, true, kCallerLocalOther, 0x00},
      {"a local program with a token", 1, {1, 1}, "", true, 0x23, false, kCallerRemote, 0x23},
      {"a remote peer with a token", 0, kPersonsApp, "", true, 0xff, false, kCallerRemote, 0x7f},
      {"a remote peer without one", 0, kPersonsApp, "", false, 0, false, kCallerRemote, 0x00},
  };
  for (const Case& c : cases) {
    // The client never enters the table and has no attachment, so each row is judged on these
    // fields alone, and the role comes out as viewer throughout.
    Client client;
    client.isLocal = c.isLocal;
    client.peerPid = 10;
    client.peerExecutablePath = "/bin/x";
    client.peerBinaryKnown = true;
    client.peerBinary = c.binary;
    client.agentText = c.agentText;
    client.hasToken = c.hasToken;
    client.tokenScopes = c.tokenScopes;
    daemon.tokenState.requireToken = c.requireToken;
    const RpcCaller caller = daemon.rpcCallerOf(client);
    // Despite its name, remote is not a yes or no: it holds one of three places, on the host as
    // its user, another local program, or remote.
    EXPECT_EQ(caller.remote, c.place) << c.what;
    EXPECT_EQ(caller.scopes, c.scopes) << c.what;
    EXPECT_EQ(caller.role, kRoleViewer) << c.what;
  }
}

}  // namespace
}  // namespace talvenrik
