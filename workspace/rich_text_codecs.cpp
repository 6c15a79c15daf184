/*
 * Writes a block's rich text for clients and takes back the two tables a client measured. Reading
 * fills both tables first and then checks them together, since clusters are judged against the
 * lines they name. A failure shows only in the reader's ok flag, with whatever was read left in
 * the tables.
 */
#include "workspace/rich_text_codecs.h"


namespace talvenrik {
namespace {

constexpr uint64_t kSpanBytes = 28;
constexpr uint64_t kPieceBytes = 20;
constexpr uint32_t kLimit = 0x40000000;

uint64_t readCount(ByteReader& reader, uint64_t entryBytes) {
  const uint64_t count = reader.readVarint();
  // Bounding the count by the bytes left keeps a short input from forcing a large resize: with 100
  // bytes left, at most 3 spans of 28 bytes pass.
  if (reader.ok && (count > kMaxMeasureEntries || count > reader.remaining() / entryBytes)) reader.ok = false;
  return reader.ok ? count : 0;
}

bool spansHold(const std::vector<MeasureSpan>& spans) {
  uint32_t end = 0;
  uint64_t bytes = 0;
  for (const MeasureSpan& s : spans) {
    if (s.start != end || s.start >= s.end || s.end > kMaxMeasureEntries) return false;
    // Lines must stack without gaps: after a first height of 20 the next offset is 20. The 64-bit
    // sum cannot wrap.
    if (s.byteOffset != bytes || s.byteLength == 0 || bytes + s.byteLength >= kLimit) return false;
    if (s.value4 > s.byteLength || s.value5 > kLimit - 1 || s.value6 >= kLimit) return false;
    bytes += s.byteLength;
    end = s.end;
  }
  return true;
}

bool piecesHold(const std::vector<MeasurePiece>& pieces, const std::vector<MeasureSpan>& spans) {
  uint32_t end = 0;
  for (const MeasurePiece& p : pieces) {
    if (p.start != end || p.start >= p.end || p.span >= spans.size()) return false;
    const MeasureSpan& s = spans[p.span];
    if (p.start < s.start || p.end > s.end || p.value3 > kLimit - 1 || p.value4 >= kLimit) return false;
    end = p.end;
  }
  const uint32_t spansEnd = spans.empty() ? 0 : spans.back().end;
  // Clusters must cover the same code points as the lines, and either both tables are empty or
  // neither is.
  return spans.empty() == pieces.empty() && end == spansEnd;
}

}  // namespace

void encodeRichTextContent(std::vector<uint8_t>& bytes, const BlockContent& content) {
  ByteWriter writer{bytes};
  BlockContent::encode(writer, content, BlockContent::RunPlace::Start);
}

void readMeasureTables(ByteReader& reader, MeasureTables& out) {
  out.spans.clear();
  out.pieces.clear();
  const uint64_t spanCount = readCount(reader, kSpanBytes);
  out.spans.resize(spanCount);
  for (MeasureSpan& s : out.spans) {
    for (uint32_t* field : {&s.start, &s.end, &s.byteOffset, &s.byteLength, &s.value4, &s.value5, &s.value6}) {
      *field = reader.readU32();
    }
  }
  const uint64_t pieceCount = readCount(reader, kPieceBytes);
  out.pieces.resize(pieceCount);
  for (MeasurePiece& p : out.pieces) {
    for (uint32_t* field : {&p.start, &p.end, &p.span, &p.value3, &p.value4}) *field = reader.readU32();
  }
  if (reader.ok && !(spansHold(out.spans) && piecesHold(out.pieces, out.spans))) reader.ok = false;
}

}  // namespace talvenrik
