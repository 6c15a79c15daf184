#pragma once

// The blocks of text or rich text that programs place over the grid: one
// table per screen, each block with its geometry, the cells it covers and
// its content.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace talvenrik {

struct ByteReader;
struct ByteWriter;
class Terminal;

inline constexpr int32_t kMaxBlockText = 4096;       // code points of one block
inline constexpr int32_t kMaxBlockRuns = 512;        // style runs of one block
inline constexpr int32_t kMaxBlockFonts = 16;
inline constexpr int32_t kMaxBlockColours = 16;
inline constexpr int32_t kMaxBlockRects = 32;
inline constexpr int32_t kMaxPlacedBlocks = 256;     // per screen
inline constexpr int32_t kMaxBlockFontName = 47;

// A part of a block that it covers, relative to its top-left cell.
struct BlockRect {
  uint16_t column = 0;
  uint16_t row = 0;
  uint16_t width = 0;
  uint16_t height = 0;

  friend bool operator==(const BlockRect&, const BlockRect&) = default;
};

// The format of one stretch of a block's text.
struct BlockStyleRun {
  uint32_t start = 0;
  uint32_t length = 0;
  uint16_t size = 24;          // half-points, 2..1000
  uint8_t font = 255;          // 255 the default font
  uint8_t foreground = 0;      // colour index, 0 the default
  uint8_t highlight = 0;       // colour index, 0 none
  uint8_t style = 0;           // 1 bold, 2 italic, 4 underline, 8 strike
  uint8_t alignment = 0;       // 0 the block's, 1 left, 2 centre, 3 right
  uint8_t spare0 = 0;
  uint8_t lineSpacingMode = 0;  // 0 natural, 1 at least, 2 exactly, 3 multiple
  uint8_t spare1 = 0;
  int16_t lineSpacing = 0;     // twips for modes 1 and 2, 240ths of a line for 3
  int16_t spaceBefore = 0;     // twips
  int16_t spaceAfter = 0;
  int16_t leftIndent = 0;
  int16_t rightIndent = 0;
  int16_t firstLineIndent = 0;  // may be negative
  uint8_t spare2[2] = {};

  // Same format: every field but the place in the text.
  [[nodiscard]] bool sameFormat(const BlockStyleRun& other) const noexcept;
  friend bool operator==(const BlockStyleRun&, const BlockStyleRun&) = default;
};

struct BlockFont {
  char name[kMaxBlockFontName] = {};
  uint8_t nameLength = 0;
  uint8_t family = 0;  // 0 sans-serif, 1 serif, 2 monospace

  friend bool operator==(const BlockFont&, const BlockFont&) = default;
};

struct BlockColour {
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
  uint8_t unset = 0;  // 1 when the entry gave no colour

  friend bool operator==(const BlockColour&, const BlockColour&) = default;
};

// What a block shows: its text, the runs that format it, and the fonts and
// colours the runs name.
struct BlockContent {
  std::vector<uint32_t> text{};
  std::vector<BlockStyleRun> runs{};
  BlockFont fonts[kMaxBlockFonts]{};
  BlockColour colours[kMaxBlockColours]{};
  uint8_t fontCount = 0;
  uint8_t colourCount = 0;

  // The rules a content must keep before a terminal takes it in from
  // outside: within the limits, runs covering the text exactly, in order,
  // each naming fonts and colours that exist and none repeating the format
  // of the one before.
  [[nodiscard]] bool isWellFormed() const noexcept;
  // Reads a content as a terminal state carries it. On a fault the reader's
  // ok flag is cleared and the list that failed and every later one are
  // left empty; the result is false then, or when what was read is not well
  // formed.
  [[nodiscard]] static bool read(ByteReader& reader, BlockContent& content);
  // How a run's place in the text is written: by its length, as the
  // terminal state carries it (runs follow each other), or by its start, as
  // clients read it.
  enum class RunPlace : uint8_t { Length, Start };
  // Writes the text, the runs (their place, size, five style bytes, spacing
  // mode and six paragraph values), the fonts and the colours; with
  // RunPlace::Length it is what `read` reads.
  static void encode(ByteWriter& writer, const BlockContent& content, RunPlace place = RunPlace::Length);

  friend bool operator==(const BlockContent&, const BlockContent&) = default;
};

// The name the state codecs use for a block's content.
using PlacedBlockContent = BlockContent;

// A block of text placed over the grid; one table per screen.
struct PlacedBlock {
  uint32_t id = 0;  // the program's id, 0 when none was given
  int32_t row = 0;  // goes negative on the primary screen as the block scrolls into the history
  int32_t column = 0;
  int32_t heightRows = 0;
  int32_t widthColumns = 0;
  uint8_t kind = 0;  // 1 when the block keeps its place when its cells are overwritten
  // From the terminal's placement counter: tells placements apart whatever
  // ids their programs gave them.
  uint32_t serial = 0;
  uint8_t overflow = 0;   // 0 wrap, 1 clip, 2 ellipsis
  uint8_t alignment = 1;  // 1 left, 2 centre, 3 right
  uint8_t gridMetrics = 0;
  uint8_t flagM = 0;  // kept for clients, no meaning here
  uint16_t leastCharacters = 0xFFFF;  // 0xFFFF when unset
  uint16_t scrollLines = 0;
  uint8_t padding[4] = {};  // top, right, bottom, left
  uint8_t verticalAlignment = 0;  // 0 top, 1 centre, 2 bottom
  std::vector<BlockRect> rects{};  // empty: the whole block
  BlockContent content{};

  friend bool operator==(const PlacedBlock&, const PlacedBlock&) = default;
};

// One screen's placed blocks, in placement order.
struct PlacedBlockTable {
  static constexpr int32_t kDone = 258;
  static constexpr int32_t kAppended = 256;
  static constexpr int32_t kTooMany = 1;
  static constexpr int32_t kNoMemory = 2;

  std::vector<PlacedBlock> records;

  // Makes room for n records: kDone, kTooMany past 256, kNoMemory.
  [[nodiscard]] int32_t grow(size_t n) noexcept;
  // Moves a record in at the end: kAppended, kTooMany or kNoMemory; the
  // table is left as it was on failure.
  [[nodiscard]] int32_t append(PlacedBlock&& record) noexcept;
  // Frees every record with what it owns.
  void release() noexcept;
  // Takes a block off a terminal's screen: its covered cells lose the block
  // mark (their content stays), later records move down, and cached layouts
  // of blocks in neither table are dropped. Defined with the terminal, which
  // owns the grid.
  static void remove(Terminal& terminal, int screen, size_t index);

  [[nodiscard]] size_t size() const noexcept { return records.size(); }
  [[nodiscard]] bool empty() const noexcept { return records.empty(); }
  PlacedBlock& operator[](size_t i) { return records[i]; }
  const PlacedBlock& operator[](size_t i) const { return records[i]; }
  auto begin() noexcept { return records.begin(); }
  auto end() noexcept { return records.end(); }
  auto begin() const noexcept { return records.begin(); }
  auto end() const noexcept { return records.end(); }
};

// The state of the block placement under way.
struct BlockPlacementState {
  uint32_t nextId = 0;
  int32_t pending = 0;
};

// At most 32 rectangles, each non-empty and inside a grid of that many rows
// and columns, none overlapping another.
[[nodiscard]] bool validateBlockRects(const BlockRect* rects, size_t count, uint32_t rows, uint32_t columns) noexcept;

}  // namespace talvenrik
