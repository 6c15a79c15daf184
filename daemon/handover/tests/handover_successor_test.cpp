// The successor's side of a handover against a predecessor in a forked
// process: real sessions running cat, their pane blobs and the offer of the
// host tables, a lease file the predecessor made and locked, and the
// released listening socket. Every refusal must leave the programs running
// on the predecessor's side.

#include "daemon/daemon.h"
#include "daemon/handover/handover_successor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/control_paths.h"
#include "core/host_helpers.h"
#include "core/tests/scratch_directory.h"
#include "daemon/handover/handover_offer.h"
#include "daemon/handover/handover_panes.h"
#include "handover/conversation/handover_routines.h"
#include "handover/conversation/host_lease.h"
#include "handover/conversation/peer_identity.h"

namespace talvenrik {
namespace {

using test_support::ScratchDirectory;

// The two hosts differ in both halves of their identity, so a value taken from the wrong host
// cannot pass for the right one.
const U128 kPredecessorHost{0x5151, 0x5252};
const U128 kSuccessorHost{0x9191, 0x9292};
// Forms the second half of the pane identities the tests expect: session 1 made by the predecessor
// is {1, 0x77}, and it keeps that identity after the takeover.
constexpr uint64_t kPredecessorInstance = 0x77;
constexpr const char* kPredecessorName = "host-00000000000000aa.sock";
constexpr const char* kSuccessorName = "host-00000000000000bb.sock";
// Ten seconds. The predecessor starts this time anew for each message it sends or awaits, while
// the successor gets it once for the whole takeover.
constexpr int64_t kConversationNs = 10'000'000'000;

// What the forked predecessor does.
struct Predecessor {
  // The defaults describe a handover that succeeds with two panes. A test changes only what it
  // wants to go wrong.
  int panes = 2;
  // Sends this refusal at once instead of an offer (0: none).
  uint8_t refuseAtOnce = 0;
  // Closes the sending direction without an offer, so the successor sees the end of the stream
  // instead of waiting for its deadline.
  bool noOffer = false;
  bool offerVersionZero = false;
  // A third process takes the lock on the lease, so the file is locked, but not by the process
  // that offers it.
  bool leaseLockedByThird = false;
  // The state written before the offer. A good handover starts at 1, and the successor's claim
  // leaves 2.
  uint32_t leaseState = 1;
  // The first pane's transfer carries the terminal of a cat that another process started.
  bool foreignParent = false;
  // Each transfer names the first session's pane identity, so with two panes the second one
  // repeats it.
  bool samePaneIdentity = false;
  // Where the released listening socket is bound, below the control
  // directory; empty: beside the socket, at a host socket name.
  std::string releasedName = "host-00000000000000cc.sock";
  // Writes state 3 into the lease after unlocking it and before the release message, so the
  // successor finds the lease taken back when it tries to claim.
  bool releaseState3 = false;
  // Ran a session that ended before the handover.
  bool endedSession = false;
  // The last pane blob: a byte changed, or written by a newer version.
  bool damagedBlob = false;
  // Unlike the damaged blob, this one gets a fresh digest, so that only its version stands in the
  // way.
  bool newerBlob = false;
  // The instance the last pane was made under, when not this host's (one
  // its chain no longer lists, say); 0: this host's.
  uint64_t lastPaneMaker = 0;
  // Changes the predecessor's tables just before they are offered.
  std::function<void(Daemon&)> alter;
};

// What the predecessor reports once the conversation ended: whether its
// programs still run and answer on its terminals, the successor's last
// refusal code, and whether it saw its sessions claimed.
struct PredecessorReport {
  // These three travel as one byte each through the report pipe, in the order alive, refusal,
  // claimed.
  bool alive = false;
  uint8_t refusal = 0;
  bool claimed = false;
};

// Deadlines are on the monotonic clock, so setting the wall clock does not move them.
int64_t nowNs() { return static_cast<int64_t>(monotonicNanoseconds()); }

// Sends one framed message, with descriptors if given. The caller keeps its own descriptors and
// still has to close them.
bool sendMessage(int fd, const HandoverMessage& message, const int* fds = nullptr, int count = 0) {
  const std::vector<uint8_t> bytes = encodeHandoverMessage(message);
  return sendMessageBefore(fd, bytes.data(), bytes.size(), fds, count, nowNs() + kConversationNs);
}

// Sends bytes without a frame. The receiver knows how many to read from the size in an earlier
// message: paneBlobSize for a pane, tableBlobSize for the tables.
bool sendBytes(int fd, std::span<const uint8_t> bytes) {
  return sendMessageBefore(fd, bytes.data(), bytes.size(), nullptr, 0, nowNs() + kConversationNs);
}

// Writes a line to cat through the master and waits for it to come back.
bool echoes(int master) {
  // The terminal echoes the typed line as "ping\r\n" and cat then writes it once more. Waiting for
  // "ping\r\nping" therefore proves that the program answers, not just the terminal. Earlier
  // output in the buffer does no harm, as the text is searched for anywhere.
  const char line[] = "ping\n";
  if (::write(master, line, sizeof line - 1) != static_cast<ssize_t>(sizeof line - 1)) return false;
  std::string seen;
  const int64_t deadline = nowNs() + 5'000'000'000;
  while (seen.find("ping\r\nping") == std::string::npos && nowNs() < deadline) {
    pollfd entry{master, POLLIN, 0};
    // A timeout or an interrupted poll only leads to another look at the deadline, at most 100 ms
    // later.
    if (::poll(&entry, 1, 100) <= 0) continue;
    char buffer[256];
    const ssize_t got = ::read(master, buffer, sizeof buffer);
    if (got <= 0) return false;
    seen.append(buffer, static_cast<std::size_t>(got));
  }
  return seen.find("ping\r\nping") != std::string::npos;
}

// Returns an empty descriptor when binding or listening fails, for instance because the name still
// exists or its directory does not. The path must be shorter than sun_path; the zeroed address
// supplies the terminating null.
UniqueFd listeningSocketAt(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.get(), 8) != 0) {
    return {};
  }
  return fd;
}

