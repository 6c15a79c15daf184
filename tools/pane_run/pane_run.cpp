// pane-run: runs a program the way a pane does and prints its final screen.
//
//   pane-run [--cols N] [--rows N] [--scrollback] [--cells] [--blocks] [--images] [--checkpoint-roundtrip]
//            [--snapshot-out FILE] [--snapshot-roundtrip] [--state-record-out FILE] [--state-record-in FILE]
//            [--resize COLSxROWS@MS]... -- PROGRAM ARGS...
//
// The program gets a new pseudo-terminal of the given size; its output goes
// through the daemon's read loop, the terminal's replies go back to it, and
// pane-run's own standard input is passed to it. When the program has ended,
// the screen (preceded by the scrollback with --scrollback) is printed as
// plain text, one line per row with trailing blanks trimmed, and pane-run
// exits with the program's status (128 + the signal when a signal ended it).
// Each --resize changes the size MS milliseconds after the start, as a client
// would: the terminal rewraps first, then the pseudo-terminal takes the size
// and the program gets SIGWINCH.
//
// --cells follows each printed row with a tab-led line describing its cells
// (line attribute, wrap flag, style runs as the 20 style bytes in hex and a
// length, link runs as id parameter, URI and length, up to the last cell that
// is not the default blank), prints the other screen's rows after "other
// screen", then the cursor, the titles and the colours that differ from the
// built-in set: equal terminal state, equal bytes.
//
// --blocks follows the screen with "cursor C,R" and then, for each block
// placed over the primary and then the alternate screen, "block screen=S
// serial=N id=I at C,R size WxH runs=K text=TEXT" with the text in UTF-8.
// --images follows the screen with "cursor C,R", then each used image slot in
// slot order as "image ID number=N WxH format=F frames=K bytes=B shown=S
// crc=XXXXXXXX" (bytes of the root frame, the zlib CRC-32 of its pixels),
// each used placement in record order as "placement ID at C,R cells CxR
// display=WxH screen=S", and last "store images=N placements=M bytes=TOTAL
// budget=BUDGET", TOTAL counting every present frame.
//
// --checkpoint-roundtrip, once the program has ended, encodes the
// scrollback's ended lines as upward regions and its unfinished last line as
// a region update, empties the scrollback and puts every line back from
// those bytes before printing. It reports "pane-run: checkpoint L lines in B
// bytes" on standard error, or the step that was refused (exit status 70).
//
// --snapshot-roundtrip captures and encodes the final terminal, decodes the
// stream and applies it to a fresh terminal set up as pane-run's, fills that
// terminal's scrollback with the old one's lines the way
// --checkpoint-roundtrip does, and prints the fresh terminal. It reports
// "pane-run: snapshot N bytes, digest D; restored digest R" on standard
// error (R from capturing the fresh terminal again), or "pane-run: snapshot
// round trip failed: STEP CODE" (exit status 70).
//
// --state-record-out FILE, once the program has ended, writes the final
// terminal's terminal state record (under the handover limits) to FILE, then
// prints as usual; a terminal that cannot be recorded prints "pane-run: the
// terminal could not be recorded: status N" and exits 1.
// --state-record-in FILE rebuilds the terminal from a terminal state record
// (under the handover limits) and runs the program on a new pseudo-terminal
// of the rebuilt size; a refused record prints "pane-run: the state record
// was refused: status N" and exits 1.
//
// --snapshot-out FILE captures the final terminal and writes its snapshot
// stream (revision 0) to FILE, then prints as usual. A terminal that cannot
// be captured exits 70, a file that cannot be written 74, each with a line on
// standard error.
#include <poll.h>
#include <zlib.h>

#include <algorithm>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pty/pane_process.h"
#include "pty/pane_spawn.h"
#include "core/byte_codec.h"
#include "core/host_helpers.h"
#include "daemon/sessions/pane_output.h"
#include "handover/terminal/terminal_record.h"
#include "terminal/codec/screen_checkpoint.h"
#include "terminal/codec/snapshot_reader.h"
#include "terminal/codec/snapshot_restore.h"
#include "terminal/codec/terminal_snapshot.h"
#include "tools/pane_run/screen_print.h"
#include "terminal/parser/terminal.h"
#include "terminal/screen/cell_style.h"
#include "terminal/side_tables/cell_text.h"
#include "terminal/state/colour_set.h"

