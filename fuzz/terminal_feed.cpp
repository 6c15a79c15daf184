// Fuzz target for the terminal feed: arbitrary program output, at an
// arbitrary screen size, cut into arbitrary chunks, must never crash, hang or
// touch memory it does not own.
//
// Input layout: two bytes of columns, one byte of rows, one chunking seed,
// then the output bytes themselves.

#include <cstddef>
#include <cstdint>

#include "terminal/parser/parser.h"
#include "terminal/parser/terminal.h"

namespace {

constexpr size_t kHeaderBytes = 4;
constexpr size_t kMaxInput = 64 * 1024;
constexpr int32_t kMaxColumns = 300;
constexpr int32_t kMaxRows = 100;

// The owner drains replies after each feed; an undrained buffer would make
// the parser stop early forever.
void drainReplies(talvenrik::Terminal& t) {
  t.replies.replyLength = 0;
  t.replies.longReply = talvenrik::ByteBuffer{};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeaderBytes) return 0;
  if (size > kMaxInput) size = kMaxInput;

  const int32_t columns = 1 + static_cast<int32_t>((data[0] | (data[1] << 8)) % kMaxColumns);
  const int32_t rows = 1 + static_cast<int32_t>(data[2] % kMaxRows);
  uint32_t seed = data[3] | 1u;
  data += kHeaderBytes;
  size -= kHeaderBytes;

  talvenrik::Terminal t;
  t.resize(rows, columns, false);

  size_t offset = 0;
  while (offset < size) {
    // A small xorshift picks chunk lengths from 1 to 256, the seed's low bit
    // choosing between byte-at-a-time runs and longer reads.
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    size_t chunk = (seed & 0x100) ? 1 + (seed & 0x3) : 1 + (seed & 0xff);
    if (chunk > size - offset) chunk = size - offset;

    size_t fed = 0;
    int stalls = 0;
    while (fed < chunk) {
      const int32_t taken = talvenrik::Parser::feed(t, data + offset + fed, static_cast<int32_t>(chunk - fed));
      drainReplies(t);
      if (taken <= 0) {
        // Draining frees the parser to go on; a second stall in a row is a hang.
        if (++stalls > 1) __builtin_trap();
        continue;
      }
      stalls = 0;
      fed += static_cast<size_t>(taken);
    }
    offset += chunk;
  }

  t.flushPendingScroll();
  t.flushPendingRowDamage();
  drainReplies(t);
  return 0;
}
