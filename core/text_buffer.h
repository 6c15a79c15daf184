#pragma once

#include <cstdint>
#include <string_view>

namespace talvenrik {

// Outcome of a TextBuffer operation. With ok 1 the error byte means nothing;
// with ok 0 it is kTextErrorUnrepresentable or kTextErrorNoMemory.
struct TextBufferResult {
  uint8_t error = 0;
  uint8_t ok = 0;
};

inline constexpr uint8_t kTextErrorUnrepresentable = 1;  // the length plus its NUL does not fit
inline constexpr uint8_t kTextErrorNoMemory = 2;         // the allocation was refused

// An owned, NUL-terminated text whose growth reports failure instead of
// throwing. `size` counts the terminating NUL, so 0 is the empty text with no
// storage needed and 1 is the empty text spelled out. The storage comes from
// malloc and is released with free.
class TextBuffer {
 public:
  char* data = nullptr;   // the text and its NUL; may be null while size is 0
  uint64_t size = 0;      // bytes in use, the NUL included
  uint64_t capacity = 0;  // bytes allocated
  uint8_t marker = 0;     // the owner's byte; no operation here reads it

  TextBuffer() = default;
  // A copy holds the other's text and starts with `marker` cleared; the
  // process stops when memory is refused.
  TextBuffer(const TextBuffer& other);
  TextBuffer(TextBuffer&& other) noexcept;
  // Takes the other's text (never its marker); assignment to itself does
  // nothing. The process stops when memory is refused.
  TextBuffer& operator=(const TextBuffer& other);
  TextBuffer& operator=(TextBuffer&& other) noexcept;
  ~TextBuffer();

  // Replaces the contents with the n bytes (which may lie inside this
  // buffer's own text) and a NUL. n = 0 or absent bytes give the empty text
  // (size 0). On failure the buffer is left as it was.
  [[nodiscard]] TextBufferResult assign(uint64_t n, const void* bytes);

  // Makes this buffer a copy of another (an empty source gives the empty
  // text) with `marker` cleared; for copies that must not fail, so a refused
  // allocation ends the process.
  void copyFrom(const TextBuffer& other);

  // The text without its NUL; empty for a size of 0 or 1.
  [[nodiscard]] std::string_view text() const noexcept { return size > 1 ? std::string_view(data, size - 1) : std::string_view(); }

  // Same text; an empty buffer (size 0) equals one holding only the NUL.
  [[nodiscard]] bool equals(const TextBuffer& other) const noexcept;
  // Same text as the given bytes: an empty buffer equals only a zero length;
  // otherwise the sizes must agree (size = length + 1) and the bytes match.
  [[nodiscard]] bool equals(const void* bytes, uint64_t length) const noexcept;

  // Sets `size` to n. Growing past the capacity allocates exactly n bytes;
  // the bytes from the old size up to n are zeroed. Shrinking only lowers
  // `size`. Raw: it neither reads nor writes a NUL.
  [[nodiscard]] TextBufferResult resize(uint64_t n);
};

}  // namespace talvenrik
