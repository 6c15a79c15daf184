// pane.reclaim on a daemon in memory: the person's app adopted a terminal a
// child of this test leads, is attached to it over a real unix socket, and
// takes it back. Other clients bound to the pane read what they are sent on
// their own sockets.

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/host_helpers.h"
#include "daemon/clients/client_connections.h"
#include "daemon/daemon.h"
#include "daemon/sessions/session.h"
#include "protocol/frames/frame.h"
#include "protocol/greeting/welcome.h"
#include "pty/process_inspection.h"

namespace talvenrik {
namespace {

constexpr BinaryIdentity kPersonsApp{11, 22};
constexpr U128 kHostIdentity{0x2222, 0x1111};

PeerExecutable appExecutable() {
  PeerExecutable executable;
  executable.identity = {11, 22, 4096};
  executable.digest[0] = 0xa5;
  return executable;
}

// What the socket of the person's app reads as now; a case may change it.
PeerExecutable currentExecutable = appExecutable();

// A pseudo-terminal whose session a child of this process leads: the
// program on the adopted terminal.
struct LedTerminal {
  pid_t leader = -1;
  int master = -1;

  LedTerminal() {
    winsize size{};
    size.ws_col = 80;
    size.ws_row = 24;
    leader = ::forkpty(&master, nullptr, nullptr, &size);
    if (leader == 0) {
      // A hang-up ends it, whatever the test runner ignores or blocks.
      ::signal(SIGHUP, SIG_DFL);
      sigset_t none;
      ::sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      for (;;) ::pause();
    }
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    // forkpty returns before the child has made the terminal its own.
    for (int i = 0; i < 400 && ::tcgetsid(master) != leader; ++i) ::usleep(5000);
  }
  ~LedTerminal() {
    ::kill(leader, SIGKILL);
    ::waitpid(leader, nullptr, 0);
    ::close(master);
  }
  // Whether a hang-up reached the program or waits for it, or the program
  // is gone: a signal is pending from the moment it is sent, so no waiting
  // is needed to see one that was.
  [[nodiscard]] bool hungUp() const {
    std::ifstream status("/proc/" + std::to_string(leader) + "/status");
    std::string line;
    bool seen = false;
    while (std::getline(status, line)) {
      seen = true;
      if (line.starts_with("State:") && line.find_first_of("ZX", 6) != std::string::npos) return true;
      if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) {
        const uint64_t pending = std::stoull(line.substr(7), nullptr, 16);
        if ((pending & (uint64_t{1} << (SIGHUP - 1))) != 0) return true;
      }
    }
    return !seen;
  }
};

struct Frame {
  uint8_t kind = 0;
  std::vector<uint8_t> payload;
};

std::string replyText(const Frame& frame) {
  if (frame.kind != kind(FrameKind::CallReply) || frame.payload.empty() || frame.payload[0] != 0) return {};
  return std::string(frame.payload.begin() + 1, frame.payload.end());
}

std::string hex(U128 value) { return formatHexId(value.high, value.low); }

class PaneReclaim : public testing::Test {
 protected:
  PaneReclaim() {
    currentExecutable = appExecutable();
    daemon.hostFacts.instanceId = 7;
    daemon.tokenState.requireToken = false;
    daemon.clientTable.trustedAppBinaries.push_back(kPersonsApp);
    daemon.clientTable.identityReference = appExecutable();
    daemon.clientTable.readPeerIdentity = [](int) { return std::optional<PeerExecutable>(currentExecutable); };
    daemon.attachmentBook.attachmentTable.hostIdentity = kHostIdentity;
  }
  // The attachments let go of their panes before the sessions go.
  ~PaneReclaim() override {
    daemon.clientTable.clients.clear();
    daemon.sessionTable.sessions.clear();
    daemon.workspaceTable.workspaces.clear();
  }

