// Fuzz target for the readers of terminal state bytes: hostile bytes must be
// refused or read without touching memory outside the input, and whatever a
// reader accepts must encode back to what it claims.
//
// Input layout: one byte choosing the reader (its value modulo the number of
// modes), then the reader's input. Each mode is one row of the table below,
// so readers join by adding a row.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/byte_codec.h"
#include "terminal/codec/screen_checkpoint.h"
#include "terminal/screen/cell_style.h"

namespace {

using namespace talvenrik;

// An accepted line re-encodes to its stored digest.
void checkLines(const std::vector<CheckpointLine>& lines) {
  for (const CheckpointLine& line : lines) {
    CheckpointTables tables(DecodedLineTables{line.links, line.clusterCodePoints, line.clusterNumbers});
    const LineDigest digest = ScreenCheckpoint::recordLineDigest(line.cells.data(), line.cells.size(),
                                                                 line.rowAttributes, tables);
    if (!digest.ok || digest.digest != line.digest) __builtin_trap();
  }
}

void readBlob(const uint8_t* data, size_t size) {
  ScreenReplica replica;
  // The identity words the fuzzer must reproduce: all zero.
  replica.maxRecords = 64;
  replica.maxBytes = 1 << 24;
  if (!ScreenCheckpoint::read(replica, data, size, 1 << 20, 1 << 24)) return;
  if (replica.hasLive) checkLines({replica.live});
  for (const auto& [key, line] : replica.history) checkLines({line});
}

void readBlock(const uint8_t* data, size_t size) {
  std::vector<CheckpointLine> lines;
  if (ScreenCheckpoint::decodeCells(data, size, 1000, true, {64, 0x4000, 1 << 20}, lines)) checkLines(lines);
}

void readRegion(const uint8_t* data, size_t size) {
  std::vector<CheckpointLine> lines;
  if (ScreenCheckpoint::decodeCells(data, size, 0, false, {65535, 0x4000, 65535}, lines)) checkLines(lines);
}

void readStyle(const uint8_t* data, size_t size) {
  ByteReader reader(std::span<const uint8_t>(data, size));
  CellStyle style;
  CellStyle::decode(style, reader);
  if (!reader.ok) return;
  std::vector<uint8_t> again;
  ByteWriter writer{again};
  CellStyle::encode(writer, style);
  if (std::memcmp(again.data(), data, kCellStyleSize) != 0) __builtin_trap();
}

void readIdentities(const uint8_t* data, size_t size) {
  ByteReader reader(std::span<const uint8_t>(data, size));
  std::vector<U128> identities;
  if (reader.readIdentityList(identities) && identities.size() > 64) __builtin_trap();
}

struct ReaderMode {
  const char* name;
  void (*read)(const uint8_t* data, size_t size);
};

constexpr ReaderMode kModes[] = {
    {"checkpoint blob", readBlob},
    {"checkpoint block", readBlock},
    {"region", readRegion},
    {"cell style", readStyle},
    {"identity list", readIdentities},
};

constexpr size_t kMaxInput = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  const ReaderMode& mode = kModes[data[0] % (sizeof kModes / sizeof kModes[0])];
  // The reader gets its own copy, exactly as long as its input, so that a
  // read past the end is a read past an allocation.
  std::vector<uint8_t> input(data + 1, data + size);
  mode.read(input.data(), input.size());
  return 0;
}
