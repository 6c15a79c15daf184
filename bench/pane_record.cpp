// The pane state record of a handover, both ways: encodePaneSnapshot of a
// published pane and takeHandoverPane of its record, for a pane with 10,000
// lines of 80 columns in its scrollback and for a 1024x1024 screen. One line
// per case:
//
//   CASE encode A ms B MB/s take C ms D MB/s E bytes
//
// MB are megabytes of record bytes; each figure is the best of five runs.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "handover/panes/pane_record.h"
#include "terminal/parser/parser.h"
#include "terminal/parser/terminal.h"

namespace {

using namespace talvenrik;

void feedText(Terminal& terminal, const std::string& text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  size_t offset = 0;
  while (offset < text.size()) {
    const auto piece = static_cast<int32_t>(std::min<size_t>(text.size() - offset, 1 << 20));
    const int32_t taken = Parser::feed(terminal, bytes + offset, piece);
    if (taken <= 0) break;
    offset += static_cast<size_t>(taken);
  }
}

// A pane published once over the terminal, its line index at the history's end.
std::unique_ptr<PaneState> publishedPane(Terminal& terminal) {
  auto pane = std::make_unique<PaneState>();
  pane->terminal = &terminal;
  pane->paneIdentity = {1, 0x5EED};
  pane->effectLog.logIdentity = pane->paneIdentity;
  pane->published = 1;
  pane->statusPublished = 1;
  pane->frameGeneration = 1;
  RegionSource& region = pane->region;
  region.epoch = 1;
  uint64_t first = terminal.firstAbsoluteLine;
  uint64_t end = first;
  if (const Scrollback* held = terminal.scrollback.get()) {
    end = held->nextAbsoluteLine;
    first = held->firstAbsoluteLine + (held->headContinues != 0 ? 1 : 0);
    if (held->lineCount == 0 || first >= end) first = end;
  }
  region.firstLine = region.resetLine = std::min(first, end);
  region.endLine = end;
  region.historyGeneration = terminal.clearGeneration;
  region.built = true;
  return pane;
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void measure(const char* name, Terminal& terminal) {
  std::unique_ptr<PaneState> pane = publishedPane(terminal);
  PaneFieldsRecord fields;
  fields.sessionId = 1;
  const InputQueueSnapshot queue = makeInputQueueSnapshot(nullptr, 0, nullptr, 0);
  double encodeBest = 1e30;
  double takeBest = 1e30;
  uint64_t bytes = 0;
  for (int run = 0; run < 5; ++run) {
    const auto start = std::chrono::steady_clock::now();
    const StateRecordBytes record = encodePaneSnapshot(*pane, fields, queue, kHandoverLimits);
    encodeBest = std::min(encodeBest, millisecondsSince(start));
    if (!record.ok) {
      std::printf("%s refused: status %d\n", name, record.status);
      return;
    }
    bytes = record.size;
    const auto taking = std::chrono::steady_clock::now();
    const TakenPane taken = takeHandoverPane(record.bytes(), nullptr);
    takeBest = std::min(takeBest, millisecondsSince(taking));
    if (!taken.ok) {
      std::printf("%s not taken: status %d\n", name, taken.status);
      return;
    }
  }
  const double megabytes = static_cast<double>(bytes) / 1e6;
  std::printf("%s encode %.1f ms %.1f MB/s take %.1f ms %.1f MB/s %llu bytes\n", name, encodeBest,
              megabytes / (encodeBest / 1000), takeBest, megabytes / (takeBest / 1000),
              static_cast<unsigned long long>(bytes));
}

}  // namespace

int main() {
  {
    auto terminal = std::make_unique<Terminal>();
    terminal->scrollbackLimit = 10000;
    (void)terminal->resize(24, 80, false);
    std::string text;
    for (int i = 0; i < 10000 + 24; ++i) {
      std::string line = "line " + std::to_string(i) + " ";
      while (line.size() < 80) line += static_cast<char>('a' + (line.size() + i) % 26);
      text += line.substr(0, 79) + "\r\n";
    }
    feedText(*terminal, text);
    measure("scrollback-10000x80", *terminal);
  }
  {
    auto terminal = std::make_unique<Terminal>();
    (void)terminal->resize(1024, 1024, false);
    std::string text;
    for (int row = 0; row < 1024; ++row) {
      text += "\x1b[" + std::to_string(row + 1) + ";1H";
      for (int column = 0; column < 1024; ++column) text += static_cast<char>('A' + (row + column) % 26);
    }
    feedText(*terminal, text);
    measure("screen-1024x1024", *terminal);
  }
  return 0;
}
