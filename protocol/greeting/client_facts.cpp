/*
 * Turns a facts block into a Facts payload and back, with the same field order both ways. The
 * second palette is written as its difference from the first, so the first must be complete before
 * it.
 */
#include "protocol/greeting/client_facts.h"

#include "core/byte_codec.h"

namespace talvenrik {

DecodedFacts decodeFacts(std::span<const uint8_t> payload) {
  DecodedFacts decoded;
  FactsBlock& block = decoded.block;
  ByteReader reader(payload);
  block.display = decodeDisplayFacts(reader);
  block.hasPalettes = reader.readU8();
  if (!reader.ok || block.hasPalettes > 1) return {};
  if (block.hasPalettes == 1) {
    ColourSet::readDifference(reader, block.palettes[0], builtInColourSet());
    ColourSet::readDifference(reader, block.palettes[1], block.palettes[0]);
  }
  // Palettes cut short and bytes left over both discard the whole block.
  if (!reader.ok || reader.remaining() != 0) return {};
  decoded.ok = true;
  return decoded;
}

std::optional<std::vector<uint8_t>> encodeFacts(const FactsBlock& block) {
  const DisplayFacts& display = block.display;
  // Checked before writing, so a refused block yields no partial payload.
  if (display.visibility > 2 || display.halfRate > 1 || display.drivesPanes > 1 || block.hasPalettes > 1) {
    return std::nullopt;
  }
  std::vector<uint8_t> out;
  ByteWriter writer{out};
  putDisplayFacts(writer, display);
  writer.putU8(block.hasPalettes);
  if (block.hasPalettes == 1) {
    ColourSet::encodeDifference(writer, block.palettes[0], builtInColourSet());
    ColourSet::encodeDifference(writer, block.palettes[1], block.palettes[0]);
  }
  return out;
}

}  // namespace talvenrik
