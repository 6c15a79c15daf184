// Fuzz target for the tmux control-mode reader, which is off until a
// handover record turns it on and then reads every byte a pane's program
// prints: its lines, octal escapes, %begin blocks and notifications, and the
// output it hands to the terminals of other panes. The stream is read once
// whole and once cut into chunks; nothing may crash, and the cut must not
// change the notifications heard nor what any of the three terminals shows.
//
// Input layout: one byte seeding the chunking, then the pane's output. The
// reader starts enabled and waiting for its start (as a record that turned
// it on leaves it); a stream may enter by "ESC P 1000 p" or by a line.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "terminal/parser/parser.h"
#include "terminal/parser/terminal.h"

namespace {

using namespace talvenrik;

constexpr size_t kMaxInput = 64 * 1024;
constexpr int32_t kRows = 12;
constexpr int32_t kColumns = 40;

// One run: the control terminal, the two tmux panes it can reach (3 and 4)
// and every notification heard, in order.
struct Run {
  Terminal control;
  Terminal panes[2];
  std::string heard;
  uint32_t resolverAsks = 0;

  Run() {
    control.resize(kRows, kColumns, false);
    for (Terminal& pane : panes) pane.resize(kRows, kColumns, false);
    control.controlModeParser.recognizeStart = 1;
    control.controlModeParser.recognizeStartAllowed = 1;
    control.ownerUserData = this;
    control.paneResolver = [](void* user, uint32_t pane, const uint8_t*, size_t, uint8_t) -> Terminal* {
      Run& run = *static_cast<Run*>(user);
      ++run.resolverAsks;
      return pane == 3 || pane == 4 ? &run.panes[pane - 3] : nullptr;
    };
    TmuxControlHooks& h = control.controlModeParser.hooks;
    h.startUser = this;
    h.user = this;
    h.onControlModeStart = [](void* u) { note(u, "start"); };
    h.onControlModeExit = [](void* u) { note(u, "exit"); };
    h.onSessionChanged = [](void* u) { note(u, "session changed"); };
    h.onBlockEnd = [](void* u) { note(u, "block end"); };
    h.onBlockLine = [](void* u, size_t n, const char* line) { note(u, "line " + std::string(line, n)); };
    h.onWindowAdd = [](void* u, uint32_t w) { note(u, "add " + std::to_string(w)); };
    h.onWindowClose = [](void* u, uint32_t w) { note(u, "close " + std::to_string(w)); };
    h.onWindowRenamed = [](void* u, uint32_t w, size_t n, const char* s) {
      note(u, "renamed " + std::to_string(w) + " " + std::string(s, n));
    };
    h.onSessionRenamed = [](void* u, size_t n, const char* s) { note(u, "session " + std::string(s, n)); };
    h.onLayoutChange = [](void* u, uint32_t w, size_t n, const char* s) {
      note(u, "layout " + std::to_string(w) + " " + std::string(s, n));
    };
    h.onPause = [](void* u, uint32_t p) { note(u, "pause " + std::to_string(p)); };
    h.onPaneModeChanged = [](void* u, uint32_t p) { note(u, "mode " + std::to_string(p)); };
  }

  static void note(void* user, const std::string& what) {
    std::string& heard = static_cast<Run*>(user)->heard;
    heard += what;
    heard += '\n';
  }

  // Feeds one chunk; the owner drains replies after each feed, and a second
  // stall in a row is a hang.
  void feed(const uint8_t* data, size_t size) {
    size_t fed = 0;
    int stalls = 0;
    while (fed < size) {
      const int32_t taken = Parser::feed(control, data + fed, static_cast<int32_t>(size - fed));
      for (Terminal* t : {&control, &panes[0], &panes[1]}) {
        t->replies.replyLength = 0;
        t->replies.longReply = ByteBuffer{};
      }
      if (taken <= 0) {
        if (++stalls > 1) __builtin_trap();
        continue;
      }
      stalls = 0;
      fed += static_cast<size_t>(taken);
    }
  }

  // What a terminal shows: every cell's code point and flags, and the cursor.
  static void screen(Terminal& t, std::vector<uint32_t>& out) {
    t.flushPendingScroll();
    t.flushPendingRowDamage();
    for (int32_t row = 0; row < t.rows; ++row) {
      for (int32_t column = 0; column < t.columns; ++column) {
        const Cell cell = t.grid->readCell(row, column).cell;
        out.push_back(cell.codePoint);
        out.push_back(cell.flags);
      }
    }
    out.push_back(static_cast<uint32_t>(t.activeCursor->row));
    out.push_back(static_cast<uint32_t>(t.activeCursor->column));
  }

  std::vector<uint32_t> shown() {
    std::vector<uint32_t> out;
    screen(control, out);
    screen(panes[0], out);
    screen(panes[1], out);
    out.push_back(control.controlModeParser.controlState);
    return out;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  uint32_t seed = data[0] | 1u;
  data += 1;
  size -= 1;

  Run whole;
  whole.feed(data, size);

  Run chunked;
  size_t offset = 0;
  while (offset < size) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    size_t chunk = (seed & 0x100) ? 1 + (seed & 0x3) : 1 + (seed & 0x3f);
    if (chunk > size - offset) chunk = size - offset;
    chunked.feed(data + offset, chunk);
    offset += chunk;
  }

  if (whole.heard != chunked.heard || whole.shown() != chunked.shown()) __builtin_trap();
  return 0;
}
