/*
 * Appends integers, low byte first, and length-prefixed texts through one bounds-checked write,
 * which either counts the bytes or also stores them.
 */
#include "handover/records/handover_writer.h"

#include <cstring>
#include <new>
#include <stdexcept>

namespace talvenrik {

void HandoverWriter::writeBytes(const uint8_t* bytes, uint64_t count) {
  // Testing `length > limit` first keeps the subtraction from wrapping. With limit 10 and length
  // 8, three bytes fail and two fit. After a failure later writes change nothing.
  if (failed || length > limit || limit - length < count) {
    failed = true;
    return;
  }
  if (bufferSize != 0 && count != 0) {
    // The writing pass was sized by the same code: running past the buffer
    // means the two passes differed, which must not store anything.
    if (length > bufferSize || bufferSize - length < count) {
      failed = true;
      return;
    }
    std::memcpy(buffer + length, bytes, count);
  }
  length += count;
}

void HandoverWriter::writeU16(uint16_t value) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  writeBytes(bytes, sizeof bytes);
}

void HandoverWriter::writeU32(uint32_t value) {
  uint8_t bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  writeBytes(bytes, sizeof bytes);
}

void HandoverWriter::writeU64(uint64_t value) {
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  writeBytes(bytes, sizeof bytes);
}

void HandoverWriter::writeString(const char* text, uint64_t count) {
  // The prefix has 32 bits, so a longer count would be cut off.
  if (count > UINT32_MAX) {
    failed = true;
    return;
  }
  writeU32(static_cast<uint32_t>(count));
  writeBytes(reinterpret_cast<const uint8_t*>(text), count);
}

void HandoverWriter::writeStringList(const std::vector<std::string>& texts) {
  if (texts.size() > UINT32_MAX) {
    failed = true;
    return;
  }
  writeU32(static_cast<uint32_t>(texts.size()));
  // A failed text needs no early exit, since the sticky flag stops the rest.
  for (const std::string& text : texts) writeString(text);
}

bool reserveHandoverBytes(std::vector<uint8_t>& bytes, uint64_t size) {
  // The size test comes first, so an impossible size never reaches the allocation.
  return size <= bytes.max_size() && buildWithoutThrowing([&] { bytes.reserve(size); });
}

}  // namespace talvenrik
