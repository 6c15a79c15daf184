/*
 * Computes SHA-256 through GnuTLS, in one call or in pieces, and renders bytes as hexadecimal. The
 * stream's handle doubles as its state: null means that setup or a step failed or that the digest
 * was taken, and update and finish then have no effect.
 */
#include "core/sha256.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

namespace talvenrik {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> digest{};
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, bytes.data(), bytes.size(), digest.data()) < 0) digest.fill(0);
  return digest;
}

std::string hexEncode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    // The byte 0x3c gives "3" from its high four bits, then "c" from the low four.
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string sha256Hex(std::string_view bytes) {
  return hexEncode(sha256({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
}

Sha256Digest sha256Concat(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second) {
  Sha256Stream stream;
  stream.update(first);
  stream.update(second);
  Sha256Digest digest{};
  // One check is enough, since a failed setup or update leaves the handle null and finish returns
  // false.
  if (!stream.finish(digest)) digest.fill(0);
  return digest;
}

Sha256Stream::Sha256Stream() {
  gnutls_hash_hd_t handle = nullptr;
  if (gnutls_hash_init(&handle, GNUTLS_DIG_SHA256) == 0) handle_ = handle;
}

Sha256Stream::~Sha256Stream() {
  if (handle_ != nullptr) gnutls_hash_deinit(static_cast<gnutls_hash_hd_t>(handle_), nullptr);
}

void Sha256Stream::update(std::span<const std::uint8_t> bytes) {
  if (handle_ == nullptr || bytes.empty()) return;
  if (gnutls_hash(static_cast<gnutls_hash_hd_t>(handle_), bytes.data(), bytes.size()) < 0) {
    // Freed and cleared together, so the destructor cannot free it again.
    gnutls_hash_deinit(static_cast<gnutls_hash_hd_t>(handle_), nullptr);
    handle_ = nullptr;
  }
}

bool Sha256Stream::finish(std::array<std::uint8_t, 32>& digest) {
  if (handle_ == nullptr) return false;
  // Deinit writes the digest and frees the handle in one step.
  gnutls_hash_deinit(static_cast<gnutls_hash_hd_t>(handle_), digest.data());
  handle_ = nullptr;
  return true;
}

}  // namespace talvenrik
