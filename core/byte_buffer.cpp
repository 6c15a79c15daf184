/*
 * Grows one malloc-family block by appending, and keeps length below capacity whenever storage
 * exists so the closing NUL has its byte. append checks the caller's bound, asks grownCapacity for
 * a size, and changes the fields only after realloc has succeeded. Moves empty the source, so a
 * block has one owner to free it.
 */
#include "core/byte_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

namespace talvenrik {

namespace {

constexpr int64_t kFirstCapacity = 1024;

// The capacity to grow to so that newLength bytes and the NUL fit, never
// more than maximum + 1.
int64_t grownCapacity(int64_t capacity, bool hasStorage, int64_t newLength, int64_t maximum) {
  const int64_t limit = maximum + 1;
  if (!hasStorage && newLength < kFirstCapacity) return std::min(limit, kFirstCapacity);
  int64_t c = hasStorage ? capacity : kFirstCapacity;
  // With capacity 1024 and maximum 5000, a newLength of 3000 yields 4096; for 4500 the loop stops
  // at 4096 and the limit 5001 is returned.
  while (c <= maximum / 2) {
    c *= 2;
    if (c > newLength) return std::min(limit, c);
  }
  return limit;
}

}  // namespace

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data(std::exchange(other.data, nullptr)),
      length(std::exchange(other.length, 0)),
      capacity(std::exchange(other.capacity, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this == &other) return *this;
  std::free(data);
  data = std::exchange(other.data, nullptr);
  length = std::exchange(other.length, 0);
  capacity = std::exchange(other.capacity, 0);
  return *this;
}

ByteBuffer::~ByteBuffer() { std::free(data); }

bool ByteBuffer::append(size_t count, const void* bytes, int32_t maximum) {
  if (maximum < 0) return false;
  // The capacity may reach maximum + 1 (room for the NUL), which must stay
  // an int32.
  const int64_t bound = std::min<int64_t>(maximum, std::numeric_limits<int32_t>::max() - 1);
  if (count > static_cast<uint64_t>(bound) || length > bound - static_cast<int64_t>(count)) return false;
  const int64_t newLength = length + static_cast<int64_t>(count);
  // Equality grows too: 1024 bytes in a 1024-byte block would leave no room for the NUL.
  if (capacity <= newLength) {
    const int64_t grown = grownCapacity(capacity, data != nullptr, newLength, bound);
    auto* fresh = static_cast<char*>(std::realloc(data, static_cast<size_t>(grown)));
    if (fresh == nullptr) return false;
    data = fresh;
    capacity = static_cast<int32_t>(grown);
  }
  // A zero count may come with a null pointer, which memcpy must not get.
  if (count != 0) std::memcpy(data + length, bytes, count);
  length = static_cast<int32_t>(newLength);
  data[length] = '\0';
  return true;
}

}  // namespace talvenrik
