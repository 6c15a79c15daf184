// Fuzz target for the readers of a handover's host tables: hostile bytes must
// be refused or read without touching memory outside the input, and tables a
// reader accepts must encode back to exactly the bytes read.
//
// Input layout: one byte choosing the mode, then the blob. Mode 1 rewrites
// the blob's digest before reading, so that mutations reach the field checks
// instead of stopping at the digest; mode 0 reads the bytes as they are.

#include <xxhash.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "handover/host_tables/workspace_tables.h"
#include "handover/records/handover_writer.h"

namespace {

using namespace talvenrik;

constexpr uint8_t kReadAsIs = 0;
constexpr uint8_t kDigestRewritten = 1;

void sealDigest(std::vector<uint8_t>& bytes) {
  if (bytes.size() < 16) return;
  const XXH128_hash_t digest = XXH3_128bits(bytes.data(), bytes.size() - 16);
  for (int i = 0; i < 8; ++i) {
    bytes[bytes.size() - 16 + static_cast<std::size_t>(i)] = static_cast<uint8_t>(digest.low64 >> (8 * i));
    bytes[bytes.size() - 8 + static_cast<std::size_t>(i)] = static_cast<uint8_t>(digest.high64 >> (8 * i));
  }
}

void readWorkspaceBlob(const std::vector<uint8_t>& bytes) {
  const uint16_t checked = decodeHbtw(bytes, nullptr).value;
  WorkspaceTables tables;
  const uint16_t read = decodeHbtw(bytes, &tables).value;
  if (checked != read) __builtin_trap();
  if (read != 256) return;
  HandoverWriter sizing{.limit = kHbtwLimit};
  encodeHbtw(sizing, tables);
  if (sizing.failed || sizing.length + 16 != bytes.size()) __builtin_trap();
  std::vector<uint8_t> again(bytes.size());
  HandoverWriter writer{.limit = sizing.length, .buffer = again.data(), .bufferSize = again.size()};
  encodeHbtw(writer, tables);
  sealDigest(again);
  if (writer.failed || again != bytes) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > kHbtwLimit + 1) return 0;
  std::vector<uint8_t> blob(data + 1, data + size);
  if (data[0] % 2 == kDigestRewritten) sealDigest(blob);
  readWorkspaceBlob(blob);
  return 0;
}
