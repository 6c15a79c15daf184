#pragma once

// The compact byte codec: LEB128 varints, length-prefixed byte strings and
// texts, and run vectors. The writer appends; the reader walks a span and
// records failure in a sticky `ok` flag instead of throwing.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvenrik {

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

// Appends to a caller-owned vector. Never rewrites what is already there and
// refuses nothing; a refused allocation propagates as std::bad_alloc.
struct ByteWriter {
  std::vector<uint8_t>& out;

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
};

// Appends one Unicode scalar value as UTF-8. The input is not checked.
void appendUtf8(std::vector<uint8_t>& out, uint32_t codePoint);

// Decodes the code point at `position` and advances past it. Classifies by
// the lead byte only and checks nothing: only for text that
// ByteReader::readText has validated, with `position` on a character start.
[[nodiscard]] uint32_t decodeUtf8At(std::string_view text, uint64_t& position);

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
  // A LEB128 varint in its shortest form only (at most ten bytes).
  [[nodiscard]] uint64_t readVarint();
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
  // A plan's text: a u32 little-endian length, then that many bytes.
  [[nodiscard]] std::string readString32();
  // Appends the run vector's entries to `out` and yields the sum of their
  // lengths (0 on failure). On failure `out` may hold a partial vector.
  [[nodiscard]] uint64_t readRuns(std::vector<RunEntry>& out, uint64_t maxTotal, uint64_t maxValue);
  // Appends the entries with absolute positions, each below `limit`. On
  // failure `out` may hold a partial vector.
  [[nodiscard]] bool readDeltaRuns(std::vector<PositionEntry>& out, uint64_t limit, bool withValues,
                                   uint64_t maxValue);

 private:
  void fail() { ok = false; }
};

}  // namespace talvenrik
