/*
 * Builds terminals of a chosen size, feeds them bytes and turns lines of their scrollback into
 * encoded region blocks, which can then be packed into one SCH1 blob. The usual path is
 * makeTerminal, feed, heldLines for the range of absolute numbers, lineBlock or liveBlock for the
 * bytes, then blobOf over records that hold them. blobOf and replicaFor take the same header, so a
 * blob and a replica can share one identity. A failed encode comes back as an empty vector, not as
 * a test failure, so a caller has to check for it.
 */
#pragma once

// Terminals driven by program output, and SCH1 blobs built from their lines.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/codec/screen_checkpoint.h"
#include "terminal/parser/terminal.h"
#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik::codec_test {

// A session-like terminal: sized text and sized strings on.
inline std::unique_ptr<Terminal> makeTerminal(int32_t columns, int32_t rows, int32_t scrollbackLines = 1000) {
  auto t = std::make_unique<Terminal>();
  t->scrollbackLimit = scrollbackLines;
  // resize takes rows first, the reverse of this helper's own parameter order.
  t->resize(rows, columns, false);
  t->sizedTextEnabled = 1;
  t->sizedStringsEnabled = 1;
  return t;
}

inline void feed(Terminal& t, std::string_view bytes) { (void)testing_support::feed(t, bytes); }

// Every ended logical line of the scrollback: [first, end) absolute numbers.
struct HeldRange {
  uint64_t first = 0;
  uint64_t end = 0;
};
inline HeldRange heldLines(const Terminal& t) {
  if (!t.scrollback || t.scrollback->lineCount == 0) return {};
  // When the head row continues a line whose start is gone, its number is skipped: first 5 with
  // headContinues set gives 6.
  return {t.scrollback->firstAbsoluteLine + (t.scrollback->headContinues ? 1 : 0), t.scrollback->nextAbsoluteLine};
}

// The block of one scrollback line: a one-line upward region.
inline std::vector<uint8_t> lineBlock(Terminal& t, uint64_t absolute) {
  RegionEncodeCache cache;
  std::vector<uint8_t> out;
  if (ScreenCheckpoint::encodeRegion(cache, t, absolute, absolute + 1, kRegionUpwards, 0x400000, out) != 1) {
    return {};
  }
  return out;
}

// The block of the unfinished last line (flags bit 1).
inline std::vector<uint8_t> liveBlock(Terminal& t) {
  RegionEncodeCache cache;
  cache.trailingLine = 1;
  std::vector<uint8_t> out;
  if (!ScreenCheckpoint::encodeRegionUpdate(cache, t, 0x400000, out)) return {};
  return out;
}

struct BlobRecord {
  uint8_t kind = 0;
  uint64_t key = 0;
  std::vector<uint8_t> block;
};

struct BlobHeader {
  uint64_t identity[4] = {11, 12, 13, 14};
  uint32_t generation = 1;
  uint64_t firstLine = 0;
  uint64_t liveLine = 0;
  uint64_t extraLine = 0;
};

// A recordCount of zero or more is written as given, so a blob can announce more or fewer records
// than it holds; -1 writes the true number. The fixed part is 4 + 32 + 4 + 24 + 4 = 68 bytes, and
// the first record starts right after it.
inline std::vector<uint8_t> blobOf(const BlobHeader& header, const std::vector<BlobRecord>& records,
                                   int64_t recordCount = -1) {
  std::vector<uint8_t> out = {'S', 'C', 'H', '1'};
  ByteWriter writer{out};
  for (const uint64_t word : header.identity) writer.putU64(word);
  writer.putU32(header.generation);
  writer.putU64(header.firstLine);
  writer.putU64(header.liveLine);
  writer.putU64(header.extraLine);
  writer.putU32(static_cast<uint32_t>(recordCount >= 0 ? recordCount : static_cast<int64_t>(records.size())));
  for (const BlobRecord& record : records) {
    writer.putU8(record.kind);
    writer.putU64(record.key);
    writer.putVarint(record.block.size());
    writer.putRaw(record.block);
  }
  return out;
}

inline ScreenReplica replicaFor(const BlobHeader& header, uint64_t maxRecords = 16) {
  ScreenReplica replica;
  for (int i = 0; i < 4; ++i) replica.identity[i] = header.identity[i];
  // The generation is 1 whatever the header says, so a header with another generation makes a blob
  // that differs from this replica.
  replica.generation = 1;
  replica.maxRecords = maxRecords;
  replica.maxBytes = 1 << 30;
  return replica;
}

inline std::string hexOf(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (const uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace talvenrik::codec_test