namespace talvenrik {
namespace {

constexpr int kUsageStatus = 2;
constexpr int kCannotStartStatus = 127;
constexpr int32_t kReadBudget = 1 << 20;
constexpr int kRoundTripFailedStatus = 70;
constexpr int kSnapshotFailedStatus = 70;
constexpr int kSnapshotWriteFailedStatus = 74;
constexpr uint64_t kRegionBudget = 65535;
constexpr uint64_t kRegionUpdateBudget = 0x400000;
constexpr uint64_t kSnapshotCellAreaLimit = 67108864;
constexpr uint64_t kSnapshotBudget = uint64_t{1} << 30;
constexpr int kStateRecordStatus = 1;
constexpr uint64_t kStateRecordFileLimit = kHandoverLimits.recordBytes;

struct TimedResize {
  int32_t columns = 0;
  int32_t rows = 0;
  uint32_t afterMs = 0;
};

struct Options {
  int32_t columns = kDefaultColumns;
  int32_t rows = kDefaultRows;
  bool scrollback = false;
  bool cells = false;
  bool blocks = false;
  bool images = false;
  bool roundTrip = false;
  bool snapshotRoundTrip = false;
  std::string snapshotOut;
  std::string stateRecordOut;
  std::string stateRecordIn;
  std::vector<TimedResize> resizes;
  std::vector<std::string> command;
};

bool parseSide(std::string_view text, int32_t& out) {
  int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value < 2 || value > kMaxScreenSide) return false;
  out = value;
  return true;
}

// COLSxROWS@MS
bool parseResize(std::string_view text, TimedResize& out) {
  const size_t x = text.find('x');
  const size_t at = text.find('@');
  if (x == std::string_view::npos || at == std::string_view::npos || at < x) return false;
  if (!parseSide(text.substr(0, x), out.columns) || !parseSide(text.substr(x + 1, at - x - 1), out.rows)) return false;
  const std::string_view ms = text.substr(at + 1);
  const auto [end, error] = std::from_chars(ms.data(), ms.data() + ms.size(), out.afterMs);
  return error == std::errc{} && end == ms.data() + ms.size() && !ms.empty();
}

bool parseOptions(int argc, char** argv, Options& options) {
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--scrollback") {
      options.scrollback = true;
    } else if (arg == "--images") {
      options.images = true;
    } else if (arg == "--cells") {
      options.cells = true;
    } else if (arg == "--blocks") {
      options.blocks = true;
    } else if (arg == "--checkpoint-roundtrip") {
      options.roundTrip = true;
    } else if (arg == "--snapshot-roundtrip") {
      options.snapshotRoundTrip = true;
    } else if (arg == "--snapshot-out" && i + 1 < argc) {
      options.snapshotOut = argv[++i];
      if (options.snapshotOut.empty()) return false;
    } else if ((arg == "--state-record-out" || arg == "--state-record-in") && i + 1 < argc) {
      std::string& path = arg == "--state-record-out" ? options.stateRecordOut : options.stateRecordIn;
      path = argv[++i];
      if (path.empty()) return false;
    } else if (arg == "--resize" && i + 1 < argc) {
      TimedResize resize;
      if (!parseResize(argv[++i], resize)) return false;
      options.resizes.push_back(resize);
    } else if ((arg == "--cols" || arg == "--rows") && i + 1 < argc) {
      if (!parseSide(argv[++i], arg == "--cols" ? options.columns : options.rows)) return false;
    } else {
      return false;
    }
  }
  for (; i < argc; ++i) options.command.emplace_back(argv[i]);
  std::stable_sort(options.resizes.begin(), options.resizes.end(),
                   [](const TimedResize& a, const TimedResize& b) { return a.afterMs < b.afterMs; });
  return !options.command.empty();
}

// The loop's owner side: no daemon, so credentials and timers are nothing;
// replies go straight to the program.
class ToolContext final : public PtyReadContext {
 public:
  explicit ToolContext(PaneProcess& pane) : pane_(pane) {}
  bool gone = false;

