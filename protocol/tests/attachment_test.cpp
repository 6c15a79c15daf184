/*
 * Runs whole attachments against a shared table of records, from the Greet through dispatch,
 * consent, binding, calls and resumption to the Farewell. A Harness owns what outlives a
 * connection, namely the table, the random source and a pane, and makes attachments that act as
 * successive connections to one host. Tests put frames in with send and read the answers back as
 * cut frames, so they judge what a client would see as well as the attachment's own fields. Time
 * is a number passed along with each frame, so grace periods and round trips come out exact. Most
 * helpers empty the queue before a test begins, because later checks count frames.
 */
#include "protocol/attachment.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "protocol/frames/tests/wire_frames.h"
#include "protocol/pane_updates/tests/pane_test_support.h"
#include "terminal/codec/snapshot_restore.h"
#include "terminal/codec/state_digests.h"

namespace talvenrik {
namespace {

using Bytes = std::vector<uint8_t>;

using test_support::cutFrames;
using SentFrame = test_support::WireFrame;

// Everything the attachment queued, cut into frames.
std::vector<SentFrame> drain(Attachment& a) {
  Bytes wire;
  // Repeats until the queue has nothing more, so a later drain shows only what was queued after
  // this one.
  while (a.queue.fill(wire, true, 65535) != FillResult::Nothing) {
  }
  return cutFrames(wire);
}

// The Farewell among the frames, if any; fails the test when there are two.
std::optional<Farewell> farewellOf(const std::vector<SentFrame>& frames) {
  std::optional<Farewell> found;
  for (const SentFrame& f : frames) {
    if (f.kind != kind(FrameKind::Farewell)) continue;
    // A second Farewell marks the test as failed but does not stop it, and the later one is then
    // returned.
    EXPECT_FALSE(found.has_value()) << "two Farewells";
    const DecodedFarewell decoded = decodeFarewell(f.payload);
    EXPECT_TRUE(decoded.ok);
    found = decoded.farewell;
  }
  return found;
}

// Returns the first Welcome, or nothing, which the refusal tests use to show that no client was
// let in.
std::optional<Welcome> welcomeOf(const std::vector<SentFrame>& frames) {
  for (const SentFrame& f : frames) {
    if (f.kind != kind(FrameKind::Welcome)) continue;
    const DecodedWelcome decoded = decodeWelcome(f.payload);
    EXPECT_TRUE(decoded.ok);
    return decoded.welcome;
  }
  return std::nullopt;
}

// The session that the admission hook grants. A Greet which insists on another one, as the case
// with session 5 does, is refused against it.
GrantedSelection grantedSession() {
  GrantedSelection t;
  t.kind = 0;
  t.session = 4;
  t.daemonInstance = 77;
  t.socketName = "host-1.sock";
  t.hostName = "box";
  return t;
}

// A verdict that lets the client in. An agent gets no right to drive from it. Ceiling 0 leaves a
// requested driver role as it is, while ceiling 1 lowers an owner to driver.
AdmissionVerdict admit(uint8_t ceiling = 0, uint8_t isAgent = 0) {
  AdmissionVerdict v;
  v.admitted = true;
  v.mayDrive = isAgent != 0 ? 0 : 1;
  v.isAgent = isAgent;
  v.roleCeiling = ceiling;
  v.principalLabel = isAgent != 0 ? "agent:1" : "connection:1";
  v.grantedTarget = grantedSession();
  return v;
}

// The first byte of the build identity must equal the one that Harness::make gives the host, or
// the Greet is refused as coming from a different build.
Greet baseGreet() {
  Greet g;
  g.version = "0.2.0";
  g.buildIdentity = BuildIdentity{};
  g.buildIdentity[0] = 9;
  g.clientIdentity = {0x1111, 0x2222};
  g.requestedRole = 1;
  g.facts.rows = 24;
  g.facts.columns = 80;
  g.facts.drivesPanes = 1;
  return g;
}

Bytes encoded(const Greet& g) {
  const auto bytes = encodeGreet(g);
  // A Greet that cannot be encoded fails the test here and yields empty bytes, so the helper
  // itself does not crash.
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(Bytes{});
}

// Fills a whole draw with one byte value and counts up for the next, so secrets differ from draw
// to draw and are the same in each run. With fails set it refuses to draw and leaves the output as
// it was.
struct CountingRandom final : RandomSource {
  uint8_t next = 1;
  bool fails = false;
  bool draw(Secret16& out) override {
    if (fails) return false;
    out.fill(next++);
    return true;
  }
};

// The table and the pane stay while attachments come and go, which is how the tests play a client
// that drops out and comes back. The hooks made here capture the harness by its address, so it
// must outlive the attachments.
struct Harness {
  AttachmentTable table;
  std::shared_ptr<CountingRandom> random = std::make_shared<CountingRandom>();
  PaneState pane;
  uint64_t nextSerial = 1;

  Harness() {
    table.hostIdentity = {0xAAAA, 0xBBBB};
    table.gracePeriod = 1000;
    table.randomSource = random;
    pane.paneIdentity = {0x5050, 0x6060};
  }

