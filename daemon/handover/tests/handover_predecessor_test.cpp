// The running host's half of a handover against hand-rolled successors: a
// socket in this process sending raw request bytes, and a forked process
// that speaks the whole conversation and then claims, refuses or fails to
// claim. The test binary is the host's "program": its socket name is the
// one a successor must listen at.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/control_paths.h"
#include "core/host_helpers.h"
#include "core/tests/scratch_directory.h"
#include "daemon/daemon.h"
#include "daemon/handover/handover_sides.h"
#include "handover/conversation/handover_messages.h"
#include "handover/conversation/host_lease.h"
#include "terminal/osc/terminal_capability.h"
#include "terminal/parser/tests/screen_text.h"

namespace talvenrik {
namespace {

using test_support::ScratchDirectory;

constexpr uint64_t kSuccessorIdentityLow = 0x5151515151515151;
constexpr uint64_t kSuccessorIdentityHigh = 0x5252525252525252;
const std::vector<uint8_t> kMalformedReply = {0x02, 0x00, 0x00, 0x00, 0x05, 0x04};

std::vector<uint8_t> refusalReply(uint8_t code) { return {0x02, 0x00, 0x00, 0x00, 0x05, code}; }

// The 41 bytes of a request: prefix, length word, message.
std::vector<uint8_t> handoverRequestBytes(uint16_t version = 30, uint64_t low = kSuccessorIdentityLow, uint64_t high = kSuccessorIdentityHigh) {
  std::vector<uint8_t> bytes(handoverRequestPrefix.begin(), handoverRequestPrefix.end());
  HandoverMessage request;
  request.kind = HandoverMessageKind::Request;
  request.version = version;
  request.identityLow = low;
  request.identityHigh = high;
  const std::vector<uint8_t> message = encodeHandoverMessage(request);
  const auto length = static_cast<uint32_t>(message.size());
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(length >> shift));
  bytes.insert(bytes.end(), message.begin(), message.end());
  return bytes;
}

// One send of the bytes with the descriptors riding on them.
bool sendRequestPiece(int fd, const uint8_t* bytes, std::size_t length, std::initializer_list<int> fds = {}) {
  iovec vector{const_cast<uint8_t*>(bytes), length};
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  alignas(cmsghdr) std::array<uint8_t, CMSG_SPACE(sizeof(int) * 4)> control{};
  if (fds.size() != 0) {
    message.msg_control = control.data();
    message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(header), fds.begin(), sizeof(int) * fds.size());
  }
  return ::sendmsg(fd, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
}

UniqueFd listenForHandover(const std::string& path) {
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.get(), 16) != 0) {
    return UniqueFd();
  }
  return socket;
}

// Everything the peer sent until it closed (or a second passed).
std::vector<uint8_t> readRequesterReply(int fd) {
  std::vector<uint8_t> bytes;
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 1000) <= 0) return bytes;
    uint8_t buffer[256];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got <= 0) return bytes;
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
}

bool paneProgramGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // A zombie has ended too.
  // Read with plain calls: the file may vanish under the reader.
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return true;
  char text[512];
  const ssize_t got = ::read(file.get(), text, sizeof text);
  if (got <= 0) return true;
  const std::string_view stat(text, static_cast<std::size_t>(got));
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

bool waitForPredecessor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// ---- The forked successor ----

enum class SuccessorPlay : int {
  Claims = 1,          // claims and says so
  Refuses = 2,         // refuses "a pane's process ancestry" after reading everything
  LocksAndLeaves = 3,  // takes the lease lock and goes without writing state 2
  ClaimLost = 4,       // writes state 2, its HandoverClaimed never comes
  HoldsLock = 5,       // takes the lease lock and keeps it, saying nothing
};

// The child speaks in raw system calls only (it was forked from a process
// with threads): every buffer is on its stack or static.
uint8_t gSuccessorBuffer[1 << 16];

bool childReadExactly(int fd, uint8_t* into, std::size_t length, int* fds, int& fdCount) {
  std::size_t got = 0;
  while (got < length) {
    iovec vector{into + got, length - got};
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int) * 16)];
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count && fdCount < 16; ++i) std::memcpy(&fds[fdCount++], CMSG_DATA(header) + i * sizeof(int), sizeof(int));
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// One framed message: its length, its first bytes (up to the buffer) and the
// descriptors that came with it; the rest of a long message is read and
// dropped.
bool childReadFramed(int fd, uint32_t& length, int* fds, int& fdCount) {
  uint8_t word[4];
  if (!childReadExactly(fd, word, 4, fds, fdCount)) return false;
  length = static_cast<uint32_t>(word[0]) | static_cast<uint32_t>(word[1]) << 8 |
           static_cast<uint32_t>(word[2]) << 16 | static_cast<uint32_t>(word[3]) << 24;
  // The first bytes stay at the front of the buffer; the rest of a long
  // message lands again and again in its back half.
  constexpr std::size_t kHalf = sizeof gSuccessorBuffer / 2;
  uint32_t left = length;
  bool first = true;
  while (left > 0) {
    const std::size_t piece = std::min<std::size_t>(left, first ? sizeof gSuccessorBuffer : kHalf);
    if (!childReadExactly(fd, first ? gSuccessorBuffer : gSuccessorBuffer + kHalf, piece, fds, fdCount)) return false;
    left -= static_cast<uint32_t>(piece);
    first = false;
  }
  return true;
}

