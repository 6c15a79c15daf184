/*
 * Obtains a QUIC bootstrap token from a local daemon in one request and one reply, then prints it
 * with the port and certificate hash on a single line. With no socket name given, the daemon of
 * this executable is started first if none answers. The path runs from name to socket path,
 * connection, peer check, request and reply; the first step that fails ends it with 1. The reply
 * is checked byte by byte as it arrives, and its fields are read only once it is complete.
 */
#include "host/quic_bootstrap.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "core/control_paths.h"
#include "core/fd_stream.h"
#include "core/host_helpers.h"
#include "core/private_files.h"
#include "core/sha256.h"
#include "daemon/clients/local_request.h"
#include "host/daemon_spawn.h"

namespace talvenrik {

namespace {

// The bootstrap client sends one request, always with this serial.
constexpr uint64_t kBootstrapSerial = 1;
// 37 bytes before the token, 32 after it, which leaves at most 64 for the token itself.
constexpr std::size_t kLongestReply = 133;

// Indexed by the numeric value of ConnectResult, so the order here must follow that enum; a value
// past the end gets the last text.
constexpr std::array<const char*, 6> kConnectReasons = {
    "no error",
    "local sockets are not available on this platform",
    "the socket path is longer than the platform allows",
    "permission denied",
    "nothing is listening on that name",
    "the connection failed",
};

int fail(std::FILE* err, const std::string& reason) {
  std::fprintf(err, "talvenrik-host: quic bootstrap failed: %s\n", reason.c_str());
  return 1;
}

// Waits for the whole reply; the reason text when it does not come.
std::optional<std::string> awaitReply(FdStream& stream, LocalReplyCheck& check) {
  // Fixed once, so a reply that comes in pieces or an interrupted wait does not extend the limit.
  const uint64_t deadline = monotonicMilliseconds() + kQuicBootstrapReplyMs;
  for (;;) {
    const uint64_t now = monotonicMilliseconds();
    pollfd entry{stream.descriptor().get(), POLLIN, 0};
    // Past the deadline the timeout is 0, never the wrapped unsigned difference, and bytes already
    // waiting are still read.
    const int ready = ::poll(&entry, 1, now >= deadline ? 0 : static_cast<int>(deadline - now));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return "wait failed";
    }
    if (ready == 0) return "daemon did not answer in time";
    // One more than the longest reply, so that a byte beyond it is seen.
    std::array<uint8_t, kLongestReply + 1> buffer;
    const int64_t got = stream.read(buffer.data(), buffer.size());
    if (got == kStreamTryLater) continue;
    if (got <= 0) return "daemon closed before granting a token";
    for (int64_t i = 0; i < got; ++i) {
      const LocalReplyCheck::Verdict verdict = check.feed(buffer[static_cast<std::size_t>(i)]);
      // The completing byte must also be the last of its read: complete at i = 84 with got = 86
      // gives 85 != 86, a malformed reply.
      if (verdict == LocalReplyCheck::Verdict::Violation ||
          (verdict == LocalReplyCheck::Verdict::Complete && i + 1 != got)) {
        return "malformed local token reply";
      }
      if (verdict == LocalReplyCheck::Verdict::Complete) return std::nullopt;
    }
  }
}

}  // namespace

int runQuicBootstrap(std::optional<std::string_view> socketName, std::string_view executablePath, std::FILE* out,
                     std::FILE* err) {
  std::string name;
  if (socketName) {
    name = *socketName;
  } else {
    name = hostSocketName(executablePath);
    if (ensureDaemon(executablePath, 80, 24, 0, name) != 0) return 1;
  }
  char socketPath[kStatePathBufferSize];
  if (controlSocketPath(name, socketPath, sizeof socketPath) == 0) return 1;

  ConnectResult connected = ConnectResult::Failed;
  std::unique_ptr<FdStream> stream = FdStream::connect(socketPath, &connected);
  if (!stream) {
    const auto kind = static_cast<std::size_t>(connected);
    return fail(err, std::string(kConnectReasons[std::min(kind, kConnectReasons.size() - 1)]) + ": " + socketPath);
  }
  if (!FdStream::peerIsSameUser(stream->descriptor())) return fail(err, "daemon peer is not the current user");

  const std::array<uint8_t, 25> request =
      encodeLocalRequest({LocalRequestKind::QuicBootstrapToken, kBootstrapSerial});
  // A short write counts as failure; the rest is not sent later.
  if (stream->write(request.data(), request.size()) != static_cast<int64_t>(request.size())) {
    return fail(err, "write to daemon failed");
  }

  LocalReplyCheck check(LocalRequestKind::QuicBootstrapToken, kBootstrapSerial);
  if (const std::optional<std::string> reason = awaitReply(*stream, check)) return fail(err, *reason);
  const std::vector<uint8_t>& reply = check.bytes();
  if (check.status() == 1) return fail(err, "QUIC is not enabled on this daemon");
  if (check.status() == 2) return fail(err, "daemon refused a QUIC bootstrap token");
  // Low byte first: 0x51 then 0x11 is 0x1151, port 4433.
  const unsigned port = reply[34] | (reply[35] << 8);
  const std::size_t tokenLength = reply[36];
  std::fprintf(out, "quic_port=%u quic_token=%s quic_cert_sha256=%s\n", port,
               hexEncode({reply.data() + 37, tokenLength}).c_str(), hexEncode({reply.data() + 37 + tokenLength, 32}).c_str());
  return 0;
}

}  // namespace talvenrik
