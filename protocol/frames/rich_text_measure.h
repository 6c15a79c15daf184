#pragma once

// A client's measurement of rich text a program placed over the grid: the
// values and sizes the host asked about, the end offset of each line, and
// the line and cluster tables of the text and of an optional trailer
// position.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/byte_codec.h"
#include "terminal/blocks/block_layout.h"
#include "workspace/rich_text_codecs.h"

namespace talvenrik {

struct RichTextMeasure {
  std::array<uint32_t, 9> values{};  // value 1 .. value 9
  std::array<uint16_t, 4> sizes{};   // size 1 .. size 4
  bool flags[3] = {};                // bit 2: lines or clusters are present
  std::vector<uint32_t> offsets;     // the end offset of each line, rising
  MeasureTables tables;              // lines (spans) and clusters (pieces)
  bool hasTrailer = false;
  uint32_t trailerPosition = 0;
  std::shared_ptr<const MeasureTables> trailerTables;

  // Value 3: the measured length, at most the request's text length.
  [[nodiscard]] uint32_t measuredLength() const { return values[2]; }
};

// Reads a whole answer; false when any field breaks its bound or the tables
// disagree. The caller also requires the reader to stand at the answer's end.
[[nodiscard]] bool decodeRichTextMeasure(ByteReader& reader, RichTextMeasure& record);

// The answer as the measurement a program hears and a placed block is laid
// out from, in reply order: values 1..5 the columns, rows, code points that
// fit, default advance and lines per box; value 6 the epoch; the sizes the
// four metrics; values 7 and 8 the first line's height and baseline; value
// 9 the least width; the flags fits, exact and shaped; from the offsets the
// line starts (each line begins where the one before it ended); the tables
// the shaped lines and clusters.
[[nodiscard]] BlockMeasurement blockMeasurementOf(const RichTextMeasure& record);

// The payload of a MeasureRequest (kind 55) for a pending measurement: its
// serial, block id, width, height, overflow, alignment, grid metrics, the
// four paddings and G, then the content.
void encodeMeasureRequest(std::vector<uint8_t>& out, const BlockLayoutRequest& request);

}  // namespace talvenrik