// A lease file as a predecessor makes it: private, unlinked, 64 bytes.
UniqueFd leaseFile(const std::string& directory) {
  // mkostemp writes the chosen name into this string, which is how the unlink below finds the
  // file. From then on the file lives only through its descriptors.
  std::string path = directory + "/lease-XXXXXX";
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return {};
  ::unlink(path.c_str());
  ::fchmod(fd, 0600);
  // Growing the empty file fills it with zero bytes, so the record starts from a known state.
  if (::ftruncate(fd, 64) != 0) return {};
  return UniqueFd(fd);
}

// Start and length stay zero, and a length of zero reaches to the end of the file, however long it
// is. F_SETLK does not wait: a lock held by another process makes this return false. Such a lock
// belongs to the process, so a forked child does not inherit it, and closing any descriptor of the
// file in that process drops it.
bool lockWhole(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return ::fcntl(fd, F_SETLK, &lock) == 0;
}

// A cat in a new session on its own terminal whose parent is a process
// that is neither the predecessor nor the parent the transfer names; the
// master comes back to the predecessor.
struct ForeignPane {
  // Empty when the keeper could not be made or did not pass a terminal on.
  UniqueFd master;
  // The process that started cat. It has to stay alive to remain cat's parent, and `finish` kills
  // and reaps it.
  pid_t keeper = -1;
};

