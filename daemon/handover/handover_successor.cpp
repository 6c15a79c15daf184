// The newer host's half of a handover: it reads the running host's offer,
// checks the lease and every pane's terminal and leader, takes the host
// tables and the sessions apart from the daemon, checks that they agree,
// accepts, takes the released sockets, claims the lease and only then
// makes it all the daemon's own. Until that commit every failure drops what
// was taken and leaves the programs with the running host.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "core/control_paths.h"
#include "core/durable_file.h"
#include "core/host_helpers.h"
#include "daemon/control/busy_pane_note.h"
#include "daemon/daemon.h"
#include "daemon/handover/handover_offer.h"
#include "daemon/handover/handover_panes.h"
#include "daemon/handover/handover_successor.h"
#include "handover/conversation/handover_routines.h"
#include "handover/conversation/host_lease.h"
#include "handover/records/handover_writer.h"
#include "pty/pane_spawn.h"
#include "pty/process_inspection.h"

namespace talvenrik {

namespace {

constexpr uint64_t kTakenBytesLimit = 0x20000000;
constexpr uint64_t kTakenPaneBlobLimit = 0x0e000000;
constexpr uint32_t kSuccessorLargestOffer = 4096;
constexpr uint32_t kSuccessorShortMessage = 64;
constexpr uint32_t kSuccessorRefusalSize = 2;
constexpr uint16_t kSuccessorMostPanes = 256;
constexpr uint64_t kSuccessorLeaseSize = 64;
constexpr uint8_t kSuccessorNotTheSuccessor = static_cast<uint8_t>(HandoverRefusal::NotTheSuccessor);
constexpr uint8_t kSuccessorNewerBody = static_cast<uint8_t>(HandoverRefusal::NewerBody);
constexpr uint8_t kSuccessorMalformed = static_cast<uint8_t>(HandoverRefusal::Malformed);
constexpr uint8_t kSuccessorAncestry = static_cast<uint8_t>(HandoverRefusal::ProcessAncestry);

Host::TakeOverResult successorFailure(uint8_t code) { return {code, false}; }

// A stop signal before the commit: this host gives up, and the connection
// closing tells the predecessor, which keeps every session.
Host::TakeOverResult successorStopped(int32_t predecessorPid, int signalNumber) {
  std::fprintf(stderr,
               "talvenrik-host: %s came before the sessions were taken; the handover from process %" PRId32
               " is abandoned and it keeps them\n",
               stopSignalName(signalNumber), predecessorPid);
  return {0, false, true};
}

// How long a wait for the predecessor goes without looking for a stop
// signal, in ms.
constexpr int kStopLookMs = 100;

// The length of the predecessor's next framed message, peeked without
// taking it; none on end of stream, an error, a stop signal or the
// deadline.
std::optional<uint32_t> successorAwaitReply(int connection, int64_t deadline) {
  for (;;) {
    const int left = msUntil(deadline);
    if (left == 0 || heldStopSignal() != 0) return std::nullopt;
    pollfd entry{connection, POLLIN, 0};
    const int ready = ::poll(&entry, 1, std::min(left, kStopLookMs));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (ready == 0) continue;
    uint8_t head[4];
    const ssize_t got = ::recv(connection, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
    if (got == static_cast<ssize_t>(sizeof head)) {
      return static_cast<uint32_t>(head[0]) | static_cast<uint32_t>(head[1]) << 8 |
             static_cast<uint32_t>(head[2]) << 16 | static_cast<uint32_t>(head[3]) << 24;
    }
    if (got == 0) return std::nullopt;
    if (got > 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      ::usleep(1000);
      continue;
    }
    return std::nullopt;
  }
}

// The offer as it came: its fields and its lease descriptor, or whether the
// message was an offer whose version is 0.
struct SuccessorOffer {
  HandoverMessage message;
  UniqueFd lease;
  bool versionZero = false;
};

SuccessorOffer successorReceiveOffer(int connection, int64_t deadline) {
  SuccessorOffer offer;
  const int left = msUntil(deadline);
  if (left < 1) return offer;
  ReceivedMessage received = receiveWithFds(connection, kSuccessorLargestOffer, 1, left);
  if (!received.status.ok) return offer;
  offer.message = decodeHandoverMessage(received.bytes.get(), received.length, handoverMessageLimits);
  if (offer.message.valid) {
    offer.lease = std::move(received.fds[0]);
    return offer;
  }
  // An offer that names version 0 is a malformed offer, not a missing one.
  const uint8_t* bytes = received.bytes.get();
  offer.versionZero = bytes != nullptr && received.length >= 3 &&
                      bytes[0] == static_cast<uint8_t>(HandoverMessageKind::Offer) + 1 && bytes[1] == 0 &&
                      bytes[2] == 0;
  return offer;
}

// The lease is the predecessor's, write-locked by it over the whole file
// (unless the file system takes no locks, which sets `unlocked`), offered to
// this process under this host's identity.
bool successorLeaseHolds(int lease, int32_t predecessorPid, int32_t ownPid, U128 ownIdentity, bool& unlocked) {
  if (!isPrivateLeaseFile(lease, kSuccessorLeaseSize)) return false;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 0;
  probe.l_len = 0;
  if (::fcntl(lease, F_GETLK, &probe) != 0) {
    if (!locksUnsupported(errno)) return false;
    unlocked = true;
  } else if (probe.l_type != F_WRLCK || probe.l_pid != predecessorPid || probe.l_whence != SEEK_SET ||
             probe.l_start != 0 || probe.l_len != 0) {
    return false;
  }
  const LeaseRecord record = readLeaseRecord(lease);
  return record.ok && record.holder == predecessorPid &&
         record.state == static_cast<uint32_t>(LeaseState::Offered) && record.other == ownPid &&
         record.word1 == ownIdentity.low && record.word2 == ownIdentity.high;
}

// The leader leads its own group, is the predecessor's child or the named
// parent's, and leads the terminal's session.
bool successorLeaderFits(const ProcStat& stat, int32_t leader, int32_t predecessorPid, int32_t namedParent) {
  return stat.ok && stat.pgrp == leader && (stat.ppid == predecessorPid || stat.ppid == namedParent);
}

// A pane process on a received terminal master whose leader checks out;
// none otherwise.
std::unique_ptr<PaneProcess> successorPaneProcess(UniqueFd master, const HandoverMessage& transfer,
                                                  int32_t predecessorPid) {
  const auto leader = static_cast<int32_t>(transfer.leaderPid);
  const auto parent = static_cast<int32_t>(transfer.parentPid);
  if (!master.valid() || leader <= 1) return nullptr;
  struct stat status {};
  if (::fstat(master.get(), &status) != 0 || !S_ISCHR(status.st_mode)) return nullptr;
  winsize size{};
  if (::ioctl(master.get(), TIOCGWINSZ, &size) != 0) return nullptr;
  const ProcStat first = readProcStat(leader);
  if (!successorLeaderFits(first, leader, predecessorPid, parent)) return nullptr;
  if (::tcgetsid(master.get()) != leader) return nullptr;
  const ProcStat second = readProcStat(leader);
  if (!successorLeaderFits(second, leader, predecessorPid, parent) || second.startTime != first.startTime) {
    return nullptr;
  }
  if (setNonBlocking(master.get()) != 0) return nullptr;
  std::unique_ptr<PaneProcess> process(
      new (std::nothrow) PaneProcess(std::move(master), leader, ChildIdentity{first.startTime, 0, true}));
  if (process) process->setCloseMode(CloseMode::keepRunning);
  return process;
}

// One pane as it came: its identity and blob size, and either its pane
// process or, once the blob was taken, the status of that (the session is
// held by the taken host).
struct SuccessorPane {
  U128 identity;
  uint32_t size = 0;
  std::unique_ptr<PaneProcess> process;
  uint8_t takenStatus = 0;  // the record status when the blob was refused
  std::string takenRule;    // and the rule it broke, where the taking named one
  bool taken = false;
  bool named = false;       // the session is the pane the transfer named
};

// The directory of a socket path, without its last "/".
std::string_view successorDirectoryOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// The path a listening unix stream socket is bound to, when it is one.
std::optional<std::string> successorListeningPath(int fd) {
  if (fd < 0) return std::nullopt;
  int type = 0;
  socklen_t length = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) return std::nullopt;
  int listening = 0;
  length = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || listening == 0) return std::nullopt;
  sockaddr_un address{};
  socklen_t addressLength = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressLength) != 0 ||
      address.sun_family != AF_UNIX || addressLength < 3 || addressLength > 110) {
    return std::nullopt;
  }
  const std::size_t room = addressLength - offsetof(sockaddr_un, sun_path);
  const void* end = std::memchr(address.sun_path, '\0', room);
  if (end == nullptr) return std::nullopt;
  return std::string(address.sun_path, static_cast<const char*>(end) - address.sun_path);
}

