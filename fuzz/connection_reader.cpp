// Fuzz target for the daemon's connection reader: the first input byte seeds
// how the rest is cut into chunks (its low seven bits) and says whether the
// peer is a program of the user's the host can name (bit 7), and the rest is
// what a client sends. The bytes go through Daemon::readClient (local
// preamble, protocol path, frame assembly, Greet, Farewell, output) once
// whole and once chunked, and the calls the connection made are then served;
// nothing may crash, and the chunking must not change whether the client is
// closed, nor the Farewell it receives unless input waits behind a call.
//
// Input frames that follow a call wait until the call is served, which the
// daemon does after each read, while other frames act at once. How the bytes
// were cut therefore decides which of two faulty frames is met first (a held
// Focus, or a Resync after it), and with it the Farewell's text; the
// connection is closed either way.
//
// The host has an instance number and a socket name, so that a greeting can
// be admitted, but no session number to give, so that nothing the client
// asks for starts a program. Saved greetings carry a mark where the build identity goes,
// replaced here by this build's own.

#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/host_helpers.h"
#include "daemon/daemon.h"
#include "fuzz/build_mark.h"
#include "protocol/frames/frame.h"

namespace {

using namespace talvenrik;

constexpr size_t kMaxInput = 256 * 1024;

constexpr uint8_t kKnownPeer = 0x80;

struct Outcome {
  // The Farewells received: an admitted connection's other frames carry its
  // own secrets, identities and times, and how many of them leave before a
  // Farewell depends on when the output was flushed.
  std::vector<uint8_t> received;
  bool closing = false;
};

// What the client received, in the comparable form above; an unreadable
// stream as a lone 0.
std::vector<uint8_t> framesOf(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> frames;
  for (size_t at = 0; at < bytes.size();) {
    FrameHeader header;
    HeaderFault fault = HeaderFault::None;
    if (parseFrameHeader(bytes.data() + at, bytes.size() - at, header, fault) != HeaderResult::Complete ||
        header.payloadLength > bytes.size() - at - header.headerSize) {
      frames.push_back(0);
      break;
    }
    const uint8_t* payload = bytes.data() + at + header.headerSize;
    if (header.kind == kind(FrameKind::Farewell)) frames.insert(frames.end(), payload, payload + header.payloadLength);
    at += header.headerSize + header.payloadLength;
  }
  return frames;
}

// Whether an input frame follows a call in the stream, so that it waits for
// the call to be served.
bool inputFollowsCall(const std::vector<uint8_t>& bytes) {
  bool called = false;
  for (size_t at = 0; at < bytes.size();) {
    FrameHeader header;
    HeaderFault fault = HeaderFault::None;
    if (parseFrameHeader(bytes.data() + at, bytes.size() - at, header, fault) != HeaderResult::Complete) break;
    if (called && isHeldInputKind(header.kind)) return true;
    called = called || header.kind == kind(FrameKind::Call);
    at += header.headerSize + header.payloadLength;
  }
  return false;
}

Outcome run(const uint8_t* data, size_t size, uint8_t seed, bool knownPeer) {
  Daemon daemon;
  daemon.hostFacts.instanceId = 0x1D;
  // Named in the Welcome only: nothing lives beside it.
  daemon.listenSockets.socketPath = "/nonexistent-talvenrik-fuzz/host.sock";
  daemon.sessionTable.nextSessionId = 0;
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) std::abort();
  UniqueFd peer(ends[1]);
  Client client;
  client.connection = UniqueFd(ends[0]);
  client.isLocal = 1;
  if (knownPeer) {
    // A program of the user's on a host that asks no token: admitted to
    // control and to its calls, but never as the person's own app.
    daemon.tokenState.requireToken = false;
    client.peerExecutablePath = "/usr/bin/fuzz-client";
  }
  client.clientId = daemon.clientTable.nextConnectionId++;
  daemon.clientTable.clients.push_back(std::move(client));
  uint32_t state = seed;
  size_t at = 0;
  while (at < size && !daemon.clientTable.clients.empty() && !daemon.clientTable.clients[0].closing) {
    size_t chunk = size - at;
    if (seed != 0) {
      state = state * 1103515245u + 12345u;
      chunk = std::min<size_t>(chunk, 1 + (state >> 16) % 17);
    }
    daemon.readClient(0, data + at, chunk);
    at += chunk;
  }
  // The calls are served once all the bytes are in, in both runs alike.
  if (!daemon.clientTable.clients.empty() && !daemon.clientTable.clients[0].closing) {
    daemon.serviceClient(0, monotonicMicroseconds());
    if (!daemon.clientTable.clients.empty() && !daemon.clientTable.clients[0].closing) {
      daemon.drainAttachmentFrames(0);
      daemon.flushClientOutput(0);
    }
  }
  Outcome outcome;
  outcome.closing = daemon.clientTable.clients.empty() || daemon.clientTable.clients[0].closing;
  std::vector<uint8_t> bytes;
  uint8_t buffer[65536];
  for (ssize_t got; (got = ::recv(peer.get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  outcome.received = framesOf(bytes);
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  std::vector<uint8_t> bytes(data + 1, data + size);
  const BuildIdentity& identity = hostBuildIdentity();
  for (auto at = bytes.begin();
       (at = std::search(at, bytes.end(), fuzz::kBuildMark, fuzz::kBuildMark + fuzz::kBuildMarkSize)) != bytes.end();) {
    at = std::copy(identity.begin(), identity.end(), at);
  }
  const bool knownPeer = (data[0] & kKnownPeer) != 0;
  const uint8_t seed = data[0] & ~kKnownPeer;
  const Outcome whole = run(bytes.data(), bytes.size(), 0, knownPeer);
  const Outcome chunked = run(bytes.data(), bytes.size(), seed == 0 ? 1 : seed, knownPeer);
  if (whole.closing != chunked.closing) std::abort();
  if (whole.received != chunked.received && !inputFollowsCall(bytes)) std::abort();
  return 0;
}
