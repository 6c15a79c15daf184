#pragma once

// The compact byte codec: LEB128 varints, length-prefixed byte strings and
// texts, and run vectors. The writer appends; the reader walks a span and
// records failure in a sticky `ok` flag instead of throwing.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvenrik {

class ByteBuffer;

// The largest blob a u32-length field may carry, on both sides.
inline constexpr uint32_t kMaxBlob32 = 524288;

// One entry of a run vector: `length` consecutive items sharing `value`.
struct RunEntry {
  uint64_t length = 0;
  uint64_t value = 0;

  bool operator==(const RunEntry&) const = default;
};

// One entry of a delta run vector: an absolute `position` and its `value`
// (0 when the vector carries no values).
struct PositionEntry {
  uint64_t position = 0;
  uint64_t value = 0;

  bool operator==(const PositionEntry&) const = default;
};

// A 128-bit value as the wire carries identities and digests: two u64, the
// low (first) half first.
struct U128 {
  uint64_t low = 0;
  uint64_t high = 0;

  [[nodiscard]] bool isZero() const { return (low | high) == 0; }
  bool operator==(const U128&) const = default;
};

// Appends to a caller-owned vector. Never rewrites what is already there and
// refuses nothing; a refused allocation propagates as std::bad_alloc.
struct ByteWriter {
  std::vector<uint8_t>& out;

  // Makes room for `extra` more bytes, growing the vector at least
  // geometrically so that appending many small records stays linear (a
  // reserve of the exact size would reallocate on every append).
  void reserve(uint64_t extra) {
    if (out.capacity() - out.size() < extra) out.reserve(std::max<uint64_t>(out.size() + extra, 2 * out.capacity()));
  }

  void putVarint(uint64_t value);
  // A byte string: varint count, then the bytes. No UTF-8 check.
  void putString(std::string_view text);
  void putBytes(std::span<const uint8_t> bytes);
  // Varint count, then each entry's length and value. Lengths must be non-zero.
  void putRuns(std::span<const RunEntry> runs);
  // Varint count, then each entry's distance from the previous position
  // (the first from 0) and, when `withValues`, its value. Positions must
  // strictly increase.
  void putDeltaRuns(std::span<const PositionEntry> entries, bool withValues);

  // Little-endian fixed-width numbers.
  void putU8(uint8_t value) { out.push_back(value); }
  void putU16(uint16_t value);
  void putU32(uint32_t value);
  void putU64(uint64_t value);
  // Two u64, the first (low) half first.
  void putU128(U128 value);
  // A signed value zigzag-coded, (v * 2) XOR (v >> 63), as a varint: small
  // magnitudes of either sign stay short (-1 is the byte 1).
  void putZigzag(int64_t value) {
    putVarint((static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63));
  }
  // The first two u64 fields of a pair of counters, in the U128 layout.
  template <typename Pair>
  void putU64Pair(const Pair& pair) {
    putU64(pair.first);
    putU64(pair.second);
  }
  // The host's Echo payload: the Probe's value, then the microseconds it was
  // held (4294967295 when that does not fit).
  void putEcho(uint64_t value, uint32_t heldMicros) {
    putU64(value);
    putU32(heldMicros);
  }
  void putRaw(std::span<const uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
};

// A running byte total for sizing passes: `add` refuses a sum past 2^64 - 1
// and leaves the total as it was. The product count * size is the caller's to
// bound first.
struct SizeTally {
  uint64_t& total;

