// The daemon's set-up and its tear-down.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "core/control_paths.h"
#include "core/host_helpers.h"
#include "core/private_files.h"
#include "core/text_helpers.h"
#include "daemon/daemon.h"
#include "daemon/access/store_files.h"
#include "daemon/control/listener_file.h"
#include "daemon/events/event_journal.h"
#include "daemon/clients/trusted_peers.h"
#include "protocol/greeting/welcome.h"
#include "pty/process_inspection.h"

namespace talvenrik {

namespace {

constexpr int kListenBacklog = 64;
// A busy socket lock is tried this many times, this far apart (0.2 s in
// all), before the start-up gives way to the host that holds it.
constexpr int kLockAttempts = 20;
constexpr long kLockPauseNs = 10'000'000;
constexpr std::size_t kMaxOwnExecutableFiles = 4;
constexpr std::uint64_t kRestoredJournalWriteDelayMs = 1000;

extern "C" void onReloadSignal(int) { reloadRequested = 1; }
extern "C" void onDiagnosticsSignal(int) { diagnosticsRequested = 1; }
extern "C" void onShutdownSignal(int signalNumber) { shutdownRequested = signalNumber; }

void installFlagHandler(int signalNumber, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the signal must interrupt poll
  ::sigaction(signalNumber, &action, nullptr);
}

sockaddr_un socketAddress(std::string_view path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), std::min(path.size(), kMaxSocketPathLength));
  return address;
}

// The identity of the file a path names, without following a link.
std::optional<BinaryIdentity> fileIdentity(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  return BinaryIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

// A listening socket bound to the address, or an invalid one with errno set.
UniqueFd bindAndListen(const sockaddr_un& address) {
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return {};
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  ::chmod(address.sun_path, 0600);
  if (::listen(socket.get(), kListenBacklog) != 0) {
    const int error = errno;
    ::unlink(address.sun_path);
    errno = error;
    return {};
  }
  if (const int flags = ::fcntl(socket.get(), F_GETFL); flags >= 0) ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK);
  return socket;
}