bool successorIsDatagramSocket(int fd) {
  int type = 0;
  socklen_t length = sizeof type;
  return fd >= 0 && ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_DGRAM;
}

// The released sockets this host can serve: the listening sockets (each
// bound at a host socket name of its own control directory, none twice)
// with their paths, and the QUIC socket when one was announced.
struct SuccessorReleased {
  std::vector<Daemon::AdoptedListener> listeners;
  UniqueFd quic;
  bool ok = false;
};

SuccessorReleased successorCheckReleased(ReceivedFds& received, const HandoverMessage& offer,
                                       std::string_view ownSocketPath) {
  SuccessorReleased released;
  const std::string_view directory = successorDirectoryOf(ownSocketPath);
  if (directory.empty()) return released;
  for (int i = 0; i < offer.listeningSockets; ++i) {
    UniqueFd& fd = received.fds[static_cast<std::size_t>(i)];
    const std::optional<std::string> path = successorListeningPath(fd.get());
    if (!path || successorDirectoryOf(*path) != directory ||
        !isHostSocketName(std::string_view(*path).substr(directory.size() + 1))) {
      return released;
    }
    const bool repeated = std::any_of(released.listeners.begin(), released.listeners.end(),
                                      [&](const Daemon::AdoptedListener& kept) { return kept.path == *path; });
    if (repeated || setNonBlocking(fd.get()) != 0) return released;
    released.listeners.push_back(Daemon::AdoptedListener{std::move(fd), *path});
  }
  if (offer.quicFlag != 0) {
    UniqueFd& fd = received.fds[offer.listeningSockets];
    if (!successorIsDatagramSocket(fd.get())) return released;
    released.quic = std::move(fd);
  }
  released.ok = true;
  return released;
}

// The lease claimed under this process's own write lock: state 2 written
// over the record exactly as it was offered. No step when it was.
LeaseFailure successorClaimLease(HostLease& lease) {
  if (const LeaseResult locked = lease.lockAndCheck(); !locked.ok) {
    switch (locked.code) {
      case LeaseResult::LockedElsewhere: return {"its lease is locked by another process", 0};
      case LeaseResult::SystemError: return {"its lease could not be locked", errno};
      case LeaseResult::AlreadyClaimed: return {"its lease was claimed already", 0};
      case LeaseResult::AlreadyReleased: return {"its lease was released back to it", 0};
      case LeaseResult::NotPrivate: return {"its lease file is not private", 0};
      default: return {"its lease is not as offered", 0};
    }
  }
  if (lease.owner != ::getpid() || !lease.locked || !lease.descriptor.valid() || !lease.claimant ||
      lease.other != lease.owner || !isPrivateLeaseFile(lease.descriptor.get(), kSuccessorLeaseSize)) {
    return {"its lease is not as offered", 0};
  }
  const LeaseRecord record = readLeaseRecord(lease.descriptor.get());
  if (!record.ok || record.holder != lease.holder || record.other != lease.other || record.word1 != lease.word1 ||
      record.word2 != lease.word2 || record.state != static_cast<uint32_t>(LeaseState::Offered)) {
    return {"its lease's record is not as offered", 0};
  }
  if (!writeLeaseRecord(lease.descriptor.get(), static_cast<uint32_t>(LeaseState::Claimed), record.holder,
                        record.other, record.word1, record.word2)
           .ok) {
    return {"its lease's record could not be written", errno};
  }
  return {};
}

