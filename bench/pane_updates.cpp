// pane-updates: files of program output through a session of the real
// daemon to one acknowledging socket client, one line per file:
//
//   FILE R bytes/byte F frames/s K checkpoints
//
// R is what the client received per byte of output, F the pane frames per
// second of the run and K the checkpoints it took.
//
//   pane-updates FILE...

#include <cstdio>
#include <string>

#include "bench/pane_stream_client.h"

namespace talvenrik::bench {
namespace {

int runFile(const char* path) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    std::fprintf(stderr, "pane-updates: cannot read %s\n", path);
    return 1;
  }
  std::fseek(file, 0, SEEK_END);
  const long size = std::ftell(file);
  std::fclose(file);
  BenchDaemon daemon;
  PaneStreamClient client(daemon.connect());
  bool finished = false;
  client.onRow = [&](const std::string& text, StreamClock::time_point) {
    finished = finished || text.find("pane-updates-done-42") != std::string::npos;
  };
  if (!client.greet() || !client.run(std::chrono::milliseconds(500), [&] { return client.checkpoints > 0; })) {
    std::fprintf(stderr, "pane-updates: the session did not start\n");
    return 1;
  }
  const uint64_t bytes = client.bytes;
  const uint64_t frames = client.frames;
  const uint64_t checkpoints = client.checkpoints;
  const StreamClock::time_point start = StreamClock::now();
  if (!client.type("cat '" + std::string(path) + "'; echo pane-updates-done-$((6*7))\n") ||
      !client.run(std::chrono::seconds(10), [&] { return finished; })) {
    std::fprintf(stderr, "pane-updates: %s did not finish\n", path);
    return 1;
  }
  const double seconds = std::chrono::duration<double>(StreamClock::now() - start).count();
  std::printf("%s %.4f bytes/byte %.1f frames/s %llu checkpoints\n", path,
              static_cast<double>(client.bytes - bytes) / static_cast<double>(size),
              static_cast<double>(client.frames - frames) / seconds,
              static_cast<unsigned long long>(client.checkpoints - checkpoints));
  return 0;
}

}  // namespace
}  // namespace talvenrik::bench

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: pane-updates FILE...\n");
    return 2;
  }
  int status = 0;
  for (int i = 1; i < argc; ++i) status |= talvenrik::bench::runFile(argv[i]);
  return status;
}
