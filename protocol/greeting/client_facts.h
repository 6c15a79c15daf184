#pragma once

// The client's facts as a connection keeps them, and the Facts frame (kind
// 3) that replaces them: the DisplayFacts group, a presence byte, and when
// it is 1 the client's two palettes.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "protocol/greeting/greet.h"
#include "terminal/state/colour_set.h"

namespace talvenrik {

// The facts block (3712 bytes as records lay it out): 19 bytes of
// DisplayFacts, two palettes of 1845 bytes and their present flag. A Greet
// fills only the DisplayFacts; the rest stays zero until a Facts frame
// brings palettes.
struct FactsBlock {
  DisplayFacts display;
  ColourSet palettes[2]{};
  uint8_t hasPalettes = 0;  // at most 1

  bool operator==(const FactsBlock&) const = default;
};

struct DecodedFacts {
  FactsBlock block;
  bool ok = false;
};

// Reads a whole Facts payload: the DisplayFacts, the presence byte (at most
// 1) and, when 1, the first palette as its difference from the built-in
// colour set and the second as its difference from the first. Anything left
// over makes it unreadable; an unreadable payload gives a zeroed block.
[[nodiscard]] DecodedFacts decodeFacts(std::span<const uint8_t> payload);
// The Facts payload of a block, or nothing when a flag is out of range.
[[nodiscard]] std::optional<std::vector<uint8_t>> encodeFacts(const FactsBlock& block);

}  // namespace talvenrik