  [[nodiscard]] bool add(uint64_t count, uint64_t size) {
    const uint64_t amount = count * size;
    if (amount > UINT64_MAX - total) return false;
    total += amount;
    return true;
  }
};

// The byte count of `value` as a shortest-form LEB128 varint (1 to 10).
[[nodiscard]] constexpr uint64_t varintSize(uint64_t value) {
  uint64_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

// The bytes of a length-prefixed string of `length` bytes.
[[nodiscard]] constexpr uint64_t textSize(uint64_t length) { return varintSize(length) + length; }

// Appends one Unicode scalar value as UTF-8. The input is not checked.
void appendUtf8(std::vector<uint8_t>& out, uint32_t codePoint);

// Decodes the code point at `position` and advances past it. Classifies by
// the lead byte only and checks nothing: only for text that
// ByteReader::readText has validated, with `position` on a character start.
[[nodiscard]] uint32_t decodeUtf8At(std::string_view text, uint64_t& position);

// A remaining-bytes counter that outlives one read, and the reason of a
// refusal: a reader that charges lengths to it tells a record over a limit
// (`overLimit` set) from a malformed one.
struct ReadBudget {
  uint64_t remaining = 0;
  bool overLimit = false;
};

// The read budget of one handover blob: the bytes its texts and its byte
// strings may take in all, and the over-limit flag. Blob readers with
// further counters of their own extend it.
struct BlobReadBudget {
  uint64_t stringBytesLeft = 0;
  uint64_t blobBytesLeft = 0;
  bool overLimit = false;
};

// Walks a byte span. Once `ok` is false it stays false and every read yields
// 0, an empty view or false without consuming anything. A failing read keeps
// whatever it had consumed before it failed.
struct ByteReader {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  uint64_t pos = 0;
  bool ok = true;

  ByteReader() = default;
  explicit ByteReader(std::span<const uint8_t> input)
      : data(input.data()), size(input.size()) {}

  [[nodiscard]] uint64_t remaining() const { return size - pos; }

  // One raw byte.
  [[nodiscard]] uint8_t readU8();
  // Little-endian fixed-width reads; a short read clears `ok`, yields 0 and
  // leaves `pos` where it was.
  [[nodiscard]] uint32_t readU32();
  [[nodiscard]] uint64_t readU64();
  [[nodiscard]] uint16_t readU16();
  // Two u64, the low half first. A short second half fails with the first
  // already consumed.
  [[nodiscard]] U128 readU128();
  // One byte, 0 or 1; 2 and above fail.
  [[nodiscard]] bool readBool();
  // A presence byte (0 or 1), then the value when present.
  [[nodiscard]] std::optional<uint64_t> readOptionalU64();
  [[nodiscard]] std::optional<uint8_t> readOptionalU8();
  // A zigzag-coded canonical varint; the 32-bit form fails outside the i32 range.
  [[nodiscard]] int32_t readZigzag32();
  [[nodiscard]] int64_t readZigzag();
  // A u32 length of at most kMaxBlob32 bytes, then the bytes, copied.
  [[nodiscard]] std::string readBlob32();
  // A canonical varint length of at most `bound`, then the bytes, copied and
  // not checked as text.
  [[nodiscard]] std::string readBoundedString(uint64_t bound);
  // A varint length of at most `bound`, then the bytes appended to `out`.
  // A length over the bound or the input clears `ok`; a buffer that cannot
  // grow returns false with `ok` untouched.
  [[nodiscard]] bool readBytesInto(ByteBuffer& out, uint64_t bound);
  // `count` raw bytes as a view into the input.
  [[nodiscard]] std::span<const uint8_t> readSpan(uint64_t count);
  // A LEB128 varint in its shortest form only (at most ten bytes).
  [[nodiscard]] uint64_t readVarint();
  // A varint whose value must fit in a byte.
  [[nodiscard]] uint8_t readByteVarint() {
    const uint64_t value = readVarint();
    if (value > 0xFF) {
      fail();
      return 0;
    }
    return static_cast<uint8_t>(value);
  }
  // A text of at most `maxLength` bytes of well-formed UTF-8, as a view into
  // the input.
  [[nodiscard]] std::string_view readText(uint64_t maxLength);
  // A record's short text: a u16 little-endian length of at most `limit`,
  // then that many bytes. Anything else clears `ok` and yields empty.
  [[nodiscard]] std::string readShortString(uint64_t limit);
  // A record's tag list: a count byte of at most 16, then that many short
  // texts of at most 64 bytes. A count above 16 or a missing count byte
  // clears `ok`; a list read while `ok` cleared is not to be used.
  [[nodiscard]] std::vector<std::string> readTagList();
  // A structure record's tag list: a varint count of at most 16 (and not
  // beyond the bytes left), then each tag as a bounded string of at most 64
  // bytes. A refused count yields an empty list.
  [[nodiscard]] std::vector<std::string> readVarintTagList();
  // A plan's text: a u32 little-endian length, then that many bytes.
  [[nodiscard]] std::string readString32();
  // A u32 little-endian length of at most `limit`, then that many bytes, as
  // a view into the input. A short length, a length over the limit or past
  // the input clears `ok` and yields an empty view.
  [[nodiscard]] std::span<const uint8_t> readLengthPrefixed(uint64_t limit);
  // A u32 count of at most 64 (refused when fewer than count bytes follow
  // it), then count identities of two u64, the low half first. Running out
  // inside the list clears `ok` and keeps the identities read.
  [[nodiscard]] bool readIdentityList(std::vector<U128>& out);
  // A u64 length of at most `maximum` and not past the input, then that
  // many bytes as a view into the input.
  [[nodiscard]] std::span<const uint8_t> readBytes64(uint64_t maximum);
  // A u32 length, then the bytes as a view, charged to `budget`: a length
  // over what the budget has left sets its over-limit flag; both refusals
  // clear `ok`. `readCappedBytes` bounds the length by `cap` as well.
  [[nodiscard]] std::span<const uint8_t> readSizedBytes(ReadBudget& budget);
  [[nodiscard]] std::span<const uint8_t> readCappedBytes(ReadBudget& budget, uint64_t cap);
  // A u32 element count, charged to `counter`: above it sets `overLimit`;
  // more elements of `elementSize` bytes than the input still holds clears
  // `ok` alone, so a hostile count never sizes an allocation.
  [[nodiscard]] uint32_t readCount(uint64_t& counter, uint64_t elementSize, bool& overLimit);
  // A u32-prefixed byte string charged to the blob-byte budget.
  [[nodiscard]] std::span<const uint8_t> readBoundedBytes(BlobReadBudget& budget);
  // A u32-prefixed text charged to the string-byte budget, as a view.
  [[nodiscard]] std::string_view readBudgetedString(BlobReadBudget& budget);
  // A u32 count of at most `bound` texts, each as `readBudgetedString`,
  // appended to `out` when one is given. Stops at the first failure.
  [[nodiscard]] bool readStringList(BlobReadBudget& budget, std::vector<std::string>* out, uint32_t bound);
  // The same with at most 16 texts: the element of `readStringLists`.
  [[nodiscard]] bool readShortStringList(BlobReadBudget& budget, std::vector<std::string>* out);
  // A u32 count of at most 4 u64, each non-zero and none repeated (within
  // the list, and against what `out` already holds when given).
  [[nodiscard]] bool readSmallU64Vector(BlobReadBudget& budget, std::vector<uint64_t>* out);
  // A u32 count of at most `bound` short text lists.
  [[nodiscard]] bool readStringLists(BlobReadBudget& budget, std::vector<std::vector<std::string>>* out,
                                     uint32_t bound);
  // Appends the run vector's entries to `out` and yields the sum of their
  // lengths (0 on failure). On failure `out` may hold a partial vector.
  [[nodiscard]] uint64_t readRuns(std::vector<RunEntry>& out, uint64_t maxTotal, uint64_t maxValue);
  // Appends the entries with absolute positions, each below `limit`. On
  // failure `out` may hold a partial vector.
  [[nodiscard]] bool readDeltaRuns(std::vector<PositionEntry>& out, uint64_t limit, bool withValues,
                                   uint64_t maxValue);

 private:
  void fail() { ok = false; }
  // A u32-prefixed byte string charged to `left`, one of `budget`'s pools.
  [[nodiscard]] std::span<const uint8_t> readPooledBytes(BlobReadBudget& budget, uint64_t& left);
};

}  // namespace talvenrik
