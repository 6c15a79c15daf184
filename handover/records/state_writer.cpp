/*
 * Serialises fields as little-endian bytes and later checks a finished frame before its body is
 * read. Field writes go through claim, which tests the room left and latches failure in `status`,
 * and then store, which copies only when a buffer is set but advances `position` in both passes.
 * writeVersion is the exception, setting a fixed position, so it has to come first, and the digest
 * has to come last because it covers everything before it.
 */
#include "handover/records/state_writer.h"

#include "core/memory_advice.h"

#include <xxhash.h>

#include <cstring>

namespace talvenrik {

bool StateWriter::claim(uint64_t count) {
  // `position > limit` is ruled out before the subtraction, so the unsigned difference cannot
  // wrap. With limit 7 and position 4, a count of 3 passes and 4 is refused.
  if (failed() || position > limit || limit - position < count) {
    status = kOutOfRoom;
    return false;
  }
  return true;
}

void StateWriter::store(const uint8_t* bytes, uint64_t count) {
  // A zero `size` means sizing, where only the position moves. A zero count also skips memcpy, so
  // an empty span's null pointer never reaches it.
  if (size != 0 && count != 0) {
    // Both passes run the same body, so the write pass fits by construction;
    // a buffer smaller than the limit is still never written past.
    if (position > size || size - position < count) {
      status = kOutOfRoom;
      return;
    }
    std::memcpy(data + position, bytes, count);
  }
  position += count;
}

void StateWriter::writeU8(uint8_t value) {
  if (claim(1)) store(&value, 1);
}

void StateWriter::writeU16(uint16_t value) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  if (claim(2)) store(bytes, 2);
}

void StateWriter::writeU32(uint32_t value) {
  uint8_t bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  if (claim(4)) store(bytes, 4);
}

void StateWriter::writeU64(uint64_t value) {
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  if (claim(8)) store(bytes, 8);
}

void StateWriter::writeBytes(const uint8_t* bytes, uint64_t count) {
  if (claim(count)) store(bytes, count);
}

void StateWriter::writeBlob(const uint8_t* bytes, uint64_t count) {
  // The length field is 32 bits: a longer blob would be written under a
  // length that names only part of it, and read back as something else.
  if (count > UINT32_MAX) {
    status = kOutOfRoom;
    return;
  }
  writeBlob32(bytes, static_cast<uint32_t>(count));
}

void StateWriter::writeBlob32(const uint8_t* bytes, uint32_t length) {
  writeU32(length);
  writeBytes(bytes, length);
}

void StateWriter::writeVersion() {
  if (failed() || limit < 2) {
    status = kOutOfRoom;
    return;
  }
  if (size >= 2) {
    data[0] = static_cast<uint8_t>(kStateRecordVersion);
    data[1] = static_cast<uint8_t>(kStateRecordVersion >> 8);
  }
  // Assigned, not added: a call after other fields would pull the position back and let later
  // writes overwrite them.
  position = 2;
}

void StateWriter::reserveU64() { writeU64(0); }

// An absent value takes one byte and a present one two, so presence must not change between the
// two passes.
void StateWriter::writeOptionalU8(std::optional<uint8_t> value) {
  writeU8(value.has_value() ? 1 : 0);
  if (value.has_value()) writeU8(*value);
}

void StateWriter::writeOptionalU16Pair(std::optional<std::pair<uint16_t, uint16_t>> value) {
  writeU8(value.has_value() ? 1 : 0);
  if (!value.has_value()) return;
  writeU16(value->first);
  writeU16(value->second);
}

void StateWriter::writeU128(U128 value) {
  writeU64(value.low);
  writeU64(value.high);
}

void StateWriter::writeU64PairList(std::span<const std::pair<uint64_t, uint64_t>> pairs) {
  writeU32(static_cast<uint32_t>(pairs.size()));
  for (const auto& [first, second] : pairs) {
    writeU64(first);
    writeU64(second);
  }
}

void appendStateRecordDigest(StateWriter& writer) {
  XXH128_hash_t digest{};
  // Hashed before the first writeU64 moves `position`. The sizing pass has no bytes to hash and
  // counts the same 16 with a zero digest.
  if (writer.size != 0 && writer.position <= writer.size) digest = XXH3_128bits(writer.data, writer.position);
  writer.writeU64(digest.low64);
  writer.writeU64(digest.high64);
}

std::unique_ptr<uint8_t[]> allocateStateRecord(uint64_t size) {
  if (size > PTRDIFF_MAX) return nullptr;
  std::unique_ptr<uint8_t[]> record(new (std::nothrow) uint8_t[size]);
  adviseLargeBuffer(record.get(), size);
  return record;
}

StateRecordView checkStateRecord(std::span<const uint8_t> bytes, uint64_t bound) {
  StateRecordView view;
  const uint64_t length = bytes.size();
  if (length > bound) {
    view.status = kStateRecordTooLarge;
    return view;
  }
  if (length < 2) {
    view.status = kStateRecordMalformed;
    return view;
  }
  const uint16_t version = static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
  // A future version reads as newer before its length is judged.
  if (version > kStateRecordVersion) {
    view.status = kStateRecordNewer;
    return view;
  }
  // From here on `length - 16` is at least 2, so the subtraction below cannot wrap.
  if (length < kStateRecordOverhead || version == 0) {
    view.status = kStateRecordMalformed;
    return view;
  }
  const uint64_t bodyEnd = length - 16;
  ByteReader trailer(bytes.subspan(bodyEnd));
  const uint64_t low = trailer.readU64();
  const uint64_t high = trailer.readU64();
  const XXH128_hash_t digest = XXH3_128bits(bytes.data(), bodyEnd);
  if (digest.low64 != low || digest.high64 != high) {
    view.status = kStateRecordDigestMismatch;
    return view;
  }
  // Borrows the caller's bytes, which must outlive the view.
  view.record = bytes.first(bodyEnd);
  view.ok = true;
  return view;
}

}  // namespace talvenrik