  // The session the app adopted the led terminal as, alone in its
  // workspace. Taken over from a predecessor host, its pane process knows
  // the program and ends it when closed, as any of this host's own.
  uint32_t adoptTerminal(bool takenOver) {
    SessionRequest request;
    request.adoptedDescriptor = ::dup(led.master);
    request.leaderPid = led.leader;
    request.adoptedTerminal = std::make_unique<Terminal>();
    (void)request.adoptedTerminal->resize(24, 80, false);
    const std::optional<uint64_t> started = processStartTime(static_cast<uint32_t>(::getpid()));
    request.adopter = PaneAdopter{.pid = ::getpid(), .startTime = started.value_or(0), .executable = appExecutable()};
    std::unique_ptr<Session> made = daemon.makeSession(std::move(request));
    if (!made) return 0;
    if (takenOver) {
      const ProcStat stat = readProcStat(led.leader);
      made->paneProcess = std::make_unique<PaneProcess>(UniqueFd(::dup(led.master)), led.leader,
                                                        ChildIdentity{stat.startTime, 0, true});
    }
    Session& session = daemon.addSession(std::move(made));
    (void)daemon.workspaceOfSession(session);
    return session.id;
  }

  // A session without a program, shown in a workspace of its own.
  uint32_t plainSession() {
    auto session = std::make_unique<Session>();
    session->id = 40 + static_cast<uint32_t>(daemon.sessionTable.sessions.size());
    session->terminal = std::make_unique<Terminal>();
    session->paneState = std::make_unique<PaneState>();
    session->paneState->paneIdentity = {session->id, 0x4242};
    daemon.sessionTable.sessions.push_back(std::move(session));
    (void)daemon.workspaceOfSession(*daemon.sessionTable.sessions.back());
    return daemon.sessionTable.sessions.back()->id;
  }

  // The person's app (this very process) attached live over a socket pair
  // whose other end the test reads.
  std::size_t attach() {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0);
    Client client;
    client.clientId = daemon.clientTable.nextConnectionId++;
    client.connection = UniqueFd(ends[0]);
    peers.emplace(client.clientId, UniqueFd(ends[1]));
    client.isLocal = 1;
    client.greeted = true;
    client.peerPid = ::getpid();
    const std::optional<uint64_t> started = processStartTime(static_cast<uint32_t>(::getpid()));
    client.peerStartTime = started.value_or(0);
    client.peerStartTimeKnown = started.has_value();
    client.peerExecutablePath = "/usr/bin/talvenrik-app";
    client.peerBinary = kPersonsApp;
    client.peerBinaryKnown = true;
    client.attachment = std::make_unique<Attachment>(AttachmentSettings{}, HostDescription{}, AttachmentHooks{},
                                                     client.clientId);
    Attachment& attachment = *client.attachment;
    attachment.state = AttachmentState::Attached;
    attachment.role = static_cast<uint8_t>(AttachmentRole::Owner);
    attachment.clientIdentity = {client.clientId, 0x5151};
    attachment.attachmentRecord = daemon.attachmentBook.attachmentTable.createRecord(
        U128{client.clientId, 0x4242}, 0, "uid:1", {1, 0}, attachment.connectionSerial, 0, true);
    EXPECT_NE(attachment.attachmentRecord, nullptr);
    daemon.clientTable.clients.push_back(std::move(client));
    return daemon.clientTable.clients.size() - 1;
  }

  // Binds the session's pane to the client; its pane handle.
  uint32_t bind(std::size_t index, uint32_t sessionId) {
    Client& client = daemon.clientTable.clients[index];
    Session& session = *daemon.findSession(sessionId);
    if (client.sessionBindings.empty()) client.boundSession = sessionId;
    client.sessionBindings.push_back(sessionId);
    const uint32_t handle = client.attachment->bindPane(*session.paneState);
    EXPECT_NE(handle, 0u);
    return handle;
  }

  // Queues the calls and runs the client's step; the replies it was sent.
  std::vector<std::string> call(std::size_t index, const std::vector<std::string>& calls) {
    for (const std::string& text : calls) daemon.clientTable.clients[index].attachment->handleCall(text);
    daemon.serviceClient(index, 1000);
    std::vector<std::string> texts;
    for (const Frame& frame : frames(index)) {
      if (std::string text = replyText(frame); !text.empty()) texts.push_back(std::move(text));
    }
    return texts;
  }

  // What the client was given but not yet sent: its output buffer and the
  // frames its attachment still queues.
  std::string unsent(std::size_t index) {
    Client& client = daemon.clientTable.clients[index];
    std::vector<uint8_t> out(client.outBuffer.begin(), client.outBuffer.end());
    while (client.attachment->queue.fill(out, true, 65535) != FillResult::Nothing) {
    }
    return std::string(out.begin(), out.end());
  }

