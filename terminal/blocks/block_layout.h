#pragma once

// Laying out a block's content in its box: from the text the driving
// client shaped when there is such, else by the host's own text layout; the
// measurement a measure command answers with, and the per-terminal cache of
// placed blocks' layouts.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "terminal/blocks/block_text_layout.h"
#include "terminal/blocks/placed_block_table.h"
#include "terminal/blocks/typography_facts.h"

namespace talvenrik {

// What a place or measure command asks for, parsed.
struct BlockCommand {
  uint16_t id = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint8_t overflow = 0;      // 0 wrap, 1 clip, 2 ellipsis
  uint8_t alignment = 1;     // 1 left, 2 centre, 3 right
  uint8_t keepCursor = 0;    // C
  uint8_t gridMetrics = 0;   // g
  uint8_t flagM = 0;         // M
  uint8_t keepOnOverwrite = 0;  // P
  uint16_t leastCharacters = 0xFFFF;
  uint16_t scrollLines = 0;
  uint8_t padding[4] = {};  // top, right, bottom, left, in points
  uint8_t verticalAlignment = 0;  // 0 top, 1 centre, 2 bottom
  std::vector<BlockRect> rects{};
};

// Text as the driving client shaped it.
struct ShapedLine {
  uint32_t first = 0;
  uint32_t end = 0;
  uint32_t top = 0;
  uint32_t height = 0;
  uint32_t baseline = 0;
  uint32_t left = 0;
  uint32_t width = 0;
  friend bool operator==(const ShapedLine&, const ShapedLine&) = default;
};
struct ShapedCluster {
  uint32_t first = 0;
  uint32_t end = 0;
  uint32_t line = 0;
  uint32_t start = 0;     // position along the line
  uint32_t endPosition = 0;
  friend bool operator==(const ShapedCluster&, const ShapedCluster&) = default;
};
struct ShapedText {
  std::vector<ShapedLine> lines;
  std::vector<ShapedCluster> clusters;
};

// The box a content is laid out in, for a shaping function.
struct BlockBox {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t overflow = 0;
  uint8_t alignment = 1;
  uint8_t gridMetrics = 0;
};

// An optional shaper: fills `out` and answers true, or false to fall back to
// the host's own layout.
struct ShapingFunction {
  bool (*shape)(void* context, const BlockContent& content, const BlockBox& box, const TypographyFacts& facts,
                ShapedText& out) = nullptr;
  void* context = nullptr;
  explicit operator bool() const noexcept { return shape != nullptr; }
};

// A shaping function that hands back a stored shaped text.
[[nodiscard]] ShapingFunction replayShapedText(const ShapedText& stored) noexcept;

struct LaidOutBlock {
  BlockLayout layout;
  std::shared_ptr<const ShapedText> shaped;  // shared while unchanged
  int64_t offsetX = 0;
  int64_t offsetY = 0;
  uint32_t firstVisibleLine = 0;
  uint8_t fromShapedText = 0;

