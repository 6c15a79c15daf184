// One pass of the daemon's service loop with one active client (4 KiB of
// output to write each pass) beside 0, 16 and 63 idle ones. The idle clients
// should cost no system call and little else: the time follows the active one.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "core/host_helpers.h"
#include "daemon/daemon.h"

namespace talvenrik {
namespace {

void connectClient(Daemon& daemon, std::vector<UniqueFd>& peers) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) return;
  Client client;
  client.connection = UniqueFd(ends[0]);
  client.isLocal = 1;
  client.greeted = true;  // past the greeting deadline's reach
  client.clientId = daemon.clientTable.nextConnectionId++;
  client.connectedMonotonicMs = monotonicMilliseconds();
  daemon.clientTable.clients.push_back(std::move(client));
  peers.emplace_back(ends[1]);
}

void BM_ServicePass(benchmark::State& state) {
  Daemon daemon;
  int listener[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, listener) != 0) {
    state.SkipWithError("no socket pair");
    return;
  }
  daemon.listenSockets.listenSocket = UniqueFd(listener[0]);
  UniqueFd listenerPeer(listener[1]);
  std::vector<UniqueFd> peers;
  connectClient(daemon, peers);
  for (int i = 0; i < state.range(0); ++i) connectClient(daemon, peers);
  const std::vector<uint8_t> output(4096, 'x');
  std::vector<uint8_t> sink(65536);
  for (auto _ : state) {
    daemon.queueClientOutput(0, output.data(), output.size());
    if (!daemon.runServicePass()) state.SkipWithError("the loop ended");
    while (::recv(peers[0].get(), sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ServicePass)->Arg(0)->Arg(16)->Arg(63);

}  // namespace
}  // namespace talvenrik
