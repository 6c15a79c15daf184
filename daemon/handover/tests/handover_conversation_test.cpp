// The handover conversation between two processes of this test program:
// a predecessor daemon serving its sessions and a successor taking them,
// on a private control directory. Faults come from a side made of the real
// routines that does one thing wrong: a predecessor that sends a damaged
// blob or a lease another process locks, a successor that refuses late or
// runs as another user. Whatever goes wrong, the programs run on with the
// host that kept them.

#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>

#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "core/tests/scratch_directory.h"
#include "daemon/control/busy_pane_note.h"
#include "daemon/handover/handover_offer.h"
#include "daemon/handover/handover_panes.h"
#include "daemon/handover/handover_successor.h"
#include "daemon/handover/tests/handover_processes.h"
#include "handover/conversation/host_lease.h"

namespace talvenrik {
namespace {

using handover_processes::Child;
using handover_processes::kPredecessorSocketName;
using handover_processes::kTakenBase;
using test_support::ScratchDirectory;

constexpr int64_t kConversationDeadlineNs = 15000000000LL;
// How long a wait for a condition may take: it ends as soon as the condition
// holds and only bounds how long a test takes to fail on a busy machine.
constexpr std::chrono::seconds kWaitDeadline{60};

int64_t conversationDeadline() { return static_cast<int64_t>(monotonicNanoseconds()) + kConversationDeadlineNs; }

// Each program notes its pid in `pids` and then echoes what it is given.
std::vector<std::string> notedCatProgram(const std::string& home) {
  return {"/bin/sh", "-c", "echo $$ >>" + home + "/pids; exec cat"};
}

std::vector<pid_t> notedProgramPids(const std::string& home) {
  std::ifstream in(home + "/pids");
  std::vector<pid_t> pids;
  for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
  return pids;
}

bool allProgramsEnded(const std::vector<pid_t>& pids, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    bool any = false;
    for (const pid_t pid : pids) any = any || ::kill(pid, 0) == 0;
    if (!any) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A predecessor of two noted programs in its loop, ready for requests.
struct ServingPredecessor {
  explicit ServingPredecessor(const std::string& home, const std::function<void(Daemon&)>& prepare = {}) {
    int ready[2];
    EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    process = std::make_unique<Child>(
        [&] { return handover_processes::runPredecessor(home, 2, notedCatProgram(home), ready[1], prepare); });
    ::close(ready[1]);
    UniqueFd readEnd(ready[0]);
    EXPECT_TRUE(handover_processes::awaitReady(readEnd));
    // Both programs run (each noted its pid); a successor that comes before
    // the loop published every pane's record is refused as not at ground
    // and asks again (takeOverWithRetries).
    const auto until = std::chrono::steady_clock::now() + kWaitDeadline;
    while (notedProgramPids(home).size() < 2 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(notedProgramPids(home).size(), 2u) << "the programs did not start";
  }
  std::unique_ptr<Child> process;
};

// Runs a real successor until it took the sessions or was refused for
// something other than panes still settling, asking again while they settle
// until the deadline.
std::unique_ptr<Child> takeOverWithRetries(const std::string& home, const std::function<int(Daemon&)>& afterTake = {}) {
  const auto until = std::chrono::steady_clock::now() + kWaitDeadline;
  for (;;) {
    auto successor = std::make_unique<Child>([&] { return handover_processes::runSuccessor(home, afterTake); });
    const int status = successor->wait(30000);
    if (status != static_cast<int>(HandoverRefusal::NotAtGround) || std::chrono::steady_clock::now() >= until) {
      return successor;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

TEST(HandoverConversation, TwoProcessesHandOverEverySession) {
  ScratchDirectory scratch;
  const std::string home = scratch.path();
  ServingPredecessor predecessor(home);
  const pid_t predecessorPid = predecessor.process->pid();

  std::unique_ptr<Child> successor = takeOverWithRetries(home, [](Daemon& daemon) {
    // The sessions are this daemon's now, their programs still running.
    if (daemon.sessionTable.sessions.size() != 2) return 60;
    for (const auto& session : daemon.sessionTable.sessions) {
      if (!session->paneProcess || !session->paneProcess->isChildRunning()) return 61;
    }
    return daemon.listenSockets.listeners.size() == 1 && daemon.handoverState.leases.size() == 1 ? 0 : 62;
  });
  const std::string successorLog = successor->log();
  EXPECT_EQ(successor->wait(0), kTakenBase + 2) << successorLog;
  EXPECT_NE(successorLog.find("talvenrik-host: took 2 sessions from process " + std::to_string(predecessorPid) +
                              " in "),
            std::string::npos)
      << successorLog;
  const pid_t successorPid = successor->pid();
  EXPECT_EQ(predecessor.process->wait(15000), 0);
  const std::string& log = predecessor.process->log();
  EXPECT_NE(log.find("talvenrik-host: handover requested by process " + std::to_string(successorPid) + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("talvenrik-host: handed 2 sessions to process " + std::to_string(successorPid) +
                     "; panes were held "),
            std::string::npos)
      << log;
  // The successor ended its sessions when it stopped: their programs too.
  EXPECT_TRUE(allProgramsEnded(notedProgramPids(home), 5000));
}

// ---- A predecessor that does one thing wrong ----

enum class PredecessorFault : uint8_t {
  FlippedPaneBlob,
  TruncatedPaneBlob,
  NewerPaneBlob,
  FlippedTableBlob,
  TruncatedTableBlob,
  LeaseLockedElsewhere,
  // Killed (SIGKILL) at a point of the conversation.
  KilledBeforeOffer,
  KilledAfterFirstPane,
  KilledAfterVerdict,
};

// A predecessor killed at `fault`'s point, when that is the point reached.
void killedAt(PredecessorFault fault, PredecessorFault point) {
  if (fault == point) ::kill(::getpid(), SIGKILL);
}

void redigestPaneBlob(std::vector<uint8_t>& blob) {
  const XXH128_hash_t digest = XXH3_128bits(blob.data(), blob.size() - 16);
  std::memcpy(blob.data() + blob.size() - 16, &digest.low64, 8);
  std::memcpy(blob.data() + blob.size() - 8, &digest.high64, 8);
}

bool sendConversationMessage(int connection, const HandoverMessage& message, const int* fds, int count) {
  const std::vector<uint8_t> bytes = encodeHandoverMessage(message);
  return sendMessageBefore(connection, bytes.data(), bytes.size(), fds, count, conversationDeadline());
}

// The predecessor's side of the conversation written out with the real
// encoders and routines, with the fault applied to what it sends. Its exit
// status is the refusal code it received (60 for any other verdict), or 70
// when one of its programs no longer runs afterwards.
int runFaultyPredecessor(const std::string& home, PredecessorFault fault, int readyFd) {
  std::unique_ptr<Daemon> daemon = handover_processes::setUpHost(home, kPredecessorSocketName);
  if (!daemon || !handover_processes::startSessions(*daemon, 2, notedCatProgram(home))) return 90;
  daemon->workspaceRecordUpkeep();
  daemon->attachmentBook.attachmentTable.hostIdentity = {daemon->hostFacts.instanceNonce, daemon->hostFacts.instanceId};
  daemon->handoverState.handoverActive = true;
  for (const auto& session : daemon->sessionTable.sessions) {
    (void)daemon->readPty(*session, 65536);
    daemon->publishSessionState(*session, 4);
  }
  HandoverOfferResult offer = encodeHandoverOffer(*daemon, monotonicMicroseconds());
  if (!offer.ok) return 150 + offer.code;
  std::vector<uint8_t> tables(offer.data.get(), offer.data.get() + offer.size);
  std::vector<std::vector<uint8_t>> blobs;
  for (const auto& session : daemon->sessionTable.sessions) {
    PaneBlob blob = encodeHandoverPane(*session, kHandoverLimits);
    if (!blob.ok) return 92;
    blobs.push_back(std::move(blob.bytes));
  }
  std::vector<uint8_t>& last = blobs.back();
  switch (fault) {
    case PredecessorFault::FlippedPaneBlob: last[last.size() / 2] ^= 0x40; break;
    case PredecessorFault::TruncatedPaneBlob: last.pop_back(); break;
    case PredecessorFault::NewerPaneBlob:
      last[0] = 31;
      last[1] = 0;
      redigestPaneBlob(last);
      break;
    case PredecessorFault::FlippedTableBlob: tables[tables.size() / 2] ^= 0x40; break;
    case PredecessorFault::TruncatedTableBlob: tables.pop_back(); break;
    case PredecessorFault::LeaseLockedElsewhere:
    case PredecessorFault::KilledBeforeOffer:
    case PredecessorFault::KilledAfterFirstPane:
    case PredecessorFault::KilledAfterVerdict: break;
  }
  (void)!::write(readyFd, "R", 1);
  ::close(readyFd);

  pollfd waiting{daemon->listenSockets.listenSocket.get(), POLLIN, 0};
  if (::poll(&waiting, 1, 20000) != 1) return 93;
  UniqueFd connection(::accept4(daemon->listenSockets.listenSocket.get(), nullptr, nullptr, SOCK_CLOEXEC));
  uint8_t prefix[16];
  if (!connection.valid() || ::recv(connection.get(), prefix, sizeof prefix, MSG_WAITALL) != sizeof prefix) return 94;
  ReceivedFds requestFds;
  const HandoverMessage request = receiveHandoverMessage(connection.get(), 64, 1, conversationDeadline(), &requestFds);
  if (!request.valid || request.kind != HandoverMessageKind::Request) return 95;
  const int32_t successor = handover_processes::peerPid(connection.get());
  killedAt(fault, PredecessorFault::KilledBeforeOffer);

  // The lease, locked by this process, or by a third one that holds it
  // until this one ends.
  const std::string leasePath = home + "/lease";
  UniqueFd lease(::open(leasePath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!lease.valid() || ::unlink(leasePath.c_str()) != 0) return 96;
  struct flock whole{};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  std::unique_ptr<Child> third;
  if (fault == PredecessorFault::LeaseLockedElsewhere) {
    int locked[2];
    if (::pipe2(locked, O_CLOEXEC) != 0) return 97;
    third = std::make_unique<Child>([&] {
      if (::fcntl(lease.get(), F_SETLK, &whole) != 0) return 1;
      (void)!::write(locked[1], "L", 1);
      ::pause();
      return 0;
    });
    ::close(locked[1]);
    UniqueFd lockedEnd(locked[0]);
    char byte = 0;
    if (::read(lockedEnd.get(), &byte, 1) != 1) return 97;
  } else if (::fcntl(lease.get(), F_SETLK, &whole) != 0) {
    return 97;
  }
  if (!writeLeaseRecord(lease.get(), 1, ::getpid(), successor, request.identityLow, request.identityHigh).ok) {
    return 98;
  }

  HandoverMessage message;
  message.kind = HandoverMessageKind::Offer;
  message.version = 30;
  message.identityLow = daemon->hostFacts.instanceNonce;
  message.identityHigh = daemon->hostFacts.instanceId;
  message.paneCount = static_cast<uint16_t>(blobs.size());
  message.tableBlobSize = static_cast<uint32_t>(tables.size());
  message.listeningSockets = 1;
  const int leaseFd = lease.get();
  bool sent = sendConversationMessage(connection.get(), message, &leaseFd, 1);
  for (size_t i = 0; sent && i < blobs.size(); ++i) {
    Session& session = *daemon->sessionTable.sessions[i];
    const int master = session.paneProcess->masterFd();
    HandoverMessage pane;
    pane.kind = HandoverMessageKind::PaneTransfer;
    pane.version = static_cast<uint16_t>(i);
    pane.identityLow = session.paneState->paneIdentity.low;
    pane.identityHigh = session.paneState->paneIdentity.high;
    pane.paneBlobSize = static_cast<uint32_t>(blobs[i].size());
    pane.leaderPid = static_cast<uint32_t>(::tcgetsid(master));
    pane.parentPid = static_cast<uint32_t>(::getpid());
    sent = sendConversationMessage(connection.get(), pane, &master, 1) &&
           sendMessageBefore(connection.get(), blobs[i].data(), blobs[i].size(), nullptr, 0, conversationDeadline());
    if (i == 0) killedAt(fault, PredecessorFault::KilledAfterFirstPane);
  }
  sent = sent && sendMessageBefore(connection.get(), tables.data(), tables.size(), nullptr, 0, conversationDeadline());
  // A successor that refuses early (at the lease) may close before the
  // rest arrives; its refusal is read all the same.
  const HandoverMessage verdict = receiveHandoverMessage(connection.get(), 64, 0, conversationDeadline());
  killedAt(fault, PredecessorFault::KilledAfterVerdict);
  const bool refused = verdict.valid && verdict.kind == HandoverMessageKind::Refused;
  if (!sent && !refused) return 99;
  const int code = refused ? verdict.refusal : 60;
  // The successor dropped what it was sent; the programs are this host's.
  for (const auto& session : daemon->sessionTable.sessions) {
    if (!session->paneProcess->isChildRunning()) return 70;
    const char ping[] = "ping\n";
    if (::write(session->paneProcess->masterFd(), ping, 5) != 5) return 71;
  }
  daemon->tearDown();
  return code;
}

// A predecessor that does `fault`, ready for a request on `home`, and a
// real successor asking it; `check` looks at both once the successor runs.
void converseWithFaultyPredecessor(const std::string& home, PredecessorFault fault,
                                   const std::function<void(Child&, Child&)>& check) {
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  Child predecessor([&] { return runFaultyPredecessor(home, fault, ready[1]); });
  ::close(ready[1]);
  UniqueFd readEnd(ready[0]);
  ASSERT_TRUE(handover_processes::awaitReady(readEnd)) << predecessor.wait(5000) << " " << predecessor.log();
  Child successor([&] { return handover_processes::runSuccessor(home); });
  check(predecessor, successor);
}

TEST(HandoverConversation, ASuccessorRefusesWhatItCannotTake) {
  struct Case {
    const char* name;
    PredecessorFault fault;
    HandoverRefusal code;
  };
  const Case cases[] = {
      {"a flipped pane blob", PredecessorFault::FlippedPaneBlob, HandoverRefusal::Malformed},
      {"a truncated pane blob", PredecessorFault::TruncatedPaneBlob, HandoverRefusal::Malformed},
      {"a pane blob of a newer version", PredecessorFault::NewerPaneBlob, HandoverRefusal::NewerBody},
      {"a flipped table blob", PredecessorFault::FlippedTableBlob, HandoverRefusal::Malformed},
      {"a truncated table blob", PredecessorFault::TruncatedTableBlob, HandoverRefusal::Malformed},
      {"a lease another process locks", PredecessorFault::LeaseLockedElsewhere, HandoverRefusal::NotTheSuccessor},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory scratch;
    const std::string home = scratch.path();
    converseWithFaultyPredecessor(home, c.fault, [&](Child& predecessor, Child& successor) {
      const auto code = static_cast<int>(c.code);
      EXPECT_EQ(successor.wait(30000), code) << successor.log();
      EXPECT_NE(successor.log().find("talvenrik-host: refused the handover from process " +
                                     std::to_string(predecessor.pid()) + " (" +
                                     handoverRefusalText(static_cast<uint8_t>(code)) + "); it keeps serving"),
                std::string::npos)
          << successor.log();
      EXPECT_EQ(predecessor.wait(30000), code) << predecessor.log();
      // The predecessor's tear-down ended its programs: they were its own.
      EXPECT_TRUE(allProgramsEnded(notedProgramPids(home), 5000));
    });
  }
}

// The older host killed in the middle of its handover: the newer one says
// that it ended and which of its sessions were lost (those whose panes
// came, by session and program, and how many never came), and that their
// terminals close with it; never that it kept its sessions or serves on.
// And so it is: every program ends once the newer host has let go.
TEST(HandoverConversation, APredecessorKilledMidwayIsSaidToHaveEnded) {
  struct Case {
    const char* name;
    PredecessorFault fault;
    HandoverRefusal code;
    std::vector<std::string> said;  // after "talvenrik-host: process N ended "
  };
  const std::string closing = "; their terminals close with it, which hangs up the programs in them\n";
  const std::string none =
      ", before this host took its sessions; none of its 2 sessions could be taken: session 1 (running ";
  const Case cases[] = {
      {"before its offer",
       PredecessorFault::KilledBeforeOffer,
       HandoverRefusal::NotTheSuccessor,
       {"before it made a handover offer: the terminals of its sessions close with it, which hangs up the programs in "
        "them\n"}},
      {"after its first pane",
       PredecessorFault::KilledAfterFirstPane,
       HandoverRefusal::Malformed,
       {"after its offer" + none, ") and 1 pane that never came" + closing}},
      {"once it heard the newer host accept",
       PredecessorFault::KilledAfterVerdict,
       HandoverRefusal::Malformed,
       {"after this host accepted the handover" + none, ") and session 2 (running ", closing}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory scratch;
    const std::string home = scratch.path();
    converseWithFaultyPredecessor(home, c.fault, [&](Child& predecessor, Child& successor) {
      EXPECT_EQ(successor.wait(30000), static_cast<int>(c.code)) << successor.log();
      EXPECT_EQ(predecessor.wait(30000), -2) << predecessor.log();
      const std::string log = successor.log();
      const std::string ended = "talvenrik-host: process " + std::to_string(predecessor.pid()) + " ended ";
      const std::size_t start = log.find(ended);
      ASSERT_NE(start, std::string::npos) << log;
      // The pieces in order on that one line, a program's name between them.
      std::size_t at = start + ended.size();
      for (const std::string& piece : c.said) {
        at = log.find(piece, at);
        ASSERT_NE(at, std::string::npos) << piece << "\n" << log;
        at += piece.size();
      }
      EXPECT_EQ(log.find('\n', start), at - 1) << log;
      for (const char* unsaid : {"keeps serving", "kept its sessions", "made no handover offer"}) {
        EXPECT_EQ(log.find(unsaid), std::string::npos) << unsaid << "\n" << log;
      }
      EXPECT_TRUE(allProgramsEnded(notedProgramPids(home), 20000));
    });
  }
}

// ---- A successor that does one thing wrong ----

// A listening socket at the name a successor of this program listens at.
UniqueFd successorNamedListener(const std::string& home) {
  const std::string path = home + "/" + hostSocketName(handover_processes::selfExecutable());
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 4) != 0) {
    return {};
  }
  return listener;
}

// A successor that takes the offer, the panes and the tables, then refuses
// them as malformed, leaving `note` for the predecessor first when it is
// not empty. Its exit status: 0 when all of it came.
int runRefusingSuccessor(const std::string& home, const std::string& note = {}) {
  UniqueFd listener = successorNamedListener(home);
  UniqueFd connection = connectUnixSocket(home + "/" + kPredecessorSocketName);
  if (!listener.valid() || !connection.valid()) return 80;
  const U128 identity{0x5151, 0x1515};
  if (!handover_processes::sendHandoverRequest(connection.get(), listener.get(), 30, identity)) return 81;
  ReceivedFds received;
  const HandoverMessage offer = receiveHandoverMessage(connection.get(), 4096, 1, conversationDeadline(), &received);
  if (!offer.valid || offer.kind != HandoverMessageKind::Offer) return 82;
  for (uint16_t i = 0; i < offer.paneCount; ++i) {
    ReceivedFds master;
    const HandoverMessage pane = receiveHandoverMessage(connection.get(), 64, 1, conversationDeadline(), &master);
    if (!pane.valid || pane.kind != HandoverMessageKind::PaneTransfer) return 83;
    if (!receiveHandoverBytes(connection.get(), pane.paneBlobSize, conversationDeadline())) return 84;
  }
  if (!receiveHandoverBytes(connection.get(), offer.tableBlobSize, conversationDeadline())) return 85;
  if (!note.empty() && !writeRefusalNote(home, identity, note)) return 88;
  HandoverMessage refusal;
  refusal.kind = HandoverMessageKind::Refused;
  refusal.refusal = static_cast<uint8_t>(HandoverRefusal::Malformed);
  if (!sendHandoverMessage(connection.get(), refusal, conversationDeadline())) return 86;
  // The predecessor closes the connection once it has abandoned.
  char byte = 0;
  return ::recv(connection.get(), &byte, 1, 0) == 0 ? 0 : 87;
}

// Runs the refusing successor until one got as far as refusing (status 0),
// asking again while the panes settle until the deadline: its status and
// pid.
std::pair<int, pid_t> abandonWithRetries(const std::string& home, const std::string& note = {}) {
  const auto until = std::chrono::steady_clock::now() + kWaitDeadline;
  for (;;) {
    Child refusing([&] { return runRefusingSuccessor(home, note); });
    const int status = refusing.wait(30000);
    if (status == 0 || std::chrono::steady_clock::now() >= until) return {status, refusing.pid()};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

TEST(HandoverConversation, AnAbandonedHandoverLeavesThePredecessorServing) {
  ScratchDirectory scratch;
  const std::string home = scratch.path();
  ServingPredecessor predecessor(home);
  const auto [status, refusingPid] = abandonWithRetries(home);
  ASSERT_EQ(status, 0) << predecessor.process->log();
  EXPECT_TRUE(predecessor.process->logged("talvenrik-host: handover to process " + std::to_string(refusingPid) +
                                          " abandoned (malformed) after "))
      << predecessor.process->log();
  EXPECT_NE(predecessor.process->log().find("; this host keeps serving"), std::string::npos);

  // Still serving everything: a real successor takes both sessions.
  std::unique_ptr<Child> successor = takeOverWithRetries(home);
  EXPECT_EQ(successor->wait(0), kTakenBase + 2) << successor->log();
  EXPECT_EQ(predecessor.process->wait(15000), 0) << predecessor.process->log();
}

// What the successor found wrong reaches the predecessor's log from the note
// it left: the record and the rule, the pane as a person finds it where the
// refusal names the place of one among those sent, its text escaped; the
// note is gone afterwards.
TEST(HandoverConversation, TheSuccessorsCauseIsNamedInThePredecessorsLog) {
  ScratchDirectory scratch;
  const std::string home = scratch.path();
  ServingPredecessor predecessor(home);
  struct Case {
    const char* name;
    SuccessorRefusalCause cause;
    std::string logged;  // after "handover to process N: "
  };
  const Case cases[] = {
      {"the host tables",
       {"the host tables' record (HBTW: workspace 2: its windows, tabs, layouts or panes; status 1, malformed)", {}},
       "refused by the newer host: it breaks the host tables' record (HBTW: workspace 2: its windows, tabs, layouts "
       "or panes; status 1, malformed)\n"},
      {"the second pane sent", {"the record of pane 2 of the 2 sent (status 1, malformed)", 1}, ""},
      {"a cause with a control character",
       {"a \x1b[31mred\x1b[0m rule", {}},
       "refused by the newer host: it breaks a \\x1b[31mred\\x1b[0m rule\n"},
      {"a place past the panes sent", {"the record of pane 9", 8}, "refused by the newer host: it breaks the record of pane 9\n"},
  };
  for (const Case& c : cases) {
    // Each refusing successor listens at the name the one before it left.
    ::unlink((home + "/" + hostSocketName(handover_processes::selfExecutable())).c_str());
    const auto [status, refusingPid] = abandonWithRetries(home, refusalNoteText(c.cause));
    ASSERT_EQ(status, 0) << c.name << predecessor.process->log();
    const std::string asked = "talvenrik-host: handover to process " + std::to_string(refusingPid) + ": ";
    EXPECT_TRUE(predecessor.process->logged(asked + c.logged)) << c.name << predecessor.process->log();
    EXPECT_TRUE(predecessor.process->logged("talvenrik-host: handover to process " + std::to_string(refusingPid) +
                                            " abandoned (malformed) after "))
        << c.name << predecessor.process->log();
    EXPECT_EQ(takeRefusalNote(home, U128{0x5151, 0x1515}), "") << c.name;
  }
  // The pane as busyPaneText names it: its session and its program.
  const std::string log = predecessor.process->log();
  const std::size_t at = log.find(" refused by the newer host: it breaks the record of pane 2 of the 2 sent (status 1, malformed)\n");
  ASSERT_NE(at, std::string::npos) << log;
  const std::string line = log.substr(log.rfind('\n', at) + 1, at - log.rfind('\n', at) - 1);
  EXPECT_NE(line.find("(session "), std::string::npos) << line;
  EXPECT_NE(line.find(", running "), std::string::npos) << line;
}

TEST(HandoverConversation, AnAbandonedHandoverGivesThePanesBackToThePredecessor) {
  ScratchDirectory scratch;
  const std::string home = scratch.path();
  ServingPredecessor predecessor(home);
  ASSERT_EQ(abandonWithRetries(home).first, 0) << predecessor.process->log();
  ASSERT_TRUE(predecessor.process->logged("abandoned (malformed)")) << predecessor.process->log();
  // Its pane processes close as its own again: stopping it ends them.
  const std::vector<pid_t> pids = notedProgramPids(home);
  ASSERT_EQ(pids.size(), 2u);
  predecessor.process->stop();
  EXPECT_EQ(predecessor.process->wait(15000), 0);
  EXPECT_TRUE(allProgramsEnded(pids, 5000));
}

// Memory for the first pane blob is refused, as on a host that is short of
// it; every later request finds it.
bool refuseFirstBlob(std::vector<uint8_t>& bytes, uint64_t size) {
  static bool refused = false;
  if (!refused) {
    refused = true;
    return false;
  }
  return reserveHandoverBytes(bytes, size);
}

TEST(HandoverConversation, ABlobWithoutMemoryIsRefusedAndTheHostServesOn) {
  ScratchDirectory scratch;
  const std::string home = scratch.path();
  ServingPredecessor predecessor(home, [](Daemon& daemon) { daemon.handoverState.reservePaneBlob = refuseFirstBlob; });
  std::unique_ptr<Child> refused = takeOverWithRetries(home);
  EXPECT_EQ(refused->wait(0), static_cast<int>(HandoverRefusal::Malformed)) << refused->log();
  const std::string asked = "talvenrik-host: handover to process " + std::to_string(refused->pid());
  EXPECT_TRUE(predecessor.process->logged(asked + ": pane 1 refused by its record (status 4, memory refused;"))
      << predecessor.process->log();
  EXPECT_TRUE(predecessor.process->logged(asked + " refused (malformed); this host keeps serving"))
      << predecessor.process->log();
  const std::vector<pid_t> pids = notedProgramPids(home);
  ASSERT_EQ(pids.size(), 2u);
  for (const pid_t pid : pids) EXPECT_EQ(::kill(pid, 0), 0) << pid;

  // Still serving everything: the next request takes both sessions.
  std::unique_ptr<Child> successor = takeOverWithRetries(home);
  EXPECT_EQ(successor->wait(0), kTakenBase + 2) << successor->log();
  EXPECT_EQ(predecessor.process->wait(15000), 0) << predecessor.process->log();
}

TEST(HandoverConversation, ARequesterOfAnotherUserIsNotTheSuccessor) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to ask as another user";
  ScratchDirectory scratch;
  const std::string home = scratch.path();
  ServingPredecessor predecessor(home);
  // Same program and socket name, but connected as the user nobody: the
  // connection's peer credentials name that user while the file system
  // still lets it reach the private control directory. A host closes a
  // connection of another user before it reads a byte of it, so the
  // request gets no answer at all, let alone an offer.
  Child stranger([&] {
    UniqueFd listener = successorNamedListener(home);
    if (!listener.valid()) return 80;
    if (::setresuid(0, 65534, 0) != 0) return 81;
    (void)::setfsuid(0);
    UniqueFd connection = connectUnixSocket(home + "/" + kPredecessorSocketName);
    if (!connection.valid()) return 82;
    (void)handover_processes::sendHandoverRequest(connection.get(), listener.get(), 30, U128{7, 7});
    uint8_t answer[64] = {};
    const ssize_t got = ::recv(connection.get(), answer, sizeof answer, 0);
    return got <= 0 ? 0 : 83;
  });
  EXPECT_EQ(stranger.wait(20000), 0);
  EXPECT_EQ(predecessor.process->log().find("handover requested"), std::string::npos);
  // Nothing changed: a successor of this user takes both sessions.
  std::unique_ptr<Child> successor = takeOverWithRetries(home);
  EXPECT_EQ(successor->wait(0), kTakenBase + 2) << successor->log();
  EXPECT_EQ(predecessor.process->wait(15000), 0) << predecessor.process->log();
}

}  // namespace
}  // namespace talvenrik
