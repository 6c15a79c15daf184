#pragma once

// What a QUIC client is told when the host closes its connection: the
// application error code "TVR" and the reason code in the low byte, with the
// reason's text (UTF-8, without a terminator).

#include <cstdint>
#include <string_view>

#include "protocol/greeting/welcome.h"

namespace talvenrik {

inline constexpr uint64_t kQuicCloseCodeBase = 0x54565200;

// The reason's text is the Farewell's own for the code; 0 and the codes past
// the table end plainly.
[[nodiscard]] inline std::string_view quicCloseText(uint8_t code) {
  return farewellMessage(code);
}

}  // namespace talvenrik
