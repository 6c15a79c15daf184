// Our feed beside libvterm's feed of the same bytes. For each file named on
// the command line, ROUNDS rounds (7 unless given with -r) alternate the two:
// terminal-feed's feed (an 80x24 terminal, a 10,000-line scrollback, 64 KiB
// chunks) and libvterm's (an 80x24 screen fed the same chunks, each line it
// scrolls off copied into a ring of 10,000 lines of its cells, as a terminal
// keeps its history). Prints per file both medians in MB/s and their ratio
// (ours / libvterm's).
//
// libvterm is an outside reference: only this program links it, and it is
// built only where libvterm is installed.
//
//   vterm-ratio [-r ROUNDS] FILE...

#include <vterm.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/file_feed.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRows = 24;
constexpr int kColumns = 80;
constexpr size_t kHistoryLines = 10000;

// The history libvterm hands a line to as it leaves the screen.
struct History {
  std::vector<VTermScreenCell> cells = std::vector<VTermScreenCell>(kHistoryLines * kColumns);
  size_t next = 0;
  uint64_t pushed = 0;
};

int pushLine(int columns, const VTermScreenCell* cells, void* user) {
  auto* history = static_cast<History*>(user);
  const int n = std::min(columns, kColumns);
  std::memcpy(&history->cells[history->next * kColumns], cells, sizeof(VTermScreenCell) * static_cast<size_t>(n));
  history->next = (history->next + 1) % kHistoryLines;
  ++history->pushed;
  return 1;
}

double megabytesPerSecond(size_t bytes, Clock::time_point start) {
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0.0;
}

double feedOurs(const std::vector<uint8_t>& data) {
  talvenrik::Terminal terminal;
  terminal.scrollbackLimit = 10000;
  terminal.resize(kRows, kColumns, false);
  const Clock::time_point start = Clock::now();
  const size_t fed = talvenrik::bench::feedAll(terminal, data);
  return megabytesPerSecond(fed, start);
}

double feedLibvterm(const std::vector<uint8_t>& data) {
  VTerm* vt = vterm_new(kRows, kColumns);
  vterm_set_utf8(vt, 1);
  VTermScreen* screen = vterm_obtain_screen(vt);
  History history;
  VTermScreenCallbacks callbacks{};
  callbacks.sb_pushline = pushLine;
  vterm_screen_set_callbacks(screen, &callbacks, &history);
  vterm_screen_enable_altscreen(screen, 1);
  vterm_screen_set_damage_merge(screen, VTERM_DAMAGE_SCROLL);
  vterm_screen_reset(screen, 1);
  const Clock::time_point start = Clock::now();
  size_t offset = 0;
  while (offset < data.size()) {
    const size_t chunk = std::min<size_t>(talvenrik::bench::kFeedChunk, data.size() - offset);
    offset += vterm_input_write(vt, reinterpret_cast<const char*>(data.data() + offset), chunk);
    vterm_screen_flush_damage(screen);
    // Replies (device attributes, cursor reports) are dropped, as the feed
    // above drops ours.
    char replies[256];
    while (vterm_output_read(vt, replies, sizeof replies) > 0) {
    }
  }
  const double rate = megabytesPerSecond(offset, start);
  vterm_free(vt);
  return rate;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  int first = 1;
  if (argc > 2 && std::strcmp(argv[1], "-r") == 0) {
    rounds = std::max(1, std::atoi(argv[2]));
    first = 3;
  }
  if (first >= argc) {
    std::fprintf(stderr, "usage: vterm-ratio [-r ROUNDS] FILE...\n");
    return 2;
  }
  int status = 0;
  for (int i = first; i < argc; ++i) {
    std::vector<uint8_t> data;
    if (!talvenrik::bench::readFile(argv[i], data)) {
      std::fprintf(stderr, "vterm-ratio: cannot read %s\n", argv[i]);
      status = 1;
      continue;
    }
    std::vector<double> ours;
    std::vector<double> theirs;
    for (int round = 0; round < rounds; ++round) {
      ours.push_back(feedOurs(data));
      theirs.push_back(feedLibvterm(data));
    }
    const double a = median(ours);
    const double b = median(theirs);
    std::printf("%s ours %.1f MB/s libvterm %.1f MB/s ratio %.2f\n", argv[i], a, b, b > 0 ? a / b : 0.0);
  }
  return status;
}
