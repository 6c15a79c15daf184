// snapshot-check: restores a terminal snapshot into a fresh terminal and
// prints its screen as pane-run does.
//
//   snapshot-check [--cells] FILE
//
// The stream (current layout) goes through the whole reader and is applied
// to a fresh 80×24 terminal set up as a session's, under a cell-area limit of
// 67108864 bytes and a budget of 1 GiB. A refusal prints "snapshot-check:
// refused C" and exits C (1 malformed, 2 digest mismatch, 4 too large or
// refused); a file that cannot be read exits 64.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/codec/snapshot_restore.h"
#include "terminal/parser/terminal.h"
#include "tools/pane_run/screen_print.h"

namespace talvenrik {
namespace {

constexpr int kUsageStatus = 2;
constexpr int kUnreadableStatus = 64;
constexpr uint64_t kCellAreaLimit = 67108864;
constexpr uint64_t kBudget = uint64_t{1} << 30;
// More than any snapshot of a 1024 × 1024 terminal can hold.
constexpr size_t kMostBytes = size_t{1} << 30;

bool readWhole(const char* path, std::vector<uint8_t>& out) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  uint8_t buffer[65536];
  bool ok = true;
  for (;;) {
    const size_t got = std::fread(buffer, 1, sizeof buffer, file);
    out.insert(out.end(), buffer, buffer + got);
    if (out.size() > kMostBytes) ok = false;
    if (got < sizeof buffer || !ok) break;
  }
  if (std::ferror(file)) ok = false;
  std::fclose(file);
  return ok;
}

int run(int argc, char** argv) {
  bool cells = false;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--cells" && path == nullptr) {
      cells = true;
    } else if (path == nullptr && !arg.empty() && (arg[0] != '-' || arg == "-")) {
      path = argv[i];
    } else {
      path = nullptr;
      break;
    }
  }
  if (path == nullptr) {
    std::fprintf(stderr, "usage: snapshot-check [--cells] FILE\n");
    return kUsageStatus;
  }
  std::vector<uint8_t> stream;
  if (!readWhole(path, stream)) {
    std::fprintf(stderr, "snapshot-check: cannot read %s: %s\n", path, errno != 0 ? std::strerror(errno) : "too large");
    return kUnreadableStatus;
  }
  Terminal terminal;
  terminal.resize(kDefaultRows, kDefaultColumns, false);
  terminal.sizedTextEnabled = 1;
  terminal.sizedStringsEnabled = 1;
  SnapshotBaseline baseline;
  const uint8_t code =
      restoreTerminalFromSnapshot(terminal, stream.data(), stream.size(), baseline, kCellAreaLimit, kBudget);
  if (code != 0) {
    std::fprintf(stderr, "snapshot-check: refused %d\n", code);
    return code;
  }
  printScreen(terminal, false, cells);
  std::fflush(stdout);
  return 0;
}

}  // namespace
}  // namespace talvenrik

int main(int argc, char** argv) { return talvenrik::run(argc, argv); }
