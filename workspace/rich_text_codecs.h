#pragma once

// The byte forms of a placed block's rich-text content, as it travels to
// clients, and the reader of the two tables of a measurement a client sends
// back (its lines and clusters). Numbers little-endian, counts and lengths
// as LEB128.

#include <cstdint>
#include <vector>

#include "core/byte_codec.h"
#include "terminal/blocks/placed_block_table.h"

namespace talvenrik {

inline constexpr uint64_t kMaxMeasureEntries = 4096;

// A line of the client's measurement: code points [start, end), its top
// (byteOffset, the sum of the heights above it), its height (byteLength),
// baseline (value4), width (value5) and left offset (value6).
struct MeasureSpan {
  uint32_t start = 0;
  uint32_t end = 0;
  uint32_t byteOffset = 0;
  uint32_t byteLength = 0;
  uint32_t value4 = 0;
  uint32_t value5 = 0;
  uint32_t value6 = 0;
  friend bool operator==(const MeasureSpan&, const MeasureSpan&) = default;
};

// A cluster: code points [start, end) on span `span`, from position value3 to value4.
struct MeasurePiece {
  uint32_t start = 0;
  uint32_t end = 0;
  uint32_t span = 0;
  uint32_t value3 = 0;
  uint32_t value4 = 0;
  friend bool operator==(const MeasurePiece&, const MeasurePiece&) = default;
};

struct MeasureTables {
  std::vector<MeasureSpan> spans;
  std::vector<MeasurePiece> pieces;
};

// Appends the content: code points, runs (start, size, font, colours,
// style, alignment, spacing mode, the six paragraph values), fonts, colours.
void encodeRichTextContent(std::vector<uint8_t>& bytes, const BlockContent& content);

// Reads both tables into `out`; a table that breaks a rule clears the
// reader's ok flag and the caller discards what was read.
void readMeasureTables(ByteReader& reader, MeasureTables& out);

}  // namespace talvenrik
