// The greeting and the principal rules on a daemon in memory: clients with
// the peer facts the accept path records, a token store in a temporary
// directory, and sessions without programs.

#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/sha256.h"
#include "core/tests/scratch_directory.h"
#include "daemon/daemon.h"
#include "daemon/clients/greeting.h"
#include "daemon/sessions/session.h"
#include "protocol/panes/pane_state.h"
#include "daemon/access/store_files.h"

namespace talvenrik {
namespace {

// Calls the admission code straight on a Daemon object and checks who is let in, under which
// principal, and what they are bound to. A fixture test puts a Client in the table with connect,
// shapes a request with greetFor, passes the client's id to greetClient, then reads the verdict
// and the daemon's own tables. Table rows mostly share one daemon, so clients, sessions and kept
// records left by one row are still there for the next, and row order can matter. The tests
// outside the fixture build their own Daemon or call the free functions for SSH destinations and
// agent text. The two identities here differ in their second number alone, and the daemons under
// test trust the first.
constexpr BinaryIdentity kAppBinary{7, 70};
constexpr BinaryIdentity kOtherBinary{7, 71};

// Gives the SHA-256 of the token as lower-case hex, two digits to a byte, high half first: 0xa7
// becomes "a7". The store entry holds this text and not the token, and the same text after
// "token:" is the principal a token holder is expected to get.
std::string fingerprintOf(const std::string& token) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const uint8_t b : sha256({reinterpret_cast<const uint8_t*>(token.data()), token.size()})) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Who is on the other end of a connection.
enum class Peer { App, Program, Remote };

struct GreetingDaemon : testing::Test {
  GreetingDaemon() {
    // Verdicts must name this instance back. The other instance numbers in these tests, 55, 56 and
    // 78, stand for hosts that are not this one.
    daemon.hostFacts.instanceId = 77;
    daemon.listenSockets.socketPath = scratch.file("host-0123456789abcdef.sock");
    daemon.tokenState.tokenStorePath = scratch.file("tokens");
    daemon.clientTable.trustedAppBinaries = {kAppBinary};
  }
  // A destructor's body runs before the members are destroyed, so the sessions go while the rest
  // of the daemon is still whole.
  ~GreetingDaemon() override { daemon.sessionTable.sessions.clear(); }

  // Adds a client that has not greeted yet and returns a reference into the table. Tests that
  // connect again keep the clientId and not this reference, since adding to the table may move its
  // clients.
  Client& connect(Peer peer) {
    Client client;
    client.clientId = daemon.clientTable.nextConnectionId++;
    client.isLocal = peer == Peer::Remote ? 0 : 1;
    // A remote client keeps the defaults for path and binary, as there is no local process to ask
    // about. A program gets a path and a known binary too, but one outside trustedAppBinaries,
    // which is what sets it apart from the app.
    if (peer != Peer::Remote) {
      client.peerExecutablePath = peer == Peer::Program ? "/usr/bin/script" : "/opt/talvenrik/talvenrik-host";
      client.peerBinary = peer == Peer::Program ? kOtherBinary : kAppBinary;
      client.peerBinaryKnown = true;
    }
    daemon.clientTable.clients.push_back(std::move(client));
    return daemon.clientTable.clients.back();
  }

  // Makes a bare session with no program or terminal. The table holds pointers, so the returned
  // reference stays good when further sessions are added. An empty creator leaves the session's
  // default principal in place.
  Session& addSession(uint32_t id, std::string creator = {}) {
    auto session = std::make_unique<Session>();
    session->id = id;
    if (!creator.empty()) session->creatorPrincipal = creator;
    daemon.sessionTable.sessions.push_back(std::move(session));
    return *daemon.sessionTable.sessions.back();
  }

  // Rewrites the whole store with the tokens added so far, so a second call keeps the first token.
  // ASSERT_EQ leaves just this function when it fails; the calling test goes on. An expiry of 0
  // does not count as expired: "observer" below is refused for its scopes, not its age.
  void storeToken(const std::string& token, uint8_t scopes, uint64_t expiry) {
    entries.push_back({fingerprintOf(token), scopes, expiry, "test"});
    ASSERT_EQ(writeTokenStoreFile(daemon.tokenState.tokenStorePath, entries), StoreWrite::Durable);
  }

