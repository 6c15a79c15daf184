// terminal-record: how long a terminal takes to travel as a
// terminal state record (recordTerminalState) and to be rebuilt from one
// (decodePaneState under the handover limits), for a pane with 10,000 lines
// of 80 columns of scrollback and for a 1024x1024 screen. One line each:
//
//   CASE record A ms (B MB/s) rebuild C ms (D MB/s) E bytes
//
// MB are megabytes of record bytes; each time is the best of three rounds.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "handover/terminal/terminal_record.h"
#include "terminal/parser/parser.h"
#include "terminal/parser/terminal.h"

namespace {

using namespace talvenrik;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 3;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void feed(Terminal& t, const std::string& bytes) {
  (void)Parser::feed(t, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int64_t>(bytes.size()));
}

std::unique_ptr<Terminal> scrollbackPane() {
  auto t = std::make_unique<Terminal>();
  t->scrollbackLimit = 10000;
  t->resize(24, 80, false);
  std::string text;
  for (int line = 0; line < 10000 + 24; ++line) {
    std::string row = "\x1b[3" + std::to_string(line % 8) + "m" + std::to_string(line) + " ";
    while (row.size() < 85) row += static_cast<char>('a' + row.size() % 26);
    text += row + "\x1b[0m\r\n";
  }
  feed(*t, text);
  return t;
}

std::unique_ptr<Terminal> largeScreen() {
  auto t = std::make_unique<Terminal>();
  t->resize(1024, 1024, false);
  std::string text;
  for (int row = 1; row <= 1024; ++row) {
    text += "\x1b[" + std::to_string(row) + ";1H\x1b[1;3" + std::to_string(row % 8) + "m";
    for (int column = 0; column < 1024; ++column) text += static_cast<char>('A' + (row + column) % 26);
  }
  feed(*t, text);
  return t;
}

void measure(const char* name, Terminal& terminal) {
  double best[2] = {1e9, 1e9};
  uint64_t bytes = 0;
  for (int round = 0; round < kRounds; ++round) {
    Clock::time_point start = Clock::now();
    const StateRecordBytes record = recordTerminalState(terminal, kHandoverLimits);
    best[0] = std::min(best[0], secondsSince(start));
    if (!record.ok) {
      std::printf("%s record refused: status %d\n", name, record.status);
      return;
    }
    bytes = record.size;
    start = Clock::now();
    const DecodedPaneState decoded = decodePaneState(record.bytes(), kHandoverLimits, nullptr);
    best[1] = std::min(best[1], secondsSince(start));
    if (!decoded.ok) {
      std::printf("%s rebuild refused: status %d\n", name, decoded.status);
      return;
    }
  }
  const double megabytes = static_cast<double>(bytes) / 1e6;
  std::printf("%s record %.1f ms (%.1f MB/s) rebuild %.1f ms (%.1f MB/s) %llu bytes\n", name, best[0] * 1e3,
              megabytes / best[0], best[1] * 1e3, megabytes / best[1], static_cast<unsigned long long>(bytes));
}

}  // namespace

int main() {
  measure("scrollback-10000x80", *scrollbackPane());
  measure("screen-1024x1024", *largeScreen());
  return 0;
}
