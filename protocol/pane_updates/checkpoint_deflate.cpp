/*
 * Compresses a buffer into a zlib stream with one fixed-code deflate block. Each position is
 * hashed by its next three bytes, and the chain of earlier positions with that hash is searched
 * for the longest match; the result goes out as a match or a literal through the bit writer. The
 * tables belong to the thread and are reused between calls, with a generation stamp telling
 * current heads from old ones. An Adler-32 sum of the input closes the stream.
 */
#include "protocol/pane_updates/checkpoint_deflate.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace talvenrik {

namespace {

constexpr uint32_t kHashMask = 0x7fff;
constexpr uint32_t kWindow = 32768;
constexpr uint32_t kMaxChain = 256;
constexpr uint32_t kMaxMatch = 258;
constexpr uint32_t kMinMatch = 3;
constexpr uint32_t kNone = 0xffffffffu;

struct Code {
  uint16_t base;
  uint8_t extra;
};

// Length codes 257..285 and distance codes 0..29 of RFC 1951.
constexpr std::array<Code, 29> kLengths{{{3, 0},   {4, 0},   {5, 0},   {6, 0},   {7, 0},   {8, 0},   {9, 0},   {10, 0},
                                         {11, 1},  {13, 1},  {15, 1},  {17, 1},  {19, 2},  {23, 2},  {27, 2},  {31, 2},
                                         {35, 3},  {43, 3},  {51, 3},  {59, 3},  {67, 4},  {83, 4},  {99, 4},  {115, 4},
                                         {131, 5}, {163, 5}, {195, 5}, {227, 5}, {258, 0}}};
constexpr std::array<Code, 30> kDistances{{{1, 0},      {2, 0},      {3, 0},     {4, 0},     {5, 1},     {7, 1},
                                           {9, 2},      {13, 2},     {17, 3},    {25, 3},    {33, 4},    {49, 4},
                                           {65, 5},     {97, 5},     {129, 6},   {193, 6},   {257, 7},   {385, 7},
                                           {513, 8},    {769, 8},    {1025, 9},  {1537, 9},  {2049, 10}, {3073, 10},
                                           {4097, 11},  {6145, 11},  {8193, 12}, {12289, 12}, {16385, 13}, {24577, 13}}};

class BitWriter {
 public:
  explicit BitWriter(std::vector<uint8_t>& out) : out_(out) {}
  // Packs values from the lowest bit up, so fewer than 8 bits remain between calls. The value must
  // fit in count bits, or it would spill into the next one.
  void put(uint32_t value, uint32_t count) {
    bits_ |= static_cast<uint64_t>(value) << used_;
    used_ += count;
    while (used_ >= 8) {
      out_.push_back(static_cast<uint8_t>(bits_));
      bits_ >>= 8;
      used_ -= 8;
    }
  }
  // Huffman codes go most significant bit first.
  void putCode(uint32_t code, uint32_t length) {
    // put sends the lowest bit first, so the code is turned round: 110 becomes 011.
    uint32_t reversed = 0;
    for (uint32_t i = 0; i < length; ++i) reversed |= ((code >> i) & 1) << (length - 1 - i);
    put(reversed, length);
  }
  void flush() {
    if (used_ > 0) out_.push_back(static_cast<uint8_t>(bits_));
    bits_ = 0;
    used_ = 0;
  }

 private:
  std::vector<uint8_t>& out_;
  uint64_t bits_ = 0;
  uint32_t used_ = 0;
};

void putLiteral(BitWriter& w, uint32_t symbol) {
  if (symbol < 144) {
    w.putCode(0x30 + symbol, 8);
  } else if (symbol < 256) {
    w.putCode(0x190 + symbol - 144, 9);
  } else if (symbol < 280) {
    w.putCode(symbol - 256, 7);
  } else {
    w.putCode(0xc0 + symbol - 280, 8);
  }
}

// Picks the last table entry whose base does not exceed the value and sends the rest as extra
// bits. Length 20 gives symbol 269 with 1 in two bits; distance 100 gives code 13 with 3 in five
// bits.
void putMatch(BitWriter& w, uint32_t length, uint32_t distance) {
  uint32_t l = 0;
  while (l + 1 < kLengths.size() && kLengths[l + 1].base <= length) ++l;
  putLiteral(w, 257 + l);
  w.put(length - kLengths[l].base, kLengths[l].extra);
  uint32_t d = 0;
  while (d + 1 < kDistances.size() && kDistances[d + 1].base <= distance) ++d;
  w.putCode(d, 5);
  w.put(distance - kDistances[d].base, kDistances[d].extra);
}

uint32_t adler32(std::span<const uint8_t> bytes) {
  uint32_t a = 1;
  uint32_t b = 0;
  size_t at = 0;
  while (at < bytes.size()) {
    // 5552 bytes is the longest run for which b cannot overflow 32 bits before the modulo.
    const size_t run = std::min<size_t>(5552, bytes.size() - at);
    for (size_t i = 0; i < run; ++i) {
      a += bytes[at + i];
      b += a;
    }
    a %= 65521;
    b %= 65521;
    at += run;
  }
  return (b << 16) | a;
}

}  // namespace

