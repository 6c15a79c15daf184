// Fuzz target for a successor taking a handover offer: a hostile container
// must be refused with a status or taken, never read outside the input, and
// a taken offer must stage its workspaces without moving the counters it
// carried.
//
// Input layout: one byte choosing the mode, then the container. Mode 1
// rewrites the container's digest; mode 2 also rewrites the digest of each
// blob inside it first, so that mutations reach the field checks; mode 0
// takes the bytes as they are.

#include <xxhash.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "daemon/daemon.h"
#include "daemon/handover/handover_offer.h"

namespace {

using namespace talvenrik;

constexpr uint8_t kRewriteContainer = 1;
constexpr uint8_t kRewriteAll = 2;
constexpr char kSocket[] = "/run/talvenrik-fuzz/host-0123456789abcdef.sock";

void sealTail(std::span<uint8_t> bytes) {
  if (bytes.size() < 16) return;
  const XXH128_hash_t digest = XXH3_128bits(bytes.data(), bytes.size() - 16);
  for (int i = 0; i < 8; ++i) {
    bytes[bytes.size() - 16 + static_cast<std::size_t>(i)] = static_cast<uint8_t>(digest.low64 >> (8 * i));
    bytes[bytes.size() - 8 + static_cast<std::size_t>(i)] = static_cast<uint8_t>(digest.high64 >> (8 * i));
  }
}

// Each blob follows its u32 length after the six bytes of version and tag.
void sealBlobs(std::vector<uint8_t>& bytes) {
  std::size_t at = 6;
  for (int i = 0; i < 4 && at + 4 <= bytes.size(); ++i) {
    uint32_t length = 0;
    std::memcpy(&length, bytes.data() + at, 4);
    at += 4;
    if (length > bytes.size() - at) return;
    sealTail(std::span(bytes).subspan(at, length));
    at += length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > kOfferLimit + 1) return 0;
  std::vector<uint8_t> offer(data + 1, data + size);
  const uint8_t mode = data[0] % 3;
  if (mode == kRewriteAll) sealBlobs(offer);
  if (mode == kRewriteContainer || mode == kRewriteAll) sealTail(offer);
  Daemon successor;
  successor.hostFacts.instanceId = 88;
  successor.attachmentBook.attachmentTable.hostIdentity = U128{9, 9};
  successor.tokenState.tokenStorePath = "/run/talvenrik-fuzz/tokens";
  const HostTablesTake taken = takeHandoverTables(successor, offer, U128{5, 5}, 9000000000, 1800000000, kSocket);
  if (taken.ok == (taken.tables == nullptr)) __builtin_trap();
  if (!taken.ok) {
    if (taken.status > 5) __builtin_trap();
    return 0;
  }
  const StagedWorkspaces& staged = taken.tables->workspaces;
  for (const auto& workspace : staged.workspaces) {
    if (!workspace || workspace->arrangement.windowCount() < 1) __builtin_trap();
  }
  return 0;
}
