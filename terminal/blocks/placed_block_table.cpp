/*
 * Checks, reads and writes the content of placed text blocks, stores the blocks of a screen, and
 * checks the rectangles a block covers. Reading takes text, runs, fonts and colours in the order
 * encode writes them. Limits are tested as bytes arrive, while references from runs to fonts and
 * colours wait for isWellFormed, since those lists come last. Faults in the bytes travel through
 * the reader's ok flag, which callers must test after each helper. The table functions are
 * noexcept and report a failed allocation as a status code.
 */
#include "terminal/blocks/placed_block_table.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/byte_codec.h"
#include "core/utf8.h"

namespace talvenrik {
namespace {

// The bytes a run takes on the wire at least: a one-byte length, the size,
// five format bytes, the spacing mode, its value, four spacings and the
// first-line indent.
constexpr uint64_t kMinRunBytes = 21;

// Index 0 passes even when the colour list is empty, because it means the default. Any other index
// must name an entry that exists and carries a colour.
bool isColourIndex(uint8_t index, const BlockContent& content) {
  return index == 0 || (index < content.colourCount && content.colours[index].unset == 0);
}

// Needs the content's font and colour counts to be final, since it checks the run's indices
// against them.
bool isWellFormedRun(const BlockStyleRun& run, const BlockContent& content) {
  if (run.size < 2 || run.size > 1000) return false;
  if (run.font != 255 && run.font >= content.fontCount) return false;
  if (!isColourIndex(run.foreground, content) || !isColourIndex(run.highlight, content)) return false;
  if (run.style > 15 || run.alignment > 3 || run.lineSpacingMode > 3) return false;
  switch (run.lineSpacingMode) {
    case 0:
      if (run.lineSpacing != 0) return false;
      break;
    case 1:
    case 2:
      if (run.lineSpacing <= 0) return false;
      break;
    default:
      // The cast folds two tests into one: a negative value becomes at least 32768 and fails the
      // upper limit too. For example, -1 turns into 65535.
      if (static_cast<uint16_t>(run.lineSpacing) > 2400) return false;
  }
  // INT16_MIN is the one int16_t value whose negation does not fit the type, so a first-line
  // indent can be negated once this has passed.
  return run.spaceBefore >= 0 && run.spaceAfter >= 0 && run.leftIndent >= 0 && run.rightIndent >= 0 &&
         run.firstLineIndent != INT16_MIN;
}

// One run as the wire carries it; its start is the caller's.
void readRun(ByteReader& reader, BlockStyleRun& run) {
  const uint64_t length = reader.readVarint();
  if (length > kMaxBlockText) reader.ok = false;
  // A failed or oversized length becomes 0, so the caller never adds an unchecked number to its
  // running start.
  run.length = static_cast<uint32_t>(reader.ok ? length : 0);
  run.size = reader.readU16();
  run.font = reader.readU8();
  run.foreground = reader.readU8();
  run.highlight = reader.readU8();
  run.style = reader.readU8();
  run.alignment = reader.readU8();
  run.lineSpacingMode = reader.readU8();
  run.lineSpacing = static_cast<int16_t>(reader.readU16());
  run.spaceBefore = static_cast<int16_t>(reader.readU16());
  run.spaceAfter = static_cast<int16_t>(reader.readU16());
  run.leftIndent = static_cast<int16_t>(reader.readU16());
  run.rightIndent = static_cast<int16_t>(reader.readU16());
  run.firstLineIndent = static_cast<int16_t>(reader.readU16());
  if (!reader.ok) return;
  // Only rules that the run can answer by itself are tested here. Size, style, font and colour
  // indices are left to isWellFormed, after the later lists have been read.
  const bool spacingFits = run.lineSpacingMode == 0   ? run.lineSpacing == 0
                           : run.lineSpacingMode <= 2 ? run.lineSpacing > 0
                                                      : static_cast<uint16_t>(run.lineSpacing) <= 2400;
  if (run.alignment > 3 || run.lineSpacingMode > 3 || !spacingFits || run.spaceBefore < 0 || run.spaceAfter < 0 ||
      run.leftIndent < 0 || run.rightIndent < 0 || run.firstLineIndent == INT16_MIN) {
    reader.ok = false;
  }
}

// A count of at most `limit` entries, each needing `entryBytes` of what is left.
uint64_t readCount(ByteReader& reader, uint64_t limit, uint64_t entryBytes) {
  const uint64_t count = reader.readVarint();
  // Dividing what is left, instead of multiplying the count, cannot overflow. It also ties the
  // later resize to the input's size: with 100 bytes left and 21 per run, a count of 5 is refused
  // because 100 / 21 is 4.
  if (reader.ok && (count > limit || count > reader.remaining() / entryBytes)) reader.ok = false;
  return reader.ok ? count : 0;
}

}  // namespace

// The spare bytes are left out along with start and length, so two runs that differ only there
// still count as one format.
bool BlockStyleRun::sameFormat(const BlockStyleRun& other) const noexcept {
  return size == other.size && font == other.font && foreground == other.foreground &&
         highlight == other.highlight && style == other.style && alignment == other.alignment &&
         lineSpacingMode == other.lineSpacingMode && lineSpacing == other.lineSpacing &&
         spaceBefore == other.spaceBefore && spaceAfter == other.spaceAfter && leftIndent == other.leftIndent &&
         rightIndent == other.rightIndent && firstLineIndent == other.firstLineIndent;
}

bool BlockContent::isWellFormed() const noexcept {
  if (text.size() > kMaxBlockText || runs.size() > kMaxBlockRuns || fontCount > kMaxBlockFonts ||
      colourCount > kMaxBlockColours) {
    return false;
  }
  for (const uint32_t c : text) {
    // Zero, surrogate halves and values past U+10FFFF are not characters a block may hold.
    if (c == 0 || c >= 0x110000 || (c >= 0xD800 && c <= 0xDFFF)) return false;
  }
  for (int32_t i = 0; i < fontCount; ++i) {
    if (fonts[i].nameLength > kMaxBlockFontName || fonts[i].family > 2) return false;
  }
  uint64_t end = 0;
  for (size_t i = 0; i < runs.size(); ++i) {
    const BlockStyleRun& run = runs[i];
    // Each run must start exactly where the one before ended, which rules out gaps, overlaps and
    // disorder at once. The sum is taken in 64 bits so that a huge start cannot wrap round to a
    // small end.
    if (run.start != end || run.length == 0 || uint64_t{run.start} + run.length > text.size()) return false;
    end += run.length;
    if (!isWellFormedRun(run, *this)) return false;
    // Neighbours of one format are one run: a writer that merges them gives
    // one encoding per content.
    if (i > 0 && run.sameFormat(runs[i - 1])) return false;
  }
  // Empty text with no runs passes; text with no runs, or with an uncovered tail, does not.
  return end == text.size();
}

bool BlockContent::read(ByteReader& reader, BlockContent& content) {
  content.text.clear();
  content.runs.clear();
  content.fontCount = 0;
  content.colourCount = 0;
  // Each list either reads whole or is left empty, with the lists after it.
  auto failed = [&](int32_t list) {
    // The lists are numbered in wire order: 0 text, 1 runs, 2 fonts, 3 colours. Failing at list 2
    // therefore keeps text and runs but empties fonts and colours.
    reader.ok = false;
    if (list <= 0) content.text.clear();
    if (list <= 1) content.runs.clear();
    if (list <= 2) content.fontCount = 0;
    content.colourCount = 0;
    return false;
  };

  // A code point takes at least one byte, so the count can never exceed the bytes left.
  const uint64_t textCount = readCount(reader, kMaxBlockText, 1);
  if (!reader.ok) return failed(0);
  content.text.resize(textCount);
  for (uint32_t& c : content.text) {
    const uint64_t value = reader.readVarint();
    // Zero and surrogates still pass at this point; the final isWellFormed call turns them down.
    if (!reader.ok || value >= 0x110000) return failed(0);
    c = static_cast<uint32_t>(value);
  }

  const uint64_t runCount = readCount(reader, kMaxBlockRuns, kMinRunBytes);
  if (!reader.ok) return failed(1);
  content.runs.resize(runCount);
  uint32_t start = 0;
  for (BlockStyleRun& run : content.runs) {
    readRun(reader, run);
    if (!reader.ok) return failed(1);
    // The wire holds lengths only, so starts are rebuilt as a running sum: lengths 5 and 3 give
    // starts 0 and 5.
    run.start = start;
    start += run.length;  // at most 512 x 4096
  }

  const uint64_t fontCount = readCount(reader, kMaxBlockFonts, 2);
  if (!reader.ok) return failed(2);
  for (uint64_t i = 0; i < fontCount; ++i) {
    BlockFont& font = content.fonts[i];
    // Clearing the entry wipes bytes of an earlier, longer name. The defaulted comparison looks at
    // the whole name array, so leftovers would make equal fonts differ.
    font = BlockFont{};
    font.family = reader.readU8();
    const uint8_t length = reader.readByteVarint();
    if (!reader.ok || font.family > 2 || length > kMaxBlockFontName) return failed(2);
    const std::span<const uint8_t> name = reader.readSpan(length);
    if (!reader.ok || !isValidUtf8(name.data(), name.size())) return failed(2);
    std::memcpy(font.name, name.data(), name.size());
    font.nameLength = length;
  }
  // The count is set only after every entry has been read, so a half-read list is never visible
  // through it.
  content.fontCount = static_cast<uint8_t>(fontCount);

  const uint64_t colourCount = readCount(reader, kMaxBlockColours, 4);
  if (!reader.ok) return failed(3);
  for (uint64_t i = 0; i < colourCount; ++i) {
    BlockColour& colour = content.colours[i];
    colour.red = reader.readU8();
    colour.green = reader.readU8();
    colour.blue = reader.readU8();
    colour.unset = reader.readU8();
    if (!reader.ok || colour.unset > 1) return failed(3);
  }
  content.colourCount = static_cast<uint8_t>(colourCount);
  // A content refused here returns false with its lists still filled and the reader's ok flag
  // still set, so callers must look at the result and not only at the flag.
  return content.isWellFormed();
}

void BlockContent::encode(ByteWriter& writer, const BlockContent& content, RunPlace place) {
  writer.putVarint(content.text.size());
  for (const uint32_t c : content.text) writer.putVarint(c);
  writer.putVarint(content.runs.size());
  for (const BlockStyleRun& run : content.runs) {
    writer.putVarint(place == RunPlace::Start ? run.start : run.length);
    writer.putU16(run.size);
    for (const uint8_t byte : {run.font, run.foreground, run.highlight, run.style, run.alignment, run.lineSpacingMode}) {
      writer.putU8(byte);
    }
    for (const int16_t value : {run.lineSpacing, run.spaceBefore, run.spaceAfter, run.leftIndent, run.rightIndent,
                                run.firstLineIndent}) {
      writer.putU16(static_cast<uint16_t>(value));
    }
  }
  // The count is held to the array's size, and the clamped value is what gets written, so the
  // count and the entries that follow always agree.
  const int32_t fonts = std::min<int32_t>(content.fontCount, kMaxBlockFonts);
  writer.putVarint(static_cast<uint64_t>(fonts));
  for (int32_t i = 0; i < fonts; ++i) {
    const BlockFont& font = content.fonts[i];
    const uint8_t length = std::min<uint8_t>(font.nameLength, kMaxBlockFontName);
    writer.putU8(font.family);
    writer.putVarint(length);
    writer.putRaw(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(font.name), length));
  }
  const int32_t colours = std::min<int32_t>(content.colourCount, kMaxBlockColours);
  writer.putVarint(static_cast<uint64_t>(colours));
  for (int32_t i = 0; i < colours; ++i) {
    const BlockColour& colour = content.colours[i];
    for (const uint8_t byte : {colour.red, colour.green, colour.blue, colour.unset}) writer.putU8(byte);
  }
}

