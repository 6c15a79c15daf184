#include "core/sha256.h"

#include <gnutls/crypto.h>

#include <cstdlib>

namespace talvenrik {

Sha256Digest sha256(std::span<const uint8_t> bytes) {
  Sha256Digest digest{};
  // gnutls_hash_fast fails only for an unknown algorithm or when the library
  // refuses to run (a failed self-test); a zero digest would then pass for a
  // real one, so that is no state to go on in.
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, bytes.data(), bytes.size(), digest.data()) != 0) std::abort();
  return digest;
}

}  // namespace talvenrik
