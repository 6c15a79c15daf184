#pragma once

#include <cstddef>
#include <cstdint>

namespace talvenrik {

// A growable byte run with a NUL kept after its last byte, for accumulators
// that a caller bounds (replies, control strings, transfers). Growth never
// throws: a refusal is reported and the buffer stays as it was. The storage
// comes from malloc/realloc and is released with free.
class ByteBuffer {
 public:
  char* data = nullptr;
  int32_t length = 0;    // bytes in use, the NUL not counted
  int32_t capacity = 0;  // bytes allocated, room for the NUL included

  ByteBuffer() = default;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ~ByteBuffer();

  // Appends count bytes unless the length would pass `maximum`; false, with
  // nothing appended, when it would or when memory is refused. Storage grows
  // from 1024 bytes by doubling but never past maximum + 1, so a bounded
  // accumulator never holds more than it may use. The bytes must not lie
  // inside this buffer: growth may move its storage.
  [[nodiscard]] bool append(size_t count, const void* bytes, int32_t maximum);
};

}  // namespace talvenrik
