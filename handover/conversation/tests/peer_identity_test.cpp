/*
 * Checks how a process learns who is at the other end of a unix socket, whether a descriptor
 * really is the listener at a given path, and how files are told apart. The tests use real sockets
 * and files in a fresh temporary directory. Where a peer is needed, the test process holds both
 * ends of a socket pair, so the expected pid, program path and executable identity are its own.
 */
#include "handover/conversation/peer_identity.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "core/control_paths.h"

namespace talvenrik {
namespace {

// mkdtemp writes the chosen name over the X's, so the template has to be a writable array. An
// empty string reports failure.
std::string tempDirectory() {
  char path[] = "/tmp/peer-test-XXXXXX";
  return ::mkdtemp(path) != nullptr ? std::string(path) : std::string();
}

// The path must be shorter than sun_path, whose zero fill then ends it. Binding creates a file
// that closing the descriptor does not remove, hence the unlink calls in the test. Only a stream
// socket is put into the listening state, as datagram sockets have none.
UniqueFd listenAt(const std::string& path, int type = SOCK_STREAM) {
  UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  if (type == SOCK_STREAM && ::listen(fd.get(), 4) != 0) return {};
  return fd;
}

TEST(PeerChecks, ListeningSocketAtItsPathOnly) {
  const std::string dir = tempDirectory();
  const std::string path = dir + "/host-0123456789abcdef.sock";
  UniqueFd listener = listenAt(path);
  ASSERT_TRUE(listener.valid());
  EXPECT_TRUE(isListeningSocketAt(listener.get(), path));
  // One wrong path extends the right one and the next has the same length but another last digit,
  // so neither a prefix match nor a length match is enough.
  EXPECT_FALSE(isListeningSocketAt(listener.get(), path + "x"));
  EXPECT_FALSE(isListeningSocketAt(listener.get(), dir + "/host-0123456789abcdee.sock"));
  // A connected socket or a datagram socket is not a listener, even there.
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  UniqueFd a(ends[0]), b(ends[1]);
  EXPECT_FALSE(isListeningSocketAt(a.get(), path));
  const std::string datagramPath = dir + "/dgram";
  UniqueFd datagram = listenAt(datagramPath, SOCK_DGRAM);
  EXPECT_FALSE(isListeningSocketAt(datagram.get(), datagramPath));
  // An abstract address matches no path.
  UniqueFd abstract(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A leading zero byte puts the name into Linux's abstract namespace, with no file behind it. The
  // name is 10 bytes, the zero and nine letters, and bind is given exactly that length because any
  // further zeros would count as part of the name.
  std::memcpy(address.sun_path, "\0peer-test", 10);
  ASSERT_EQ(::bind(abstract.get(), reinterpret_cast<sockaddr*>(&address), offsetof(sockaddr_un, sun_path) + 10), 0);
  ASSERT_EQ(::listen(abstract.get(), 1), 0);
  // The empty path is what reading the address as a C string would give; the next one is the name
  // with its zero byte skipped. Neither may match.
  EXPECT_FALSE(isListeningSocketAt(abstract.get(), ""));
  EXPECT_FALSE(isListeningSocketAt(abstract.get(), "peer-test"));
  ::unlink(path.c_str());
  ::unlink(datagramPath.c_str());
  ::rmdir(dir.c_str());
}

TEST(PeerChecks, SameUserAndTheProcessBehindTheSocket) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  UniqueFd a(ends[0]), b(ends[1]);
  EXPECT_TRUE(isSameUserUnixSocket(a.get()));
  UniqueFd tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_FALSE(isSameUserUnixSocket(tcp.get()));
  EXPECT_FALSE(isSameUserUnixSocket(-1));

  const std::optional<PeerProcess> peer = readPeerCredentials(a.get());
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(peer->pid, ::getpid());
  EXPECT_EQ(peer->executablePath, readSelfExePath());
  EXPECT_NE(peer->startTime, 0u);
  // The process handle reads as ended only once the process has ended.
  pollfd entry{peer->processHandle.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&entry, 1, 0), 0);

  // The executable identity is stable and matches the program file's.
  const std::optional<PeerExecutable> first = peerOfSameUser(a.get());
  const std::optional<PeerExecutable> second = readPeerExecutable(b.get());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  UniqueFd self(::open(readSelfExePath().c_str(), O_RDONLY | O_CLOEXEC));
  const std::optional<PeerExecutable> file = executableIdentity(self.get());
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, *first);
  EXPECT_FALSE(readPeerCredentials(tcp.get()).has_value());
}

TEST(PeerChecks, ExecutableIdentityTellsFilesApart) {
  const std::string dir = tempDirectory();
  const std::string one = dir + "/one";
  const std::string two = dir + "/two";
  // The temporary stream closes at the end of the statement, so the contents are in the file
  // before it is opened for reading below.
  std::ofstream(one) << "program";
  std::ofstream(two) << "program";
  UniqueFd a(::open(one.c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd b(::open(two.c_str(), O_RDONLY | O_CLOEXEC));
  const auto first = executableIdentity(a.get());
  const auto other = executableIdentity(b.get());
  ASSERT_TRUE(first && other);
  EXPECT_EQ(first->digest, other->digest);
  EXPECT_NE(*first, *other);  // same contents, another file
  std::ofstream(dir + "/empty") << "";
  UniqueFd empty(::open((dir + "/empty").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(executableIdentity(empty.get()).has_value());
  for (const char* leaf : {"/one", "/two", "/empty"}) ::unlink((dir + leaf).c_str());
  ::rmdir(dir.c_str());
}

TEST(PeerChecks, SameRegularFile) {
  const std::string dir = tempDirectory();
  const std::string path = dir + "/file";
  const std::string link = dir + "/link";
  std::ofstream(path) << "contents";
  // A hard link gives the same inode a second name, so both stat results describe one file.
  ASSERT_EQ(::link(path.c_str(), link.c_str()), 0);
  struct stat a{};
  struct stat b{};
  ASSERT_EQ(::stat(path.c_str(), &a), 0);
  ASSERT_EQ(::stat(link.c_str(), &b), 0);
  EXPECT_TRUE(isSameRegularFile(a, b));
  // Rewritten in place: a new modification time.
  timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  ASSERT_EQ(::stat(link.c_str(), &b), 0);
  EXPECT_FALSE(isSameRegularFile(a, b));
  struct stat directory{};
  ASSERT_EQ(::stat(dir.c_str(), &directory), 0);
  // The same stat result on both sides is still refused, because a directory is not a regular
  // file.
  EXPECT_FALSE(isSameRegularFile(directory, directory));
  ::unlink(path.c_str());
  ::unlink(link.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace talvenrik
