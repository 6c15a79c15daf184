#pragma once

// What the host-table blobs of a handover share: the frame every blob has (a
// u16 version 1, a four-letter tag, the body, the XXH3-128 digest of all bytes
// before it), the one result their readers give, the two-pass writing of a
// blob, and the small records more than one blob carries: the capability key
// and a cursor block of a client's saved pane state.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/byte_codec.h"
#include "handover/records/handover_writer.h"
#include "handover/records/state_writer.h"
#include "rpc/capability_policy.h"
#include "terminal/codec/terminal_snapshot.h"

namespace talvenrik {

// What an offer left out of a blob's tables so that the successor's reader
// takes the rest, one line each for the log (client texts escaped), and the
// allowance still passed when even that was not enough, in words that say
// what ends it.
struct BlobShedding {
  std::vector<std::string> notes;
  std::string stillOver;
};

using BlobTag = std::array<char, 4>;

// A blob reader's result: kDone set for an accepted blob, else the status in
// the low byte (0 newer version, 1 malformed, 2 over a cap or budget, 3 digest
// mismatch, 4 out of memory).
struct BlobReadResult {
  static constexpr uint16_t kDone = 0x100;
  uint16_t value = 0;

  [[nodiscard]] bool ok() const { return (value & kDone) != 0; }
  [[nodiscard]] uint8_t status() const { return static_cast<uint8_t>(value & 0xFF); }
};

// The version and tag at the front of a blob: none when they pass; else the
// status (0 for a version above 1, 1 for version 0, a short blob or a wrong
// tag). A newer version wins over a wrong tag.
[[nodiscard]] std::optional<uint8_t> readBlobHead(ByteReader& reader, const BlobTag& tag);

// The end of a blob read: the two digest words. The result follows one
// precedence whatever was found first: over a limit (2), then malformed
// (the reader failed, or bytes follow the digest: 1), then a digest that
// differs from the XXH3-128 of the bytes before it (3).
[[nodiscard]] BlobReadResult finishBlobRead(ByteReader& reader, std::span<const uint8_t> blob, bool overLimit);

// The front of a blob: version 1 and the tag.
void writeBlobHead(HandoverWriter& writer, const BlobTag& tag);

// A blob written and closed by its digest, or the code that stopped it.
struct HandoverBlobBytes {
  std::unique_ptr<uint8_t[]> data;
  uint64_t size = 0;
  uint8_t code = 0;
  bool ok = false;

  [[nodiscard]] std::span<const uint8_t> bytes() const { return {data.get(), size}; }
};

// Writes a blob twice with `writeBody(HandoverWriter&) -> bool`: a sizing pass
// under `cap` that counts the 16 digest bytes (a false body gives 1, a failed
// writer 2), then `check()` (false gives 1), one exact allocation (4 when it
// is refused), the writing pass and the digest.
template <typename Body, typename Check>
[[nodiscard]] HandoverBlobBytes writeHandoverBlob(uint64_t cap, Body&& writeBody, Check&& check);

// The digest of the `length` bytes written so far, appended low word first.
void appendBlobDigest(HandoverWriter& writer);

template <typename Body, typename Check>
HandoverBlobBytes writeHandoverBlob(uint64_t cap, Body&& writeBody, Check&& check) {
  HandoverBlobBytes result;
  HandoverWriter sizing{.limit = cap};
  if (!writeBody(sizing)) {
    result.code = kStateRecordMalformed;
    return result;
  }
  sizing.writeU64(0);
  sizing.writeU64(0);
  if (sizing.failed) {
    result.code = kStateRecordTooLarge;
    return result;
  }
  if (!check()) {
    result.code = kStateRecordMalformed;
    return result;
  }
  result.data = allocateStateRecord(sizing.length);
  if (result.data == nullptr) {
    result.code = kStateRecordOutOfMemory;
    return result;
  }
  HandoverWriter writer{.limit = sizing.length, .buffer = result.data.get(), .bufferSize = sizing.length};
  const bool written = writeBody(writer);
  appendBlobDigest(writer);
  if (!written || writer.failed || writer.length != sizing.length) {
    // The two passes differed: never a blob to send.
    result.data.reset();
    result.code = kStateRecordMalformed;
    return result;
  }
  result.size = sizing.length;
  result.ok = true;
  return result;
}

// ---- The capability key: u16 capability, u8 level, u32-length principal ----


// Whether a key may travel: capability at most 40, level at most 2 and a
// principal of at least one byte.
[[nodiscard]] bool isCarriedCapabilityKey(const CapabilityKey& key);

void writeCapabilityKey(HandoverWriter& writer, const CapabilityKey& key);
// Reads one key, its principal charged to `budget` (over it: the budget's
// over-limit flag). A key that may not travel clears `ok`. Stores into `out`
// when one is given.
void readCapabilityKey(ByteReader& reader, ReadBudget& budget, CapabilityKey* out);

// ---- The cursor block of a saved pane state (a SnapshotSummary) ----

// What the cursor blocks of one access blob may hold in all, and whether a
// count went over it.
inline constexpr uint64_t kCursorBlockU64Values = 65536;
inline constexpr uint64_t kCursorBlockU32Values = 4096;

struct CursorBlockBudget {
  uint64_t u64ValuesLeft = kCursorBlockU64Values;
  uint64_t u32ValuesLeft = kCursorBlockU32Values;
  bool overLimit = false;
};

// u32 style generation, u64 style, link and cluster counts, the alternate
// flag byte, u32 columns, the two row hash lists (u32 count, u64 each), the
// seven section hashes and the block id list (u32 count, u32 each). A list
// of 2^32 or more elements fails the writer.
void writeEffectCursorState(HandoverWriter& writer, const SnapshotSummary& summary);
// Reads one block: the flag 0 or 1, the columns not negative as an i32, the
// lists within the budget and the bytes left, the block ids non-zero and
// rising. A refused block clears `ok`. Stores into `out` when one is given.
void readEffectCursorState(ByteReader& reader, SnapshotSummary* out, CursorBlockBudget& budget);

}  // namespace talvenrik
