// Fuzz target for the daemon's connection reader: the first input byte seeds
// how the rest is cut into chunks, and the rest is what a client sends. The
// bytes go through Daemon::readClient (local preamble, protocol path, frame
// assembly, Farewell, output) once whole and once chunked; nothing may crash,
// and the chunking must not change what the client receives or whether it
// is closed.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "daemon/daemon.h"

namespace {

using namespace talvenrik;

constexpr size_t kMaxInput = 256 * 1024;

struct Outcome {
  std::vector<uint8_t> received;
  bool closing = false;
};

Outcome run(const uint8_t* data, size_t size, uint8_t seed) {
  Daemon daemon;
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) std::abort();
  UniqueFd peer(ends[1]);
  Client client;
  client.connection = UniqueFd(ends[0]);
  client.isLocal = 1;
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
  Outcome outcome;
  outcome.closing = daemon.clientTable.clients.empty() || daemon.clientTable.clients[0].closing;
  uint8_t buffer[65536];
  for (ssize_t got; (got = ::recv(peer.get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
    outcome.received.insert(outcome.received.end(), buffer, buffer + got);
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  const Outcome whole = run(data + 1, size - 1, 0);
  const Outcome chunked = run(data + 1, size - 1, data[0] == 0 ? 1 : data[0]);
  if (whole.closing != chunked.closing || whole.received != chunked.received) std::abort();
  return 0;
}
