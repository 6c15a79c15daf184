/*
 * Converts cell styles to and from their byte-stream form. Writing masks the attribute word in a
 * copy, leaving the style itself alone. Reading rebuilds bytes 0 to 7 as four 16-bit fields, low
 * byte first, checks the attribute word and takes the other twelve bytes singly; callers learn of
 * a fault only from the reader's ok flag.
 */
#include "terminal/screen/cell_style.h"

#include "core/byte_codec.h"

namespace talvenrik {

void CellStyle::encode(ByteWriter& writer, const CellStyle& style) {
  uint8_t out[kCellStyleSize];
  std::memcpy(out, style.bytes, kCellStyleSize);
  // The mask's high byte is 0x1f, so a byte 7 of 0xe5 goes out as 0x05.
  out[7] = static_cast<uint8_t>(out[7] & (kStyleAttributeMask >> 8));
  writer.putRaw(out);
}

void CellStyle::decode(CellStyle& style, ByteReader& reader) {
  std::memset(style.bytes + 7, 0, kCellStyleSize - 7);
  if (!reader.ok || reader.remaining() < 2) {
    std::memset(style.bytes, 0, kCellStyleSize);
    reader.ok = false;
    return;
  }
  // Flags, foreground, background and the attribute word; a short input
  // leaves the field it cut and the later ones 0.
  for (size_t field = 0; field < 4; ++field) {
    const uint16_t value = reader.readU16();
    const uint16_t stored = field == 3 ? static_cast<uint16_t>(value & kStyleAttributeMask) : value;
    style.bytes[2 * field] = static_cast<uint8_t>(stored);
    style.bytes[2 * field + 1] = static_cast<uint8_t>(stored >> 8);
    if (!reader.ok) {
      std::memset(style.bytes + 2 * field, 0, kCellStyleSize - 2 * field);
      return;
    }
    if (field == 3) {
      const bool badUnderline = (value & CellBits::UnderlineColorMask) > ColorDirect;
      const bool badZone = (value & CellBits::SemanticZoneMask) == CellBits::SemanticZoneMask;
      if (badUnderline || badZone || (value & ~kStyleAttributeMask) != 0 || reader.remaining() == 0) {
        // Bytes 8 to 19 are still 0 here from the memset at the top.
        reader.ok = false;
        return;
      }
    }
  }
  for (size_t i = 8; i < kCellStyleSize; ++i) {
    if (reader.remaining() == 0) {
      reader.ok = false;
      return;
    }
    style.bytes[i] = reader.readU8();
  }
}

}  // namespace talvenrik
