// Consent requests on a daemon in memory: the person's app and an agent greet
// over socket pairs, the person is asked, and the answers (or their absence)
// decide what becomes of the agent, of its tree change or of its request to
// end the person's session. Also what the daemon tells and rechecks of an
// attached person's standing.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "core/sha256.h"
#include "core/tests/scratch_directory.h"
#include "daemon/daemon.h"
#include "daemon/sessions/session.h"
#include "daemon/access/store_files.h"
#include "protocol/frames/frame.h"
#include "pty/pane_process.h"
#include "protocol/notices/prompt_notice.h"
#include "protocol/frames/tests/wire_frames.h"
#include "protocol/greeting/welcome.h"

namespace talvenrik {
namespace {

using Bytes = std::vector<uint8_t>;

// greet gives this identity to a person's client, and the harness lists it as the one trusted app
// binary. Agents made by greet carry {9, 91}, so the second number alone separates them from the
// app; keep the two values different.
constexpr BinaryIdentity kAppBinary{9, 90};
// The secret an agent sends in its greeting. The token store gets its SHA-256 digest instead, and
// tokenKey over that digest is the principal text the tests look for in consent entries, grants
// and creatorPrincipal.
const std::string kToken = "agent-secret";

using ReceivedFrame = test_support::WireFrame;

// Takes whatever bytes lie ready at the peer's end and cuts them into frames. Reading consumes
// them, so tests also call it with the result thrown away, to clear old frames before the action
// they want to observe.
std::vector<ReceivedFrame> framesAt(int fd) {
  Bytes wire;
  uint8_t chunk[65536];
  // The loop ends on 0 (the other end closed) as well as on -1 (nothing left to read without
  // waiting). Bytes sent before a close are therefore still returned, and an idle socket gives an
  // empty list instead of a hang.
  for (ssize_t got; (got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0;) wire.insert(wire.end(), chunk, chunk + got);
  return test_support::cutFrames(wire);
}

// The questions (type 4) and question-closed notices (type 6, their number)
// among the frames.
std::vector<PromptNotice> questionsIn(const std::vector<ReceivedFrame>& frames) {
  std::vector<PromptNotice> found;
  for (const ReceivedFrame& frame : frames) {
    if (frame.kind != kind(FrameKind::Notice)) continue;
    // A notice that does not decode as a prompt is passed over, so notices of other types between
    // the questions do not disturb the count that tests assert on.
    if (const std::optional<PromptNotice> notice = decodePromptNotice(frame.payload)) found.push_back(*notice);
  }
  return found;
}
std::vector<uint32_t> closedIn(const std::vector<ReceivedFrame>& frames) {
  std::vector<uint32_t> found;
  for (const ReceivedFrame& frame : frames) {
    // The length is tested before the type byte and the number are read, so a shorter notice is
    // not read past its end.
    if (frame.kind == kind(FrameKind::Notice) && frame.payload.size() == 10 && frame.payload[0] == 6) {
      // The number stands in bytes 2 to 5, least significant first: 2A 01 00 00 gives 42 + 256 =
      // 298.
      found.push_back(frame.payload[2] | frame.payload[3] << 8 | frame.payload[4] << 16 | frame.payload[5] << 24);
    }
  }
  return found;
}
// Reports the code of the first farewell and ignores later ones. A farewell that came but did not
// decode gives -1, which differs from both the codes the tests expect (0 and 17) and the value for
// no farewell.
int farewellIn(const std::vector<ReceivedFrame>& frames) {
  for (const ReceivedFrame& frame : frames) {
    if (frame.kind != kind(FrameKind::Farewell)) continue;
    const DecodedFarewell decoded = decodeFarewell(frame.payload);
    return decoded.ok ? decoded.farewell.code : -1;
  }
  return -2;  // none came
}

// A daemon with one session (without a program), the person's app attached
// to it, and agents that ask for it.
struct ConsentHarness : testing::Test {
  ConsentHarness() {
    // Set before the session is built, because the pane identity below takes this id as its second
    // half. A recorded approver standing is tied to it too: changing it later makes that standing
    // fall.
    daemon.hostFacts.instanceId = 0x4242;
    daemon.hostFacts.instanceNonce = 0x1717;
    daemon.tokenState.requireToken = true;
    daemon.listenSockets.socketPath = scratch.file("host-0123456789abcdef.sock");
    daemon.tokenState.tokenStorePath = scratch.file("tokens");
    // The store writes inside the scratch directory, so a test can plant a consent file there
    // beforehand or read back afterwards what the daemon kept.
    daemon.consentState.consentStore = ConsentStore(scratch.file("consent"));
    daemon.clientTable.trustedAppBinaries = {kAppBinary};
    auto session = std::make_unique<Session>();
    session->id = 1;
    // The creator differs from the agent's token key, so the agent does not own the session and
    // has to ask. An answer of "session" replaces this text with the agent's key, while "once"
    // leaves it as it is; tests tell the two apart by it.
    session->creatorPrincipal = "uid:0";
    session->paneState = std::make_unique<PaneState>();
    session->paneState->paneIdentity = {1, daemon.hostFacts.instanceId};
    daemon.sessionTable.sessions.push_back(std::move(session));
    // The file must be in place before an agent greets with the token. It holds the digest, not
    // the secret, and ApprovalHarness later overwrites it with a different second value for the
    // same digest, which leaves the token key unchanged.
    EXPECT_EQ(
        writeTokenStoreFile(daemon.tokenState.tokenStorePath, {{TokenStoreEntry{sha256Hex(kToken), 0x03, 0, "agent"}}}),
        StoreWrite::Durable);
  }
  // Sessions go first, while the rest of the daemon is still whole. The destructor of a derived
  // harness runs before this one, which is what lets CapabilityHarness unhook its terminal while
  // the session still exists.
  ~ConsentHarness() override { daemon.sessionTable.sessions.clear(); }

  // A connection entered in the table and greeted; the peer's end.
  UniqueFd greet(bool person, std::string token = kToken, U128 identity = {}) {
    int ends[2] = {-1, -1};
    // Both ends are non-blocking because daemon and peer run on the same thread here; a blocking
    // read or write on either side could wait for itself.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0);
    Client client;
    client.clientId = daemon.clientTable.nextConnectionId++;
    client.isLocal = 1;
    client.connection = UniqueFd(ends[0]);
    client.peerPid = 4321;
    client.peerExecutablePath = person ? "/opt/talvenrik/talvenrik-host" : "/usr/bin/agent";
    client.peerBinary = person ? kAppBinary : BinaryIdentity{9, 91};
    client.peerBinaryKnown = true;
    daemon.clientTable.clients.push_back(std::move(client));
    Greet greet;
    greet.version = "0.2.0";
    greet.buildIdentity = hostBuildIdentity();
    // The counter has already moved on at this point, so the connection with id 5 greets as {6,
    // 77}. Connections without an explicit identity thus get different ones within a test.
    greet.clientIdentity = identity.isZero() ? U128{daemon.clientTable.nextConnectionId, 77} : identity;
    greet.requestedRole = 1;
    greet.target.kind = 0;
    greet.target.session = 1;
    greet.target.existingOnly = true;
    greet.facts.rows = 24;
    greet.facts.columns = 80;
    if (!person) {
      greet.target.clientName = "helper";
      if (!token.empty()) greet.accessToken = token;
    }
    Bytes frame;
    EXPECT_TRUE(writeGreetFrame(frame, greet, FarewellVersion{}));
    // The new client is the last entry, and its greeting is handled within this call. Tests can
    // therefore look at the attachment state directly after greet, without a step.
    daemon.receiveClientData(daemon.clientTable.clients.size() - 1, frame.data(), frame.size());
    return UniqueFd(ends[1]);
  }

  // One service step of every client, its output flushed.
  void step() {
    for (std::size_t i = 0; i < daemon.clientTable.clients.size(); ++i) {
      daemon.serviceClient(i, monotonicMicroseconds());
      // Serving a client may shrink the table, so the index is checked again before it is used for
      // the flush.
      if (i < daemon.clientTable.clients.size()) daemon.flushClientOutput(i);
    }
  }

  // consent.respond from the client at `index`.
  JsonValue answer(std::size_t index, uint32_t number, std::string_view decision, uint8_t kind = kConsentAttach) {
    JsonValue reply;
    JsonRpcRequest request;
    request.method = "consent.respond";
    request.hasId = true;
    request.id = JsonValue{.kind = JsonKind::Number, .number = 1};
    // The words become 0, 1 and 2, and everything else becomes 3, which the tests use for
    // "always". A mistyped word in a test would therefore exercise the "always" path.
    const uint8_t word = decision == "deny" ? 0 : decision == "once" ? 1 : decision == "session" ? 2 : 3;
    daemon.answerConsentRequest(reply, daemon.clientTable.clients[index], request, number, kind, word);
    return reply;
  }

  // The consent entries of the event log in order, as pairs of kind and text. In these tests a 9
  // appears when a question is raised, a 10 when it is granted and an 11 when it is refused or
  // runs out.
  std::vector<std::pair<uint8_t, std::string>> journal() const {
    std::vector<std::pair<uint8_t, std::string>> entries;
    // The log is a ring that starts at head and wraps at the number of slots: with 8 slots, head 6
    // and 3 entries in use, the slots read are 6, 7 and 0.
    for (uint64_t i = 0; i < daemon.eventRecords.eventLog.used; ++i) {
      const EventLogEntry& e =
          daemon.eventRecords.eventLog
              .slots[(daemon.eventRecords.eventLog.head + i) % daemon.eventRecords.eventLog.slots.size()];
      // Entries of other kinds share the log and are left out, so tests can compare the whole list
      // exactly.
      if (e.kind >= 9 && e.kind <= 11) entries.emplace_back(e.kind, e.text);
    }
    return entries;
  }

  // Declared before the daemon, so it is created first and destroyed last: the directory exists
  // for as long as the daemon may still touch its files.
  test_support::ScratchDirectory scratch;
  Daemon daemon;
};

// Follows one attach request through its whole life. A single number links the stages: it is in
// the agent's welcome, in the question put to the person, in the answer and in the notice that
// closes the question.
TEST_F(ConsentHarness, TheAgentWaitsWhileThePersonIsAskedAndOnceLetsItIn) {
  UniqueFd person = greet(true);
  ASSERT_EQ(daemon.clientTable.clients[0].attachment->state, AttachmentState::Attached);
  (void)framesAt(person.get());
  UniqueFd agent = greet(false);
  // A reference into the client table. Greeting another client while holding it could move the
  // entries, so the later checks of this test index the table anew.
  Client& asking = daemon.clientTable.clients[1];
  ASSERT_TRUE(asking.consentPending);
  // Whether the person has already been told by the time the greeting returns is left open here.
  // After the step below the state has to be ConsentAsked.
  EXPECT_TRUE(asking.attachment->state == AttachmentState::AwaitingConsent ||
              asking.attachment->state == AttachmentState::ConsentAsked);
  daemon.flushClientOutput(1);
  const std::vector<ReceivedFrame> welcome = framesAt(agent.get());
  ASSERT_FALSE(welcome.empty());
  const DecodedWelcome decoded = decodeWelcome(welcome[0].payload);
  ASSERT_TRUE(decoded.ok);
  // The agent gets a welcome even though it is not admitted yet. It learns from it that it waits,
  // and under which number.
  EXPECT_FALSE(decoded.welcome.admitted);
  EXPECT_EQ(decoded.welcome.consentRequest, asking.consentRequestId);

  step();
  const std::vector<PromptNotice> asked = questionsIn(framesAt(person.get()));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].kind, PromptKind::Attach);
  EXPECT_EQ(asked[0].number, daemon.clientTable.clients[1].consentRequestId);
  EXPECT_EQ(asked[0].session, 1u);
  EXPECT_EQ(asked[0].requesterPid, 4321u);
  EXPECT_EQ(asked[0].requesterPath, "/usr/bin/agent");
  EXPECT_EQ(asked[0].label, "helper");
  EXPECT_EQ(daemon.clientTable.clients[1].attachment->state, AttachmentState::ConsentAsked);

