#pragma once

#include <cstdint>

#include "core/byte_buffer.h"

namespace talvenrik {

inline constexpr int32_t kReplyBufferSize = 256;
inline constexpr int32_t kLongReplyLimit = 0x400000;
// The parser loops stop taking bytes once more replies than this wait.
inline constexpr int32_t kReplyDrainThreshold = 127;

// The replies waiting for the owner to write them to the program: short ones
// in the fixed buffer, the rest in the long run behind it. A full reset keeps
// them whole, since a query followed by RIS in the same write must still be
// answered.
struct ReplyQueue {
  uint8_t replyBuffer[kReplyBufferSize] = {};
  int32_t replyLength = 0;
  ByteBuffer longReply;
};

}  // namespace talvenrik