  // Declared before the daemon, so it is destroyed after it and the directory outlives the daemon
  // that has its paths.
  test_support::ScratchDirectory scratch;
  Daemon daemon;
  std::vector<TokenStoreEntry> entries;
};

// Naming a session also sets existingOnly, so a missing session is refused and not replaced by a
// new one. With session 0 the daemon is free to open something. Tests that need another mix
// overwrite the fields afterwards.
Greet greetFor(uint8_t mode, uint32_t session = 0) {
  Greet greet;
  greet.target.kind = mode;
  greet.target.session = session;
  greet.target.existingOnly = session != 0;
  greet.facts.columns = 80;
  greet.facts.rows = 24;
  return greet;
}

// Each row connects a new client, because a connection may greet once. Codes 12 and 13 share one
// sentence, so the code alone tells an unknown token from an expired one. The row expecting 17
// needs no person to be connected: the app is refused in all its rows, and the admitted rows are
// programs.
TEST_F(GreetingDaemon, RefusalsCarryTheirCodeAndSentence) {
  // Read once, so "expired" ends at this very second. The greeting runs at this second or later,
  // and in both cases the token must be refused: the expiry second itself is already too late.
  const uint64_t now = static_cast<uint64_t>(::time(nullptr));
  // This token is known and in date but lacks the scope for control mode, so the refusal is 15 and
  // not 12 or 13.
  storeToken("observer", 0x01, 0);
  storeToken("expired", 0x7f, now);
  storeToken("later", 0x7f, now + 3600);
  // The creator differs from the path connect gives a program, so an agent attaching to session 5
  // needs a person's approval.
  addSession(5, "/usr/bin/other");
  struct Case {
    const char* name;
    Peer peer;
    bool requireToken;
    Greet greet;
    const char* token;  // none when null
    uint8_t code;       // 0: admitted
    std::string text;
  };
  Greet workspaceMode = greetFor(1);
  Greet wrongInstance = greetFor(0);
  wrongInstance.target.daemonInstance = 78;
  // A destination that begins with a dash would be read by ssh as an option, here one that runs a
  // command.
  Greet ssh = greetFor(0);
  ssh.target.sshDestination = "-oProxyCommand=x";
  // Names no session yet forbids a new one. Session 5 exists on this daemon, but it is not picked
  // on the client's behalf.
  Greet existingOnly = greetFor(0);
  existingOnly.target.existingOnly = true;
  // The app's binary, but it names itself as an agent does.
  Greet named = greetFor(2);
  named.target.clientName = "helper";
  const std::string tooLong(257, 'x');
  const std::vector<Case> cases = {
      {"program, tokens required", Peer::Program, true, greetFor(2), nullptr, 11,
       "An access token is required to connect to this host."},
      {"remote, tokens not required", Peer::Remote, false, greetFor(2), nullptr, 11,
       "An access token is required to connect to this host."},
      {"the app as an agent", Peer::App, true, named, nullptr, 11,
       "An access token is required to connect to this host."},
      {"token of 257 bytes", Peer::Program, true, greetFor(2), tooLong.c_str(), 12,
       "The access token was not accepted."},
      {"unknown token", Peer::Program, true, greetFor(2), "nobody", 12, "The access token was not accepted."},
      {"token expiring this second", Peer::Program, true, greetFor(2), "expired", 13,
       "The access token was not accepted."},
      {"observe cannot control", Peer::Program, true, greetFor(2), "observer", 15,
       "This connection cannot open the requested target."},
      {"no manage without a token", Peer::Program, false, greetFor(3), nullptr, 15,
       "This connection cannot open the requested target."},
      {"another instance", Peer::App, true, wrongInstance, nullptr, 19,
       "The requested host instance is no longer serving this connection."},
      {"a session that is gone", Peer::App, true, greetFor(0, 9), nullptr, 19,
       "The requested session is no longer on this host."},
      {"nothing to open and no new session", Peer::App, true, existingOnly, nullptr, 19,
       "The requested session or workspace is no longer on this host."},
      {"an agent opening a workspace", Peer::Program, false, workspaceMode, nullptr, 15,
       "This connection cannot open a workspace."},
      {"an agent on a session nobody watches", Peer::Program, false, greetFor(0, 5), nullptr, 17,
       "No person is connected to approve access to this session."},
      {"an option for ssh", Peer::App, true, ssh, nullptr, 18, "The SSH destination is not valid."},
      {"a later expiry", Peer::Program, true, greetFor(2), "later", 0, ""},
      {"control without a token where none is asked", Peer::Program, false, greetFor(2), nullptr, 0, ""},
  };
  for (const Case& c : cases) {
    daemon.tokenState.requireToken = c.requireToken;
    Client& client = connect(c.peer);
    Greet greet = c.greet;
    // Set just when the row has a token, so that "no token" reaches the daemon as an absent field
    // and not as an empty string.
    if (c.token != nullptr) greet.accessToken = std::string(c.token);
    const AdmissionVerdict verdict = daemon.greetClient(client.clientId, greet);
    EXPECT_EQ(verdict.admitted, c.code == 0) << c.name;
    if (c.code == 0) continue;
    EXPECT_EQ(verdict.refusal.code, c.code) << c.name;
    EXPECT_EQ(verdict.refusal.text, c.text) << c.name;
    // An ASSERT, because the next line reads through the optional.
    ASSERT_TRUE(verdict.refusal.host.has_value()) << c.name;
    EXPECT_EQ(verdict.refusal.host->version, "0.2.0");
  }
}

// A request for an older host's instance is admitted when the client's principal holds an
// attachment record from that host, the record was not left too long ago, and it retains the pane
// of the named session. The rows break these conditions one at a time and also try other ways in.
TEST_F(GreetingDaemon, AnEarlierHostsInstanceReachesOnlyTheSessionsItsPlaceCovers) {
  constexpr uint64_t kEarlier = 55;
  const U128 earlierHost{9, 9};
  // Ties the old instance number to the host identity that the records carry as issuingHost.
  // Instance 56 has no such entry and gets the general refusal.
  daemon.attachmentBook.earlierHostInstances = {{earlierHost, kEarlier}};
  Session& held = addSession(3);
  held.paneState = std::make_unique<PaneState>();
  held.paneState->paneIdentity = {3, kEarlier};
  Session& other = addSession(4);
  other.paneState = std::make_unique<PaneState>();
  other.paneState->paneIdentity = {4, kEarlier};
  addSession(6);  // no pane to reach
  // The principal of the app's client when it greets without a token. A place under another
  // principal, such as "token:someone", must not help it.
  const std::string uid = "uid:" + std::to_string(::getuid());
  AttachmentTable& table = daemon.attachmentBook.attachmentTable;
  // A place the person's app held on the earlier host, with the first pane.
  const auto place = [&](std::string principal, uint64_t awaitingFor) {
    auto record = std::make_unique<AttachmentRecord>();
    record->identity = {table.records.size() + 1, 9};
    record->issuingHost = earlierHost;
    record->principal = std::move(principal);
    // Zero leaves the record's link state at its default, which is the live place. Otherwise the
    // start of the wait is set back in time, so no row has to sleep: 5,000,000 microseconds is
    // five seconds and still admitted, 605,000,000 is ten minutes and five seconds and refused.
    if (awaitingFor != 0) {
      record->linkState = AttachmentRecord::LinkState::Awaiting;
      record->awaitingSince = monotonicMicroseconds() - awaitingFor;
    }
    auto pane = std::make_unique<ClientFrameState>();
    // The place retains the pane of session 3 alone. Session 4 has a pane from the same old host,
    // yet a request for it must fail.
    pane->paneIdentity = held.paneState->paneIdentity;
    record->retainedPanes.push_back(std::move(pane));
    table.records.push_back(std::move(record));
  };
  const auto greet = [&](uint8_t mode, uint32_t session, uint64_t instance, std::string ssh = {}) {
    Greet g = greetFor(mode, session);
    g.target.daemonInstance = instance;
    g.target.sshDestination = std::move(ssh);
    return g;
  };
  constexpr std::string_view kNotHeld = "The requested session is not held by this attachment.";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    Greet greet;
    bool admitted;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {"no place there", [] {}, greet(0, 3, kEarlier), false, kNotHeld},
      {"another principal's place", [&] { place("token:someone", 0); }, greet(0, 3, kEarlier), false, kNotHeld},
      {"a place left too long ago", [&] { place(uid, 600'000'000 + 5'000'000); }, greet(0, 3, kEarlier), false,
       kNotHeld},
      {"a place left lately", [&] { place(uid, 5'000'000); }, greet(0, 3, kEarlier), true, {}},
      {"a live place", [&] { place(uid, 0); }, greet(0, 3, kEarlier), true, {}},
      {"by workspace mode", [&] { place(uid, 0); }, greet(1, 3, kEarlier), true, {}},
      {"a session the place does not bind", [&] { place(uid, 0); }, greet(0, 4, kEarlier), false, kNotHeld},
      {"a session without its pane", [&] { place(uid, 0); }, greet(0, 6, kEarlier), false, kNotHeld},
      {"no session named", [&] { place(uid, 0); }, greet(0, 0, kEarlier), false, kNotHeld},
      {"through an SSH destination", [&] { place(uid, 0); }, greet(0, 3, kEarlier, "host"), false, kNotHeld},
      {"control mode", [&] { place(uid, 0); }, greet(2, 0, kEarlier), false, kNotHeld},
      {"an instance never seen", [&] { place(uid, 0); }, greet(0, 3, 56), false,
       "The requested host instance is no longer serving this connection."},
  };
  for (const Case& c : cases) {
    // Each arrange runs here, not when the table is built. Without the clear, a live place from
    // one row would admit the client in a later row that expects a refusal.
    table.records.clear();
    c.arrange();
    Client& client = connect(Peer::App);
    const AdmissionVerdict verdict = daemon.greetClient(client.clientId, c.greet);
    EXPECT_EQ(verdict.admitted, c.admitted) << c.name;
    if (c.admitted) {
      EXPECT_EQ(daemon.clientTable.clients.back().boundSession, 3u) << c.name;
      continue;
    }
    // All refusals here share code 19, so the text is what tells a session not held from an
    // instance never seen.
    EXPECT_EQ(verdict.refusal.code, 19) << c.name;
    EXPECT_EQ(verdict.refusal.text, c.text) << c.name;
  }
}

