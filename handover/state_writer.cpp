/*
 * Appends length-prefixed bytes within a limit, advancing the length identically with or without a
 * buffer, so a sizing pass matches the real one.
 */
#include "handover/state_writer.h"

namespace talvenrik {

void StateWriter::writeBlob32(const uint8_t* bytes, uint32_t count) {
  // Testing length > limit first keeps the unsigned subtraction from wrapping.
  if (failed() || length > limit || limit - length < 4) {
    status = kOutOfRoom;
    return;
  }
  if (buffer != nullptr) {
    for (int i = 0; i < 4; ++i) buffer->push_back(static_cast<uint8_t>(count >> (8 * i)));
  }
  length += 4;
  if (count > limit - length) {
    status = kOutOfRoom;
    return;
  }
  if (buffer != nullptr) buffer->insert(buffer->end(), bytes, bytes + count);
  length += count;
}

}  // namespace talvenrik
