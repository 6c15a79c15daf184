// A host that took over settles what it was handed: the sockets it serves
// and the records files of the control directory.

#include "daemon/handover/taken_host_settling.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/daemon.h"
#include "daemon/control/listener_file.h"
#include "handover/conversation/handover_messages.h"

namespace talvenrik {

namespace {

constexpr std::string_view kLayoutsSuffix = ".layouts";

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
  // The panes' tools reach their host through this one (see
  // chainSocketPath): it is kept beyond the count.
  const std::size_t first = std::min(daemon.chainListenerIndex(), listeners.size() - 1);
  std::vector<Daemon::AdoptedListener> kept;
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    Daemon::AdoptedListener& listener = listeners[i];
    if (i == first || kept.size() + (i < first ? 1 : 0) < room) {
      kept.push_back(std::move(listener));
      continue;
    }
    // The path is removed only while it still names this very socket's
    // file: another program may have bound it since. It is told by the
    // file, not by a connection, and removed at once, while the socket
    // still listens, so that no client comes after the queue is emptied.
    // A client already waiting in the socket's queue (an app that came back
    // after its farewell) is then served as one that came to this host's
    // own socket, and only then is the socket closed.
    if (pathLeadsToSocket(listener.path, listener.fd.get())) ::unlink(listener.path.c_str());
    if (const int flags = ::fcntl(listener.fd.get(), F_GETFL); flags >= 0 &&
                                                                ::fcntl(listener.fd.get(), F_SETFL, flags | O_NONBLOCK) == 0) {
      daemon.acceptClients(listener.fd.get());
    }
    listener.fd.close();
    std::fprintf(stderr,
                 "talvenrik-host: no longer serving %s: a host serves at most %u sockets, its own, the first and the "
                 "newest it took over\n",
                 listener.path.c_str(), static_cast<unsigned>(kMostHandedListeners));
  }
  listeners = std::move(kept);
}

std::string_view storeSocketOf(std::string_view layoutsPath) {
  return layoutsPath.ends_with(kLayoutsSuffix) ? layoutsPath.substr(0, layoutsPath.size() - kLayoutsSuffix.size())
                                               : std::string_view();
}

}  // namespace

std::size_t Daemon::chainListenerIndex() const {
  const std::vector<AdoptedListener>& listeners = listenSockets.listeners;
  const std::string_view store = storeSocketOf(stateFile.layoutsPath);
  if (listeners.empty() || (!store.empty() && store == listenSockets.socketPath)) return listeners.size();
  // Newest first, as the predecessor passed them: the first of the chain
  // is the last, unless the stores name another.
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    if (!store.empty() && listeners[i].path == store) return i;
  }
  return listeners.size() - 1;
}

const std::string& Daemon::chainSocketPath() const {
  const std::size_t index = chainListenerIndex();
  return index < listenSockets.listeners.size() ? listenSockets.listeners[index].path : listenSockets.socketPath;
}

void settleTakenHost(Daemon& daemon) {
  keepHandedListeners(daemon);
  daemon.takeInOtherHostsRecords();
  const std::string earlier = daemon.listenSockets.socketPath + std::string(kLayoutsSuffix);
  if (earlier != daemon.stateFile.layoutsPath && ::access(earlier.c_str(), F_OK) == 0 &&
      daemon.writeHostStateIfDue()) {
    ::unlink(earlier.c_str());
  }
}

}  // namespace talvenrik