  // No verdict means no admission hook at all, which is a case of its own and not the same as a
  // hook that refuses. Without the table the attachment has nowhere to keep a record.
  std::unique_ptr<Attachment> make(std::optional<AdmissionVerdict> verdict = admit(), bool withTable = true) {
    HostDescription host;
    host.buildIdentity[0] = 9;
    host.hostName = "box";
    AttachmentHooks hooks;
    if (verdict) hooks.admission = [v = *verdict](const Greet&) { return v; };
    // Knows just the harness's own pane; tests that use more panes put their own lookup in its
    // place.
    hooks.paneLookup = [this](U128 identity) { return identity == pane.paneIdentity ? &pane : nullptr; };
    auto a = std::make_unique<Attachment>(AttachmentSettings{}, host, std::move(hooks), 1);
    if (withTable) a->attachmentTable = &table;
    // Connections get different serials, so a record can say which of them it is live on.
    a->connectionSerial = nextSerial++;
    return a;
  }
};

void send(Attachment& a, FrameKind k, uint32_t reference, const Bytes& payload, bool datagram = false,
          uint64_t now = 1000) {
  // The frame points into the payload, which the caller keeps alive for the length of the call.
  a.dispatchFrame({kind(k), reference, payload.data(), payload.size()}, datagram, now);
}

Bytes u64Bytes(uint64_t value) {
  Bytes out;
  ByteWriter{out}.putU64(value);
  return out;
}

// A readable TextInput: sequence 1, the text "a".
Bytes textInputBytes() {
  Bytes out = u64Bytes(1);
  out.push_back(1);
  out.push_back('a');
  return out;
}

// An attached client with one bound pane, its queue emptied.
std::unique_ptr<Attachment> attachedWithPane(Harness& h, AdmissionVerdict verdict = admit()) {
  // Goes through a real Greet, so the attachment has a record in the table and a role. The pane
  // gets number 1, and the Welcome and the binding's frame are drained away, which leaves later
  // drains with the test's own frames.
  auto a = h.make(verdict);
  send(*a, FrameKind::Greet, 0, encoded(baseGreet()));
  EXPECT_EQ(a->state, AttachmentState::Attached);
  EXPECT_EQ(a->bindPane(h.pane), 1u);
  (void)drain(*a);
  return a;
}

// ------------------------------------------------------------ dispatch rules

TEST(AttachmentDispatch, RuleOrderAndRoleMasks) {
  // Most cases break one rule in an otherwise acceptable setting; some break two, to pin down
  // which is reported.
  struct Case {
    const char* name;
    AttachmentState state;
    AttachmentRole role;
    uint8_t clientKind;
    FrameKind kind;
    uint32_t reference;
    Bytes payload;
    bool datagram;
    int code;  // -1: taken without a Farewell
    std::string text;
  };
  using S = AttachmentState;
  using R = AttachmentRole;
  // A viewer's KeyInput carries an empty payload, yet the role is named as the reason, so the role
  // is checked before the bytes are read. Before consent a Probe still passes while calls and
  // input get code 15. A View on an unbound pane and one with the value 3 share a text and differ
  // in the code, 5 against 2, so code and text are both compared.
  const std::vector<Case> cases = {
      {"call before greet", S::New, R::Viewer, 0, FrameKind::Call, 0, {'{', '}'}, false, 2, "a frame before Greet"},
      {"host kind from client", S::Attached, R::Owner, 0, FrameKind::Welcome, 0, {}, false, 2,
       "a host-to-client frame from the client"},
      {"call awaiting consent", S::AwaitingConsent, R::Driver, 0, FrameKind::Call, 0, {'{', '}'}, false, 15,
       "consent has not admitted this attachment"},
      {"key input asked consent", S::ConsentAsked, R::Driver, 0, FrameKind::KeyInput, 1, {}, false, 15,
       "consent has not admitted this attachment"},
      {"probe awaiting consent", S::AwaitingConsent, R::Driver, 0, FrameKind::Probe, 0, u64Bytes(5), false, -1, ""},
      {"viewer key input", S::Attached, R::Viewer, 0, FrameKind::KeyInput, 1, {}, false, 2,
       "a frame the granted role may not send"},
      {"viewer viewport", S::Attached, R::Viewer, 0, FrameKind::Viewport, 1, {}, false, 2,
       "a Viewport from a client that may not drive"},
      {"agent viewport", S::Attached, R::Agent, 1, FrameKind::Viewport, 1, {}, false, 2,
       "a Viewport from an agent, which has no viewport of a pane; it sets a size by the call "
       "pane.overrideGeometry"},
      {"focus in datagram", S::Attached, R::Driver, 0, FrameKind::Focus, 1, {1}, true, 2,
       "a stream-only frame in a datagram"},
      {"probe in datagram", S::Attached, R::Viewer, 0, FrameKind::Probe, 0, u64Bytes(5), true, -1, ""},
      {"short probe", S::Attached, R::Viewer, 0, FrameKind::Probe, 0, {1, 2}, false, 2, "an unreadable Probe"},
      {"focus unbound", S::Attached, R::Driver, 0, FrameKind::Focus, 7, {1}, false, 5, "a Focus for an unbound pane"},
      {"focus value 2", S::Attached, R::Driver, 0, FrameKind::Focus, 1, {2}, false, 2,
       "an unreadable Focus, or one in a datagram"},
      {"text unbound", S::Attached, R::Driver, 0, FrameKind::TextInput, 7, textInputBytes(), false, 5,
       "input for an unbound pane"},
      {"view value 3", S::Attached, R::Viewer, 0, FrameKind::View, 1, {3}, false, 2,
       "an unreadable View or one for an unbound pane"},
      {"view unbound", S::Attached, R::Viewer, 0, FrameKind::View, 9, {1}, false, 5,
       "an unreadable View or one for an unbound pane"},
      {"image want short", S::Attached, R::Viewer, 0, FrameKind::ImageWant, 1, u64Bytes(1), false, 2,
       "an unreadable ImageWant or one for an unbound pane"},
      {"call not utf-8", S::Attached, R::Viewer, 0, FrameKind::Call, 0, {0xC0, 0x80}, false, 2,
       "a Call that is not UTF-8"},
      {"greet again", S::Attached, R::Driver, 0, FrameKind::Greet, 0, {1, 0}, false, 2,
       "an unreadable or repeated Greet"},
      {"lost client sends call", S::Lost, R::Driver, 0, FrameKind::Call, 0, {'{', '}'}, false, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto a = h.make();
    // The state and the role are written straight into the attachment, without a Greet, which
    // allows combinations that a handshake would take long to reach.
    a->state = c.state;
    a->role = static_cast<uint8_t>(c.role);
    a->clientKind = c.clientKind;
    // Left on for each case, so the two Viewport refusals stem from the role and not from a
    // missing right to drive.
    a->mayDrive = 1;
    a->paneBindings.emplace_back();
    a->paneBindings[0].number = 1;
    a->paneBindings[0].pane = &h.pane;
    send(*a, c.kind, c.reference, c.payload, c.datagram);
    const auto farewell = farewellOf(drain(*a));
    if (c.code < 0) {
      // The reason is printed if a Farewell turns up where none should, which tells which rule
      // fired.
      EXPECT_FALSE(farewell.has_value()) << (farewell ? farewell->reason : "");
      EXPECT_NE(a->state, AttachmentState::Closing);
      continue;
    }
    ASSERT_TRUE(farewell.has_value());
    EXPECT_EQ(farewell->code, c.code);
    EXPECT_EQ(farewell->reason, c.text);
    EXPECT_EQ(a->state, AttachmentState::Closing);
  }
}

// Number 1 is still reserved though its pane is gone, so frames for it are dropped without an
// answer. Number 2 was never given out, and a frame for it is the client's error, with code 5.
TEST(AttachmentDispatch, GonePaneFramesAreDroppedSilently) {
  Harness h;
  auto a = attachedWithPane(h);
  a->paneBindings[0].pane = nullptr;  // the pane went; its number stays reserved
  send(*a, FrameKind::Focus, 1, {1});
  send(*a, FrameKind::View, 1, {1});
  EXPECT_TRUE(drain(*a).empty());
  EXPECT_EQ(a->state, AttachmentState::Attached);
  send(*a, FrameKind::Focus, 2, {1});
  EXPECT_EQ(farewellOf(drain(*a))->code, 5);
}

// Input that arrives while a call is unserved is stored, so that it cannot overtake the call. The
// store has a bound, and the frame that goes past it ends the connection.
TEST(AttachmentDispatch, InputIsHeldBehindCallsUpToItsBound) {
  Harness h;
  auto a = attachedWithPane(h);
  send(*a, FrameKind::Call, 0, {'{', '}'});
  ASSERT_EQ(a->pendingCalls.size(), 1u);
  // Three bytes that make no readable key frame. The attachment stays up while they are held,
  // which shows that held input is not decoded until it is replayed.
  const Bytes key{1, 2, 3};
  for (uint64_t i = 0; i < Attachment::kMaxHeldInputs; ++i) send(*a, FrameKind::KeyInput, 1, key);
  // 4096 frames of 3 bytes fill the store to 12,288 bytes and are still fine; the next frame is
  // the 4097th.
  EXPECT_EQ(a->heldInput.size(), 4096u);
  EXPECT_EQ(a->heldInputBytes, 4096u * 3);
  EXPECT_EQ(a->state, AttachmentState::Attached);
  send(*a, FrameKind::KeyInput, 1, key);
  const auto farewell = farewellOf(drain(*a));
  ASSERT_TRUE(farewell.has_value());
  EXPECT_EQ(farewell->code, 3);
  EXPECT_EQ(farewell->reason, "input held behind unserved calls past its bound");
}

// Focus frames serve as markers, since the last one applied can be read back from the binding.
TEST(AttachmentDispatch, HeldInputReplaysInArrivalOrder) {
  Harness h;
  auto a = attachedWithPane(h);
  send(*a, FrameKind::Call, 0, {'{', '}'});
  send(*a, FrameKind::Focus, 1, {1});
  send(*a, FrameKind::Focus, 1, {0});
  a->replayHeldInput();  // the call is not served yet: nothing moves
  EXPECT_EQ(a->heldInput.size(), 2u);
  a->pendingCalls.clear();  // the daemon took the call
  // With no call unserved, new input still waits behind what is held.
  send(*a, FrameKind::Focus, 1, {1});
  ASSERT_EQ(a->heldInput.size(), 3u);
  a->replayHeldInput();
  EXPECT_TRUE(a->heldInput.empty());
  EXPECT_EQ(a->heldInputBytes, 0u);
  // The frames arrived as 1, 0, 1, so replay in order ends at 1. Had the third been applied on
  // arrival, ahead of the two held ones, the replay would have ended at 0.
  EXPECT_EQ(a->paneBindings[0].focus, 1);
  ASSERT_EQ(h.pane.focusOwners.size(), 1u);
  EXPECT_EQ(h.pane.focusOwners[0], a->attachmentIdentity());

  // A held frame that fails ends the replay there.
  send(*a, FrameKind::Call, 0, {'{', '}'});
  send(*a, FrameKind::Focus, 1, {5});
  // A valid frame behind the bad one. The focus is still 1 at the end, so this one was not
  // applied.
  send(*a, FrameKind::Focus, 1, {0});
  a->pendingCalls.clear();
  a->replayHeldInput();
  EXPECT_EQ(a->state, AttachmentState::Closing);
  EXPECT_EQ(a->paneBindings[0].focus, 1);
}

// The sample is the time from the probe to the echo, less the time the client says it held it. The
// first sample is taken as it is, and later ones are averaged in with a weight of one eighth.
TEST(AttachmentDispatch, EchoMeasuresTheRoundTrip) {
  Harness h;
  auto a = attachedWithPane(h);
  const auto echo = [&](uint64_t value, uint32_t hold, uint64_t now) {
    Bytes payload = u64Bytes(value);
    ByteWriter{payload}.putU32(hold);
    // Armed anew for each echo, so the check below can see that even an echo without a usable
    // sample disarms it.
    a->stallArmed = true;
    send(*a, FrameKind::Echo, 0, payload, false, now);
  };
  // Raised by hand before each echo, because no real probe is sent in this test.
  a->probeOutstanding = true;
  a->probeValue = 1000;
  echo(1000, 5000, 2000);  // held longer than the interval: no sample
  EXPECT_FALSE(a->hasRoundTrip);
  EXPECT_FALSE(a->stallArmed);
  a->probeOutstanding = true;
  echo(1000, 100, 1900);
  EXPECT_TRUE(a->hasRoundTrip);
  // 1900 - 1000 - 100 = 800.
  EXPECT_EQ(a->roundTripMicros, 800u);
  a->probeOutstanding = true;
  a->probeValue = 3000;
  echo(3000, 0, 3080);
  // The new sample is 80, so the average becomes (80 + 5600) / 8 = 710.
  EXPECT_EQ(a->roundTripMicros, (80u + 7 * 800u) / 8);
}

// Code 0 says the client is done, and its record is removed at once. With other codes the record
// waits for the client to come back, and a Farewell that cannot be decoded is treated the same
// way.
TEST(AttachmentDispatch, ClientFarewellDetachesOrRemovesTheRecord) {
  for (const auto& [payload, waits] : std::vector<std::pair<Bytes, bool>>{
           {{0, 0}, false},    // an ordinary goodbye
           {{1, 0}, true},     // any other code
           {{0xFF}, true}}) {  // one that does not decode counts as code 2
    Harness h;
    auto a = attachedWithPane(h);
    ASSERT_EQ(h.table.records.size(), 1u);
    send(*a, FrameKind::Farewell, 0, payload);
    EXPECT_EQ(a->state, AttachmentState::Closing);
    EXPECT_TRUE(drain(*a).empty()) << "no Farewell goes back";
    // The attachment lets go of its record in both outcomes, also while the table still holds it.
    EXPECT_EQ(a->attachmentRecord, nullptr);
    ASSERT_EQ(h.table.records.size(), waits ? 1u : 0u);
    if (waits) {
      EXPECT_EQ(h.table.records[0]->linkState, AttachmentRecord::LinkState::Awaiting);
    }
  }
}

// Another connection has taken the record over, shown by a serial that is not this connection's
// own. The next frame of whatever kind, here a mere Probe, finds this out and ends the older
// connection with code 7 and no text.
TEST(AttachmentDispatch, RecordLiveElsewhereEndsTheConnectionWithCode7) {
  Harness h;
  auto a = attachedWithPane(h);
  h.table.records[0]->liveSerial = 99;
  send(*a, FrameKind::Probe, 0, u64Bytes(1));
  const auto farewell = farewellOf(drain(*a));
  ASSERT_TRUE(farewell.has_value());
  EXPECT_EQ(farewell->code, 7);
  EXPECT_TRUE(farewell->reason.empty());
  // The binding keeps its own copy of the client state; the record keeps its entry.
  ASSERT_NE(a->paneBindings[0].ownClientState, nullptr);
  EXPECT_EQ(a->paneBindings[0].clientState, a->paneBindings[0].ownClientState.get());
  EXPECT_EQ(h.table.records[0]->retainedPanes.size(), 1u);
}

// New facts must reach the viewer entries in the panes that the client is bound to, not just the
// attachment. The size and its time are both replaced, with the time taken from the frame that
// carried the facts.
TEST(AttachmentDispatch, FactsReplaceTheClientsSizeInItsPanes) {
  Harness h;
  auto a = attachedWithPane(h);
  ASSERT_EQ(h.pane.viewers.viewers.size(), 1u);
  EXPECT_EQ(h.pane.viewers.viewers[0].windowSize, packSize(24, 80));
  EXPECT_FALSE(h.pane.viewers.viewers[0].passive);
  DisplayFacts facts;
  facts.rows = 50;
  facts.columns = 132;
  facts.drivesPanes = 1;
  Bytes payload;
  ByteWriter writer{payload};
  putDisplayFacts(writer, facts);
  writer.putU8(0);  // no palette
  send(*a, FrameKind::Facts, 0, payload, false, 4000);
  EXPECT_EQ(a->clientFacts, facts);
  EXPECT_EQ(a->greetedAtMicros, 4000u);
  EXPECT_EQ(h.pane.viewers.viewers[0].windowSize, packSize(50, 132));
  EXPECT_EQ(h.pane.viewers.viewers[0].windowSizeTime, 4000u);
  // Palettes ride along and are kept; the connection goes on.
  FactsBlock withPalettes;
  withPalettes.display = facts;
  withPalettes.hasPalettes = 1;
  // The two palettes differ in entry 2, so the checks below would notice if they were swapped or
  // if one was stored twice.
  withPalettes.palettes[0] = builtInColourSet();
  withPalettes.palettes[0].palette[1] = {1, 2, 3};
  withPalettes.palettes[1] = withPalettes.palettes[0];
  withPalettes.palettes[1].palette[2] = {4, 5, 6};
  const auto carried = encodeFacts(withPalettes);
  ASSERT_TRUE(carried.has_value());
  send(*a, FrameKind::Facts, 0, *carried, false, 5000);
  EXPECT_EQ(a->state, AttachmentState::Attached);
  EXPECT_EQ(a->hasClientPalettes, 1);
  EXPECT_EQ(a->clientPalettes[0], withPalettes.palettes[0]);
  EXPECT_EQ(a->clientPalettes[1], withPalettes.palettes[1]);
  payload.push_back(0);  // a byte too many
  send(*a, FrameKind::Facts, 0, payload);
  const auto farewell = farewellOf(drain(*a));
  ASSERT_TRUE(farewell.has_value());
  EXPECT_EQ(farewell->reason, "an unreadable Facts");
}

// ------------------------------------------------------------ ending

TEST(AttachmentEnding, FailLeavesOnlyTheFarewell) {
  Harness h;
  auto a = attachedWithPane(h);
  // Something ordinary is put in the queue first, so the test can show that ending the connection
  // throws it away.
  ASSERT_TRUE(a->sendNotice(Bytes{1, 2, 3}));
  a->fail(3, "input held behind unserved calls past its bound");
  const auto frames = drain(*a);
  // One frame means that the notice is gone; the Farewell does not wait behind older output.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].kind, kind(FrameKind::Farewell));
  EXPECT_EQ(a->farewellCode, 3);
  EXPECT_TRUE(a->farewellSent);
  const auto farewell = farewellOf(frames);
  // The Farewell also carries the host's version block, from which a client can tell whom it
  // talked to.
  ASSERT_TRUE(farewell->versionBlock.has_value());
  EXPECT_EQ(farewell->versionBlock->hostName, "box");
  // The attachment must leave no focus behind in a pane once it has ended.
  EXPECT_TRUE(h.pane.focusOwners.empty());
}

// Goes through the conditions one at a time: the state before and during consent, an empty notice,
// a good one, and at last a queue without room.
TEST(AttachmentEnding, NoticesNeedAnAttachedConnectionAndRoom) {
  Harness h;
  auto a = h.make();
  EXPECT_FALSE(a->sendNotice(Bytes{1})) << "before Greet";
  a->state = AttachmentState::AwaitingConsent;
  EXPECT_FALSE(a->sendNotice(Bytes{1}));
  a->state = AttachmentState::Attached;
  EXPECT_FALSE(a->sendNotice(Bytes{}));
  EXPECT_TRUE(a->sendNotice(Bytes{1}));
  a->sendConfig.outboundCap = 0;
  EXPECT_FALSE(a->sendNotice(Bytes{1}));
}

// Writes what the attachment queued to the connection frame by frame, as the
// daemon's pump does; each frame with the stream position just past it.
std::vector<std::pair<SentFrame, uint64_t>> writeOut(Attachment& a) {
  std::vector<std::pair<SentFrame, uint64_t>> written;
  Bytes wire;
  // Takes one frame per call. The buffer is cleared after each, so the cut finds exactly that
  // frame, and the pacer's count read beside it is the stream position at the frame's end.
  while (a.queueClientBulk(wire)) {
    written.emplace_back(test_support::cutFrames(wire).at(0), a.pacer.handedBytes);
    wire.clear();
  }
  return written;
}

// The client acknowledges the stream through `position`.
void acknowledge(Attachment& a, uint64_t position) {
  Ack ack;
  ack.receivedBytes = position;
  Bytes payload;
  encodeAck(payload, ack);
  send(a, FrameKind::Ack, 0, payload);
  // Confirms that the Ack was accepted, since a test that goes on with an Ack that was ignored
  // would fail later for a reason hard to see. In a helper this assertion ends just the helper,
  // not the test that called it.
  ASSERT_EQ(a.pacer.acknowledgedBytes, position);
}

// A released number is handed out again only once the client has
// acknowledged the stream past its PaneUnbound: queued, written, or
// acknowledged one byte short of it, the number stays out of use and a new
// binding gets a new one. (Reused as soon as the release was written, the
// number named the new pane while the client still sent under it for the
// old one.)
TEST(AttachmentEnding, ReleasedNumbersAreReusedOnceTheClientAcknowledgedTheirRelease) {
  Harness h;
  auto a = attachedWithPane(h);
  std::array<PaneState, 3> others;
  // The panes need identities of their own, since a binding is told apart by the pane it belongs
  // to.
  for (size_t i = 0; i < others.size(); ++i) others[i].paneIdentity = {0x7070, i + 1};
  a->releaseBinding(1, true);
  EXPECT_EQ(a->bindPane(others[0]), 2u) << "the release is only queued";
  const auto written = writeOut(*a);
  // The release of number 1 comes first and the binding of number 2 second, in the order in which
  // they were queued.
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].first.kind, kind(FrameKind::PaneUnbound));
  EXPECT_EQ(written[0].first.payload, (Bytes{1, 1}));  // binding 1, withdrawn
  const uint64_t released = written[0].second;
  EXPECT_TRUE(a->paneBindings[0].unboundSent);
  // The position is that of the end of the release's own frame, not of everything written so far.
  EXPECT_EQ(a->paneBindings[0].unboundAt, released);
  EXPECT_EQ(a->bindPane(others[1]), 3u) << "written, not acknowledged";
  // One byte short of the release: its last byte may not have arrived, so the client cannot be
  // taken to know of it.
  acknowledge(*a, released - 1);
  EXPECT_EQ(a->bindPane(others[2]), 4u) << "acknowledged short of the release";
  (void)writeOut(*a);
  acknowledge(*a, released);
  // Exactly at the release is enough, and the lowest free number is given out again although 2, 3
  // and 4 were added since.
  EXPECT_EQ(a->bindPane(h.pane), 1u);
  const auto frames = drain(*a);
  // The bindings 3 and 4 were written out before, so what is left is the new binding under the old
  // number.
  ASSERT_EQ(frames.size(), 1u);
  const PaneBound bound = decodePaneBound(frames[0].payload);
  EXPECT_TRUE(bound.ok);
  EXPECT_EQ(bound.number, 1u);
  EXPECT_EQ(bound.paneIdentity, h.pane.paneIdentity);
}

// The PaneUnbound of an announced pane goes out among the releases of
// bindings; each binding's release is still placed at its own frame, so an
// Ack that reaches past the announced pane's frame and not past a binding's
// leaves that binding's number out of use.
TEST(AttachmentEnding, AnAnnouncedPanesUnboundDoesNotStandForABindingsRelease) {
  Harness h;
  auto a = attachedWithPane(h);
  std::array<PaneState, 3> panes;
  for (size_t i = 0; i < panes.size(); ++i) panes[i].paneIdentity = {0x8080, i + 1};
  ASSERT_EQ(a->bindPane(panes[0]), 2u);
  (void)writeOut(*a);
  // Announces a pane under number 7, which is no binding, so its PaneUnbound has no binding to
  // mark as released.
  a->announcedPanes.push_back(7);
  a->releaseBinding(1, false);
  a->unbindPane(7);
  a->releaseBinding(2, false);
  const auto written = writeOut(*a);
  // The frames keep the order of the calls: binding 1, the announced pane 7, binding 2.
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[1].first.payload, (Bytes{7, 0}));
  EXPECT_EQ(a->paneBindings[0].unboundAt, written[0].second);
  // The third frame, not the second. Matching releases to frames by mere count would put binding
  // 2's release at the announced pane's frame.
  EXPECT_EQ(a->paneBindings[1].unboundAt, written[2].second);
  // Reaches past binding 1's release and pane 7's frame but stops before binding 2's. The first
  // new pane therefore gets number 1, and the second gets 3 instead of 2.
  acknowledge(*a, written[1].second);
  EXPECT_EQ(a->bindPane(panes[1]), 1u);
  EXPECT_EQ(a->bindPane(panes[2]), 3u) << "binding 2's release is not acknowledged";
}