// Forks twice: the keeper is a child of the predecessor and cat a child of the keeper, so cat's
// parent is neither the predecessor nor process 1. The keeper sends the master over the socket
// pair and then sleeps.
ForeignPane foreignPane() {
  ForeignPane pane;
  int channel[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, channel) != 0) return pane;
  pane.keeper = ::fork();
  if (pane.keeper == 0) {
    int master = -1;
    const pid_t cat = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (cat == 0) {
      ::execl("/bin/cat", "cat", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The terminal is the pane's only once cat made it its controlling
    // terminal: until then it names no session leader, and the transfer
    // would carry none (as happened on a busy machine).
    const uint64_t deadline = monotonicMilliseconds() + 20000;
    while (::tcgetsid(master) != cat && monotonicMilliseconds() < deadline) ::usleep(1000);
    (void)sendWithFds(channel[1], reinterpret_cast<const uint8_t*>("m"), 1, &master, 1, 5000);
    ::pause();
    ::_exit(0);
  }
  ::close(channel[1]);
  // The parent's copy of the other end is closed by now, so a keeper that died is seen as the end
  // of the stream.
  ReceivedMessage received = receiveWithFds(channel[0], 16, 1, 5000);
  ::close(channel[0]);
  if (received.status.ok) pane.master = std::move(received.fds[0]);
  return pane;
}

// The predecessor's whole part, in the forked process; never returns.
[[noreturn]] void runPredecessor(const Predecessor& plan, int connection, int report, const std::string& directory,
                                 pid_t successor) {
  // The steps below follow the order of the conversation: offer with the lease, each pane's
  // transfer and blob, the table blob, the verdict, the release with the listening socket, the
  // claim. The exit codes from 20 to 26 mark a set-up step that failed; predecessorReport shows
  // the status.
  const std::string socketPath = directory + "/" + kPredecessorName;
  Daemon from;
  from.newSessions.shellPath = "/bin/sh";
  from.listenSockets.socketPath = socketPath;
  // The successor is expected to go on with this layouts path, not with one made from its own
  // socket name.
  from.stateFile.layoutsPath = socketPath + ".layouts";
  from.eventRecords.journalPath = socketPath + ".background-events";
  from.tokenState.tokenStorePath = directory + "/tokens";
  from.hostFacts.instanceId = kPredecessorInstance;
  from.attachmentBook.attachmentTable.hostIdentity = kPredecessorHost;
  from.eventRecords.eventJournal.epoch = 42;
  const std::vector<std::string> program = {"/bin/cat"};
  // The session is made and dropped again, so the host has run something although its table is
  // empty when it offers.
  if (plan.endedSession) {
    if (from.createSession(80, 24, 0, 0, 0, program, {}) == nullptr) ::_exit(20);
    from.sessionTable.sessions.clear();
  }
  // The instance is swapped only while the last session is made, because the pane takes its
  // identity from it then. It is put back at once, so the offer itself still comes from the
  // predecessor's instance.
  for (int i = 0; i < plan.panes; ++i) {
    // The last pane as an earlier host of the chain made it.
    if (plan.lastPaneMaker != 0 && i == plan.panes - 1) from.hostFacts.instanceId = plan.lastPaneMaker;
    Session* session = from.createSession(80, 24, 0, 0, 0, program, {});
    from.hostFacts.instanceId = kPredecessorInstance;
    if (session == nullptr) ::_exit(20);
    (void)from.workspaceOfSession(*session);
  }
  from.handoverState.handoverActive = true;
  // Takes in the output that is already waiting, up to 65536 bytes for each session, before the
  // panes are encoded.
  for (const std::unique_ptr<Session>& session : from.sessionTable.sessions) {
    (void)from.readPty(*session, 65536);
    from.publishSessionState(*session, 4);
  }
  ForeignPane foreign;
  if (plan.foreignParent) foreign = foreignPane();
  // Declared before `finish`, which captures it by reference and so sees the value set later.
  // While it is -1 there is nobody to kill.
  pid_t third = -1;  // a process that holds the lease's lock

  // Ends the process on both of its paths, so code after a call to it does not run. The arguments
  // are what the caller already knows; messages still on their way can replace them, and the last
  // refusal wins.
  const auto finish = [&](bool claimed, uint8_t refusal) {
    // The conversation is over: the programs must still run and answer.
    for (;;) {
      const HandoverMessage message = receiveHandoverMessage(connection, 64, 0, nowNs() + kConversationNs);
      // Reached when the successor has closed its end, or when ten seconds pass without a message.
      // Only then are the terminals tried, so the successor's handling of the conversation is
      // over.
      if (!message.valid) break;
      if (message.kind == HandoverMessageKind::Refused) refusal = message.refusal;
      if (message.kind == HandoverMessageKind::Claimed) claimed = true;
    }
    bool alive = true;
    for (const std::unique_ptr<Session>& session : from.sessionTable.sessions) {
      // One session that has ended or does not answer makes the whole report false, and the
      // sessions after it are no longer tried.
      alive = alive && session->paneProcess->isChildRunning() && echoes(session->paneProcess->masterFd());
    }
    // Three bytes in the order that predecessorReport reads them.
    const uint8_t said[3] = {static_cast<uint8_t>(alive ? 1 : 0), refusal, static_cast<uint8_t>(claimed ? 1 : 0)};
    (void)!::write(report, said, sizeof said);
    for (const pid_t helper : {foreign.keeper, third}) {
      if (helper > 0) {
        ::kill(helper, SIGKILL);
        ::waitpid(helper, nullptr, 0);
      }
    }
    // _exit runs no destructors, so the sessions are left as they are and their programs live on.
    if (claimed) ::_exit(0);  // the programs are the successor's now
    // For the same reason the sessions have to be cleared by hand here; otherwise this process
    // would go without closing them.
    from.sessionTable.sessions.clear();
    ::_exit(0);
  };

  if (plan.refuseAtOnce != 0) {
    HandoverMessage refused;
    refused.kind = HandoverMessageKind::Refused;
    refused.refusal = plan.refuseAtOnce;
    (void)sendMessage(connection, refused);
    finish(false, 0);
  }
  // Only the sending direction is shut, so `finish` can still hear what the successor says.
  if (plan.noOffer) {
    ::shutdown(connection, SHUT_WR);
    finish(false, 0);
  }

  // Runs after the sessions are made and before the tables are encoded, so the offer holds entries
  // that no sent session or workspace stands behind.
  if (plan.alter) plan.alter(from);
  const HandoverOfferResult tables = encodeHandoverOffer(from, monotonicMicroseconds());
  if (!tables.ok) ::_exit(21);
  // Blob i belongs to session i; the transfer loop below relies on the two lists having the same
  // order.
  std::vector<PaneBlob> blobs;
  for (const std::unique_ptr<Session>& session : from.sessionTable.sessions) {
    blobs.push_back(encodeHandoverPane(*session, kHandoverLimits));
    if (!blobs.back().ok) ::_exit(22);
  }
  if (!blobs.empty() && (plan.damagedBlob || plan.newerBlob)) {
    std::vector<uint8_t>& bytes = blobs.back().bytes;
    // Flips one bit in the middle and leaves the digest at the end alone, so the two no longer
    // agree.
    if (plan.damagedBlob) bytes[bytes.size() / 2] ^= 0x10;
    if (plan.newerBlob) {
      // Byte 0 holds the version. The digest fills the last 16 bytes, low half first, and covers
      // all that comes before them, so it is computed again after the change. The container then
      // reads as sound and is refused as newer (2), not as malformed (4).
      bytes[0] = 2;
      const XXH128_hash_t digest = XXH3_128bits(bytes.data(), bytes.size() - 16);
      std::memcpy(bytes.data() + bytes.size() - 16, &digest.low64, 8);
      std::memcpy(bytes.data() + bytes.size() - 8, &digest.high64, 8);
    }
  }

  UniqueFd lease = leaseFile(directory);
  // The record names the predecessor's process, the successor's process and the successor's host
  // identity, so the lease is made out to this one successor.
  if (!lease.valid() || !writeLeaseRecord(lease.get(), plan.leaseState, ::getpid(), successor, kSuccessorHost.low,
                                          kSuccessorHost.high)
                            .ok) {
    ::_exit(23);
  }
  if (plan.leaseLockedByThird) {
    // The pipe orders the two processes: the read below returns only after the third one has tried
    // for its lock, so the offer does not go out too early.
    int ready[2];
    if (::pipe(ready) != 0) ::_exit(24);
    // The child uses the inherited descriptor, but the lock it takes is its own. The predecessor
    // therefore offers a lease that it has not locked itself.
    third = ::fork();
    if (third == 0) {
      (void)lockWhole(lease.get(), F_WRLCK);
      (void)!::write(ready[1], "x", 1);
      ::pause();
      ::_exit(0);
    }
    char x = 0;
    (void)!::read(ready[0], &x, 1);
  } else if (!lockWhole(lease.get(), F_WRLCK)) {
    ::_exit(25);
  }

  HandoverMessage offer;
  offer.kind = HandoverMessageKind::Offer;
  // 30 is also the version the successor's request carries; 0 is refused as malformed.
  offer.version = plan.offerVersionZero ? 0 : 30;
  offer.identityLow = kPredecessorHost.low;
  offer.identityHigh = kPredecessorHost.high;
  // The counts and sizes announced here must match what follows: this many transfers, a table blob
  // of this size and one socket with the release.
  offer.paneCount = static_cast<uint16_t>(from.sessionTable.sessions.size());
  offer.tableBlobSize = static_cast<uint32_t>(tables.size);
  offer.listeningSockets = 1;
  const int leaseFd = lease.get();
  (void)sendMessage(connection, offer, &leaseFd, 1);
  for (std::size_t i = 0; i < from.sessionTable.sessions.size(); ++i) {
    const Session& session = *from.sessionTable.sessions[i];
    int master = session.paneProcess->masterFd();
    HandoverMessage transfer;
    transfer.kind = HandoverMessageKind::PaneTransfer;
    // In a transfer the version field carries the pane's position, counted from 0.
    transfer.version = static_cast<uint16_t>(i);
    const U128 identity = plan.samePaneIdentity ? from.sessionTable.sessions[0]->paneState->paneIdentity
                                                : session.paneState->paneIdentity;
    transfer.identityLow = identity.low;
    transfer.identityHigh = identity.high;
    transfer.paneBlobSize = static_cast<uint32_t>(blobs[i].bytes.size());
    // The session leader of the terminal is the program itself, since each one runs as the leader
    // of its own session.
    transfer.leaderPid = static_cast<uint32_t>(::tcgetsid(master));
    transfer.parentPid = static_cast<uint32_t>(::getpid());
    // The leader is now the foreign cat, and the named parent is process 1, while its real parent
    // is the keeper. The successor is expected to answer with refusal 6. The blob sent after it is
    // still the first session's.
    if (plan.foreignParent && i == 0) {
      master = foreign.master.get();
      transfer.leaderPid = static_cast<uint32_t>(::tcgetsid(master));
      transfer.parentPid = 1;
    }
    // A failed send usually means that the successor refused early and closed its end. `finish`
    // then reads the refusal that may still be waiting, so this is not an error of the test.
    if (!sendMessage(connection, transfer, &master, 1) || !sendBytes(connection, blobs[i].bytes)) finish(false, 0);
  }
  if (!sendBytes(connection, tables.bytes())) finish(false, 0);

  const HandoverMessage verdict = receiveHandoverMessage(connection, 64, 0, nowNs() + kConversationNs);
  if (!verdict.valid || verdict.kind != HandoverMessageKind::Accepted) {
    // The verdict is already read, so its code is handed to `finish`, which sees only the messages
    // after it.
    finish(false, verdict.valid && verdict.kind == HandoverMessageKind::Refused ? verdict.refusal : 0);
  }

  // Released as the running host releases: its programs left to whoever
  // claims them, the lease unlocked, the listening socket passed on.
  for (const std::unique_ptr<Session>& session : from.sessionTable.sessions) {
    // Set before the lease is unlocked, so that the programs do not depend on this process from
    // the moment another may claim them.
    session->paneProcess->setCloseMode(CloseMode::keepRunning);
  }
  (void)lockWhole(lease.get(), F_UNLCK);
  if (plan.releaseState3) {
    (void)writeLeaseRecord(lease.get(), 3, ::getpid(), successor, kSuccessorHost.low, kSuccessorHost.high);
  }
  // The name decides whether the successor can serve the socket: it must be a host socket name
  // directly in the control directory. "other.sock" fails by its name, "outside/..." by its
  // directory.
  const std::string releasedPath = directory + "/" + plan.releasedName;
  UniqueFd listener = listeningSocketAt(releasedPath);
  if (!listener.valid()) ::_exit(26);
  HandoverMessage release;
  release.kind = HandoverMessageKind::Release;
  // The listener stays open here as well; the message gives the successor a descriptor of its own.
  const int listening = listener.get();
  (void)sendMessage(connection, release, &listening, 1);
  const HandoverMessage claim = receiveHandoverMessage(connection, 64, 0, nowNs() + kConversationNs);
  // A closed connection or a passed deadline counts as not claimed, just like any other message.
  if (!(claim.valid && claim.kind == HandoverMessageKind::Claimed)) {
    // Not claimed: the running host takes its programs back.
    for (const std::unique_ptr<Session>& session : from.sessionTable.sessions) {
      // Undoes keepRunning, so that clearing the sessions in `finish` ends the programs again.
      session->paneProcess->setCloseMode(CloseMode::terminate);
    }
  }
  finish(claim.valid && claim.kind == HandoverMessageKind::Claimed, 0);
  ::_exit(0);
}

// Holds the successor's daemon in the test process and forks a predecessor for each takeOver. A
// test calls takeOver, copies the process id into predecessorPid for the log lines, and then calls
// predecessorReport, which reaps the process.
struct SuccessorSide : testing::Test {
  SuccessorSide() {
    // A write to a connection the other side has closed then returns an error instead of ending
    // the process. The forked predecessor inherits this and needs it for its failing sends.
    signal(SIGPIPE, SIG_IGN);
    daemon.listenSockets.socketPath = directory.path() + "/" + kSuccessorName;
    daemon.tokenState.tokenStorePath = directory.path() + "/tokens";
    daemon.newSessions.shellPath = "/bin/sh";
    // A pane that claims to be made under this instance cannot come from an earlier host; one of
    // the refusal cases uses just this number.
    daemon.hostFacts.instanceId = 0x88;
    daemon.attachmentBook.attachmentTable.hostIdentity = kSuccessorHost;
  }
  ~SuccessorSide() override {
    daemon.sessionTable.sessions.clear();
    // Still above zero only when a test ended before predecessorReport reaped the process.
    if (predecessor > 0) {
      ::kill(predecessor, SIGKILL);
      ::waitpid(predecessor, nullptr, 0);
    }
  }

  // Runs the successor's side against a forked predecessor; the log lines
  // it wrote go to `log`.
  Host::TakeOverResult takeOver(const Predecessor& plan) {
    int pair[2];
    int reportPipe[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    EXPECT_EQ(::pipe2(reportPipe, O_CLOEXEC), 0);
    // Read before the fork, because the predecessor writes this process's id into the lease and
    // would get its own if it asked.
    const pid_t self = ::getpid();
    // Empties the output buffers first, so that the child does not carry a copy of text that is
    // still unwritten.
    std::fflush(nullptr);
    predecessor = ::fork();
    if (predecessor == 0) {
      ::close(pair[0]);
      ::close(reportPipe[0]);
      // Does not return, so the child never runs on into the test code.
      runPredecessor(plan, pair[1], reportPipe[1], directory.path(), self);
    }
    ::close(pair[1]);
    ::close(reportPipe[1]);
    report = UniqueFd(reportPipe[0]);
    // Capturing starts after the fork, so the log holds what the successor writes and not the
    // predecessor's lines.
    testing::internal::CaptureStderr();
    const Host::TakeOverResult result =
        Host::takeOverSessions(daemon, UniqueFd(pair[0]), directory.path() + "/" + kPredecessorName, predecessor,
                               monotonicNanoseconds() + kConversationNs);
    log = testing::internal::GetCapturedStderr();
    return result;
  }

  // What the predecessor said once the conversation was over.
  PredecessorReport predecessorReport() {
    PredecessorReport said;
    uint8_t bytes[3] = {};
    std::size_t got = 0;
    while (got < sizeof bytes) {
      const ssize_t n = ::read(report.get(), bytes + got, sizeof bytes - got);
      // The write end in this process is closed, so a predecessor that exits without reporting
      // ends the read here, and the count below fails.
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(got, sizeof bytes);
    said = {bytes[0] == 1, bytes[1], bytes[2] == 1};
    int status = 0;
    EXPECT_EQ(::waitpid(predecessor, &status, 0), predecessor);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The process is reaped, so its number may be used again; the destructor must not send a
    // signal to it.
    predecessor = -1;
    return said;
  }

  // Puts the predecessor's process id into the one %d of the format. It uses predecessorPid,
  // because `predecessor` is -1 once the report has been read.
  std::string line(const char* format) const {
    char text[256];
    std::snprintf(text, sizeof text, format, static_cast<int>(predecessorPid));
    return text;
  }

  ScratchDirectory directory;
  Daemon daemon;
  pid_t predecessor = -1;
  pid_t predecessorPid = -1;
  UniqueFd report;
  std::string log;
};

TEST_F(SuccessorSide, EveryRefusalLeavesTheProgramsWithThePredecessor) {
  struct Case {
    const char* name;
    std::function<void(Predecessor&)> plan;
    // What this side returns can differ from what the predecessor heard. Malformed tables give 4
    // on both sides, but a missing offer gives 1 here and sends nothing.
    uint32_t result;
    const char* logged;     // with the predecessor's pid for %d
    uint8_t refusalSent;    // what the predecessor heard (0 nothing)
    // What the line before it says the offer breaks; none: no such line.
    const char* breaks = nullptr;
  };
  // Put before each `breaks` text that starts with a parenthesis, so those cases state only the
  // part that differs.
  const char* const kAgreement = "the agreement of tables and sessions ";
  const Case cases[] = {
      {"refused at once", [](Predecessor& p) { p.refuseAtOnce = 3; }, 3,
       "talvenrik-host: process %d kept its sessions (a pane did not reach ground)\n", 0},
      {"no offer", [](Predecessor& p) { p.noOffer = true; }, 1,
       "talvenrik-host: process %d made no handover offer\n", 0},
      {"an offer of version 0", [](Predecessor& p) { p.offerVersionZero = true; }, 4,
       "talvenrik-host: refused the handover from process %d (malformed); it keeps serving\n", 4},
      {"a lease locked by a third process", [](Predecessor& p) { p.leaseLockedByThird = true; }, 1,
       "talvenrik-host: refused the handover from process %d (not the successor); it keeps serving\n", 1},
      {"a lease in state 0", [](Predecessor& p) { p.leaseState = 0; }, 1,
       "talvenrik-host: refused the handover from process %d (not the successor); it keeps serving\n", 1},
      {"a leader of a foreign parent", [](Predecessor& p) { p.foreignParent = true; }, 6,
       "talvenrik-host: refused the handover from process %d (a pane's process ancestry); it keeps serving\n", 6},
      {"two panes of one identity", [](Predecessor& p) { p.samePaneIdentity = true; }, 4,
       "talvenrik-host: refused the handover from process %d (malformed); it keeps serving\n", 4,
       "the transfer of pane 2 of the 2 sent (its pane identity is an earlier pane's)"},
      {"a damaged pane blob", [](Predecessor& p) { p.damagedBlob = true; }, 4,
       "talvenrik-host: refused the handover from process %d (malformed); it keeps serving\n", 4,
       "the record of pane 2 of the 2 sent (its container; status 3, digest mismatch)"},
      {"a pane blob of a newer version", [](Predecessor& p) { p.newerBlob = true; }, 2,
       "talvenrik-host: refused the handover from process %d (a newer body); it keeps serving\n", 2,
       "the record of pane 2 of the 2 sent (its container; status 0, a newer record)"},
      {"a released socket outside the control directory",
       [](Predecessor& p) { p.releasedName = "outside/host-00000000000000cc.sock"; }, 4,
       "talvenrik-host: process %d released sockets this host cannot serve; it keeps its sessions\n", 0},
      {"a released socket under another name", [](Predecessor& p) { p.releasedName = "other.sock"; }, 4,
       "talvenrik-host: process %d released sockets this host cannot serve; it keeps its sessions\n", 0},
      {"a lease released before the claim", [](Predecessor& p) { p.releaseState3 = true; }, 1,
       "talvenrik-host: could not claim the sessions of process %d (its lease was released back to it); it keeps "
       "them\n",
       0},
      {"a pane made under this host's own instance", [](Predecessor& p) { p.lastPaneMaker = 0x88; }, 4,
       "talvenrik-host: refused the handover from process %d (malformed); it keeps serving\n", 4,
       "(session 2: its number or pane identity not issued)"},
      {"a session's grant of a session not sent",
       [](Predecessor& p) {
         p.alter = [](Daemon& d) {
           // Two sessions are sent and neither has the number 99, so the grant points at nothing
           // in the offer.
           d.consentState.capabilityGrants[CapabilityKey{2, 1, "token:g"}] = CapabilityGrant{kGrantSession, 99};
         };
       },
       4, "talvenrik-host: refused the handover from process %d (malformed); it keeps serving\n", 4,
       "(a capability grant of session 99, not sent)"},
      {"a workspace to recheck not sent",
       [](Predecessor& p) { p.alter = [](Daemon& d) { d.workspaceTable.workspacesToSettle.push_back(999); }; }, 4,
       "talvenrik-host: refused the handover from process %d (malformed); it keeps serving\n", 4,
       "(workspace 999 to recheck, not sent)"},
  };
  // The directory must exist, or the predecessor could not bind its socket there and would exit
  // with 26 before the successor had anything to refuse.
  ASSERT_EQ(::mkdir((directory.path() + "/outside").c_str(), 0700), 0);
  // The cases share one daemon. A refusal that left a session behind would spoil the next case
  // too, since a host with a session takes nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Predecessor plan;
    c.plan(plan);
    const Host::TakeOverResult result = takeOver(plan);
    predecessorPid = predecessor;
    EXPECT_FALSE(result.taken);
    EXPECT_EQ(result.value, c.result);
    // The line of the outcome ends the log; a line naming the cause may
    // come before it.
    const std::string logged = line(c.logged);
    // Splits the log from its end: the last bytes, as many as the expected outcome has, must equal
    // it, and what stands before them is the cause. If the log is shorter than that, the cause is
    // empty and the whole log is compared, so the failure shows all of it.
    const std::size_t causeBytes = log.size() >= logged.size() ? log.size() - logged.size() : 0;
    EXPECT_EQ(log.substr(causeBytes), logged);
    const std::string cause = log.substr(0, causeBytes);
    if (c.breaks == nullptr) {
      EXPECT_EQ(cause, "");
    } else {
      const std::string named = std::string_view(c.breaks).starts_with("(") ? kAgreement + std::string(c.breaks)
                                                                            : std::string(c.breaks);
      EXPECT_EQ(cause, line("talvenrik-host: the handover from process %d breaks ") + named + "\n");
    }
    const PredecessorReport said = predecessorReport();
    EXPECT_TRUE(said.alive);
    EXPECT_EQ(said.refusal, c.refusalSent);
    EXPECT_FALSE(said.claimed);
    // Nothing of the daemon changed.
    EXPECT_TRUE(daemon.sessionTable.sessions.empty());
    EXPECT_TRUE(daemon.workspaceTable.workspaces.empty());
    EXPECT_TRUE(daemon.listenSockets.listeners.empty());
    EXPECT_TRUE(daemon.handoverState.leases.empty());
    EXPECT_FALSE(daemon.loopState.exitWhenIdle);
    // The predecessor exits without removing its socket file. Without this clean-up the next case
    // could not bind the same name. Names that do not exist are passed over.
    for (const char* name : {"host-00000000000000cc.sock", "outside/host-00000000000000cc.sock", "other.sock"}) {
      ::unlink((directory.path() + "/" + name).c_str());
    }
  }
}

TEST_F(SuccessorSide, TheSessionsBecomeThisHostsAndTheirProgramsRunOn) {
  const Host::TakeOverResult result = takeOver(Predecessor{});
  predecessorPid = predecessor;
  ASSERT_TRUE(result.taken) << log;
  // On success the value is the number of sessions taken, not a refusal code.
  EXPECT_EQ(result.value, 2u);
  const std::string took = line("talvenrik-host: took 2 sessions from process %d in ");
  // The time taken varies, so only the start and the end of the line are compared.
  EXPECT_EQ(log.rfind(took, 0), 0u) << log;
  EXPECT_TRUE(log.ends_with(" ms\n")) << log;
  // Read before the terminals are tried below. The predecessor holds the same masters and reads
  // from them too, and reaping it first keeps the two from taking each other's output.
  const PredecessorReport said = predecessorReport();
  EXPECT_TRUE(said.claimed);

  // The sessions, their workspaces and the predecessor's counters.
  ASSERT_EQ(daemon.sessionTable.sessions.size(), 2u);
  EXPECT_EQ(daemon.workspaceTable.workspaces.size(), 2u);
  // The next number lies above the last session taken, so a new session cannot repeat it.
  EXPECT_GT(daemon.sessionTable.nextSessionId, daemon.sessionTable.sessions.back()->id);
  EXPECT_TRUE(daemon.loopState.exitWhenIdle);
  EXPECT_EQ(daemon.stateFile.layoutsPath, directory.path() + "/" + kPredecessorName + ".layouts");
  for (const std::unique_ptr<Session>& session : daemon.sessionTable.sessions) {
    // The instance is still 0x77, not this host's 0x88: a pane keeps the identity it was made
    // with.
    EXPECT_EQ(session->paneState->paneIdentity, (U128{session->id, kPredecessorInstance}));
    EXPECT_TRUE(session->paneProcess->isChildRunning());
    EXPECT_TRUE(echoes(session->paneProcess->masterFd()));
  }

  // The released listener is served: a connection to its path is accepted
  // by the loop.
  ASSERT_EQ(daemon.listenSockets.listeners.size(), 1u);
  EXPECT_EQ(daemon.listenSockets.listeners[0].path, directory.path() + "/host-00000000000000cc.sock");
  // The host's own socket is bound only now, next to the adopted one, so that the service loop has
  // both.
  daemon.listenSockets.listenSocket = listeningSocketAt(daemon.listenSockets.socketPath);
  ASSERT_TRUE(daemon.listenSockets.listenSocket.valid());
  const UniqueFd client = connectUnixSocket(daemon.listenSockets.listeners[0].path);
  ASSERT_TRUE(client.valid());
  // The connection already succeeded through the listen backlog; the passes let the loop accept
  // it. Twenty passes are the limit, so a listener that is not served fails the test instead of
  // hanging it.
  for (int pass = 0; pass < 20 && daemon.clientTable.clients.empty(); ++pass) ASSERT_TRUE(daemon.runServicePass());
  EXPECT_EQ(daemon.clientTable.clients.size(), 1u);

  // The lease stays locked by this process, claimed.
  ASSERT_EQ(daemon.handoverState.leases.size(), 1u);
  const int leaseFd = daemon.handoverState.leases[0].descriptor.get();
  EXPECT_EQ(readLeaseRecord(leaseFd).state, 2u);
  // The check needs another process, because F_GETLK does not report locks held by the caller
  // itself. The child exits with 0 only if a write lock is in its way and its holder is the
  // parent, which is this test.
  const pid_t probe = ::fork();
  if (probe == 0) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ::_exit(::fcntl(leaseFd, F_GETLK, &lock) == 0 && lock.l_type == F_WRLCK && lock.l_pid == ::getppid() ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(probe, &status, 0), probe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Tear-down of a host that was not handed over removes the adopted path.
  daemon.shutdownConnections();
  daemon.closeListeningSocket();
  struct stat gone {};
  EXPECT_NE(::lstat((directory.path() + "/host-00000000000000cc.sock").c_str(), &gone), 0);
  EXPECT_TRUE(daemon.listenSockets.listeners.empty());
}

// A pane made under a host that the chain of host identities has let go
// of (it holds the predecessor's alone here) is a pane like any other: it
// is taken with the identity it was made under.
TEST_F(SuccessorSide, APaneMadeUnderAHostTheChainNoLongerListsIsTaken) {
  Predecessor plan;
  // Only the last pane gets this maker; the first is made as usual, so both kinds are taken in one
  // handover.
  plan.lastPaneMaker = 0x66;
  const Host::TakeOverResult result = takeOver(plan);
  predecessorPid = predecessor;
  ASSERT_TRUE(result.taken) << log;
  EXPECT_EQ(result.value, 2u);
  EXPECT_TRUE(predecessorReport().claimed);
  ASSERT_EQ(daemon.sessionTable.sessions.size(), 2u);
  // The table keeps the order of the transfers, so the last session is the one with the other
  // maker.
  const Session& first = *daemon.sessionTable.sessions.front();
  const Session& last = *daemon.sessionTable.sessions.back();
  EXPECT_EQ(first.paneState->paneIdentity, (U128{first.id, kPredecessorInstance}));
  EXPECT_EQ(last.paneState->paneIdentity, (U128{last.id, 0x66}));
  for (const std::unique_ptr<Session>& session : daemon.sessionTable.sessions) {
    EXPECT_TRUE(echoes(session->paneProcess->masterFd()));
  }
}

TEST_F(SuccessorSide, AHostWhoseSessionsHadEndedPassesOnThatItStopsWhenIdle) {
  Predecessor plan;
  plan.panes = 0;
  // This host has not run a session itself, so the wish to stop when idle, checked below, must
  // have come with the predecessor's tables.
  plan.endedSession = true;
  const Host::TakeOverResult result = takeOver(plan);
  predecessorPid = predecessor;
  ASSERT_TRUE(result.taken) << log;
  // Zero sessions is a success here; `taken` has to be read before the value.
  EXPECT_EQ(result.value, 0u);
  EXPECT_EQ(log.rfind(line("talvenrik-host: took 0 sessions from process %d in "), 0), 0u) << log;
  EXPECT_TRUE(predecessorReport().claimed);
  EXPECT_TRUE(daemon.sessionTable.sessions.empty());
  EXPECT_TRUE(daemon.loopState.exitWhenIdle);
  EXPECT_TRUE(daemon.idleForExit());
}

TEST(AdoptedSockets, ListenersArePassedOnOrRemovedAndQuicResumesOnTheReleasedSocket) {
  ScratchDirectory directory;
  // The same set-up runs twice. A stopping host removes its own socket and the adopted one; a host
  // that handed its sockets over leaves both files, since another process now serves them. The pid
  // file goes in both cases.
  for (const bool handedOver : {false, true}) {
    SCOPED_TRACE(handedOver ? "handed over" : "stopping");
    Daemon daemon;
    const std::string adopted = directory.path() + "/host-00000000000000cc.sock";
    daemon.listenSockets.socketPath = directory.path() + "/host-00000000000000bb.sock";
    daemon.listenSockets.pidPath = directory.path() + "/host-00000000000000bb.pid";
    daemon.listenSockets.listenSocket = listeningSocketAt(daemon.listenSockets.socketPath);
    daemon.listenSockets.listeners.push_back({listeningSocketAt(adopted), adopted});
    ASSERT_TRUE(daemon.listenSockets.listeners[0].fd.valid());
    // An empty file is enough, as only its presence is checked.
    std::FILE* pid = std::fopen(daemon.listenSockets.pidPath.c_str(), "w");
    ASSERT_NE(pid, nullptr);
    std::fclose(pid);
    daemon.listenSockets.socketHandedOver = handedOver;
    daemon.closeListeningSocket();
    struct stat status {};
    EXPECT_EQ(::lstat(adopted.c_str(), &status) == 0, handedOver);
    EXPECT_EQ(::lstat((directory.path() + "/host-00000000000000bb.sock").c_str(), &status) == 0, handedOver);
    EXPECT_NE(::lstat((directory.path() + "/host-00000000000000bb.pid").c_str(), &status), 0);
    EXPECT_TRUE(daemon.listenSockets.listeners.empty());
    ::unlink(adopted.c_str());
    ::unlink((directory.path() + "/host-00000000000000bb.sock").c_str());
  }

  test_support::ScratchHome home;  // for the QUIC certificate pair
  // The port is left at 0, so the system picks a free one and getsockname reads it back for the
  // comparison below.
  UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(udp.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(udp.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  // The number is noted before the descriptor is moved away. Finding the same number in the
  // listener shows that the socket itself was used and not a new one bound to the port.
  const int released = udp.get();
  Daemon daemon;
  daemon.quicState.adoptedQuicSocket = std::move(udp);
  // Even with QUIC off on the command line, the released socket serves on.
  daemon.startQuic(-1);
  ASSERT_TRUE(daemon.quicState.quicListener);
  EXPECT_EQ(daemon.quicState.quicListener->udpSocket.get(), released);
  EXPECT_EQ(daemon.quicState.quicListener->port, ntohs(address.sin_port));
  // The listener owns the socket now; a second owner would close it twice.
  EXPECT_FALSE(daemon.quicState.adoptedQuicSocket.valid());
  daemon.quicState.quicListener->shutdown();
}

TEST_F(SuccessorSide, AHostWithASessionTakesNothing) {
  const std::vector<std::string> program = {"/bin/cat"};
  ASSERT_NE(daemon.createSession(80, 24, 0, 0, 0, program, {}), nullptr);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // Keeps the other end open without answering, so the refusal cannot come from a closed
  // connection.
  UniqueFd other(pair[1]);
  const Host::TakeOverResult result = Host::takeOverSessions(daemon, UniqueFd(pair[0]), "/x", 1234,
                                                             monotonicNanoseconds() + kConversationNs);
  EXPECT_FALSE(result.taken);
  EXPECT_EQ(result.value, 4u);
  EXPECT_EQ(daemon.sessionTable.sessions.size(), 1u);
}

// A running host that reads the request and refuses it: the bytes it got
// before the framed request, the request, and whether the descriptor that
// came with it is the asking host's listening socket.
struct RefusingHost {
  // The socket listens before the thread starts, so a host that connects right after construction
  // finds it. The thread uses `this`, so the object must stay where it is; the tests hold it
  // through a pointer.
  explicit RefusingHost(const std::string& path, const std::string& askerPath) : listener(listeningSocketAt(path)) {
    worker = std::thread([this, askerPath] {
      const int connection = ::accept(listener.get(), nullptr, nullptr);
      if (connection < 0) return;
      uint8_t prefix[16];
      std::size_t got = 0;
      // A stream may deliver the prefix in pieces. No more than 16 bytes are read, so the framed
      // message stays whole for receiveWithFds, which can also take the descriptor that comes with
      // it.
      while (got < sizeof prefix) {
        const ssize_t n = ::recv(connection, prefix + got, sizeof prefix - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      prefixBytes.assign(prefix, prefix + got);
      ReceivedMessage received = receiveWithFds(connection, 64, 1, 5000);
      if (received.status.ok) {
        request = decodeHandoverMessage(received.bytes.get(), received.length, handoverMessageLimits);
        requestLength = received.length;
        listenerPassed = isListeningSocketAt(received.fds[0].get(), askerPath);
      }
      HandoverMessage refused;
      refused.kind = HandoverMessageKind::Refused;
      // The log of the asking host shows this code as "a newer body", the text the first entry
      // test looks for.
      refused.refusal = 2;
      (void)sendMessage(connection, refused);
      ::close(connection);
    });
  }
  // The thread waits in accept without a time limit, so this returns only once the host has been
  // asked or accept has failed.
  ~RefusingHost() {
    if (worker.joinable()) worker.join();
  }

  UniqueFd listener;
  std::thread worker;
  // This field and those below are written by the thread without a lock; read them only after it
  // has been joined.
  std::vector<uint8_t> prefixBytes;
  HandoverMessage request;
  uint32_t requestLength = 0;
  bool listenerPassed = false;
};

TEST(TakeOverEntry, EveryOtherHostIsAskedInTurnAndTheirRefusalsChangeNothing) {
  test_support::ScratchHome home;  // for the QUIC certificate pair
  Daemon daemon;
  daemon.listenSockets.socketPath = home.path() + "/" + kSuccessorName;
  daemon.listenSockets.listenSocket = listeningSocketAt(daemon.listenSockets.socketPath);
  // No identity is set beforehand, and the test expects one made of these two values, {0x1234,
  // 0x5678}, even though both hosts refuse.
  daemon.hostFacts.instanceNonce = 0x1234;
  daemon.hostFacts.instanceId = 0x5678;
  ASSERT_TRUE(daemon.listenSockets.listenSocket.valid());
  std::vector<std::unique_ptr<RefusingHost>> hosts;
  for (const char* name : {"host-00000000000000a1.sock", "host-00000000000000a2.sock"}) {
    hosts.push_back(std::make_unique<RefusingHost>(home.path() + "/" + name, daemon.listenSockets.socketPath));
    ASSERT_TRUE(hosts.back()->listener.valid());
  }
  testing::internal::CaptureStderr();
  EXPECT_FALSE(takeOverRunningHost(daemon));
  const std::string log = testing::internal::GetCapturedStderr();
  hosts.clear();  // joined
  // Refused by both, each said so; the own socket was not asked.
  const std::string refused = "kept its sessions (a newer body)\n";
  EXPECT_NE(log.find(refused), std::string::npos) << log;
  // Searches again from one place after the first hit, so a single refusal in the log is not
  // enough.
  EXPECT_NE(log.find(refused, log.find(refused) + 1), std::string::npos) << log;
  EXPECT_EQ(daemon.attachmentBook.attachmentTable.hostIdentity, (U128{0x1234, 0x5678}));
  EXPECT_TRUE(daemon.sessionTable.sessions.empty());
}

TEST(TakeOverEntry, TheRequestIsThePrefixAndOneFramedMessageCarryingTheListeningSocket) {
  test_support::ScratchHome home;  // for the QUIC certificate pair
  Daemon daemon;
  daemon.listenSockets.socketPath = home.path() + "/" + kSuccessorName;
  daemon.listenSockets.listenSocket = listeningSocketAt(daemon.listenSockets.socketPath);
  // An identity that is already set is expected to go out in the request unchanged.
  daemon.attachmentBook.attachmentTable.hostIdentity = kSuccessorHost;
  auto host =
      std::make_unique<RefusingHost>(home.path() + "/host-00000000000000a1.sock", daemon.listenSockets.socketPath);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(takeOverRunningHost(daemon));
  (void)testing::internal::GetCapturedStderr();
  // Joined by hand, because the fields are read below while the object still exists.
  host->worker.join();
  EXPECT_EQ(host->prefixBytes, std::vector<uint8_t>(handoverRequestPrefix.begin(), handoverRequestPrefix.end()));
  EXPECT_EQ(host->requestLength, 21u);
  ASSERT_TRUE(host->request.valid);
  EXPECT_EQ(host->request.kind, HandoverMessageKind::Request);
  EXPECT_EQ(host->request.version, 30);
  EXPECT_EQ(host->request.identityLow, kSuccessorHost.low);
  EXPECT_EQ(host->request.identityHigh, kSuccessorHost.high);
  EXPECT_TRUE(host->listenerPassed);
}

}  // namespace
}  // namespace talvenrik
