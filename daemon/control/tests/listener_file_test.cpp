#include "daemon/control/listener_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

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

}  // namespace
}  // namespace talvenrik