TEST_F(GreetingDaemon, AConnectionGreetsOnce) {
  // No client has connected yet, so 40 is an id the table does not know.
  EXPECT_EQ(daemon.greetClient(40, greetFor(2)).refusal.code, 19);
  const uint32_t id = connect(Peer::App).clientId;
  EXPECT_TRUE(daemon.greetClient(id, greetFor(2)).admitted);
  const AdmissionVerdict again = daemon.greetClient(id, greetFor(2));
  EXPECT_EQ(again.refusal.code, 16);
  EXPECT_EQ(again.refusal.text, "This connection has already greeted the host.");
  // This client has already greeted, so the expected text also shows that closing is looked at
  // before the repeated greeting.
  daemon.clientTable.clients.back().closing = true;
  EXPECT_EQ(daemon.greetClient(id, greetFor(2)).refusal.text, "The connection is no longer available.");
}

// A token changes the principal but not the role: the app with a token still gets role 0 and is no
// agent, while its principal becomes the token's fingerprint. A program gets role 3 and is an
// agent with or without a token.
TEST_F(GreetingDaemon, AdmissionNamesRolePrincipalAndTarget) {
  storeToken("driver", 0x07, 0);
  addSession(3);
  struct Case {
    const char* name;
    Peer peer;
    const char* token;
    Greet greet;
    uint8_t role;
    uint8_t mayDrive;
    uint8_t agent;
    std::string principal;  // "connection:" alone: followed by the client's number
    uint32_t session;
  };
  const std::string uid = "uid:" + std::to_string(::getuid());
  const std::vector<Case> cases = {
      {"the person's app", Peer::App, nullptr, greetFor(0, 3), 0, 1, 0, uid, 3},
      {"a token holder", Peer::Program, "driver", greetFor(2), 3, 1, 1, "token:" + fingerprintOf("driver"), 0},
      {"the person's app with a token", Peer::App, "driver", greetFor(2), 0, 1, 0,
       "token:" + fingerprintOf("driver"), 0},
      {"a program where no token is asked", Peer::Program, nullptr, greetFor(2), 3, 1, 1, "connection:", 0},
  };
  daemon.tokenState.requireToken = false;
  for (const Case& c : cases) {
    Client& client = connect(c.peer);
    const uint32_t id = client.clientId;
    Greet greet = c.greet;
    if (c.token != nullptr) greet.accessToken = std::string(c.token);
    const AdmissionVerdict verdict = daemon.greetClient(id, greet);
    ASSERT_TRUE(verdict.admitted) << c.name << ": " << verdict.refusal.text;
    EXPECT_EQ(verdict.roleCeiling, c.role) << c.name;
    EXPECT_EQ(verdict.mayDrive, c.mayDrive) << c.name;
    EXPECT_EQ(verdict.isAgent, c.agent) << c.name;
    // The client's number is not known when the table is written, so it is added here. The other
    // principals are compared as they stand.
    const std::string principal = c.principal == "connection:" ? c.principal + std::to_string(id) : c.principal;
    EXPECT_EQ(verdict.principalLabel, principal) << c.name;
    const GrantedSelection& selection = verdict.grantedTarget;
    EXPECT_TRUE(selection.isValid()) << c.name;
    EXPECT_EQ(selection.session, c.session) << c.name;
    EXPECT_EQ(selection.daemonInstance, 77u);
    // The last component of the socket path, without its directory.
    EXPECT_EQ(selection.socketName, "host-0123456789abcdef.sock");
    EXPECT_EQ(daemon.clientTable.clients.back().boundSession, c.session) << c.name;
  }
  // The attached session got its workspace, numbered after it.
  EXPECT_EQ(daemon.clientTable.clients.front().boundWorkspace, 3u);
}

