/*
 * Reads a client's measurement answer from a byte reader into a record, field by field in wire
 * order, and gives up at the first value that breaks its bound. The run table comes after the
 * flags and the offsets list and is then checked against both; an optional trailer is checked
 * against the end of the main table's last run. The record is filled as reading goes on, so after
 * a false result it may hold part of an answer.
 */
#include "protocol/rich_text_measure.h"

namespace talvenrik {

namespace {

constexpr uint64_t kMaxValue = 16777216;
constexpr uint64_t kMaxSize = 6400;
constexpr uint64_t kMaxOffsets = 4096;
constexpr uint64_t kMaxValue9 = 1024;
constexpr uint64_t kMaxTrailerPosition = 4095;

// The bound of each of the nine values, in wire order.
constexpr std::array<uint64_t, 9> kValueBounds{kMaxValue, kMaxValue, 4096,      kMaxValue, kMaxValue,
                                               UINT32_MAX, kMaxValue, kMaxValue, kMaxValue9};

// Writes out even when it returns false, so callers must test the result before they use the
// value.
bool bounded(ByteReader& reader, uint64_t max, uint64_t& out) {
  out = reader.readVarint();
  return reader.ok && out <= max;
}

bool tablesAgree(const RichTextMeasure& m) {
  const MeasuredRuns& t = m.runs;
  // Spans may come without runs, but then flag 2 must be set and the offsets list empty.
  if (t.runs.empty()) return t.spans.empty() || (m.flags[2] && m.offsets.empty());
  if (!m.flags[2] || m.offsets.size() != t.runs.size()) return false;
  for (size_t i = 0; i < t.runs.size(); ++i) {
    if (m.offsets[i] != t.runs[i].end) return false;
  }
  return true;
}

}  // namespace

bool decodeRichTextMeasure(ByteReader& reader, RichTextMeasure& record) {
  uint64_t value = 0;
  // Values 1 to 6, the four sizes, values 7 to 9, in that wire order.
  for (size_t i = 0; i < 6; ++i) {
    if (!bounded(reader, kValueBounds[i], value)) return false;
    record.values[i] = static_cast<uint32_t>(value);
  }
  for (size_t i = 0; i < 4; ++i) {
    // The first two sizes must be at least 1, while the last two may be 0.
    if (!bounded(reader, kMaxSize, value) || (i < 2 && value == 0)) return false;
    record.sizes[i] = static_cast<uint16_t>(value);
  }
  for (size_t i = 6; i < 9; ++i) {
    if (!bounded(reader, kValueBounds[i], value)) return false;
    record.values[i] = static_cast<uint32_t>(value);
  }
  const uint8_t flags = reader.readU8();
  // The flags fill bits 0 to 2, so a byte above 7 has a bit with no meaning here; 5 sets flags 0
  // and 2.
  if (!reader.ok || flags > 7) return false;
  for (int bit = 0; bit < 3; ++bit) record.flags[bit] = (flags >> bit) & 1;

  uint64_t count = 0;
  // An offset takes at least one byte, so a count above the bytes left is refused before memory is
  // reserved for it.
  if (!bounded(reader, kMaxOffsets, count) || count > reader.remaining()) return false;
  record.offsets.reserve(count);
  uint64_t previous = 0;
  for (uint64_t i = 0; i < count; ++i) {
    // Offsets rise strictly: 3, 7 passes and 3, 3 does not.
    if (!bounded(reader, kMaxOffsets, value) || value == 0 || value <= previous) return false;
    record.offsets.push_back(static_cast<uint32_t>(value));
    previous = value;
  }
  record.runs = readMeasuredRuns(reader);
  if (!reader.ok || !tablesAgree(record)) return false;

  if (reader.remaining() == 0) return true;
  const uint8_t marker = reader.readU8();
  if (!reader.ok || marker > 1) return false;
  if (marker == 0) return true;
  if (!bounded(reader, kMaxTrailerPosition, value)) return false;
  record.hasTrailer = true;
  record.trailerPosition = static_cast<uint32_t>(value);
  auto trailer = std::make_shared<MeasuredRuns>(readMeasuredRuns(reader));
  if (!reader.ok || record.runs.runs.empty() || trailer->runs.empty()) return false;
  // With a last run ending at 10, position 9 is the highest allowed, and the trailer's own runs
  // must then end at 10.
  if (record.trailerPosition >= record.runs.runs.back().end ||
      trailer->runs.back().end != record.trailerPosition + 1) {
    return false;
  }
  record.trailerRuns = std::move(trailer);
  return true;
}

}  // namespace talvenrik