bool successorSessionNumberFits(uint64_t number, const HandedOverState& tables) {
  return number != 0 && number <= UINT32_MAX && number < tables.workspaces.nextSession;
}

// The maker key of a handed pane's identity: the instance of the host that
// made it. Any instance but this host's own will do: the chain of host
// identities is cut to what one handover carries and may have let go of
// the host a pane was made under long ago, and that pane is still one this
// host holds. This host's own instance is on none of them, as the panes it
// makes carry it.
bool successorIsPaneKey(uint64_t key, uint64_t ownInstance) { return key != 0 && key != ownInstance; }

const Session* successorTakenSession(const TakenHost& taken, uint32_t number) {
  for (const std::unique_ptr<Session>& session : taken.sessions) {
    if (session->id == number) return session.get();
  }
  return nullptr;
}

bool successorTakenPane(const TakenHost& taken, U128 identity) {
  return std::any_of(taken.sessions.begin(), taken.sessions.end(), [&](const std::unique_ptr<Session>& session) {
    return session->paneState && session->paneState->paneIdentity == identity;
  });
}

// Where the session lives in the taken workspaces agrees with the session.
bool successorPlacementHolds(const Session& session, const HandedOverState& tables) {
  const Workspace* home = nullptr;
  for (const std::unique_ptr<Workspace>& workspace : tables.workspaces.workspaces) {
    const bool lists = std::any_of(workspace->panes.begin(), workspace->panes.end(),
                                   [&](const WorkspacePane& pane) { return pane.sessionID == session.id; });
    if (!lists) continue;
    if (home != nullptr) return false;
    home = workspace.get();
  }
  if (home == nullptr) return false;
  const LayoutTree* tree = home->arrangement.findTabLayout(session.windowId, session.tabId);
  if (tree == nullptr || session.paneId == 0 || session.paneId > INT32_MAX ||
      tree->leafOf(asTreePane(session.paneId)) < 0) {
    return false;
  }
  const bool mapped = std::any_of(home->panes.begin(), home->panes.end(), [&](const WorkspacePane& pane) {
    return pane.paneID == session.paneId && pane.sessionID == session.id;
  });
  if (!mapped) return false;
  // The session's client numbers were drawn from the predecessor's counter.
  const uint32_t nextClient = tables.workspaces.nextClient;
  for (const uint32_t client : {session.creatorClientId, session.drivingClientId, session.designatedDriverId,
                                session.effectReceiverId}) {
    if (client != 0 && client >= nextClient) return false;
  }
  return true;
}

// What keeps the taken tables and sessions from agreeing with each other,
// or nothing.
std::string successorTablesBreach(const TakenHost& taken) {
  const HandedOverState& tables = *taken.tables;
  const uint64_t ownInstance = taken.daemon.hostFacts.instanceId;
  std::vector<uint32_t> numbers;
  std::vector<U128> panes;
  for (const std::unique_ptr<Session>& session : taken.sessions) {
    const std::string name = "session " + std::to_string(session->id);
    if (!session->paneState || session->paneState->published == 0) return name + ": no published pane";
    const U128 identity = session->paneState->paneIdentity;
    if (!successorSessionNumberFits(session->id, tables) || identity.low != session->id ||
        !successorIsPaneKey(identity.high, ownInstance)) {
      return name + ": its number or pane identity not issued";
    }
    if (std::find(numbers.begin(), numbers.end(), session->id) != numbers.end() ||
        std::find(panes.begin(), panes.end(), identity) != panes.end()) {
      return name + ": its number or pane identity twice";
    }
    numbers.push_back(session->id);
    panes.push_back(identity);
    if (!successorPlacementHolds(*session, tables)) return name + ": its place in the workspaces";
  }
  for (const std::unique_ptr<Workspace>& workspace : tables.workspaces.workspaces) {
    for (const WorkspacePane& pane : workspace->panes) {
      if (successorTakenSession(taken, pane.sessionID) == nullptr) {
        return "workspace " + std::to_string(workspace->id) + ": session " + std::to_string(pane.sessionID) +
               " of pane " + std::to_string(pane.paneID) + " not sent";
      }
    }
  }
  // The saved pane states of the attachments that stay, by the rule the
  // offer left out what breaks.
  const AttachmentTable* attachments = tables.access.attachments.get();
  for (const HandedOverCursor& cursor : tables.cursorPairs) {
    if (attachments == nullptr || attachments->findByIdentity(cursor.attachment) == nullptr) continue;
    if (!paneStateMayTravel(true, cursor.cursorSet, successorTakenPane(taken, cursor.pane)) ||
        (!cursor.cursorSet &&
         (!successorSessionNumberFits(cursor.pane.low, tables) || !successorIsPaneKey(cursor.pane.high, ownInstance)))) {
      return "an attachment's saved state of pane session " + std::to_string(cursor.pane.low) +
             (cursor.cursorSet ? ": a cursor on a pane not sent" : ": a pane no host made");
    }
  }
  for (const auto& grant : tables.grants) {
    if (grant.second.lifetime == kGrantSession && successorTakenSession(taken, grant.second.session) == nullptr) {
      return "a capability grant of session " + std::to_string(grant.second.session) + ", not sent";
    }
  }
  for (const CapabilityQuestionEntry& question : tables.consent.questions) {
    if (successorTakenSession(taken, question.session) == nullptr) {
      return "a capability question of session " + std::to_string(question.session) + ", not sent";
    }
  }
  for (const uint32_t number : tables.general.workspacesToRecheck) {
    const bool known = std::any_of(tables.workspaces.workspaces.begin(), tables.workspaces.workspaces.end(),
                                   [&](const std::unique_ptr<Workspace>& workspace) { return workspace->id == number; });
    if (!known) return "workspace " + std::to_string(number) + " to recheck, not sent";
  }
  for (const PendingSessionEnd& end : tables.general.pendingSessionEnds) {
    const Session* session = successorTakenSession(taken, end.session);
    if (session == nullptr || !session->paneState || session->paneState->paneIdentity != end.pane) {
      return "the pending end of session " + std::to_string(end.session) + ", not sent";
    }
  }
  return {};
}