TEST(AttachmentEnding, OutboundRoomUsesTheClipboardBudget) {
  Harness h;
  auto a = h.make();
  // Exactly at the budget there is still room for nothing, that is for 0 bytes; one byte over it
  // even 0 is refused.
  a->creditedUploadBytes = Attachment::kClipboardBudget;
  EXPECT_TRUE(a->hasOutboundRoom(0));
  EXPECT_FALSE(a->hasOutboundRoom(1));
  a->creditedUploadBytes = Attachment::kClipboardBudget + 1;
  EXPECT_FALSE(a->hasOutboundRoom(0));
  a->creditedUploadBytes = 0;
  // The hook has a say of its own once the clipboard budget is satisfied: 9 passes its test and 10
  // does not.
  a->hooks.budget = [](uint64_t n) { return n < 10; };
  EXPECT_TRUE(a->hasOutboundRoom(9));
  EXPECT_FALSE(a->hasOutboundRoom(10));
}

// The handler that frees room should run when either counter is short and stay quiet otherwise,
// since it costs somebody a transfer.
TEST(AttachmentEnding, ABudgetProbeFreesRoomOnlyWhenAQueuedBudgetIsShort) {
  struct Case {
    const char* name;
    uint64_t n;
    BudgetCounter client;
    BudgetCounter global;
    uint64_t clientUse;
    uint64_t totalUse;
    bool bothCounters;
    int handlerRuns;
  };
  // The cases fit the rule that use plus request plus the counter's second number may reach its
  // first number. For the client 50 + 10 + 40 is exactly 100 and passes, while 51 makes 101.
  // Globally 150 + 10 + 40 is 200 and 151 makes 201. With use 101 against 100, a subtraction in
  // unsigned numbers would wrap and look like plenty of room. A request for 0 does not run the
  // handler even with the budget used up, and neither does a missing counter.
  const Case cases[] = {
      {"nothing asked", 0, {100, 100}, {100, 100}, 100, 100, true, 0},
      {"room exactly n", 10, {100, 40}, {200, 40}, 50, 150, true, 0},
      {"client one short", 10, {100, 40}, {200, 40}, 51, 150, true, 1},
      {"global one short", 10, {100, 40}, {200, 40}, 50, 151, true, 1},
      {"use over the limit", 1, {100, 0}, {200, 0}, 101, 0, true, 1},
      {"a counter missing", 10, {0, 0}, {0, 0}, 0, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto a = h.make();
    int runs = 0;
    // Hands out the addresses of the case's own counters, which live as long as the table does.
    a->hooks.budgetSource = [&c] {
      return OutboundBudget{&c.client, c.bothCounters ? &c.global : nullptr, c.clientUse, c.totalUse, {}, {}};
    };
    a->hooks.overBudget = [&runs] { ++runs; };
    a->budgetAllows(c.n);
    EXPECT_EQ(runs, c.handlerRuns);
    // A probe made while the transfers are being abandoned asks nothing.
    a->abandoningTransfers = true;
    a->budgetAllows(c.n);
    EXPECT_EQ(runs, c.handlerRuns);
  }
}

// Consent goes from the question to one answer. An answer before the question, a question for
// another request and a question put twice are all turned down without changing anything.
TEST(AttachmentEnding, ConsentNoticesFollowTheirOrder) {
  Harness h;
  AdmissionVerdict verdict = admit();
  verdict.pendingConsent = true;
  verdict.consentRequest = {3, 4};
  auto a = h.make(verdict);
  send(*a, FrameKind::Greet, 0, encoded(baseGreet()));
  ASSERT_EQ(a->state, AttachmentState::AwaitingConsent);
  const auto welcome = welcomeOf(drain(*a));
  ASSERT_TRUE(welcome.has_value());
  // The client is welcomed before it is admitted, so that it can tell its user what it is waiting
  // for and which request that is.
  EXPECT_FALSE(welcome->admitted);
  EXPECT_EQ(welcome->consentRequest, 3u);
  EXPECT_FALSE(a->sendConsentNotice(3, 4, 2)) << "a refusal before the question was put";
  // The request is named by two numbers and both must match; here the second is wrong.
  EXPECT_FALSE(a->sendConsentNotice(3, 5, 0));
  EXPECT_TRUE(a->sendConsentNotice(3, 4, 0));
  EXPECT_FALSE(a->sendConsentNotice(3, 4, 0));
  EXPECT_TRUE(a->sendConsentNotice(3, 4, 2));
  const auto frames = drain(*a);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].kind, kind(FrameKind::Notice));
  EXPECT_EQ(frames[1].kind, kind(FrameKind::Notice));
  // After a leading byte come the request's two numbers, 3 and 4, as 32-bit values with the low
  // byte first, and then the answer 2.
  EXPECT_EQ(frames[1].payload, (Bytes{3, 3, 0, 0, 0, 4, 0, 0, 0, 2}));
  EXPECT_EQ(farewellOf(frames)->code, 17);
  EXPECT_EQ(farewellOf(frames)->reason, "A person on the host refused access to this session.");
  // A client that was never admitted has no record, so there is nothing it could resume later.
  EXPECT_TRUE(h.table.records.empty());

  // A question nobody answered in time ends as a refusal that says so.
  auto late = h.make(verdict);
  send(*late, FrameKind::Greet, 0, encoded(baseGreet()));
  (void)drain(*late);
  EXPECT_TRUE(late->sendConsentNotice(3, 4, 0));
  // Answer 3 in place of 2: the code stays 17, and just the text tells the client that nobody
  // replied.
  EXPECT_TRUE(late->sendConsentNotice(3, 4, 3));
  const auto lateFrames = drain(*late);
  ASSERT_TRUE(farewellOf(lateFrames).has_value());
  EXPECT_EQ(farewellOf(lateFrames)->code, 17);
  EXPECT_EQ(farewellOf(lateFrames)->reason, "Nobody on the host answered the request for access in time.");
}

