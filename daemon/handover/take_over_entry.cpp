// A host started to take over: it asks the running hosts of its control
// directory, one after the other, to hand it their sessions, sending each
// the request with its own listening socket.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/control_paths.h"
#include "core/host_helpers.h"
#include "daemon/daemon.h"
#include "daemon/control/busy_pane_note.h"
#include "daemon/control/control_scan.h"
#include "daemon/handover/handover_sides.h"
#include "daemon/handover/handover_successor.h"
#include "daemon/handover/pane_holds.h"
#include "daemon/control/running_hosts.h"
#include "daemon/handover/taken_host_settling.h"
#include "handover/conversation/handover_routines.h"
#include "handover/conversation/peer_identity.h"

namespace talvenrik {

namespace {

constexpr int64_t kTakeOverDeadlineNs = 15'000'000'000;
constexpr uint16_t kTakeOverRecordVersion = 30;
// A host refusing because a pane did not reach ground is asked this many
// times in all, the pauses between doubling from the first: 0.25 s to 4 s,
// under 8 s of waiting.
constexpr int kBusyAttempts = 6;
constexpr int kFirstBusyPauseMs = 250;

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

// Asks the host at `path` for its sessions once: none when it could not be
// asked at all.
std::optional<Host::TakeOverResult> askRunningHost(Daemon& daemon, const std::string& path,
                                                   const std::vector<uint8_t>& requestBytes) {
  const int64_t deadline = static_cast<int64_t>(monotonicNanoseconds()) + kTakeOverDeadlineNs;
  UniqueFd connection = connectToRunningHost(path, deadline);
  // The listening socket goes to no one but a host of this same user.
  if (!connection.valid() || !isSameUserUnixSocket(connection.get())) return std::nullopt;
  const int32_t peer = takeOverPeerPid(connection.get(), path);
  const int listening = daemon.listenSockets.listenSocket.get();
  if (peer <= 1 || !sendRequestPrefix(connection.get(), deadline) ||
      !sendMessageBefore(connection.get(), requestBytes.data(), requestBytes.size(), &listening, 1, deadline)) {
    return std::nullopt;
  }
  const uint64_t takeDeadline = monotonicNanoseconds() + static_cast<uint64_t>(kTakeOverDeadlineNs);
  return Host::takeOverSessions(daemon, std::move(connection), path, peer, takeDeadline);
}

// The note's text as it is shown: the older host escaped the names in it
// when it wrote them, so only a control that still slipped in is masked here
// and a backslash stays as written instead of being doubled.
std::string shownNoteText(const std::string& pane) {
  std::string shown;
  appendMaskedText(shown, pane, ControlMask::Replaced);
  return shown;
}

// The last refusal of a host whose panes never came to rest: which pane
// kept it busy, as its note said, and what the person can do.
void sayBusyToTheEnd(const std::string& path, const std::string& pane) {
  if (!pane.empty()) {
    std::fprintf(stderr,
                 "talvenrik-host: %s was still busy at each of %d tries; stop its program (Ctrl-C in that pane) "
                 "or wait until it is quiet, then start the take-over again\n",
                 shownNoteText(pane).c_str(), kBusyAttempts);
    return;
  }
  std::fprintf(stderr,
               "talvenrik-host: a pane of %s was still busy at each of %d tries; stop the program printing there "
               "(Ctrl-C in that pane) or wait until it is quiet, then start the take-over again\n",
               path.c_str(), kBusyAttempts);
}

std::string paneOrHost(const std::string& path, const std::string& pane) {
  return pane.empty() ? "a pane of " + path : shownNoteText(pane);
}

// A pane whose output stopped inside a sequence stays there however long
// the host is asked: only output ends it, and the person makes it come.
void sayStoppedInside(const std::string& path, const std::string& pane, const std::string& inside) {
  const PaneHold* sequence = paneHoldNamed("sequence");
  std::fprintf(stderr,
               "talvenrik-host: %s stopped inside %s and no more output came to end it, so asking again would not "
               "help; %s, and start the take-over again\n",
               paneOrHost(path, pane).c_str(), shownNoteText(inside).c_str(), sequence != nullptr ? sequence->ends : "");
}

// A quiet pane holding what only more of its program's output ends (an
// image sent in pieces whose last piece has not come) stays so however long
// the host is asked: what holds it and what ends it, as the row says.
void sayHeldQuiet(const std::string& path, const std::string& pane, const PaneHold& hold) {
  std::fprintf(stderr,
               "talvenrik-host: %s %s and no more output came to end it, so asking again would not help; %s, and "
               "start the take-over again\n",
               paneOrHost(path, pane).c_str(), hold.holds, hold.ends);
}

// A pane held by what no more time ends is refused at the first try: what
// holds it and what ends it, as the running host's note named it. A key
// this build does not know is shown as it came.
void sayHeld(const std::string& path, const std::string& pane, const std::string& key) {
  const PaneHold* hold = paneHoldNamed(key);
  const std::string holds =
      hold != nullptr ? std::string(hold->holds) : "holds what a handover cannot record (" + shownNoteText(key) + ")";
  const std::string ends = hold != nullptr ? std::string(hold->ends) : "end that in the pane";
  // A question lapses in time, so its words do not say that waiting does
  // not end it; asking again within the tries would not see it answered.
  const bool question = hold != nullptr && hold->end == HoldEnd::Answer;
  std::fprintf(stderr,
               "talvenrik-host: %s %s%s, so it was not asked again; %s, then start the take-over again\n",
               paneOrHost(path, pane).c_str(), holds.c_str(), question ? "" : ", and waiting does not end it",
               ends.c_str());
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
  const std::string& ownSocket = daemon.listenSockets.socketPath;
  const std::string directory = ownSocket.substr(0, ownSocket.rfind('/'));
  const U128 self = daemon.attachmentBook.attachmentTable.hostIdentity;
  for (std::size_t i = found.count; i-- > 0;) {
    const std::string& path = found.paths[i];
    if (path == daemon.listenSockets.socketPath || path.empty() || path.front() != '/' ||
        path.size() > kMaxSocketPathLength || path.find('\0') != std::string::npos) {
      continue;
    }
    // A host whose panes are still printing is asked again, a few times,
    // each time after a longer pause. Each refusal leaves a note naming
    // the pane, taken at once so that none is left behind.
    std::string busyPane;
    // Whether the last refusal said its pane stopped inside a sequence:
    // said twice in a row, the pane is not just a slow printer that missed
    // a window, and asking on would not help.
    bool stoppedBefore = false;
    for (int attempt = 1;; ++attempt) {
      const std::optional<Host::TakeOverResult> result = askRunningHost(daemon, path, requestBytes);
      // What the pane stopped inside, or the condition that holds it, when
      // its note says so, follows a separator.
      std::string stoppedInside;
      std::string heldBy;
      if (std::string note = takeBusyPaneNote(directory, self); !note.empty()) {
        if (const std::size_t at = note.find(kBusyPaneHoldSeparator); at != std::string::npos) {
          heldBy = note.substr(at + 1);
          note.resize(at);
        } else if (const std::size_t inside = note.find(kBusyPaneCauseSeparator); inside != std::string::npos) {
          stoppedInside = note.substr(inside + 1);
          note.resize(inside);
        }
        busyPane = std::move(note);
      }
      if (result && result->taken) {
        settleTakenHost(daemon);
        return true;
      }
      // Stopped, this host asks no one else.
      if ((result && result->stopped) || heldStopSignal() != 0) return false;
      if (!result) break;
      if (result->value != static_cast<uint32_t>(HandoverRefusal::NotAtGround)) break;
      // A row that more output may end is asked about again, once, as a
      // pane stopped inside a sequence is.
      const PaneHold* heldQuiet = heldBy.empty() ? nullptr : paneHoldNamed(heldBy);
      if (heldQuiet != nullptr && !heldQuiet->waitingEnds()) heldQuiet = nullptr;
      if (!heldBy.empty() && heldQuiet == nullptr) {
        sayHeld(path, busyPane, heldBy);
        break;
      }
      const bool quiet = !stoppedInside.empty() || heldQuiet != nullptr;
      if (quiet && (stoppedBefore || attempt == kBusyAttempts)) {
        if (heldQuiet != nullptr) {
          sayHeldQuiet(path, busyPane, *heldQuiet);
        } else {
          sayStoppedInside(path, busyPane, stoppedInside);
        }
        break;
      }
      stoppedBefore = quiet;
      if (attempt == kBusyAttempts) {
        sayBusyToTheEnd(path, busyPane);
        break;
      }
      const int pause = kFirstBusyPauseMs << (attempt - 1);
      if (heldQuiet != nullptr) {
        // Quiet, not busy: a slow program may yet send what ends it.
        std::fprintf(stderr,
                     "talvenrik-host: %s %s; asking again in %d ms in case more output ends it (try %d of %d)\n",
                     paneOrHost(path, busyPane).c_str(), heldQuiet->holds, pause, attempt + 1, kBusyAttempts);
      } else if (!stoppedInside.empty()) {
        // Quiet, not busy: a slow program may yet send what ends it.
        std::fprintf(stderr,
                     "talvenrik-host: %s stopped inside %s; asking again in %d ms in case more output ends it (try %d "
                     "of %d)\n",
                     paneOrHost(path, busyPane).c_str(), shownNoteText(stoppedInside).c_str(), pause, attempt + 1,
                     kBusyAttempts);
      } else {
        std::fprintf(stderr, "talvenrik-host: a pane of %s is still busy; asking again in %d ms (try %d of %d)\n",
                     path.c_str(), pause, attempt + 1, kBusyAttempts);
      }
      (void)::poll(nullptr, 0, pause);
      if (heldStopSignal() != 0) return false;
    }
  }
  return false;
}

}  // namespace talvenrik