  // Moves every line, position and shaped record; the shaped text is
  // copied once rather than changed where another layout shares it.
  void translate(int64_t dx, int64_t dy);
};

// The facts, epoch and shaper a terminal lays its blocks out with.
struct BlockLayoutState {
  const TypographyFacts* facts = nullptr;
  uint32_t epoch = 0;
  ShapingFunction shaping{};
};

// The cell metrics in force: facts that list a font, else whole cells.
struct BlockCellMetrics {
  uint32_t width = kCellUnits;
  uint32_t height = kCellUnits;
  bool padded = false;  // padding applies only with such facts
};
[[nodiscard]] BlockCellMetrics blockCellMetrics(const TypographyFacts* facts) noexcept;

void layoutBlockContent(LaidOutBlock& out, const BlockContent& content, uint32_t columns, uint32_t rows,
                        uint8_t overflow, uint8_t alignment, const TypographyFacts* facts, uint8_t gridMetrics,
                        ShapingFunction shaping, const uint8_t (&padding)[4]);

// A copy of the content cut to its first n code points with U+2026 after them.
void truncateWithEllipsis(BlockContent& out, const BlockContent& content, uint32_t n);
// A layout's lines and clusters as shaped text.
void copyBlockLayoutLines(ShapedText& out, const LaidOutBlock& block);
// The width of the widest piece no line can break.
[[nodiscard]] uint32_t minContentWidth(const LaidOutBlock& block, const BlockContent& content);

struct BlockMeasurement {
  uint32_t columns = 0;
  uint32_t rows = 0;
  uint32_t codePointsFit = 0;
  uint32_t defaultAdvance = 0;
  uint32_t linesPerBox = 0;
  uint32_t leastWidth = 0;  // columns, 0 when none
  uint8_t fits = 0;
  uint8_t exact = 0;
  uint32_t epoch = 0;
  uint16_t metrics[4] = {};  // W, H, B, S
  uint32_t firstLineHeight = 0;    // 1/64 point
  uint32_t firstLineBaseline = 0;  // 1/64 point
  uint8_t shaped = 0;
  std::vector<uint32_t> lineStarts;  // the first code point of each line
  std::vector<ShapedLine> shapedLines;
  std::vector<ShapedCluster> clusters;
};

// Lays out a measure command's content and fills the measurement; the least
// width found is also given back through `leastWidth` (0 when none).
void measureBlock(BlockMeasurement& out, const BlockContent& content, const BlockCommand& command,
                  const BlockLayoutState& state, uint32_t& leastWidth);

// The layouts of placed blocks, by block serial and typography epoch.
struct BlockLayoutCache {
  struct Entry {
    uint32_t serial = 0;
    uint32_t epoch = 0;
    LaidOutBlock block;
    int64_t scrollOffset = 0;
    uint32_t firstVisibleLine = 0;
    uint8_t fromShapedText = 0;
  };
  std::vector<Entry> entries;
  uint64_t layoutsMade = 0;

  // The cached layout of a placed block, made or remade for the epoch.
  const Entry& get(const PlacedBlock& block, const BlockLayoutState& state);
  // Stores a layout made from the client's shaped answer.
  const Entry& store(const PlacedBlock& block, const BlockLayoutState& state, ShapingFunction shaping);
  // Keeps the entries whose block is still in one of the tables.
  void prune(const PlacedBlockTable (&tables)[2]);
};

}  // namespace talvenrik

namespace talvenrik {

// A layout waiting for the driving client to shape its text: a measure
// command's (block serial 0) or a placed block's.
struct BlockLayoutRequest {
  uint32_t serial = 0;
  uint16_t blockId = 0;
  uint16_t width = 0;
  uint16_t height = 0;  // a placed block's height plus its scroll lines
  uint8_t overflow = 0;
  uint8_t alignment = 1;
  uint8_t gridMetrics = 0;
  uint8_t padding[4] = {};
  uint8_t spare = 0;
  BlockContent content;
  uint8_t glyphs = 0;  // G: the answer reports each cluster's geometry
  uint32_t client = 0;     // the connection it was handed to, 0 while free
  uint64_t deadline = 0;   // kept by the client step
  uint32_t blockSerial = 0;
  uint32_t epoch = 0;  // the typography epoch when it was queued
  uint8_t reply = 0;   // e: the program wants a status reply
};

inline constexpr size_t kMaxPendingMeasurements = 32;

// A terminal's part in laying blocks out: the driving client's facts and
// their epoch, an optional shaper, the program subscribed to typography
// notices, the queue of layouts the client is asked for, and the cache.
struct PlacedBlockLayouts {
  std::shared_ptr<const TypographyFacts> facts;
  uint32_t epoch = 0;
  ShapingFunction shaping{};
  uint16_t subscriber = 0;
  uint32_t requestCounter = 0;
  std::vector<BlockLayoutRequest> pending;
  BlockLayoutCache cache;

  [[nodiscard]] BlockLayoutState state() const noexcept { return {facts.get(), epoch, shaping}; }
  // The next request serial; 0 is never one.
  [[nodiscard]] uint32_t nextRequestSerial() noexcept {
    if (++requestCounter == 0) requestCounter = 1;
    return requestCounter;
  }
  // Whether the driving client should be asked to shape text.
  [[nodiscard]] bool clientShapes() const noexcept { return !shaping && facts != nullptr && facts->flag != 0; }
};

}  // namespace talvenrik
