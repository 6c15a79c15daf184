#include "core/text_buffer.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

namespace talvenrik {

namespace {

constexpr TextBufferResult kDone{0, 1};

constexpr TextBufferResult failure(uint8_t error) { return {error, 0}; }

}  // namespace

TextBuffer::TextBuffer(const TextBuffer& other) { copyFrom(other); }

TextBuffer::TextBuffer(TextBuffer&& other) noexcept
    : data(std::exchange(other.data, nullptr)),
      size(std::exchange(other.size, 0)),
      capacity(std::exchange(other.capacity, 0)),
      marker(std::exchange(other.marker, 0)) {}

TextBuffer& TextBuffer::operator=(const TextBuffer& other) {
  if (this == &other) return *this;
  // Copies must not fail: a title moved down the stack that silently became
  // empty would be lost data.
  if (!assign(other.size == 0 ? 0 : other.size - 1, other.data).ok) std::abort();
  return *this;
}

TextBuffer& TextBuffer::operator=(TextBuffer&& other) noexcept {
  if (this == &other) return *this;
  std::free(data);
  data = std::exchange(other.data, nullptr);
  size = std::exchange(other.size, 0);
  capacity = std::exchange(other.capacity, 0);
  marker = std::exchange(other.marker, 0);
  return *this;
}

TextBuffer::~TextBuffer() { std::free(data); }

TextBufferResult TextBuffer::assign(uint64_t n, const void* bytes) {
  if (n == 0 || bytes == nullptr) {
    size = 0;
    return kDone;
  }
  if (n == std::numeric_limits<uint64_t>::max()) return failure(kTextErrorUnrepresentable);
  if (capacity < n + 1) {
    auto* fresh = static_cast<char*>(std::malloc(n + 1));
    if (fresh == nullptr) return failure(kTextErrorNoMemory);
    // The source may be this buffer's own text: copy before releasing it.
    std::memcpy(fresh, bytes, n);
    fresh[n] = '\0';
    std::free(data);
    data = fresh;
    size = capacity = n + 1;
    return kDone;
  }
  // The storage is large enough; every byte up to the NUL is rewritten, so
  // nothing needs zeroing. memmove because the source may overlap.
  std::memmove(data, bytes, n);
  data[n] = '\0';
  size = n + 1;
  return kDone;
}

void TextBuffer::copyFrom(const TextBuffer& other) {
  if (this != &other) *this = other;
  marker = 0;
}

bool TextBuffer::equals(const TextBuffer& other) const noexcept {
  if (other.size == 0) return size < 2;
  if (size == 0) return other.size == 1;
  if (size != other.size) return false;
  if (size == 1) return true;
  return std::memcmp(data, other.data, size - 1) == 0;
}

bool TextBuffer::equals(const void* bytes, uint64_t length) const noexcept {
  if (size == 0) return length == 0;
  if (size - 1 != length) return false;
  return length == 0 || std::memcmp(data, bytes, length) == 0;
}

TextBufferResult TextBuffer::resize(uint64_t n) {
  if (capacity < n) {
    auto* fresh = static_cast<char*>(std::malloc(n));
    if (fresh == nullptr) return failure(kTextErrorNoMemory);
    if (size != 0) std::memcpy(fresh, data, size);
    std::free(data);
    data = fresh;
    capacity = n;
  }
  if (n > size) std::memset(data + size, 0, n - size);
  size = n;
  return kDone;
}

}  // namespace talvenrik
