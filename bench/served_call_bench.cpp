// One call through a client step of the daemon: taken from the attachment,
// parsed, judged against the catalogue, served by the dispatchers and queued
// as a reply frame in the client's output.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "daemon/daemon.h"

namespace talvenrik {
namespace {

void serveCalls(benchmark::State& state, const std::string& call) {
  Daemon daemon;
  daemon.tokenState.requireToken = false;
  Client client;
  client.clientId = daemon.clientTable.nextConnectionId++;
  client.isLocal = 1;
  client.greeted = true;
  client.peerPid = 1;
  client.peerExecutablePath = "/usr/bin/agent";
  client.peerBinaryKnown = true;
  client.attachment = std::make_unique<Attachment>(AttachmentSettings{}, HostDescription{}, AttachmentHooks{},
                                                   client.clientId);
  client.attachment->state = AttachmentState::Attached;
  client.attachment->role = static_cast<uint8_t>(ClientRole::Agent);
  AttachmentRecord record;
  client.attachment->attachmentRecord = &record;
  daemon.clientTable.clients.push_back(std::move(client));
  Client& served = daemon.clientTable.clients[0];
  for (auto _ : state) {
    served.attachment->handleCall(call);
    daemon.serviceClient(0, 1000);
    served.outBuffer.clear();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ServedDescribe(benchmark::State& state) {
  serveCalls(state, R"({"jsonrpc":"2.0","id":1,"method":"host.describe"})");
}
BENCHMARK(BM_ServedDescribe);

void BM_ServedRefusal(benchmark::State& state) {
  serveCalls(state, R"({"jsonrpc":"2.0","id":2,"method":"host.refresh"})");
}
BENCHMARK(BM_ServedRefusal);

void BM_ServedMethodList(benchmark::State& state) {
  serveCalls(state, R"({"jsonrpc":"2.0","id":3,"method":"host.methods"})");
}
BENCHMARK(BM_ServedMethodList);

}  // namespace
}  // namespace talvenrik
