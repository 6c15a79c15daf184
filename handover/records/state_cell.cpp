#include "handover/records/state_cell.h"

#include <bit>
#include <cstddef>
#include <cstring>

#include "handover/records/state_writer.h"
#include "terminal/screen/cell_style.h"

namespace talvenrik {

namespace {

// On a little-endian machine the record's first 30 bytes (code point, style,
// combining mark, link id) are the cell's first 30 bytes in memory, so a run
// of cells is copied rather than written field by field.
constexpr bool kCellRecordIsMemory = std::endian::native == std::endian::little &&
                                     offsetof(Cell, codePoint) == 0 && kCellStyleOffset == 4 &&
                                     offsetof(Cell, combining) == 24 && offsetof(Cell, linkId) == 28 &&
                                     offsetof(Cell, extraRef) == 30;
constexpr size_t kCellRecordPrefix = 30;
// The attribute word's high byte within the record (style byte 7).
constexpr size_t kAttributeHighByte = 4 + 7;

void putCellRecord(const Cell& cell, uint8_t* out) {
  if constexpr (kCellRecordIsMemory) {
    std::memcpy(out, &cell, kCellRecordPrefix);
  } else {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(cell.codePoint >> (8 * i));
    std::memcpy(out + 4, CellStyle::of(cell).bytes, kCellStyleSize);
    for (int i = 0; i < 4; ++i) out[24 + i] = static_cast<uint8_t>(cell.combining >> (8 * i));
    out[28] = static_cast<uint8_t>(cell.linkId);
    out[29] = static_cast<uint8_t>(cell.linkId >> 8);
  }
  out[kAttributeHighByte] = static_cast<uint8_t>(out[kAttributeHighByte] & (kStyleAttributeMask >> 8));
  const uint16_t cluster = static_cast<uint16_t>(cell.extraRef >> CellBits::ExtraIdShift);
  out[30] = static_cast<uint8_t>(cell.extraRef & CellBits::HasCombining);
  out[31] = static_cast<uint8_t>(cluster);
  out[32] = static_cast<uint8_t>(cluster >> 8);
}

// The checks readStateCell makes, on one record's bytes: the attribute word
// (no bits above 12, an underline colour the screen holds, never zone 3),
// the combining flag and the cluster id.
[[nodiscard]] bool cellRecordValid(const uint8_t* record) {
  const uint16_t attributes = static_cast<uint16_t>(record[10] | (record[11] << 8));
  return (attributes & ~kStyleAttributeMask) == 0 && (attributes & CellBits::UnderlineColorMask) <= ColorDirect &&
         (attributes & CellBits::SemanticZoneMask) != CellBits::SemanticZoneMask && record[30] <= 1 &&
         record[32] < 0x80;
}

// Claims `count` records from `reader`, or clears its ok flag.
[[nodiscard]] const uint8_t* claimCellRecords(ByteReader& reader, uint64_t count) {
  if (!reader.ok || reader.remaining() / kStateCellBytes < count) {
    reader.ok = false;
    return nullptr;
  }
  const uint8_t* records = reader.data + reader.pos;
  reader.pos += count * kStateCellBytes;
  return records;
}

}  // namespace

void StateWriter::writeCell(const Cell& cell) { writeCells(&cell, 1); }

void StateWriter::writeCells(const Cell* cells, uint64_t count) {
  if (count > UINT64_MAX / kStateCellBytes) {
    status = kOutOfRoom;
    return;
  }
  const uint64_t bytes = count * kStateCellBytes;
  if (!claim(bytes)) return;
  if (size == 0 || bytes == 0) {
    position += bytes;
    return;
  }
  if (position > size || size - position < bytes) {
    status = kOutOfRoom;
    return;
  }
  uint8_t* out = data + position;
  for (uint64_t i = 0; i < count; ++i, out += kStateCellBytes) putCellRecord(cells[i], out);
  position += bytes;
}

bool readStateCell(ByteReader& reader, Cell& cell) { return readStateCells(reader, &cell, 1); }

bool readStateCells(ByteReader& reader, Cell* cells, uint64_t count) {
  const uint8_t* record = claimCellRecords(reader, count);
  if (record == nullptr) return false;
  for (uint64_t i = 0; i < count; ++i, record += kStateCellBytes) {
    if (!cellRecordValid(record)) {
      reader.ok = false;
      return false;
    }
    Cell& cell = cells[i];
    if constexpr (kCellRecordIsMemory) {
      std::memcpy(&cell, record, kCellRecordPrefix);
    } else {
      ByteReader fields(std::span<const uint8_t>(record, kCellRecordPrefix));
      cell.codePoint = fields.readU32();
      CellStyle style;
      CellStyle::decode(style, fields);
      style.applyTo(cell);
      cell.combining = fields.readU32();
      cell.linkId = fields.readU16();
    }
    const uint16_t cluster = static_cast<uint16_t>(record[31] | (record[32] << 8));
    cell.extraRef = static_cast<uint16_t>(record[30] | (cluster << CellBits::ExtraIdShift));
  }
  return true;
}

bool checkStateCells(ByteReader& reader, uint64_t count) {
  const uint8_t* record = claimCellRecords(reader, count);
  if (record == nullptr) return false;
  for (uint64_t i = 0; i < count; ++i, record += kStateCellBytes) {
    if (!cellRecordValid(record)) {
      reader.ok = false;
      return false;
    }
  }
  return true;
}

}  // namespace talvenrik
