// A host started to take over: it asks the running hosts of its control
// directory, one after the other, to hand it their sessions, sending each
// the request with its own listening socket.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/control_paths.h"
#include "core/host_helpers.h"
#include "daemon/daemon.h"
#include "daemon/handover/control_scan.h"
#include "daemon/handover/handover_sides.h"
#include "daemon/handover/handover_successor.h"
#include "handover/conversation/handover_routines.h"
#include "handover/conversation/peer_identity.h"
#include "pty/process_inspection.h"

namespace talvenrik {

namespace {

constexpr int64_t kTakeOverDeadlineNs = 15'000'000'000;
constexpr uint16_t kTakeOverRecordVersion = 30;
// A host refusing because a pane did not reach ground is asked this many
// times in all, the pauses between doubling from the first: 0.25 s to 4 s,
// under 8 s of waiting.
constexpr int kBusyAttempts = 6;
constexpr int kFirstBusyPauseMs = 250;

// A connection to the socket at the path, made without waiting past the
// deadline; none when nothing answers there.
UniqueFd connectToRunningHost(const std::string& path, int64_t deadline) {
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return {};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return socket;
  if (errno != EINPROGRESS && errno != EAGAIN) return {};
  if (!waitWritableUntil(socket.get(), deadline)) return {};
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return {};
  return socket;
}

// The plain bytes of the prefix, all of them before the deadline.
bool sendRequestPrefix(int connection, int64_t deadline) {
  std::size_t sent = 0;
  while (sent < handoverRequestPrefix.size()) {
    const ssize_t wrote =
        ::send(connection, handoverRequestPrefix.data() + sent, handoverRequestPrefix.size() - sent, MSG_NOSIGNAL);
    if (wrote > 0) {
      sent += static_cast<std::size_t>(wrote);
      continue;
    }
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitWritableUntil(connection, deadline)) continue;
    return false;
  }
  return true;
}

// The peer a unix connection reports is the process that made the listening
// socket listen. A socket a host adopted at a handover reports its maker,
// which has exited: 0 then, and the host serving it is asked at its own
// socket instead. An exited maker that nobody has reaped yet is a zombie,
// which signals still reach: it counts as gone, or a host several
// upgrades old would be named as the one serving.
int32_t takeOverPeerPid(int connection) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
    return 0;
  }
  if (credentials.pid <= 1) return credentials.pid;
  const ProcessLink process = readProcEntry(credentials.pid);
  if (!process.ok || process.state == 'Z' || process.state == 'X') return 0;
  return credentials.pid;
}

constexpr std::string_view kLayoutsSuffix = ".layouts";
constexpr int64_t kPathProbeNs = 1'000'000'000;

// Keeps the sockets this host serves within what one release carries, its
// own among them, so that its next handover passes every one on. Beyond
// that it lets go of the oldest it took over, except the first of the
// chain (the one whose stores it writes), which apps knew before any
// upgrade; a socket let go is removed and its records file is then taken
// in as that of a host that no longer runs.
void keepHandedListeners(Daemon& daemon) {
  std::vector<Daemon::AdoptedListener>& listeners = daemon.listenSockets.listeners;
  const std::size_t room = kMostHandedListeners - 1;
  if (listeners.size() <= room) return;
  const std::string& layouts = daemon.stateFile.layoutsPath;
  const std::string store =
      layouts.ends_with(kLayoutsSuffix) ? layouts.substr(0, layouts.size() - kLayoutsSuffix.size()) : std::string();
  // Newest first, as the predecessor passed them: the first of the chain
  // is the last, unless the stores name another.
  std::size_t first = listeners.size() - 1;
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    if (!store.empty() && listeners[i].path == store) first = i;
  }
  std::vector<Daemon::AdoptedListener> kept;
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    Daemon::AdoptedListener& listener = listeners[i];
    if (i == first || kept.size() + (i < first ? 1 : 0) < room) {
      kept.push_back(std::move(listener));
      continue;
    }
    // The path is removed only while it still leads to this very socket:
    // a connection made there comes out of it.
    bool leadsHere = false;
    if (const UniqueFd probe = connectToRunningHost(
            listener.path, static_cast<int64_t>(monotonicNanoseconds()) + kPathProbeNs);
        probe.valid()) {
      leadsHere = UniqueFd(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)).valid();
    }
    listener.fd.close();
    if (leadsHere) ::unlink(listener.path.c_str());
    std::fprintf(stderr,
                 "talvenrik-host: no longer serving %s: a host serves at most %u sockets, its own, the first and the "
                 "newest it took over\n",
                 listener.path.c_str(), static_cast<unsigned>(kMostHandedListeners));
  }
  listeners = std::move(kept);
}

