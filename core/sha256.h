#pragma once

// SHA-256 of a byte string, through GnuTLS.

#include <array>
#include <cstdint>
#include <span>

namespace talvenrik {

using Sha256Digest = std::array<uint8_t, 32>;

[[nodiscard]] Sha256Digest sha256(std::span<const uint8_t> bytes);

}  // namespace talvenrik