  uint64_t clock() override { return monotonicMicroseconds(); }
  void setOutputTick(uint32_t) override {}
  void expireCredentials() override {}
  void fireDueTimers(uint64_t) override {}
  bool ptyGone() override { return gone; }
  void flushReplies(Terminal& terminal) override { (void)writeTerminalReplies(terminal, pane_); }

 private:
  PaneProcess& pane_;
};

// Sends the source's scrollback through its encoders and puts every line
// into the target's (the source's own, emptied first, when they are one);
// the refused step, or null. `lines` and `bytes` count what was put back.
const char* roundTripScrollback(Terminal& source, Terminal& t, uint64_t& lines, uint64_t& bytes) {
  lines = 0;
  bytes = 0;
  if (!source.scrollback || source.scrollback->lineCount == 0) return nullptr;
  Scrollback& held = *source.scrollback;
  const uint64_t first = held.firstAbsoluteLine + (held.headContinues ? 1 : 0);
  const uint64_t end = held.nextAbsoluteLine;
  std::vector<std::vector<uint8_t>> regions;
  RegionEncodeCache cache;
  for (uint64_t from = first; from < end;) {
    std::vector<uint8_t> region;
    const uint64_t count =
        ScreenCheckpoint::encodeRegion(cache, source, from, end, kRegionUpwards, kRegionBudget, region);
    if (count == 0) return "encode region";
    from += count;
    bytes += region.size();
    regions.push_back(std::move(region));
  }
  std::vector<uint8_t> update;
  const bool unfinished = ScreenCheckpoint::collectTailLine(source).has_value();
  if (unfinished) {
    cache.trailingLine = 1;
    if (!ScreenCheckpoint::encodeRegionUpdate(cache, source, kRegionUpdateBudget, update)) {
      return "encode region update";
    }
    bytes += update.size();
  }

  // The link ring and the cluster table stay: the lines find their links
  // and clusters there again.
  if (&source == &t) held.clear();
  const CheckpointLimits limits{kRegionMaxLines, kLogicalLineCells, kRegionUpdateBudget};
  for (const std::vector<uint8_t>& region : regions) {
    std::vector<CheckpointLine> decoded;
    if (!ScreenCheckpoint::decodeCells(region.data(), region.size(), 0, false, limits, decoded)) {
      return "decode region";
    }
    for (const CheckpointLine& line : decoded) (void)ScreenCheckpoint::applyLine(t, line, t.columns, false);
    lines += decoded.size();
  }
  if (unfinished) {
    std::vector<CheckpointLine> decoded;
    if (!ScreenCheckpoint::decodeCells(update.data(), update.size(), 0, false, {1, kLogicalLineCells,
                                       kRegionUpdateBudget}, decoded) || decoded.size() != 1) {
      return "decode region update";
    }
    (void)ScreenCheckpoint::applyLine(t, decoded[0], t.columns, true);
    ++lines;
  }
  return nullptr;
}

// Captures the terminal and writes its stream to the file; the exit status
// of a failure, after its message, or 0.
int writeSnapshot(Terminal& t, const std::string& path) {
  TerminalSnapshot snapshot;
  SnapshotSummary summary;
  std::vector<uint8_t> stream;
  const char* failed = !snapshot.capture(t)                               ? "capture"
                       : !snapshot.encodeFor(t, 0, stream, summary) ? "encode"
                                                                        : nullptr;
  if (failed != nullptr) {
    std::fprintf(stderr, "pane-run: snapshot failed: %s\n", failed);
    return kSnapshotFailedStatus;
  }
  std::FILE* file = std::fopen(path.c_str(), "wb");
  bool written = file != nullptr && std::fwrite(stream.data(), 1, stream.size(), file) == stream.size();
  if (file != nullptr && std::fclose(file) != 0) written = false;
  if (!written) {
    std::fprintf(stderr, "pane-run: cannot write snapshot %s: %s\n", path.c_str(), std::strerror(errno));
    return kSnapshotWriteFailedStatus;
  }
  return 0;
}

std::string hexOf(const U128& digest) {
  char text[33];
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(digest.high),
                static_cast<unsigned long long>(digest.low));
  return text;
}

// The digest that closes a stream.
U128 closingDigest(const std::vector<uint8_t>& stream) {
  ByteReader reader({stream.data() + stream.size() - 16, 16});
  return reader.readU128();
}