  // Everything the client's socket has been sent so far.
  std::vector<Frame> frames(std::size_t index) {
    daemon.drainAttachmentFrames(index);
    daemon.flushClientOutput(index);
    const uint32_t clientId = daemon.clientTable.clients[index].clientId;
    std::vector<uint8_t>& bytes = received[clientId];
    uint8_t chunk[65536];
    for (ssize_t got; (got = ::read(peers.at(clientId).get(), chunk, sizeof chunk)) > 0;) {
      bytes.insert(bytes.end(), chunk, chunk + got);
    }
    std::vector<Frame> out;
    std::size_t at = 0;
    while (at < bytes.size()) {
      FrameHeader header;
      HeaderFault fault = HeaderFault::None;
      if (parseFrameHeader(bytes.data() + at, bytes.size() - at, header, fault) != HeaderResult::Complete) break;
      const uint8_t* payload = bytes.data() + at + header.headerSize;
      out.push_back({header.kind, std::vector<uint8_t>(payload, payload + header.payloadLength)});
      at += header.headerSize + header.payloadLength;
    }
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    return out;
  }

  static std::string reclaimCall(uint32_t pane, std::string_view id = "r") {
    return R"({"id":")" + std::string(id) + R"(","method":"pane.reclaim","params":{"pane":)" + std::to_string(pane) +
           R"(,"daemonInstance":"7"}})";
  }

  // Declared first, these outlive the daemon: the program on the adopted
  // terminal and the far ends of the clients' sockets.
  LedTerminal led;
  std::map<uint32_t, UniqueFd> peers;
  std::map<uint32_t, std::vector<uint8_t>> received;
  Daemon daemon;
};

std::string errorOf(int code, std::string_view message) {
  return R"({"jsonrpc":"2.0","id":"r","error":{"code":)" + std::to_string(code) + R"(,"message":")" +
         std::string(message) + "\"";
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

TEST_F(PaneReclaim, AHeldReclaimReleasesThePaneAndLeavesTheProgramRunning) {
  for (const bool takenOver : {false, true}) {
    SCOPED_TRACE(takenOver ? "a terminal taken over from a predecessor" : "a terminal adopted here");
    daemon.clientTable.clients.clear();
    const uint32_t adopted = adoptTerminal(takenOver);
    ASSERT_NE(adopted, 0u);
    const uint32_t other = plainSession();
    const std::size_t app = attach();
    const std::size_t onlyThere = attach();
    const std::size_t alsoElsewhere = attach();
    const uint32_t handle = bind(app, adopted);
    (void)bind(onlyThere, adopted);
    (void)bind(alsoElsewhere, other);
    (void)bind(alsoElsewhere, adopted);
    (void)frames(onlyThere);
    (void)frames(alsoElsewhere);
    const U128 paneIdentity = daemon.findSession(adopted)->paneState->paneIdentity;
    const U128 authority = daemon.clientTable.clients[app].attachment->attachmentRecord->identity;
    const uint64_t revision = daemon.sessionTable.inventoryRevision;
    const uint64_t released = daemon.sessionTable.releasedSessions;
    const uint64_t events = daemon.eventRecords.eventLog.nextSequence;

    // Admitted: the answer waits for the release.
    EXPECT_TRUE(call(app, {reclaimCall(handle)}).empty());
    EXPECT_TRUE(daemon.clientTable.clients[app].reclaim.pending);
    EXPECT_NE(daemon.findSession(adopted), nullptr);

    daemon.settlePendingChanges();
    const std::vector<std::string> answers = call(app, {});
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], R"({"jsonrpc":"2.0","id":"r","result":{"pane":)" + std::to_string(handle) +
                              R"(,"session":)" + std::to_string(adopted) + R"(,"daemonInstance":"7","host":")" +
                              hex(kHostIdentity) + R"(","attachment":")" + hex(authority) + R"(","paneIdentity":")" +
                              hex(paneIdentity) + R"(","outcome":"released"}})");
    EXPECT_FALSE(daemon.clientTable.clients[app].reclaim.pending);

    // The session left the host, counted, with its event; its workspace went.
    EXPECT_EQ(daemon.findSession(adopted), nullptr);
    EXPECT_EQ(daemon.sessionTable.releasedSessions, released + 1);
    EXPECT_GT(daemon.sessionTable.inventoryRevision, revision);
    ASSERT_GT(daemon.eventRecords.eventLog.nextSequence, events);
    const EventLog& log = daemon.eventRecords.eventLog;
    const EventLogEntry& last = log.slots[(log.head + log.used - 1) % log.slots.size()];
    EXPECT_EQ(last.kind, 2);
    EXPECT_EQ(last.session, adopted);
    EXPECT_EQ(last.text, "reclaimed by the app");
    for (const auto& workspace : daemon.workspaceTable.workspaces) {
      for (const WorkspacePane& pane : workspace->panes) EXPECT_NE(pane.sessionID, adopted);
    }

    // The app keeps its terminal and the program on it: nothing signalled it.
    EXPECT_FALSE(led.hungUp());
    EXPECT_EQ(::tcgetsid(led.master), led.leader);

    // A client bound only there is sent a Farewell with code 0 and given five
    // seconds to come back.
    const Client& gone = daemon.clientTable.clients[onlyThere];
    EXPECT_TRUE(gone.sessionBindings.empty());
    EXPECT_EQ(gone.boundSession, 0u);
    EXPECT_TRUE(gone.lostSessions.contains(adopted));
    EXPECT_NE(gone.stallDeadline, 0u);
    EXPECT_LE(gone.stallDeadline, monotonicMilliseconds() + 5000);
    EXPECT_GT(gone.stallDeadline + 1000, monotonicMilliseconds() + 5000);
    bool farewell = false;
    for (const Frame& frame : frames(onlyThere)) {
      if (frame.kind != kind(FrameKind::Farewell)) continue;
      const DecodedFarewell decoded = decodeFarewell(frame.payload);
      EXPECT_TRUE(decoded.ok);
      EXPECT_EQ(decoded.farewell.code, 0);
      farewell = true;
    }
    EXPECT_TRUE(farewell);

    // A client with another binding keeps its connection and loses the pane.
    const Client& kept = daemon.clientTable.clients[alsoElsewhere];
    EXPECT_EQ(kept.attachment->state, AttachmentState::Attached);
    EXPECT_EQ(kept.sessionBindings, std::vector<uint32_t>{other});
    EXPECT_EQ(kept.stallDeadline, 0u);
    EXPECT_TRUE(kept.lostSessions.contains(adopted));
    bool unbound = false;
    for (const Frame& frame : frames(alsoElsewhere)) {
      EXPECT_NE(frame.kind, kind(FrameKind::Farewell));
      unbound = unbound || frame.kind == kind(FrameKind::PaneUnbound);
    }
    EXPECT_TRUE(unbound);
  }
}