  // The empty result only confirms that the answer was taken. The admission itself happens in the
  // steps that follow.
  const JsonValue reply = answer(0, asked[0].number, "once");
  EXPECT_EQ(reply.toJson(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  step();
  step();  // the person's notice leaves on its own step
  const Client& admitted = daemon.clientTable.clients[1];
  EXPECT_EQ(admitted.attachment->state, AttachmentState::Attached);
  EXPECT_FALSE(admitted.consentPending);
  // Admission binds the agent's connection to the session, and the pane-bound frame checked below
  // tells the agent so.
  EXPECT_EQ(admitted.sessionBindings, std::vector<uint32_t>{1});
  bool bound = false;
  for (const ReceivedFrame& frame : framesAt(agent.get())) bound = bound || frame.kind == kind(FrameKind::PaneBound);
  EXPECT_TRUE(bound);
  EXPECT_EQ(closedIn(framesAt(person.get())), std::vector<uint32_t>{asked[0].number});
  EXPECT_EQ(journal(), (std::vector<std::pair<uint8_t, std::string>>{{9, "attach"}, {10, "attach"}}));
  // Once keeps nothing: the session is not the agent's.
  EXPECT_EQ(daemon.sessionTable.sessions[0]->creatorPrincipal, "uid:0");
  EXPECT_TRUE(daemon.consentState.consentEntries.empty());
}

// A refusal and a lapse reach the agent as the same farewell code, 17. Only the journal text,
// "denied" or "timed out", tells them apart, so both have to be checked.
TEST_F(ConsentHarness, DenialAndSilenceEndTheRequestWithTheirOwnJournalText) {
  UniqueFd person = greet(true);
  UniqueFd agent = greet(false);
  step();
  const uint32_t number = daemon.clientTable.clients[1].consentRequestId;
  EXPECT_EQ(answer(0, number, "deny").toJson(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  step();
  const std::vector<ReceivedFrame> told = framesAt(agent.get());
  EXPECT_EQ(farewellIn(told), 17);
  EXPECT_EQ(journal().back(), (std::pair<uint8_t, std::string>{11, "denied"}));
  EXPECT_FALSE(daemon.clientTable.clients[1].consentPending);
  // A late answer finds nothing.
  EXPECT_NE(answer(0, number, "once").toJson().find("that exact question is no longer pending"), std::string::npos);

  // Nobody answers: the request lapses (the wait is shortened here).
  daemon.consentState.consentWaitMs = 0;
  UniqueFd second = greet(false, kToken, U128{99, 1});
  step();
  EXPECT_EQ(farewellIn(framesAt(second.get())), 17);
  EXPECT_EQ(journal().back(), (std::pair<uint8_t, std::string>{11, "timed out"}));
}

// An answer carries the principal it was given for, and that principal is compared again when the
// answer is used. A mismatch counts as a denial, not as an open question.
TEST_F(ConsentHarness, AnAnswerNotMadeForThisRequesterIsADenial) {
  UniqueFd person = greet(true);
  UniqueFd agent = greet(false);
  step();
  const uint32_t number = daemon.clientTable.clients[1].consentRequestId;
  ASSERT_EQ(answer(0, number, "once").toJson(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  // Changes the recorded answer in the gap between being taken and being applied. The reply above
  // already said success, yet the agent must not get in.
  daemon.clientTable.clients[1].consentAnswer->principal = "token:someone-else";
  step();
  step();
  EXPECT_EQ(farewellIn(framesAt(agent.get())), 17);
  EXPECT_EQ(journal().back(), (std::pair<uint8_t, std::string>{11, "denied"}));

  // Answers only come from persons who were asked.
  UniqueFd third = greet(false, kToken, U128{98, 1});
  // Taken from the table's size because the agent refused above may still hold its slot; a fixed
  // index would depend on when it is cleared away.
  const std::size_t asking = daemon.clientTable.clients.size() - 1;
  step();
  const uint32_t next = daemon.clientTable.clients[asking].consentRequestId;
  // The asker tries to answer its own question, and is turned down because it is not a person.
  EXPECT_NE(answer(asking, next, "once").toJson().find("only a live human"), std::string::npos);
  // Here the right person names the right number but the wrong kind. An attach question cannot be
  // settled by an answer meant for a termination.
  EXPECT_NE(answer(0, next, "once", kConsentTerminate).toJson().find("kind cannot be changed"), std::string::npos);
}

// The daemon must be able to tie the question to the asker's own attachment record at the moment
// of the answer. While it cannot, it decides nothing and keeps the question open, and the same
// number works again once the record is back in order.
TEST_F(ConsentHarness, AnAskerWhoseAuthorityWentElsewhereCannotBeLetIn) {
  UniqueFd person = greet(true);
  UniqueFd agent = greet(false);
  step();
  Client& asking = daemon.clientTable.clients[1];
  const uint32_t number = asking.consentRequestId;
  // The cases change this record in place through the reference, so the attachment and the test
  // look at the same object.
  AttachmentRecord& record = *asking.attachment->attachmentRecord;
  const std::string undecidable = "the exact attachment question cannot be decided now";
  struct Case {
    const char* what;
    std::function<void(AttachmentRecord&)> withdraw;
  };
  const Case cases[] = {
      {"waiting for its client", [](AttachmentRecord& r) { r.linkState = AttachmentRecord::LinkState::Awaiting; }},
      {"taken by another connection", [](AttachmentRecord& r) { r.liveSerial += 100; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both fields are saved before the case runs and put back after it. Otherwise the first case
    // would still be in effect during the second, and the final successful answer could not be
    // reached.
    const AttachmentRecord::LinkState linkState = record.linkState;
    const uint64_t liveSerial = record.liveSerial;
    c.withdraw(record);
    // Denial is tried as well as consent: neither may be recorded for an asker whose record has
    // gone elsewhere.
    for (const char* decision : {"once", "deny"}) {
      EXPECT_NE(answer(0, number, decision).toJson().find(undecidable), std::string::npos) << decision;
    }
    // A refused answer must leave no trace, or the next step would act on it.
    EXPECT_FALSE(asking.consentAnswer.has_value());
    EXPECT_FALSE(asking.consentAnswered);
    record.linkState = linkState;
    record.liveSerial = liveSerial;
  }
  // With its authority back in place the same question is decided.
  EXPECT_EQ(answer(0, number, "once").toJson(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  step();
  EXPECT_EQ(daemon.clientTable.clients[1].attachment->state, AttachmentState::Attached);
}

// "always" puts the token key at the end of the list of standing consents and writes that list to
// disk. The list keeps 256 entries, so the test fills it first to see what happens at the limit.
TEST_F(ConsentHarness, AlwaysKeepsATokensStandingConsentAndFallsBackToTheSession) {
  UniqueFd person = greet(true);
  // A full list lets its oldest entry go.
  for (int i = 0; i < 256; ++i) daemon.consentState.consentEntries.push_back("token:" + std::to_string(i));
  UniqueFd agent = greet(false);
  step();
  ASSERT_EQ(answer(0, daemon.clientTable.clients[1].consentRequestId, "always").toJson(),
            R"({"jsonrpc":"2.0","id":1,"result":{}})");
  step();
  EXPECT_EQ(daemon.clientTable.clients[1].attachment->state, AttachmentState::Attached);
  ASSERT_EQ(daemon.consentState.consentEntries.size(), 256u);
  EXPECT_EQ(daemon.consentState.consentEntries.front(), "token:1");
  EXPECT_EQ(daemon.consentState.consentEntries.back(), tokenKey(sha256Hex(kToken)));
  const std::optional<std::string> file = test_support::readText(scratch.file("consent"));
  ASSERT_TRUE(file);
  // rfind with position 0 tests how the file starts: the version line, then token:1 as the oldest
  // entry that survived.
  EXPECT_EQ(file->rfind("# talvenrik consent v1\ntoken:1\n", 0), 0u);
  // The file names who has standing access, so it has to be readable and writable by its owner
  // alone.
  EXPECT_EQ(test_support::permissionsOf(scratch.file("consent")), 0600u);
  // The grant is recorded a second time in the management history, which is read through the path
  // of the token store, under a key made of "grant:attach:" and the token key.
  ManagementMetadata history;
  readManagementMetadata(history, daemon.tokenState.tokenStorePath);
  bool granted = false;
  for (const ManagementEntry& e : history.entries) granted = granted || e.key == "grant:attach:" + tokenKey(sha256Hex(kToken));
  EXPECT_TRUE(granted);
}

// When the consent file cannot be taken over, "always" still admits the agent but has nowhere
// lasting to go. It then behaves like "session", and the file must stay as it was.
TEST_F(ConsentHarness, AlwaysOverARefusedConsentFileHoldsForTheSessionOnly) {
  // The first line says v2, whereas the daemon writes v1. Overwriting such a file would lose
  // entries this daemon does not understand.
  const std::string newer = "# talvenrik consent v2\ntoken:future\n";
  test_support::writeText(scratch.file("consent"), newer);
  // Gives the planted file the same mode as the daemon's own consent file, so that the mode is not
  // what sets it apart.
  ASSERT_EQ(::chmod(scratch.file("consent").c_str(), 0600), 0);
  // Whatever the reload prints about the file is caught and dropped, to keep it out of the test's
  // output.
  testing::internal::CaptureStderr();
  daemon.reloadCredentialsAndConsent();
  (void)testing::internal::GetCapturedStderr();
  UniqueFd person = greet(true);
  UniqueFd agent = greet(false);
  step();
  ASSERT_EQ(answer(0, daemon.clientTable.clients[1].consentRequestId, "always").toJson(),
            R"({"jsonrpc":"2.0","id":1,"result":{}})");
  step();
  EXPECT_EQ(daemon.clientTable.clients[1].attachment->state, AttachmentState::Attached);
  EXPECT_TRUE(daemon.consentState.consentEntries.empty());
  // The content is compared as a whole: neither the version line nor the entry may have changed,
  // even though the person said "always".
  EXPECT_EQ(test_support::readText(scratch.file("consent")), newer);
  // The sign of the fallback: the agent's key is now the session's creator, as after an answer of
  // "session".
  EXPECT_EQ(daemon.sessionTable.sessions[0]->creatorPrincipal, tokenKey(sha256Hex(kToken)));
}

TEST_F(ConsentHarness, APersonWhoArrivesLaterIsToldWithoutASecondJournalEntry) {
  UniqueFd first = greet(true);
  UniqueFd agent = greet(false);
  step();
  // Asked as it attaches or at the agent's next step, but once.
  UniqueFd later = greet(true, {}, U128{55, 5});
  step();
  const std::vector<PromptNotice> asked = questionsIn(framesAt(later.get()));
  // Exactly one question, although both the attaching itself and the agent's next step are
  // occasions to send it.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].number, daemon.clientTable.clients[1].consentRequestId);
  // The journal counts requests, not persons told, so a second recipient adds no second 9.
  EXPECT_EQ(journal(), (std::vector<std::pair<uint8_t, std::string>>{{9, "attach"}}));
  // The later person may answer.
  EXPECT_EQ(answer(2, asked[0].number, "session").toJson(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  step();
  EXPECT_EQ(daemon.clientTable.clients[1].attachment->state, AttachmentState::Attached);
  EXPECT_EQ(daemon.sessionTable.sessions[0]->creatorPrincipal, tokenKey(sha256Hex(kToken)));
}

// Two reasons for turning an agent away without asking anyone. Both end in farewell 17 and both
// are decided inside the greeting, so no step is needed before reading the frames.
TEST_F(ConsentHarness, TooManyOpenRequestsAndNoPersonAreRefusedAtTheGreeting) {
  // Nobody watches: nobody to ask.
  UniqueFd lonely = greet(false);
  EXPECT_EQ(farewellIn(framesAt(lonely.get())), 17);
  UniqueFd person = greet(true);
  // The two agents greet with different client identities but the same token. The limit goes by
  // principal, so the second is refused although it is another client.
  UniqueFd first = greet(false, kToken, U128{61, 1});
  ASSERT_TRUE(daemon.clientTable.clients.back().consentPending);
  // The same principal asks again while its first request waits.
  UniqueFd again = greet(false, kToken, U128{62, 1});
  const std::vector<ReceivedFrame> frames = framesAt(again.get());
  EXPECT_EQ(farewellIn(frames), 17);
  bool said = false;
  for (const ReceivedFrame& f : frames) {
    if (f.kind == kind(FrameKind::Farewell)) {
      // The code 17 would also fit the case with no person attached, so the sentence is compared
      // to show that the earlier request was the reason.
      said = decodeFarewell(f.payload).farewell.reason ==
             "Another access request must be resolved before this connection can continue.";
    }
  }
  EXPECT_TRUE(said);
}

// A pane process that reports an open master without one: the session's
// program runs as far as the standing of the person asked about it goes.
class StandingPane final : public PaneProcess {
 public:
  StandingPane() : PaneProcess(UniqueFd()) {}
  // The 5 is just a number that is not negative and stands for an open master; this class never
  // opens a descriptor. Clearing `open` makes the pane report -1, as a closed one would.
  int masterFd() const override { return open ? 5 : -1; }
  bool open = true;
};

// Tree-change approvals: the person's app attached to the workspace of the
// session (whose program runs), and agents on control connections asking to
// split its pane.
struct ApprovalHarness : ConsentHarness {
  ApprovalHarness() {
    Session& session = *daemon.sessionTable.sessions[0];
    // With this pane the session counts as having a running program. The plain harness leaves it
    // out, because its tests concern attachment alone.
    session.paneProcess = std::make_unique<StandingPane>();
    // Window, tab and pane get number 1, which is what askSplit names as its target.
    session.windowId = 1;
    session.tabId = 1;
    session.paneId = 1;
    EXPECT_EQ(
        writeTokenStoreFile(daemon.tokenState.tokenStorePath, {{TokenStoreEntry{sha256Hex(kToken), 0x17, 0, "agent"}}}),
        StoreWrite::Durable);
  }

  // An agent on a control connection; the peer's end.
  UniqueFd agentOnControl(U128 identity) {
    int ends[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0);
    Client client;
    client.clientId = daemon.clientTable.nextConnectionId++;
    client.isLocal = 1;
    client.connection = UniqueFd(ends[0]);
    client.peerExecutablePath = "/usr/bin/agent";
    client.peerBinaryKnown = true;
    daemon.clientTable.clients.push_back(std::move(client));
    Greet greet;
    greet.version = "0.2.0";
    greet.buildIdentity = hostBuildIdentity();
    greet.clientIdentity = identity;
    greet.requestedRole = 3;
    greet.target.kind = 2;
    greet.target.clientName = "helper";
    greet.accessToken = kToken;
    Bytes frame;
    EXPECT_TRUE(writeGreetFrame(frame, greet, FarewellVersion{}));
    daemon.receiveClientData(daemon.clientTable.clients.size() - 1, frame.data(), frame.size());
    return UniqueFd(ends[1]);
  }

  // The agent at `index` asks to split pane 1.
  void askSplit(std::size_t index, int id = 1) {
    askCall(index, R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                       R"(,"method":"workspace.split","params":{"pane":1,"orientation":"vertical","ratio":0.5}})");
  }

  // Frames the text as a call and hands it to the daemon. The ASSERT leaves only this helper if it
  // fails, and the caller still has to step before it looks for a question or a reply.
  void askCall(std::size_t index, const std::string& call) {
    Bytes frame;
    ASSERT_TRUE(writeConnectionFrame(frame, kind(FrameKind::Call), reinterpret_cast<const uint8_t*>(call.data()),
                                     call.size()));
    daemon.receiveClientData(index, frame.data(), frame.size());
  }

  // Approvals of tree changes take the question's number from the request's params, unlike
  // answerConsentRequest, which gets it as an argument. The tests pass decision 1 to approve and 0
  // to deny.
  JsonValue structureAnswer(std::size_t index, uint32_t number, uint8_t decision) {
    JsonValue reply;
    JsonRpcRequest request;
    request.method = "consent.respond";
    request.hasId = true;
    request.id = JsonValue{.kind = JsonKind::Number, .number = 1};
    request.params = JsonValue{.kind = JsonKind::Object};
    // JSON numbers are held as doubles here, and a double represents a 32-bit number exactly, so
    // the question's number survives the trip.
    request.params.members.push_back({"request", JsonValue{.kind = JsonKind::Number, .number = double(number)}});
    daemon.answerTreeChangeApproval(reply, daemon.clientTable.clients[index], request, decision);
    return reply;
  }
};

// The texts of the call replies among the frames.
std::vector<std::string> repliesIn(const std::vector<ReceivedFrame>& frames) {
  std::vector<std::string> replies;
  for (const ReceivedFrame& frame : frames) {
    // The emptiness test must come before the first byte is read. Frames whose first byte is not 0
    // are ignored, and that byte is not part of the returned text.
    if (frame.kind == kind(FrameKind::CallReply) && !frame.payload.empty() && frame.payload[0] == 0) {
      replies.emplace_back(frame.payload.begin() + 1, frame.payload.end());
    }
  }
  return replies;
}

// The agent's call stays unanswered while the approval is open. Expiry has to do three things:
// answer the call with an error, tell the person that the question closed, and make its number
// useless.
TEST_F(ApprovalHarness, AnUnansweredApprovalExpiresAndALateAnswerFindsNothing) {
  UniqueFd person = greet(true);
  UniqueFd agent = agentOnControl({31, 1});
  step();
  (void)framesAt(person.get());
  (void)framesAt(agent.get());
  // Shortened after the greetings but before the call, since it is this approval that has to run
  // out at once.
  daemon.questionTables.approvalWaitMs = 0;
  askSplit(1);
  step();
  // The approval is still listed after the step although its wait was 0. Serving clients does not
  // expire it; that is left to the separate pass below.
  ASSERT_EQ(daemon.questionTables.approvals.size(), 1u);
  const uint32_t number = daemon.questionTables.approvals.begin()->first;
  // The loop's pass refuses the held call once the time ran out.
  daemon.expireTreeChangeApprovals(monotonicMilliseconds());
  step();
  step();
  const std::vector<std::string> replies = repliesIn(framesAt(agent.get()));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_NE(replies[0].find(R"("code":-32002,"message":"approval of this exact tree change expired without permission")"),
            std::string::npos)
      << replies[0];
  EXPECT_EQ(closedIn(framesAt(person.get())), std::vector<uint32_t>{number});
  EXPECT_NE(structureAnswer(0, number, 1).toJson().find("that exact-operation approval is no longer pending"),
            std::string::npos);
}

// Two limits on open approvals: one per requesting agent and sixteen in total. The seventeen
// agents share one token, so here, unlike with attach requests, agents are counted apart even when
// their principal is the same.
TEST_F(ApprovalHarness, OneApprovalPerRequesterAndSixteenOnTheHost) {
  UniqueFd person = greet(true);
  std::vector<UniqueFd> agents;
  // The person is client 0, so agents[i] is client i + 1: agents[0] is addressed as 1 and
  // agents[16] as 17.
  for (uint64_t i = 0; i < 17; ++i) agents.push_back(agentOnControl({40 + i, 1}));
  step();
  for (UniqueFd& agent : agents) (void)framesAt(agent.get());
  // The first agent asks twice: its second call is refused at once.
  askSplit(1, 1);
  askSplit(1, 2);
  step();
  std::vector<std::string> replies = repliesIn(framesAt(agents[0].get()));
  ASSERT_EQ(replies.size(), 1u);
  // The reply belongs to the second call. The first one is held and gets no reply while its
  // approval is open.
  EXPECT_NE(replies[0].find("\"id\":2"), std::string::npos);
  EXPECT_NE(replies[0].find("workspace.split: an approval question is already pending or the host's approval queue is full"),
            std::string::npos)
      << replies[0];
  // Clients 2 to 16 add fifteen approvals to the one of client 1, which makes sixteen. Client 17
  // then meets a full queue with its first call.
  for (std::size_t i = 2; i <= 16; ++i) askSplit(i);
  step();
  EXPECT_EQ(daemon.questionTables.approvals.size(), 16u);
  askSplit(17);
  step();
  replies = repliesIn(framesAt(agents[16].get()));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_NE(replies[0].find("the host's approval queue is full"), std::string::npos);

  // A requester that leaves takes its approval with it, without a reply.
  const uint32_t first = daemon.questionTables.approvals.begin()->first;
  (void)framesAt(person.get());
  daemon.removeClient(1);
  EXPECT_EQ(daemon.questionTables.approvals.size(), 15u);
  step();
  const std::vector<uint32_t> closed = closedIn(framesAt(person.get()));
  // Searched for in the list instead of compared with it, because the test only needs this one
  // number among the closed ones.
  EXPECT_NE(std::find(closed.begin(), closed.end(), first), closed.end());
}

// Two ways for an approval to fail with a person involved: a denial, and the departure of the
// person who could have approved. The agent is told which one it was.
TEST_F(ApprovalHarness, ThePersonLeavingWithdrawsTheAuthorityAndDenialRefusesTheCall) {
  UniqueFd person = greet(true);
  UniqueFd agent = agentOnControl({51, 1});
  step();
  (void)framesAt(agent.get());
  askSplit(1);
  step();
  ASSERT_EQ(daemon.questionTables.approvals.size(), 1u);
  const uint32_t number = daemon.questionTables.approvals.begin()->first;
  // Only a recipient may answer.
  EXPECT_NE(structureAnswer(1, number, 1).toJson().find("only a verified recipient"), std::string::npos);
  EXPECT_EQ(structureAnswer(0, number, 0).toJson(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  step();
  std::vector<std::string> replies = repliesIn(framesAt(agent.get()));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_NE(replies[0].find(R"("code":-32002,"message":"an attached person denied this exact tree change")"),
            std::string::npos);
  // A split that had gone through would have added a session.
  EXPECT_EQ(daemon.sessionTable.sessions.size(), 1u);

  askSplit(1, 2);
  step();
  ASSERT_EQ(daemon.questionTables.approvals.size(), 1u);
  // The usual wait has not passed here. The expiry pass also withdraws approvals whose last
  // recipient is gone, so the agent need not wait for the deadline. The agent keeps index 1 after
  // the removal.
  daemon.removeClient(0);
  daemon.expireTreeChangeApprovals(monotonicMilliseconds());
  step();
  replies = repliesIn(framesAt(agent.get()));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_NE(replies[0].find("authority for this exact tree change was withdrawn before approval"), std::string::npos);
  EXPECT_TRUE(daemon.questionTables.approvals.empty());
}

TEST_F(ApprovalHarness, APersonWhoLetGoOfTheAskedPaneCannotApprove) {
  UniqueFd person = greet(true);
  UniqueFd agent = agentOnControl({52, 1});
  step();
  (void)framesAt(agent.get());
  askSplit(1);
  step();
  ASSERT_EQ(daemon.questionTables.approvals.size(), 1u);
  const uint32_t number = daemon.questionTables.approvals.begin()->first;
  // Asking the person also records on what ground they may approve: which question, which change
  // and through which pane binding. The answer is checked against this record later.
  const ApproverRecord& recorded = daemon.clientTable.clients[0].approver;
  ASSERT_TRUE(recorded.set);
  EXPECT_EQ(recorded.question, number);
  EXPECT_EQ(recorded.change, "workspace.split");
  EXPECT_TRUE(daemon.approverStanding(daemon.clientTable.clients[0]));

  // Still bound to the session, but no longer to the pane it was asked about.
  daemon.clientTable.clients[0].attachment->releaseBinding(recorded.binding, false);
  EXPECT_NE(structureAnswer(0, number, 1).toJson().find("only a verified recipient"), std::string::npos);
  // An answer from someone without standing does not settle the question. It stays open and the
  // agent's call stays unanswered.
  EXPECT_EQ(daemon.questionTables.approvals.size(), 1u);
  step();
  EXPECT_TRUE(repliesIn(framesAt(agent.get())).empty());
  EXPECT_EQ(daemon.sessionTable.sessions.size(), 1u);
}

// A session target counts only while a workspace shows it in a pane; the
// answer must not find it in a workspace made for it by the lookup itself.
TEST_F(ApprovalHarness, ASessionTargetThatLostItsPaneMeanwhileIsNotChanged) {
  UniqueFd person = greet(true);
  UniqueFd agent = agentOnControl({54, 1});
  step();
  (void)framesAt(agent.get());
  Workspace& workspace = daemon.workspaceOfSession(*daemon.sessionTable.sessions[0]);
  const uint32_t window = workspace.arrangement.windows[0].windowID;
  // addTab and focusedPane give 0 when they have nothing to return, so both results are checked
  // before they serve as ids. The pane focused after adding the tab is the one given to the second
  // session.
  const uint32_t tab = workspace.arrangement.addTab(window);
  ASSERT_NE(tab, 0u);
  const uint32_t pane = workspace.arrangement.focusedPane(window);
  ASSERT_NE(pane, 0u);
  auto second = std::make_unique<Session>();
  second->id = 2;
  second->windowId = window;
  second->tabId = tab;
  second->paneId = pane;
  second->paneState = std::make_unique<PaneState>();
  second->paneState->paneIdentity = {2, daemon.hostFacts.instanceId};
  daemon.sessionTable.sessions.push_back(std::move(second));
  // Ties the new pane to session 2 in the workspace's own list. This entry is what makes the
  // session a valid target, and it is the one taken away later.
  workspace.panes.push_back(WorkspacePane{pane, 2});
  // The tree was edited directly here, so the daemon has to be told by hand that its structure
  // changed.
  daemon.workspaceTable.structureChanged = 1;
  step();
  // Counted while session 2 still has its pane, to compare with the number after the failed
  // approval.
  const std::size_t workspaces = daemon.workspaceTable.workspaces.size();

  askCall(1, R"({"jsonrpc":"2.0","id":7,"method":"label.set","params":{"object":"session:2","label":"build"}})");
  step();
  ASSERT_EQ(daemon.questionTables.approvals.size(), 1u) << repliesIn(framesAt(agent.get())).size();
  const uint32_t number = daemon.questionTables.approvals.begin()->first;

  // The session is still in the table but no pane of any workspace shows it.
  std::erase_if(workspace.panes, [](const WorkspacePane& listed) { return listed.sessionID == 2; });
  // The person's answer fails with an error and the agent's call, id 7, is refused as well. Both
  // sides learn that the target changed, the label is not set and the approval is gone.
  const std::string answered = structureAnswer(0, number, 1).toJson();
  EXPECT_NE(answered.find(R"("code":-32002,"message":"the target's structure changed while approval was pending)"),
            std::string::npos)
      << answered;
  step();
  const std::vector<std::string> replies = repliesIn(framesAt(agent.get()));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_NE(replies[0].find(R"("id":7)"), std::string::npos) << replies[0];
  EXPECT_NE(replies[0].find("ask again for the current target"), std::string::npos) << replies[0];
  EXPECT_TRUE(daemon.workspaceTable.labelRegistry.find(ObjectKind::Session, 2).empty());
  EXPECT_TRUE(daemon.questionTables.approvals.empty());
  // The record upkeep gives the session its own workspace; the approval's
  // workspace is not where it was found.
  EXPECT_EQ(daemon.workspaceTable.workspaces.size(), workspaces + 1);
}

// consent.revoke from the client at `index` with the params given as JSON.
JsonValue revoke(Daemon& daemon, std::size_t index, std::string_view params) {
  JsonValue reply;
  JsonRpcRequest request;
  request.method = "consent.revoke";
  request.hasId = true;
  request.id = JsonValue{.kind = JsonKind::Number, .number = 1};
  request.params = *parseJson(params);
  daemon.revokeConsent(reply, daemon.clientTable.clients[index], request);
  return reply;
}

// Goes from the form of the request to the right to make it and then to its effect. The
// disconnection comes last because the earlier checks need the agent to stay attached.
TEST_F(ConsentHarness, RevocationAsksForExactlyOneActionOfAPersonOnTheSession) {
  UniqueFd person = greet(true);
  const std::string shape = "consent.revoke requires the exact fields of one action";
  const std::string zeros(32, '0');
  // The requests cover, among others, a field too many, a missing attachment, an attachment id
  // with a capital letter and one a digit shorter than that. The last carries a field that belongs
  // to a different action. The same message is expected throughout, so a request is not partly
  // obeyed.
  const std::string cases[] = {
      R"({"session":"session:1","action":"disconnectAgents","extra":1})",
      R"({"session":"session:1","action":"disconnect"})",
      R"({"session":"session:1","action":"disconnect","attachment":"0000000000000000000000000000000A"})",
      R"({"session":"session:1","action":"disconnect","attachment":"000000000000000000000000000000a"})",
      R"({"session":"session:1","action":"disconnect","attachment":")" + zeros + R"("})",
      R"({"session":"session:1","action":"forgetAlways","identity":"tok\u0000en"})",
      R"({"session":"session:1","action":"forgetAlways","identity":""})",
      R"({"session":"tab:1","action":"disconnectAgents"})",
      R"({"session":"session:1","action":"forgetEverything"})",
      R"({"session":"session:1","action":"disconnectAgents","identity":"x"})",
  };
  for (const std::string& params : cases) {
    EXPECT_NE(revoke(daemon, 0, params).toJson().find(shape), std::string::npos) << params;
  }
  // An agent revokes nothing.
  daemon.consentState.consentEntries = {tokenKey(sha256Hex(kToken))};
  UniqueFd agent = greet(false);
  ASSERT_EQ(daemon.clientTable.clients[1].attachment->state, AttachmentState::Attached);
  EXPECT_NE(revoke(daemon, 1, R"({"session":"session:1","action":"disconnectAgents"})").toJson().find(
                "only a live human subscribed to that session may revoke its authority"),
            std::string::npos);
  // With no agent to find, the named ones are not there; all agents may go.
  EXPECT_NE(revoke(daemon, 0, R"({"session":"session:1","action":"forgetAlways","identity":"token:nobody"})")
                .toJson()
                .find("that verified identity is not attached to this session"),
            std::string::npos);
  EXPECT_NE(revoke(daemon, 0, R"({"session":"session:1","action":"forgetSession","identity":"token:nobody"})")
                .toJson()
                .find("that exact session grant no longer exists"),
            std::string::npos);
  EXPECT_EQ(revoke(daemon, 0, R"({"session":"session:1","action":"disconnectAgents"})").toJson(),
            R"({"jsonrpc":"2.0","id":1,"result":{}})");
  daemon.flushClientOutput(1);
  // An agent sent away by a revocation gets farewell code 0, not the 17 of a refused request.
  EXPECT_EQ(farewellIn(framesAt(agent.get())), 0);
  // Both outcomes are accepted: the attachment is gone, or it is still there in a state other than
  // attached.
  EXPECT_FALSE(daemon.clientTable.clients[1].attachment &&
               daemon.clientTable.clients[1].attachment->state == AttachmentState::Attached);
}

// Forgetting a standing consent clears the identity's key from the consent list, the lasting
// grants, the live approvals and both files, and cuts its connection. A second identity sits in
// each of these places to show that nothing else is removed.
TEST_F(ConsentHarness, ForgetAlwaysWithdrawsTheStandingConsentAndTheGrants) {
  UniqueFd person = greet(true);
  const std::string key = tokenKey(sha256Hex(kToken));
  daemon.consentState.consentEntries = {"token:other", key};
  daemon.consentState.capabilityGrants[CapabilityKey{11, 1, key}] = CapabilityGrant{kGrantLasting};
  daemon.consentState.capabilityGrants[CapabilityKey{11, 1, "token:other"}] = CapabilityGrant{kGrantLasting};
  // The base harness sets no grant store, so this test points one at the scratch directory to be
  // able to read the rewritten file.
  daemon.consentState.grantStore = CapabilityGrantStore(scratch.file("capability_grants"));
  daemon.consentState.liveApprovals = {CapabilityKey{37, 1, key}, CapabilityKey{37, 1, "token:other"}};
  UniqueFd agent = greet(false);
  ASSERT_EQ(daemon.clientTable.clients[1].attachment->state, AttachmentState::Attached);
  EXPECT_EQ(revoke(daemon, 0, R"({"session":"session:1","action":"forgetAlways","identity":")" + key + R"("})").toJson(),
            R"({"jsonrpc":"2.0","id":1,"result":{}})");
  EXPECT_EQ(daemon.consentState.consentEntries, std::vector<std::string>{"token:other"});
  // What was approved while the agent stays connected is forgotten with it.
  EXPECT_EQ(daemon.consentState.liveApprovals,
            (std::unordered_set<CapabilityKey, CapabilityKeyHash>{CapabilityKey{37, 1, "token:other"}}));
  EXPECT_EQ(test_support::readText(scratch.file("consent")), "# talvenrik consent v1\ntoken:other\n");
  // A line of the grants file holds code, level and principal with tabs between them, so
  // CapabilityKey{11, 1, "token:other"} is written as 11, 1 and token:other.
  EXPECT_EQ(test_support::readText(scratch.file("capability_grants")),
            "# talvenrik capability-grants v1\n11\t1\ttoken:other\n");
  EXPECT_FALSE(daemon.clientTable.clients[1].attachment &&
               daemon.clientTable.clients[1].attachment->state == AttachmentState::Attached);
}

// What an answer of "session" gave can be taken back, but only by naming the identity that holds
// it.
TEST_F(ConsentHarness, ForgetSessionTakesBackWhatThePersonGaveForTheSession) {
  UniqueFd person = greet(true);
  UniqueFd agent = greet(false);
  step();
  ASSERT_EQ(answer(0, daemon.clientTable.clients[1].consentRequestId, "session").toJson(),
            R"({"jsonrpc":"2.0","id":1,"result":{}})");
  step();
  const std::string key = tokenKey(sha256Hex(kToken));
  ASSERT_TRUE(daemon.sessionTable.sessions[0]->grantHeld);
  EXPECT_NE(revoke(daemon, 0, R"({"session":"session:1","action":"forgetSession","identity":"token:other"})")
                .toJson()
                .find("that exact session grant no longer exists"),
            std::string::npos);
  // The failed attempt with the wrong identity must leave the grant where it was.
  EXPECT_TRUE(daemon.sessionTable.sessions[0]->grantHeld);
  EXPECT_EQ(revoke(daemon, 0, R"({"session":"session:1","action":"forgetSession","identity":")" + key + R"("})").toJson(),
            R"({"jsonrpc":"2.0","id":1,"result":{}})");
  EXPECT_FALSE(daemon.sessionTable.sessions[0]->grantHeld);
  // Beyond the flag, what counts is that the agent can no longer change the session.
  EXPECT_FALSE(daemon.agentMayChangeSession(daemon.clientTable.clients[1], *daemon.sessionTable.sessions[0]));
}

// Capability questions: the session gets a terminal whose policy hook is the
// session's, linked to the daemon's grants; the person's app is attached.
struct CapabilityHarness : ConsentHarness {
  CapabilityHarness() {
    Session& s = session();
    s.terminal = std::make_unique<Terminal>(0);
    // The hook looks at the daemon's own grant table through a pointer, so a grant added by an
    // answer counts at the next check without being passed on.
    s.policyHook.capability.grants = &daemon.consentState.capabilityGrants;
    // The terminal keeps a pointer to a hook that lives in the session, which is why the
    // destructor takes it out again.
    s.terminal->installPolicyHook(&s.policyHook);
    s.terminal->hooks.policyLevel = 1;
    daemon.consentState.grantStore = CapabilityGrantStore(scratch.file("capability_grants"));
  }
  // Runs before the base destructor clears the sessions, so the terminal loses its pointer while
  // the hook still exists. The first test guards session(), which indexes the list and needs an
  // entry there.
  ~CapabilityHarness() override {
    if (!daemon.sessionTable.sessions.empty() && session().terminal) session().terminal->installPolicyHook(nullptr);
  }
  Session& session() { return *daemon.sessionTable.sessions[0]; }
  // A view into the terminal's reply buffer, not a copy. Compare it at once, because further
  // replies can change what it shows.
  std::string_view replies() {
    const ReplyQueue& q = session().terminal->replies;
    return {reinterpret_cast<const char*>(q.replyBuffer), static_cast<std::size_t>(q.replyLength)};
  }
  // The program asks for (code, level) as `principal`; the read pass's
  // prompt step runs.
  void ask(uint16_t code, uint8_t level, std::string_view principal) {
    EXPECT_EQ(capabilityAllowed(session().policyHook.capability, code, level, principal), kCapabilityAsk);
    daemon.promptCapabilityRequests(session());
  }
  // The counterpart of answer for capability questions, with the same numbers for the words. It
  // returns the reply directly, and a held reply is released or dropped within the call.
  JsonValue decide(std::size_t index, uint32_t number, std::string_view decision) {
    JsonValue reply;
    JsonRpcRequest request;
    request.method = "consent.respond";
    request.hasId = true;
    request.id = JsonValue{.kind = JsonKind::Number, .number = 1};
    const uint8_t word = decision == "deny" ? 0 : decision == "once" ? 1 : decision == "session" ? 2 : 3;
    daemon.answerCapabilityQuestion(reply, daemon.clientTable.clients[index], request, number, word);
    return reply;
  }
  // The same path greet gives to a person's client, so a request made under this principal comes
  // from the attached app itself.
  static constexpr std::string_view kPersonPrincipal = "/opt/talvenrik/talvenrik-host";
  static constexpr std::string_view kDone = R"({"jsonrpc":"2.0","id":1,"result":{}})";
};

// A reply that needs permission is kept in the policy hook instead of the reply queue. The held
// reply, the open question and the session's set of requests have to be created and cleared
// together.
TEST_F(CapabilityHarness, AHeldReplyWaitsForThePersonAndOnceLetsItThrough) {
  UniqueFd person = greet(true);
  (void)framesAt(person.get());
  session().policyHook.principal = std::string(kPersonPrincipal);
  const std::string_view read = "\x1b]52;c;\a";
  // Written under capability 37, which is asked about here. Nothing reaches the queue, and the
  // text waits in heldReply.
  session().terminal->writeReply(37, read.data(), read.size());
  EXPECT_EQ(replies(), "");
  ASSERT_TRUE(session().policyHook.heldReply);
  daemon.promptCapabilityRequests(session());
  step();
  const std::vector<PromptNotice> asked = questionsIn(framesAt(person.get()));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].kind, PromptKind::Capability);
  EXPECT_EQ(asked[0].capability, 37);
  EXPECT_EQ(asked[0].level, 1);
  EXPECT_EQ(asked[0].toRequester, 1);
  EXPECT_EQ(asked[0].requesterPath, kPersonPrincipal);
  // The held reply remembers the number of its question, which is how the answer finds what to
  // release.
  EXPECT_EQ(session().policyHook.heldReply->requestNumber, asked[0].number);

  // The same request again while it is open is not asked twice, and a
  // second reply is not held beside the first.
  session().terminal->writeReply(37, read.data(), read.size());
  daemon.promptCapabilityRequests(session());
  step();
  EXPECT_TRUE(questionsIn(framesAt(person.get())).empty());
  ASSERT_TRUE(session().policyHook.heldReply);

  EXPECT_EQ(decide(0, asked[0].number, "once").toJson(), kDone);
  // The queue holds the text exactly once, although it was written twice: the second attempt was
  // not kept.
  EXPECT_EQ(replies(), read);
  EXPECT_FALSE(session().policyHook.heldReply);
  EXPECT_TRUE(daemon.consentState.capabilityGrants.empty());  // the once-grant was spent on the reply
  // Once the request has left this set, the same capability can be asked about again.
  EXPECT_TRUE(session().capabilityRequests.set.empty());
  step();
  EXPECT_EQ(closedIn(framesAt(person.get())), std::vector<uint32_t>{asked[0].number});
  EXPECT_NE(decide(0, asked[0].number, "once").toJson().find(
                R"("code":-32003,"message":"that capability question is no longer pending")"),
            std::string::npos);
}

// A held reply needs someone who can answer. With no person attached, the question and the reply
// are dropped in the same pass, so nothing is left waiting.
TEST_F(CapabilityHarness, DenialDropsTheHeldReplyAndNobodyToAskDropsTheQuestion) {
  session().policyHook.principal = std::string(kPersonPrincipal);
  const std::string_view read = "\x1b]52;c;\a";
  session().terminal->writeReply(37, read.data(), read.size());
  daemon.promptCapabilityRequests(session());  // no person attached yet
  EXPECT_FALSE(session().policyHook.heldReply);
  EXPECT_TRUE(daemon.questionTables.capabilityQuestions.empty());
  EXPECT_TRUE(session().capabilityRequests.set.empty());

  UniqueFd person = greet(true);
  // The first attempt left no trace in the set of requests, so the same principal can be asked
  // about as soon as a person is there.
  session().terminal->writeReply(37, read.data(), read.size());
  daemon.promptCapabilityRequests(session());
  ASSERT_EQ(daemon.questionTables.capabilityQuestions.size(), 1u);
  const uint32_t number = daemon.questionTables.capabilityQuestions.begin()->first;
  EXPECT_EQ(decide(0, number, "deny").toJson(), kDone);
  EXPECT_EQ(replies(), "");
  EXPECT_FALSE(session().policyHook.heldReply);
  // A denial is not remembered as a grant of any sort; it applies to this one question.
  EXPECT_TRUE(daemon.consentState.capabilityGrants.empty());
}

// The word the person chose is only an upper bound. The capability, the kind of principal and the
// number of lasting grants can each shorten the lifetime that is actually granted.
TEST_F(CapabilityHarness, TheAnswerBecomesAGrantOfTheLifetimeTheCapabilityAllows) {
  // Level 1 asks about everything of class 3 here, so that code 2 is asked.
  session().policyHook.capability.decisions[5 * 1 + 3] = {kCapabilityAsk, 1};
  struct Case {
    uint16_t code;
    uint8_t level;
    std::string principal;
    std::string_view decision;
    std::optional<uint8_t> lifetime;  // none: no grant
    bool written;                     // the grants file names it
    std::size_t lastingBefore = 0;    // lasting grants of other tokens held already
  };
  // The two rows around kGrantLineLimit show the boundary. With one less than the limit already
  // held, the new grant takes the last place and lasts; with the limit reached, the same answer
  // holds for the session only.
  const Case cases[] = {
      {2, 1, "token:abc", "always", kGrantLasting, true},
      {2, 1, "token:abc", "always", kGrantLasting, true, kGrantLineLimit - 1},
      // The grant file and an upgrade keep no more: one past them holds for
      // the session.
      {2, 1, "token:abc", "always", kGrantSession, false, kGrantLineLimit},
      {2, 1, "/usr/bin/tool", "always", kGrantSession, false},  // only a token's grant lasts
      {2, 1, "token:abc", "session", kGrantSession, false},
      {11, 2, "token:abc", "session", kGrantSession, false},
      {37, 1, "token:abc", "always", kGrantOnce, false},  // reads are never remembered
      {26, 1, "token:abc", "session", kGrantOnce, false},
      {2, 1, "token:def", "deny", std::nullopt, false},
  };
  UniqueFd person = greet(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + c.principal + " " + std::string(c.decision));
    // Grants and file are both cleared, since a grant left by the previous case would answer the
    // request and no question would be raised.
    daemon.consentState.capabilityGrants.clear();
    (void)std::remove(scratch.file("capability_grants").c_str());
    for (std::size_t i = 0; i < c.lastingBefore; ++i) {
      // These grants go into the table only, so the file must be rewritten by the answer before it
      // can name the new principal.
      daemon.consentState.capabilityGrants[CapabilityKey{2, 1, "token:other" + std::to_string(i)}] =
          CapabilityGrant{kGrantLasting};
    }
    ask(c.code, c.level, c.principal);
    ASSERT_EQ(daemon.questionTables.capabilityQuestions.size(), 1u);
    EXPECT_EQ(daemon.questionTables.capabilityQuestions.begin()->second.deadline, 0u);  // nothing held: no deadline
    EXPECT_EQ(decide(0, daemon.questionTables.capabilityQuestions.begin()->first, c.decision).toJson(), kDone);
    // Found by code, level and principal together. A "once" grant is still in the table at this
    // point, because no held reply was waiting to use it up.
    const auto grant = daemon.consentState.capabilityGrants.find(CapabilityKey{c.code, c.level, c.principal});
    // Compares presence with expectation and stops the test on a mismatch, so the iterator is used
    // below only if it points at a grant.
    ASSERT_EQ(grant != daemon.consentState.capabilityGrants.end(), c.lifetime.has_value());
    if (c.lifetime) {
      EXPECT_EQ(grant->second.lifetime, *c.lifetime);
      EXPECT_EQ(grant->second.session, 1u);
    }
    // A file that does not exist reads as empty text, which counts as not naming the principal.
    // Cases that write nothing need no special treatment.
    EXPECT_EQ(test_support::readText(scratch.file("capability_grants")).value_or("").find(c.principal) != std::string::npos,
              c.written);
    EXPECT_TRUE(session().capabilityRequests.set.empty());
  }
}

TEST_F(CapabilityHarness, QuestionsAreWithdrawnWhenFullWhenTheIdentityIsForgottenAndWhenTheSessionEnds) {
  UniqueFd person = greet(true);
  // The loop includes the limit itself, so it asks one question too many. The oldest, number 1 for
  // token:p0, has to give way to the last.
  for (std::size_t i = 0; i <= kCapabilityQuestionLimit; ++i) ask(37, 1, "token:p" + std::to_string(i));
  EXPECT_EQ(daemon.questionTables.capabilityQuestions.size(), kCapabilityQuestionLimit);
  const uint32_t first = 1;
  EXPECT_FALSE(daemon.questionTables.capabilityQuestions.contains(first));
  // The request is taken from the session's set along with its question, so token:p0 can ask again
  // later.
  EXPECT_FALSE(session().capabilityRequests.set.contains(CapabilityKey{37, 1, "token:p0"}));
  step();
  EXPECT_EQ(closedIn(framesAt(person.get())), std::vector<uint32_t>{first});

  // A person other than a recipient cannot decide; an agent never is one.
  UniqueFd late = greet(true);
  // Number 1 is gone, so the lowest one left belongs to token:p1, the principal whose questions
  // are dropped below.
  const uint32_t second = daemon.questionTables.capabilityQuestions.begin()->first;
  EXPECT_NE(decide(1, second, "once").toJson().find(
                R"("code":-32002,"message":"only the exact live human recipient may decide this question")"),
            std::string::npos);
  EXPECT_TRUE(daemon.questionTables.capabilityQuestions.contains(second));

  daemon.dropCapabilityQuestions("token:p1", 1);
  EXPECT_FALSE(daemon.questionTables.capabilityQuestions.contains(second));
  daemon.addCapabilityGrant(2, 1, "token:x", kGrantSession, 1);
  daemon.addCapabilityGrant(2, 1, "token:y", kGrantLasting, 1);
  // Ending the session removes its open questions and the grant of session lifetime for token:x,
  // while the lasting grant for token:y stays.
  daemon.onSessionTerminated(1);
  EXPECT_TRUE(daemon.questionTables.capabilityQuestions.empty());
  EXPECT_EQ(daemon.consentState.capabilityGrants.size(), 1u);  // only what lasts outlives the session
  EXPECT_TRUE(daemon.consentState.capabilityGrants.contains(CapabilityKey{2, 1, "token:y"}));
}

TEST_F(CapabilityHarness, AnUnansweredQuestionThatHoldsAReplyLapses) {
  UniqueFd person = greet(true);
  session().policyHook.principal = std::string(kPersonPrincipal);
  const std::string_view read = "\x1b]52;c;\a";
  session().terminal->writeReply(37, read.data(), read.size());
  daemon.promptCapabilityRequests(session());
  ASSERT_EQ(daemon.questionTables.capabilityQuestions.size(), 1u);
  // This question has a deadline because a reply is held for it; without held output the deadline
  // is 0.
  const uint64_t deadline = daemon.questionTables.capabilityQuestions.begin()->second.deadline;
  EXPECT_EQ(daemon.nextCapabilityDeadline(), deadline);
  // The deadline itself already counts as expired: one millisecond earlier the question stands, at
  // the exact value it lapses.
  daemon.expireCapabilityQuestions(deadline - 1);
  EXPECT_EQ(daemon.questionTables.capabilityQuestions.size(), 1u);
  daemon.expireCapabilityQuestions(deadline);
  EXPECT_TRUE(daemon.questionTables.capabilityQuestions.empty());
  EXPECT_FALSE(session().policyHook.heldReply);
  EXPECT_TRUE(session().capabilityRequests.set.empty());
}

// A clipboard write is addressed to a single client, the one driving the session, because its
// clipboard is where the write would land. The write is held like a reply and released or dropped
// with the answer.
TEST_F(CapabilityHarness, AHeldClipboardWriteAsksOnlyThePersonWhoseClipboardItReaches) {
  UniqueFd person = greet(true);
  // Connects the terminal's events to the session, so that a permitted write shows up in the
  // session's event queue.
  session().attachHooks();
  session().terminal->hooks.policyLevel = 2;  // a clipboard write from here is asked about
  session().policyHook.principal = std::string(kPersonPrincipal);
  // Makes the attached app the driver. Without a driver that matches the requester there would be
  // nobody to put the question to.
  daemon.setDrivingClient(session(), daemon.clientTable.clients[0].clientId);
  const std::string_view write = "c;aGk=";
  session().terminal->oscClipboard(static_cast<int64_t>(write.size()), write.data());
  ASSERT_TRUE(session().policyHook.held);
  daemon.promptCapabilityRequests(session());
  ASSERT_EQ(daemon.questionTables.capabilityQuestions.size(), 1u);
  // Both names refer into the table of questions. decide removes that entry, so neither may be
  // used after it.
  const auto& [number, question] = *daemon.questionTables.capabilityQuestions.begin();
  EXPECT_EQ(question.addressedClient, daemon.clientTable.clients[0].clientId);
  EXPECT_NE(question.deadline, 0u);
  EXPECT_EQ(session().policyHook.held->requestNumber, number);
  step();
  const std::vector<PromptNotice> asked = questionsIn(framesAt(person.get()));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].capability, 11);
  EXPECT_EQ(asked[0].level, 2);

  // Emptied first, so that the single event counted below is the released write and nothing older.
  session().eventQueue.events.clear();
  EXPECT_EQ(decide(0, number, "once").toJson(), kDone);
  ASSERT_EQ(session().eventQueue.events.size(), 1u);  // the write went to the clipboard hook
  EXPECT_EQ(session().eventQueue.events[0].kind, SessionEvent::Kind::ClipboardWrite);
  EXPECT_FALSE(session().policyHook.held);
  EXPECT_TRUE(daemon.consentState.capabilityGrants.empty());

  // A write whose requester no longer drives the session is not asked about.
  session().terminal->oscClipboard(static_cast<int64_t>(write.size()), write.data());
  // The requester is changed in the hook, in the held write and in the listed request, so the
  // three agree. The set is emptied because it still has the request under the former principal.
  session().policyHook.principal = "/usr/bin/someone-else";
  session().policyHook.held->principal = "/usr/bin/someone-else";
  session().capabilityRequests.list[0].principal = "/usr/bin/someone-else";
  session().capabilityRequests.set.clear();
  daemon.promptCapabilityRequests(session());
  EXPECT_TRUE(daemon.questionTables.capabilityQuestions.empty());
  // With nobody to ask, the write is discarded and does not stay behind as held.
  EXPECT_FALSE(session().policyHook.held);
  session().eventQueue.events.clear();
}

// The requester may be the driver of the moment without being the designated one. That holds only
// while its connection is live.
TEST_F(CapabilityHarness, AStalledDriverDoesNotAnswerForAHeldClipboardWrite) {
  UniqueFd person = greet(true);
  UniqueFd second = greet(true);
  ASSERT_EQ(daemon.clientTable.clients.size(), 2u);
  session().attachHooks();
  // The first connection is the designated driver; the second drives now
  // and is the one whose input made the program ask for the write.
  session().designatedDriverId = daemon.clientTable.clients[0].clientId;
  session().drivingClientId = daemon.clientTable.clients[1].clientId;
  const std::size_t designated = daemon.designatedClientIndex(session());
  ASSERT_EQ(designated, 0u);
  const std::string principal = clientPrincipalText(daemon.clientTable.clients[1]);
  EXPECT_TRUE(daemon.requesterIsSessionDriver(session(), designated, principal));
  // A driver whose stream has ended or backed up is stalled: no longer the
  // live driver that a clipboard question may be asked for.
  daemon.clientTable.clients[1].stallDeadline = monotonicMilliseconds() + 5000;
  EXPECT_FALSE(daemon.requesterIsSessionDriver(session(), designated, principal));
}

// Five grants, of which one matches in principal, session and lifetime. The others differ in one
// of these: session 5, a lasting grant, a single-use grant and another principal. Four of the five
// must remain.
TEST(SessionCapabilityGrants, OnlyThePrincipalsGrantsForThatSessionGo) {
  CapabilityGrants grants;
  grants[CapabilityKey{2, 1, "token:a"}] = CapabilityGrant{kGrantSession, 4};
  grants[CapabilityKey{3, 1, "token:a"}] = CapabilityGrant{kGrantSession, 5};
  grants[CapabilityKey{5, 1, "token:a"}] = CapabilityGrant{kGrantLasting, 4};
  grants[CapabilityKey{7, 1, "token:a"}] = CapabilityGrant{kGrantOnce, 4};
  grants[CapabilityKey{2, 1, "token:b"}] = CapabilityGrant{kGrantSession, 4};
  eraseSessionCapabilityGrants(grants, "token:a", 4);
  EXPECT_EQ(grants.size(), 4u);
  EXPECT_FALSE(grants.contains(CapabilityKey{2, 1, "token:a"}));
}

// A question lives as long as at least one of the persons it was put to is connected. When the
// last one goes, the request leaves the session's set too, or the program could not ask the same
// thing again.
TEST_F(CapabilityHarness, AQuestionWhoseLastRecipientLeftIsWithdrawnAndCanBeAskedAgain) {
  UniqueFd first = greet(true);
  UniqueFd second = greet(true);
  ask(26, 1, "token:t");
  ASSERT_EQ(daemon.questionTables.capabilityQuestions.size(), 1u);
  EXPECT_EQ(daemon.questionTables.capabilityQuestions.begin()->second.recipients.size(), 2u);
  daemon.removeClient(0);
  EXPECT_EQ(daemon.questionTables.capabilityQuestions.size(), 1u);  // the other app may still answer
  // Index 1 still means the second app after client 0 was removed.
  daemon.removeClient(1);
  EXPECT_TRUE(daemon.questionTables.capabilityQuestions.empty());
  EXPECT_TRUE(session().capabilityRequests.set.empty());
  UniqueFd again = greet(true);
  ask(26, 1, "token:t");
  EXPECT_EQ(daemon.questionTables.capabilityQuestions.size(), 1u);
}


// Session terminations: the person's app on session 1, agents on control
// connections asking to end it.
struct TerminationHarness : ApprovalHarness {
  // A call from the client at `index`, taken in by its next step.
  void call(std::size_t index, std::string_view method, std::string_view params, int id = 1) {
    const std::string text = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + std::string(method) +
                             R"(","params":)" + std::string(params) + "}";
    Bytes frame;
    ASSERT_TRUE(writeConnectionFrame(frame, kind(FrameKind::Call), reinterpret_cast<const uint8_t*>(text.data()),
                                     text.size()));
    daemon.receiveClientData(index, frame.data(), frame.size());
  }
  // The one reply the client's peer end holds after a step.
  std::string onlyReply(int fd) {
    step();
    const std::vector<std::string> replies = repliesIn(framesAt(fd));
    return replies.size() == 1 ? replies[0] : "(" + std::to_string(replies.size()) + " replies)";
  }
  // The agent at `index` asks to end session 1 and the person at 0 is asked;
  // the question's number.
  uint32_t askToEnd(std::size_t index, int person) {
    call(index, "session.terminate", R"({"session":1})");
    step();
    const std::vector<PromptNotice> asked = questionsIn(framesAt(person));
    EXPECT_EQ(asked.size(), 1u);
    if (asked.size() != 1) return 0;
    EXPECT_EQ(asked[0].kind, PromptKind::Terminate);
    EXPECT_EQ(asked[0].session, 1u);
    return asked[0].number;
  }
  // Looks in the session table. A permitted termination does not show there until
  // settlePendingChanges has run.
  bool sessionHeld() const { return daemon.findSession(1) != nullptr; }
};

// The person answers the agent's question with `decision`; the agent is
// answered `outcome` and the session ends or stays.
void decideTermination(TerminationHarness& h, std::string_view decision, const std::string& outcome, bool ends,
                       const std::vector<std::pair<uint8_t, std::string>>& journal) {
  UniqueFd person = h.greet(true);
  UniqueFd agent = h.agentOnControl({71, 1});
  h.step();
  (void)framesAt(person.get());
  (void)framesAt(agent.get());
  const uint32_t number = h.askToEnd(1, person.get());
  // The unanswered call is kept on the agent's client. It has to be cleared when the outcome is
  // delivered, or the agent could not ask for another termination.
  EXPECT_TRUE(h.daemon.clientTable.clients[1].pendingAdministration.has_value());
  EXPECT_TRUE(repliesIn(framesAt(agent.get())).empty());  // the answer waits for the person
  EXPECT_EQ(h.answer(0, number, decision, kConsentTerminate).toJson(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  // A denial comes back as a result with an outcome, not as an error. Errors are for requests that
  // could not be asked at all.
  EXPECT_EQ(h.onlyReply(agent.get()),
            R"({"jsonrpc":"2.0","id":1,"result":{"session":1,"outcome":")" + outcome + R"("}})");
  EXPECT_EQ(closedIn(framesAt(person.get())), std::vector<uint32_t>{number});
  EXPECT_FALSE(h.daemon.clientTable.clients[1].pendingAdministration || h.daemon.clientTable.clients[1].consentPending);
  // The answer only queues the end of the session. The removal happens here, after the agent got
  // its reply.
  h.daemon.settlePendingChanges();
  EXPECT_EQ(h.sessionHeld(), !ends);
  EXPECT_EQ(h.journal(), journal);
  // A decided question is gone.
  EXPECT_NE(h.answer(0, number, "once", kConsentTerminate).toJson().find("that exact question is no longer pending"),
            std::string::npos);
}

TEST_F(TerminationHarness, OnceLetsTheAgentEndTheSession) {
  decideTermination(*this, "once", "terminated", true, {{9, "terminate"}, {10, "terminated"}});
}
TEST_F(TerminationHarness, AlwaysCountsAsOnceForATermination) {
  // Word 3 leads to the same outcome and the same journal as word 1.
  decideTermination(*this, "always", "terminated", true, {{9, "terminate"}, {10, "terminated"}});
}
TEST_F(TerminationHarness, DenyKeepsTheSessionRunning) {
  // The session is still held after settlePendingChanges, so the denial queued nothing.
  decideTermination(*this, "deny", "denied", false, {{9, "terminate"}, {11, "denied"}});
}

// A termination question is open to persons who attach later, and one answer settles it for
// everybody. The first person is told that the number is closed, so their app does not go on
// showing it.
TEST_F(TerminationHarness, APersonWhoAttachesWhileTheQuestionIsOpenIsAskedToo) {
  UniqueFd person = greet(true);
  UniqueFd agent = agentOnControl({73, 1});
  step();
  (void)framesAt(person.get());
  (void)framesAt(agent.get());
  const uint32_t number = askToEnd(1, person.get());
  UniqueFd later = greet(true);
  step();
  const std::vector<PromptNotice> asked = questionsIn(framesAt(later.get()));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].kind, PromptKind::Terminate);
  EXPECT_EQ(asked[0].number, number);
  // The newcomer's word counts, and the first person is told it is settled.
  EXPECT_EQ(answer(2, number, "deny", kConsentTerminate).toJson(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  EXPECT_EQ(onlyReply(agent.get()), R"({"jsonrpc":"2.0","id":1,"result":{"session":1,"outcome":"denied"}})");
  EXPECT_EQ(closedIn(framesAt(person.get())), std::vector<uint32_t>{number});
  // It is not asked again.
  EXPECT_TRUE(questionsIn(framesAt(later.get())).empty());
}

TEST_F(TerminationHarness, AnUnansweredQuestionTimesOutAndALateApprovalEndsNothing) {
  UniqueFd person = greet(true);
  UniqueFd agent = agentOnControl({72, 1});
  step();
  (void)framesAt(agent.get());
  // Applies to both questions of this test, since each is given its deadline when it is asked.
  daemon.consentState.consentWaitMs = 0;
  const uint32_t number = askToEnd(1, person.get());
  // The deadline is checked when the answer arrives, so a late "once" is refused even though the
  // expiry pass has not run yet.
  EXPECT_NE(answer(0, number, "once", kConsentTerminate).toJson().find("that exact question expired"),
            std::string::npos);
  daemon.expireTerminationQuestions(monotonicMilliseconds());
  EXPECT_EQ(onlyReply(agent.get()), R"({"jsonrpc":"2.0","id":1,"result":{"session":1,"outcome":"timed-out"}})");
  EXPECT_EQ(closedIn(framesAt(person.get())), std::vector<uint32_t>{number});
  EXPECT_EQ(journal(), (std::vector<std::pair<uint8_t, std::string>>{{9, "terminate"}, {11, "timed-out"}}));

  // An approval delivered after the deadline is answered as timed out.
  (void)askToEnd(1, person.get());
  // Goes around the check made on the person's answer and delivers a permission directly. The
  // deadline is looked at once more at delivery, which turns "terminated" into "timed-out" and
  // leaves the session running.
  daemon.deliverAdministrationOutcome(1, "terminated");
  EXPECT_EQ(onlyReply(agent.get()), R"({"jsonrpc":"2.0","id":1,"result":{"session":1,"outcome":"timed-out"}})");
  daemon.settlePendingChanges();
  EXPECT_TRUE(sessionHeld());
}

// A permission applies to the session as it was when the person was asked. If that one is gone,
// the agent hears "refused", and a session that took over its number is not touched.
TEST_F(TerminationHarness, ASessionEndedOrReplacedMeanwhileIsAnsweredRefused) {
  UniqueFd person = greet(true);
  UniqueFd agent = agentOnControl({73, 1});
  step();
  (void)framesAt(agent.get());
  // Replaced under the same number: another published record.
  const uint32_t number = askToEnd(1, person.get());
  // Session number 1 stays while the first half of the pane identity goes from 1 to 3. Comparing
  // the number alone would miss the replacement.
  daemon.sessionTable.sessions[0]->paneState->paneIdentity = {3, daemon.hostFacts.instanceId};
  (void)answer(0, number, "once", kConsentTerminate);
  EXPECT_EQ(onlyReply(agent.get()), R"({"jsonrpc":"2.0","id":1,"result":{"session":1,"outcome":"refused"}})");
  daemon.settlePendingChanges();
  EXPECT_TRUE(sessionHeld());
  EXPECT_TRUE(daemon.questionTables.queuedTerminations.empty());

  // The session ends before anyone answers.
  (void)askToEnd(1, person.get());
  (void)framesAt(agent.get());
  // Reports the end of the session while the question is open. The agent still gets its one reply,
  // and its pending state is cleared.
  daemon.onSessionTerminated(1);
  EXPECT_EQ(onlyReply(agent.get()), R"({"jsonrpc":"2.0","id":1,"result":{"session":1,"outcome":"refused"}})");
  EXPECT_FALSE(daemon.clientTable.clients[1].consentPending);
}

// Covers the refusals made before any question is raised. They come back as errors with a code,
// and nothing is queued or forgotten.
TEST_F(TerminationHarness, RequestsThatCannotBeAskedAreRefusedAtOnce) {
  UniqueFd person = greet(true);
  UniqueFd agent = agentOnControl({74, 1});
  step();
  (void)framesAt(agent.get());
  const uint32_t number = askToEnd(1, person.get());
  // One termination at a time per attachment.
  call(1, "session.terminate", R"({"session":1})", 2);
  EXPECT_NE(onlyReply(agent.get()).find(
                R"("code":-32005,"message":"this attachment is not available for another termination")"),
            std::string::npos);
  (void)answer(0, number, "deny", kConsentTerminate);
  EXPECT_NE(onlyReply(agent.get()).find(R"("outcome":"denied")"), std::string::npos);
  // Nobody left to ask.
  daemon.removeClient(0);
  struct Case {
    std::string_view params;
    std::string_view expected;
  };
  // Number 9 is a remembered workspace without a running session, so it needs a rule of its own:
  // an agent cannot have it removed, and no person is asked about it.
  daemon.workspaceTable.keptRecords.push_back(KeptWorkspaceRecord{9, WorkspaceRecord{}});
  const Case cases[] = {
      {R"({"session":1})", R"("code":-32002,"message":"no attached person can approve this exact termination")"},
      {R"({"session":5})", R"("code":-32003,"message":"the named session is no longer held")"},
      {R"({"session":9})", R"("code":-32002,"message":"only a person may forget a remembered workspace")"},
  };
  for (const Case& c : cases) {
    call(1, "session.terminate", c.params, 3);
    EXPECT_NE(onlyReply(agent.get()).find(c.expected), std::string::npos) << c.params;
  }
  EXPECT_EQ(daemon.workspaceTable.keptRecords.size(), 1u);
  EXPECT_TRUE(sessionHeld());
}

// A person's own request needs no consent. It is answered at the next step, and the session ends
// when the pending changes are settled.
TEST_F(TerminationHarness, APersonEndsASessionAtOnceAndForgetsARememberedOne) {
  UniqueFd person = greet(true);
  step();
  (void)framesAt(person.get());
  daemon.workspaceTable.keptRecords.push_back(KeptWorkspaceRecord{9, WorkspaceRecord{}});
  daemon.workspaceTable.keptRecords.push_back(KeptWorkspaceRecord{10, WorkspaceRecord{}});
  call(0, "session.terminate", R"({"session":9})");
  EXPECT_EQ(onlyReply(person.get()), R"({"jsonrpc":"2.0","id":1,"result":{"session":9,"outcome":"forgotten"}})");
  ASSERT_EQ(daemon.workspaceTable.keptRecords.size(), 1u);
  EXPECT_EQ(daemon.workspaceTable.keptRecords[0].workspaceID, 10u);
  // host.session.terminate reaches running sessions but not remembered ones, so record 10 is
  // reported as not held, whereas session.terminate removed record 9.
  call(0, "host.session.terminate", R"({"session":10})");
  EXPECT_NE(onlyReply(person.get()).find("the named session is no longer held"), std::string::npos);

  // Asked twice in one pass: the session is listed once and ends once.
  call(0, "session.terminate", R"({"session":1})", 2);
  call(0, "session.terminate", R"({"session":1})", 3);
  step();
  const std::vector<std::string> replies = repliesIn(framesAt(person.get()));
  ASSERT_EQ(replies.size(), 2u);
  for (const std::string& reply : replies) EXPECT_NE(reply.find(R"("outcome":"terminated")"), std::string::npos);
  // Both calls are told "terminated", but they share one queue entry, so the session is not ended
  // a second time.
  EXPECT_EQ(daemon.questionTables.queuedTerminations.size(), 1u);
  daemon.settlePendingChanges();
  EXPECT_FALSE(sessionHeld());
  EXPECT_TRUE(journal().empty());  // nobody was asked
}

// If the agent cannot be told the outcome, the termination must not happen either. Otherwise a
// session would end while its requester believes the request failed.
TEST_F(TerminationHarness, AnAnswerThatMeetsAFullQueueIsBusyAndEndsNothing) {
  UniqueFd person = greet(true);
  UniqueFd agent = agentOnControl({75, 1});
  step();
  (void)framesAt(agent.get());
  const uint32_t number = askToEnd(1, person.get());
  Attachment& attachment = *daemon.clientTable.clients[1].attachment;
  const std::vector<uint8_t> bulk(60000, 0x01);
  // Fills the agent's send queue with notices of 60000 bytes until the allowance is reached or a
  // notice is no longer accepted.
  while (attachment.queuedBytes() < kAttachmentAllowance && attachment.sendNotice(bulk)) {
  }
  // Confirms that at most 64 bytes are left, which the outcome has to compete for. Without this
  // the test could pass its setup with room to spare.
  ASSERT_GE(attachment.queuedBytes() + 64, kAttachmentAllowance);
  (void)answer(0, number, "once", kConsentTerminate);
  step();
  step();
  const std::vector<std::string> replies = repliesIn(framesAt(agent.get()));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_NE(replies[0].find("-32005"), std::string::npos) << replies[0];
  daemon.settlePendingChanges();
  // The person did say "once", but since the outcome could not be queued, nothing was put in line
  // for settling.
  EXPECT_TRUE(sessionHeld());
}


// Which attached person holds an attachment identity: told only to a
// verified person, about panes both are bound to.
TEST_F(ConsentHarness, AnIdentityHolderIsDescribedOnlyBetweenAttachedPersons) {
  UniqueFd first = greet(true);
  UniqueFd second = greet(true);
  daemon.consentState.consentEntries = {tokenKey(sha256Hex(kToken))};
  UniqueFd agent = greet(false);  // standing consent: attached at once
  ASSERT_EQ(daemon.clientTable.clients[2].attachment->state, AttachmentState::Attached);
  // Session 2 is entered without a client bound to it, so its pane is one the requester does not
  // share.
  auto second_session = std::make_unique<Session>();
  second_session->id = 2;
  second_session->paneState = std::make_unique<PaneState>();
  second_session->paneState->paneIdentity = {7, daemon.hostFacts.instanceId};
  daemon.sessionTable.sessions.push_back(std::move(second_session));
  const U128 pane = daemon.sessionTable.sessions[0]->paneState->paneIdentity;
  const U128 otherPane = daemon.sessionTable.sessions[1]->paneState->paneIdentity;
  const auto identityOf = [&](std::size_t i) {
    return daemon.clientTable.clients[i].attachment->attachmentRecord->identity;
  };
  const uint32_t firstId = daemon.clientTable.clients[0].clientId;
  const uint32_t secondId = daemon.clientTable.clients[1].clientId;
  const uint32_t agentId = daemon.clientTable.clients[2].clientId;

  const IdentityHolder other = daemon.describeIdentityHolder(firstId, identityOf(1), false, std::vector<U128>{pane});
  ASSERT_EQ(other.engaged, 1);
  EXPECT_EQ(other.connection, secondId);
  EXPECT_EQ(other.peerPid, 4321u);
  EXPECT_EQ(other.executablePath, "/opt/talvenrik/talvenrik-host");
  // Follows from isLocal, which greet sets to 1.
  EXPECT_EQ(other.overQuic, 0);
  ASSERT_EQ(other.panes.size(), 1u);
  EXPECT_EQ(other.panes[0].pane, pane);
  EXPECT_EQ(other.panes[0].relation, 0);
  // With the self flag an app may ask about its own identity, and the list of panes may then be
  // empty.
  EXPECT_EQ(daemon.describeIdentityHolder(firstId, identityOf(0), true, {}).connection, firstId);

  struct Case {
    const char* what;
    uint32_t requester;
    std::size_t holder;
    bool self;
    std::vector<U128> panes;
  };
  const Case silent[] = {
      {"an agent asks", agentId, 1, false, {pane}},
      {"its own identity without the self flag", firstId, 0, false, {pane}},
      {"another's identity with the self flag", firstId, 1, true, {pane}},
      {"no pane and no self flag", firstId, 1, false, {}},
      {"a pane the requester is not bound to", firstId, 1, false, {otherPane}},
      {"the agent's identity", firstId, 2, false, {pane}},
  };
  for (const Case& c : silent) {
    EXPECT_EQ(daemon.describeIdentityHolder(c.requester, identityOf(c.holder), c.self, c.panes).engaged, 0) << c.what;
  }
  // The holder's pane list must all be shared: bound to the second only.
  daemon.clientTable.clients[1].sessionBindings.push_back(2);
  EXPECT_EQ(daemon.describeIdentityHolder(firstId, identityOf(1), false, std::vector<U128>{pane, otherPane}).engaged,
            0);
}


// A pane process with a master that is open until the test closes it.
// The standing recorded when a person is asked holds until the pane, the
// host or the person's credential changes.
TEST_F(ConsentHarness, ARecordedApproverStandingHoldsOnlyWhileNothingChanged) {
  struct Case {
    const char* what;
    std::function<void(Daemon&, Client&)> change;
    bool holds;
  };
  const Case cases[] = {
      {"nothing changed", [](Daemon&, Client&) {}, true},
      {"the pane was released", [](Daemon&, Client& c) { c.attachment->releaseBinding(c.approver.binding, false); },
       false},
      {"the session binding went", [](Daemon&, Client& c) { c.sessionBindings.clear(); }, false},
      {"another host instance", [](Daemon& d, Client&) { d.hostFacts.instanceId += 1; }, false},
      {"the master closed",
       [](Daemon& d, Client&) { static_cast<StandingPane&>(*d.sessionTable.sessions[0]->paneProcess).open = false; },
       false},
      {"the pane was replaced",
       [](Daemon& d, Client&) {
         d.sessionTable.sessions[0]->paneState->paneIdentity = {9, 9};
       },
       false},
      {"the role changed", [](Daemon&, Client& c) { c.attachment->role = 2; }, false},
      {"an adopted terminal is held",
       [](Daemon&, Client& c) { c.passedDescriptor = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }, false},
      {"it came over QUIC", [](Daemon&, Client& c) { c.isLocal = 0; }, false},
      {"the app is no longer trusted", [](Daemon& d, Client&) { d.clientTable.trustedAppBinaries.clear(); }, false},
      {"the connection is closing", [](Daemon&, Client& c) { c.closing = true; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t index = daemon.clientTable.clients.size();
    UniqueFd person = greet(true);
    // A new pane process for each round, because one of the cases closes the master.
    daemon.sessionTable.sessions[0]->paneProcess = std::make_unique<StandingPane>();
    Client& client = daemon.clientTable.clients[index];
    ASSERT_FALSE(client.attachment->paneBindings.empty());
    const uint32_t binding = client.attachment->paneBindings[0].number;
    // A binding number the client does not have is rejected, so standing cannot be recorded for a
    // pane the person was never bound to.
    EXPECT_FALSE(daemon.recordApproverStanding(client, 3, binding + 7, "pane.reclaim"));
    ASSERT_TRUE(daemon.recordApproverStanding(client, 3, binding, "pane.reclaim"));
    EXPECT_EQ(client.approver.session, 1u);
    // The host id, the trusted binaries and the pane identity outlive the round, so they are saved
    // here and put back after the check. Changes made to the client itself go away with it.
    const uint64_t instance = daemon.hostFacts.instanceId;
    const std::vector<BinaryIdentity> trusted = daemon.clientTable.trustedAppBinaries;
    const U128 pane = daemon.sessionTable.sessions[0]->paneState->paneIdentity;
    c.change(daemon, client);
    EXPECT_EQ(daemon.approverStanding(client), c.holds);
    daemon.hostFacts.instanceId = instance;
    daemon.clientTable.trustedAppBinaries = trusted;
    daemon.sessionTable.sessions[0]->paneState->paneIdentity = pane;
    // Undone before the removal, so that the client leaves in the same condition in every round.
    client.closing = false;
    daemon.removeClient(index);
  }
}

// The persons told of a request who no longer speak for its session.
TEST_F(ConsentHarness, AClientCannotActForASessionItLeftOrAsAnAgent) {
  UniqueFd person = greet(true);
  UniqueFd agent = greet(false);
  Client& asking = daemon.clientTable.clients[1];
  ASSERT_TRUE(asking.consentPending);
  const uint32_t personId = daemon.clientTable.clients[0].clientId;
  EXPECT_FALSE(daemon.clientCannotActFor(asking, personId));
  EXPECT_TRUE(daemon.clientCannotActFor(asking, asking.clientId));  // an agent, not bound
  EXPECT_TRUE(daemon.clientCannotActFor(asking, 999));
  // The person stays connected and attached; losing the binding to the session is enough.
  daemon.clientTable.clients[0].sessionBindings.clear();
  EXPECT_TRUE(daemon.clientCannotActFor(asking, personId));
}

}  // namespace
}  // namespace talvenrik
