// Fuzz target for the terminal snapshot reader and its apply: hostile bytes
// must be refused with a code or restored without touching memory outside
// the input, and a terminal a snapshot was applied to must capture and
// decode again.
//
// Input layout: one byte choosing the mode (its value modulo 2), then the
// stream. Mode 0 reads the stream as it is; mode 1 first rewrites its last
// 16 bytes with the digest its rows and sections call for, so that mutations
// get past the digest to the apply.

#include <xxhash.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/byte_codec.h"
#include "terminal/codec/snapshot_reader.h"
#include "terminal/codec/snapshot_restore.h"
#include "terminal/codec/state_digests.h"
#include "terminal/codec/terminal_snapshot.h"
#include "terminal/parser/parser.h"
#include "terminal/parser/terminal.h"

namespace {

using namespace talvenrik;
using Bytes = std::vector<uint8_t>;

constexpr size_t kMaxInput = 1 << 20;
constexpr uint64_t kCellAreaLimit = 67108864;
constexpr uint64_t kBudget = uint64_t{256} << 20;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

// The digest a stream's rows and sections call for, or none when the
// stream cannot be walked that far.
bool rewriteDigest(Bytes& stream) {
  ByteReader r(stream);
  (void)r.readU64();
  (void)r.readU32();
  const uint16_t rows = r.readU16();
  const uint16_t columns = r.readU16();
  const uint8_t alternate = r.readU8();
  if (!r.ok || rows < 1 || rows > kSnapshotMaxSide) return false;
  uint64_t sections[kStateParts] = {};
  for (const int32_t type : kSnapshotSectionOrder) {
    const uint64_t n = r.readVarint();
    if (!r.ok || n > r.remaining()) return false;
    const std::span<const uint8_t> bytes = r.readSpan(n);
    sections[type] = XXH3_64bits(bytes.data(), bytes.size());
  }
  const uint64_t styles = r.readVarint();
  if (!r.ok || styles > r.remaining() / kCellStyleSize) return false;
  (void)r.readSpan(styles * kCellStyleSize);
  for (uint64_t n = r.readVarint(); r.ok && n > 0 && n <= kSnapshotLinkLimit; --n) {
    (void)r.readU16();
    (void)r.readSpan(r.readVarint());
    (void)r.readSpan(r.readVarint());
  }
  for (uint64_t n = r.readVarint(); r.ok && n > 0 && n <= kSnapshotClusterLimit; --n) {
    for (uint64_t k = r.readVarint(); r.ok && k > 0 && k <= kSnapshotClusterCodePoints; --k) (void)r.readVarint();
  }
  for (uint64_t n = r.readVarint(); r.ok && n > 0 && n <= kSnapshotStringLimit; --n) {
    (void)r.readVarint();
    for (uint64_t k = r.readVarint(); r.ok && k > 0 && k <= kSnapshotStringCodePoints; --k) (void)r.readVarint();
  }
  for (uint64_t n = r.readVarint(); r.ok && n > 0 && n <= kSnapshotBlockContentLimit; --n) {
    (void)r.readVarint();
    BlockContent content;
    (void)BlockContent::read(r, content);
  }
  std::vector<uint64_t> hashes[2];
  for (auto& screen : hashes) {
    for (uint16_t row = 0; r.ok && row < rows; ++row) {
      const uint64_t n = r.readVarint();
      if (!r.ok || n > r.remaining()) return false;
      const std::span<const uint8_t> bytes = r.readSpan(n);
      screen.push_back(XXH3_64bits(bytes.data(), bytes.size()));
    }
  }
  if (!r.ok || r.remaining() < 16) return false;
  const U128 digest = snapshotSummaryDigest(alternate, rows, columns, hashes[0], sections, hashes[1]);
  Bytes tail;
  ByteWriter writer{tail};
  writer.putU128(digest);
  std::copy(tail.begin(), tail.end(), stream.end() - 16);
  return true;
}

std::unique_ptr<Terminal> freshTerminal() {
  auto t = std::make_unique<Terminal>();
  t->resize(24, 80, false);
  t->sizedTextEnabled = 1;
  t->sizedStringsEnabled = 1;
  return t;
}

void readAndApply(const Bytes& stream) {
  std::unique_ptr<Terminal> live = freshTerminal();
  DecodeResult decoded = decodeTerminalSnapshot(stream.data(), stream.size(), *live, kCellAreaLimit, kBudget, 0);
  if (!decoded.ok) {
    require(decoded.code == kSnapshotMalformed || decoded.code == kSnapshotDigestMismatch ||
            decoded.code == kSnapshotRefused);
    return;
  }
  SnapshotBaseline baseline;
  const uint8_t applied = applyTerminalSnapshot(*live, decoded.restore, baseline);
  decoded.restore.release();
  if (applied != 0) return;
  // What a snapshot restored is a terminal like any other.
  static constexpr uint8_t kOutput[] = "x\r\n\x1b[2J\xe4\xb8\xad";
  (void)Parser::feed(*live, kOutput, static_cast<int32_t>(sizeof kOutput - 1));
  TerminalSnapshot snapshot;
  require(snapshot.capture(*live));
  Bytes again;
  SnapshotSummary summary;
  require(snapshot.encodeFor(*live, 1, again, summary));
  std::unique_ptr<Terminal> other = freshTerminal();
  SnapshotBaseline otherBaseline;
  require(restoreTerminalFromSnapshot(*other, again.data(), again.size(), otherBaseline, kCellAreaLimit, kBudget) ==
          0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  Bytes stream(data + 1, data + size);
  if (data[0] % 2 == 1 && !rewriteDigest(stream)) return 0;
  readAndApply(stream);
  return 0;
}
