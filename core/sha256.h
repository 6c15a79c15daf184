#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace talvenrik {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The SHA-256 digest of the bytes (GnuTLS).  All zero bytes when the library
// refuses to hash, which a 32-byte comparison never mistakes for a match of
// real input.
[[nodiscard]] std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes);

// A SHA-256 fed in pieces, for inputs too large to hold at once.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  // False once the library refused a step; later calls then do nothing.
  [[nodiscard]] bool ok() const noexcept { return handle_ != nullptr; }
  void update(std::span<const std::uint8_t> bytes);
  // The digest of everything fed; the stream is spent afterwards.
  [[nodiscard]] bool finish(std::array<std::uint8_t, 32>& digest);

 private:
  void* handle_ = nullptr;
};

}  // namespace talvenrik