CheckpointDeflater::CheckpointDeflater()
    : heads(new uint32_t[kTableSize]), chainLinks(new uint32_t[kTableSize]), headStamps(new uint32_t[kTableSize]()) {
  std::fill_n(heads.get(), kTableSize, kNone);
  std::fill_n(chainLinks.get(), kTableSize, kNone);
}

CheckpointDeflater& CheckpointDeflater::forThread() {
  // Released when the thread ends.
  thread_local std::unique_ptr<CheckpointDeflater> deflater;
  // After release the object still exists without tables, so missing heads also call for a new
  // one.
  if (!deflater || !deflater->heads) deflater = std::make_unique<CheckpointDeflater>();
  return *deflater;
}

void CheckpointDeflater::release() {
  heads.reset();
  chainLinks.reset();
  headStamps.reset();
}

std::vector<uint8_t> deflateCheckpoint(std::span<const uint8_t> in) {
  std::vector<uint8_t> out;
  out.reserve(in.size() / 2 + 64);
  out.push_back(0x78);
  out.push_back(0x01);
  BitWriter w{out};
  w.put(1, 1);  // final block
  w.put(1, 2);  // fixed codes
  CheckpointDeflater& d = CheckpointDeflater::forThread();
  // A new generation makes all old heads invalid at once. When the counter wraps to 0 the stamps
  // are cleared, as old ones could match again.
  if (++d.generation == 0) {
    std::fill_n(d.headStamps.get(), CheckpointDeflater::kTableSize, 0u);
    d.generation = 1;
  }
  const size_t n = in.size();
  const auto hashAt = [&](size_t p) {
    return ((static_cast<uint32_t>(in[p]) << 10) ^ (static_cast<uint32_t>(in[p + 1]) << 5) ^ in[p + 2]) & kHashMask;
  };
  const auto enter = [&](size_t p) {
    // The last two positions have no three bytes to hash.
    if (n - p < kMinMatch) return;
    const uint32_t h = hashAt(p);
    const uint32_t head = d.headStamps[h] == d.generation ? d.heads[h] : kNone;
    // Links sit in a ring of 32768 slots, the same as the window, so a candidate within the window
    // still has its own link.
    d.chainLinks[p & kHashMask] = head;
    d.heads[h] = static_cast<uint32_t>(p);
    d.headStamps[h] = d.generation;
  };
  size_t p = 0;
  while (p < n) {
    uint32_t bestLength = 0;
    uint32_t bestDistance = 0;
    if (n - p >= kMinMatch) {
      const uint32_t h = hashAt(p);
      uint32_t candidate = d.headStamps[h] == d.generation ? d.heads[h] : kNone;
      const uint32_t limit = static_cast<uint32_t>(std::min<size_t>(kMaxMatch, n - p));
      for (uint32_t tries = 0; candidate != kNone && tries < kMaxChain; ++tries) {
        // Chains run from newest to oldest, so the first candidate outside the window ends the
        // search.
        if (candidate >= p || p - candidate > kWindow) break;
        uint32_t length = 0;
        while (length < limit && in[candidate + length] == in[p + length]) ++length;
        if (length > bestLength) {
          bestLength = length;
          bestDistance = static_cast<uint32_t>(p - candidate);
          if (length == limit) break;
        }
        const uint32_t next = d.chainLinks[candidate & kHashMask];
        if (next == kNone || next >= candidate) break;
        candidate = next;
      }
    }
    if (bestLength >= kMinMatch) {
      putMatch(w, bestLength, bestDistance);
      // Positions inside the match are entered too, so later matches can start there.
      for (uint32_t i = 0; i < bestLength; ++i) enter(p + i);
      p += bestLength;
    } else {
      putLiteral(w, in[p]);
      enter(p);
      ++p;
    }
  }
  // Symbol 256 ends the block; flush then pads to a whole byte so the checksum starts on a byte
  // boundary, highest byte first.
  putLiteral(w, 256);
  w.flush();
  const uint32_t sum = adler32(in);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(sum >> shift));
  return out;
}

}  // namespace talvenrik
