#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace talvenrik {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The SHA-256 digest of the bytes (GnuTLS).  All zero bytes when the library
// refuses to hash, which a 32-byte comparison never mistakes for a match of
// real input.
[[nodiscard]] std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes);

// Lowercase hexadecimal, two characters per byte, high nibble first.
[[nodiscard]] std::string hexEncode(std::span<const std::uint8_t> bytes);
// The SHA-256 of the bytes as 64 lowercase hexadecimal characters.
[[nodiscard]] std::string sha256Hex(std::string_view bytes);
// The SHA-256 of the first range followed by the second.
[[nodiscard]] Sha256Digest sha256Concat(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second);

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
