#include "terminal/osc/reply_buffer.h"

#include <cstring>

namespace talvenrik {

void ReplyBuffer::append(const void* bytes, size_t count) noexcept {
  if (count > kCapacity - length) {
    overflow = true;
    return;
  }
  if (count > 0) std::memcpy(text + length, bytes, count);
  length += count;
}

void ReplyBuffer::append(const char* source) noexcept { append(source, std::strlen(source)); }

void ReplyBuffer::appendInt(int32_t value) noexcept {
  char digits[12];
  size_t n = 0;
  // Work in 64 bits so that the most negative value has a magnitude.
  int64_t v = value;
  const bool negative = v < 0;
  if (negative) v = -v;
  do {
    digits[sizeof digits - 1 - n] = static_cast<char>('0' + v % 10);
    ++n;
    v /= 10;
  } while (v != 0);
  if (negative) {
    digits[sizeof digits - 1 - n] = '-';
    ++n;
  }
  append(digits + sizeof digits - n, n);
}

void ReplyBuffer::appendPair(char first, char second) noexcept {
  const char pair[2] = {first, second};
  append(pair, 2);
}

}  // namespace talvenrik