TEST_F(PaneReclaim, AReclaimThatNoLongerHoldsAtTheReleaseReleasesNothing) {
  struct Case {
    const char* what;
    void (*change)(Daemon&, Client&, uint32_t session);
  };
  const Case cases[] = {
      {"the client lost its binding to the session",
       [](Daemon&, Client& client, uint32_t session) { std::erase(client.sessionBindings, session); }},
      {"the attachment's role changed",
       [](Daemon&, Client& client, uint32_t) {
         client.attachment->role = static_cast<uint8_t>(AttachmentRole::Viewer);
       }},
      {"the app's executable reads differently now",
       [](Daemon&, Client&, uint32_t) { currentExecutable.digest[1] ^= 1; }},
      {"the host's identity changed",
       [](Daemon& daemon, Client&, uint32_t) { daemon.attachmentBook.attachmentTable.hostIdentity.low ^= 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    daemon.clientTable.clients.clear();
    currentExecutable = appExecutable();
    daemon.attachmentBook.attachmentTable.hostIdentity = kHostIdentity;
    const uint32_t adopted = adoptTerminal(true);
    ASSERT_NE(adopted, 0u);
    const std::size_t app = attach();
    const std::size_t other = attach();
    const uint32_t handle = bind(app, adopted);
    (void)bind(other, adopted);
    EXPECT_TRUE(call(app, {reclaimCall(handle)}).empty());
    c.change(daemon, daemon.clientTable.clients[app], adopted);
    daemon.settlePendingChanges();
    const std::vector<std::string> answers = call(app, {});
    ASSERT_EQ(answers.size(), 1u);
    const std::string refusal = "the reclaim's original local owner or adopted target is no longer current";
    EXPECT_TRUE(startsWith(answers[0], errorOf(-32002, refusal))) << answers[0];
    EXPECT_NE(daemon.findSession(adopted), nullptr);
    EXPECT_EQ(daemon.clientTable.clients[other].attachment->state, AttachmentState::Attached);
    EXPECT_FALSE(led.hungUp());
    // Answered once: the next pass has nothing for it.
    daemon.settlePendingChanges();
    EXPECT_TRUE(call(app, {}).empty());
  }
}

TEST_F(PaneReclaim, OneReclaimAwaitsReleaseAtATime) {
  const uint32_t adopted = adoptTerminal(false);
  ASSERT_NE(adopted, 0u);
  const std::size_t app = attach();
  const uint32_t handle = bind(app, adopted);
  const std::vector<std::string> answers = call(app, {reclaimCall(handle), reclaimCall(handle)});
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(startsWith(answers[0], errorOf(-32005, "this attachment already has a reclaim awaiting release")))
      << answers[0];
  EXPECT_TRUE(daemon.clientTable.clients[app].reclaim.pending);
}

TEST_F(PaneReclaim, OnlyTheAdoptingAppAttachedHereMayReclaim) {
  struct Case {
    const char* what;
    void (*change)(Daemon&, Client&, Session&);
  };
  const Case cases[] = {
      {"a pane the host started itself", [](Daemon&, Client&, Session& session) { session.adopted = 0; }},
      {"an adoption that recorded no adopter", [](Daemon&, Client&, Session& session) { session.adopter.reset(); }},
      {"another process adopted it", [](Daemon&, Client&, Session& session) { session.adopter->pid += 1; }},
      {"an earlier process under the same id adopted it",
       [](Daemon&, Client&, Session& session) { session.adopter->startTime += 1; }},
      {"another executable adopted it",
       [](Daemon&, Client&, Session& session) { session.adopter->executable.identity[1] += 1; }},
      {"the app's executable reads differently now",
       [](Daemon&, Client&, Session&) { currentExecutable.digest[0] = 0; }},
      {"a host that attests no peer",
       [](Daemon& daemon, Client&, Session&) { daemon.clientTable.identityReference.reset(); }},
      {"a connection that is no socket",
       [](Daemon&, Client& client, Session&) {
         client.connection = UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
       }},
      {"an attachment whose authority was withdrawn",
       [](Daemon&, Client& client, Session&) { client.attachment->attachmentRecord->liveSerial += 1; }},
      {"a client given a deadline to come back", [](Daemon&, Client& client, Session&) { client.stallDeadline = 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    daemon.clientTable.clients.clear();
    currentExecutable = appExecutable();
    daemon.clientTable.identityReference = appExecutable();
    const uint32_t adopted = adoptTerminal(false);
    ASSERT_NE(adopted, 0u);
    const std::size_t app = attach();
    const uint32_t handle = bind(app, adopted);
    c.change(daemon, daemon.clientTable.clients[app], *daemon.findSession(adopted));
    daemon.clientTable.clients[app].attachment->handleCall(reclaimCall(handle));
    daemon.serviceClient(app, 1000);
    // Read before any flush: a case may have taken the socket.
    const std::string text = unsent(app);
    EXPECT_NE(text.find(R"("message":"reclaim requires the current local attached person and an adopted pane")"),
              std::string::npos)
        << text;
    EXPECT_FALSE(daemon.clientTable.clients[app].reclaim.pending);
    daemon.settlePendingChanges();
    EXPECT_NE(daemon.findSession(adopted), nullptr);
  }
}

TEST_F(PaneReclaim, AResultThatCannotBeQueuedInlineIsRefusedAtOnce) {
  const uint32_t adopted = adoptTerminal(false);
  ASSERT_NE(adopted, 0u);
  const std::size_t app = attach();
  const uint32_t handle = bind(app, adopted);
  // Queued notices leave the attachment less room than the result needs.
  Attachment& attachment = *daemon.clientTable.clients[app].attachment;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(attachment.sendNotice(std::vector<uint8_t>(50000, 1)));
  attachment.handleCall(reclaimCall(handle));
  daemon.serviceClient(app, 1000);
  const std::string text = unsent(app);
  EXPECT_NE(text.find(R"("code":-32005,"message":"the exact reclaim result cannot be queued inline")"),
            std::string::npos);
  EXPECT_FALSE(daemon.clientTable.clients[app].reclaim.pending);
  daemon.settlePendingChanges();
  EXPECT_NE(daemon.findSession(adopted), nullptr);
}

}  // namespace
}  // namespace talvenrik
