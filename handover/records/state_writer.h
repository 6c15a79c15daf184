#pragma once

// The writer of handover and resume state records, and their frame: a u16
// version, the body, and the XXH3-128 digest of every byte before it (low
// half first). The writer never grows a buffer and never throws: a record is
// written twice by the same body writer, once with no buffer to measure it
// against its cap, then into exactly the measured bytes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/byte_codec.h"

namespace talvenrik {

struct Cell;

// The one-byte status of the state record codecs.
inline constexpr uint8_t kStateRecordNewer = 0;
inline constexpr uint8_t kStateRecordMalformed = 1;
inline constexpr uint8_t kStateRecordTooLarge = 2;
inline constexpr uint8_t kStateRecordDigestMismatch = 3;
inline constexpr uint8_t kStateRecordOutOfMemory = 4;
inline constexpr uint8_t kStateRecordCannotCarry = 5;

// A status as the logs of both hosts word it.
[[nodiscard]] constexpr const char* stateRecordStatusWords(uint8_t status) {
  switch (status) {
    case kStateRecordNewer: return "a newer record";
    case kStateRecordMalformed: return "malformed";
    case kStateRecordTooLarge: return "over a limit";
    case kStateRecordDigestMismatch: return "digest mismatch";
    case kStateRecordOutOfMemory: return "memory refused";
    case kStateRecordCannotCarry: return "a state that cannot travel";
    default: return "unknown";
  }
}

// Success of a state record reader or apply that returns a status: the high
// byte set, nothing in the low one.
inline constexpr uint16_t kStateRecordDone = 256;

// The version every writer writes; readers accept 1 to this.
inline constexpr uint16_t kStateRecordVersion = 31;
// Version plus digest: the shortest record.
inline constexpr uint64_t kStateRecordOverhead = 18;

struct StateWriter {
  // Status values of 256 and above: failed, the reason in the low byte.
  static constexpr uint16_t kMalformed = 257;
  static constexpr uint16_t kOutOfRoom = 258;

  uint64_t limit = 0;
  uint8_t* data = nullptr;  // absent in the sizing pass
  uint64_t size = 0;        // 0 in the sizing pass: bytes are stored only when set
  uint64_t position = 0;    // never past `limit`
  uint16_t status = 0;

  [[nodiscard]] bool failed() const { return status >= 256; }
  // The record status a writer that stopped reports.
  [[nodiscard]] uint8_t failure() const { return static_cast<uint8_t>(status & 0xFF); }
  // Stops the writer with a record status as its reason.
  void fail(uint8_t recordStatus) { status = static_cast<uint16_t>(256 + recordStatus); }

  // Each write either fits whole or stores nothing, leaves `position` and
  // sets kOutOfRoom; once failed, every write does the same.
  void writeU8(uint8_t value);
  void writeU16(uint16_t value);
  void writeU32(uint32_t value);
  void writeU64(uint64_t value);
  void writeBytes(const uint8_t* bytes, uint64_t count);
  void writeBytes(std::span<const uint8_t> bytes) { writeBytes(bytes.data(), bytes.size()); }
  // A u32 length, then the bytes. When the bytes do not fit after the
  // length, the length stays counted (the writer stops either way). The
  // twin of ByteReader::readBlob32.
  void writeBlob32(const uint8_t* bytes, uint32_t length);
  // writeBlob32 for a count of any width: a count past 32 bits writes
  // nothing, as its length could not name it.
  void writeBlob(const uint8_t* bytes, uint64_t count);
  void writeBlob(std::span<const uint8_t> bytes) { writeBlob(bytes.data(), bytes.size()); }
  // The first write of every record: the version into bytes 0 and 1.
  void writeVersion();
  // Eight zero bytes: the sizing pass counts the digest with two of these.
  void reserveU64();

  void writeOptionalU8(std::optional<uint8_t> value);
  void writeOptionalU16Pair(std::optional<std::pair<uint16_t, uint16_t>> value);
  void writeU128(U128 value);
  // A u32 count, then each pair's two u64.
  void writeU64PairList(std::span<const std::pair<uint64_t, uint64_t>> pairs);
  // One cell as its 33-byte record (state_cell.cpp): code point, the 20
  // style bytes, the combining mark, the link id, the combining flag and the
  // 15-bit cluster id.
  void writeCell(const Cell& cell);
  // A run of cells as `count` such records, claimed as one write.
  void writeCells(const Cell* cells, uint64_t count);