// Session 6 carries the path that connect gives a program, so the agent is let in without
// approval. Session 8 was made from another path and no person is connected to ask, hence 17.
TEST_F(GreetingDaemon, AnAgentReachesTheSessionsItMade) {
  daemon.tokenState.requireToken = false;
  addSession(6, "/usr/bin/script");
  addSession(8, "/usr/bin/elsewhere");
  const uint32_t id = connect(Peer::Program).clientId;
  const AdmissionVerdict verdict = daemon.greetClient(id, greetFor(0, 6));
  ASSERT_TRUE(verdict.admitted) << verdict.refusal.text;
  EXPECT_EQ(verdict.grantedTarget.session, 6u);
  const uint32_t other = connect(Peer::Program).clientId;
  EXPECT_EQ(daemon.greetClient(other, greetFor(0, 8)).refusal.code, 17);
}

TEST_F(GreetingDaemon, OnlyASessionStartedForTheStartOptionEndsUnattended) {
  // Unlike most tests here, this one has the daemon start sessions of its own, which needs a shell
  // to run.
  daemon.newSessions.shellPath = "/bin/sh";
  for (const bool option : {true, false}) {
    SCOPED_TRACE(option);
    Greet greet = greetFor(0);
    greet.target.startOption = option;
    const uint32_t id = connect(Peer::App).clientId;
    const AdmissionVerdict verdict = daemon.greetClient(id, greet);
    ASSERT_TRUE(verdict.admitted) << verdict.refusal.text;
    const Session* made = daemon.findSession(verdict.grantedTarget.session);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->endWhenUnattended, option ? 1 : 0);
    // A later Greet that names the session changes nothing of it.
    Greet again = greetFor(0, made->id);
    // The option is turned round in both passes, so an attach that wrote it to the session would
    // show whether it set or cleared the mark.
    again.target.startOption = !option;
    // greetFor set this because a session is named. Cleared, the request could also start a
    // session, and it must still reach the existing one unchanged.
    again.target.existingOnly = false;
    ASSERT_TRUE(daemon.greetClient(connect(Peer::App).clientId, again).admitted);
    EXPECT_EQ(made->endWhenUnattended, option ? 1 : 0);
  }
}