// Captures and encodes a terminal; the refused step, or null.
const char* encodeSnapshot(Terminal& t, std::vector<uint8_t>& stream) {
  TerminalSnapshot snapshot;
  SnapshotSummary summary;
  if (!snapshot.capture(t)) return "capture";
  if (!snapshot.encodeFor(t, 0, stream, summary)) return "encode";
  return nullptr;
}

// The final terminal's snapshot decoded and applied to a fresh terminal set
// up as pane-run's, whose scrollback then gets the old one's lines through
// the checkpoint road. The fresh terminal, or none after the message of the
// refused step.
std::unique_ptr<Terminal> roundTripSnapshot(Terminal& t, const Options& options) {
  const auto refused = [](const char* step, int code) {
    std::fprintf(stderr, "pane-run: snapshot round trip failed: %s %d\n", step, code);
    return nullptr;
  };
  std::vector<uint8_t> stream;
  if (const char* failed = encodeSnapshot(t, stream)) return refused(failed, 0);
  auto fresh = std::make_unique<Terminal>();
  fresh->resize(options.rows, options.columns, false);
  fresh->sizedTextEnabled = 1;
  fresh->sizedStringsEnabled = 1;
  DecodeResult decoded =
      decodeTerminalSnapshot(stream.data(), stream.size(), *fresh, kSnapshotCellAreaLimit, kSnapshotBudget, 0);
  if (!decoded.ok) return refused("decode", decoded.code);
  SnapshotBaseline baseline;
  const uint8_t applied = applyTerminalSnapshot(*fresh, decoded.restore, baseline);
  decoded.restore.release();
  if (applied != 0) return refused("apply", applied);
  uint64_t lines = 0;
  uint64_t bytes = 0;
  if (const char* failed = roundTripScrollback(t, *fresh, lines, bytes)) return refused(failed, 0);
  std::vector<uint8_t> again;
  if (const char* failed = encodeSnapshot(*fresh, again)) return refused(failed, 0);
  std::fprintf(stderr, "pane-run: snapshot %zu bytes, digest %s; restored digest %s\n", stream.size(),
               hexOf(closingDigest(stream)).c_str(), hexOf(closingDigest(again)).c_str());
  return fresh;
}

void printCursor(const Terminal& t) { std::printf("cursor %d,%d\n", t.activeCursor->column, t.activeCursor->row); }

void printImages(const Terminal& t) {
  const ImageStore& store = t.imageStore;
  uint64_t total = 0;
  int images = 0;
  for (const ImageSlot& slot : store.slots) {
    if (!slot.used) continue;
    ++images;
    total += slot.totalBytes();
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), slot.pixels.get(), slot.byteSize);
    std::printf("image %u number=%u %ux%u format=%d frames=%u bytes=%u shown=%u crc=%08lx\n", slot.imageId,
                slot.imageNumber, slot.width, slot.height, slot.format, slot.frameCount, slot.byteSize, slot.shown,
                static_cast<unsigned long>(crc));
  }
  for (const Placement& p : store.placements) {
    if (!p.used) continue;
    std::printf("placement %u at %d,%d cells %ux%u display=%ux%u screen=%u\n", p.imageId, p.column, p.row, p.columns,
                p.rows, p.displayWidth, p.displayHeight, p.screen);
  }
  std::printf("store images=%d placements=%d bytes=%llu budget=%llu\n", images, store.placementCount,
              static_cast<unsigned long long>(total), static_cast<unsigned long long>(store.byteBudget));
}

// Whether the program can be found the way the pane's spawn looks for it.
// The placed blocks of both screens.
void printBlocks(const Terminal& t) {
  for (int screen = 0; screen < 2; ++screen) {
    for (const PlacedBlock& block : t.placedBlocks[screen]) {
      std::vector<uint8_t> text;
      for (const uint32_t c : block.content.text) appendUtf8(text, c);
      std::printf("block screen=%d serial=%u id=%u at %d,%d size %dx%d runs=%zu text=%.*s\n", screen, block.serial,
                  block.id, block.column, block.row, block.widthColumns, block.heightRows, block.content.runs.size(),
                  static_cast<int>(text.size()), reinterpret_cast<const char*>(text.data()));
    }
  }
}

