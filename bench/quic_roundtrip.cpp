// quic-roundtrip: the host over QUIC beside its unix socket, on a daemon of
// its own with a private home. Prints
//
//   handshake+retry p50 P us p99 Q us (200 connections)
//   host.describe quic p50 P us p99 Q us (5000 calls)
//   host.describe unix p50 P us p99 Q us (5000 calls)
//
// Each handshake runs through the Retry and is closed by the client.

#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/pane_stream_client.h"
#include "protocol/greeting/greet.h"
#include "quic/quic_client.h"
#include "quic/sync_hello.h"

namespace talvenrik::bench {
namespace {

// Measures latency in three stages that share one daemon and one bootstrap result. The bootstrap
// yields a port, a token and a certificate digest; fresh connections are then timed for the
// handshake alone, without sending the token. After that a single QUIC connection and a single
// unix socket each send a greeting, wait for the Welcome and make their calls strictly one after
// another. Both transports share the frame builders and the frame parser, so the two call figures
// differ by transport rather than by workload.
constexpr int kHandshakes = 200;
constexpr int kCalls = 5000;

struct Bootstrap {
  uint16_t port = 0;
  std::vector<uint8_t> token;
  std::string digest;
};

// Takes two digits at a time, so "1f0" gives the single byte 0x1f and the odd last digit is
// dropped. A pair that does not start with a hex digit makes std::stoi throw.
std::vector<uint8_t> hexBytes(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// Runs the host binary against the daemon's home and socket and parses the first line it prints.
// Gives nullopt when the pipe does not open, no line arrives or any of the three fields is
// missing.
std::optional<Bootstrap> bootstrap(const BenchDaemon& daemon) {
  const std::string command = "TALVENRIK_HOME='" + daemon.home() + "' '" + TALVENRIK_HOST_PATH +
                              "' --quic-bootstrap --socket '" + daemon.socketName() + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  char line[512] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  ::pclose(pipe);
  unsigned port = 0;
  // One byte longer than the %128s width below, for the terminator; digest pairs with %64s in the
  // same way. A change to either size needs its width changed too.
  char token[129] = {};
  char digest[65] = {};
  if (!read || std::sscanf(line, "quic_port=%u quic_token=%128s quic_cert_sha256=%64s", &port, token, digest) != 3) {
    return std::nullopt;
  }
  // The token becomes raw bytes for the hello, while the digest stays hex text, the form the
  // client options take.
  return Bootstrap{static_cast<uint16_t>(port), hexBytes(token), digest};
}

std::vector<uint8_t> greetFrame() {
  Greet greet;
  greet.version = std::string(kVersionNumber);
  greet.buildIdentity = hostBuildIdentity();
  (void)::getrandom(&greet.clientIdentity, sizeof greet.clientIdentity, 0);
  greet.clientKind = static_cast<uint8_t>(ClientKind::App);
  greet.requestedRole = static_cast<uint8_t>(ClientRole::Driver);
  greet.target.kind = 2;  // control: no panes, only calls
  greet.facts.columns = 80;
  greet.facts.rows = 24;
  std::vector<uint8_t> frame;
  (void)writeGreetFrame(frame, greet, {});
  return frame;
}

std::vector<uint8_t> callFrame(int id) {
  const std::string request = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"host.describe"})";
  std::vector<uint8_t> frame;
  (void)writeConnectionFrame(frame, kind(FrameKind::Call), reinterpret_cast<const uint8_t*>(request.data()),
                             request.size());
  return frame;
}

// Takes whole frames off the front; true when one of the kind was among them.
bool takeFrame(std::vector<uint8_t>& buffer, uint8_t wanted) {
  // Frames of other kinds are dropped, and several of the wanted kind still give a single true. An
  // incomplete frame at the end stays in the buffer for the next call, once more bytes have been
  // appended.
  bool seen = false;
  for (;;) {
    FrameHeader header;
    HeaderFault fault = HeaderFault::None;
    if (parseFrameHeader(buffer.data(), buffer.size(), header, fault) != HeaderResult::Complete) return seen;
    const std::size_t length = header.headerSize + static_cast<std::size_t>(header.payloadLength);
    if (buffer.size() < length) return seen;
    seen = seen || header.kind == wanted;
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
  }
}

// Sorts the caller's samples in place. There must be at least one, since size() - 1 would wrap on
// an empty vector.
void report(const char* what, std::vector<double>& micros, const char* unit) {
  std::sort(micros.begin(), micros.end());
  // The index is cut down to a whole number: with 200 samples p50 reads index 99 (from 99.5) and
  // p99 index 197 (from 197.01).
  const auto at = [&](double share) { return micros[static_cast<std::size_t>(share * (micros.size() - 1))]; };
  std::printf("%s p50 %.0f us p99 %.0f us (%zu %s)\n", what, at(0.5), at(0.99), micros.size(), unit);
}

double elapsedMicros(StreamClock::time_point since) {
  return std::chrono::duration<double, std::micro>(StreamClock::now() - since).count();
}

QuicClientOptions optionsFor(const Bootstrap& boot) {
  QuicClientOptions options;
  options.host = "127.0.0.1";
  options.port = boot.port;
  options.certificateSha256 = boot.digest;
  return options;
}

bool quicCalls(const Bootstrap& boot, std::vector<double>& micros) {
  QuicClient client;
  if (!client.start(optionsFor(boot)) || !client.handshake(5000)) return false;
  std::vector<uint8_t> hello = encodeSyncTokenHello(boot.token);
  const std::vector<uint8_t> greet = greetFrame();
  // The greeting follows the token hello in the same buffer, so both leave in one send.
  hello.insert(hello.end(), greet.begin(), greet.end());
  if (!client.send(hello)) return false;
  const auto until = [&](uint8_t wanted) {
    const StreamClock::time_point end = StreamClock::now() + std::chrono::seconds(5);
    while (StreamClock::now() < end) {
      // Looks at the bytes already received before servicing the connection, so a frame that came
      // with an earlier one is found without waiting.
      if (takeFrame(client.received, wanted)) return true;
      if (!client.service(5)) return false;
    }
    return false;
  };
  if (!until(kind(FrameKind::Welcome))) return false;
  for (int i = 1; i <= kCalls; ++i) {
    const StreamClock::time_point start = StreamClock::now();
    // Replies are not matched by id: with one call outstanding, the next CallReply is taken as its
    // answer. Building the request falls inside the timed span, as it does in unixCalls.
    if (!client.send(callFrame(i)) || !until(kind(FrameKind::CallReply))) return false;
    micros.push_back(elapsedMicros(start));
  }
  client.close();
  return true;
}

bool unixCalls(const BenchDaemon& daemon, std::vector<double>& micros) {
  UniqueFd fd = daemon.connect();
  std::vector<uint8_t> buffer;
  const auto until = [&](uint8_t wanted) {
    for (;;) {
      if (takeFrame(buffer, wanted)) return true;
      pollfd entry{fd.get(), POLLIN, 0};
      // The five seconds bound each wait for data, not the whole wait for a frame as in quicCalls.
      if (::poll(&entry, 1, 5000) <= 0) return false;
      uint8_t chunk[65536];
      const ssize_t got = ::recv(fd.get(), chunk, sizeof chunk, 0);
      if (got <= 0) return false;
      buffer.insert(buffer.end(), chunk, chunk + got);
    }
  };
  const auto send = [&](const std::vector<uint8_t>& bytes) { return sendToHost(fd.get(), bytes); };
  if (!fd.valid() || !send(greetFrame()) || !until(kind(FrameKind::Welcome))) return false;
  for (int i = 1; i <= kCalls; ++i) {
    const StreamClock::time_point start = StreamClock::now();
    if (!send(callFrame(i)) || !until(kind(FrameKind::CallReply))) return false;
    micros.push_back(elapsedMicros(start));
  }
  return true;
}

int run() {
  BenchDaemon daemon;
  std::optional<Bootstrap> boot = bootstrap(daemon);
  if (!boot) {
    std::fprintf(stderr, "quic-roundtrip: the bootstrap failed\n");
    return 1;
  }
  std::vector<double> handshakes;
  for (int i = 0; i < kHandshakes; ++i) {
    QuicClient client;
    const StreamClock::time_point start = StreamClock::now();
    // A handshake that skipped the Retry counts as a failure, so every sample includes that extra
    // round trip.
    if (!client.start(optionsFor(*boot)) || !client.handshake(5000) || !client.retried()) {
      std::fprintf(stderr, "quic-roundtrip: handshake %d failed: %s\n", i + 1, client.error().c_str());
      return 1;
    }
    // Taken before close, which keeps the teardown out of the sample.
    handshakes.push_back(elapsedMicros(start));
    client.close();
  }
  report("handshake+retry", handshakes, "connections");
  std::vector<double> quic;
  if (!quicCalls(*boot, quic)) {
    std::fprintf(stderr, "quic-roundtrip: the calls over QUIC failed\n");
    return 1;
  }
  report("host.describe quic", quic, "calls");
  std::vector<double> local;
  if (!unixCalls(daemon, local)) {
    std::fprintf(stderr, "quic-roundtrip: the calls over the unix socket failed\n");
    return 1;
  }
  report("host.describe unix", local, "calls");
  return 0;
}

}  // namespace
}  // namespace talvenrik::bench

int main() { return talvenrik::bench::run(); }