TEST_F(GreetingDaemon, ASizedAttachResizesASessionNobodyShows) {
  daemon.newSessions.shellPath = "/bin/sh";
  // A program that stays alive, so the session does not end while its size is being checked.
  const std::vector<std::string> program{"/bin/sh", "-c", "sleep 30"};
  Session* session = daemon.createSession(80, 24, 0, 0, 0, program, "");
  ASSERT_NE(session, nullptr);
  Greet greet = greetFor(0, session->id);
  // Wider than the daemon allows: 3000 columns come out as 1024, while 50 rows are within range
  // and taken as they are.
  greet.facts.columns = 3000;
  greet.facts.rows = 50;
  const uint32_t first = connect(Peer::App).clientId;
  ASSERT_TRUE(daemon.greetClient(first, greet).admitted);
  EXPECT_EQ(session->terminal->columns, 1024);
  EXPECT_EQ(session->terminal->rows, 50);
  // Once a client shows it, another's size does not take it over.
  daemon.clientTable.clients.back().sessionBindings = {session->id};
  greet.facts.columns = 100;
  const uint32_t second = connect(Peer::App).clientId;
  ASSERT_TRUE(daemon.greetClient(second, greet).admitted);
  EXPECT_EQ(session->terminal->columns, 1024);
  // Nor does an agent's, even alone.
  daemon.clientTable.clients.front().sessionBindings.clear();
  daemon.tokenState.requireToken = false;
  // Makes the agent the session's creator, so that it is admitted and the unchanged width is down
  // to the size rule, not to a refused greeting.
  session->creatorPrincipal = "/usr/bin/script";
  const uint32_t agent = connect(Peer::Program).clientId;
  ASSERT_TRUE(daemon.greetClient(agent, greet).admitted);
  EXPECT_EQ(session->terminal->columns, 1024);
}

