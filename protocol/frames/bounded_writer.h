#pragma once

// A writer into a caller's buffer that can also run as a sizing pass, with a
// sticky status: the first failure stops every later put.

#include <cstdint>
#include <span>
#include <string_view>

namespace talvenrik {

struct BoundedWriter {
  static constexpr uint16_t kInvalid = 256;  // a value breaks a rule of the record
  static constexpr uint16_t kNoRoom = 257;   // no room left, or a text over its bound

  uint64_t capacity = 0;
  uint8_t* buffer = nullptr;  // absent in the sizing pass
  uint64_t length = 0;
  uint16_t status = 0;

  [[nodiscard]] bool failed() const { return status >= 256; }
  // The first failure sticks.
  void fail(uint16_t code) {
    if (!failed()) status = code;
  }

  void putByte(uint8_t byte);
  void putU16(uint16_t value);
  void putU32(uint32_t value);
  void putU64(uint64_t value);
  void putVarint(uint64_t value);
  void putRaw(std::span<const uint8_t> bytes);
  // A varint length and the bytes, which must be well-formed UTF-8 (NUL
  // allowed) of at most `bound` bytes.
  void putText(std::string_view text, uint64_t bound);
};

}  // namespace talvenrik