// Where the taking's time went, each mark in monotonic ns (0 when it was
// not reached): the wait for the offer, the panes coming in and taken
// apart, the host tables read, their agreement with the sessions checked,
// and the release and claim.
struct SuccessorSteps {
  uint64_t start = 0;
  uint64_t offered = 0;
  uint64_t received = 0;
  uint64_t tables = 0;
  uint64_t checked = 0;
  uint64_t released = 0;
};

void logSuccessorSteps(int32_t predecessorPid, const SuccessorSteps& steps) {
  const uint64_t end = monotonicNanoseconds();
  std::fprintf(stderr,
               "talvenrik-host: the handover from process %" PRId32
               " took: offer %s ms, panes %s ms, host tables %s ms, checks %s ms, release %s ms, claim %s ms\n",
               predecessorPid, handoverStepMs(steps.start, steps.offered).c_str(),
               handoverStepMs(steps.offered, steps.received).c_str(),
               handoverStepMs(steps.received, steps.tables).c_str(),
               handoverStepMs(steps.tables, steps.checked).c_str(),
               handoverStepMs(steps.checked, steps.released).c_str(),
               handoverStepMs(steps.released, steps.released != 0 ? end : 0).c_str());
}

uint64_t successorWallSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec < 0 ? 0 : static_cast<uint64_t>(now.tv_sec);
}

}  // namespace

TakenHost::~TakenHost() {
  // The pane processes are still in close mode 1: their programs stay with
  // the predecessor.
  for (std::unique_ptr<Session>& session : sessions) {
    if (session && session->paneProcess) session->paneProcess->setCloseMode(CloseMode::keepRunning);
  }
  sessions.clear();
  tables.reset();
}

void TakenHost::hold(std::unique_ptr<Session> session) {
  if (session->paneProcess) session->paneProcess->setCloseMode(CloseMode::keepRunning);
  removesFiles.push_back(session->removeTemporaryFiles);
  session->removeTemporaryFiles = 0;
  sessions.push_back(std::move(session));
}

void commitTakenHost(TakenHost& taken) {
  Daemon& daemon = taken.daemon;
  HandedOverState& tables = *taken.tables;

  // Access: the attachments that wait for their clients, their token
  // standing, and the chain of host identities they were issued under.
  if (tables.access.attachments) daemon.attachmentBook.attachmentTable = std::move(*tables.access.attachments);
  daemon.attachmentBook.attachmentTable.displacedSerials = std::move(tables.access.displacedSerials);
  daemon.tokenState.tokenWatch = std::move(tables.access.tokenBindings);
  // The chain keeps the hosts the attachment table still accepts, the one
  // it let go of (see takeInHandedOverState) left out.
  daemon.attachmentBook.earlierHostInstances = std::move(tables.identityChain);
  const std::vector<U128>& accepted = daemon.attachmentBook.attachmentTable.previousHosts;
  std::erase_if(daemon.attachmentBook.earlierHostInstances, [&](const HostIdentityLink& link) {
    return std::find(accepted.begin(), accepted.end(), link.identity) == accepted.end();
  });

  // Workspaces, their numbers and records. The records this host kept
  // before (its own file's and those it took in at set-up) are kept beside
  // the handed ones once everything is in place.
  std::vector<KeptWorkspaceRecord> earlier = std::move(daemon.workspaceTable.keptRecords);
  StagedWorkspaces& staged = tables.workspaces;
  daemon.workspaceTable.idAllocator = std::move(staged.allocator);
  daemon.sessionTable.nextSessionId = staged.nextSession;
  daemon.clientTable.nextConnectionId = staged.nextClient;
  daemon.questionTables.nextApprovalNumber = staged.nextAdministrationRequest;
  daemon.workspaceTable.workspaces = std::move(staged.workspaces);
  daemon.workspaceTable.keptRecords = std::move(staged.keptRecords);
  daemon.workspaceTable.structureRecords = std::move(staged.structureRecords);
  daemon.workspaceTable.labelRegistry = std::move(staged.labelRegistry);
  daemon.workspaceTable.tagRegistry = std::move(staged.tagRegistry);
  daemon.stateFile.layoutsPath = std::move(staged.layoutsPath);
  daemon.stateFile.hostStateDeadline = staged.hostStateDue;
  daemon.stateFile.hostStateHoldMark = staged.hostStateLast;
  daemon.stateFile.hostStateBytes = std::move(staged.hostStateBytes);
  daemon.sessionTable.sessionTableChanged = staged.hostStateChanged != 0;
  daemon.workspaceTable.structureChanged = staged.recordsNeedUpkeep;

  // Consent, grants and the sync resume entries.
  ConsentTables& consent = tables.consent;
  for (std::size_t i = 0; i < consent.decisionTable.size(); ++i) {
    daemon.newSessions.sessionDefaults[2 * i] = consent.decisionTable[i].value_or(0);
    daemon.newSessions.sessionDefaults[2 * i + 1] = consent.decisionTable[i] ? 1 : 0;
  }
  daemon.consentState.capabilityGrants = std::move(tables.grants);
  daemon.quicState.resumeEntries = std::move(consent.syncResumeEntries);
  daemon.consentState.consentEntries = std::move(consent.consentEntries);
  daemon.questionTables.nextRequestId = consent.nextQuestionNumber;
  daemon.clientTable.clipboardTransferCounter = consent.forwardedRequestCounter;
  daemon.tokenState.requireToken = consent.tokenRequired;
  daemon.tokenState.managementMetadataFailed = consent.activityHistoryDegraded;

  // Settings, texts, the event log and the attention journal.
  GeneralTables& general = tables.general;
  daemon.newSessions.settings = std::move(general.settings);
  daemon.newSessions.shellPath = std::move(general.defaultShell);
  daemon.hostFacts.hostName = std::move(general.hostName);
  daemon.hostFacts.homeDirectory = std::move(general.homeDirectory);
  daemon.newSessions.columns = general.defaultColumns;
  daemon.newSessions.rows = general.defaultRows;
  daemon.eventRecords.eventLog = std::move(tables.journal);
  daemon.eventRecords.eventJournal = std::move(tables.inbox);
  daemon.sessionTable.inventoryRevision = general.sessionInventoryRevision;
  daemon.eventRecords.journalPath = std::move(general.inboxPath);
  daemon.eventRecords.journalPersistDeadline = general.inboxPersistDeadline;
  daemon.eventRecords.journalPersistedRevision = general.inboxWrittenRevision;
  daemon.eventRecords.journalPersistEnabled = general.inboxPersistent;
  daemon.eventRecords.eventsDelivered = general.deliveredEventCount;
  daemon.compactionTurns.compactionDeadline = general.nextCompactionTime;
  daemon.compactionTurns.lastCompactedSession = general.lastCompactedSession;
  // Work the predecessor had queued and not yet done: the first pass here
  // does it (the checks above hold each entry to a taken workspace or pane).
  daemon.workspaceTable.workspacesToSettle = std::move(general.workspacesToRecheck);
  for (const PendingSessionEnd& end : general.pendingSessionEnds) {
    daemon.questionTables.queuedTerminations.push_back({end.session, end.pane.high, end.pane.low});
  }

  // The sessions: their files are theirs again and closing their pane
  // processes ends their programs, as for any session of this host.
  for (std::size_t i = 0; i < taken.sessions.size(); ++i) {
    Session& session = *taken.sessions[i];
    session.removeTemporaryFiles = i < taken.removesFiles.size() ? taken.removesFiles[i] : 1;
    if (session.paneProcess) session.paneProcess->setCloseMode(CloseMode::terminate);
  }
  daemon.sessionTable.sessions = std::move(taken.sessions);
  taken.sessions.clear();
  taken.removesFiles.clear();
  daemon.resumeHandedInput();
  // A host that held sessions stops once it is idle, as the predecessor did.
  daemon.loopState.exitWhenIdle =
      daemon.loopState.exitWhenIdle || general.hadSession || !daemon.sessionTable.sessions.empty();
  taken.tables.reset();

  // A workspace held here keeps its name and number; an earlier record
  // that meets one is kept beside it under a free number, and one of the
  // same name under a name that says it is the earlier.
  if (!earlier.empty()) {
    std::vector<WorkspaceRecord> records;
    records.reserve(earlier.size());
    for (KeptWorkspaceRecord& kept : earlier) records.push_back(std::move(kept.record));
    daemon.addKeptRecords(std::move(records));
  }
}

