// Fuzz target for the readers of the host-table blobs a handover carries
// (HBTA, HBTC, HBTG): hostile bytes must be refused or read without touching
// memory outside the input, the checking and the filling read must agree,
// and a blob that is accepted must be written again to the same bytes.
//
// Input layout: one mode byte, then the blob. Bits 0-1 choose the reader
// (0 HBTA, 1 HBTC, 2 HBTG, 3 HBTA); bit 2 first rewrites the blob's digest,
// so that changed bytes reach the field checks instead of the digest.

#include <xxhash.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "handover/host_tables/attachment_blob.h"
#include "handover/host_tables/consent_blob.h"
#include "handover/host_tables/general_blob.h"

namespace {

using namespace talvenrik;
using Bytes = std::vector<uint8_t>;

constexpr size_t kMaxInput = 1 << 22;

void rewriteBlobDigest(Bytes& blob) {
  if (blob.size() < 16) return;
  const XXH128_hash_t digest = XXH3_128bits(blob.data(), blob.size() - 16);
  for (int i = 0; i < 8; ++i) {
    blob[blob.size() - 16 + i] = static_cast<uint8_t>(digest.low64 >> (8 * i));
    blob[blob.size() - 8 + i] = static_cast<uint8_t>(digest.high64 >> (8 * i));
  }
}

template <typename Write>
Bytes writtenAgain(uint64_t cap, Write write) {
  const HandoverBlobBytes blob = writeHandoverBlob(
      cap,
      [&](HandoverWriter& w) {
        if constexpr (std::is_same_v<decltype(write(w)), bool>) {
          return write(w);
        } else {
          write(w);
          return true;
        }
      },
      [] { return true; });
  if (!blob.ok) __builtin_trap();
  return Bytes(blob.data.get(), blob.data.get() + blob.size);
}

void expectSame(const Bytes& again, std::span<const uint8_t> blob) {
  if (again.size() != blob.size() || !std::equal(again.begin(), again.end(), blob.begin())) __builtin_trap();
}

void readHbta(std::span<const uint8_t> blob) {
  const BlobReadResult checked = decodeHbta(blob, nullptr);
  AttachmentTableCopy copy;
  const BlobReadResult filled = decodeHbta(blob, &copy);
  if (checked.value != filled.value) __builtin_trap();
  if (!filled.ok()) return;
  (void)checkTokenEntries(copy);
  expectSame(writtenAgain(kHbtaCap, [&](HandoverWriter& w) { return encodeHbta(w, copy); }), blob);
}

void readHbtc(std::span<const uint8_t> blob) {
  const BlobReadResult checked = decodeHbtc(blob, nullptr);
  ConsentTables tables;
  const BlobReadResult filled = decodeHbtc(blob, &tables);
  if (checked.value != filled.value) __builtin_trap();
  if (!filled.ok()) return;
  (void)checkHbtcTables(tables);
  expectSame(writtenAgain(kHbtcCap, [&](HandoverWriter& w) { encodeHbtc(w, tables); }), blob);
}

void readHbtg(std::span<const uint8_t> blob) {
  const HbtgReadResult checked = decodeHbtg(blob, nullptr);
  GeneralTables tables;
  const HbtgReadResult filled = decodeHbtg(blob, &tables);
  if (checked.result.value != filled.result.value) __builtin_trap();
  if (!filled.result.ok()) return;
  if (!isWellFormedEventRing(tables.journal, tables.journal.slots.size()) || !isWellFormedIdTable(tables.inbox)) {
    __builtin_trap();
  }
  const Bytes settings(filled.settingsRecord.begin(), filled.settingsRecord.end());
  expectSame(writtenAgain(kHbtgCap, [&](HandoverWriter& w) { encodeHbtg(w, tables, settings); }), blob);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  const uint8_t mode = data[0];
  Bytes blob(data + 1, data + size);
  if ((mode & 4) != 0) rewriteBlobDigest(blob);
  switch (mode & 3) {
    case 1:
      readHbtc(blob);
      break;
    case 2:
      readHbtg(blob);
      break;
    default:
      readHbta(blob);
      break;
  }
  return 0;
}