// ------------------------------------------------------------ admission

TEST(AttachmentAdmission, RefusalsAndRoles) {
  struct Case {
    const char* name;
    Bytes payload;  // empty: the base Greet as changed below
    std::function<void(Greet&)> change;
    std::optional<AdmissionVerdict> verdict;
    int code;  // -1: welcomed
    std::string text;
    uint8_t role;
  };
  // Protocol 2 followed by bytes that mean nothing. A client of another protocol has to be told
  // that the builds differ, not that its Greet is unreadable, so the version must be judged before
  // the rest is looked at.
  Bytes otherProtocol{2, 0, 0xFF, 0xFE};
  const std::string differentBuilds =
      "This app and the host are from different builds of Talvenrik. Update the older one.";
  AdmissionVerdict refusal;
  // The code and the text of a refusal are the hook's own and go to the client unchanged.
  refusal.refusal = {11, "An access token is required to connect to this host.", std::nullopt};
  // The granted role comes from several limits. An agent gets role 3 whatever it asks for, whether
  // the verdict or its client kind says so. A watching client gets viewer, 2, though it asks to
  // drive. A ceiling of 1 brings an owner down to driver. A client that is no agent but asks for
  // the agent role is given viewer.
  const std::vector<Case> cases = {
      {"protocol 2 with garbage", otherProtocol, nullptr, admit(), 1, differentBuilds, 0},
      {"protocol 0", {0, 0, 1}, nullptr, admit(), 2, "an incomplete Greet version", 0},
      {"one byte", {1}, nullptr, admit(), 2, "an incomplete Greet version", 0},
      {"cut in the build", {1, 0, 0}, nullptr, admit(), 2, "an incomplete Greet build", 0},
      {"other build", {}, [](Greet& g) { g.buildIdentity[0] = 8; }, admit(), 1, differentBuilds, 0},
      {"hook refuses", {}, nullptr, refusal, 11, "An access token is required to connect to this host.", 0},
      {"no hook", {}, nullptr, std::nullopt, 19, "the authenticated selection does not name the requested target", 0},
      {"other session", {}, [](Greet& g) { g.target.session = 5; g.target.existingOnly = true; }, admit(), 19,
       "the authenticated selection does not name the requested target", 0},
      {"agent asks owner", {}, [](Greet& g) { g.requestedRole = 0; }, admit(0, 1), -1, "", 3},
      {"watcher asks driver", {}, [](Greet& g) { g.clientKind = 2; g.requestedRole = 1; }, admit(), -1, "", 2},
      {"owner under a driver ceiling", {}, [](Greet& g) { g.requestedRole = 0; }, admit(1), -1, "", 1},
      {"agent kind", {}, [](Greet& g) { g.clientKind = 1; }, admit(), -1, "", 3},
      {"driver asks agent", {}, [](Greet& g) { g.requestedRole = 3; }, admit(), -1, "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto a = h.make(c.verdict);
    Bytes payload = c.payload;
    if (payload.empty()) {
      Greet g = baseGreet();
      if (c.change) c.change(g);
      payload = encoded(g);
    }
    send(*a, FrameKind::Greet, 0, payload);
    const auto frames = drain(*a);
    if (c.code >= 0) {
      const auto farewell = farewellOf(frames);
      ASSERT_TRUE(farewell.has_value());
      EXPECT_EQ(farewell->code, c.code);
      EXPECT_EQ(farewell->reason, c.text);
      // Refused clients get the version block too, which matters most to those whose build does
      // not match.
      ASSERT_TRUE(farewell->versionBlock.has_value());
      EXPECT_EQ(a->state, AttachmentState::Closing);
      // A refusal must not leave a record that could be resumed or take up room in the table.
      EXPECT_TRUE(h.table.records.empty());
      continue;
    }
    const auto welcome = welcomeOf(frames);
    ASSERT_TRUE(welcome.has_value());
    EXPECT_EQ(welcome->role, c.role);
    EXPECT_EQ(a->role, c.role);
    EXPECT_TRUE(welcome->admitted);
    EXPECT_EQ(a->state, AttachmentState::Attached);
    // Admission makes exactly one record, and the Welcome names it, which is what the client will
    // use to come back.
    ASSERT_EQ(h.table.records.size(), 1u);
    EXPECT_EQ(welcome->attachmentIdentity, h.table.records[0]->identity);
    EXPECT_EQ(welcome->rateSteps, (std::vector<uint32_t>{2000000, 4000000, 8000000, 16000000, 30000000}));
  }
}

// Waiting for consent needs a table to belong to. Without one the attachment is refused at once
// with code 17, instead of being left to wait.
TEST(AttachmentAdmission, PendingConsentNeedsItsTable) {
  Harness h;
  AdmissionVerdict verdict = admit();
  verdict.pendingConsent = true;
  verdict.consentRequest = {3, 4};
  auto a = h.make(verdict, false);
  send(*a, FrameKind::Greet, 0, encoded(baseGreet()));
  const auto farewell = farewellOf(drain(*a));
  EXPECT_EQ(farewell->code, 17);
  EXPECT_EQ(farewell->reason, "a pending attachment requires its authority table");
}

TEST(AttachmentAdmission, AFailedRandomDrawRefusesWithoutARecord) {
  Harness h;
  // Without a random draw there is no secret to hand out, so the attachment is refused with code 6
  // before a Welcome is queued or a record is added.
  h.random->fails = true;
  auto a = h.make();
  send(*a, FrameKind::Greet, 0, encoded(baseGreet()));
  const auto frames = drain(*a);
  EXPECT_FALSE(welcomeOf(frames).has_value());
  const auto farewell = farewellOf(frames);
  ASSERT_TRUE(farewell.has_value());
  EXPECT_EQ(farewell->code, 6);
  EXPECT_TRUE(h.table.records.empty());
  EXPECT_EQ(a->attachmentRecord, nullptr);
}

// Plays a dropped connection and three attempts to return with the same secret. The first succeeds
// and replaces the secret, the second comes too early and is refused, and the third is treated as
// a new client.
TEST(AttachmentAdmission, ResumeAnswersPanesAndRotatesTheSecret) {
  Harness h;
  PaneState retainedNoMatch;
  retainedNoMatch.paneIdentity = {0x8080, 1};
  // The harness's lookup knows one pane, so the resuming attachment gets this one, which knows
  // both.
  auto lookup = [&](U128 identity) -> PaneState* {
    if (identity == h.pane.paneIdentity) return &h.pane;
    if (identity == retainedNoMatch.paneIdentity) return &retainedNoMatch;
    return nullptr;
  };
  auto first = attachedWithPane(h);
  ASSERT_EQ(first->bindPane(retainedNoMatch), 2u);
  AttachmentRecord& record = *h.table.records[0];
  const U128 identity = record.identity;
  // Copied now, because the record's own secret is replaced when the client resumes.
  const Secret16 secret = record.secret;
  // Two frames in flight with different digests, so the test can show that the client's state is
  // searched for and not just compared with the newest or the oldest.
  for (const auto& [generation, digest] : {std::pair<uint64_t, U128>{41, {1, 2}}, {42, {3, 4}}}) {
    ClientFrameState::FrameRecord frame;
    frame.generation = generation;
    frame.digest = digest;
    record.findRetained(h.pane.paneIdentity)->framesInFlight.push_back(frame);
  }
  send(*first, FrameKind::Farewell, 0, {2, 0});  // the connection broke off
  ASSERT_EQ(record.linkState, AttachmentRecord::LinkState::Awaiting);

  U128 secretValue;
  // The sixteen secret bytes are copied as they lie into the two halves that the Greet carries.
  std::memcpy(&secretValue.low, secret.data(), 8);
  std::memcpy(&secretValue.high, secret.data() + 8, 8);
  Greet resume = baseGreet();
  resume.resume = GreetResume{identity, secretValue, {}};
  GreetPaneEntry entry;
  entry.paneIdentity = h.pane.paneIdentity;
  // Matches neither frame in flight; the digest below is what finds the frame at 42.
  entry.stateSequence = 40;
  entry.stateDigest = {3, 4};  // the digest of the frame in flight at 42
  resume.resume->panes.push_back(entry);
  entry.paneIdentity = retainedNoMatch.paneIdentity;
  // The same digest for a pane that has no such frame in its record: the pane is known but its
  // state is not found.
  resume.resume->panes.push_back(entry);
  entry.paneIdentity = {0x9999, 9};  // never bound
  resume.resume->panes.push_back(entry);

  auto second = h.make();
  second->hooks.paneLookup = lookup;
  // At 1500 the record has waited 500, well within the grace period of 1000.
  send(*second, FrameKind::Greet, 0, encoded(resume), false, 1500);
  const auto welcome = welcomeOf(drain(*second));
  ASSERT_TRUE(welcome.has_value());
  EXPECT_EQ(welcome->attachmentIdentity, identity);
  EXPECT_NE(welcome->resumeKey, secretValue);
  ASSERT_EQ(welcome->resumedPanes.size(), 3u);
  // The answers come in the order of the request: 0 for a pane that goes on from the named state,
  // 1 for a known pane whose state was not found, and 2 for one that the record never held.
  EXPECT_EQ(welcome->resumedPanes[0].outcome, 0);
  EXPECT_EQ(welcome->resumedPanes[1].outcome, 1);
  EXPECT_EQ(welcome->resumedPanes[2].outcome, 2);
  EXPECT_EQ(record.linkState, AttachmentRecord::LinkState::Live);
  EXPECT_EQ(record.liveSerial, second->connectionSerial);

  // The replaced secret, before the resumer's first frame: a duplicate.
  auto third = h.make();
  send(*third, FrameKind::Greet, 0, encoded(resume), false, 1600);
  EXPECT_EQ(farewellOf(drain(*third))->code, 8);
  // The refused attempt must not disturb the connection that holds the record.
  EXPECT_EQ(second->state, AttachmentState::Attached);

  // After it: no longer recognised, and the client starts afresh.
  send(*second, FrameKind::Probe, 0, u64Bytes(1));
  auto fourth = h.make();
  send(*fourth, FrameKind::Greet, 0, encoded(resume), false, 1700);
  const auto fresh = welcomeOf(drain(*fourth));
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE(fresh->attachmentIdentity, identity);
  // A client that starts afresh gets no answers about panes, even though its Greet named three.
  EXPECT_TRUE(fresh->resumedPanes.empty());
  EXPECT_TRUE(fourth->resumeRefused);
  EXPECT_EQ(fourth->resumeOutcome, 3);
}

// A client that comes back names each pane by the lists of hashes of the
// state it holds. The host finds the checkpoint it sent among what it kept
// of the pane and goes on from there without sending the pane again; the
// digest the checkpoint closed with names nothing it kept, and the pane
// goes afresh. So does a pane whose 64 places all went to newer clients
// while this one was away, the place it had among them: whatever frame it
// names, it takes a new place and gets the pane whole, and the host hears
// of it. A client that took no effect of a pane that rang before it came
// names cursor 0, and is welcomed at its place all the same.
TEST(AttachmentAdmission, AResumedPaneIsFoundByTheStateTheClientHolds) {
  struct Case {
    const char* name;
    bool namedByLists;
    bool placeTaken;
    bool bellBefore;
  };
  const Case cases[] = {
      {"named by its lists", true, false, false},
      {"named by the checkpoint's digest", false, false, false},
      {"its place taken meanwhile", true, true, false},
      {"a bell before it came", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool namedByLists = c.namedByLists;
    // The pane goes on without being sent again only if both hold: the state was named by its
    // lists, and the client's place is still its own.
    const bool resumed = namedByLists && !c.placeTaken;
    Harness h;
    pane_test::LivePane live(0x5050);
    const auto lookup = [&](U128 identity) { return identity == live.state.paneIdentity ? &live.state : nullptr; };
    if (c.bellBefore) {
      ASSERT_TRUE(appendBell(live.state, 1, {}).ok);
    }
    auto first = h.make();
    send(*first, FrameKind::Greet, 0, encoded(baseGreet()));
    // Gives the pane a styled row, so the row lists that are hashed below have something in them.
    live.publish("\x1b[1mkept\x1b[0m on screen\r\n");
    ASSERT_EQ(first->bindPane(live.state), 1u);
    first->sendPaneUpdates(1000);
    // Other bulk transfers may share the stream, so the one with the pane's state is picked out by
    // its number.
    const uint32_t transfer = first->paneBindings[0].stateTransfer.id;
    Bytes checkpoint;
    // Puts the checkpoint together as a client would. Each chunk holds a transfer number, two
    // fields that are read past, a length and the data; the two fields have to be read although
    // they are not used, or the length would be taken from the wrong bytes.
    for (const pane_test::PassFrame& f : pane_test::drainAll(*first)) {
      if (f.kind != kind(FrameKind::BulkChunk)) continue;
      ByteReader r(f.payload);
      if (r.readU32() != transfer) continue;
      (void)r.readU32();
      (void)r.readU8();
      const auto data = r.readSpan(r.readVarint());
      checkpoint.insert(checkpoint.end(), data.begin(), data.end());
    }
    // Restoring the snapshot yields the baseline, from which the client's name for its state is
    // worked out. The test thus uses what the client really holds, not the host's own figures.
    Terminal held(0);
    SnapshotBaseline baseline;
    ASSERT_EQ(restoreTerminalFromSnapshot(held, checkpoint.data(), checkpoint.size(), baseline, UINT64_MAX,
                                          UINT64_MAX),
              0);
    // The styles are dereferenced below, so the test stops here if there are none.
    ASSERT_TRUE(baseline.styles);
    const AttachmentRecord& record = *h.table.records[0];
    // Taken by value before the connection ends, as the client would have learned them from its
    // Welcome.
    const U128 identity = record.identity;
    U128 secret;
    std::memcpy(&secret.low, record.secret.data(), 8);
    std::memcpy(&secret.high, record.secret.data() + 8, 8);
    send(*first, FrameKind::Farewell, 0, {2, 0});  // the connection broke off
    if (c.placeTaken) {
      EffectCursorSlots& places = live.state.effectLog.readers;
      // Each newcomer claims a place and leaves it at 1001 to 1064, later than the first client,
      // who left at 1000. After 64 claims the first client's place has gone to somebody else.
      for (uint64_t other = 1; other <= 64; ++other) {
        // Newer clients, each lost in turn.
        ASSERT_EQ(places.claim({other, 77}, {other, 78}, places.latest), ClaimResult::Claimed);
        live.state.effectLog.detachReader({other, 77}, 1000 + other);
      }
    }

    Greet resume = baseGreet();
    resume.resume = GreetResume{identity, secret, {}};
    GreetPaneEntry entry;
    entry.paneIdentity = live.state.paneIdentity;
    entry.stateSequence = live.state.frameGeneration;
    // Hashes the two row lists and the section hashes into one value. The other branch names the
    // state by the digest that closed the checkpoint, which is not a name the host can find.
    entry.stateDigest = namedByLists ? hashRecordLists({baseline.styles->rowValues[0].get(), baseline.styles->rowCounts[0]},
                                                       {baseline.styles->rowValues[1].get(), baseline.styles->rowCounts[1]},
                                                       std::span<const uint64_t, kStatePartCount>(baseline.sectionHashes))
                                     : baseline.digest;
    resume.resume->panes.push_back(entry);
    auto second = h.make();
    second->hooks.paneLookup = lookup;
    // Counts the calls, so that a notice given twice would be caught as well as one that is
    // missing.
    int toldLost = 0;
    second->hooks.placeLost = [&](const PaneState& pane) {
      EXPECT_EQ(&pane, &live.state);
      ++toldLost;
    };
    send(*second, FrameKind::Greet, 0, encoded(resume), false, 1500);
    const auto frames = drain(*second);
    // The reason after << is read only when the check fails, and then there is a Farewell to read
    // it from.
    EXPECT_FALSE(farewellOf(frames).has_value()) << farewellOf(frames)->reason;
    const auto welcome = welcomeOf(frames);
    ASSERT_TRUE(welcome.has_value());
    ASSERT_EQ(welcome->resumedPanes.size(), 1u);
    // Both failures, a state not found and a lost place, give the same outcome 1; only the hook
    // tells them apart.
    EXPECT_EQ(welcome->resumedPanes[0].outcome, resumed ? 0 : 1);
    EXPECT_EQ(toldLost, c.placeTaken ? 1 : 0);
    ASSERT_EQ(second->paneBindings.size(), 1u);
    EXPECT_EQ(second->paneBindings[0].needsPaneState, !resumed);
    second->sendPaneUpdates(2000);
    // The proof on the wire: a resumed pane sends no checkpoint at all, any other sends exactly
    // one.
    EXPECT_EQ(pane_test::countOf(pane_test::drainAll(*second), FrameKind::PaneCheckpoint), resumed ? 0u : 1u);
  }
}

// A pane bound again for the same record, on a comeback that did not name
// it or after its binding was let go, starts empty: the record still says
// what the earlier binding was sent, at the pane's generation, and the pane
// has not moved since, yet the client holds nothing under the new number.
TEST(AttachmentAdmission, APaneBoundAgainGoesWhole) {
  // The pane is bound again by two routes, on a new connection and on the same one. In both the
  // record claims that the client is up to date, and in both the pane must be sent whole.
  for (const bool comeback : {true, false}) {
    SCOPED_TRACE(comeback);
    Harness h;
    pane_test::LivePane live(0x5050);
    auto first = h.make();
    send(*first, FrameKind::Greet, 0, encoded(baseGreet()));
    live.publish("shown\r\n");
    ASSERT_EQ(first->bindPane(live.state), 1u);
    first->sendPaneUpdates(1000);
    ASSERT_EQ(pane_test::countOf(pane_test::drainAll(*first), FrameKind::PaneCheckpoint), 1u);
    // Makes sure of the trap that this test is about: going by the generations alone, nothing
    // would seem left to send.
    ASSERT_EQ(h.table.records[0]->findRetained(live.state.paneIdentity)->sentGeneration, live.state.frameGeneration);

    Attachment* bound = first.get();
    std::unique_ptr<Attachment> second;
    if (comeback) {
      const AttachmentRecord& record = *h.table.records[0];
      U128 secret;
      std::memcpy(&secret.low, record.secret.data(), 8);
      std::memcpy(&secret.high, record.secret.data() + 8, 8);
      Greet resume = baseGreet();
      // The list of panes is left empty, so the comeback succeeds without a claim to hold any
      // pane's state.
      resume.resume = GreetResume{record.identity, secret, {}};
      send(*first, FrameKind::Farewell, 0, {2, 0});  // the connection broke off
      second = h.make();
      send(*second, FrameKind::Greet, 0, encoded(resume), false, 1500);
      ASSERT_EQ(second->state, AttachmentState::Attached);
      // Nothing is bound on its own, since the Greet named no pane; the binding has to be made
      // below.
      ASSERT_TRUE(second->paneBindings.empty());
      (void)drain(*second);
      bound = second.get();
    } else {
      first->releaseBinding(1, false);
      (void)writeOut(*first);
      // Acknowledges everything written, the release included. Without this number 1 would still
      // be out of use, and the binding below would get 2.
      acknowledge(*first, first->pacer.handedBytes);
    }
    // The same number as before, which makes it the harder case: neither the number nor the record
    // shows that the client's copy is gone.
    ASSERT_EQ(bound->bindPane(live.state), 1u);
    EXPECT_TRUE(bound->paneBindings[0].needsPaneState);
    bound->sendPaneUpdates(2000);
    EXPECT_EQ(pane_test::countOf(pane_test::drainAll(*bound), FrameKind::PaneCheckpoint), 1u);
  }
}

// The record starts to wait at 5000. At 6000 it has waited the full 1000 and is gone; at 5999 it
// is still there.
TEST(AttachmentAdmission, AWaitingRecordExpiresAtItsGracePeriod) {
  for (const auto& [waited, expired] : std::vector<std::pair<uint64_t, bool>>{{1000, true}, {999, false}}) {
    Harness h;
    auto first = attachedWithPane(h);
    send(*first, FrameKind::Farewell, 0, {2, 0}, false, 5000);
    const U128 identity = h.table.records[0]->identity;
    Greet other = baseGreet();
    other.clientIdentity = {7, 7};  // another client: nothing supersedes the record
    auto second = h.make();
    // The second client's Greet is what brings the clock to the table here; no other step in the
    // test would expire the record.
    send(*second, FrameKind::Greet, 0, encoded(other), false, 5000 + waited);
    EXPECT_EQ(h.table.findByIdentity(identity) == nullptr, expired) << waited;
  }
}

// Both Greets carry the same client identity and the same time, so the old record has not waited
// at all. It goes because its client has a new one, not because it expired.
TEST(AttachmentAdmission, ANewRecordSupersedesTheWaitingOneOfTheSameClient) {
  Harness h;
  auto first = attachedWithPane(h);
  send(*first, FrameKind::Farewell, 0, {2, 0});
  const U128 old = h.table.records[0]->identity;
  auto second = h.make();
  send(*second, FrameKind::Greet, 0, encoded(baseGreet()));
  ASSERT_EQ(h.table.records.size(), 1u);
  EXPECT_NE(h.table.records[0]->identity, old);
  ASSERT_EQ(h.table.removed.size(), 1u);
  EXPECT_EQ(h.table.removed[0].identity, old);
}

// ------------------------------------------------------------ calls

TEST(AttachmentCalls, PendingCallsAreBounded) {
  // Up to 32 calls may be open. The next one is answered as busy on the spot if a hook can word
  // the reply, and otherwise is passed on to the daemon marked as over the limit.
  for (const bool withHook : {true, false}) {
    SCOPED_TRACE(withHook);
    Harness h;
    auto a = attachedWithPane(h);
    if (withHook) a->hooks.busyReply = [](std::string_view) { return std::string("busy"); };
    for (int i = 0; i < 32; ++i) send(*a, FrameKind::Call, 0, {'{', '}'});
    EXPECT_EQ(a->openCalls.size(), 32u);
    EXPECT_TRUE(drain(*a).empty());
    send(*a, FrameKind::Call, 0, {'{', '}'});
    // The refused call uses up a number as well, so the host's count stays in step with the
    // client's.
    EXPECT_EQ(a->nextCallNumber, 33u);
    if (withHook) {
      const auto frames = drain(*a);
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0].kind, kind(FrameKind::CallReply));
      EXPECT_EQ(frames[0].payload, (Bytes{0, 'b', 'u', 's', 'y'}));
      // The refused call was never added, since its answer is already out.
      EXPECT_EQ(a->pendingCalls.size(), 32u);
    } else {
      ASSERT_EQ(a->pendingCalls.size(), 33u);
      EXPECT_TRUE(a->pendingCalls.back().overLimit);
      // Calls are numbered from 0, so 32 is the one over the limit. It counts as not pending for
      // an ordinary reply and is answered by the text reply below.
      EXPECT_EQ(a->sendCallReply(32, "x"), CallReplyResult::NotPending);
      a->sendCallReplyText(32, "busy", 1);
      EXPECT_EQ(a->busyReplies, 1u);
      EXPECT_EQ(drain(*a).size(), 1u);
    }
  }
}

