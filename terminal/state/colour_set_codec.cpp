#include <algorithm>
#include <cstring>

#include "core/byte_codec.h"
#include "terminal/state/colour_set.h"

namespace talvenrik {

void writeRgbEntry(ByteWriter& writer, const RgbColour& colour) {
  writer.putU16(colour.red);
  writer.putU16(colour.green);
  writer.putU16(colour.blue);
}

namespace {

RgbColour readRgb(ByteReader& reader) {
  RgbColour colour;
  colour.red = reader.readU16();
  colour.green = reader.readU16();
  colour.blue = reader.readU16();
  return colour;
}

// A sparse list: the count, then per changed index its gap from the
// previous one (the first from 0) and the value written by `putValue`.
template <typename Differs, typename PutValue>
void putSparse(ByteWriter& writer, Differs differs, PutValue putValue) {
  uint64_t count = 0;
  for (int32_t i = 0; i < kPaletteSize; ++i) count += differs(i) ? 1 : 0;
  writer.putVarint(count);
  int32_t previous = 0;
  for (int32_t i = 0; i < kPaletteSize; ++i) {
    if (!differs(i)) continue;
    writer.putVarint(static_cast<uint64_t>(i - previous));
    putValue(i);
    previous = i;
  }
}

// Reads a sparse list written by putSparse: at most one entry per two bytes
// left. False on a fault (the reader's flag is cleared).
template <typename ReadValue>
bool readSparse(ByteReader& reader, ReadValue readValue) {
  const uint64_t count = reader.readVarint();
  if (!reader.ok || count > kPaletteSize || count > reader.remaining() / 2) {
    reader.ok = false;
    return false;
  }
  uint64_t index = 0;
  for (uint64_t n = 0; n < count; ++n) {
    const uint64_t gap = reader.readVarint();
    if (!reader.ok || gap > kPaletteSize || (n > 0 && gap == 0) || index + gap >= kPaletteSize) {
      reader.ok = false;
      return false;
    }
    index += gap;
    readValue(static_cast<int32_t>(index));
    if (!reader.ok) return false;
  }
  return true;
}

}  // namespace

void ColourSet::encodeDifference(ByteWriter& writer, const ColourSet& set, const ColourSet& reference) {
  putSparse(
      writer, [&](int32_t i) { return set.palette[i] != reference.palette[i]; },
      [&](int32_t i) { writeRgbEntry(writer, set.palette[i]); });
  writeRgbEntry(writer, set.dynamicColours.foreground);
  writeRgbEntry(writer, set.dynamicColours.background);
  writeRgbEntry(writer, set.dynamicColours.cursor);
  putSparse(
      writer, [&](int32_t i) { return set.tags[i] != reference.tags[i]; },
      [&](int32_t i) { writer.putVarint(set.tags[i]); });
  for (const RgbColour& colour : set.special) writeRgbEntry(writer, colour);
  for (const uint8_t flag : set.specialSet) writer.putU8(flag);
}

void ColourSet::readDifference(ByteReader& reader, ColourSet& target, const ColourSet& reference) {
  std::copy(std::begin(reference.palette), std::end(reference.palette), std::begin(target.palette));
  (void)readSparse(reader, [&](int32_t i) {
    const RgbColour colour = readRgb(reader);
    if (reader.ok) target.palette[i] = colour;
  });
  // Once the reader has failed every read gives 0, so the fixed fields not
  // read by then come out 0.
  target.dynamicColours.foreground = readRgb(reader);
  target.dynamicColours.background = readRgb(reader);
  target.dynamicColours.cursor = readRgb(reader);
  std::memcpy(target.tags, reference.tags, sizeof target.tags);
  (void)readSparse(reader, [&](int32_t i) {
    const uint64_t tag = reader.readVarint();
    if (tag > 0xFF) reader.ok = false;
    if (reader.ok) target.tags[i] = static_cast<uint8_t>(tag);
  });
  for (RgbColour& colour : target.special) colour = readRgb(reader);
  for (uint8_t& flag : target.specialSet) {
    flag = reader.readU8();
    if (flag > 1) {
      reader.ok = false;
      flag = 0;
    }
  }
}

}  // namespace talvenrik
