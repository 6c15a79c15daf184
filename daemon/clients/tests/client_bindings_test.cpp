// A client greeting a daemon in memory over a socket pair: its session's pane
// is bound, its input key is let through the input gate, and both are taken
// back however the client or the session goes; what the daemon answers
// when the attachment asks whether the client may drive a pane it binds;
// and the placed-block text such a client measures for its panes.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/byte_codec.h"
#include "core/tests/scratch_directory.h"
#include "daemon/daemon.h"
#include "daemon/sessions/session.h"
#include "terminal/parser/parser.h"
#include "protocol/frames/frame.h"
#include "protocol/frames/rich_text_measure.h"
#include "protocol/frames/tests/wire_frames.h"
#include "protocol/greeting/welcome.h"
#include "pty/pane_process.h"
#include "terminal/parser/tests/terminal_fixture.h"
#include "quic/quic_connection.h"
#include "rpc/pane_capture.h"

namespace talvenrik {
namespace {

using Bytes = std::vector<uint8_t>;

// Every whole frame the peer end has received so far.
std::vector<test_support::WireFrame> receivedFrames(int fd) {
  Bytes wire;
  uint8_t chunk[65536];
  for (ssize_t got; (got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0;) {
    wire.insert(wire.end(), chunk, chunk + got);
  }
  return test_support::cutFrames(wire);
}

// The kinds of the frames the peer end has received so far.
std::vector<uint8_t> receivedKinds(int fd) {
  std::vector<uint8_t> kinds;
  for (const test_support::WireFrame& frame : receivedFrames(fd)) kinds.push_back(frame.kind);
  return kinds;
}

// A daemon with one session (without a program) and one local client.
struct Harness {
  Harness() {
    daemon.hostFacts.instanceId = 0x4242;
    daemon.hostFacts.instanceNonce = 0x1717;
    daemon.tokenState.requireToken = false;
    daemon.listenSockets.socketPath = scratch.file("host-0123456789abcdef.sock");
    auto session = std::make_unique<Session>();
    session->id = 1;
    session->creatorPrincipal = "/usr/bin/script";
    session->paneState = std::make_unique<PaneState>();
    session->paneState->paneIdentity = {1, daemon.hostFacts.instanceId};
    pane = session->paneState.get();
    daemon.sessionTable.sessions.push_back(std::move(session));
    peer = connect();
  }
  ~Harness() { daemon.sessionTable.sessions.clear(); }

  // A new connection from the program, entered in the client table; the
  // peer's end.
  UniqueFd connect() {
    int ends[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0);
    Client client;
    client.clientId = daemon.clientTable.nextConnectionId++;
    client.isLocal = 1;
    client.connection = UniqueFd(ends[0]);
    client.peerExecutablePath = "/usr/bin/script";
    client.peerBinaryKnown = true;
    daemon.clientTable.clients.push_back(std::move(client));
    return UniqueFd(ends[1]);
  }

  void receive(const Bytes& bytes) { daemon.receiveClientData(0, bytes.data(), bytes.size()); }

  // A second connection from the same program, greeted as another client.
  void greetAnother() {
    otherPeer = connect();
    clientIdentity = {7, 8};
    const Bytes greet = greetFrame();
    daemon.receiveClientData(daemon.clientTable.clients.size() - 1, greet.data(), greet.size());
  }

  Bytes greetFrame(uint8_t mode = 0, uint32_t session = 1, uint32_t workspace = 0, bool existingOnly = true) const {
    Greet greet;
    greet.version = "0.2.0";
    greet.buildIdentity = hostBuildIdentity();
    greet.clientIdentity = clientIdentity;
    greet.requestedRole = 1;
    greet.target.kind = mode;
    greet.target.session = session;
    greet.target.workspace = workspace;
    greet.target.existingOnly = existingOnly;
    greet.facts.rows = 24;
    greet.facts.columns = 80;
    Bytes out;
    EXPECT_TRUE(writeGreetFrame(out, greet, FarewellVersion{}));
    return out;
  }

  bool slotHeld() const {
    return std::any_of(pane->effectLog.readers.slots.begin(), pane->effectLog.readers.slots.end(), [](const EffectCursorSlot& s) {
      return s.state != static_cast<uint8_t>(EffectCursorSlot::State::Free);
    });
  }

  test_support::ScratchDirectory scratch;
  Daemon daemon;
  PaneState* pane = nullptr;
  UniqueFd peer;
  UniqueFd otherPeer;
  U128 clientIdentity{5, 6};  // the identity the next greeting claims
};

// DATAGRAM frames go only over a QUIC connection whose peer said it takes
// them; a unix socket, or a QUIC connection before its handshake is through,
// carries everything on the stream.
TEST(BoundClient, DatagramsAreOfferedOnlyToAQuicPeerThatTakesThem) {
  Daemon daemon;
  QuicConnection notThrough;
  const struct {
    const char* name;
    QuicConnection* connection;
  } cases[] = {{"unix socket", nullptr}, {"quic before its handshake", &notThrough}};
  for (const auto& test : cases) {
    Client client;
    client.clientId = 1;
    client.quicConnection = test.connection;
    client.attachment = std::make_unique<Attachment>(AttachmentSettings{}, HostDescription{}, AttachmentHooks{}, 1);
    daemon.prepareAttachment(client);
    EXPECT_EQ(client.attachment->sendConfig.datagramSize, 0u) << test.name;
  }
}

TEST(BoundClient, AGreetBindsThePaneAndGrantsItsInputKey) {
  Harness h;
  Daemon& daemon = h.daemon;
  h.receive(h.greetFrame());
  ASSERT_EQ(daemon.clientTable.clients.size(), 1u);
  const Client& client = daemon.clientTable.clients[0];
  ASSERT_TRUE(client.attachment);
  const Attachment& attachment = *client.attachment;
  ASSERT_EQ(attachment.state, AttachmentState::Attached);
  EXPECT_EQ(client.sessionBindings, std::vector<uint32_t>{1});
  ASSERT_EQ(attachment.paneBindings.size(), 1u);
  EXPECT_EQ(attachment.paneBindings[0].pane, h.pane);
  EXPECT_EQ(receivedKinds(h.peer.get()), (std::vector<uint8_t>{kind(FrameKind::Welcome), kind(FrameKind::PaneBound)}));
  const U128 owner = attachment.attachmentIdentity();
  ASSERT_EQ(daemon.attachmentBook.inputGrants.size(), 1u);
  EXPECT_TRUE(daemon.inputGate(InputKey{owner.low, owner.high}, ClientIdentity{5, 6}));
  // Another client's identity under the same key is not let through.
  EXPECT_FALSE(daemon.inputGate(InputKey{owner.low, owner.high}, ClientIdentity{5, 7}));
  EXPECT_TRUE(h.slotHeld());
}

TEST(BoundClient, AWorkspaceGreetBindsEveryPaneOfTheWorkspace) {
  Harness h;
  Daemon& daemon = h.daemon;
  auto second = std::make_unique<Session>();
  second->id = 2;
  second->paneState = std::make_unique<PaneState>();
  second->paneState->paneIdentity = {2, daemon.hostFacts.instanceId};
  const PaneState* secondPane = second->paneState.get();
  daemon.sessionTable.sessions.push_back(std::move(second));
  Workspace& workspace = daemon.workspaceOfSession(*daemon.sessionTable.sessions[0]);
  workspace.panes.push_back({99, 2});
  workspace.panes.push_back({100, 7});  // a session that is gone
  // The person's own app: only it opens a workspace.
  daemon.clientTable.trustedAppBinaries = {daemon.clientTable.clients[0].peerBinary};
  h.receive(h.greetFrame(1, 0, workspace.id));
  const Client& client = daemon.clientTable.clients[0];
  ASSERT_EQ(client.attachment->state, AttachmentState::Attached);
  EXPECT_EQ(client.boundWorkspace, workspace.id);
  EXPECT_EQ(client.sessionBindings, (std::vector<uint32_t>{1, 2}));
  ASSERT_EQ(client.attachment->paneBindings.size(), 2u);
  EXPECT_EQ(client.attachment->paneBindings[0].pane, h.pane);
  EXPECT_EQ(client.attachment->paneBindings[1].pane, secondPane);
  // The app learns the panes from the workspace's record before their bindings.
  EXPECT_EQ(receivedKinds(h.peer.get()),
            (std::vector<uint8_t>{kind(FrameKind::Welcome), kind(FrameKind::WorkspaceStructure),
                                  kind(FrameKind::PaneBound), kind(FrameKind::PaneBound)}));
}

TEST(BoundClient, ItsBudgetQuestionsAreAnsweredFromTheDaemonsCounters) {
  Harness h;
  h.receive(h.greetFrame());
  const Daemon& daemon = h.daemon;
  const Client& client = daemon.clientTable.clients[0];
  const OutboundBudget budget = client.attachment->hooks.budgetSource();
  const uint64_t retained = daemon.clientRetainedBytes(client);
  ASSERT_NE(budget.client, nullptr);
  ASSERT_NE(budget.global, nullptr);
  // The queued bytes are the use; nothing is charged to either counter yet.
  EXPECT_EQ(budget.client->limit, 75563035u);
  EXPECT_EQ(budget.client->held, 0u);
  EXPECT_EQ(budget.clientUse, retained);
  EXPECT_EQ(budget.global->limit, 302252140u);
  EXPECT_EQ(budget.global->held, 0u);
  EXPECT_EQ(budget.totalUse, retained);
  // The queued bytes count once against the client's cap.
  EXPECT_TRUE(client.attachment->budgetRoomFor(75563035u - retained));
  EXPECT_FALSE(client.attachment->budgetRoomFor(75563035u - retained + 1));
  EXPECT_TRUE(client.attachment->hooks.budget(kAggregateInboundCap - retained));
  EXPECT_FALSE(client.attachment->hooks.budget(kAggregateInboundCap - retained + 1));
}

TEST(BoundClient, TheGrantGoesHoweverTheBindingEnds) {
  struct Case {
    const char* name;
    int way;  // 0 says goodbye, 1 the connection drops, 2 the session ends
    bool slotKept;
    size_t records;
  };
  const Case cases[] = {
      {"goodbye", 0, false, 0},
      {"dropped", 1, true, 1},
      {"session ended", 2, false, 1},
  };
  for (const Case& c : cases) {
    Harness fixture;
    fixture.receive(fixture.greetFrame());
    ASSERT_EQ(fixture.daemon.attachmentBook.inputGrants.size(), 1u) << c.name;
    if (c.way == 0) {
      Bytes payload;
      encodeFarewell(payload, Farewell{0, {}, std::nullopt});
      Bytes frame;
      ASSERT_TRUE(writeConnectionFrame(frame, kind(FrameKind::Farewell), payload.data(), payload.size()));
      fixture.receive(frame);
      fixture.daemon.removeClient(0);
    } else if (c.way == 1) {
      fixture.daemon.removeClient(0);
    } else {
      fixture.daemon.onSessionTerminated(1);
      EXPECT_EQ(fixture.daemon.clientTable.clients[0].attachment->paneBindings[0].pane, nullptr) << c.name;
    }
    EXPECT_TRUE(fixture.daemon.attachmentBook.inputGrants.empty()) << c.name;
    if (c.way != 2) {  // an ended session's pane is gone with it
      EXPECT_EQ(fixture.slotHeld(), c.slotKept) << c.name;
    }
    EXPECT_EQ(fixture.daemon.attachmentBook.attachmentTable.records.size(), c.records) << c.name;
    if (c.way == 1) {
      EXPECT_EQ(fixture.daemon.attachmentBook.attachmentTable.records[0]->linkState,
                AttachmentRecord::LinkState::Awaiting);
    }
  }
}


// Another connection of the person's own app, bound to the Harness's session
// as a greeting would leave it.
Client& personsOtherApp(Daemon& daemon, uint32_t id) {
  Client& other = daemon.clientTable.clients.emplace_back();
  other.clientId = id;
  other.greeted = true;
  other.isLocal = 1;
  other.peerExecutablePath = daemon.clientTable.clients[0].peerExecutablePath;
  other.peerBinaryKnown = true;
  other.sessionBindings = {1};
  return other;
}

// The clients left showing a session learn that who shares it changed when
// one of them goes; a client showing nothing of it is not disturbed.
TEST(BoundClient, ClosingAClientTellsTheOthersOfItsSessionsThatTheirCompanyChanged) {
  struct Case {
    const char* name;
    std::vector<uint32_t> stayingBindings;
    bool told;
  };
  const Case cases[] = {
      {"bound to the same session", {1}, true},
      {"bound to another session only", {2}, false},
      {"bound to nothing", {}, false},
  };
  for (const Case& c : cases) {
    Harness h;
    Daemon& daemon = h.daemon;
    h.receive(h.greetFrame());
    h.greetAnother();
    ASSERT_EQ(daemon.clientTable.clients.size(), 2u) << c.name;
    Client& staying = daemon.clientTable.clients[1];
    ASSERT_TRUE(staying.attachment) << c.name;
    staying.sessionBindings = c.stayingBindings;
    staying.attachment->presencePending = false;
    daemon.closeClient(0);
    ASSERT_EQ(daemon.clientTable.clients.size(), 1u) << c.name;
    EXPECT_EQ(daemon.clientTable.clients[0].attachment->presencePending, c.told) << c.name;
  }
}

TEST(BoundClient, OnlyTheDesignatedDriverDrivesAndOnlyItsOwnSessionOfThatGeneration) {
  struct Asked {
    uint32_t handle = 1;
    uint32_t key = 1;
    uint32_t generation = 1;
  };
  struct Case {
    const char* name;
    std::function<void(Harness&, Asked&)> shape;
    bool mayDrivePane;
    bool drivesOwnSession;
  };
  const auto client = [](Harness& h) -> Client& { return h.daemon.clientTable.clients[0]; };
  const Case cases[] = {
      {"the driving client", [](Harness&, Asked&) {}, true, true},
      {"gone, with another client now driving under the same handle",
       [](Harness& h, Asked&) {
         h.greetAnother();
         h.daemon.sessionTable.sessions[0]->creatorClientId = h.daemon.clientTable.clients[1].clientId;
         h.daemon.closeClient(0);
         ASSERT_TRUE(h.daemon.clientMayDrivePane(0, 1, 1));
         ASSERT_TRUE(h.daemon.clientDrivesOwnSession(0, 1, 1));
       },
       false, false},
      {"closing", [&](Harness& h, Asked&) { client(h).closing = true; }, false, false},
      {"told to go, draining", [&](Harness& h, Asked&) { client(h).disconnected = true; }, false, false},
      {"displaced, draining", [&](Harness& h, Asked&) { client(h).drainDeadline = 5; }, false, false},
      {"its token expired",
       [&](Harness& h, Asked&) {
         client(h).hasToken = true;
         client(h).tokenExpiry = static_cast<int64_t>(::time(nullptr)) - 1;
       },
       false, false},
      {"no binding under the handle", [](Harness&, Asked& asked) { asked.handle = 2; }, false, false},
      {"a session it is not bound to as the key", [](Harness&, Asked& asked) { asked.key = 2; }, false, true},
      {"made by another client", [](Harness& h, Asked&) { h.daemon.sessionTable.sessions[0]->creatorClientId = 9; },
       true, false},
      {"made by no client", [](Harness& h, Asked&) { h.daemon.sessionTable.sessions[0]->creatorClientId = 0; }, true,
       false},
      {"another generation", [](Harness&, Asked& asked) { asked.generation = 2; }, true, false},
      {"bound, but another is the designated driver",
       [](Harness& h, Asked&) {
         personsOtherApp(h.daemon, 2);
         h.daemon.sessionTable.sessions[0]->designatedDriverId = 2;
       },
       false, false},
      {"bound beside another that could drive as well", [](Harness& h, Asked&) { personsOtherApp(h.daemon, 2); }, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    Daemon& daemon = h.daemon;
    // The person's own app, whose session is the one it made.
    daemon.clientTable.trustedAppBinaries = {daemon.clientTable.clients[0].peerBinary};
    daemon.sessionTable.sessions[0]->creatorClientId = daemon.clientTable.clients[0].clientId;
    h.receive(h.greetFrame());
    ASSERT_EQ(daemon.clientTable.clients[0].attachment->state, AttachmentState::Attached);
    ASSERT_EQ(daemon.clientTable.clients[0].attachment->paneBindings.size(), 1u);
    // What the attachment holds: a gone client's callbacks outlive it.
    const AttachmentHooks hooks = daemon.clientTable.clients[0].attachment->hooks;
    ASSERT_TRUE(hooks.paneDrive && hooks.sessionDrive);
    Asked asked;
    c.shape(h, asked);
    const Session& session = *daemon.sessionTable.sessions[0];
    const uint32_t driving = session.drivingClientId;
    const uint32_t designated = session.designatedDriverId;
    const std::size_t clientCount = daemon.clientTable.clients.size();
    EXPECT_EQ(hooks.paneDrive(asked.handle, asked.key), c.mayDrivePane);
    EXPECT_EQ(hooks.sessionDrive(asked.handle, asked.generation), c.drivesOwnSession);
    // Asking changes nothing.
    EXPECT_EQ(session.drivingClientId, driving);
    EXPECT_EQ(session.designatedDriverId, designated);
    EXPECT_EQ(daemon.clientTable.clients.size(), clientCount);
  }
}

TEST(BoundClient, ASessionMadeForTheGreetingIsTheClientsOwnToDrive) {
  Harness h;
  Daemon& daemon = h.daemon;
  daemon.newSessions.shellPath = "/bin/sh";
  daemon.clientTable.trustedAppBinaries = {daemon.clientTable.clients[0].peerBinary};
  h.receive(h.greetFrame(0, 0, 0, false));
  const Client& client = daemon.clientTable.clients[0];
  ASSERT_EQ(client.attachment->state, AttachmentState::Attached);
  ASSERT_EQ(daemon.sessionTable.sessions.size(), 2u);
  const Session& made = *daemon.sessionTable.sessions[1];
  EXPECT_EQ(made.creatorClientId, client.clientId);
  EXPECT_EQ(daemon.sessionTable.sessions[0]->creatorClientId, 0u);
  ASSERT_EQ(client.sessionBindings, std::vector<uint32_t>{made.id});
  ASSERT_EQ(client.attachment->paneBindings.size(), 1u);
  EXPECT_TRUE(client.attachment->hooks.sessionDrive(1, made.generation));
  EXPECT_TRUE(client.attachment->hooks.paneDrive(1, made.id));
  // A key naming a session the client is not bound to drives nothing.
  EXPECT_FALSE(client.attachment->hooks.paneDrive(1, daemon.sessionTable.sessions[0]->id));
}

// What the host sends of its own accord waits while more than about one
// frame (65548 bytes) is still pending for the client.
// A client known by its provisional identity before its Greet keeps its
// place under the attachment identity the Greet gives it: its viewer entry
// (merged into the one its binding made) and its standing as the preferred
// driver.
TEST(BoundClient, ItKeepsItsPlacesUnderItsAttachmentIdentity) {
  Harness h;
  Daemon& daemon = h.daemon;
  Session& session = *daemon.sessionTable.sessions[0];
  const U128 provisional{daemon.clientTable.clients[0].clientId, 0};
  ViewerEntry& early = h.pane->viewers.update(provisional, false, 5);
  early.viewportSize = 0x00280010;
  early.hasViewportSize = true;
  early.viewportSizeTime = 1;
  early.focused = true;
  early.focusTime = 7;
  session.preferredIdentity = provisional;
  session.hasPreferred = true;
  h.pane->viewers.hasExplicitSize = true;
  h.pane->viewers.explicitOwner = provisional;

  h.receive(h.greetFrame());
  ASSERT_EQ(daemon.clientTable.clients.size(), 1u);
  const Attachment& attachment = *daemon.clientTable.clients[0].attachment;
  ASSERT_EQ(attachment.state, AttachmentState::Attached);
  const U128 identity = attachment.attachmentIdentity();
  ASSERT_NE(identity, provisional);
  const auto& viewers = h.pane->viewers.viewers;
  EXPECT_EQ(std::count_if(viewers.begin(), viewers.end(), [&](const ViewerEntry& e) { return e.identity == provisional; }),
            0);
  const auto kept = std::find_if(viewers.begin(), viewers.end(), [&](const ViewerEntry& e) { return e.identity == identity; });
  ASSERT_NE(kept, viewers.end());
  EXPECT_TRUE(kept->focused);
  EXPECT_EQ(kept->focusTime, 7u);
  EXPECT_EQ(session.preferredIdentity, identity);
  EXPECT_EQ(h.pane->viewers.explicitOwner, identity);
}

// A Resync whose row hashes part from those of the frame it names is told
// on standard error once; a later receive without one says nothing.
TEST(BoundClient, ADivergenceIsReportedOncePerResync) {
  Harness h;
  h.receive(h.greetFrame());
  ASSERT_EQ(h.daemon.clientTable.clients.size(), 1u);
  Attachment& attachment = *h.daemon.clientTable.clients[0].attachment;
  ASSERT_EQ(attachment.state, AttachmentState::Attached);
  ClientFrameState::FrameRecord sent;
  sent.generation = 4;
  sent.summary.primaryRowHashes = {11, 12, 13};
  attachment.paneBindings[0].clientState->acked = sent;
  const auto resync = [](std::vector<uint64_t> hashes) {
    Bytes payload;
    ByteWriter w{payload};
    w.putU8(3);
    w.putU64(4);
    w.putVarint(hashes.size());
    for (const uint64_t hash : hashes) w.putU64(hash);
    Bytes out;
    EXPECT_TRUE(writeFrame(out, kind(FrameKind::Resync), 1, payload.data(), payload.size()));
    return out;
  };
  testing::internal::CaptureStderr();
  h.receive(resync({11, 99, 13}));
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("daemon: client 0 diverged at generation 4: the first row it built differently is 1\n"),
            std::string::npos)
      << said;
  testing::internal::CaptureStderr();
  const Bytes focus = {kind(FrameKind::Focus), 1, 1, 0};
  h.receive(focus);
  said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(said.find("diverged"), std::string::npos) << said;
  testing::internal::CaptureStderr();
  h.receive(resync({11, 12, 13}));
  said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(said.find("diverged"), std::string::npos) << said;
}

TEST(BoundClient, TheUpdatePassWaitsWhileMoreThanAFrameIsPending) {
  for (const uint64_t pending : {uint64_t{65548}, uint64_t{65549}}) {
    SCOPED_TRACE(pending);
    Harness h;
    Daemon& daemon = h.daemon;
    h.receive(h.greetFrame());
    ASSERT_EQ(daemon.clientTable.clients.size(), 1u);
    (void)receivedKinds(h.peer.get());
    Client& client = daemon.clientTable.clients[0];
    ASSERT_TRUE(client.attachment);
    ASSERT_EQ(client.attachment->state, AttachmentState::Attached);
    h.pane->metadataVersion = 1;  // the pass has a metadata frame to send
    client.outBuffer.assign(client.outSent + pending, 0);
    const uint64_t now = monotonicMicroseconds();
    daemon.serviceClient(0, now);
    EXPECT_EQ(client.attachment->metadataFramesSent, pending <= 65548 ? 1u : 0u);
  }
}

// A TextInput frame for pane binding 1.
Bytes textInputFrame(uint64_t sequence, std::string_view text) {
  Bytes payload;
  ByteWriter w{payload};
  w.putU64(sequence);
  w.putString(text);
  Bytes frame;
  EXPECT_TRUE(writeFrame(frame, kind(FrameKind::TextInput), 1, payload.data(), payload.size()));
  return frame;
}

// What the slave of a pseudo-terminal can read within a second.
std::string readSlave(int slave) {
  std::string text;
  pollfd entry{slave, POLLIN, 0};
  while (::poll(&entry, 1, text.empty() ? 1000 : 0) > 0) {
    char chunk[256];
    const ssize_t got = ::read(slave, chunk, sizeof chunk);
    if (got <= 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  return text;
}

// A script that types Ctrl-C and ends at once: the host, still owing it
// output, may find it gone when it writes at the end of a pass, before it
// has read what it typed. What it sent before going still reaches the pane,
// and then it goes; one that sent nothing goes at once, as ever.
TEST(BoundClient, WhatAClientSentJustBeforeItWentReachesItsPane) {
  for (const bool typed : {true, false}) {
    SCOPED_TRACE(typed ? "input waiting" : "nothing waiting");
    Harness h;
    Daemon& daemon = h.daemon;
    Session& session = *daemon.sessionTable.sessions[0];
    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const UniqueFd slaveEnd(slave);
    termios settings{};
    ASSERT_EQ(::tcgetattr(slave, &settings), 0);
    ::cfmakeraw(&settings);  // no signals: the byte itself is what arrives
    ASSERT_EQ(::tcsetattr(slave, TCSANOW, &settings), 0);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    session.terminal = std::make_unique<Terminal>();
    session.paneProcess = std::make_unique<PaneProcess>(UniqueFd(master));
    ASSERT_TRUE(daemon.installSessionInput(session));
    h.receive(h.greetFrame());
    ASSERT_EQ(daemon.clientTable.clients.size(), 1u);
    ASSERT_EQ(daemon.clientTable.clients[0].attachment->state, AttachmentState::Attached);
    (void)receivedKinds(h.peer.get());

    if (typed) {
      const Bytes input = textInputFrame(1, "\x03");
      ASSERT_EQ(::send(h.peer.get(), input.data(), input.size(), MSG_NOSIGNAL), static_cast<ssize_t>(input.size()));
    }
    (void)h.peer.close();
    Client& client = daemon.clientTable.clients[0];
    client.outBuffer.assign(client.outSent + 64, 0);  // owed, and written at the end of the pass
    daemon.flushClientOutput(0);
    EXPECT_EQ(daemon.clientTable.clients[0].closing, !typed);
    if (!typed) continue;
    EXPECT_EQ(daemon.clientTable.clients[0].unsentBytes(), 0u);  // what it was owed is dropped

    // The next pass reads it as it reads any client, and the client goes.
    ASSERT_TRUE(daemon.runServicePass());
    EXPECT_EQ(readSlave(slaveEnd.get()), "\x03");
    EXPECT_TRUE(daemon.clientTable.clients.empty() || daemon.clientTable.clients[0].closing);
  }
}

}  // namespace
}  // namespace talvenrik

namespace talvenrik {
namespace {

// A TypographyFacts frame: cell 512 x 1024 (1/64 point), no fonts, flag Q.
Bytes factsFrame(uint16_t cellWidth) {
  Bytes payload;
  ByteWriter w{payload};
  for (const uint16_t v : {cellWidth, uint16_t{1024}, uint16_t{800}, uint16_t{0}, uint16_t{0}}) w.putU16(v);
  w.putU8(1);
  w.putU8(0);
  Bytes frame;
  EXPECT_TRUE(writeConnectionFrame(frame, kind(FrameKind::TypographyFacts), payload.data(), payload.size()));
  return frame;
}

std::string replies(Terminal& t) {
  std::string out(t.replies.longReply.data != nullptr ? t.replies.longReply.data : "",
                  static_cast<size_t>(t.replies.longReply.length));
  t.replies.longReply = ByteBuffer{};
  return out;
}

TEST(BoundClient, ItsFontFactsReachItsSessionsTerminalOnce) {
  Harness h;
  Session& session = *h.daemon.sessionTable.sessions[0];
  session.terminal = std::make_unique<Terminal>();
  Terminal& t = *session.terminal;
  t.blockLayouts.subscriber = 9;
  h.receive(h.greetFrame());
  ASSERT_EQ(h.daemon.clientTable.clients[0].attachment->state, AttachmentState::Attached);
  h.receive(factsFrame(512));
  ASSERT_NE(t.blockLayouts.facts, nullptr);
  EXPECT_EQ(t.blockLayouts.facts->cellWidth, 512);
  EXPECT_EQ(t.blockLayouts.epoch, 1u);
  EXPECT_EQ(replies(t), "\x1b]7404;a=n:i=9:v=3:E=1:W=512:H=1024:B=800:S=0:Q=1\x1b\\");
  // The same facts again change nothing; other facts raise the epoch.
  // A block laid out with these metrics stays while they do, and goes when
  // they change: the program places it again once it read the new ones.
  (void)testing_support::feed(t, "\x1b]7404;a=p:i=7:w=10:h=2:e=1;{\\rtf1 Hello}\x1b\\");
  ASSERT_EQ(t.placedBlocks[0].size(), 1u);
  (void)replies(t);
  h.receive(factsFrame(512));
  EXPECT_EQ(t.blockLayouts.epoch, 1u);
  EXPECT_EQ(replies(t), "");
  EXPECT_EQ(t.placedBlocks[0].size(), 1u);
  h.receive(factsFrame(600));
  EXPECT_EQ(t.blockLayouts.epoch, 2u);
  EXPECT_EQ(replies(t), "\x1b]7404;a=n:i=9:v=3:E=2:W=600:H=1024:B=800:S=0:Q=1\x1b\\");
  EXPECT_TRUE(t.placedBlocks[0].empty());
  h.daemon.sessionTable.sessions[0]->terminal.reset();
}

}  // namespace
}  // namespace talvenrik

namespace talvenrik {
namespace {

std::vector<test_support::WireFrame> measureRequests(int fd) {
  std::vector<test_support::WireFrame> out;
  for (test_support::WireFrame& f : receivedFrames(fd)) {
    if (f.kind == kind(FrameKind::MeasureRequest)) out.push_back(std::move(f));
  }
  return out;
}

void feedOutput(Terminal& t, std::string_view bytes) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  for (int32_t at = 0, taken = 1; at < static_cast<int32_t>(bytes.size()) && taken > 0; at += taken) {
    taken = Parser::feed(t, data + at, static_cast<int32_t>(bytes.size()) - at);
  }
  pruneBlocksAfterScreenChange(t);
}

// A measuring client's answer for text of `length` code points, one line of
// clusters a point wide: values 10, 1, length, 4096, 1, epoch
// 77 (the host stamps its own), its sizes, line height 1024 and baseline
// 800, least width 5, every flag, then the line and cluster tables.
Bytes measuredAnswer(uint32_t length) {
  Bytes out;
  ByteWriter w{out};
  for (const uint64_t v : {uint64_t{10}, uint64_t{1}, uint64_t{length}, uint64_t{4096}, uint64_t{1}, uint64_t{77}}) {
    w.putVarint(v);
  }
  for (const uint64_t v : {512, 1024, 800, 0, 1024, 800, 5}) w.putVarint(v);
  w.putU8(7);
  w.putVarint(1);
  w.putVarint(length);
  w.putVarint(1);  // one line: [0, length), top 0, height, baseline, width, left
  for (const uint32_t v : {0u, length, 0u, 65536u, 51200u, length * 4096u, 0u}) w.putU32(v);
  w.putVarint(length);
  for (uint32_t k = 0; k < length; ++k) {
    for (const uint32_t v : {k, k + 1, 0u, k * 4096u, (k + 1) * 4096u}) w.putU32(v);
  }
  return out;
}

// The answer cut into three kind-76 chunks for the request.
Bytes answerChunks(uint32_t binding, uint32_t serial, const Bytes& answer) {
  Bytes frames;
  const size_t cuts[] = {0, answer.size() / 3, 2 * answer.size() / 3, answer.size()};
  for (int i = 0; i < 3; ++i) {
    Bytes payload;
    ByteWriter w{payload};
    w.putU32(serial);
    w.putU32(static_cast<uint32_t>(answer.size()));
    w.putU32(static_cast<uint32_t>(cuts[i]));
    payload.insert(payload.end(), answer.begin() + static_cast<std::ptrdiff_t>(cuts[i]),
                   answer.begin() + static_cast<std::ptrdiff_t>(cuts[i + 1]));
    EXPECT_TRUE(writeFrame(frames, kind(FrameKind::RichTextMeasurement), binding, payload.data(), payload.size()));
  }
  return frames;
}

// A greeted client with measuring facts, bound to a session whose terminal
// is 80 x 24.
struct MeasuringClient : Harness {
  MeasuringClient() {
    Session& session = *daemon.sessionTable.sessions[0];
    session.terminal = std::make_unique<Terminal>();
    session.terminal->resize(24, 80, false);
    receive(greetFrame());
    receive(factsFrame(512));
    (void)receivedFrames(peer.get());
    (void)replies(terminal());
  }
  ~MeasuringClient() { daemon.sessionTable.sessions[0]->terminal.reset(); }
  Terminal& terminal() { return *daemon.sessionTable.sessions[0]->terminal; }
  uint32_t binding() { return daemon.clientTable.clients[0].attachment->paneBindings[0].number; }
  // One service step of the client, its output written to the socket.
  void serve(uint64_t at) {
    daemon.serviceClient(0, at);
    daemon.flushClientOutput(0);
  }
  uint64_t now = monotonicMicroseconds();
};

TEST(BoundClient, AMeasureCommandIsMeasuredByTheClientAndAnsweredToTheProgram) {
  MeasuringClient h;
  Terminal& t = h.terminal();
  feedOutput(t, "\x1b]7404;a=q:i=3:w=0:h=0:G=1;{\\rtf1 Hello}\x1b\\");
  ASSERT_EQ(t.blockLayouts.pending.size(), 1u);
  EXPECT_EQ(replies(t), "");
  h.serve(h.now);
  const std::vector<test_support::WireFrame> asked = measureRequests(h.peer.get());
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].paneReference, h.binding());
  // Serial, id 3, 0 x 0, wrap, left, no grid metrics, no padding, G=1, then
  // the content with its five code points.
  ByteReader request(asked[0].payload);
  const uint32_t serial = request.readU32();
  EXPECT_EQ(serial, t.blockLayouts.pending[0].serial);
  EXPECT_EQ(request.readU16(), 3u);
  for (const uint16_t expected : {0, 0}) EXPECT_EQ(request.readU16(), expected);
  for (const uint8_t expected : {0, 1, 0, 0, 0, 0, 0, 1}) EXPECT_EQ(request.readU8(), expected);
  EXPECT_EQ(request.readVarint(), 5u);
  EXPECT_EQ(request.readVarint(), uint64_t{'H'});
  EXPECT_EQ(t.blockLayouts.pending[0].client, h.daemon.clientTable.clients[0].clientId);

  h.receive(answerChunks(h.binding(), serial, measuredAnswer(5)));
  h.serve(h.now);
  EXPECT_TRUE(t.blockLayouts.pending.empty());
  EXPECT_EQ(replies(t),
            "\x1b]7404;a=g:i=3:v=3:E=1:s=0:G=0,1,0,0,64,1,2,0,64,128,2,3,0,128,192,3,4,0,192,256,4,5,0,256,320"
            "\x1b\\"
            "\x1b]7404;a=r:i=3:f=1:w=10:h=1:n=5:c=4096:l=1:m=5:x=1:v=3:W=512:H=1024:B=800:S=0:E=1:L=1024:A=800:Q=1:"
            "V=1:N=5:Z=16384,4096,512,256,16384,32,32,128:R=0\x1b\\");
}

TEST(BoundClient, AnUnansweredMeasurementIsHandedOutAgainAndAnotherClientsAnswerIsDropped) {
  MeasuringClient h;
  Terminal& t = h.terminal();
  feedOutput(t, "\x1b]7404;a=q:i=4:w=5:h=1:e=1;{\\rtf1 Hi}\x1b\\");
  h.serve(h.now);
  ASSERT_EQ(measureRequests(h.peer.get()).size(), 1u);
  const uint32_t serial = t.blockLayouts.pending.at(0).serial;
  h.serve(h.now + 1'999'999);
  EXPECT_TRUE(measureRequests(h.peer.get()).empty());
  h.serve(h.now + 2'000'000);
  EXPECT_EQ(measureRequests(h.peer.get()).size(), 1u);
  EXPECT_EQ(h.daemon.clientTable.clients[0].attachment->richTextAssemblies.size(), 1u);

  // A second client bound to the same pane answers the serial it was never
  // handed: the answer is dropped and the entry stays with the first.
  h.greetAnother();
  ASSERT_EQ(h.daemon.clientTable.clients.size(), 2u);
  Client& other = h.daemon.clientTable.clients[1];
  ASSERT_TRUE(other.attachment);
  ASSERT_FALSE(other.attachment->paneBindings.empty());
  RichTextResult foreign{other.attachment->paneBindings[0].number, serial, 0, {}};
  const Bytes answer = measuredAnswer(2);
  ByteReader bytes(answer);
  ASSERT_TRUE(decodeRichTextMeasure(bytes, foreign.measure));
  other.attachment->richTextMeasurements.push_back(std::move(foreign));
  h.daemon.serviceClient(1, h.now + 2'000'001);
  EXPECT_TRUE(other.attachment->richTextMeasurements.empty());
  ASSERT_EQ(t.blockLayouts.pending.size(), 1u);
  EXPECT_EQ(t.blockLayouts.pending[0].client, h.daemon.clientTable.clients[0].clientId);
  EXPECT_EQ(replies(t), "");

  // New facts make the query stale: the program hears so and its notice.
  t.blockLayouts.subscriber = 9;
  h.receive(factsFrame(600));
  EXPECT_TRUE(t.blockLayouts.pending.empty());
  EXPECT_EQ(replies(t),
            "\x1b]7404;a=e:i=4:v=3:s=stale\x1b\\\x1b]7404;a=n:i=9:v=3:E=2:W=600:H=1024:B=800:S=0:Q=1\x1b\\");
}

TEST(BoundClient, AClientWhoseFactsDifferFromThePanesInAnyByteIsNotAsked) {
  MeasuringClient h;
  Terminal& t = h.terminal();
  auto other = std::make_shared<TypographyFacts>(*t.blockLayouts.facts);
  other->metrics[2] = 1;  // one byte apart
  t.installTypographyFacts(other);
  feedOutput(t, "\x1b]7404;a=q:i=5:w=5:h=1;{\\rtf1 Hi}\x1b\\");
  ASSERT_EQ(t.blockLayouts.pending.size(), 1u);
  h.serve(h.now);
  EXPECT_TRUE(measureRequests(h.peer.get()).empty());
  EXPECT_EQ(t.blockLayouts.pending[0].client, 0u);
  EXPECT_TRUE(h.daemon.clientTable.clients[0].attachment->richTextAssemblies.empty());
}

TEST(BoundClient, APlacedBlockIsLaidOutFromTheClientsShapedAnswer) {
  MeasuringClient h;
  Terminal& t = h.terminal();
  feedOutput(t, "\x1b]7404;a=p:i=7:w=10:h=2;{\\rtf1 Hello}\x1b\\");
  ASSERT_EQ(t.placedBlocks[0].size(), 1u);
  const uint32_t block = t.placedBlocks[0][0].serial;
  requestBlockLayouts(t);
  ASSERT_EQ(t.blockLayouts.pending.size(), 1u);
  EXPECT_EQ(t.blockLayouts.pending[0].blockSerial, block);
  h.serve(h.now);
  const std::vector<test_support::WireFrame> asked = measureRequests(h.peer.get());
  ASSERT_EQ(asked.size(), 1u);
  ByteReader request(asked[0].payload);
  const uint32_t serial = request.readU32();
  EXPECT_EQ(request.readU16(), 7u);
  EXPECT_EQ(request.readU16(), 10u);
  EXPECT_EQ(request.readU16(), 2u);

  h.receive(answerChunks(h.binding(), serial, measuredAnswer(5)));
  h.serve(h.now);
  EXPECT_TRUE(t.blockLayouts.pending.empty());
  EXPECT_EQ(replies(t), "");  // a placed block's answer is not the program's
  const BlockLayoutCache::Entry& entry = t.blockLayouts.cache.get(t.placedBlocks[0][0], t.blockLayouts.state());
  EXPECT_EQ(entry.fromShapedText, 1);
  ASSERT_EQ(entry.block.layout.lines.size(), 1u);
  EXPECT_EQ(entry.block.layout.lines[0].width, 5u * 4096u);
  // Laid out from shaped text, it is not asked for again, and a capture
  // shows it shaped, its text where its clusters fall.
  requestBlockLayouts(t);
  EXPECT_TRUE(t.blockLayouts.pending.empty());
  const JsonValue capture = buildPaneCaptureLayout(t, 1);
  EXPECT_TRUE(capture.find("complete")->boolean);
  const JsonValue& captured = capture.find("richText")->find("blocks")->elements.at(0);
  EXPECT_TRUE(captured.find("shaped")->boolean);
  EXPECT_EQ(captured.find("graphemes")->elements.size(), 5u);
  EXPECT_EQ(captured.find("lines")->toJson(),
            "[{\"first\":0,\"end\":5,\"top\":0,\"height\":16,\"baseline\":12.5,\"x\":0,\"width\":5}]");
  const std::string& text = capture.find("text")->string;
  EXPECT_EQ(text.substr(0, text.find('\n')), "Hello");
}

}  // namespace
}  // namespace talvenrik
