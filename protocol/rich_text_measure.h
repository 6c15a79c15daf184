#pragma once

// A client's measurement of rich text a program placed over the grid: the
// values and sizes the host asked about, the end offset of each run, and the
// run tables of the text and of an optional trailer position.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/byte_codec.h"
#include "workspace/measured_runs.h"

namespace talvenrik {

struct RichTextMeasure {
  std::array<uint32_t, 9> values{};  // value 1 .. value 9
  std::array<uint16_t, 4> sizes{};   // size 1 .. size 4
  bool flags[3] = {};                // bit 2: runs or spans are present
  std::vector<uint32_t> offsets;     // the end offset of each run, rising
  MeasuredRuns runs;
  bool hasTrailer = false;
  uint32_t trailerPosition = 0;
  std::shared_ptr<const MeasuredRuns> trailerRuns;

  // Value 3: the measured length, at most the request's text length.
  [[nodiscard]] uint32_t measuredLength() const { return values[2]; }
};

// Reads a whole answer; false when any field breaks its bound or the tables
// disagree. The caller also requires the reader to stand at the answer's end.
[[nodiscard]] bool decodeRichTextMeasure(ByteReader& reader, RichTextMeasure& record);

}  // namespace talvenrik