  // A framed record of `recordSize` bytes (as measureStateRecord gave them)
  // inside this one at the writer's position. The sizing pass only counts
  // it; the writing pass frames the body straight into this record's bytes
  // (version, body, digest), so a large record is never copied into the one
  // that holds it. A body that stops fails this writer with its reason; one
  // that writes another length fails it as malformed.
  template <typename BodyWriter>
  void writeRecordInPlace(uint64_t recordSize, BodyWriter&& writeBody);
  // Its u32 length first, as writeBlob.
  template <typename BodyWriter>
  void writeBlobInPlace(uint64_t recordSize, BodyWriter&& writeBody) {
    writeU32(static_cast<uint32_t>(recordSize));
    writeRecordInPlace(recordSize, writeBody);
  }

 private:
  [[nodiscard]] bool claim(uint64_t count);
  void store(const uint8_t* bytes, uint64_t count);
};

// A finished record, or the status that refused it.
struct StateRecordBytes {
  std::unique_ptr<uint8_t[]> data;
  uint64_t size = 0;
  uint8_t status = 0;
  bool ok = false;

  [[nodiscard]] std::span<const uint8_t> bytes() const { return {data.get(), size}; }
};

// A checked record without its digest (version included), or the status
// (0 to 3) that refused it.
struct StateRecordView {
  std::span<const uint8_t> record;
  uint8_t status = 0;
  bool ok = false;
};

// Checks length against `bound`, the version and the digest, before any
// field is read.
[[nodiscard]] StateRecordView checkStateRecord(std::span<const uint8_t> bytes, uint64_t bound);

// Appends the digest of the `position` bytes written so far.
void appendStateRecordDigest(StateWriter& writer);

// Allocates `size` bytes, or nothing when the allocation is refused.
[[nodiscard]] std::unique_ptr<uint8_t[]> allocateStateRecord(uint64_t size);

template <typename BodyWriter>
void StateWriter::writeRecordInPlace(uint64_t recordSize, BodyWriter&& writeBody) {
  if (!claim(recordSize)) return;
  if (size == 0 || recordSize == 0) {
    position += recordSize;
    return;
  }
  if (position > size || size - position < recordSize) {
    status = kOutOfRoom;
    return;
  }
  StateWriter inner{.limit = recordSize, .data = data + position, .size = recordSize};
  inner.writeVersion();
  writeBody(inner);
  appendStateRecordDigest(inner);
  if (inner.failed()) {
    status = inner.status;
    return;
  }
  // The passes differed: a body writer fault, never a record to send.
  if (inner.position != recordSize) {
    status = kMalformed;
    return;
  }
  position += recordSize;
}

// The length of the record `writeBody(StateWriter&)` writes, from its sizing
// pass under `cap`, or the status that refused it (2 when it does not fit,
// or the body's own reason).
struct StateRecordSize {
  uint64_t size = 0;
  uint8_t status = 0;
  bool ok = false;
};

template <typename BodyWriter>
[[nodiscard]] StateRecordSize measureStateRecord(uint64_t cap, BodyWriter&& writeBody) {
  StateWriter sizing{.limit = cap};
  sizing.writeVersion();
  writeBody(sizing);
  sizing.reserveU64();
  sizing.reserveU64();
  if (sizing.failed()) return {0, sizing.failure(), false};
  return {sizing.position, 0, true};
}

// A drafted record (anything with `ok`, `status` and its measured `size`,
// as a StateRecordSize) framed by `writeBody` into one exact allocation, or
// the draft's refusal: status 4 when the allocation is refused or the body
// ran out of memory, 1 when the body wrote other than it measured.
template <typename Draft, typename BodyWriter>
[[nodiscard]] StateRecordBytes writeDraftedRecord(const Draft& draft, BodyWriter&& writeBody) {
  StateRecordBytes result;
  if (!draft.ok) {
    result.status = draft.status;
    return result;
  }
  result.data = allocateStateRecord(draft.size);
  if (result.data == nullptr) {
    result.status = kStateRecordOutOfMemory;
    return result;
  }
  StateWriter writer{.limit = draft.size, .data = result.data.get(), .size = draft.size};
  writer.writeRecordInPlace(draft.size, writeBody);
  if (writer.failed() || writer.position != draft.size) {
    result.data.reset();
    result.status = writer.failure() == kStateRecordOutOfMemory ? kStateRecordOutOfMemory : kStateRecordMalformed;
    return result;
  }
  result.size = draft.size;
  result.ok = true;
  return result;
}

// Frames the body that `writeBody(StateWriter&)` writes: a sizing pass under
// `cap`, one exact allocation, the writing pass and the digest. Status 2 when
// the record does not fit the cap (or the body's own failure reason), 4 when
// the allocation is refused. The body writer must write the same fields in
// both passes.
template <typename BodyWriter>
[[nodiscard]] StateRecordBytes encodeStateRecord(uint64_t cap, BodyWriter&& writeBody) {
  return writeDraftedRecord(measureStateRecord(cap, writeBody), writeBody);
}

// A growable array whose growth reports failure as a value: reserve returns
// 256 (high byte set) when done, 1 when the byte size would overflow, 2 when
// the allocation is refused; the vector is unchanged on failure. Elements
// must move without throwing.
template <typename T>
class FallibleVector {
 public:
  static constexpr uint16_t kDone = 256;
  static constexpr uint16_t kSizeOverflow = 1;
  static constexpr uint16_t kAllocationRefused = 2;

