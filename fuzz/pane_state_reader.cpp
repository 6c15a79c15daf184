// Fuzz target for the terminal state record reader: hostile bytes must be
// refused with a status or rebuilt into a terminal without touching memory
// outside the input, and a rebuilt terminal must record again into a record
// that rebuilds to itself.
//
// Input layout: one byte choosing the mode (its value modulo 2), then the
// record. Mode 0 reads the record as it is; mode 1 first rewrites the digest
// of every framed section it can cut and then the record's own, so that
// mutations get past the digests to the field checks.

#include <xxhash.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "core/byte_budget.h"
#include "core/byte_codec.h"
#include "handover/terminal/terminal_record.h"
#include "terminal/parser/terminal.h"

namespace {

using namespace talvenrik;
using Bytes = std::vector<uint8_t>;

constexpr size_t kMaxInput = 1 << 22;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

void putDigest(uint8_t* record, size_t size) {
  if (size < 18) return;
  const XXH128_hash_t digest = XXH3_128bits(record, size - 16);
  for (int i = 0; i < 8; ++i) {
    record[size - 16 + i] = static_cast<uint8_t>(digest.low64 >> (8 * i));
    record[size - 8 + i] = static_cast<uint8_t>(digest.high64 >> (8 * i));
  }
}

void rewriteDigests(Bytes& record) {
  size_t at = 6;
  for (int32_t i = 0; i < kTerminalSections && at + 4 <= record.size(); ++i) {
    uint32_t length = 0;
    std::memcpy(&length, record.data() + at, 4);
    at += 4;
    if (length > record.size() - at) break;
    if (i > 0) putDigest(record.data() + at, length);
    at += length;
  }
  putDigest(record.data(), record.size());
}

// Sections 1 to 9 and the digest that closes the snapshot of section 0.
struct RecordParts {
  Bytes sections;
  Bytes snapshotDigest;
};

RecordParts partsOf(const StateRecordBytes& record) {
  RecordParts parts;
  ByteReader reader({record.data.get(), record.size});
  (void)reader.readU16();
  (void)reader.readU32();
  for (int32_t i = 0; i < kTerminalSections; ++i) {
    const std::span<const uint8_t> section = reader.readLengthPrefixed(UINT32_MAX);
    require(reader.ok);
    if (i == 0) {
      require(section.size() >= 16);
      parts.snapshotDigest.assign(section.end() - 16, section.end());
    } else {
      parts.sections.insert(parts.sections.end(), section.begin(), section.end());
    }
  }
  return parts;
}

void readAndRebuild(const Bytes& record) {
  auto budget = std::make_shared<ByteBudget>(ByteBudget{uint64_t{512} << 20, 0});
  DecodedPaneState decoded = decodePaneState(record, kHandoverLimits, budget);
  if (!decoded.ok) {
    require(decoded.status <= 5 && decoded.terminal == nullptr);
    require(budget->used == 0);
    return;
  }
  // An accepted record: the terminal records again, and that record
  // rebuilds into a terminal that records to the same sections.
  const StateRecordBytes again = recordTerminalState(*decoded.terminal, kHandoverLimits);
  require(again.ok);
  DecodedPaneState second = decodePaneState(again.bytes(), kHandoverLimits, nullptr);
  require(second.ok);
  const StateRecordBytes third = recordTerminalState(*second.terminal, kHandoverLimits);
  require(third.ok);
  const RecordParts a = partsOf(again);
  const RecordParts b = partsOf(third);
  require(a.sections == b.sections && a.snapshotDigest == b.snapshotDigest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  Bytes record(data + 1, data + size);
  if (data[0] % 2 == 1) rewriteDigests(record);
  readAndRebuild(record);
  return 0;
}
