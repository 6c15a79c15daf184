// A session's OSC 72 stream and its clients: the events go to the
// designated client as kind-56 frames, follow it when it changes, and the
// client's answers (put on its attachment's list, as no frame carries them)
// move the stream only when they come from that client for its generation.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/byte_codec.h"
#include "core/unique_fd.h"
#include "daemon/daemon.h"
#include "daemon/sessions/session.h"
#include "protocol/frames/frame.h"
#include "terminal/parser/effect_reply_sink.h"
#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

// Runs one session's OSC 72 stream end to end without a real app or program. A test feeds program
// output to the terminal, the daemon routes it into the queue of a fake client, and the queued
// frames are decoded back into records to check. In the other direction, answers are pushed onto a
// client's attachment, applied by the daemon, and read as replies from the program's end of a
// socket pair. Both directions share the session's epoch and the stream state behind the
// terminal's hooks, so an answer has to carry the epoch that is current when it is applied.
constexpr uint32_t kEffectSessionId = 7;
constexpr BinaryIdentity kEffectAppBinary{1, 2};

// Holds just part of a frame: forwarded() reads past the remaining wire fields without keeping
// them. x stays 0 when the frame carries none.
struct EffectForwarded {
  uint32_t reference = 0;
  uint64_t id = 0;
  uint8_t code = 0;
  char letter = 0;
  uint16_t bits = 0;
  int64_t x = 0;
  std::string data;
};