// Kind 0 is the trusted local app that declares no agent, 1 a local client with a known path, 2
// one that is remote or has no path. A token's scopes replace those of the kind. Without one, the
// person holds 0x7f, a kind 1 client 0x1f if no tokens are required, and the rest nothing. A
// declared agent stays an agent even with a token that acts for a person.
TEST(Principals, PersonKindAgentAndScopes) {
  struct Case {
    const char* name;
    bool local;
    const char* path;
    BinaryIdentity binary;
    const char* agentText;
    bool token;
    uint8_t tokenScopes;
    bool actsForPerson;
    bool requireToken;
    uint8_t kind;
    bool agent;
    uint8_t scopesHeld;  // of the seven scope bits, the ones clientHoldsScopes grants one by one
  };
  const std::vector<Case> cases = {
      {"the person's app", true, "/opt/app", kAppBinary, "", false, 0, false, true, 0, false, 0x7f},
      {"the app declaring an agent", true, "/opt/app", kAppBinary, "helper", false, 0, false, false, 1, true, 0x1f},
      {"a program, tokens required", true, "/usr/bin/x", kOtherBinary, "", false, 0, false, true, 1, true, 0},
      {"a program, no tokens asked", true, "/usr/bin/x", kOtherBinary, "", false, 0, false, false, 1, true, 0x1f},
      {"an unknown executable", true, "", kOtherBinary, "", false, 0, false, false, 2, true, 0},
      {"a remote client", false, "", kOtherBinary, "", false, 0, false, false, 2, true, 0},
      {"a token for a person", false, "", kOtherBinary, "", true, 0x23, true, true, 2, false, 0x23},
      {"a token for an agent", true, "/usr/bin/x", kOtherBinary, "bot", true, 0x03, true, false, 1, true, 0x03},
  };
  for (const Case& c : cases) {
    Daemon daemon;
    daemon.clientTable.trustedAppBinaries = {kAppBinary};
    daemon.tokenState.requireToken = c.requireToken;
    Client client;
    client.clientId = 12;
    client.isLocal = c.local ? 1 : 0;
    client.peerExecutablePath = c.path;
    client.peerBinary = c.binary;
    client.peerBinaryKnown = true;
    client.agentText = c.agentText;
    client.hasToken = c.token;
    client.tokenScopes = c.tokenScopes;
    client.tokenFingerprint = c.token ? "ab" : "";
    client.actsForPerson = c.actsForPerson;
    EXPECT_EQ(daemon.clientPersonKind(client), c.kind) << c.name;
    EXPECT_EQ(daemon.clientIsAgent(client), c.agent) << c.name;
    uint8_t held = 0;
    // Asks for one bit at a time from 0x01 to 0x40 and stops at 0x80. A token with 0x23 answers
    // yes to 0x01, 0x02 and 0x20, which add up to 0x23 again.
    for (uint8_t bit = 1; bit != 0x80; bit = static_cast<uint8_t>(bit << 1)) {
      if (daemon.clientHoldsScopes(client, bit)) held |= bit;
    }
    EXPECT_EQ(held, c.scopesHeld) << c.name;
    // The order matters: a token outranks the person's uid, and what is left is known by its
    // connection number alone.
    const std::string principal = c.token                        ? "token:ab"
                                  : c.kind == 0                  ? "uid:" + std::to_string(::getuid())
                                                                 : "connection:12";
    EXPECT_EQ(daemon.principalOf(client), principal) << c.name;
  }
}

// 0x05 is 0x04 and 0x01. The client holds 0x01 but not 0x04, so the answer is no; a check for any
// shared bit would wrongly say yes.
TEST(Principals, AScopeSetIsHeldOnlyWhole) {
  Daemon daemon;
  Client client;
  client.hasToken = true;
  client.tokenScopes = 0x03;
  EXPECT_TRUE(daemon.clientHoldsScopes(client, 0x03));
  EXPECT_FALSE(daemon.clientHoldsScopes(client, 0x05));
}