// After the commit: the sockets within their number, the records files of
// hosts that no longer run taken in (never those of the sockets this host
// serves, which hold the workspaces it was handed), and the host's own
// earlier file removed once its records, kept beside the handed ones, are
// written to the stores this host now keeps.
void settleTakenHost(Daemon& daemon) {
  keepHandedListeners(daemon);
  daemon.takeInOtherHostsRecords();
  const std::string earlier = daemon.listenSockets.socketPath + std::string(kLayoutsSuffix);
  if (earlier != daemon.stateFile.layoutsPath && ::access(earlier.c_str(), F_OK) == 0 &&
      daemon.writeHostStateIfDue()) {
    ::unlink(earlier.c_str());
  }
}

// Asks the host at `path` for its sessions once: none when it could not be
// asked at all. `peer` is the process asked.
std::optional<Host::TakeOverResult> askRunningHost(Daemon& daemon, const std::string& path,
                                                   const std::vector<uint8_t>& requestBytes, int32_t& peer) {
  const int64_t deadline = static_cast<int64_t>(monotonicNanoseconds()) + kTakeOverDeadlineNs;
  UniqueFd connection = connectToRunningHost(path, deadline);
  // The listening socket goes to no one but a host of this same user.
  if (!connection.valid() || !isSameUserUnixSocket(connection.get())) return std::nullopt;
  peer = takeOverPeerPid(connection.get());
  const int listening = daemon.listenSockets.listenSocket.get();
  if (peer <= 1 || !sendRequestPrefix(connection.get(), deadline) ||
      !sendMessageBefore(connection.get(), requestBytes.data(), requestBytes.size(), &listening, 1, deadline)) {
    return std::nullopt;
  }
  const uint64_t takeDeadline = monotonicNanoseconds() + static_cast<uint64_t>(kTakeOverDeadlineNs);
  return Host::takeOverSessions(daemon, std::move(connection), path, peer, takeDeadline);
}

