/*
 * Writes a terminal's text-size slots to a byte stream and reads them back in the same fixed
 * order, the active mask first and then all 15 slots, inactive ones included. No names or lengths
 * are stored, so encode and read must change together. After a fault, read only zeroes the slots
 * that remain.
 */
#include <cstring>

#include "core/byte_codec.h"
#include "terminal/side_tables/text_size.h"

namespace talvenrik {

void TextSizeSlots::encode(ByteWriter& writer, const TextSizeSlots& slots) {
  uint16_t mask = 0;
  for (int i = 0; i < kTextSizeSlots; ++i) {
    if (slots.textSizeActive[i]) mask = static_cast<uint16_t>(mask | (1u << i));
  }
  writer.putU16(mask);
  for (const TextSizeSpec& spec : slots.textSizeSpecs) {
    for (const uint8_t parameter : {spec.s, spec.w, spec.n, spec.d, spec.v, spec.h}) writer.putU8(parameter);
    // p and q both set would give 3, a value read refuses.
    writer.putU8(static_cast<uint8_t>((spec.p & 1) | ((spec.q & 1) << 1)));
    writer.putU16(spec.c);
    writer.putU16(spec.unsplitWidth);
    writer.putU8(spec.runFlag);
  }
}

void TextSizeSlots::read(ByteReader& reader, TextSizeSlots& slots) {
  const uint16_t mask = reader.readU16();
  if (mask & 0x8000) reader.ok = false;
  for (int i = 0; i < kTextSizeSlots; ++i) {
    TextSizeSpec& spec = slots.textSizeSpecs[i];
    std::memset(&spec, 0, sizeof spec);
    slots.textSizeActive[i] = 0;
    // The loop goes on after a fault so that later slots are zeroed and do not keep old contents.
    if (!reader.ok) continue;
    // Values go into locals first, so a short input cannot leave a slot half filled.
    uint8_t parameters[6];
    for (uint8_t& parameter : parameters) parameter = reader.readU8();
    const uint8_t flags = reader.readU8();
    const uint16_t columns = reader.readU16();
    const uint16_t unsplitWidth = reader.readU16();
    const uint8_t last = reader.readU8();
    // A slot either shows a string or grows one, never both.
    if (!reader.ok || flags > 2 || last > 1) {
      reader.ok = false;
      continue;
    }
    spec.s = parameters[0];
    spec.w = parameters[1];
    spec.n = parameters[2];
    spec.d = parameters[3];
    spec.v = parameters[4];
    spec.h = parameters[5];
    spec.p = flags & 1;
    spec.q = static_cast<uint8_t>(flags >> 1);
    spec.c = columns;
    spec.unsplitWidth = unsplitWidth;
    spec.runFlag = last;
    slots.textSizeActive[i] = static_cast<uint8_t>((mask >> i) & 1);
  }
}

}  // namespace talvenrik
