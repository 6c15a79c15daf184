#include "daemon/control/listener_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <string>

#include "core/control_paths.h"
#include "core/tests/scratch_directory.h"
#include "core/unique_fd.h"
#include "daemon/control/tests/listening_socket.h"

namespace talvenrik {
namespace {

using test_support::ScratchDirectory;

TEST(ListenerFile, APathLeadsToTheSocketWhoseFileItNames) {
  ScratchDirectory scratch;
  const std::string path = scratch.path() + "/host-1.sock";
  const UniqueFd ours = test_support::listeningSocket(path);
  ASSERT_TRUE(ours.valid());
  const std::optional<SocketFile> bound = boundSocketFile(ours.get());
  ASSERT_TRUE(bound.has_value());
  struct stat named {};
  ASSERT_EQ(::lstat(path.c_str(), &named), 0);
  EXPECT_EQ(bound->inode, static_cast<uint64_t>(named.st_ino));
  EXPECT_EQ(bound->device, static_cast<uint64_t>(named.st_dev));
  EXPECT_TRUE(pathLeadsToSocket(path, ours.get()));
  EXPECT_FALSE(pathLeadsToSocket(scratch.path() + "/missing.sock", ours.get()));

  // A socket bound to no file, and a descriptor that is no socket.
  const UniqueFd unnamed(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_FALSE(boundSocketFile(unnamed.get()).has_value());
  EXPECT_FALSE(pathLeadsToSocket(path, unnamed.get()));
  const UniqueFd plain(::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_FALSE(boundSocketFile(plain.get()).has_value());
}

// Another program bound the path since: a client waiting in the first
// socket's queue proves nothing, and the path is the other program's.
TEST(ListenerFile, APathAnotherProgramBoundSinceLeadsToItsSocketEvenWithAClientWaiting) {
  ScratchDirectory scratch;
  const std::string path = scratch.path() + "/host-2.sock";
  const UniqueFd ours = test_support::listeningSocket(path);
  ASSERT_TRUE(ours.valid());
  const UniqueFd waiting = connectUnixSocket(path);
  ASSERT_TRUE(waiting.valid());
  ASSERT_EQ(::unlink(path.c_str()), 0);
  const UniqueFd theirs = test_support::listeningSocket(path);
  ASSERT_TRUE(theirs.valid());
  EXPECT_FALSE(pathLeadsToSocket(path, ours.get()));
  EXPECT_TRUE(pathLeadsToSocket(path, theirs.get()));

  // A plain file under the name is nobody's socket.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  const UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(file.valid());
  EXPECT_FALSE(pathLeadsToSocket(path, theirs.get()));
}

// A process is known to be a socket's host by what it holds: the very
// listening socket bound to the file, or the file itself (a lock file).
// The pid of a process that holds neither, or of one that has ended,
// proves nothing.
TEST(ListenerFile, AProcessHoldsAFileOnlyWhileItsDescriptorsShowIt) {
  ScratchDirectory scratch;
  const std::string path = scratch.path() + "/host-3.sock";
  const std::string lock = path + ".lock";
  const std::string elsewhere = scratch.path() + "/host-4.sock";
  UniqueFd listening = test_support::listeningSocket(path);
  ASSERT_TRUE(listening.valid());
  ASSERT_TRUE(test_support::listeningSocket(elsewhere).valid());
  UniqueFd locked(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(locked.valid());
  const std::optional<SocketFile> socketFile = fileAtPath(path);
  const std::optional<SocketFile> lockFile = fileAtPath(lock);
  const std::optional<SocketFile> otherFile = fileAtPath(elsewhere);
  ASSERT_TRUE(socketFile && lockFile && otherFile);
  EXPECT_FALSE(fileAtPath(scratch.path() + "/missing").has_value());

  const auto self = static_cast<int32_t>(::getpid());
  EXPECT_TRUE(processHoldsFile(self, *socketFile));
  EXPECT_TRUE(processHoldsFile(self, *lockFile));
  // A socket file whose listener was closed, and one this process never held.
  EXPECT_FALSE(processHoldsFile(self, *otherFile));
  listening.close();
  locked.close();
  EXPECT_FALSE(processHoldsFile(self, *socketFile));
  EXPECT_FALSE(processHoldsFile(self, *lockFile));
  EXPECT_FALSE(processHoldsFile(0, *lockFile));
  EXPECT_FALSE(processHoldsFile(-1, *lockFile));

  // Another process that holds it, and the same pid once it has ended.
  UniqueFd again = test_support::listeningSocket(scratch.path() + "/host-5.sock");
  ASSERT_TRUE(again.valid());
  const std::optional<SocketFile> fifth = fileAtPath(scratch.path() + "/host-5.sock");
  ASSERT_TRUE(fifth.has_value());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[1]);
    char byte = 0;
    while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(ready[0]);
  again.close();
  EXPECT_TRUE(processHoldsFile(static_cast<int32_t>(child), *fifth));
  EXPECT_FALSE(processHoldsFile(self, *fifth));
  ::close(ready[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(processHoldsFile(static_cast<int32_t>(child), *fifth));
}

}  // namespace
}  // namespace talvenrik
