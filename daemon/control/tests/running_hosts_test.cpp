#include "daemon/control/running_hosts.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/control_paths.h"
#include "core/tests/scratch_directory.h"
#include "core/unique_fd.h"
#include "daemon/control/tests/listening_socket.h"

namespace talvenrik {
namespace {

using test_support::ScopedEnv;
using test_support::ScratchDirectory;

// A process that made a listening socket and lives on: with `keep` it
// serves there still; without, it handed the socket to this process (as a
// host hands its sockets to a newer one) and holds nothing of it, so its
// pid, which the socket's connections report, names a process that does
// not serve. It ends when the object goes.
class Maker {
 public:
  Maker(const std::string& path, bool keep) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    channel_ = UniqueFd(pair[0]);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(pair[0]);
      UniqueFd made = test_support::listeningSocket(path);
      char byte = 1;
      if (!made.valid()) ::_exit(1);
      msghdr message{};
      iovec data{&byte, 1};
      message.msg_iov = &data;
      message.msg_iovlen = 1;
      alignas(cmsghdr) char room[CMSG_SPACE(sizeof(int))] = {};
      message.msg_control = room;
      message.msg_controllen = sizeof room;
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(sizeof(int));
      const int fd = made.get();
      std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
      if (::sendmsg(pair[1], &message, 0) != 1) ::_exit(1);
      if (!keep) made.close();
      // Only now is what it holds settled: the maker is ready once this
      // byte comes, not at the handed descriptor, which it still held.
      if (::write(pair[1], &byte, 1) != 1) ::_exit(1);
      // Told it may go, it goes; until then it lives.
      while (::read(pair[1], &byte, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(pair[1]);
    char byte = 0;
    msghdr message{};
    iovec data{&byte, 1};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char room[CMSG_SPACE(sizeof(int))] = {};
    message.msg_control = room;
    message.msg_controllen = sizeof room;
    if (::recvmsg(channel_.get(), &message, MSG_CMSG_CLOEXEC) != 1) return;
    const cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    listener_ = UniqueFd(fd);
    ssize_t settled = -1;
    do {
      settled = ::read(channel_.get(), &byte, 1);
    } while (settled < 0 && errno == EINTR);
    if (settled != 1) listener_.close();
  }
  ~Maker() {
    channel_.close();
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Maker(const Maker&) = delete;
  Maker& operator=(const Maker&) = delete;

  [[nodiscard]] bool ready() const { return pid_ > 0 && listener_.valid(); }
  [[nodiscard]] int32_t pid() const { return pid_; }

 private:
  UniqueFd channel_;
  UniqueFd listener_;  // this process's copy, as the host that took it over holds it
  pid_t pid_ = -1;
};

std::string hostSocket(const ScratchDirectory& scratch, int n) {
  char name[32];
  std::snprintf(name, sizeof name, "host-%016x.sock", n);
  return scratch.file(name);
}

// The connection reports the process that made the socket listen; it is
// named only while it holds that socket, not merely while it runs.
TEST(RunningHosts, APeerIsNamedOnlyWhileItHoldsTheSocket) {
  ScratchDirectory scratch;
  const std::string kept = hostSocket(scratch, 1);
  const std::string handed = hostSocket(scratch, 2);
  const Maker serving(kept, true);
  const Maker gone(handed, false);
  ASSERT_TRUE(serving.ready());
  ASSERT_TRUE(gone.ready());

  const UniqueFd toServing = connectUnixSocket(kept);
  ASSERT_TRUE(toServing.valid());
  EXPECT_EQ(takeOverPeerPid(toServing.get(), kept), serving.pid());
  // The pid of the other maker runs, but serves nothing there.
  const UniqueFd toHanded = connectUnixSocket(handed);
  ASSERT_TRUE(toHanded.valid());
  EXPECT_EQ(takeOverPeerPid(toHanded.get(), handed), 0);
  // Nor does the path of another socket make the serving one its host.
  EXPECT_EQ(takeOverPeerPid(toServing.get(), handed), 0);
}

// The hosts named after a take-over got nothing, and by --attach: the
// process proven to serve, once; a socket whose maker's pid serves nothing
// is named only when no host is, by its path.
TEST(RunningHosts, ServingHostsNameOnlyProvenProcesses) {
  ScratchDirectory scratch;
  ScopedEnv home("TALVENRIK_HOME", scratch.path().c_str());
  ASSERT_EQ(::chmod(scratch.path().c_str(), 0700), 0);
  const std::string handed = hostSocket(scratch, 2);
  {
    const Maker gone(handed, false);
    ASSERT_TRUE(gone.ready());
    const std::vector<ServingHost> alone = servingHosts(hostSocket(scratch, 9));
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_EQ(alone[0].socketPath, handed);
    EXPECT_EQ(alone[0].pid, 0);

    const std::string kept = hostSocket(scratch, 1);
    const Maker serving(kept, true);
    ASSERT_TRUE(serving.ready());
    const std::vector<ServingHost> both = servingHosts(hostSocket(scratch, 9));
    ASSERT_EQ(both.size(), 1u);
    EXPECT_EQ(both[0].socketPath, kept);
    EXPECT_EQ(both[0].pid, serving.pid());
    // Its own socket is never among them.
    EXPECT_TRUE(servingHosts(kept).size() == 1u && servingHosts(kept)[0].pid == 0);
  }
}

}  // namespace
}  // namespace talvenrik
