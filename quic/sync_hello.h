#pragma once

// The sync hello: the first bytes of a QUIC sync connection's stream, which
// give the connection its standing before any frame of the client protocol.
//   kind 1: 1, token length L (1..64), the token            (L + 2 bytes)
//   kind 2: 2, attachment identity (low, high u64 LE), proof (49 bytes)
// Shared by the host and the clients that speak to it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/byte_codec.h"

namespace talvenrik {

inline constexpr uint8_t kSyncHelloToken = 1;
inline constexpr uint8_t kSyncHelloResume = 2;
inline constexpr std::size_t kSyncTokenLimit = 64;
inline constexpr std::size_t kSyncResumeHelloLength = 49;
inline constexpr uint64_t kSyncTokenLifetimeMs = 60000;
// Every scope but manage.
inline constexpr uint8_t kSyncTokenScopes = 0x3F;
// The TLS exporter label of the resume proof: 30 bytes under the prefix
// that RFC 5705 reserves for such labels.
inline constexpr std::string_view kSyncResumeLabel = "EXPORTER-talvenrik-sync-resume";
static_assert(kSyncResumeLabel.size() == 30);

struct SyncHelloProgress {
  bool complete = false;
  bool refused = false;
  std::size_t consumed = 0;  // bytes of the chunk the hello took
};

// Takes as many bytes of the chunk as the hello still needs; a hello split
// over chunks comes out as one chunk would.
[[nodiscard]] SyncHelloProgress collectSyncHello(std::vector<uint8_t>& gathered, std::span<const uint8_t> chunk);

struct SyncResumeHello {
  U128 attachment;
  std::array<uint8_t, 32> proof{};
};
// A complete kind-2 hello.
[[nodiscard]] SyncResumeHello decodeSyncResumeHello(std::span<const uint8_t> hello);
[[nodiscard]] std::vector<uint8_t> encodeSyncTokenHello(std::span<const uint8_t> token);
[[nodiscard]] std::vector<uint8_t> encodeSyncResumeHello(const SyncResumeHello& hello);

// HMAC-SHA-256 keyed by the record's resume key over the exported bytes, the
// attachment identity and the record's host identity (each low u64 first,
// little-endian).
[[nodiscard]] std::array<uint8_t, 32> syncResumeProof(std::span<const uint8_t, 32> exported,
                                                      std::span<const uint8_t, 16> resumeKey, U128 attachment,
                                                      U128 hostIdentity);

// Equal-length comparisons that look at every byte, whatever differs first.
[[nodiscard]] bool sameSecretBytes(std::span<const uint8_t> a, std::span<const uint8_t> b);
[[nodiscard]] bool sameSecretText(std::string_view a, std::string_view b);

}  // namespace talvenrik