bool childSend(int fd, const uint8_t* bytes, std::size_t length) {
  return ::send(fd, bytes, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
}

uint64_t childWord(const uint8_t* at, int bytes) {
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | at[i];
  return value;
}

// Exit codes name the step that went wrong; 0 is a conversation as this
// side expected it.
[[noreturn]] void runSuccessor(const char* socketPath, int listener, SuccessorPlay play, uint16_t panes, bool quic,
                               int holdPipe) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socketPath, std::strlen(socketPath) + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(10);
  // The prefix alone, then the framed request with the listening socket on
  // its first byte.
  uint8_t request[41];
  std::memcpy(request, handoverRequestPrefix.data(), 16);
  const uint8_t message[25] = {21, 0, 0, 0, 1, 1, 0, 30, 0, 0x51, 0x51, 0x51, 0x51, 0x51, 0x51, 0x51, 0x51,
                               0x52, 0x52, 0x52, 0x52, 0x52, 0x52, 0x52, 0x52};
  std::memcpy(request + 16, message, sizeof message);
  if (!childSend(fd, request, 16) || !sendRequestPiece(fd, request + 16, 25, {listener})) ::_exit(11);

  int fds[16];
  int fdCount = 0;
  uint32_t length = 0;
  if (!childReadFramed(fd, length, fds, fdCount) || length != 27 || fdCount != 1) ::_exit(12);
  const uint8_t* offer = gSuccessorBuffer;
  if (offer[0] != 2 || childWord(offer + 1, 2) != 30 || childWord(offer + 19, 2) != panes || offer[25] != 1 ||
      offer[26] != (quic ? 1 : 0)) {
    ::_exit(13);
  }
  const auto tableSize = static_cast<uint32_t>(childWord(offer + 21, 4));
  const int lease = fds[0];
  const LeaseRecord offered = readLeaseRecord(lease);
  if (!offered.ok || offered.state != 1 || offered.holder != ::getppid() || offered.other != ::getpid() ||
      offered.word1 != kSuccessorIdentityLow || offered.word2 != kSuccessorIdentityHigh || !isPrivateLeaseFile(lease, 64)) {
    ::_exit(14);
  }
  for (uint16_t i = 0; i < panes; ++i) {
    fdCount = 0;
    if (!childReadFramed(fd, length, fds, fdCount) || length != 31 || fdCount != 1) ::_exit(15);
    const uint8_t* transfer = gSuccessorBuffer;
    struct stat master {};
    if (transfer[0] != 3 || childWord(transfer + 1, 2) != i || ::fstat(fds[0], &master) != 0 ||
        !S_ISCHR(master.st_mode) || static_cast<pid_t>(childWord(transfer + 23, 4)) != ::tcgetsid(fds[0])) {
      ::_exit(16);
    }
    // The master stays open, as a successor keeps it, until the child ends.
    const auto blobSize = static_cast<uint32_t>(childWord(transfer + 19, 4));
    fdCount = 0;
    if (!childReadFramed(fd, length, fds, fdCount) || length != blobSize || fdCount != 0) ::_exit(17);
    if (gSuccessorBuffer[2] != 'H' || gSuccessorBuffer[3] != 'S' || gSuccessorBuffer[4] != 'E' || gSuccessorBuffer[5] != 'S') ::_exit(18);
  }
  if (!childReadFramed(fd, length, fds, fdCount) || length != tableSize) ::_exit(19);

  if (play == SuccessorPlay::Refuses) {
    const uint8_t refused[6] = {2, 0, 0, 0, 5, 6};
    if (!childSend(fd, refused, sizeof refused)) ::_exit(20);
    uint8_t end = 0;
    (void)::read(fd, &end, 1);
    ::_exit(0);
  }
  const uint8_t accepted[5] = {1, 0, 0, 0, 4};
  if (!childSend(fd, accepted, sizeof accepted)) ::_exit(21);
  fdCount = 0;
  if (!childReadFramed(fd, length, fds, fdCount) || length != 1 || gSuccessorBuffer[0] != 6 ||
      fdCount != (quic ? 2 : 1)) {
    ::_exit(22);
  }
  if (!isListeningSocketAt(fds[0], socketPath)) ::_exit(23);
  int type = 0;
  socklen_t typeLength = sizeof type;
  if (quic && (::getsockopt(fds[1], SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_DGRAM)) ::_exit(27);

  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (::fcntl(lease, F_SETLK, &whole) != 0) ::_exit(24);
  if (play == SuccessorPlay::HoldsLock) {
    ::close(fd);
    uint8_t end = 0;
    (void)::read(holdPipe, &end, 1);
    ::_exit(0);
  }
  if (play == SuccessorPlay::LocksAndLeaves) {
    // Gone before the claim was written, holding the lock a while first.
    ::close(fd);
    const timespec pause{0, 300000000};
    ::nanosleep(&pause, nullptr);
    ::_exit(0);
  }
  if (!writeLeaseRecord(lease, 2, offered.holder, offered.other, offered.word1, offered.word2).ok) ::_exit(25);
  if (play == SuccessorPlay::Claims) {
    const uint8_t claimed[5] = {1, 0, 0, 0, 7};
    if (!childSend(fd, claimed, sizeof claimed)) ::_exit(26);
  } else {
    ::close(fd);
  }
  // Keeps the lease (and its lock) until the test lets go.
  uint8_t end = 0;
  (void)::read(holdPipe, &end, 1);
  ::_exit(0);
}

class HandoverPredecessor : public testing::Test {
 protected:
  HandoverPredecessor() {
    exe = readSelfExePath();
    successorSocket = scratch.path() + "/" + hostSocketName(exe);
    daemon.hostFacts.executablePath = exe;
    daemon.newSessions.shellPath = "/bin/sh";
    daemon.hostFacts.instanceId = 0x1122334455667788;
    daemon.hostFacts.instanceNonce = 0x99;
    daemon.eventRecords.eventJournal.epoch = daemon.hostFacts.instanceId;  // as start-up gives the inbox its epoch
    daemon.listenSockets.socketPath = scratch.path() + "/host-aaaaaaaaaaaaaaaa.sock";
    daemon.listenSockets.listenSocket = listenForHandover(daemon.listenSockets.socketPath);
    successorListener = listenForHandover(successorSocket);
    EXPECT_TRUE(daemon.listenSockets.listenSocket.valid());
    EXPECT_TRUE(successorListener.valid());
  }

  ~HandoverPredecessor() override {
    for (const pid_t pid : leaders) ::kill(-pid, SIGKILL);
    daemon.sessionTable.sessions.clear();
  }

  Session* start(const std::string& script) {
    program = {"/bin/sh", "-c", script};
    Session* session = daemon.createSession(80, 24, 0, 0, 0, program, {});
    EXPECT_NE(session, nullptr);
    if (session == nullptr) return nullptr;
    leaders.push_back(::tcgetsid(session->paneProcess->masterFd()));
    // Each in a workspace of its own, as a client's first look makes it.
    (void)daemon.workspaceOfSession(*session);
    return session;
  }

  // Two quiet panes that have printed their first lines.
  void startQuietPanes() {
    for (const char* script : {"printf 'one'; exec sleep 60", "printf 'two'; exec sleep 60"}) {
      Session* session = start(script);
      ASSERT_NE(session, nullptr);
      ASSERT_TRUE(waitForPredecessor([&] { return Daemon::ptyOutputWaiting(*session); }, std::chrono::seconds(5)));
    }
  }

  // A requester connected and accepted as the daemon's newest client.
  UniqueFd connectRequester() {
    UniqueFd requester = connectUnixSocket(daemon.listenSockets.socketPath);
    EXPECT_TRUE(requester.valid());
    const std::size_t before = daemon.clientTable.clients.size();
    EXPECT_TRUE(waitForPredecessor(
        [&] {
          daemon.acceptClients(daemon.listenSockets.listenSocket.get());
          return daemon.clientTable.clients.size() > before;
        },
        std::chrono::seconds(5)));
    return requester;
  }

  bool offerClient(uint64_t nowMs = 0) {
    Client& client = daemon.clientTable.clients.back();
    const uint64_t deadline = client.connectedMonotonicMs + 5000;
    return Host::handOverSessions(daemon, daemon.clientTable.clients.size() - 1,
                                  nowMs != 0 ? nowMs : monotonicMilliseconds(), deadline);
  }

  // The host serves on: no handover under way, every program alive, and
  // closing a pane hangs its program up again.
  void expectServingAndHangUps(std::size_t sessions) {
    EXPECT_FALSE(daemon.handoverState.handoverActive);
    EXPECT_TRUE(daemon.handoverState.handoverDrains.empty());
    EXPECT_FALSE(daemon.listenSockets.socketHandedOver);
    ASSERT_EQ(daemon.sessionTable.sessions.size(), sessions);
    for (const pid_t pid : leaders) EXPECT_FALSE(paneProgramGone(pid)) << pid;
    daemon.sessionTable.sessions.clear();
    for (const pid_t pid : leaders) {
      EXPECT_TRUE(waitForPredecessor([&] { return paneProgramGone(pid); }, std::chrono::seconds(5))) << pid;
    }
  }

  // Forks a successor that plays its part, and runs the predecessor's side
  // until the request was taken.
  pid_t forkSuccessor(SuccessorPlay play, uint16_t panes, bool quic = false) {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    holdPipe = UniqueFd(ends[1]);
    const std::string path = daemon.listenSockets.socketPath;
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(ends[1]);
      runSuccessor(path.c_str(), successorListener.get(), play, panes, quic, ends[0]);
    }
    ::close(ends[0]);
    return child;
  }

  // Accepts the forked successor and offers its connection until the
  // request was read whole and acted on.
  void serveSuccessor() {
    const std::size_t before = daemon.clientTable.clients.size();
    ASSERT_TRUE(waitForPredecessor(
        [&] {
          daemon.acceptClients(daemon.listenSockets.listenSocket.get());
          return daemon.clientTable.clients.size() > before;
        },
        std::chrono::seconds(5)));
    ASSERT_TRUE(waitForPredecessor(
        [&] {
          EXPECT_FALSE(offerClient());
          return daemon.clientTable.clients.back().takenByHandover;
        },
        std::chrono::seconds(5)));
  }

  int reap(pid_t child) {
    holdPipe.close();
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
  }

  ScratchDirectory scratch;
  std::string exe;
  std::string successorSocket;
  UniqueFd successorListener;
  UniqueFd holdPipe;
  Daemon daemon;
  std::vector<std::string> program;
  std::vector<pid_t> leaders;
};