std::string refusalNoteText(const SuccessorRefusalCause& cause) {
  if (!cause.pane) return cause.text;
  return std::to_string(*cause.pane) + kRefusalNotePaneSeparator + cause.text;
}

SuccessorRefusalCause readRefusalNote(std::string_view note) {
  SuccessorRefusalCause cause;
  const std::size_t at = note.find(kRefusalNotePaneSeparator);
  if (at != std::string_view::npos) {
    const std::string_view place = note.substr(0, at);
    uint32_t pane = 0;
    const bool digits = !place.empty() && place.size() <= 5 &&
                        std::all_of(place.begin(), place.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) {
      for (const char c : place) pane = pane * 10 + static_cast<uint32_t>(c - '0');
    }
    if (digits && pane <= UINT16_MAX) {
      cause.pane = static_cast<uint16_t>(pane);
      note.remove_prefix(at + 1);
    }
  }
  cause.text.assign(note);
  return cause;
}

namespace {

// The line that ends a take-over without the sessions: logged, and kept for
// whoever started this host.
void sayTakeOverOutcome(const SuccessorConversation& conversation, const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  if (conversation.outcome != nullptr) *conversation.outcome = line;
}

// How long the newer host waits, once the older one closed the
// conversation, for that process to be seen to end (ms): its connection
// closes as it exits, a moment before its end can be seen.
constexpr int kEndSeenWithinMs = 2000;

// Whether the older host has ended: its process (`handle`, a pidfd, or its
// pid where none could be had) is gone, or its connection is at its end and
// the process goes within kEndSeenWithinMs.
bool successorPredecessorEnded(int connection, int handle, int32_t pid) {
  pollfd entry{handle, POLLIN, 0};
  if (handle >= 0 ? ::poll(&entry, 1, 0) > 0 : ::kill(pid, 0) != 0 && errno == ESRCH) return true;
  char byte = 0;
  const ssize_t peeked = ::recv(connection, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (handle < 0 || peeked > 0 || (peeked < 0 && errno != ECONNRESET && errno != EPIPE)) return false;
  const uint64_t until = monotonicMilliseconds() + kEndSeenWithinMs;
  for (;;) {
    const uint64_t now = monotonicMilliseconds();
    const int ready = ::poll(&entry, 1, now < until ? static_cast<int>(until - now) : 0);
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// The sessions an older host that ended in the middle of its handover
// leaves behind, as a person finds them: each pane that came here (by its
// session and program), and how many never came.
std::string successorLostSessions(const std::vector<SuccessorPane>& panes, const TakenHost* taken, uint16_t offered) {
  std::vector<std::string> named;
  if (taken != nullptr) {
    for (const std::unique_ptr<Session>& session : taken->sessions) {
      const std::string program =
          session->paneProcess ? escapeLogText(session->paneProcess->foregroundProcessName()) : std::string();
      named.push_back("session " + std::to_string(session->id) +
                      (program.empty() ? std::string() : " (running " + program + ")"));
    }
  }
  const std::size_t came = panes.size();
  if (came > named.size()) {
    const std::size_t more = came - named.size();
    named.push_back(std::to_string(more) + (more == 1 ? " more pane that came" : " more panes that came"));
  }
  if (offered > came) {
    const std::size_t left = offered - came;
    named.push_back(std::to_string(left) + (left == 1 ? " pane that never came" : " panes that never came"));
  }
  std::string text;
  for (std::size_t i = 0; i < named.size(); ++i) {
    if (i != 0) text += i + 1 == named.size() ? " and " : ", ";
    text += named[i];
  }
  return text;
}

}  // namespace

Host::TakeOverResult reportHandoverRefusal(const SuccessorConversation& conversation, uint8_t code,
                                           const SuccessorRefusalCause& cause) {
  if (!cause.text.empty()) {
    std::fprintf(stderr, "talvenrik-host: the handover from process %" PRId32 " breaks %s\n",
                 conversation.predecessorPid, escapeLogText(cause.text).c_str());
    // Before the refusal, so that the running host finds it once the
    // refusal came; an older build leaves it to the directory's tidying.
    (void)writeRefusalNote(conversation.directory, conversation.self, refusalNoteText(cause));
  }
  HandoverMessage refusal;
  refusal.kind = HandoverMessageKind::Refused;
  refusal.refusal = code;
  (void)sendHandoverMessage(conversation.connection, refusal, conversation.deadline);
  sayTakeOverOutcome(conversation, "talvenrik-host: refused the handover from process " +
                                       std::to_string(conversation.predecessorPid) + " (" +
                                       handoverRefusalText(code) + "); it keeps serving");
  return successorFailure(code);
}

Host::TakeOverResult Host::takeOverSessions(Daemon& daemon, UniqueFd connection, std::string_view storePath,
                                            int32_t predecessorPid, uint64_t deadlineNs) {
  const uint64_t t0 = monotonicNanoseconds();
  SuccessorSteps steps;
  steps.start = t0;
  const int fd = connection.get();
  const auto deadline = static_cast<int64_t>(deadlineNs > INT64_MAX ? INT64_MAX : deadlineNs);
  daemon.handoverState.takeOverOutcome.clear();
  const SuccessorConversation conversation{fd,
                                            deadline,
                                            predecessorPid,
                                            std::string(successorDirectoryOf(storePath)),
                                            daemon.attachmentBook.attachmentTable.hostIdentity,
                                            &daemon.handoverState.takeOverOutcome};
  // The older host's process, to tell a conversation it ended from one it
  // gave up on: a handle that reads as ended once it has.
  const UniqueFd predecessorHandle(
      static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(predecessorPid), 0)));
  const auto predecessorEnded = [&] {
    return successorPredecessorEnded(fd, predecessorHandle.get(), predecessorPid);
  };
  // An outcome line, and the result it goes with.
  const auto said = [&](uint8_t code, const std::string& line) {
    sayTakeOverOutcome(conversation, line);
    return successorFailure(code);
  };
  // What came of the offer so far: the panes (each taken into its session
  // as it came), and how far the conversation went, for the words below.
  std::optional<uint16_t> offered;
  std::vector<SuccessorPane> panes;
  std::unique_ptr<TakenHost> taken;
  const char* stage = "after its offer";
  // The older host ended in the middle of its handover, before this host
  // took anything: the sessions it had are lost, whatever the lines of a
  // host that serves on would say. Their terminals close with it (those
  // that came here as this host drops them), which hangs up their programs.
  const auto ended = [&] {
    const std::string head = "talvenrik-host: process " + std::to_string(predecessorPid) + " ended " + stage;
    const uint16_t count = offered.value_or(0);
    if (count == 0) return said(kSuccessorMalformed, head + "; it had no session to hand over");
    return said(kSuccessorMalformed, head + ", before this host took its sessions; none of its " +
                                         std::to_string(count) + (count == 1 ? " session" : " sessions") +
                                         " could be taken: " + successorLostSessions(panes, taken.get(), count) +
                                         "; their terminals close with it, which hangs up the programs in them");
  };
  // A refusal with its cause, where this side found one worth naming. What
  // the older host sent may break a rule only because it ended (its panes'
  // programs then have another parent): that is said instead.
  const auto refuse = [&](uint8_t code, std::string cause = {}, std::optional<uint16_t> pane = std::nullopt) {
    if (offered && predecessorEnded()) return ended();
    return reportHandoverRefusal(conversation, code, SuccessorRefusalCause{std::move(cause), pane});
  };
  if (!daemon.sessionTable.sessions.empty() || !daemon.clientTable.clients.empty() || predecessorPid <= 1)
    return successorFailure(kSuccessorMalformed);

  // The first reply: a refusal, or the offer.
  const std::optional<uint32_t> length = successorAwaitReply(fd, deadline);
  if (const int stop = heldStopSignal(); stop != 0) return successorStopped(predecessorPid, stop);
  if (length && *length == kSuccessorRefusalSize) {
    const HandoverMessage refusal = receiveHandoverMessage(fd, kSuccessorShortMessage, 0, deadline);
    const uint8_t code =
        refusal.valid && refusal.kind == HandoverMessageKind::Refused ? refusal.refusal : kSuccessorMalformed;
    // A cause the code alone names (a full disk) is said with it.
    const std::string cause = handoverRefusalCause(code, escapeLogText(conversation.directory));
    return said(code, "talvenrik-host: process " + std::to_string(predecessorPid) + " kept its sessions (" +
                          handoverRefusalText(code) + ")" + (cause.empty() ? std::string() : ": " + cause));
  }
  SuccessorOffer received;
  if (length) received = successorReceiveOffer(fd, deadline);
  const int32_t ownPid = ::getpid();
  if (received.versionZero) return refuse(kSuccessorMalformed);
  if (!received.message.valid || received.message.kind != HandoverMessageKind::Offer) {
    if (predecessorEnded()) {
      return said(kSuccessorNotTheSuccessor,
                  "talvenrik-host: process " + std::to_string(predecessorPid) +
                      " ended before it made a handover offer: the terminals of its sessions close with it, which "
                      "hangs up the programs in them");
    }
    return said(kSuccessorNotTheSuccessor,
                "talvenrik-host: process " + std::to_string(predecessorPid) + " made no handover offer");
  }
  const HandoverMessage& offer = received.message;
  offered = offer.paneCount;
  steps.offered = monotonicNanoseconds();

  // The lease: offered by the predecessor to this very process.
  const U128 ownIdentity = daemon.attachmentBook.attachmentTable.hostIdentity;
  bool unlockedLease = false;
  if (predecessorPid == ownPid || ::getpid() != ownPid || ownIdentity.isZero() ||
      !successorLeaseHolds(received.lease.get(), predecessorPid, ownPid, ownIdentity, unlockedLease)) {
    received.lease.close();
    return refuse(kSuccessorNotTheSuccessor);
  }
  if (unlockedLease) {
    std::fprintf(stderr,
                 "talvenrik-host: the control directory's file system takes no locks, so the lease from process "
                 "%" PRId32 " is unlocked; its record alone says which host holds the sessions\n",
                 predecessorPid);
  }
  HostLease lease;
  lease.unlocked = unlockedLease;
  lease.descriptor = std::move(received.lease);
  lease.owner = ownPid;
  lease.claimant = true;
  lease.holder = predecessorPid;
  lease.other = ownPid;
  lease.word1 = ownIdentity.low;
  lease.word2 = ownIdentity.high;

  // Every pane: its master and leader, then its blob. Each blob comes into
  // one buffer they all share and is taken apart into its session at once,
  // while the predecessor writes the next: fresh memory for every blob,
  // held until all had come, cost more time than taking them. What the
  // taking finds is refused only once everything came, in the order of the
  // checks below.
  taken.reset(new (std::nothrow) TakenHost(daemon));
  if (!taken) return refuse(kSuccessorMalformed);
  std::vector<uint8_t> blob;
  bool paneRefused = false;
  uint64_t announced = offer.tableBlobSize;
  for (uint16_t i = 0; i < offer.paneCount; ++i) {
    if (const int stop = heldStopSignal(); stop != 0) return successorStopped(predecessorPid, stop);
    ReceivedFds fds;
    const HandoverMessage transfer = receiveHandoverMessage(fd, kSuccessorShortMessage, 1, deadline, &fds);
    if (!transfer.valid && predecessorEnded()) return ended();
    if (!transfer.valid || transfer.kind != HandoverMessageKind::PaneTransfer || transfer.version != i ||
        transfer.paneBlobSize > kTakenBytesLimit - std::min(announced, kTakenBytesLimit)) {
      return refuse(kSuccessorMalformed, transfer.valid && transfer.kind == HandoverMessageKind::PaneTransfer
                                             ? "the byte budget at pane " + std::to_string(i) + " (" +
                                                   std::to_string(transfer.paneBlobSize) + " bytes after " +
                                                   std::to_string(announced) + ")"
                                             : "the conversation at pane " + std::to_string(i) +
                                                   " (no pane transfer came in time)");
    }
    announced += transfer.paneBlobSize;
    SuccessorPane pane;
    pane.identity = U128{transfer.identityLow, transfer.identityHigh};
    pane.process = successorPaneProcess(std::move(fds.fds[0]), transfer, predecessorPid);
    if (!pane.process) return refuse(kSuccessorAncestry);
    if (!reserveHandoverBytes(blob, transfer.paneBlobSize)) {
      return refuse(kSuccessorMalformed, "the memory at pane " + std::to_string(i) + " (no room for its " +
                                             std::to_string(transfer.paneBlobSize) + " bytes)");
    }
    // Within the reserved room: the resize cannot allocate.
    blob.resize(transfer.paneBlobSize);
    if (!receiveHandoverBytesInto(fd, blob, deadline)) {
      if (predecessorEnded()) return ended();
      return refuse(kSuccessorMalformed, "the conversation at pane " + std::to_string(i) + " (its " +
                                             std::to_string(transfer.paneBlobSize) +
                                             " bytes did not come in time)");
    }
    pane.size = transfer.paneBlobSize;
    // Once a pane was refused the rest only come in: the refusal names the
    // first.
    if (!paneRefused) {
      TakenSession session = takeHandoverSessions(daemon, blob, pane.process);
      pane.taken = session.session != nullptr;
      pane.takenStatus = session.status;
      pane.takenRule = std::move(session.rule);
      if (session.session) {
        pane.named = session.session->paneState && session.session->paneState->paneIdentity == pane.identity;
        taken->hold(std::move(session.session));
      }
      paneRefused = !pane.taken || !pane.named;
    }
    panes.push_back(std::move(pane));
  }
  blob = std::vector<uint8_t>();
  std::unique_ptr<uint8_t[]> tableBlob = receiveHandoverBytes(fd, offer.tableBlobSize, deadline);
  if (!tableBlob) {
    if (predecessorEnded()) return ended();
    return refuse(kSuccessorMalformed, "the conversation (the host tables did not come in time)");
  }
  steps.received = monotonicNanoseconds();
  const uint64_t wallSeconds = successorWallSeconds();
  const uint64_t nowMicros = monotonicMicroseconds();
  for (SuccessorPane& pane : panes) {
    if (pane.process) pane.process->setCloseMode(CloseMode::keepRunning);
  }

  // The shape of what came.
  if (!daemon.sessionTable.sessions.empty() || !daemon.clientTable.clients.empty() ||
      daemon.handoverState.handoverActive)
    return refuse(kSuccessorMalformed);
  const U128 predecessorIdentity{offer.identityLow, offer.identityHigh};
  if (predecessorIdentity.isZero() || panes.size() != offer.paneCount || panes.size() > kSuccessorMostPanes ||
      offer.tableBlobSize > kTakenBytesLimit) {
    return refuse(kSuccessorMalformed);
  }
  uint64_t total = offer.tableBlobSize;
  for (std::size_t i = 0; i < panes.size(); ++i) {
    const SuccessorPane& pane = panes[i];
    const bool repeated = std::any_of(panes.begin(), panes.begin() + static_cast<std::ptrdiff_t>(i),
                                      [&](const SuccessorPane& earlier) { return earlier.identity == pane.identity; });
    const char* broken = !pane.process && !pane.taken ? "no terminal came with it"
                         : pane.identity.isZero()      ? "its pane identity is 0"
                         : repeated                    ? "its pane identity is an earlier pane's"
                         : pane.size > kTakenPaneBlobLimit ? "its record passes what one pane may take"
                                                           : nullptr;
    if (broken != nullptr) {
      return refuse(kSuccessorMalformed,
                    "the transfer of pane " + std::to_string(i + 1) + " of the " + std::to_string(panes.size()) +
                        " sent (" + broken + ")",
                    static_cast<uint16_t>(i));
    }
    total += pane.size;
    if (total > kTakenBytesLimit) return refuse(kSuccessorMalformed);
  }

  // Take the tables apart from the daemon; the sessions were taken as their
  // blobs came.
  std::vector<uint64_t> paneInstances;
  for (const std::unique_ptr<Session>& session : taken->sessions) {
    if (session->paneState) paneInstances.push_back(session->paneState->paneIdentity.high);
  }
  HostTablesTake tables = takeHandoverTables(daemon, {tableBlob.get(), offer.tableBlobSize}, predecessorIdentity,
                                             nowMicros, wallSeconds, storePath, paneInstances);
  if (!tables.ok) {
    return refuse(tables.status == kStateRecordNewer ? kSuccessorNewerBody : kSuccessorMalformed,
                  "the host tables' record (" + tables.rule + "; status " + std::to_string(tables.status) + ", " +
                      stateRecordStatusWords(tables.status) + ")");
  }
  taken->tables = std::move(tables.tables);
  tableBlob.reset();
  steps.tables = monotonicNanoseconds();
  for (std::size_t i = 0; i < panes.size(); ++i) {
    const SuccessorPane& pane = panes[i];
    const std::string which = "the record of pane " + std::to_string(i + 1) + " of the " + std::to_string(panes.size()) +
                              " sent";
    if (!pane.taken) {
      return refuse(pane.takenStatus == kStateRecordNewer ? kSuccessorNewerBody : kSuccessorMalformed,
                    which + " (" + (pane.takenRule.empty() ? std::string() : pane.takenRule + "; ") + "status " +
                        std::to_string(pane.takenStatus) + ", " + stateRecordStatusWords(pane.takenStatus) + ")",
                    static_cast<uint16_t>(i));
    }
    if (!pane.named) {
      return refuse(kSuccessorMalformed, which + " (it names another pane than its transfer)", static_cast<uint16_t>(i));
    }
  }
  if (std::string breach = successorTablesBreach(*taken); !breach.empty()) {
    return refuse(kSuccessorMalformed, "the agreement of tables and sessions (" + breach + ")");
  }
  steps.checked = monotonicNanoseconds();

  // The last moment to give up: once accepted, the predecessor lets go.
  if (const int stop = heldStopSignal(); stop != 0) return successorStopped(predecessorPid, stop);
  // Accepted: from here on only the outcome is logged.
  HandoverMessage accepted;
  accepted.kind = HandoverMessageKind::Accepted;
  stage = "after it sent its panes and host tables";
  if (!sendHandoverMessage(fd, accepted, deadline)) {
    if (predecessorEnded()) return ended();
    return successorFailure(kSuccessorMalformed);
  }
  stage = "after this host accepted the handover";

  ReceivedFds releasedFds;
  const HandoverMessage release = receiveHandoverMessage(fd, kSuccessorShortMessage,
                                                         offer.listeningSockets + offer.quicFlag, deadline,
                                                         &releasedFds);
  if (!release.valid || release.kind != HandoverMessageKind::Release) {
    if (predecessorEnded()) return ended();
    return said(kSuccessorMalformed, "talvenrik-host: process " + std::to_string(predecessorPid) +
                                         " kept its sessions after accepting the handover");
  }
  steps.released = monotonicNanoseconds();
  SuccessorReleased released = successorCheckReleased(releasedFds, offer, daemon.listenSockets.socketPath);
  if (!released.ok) {
    return said(kSuccessorMalformed, "talvenrik-host: process " + std::to_string(predecessorPid) +
                                         " released sockets this host cannot serve; it keeps its sessions");
  }

  if (const LeaseFailure claim = successorClaimLease(lease); claim.step != nullptr) {
    stage = "after it released its sockets";
    if (predecessorEnded()) return ended();
    return said(kSuccessorNotTheSuccessor, "talvenrik-host: could not claim the sessions of process " +
                                               std::to_string(predecessorPid) + " (" + leaseFailureText(claim) +
                                               "); it keeps them");
  }

  commitTakenHost(*taken);
  const auto count = static_cast<uint32_t>(daemon.sessionTable.sessions.size());
  daemon.handoverState.leases.push_back(std::move(lease));
  for (Daemon::AdoptedListener& listener : released.listeners)
    daemon.listenSockets.listeners.push_back(std::move(listener));
  if (released.quic.valid()) daemon.quicState.adoptedQuicSocket = std::move(released.quic);

  HandoverMessage claimed;
  claimed.kind = HandoverMessageKind::Claimed;
  (void)sendHandoverMessage(fd, claimed, deadline);
  std::fprintf(stderr, "talvenrik-host: took %" PRIu32 " %s from process %" PRId32 " in %" PRIu64 " ms\n", count,
               count == 1 ? "session" : "sessions", predecessorPid, (monotonicNanoseconds() - t0) / 1000000);
  logSuccessorSteps(predecessorPid, steps);
  return {count, true};
}

}  // namespace talvenrik