// True when a daemon answers on the address.
bool someoneListens(const sockaddr_un& address) {
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return probe.valid() && ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

bool hostListensAt(std::string_view socketPath) {
  if (socketPath.empty() || socketPath.size() > kMaxSocketPathLength ||
      socketPath.find('\0') != std::string_view::npos) {
    return false;
  }
  return someoneListens(socketAddress(socketPath));
}

namespace {

bool sameRegularFile(const struct stat& a, const struct stat& b) {
  return S_ISREG(a.st_mode) && S_ISREG(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
         a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The socket's lock, into `taken`: Ok to go on (with the lock, or without
// one when no lock file of ours can be had), else why not.
SetUpResult takeSocketLock(const std::string& lockPath, const sockaddr_un& address, UniqueFd& taken) {
  // A host tidying the control directory removes the lock files no host
  // holds, holding the lock itself for that moment: a lock busy that
  // briefly is tried again, and one taken on a file removed meanwhile is
  // taken again on the file made anew.
  for (int attempt = 1;; ++attempt) {
    UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    struct stat held {};
    if (lock.valid() && (::fstat(lock.get(), &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != ::geteuid() ||
                         (held.st_mode & 022) != 0)) {
      lock.close();  // not a lock file of ours: as if it could not be opened
    }
    if (!lock.valid()) return SetUpResult::Ok;
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      struct stat named {};
      if (::lstat(lockPath.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
        taken = std::move(lock);
        return SetUpResult::Ok;
      }
      if (attempt < kLockAttempts) continue;
      return SetUpResult::Ok;  // removed each time: go on as without a lock file
    }
    if (errno != EWOULDBLOCK) return SetUpResult::Ok;
    if (someoneListens(address)) return SetUpResult::AlreadyListening;
    if (attempt >= kLockAttempts) return SetUpResult::LockBusy;
    timespec pause{0, kLockPauseNs};
    (void)::nanosleep(&pause, nullptr);
  }
}

void holdOwnExecutableFiles(Daemon& daemon) {
  const std::string path = readSelfExePath();
  if (path.empty()) return;
  const std::string plain = stripDeletedSuffix(path);
  const std::string candidates[] = {path, plain, appBundlePaths(path), appBundlePaths(plain)};
  std::vector<OwnExecutableFile> kept;
  for (const std::string& candidate : candidates) {
    if (candidate.empty() || kept.size() >= kMaxOwnExecutableFiles) continue;
    OwnExecutableFile entry;
    entry.file = UniqueFd(::open(candidate.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat again {};
    if (!entry.file.valid() || ::fstat(entry.file.get(), &entry.status) != 0 || !S_ISREG(entry.status.st_mode) ||
        entry.status.st_size <= 0 || ::fstat(entry.file.get(), &again) != 0 || !sameRegularFile(entry.status, again)) {
      continue;
    }
    entry.identity = {static_cast<std::uint64_t>(entry.status.st_dev), static_cast<std::uint64_t>(entry.status.st_ino)};
    bool duplicate = false;
    for (const OwnExecutableFile& held : kept) duplicate = duplicate || held.identity == entry.identity;
    if (!duplicate) kept.push_back(std::move(entry));
  }
  if (!kept.empty()) daemon.hostFacts.ownExecutableFiles = std::move(kept);
}

// Writes the process id to the pid file. Without it the daemon still
// serves (on a full disk a person needs it most); the line that says why it
// could not be written is the answer, empty when it was. A FIFO, a link or
// a file of someone else's under the name is left as it is; a file of the
// daemon's own that did not take the pid is removed, so that no empty pid
// file stands for it.
std::string writePidFile(const std::string& path) {
  UniqueFd file = openPrivateDescriptor(path.c_str(), O_TRUNC);
  const int openFailure = errno;
  std::string reason;
  if (!file.valid()) {
    struct stat named {};
    if (const std::string_view kind = nonRegularFileKind(path.c_str()); !kind.empty()) {
      reason = "it is " + std::string(kind) + ", not a regular file, and is left as it is";
    } else if (::lstat(path.c_str(), &named) == 0) {
      reason = "it is not a file of yours, and is left as it is";
    } else {
      reason = std::strerror(openFailure);
    }
  } else {
    char text[24];
    const int length = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(::getpid()));
    const bool written =
        writeAllBytes(file.get(), {reinterpret_cast<const std::uint8_t*>(text), static_cast<std::size_t>(length)});
    const int writeFailure = errno;
    struct stat held {};
    struct stat named {};
    const bool same = ::fstat(file.get(), &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
                      held.st_dev == named.st_dev && held.st_ino == named.st_ino;
    const int closed = file.close();
    const int closeFailure = errno;
    if (written && closed == 0) return {};
    if (same) (void)::unlink(path.c_str());
    reason = std::strerror(written ? closeFailure : writeFailure);
  }
  return "daemon: cannot write the pid file " + escapeLogText(path) + ": " + reason + "; the daemon serves without it";
}

// Reads the journal file whole when it is a regular file of the user's,
// closed to group and others and within the size limit.
std::optional<std::string> readJournalFile(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid() ||
      (status.st_mode & 077) != 0 || status.st_size < 0 ||
      static_cast<std::uint64_t>(status.st_size) > kEventJournalLimit) {
    return std::nullopt;
  }
  std::string text(static_cast<std::size_t>(status.st_size), '\0');
  std::size_t filled = 0;
  while (filled < text.size()) {
    const ssize_t got = ::read(fd, text.data() + filled, text.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    filled += static_cast<std::size_t>(got);
  }
  return text;
}

void restoreEventJournal(Daemon& daemon) {
  UniqueFd file(::open(daemon.eventRecords.journalPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file.valid() && errno == ENOENT) return;
  std::optional<AttentionInbox> restored;
  if (file.valid()) {
    if (std::optional<std::string> text = readJournalFile(file.get())) restored = EventJournal::parse(*text);
  }
  if (!restored) {
    // The file stays as it is, and this daemon never overwrites it.
    daemon.eventRecords.journalPersistEnabled = false;
    std::fprintf(stderr,
                 "daemon: background inbox %s could not be restored; the file is preserved and passive refresh is "
                 "unavailable\n",
                 daemon.eventRecords.journalPath.c_str());
    return;
  }
  const std::uint64_t revision = daemon.eventRecords.eventJournal.changes + 1;
  daemon.eventRecords.eventJournal = std::move(*restored);
  daemon.eventRecords.eventJournal.changes = revision;
  daemon.eventRecords.journalPersistedRevision = revision;
  daemon.eventRecords.journalPersistEnabled = true;
  // No question of the previous host's panes is still being asked; the
  // notifications they sent still stand until a person sees them.
  std::vector<std::string> panes;
  for (const AttentionEvent& event : daemon.eventRecords.eventJournal.events) panes.push_back(event.paneID);
  for (const std::string& pane : panes) daemon.eventRecords.eventJournal.retireQuestions(pane);
  if (!daemon.eventRecords.journalPath.empty() && daemon.eventRecords.journalPersistDeadline == 0 &&
      daemon.eventRecords.eventJournal.changes != daemon.eventRecords.journalPersistedRevision) {
    daemon.eventRecords.journalPersistDeadline = monotonicMilliseconds() + kRestoredJournalWriteDelayMs;
  }
}

}  // namespace

bool Daemon::setUp(std::string_view givenSocketPath, std::string_view givenPidPath, const char* shell,
                   std::int32_t givenColumns, std::int32_t givenRows) {
  if (givenSocketPath.size() > kMaxSocketPathLength || givenSocketPath.find('\0') != std::string_view::npos) {
    loopState.setUpResult = SetUpResult::PathTooLong;
    return false;
  }
  const std::string path(givenSocketPath);
  const sockaddr_un address = socketAddress(path);

  // The lock is held for the daemon's life.  A busy lock therefore also means
  // a daemon that already listens: tell the two apart by asking it.
  const std::string lockPath = path + ".lock";
  if (const SetUpResult locked = takeSocketLock(lockPath, address, listenSockets.socketLock);
      locked != SetUpResult::Ok) {
    loopState.setUpResult = locked;
    return false;
  }

  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) {
    loopState.setUpResult = SetUpResult::SocketFailed;
    return false;
  }
  const auto* raw = reinterpret_cast<const sockaddr*>(&address);
  if (::bind(socket.get(), raw, sizeof address) != 0) {
    if (errno != EADDRINUSE) {
      loopState.setUpResult = SetUpResult::BindFailed;
      return false;
    }
    if (someoneListens(address)) {
      loopState.setUpResult = SetUpResult::AlreadyListening;
      return false;
    }
    ::unlink(address.sun_path);  // stale: nobody answers on it
    if (::bind(socket.get(), raw, sizeof address) != 0) {
      loopState.setUpResult = SetUpResult::BindFailed;
      return false;
    }
  }
  ::chmod(address.sun_path, 0600);
  if (::listen(socket.get(), kListenBacklog) != 0) {
    ::unlink(address.sun_path);
    loopState.setUpResult = SetUpResult::ListenFailed;
    return false;
  }
  if (const int flags = ::fcntl(socket.get(), F_GETFL); flags >= 0) {
    ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK);
  }
  listenSockets.listenSocket = std::move(socket);
  listenSockets.socketPath = path;
  listenSockets.socketFile = fileIdentity(path).value_or(BinaryIdentity{});
  loopState.setUpResult = SetUpResult::Ok;

  holdOwnExecutableFiles(*this);
  listenSockets.spareDescriptor = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));

  listenSockets.pidPath = std::string(givenPidPath);
  loopState.startNote = writePidFile(listenSockets.pidPath);
  // What was not written is not this daemon's to remove at its end.
  if (!loopState.startNote.empty()) listenSockets.pidPath.clear();

  ::signal(SIGPIPE, SIG_IGN);
  installFlagHandler(SIGHUP, onReloadSignal);
  installFlagHandler(SIGUSR1, onDiagnosticsSignal);
  // Ended by a signal, the daemon still tears down: the sessions are hung
  // up, the records written and its socket and pid file removed.
  installFlagHandler(SIGTERM, onShutdownSignal);
  installFlagHandler(SIGINT, onShutdownSignal);

  newSessions.shellPath = shell != nullptr && shell[0] != '\0' ? shell : "/bin/sh";
  newSessions.columns = givenColumns >= 1 ? static_cast<std::uint32_t>(givenColumns) : 80;
  newSessions.rows = givenRows >= 1 ? static_cast<std::uint32_t>(givenRows) : 24;

  tokenState.tokenStorePath = socketDirectoryOf(listenSockets.socketPath) + "/tokens";
  consentState.consentStore = ConsentStore(socketDirectoryOf(listenSockets.socketPath) + "/consent");
  consentState.grantStore = CapabilityGrantStore(socketDirectoryOf(listenSockets.socketPath) + "/capability_grants");
  consentState.consentStore.load(consentState.consentEntries);
  consentState.grantStore.load(consentState.capabilityGrants);
  const char* require = std::getenv("TALVENRIK_REQUIRE_TOKEN");
  tokenState.requireToken = require == nullptr || std::strcmp(require, "0") != 0;
  stateFile.layoutsPath = listenSockets.socketPath + ".layouts";
  stateFile.recordsEnabled = true;
  takeInWorkspaceRecords();
  eventRecords.journalPath = listenSockets.socketPath + ".background-events";
  restoreEventJournal(*this);
  return true;
}

void Daemon::holdSignalsForTheWait() {
  sigset_t loopSignals;
  sigemptyset(&loopSignals);
  for (const int signalNumber : kLoopSignals) sigaddset(&loopSignals, signalNumber);
  if (::pthread_sigmask(SIG_BLOCK, &loopSignals, &loopState.waitMask) != 0) return;
  for (const int signalNumber : kLoopSignals) sigdelset(&loopState.waitMask, signalNumber);
  loopState.waitMaskSet = true;
}

void Daemon::listenAgainIfSocketLost() {
  if (listenSockets.socketPath.empty() || !listenSockets.listenSocket.valid() || listenSockets.socketHandedOver) return;
  const std::optional<BinaryIdentity> named = fileIdentity(listenSockets.socketPath);
  if (named && *named == listenSockets.socketFile) return;
  const sockaddr_un address = socketAddress(listenSockets.socketPath);
  if (named) {
    // Another file took the name: a daemon that answers there keeps it, and
    // a file that is no socket is nobody's to remove.
    struct stat status {};
    if (someoneListens(address) || ::lstat(listenSockets.socketPath.c_str(), &status) != 0 ||
        !S_ISSOCK(status.st_mode)) {
      std::fprintf(stderr, "daemon: the socket path %s names another file now; this daemon no longer listens there\n",
                   listenSockets.socketPath.c_str());
      return;
    }
    ::unlink(listenSockets.socketPath.c_str());
  }
  UniqueFd socket = bindAndListen(address);
  if (!socket.valid()) {
    std::fprintf(stderr, "daemon: the socket %s was removed and could not be made again: %s\n",
                 listenSockets.socketPath.c_str(), std::strerror(errno));
    return;
  }
  listenSockets.listenSocket = std::move(socket);
  listenSockets.socketFile = fileIdentity(listenSockets.socketPath).value_or(BinaryIdentity{});
  std::fprintf(stderr, "daemon: the socket %s was removed; listening on it again\n", listenSockets.socketPath.c_str());
}

void Daemon::shutdownConnections() {
  // Every app still attached learns that the host ends before its
  // connection closes: its Farewell follows what was queued for it, and
  // what the socket takes now is written; the rest is lost with the host.
  // A connection a handover took is the handover's own to answer.
  for (std::size_t i = 0; i < clientTable.clients.size(); ++i) {
    Client& client = clientTable.clients[i];
    if (client.takenByHandover) continue;
    if (client.attachment && !client.closing && client.attachment->state != AttachmentState::Closing)
      client.attachment->fail(codeOf(FarewellCode::Ended), {});
    drainAttachmentFrames(i);
    flushClientOutput(i);
  }
  while (!clientTable.clients.empty()) closeClient(clientTable.clients.size() - 1);
  clientTable.pendingOps.reset();
  ++sessionTable.inventoryRevision;
}

void Daemon::closeListeningSocket() {
  // A path is removed only while it still names the very socket this host
  // listens at, told by the socket's own file while it still listens:
  // another program may have bound the path since this host's file went.
  if (!listenSockets.socketPath.empty()) {
    if (!listenSockets.socketHandedOver && listenSockets.listenSocket.valid() &&
        pathLeadsToSocket(listenSockets.socketPath, listenSockets.listenSocket.get())) {
      ::unlink(listenSockets.socketPath.c_str());
    }
    listenSockets.socketPath.clear();
  }
  listenSockets.listenSocket.close();
  // The paths of the listening sockets taken over stay when they were passed
  // on in turn; otherwise they go as the own one does.
  for (AdoptedListener& listener : listenSockets.listeners) {
    if (!listenSockets.socketHandedOver && !listener.path.empty() && listener.fd.valid() &&
        pathLeadsToSocket(listener.path, listener.fd.get())) {
      ::unlink(listener.path.c_str());
    }
    listener.fd.close();
  }
  listenSockets.listeners.clear();
  if (!listenSockets.pidPath.empty()) {
    ::unlink(listenSockets.pidPath.c_str());
    listenSockets.pidPath.clear();
  }
}

namespace {

// A pane's terminal session, hung up at shutdown: its programs are ended
// with it, whatever shell started them and whatever group they are in.
struct HungUpTerminal {
  const Session* session = nullptr;
  std::int32_t terminalSession = 0;
  bool restHungUp = false;  // what outlived the shell has had its hang-up
};

// A daemon started inside a pane (a take-over typed at its prompt) is a
// member of that pane's terminal session, and so are the processes of its
// own group (the shell's job that started it): those are never signalled,
// or the daemon would end itself before it reached the later panes.
bool isHungUpMember(const ProcessLink& process, const HungUpTerminal& terminal, std::int32_t ownGroup) {
  return process.session == terminal.terminalSession && process.pgrp != ownGroup && process.state != 'Z' &&
         process.state != 'X';
}

}  // namespace

void Daemon::hangUpSessions() {
  constexpr uint64_t kHangUpGraceMicros = 2'000'000;
  std::vector<HungUpTerminal> terminals;
  for (const std::unique_ptr<Session>& session : sessionTable.sessions) {
    if (!session || !session->paneProcess) continue;
    const std::int32_t terminalSession = session->paneProcess->hangUp();
    if (terminalSession > 1) terminals.push_back({session.get(), terminalSession, false});
  }
  if (terminals.empty()) return;
  const uint64_t deadline = monotonicMicroseconds() + kHangUpGraceMicros;
  const auto ownUser = static_cast<std::uint32_t>(::getuid());
  const std::int32_t ownGroup = ::getpgrp();
  for (;;) {
    const bool pastDeadline = monotonicMicroseconds() >= deadline;
    // A shell such as bash passes the hang-up on to its jobs; sh leaves its
    // background jobs in groups of their own that the terminal's hang-up
    // never reaches, so the daemon finds them by their session instead.
    const std::vector<ProcessLink> processes = scanProcesses();
    bool anyRemains = false;
    for (HungUpTerminal& terminal : terminals) {
      const bool shellEnded = terminal.session->paneProcess->hasEnded();
      int signal = 0;
      if (pastDeadline) {
        signal = SIGKILL;
      } else if (shellEnded && !terminal.restHungUp) {
        // The shell has passed on what it would: the rest get the hang-up
        // it did not give them, and the grace left to end on it.
        signal = SIGHUP;
        terminal.restHungUp = true;
      }
      for (const ProcessLink& process : processes) {
        if (!isHungUpMember(process, terminal, ownGroup) || process.uid != ownUser) continue;
        anyRemains = true;
        if (signal != 0) (void)::kill(process.pid, signal);
      }
      if (!shellEnded) anyRemains = true;
    }
    if (!anyRemains || pastDeadline) return;
    timespec pause{0, 5'000'000};
    (void)::nanosleep(&pause, nullptr);
  }
}

void Daemon::tearDown() {
  shutdownConnections();
  // Every QUIC client was closed above, so none holds a connection the
  // listener now destroys.
  if (quicState.quicListener) {
    quicState.quicListener->shutdown();
    quicState.quicListener.reset();
  }
  // Sessions end after the clients were told, each hung up as closing its
  // pane does; the shells get a moment to pass the hang-up on to their
  // background jobs before whatever still runs is ended.
  hangUpSessions();
  sessionTable.sessions.clear();
  closeListeningSocket();
  // The lock ends with its descriptor; the ".lock" file, the stores, the host
  // state file and the journal stay on disk.
  hostFacts.ownExecutableFiles.reset();
  listenSockets.spareDescriptor.close();
  listenSockets.socketLock.close();
}

}  // namespace talvenrik
