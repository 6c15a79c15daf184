/*
 * Appends little-endian integers, varints, raw bytes and checked text to a fixed buffer, or only
 * counts them when there is no buffer. The larger puts end in putByte or putRaw, which hold the
 * room check, so a caller can make a run of puts and test failed() once.
 */
#include "protocol/frames/bounded_writer.h"

#include <cstring>

#include "core/utf8.h"

namespace talvenrik {

void BoundedWriter::putByte(uint8_t byte) {
  if (failed()) return;
  if (length >= capacity) {
    fail(kNoRoom);
    return;
  }
  // The length grows in the sizing pass too, and capacity still limits it there.
  if (buffer != nullptr) buffer[length] = byte;
  ++length;
}

void BoundedWriter::putU16(uint16_t value) {
  for (int i = 0; i < 2; ++i) putByte(static_cast<uint8_t>(value >> (8 * i)));
}

void BoundedWriter::putU32(uint32_t value) {
  for (int i = 0; i < 4; ++i) putByte(static_cast<uint8_t>(value >> (8 * i)));
}

void BoundedWriter::putU64(uint64_t value) {
  for (int i = 0; i < 8; ++i) putByte(static_cast<uint8_t>(value >> (8 * i)));
}

void BoundedWriter::putVarint(uint64_t value) {
  while (value >= 0x80) {
    // 300 goes out as 0xAC 0x02, the low seven bits first.
    putByte(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  putByte(static_cast<uint8_t>(value));
}

void BoundedWriter::putRaw(std::span<const uint8_t> bytes) {
  if (failed()) return;
  // The puts keep length within capacity, so this subtraction cannot wrap.
  if (bytes.size() > capacity - length) {
    fail(kNoRoom);
    return;
  }
  if (buffer != nullptr && !bytes.empty()) std::memcpy(buffer + length, bytes.data(), bytes.size());
  length += bytes.size();
}

void BoundedWriter::putText(std::string_view text, uint64_t bound) {
  if (failed()) return;
  if (text.size() > bound) {
    fail(kNoRoom);
    return;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  if (!isValidUtf8(bytes, text.size())) {
    fail(kInvalid);
    return;
  }
  putVarint(text.size());
  putRaw({bytes, text.size()});
}

}  // namespace talvenrik