// ---- The request intake ----

TEST_F(HandoverPredecessor, ARequestArrivingByteByByteIsTakenWhole) {
  // A pending session start makes the accepted request end at once in a
  // refusal of its own, which shows it got past the intake.
  daemon.sessionTable.pendingStart = true;
  UniqueFd requester = connectRequester();
  const std::vector<uint8_t> bytes = handoverRequestBytes();
  testing::internal::CaptureStderr();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int descriptor = successorListener.get();
    ASSERT_TRUE(i == 16 ? sendRequestPiece(requester.get(), &bytes[i], 1, {descriptor}) : sendRequestPiece(requester.get(), &bytes[i], 1));
    EXPECT_FALSE(offerClient()) << i;
    EXPECT_EQ(daemon.clientTable.clients.back().takenByHandover, i + 1 == bytes.size()) << i;
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(readRequesterReply(requester.get()), refusalReply(3));
  const std::string self = std::to_string(::getpid());
  EXPECT_NE(log.find("talvenrik-host: handover requested by process " + self + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("talvenrik-host: handover to process " + self +
                     " refused (a pane did not reach ground); this host keeps serving\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(daemon.clientTable.clients.back().closing);
  EXPECT_FALSE(daemon.clientTable.clients.back().connection.valid());
}

TEST_F(HandoverPredecessor, AnOrdinaryClientKeepsItsFirstByte) {
  UniqueFd client = connectRequester();
  const uint8_t local[] = {0xF9, 'T', 'V', 'K'};
  ASSERT_TRUE(sendRequestPiece(client.get(), local, sizeof local));
  ASSERT_TRUE(waitForPredecessor([&] { return offerClient(); }, std::chrono::seconds(2)));
  const Client& served = daemon.clientTable.clients.back();
  EXPECT_EQ(served.handoverIntake.state, HandoverIntake::Ordinary);
  EXPECT_FALSE(served.takenByHandover);
  uint8_t first = 0;
  EXPECT_EQ(::recv(served.connection.get(), &first, 1, MSG_PEEK | MSG_DONTWAIT), 1);
  EXPECT_EQ(first, 0xF9);
  // Asked again it stays ordinary without looking.
  EXPECT_TRUE(offerClient());
}

TEST_F(HandoverPredecessor, BrokenRequestsAreAnsweredMalformedAndClosed) {
  const std::vector<uint8_t> whole = handoverRequestBytes();
  std::vector<uint8_t> wrongLength = whole;
  wrongLength[16] = 22;
  std::vector<uint8_t> wrongLetter = whole;
  wrongLetter[11] = 'X';
  std::vector<uint8_t> notARequest = whole;
  notARequest[20] = 2;  // an offer's kind byte in a request's place
  const std::vector<uint8_t> zeroIdentity = handoverRequestBytes(30, 0, 0);
  struct Case {
    const char* name;
    // Sends on the requester; the listener descriptor is `d`.
    std::function<void(int fd, int d)> send;
    bool lateCall = false;  // offered only once the intake deadline passed
  };
  const auto split = [](const std::vector<uint8_t>& bytes, std::initializer_list<int> withLength) {
    return [bytes, withLength](int fd, int) {
      ASSERT_TRUE(sendRequestPiece(fd, bytes.data(), 16));
      ASSERT_TRUE(sendRequestPiece(fd, bytes.data() + 16, bytes.size() - 16, withLength));
    };
  };
  const int spare = ::dup(successorListener.get());
  const UniqueFd spareHolder(spare);
  const Case cases[] = {
      {"the descriptor rides with the prefix",
       [&](int fd, int d) { ASSERT_TRUE(sendRequestPiece(fd, whole.data(), whole.size(), {d})); }},
      {"two descriptors", [&](int fd, int d) { split(whole, {d, spare})(fd, d); }},
      {"no descriptor", [&](int fd, int d) { split(whole, {})(fd, d); }},
      {"a wrong length word", [&](int fd, int d) { split(wrongLength, {d})(fd, d); }},
      {"a wrong prefix letter", [&](int fd, int d) { split(wrongLetter, {d})(fd, d); }},
      {"another message kind", [&](int fd, int d) { split(notARequest, {d})(fd, d); }},
      {"a zero identity", [&](int fd, int d) { split(zeroIdentity, {d})(fd, d); }},
      {"the stream ends after the prefix",
       [&](int fd, int) {
         ASSERT_TRUE(sendRequestPiece(fd, whole.data(), 16));
         ::shutdown(fd, SHUT_WR);
       }},
      {"the prefix, then silence past five seconds",
       [&](int fd, int) { ASSERT_TRUE(sendRequestPiece(fd, whole.data(), 16)); }, true},
      {"silence past five seconds", [](int, int) {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd requester = connectRequester();
    c.send(requester.get(), successorListener.get());
    if (c.lateCall) {
      EXPECT_FALSE(offerClient());
      EXPECT_FALSE(daemon.clientTable.clients.back().takenByHandover);
      EXPECT_FALSE(offerClient(daemon.clientTable.clients.back().connectedMonotonicMs + 5000));
    } else {
      for (int call = 0; call < 10 && !daemon.clientTable.clients.back().takenByHandover; ++call)
        EXPECT_FALSE(offerClient());
    }
    EXPECT_TRUE(daemon.clientTable.clients.back().takenByHandover);
    EXPECT_EQ(daemon.clientTable.clients.back().handoverIntake.state, HandoverIntake::Failed);
    EXPECT_EQ(readRequesterReply(requester.get()), kMalformedReply);
  }
  // Once its five seconds are up, the sweep answers a request that stopped
  // after its prefix; a connection that sent nothing just goes.
  UniqueFd stopped = connectRequester();
  ASSERT_TRUE(sendRequestPiece(stopped.get(), whole.data(), 16));
  EXPECT_FALSE(offerClient());
  UniqueFd silent = connectRequester();
  for (Client& client : daemon.clientTable.clients) client.connectedMonotonicMs -= 6000;
  daemon.sweepClients();
  EXPECT_TRUE(daemon.clientTable.clients.empty());
  EXPECT_EQ(readRequesterReply(stopped.get()), kMalformedReply);
  EXPECT_EQ(readRequesterReply(silent.get()), std::vector<uint8_t>{});
}

// ---- The requester checks ----

TEST_F(HandoverPredecessor, RequestersThatAreNotTheSuccessorAreRefused) {
  const UniqueFd elsewhere = listenForHandover(scratch.path() + "/host-0000000000000000.sock");
  const UniqueFd unbound(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct Case {
    const char* name;
    uint16_t version;
    int descriptor;
    std::string program;
    uint8_t code;
  };
  const Case cases[] = {
      {"reads only version 29", 29, successorListener.get(), exe, 2},
      {"runs another program file", 30, successorListener.get(), "/bin/sh", 1},
      {"listens under another name", 30, elsewhere.get(), exe, 1},
      {"offers a socket that does not listen", 30, unbound.get(), exe, 1},
      {"asks a host that knows no program path", 30, successorListener.get(), "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    daemon.hostFacts.executablePath = c.program;
    UniqueFd requester = connectRequester();
    const std::vector<uint8_t> bytes = handoverRequestBytes(c.version);
    ASSERT_TRUE(sendRequestPiece(requester.get(), bytes.data(), 16));
    ASSERT_TRUE(sendRequestPiece(requester.get(), bytes.data() + 16, bytes.size() - 16, {c.descriptor}));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(offerClient());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(daemon.clientTable.clients.back().takenByHandover);
    EXPECT_EQ(readRequesterReply(requester.get()), refusalReply(c.code));
    EXPECT_EQ(log, "");  // refused before acceptance, without a word
  }
}

// ---- Busy hosts and panes that do not come to rest ----

TEST_F(HandoverPredecessor, APendingStartIsRefusedAtOnceAndAPrintingPaneAfterItsDrain) {
  // A program that prints on, as a host sees it: each small write ends
  // inside a control sequence that the next one ends, a few milliseconds
  // later. A pass in which a busy machine did not run the program then
  // still finds the pane mid-sequence, not at rest; and the writes are too
  // small and too far apart to fill the terminal's buffer, which could cut
  // one short. A plain `echo` loop looked at rest whenever the program
  // missed a few passes.
  Session* chatty = start("printf 'busy\\033['; while :; do sleep 0.002; printf '0mbusy\\033['; done");
  ASSERT_NE(chatty, nullptr);
  struct Case {
    const char* name;
    bool pendingStart;
    bool question;  // a clipboard read of the pane asked of a person
    bool quiesced;
    std::string reason;  // the log line that names who refused and by which rule
  };
  const std::string asked = "talvenrik-host: handover to process " + std::to_string(::getpid()) + ": ";
  const std::string pane = "pane " + std::to_string(chatty->id);
  for (const Case& c :
       {Case{"a session start pending", true, false, false, asked + "refused by the daemon being busy ("},
        Case{"a clipboard read asked of a person", false, true, false,
             asked + pane + " refused by its question (it waits for a person's answer)"},
        Case{"a pane printing on", false, false, true, asked + pane + " refused by "}}) {
    SCOPED_TRACE(c.name);
    daemon.sessionTable.pendingStart = c.pendingStart;
    daemon.questionTables.capabilityQuestions.clear();
    if (c.question) {
      CapabilityQuestion question;
      question.code = capabilityKind(TerminalCapability::ReadClipboard);
      question.session = chatty->id;
      daemon.questionTables.capabilityQuestions[1] = question;
    }
    // Set here, cleared by a quiesce when it begins and set again when the
    // drains give up.
    daemon.handoverState.handoverAbandoned = true;
    chatty->frameDue = 0;
    UniqueFd requester = connectRequester();
    const std::vector<uint8_t> bytes = handoverRequestBytes();
    ASSERT_TRUE(sendRequestPiece(requester.get(), bytes.data(), 16));
    ASSERT_TRUE(sendRequestPiece(requester.get(), bytes.data() + 16, bytes.size() - 16, {successorListener.get()}));
    const uint64_t began = monotonicMilliseconds();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(offerClient());
    const std::string log = testing::internal::GetCapturedStderr();
    // Not the whole ten seconds: the drain's own limit ends it.
    EXPECT_LE(monotonicMilliseconds() - began, 5000u);
    EXPECT_EQ(chatty->frameDue, c.quiesced ? 1 : 0);
    EXPECT_TRUE(daemon.handoverState.handoverAbandoned);
    EXPECT_EQ(readRequesterReply(requester.get()), refusalReply(3));
    EXPECT_NE(log.find("refused (a pane did not reach ground)"), std::string::npos) << log;
    EXPECT_NE(log.find(c.reason), std::string::npos) << log;
    // The question is named with its pane and what ends it.
    EXPECT_EQ(log.find("waits for a person to answer whether its program may read the clipboard; answer it in the app") !=
                  std::string::npos,
              c.question)
        << log;
    EXPECT_FALSE(daemon.handoverState.handoverActive);
  }
  daemon.questionTables.capabilityQuestions.clear();
  expectServingAndHangUps(1);
}

TEST_F(HandoverPredecessor, ABlobWithoutMemoryIsRefusedMalformedAndThePanesAnswerOn) {
  // Programs that answer what they are given, without the terminal's echo.
  for (const char* script : {"stty -echo; printf 'one'; exec cat", "stty -echo; printf 'two'; exec cat"}) {
    Session* session = start(script);
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(waitForPredecessor([&] { return Daemon::ptyOutputWaiting(*session); }, std::chrono::seconds(5)));
  }
  // The room the pane blobs are written in is refused, as on a host short
  // of memory.
  daemon.handoverState.reservePaneBlob = [](std::vector<uint8_t>&, uint64_t) { return false; };
  UniqueFd requester = connectRequester();
  const std::vector<uint8_t> bytes = handoverRequestBytes();
  ASSERT_TRUE(sendRequestPiece(requester.get(), bytes.data(), 16));
  ASSERT_TRUE(sendRequestPiece(requester.get(), bytes.data() + 16, bytes.size() - 16, {successorListener.get()}));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(offerClient());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(readRequesterReply(requester.get()), kMalformedReply);
  const std::string asked = "talvenrik-host: handover to process " + std::to_string(::getpid());
  ASSERT_EQ(daemon.sessionTable.sessions.size(), 2u);
  EXPECT_TRUE(std::any_of(daemon.sessionTable.sessions.begin(), daemon.sessionTable.sessions.end(),
                          [&](const std::unique_ptr<Session>& s) {
                            return log.find(asked + ": pane " + std::to_string(s->id) +
                                            " refused by its record (status 4, memory refused;") != std::string::npos;
                          }))
      << log;
  EXPECT_NE(log.find(asked + " refused (malformed); this host keeps serving\n"), std::string::npos) << log;
  EXPECT_FALSE(daemon.handoverState.handoverActive);
  EXPECT_TRUE(daemon.handoverState.handoverDrains.empty());

  // Every pane is still served: its program reads what it is sent and the
  // host shows what it prints back.
  for (const std::unique_ptr<Session>& session : daemon.sessionTable.sessions) {
    const std::string ping = "ping " + std::to_string(session->id);
    const std::string line = ping + "\n";
    ASSERT_EQ(session->paneProcess->writeInput(reinterpret_cast<const uint8_t*>(line.data()), line.size()),
              kInputDone);
    EXPECT_TRUE(waitForPredecessor(
        [&] {
          (void)daemon.runServicePass();
          for (int32_t row = 0; row < session->terminal->rows; ++row) {
            if (testing_support::rowText(*session->terminal, row).find(ping) != std::string::npos) return true;
          }
          return false;
        },
        std::chrono::seconds(10)))
        << ping;
  }

  // With memory to spare the next request takes every pane.
  daemon.handoverState.reservePaneBlob = reserveHandoverBytes;
  const pid_t child = forkSuccessor(SuccessorPlay::Claims, 2);
  testing::internal::CaptureStderr();
  serveSuccessor();
  const std::string handed = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(daemon.listenSockets.socketHandedOver) << handed;
  daemon.sessionTable.sessions.clear();
  EXPECT_EQ(reap(child), 0);
}

// ---- The whole conversation with a forked successor ----

TEST_F(HandoverPredecessor, AClaimingSuccessorTakesThePanesAndTheHostStops) {
  startQuietPanes();
  // A file the session removes when it ends is the successor's to remove.
  const std::string upload = scratch.path() + "/upload";
  test_support::writeText(upload, "pasted");
  daemon.sessionTable.sessions[0]->temporaryFiles.push_back(upload);
  const pid_t child = forkSuccessor(SuccessorPlay::Claims, 2);
  testing::internal::CaptureStderr();
  serveSuccessor();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(daemon.listenSockets.socketHandedOver);
  EXPECT_FALSE(daemon.handoverState.handoverActive);
  EXPECT_TRUE(daemon.handoverState.handoverDrains.empty());
  EXPECT_NE(log.find("talvenrik-host: handover requested by process " + std::to_string(child) + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("talvenrik-host: handed 2 sessions to process " + std::to_string(child) + "; panes were held "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" ms); this host exits\n"), std::string::npos) << log;
  // The programs belong to the successor: closing the panes here leaves them.
  daemon.sessionTable.sessions.clear();
  // A fixed time: what is checked is that nothing ends the programs in it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (const pid_t pid : leaders) EXPECT_FALSE(paneProgramGone(pid)) << pid;
  struct stat status {};
  EXPECT_EQ(::stat(upload.c_str(), &status), 0);
  EXPECT_EQ(reap(child), 0);
}

TEST_F(HandoverPredecessor, ASuccessorThatGoesWithoutClaimingLeavesTheHostServing) {
  struct Case {
    const char* name;
    SuccessorPlay play;
    const char* reason;
  };
  const Case cases[] = {
      {"it refuses", SuccessorPlay::Refuses, "a pane's process ancestry"},
      // It held the lease lock when this host first looked: no proof of a
      // claim, so the host waits until it can lock the lease again.
      {"it locks the lease and leaves", SuccessorPlay::LocksAndLeaves, "no successor claimed the panes"},
  };
  startQuietPanes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t child = forkSuccessor(c.play, 2);
    testing::internal::CaptureStderr();
    serveSuccessor();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(reap(child), 0);
    EXPECT_FALSE(daemon.listenSockets.socketHandedOver);
    EXPECT_NE(log.find("talvenrik-host: handover to process " + std::to_string(child) + " abandoned (" + c.reason +
                       ") after "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" ms; this host keeps serving\n"), std::string::npos) << log;
    EXPECT_FALSE(daemon.handoverState.handoverActive);
  }
  expectServingAndHangUps(2);
}

TEST_F(HandoverPredecessor, AClaimShownOnlyByTheLeaseStillStopsTheHost) {
  struct Case {
    const char* name;
    SuccessorPlay play;
    uint64_t atLeastMs;
  };
  const Case cases[] = {
      // The record in state 2 shows it at once.
      {"its HandoverClaimed is lost", SuccessorPlay::ClaimLost, 0},
      // Its process still holding the lock when the ten seconds are up.
      {"it holds the lease lock to the end", SuccessorPlay::HoldsLock, 9000},
  };
  startQuietPanes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    daemon.listenSockets.socketHandedOver = false;
    const pid_t child = forkSuccessor(c.play, 2);
    const uint64_t began = monotonicMilliseconds();
    testing::internal::CaptureStderr();
    serveSuccessor();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_GE(monotonicMilliseconds() - began, c.atLeastMs);
    EXPECT_TRUE(daemon.listenSockets.socketHandedOver);
    EXPECT_NE(log.find("talvenrik-host: handed 2 sessions to process " + std::to_string(child)), std::string::npos)
        << log;
    EXPECT_EQ(reap(child), 0);
    EXPECT_FALSE(daemon.handoverState.handoverActive);
    // Nothing happened to the sessions here, so the next case hands them
    // over again.
    for (const std::unique_ptr<Session>& session : daemon.sessionTable.sessions) {
      session->paneProcess->setCloseMode(CloseMode::terminate);
    }
  }
}


TEST_F(HandoverPredecessor, TheQuicSocketFollowsTheReleaseAndServesOnWhenNobodyClaims) {
  test_support::ScratchHome home;  // for the QUIC certificate pair
  startQuietPanes();
  struct Case {
    const char* name;
    SuccessorPlay play;
    bool handedOver;
  };
  for (const Case& c : {Case{"nobody claims", SuccessorPlay::LocksAndLeaves, false},
                        Case{"the successor claims", SuccessorPlay::Claims, true}}) {
    SCOPED_TRACE(c.name);
    UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(udp.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    daemon.quicState.quicListener.reset();
    daemon.quicState.adoptedQuicSocket = std::move(udp);
    daemon.startQuic(-1);
    ASSERT_TRUE(daemon.quicState.quicListener && daemon.quicState.quicListener->udpSocket.valid());
    const uint16_t port = daemon.quicState.quicListener->port;
    const pid_t child = forkSuccessor(c.play, 2, true);
    testing::internal::CaptureStderr();
    serveSuccessor();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(daemon.listenSockets.socketHandedOver, c.handedOver) << log;
    // Released on acceptance; started again on the same socket when the
    // handover is abandoned.
    EXPECT_EQ(daemon.quicState.quicListener->udpSocket.valid(), !c.handedOver);
    if (!c.handedOver) {
      EXPECT_EQ(daemon.quicState.quicListener->port, port);
    }
    EXPECT_EQ(log.find("QUIC could not resume"), std::string::npos) << log;
    if (c.handedOver) daemon.sessionTable.sessions.clear();
    EXPECT_EQ(reap(child), 0);
  }
}

// A close and an approved end read in the pass that also reads the
// request are done before the offer: the successor is offered only the pane
// that is still open, and the other two programs are hung up here.
TEST_F(HandoverPredecessor, QueuedClosesAndEndsAreDoneBeforeTheOffer) {
  startQuietPanes();
  Session* kept = start("printf 'three'; exec sleep 60");
  ASSERT_NE(kept, nullptr);
  ASSERT_TRUE(waitForPredecessor([&] { return Daemon::ptyOutputWaiting(*kept); }, std::chrono::seconds(5)));
  ASSERT_EQ(daemon.sessionTable.sessions.size(), 3u);
  const Session& ended = *daemon.sessionTable.sessions[0];
  const Session& closed = *daemon.sessionTable.sessions[1];
  const uint32_t closedId = closed.id;
  daemon.questionTables.queuedTerminations.push_back(
      {ended.id, ended.paneState->paneIdentity.high, ended.paneState->paneIdentity.low});
  const auto holder = std::find_if(daemon.workspaceTable.workspaces.begin(), daemon.workspaceTable.workspaces.end(),
                                   [&](const std::unique_ptr<Workspace>& workspace) {
                                     return std::any_of(workspace->panes.begin(), workspace->panes.end(),
                                                        [&](const WorkspacePane& pane) {
                                                          return pane.sessionID == closedId;
                                                        });
                                   });
  ASSERT_NE(holder, daemon.workspaceTable.workspaces.end());
  (*holder)->closing = 1;
  daemon.workspaceTable.workspacesToSettle.push_back((*holder)->id);

  const pid_t child = forkSuccessor(SuccessorPlay::Claims, 1);
  testing::internal::CaptureStderr();
  serveSuccessor();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(daemon.listenSockets.socketHandedOver) << log;
  EXPECT_NE(log.find("talvenrik-host: handed 1 sessions to process " + std::to_string(child)), std::string::npos)
      << log;
  EXPECT_TRUE(daemon.questionTables.queuedTerminations.empty());
  EXPECT_TRUE(daemon.workspaceTable.workspacesToSettle.empty());
  ASSERT_EQ(daemon.sessionTable.sessions.size(), 1u);
  EXPECT_EQ(daemon.sessionTable.sessions[0].get(), kept);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(waitForPredecessor([&] { return paneProgramGone(leaders[i]); }, std::chrono::seconds(5))) << i;
  }
  daemon.sessionTable.sessions.clear();
  EXPECT_FALSE(paneProgramGone(leaders[2]));
  EXPECT_EQ(reap(child), 0);
}

// ---- Wired into the service loop ----

TEST_F(HandoverPredecessor, TheLoopStopsOnceHandedOverAndLeavesTheSocketPath) {
  startQuietPanes();
  const std::string pidPath = scratch.path() + "/host-aaaaaaaaaaaaaaaa.pid";
  test_support::writeText(pidPath, "1\n");
  daemon.listenSockets.pidPath = pidPath;
  const pid_t child = forkSuccessor(SuccessorPlay::Claims, 2);
  testing::internal::CaptureStderr();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  bool running = true;
  while (running && std::chrono::steady_clock::now() < until) running = daemon.runServicePass();
  (void)testing::internal::GetCapturedStderr();
  EXPECT_FALSE(running);
  EXPECT_TRUE(daemon.listenSockets.socketHandedOver);
  daemon.shutdownConnections();
  daemon.closeListeningSocket();
  struct stat status {};
  EXPECT_EQ(::stat((scratch.path() + "/host-aaaaaaaaaaaaaaaa.sock").c_str(), &status), 0);
  EXPECT_NE(::stat(pidPath.c_str(), &status), 0);
  EXPECT_EQ(reap(child), 0);
}

}  // namespace
}  // namespace talvenrik