struct EffectFixture : testing::Test {
  EffectFixture() {
    // app() gives its clients this same identity as their peerBinary, so each of them matches the
    // list.
    daemon.clientTable.trustedAppBinaries = {kEffectAppBinary};
    int ends[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    ::fcntl(ends[0], F_SETFL, ::fcntl(ends[0], F_GETFL) | O_NONBLOCK);
    ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
    // The test keeps this end and plays the program. It is non-blocking, so the read loop in
    // programReads() ends when the socket is empty instead of hanging.
    program = UniqueFd(ends[1]);
    auto made = std::make_unique<Session>();
    made->id = kEffectSessionId;
    made->terminal = std::make_unique<Terminal>();
    (void)made->terminal->resize(24, 80, false);
    made->attachHooks();
    made->paneProcess = std::make_unique<PaneProcess>(UniqueFd(ends[0]));
    made->paneState = std::make_unique<PaneState>();
    // A borrowed pointer: the session owns both the terminal and the pane state.
    made->paneState->terminal = made->terminal.get();
    session = &daemon.addSession(std::move(made));
  }
  ~EffectFixture() override {
    // Clients go before sessions because their pane bindings hold raw pointers to the PaneState
    // that the session owns.
    daemon.clientTable.clients.clear();
    daemon.sessionTable.sessions.clear();
  }

  // The person's app, bound to the session's pane under binding 1.
  Client& app(uint32_t id, uint32_t capabilities = 0x10) {
    Client& c = daemon.clientTable.clients.emplace_back();
    c.clientId = id;
    c.greeted = true;
    c.isLocal = 1;
    c.peerExecutablePath = "/opt/talvenrik/app";
    c.peerBinary = kEffectAppBinary;
    c.peerBinaryKnown = true;
    c.sessionBindings = {kEffectSessionId};
    c.attachment = std::make_unique<Attachment>(AttachmentSettings{}, HostDescription{}, AttachmentHooks{}, c.clientId);
    c.attachment->state = AttachmentState::Attached;
    c.attachment->mayDrive = 1;
    c.attachment->role = static_cast<uint8_t>(AttachmentRole::Driver);
    // The default includes what the stream asks of a receiver; with 0 the client gets no frames,
    // as the "no capability" case checks.
    c.attachment->clientCapabilities = capabilities;
    PaneBinding& bound = c.attachment->paneBindings.emplace_back();
    bound.pane = session->paneState.get();
    // The same number comes back as the pane reference of forwarded frames and is the paneHandle
    // that effectAnswerOf() puts in answers.
    bound.number = 1;
    return c;
  }
  Client& client(uint32_t id) {
    for (Client& c : daemon.clientTable.clients) {
      if (c.clientId == id) return c;
    }
    // An id that no client has yields the first client, so the table must not be empty.
    return daemon.clientTable.clients.front();
  }

  // The program writes; the session reads it as one pass would, then hands
  // the stream on.
  void output(const std::string& text) {
    testing_support::feed(*session->terminal, text);
    // routeEffectStream() runs first in this call, ahead of the early return for an empty event
    // queue, so OSC 72 output is forwarded even when no other event waits.
    daemon.deliverSessionEvents(*session);
  }
  // What the program reads, the session writing as the pipe takes it.
  std::string programReads() {
    std::string got;
    char buffer[65536];
    for (int round = 0; round < 1000; ++round) {
      (void)session->flushReplies();
      ssize_t n = 0;
      size_t before = got.size();
      while ((n = ::read(program.get(), buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<size_t>(n));
      const Terminal& t = *session->terminal;
      // Stops only after a round that read nothing and left both reply buffers empty. One quiet
      // read is not enough, since a long reply passes through the socket in pieces; the cap on
      // rounds ends the loop if a reply never drains.
      if (got.size() == before && t.replies.replyLength == 0 && t.replies.longReply.length == 0) break;
    }
    return got;
  }

  // The kind-56 frames queued for a client, taken out of its queue.
  std::vector<EffectForwarded> forwarded(uint32_t id) {
    std::vector<uint8_t> bytes;
    while (client(id).attachment->queue.fill(bytes, true, 1 << 20) != FillResult::Nothing) {
    }
    std::vector<EffectForwarded> out;
    uint64_t at = 0;
    while (at < bytes.size()) {
      FrameHeader header;
      HeaderFault fault = HeaderFault::None;
      if (parseFrameHeader(bytes.data() + at, bytes.size() - at, header, fault) != HeaderResult::Complete) break;
      const std::span<const uint8_t> payload(bytes.data() + at + header.headerSize, header.payloadLength);
      // Moves on before the kind is checked, so that a skipped frame of another kind is still
      // stepped over.
      at += header.headerSize + header.payloadLength;
      if (header.kind != kind(FrameKind::Osc72Command)) continue;
      ByteReader r(payload);
      EffectForwarded f;
      f.reference = header.paneReference;
      // The reads from here on follow the wire order, so even unused fields must be consumed to
      // keep the later ones aligned.
      f.id = r.readVarint();
      f.code = r.readU8();
      (void)r.readVarint();
      (void)r.readVarint();
      (void)r.readU8();
      f.letter = static_cast<char>(r.readU8());
      f.bits = r.readU16();
      // Bits 0 to 3 each announce an 8-byte value and bits 4 and 5 a 4-byte one. With bits = 5, x
      // is read, one more 8-byte value is skipped, and the data length follows.
      if (f.bits & 1) f.x = static_cast<int64_t>(r.readU64());
      for (int k = 1; k < 4; ++k) {
        if ((f.bits >> k) & 1) (void)r.readU64();
      }
      if (f.bits & 16) (void)r.readU32();
      if (f.bits & 32) (void)r.readU32();
      const uint64_t length = r.readVarint();
      f.data.assign(reinterpret_cast<const char*>(payload.data() + r.pos), length);
      out.push_back(f);
    }
    return out;
  }

  // This is the live state, not a copy: tests also write to it to start in the middle of a
  // transfer.
  EffectStream& stream() { return *session->terminal->hooks.effectStream; }

  Daemon daemon;
  // Borrowed from the daemon's session table; it dangles once the destructor has cleared that
  // table.
  Session* session = nullptr;
  UniqueFd program;
};

// Joins the letters in queue order, so one comparison checks both the number of frames and their
// order.
std::string forwardedLetters(const std::vector<EffectForwarded>& frames) {
  std::string out;
  for (const EffectForwarded& f : frames) out += f.letter;
  return out;
}

TEST_F(EffectFixture, TheProgramsSettingsReachTheDesignatedClient) {
  app(1);
  output("\033]72;t=a;text/plain\033\\");
  const auto frames = forwarded(1);
  // One command from the program makes two frames: "a" with the type list, then "o" with x = 2.
  ASSERT_EQ(forwardedLetters(frames), "ao");
  EXPECT_EQ(frames[0].reference, 1u);
  EXPECT_EQ(frames[0].id, session->effectEpoch);
  EXPECT_EQ(frames[0].data, "text/plain");
  EXPECT_EQ(frames[1].x, 2);
}

TEST_F(EffectFixture, ClientsThatMayNotTakeThemGetNone) {
  struct Case {
    const char* name;
    void (*shape)(Client&);
  } cases[] = {
      {"no capability", [](Client& c) { c.attachment->clientCapabilities = 0; }},
      {"a viewer", [](Client& c) { c.attachment->role = static_cast<uint8_t>(AttachmentRole::Viewer); }},
      {"an agent", [](Client& c) { c.agentText = "bot"; }},
  };
  for (const Case& c : cases) {
    daemon.clientTable.clients.clear();
    // Forgets the receiver of the previous case, so each case chooses one afresh.
    session->effectReceiverId = 0;
    c.shape(app(1));
    output("\033]72;t=a;text/plain\033\\");
    EXPECT_TRUE(forwarded(1).empty()) << c.name;
  }
}

TEST_F(EffectFixture, TheStreamFollowsTheDesignatedClient) {
  app(1);
  app(2);
  session->designatedDriverId = 1;
  output("\033]72;t=a;text/plain\033\\");
  ASSERT_EQ(forwardedLetters(forwarded(1)), "ao");
  const uint64_t firstEpoch = session->effectEpoch;
  // A command queued for the old receiver and not yet taken is withdrawn.
  output("\033]72;t=a;image/png\033\\");
  session->designatedDriverId = 2;
  // No new output is needed: the next delivery pass notices the changed designation and moves the
  // stream.
  daemon.deliverSessionEvents(*session);
  const auto old = forwarded(1);
  ASSERT_EQ(forwardedLetters(old), "Ao");
  EXPECT_EQ(old[1].x, 2);
  const auto fresh = forwarded(2);
  ASSERT_EQ(forwardedLetters(fresh), "ao");
  EXPECT_EQ(fresh[0].data, "image/png");
  // The new receiver is given the latest list under the next epoch, so answers stamped for the old
  // one no longer match.
  EXPECT_EQ(fresh[0].id, firstEpoch + 1);
}

// An answer of the receiver, for its generation.
EffectAnswer effectAnswerOf(const Session& s, uint8_t kind, uint64_t streamId) {
  EffectAnswer a;
  a.paneHandle = 1;
  // Taken at the time of the call: an answer built before the stream changes receiver keeps the
  // old epoch.
  a.streamGeneration = s.effectEpoch;
  a.kind = kind;
  a.streamId = streamId;
  return a;
}

TEST_F(EffectFixture, AnOfferAnswerGivesTheProgramTheNames) {
  app(1);
  output("\033]72;t=a:i=9;text/plain\033\\");
  (void)forwarded(1);
  EffectAnswer offer = effectAnswerOf(*session, 0, 5);
  offer.n = 1;
  const std::string names = "text/plain";
  offer.payload.assign(names.begin(), names.end());
  client(1).attachment->effectAnswers.push_back(offer);
  daemon.applyEffectAnswers(1);
  // The program's own i=9 is echoed back, and o=1 comes from the answer's n.
  EXPECT_EQ(programReads(), "\033]72;t=m:x=0:y=0:X=0:Y=0:o=1:i=9;text/plain\033\\");
  EXPECT_EQ(stream().incomingState, 1);
  EXPECT_TRUE(client(1).attachment->effectAnswers.empty());
}

TEST_F(EffectFixture, AnswersFromAnyoneElseChangeNothing) {
  app(1);
  app(2);
  session->designatedDriverId = 1;
  output("\033]72;t=a;text/plain\033\\");
  EffectAnswer offer = effectAnswerOf(*session, 0, 5);
  offer.n = 1;
  offer.payload = {'t', '/', 'p'};
  struct Case {
    const char* name;
    uint32_t from;
    uint64_t generation;
    bool closing;
  } cases[] = {
      {"another client", 2, session->effectEpoch, false},
      {"an older generation", 1, session->effectEpoch - 1, false},
      {"a closing client", 1, session->effectEpoch, true},
  };
  for (const Case& c : cases) {
    EffectAnswer a = offer;
    a.streamGeneration = c.generation;
    client(c.from).closing = c.closing;
    client(c.from).attachment->effectAnswers.push_back(a);
    daemon.applyEffectAnswers(c.from);
    // Reopened so that the closing flag of one case does not leak into the next.
    client(c.from).closing = false;
    EXPECT_EQ(stream().incomingState, 0) << c.name;
    // The sequence must stay 0 too: an ignored answer is not even acknowledged.
    EXPECT_EQ(stream().lastAnsweredSequence, 0u) << c.name;
    EXPECT_EQ(programReads(), "") << c.name;
  }
}

TEST_F(EffectFixture, ATerminalThatRefusesOsc72ResetsItsStream) {
  app(1);
  output("\033]72;t=a;text/plain\033\\");
  (void)forwarded(1);
  // Refused only once the stream is running, so the reset comes from applying an answer and not
  // from new output.
  session->terminal->policy.oscPolicyLists.refused[0] = 72;
  session->terminal->policy.oscPolicyLists.refusedCount = 1;
  client(1).attachment->effectAnswers.push_back(effectAnswerOf(*session, 16, 0));
  daemon.applyEffectAnswers(1);
  EXPECT_EQ(stream().accepting, 0);
  EXPECT_EQ(forwardedLetters(forwarded(1)), "Ao");
}

TEST_F(EffectFixture, ItemDataWaitsForTheProgramToReadItsReplies) {
  app(1);
  output("\033]72;t=a;text/plain\033\\");
  EffectStream& s = stream();
  // Forces the state of a transfer under way, skipping the offer exchange. The id 5 must match the
  // streamId of the answer below, and 10 is the length of "text/plain".
  s.incomingState = 2;
  s.incomingTransferId = 5;
  ASSERT_TRUE(assignEffectBuffer(s.offeredTypes, 10, "text/plain"));
  output("\033]72;t=r:x=1\033\\");
  ASSERT_EQ(s.pendingRequests[0].number, 1u);
  (void)programReads();

  EffectAnswer data = effectAnswerOf(*session, 14, 5);
  data.itemId = 1;
  data.payload = {'h', 'i'};
  // More than 4185568 bytes of replies the program has not read.
  const std::string unread(4185569, 'u');
  ASSERT_TRUE(session->terminal->writeLongReply(0, unread.data(), unread.size()));
  client(1).attachment->effectAnswers.push_back(data);
  daemon.applyEffectAnswers(1);
  const std::string got = programReads();
  // The error follows the unread bytes and takes the place of the data "hi".
  EXPECT_EQ(got.substr(unread.size()), "\033]72;t=R:x=1;ENOMEM\033\\");
}

TEST_F(EffectFixture, ItemDataReachesTheProgramEncoded) {
  app(1);
  output("\033]72;t=a;text/plain\033\\");
  EffectStream& s = stream();
  s.incomingState = 2;
  s.incomingTransferId = 5;
  ASSERT_TRUE(assignEffectBuffer(s.offeredTypes, 10, "text/plain"));
  output("\033]72;t=r:x=1\033\\");
  (void)programReads();
  EffectAnswer data = effectAnswerOf(*session, 14, 5);
  data.itemId = 1;
  data.payload = {'h', 'i'};
  client(1).attachment->effectAnswers.push_back(data);
  daemon.applyEffectAnswers(1);
  // "aGk=" is the base64 form of "hi".
  EXPECT_EQ(programReads(), "\033]72;t=r:x=1;aGk=\033\\");
}

TEST_F(EffectFixture, The1025thItemIdIsTooMany) {
  app(1);
  output("\033]72;t=o:x=1:i=3\033\\");
  EffectStream& s = stream();
  s.outgoingState = 3;
  s.outgoingTransferId = 8;
  for (int64_t id = 1; id <= 1024; ++id) {
    EffectAnswer a = effectAnswerOf(*session, 13, 8);
    a.x1 = id;
    client(1).attachment->effectAnswers.push_back(a);
  }
  daemon.applyEffectAnswers(1);
  const std::string replies = programReads();
  const std::string first = "\033]72;t=k:x=1:i=3;\033\\";
  EXPECT_EQ(replies.substr(0, first.size()), first);
  // Ids 10 to 99 add one digit each (90), 100 to 999 two (1800) and 1000 to 1024 three (75). With
  // 19 bytes for the first reply, that is 19456 + 1965 = 21421 bytes.
  EXPECT_EQ(replies.size(), 1024 * first.size() + 90 + 900 * 2 + 25 * 3);  // longer ids, more digits
  EffectAnswer again = effectAnswerOf(*session, 13, 8);
  again.x1 = 1;  // known: nothing
  EffectAnswer more = effectAnswerOf(*session, 13, 8);
  more.x1 = 1025;
  client(1).attachment->effectAnswers = {again, more};
  daemon.applyEffectAnswers(1);
  // Just one reply for two answers: the repeated id 1 is silent even with 1024 ids held, and only
  // the new id 1025 brings the error.
  EXPECT_EQ(programReads(), "\033]72;t=E:i=3;EMFILE\033\\");
}

}  // namespace
}  // namespace talvenrik
