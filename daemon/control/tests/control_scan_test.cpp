/*
 * Checks how host sockets are found in the control directory, put in order, collected and probed.
 * The scan tests point TALVENRIK_HOME at a scratch directory, fill it with real listening sockets
 * and look-alikes, and read the paths the scan hands to its callback. The probe test runs a daemon
 * in several states against one listening socket and tells from that socket's queue whether a
 * connection was made.
 */
#include "daemon/control/control_scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "core/tests/scratch_directory.h"
#include "core/unique_fd.h"
#include "daemon/control/tests/listening_socket.h"
#include "daemon/daemon.h"
#include "daemon/sessions/session.h"

namespace talvenrik {
namespace {

using test_support::ScopedEnv;
using test_support::ScratchDirectory;
using test_support::writeText;

// Fixed times keep the order under test from depending on how fast the files were made. A link
// would get the time itself, not its target.
void setTime(const std::string& path, time_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// The callback captures nothing, so that it can be passed as a plain function pointer, and the
// vector travels as the context. Returning false lets the scan go on to the next path.
std::vector<std::string> scan() {
  std::vector<std::string> seen;
  scanControlDirectory(
      [](const char* path, void* context) {
        static_cast<std::vector<std::string>*>(context)->emplace_back(path);
        return false;
      },
      &seen);
  return seen;
}

TEST(ControlScan, CollectingStopsAtSixtyFourPaths) {
  HostSocketPaths collection;
  for (int i = 0; i < 64; ++i) {
    const std::string path = "/run/host-" + std::to_string(i);
    EXPECT_FALSE(collectHostSocketPath(path.c_str(), &collection)) << i;
  }
  // The 65th path is not stored; true tells the scan to stop, as the 64 places are full.
  EXPECT_TRUE(collectHostSocketPath("/run/host-64", &collection));
  EXPECT_EQ(collection.count, 64u);
  EXPECT_EQ(collection.paths[0], "/run/host-0");
  EXPECT_EQ(collection.paths[63], "/run/host-63");
}

TEST(ControlScan, NewestFirstBySelectionSort) {
  // A and C tie on time. Selection swaps B with A, giving B, C, A, and the tie then causes no
  // further swap; a stable sort would give B, A, C instead.
  std::vector<HostSocketCandidate> candidates = {{"A", {1, 0}}, {"C", {1, 0}}, {"B", {2, 0}}};
  orderNewestFirst(candidates);
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates[0].name, "B");
  EXPECT_EQ(candidates[1].name, "C");
  EXPECT_EQ(candidates[2].name, "A");

  // With equal seconds the nanoseconds decide.
  std::vector<HostSocketCandidate> nanos = {{"old", {5, 1}}, {"new", {5, 2}}};
  orderNewestFirst(nanos);
  EXPECT_EQ(nanos[0].name, "new");
}

TEST(ControlScan, OnlyTheUsersSocketsInAPrivateDirectory) {
  ScratchDirectory scratch;
  ScopedEnv home("TALVENRIK_HOME", scratch.path().c_str());
  ASSERT_EQ(::chmod(scratch.path().c_str(), 0700), 0);
  const std::string older = scratch.file("host-00000000000000aa.sock");
  const std::string newer = scratch.file("host-00000000000000bb.sock");
  UniqueFd first = test_support::listeningSocket(older);
  UniqueFd second = test_support::listeningSocket(newer);
  ASSERT_TRUE(first.valid() && second.valid());
  setTime(older, 100);
  setTime(newer, 200);
  // Not candidates: a regular file and a link under host socket names, and
  // other names.
  writeText(scratch.file("host-00000000000000cc.sock"), "");
  // The link leads to a real socket of this user, so it can be left out only for being a link.
  ASSERT_EQ(::symlink(older.c_str(), scratch.file("host-00000000000000dd.sock").c_str()), 0);
  UniqueFd other = test_support::listeningSocket(scratch.file("other.sock"));
  // Upper-case hex digits do not make a host socket name.
  UniqueFd upper = test_support::listeningSocket(scratch.file("host-00000000000000EE.sock"));

  EXPECT_EQ(scan(), (std::vector<std::string>{newer, older}));

  // Giving a file to another user takes root, so this part is skipped for other users.
  if (::getuid() == 0) {
    ASSERT_EQ(::lchown(newer.c_str(), 65534, 65534), 0);
    EXPECT_EQ(scan(), (std::vector<std::string>{older}));
  }

  ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
  EXPECT_TRUE(scan().empty());
}

TEST(ControlScan, ProbeOnlyFromAHostThatStartsEmpty) {
  ScratchDirectory scratch;
  ScopedEnv home("TALVENRIK_HOME", scratch.path().c_str());
  ASSERT_EQ(::chmod(scratch.path().c_str(), 0700), 0);
  UniqueFd other = test_support::listeningSocket(scratch.file("host-00000000000000aa.sock"));
  ASSERT_TRUE(other.valid());
  // Without this, accept would wait forever in the cases where no probe is expected.
  ASSERT_EQ(::fcntl(other.get(), F_SETFL, O_NONBLOCK), 0);
  // A connection to a listening socket waits in its queue until accepted, so a probe can be seen
  // after the call has returned. Accepting also takes it off the queue, so it does not count in
  // the next case.
  const auto probed = [&] {
    const UniqueFd accepted(::accept(other.get(), nullptr, nullptr));
    return accepted.valid();
  };

  const struct {
    const char* what;
    void (*fill)(Daemon&);
    bool probes;
  } cases[] = {
      {"an empty host", [](Daemon&) {}, true},
      {"a host with a client", [](Daemon& d) { d.clientTable.clients.emplace_back(); }, false},
      {"a host with a session", [](Daemon& d) { d.sessionTable.sessions.push_back(std::make_unique<Session>()); },
       false},
  };
  for (const auto& c : cases) {
    Daemon daemon;
    // No file exists at the daemon's own path, so the other socket is the only one there is to
    // probe.
    daemon.listenSockets.socketPath = scratch.file("host-00000000000000bb.sock");
    c.fill(daemon);
    probeHostSockets(daemon);
    EXPECT_EQ(probed(), c.probes) << c.what;
  }
}

}  // namespace
}  // namespace talvenrik
