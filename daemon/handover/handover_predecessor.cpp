// The running host's half of a handover: check who asks, bring every pane
// to rest, encode the host and its panes, pass the terminal masters, the
// lease and (once accepted) the listening sockets, and stop only once the
// successor has shown that it took them. Every other ending leaves this
// host serving with its programs where they were.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "core/control_paths.h"
#include "core/host_helpers.h"
#include "core/memory_advice.h"
#include "core/text_helpers.h"
#include "daemon/daemon.h"
#include "daemon/control/busy_pane_note.h"
#include "daemon/handover/handover_offer.h"
#include "daemon/handover/handover_panes.h"
#include "daemon/handover/handover_predecessor.h"
#include "daemon/handover/handover_sides.h"
#include "daemon/handover/handover_successor.h"
#include "daemon/handover/pane_holds.h"
#include "handover/conversation/handover_messages.h"
#include "handover/conversation/handover_routines.h"
#include "handover/conversation/peer_identity.h"
#include "handover/terminal/terminal_record.h"
#include "pty/process_inspection.h"
#include "protocol/greeting/welcome.h"
#include "quic/quic_connection.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {

namespace {

constexpr int64_t kHandoverConversationNs = 10'000'000'000;
constexpr int64_t kClientDrainNs = 500'000'000;
constexpr int64_t kNsPerMs = 1'000'000;
constexpr uint16_t kPredecessorRecordVersion = 30;
constexpr std::size_t kMostHandedPanes = 256;
constexpr uint64_t kHandoverByteBudget = 0x20000000;
constexpr uint64_t kPaneBlobBudget = 0x0e000000;
constexpr uint32_t kLargestVerdict = 64;
constexpr uint64_t kLargestOffer = 4096;
constexpr std::size_t kLongestPath = 4095;
constexpr int kLeaseNameAttempts = 8;
// The reason a publication records when it only brings a pane up to date:
// that of a settled frame.
constexpr uint8_t kUpToDateReason = 1;
// The send buffer asked for while the panes go over; the kernel caps it at
// its own maximum (net.core.wmem_max).
constexpr int kTransferSendBuffer = 8 * 1024 * 1024;

constexpr std::string_view kHandingOver = "This host is handing its sessions to a newer host.";
constexpr std::string_view kQuicReleaseRefused = "QUIC socket release requires a listener with no connections";

int64_t nowNs() { return static_cast<int64_t>(monotonicNanoseconds()); }

bool plainAbsolutePath(std::string_view path) {
  return !path.empty() && path[0] == '/' && path.size() <= kLongestPath && path.find('\0') == std::string_view::npos;
}

bool sameFileIdentity(const struct stat& a, const struct stat& b) {
  return S_ISREG(a.st_mode) && S_ISREG(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// What the requester checks leave for the rest of the handover.
struct CheckedRequester {
  int32_t pid = 0;
  uint8_t refusal = 0;  // 0 when every check passed
};

// Who asks must be this user's process running the very file now installed
// at this host's program path, offering a socket listening at that file's
// name in this host's control directory, and still be the process it was.
CheckedRequester checkRequester(const Daemon& daemon, int connection, const HandoverIntake& request) {
  const auto refuse = [](HandoverRefusal code) { return CheckedRequester{0, static_cast<uint8_t>(code)}; };
  if (!isSameUserUnixSocket(connection) || daemon.hostFacts.executablePath.empty())
    return refuse(HandoverRefusal::NotTheSuccessor);
  const std::string programPath = stripDeletedSuffix(daemon.hostFacts.executablePath);
  if (!plainAbsolutePath(programPath)) return refuse(HandoverRefusal::NotTheSuccessor);
  const std::size_t slash = daemon.listenSockets.socketPath.rfind('/');
  const std::string directory =
      slash == std::string::npos ? std::string() : daemon.listenSockets.socketPath.substr(0, slash);
  if (!plainAbsolutePath(directory)) return refuse(HandoverRefusal::NotTheSuccessor);
  if (request.version < kPredecessorRecordVersion) return refuse(HandoverRefusal::NewerBody);
  if (request.successorIdentity.isZero()) return refuse(HandoverRefusal::Malformed);

  const std::optional<PeerProcess> peer = readPeerCredentials(connection);
  if (!peer) return refuse(HandoverRefusal::NotTheSuccessor);
  const UniqueFd program(::open(programPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat programStatus {};
  if (!program.valid() || ::fstat(program.get(), &programStatus) != 0) return refuse(HandoverRefusal::NotTheSuccessor);
  struct stat peerStatus {};
  if (::fstat(peer->executable.get(), &peerStatus) != 0 || !sameFileIdentity(programStatus, peerStatus)) {
    return refuse(HandoverRefusal::NotTheSuccessor);
  }
  const std::string name = hostSocketName("/dev/fd/" + std::to_string(peer->executable.get()));
  if (name.empty() || !isListeningSocketAt(request.descriptor.get(), directory + "/" + name)) {
    return refuse(HandoverRefusal::NotTheSuccessor);
  }
  if (!isSameUserUnixSocket(connection)) return refuse(HandoverRefusal::NotTheSuccessor);
  const ProcStat started = readProcStat(peer->pid);
  if (!started.ok || started.startTime != peer->startTime) return refuse(HandoverRefusal::NotTheSuccessor);
  // Nothing was renamed over either file while it was looked at.
  struct stat programAgain {};
  if (::stat(programPath.c_str(), &programAgain) != 0 || !isSameRegularFile(programAgain, programStatus)) {
    return refuse(HandoverRefusal::NotTheSuccessor);
  }
  struct stat peerAgain {};
  if (::stat(peer->executablePath.c_str(), &peerAgain) != 0 || !isSameRegularFile(peerAgain, peerStatus)) {
    return refuse(HandoverRefusal::NotTheSuccessor);
  }
  pollfd ended{peer->processHandle.get(), POLLIN, 0};
  if (::poll(&ended, 1, 0) != 0) return refuse(HandoverRefusal::NotTheSuccessor);
  return CheckedRequester{peer->pid, 0};
}

// A session start, a request or client work half done, or a pane without
// its terminal, process or published record: nothing that can travel now.
bool daemonBusyForHandover(const Daemon& daemon) {
  if (daemon.handoverState.handoverActive || daemon.handoverBlocked()) return true;
  return std::any_of(daemon.sessionTable.sessions.begin(), daemon.sessionTable.sessions.end(),
                     [](const std::unique_ptr<Session>& session) {
                       return !session->terminal || !session->paneProcess || !session->paneState || session->exited;
                     });
}

void beginQuiesce(Daemon& daemon) {
  const uint64_t start = monotonicMicroseconds();
  daemon.handoverState.handoverDrains.clear();
  for (const std::unique_ptr<Session>& session : daemon.sessionTable.sessions) {
    HandoverDrain drain;
    drain.sessionId = session->id;
    drain.interval = kHandoverDrainIntervalMicros;
    drain.limit = kHandoverDrainLimitMicros;
    drain.expected = kHandoverDrainExpectedBytes;
    drain.start = start;
    drain.last = start;
    daemon.handoverState.handoverDrains.push_back(drain);
    session->frameDue = 1;
  }
  daemon.handoverState.handoverAbandoned = false;
  daemon.handoverState.handoverActive = true;
  // A pane nobody watches has no current published state, and building it
  // (its capture and the index of its history) is the host's own work, tens
  // of milliseconds for a full pane on a slow machine: done inside a pane's
  // drain it used up the windows meant for the program's output, and a host
  // full of quiet panes was refused. Build it before the first drain step.
  // Indexing reads the newest lines of each history, decoding held blocks:
  // one pane's decode buffers pass to the next, so a full host does not
  // gain four blocks of cells a pane for a handover it may refuse.
  DecodeBufferShelf shelf;
  for (const std::unique_ptr<Session>& session : daemon.sessionTable.sessions) {
    if (session->paneState && session->paneState->current != 1) {
      Scrollback* history = session->terminal ? session->terminal->scrollback.get() : nullptr;
      if (history != nullptr) history->borrowDecodeBuffers(shelf);
      daemon.publishSessionState(*session, kUpToDateReason);
      if (history != nullptr && session->terminal && history == session->terminal->scrollback.get()) {
        history->releaseDecodeSlots(&shelf);
      }
    }
  }
}

struct EncodedPane {
  U128 identity;
  PaneBlobDraft blob;
  int master = -1;
  int32_t leader = 0;
  int32_t leaderParent = 0;
};

// The session leader behind each pane's terminal, which the successor finds
// again behind the master it receives.
bool findSessionLeaders(Daemon& daemon, std::vector<EncodedPane>& panes) {
  for (std::size_t i = 0; i < panes.size(); ++i) {
    const int master = daemon.sessionTable.sessions[i]->paneProcess->masterFd();
    if (master < 0) return false;
    const pid_t leader = ::tcgetsid(master);
    if (leader < 2) return false;
    const ProcStat status = readProcStat(leader);
    if (!status.ok || status.pgrp != leader || status.ppid < 1) return false;
    panes[i].master = master;
    panes[i].leader = leader;
    panes[i].leaderParent = status.ppid;
  }
  return true;
}

LeaseFailure leaseFailed(const char* step, int error) { return {step, error}; }

// A fresh lease file under the private control directory, unlinked at once,
// write-locked and written in state 0 (created), then 1 (offered to the
// requester).
LeaseFailure makeLease(HostLease& lease, const std::string& directory, int32_t requester, U128 successor) {
  const UniqueFd folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat status {};
  if (!folder.valid() || ::fstat(folder.get(), &status) != 0) {
    return leaseFailed("the directory could not be opened", errno);
  }
  if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & 07777) != 0700) {
    return leaseFailed("the directory is not this user's alone (mode 0700)", 0);
  }
  UniqueFd file;
  for (int attempt = 0; attempt < kLeaseNameAttempts && !file.valid(); ++attempt) {
    uint8_t random[16];
    if (!fillRandom(random, sizeof random)) return leaseFailed("no random name could be drawn for it", errno);
    static constexpr char kHex[] = "0123456789abcdef";
    char name[33];
    for (std::size_t i = 0; i < sizeof random; ++i) {
      name[2 * i] = kHex[random[i] >> 4];
      name[2 * i + 1] = kHex[random[i] & 0xF];
    }
    name[32] = '\0';
    file = UniqueFd(::openat(folder.get(), name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid() && errno != EEXIST) return leaseFailed("its file could not be created", errno);
    if (file.valid() && ::unlinkat(folder.get(), name, 0) != 0) {
      return leaseFailed("its file could not be unlinked", errno);
    }
  }
  if (!file.valid()) return leaseFailed("no free name was found for its file", EEXIST);
  if (::fchmod(file.get(), 0600) != 0) return leaseFailed("its file could not be made private", errno);
  if (!isPrivateLeaseFile(file.get(), 0)) return leaseFailed("its file is not private", 0);
  bool unlocked = false;
  if (!setWholeLeaseLock(file.get(), F_WRLCK, unlocked)) return leaseFailed("its file could not be locked", errno);
  const int32_t self = static_cast<int32_t>(::getpid());
  lease.descriptor = std::move(file);
  lease.unlocked = unlocked;
  lease.owner = self;
  lease.locked = true;
  lease.claimant = false;
  lease.holder = self;
  if (!writeLeaseRecord(lease.descriptor.get(), static_cast<uint32_t>(LeaseState::Created), self, 0, 0, 0).ok) {
    return leaseFailed("its record could not be written", errno);
  }
  // Offered: the record names the requester and its identity.
  if (requester <= 0 || requester == self || successor.isZero()) return leaseFailed("the requester has no identity", 0);
  if (!isPrivateLeaseFile(lease.descriptor.get(), kLeaseRecordSize)) return leaseFailed("its file changed", 0);
  const LeaseRecord created = readLeaseRecord(lease.descriptor.get());
  if (!created.ok || created.holder != self || created.state != static_cast<uint32_t>(LeaseState::Created)) {
    return leaseFailed("its record did not read back as written", 0);
  }
  if (!writeLeaseRecord(lease.descriptor.get(), static_cast<uint32_t>(LeaseState::Offered), self, requester,
                        successor.low, successor.high)
           .ok) {
    return leaseFailed("its record could not be written", errno);
  }
  lease.other = requester;
  lease.word1 = successor.low;
  lease.word2 = successor.high;
  return {};
}

// The lease is still ours and as offered.
bool leaseAsOffered(const HostLease& lease) {
  if (lease.owner != static_cast<int32_t>(::getpid()) || !lease.locked ||
      !isPrivateLeaseFile(lease.descriptor.get(), kLeaseRecordSize)) {
    return false;
  }
  const LeaseRecord record = readLeaseRecord(lease.descriptor.get());
  return record.ok && record.state == static_cast<uint32_t>(LeaseState::Offered) && record.holder == lease.holder &&
         record.other == lease.other && record.word1 == lease.word1 && record.word2 == lease.word2;
}

// The record as this handover wrote it, moved on to state 2 by the successor.
bool leaseReadClaimed(const HostLease& lease) {
  const LeaseRecord record = readLeaseRecord(lease.descriptor.get());
  return record.ok && record.state == static_cast<uint32_t>(LeaseState::Claimed) && record.holder == lease.holder &&
         record.other == lease.other && record.word1 == lease.word1 && record.word2 == lease.word2;
}

// Whether the successor's process holds the lease's write lock.
bool leaseLockedBy(const HostLease& lease, int32_t pid) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  if (::fcntl(lease.descriptor.get(), F_GETLK, &probe) != 0) return false;
  return probe.l_type == F_WRLCK && probe.l_pid == pid;
}

void restOneMillisecond() { (void)::poll(nullptr, 0, 1); }

// Why a pane kept this host from handing its sessions over: the session
// (the pane id a client names), the rule that refused it and its figures.
void logPaneRefusal(const HandoverPredecessorContext& context, uint32_t sessionId, std::string_view rule,
                    const std::string& figures) {
  const std::string pane = sessionId == 0 ? std::string() : "pane " + std::to_string(sessionId) + " ";
  std::fprintf(stderr, "talvenrik-host: handover to process %d: %srefused by %.*s (%s)\n", context.requesterPid,
               pane.c_str(), static_cast<int>(rule.size()), rule.data(), figures.c_str());
}

std::string mebibytes(uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// The first pane the byte budgets refuse, sized from every pane's history
// before anything is encoded; session 0 when they may all fit.
struct PaneFit {
  uint32_t sessionId = 0;
  std::string_view rule;
  std::string figures;
};

PaneFit sizeUpPanes(const Daemon& daemon, uint64_t offerBytes) {
  std::vector<uint64_t> floors;
  floors.reserve(daemon.sessionTable.sessions.size());
  uint64_t total = offerBytes;
  for (const std::unique_ptr<Session>& session : daemon.sessionTable.sessions) {
    floors.push_back(handoverPaneFloor(*session));
    total += floors.back();
  }
  uint64_t used = offerBytes;
  for (std::size_t i = 0; i < floors.size(); ++i) {
    const uint32_t id = daemon.sessionTable.sessions[i]->id;
    if (floors[i] > kPaneBlobBudget) {
      return {id, "the pane byte budget",
              "at least " + std::to_string(floors[i]) + " bytes, at most " + std::to_string(kPaneBlobBudget) + " (" +
                  mebibytes(kPaneBlobBudget) + ") a pane"};
    }
    used += floors[i];
    if (used > kHandoverByteBudget) {
      return {id, "the handover byte budget",
              "at least " + std::to_string(total) + " bytes for all " + std::to_string(floors.size()) + " panes, " +
                  std::to_string(used) + " up to this one, pane " + std::to_string(i + 1) + " of them; at most " +
                  std::to_string(kHandoverByteBudget) + " (" + mebibytes(kHandoverByteBudget) + ") in all"};
    }
  }
  return {};
}

// Gives every attached client its farewell and lets what is queued for the
// unix clients drain, until the earlier of half a second and the deadline.
void letClientsGo(Daemon& daemon, int64_t deadline) {
  for (std::size_t i = 0; i < daemon.clientTable.clients.size(); ++i) {
    if (daemon.clientTable.clients[i].attachment && !daemon.clientTable.clients[i].takenByHandover) {
      daemon.closeClientWithNotice(i, static_cast<uint8_t>(FarewellCode::Handover), kHandingOver);
    }
  }
  const int64_t until = std::min(nowNs() + kClientDrainNs, deadline);
  std::vector<pollfd> waiting;
  for (;;) {
    for (std::size_t i = 0; i < daemon.clientTable.clients.size(); ++i) daemon.flushClientOutput(i);
    waiting.clear();
    for (const Client& client : daemon.clientTable.clients) {
      if (client.quicConnection == nullptr && client.connection.valid() && client.unsentBytes() > 0) {
        waiting.push_back({client.connection.get(), POLLOUT, 0});
      }
    }
    const int left = msUntil(until);
    if (waiting.empty() || left == 0) return;
    (void)::poll(waiting.data(), waiting.size(), left);
  }
}

// Closes the QUIC clients and takes the UDP socket out of the listener,
// which must then hold no connection.
void releaseQuicSocket(Daemon& daemon, UniqueFd& socket) {
  for (std::size_t i = daemon.clientTable.clients.size(); i-- > 0;) {
    if (daemon.clientTable.clients[i].quicConnection != nullptr) daemon.closeClient(i);
  }
  if (!daemon.quicState.quicListener) return;
  QuicListener& listener = *daemon.quicState.quicListener;
  listener.flushAll();
  if (listener.udpSocket.valid() && listener.connections.empty()) {
    socket = std::move(listener.udpSocket);
    listener.closeAll();
    listener.lastError.clear();
  } else {
    listener.lastError = std::string(kQuicReleaseRefused);
  }
}

void setPaneCloseModes(Daemon& daemon, CloseMode mode) {
  for (const std::unique_ptr<Session>& session : daemon.sessionTable.sessions) {
    if (session->paneProcess) session->paneProcess->setCloseMode(mode);
  }
}

// Whether the successor took the panes, judged only from what it did: its
// HandoverClaimed, the lease record it moved to state 2, or its process
// holding the lease's lock when the time is up. A lease this host can lock
// again and find as offered was not claimed.
enum class ClaimVerdict : uint8_t { Claimed, NotClaimed };

ClaimVerdict awaitClaim(HandoverPredecessorContext& context) {
  const HandoverMessage answer = receiveHandoverMessage(context.connection.get(), kLargestVerdict, 0, context.deadline);
  if (answer.valid && answer.kind == HandoverMessageKind::Claimed) return ClaimVerdict::Claimed;
  HostLease& lease = context.lease;
  for (;;) {
    if (leaseReadClaimed(lease)) return ClaimVerdict::Claimed;
    const LeaseResult locked = lease.lockAndCheck();
    if (locked.ok) return ClaimVerdict::NotClaimed;
    if (locked.code == LeaseResult::AlreadyClaimed) return ClaimVerdict::Claimed;
    // Busy, unreadable or changed in a way that proves nothing: look again
    // until the deadline.
    if (msUntil(context.deadline) == 0) break;
    restOneMillisecond();
  }
  return leaseLockedBy(lease, context.requesterPid) ? ClaimVerdict::Claimed : ClaimVerdict::NotClaimed;
}

// The pane the quiesce stopped at as a person finds it, in the log and in
// the note the requester reads once it is refused; with what its output
// stopped inside when only more output ends it (`inside`), or what holds it
// that no more time ends (`hold`).
void logBusyPane(const HandoverPredecessorContext& context, uint32_t sessionId, const char* inside,
                 const PaneHold* hold) {
  const std::string pane = busyPaneText(context.daemon, sessionId);
  if (pane.empty()) return;
  if (hold != nullptr) {
    (void)writeBusyPaneNote(context.controlDirectory, context.requesterIdentity,
                            pane + kBusyPaneHoldSeparator + hold->key);
    std::fprintf(stderr, "talvenrik-host: handover to process %d: %s %s; %s\n", context.requesterPid, pane.c_str(),
                 hold->holds, hold->ends);
    return;
  }
  std::string note = pane;
  if (inside != nullptr) note.append(1, kBusyPaneCauseSeparator).append(inside);
  (void)writeBusyPaneNote(context.controlDirectory, context.requesterIdentity, note);
  std::fprintf(stderr, "talvenrik-host: handover to process %d%.*s%s%s%s\n", context.requesterPid,
               static_cast<int>(kBusyPaneLogText.size()), kBusyPaneLogText.data(), pane.c_str(),
               inside != nullptr ? ", stopped inside " : "", inside != nullptr ? inside : "");
}

// Which pane the quiesce stopped at, and why.
void logQuiesceRefusal(const HandoverPredecessorContext& context) {
  const Daemon& daemon = context.daemon;
  const std::string after = "after " + std::to_string((nowNs() - context.acceptedAt) / kNsPerMs) + " ms";
  if (daemon.handoverState.handoverAbandoned) {
    logPaneRefusal(context, daemon.handoverState.handoverStopSession, daemon.handoverState.handoverStopRule, after);
    logBusyPane(context, daemon.handoverState.handoverStopSession, daemon.handoverState.handoverStopInside,
                daemon.handoverState.handoverStopHold);
    return;
  }
  for (const HandoverDrain& drain : daemon.handoverState.handoverDrains) {
    if (drain.state != HandoverDrain::Ready) {
      logPaneRefusal(context, drain.sessionId, "the handover deadline",
                     after + ", drain state " + std::to_string(drain.state));
      logBusyPane(context, drain.sessionId, nullptr, nullptr);
      return;
    }
  }
  logPaneRefusal(context, 0, "the handover deadline", after);
}

void logHandedOver(std::size_t count, int32_t pid, int64_t acceptedAt, int64_t quiescedAt) {
  std::fprintf(stderr,
               "talvenrik-host: handed %zu sessions to process %d; panes were held %lld ms (quiesce %lld ms); this host "
               "exits\n",
               count, pid, static_cast<long long>((nowNs() - acceptedAt) / kNsPerMs),
               static_cast<long long>((quiescedAt - acceptedAt) / kNsPerMs));
}

// Where a handover's time went, each mark in monotonic ns (0 when it was
// not reached): the quiesce and its loop passes, the encoding of the offer
// and the panes, the transfer, the successor's verdict and the release.
struct HandoverSteps {
  int64_t quiesced = 0;
  int64_t encoded = 0;
  int64_t sent = 0;
  int64_t verdict = 0;
  int64_t released = 0;
  uint32_t passes = 0;
  int64_t longestPass = 0;
  uint64_t paneBytes = 0;
};

std::string stepMs(int64_t from, int64_t to) {
  return handoverStepMs(static_cast<uint64_t>(from), static_cast<uint64_t>(to));
}

// One line with the handover's own timings, so that a handover that ran
// into its deadline shows which step took the time.
void logHandoverSteps(const HandoverPredecessorContext& context, const HandoverSteps& steps, std::size_t panes) {
  const int64_t end = nowNs();
  const int64_t quiesceEnd = steps.quiesced != 0 ? steps.quiesced : end;
  std::fprintf(stderr,
               "talvenrik-host: handover to process %d took: quiesce %s ms (passes %u, the longest %lld ms), "
               "encoding %s ms (%zu panes, %llu bytes), transfer %s ms, verdict %s ms, release %s ms, claim %s ms\n",
               context.requesterPid, stepMs(context.acceptedAt, quiesceEnd).c_str(), steps.passes,
               static_cast<long long>(steps.longestPass / kNsPerMs), stepMs(steps.quiesced, steps.encoded).c_str(),
               panes, static_cast<unsigned long long>(steps.paneBytes), stepMs(steps.encoded, steps.sent).c_str(),
               stepMs(steps.sent, steps.verdict).c_str(), stepMs(steps.verdict, steps.released).c_str(),
               stepMs(steps.released, steps.released != 0 ? end : 0).c_str());
}

// What the newer host found wrong in what it was sent, from the note it left
// before it refused: the record and the rule, and the pane as a person
// finds it where the refusal concerns one. Nothing when it left no note (an
// older build).
void logSuccessorRefusal(const HandoverPredecessorContext& context) {
  const std::string note = takeRefusalNote(context.controlDirectory, context.requesterIdentity);
  if (note.empty()) return;
  const SuccessorRefusalCause cause = readRefusalNote(note);
  const Daemon& daemon = context.daemon;
  std::string pane;
  if (cause.pane && *cause.pane < daemon.sessionTable.sessions.size()) {
    pane = busyPaneText(daemon, daemon.sessionTable.sessions[*cause.pane]->id) + " ";
  }
  std::fprintf(stderr, "talvenrik-host: handover to process %d: %srefused by the newer host: it breaks %s\n",
               context.requesterPid, pane.c_str(), escapeLogText(cause.text).c_str());
}

// The handover itself, from the accepted request on. False always: the
// client is not to be read, and a handover that happened has set the stop
// flag.
bool runHandover(HandoverPredecessorContext& context, const HandoverIntake& request, const std::string& directory) {
  Daemon& daemon = context.daemon;
  context.controlDirectory = directory;
  const auto refuse = [&](HandoverRefusal code) {
    reportHandoverRefused(context, static_cast<uint8_t>(code));
    return false;
  };
  HandoverSteps steps;
  std::size_t paneCount = daemon.sessionTable.sessions.size();
  const auto refuseQuiesced = [&](HandoverRefusal code) {
    daemon.endHandover();
    logHandoverSteps(context, steps, paneCount);
    return refuse(code);
  };
  // From the offer on a failure abandons: the successor learns of it only by
  // the connection closing.
  const auto abandon = [&](std::string_view reason, bool released) {
    logHandoverSteps(context, steps, paneCount);
    if (released) {
      abandonHandover(context, reason);
    } else {
      reportHandoverAbandoned(context, reason);
    }
    return false;
  };

  // The request may have been read in the pass that also read a close or
  // an approved end: that work is done now, before anything is judged or
  // copied, as the pass would have done it after its clients.
  daemon.settlePendingChanges();
  if (daemonBusyForHandover(daemon)) {
    // A question waiting for a person holds the host until it is answered:
    // named with its pane, so that the newer host says so at once instead
    // of asking again as of a busy one.
    if (const WaitingQuestion question = waitingQuestion(daemon); question.hold != nullptr) {
      logPaneRefusal(context, question.sessionId, "its question", "it waits for a person's answer");
      logBusyPane(context, question.sessionId, nullptr, question.hold);
      return refuse(HandoverRefusal::NotAtGround);
    }
    logPaneRefusal(context, 0, "the daemon being busy", "a start, a request or client work half done");
    return refuse(HandoverRefusal::NotAtGround);
  }

  beginQuiesce(daemon);
  daemon.handoverState.handoverStopSession = 0;
  daemon.handoverState.handoverStopRule = "";
  daemon.handoverState.handoverStopInside = nullptr;
  while (daemon.handoverState.handoverActive && !daemon.readyForHandover() && msUntil(context.deadline) > 0) {
    const int64_t passStart = nowNs();
    (void)daemon.stepHandoverQuiesce(monotonicMicroseconds(), false);
    ++steps.passes;
    steps.longestPass = std::max(steps.longestPass, nowNs() - passStart);
  }
  if (!daemon.readyForHandover()) {
    logQuiesceRefusal(context);
    return refuseQuiesced(HandoverRefusal::NotAtGround);
  }
  const int64_t quiescedAt = nowNs();
  steps.quiesced = quiescedAt;
  const uint64_t nowMicros = monotonicMicroseconds();
  if (!daemon.readyForHandover() || daemon.sessionTable.sessions.size() > kMostHandedPanes) {
    const std::size_t held = daemon.sessionTable.sessions.size();
    logPaneRefusal(context, 0, "the pane count",
                   std::to_string(held) + " sessions" +
                       (held > kMostHandedPanes ? "; a handover carries at most " + std::to_string(kMostHandedPanes) +
                                                      ": close " + std::to_string(held - kMostHandedPanes) +
                                                      " panes and upgrade again"
                                                : std::string()));
    return refuseQuiesced(HandoverRefusal::Malformed);
  }
  // Lost clients whose time is up are gone before the tables are copied:
  // the successor would only drop them, and they may not crowd out the
  // ones that may still come back.
  daemon.fireDueTimers(nowMicros);

  // The identity the successor checks the offer and the lease against; a
  // host no client ever attached to has not drawn it yet.
  if (daemon.attachmentBook.attachmentTable.hostIdentity.isZero()) {
    daemon.attachmentBook.attachmentTable.hostIdentity = {daemon.hostFacts.instanceNonce, daemon.hostFacts.instanceId};
  }
  if (daemon.attachmentBook.attachmentTable.hostIdentity.isZero()) {
    logPaneRefusal(context, 0, "the host identity", "none could be drawn");
    return refuseQuiesced(HandoverRefusal::Malformed);
  }
  const HandoverOfferResult offer = encodeHandoverOffer(daemon, nowMicros);
  if (!offer.ok || offer.size > kHandoverByteBudget) {
    const std::string part = offer.ok || offer.blob.empty() ? std::string("the offer")
                                                             : "the offer's " + std::string(offer.blob);
    logPaneRefusal(context, 0, part,
                   offer.ok ? std::to_string(offer.size) + " bytes"
                            : offer.rule + "; code " + std::to_string(offer.code));
    return refuseQuiesced(offer.ok || offer.code != 0 ? HandoverRefusal::Malformed : HandoverRefusal::NewerBody);
  }
  if (offer.recordsLeftBehind != 0) {
    std::fprintf(stderr,
                 "talvenrik-host: handover to process %d: %zu lost clients' places left behind, the longest waiting "
                 "first (the successor's attachment table is full); those apps start afresh\n",
                 context.requesterPid, offer.recordsLeftBehind);
  }
  for (const std::string& note : offer.leftOut) {
    std::fprintf(stderr, "talvenrik-host: handover to process %d: left out %s, so that the successor takes the rest\n",
                 context.requesterPid, note.c_str());
  }
  // Panes that cannot fit the budgets are refused before any of them is
  // encoded: encoding first would hold every blob made so far.
  if (const PaneFit fit = sizeUpPanes(daemon, offer.size); fit.sessionId != 0) {
    logPaneRefusal(context, fit.sessionId, fit.rule, fit.figures);
    return refuseQuiesced(HandoverRefusal::Malformed);
  }
  // Every pane is drafted (checked, measured, its small pieces made) before
  // the offer, as a refusal must come first; its bytes are written just
  // before they are sent, into one buffer all the panes share. Holding
  // every blob at once cost the host as much memory again as its panes'
  // history, and on a machine where fresh pages are dear, most of the
  // time the panes were held; one buffer also lets the successor take
  // each pane while the next is written.
  std::vector<EncodedPane> panes(daemon.sessionTable.sessions.size());
  uint64_t used = offer.size;
  std::size_t largest = 0;
  for (std::size_t i = 0; i < panes.size(); ++i) {
    Session& session = *daemon.sessionTable.sessions[i];
    PaneStateLimits limits = kHandoverLimits;
    limits.paneBudget = std::min(kHandoverByteBudget - std::min(used, kHandoverByteBudget), kPaneBlobBudget);
    daemon.withdrawRefusedInput(session);
    PaneBlobDraft blob = draftHandoverPane(session, limits);
    if (!blob.ok) {
      logPaneRefusal(context, session.id, "its record",
                     (blob.rule.empty() ? std::string() : blob.rule + "; ") + "status " +
                         std::to_string(blob.status) + ", " + stateRecordStatusWords(blob.status) + "; budget " +
                         std::to_string(limits.paneBudget) + " bytes, " + std::to_string(used) + " used by " +
                         std::to_string(i) + " panes before it");
      return refuseQuiesced(blob.status == 0 ? HandoverRefusal::NewerBody : HandoverRefusal::Malformed);
    }
    used += blob.size;
    steps.paneBytes += blob.size;
    if (blob.size > panes[largest].blob.size) largest = i;
    panes[i].identity = session.paneState->paneIdentity;
    panes[i].blob = std::move(blob);
  }
  std::vector<uint8_t> blobBuffer;
  if (!panes.empty()) {
    const uint64_t room = panes[largest].blob.size;
    if (!daemon.handoverState.reservePaneBlob(blobBuffer, room)) {
      logPaneRefusal(context, daemon.sessionTable.sessions[largest]->id, "its record",
                     "status " + std::to_string(kStateRecordOutOfMemory) + ", " +
                         stateRecordStatusWords(kStateRecordOutOfMemory) + "; no room for its " + std::to_string(room) +
                         " bytes, the largest blob of " + std::to_string(panes.size()) + " panes");
      return refuseQuiesced(HandoverRefusal::Malformed);
    }
    adviseLargeBuffer(blobBuffer.data(), room);
  }
  steps.encoded = nowNs();
  if (!findSessionLeaders(daemon, panes)) return refuseQuiesced(HandoverRefusal::ProcessAncestry);
  if (const LeaseFailure made = makeLease(context.lease, directory, context.requesterPid, request.successorIdentity);
      made.step != nullptr) {
    // A full disk or quota is said as such, to the requester too: the
    // person frees room, which no retry of theirs does.
    logPaneRefusal(context, 0, "the lease",
                   "it could not be made in the control directory " + escapeLogText(directory) + ": " +
                       leaseFailureText(made));
    return refuseQuiesced(handoverRefusalOfWrite(made.error));
  }
  if (context.lease.unlocked) {
    std::fprintf(stderr,
                 "talvenrik-host: handover to process %d: the control directory's file system takes no locks, so "
                 "the lease is unlocked; its record alone says which host holds the sessions\n",
                 context.requesterPid);
  }

  // From here on the successor learns of a failure only by the connection
  // closing.
  // A host keeps its sockets within what one release carries (its own and
  // those it took over, see keepHandedListeners), so every one goes on.
  std::vector<int> released = {daemon.listenSockets.listenSocket.get()};
  for (const Daemon::AdoptedListener& listener : daemon.listenSockets.listeners) {
    if (released.size() == kMostHandedListeners) {
      std::fprintf(stderr, "talvenrik-host: handover to process %d: the socket %s is not passed on (at most %u go)\n",
                   context.requesterPid, listener.path.c_str(), static_cast<unsigned>(kMostHandedListeners));
      continue;
    }
    released.push_back(listener.fd.get());
  }
  const bool offersQuic = daemon.quicState.quicListener && daemon.quicState.quicListener->udpSocket.valid();
  HandoverMessage announce;
  announce.kind = HandoverMessageKind::Offer;
  announce.version = kPredecessorRecordVersion;
  announce.identityLow = daemon.attachmentBook.attachmentTable.hostIdentity.low;
  announce.identityHigh = daemon.attachmentBook.attachmentTable.hostIdentity.high;
  announce.paneCount = static_cast<uint16_t>(panes.size());
  announce.tableBlobSize = static_cast<uint32_t>(offer.size);
  announce.listeningSockets = static_cast<uint8_t>(released.size());
  announce.quicFlag = offersQuic ? 1 : 0;
  const std::vector<uint8_t> announced = encodeHandoverMessage(announce);
  const int leaseFd = context.lease.descriptor.get();
  if (!leaseAsOffered(context.lease) || announced.size() > kLargestOffer ||
      !sendMessageBefore(context.connection.get(), announced.data(), announced.size(), &leaseFd, 1,
                         context.deadline)) {
    return abandon("the offer did not reach the successor", false);
  }
  // With the default send buffer a full pane's 26 MB crossed in about a
  // hundred rounds, each waking both processes, which a busy machine delays
  // by milliseconds each: the panes were held seconds longer than their
  // encoding took. A larger buffer is an ask; the transfer works without it.
  (void)::setsockopt(context.connection.get(), SOL_SOCKET, SO_SNDBUF, &kTransferSendBuffer, sizeof kTransferSendBuffer);
  for (std::size_t i = 0; i < panes.size(); ++i) {
    HandoverMessage transfer;
    transfer.kind = HandoverMessageKind::PaneTransfer;
    transfer.version = static_cast<uint16_t>(i);
    transfer.identityLow = panes[i].identity.low;
    transfer.identityHigh = panes[i].identity.high;
    transfer.paneBlobSize = static_cast<uint32_t>(panes[i].blob.size);
    transfer.leaderPid = static_cast<uint32_t>(panes[i].leader);
    transfer.parentPid = static_cast<uint32_t>(panes[i].leaderParent);
    const std::vector<uint8_t> bytes = encodeHandoverMessage(transfer);
    // Within the reserved room of the largest: the resize cannot allocate.
    blobBuffer.resize(panes[i].blob.size);
    if (const uint8_t status = writeHandoverPane(panes[i].blob, blobBuffer); status != 0) {
      logPaneRefusal(context, daemon.sessionTable.sessions[i]->id, "its record",
                     "status " + std::to_string(status) + ", " + stateRecordStatusWords(status) + " as it was written");
      return abandon("a pane did not reach the successor", false);
    }
    if (!sendMessageBefore(context.connection.get(), bytes.data(), bytes.size(), &panes[i].master, 1,
                           context.deadline) ||
        !sendMessageBefore(context.connection.get(), blobBuffer.data(), blobBuffer.size(), nullptr, 0,
                           context.deadline)) {
      return abandon("a pane did not reach the successor", false);
    }
  }
  if (!sendMessageBefore(context.connection.get(), offer.data.get(), offer.size, nullptr, 0, context.deadline)) {
    return abandon("the host tables did not reach the successor", false);
  }
  steps.sent = nowNs();

  const HandoverMessage verdict = receiveHandoverMessage(context.connection.get(), kLargestVerdict, 0, context.deadline);
  steps.verdict = nowNs();
  if (!verdict.valid) return abandon("no verdict", false);
  if (verdict.kind == HandoverMessageKind::Refused) {
    logSuccessorRefusal(context);
    return abandon(handoverRefusalText(verdict.refusal), false);
  }
  if (verdict.kind != HandoverMessageKind::Accepted) return abandon("no verdict", false);

  // Accepted: the clients go, the sockets follow the panes.
  letClientsGo(daemon, context.deadline);
  if (offersQuic) releaseQuicSocket(daemon, context.quicSocket);
  setPaneCloseModes(daemon, CloseMode::keepRunning);
  if (offersQuic && !context.quicSocket.valid()) return abandon("the QUIC socket could not be released", true);
  if (context.quicSocket.valid()) released.push_back(context.quicSocket.get());
  if (!context.lease.unlock().ok) return abandon("the lease could not be released", true);
  HandoverMessage release;
  release.kind = HandoverMessageKind::Release;
  const std::vector<uint8_t> releaseBytes = encodeHandoverMessage(release);
  if (!sendMessageBefore(context.connection.get(), releaseBytes.data(), releaseBytes.size(), released.data(),
                         static_cast<int>(released.size()), context.deadline)) {
    (void)context.lease.lockAndCheck();
    return abandon("Release did not reach the successor", true);
  }
  steps.released = nowNs();

  if (awaitClaim(context) == ClaimVerdict::NotClaimed) return abandon("no successor claimed the panes", true);

  // The successor owns the sessions now: this host stops, leaving the
  // programs and the files the sessions recorded to it.
  daemon.listenSockets.socketHandedOver = true;
  // The quiesce ends with the handover: a drain stepped now would read
  // output that is the successor's.
  daemon.endHandover();
  for (const std::unique_ptr<Session>& session : daemon.sessionTable.sessions) session->removeTemporaryFiles = 0;
  logHandoverSteps(context, steps, paneCount);
  logHandedOver(panes.size(), context.requesterPid, context.acceptedAt, quiescedAt);
  return false;
}

}  // namespace

bool Daemon::stepHandoverQuiesce(uint64_t nowMicros, bool restWhenReady) {
  advanceHandover(nowMicros);
  if (!handoverState.handoverActive) return false;
  if (restWhenReady || !readyForHandover()) restOneMillisecond();
  return true;
}

void reportHandoverRefused(HandoverPredecessorContext& context, uint8_t code) {
  HandoverMessage refusal;
  refusal.kind = HandoverMessageKind::Refused;
  refusal.refusal = code;
  (void)sendHandoverMessage(context.connection.get(), refusal, context.deadline);
  std::fprintf(stderr, "talvenrik-host: handover to process %d refused (%s); this host keeps serving\n",
               context.requesterPid, handoverRefusalText(code));
}

void reportHandoverAbandoned(HandoverPredecessorContext& context, std::string_view reason) {
  (void)context.lease.release();
  context.daemon.endHandover();
  std::fprintf(stderr, "talvenrik-host: handover to process %d abandoned (%.*s) after %lld ms; this host keeps serving\n",
               context.requesterPid, static_cast<int>(reason.size()), reason.data(),
               static_cast<long long>((nowNs() - context.acceptedAt) / kNsPerMs));
}

void abandonHandover(HandoverPredecessorContext& context, std::string_view reason) {
  Daemon& daemon = context.daemon;
  setPaneCloseModes(daemon, CloseMode::terminate);
  if (context.quicSocket.valid() && daemon.quicState.quicListener &&
      !daemon.quicState.quicListener->start(context.quicSocket)) {
    context.quicSocket.close();
    std::fprintf(stderr, "talvenrik-host: QUIC could not resume after the abandoned handover: %s\n",
                 daemon.quicState.quicListener->lastError.c_str());
  }
  reportHandoverAbandoned(context, reason);
}

namespace Host {

bool handOverSessions(Daemon& daemon, std::size_t clientIndex, uint64_t nowMs, uint64_t intakeDeadlineMs) {
  if (clientIndex >= daemon.clientTable.clients.size()) return false;
  Client& client = daemon.clientTable.clients[clientIndex];
  if (client.takenByHandover) return false;
  const HandoverIntakeOutcome outcome = advanceHandoverIntake(client, nowMs, intakeDeadlineMs);
  if (outcome == HandoverIntakeOutcome::Ordinary) return true;
  if (outcome == HandoverIntakeOutcome::Waiting) return false;

  // Failed or whole, the request takes the connection out of the client
  // table's service.
  HandoverPredecessorContext context(daemon);
  context.connection = std::move(client.connection);
  client.takenByHandover = true;
  // The request and its descriptor are this call's from here; both are
  // closed when it returns.
  const HandoverIntake request = std::move(client.handoverIntake);
  daemon.removeClient(clientIndex);
  if (outcome == HandoverIntakeOutcome::Failed) {
    sendHandoverCode(context.connection.get(), static_cast<uint8_t>(HandoverRefusal::Malformed));
    return false;
  }

  const CheckedRequester requester = checkRequester(daemon, context.connection.get(), request);
  if (requester.refusal != 0) {
    sendHandoverCode(context.connection.get(), requester.refusal);
    return false;
  }

  context.requesterPid = requester.pid;
  context.requesterIdentity = request.successorIdentity;
  context.acceptedAt = nowNs();
  context.deadline = context.acceptedAt + kHandoverConversationNs;
  std::fprintf(stderr, "talvenrik-host: handover requested by process %d\n", requester.pid);
  const std::size_t slash = daemon.listenSockets.socketPath.rfind('/');
  return runHandover(context, request, daemon.listenSockets.socketPath.substr(0, slash));
}

}  // namespace Host

}  // namespace talvenrik