// A reply travels inside its own frame as long as the payload, one leading byte and the text,
// stays within 65535 bytes. One byte more and the frame only names a transfer, which brings the
// text in chunks.
TEST(AttachmentCalls, LongRepliesTravelAsBulkTransfers) {
  Harness h;
  auto a = attachedWithPane(h);
  send(*a, FrameKind::Call, 0, {'{', '}'});
  send(*a, FrameKind::Call, 0, {'{', '}'});
  const std::string inlineReply(65534, 'a');  // a payload of exactly 65535 bytes
  EXPECT_EQ(a->sendCallReply(0, inlineReply), CallReplyResult::Sent);
  EXPECT_EQ(a->sendCallReply(0, inlineReply), CallReplyResult::NotPending) << "answered already";
  auto frames = drain(*a);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload.size(), 65535u);
  // A leading 0 says that the text follows right here; a transfer's number stands in its place
  // otherwise.
  EXPECT_EQ(frames[0].payload[0], 0);

  const std::string bulkReply(65535, 'b');
  EXPECT_EQ(a->sendCallReply(1, bulkReply), CallReplyResult::Sent);
  frames = drain(*a);
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[0].kind, kind(FrameKind::CallReply));
  ByteReader head(frames[0].payload);
  EXPECT_NE(head.readVarint(), 0u) << "the reply names its transfer";
  // Nothing but the transfer's number is in the frame, so no part of the text is sent twice.
  EXPECT_EQ(head.remaining(), 0u);
  uint64_t carried = 0;
  for (size_t i = 1; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].kind, kind(FrameKind::BulkChunk));
    carried += frames[i].payload.size();
  }
  // More than the text itself, because the chunks' own fields are counted along with it.
  EXPECT_GT(carried, bulkReply.size());
}

