/*
 * Splits the first bytes of a sync stream off from what follows, builds the same hellos for the
 * sending side, and computes and compares the resume proof. The collector only frames: it settles
 * the kind and length, after which a resume hello can go to the decoder. Integers cross the wire
 * through one pair of little-endian helpers, so encoder, decoder and proof agree on any machine.
 */
#include "quic/sync_hello.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

namespace talvenrik {

namespace {

void putLittleU64(uint8_t* out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Starts at the highest byte, so each earlier one shifts up: 02 01 followed by six zeros gives
// 0x0102.
uint64_t getLittleU64(const uint8_t* in) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | in[i];
  return value;
}

}  // namespace

// The buffer carries all state between calls, so the caller must pass the same one, empty at
// first. For a token of 5 bytes, needed goes 1, 2, 7 as the kind and then the length become known.
SyncHelloProgress collectSyncHello(std::vector<uint8_t>& gathered, std::span<const uint8_t> chunk) {
  SyncHelloProgress progress;
  for (;;) {
    std::size_t needed = 1;
    if (!gathered.empty()) {
      if (gathered[0] == kSyncHelloToken) {
        needed = 2;
        if (gathered.size() >= 2) {
          if (gathered[1] == 0 || gathered[1] > kSyncTokenLimit) {
            progress.refused = true;
            return progress;
          }
          needed = static_cast<std::size_t>(gathered[1]) + 2;
        }
      } else if (gathered[0] == kSyncHelloResume) {
        needed = kSyncResumeHelloLength;
      } else {
        progress.refused = true;
        return progress;
      }
    }
    // Lengths 1 and 2 are only stages; the shortest hello is 3 bytes. Testing this before the
    // chunk's end reports a hello that ends exactly with its chunk.
    if (gathered.size() == needed && needed > 2) {
      progress.complete = true;
      return progress;
    }
    if (progress.consumed == chunk.size()) return progress;
    const std::size_t take = std::min(needed - gathered.size(), chunk.size() - progress.consumed);
    gathered.insert(gathered.end(), chunk.begin() + static_cast<std::ptrdiff_t>(progress.consumed),
                    chunk.begin() + static_cast<std::ptrdiff_t>(progress.consumed + take));
    progress.consumed += take;
  }
}

// Reads fixed offsets without a length check, so it needs all 49 bytes: 17 + 32 = 49.
SyncResumeHello decodeSyncResumeHello(std::span<const uint8_t> hello) {
  SyncResumeHello decoded;
  decoded.attachment.low = getLittleU64(hello.data() + 1);
  decoded.attachment.high = getLittleU64(hello.data() + 9);
  std::copy_n(hello.data() + 17, 32, decoded.proof.begin());
  return decoded;
}

std::vector<uint8_t> encodeSyncTokenHello(std::span<const uint8_t> token) {
  std::vector<uint8_t> hello{kSyncHelloToken, static_cast<uint8_t>(token.size())};
  hello.insert(hello.end(), token.begin(), token.end());
  return hello;
}

std::vector<uint8_t> encodeSyncResumeHello(const SyncResumeHello& resume) {
  std::vector<uint8_t> hello(kSyncResumeHelloLength);
  hello[0] = kSyncHelloResume;
  putLittleU64(hello.data() + 1, resume.attachment.low);
  putLittleU64(hello.data() + 9, resume.attachment.high);
  std::copy(resume.proof.begin(), resume.proof.end(), hello.begin() + 17);
  return hello;
}

std::array<uint8_t, 32> syncResumeProof(std::span<const uint8_t, 32> exported, std::span<const uint8_t, 16> resumeKey,
                                        U128 attachment, U128 hostIdentity) {
  // 32 exported bytes and two identities of 16 fill the 64 exactly; both ends must keep this order
  // for their proofs to match.
  std::array<uint8_t, 64> message{};
  std::copy(exported.begin(), exported.end(), message.begin());
  putLittleU64(message.data() + 32, attachment.low);
  putLittleU64(message.data() + 40, attachment.high);
  putLittleU64(message.data() + 48, hostIdentity.low);
  putLittleU64(message.data() + 56, hostIdentity.high);
  std::array<uint8_t, 32> mac{};
  if (gnutls_hmac_fast(GNUTLS_MAC_SHA256, resumeKey.data(), resumeKey.size(), message.data(), message.size(),
                       mac.data()) != 0) {
    // No proof can match a failed computation: a fresh random value stands in.
    (void)gnutls_rnd(GNUTLS_RND_NONCE, mac.data(), mac.size());
  }
  return mac;
}

bool sameSecretBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  // Differences gather by OR, so a later equal byte can't clear an earlier mismatch: 0x41 against
  // 0x43 leaves 0x02.
  uint8_t difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<uint8_t>(a[i] ^ b[i]);
  return difference == 0;
}

bool sameSecretText(std::string_view a, std::string_view b) {
  return sameSecretBytes({reinterpret_cast<const uint8_t*>(a.data()), a.size()},
                         {reinterpret_cast<const uint8_t*>(b.data()), b.size()});
}

}  // namespace talvenrik