bool programExists(const std::string& program) {
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr && path[0] != '\0' ? path : "/usr/bin:/bin:/usr/sbin:/sbin";
  while (true) {
    const size_t colon = rest.find(':');
    std::string directory(rest.substr(0, colon));
    const std::string candidate = (directory.empty() ? std::string(".") : directory) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

// The bytes of a file, at most `limit` + 1 of them (enough for the reader to
// tell a record over its bound); false when it cannot be read.
bool readWholeFile(const std::string& path, uint64_t limit, std::vector<uint8_t>& out) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  uint8_t chunk[65536];
  bool ok = true;
  while (out.size() <= limit) {
    const size_t got = std::fread(chunk, 1, sizeof chunk, file);
    const size_t kept = static_cast<size_t>(std::min<uint64_t>(got, limit + 1 - out.size()));
    out.insert(out.end(), chunk, chunk + kept);
    if (got < sizeof chunk) {
      ok = std::ferror(file) == 0;
      break;
    }
  }
  std::fclose(file);
  return ok;
}

// The terminal rebuilt from a state record file, or none after the message.
std::unique_ptr<Terminal> rebuildFromStateRecord(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (!readWholeFile(path, kStateRecordFileLimit, bytes)) {
    std::fprintf(stderr, "pane-run: cannot read state record %s: %s\n", path.c_str(), std::strerror(errno));
    return nullptr;
  }
  DecodedPaneState decoded = decodePaneState(bytes, kHandoverLimits, nullptr);
  if (!decoded.ok) {
    std::fprintf(stderr, "pane-run: the state record was refused: status %d\n", decoded.status);
    return nullptr;
  }
  return std::move(decoded.terminal);
}

// Records the terminal into the file; the exit status of a failure, after
// its message, or 0.
int writeStateRecord(Terminal& t, const std::string& path) {
  const StateRecordBytes record = recordTerminalState(t, kHandoverLimits);
  if (!record.ok) {
    std::fprintf(stderr, "pane-run: the terminal could not be recorded: status %d\n", record.status);
    return kStateRecordStatus;
  }
  std::FILE* file = std::fopen(path.c_str(), "wb");
  bool written = file != nullptr && std::fwrite(record.data.get(), 1, record.size, file) == record.size;
  if (file != nullptr && std::fclose(file) != 0) written = false;
  if (!written) {
    std::fprintf(stderr, "pane-run: cannot write state record %s: %s\n", path.c_str(), std::strerror(errno));
    return kSnapshotWriteFailedStatus;
  }
  return 0;
}

int run(Options options) {
  std::unique_ptr<Terminal> rebuilt;
  if (!options.stateRecordIn.empty()) {
    rebuilt = rebuildFromStateRecord(options.stateRecordIn);
    if (!rebuilt) return kStateRecordStatus;
    options.columns = rebuilt->columns;
    options.rows = rebuilt->rows;
  }
  SpawnOptions spawn;
  spawn.keepArgv0 = 1;
  spawn.columns = static_cast<uint16_t>(options.columns);
  spawn.rows = static_cast<uint16_t>(options.rows);
  std::unique_ptr<PaneProcess> pane = spawnPaneProcess(options.command, spawn);
  if (!pane) {
    std::fprintf(stderr, "pane-run: cannot start %s\n", escapeLogText(options.command[0]).c_str());
    return kCannotStartStatus;
  }
  pane->resize(options.columns, options.rows, 0, 0);

  std::unique_ptr<Terminal> owned = rebuilt ? std::move(rebuilt) : std::make_unique<Terminal>();
  Terminal& terminal = *owned;
  if (options.stateRecordIn.empty()) {
    terminal.resize(options.rows, options.columns, false);
    // As a session's terminal: sized text and the whole-text extension on.
    terminal.sizedTextEnabled = 1;
    terminal.sizedStringsEnabled = 1;
  }
  ToolContext context(*pane);
  PtyReadLimits limits;
  limits.budget = kReadBudget;

  bool inputOpen = true;
  uint8_t input[4096];
  const auto start = std::chrono::steady_clock::now();
  size_t nextResize = 0;
  for (;;) {
    int timeoutMs = 100;
    for (; nextResize < options.resizes.size(); ++nextResize) {
      const TimedResize& r = options.resizes[nextResize];
      const auto due = start + std::chrono::milliseconds(r.afterMs);
      const auto now = std::chrono::steady_clock::now();
      if (now < due) {
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() + 1;
        timeoutMs = static_cast<int>(std::min<int64_t>(timeoutMs, wait));
        break;
      }
      // The terminal first, so that the program's redraw after SIGWINCH
      // lands on the new size.
      (void)terminal.resize(r.rows, r.columns, true);
      pane->resize(r.columns, r.rows, 0, 0);
    }
    pollfd fds[2] = {{pane->masterFd(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (pane->hasQueuedInput() || terminal.replies.replyLength > 0 || terminal.replies.longReply.length > 0) {
      fds[0].events |= POLLOUT;
    }
    const nfds_t count = inputOpen ? 2 : 1;
    if (::poll(fds, count, timeoutMs) < 0 && errno != EINTR) break;

    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const PtyReadResult result = readFromPty(terminal, *pane, context, limits);
      (void)writeTerminalReplies(terminal, *pane);
      if (result.ended()) break;
    } else if (!pane->isChildRunning()) {
      // Someone else keeps the terminal open; the program itself is done.
      const PtyReadResult result = readFromPty(terminal, *pane, context, limits);
      (void)result;
      break;
    }
    if ((fds[0].revents & POLLOUT) != 0) {
      (void)pane->flushPendingInput();
      (void)writeTerminalReplies(terminal, *pane);
    }
    if (inputOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t got = ::read(STDIN_FILENO, input, sizeof input);
      if (got > 0) {
        if (pane->writeInput(input, static_cast<size_t>(got)) != kInputDone) inputOpen = false;
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        inputOpen = false;
      }
    }
  }

  // The terminal has hung up; the child's status follows at once or soon.
  for (int waited = 0; pane->isChildRunning() && waited < 10000; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (options.roundTrip) {
    uint64_t lines = 0;
    uint64_t bytes = 0;
    if (const char* failed = roundTripScrollback(terminal, terminal, lines, bytes)) {
      std::fprintf(stderr, "pane-run: checkpoint round trip failed: %s\n", failed);
      return kRoundTripFailedStatus;
    }
    std::fprintf(stderr, "pane-run: checkpoint %llu lines in %llu bytes\n", static_cast<unsigned long long>(lines),
                 static_cast<unsigned long long>(bytes));
  }
  if (!options.snapshotOut.empty()) {
    if (const int failed = writeSnapshot(terminal, options.snapshotOut)) return failed;
  }
  if (!options.stateRecordOut.empty()) {
    if (const int failed = writeStateRecord(terminal, options.stateRecordOut)) return failed;
  }
  std::unique_ptr<Terminal> restored;
  if (options.snapshotRoundTrip) {
    restored = roundTripSnapshot(terminal, options);
    if (!restored) return kSnapshotFailedStatus;
  }
  printScreen(restored ? *restored : terminal, options.scrollback, options.cells);
  // The cursor once, before the images and the blocks.
  if (options.images || options.blocks) printCursor(restored ? *restored : terminal);
  if (options.images) printImages(restored ? *restored : terminal);
  if (options.blocks) printBlocks(restored ? *restored : terminal);
  std::fflush(stdout);
  const ExitStatus status = pane->exitStatus();
  if (!status.known) return 1;
  if (status.bySignal) return 128 + status.code;
  if (status.code == kSpawnExecFailedStatus && !programExists(options.command[0])) {
    std::fprintf(stderr, "pane-run: %s: cannot be executed (not found, or not executable)\n",
                 escapeLogText(options.command[0]).c_str());
  }
  return status.code;
}

}  // namespace
}  // namespace talvenrik

int main(int argc, char** argv) {
  talvenrik::Options options;
  if (!talvenrik::parseOptions(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: pane-run [--cols N] [--rows N] [--scrollback] [--cells] [--blocks] [--images] [--checkpoint-roundtrip] "
                 "[--snapshot-out FILE] [--snapshot-roundtrip] [--state-record-out FILE] [--state-record-in FILE] "
                 "[--resize COLSxROWS@MS]... -- PROGRAM ARGS...\n");
    return talvenrik::kUsageStatus;
  }
  return talvenrik::run(options);
}
