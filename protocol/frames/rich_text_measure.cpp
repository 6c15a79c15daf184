/*
 * Decodes a client's text measurement from the wire, turns it into the block measurement handed on
 * to the program, and encodes the request for such a measurement. The decoder enforces the bounds
 * and the agreement between offsets and tables, and blockMeasurementOf copies the result without
 * checking again, so it should be given only records the decoder accepted.
 */
#include "protocol/frames/rich_text_measure.h"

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

// The value is stored even when it is refused, so callers use it only after a true result.
bool bounded(ByteReader& reader, uint64_t max, uint64_t& out) {
  out = reader.readVarint();
  return reader.ok && out <= max;
}

// Each offset is the end of its line; clusters need lines (the table reader
// refuses them alone) and flag bit 2.
bool tablesAgree(const RichTextMeasure& m) {
  const MeasureTables& t = m.tables;
  // With neither spans nor pieces there is nothing to compare, and line offsets may stand alone,
  // whatever the flag says.
  if (t.spans.empty()) return t.pieces.empty() || (m.flags[2] && m.offsets.empty());
  if (!m.flags[2] || m.offsets.size() != t.spans.size()) return false;
  for (size_t i = 0; i < t.spans.size(); ++i) {
    if (m.offsets[i] != t.spans[i].end) return false;
  }
  return true;
}

}  // namespace

// The record should start out empty, since offsets are appended to it. After a false result it may
// be partly filled and must not be used.
bool decodeRichTextMeasure(ByteReader& reader, RichTextMeasure& record) {
  uint64_t value = 0;
  // Values 1 to 6, the four sizes, values 7 to 9, in that wire order.
  for (size_t i = 0; i < 6; ++i) {
    if (!bounded(reader, kValueBounds[i], value)) return false;
    // The cast loses nothing, because no bound in the table is above UINT32_MAX.
    record.values[i] = static_cast<uint32_t>(value);
  }
  for (size_t i = 0; i < 4; ++i) {
    // The first two sizes must not be 0, while the last two may be.
    if (!bounded(reader, kMaxSize, value) || (i < 2 && value == 0)) return false;
    record.sizes[i] = static_cast<uint16_t>(value);
  }
  for (size_t i = 6; i < 9; ++i) {
    if (!bounded(reader, kValueBounds[i], value)) return false;
    record.values[i] = static_cast<uint32_t>(value);
  }
  const uint8_t flags = reader.readU8();
  // Only three flag bits exist, so 5 sets the first and the third, and 8 is refused.
  if (!reader.ok || flags > 7) return false;
  for (int bit = 0; bit < 3; ++bit) record.flags[bit] = (flags >> bit) & 1;

  uint64_t count = 0;
  // An offset takes at least one byte, so a count above the bytes left cannot be honest input;
  // refusing it here comes before the memory is reserved.
  if (!bounded(reader, kMaxOffsets, count) || count > reader.remaining()) return false;
  record.offsets.reserve(count);
  uint64_t previous = 0;
  for (uint64_t i = 0; i < count; ++i) {
    // Offsets rise strictly, so no line is empty: 3, 7, 7 fails at the second 7.
    if (!bounded(reader, kMaxOffsets, value) || value == 0 || value <= previous) return false;
    record.offsets.push_back(static_cast<uint32_t>(value));
    previous = value;
  }
  readMeasureTables(reader, record.tables);
  if (!reader.ok || !tablesAgree(record)) return false;

  // The trailer is optional: a record that ends here and one with a marker of 0 both have none.
  if (reader.remaining() == 0) return true;
  const uint8_t marker = reader.readU8();
  if (!reader.ok || marker > 1) return false;
  if (marker == 0) return true;
  if (!bounded(reader, kMaxTrailerPosition, value)) return false;
  record.hasTrailer = true;
  record.trailerPosition = static_cast<uint32_t>(value);
  auto trailer = std::make_shared<MeasureTables>();
  readMeasureTables(reader, *trailer);
  // Both span lists must be non-empty before the calls to back() below.
  if (!reader.ok || record.tables.spans.empty() || trailer->spans.empty()) return false;
  // The position lies inside the measured text, and the trailer's spans end just past it. If the
  // main spans end at 20, position 11 needs a trailer ending at 12, and position 20 is refused.
  if (record.trailerPosition >= record.tables.spans.back().end ||
      trailer->spans.back().end != record.trailerPosition + 1) {
    return false;
  }
  record.trailerTables = std::move(trailer);
  return true;
}

BlockMeasurement blockMeasurementOf(const RichTextMeasure& record) {
  BlockMeasurement out;
  const std::array<uint32_t, 9>& v = record.values;
  out.columns = v[0];
  out.rows = v[1];
  out.codePointsFit = v[2];
  out.defaultAdvance = v[3];
  out.linesPerBox = v[4];
  out.epoch = v[5];
  for (size_t i = 0; i < 4; ++i) out.metrics[i] = record.sizes[i];
  out.firstLineHeight = v[6];
  out.firstLineBaseline = v[7];
  out.leastWidth = v[8];
  out.fits = record.flags[0] ? 1 : 0;
  out.exact = record.flags[1] ? 1 : 0;
  out.shaped = record.flags[2] ? 1 : 0;
  // The client names where each line ends; the program hears where each
  // begins, as for a text the host measured itself. Lines are contiguous
  // from 0, so a line begins where the one before it ended.
  out.lineStarts.reserve(record.offsets.size());
  // Ends of 5, 12 and 20 become starts of 0, 5 and 12; the last end has no start to give.
  for (size_t i = 0; i < record.offsets.size(); ++i) out.lineStarts.push_back(i == 0 ? 0 : record.offsets[i - 1]);
  out.shapedLines.reserve(record.tables.spans.size());
  for (const MeasureSpan& s : record.tables.spans) {
    // These initializers go by position, and value6 comes before value5, so their order has to
    // follow the target's fields.
    out.shapedLines.push_back({s.start, s.end, s.byteOffset, s.byteLength, s.value4, s.value6, s.value5});
  }
  out.clusters.reserve(record.tables.pieces.size());
  for (const MeasurePiece& p : record.tables.pieces) {
    out.clusters.push_back({p.start, p.end, p.span, p.value3, p.value4});
  }
  return out;
}

// Appends to whatever the buffer already holds. The fixed fields come first and the content last.
void encodeMeasureRequest(std::vector<uint8_t>& out, const BlockLayoutRequest& request) {
  ByteWriter w{out};
  w.putU32(request.serial);
  w.putU16(request.blockId);
  w.putU16(request.width);
  w.putU16(request.height);
  for (const uint8_t b : {request.overflow, request.alignment, request.gridMetrics}) w.putU8(b);
  for (const uint8_t b : request.padding) w.putU8(b);
  w.putU8(request.glyphs);
  encodeRichTextContent(out, request.content);
}

}  // namespace talvenrik