TEST(Principals, WorkspaceChangesByAgentsAndRemotePersons) {
  Daemon daemon;
  daemon.tokenState.requireToken = false;
  auto made = std::make_unique<Session>();
  made->id = 4;
  made->creatorPrincipal = "/usr/bin/x";
  daemon.sessionTable.sessions.push_back(std::move(made));
  // The workspace takes the session's number, which is why the refusals below speak of
  // workspace:4.
  Workspace& workspace = daemon.workspaceOfSession(*daemon.sessionTable.sessions.back());
  Client agent;
  agent.isLocal = 1;
  agent.peerExecutablePath = "/usr/bin/x";
  agent.peerBinaryKnown = true;
  EXPECT_EQ(daemon.workspaceChangeRefusal(agent, workspace), std::nullopt);
  // Same client and workspace, other path: the right to change came from matching the session's
  // creatorPrincipal. In the checks below, value_or turns a missing refusal into an empty string,
  // so it fails as a plain mismatch.
  agent.peerExecutablePath = "/usr/bin/y";
  EXPECT_EQ(daemon.workspaceChangeRefusal(agent, workspace).value_or(""),
            "this agent holds no grant for session:4 of workspace:4: it changes a workspace only when it made every "
            "session in it or a person allowed its attach to each, for the session or always");
  // The token that acts for a person makes this client a person and not an agent, so it meets the
  // rule about its attached workspace instead of the one about grants.
  Client remote;
  remote.hasToken = true;
  remote.actsForPerson = true;
  remote.boundWorkspace = 9;
  EXPECT_EQ(daemon.workspaceChangeRefusal(remote, workspace).value_or(""),
            "a person on another machine changes only the workspace their connection is attached to, and this one "
            "is attached to workspace:9, not workspace:4");
  // Zero means attached to no workspace, which has its own wording and must not be printed as
  // workspace:0.
  remote.boundWorkspace = 0;
  EXPECT_NE(daemon.workspaceChangeRefusal(remote, workspace).value_or("").find("attached to none, not workspace:4"),
            std::string::npos);
  daemon.sessionTable.sessions.clear();
}

// The host part may not begin with a dash even after a user name, neither side of the @ may be
// empty, and 255 characters is the longest destination accepted.
TEST(Greeting, SshDestinationsAndTheirCommand) {
  struct Case {
    std::string destination;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"host", true},          {"user@host", true},         {"u@[::1]:22", true}, {"a_b.c-d%e", true},
      {"", false},             {"-oProxyCommand=x", false}, {"user@-host", false}, {"user@", false},
      {"@host", false},        {"a b", false},              {"a;b", false},        {std::string(255, 'h'), true},
      {std::string(256, 'h'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(isValidSshDestination(c.destination), c.valid) << c.destination;
  EXPECT_EQ(buildSshCommand("ssh", "box", {}), (std::vector<std::string>{"ssh", "-t", "box"}));
  // A destination that fails the check yields an empty argument list, so a caller has to test for
  // empty before running it.
  EXPECT_TRUE(buildSshCommand("ssh", "-box", {}).empty());
  SshOptions proxied{1, 3, "P", 3128};
  EXPECT_EQ(buildSshCommand("ssh", "D", proxied),
            (std::vector<std::string>{"ssh", "-A", "-o", "ProxyCommand=nc -X connect -x P:3128 %h %p", "-t", "D"}));
  // Without a port the ProxyCommand option and its -o disappear together, while -A stays, since it
  // does not depend on the proxy. The %h and %p above are left for ssh to fill in.
  proxied.proxyPort = 0;
  EXPECT_EQ(buildSshCommand("ssh", "D", proxied), (std::vector<std::string>{"ssh", "-A", "-t", "D"}));
}

// The limit is 256 bytes. 150 two-byte characters make 300 bytes, and 256 falls between two of
// them, so 128 whole characters remain. In the second text a three-byte character starts after 255
// bytes; cutting at 256 would leave its first byte alone, so the whole character is dropped.
TEST(Greeting, AgentTextIsCutBetweenCharacters) {
  std::string twoByte;
  for (int i = 0; i < 150; ++i) twoByte += "\xc3\xa9";
  EXPECT_EQ(agentTextOf(twoByte).size(), 256u);
  const std::string crossing = std::string(255, 'a') + "\xe2\x82\xac";
  EXPECT_EQ(agentTextOf(crossing), std::string(255, 'a'));
  EXPECT_EQ(agentTextOf("bot"), "bot");
}

}  // namespace
}  // namespace talvenrik

