#pragma once

// The bounded writer of handover blobs. Every blob is written twice by the
// same code: a sizing pass with no buffer, which only counts against the
// limit, then a pass into a buffer of exactly the counted size. Failure is
// one sticky flag, looked at once after the whole blob.

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace talvenrik {

struct HandoverWriter {
  uint64_t limit = 0;
  uint8_t* buffer = nullptr;  // absent in the sizing pass
  uint64_t bufferSize = 0;    // 0 in the sizing pass: bytes are stored only when set
  uint64_t length = 0;
  bool failed = false;

  // Raw bytes. A write that does not fit under the limit stores nothing,
  // leaves `length` and sets `failed`.
  void writeBytes(const uint8_t* bytes, uint64_t count);
  // The one-byte fields: flags, codes, kinds.
  void writeBytes(uint8_t value) { writeBytes(&value, 1); }
  void writeU16(uint16_t value);
  void writeU32(uint32_t value);
  void writeU64(uint64_t value);
  // A u32 length, then the bytes. A text of 2^32 bytes or more writes
  // nothing; one whose bytes do not fit may leave its length written.
  void writeString(const char* text, uint64_t count);
  void writeString(uint64_t count, const char* text) { writeString(text, count); }
  void writeString(std::string_view text) { writeString(text.data(), text.size()); }
  // A u32 count, then each text as `writeString`.
  void writeStringList(const std::vector<std::string>& texts);
};

// Runs `build`, which fills containers of the standard allocator (a pane's
// screen snapshot, its image table), with a refused allocation turned into
// a value: false when one was refused, and what `build` made so far is for
// the caller to drop. The handover's allocations go through here or through
// allocators that cannot throw, so that a host short of memory refuses a
// handover instead of ending every program.
template <typename Build>
[[nodiscard]] bool buildWithoutThrowing(Build&& build) {
  try {
    build();
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

// Makes room for `size` bytes in an empty `bytes`, once, without throwing:
// false when memory is refused.
[[nodiscard]] bool reserveHandoverBytes(std::vector<uint8_t>& bytes, uint64_t size);

}  // namespace talvenrik
