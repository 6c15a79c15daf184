#pragma once

// What the pane update benchmarks share: the real daemon in the foreground
// on a private control directory, and one socket client on a new session
// that acknowledges everything it reads (bytes, checkpoints and frames by
// generation) as the person's app does, counting what arrives. Optionally
// it reads each whole row a frame carries as text.
//
// The client greets without capability bits, so frames carry whole rows
// and checkpoints come undeflated: no cell runs, scrolls or status records
// to follow, and no zlib.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/control_paths.h"
#include "core/unique_fd.h"
#include "core/version.h"
#include "daemon/clients/local_request.h"
#include "protocol/frames/client_payloads.h"
#include "protocol/frames/frame.h"
#include "protocol/greeting/welcome.h"
#include "terminal/row_encoding/cell_rows.h"
#include "terminal/screen/cell_style.h"

namespace talvenrik::bench {

using StreamClock = std::chrono::steady_clock;

// A size field ("VmRSS:", "VmHWM:") of a process's /proc status, in bytes (0
// when it cannot be read).
inline uint64_t processStatusBytes(long pid, const char* field) {
  std::FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (status == nullptr) return 0;
  char line[256];
  uint64_t kib = 0;
  const size_t length = std::strlen(field);
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, field, length) == 0) kib = std::strtoull(line + length, nullptr, 10);
  }
  std::fclose(status);
  return kib * 1024;
}

// The host executable a benchmark runs: the one built beside it, or the one
// TALVENRIK_BENCH_HOST names (to set two builds side by side in one run).
inline const char* benchHostPath() {
  const char* chosen = std::getenv("TALVENRIK_BENCH_HOST");
  return chosen != nullptr && *chosen != 0 ? chosen : TALVENRIK_HOST_PATH;
}

