// Fuzz target for the successor's take of a session's pane blob: hostile
// bytes must be refused with a status, or taken, without touching memory
// outside the input, and a refused take leaves the pane process with its
// caller and writes nothing to the program.
//
// Input layout: one byte choosing the mode, then the blob. Mode 0 takes the
// bytes as they are. Mode 1 first closes every record the blob holds with
// its digest again (the pieces, the pane state record, its five sections and
// the terminal's framed sections, then the blob), so that mutations reach
// the field checks behind the digests.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <xxhash.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "daemon/daemon.h"
#include "daemon/handover/handover_panes.h"

namespace {

using namespace talvenrik;

constexpr size_t kMaxInput = 1 << 22;

uint32_t readLength(const std::vector<uint8_t>& bytes, size_t at) {
  uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

// Writes the digest of bytes [from, end - 16) into the last 16 of them.
void resealRange(std::vector<uint8_t>& bytes, size_t from, size_t end) {
  if (end < from + 18 || end > bytes.size()) return;
  const XXH128_hash_t digest = XXH3_128bits(bytes.data() + from, end - from - 16);
  std::memcpy(bytes.data() + end - 16, &digest.low64, 8);
  std::memcpy(bytes.data() + end - 8, &digest.high64, 8);
}

// Cuts `count` u32-prefixed blobs from `at` on; false when they overrun.
bool cutBlobs(const std::vector<uint8_t>& bytes, size_t at, size_t end, int count, size_t* offsets,
              uint32_t* lengths) {
  for (int i = 0; i < count; ++i) {
    if (at + 4 > end) return false;
    lengths[i] = readLength(bytes, at);
    offsets[i] = at + 4;
    if (lengths[i] > end - offsets[i]) return false;
    at = offsets[i] + lengths[i];
  }
  return true;
}

void resealPaneRecord(std::vector<uint8_t>& bytes, size_t from, size_t end) {
  size_t offsets[5];
  uint32_t lengths[5];
  if (end < from + 18 || !cutBlobs(bytes, from + 18, end, 5, offsets, lengths)) return;
  // The terminal state record's framed sections, then its own frame.
  size_t terminal[10];
  uint32_t terminalLengths[10];
  if (lengths[0] >= 6 &&
      cutBlobs(bytes, offsets[0] + 6, offsets[0] + lengths[0], 10, terminal, terminalLengths)) {
    for (int i = 1; i < 10; ++i) resealRange(bytes, terminal[i], terminal[i] + terminalLengths[i]);
  }
  for (int i = 0; i < 5; ++i) resealRange(bytes, offsets[i], offsets[i] + lengths[i]);
  resealRange(bytes, from, end);
}

void resealBlob(std::vector<uint8_t>& bytes) {
  if (bytes.size() < 38) return;
  uint32_t lengths[4];
  size_t at = 22;
  for (int i = 0; i < 4; ++i) lengths[i] = readLength(bytes, 6 + 4 * static_cast<size_t>(i));
  for (int i = 0; i < 4; ++i) {
    if (lengths[i] > bytes.size() - 16 - at) return;
    if (i == 0) {
      resealPaneRecord(bytes, at, at + lengths[i]);
    } else {
      resealRange(bytes, at, at + lengths[i]);
    }
    at += lengths[i];
  }
  resealRange(bytes, 0, bytes.size());
}

// The master of a pseudo-terminal that lives as long as the process; each
// take gets a duplicate of it.
int testMaster() {
  static const int master = [] {
    const int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      (void)::grantpt(fd);
      (void)::unlockpt(fd);
    }
    return fd;
  }();
  return master;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaxInput || testMaster() < 0) return 0;
  static Daemon* daemon = new Daemon();
  std::vector<uint8_t> blob(data + 1, data + size);
  if (data[0] % 2 == 1) resealBlob(blob);
  const int duplicate = ::fcntl(testMaster(), F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) return 0;
  auto process = std::make_unique<PaneProcess>(UniqueFd(duplicate));
  TakenSession taken = takeHandoverSessions(*daemon, blob, process);
  if (taken.session) {
    if (process) __builtin_trap();  // the session holds the process
  } else {
    if (taken.status > 5) __builtin_trap();
  }
  return 0;
}
