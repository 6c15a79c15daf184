#pragma once

// State part 6: the placed blocks of both screens as records, and their
// reading back into a terminal's two tables, joined with the block contents
// a snapshot carries beside them.

#include <cstdint>
#include <span>

#include "terminal/blocks/placed_block_table.h"

namespace talvenrik {

struct ByteWriter;

// One entry of a snapshot's block-content section: the placement id it
// belongs to and the content.
struct BlockContentEntry {
  uint32_t id = 0;
  BlockContent content;
};

struct PlacedBlockRecords {
  static constexpr uint8_t kMalformed = 1;
  static constexpr uint8_t kNoResources = 4;

  struct Measure {
    bool ok = false;
    uint32_t counts[2] = {0, 0};  // placements of the primary and the alternate screen
    // What the placements take in all: their contents' code points and
    // runs, and their rectangles.
    uint64_t textCodePoints = 0;
    uint64_t runs = 0;
    uint64_t rectangles = 0;
  };
  struct Decoded {
    uint8_t status = kMalformed;  // 0 done
    bool success = false;
  };

  // Writes part 6: the record count, then the primary screen's records and
  // the alternate screen's.
  static void encode(ByteWriter& writer, const PlacedBlockTable (&tables)[2]);
  // One record of a screen's block, as part 6 carries it.
  static void encodeRecord(ByteWriter& writer, uint8_t screen, const PlacedBlock& block);

  // The counting pass: whether the records are well formed within a grid of
  // that size with those contents, and how many each screen holds.
  [[nodiscard]] static Measure measure(std::span<const uint8_t> part, uint32_t rows, uint32_t columns,
                                       std::span<const BlockContentEntry> contents);
  // Builds both tables from part 6 and installs them in `target` in place of
  // what it held, with the next placement id; a failure leaves `target` and
  // `nextPlacementId` as they were. Contents are looked up by placement id
  // among `contents`, then among the placements of `fallback`.
  [[nodiscard]] static Decoded decode(std::span<const uint8_t> part, uint32_t rows, uint32_t columns,
                                      std::span<const BlockContentEntry> contents,
                                      const PlacedBlockTable (&fallback)[2], PlacedBlockTable (&target)[2],
                                      uint32_t& nextPlacementId);
};

}  // namespace talvenrik