// Reserves capacity only; the number of records does not change. The limit check comes first, so
// reserve is never asked for more than 256.
int32_t PlacedBlockTable::grow(size_t n) noexcept {
  if (n > kMaxPlacedBlocks) return kTooMany;
  try {
    records.reserve(n);
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
  return kDone;
}

int32_t PlacedBlockTable::append(PlacedBlock&& record) noexcept {
  // Stops push_back from throwing a length error, which the handler below does not catch and
  // noexcept would turn into termination. The limit per screen is tested in grow.
  if (records.size() >= records.max_size()) return kTooMany;
  try {
    records.push_back(std::move(record));
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
  return kAppended;
}

void PlacedBlockTable::release() noexcept {
  records.clear();
  // clear destroys the records but keeps the vector's capacity; this asks for that memory to be
  // given back as well.
  records.shrink_to_fit();
}

bool validateBlockRects(const BlockRect* rects, size_t count, uint32_t rows, uint32_t columns) noexcept {
  if (count > kMaxBlockRects) return false;
  for (size_t i = 0; i < count; ++i) {
    const BlockRect& r = rects[i];
    if (r.width == 0 || r.height == 0) return false;
    // Widening to 32 bits keeps the sums exact: column 65535 with width 2 gives 65537 and not 1.
    if (uint32_t{r.column} + r.width > columns || uint32_t{r.row} + r.height > rows) return false;
    for (size_t j = 0; j < i; ++j) {
      const BlockRect& o = rects[j];
      // The right and bottom edges are exclusive, so touching rectangles are apart: one at column
      // 0 with width 4 and one at column 4 share no cell.
      const bool apart = uint32_t{r.column} + r.width <= o.column || uint32_t{o.column} + o.width <= r.column ||
                         uint32_t{r.row} + r.height <= o.row || uint32_t{o.row} + o.height <= r.row;
      if (!apart) return false;
    }
  }
  return true;
}

}  // namespace talvenrik
