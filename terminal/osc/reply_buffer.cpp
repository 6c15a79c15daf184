/*
 * Appends reply text to a fixed buffer, checking the room before each write so that length stays
 * within kCapacity.
 */
#include "terminal/osc/reply_buffer.h"

#include <cstring>

namespace talvenrik {

void ReplyBuffer::appendBytes(size_t count, const void* source) noexcept {
  if (count == 0) return;
  if (count > room()) {
    overflow = 1;
    return;
  }
  std::memcpy(bytes + length, source, count);
  length += count;
}

void ReplyBuffer::appendInt(int32_t value) noexcept {
  // The magnitude as unsigned, so that the most negative value has one.
  uint32_t magnitude = static_cast<uint32_t>(value);
  if (value < 0) {
    magnitude = 0u - magnitude;
    if (room() == 0) {
      overflow = 1;
      return;
    }
    bytes[length++] = '-';
  }
  // Ten digits hold the largest magnitude, 2147483648; they are produced lowest first and copied
  // out backwards.
  char digits[10];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  while (n > 0) {
    if (room() == 0) {
      overflow = 1;
      return;
    }
    bytes[length++] = digits[--n];
  }
}

void ReplyBuffer::appendColonList(const int32_t* values, size_t count) noexcept {
  // The loop goes on after an overflow, so callers must test the flag, not the length.
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) appendByte(":");
    appendInt(values[i]);
  }
}

}  // namespace talvenrik