TEST(AttachmentCalls, ACallThatRanIsAnsweredEvenWithoutRoom) {
  Harness h;
  auto a = attachedWithPane(h);
  a->sendConfig.bulkLimit = 16;
  send(*a, FrameKind::Call, 0, {'{', '}'});
  EXPECT_TRUE(a->hasCallRoom());
  // Twenty bytes in the queue are more than the limit of 16, so there is no more room for calls.
  ASSERT_TRUE(a->sendNotice(Bytes(20, 1)));
  // The daemon asks before it runs the call, so a full queue gets a busy
  // refusal and the call never runs.
  EXPECT_FALSE(a->hasCallRoom());
  // A call that did run has its reply queued however full the queue is.
  EXPECT_EQ(a->sendCallReply(0, "{\"result\":1}"), CallReplyResult::Sent);
  const auto frames = drain(*a);
  // The notice and then the reply: the full queue delays the answer behind what was there but does
  // not lose it.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].kind, kind(FrameKind::CallReply));
}

TEST(AttachmentCalls, RepliesStopOnceTheConnectionCloses) {
  Harness h;
  auto a = attachedWithPane(h);
  send(*a, FrameKind::Call, 0, {'{', '}'});
  // Ends the connection while the call is open; the Farewell is drained so that a stray reply
  // would stand out.
  a->fail(2, "x");
  (void)drain(*a);
  EXPECT_EQ(a->sendCallReply(0, "{}"), CallReplyResult::NotPending);
  // This route reports nothing back, so the empty queue afterwards is what shows that the reply
  // was dropped.
  a->sendCallReplyText(0, "{}", 0);
  EXPECT_TRUE(drain(*a).empty());
}

}  // namespace
}  // namespace talvenrik
