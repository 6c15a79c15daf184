// A credential reload as a running daemon serves it after a token command:
// the token store of 1024 tokens read and every one of 64 token clients
// checked against it (none of them revoked, so the pass only reads), with
// 64 watched attachment identities.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/sha256.h"
#include "daemon/daemon.h"
#include "daemon/access/store_files.h"

namespace talvenrik {
namespace {

struct ReloadFixture {
  ReloadFixture() {
    char pattern[] = "/tmp/tvk-reload-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) directory = pattern;
    daemon.tokenState.tokenStorePath = directory + "/tokens";
    std::vector<TokenStoreEntry> entries;
    for (int i = 0; i < 1024; ++i) {
      entries.push_back({sha256Hex("token " + std::to_string(i)), 0x1F, 0, "bench " + std::to_string(i)});
    }
    (void)writeTokenStoreFile(daemon.tokenState.tokenStorePath, entries);
    for (uint32_t i = 0; i < 64; ++i) {
      Client client;
      client.clientId = i + 1;
      client.greeted = true;
      client.hasToken = true;
      client.tokenFingerprint = entries[i * 16].fingerprint;
      client.tokenScopes = 0x1F;
      daemon.clientTable.clients.push_back(std::move(client));
      daemon.tokenState.tokenWatch.push_back({U128{i + 1, 7}, 0x03, entries[i * 16 + 1].fingerprint, 0, false});
    }
  }
  ~ReloadFixture() {
    std::remove(daemon.tokenState.tokenStorePath.c_str());
    ::rmdir(directory.c_str());
  }

  std::string directory;
  Daemon daemon;
};

void BM_ReloadCredentials(benchmark::State& state) {
  ReloadFixture fixture;
  for (auto _ : state) {
    fixture.daemon.reloadCredentials();
    benchmark::DoNotOptimize(fixture.daemon.clientTable.clients.data());
  }
  if (fixture.daemon.clientTable.clients.size() != 64 || fixture.daemon.tokenState.tokenWatch.size() != 64) {
    state.SkipWithError("a reload ended a client that holds a valid token");
  }
}
BENCHMARK(BM_ReloadCredentials)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace talvenrik
