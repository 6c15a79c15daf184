/*
 * Writes a screen cell as a fixed run of fields and reads it back in the same order, splitting
 * extraRef into a flag byte and a 16-bit id.
 */
#include "handover/state_cell.h"

#include "handover/state_writer.h"
#include "terminal/screen/cell_style.h"

namespace talvenrik {

void StateWriter::writeCell(const Cell& cell) {
  writeU32(cell.codePoint);
  uint8_t style[kCellStyleSize];
  std::memcpy(style, CellStyle::of(cell).bytes, kCellStyleSize);
  // Drops the bits of style byte 7 that the attribute mask does not cover.
  style[7] = static_cast<uint8_t>(style[7] & (kStyleAttributeMask >> 8));
  writeBytes(style, kCellStyleSize);
  writeU32(cell.combining);
  writeU16(cell.linkId);
  writeU8(static_cast<uint8_t>(cell.extraRef & CellBits::HasCombining));
  writeU16(static_cast<uint16_t>(cell.extraRef >> CellBits::ExtraIdShift));
}

bool readStateCell(ByteReader& reader, Cell& cell) {
  cell = defaultBlankCell;
  cell.codePoint = reader.readU32();
  CellStyle style;
  CellStyle::decode(style, reader);
  cell.combining = reader.readU32();
  cell.linkId = reader.readU16();
  const uint8_t hasCombining = reader.readU8();
  const uint16_t clusterId = reader.readU16();
  // An id below 0x8000 takes 15 bits, so id and flag together fit the 16 of extraRef. On failure
  // the cell is already partly overwritten.
  if (!reader.ok || hasCombining > 1 || clusterId >= 0x8000) {
    reader.ok = false;
    return false;
  }
  style.applyTo(cell);
  cell.extraRef = static_cast<uint16_t>(hasCombining | (clusterId << CellBits::ExtraIdShift));
  return true;
}

}  // namespace talvenrik