// The busy pane as the running host named it in its log, which its
// standard error writes when it runs detached: the last such line for this
// process. Empty when its standard error is no file or names none.
std::string busyPaneNamedBy(int32_t host) {
  constexpr std::size_t kMostReadLogBytes = 65536;
  const std::string errors = "/proc/" + std::to_string(host) + "/fd/2";
  struct stat named {};
  // A terminal or a pipe is not opened at all: only a log file is read.
  if (::stat(errors.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return {};
  const UniqueFd log(::open(errors.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!log.valid()) return {};
  const std::string text = "\n" + readLogText(log.get(), 0, kMostReadLogBytes);
  const std::string mark =
      "\ntalvenrik-host: handover to process " + std::to_string(::getpid()) + std::string(kBusyPaneLogText);
  const std::size_t at = text.rfind(mark);
  if (at == std::string::npos) return {};
  const std::size_t from = at + mark.size();
  const std::size_t end = text.find('\n', from);
  return end == std::string::npos ? std::string() : text.substr(from, end - from);
}

// The last refusal of a host whose panes never came to rest: which pane
// kept it busy, as far as its log says, and what the person can do.
void sayBusyToTheEnd(const std::string& path, int32_t host) {
  const std::string pane = busyPaneNamedBy(host);
  if (!pane.empty()) {
    std::fprintf(stderr,
                 "talvenrik-host: %s was still busy at each of %d tries; stop its program (Ctrl-C in that pane) "
                 "or wait until it is quiet, then start the take-over again\n",
                 pane.c_str(), kBusyAttempts);
    return;
  }
  std::fprintf(stderr,
               "talvenrik-host: a pane of %s was still busy at each of %d tries (the log of process %" PRId32
               " names it); stop the program printing there (Ctrl-C in that pane) or wait until it is quiet, "
               "then start the take-over again\n",
               path.c_str(), kBusyAttempts, host);
}

}  // namespace

int heldStopSignal() {
  if (shutdownRequested != 0) return shutdownRequested;
  sigset_t pending;
  sigemptyset(&pending);
  if (::sigpending(&pending) != 0) return 0;
  for (const int signalNumber : {SIGINT, SIGTERM}) {
    if (sigismember(&pending, signalNumber) == 1) return signalNumber;
  }
  return 0;
}

const char* stopSignalName(int signalNumber) { return signalNumber == SIGINT ? "SIGINT" : "SIGTERM"; }

void nameHostsKeepingSessions(const std::string& ownSocket) {
  HostSocketPaths found;
  scanControlDirectory(collectHostSocketPath, &found);
  std::vector<int32_t> named;
  std::string unnamed;
  for (std::size_t i = 0; i < found.count; ++i) {
    const std::string& path = found.paths[i];
    if (path == ownSocket) continue;
    const UniqueFd connection = connectUnixSocket(path);
    if (!connection.valid()) continue;
    // A host answers at each socket it took over too; it is named once, at
    // its own socket, whose maker is the process serving.
    const int32_t pid = takeOverPeerPid(connection.get());
    if (pid <= 1) {
      if (unnamed.empty()) unnamed = path;
      continue;
    }
    if (std::find(named.begin(), named.end(), pid) != named.end()) continue;
    named.push_back(pid);
    std::fprintf(stderr,
                 "talvenrik-host: the host at %s (process %d) keeps its sessions; reach it with --attach --socket %s\n",
                 path.c_str(), pid, path.substr(path.rfind('/') + 1).c_str());
  }
  // A host that serves no socket of its own any more is reached at one it
  // took over.
  if (named.empty() && !unnamed.empty()) {
    std::fprintf(stderr, "talvenrik-host: the host at %s keeps its sessions; reach it with --attach --socket %s\n",
                 unnamed.c_str(), unnamed.substr(unnamed.rfind('/') + 1).c_str());
  }
}

bool takeOverRunningHost(Daemon& daemon) {
  if (!daemon.listenSockets.listenSocket.valid() || heldStopSignal() != 0) return false;
  // The identity the request names and the lease will carry; a fresh host
  // gives itself the one its first attachment would.
  if (daemon.attachmentBook.attachmentTable.hostIdentity.isZero()) {
    daemon.attachmentBook.attachmentTable.hostIdentity = {daemon.hostFacts.instanceNonce, daemon.hostFacts.instanceId};
  }
  HostSocketPaths found;
  scanControlDirectory(collectHostSocketPath, &found);
  HandoverMessage request;
  request.kind = HandoverMessageKind::Request;
  request.version = kTakeOverRecordVersion;
  request.identityLow = daemon.attachmentBook.attachmentTable.hostIdentity.low;
  request.identityHigh = daemon.attachmentBook.attachmentTable.hostIdentity.high;
  const std::vector<uint8_t> requestBytes = encodeHandoverMessage(request);
  for (std::size_t i = found.count; i-- > 0;) {
    const std::string& path = found.paths[i];
    if (path == daemon.listenSockets.socketPath || path.empty() || path.front() != '/' ||
        path.size() > kMaxSocketPathLength || path.find('\0') != std::string::npos) {
      continue;
    }
    // A host whose panes are still printing is asked again, a few times,
    // each time after a longer pause.
    for (int attempt = 1;; ++attempt) {
      int32_t host = 0;
      const std::optional<Host::TakeOverResult> result = askRunningHost(daemon, path, requestBytes, host);
      if (result && result->taken) {
        settleTakenHost(daemon);
        return true;
      }
      // Stopped, this host asks no one else.
      if ((result && result->stopped) || heldStopSignal() != 0) return false;
      if (!result) break;
      if (result->value != static_cast<uint32_t>(HandoverRefusal::NotAtGround)) break;
      if (attempt == kBusyAttempts) {
        sayBusyToTheEnd(path, host);
        break;
      }
      const int pause = kFirstBusyPauseMs << (attempt - 1);
      std::fprintf(stderr, "talvenrik-host: a pane of %s is still busy; asking again in %d ms (try %d of %d)\n",
                   path.c_str(), pause, attempt + 1, kBusyAttempts);
      (void)::poll(nullptr, 0, pause);
      if (heldStopSignal() != 0) return false;
    }
  }
  return false;
}

}  // namespace talvenrik