namespace talvenrik {
namespace {

// Builds a record with one window, one tab and one pane. The number serves both as the kept number
// and as the record's workspaceID, and the instance is the one a request must name to find the
// record by number.
KeptWorkspaceRecord keptOne(std::string name, uint32_t number, uint64_t instance) {
  KeptWorkspaceRecord kept{number, {}};
  WorkspaceRecord& record = kept.record;
  record.name = std::move(name);
  record.workspaceID = number;
  record.daemonInstances = {instance};
  record.windows.push_back(PlanWindow{{PlanTab{"t", LayoutSpec{}, 0}}, 0, -1});
  // The size is packed in one value, 80 in the low sixteen bits and 24 above them: 24 * 65536 + 80
  // = 1572944.
  record.panes.push_back(RecordedPaneInfo{80 | (24u << 16), {}, {}, {}, {}});
  return kept;
}

// The two refused rows come first, while both records are still kept, and must leave them there
// for the admitted rows, which use them up. The agent asks for a name that does exist, so its
// refusal is about restoring and not about a missing record.
TEST_F(GreetingDaemon, KeptWorkspacesAreRestoredByNameOrByTheirNumberAndInstance) {
  daemon.newSessions.shellPath = "/bin/sh";
  // Lets the agent past the token check; otherwise its row would end at code 11 and not at 15.
  daemon.tokenState.requireToken = false;
  daemon.workspaceTable.keptRecords = {keptOne("wr", 12, 55), keptOne("other", 13, 55)};
  Greet byName = greetFor(1);
  byName.target.workspaceName = "wr";
  Greet sessionByName = greetFor(0);
  sessionByName.target.workspaceName = "wr";
  Greet byInstance = greetFor(1);
  byInstance.target.workspace = 13;
  // The instance in the kept record, not the fixture's 77. Number and instance together find
  // record 13; with number 14 nothing matches, and the foreign instance is refused.
  byInstance.target.daemonInstance = 55;
  Greet unknownNumber = byInstance;
  unknownNumber.target.workspace = 14;
  struct Case {
    const char* name;
    Peer peer;
    Greet greet;
    uint8_t code;  // 0: admitted
    std::string text;
    uint32_t workspace;
  };
  const Case cases[] = {
      {"an agent by name", Peer::Program, sessionByName, 15, "This connection cannot restore a workspace.", 0},
      {"another instance, no such record", Peer::App, unknownNumber, 19,
       "The requested host instance is no longer serving this connection.", 0},
      {"the person by name", Peer::App, byName, 0, "", 12},
      {"the person by number and instance", Peer::App, byInstance, 0, "", 13},
  };
  // Opened before the greetings, because restoring writes its log line during them. The loop uses
  // EXPECT alone, so a failing row cannot leave the test with the capture still open.
  testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    Client& client = connect(c.peer);
    const AdmissionVerdict verdict = daemon.greetClient(client.clientId, c.greet);
    EXPECT_EQ(verdict.admitted, c.code == 0) << c.name << ": " << verdict.refusal.text;
    EXPECT_EQ(verdict.refusal.code, c.code) << c.name;
    EXPECT_EQ(verdict.refusal.text, c.text) << c.name;
    if (c.code == 0) {
      EXPECT_EQ(daemon.clientTable.clients.back().boundWorkspace, c.workspace) << c.name;
    }
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("daemon: restored workspace \"wr\" after the host restarted \u2014 1 of 1 panes"),
            std::string::npos)
      << log;
  EXPECT_TRUE(daemon.workspaceTable.keptRecords.empty());
  // Two workspaces for two restored records: the refused rows opened none.
  EXPECT_EQ(daemon.workspaceTable.workspaces.size(), 2u);

  // A name kept nowhere any more opens a new session instead.
  Client& again = connect(Peer::App);
  Greet gone = greetFor(1);
  gone.target.workspaceName = "nothing kept";
  EXPECT_TRUE(daemon.greetClient(again.clientId, gone).admitted);
}

}  // namespace
}  // namespace talvenrik