  FallibleVector() = default;
  FallibleVector(FallibleVector&& other) noexcept
      : items_(std::exchange(other.items_, nullptr)),
        count_(std::exchange(other.count_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  FallibleVector& operator=(FallibleVector&& other) noexcept {
    if (this != &other) {
      destroy();
      items_ = std::exchange(other.items_, nullptr);
      count_ = std::exchange(other.count_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  FallibleVector(const FallibleVector&) = delete;
  FallibleVector& operator=(const FallibleVector&) = delete;
  ~FallibleVector() { destroy(); }

  [[nodiscard]] uint16_t reserve(uint64_t n) {
    static_assert(std::is_nothrow_move_constructible_v<T>);
    if (capacity_ >= n) return kDone;
    if (n > UINT64_MAX / sizeof(T) || n * sizeof(T) > PTRDIFF_MAX) return kSizeOverflow;
    T* fresh = static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{alignof(T)}, std::nothrow));
    if (fresh == nullptr) return kAllocationRefused;
    for (uint64_t i = 0; i < count_; ++i) {
      new (fresh + i) T(std::move(items_[i]));
      items_[i].~T();
    }
    release();
    items_ = fresh;
    capacity_ = n;
    return kDone;
  }

  // Appends within the reserved capacity; false (nothing appended) when full.
  [[nodiscard]] bool push(T value) {
    if (count_ == capacity_) return false;
    new (items_ + count_) T(std::move(value));
    ++count_;
    return true;
  }

  void clear() {
    for (uint64_t i = 0; i < count_; ++i) items_[i].~T();
    count_ = 0;
  }

  [[nodiscard]] uint64_t size() const { return count_; }
  [[nodiscard]] uint64_t capacity() const { return capacity_; }
  [[nodiscard]] bool empty() const { return count_ == 0; }
  [[nodiscard]] T* data() { return items_; }
  [[nodiscard]] const T* data() const { return items_; }
  T& operator[](uint64_t i) { return items_[i]; }
  const T& operator[](uint64_t i) const { return items_[i]; }
  T* begin() { return items_; }
  T* end() { return items_ + count_; }
  const T* begin() const { return items_; }
  const T* end() const { return items_ + count_; }

 private:
  void release() {
    if (items_ != nullptr) ::operator delete(items_, std::align_val_t{alignof(T)});
  }
  void destroy() {
    clear();
    release();
    items_ = nullptr;
    capacity_ = 0;
  }

  T* items_ = nullptr;
  uint64_t count_ = 0;
  uint64_t capacity_ = 0;
};

// Reserves two arrays that grow together to `n` in one call: 256 when both
// hold n, 1 when either cannot (the one that grew keeps its new capacity,
// which changes none of its elements).
template <typename A, typename B>
[[nodiscard]] uint16_t reservePair(FallibleVector<A>& first, FallibleVector<B>& second, uint64_t n) {
  if (first.reserve(n) != FallibleVector<A>::kDone) return 1;
  if (second.reserve(n) != FallibleVector<B>::kDone) return 1;
  return FallibleVector<A>::kDone;
}

}  // namespace talvenrik