// Sends all the bytes. A host that refused and closed while they were still
// going out is no failure of the send: true, and the read that follows
// finds what it answered before it closed, and then the end.
inline bool sendToHost(int fd, const std::vector<uint8_t>& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EPIPE || errno == ECONNRESET;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// `talvenrik-host --daemon` in the foreground on a private control
// directory, with a plain shell and no token asked of local programs;
// killed, reaped and its directory removed at the end.
class BenchDaemon {
 public:
  BenchDaemon() {
    char pattern[] = "/tmp/talvenrik-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::exit(2);
    home_ = pattern;
    const char* host = benchHostPath();
    socket_ = home_ + "/" + hostSocketName(host);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (const int null = ::open("/dev/null", O_RDWR); null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        // The daemon's log is kept when asked for.
        if (std::getenv("TALVENRIK_BENCH_DAEMON_LOG") == nullptr) ::dup2(null, STDERR_FILENO);
      }
      ::setenv("TALVENRIK_HOME", home_.c_str(), 1);
      ::setenv("TALVENRIK_REQUIRE_TOKEN", "0", 1);
      ::setenv("SHELL", "/bin/sh", 1);
      ::setenv("ENV", "/dev/null", 1);
      ::execl(host, host, "--daemon", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 500 && !connectUnixSocket(socket_).valid(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  BenchDaemon(const BenchDaemon&) = delete;
  BenchDaemon& operator=(const BenchDaemon&) = delete;
  ~BenchDaemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    // A relay ends once the daemon's end of its connection is gone.
    for (const pid_t relay : relays_) ::waitpid(relay, nullptr, 0);
    const std::string remove = "rm -rf '" + home_ + "'";
    (void)std::system(remove.c_str());
  }

  [[nodiscard]] UniqueFd connect() const { return connectUnixSocket(socket_); }
  // A connection through `HOST --attach` on a socket pair, as the person's
  // app makes one: the host keeps its last places for the app, so a harness
  // of more than 60 clients connects this way. Invalid when no relay could
  // be started.
  [[nodiscard]] UniqueFd connectAsApp() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return UniqueFd();
    UniqueFd ours(ends[0]);
    UniqueFd theirs(ends[1]);
    const char* host = benchHostPath();
    const std::string name = socketName();
    const pid_t pid = ::fork();
    if (pid < 0) return UniqueFd();
    if (pid == 0) {
      ::dup2(theirs.get(), STDIN_FILENO);
      ::dup2(theirs.get(), STDOUT_FILENO);
      ::setenv("TALVENRIK_HOME", home_.c_str(), 1);
      ::execl(host, host, "--attach", "--socket", name.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    relays_.push_back(pid);
    return ours;
  }
  [[nodiscard]] pid_t pid() const { return pid_; }

  // The daemon's resident size in bytes (0 when it cannot be read).
  [[nodiscard]] uint64_t residentBytes() const { return processStatusBytes(pid_, "VmRSS:"); }
  // The largest resident size the daemon has had since it started.
  [[nodiscard]] uint64_t peakResidentBytes() const { return processStatusBytes(pid_, "VmHWM:"); }
  // The daemon's processor time so far (user and system), in seconds: on a
  // shared machine a steadier measure than the wall clock.
  [[nodiscard]] double cpuSeconds() const {
    std::FILE* stat = std::fopen(("/proc/" + std::to_string(pid_) + "/stat").c_str(), "r");
    if (stat == nullptr) return 0;
    char text[1024];
    const size_t n = std::fread(text, 1, sizeof text - 1, stat);
    std::fclose(stat);
    text[n] = 0;
    // The fields after the command's closing parenthesis: state is the
    // first, user and system time the 12th and 13th.
    const char* at = std::strrchr(text, ')');
    if (at == nullptr) return 0;
    unsigned long long ticks[2] = {0, 0};
    if (std::sscanf(at + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ticks[0], &ticks[1]) != 2) return 0;
    return static_cast<double>(ticks[0] + ticks[1]) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  [[nodiscard]] const std::string& home() const { return home_; }
  [[nodiscard]] std::string socketName() const { return socket_.substr(socket_.rfind('/') + 1); }

 private:
  std::string home_;
  std::string socket_;
  pid_t pid_ = -1;
  std::vector<pid_t> relays_;
};

class PaneStreamClient {
 public:
  // Called with each whole row a frame or checkpoint carries, as text, and
  // the time the frame was read.
  std::function<void(const std::string&, StreamClock::time_point)> onRow;

  uint64_t bytes = 0;
  uint64_t frames = 0;
  uint64_t checkpoints = 0;

  explicit PaneStreamClient(UniqueFd fd) : fd_(std::move(fd)) {}

  bool greet() {
    Greet greet;
    greet.version = std::string(kVersionNumber);
    greet.buildIdentity = hostBuildIdentity();
    if (::getrandom(&greet.clientIdentity, sizeof greet.clientIdentity, 0) != sizeof greet.clientIdentity) return false;
    greet.clientKind = static_cast<uint8_t>(ClientKind::App);
    greet.requestedRole = static_cast<uint8_t>(ClientRole::Driver);
    greet.facts.columns = 80;
    greet.facts.rows = 24;
    std::vector<uint8_t> frame;
    return writeGreetFrame(frame, greet, {}) && send(frame);
  }

  bool type(std::string_view text) {
    std::vector<uint8_t> payload;
    ByteWriter writer{payload};
    writer.putU64(++typed_);
    writer.putString(text);
    std::vector<uint8_t> frame;
    return writeFrame(frame, kind(FrameKind::TextInput), 1, payload.data(), payload.size()) && send(frame);
  }

  [[nodiscard]] int fd() const { return fd_.get(); }

  // A JSON-RPC call on this connection (its pane is handle 1), reading and
  // acknowledging frames until the reply came; its text, or none.
  std::optional<std::string> call(std::string_view method, std::string_view params) {
    const std::string request = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(++calls_) + ",\"method\":\"" +
                                std::string(method) + "\",\"params\":" + std::string(params) + "}";
    std::vector<uint8_t> frame;
    if (!writeConnectionFrame(frame, kind(FrameKind::Call), reinterpret_cast<const uint8_t*>(request.data()),
                              request.size()) ||
        !send(frame)) {
      return std::nullopt;
    }
    reply_.reset();
    if (!run(std::chrono::milliseconds(60000), [&] { return reply_.has_value(); })) return std::nullopt;
    return reply_;
  }

  // One read of what is there, taken and acknowledged; false once the
  // connection ended.
  bool readOnce() {
    uint8_t chunk[65536];
    const ssize_t got = ::recv(fd_.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (got == 0) return false;
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    bytes += static_cast<uint64_t>(got);
    buffer_.insert(buffer_.end(), chunk, chunk + got);
    takeFrames(StreamClock::now());
    acknowledge();
    return true;
  }

  // Reads and acknowledges until `done` says so, nothing came for `quiet`,
  // or the connection ended; false on the last two.
  bool run(std::chrono::milliseconds quiet, const std::function<bool()>& done) {
    while (!done()) {
      pollfd entry{fd_.get(), POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(quiet.count())) <= 0) return false;
      uint8_t chunk[65536];
      const ssize_t got = ::recv(fd_.get(), chunk, sizeof chunk, 0);
      if (got <= 0) return false;
      const StreamClock::time_point now = StreamClock::now();
      bytes += static_cast<uint64_t>(got);
      buffer_.insert(buffer_.end(), chunk, chunk + got);
      takeFrames(now);
      acknowledge();
    }
    return true;
  }

 private:
  bool send(const std::vector<uint8_t>& bytes) const { return sendToHost(fd_.get(), bytes); }

  void acknowledge() {
    Ack ack;
    ack.echoTime = echo_;
    ack.receivedBytes = bytes;
    if (generation_ != 0) ack.entries.push_back({1, generation_, 0, 0});
    std::vector<uint8_t> payload;
    encodeAck(payload, ack);
    std::vector<uint8_t> frame;
    if (writeFrame(frame, kind(FrameKind::Ack), 0, payload.data(), payload.size())) (void)send(frame);
  }

  void takeFrames(StreamClock::time_point now) {
    size_t at = 0;
    for (;;) {
      FrameHeader header;
      HeaderFault fault = HeaderFault::None;
      if (parseFrameHeader(buffer_.data() + at, buffer_.size() - at, header, fault) != HeaderResult::Complete) break;
      if (buffer_.size() - at - header.headerSize < header.payloadLength) break;
      take(header, {buffer_.data() + at + header.headerSize, header.payloadLength}, now);
      at += header.headerSize + header.payloadLength;
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(at));
  }

  void take(const FrameHeader& header, std::span<const uint8_t> payload, StreamClock::time_point now) {
    ByteReader r(payload);
    if (header.kind == kind(FrameKind::PaneCheckpoint)) {
      const uint64_t generation = r.readU64();
      checkpoint_ = {r.readU32(), generation};
    } else if (header.kind == kind(FrameKind::BulkChunk)) {
      const ClientBulkChunk chunk = decodeBulkChunk(payload);
      if (!chunk.ok || chunk.transferId != checkpoint_.first) return;
      body_.insert(body_.end(), chunk.data.begin(), chunk.data.end());
      if (!chunk.final) return;
      ++checkpoints;
      generation_ = checkpoint_.second;
      if (onRow) readCheckpoint(now);
      body_.clear();
    } else if (header.kind == kind(FrameKind::CallReply)) {
      reply_ = std::string(payload.begin(), payload.end());
    } else if (header.kind == kind(FrameKind::PaneFrame)) {
      const PaneFrameHeader head = decodePaneFrameHeader(payload);
      if (!head.ok) return;
      ++frames;
      generation_ = head.frameGeneration;
      echo_ = head.sendTime;
      if (onRow) readFrame(payload, head.bodyOffset, now);
    }
  }

  void row(std::span<const uint8_t> bytes, StreamClock::time_point now) {
    if (bytes.size() < 3 || columns_ <= 0) return;
    ByteReader reader(bytes.subspan(3));
    std::vector<Cell> cells(static_cast<size_t>(columns_));
    LineDecodeScratch scratch;
    if (!decodeCellRow(reader, styles_, cells.data(), columns_, scratch)) return;
    std::string text;
    for (const Cell& cell : cells) {
      if (cell.codePoint >= 0x20 && cell.codePoint < 0x7f) text += static_cast<char>(cell.codePoint);
    }
    onRow(text, now);
  }

  // The checkpoint's styles and rows; the rest is skipped.
  void readCheckpoint(StreamClock::time_point now) {
    ByteReader r(body_);
    (void)r.readU64();
    (void)r.readU32();
    const uint16_t rows = r.readU16();
    columns_ = r.readU16();
    (void)r.readU8();
    for (int i = 0; i < 7; ++i) (void)r.readSpan(r.readVarint());
    styles_.assign(r.readVarint(), CellStyle{});
    for (CellStyle& style : styles_) CellStyle::decode(style, r);
    for (uint64_t links = r.readVarint(); links > 0 && r.ok; --links) {
      (void)r.readU16();
      (void)r.readSpan(r.readVarint());
      (void)r.readSpan(r.readVarint());
    }
    for (uint64_t clusters = r.readVarint(); clusters > 0 && r.ok; --clusters) {
      for (uint64_t n = r.readVarint(); n > 0 && r.ok; --n) (void)r.readVarint();
    }
    for (uint64_t strings = r.readVarint(); strings > 0 && r.ok; --strings) {
      (void)r.readVarint();
      for (uint64_t n = r.readVarint(); n > 0 && r.ok; --n) (void)r.readVarint();
    }
    if (r.readVarint() != 0 || !r.ok) return;  // block contents: none in these runs
    for (uint16_t i = 0; i < rows && r.ok; ++i) row(r.readSpan(r.readVarint()), now);
  }

  // Whole rows of the active screen; the tables they need before them.
  void readFrame(std::span<const uint8_t> payload, uint64_t offset, StreamClock::time_point now) {
    ByteReader r(payload);
    r.pos = offset;
    (void)r.readU8();
    (void)r.readU16();
    columns_ = r.readU16();
    (void)r.readU32();
    for (uint64_t count = r.readVarint(); count > 0 && r.ok; --count) {
      switch (r.readU8()) {
        case 1: {
          const uint64_t index = r.readVarint();
          CellStyle style{};
          CellStyle::decode(style, r);
          if (index >= styles_.size()) styles_.resize(index + 1);
          styles_[index] = style;
          break;
        }
        case 2:
          (void)r.readU16();
          (void)r.readSpan(r.readVarint());
          (void)r.readSpan(r.readVarint());
          break;
        case 3:
          (void)r.readVarint();
          for (uint64_t n = r.readVarint(); n > 0 && r.ok; --n) (void)r.readVarint();
          break;
        case 4:
          (void)r.readVarint();
          row(r.readSpan(r.readVarint()), now);
          break;
        case 5:
          (void)r.readVarint();
          (void)r.readSpan(r.readVarint());
          break;
        case 6:
          (void)r.readU8();
          (void)r.readSpan(r.readVarint());
          break;
        default:
          return;  // a block: nothing these runs place
      }
    }
  }

  UniqueFd fd_;
  std::vector<uint8_t> buffer_;
  uint64_t calls_ = 0;
  std::optional<std::string> reply_;
  uint64_t typed_ = 0;
  uint64_t generation_ = 0;
  uint64_t echo_ = 0;
  std::pair<uint32_t, uint64_t> checkpoint_{0, 0};
  std::vector<uint8_t> body_;
  std::vector<CellStyle> styles_;
  int32_t columns_ = 0;
};

// A control connection making JSON-RPC calls one at a time. It acknowledges
// what it received with each call and answers the host's probes, as a
// client must to be kept past the stall limit.
class ControlCaller {
 public:
  explicit ControlCaller(UniqueFd fd) : fd_(std::move(fd)) {}

  // Greets for the control target and waits for the Welcome.
  bool greet() {
    Greet greet;
    greet.version = std::string(kVersionNumber);
    greet.buildIdentity = hostBuildIdentity();
    if (::getrandom(&greet.clientIdentity, sizeof greet.clientIdentity, 0) != sizeof greet.clientIdentity) return false;
    greet.clientKind = static_cast<uint8_t>(ClientKind::App);
    greet.requestedRole = static_cast<uint8_t>(ClientRole::Driver);
    greet.target.kind = static_cast<uint8_t>(TargetKind::Control);
    std::vector<uint8_t> frame;
    if (!writeGreetFrame(frame, greet, {}) || !send(frame)) return false;
    return awaitFrame(kind(FrameKind::Welcome)).has_value();
  }

  // The reply's text, or none when the connection failed or went quiet for
  // the timeout.
  std::optional<std::string> call(std::string_view method, std::string_view params = {}) {
    std::string request = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(++id_) + ",\"method\":\"" +
                          std::string(method) + "\"";
    if (!params.empty()) request += ",\"params\":" + std::string(params);
    request += "}";
    std::vector<uint8_t> frame;
    appendAck(frame);
    if (!writeConnectionFrame(frame, kind(FrameKind::Call), reinterpret_cast<const uint8_t*>(request.data()),
                              request.size()) ||
        !send(frame)) {
      return std::nullopt;
    }
    return awaitFrame(kind(FrameKind::CallReply));
  }

  // Acknowledges what arrived since the last acknowledgement (a reply
  // left unacknowledged until the next call would leave the host waiting).
  bool acknowledge() {
    std::vector<uint8_t> frame;
    appendAck(frame);
    return frame.empty() || send(frame);
  }

 private:
  void appendAck(std::vector<uint8_t>& frame) {
    if (received_ == acknowledged_) return;
    Ack ack;
    ack.receivedBytes = received_;
    std::vector<uint8_t> payload;
    encodeAck(payload, ack);
    if (writeFrame(frame, kind(FrameKind::Ack), 0, payload.data(), payload.size())) acknowledged_ = received_;
  }

  bool send(const std::vector<uint8_t>& bytes) const { return sendToHost(fd_.get(), bytes); }

  // The payload of the next frame of that kind; other frames are skipped.
  std::optional<std::string> awaitFrame(uint8_t wanted) {
    for (;;) {
      while (true) {
        FrameHeader header;
        HeaderFault fault = HeaderFault::None;
        if (parseFrameHeader(buffer_.data(), buffer_.size(), header, fault) != HeaderResult::Complete) break;
        if (buffer_.size() - header.headerSize < header.payloadLength) break;
        const auto begin = buffer_.begin() + static_cast<long>(header.headerSize);
        std::string payload(begin, begin + static_cast<long>(header.payloadLength));
        buffer_.erase(buffer_.begin(), begin + static_cast<long>(header.payloadLength));
        if (header.kind == wanted) return payload;
        if (header.kind == kind(FrameKind::Probe)) answerProbe(payload);
      }
      pollfd entry{fd_.get(), POLLIN, 0};
      const int ready = ::poll(&entry, 1, 60000);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      uint8_t chunk[65536];
      const ssize_t got = ::recv(fd_.get(), chunk, sizeof chunk, 0);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        std::fprintf(stderr, "control connection: recv %zd errno %d\n", got, errno);
        return std::nullopt;
      }
      received_ += static_cast<uint64_t>(got);
      buffer_.insert(buffer_.end(), chunk, chunk + got);
    }
  }

  void answerProbe(const std::string& payload) {
    ByteReader reader({reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
    const uint64_t value = reader.readU64();
    if (!reader.ok) return;
    std::vector<uint8_t> echo;
    ByteWriter{echo}.putEcho(value, 0);
    std::vector<uint8_t> frame;
    if (writeFrame(frame, kind(FrameKind::Echo), 0, echo.data(), echo.size())) (void)send(frame);
  }

  UniqueFd fd_;
  std::vector<uint8_t> buffer_;
  uint64_t id_ = 0;
  uint64_t received_ = 0;
  uint64_t acknowledged_ = 0;
};

}  // namespace talvenrik::bench
