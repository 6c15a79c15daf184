/*
 * Turns a block's text into positioned lines in a box sized in cells, and answers how much of it
 * fits. layoutBlockContent tries the shaper first and checks its answer; if that fails,
 * layoutBlockText does the work. Measuring and caching both start there, then move the result by
 * the padding and the vertical alignment. translate adds those moves up in offsetX and offsetY,
 * which minContentWidth and the search for the first visible line read, so the moves must come
 * first.
 */
#include "terminal/blocks/block_layout.h"

#include <algorithm>

#include "core/char_width.h"

namespace talvenrik {
namespace {

constexpr uint32_t kLimit = 0x40000000;
constexpr int64_t kPaddingUnit = 4096;  // a point

uint32_t saturate(int64_t value) { return static_cast<uint32_t>(std::clamp<int64_t>(value, 0, kLimit - 1)); }

// The client's shaping is taken only when it covers the text exactly and
// every length stays clear of bit 30, so that moving it cannot overflow.
bool isWellFormedShaping(const ShapedText& shaped, size_t textLength) {
  // Lines must follow one another without gap, overlap or empty line, and a line's top must equal
  // the sum of the heights before it. Empty text passes with no lines and no clusters.
  uint64_t next = 0;
  uint64_t top = 0;
  for (const ShapedLine& line : shaped.lines) {
    if (line.first != next || line.end <= line.first || line.end > textLength) return false;
    if (line.top != top) return false;
    // Written as a subtraction because top stays below kLimit, so it cannot wrap. A line of height
    // 0 skips this test, baseline included.
    if (line.height > 0 && (line.height >= kLimit - top || line.height < line.baseline)) return false;
    if (line.width > kLimit - 1 || line.left >= kLimit) return false;
    top += line.height;
    next = line.end;
  }
  if (next != textLength) return false;
  next = 0;
  for (const ShapedCluster& cluster : shaped.clusters) {
    if (cluster.first != next || cluster.end <= cluster.first || cluster.line >= shaped.lines.size()) return false;
    const ShapedLine& line = shaped.lines[cluster.line];
    if (cluster.first < line.first || cluster.end > line.end) return false;
    if (cluster.start > kLimit - 1 || cluster.endPosition >= kLimit) return false;
    next = cluster.end;
  }
  return next == textLength;
}

// The indexing here relies on isWellFormedShaping having accepted the text: clusters stay inside
// positions, and s.end - 1 names a real character because no line is empty.
void layoutFromShaped(LaidOutBlock& out, const BlockContent& content, std::shared_ptr<const ShapedText> shaped,
                      uint32_t boxWidth, uint32_t boxHeight, const BlockTextLayout& metrics) {
  BlockLayout& layout = out.layout;
  layout = BlockLayout{};
  layout.cellAdvance = metrics.cellAdvance;
  layout.lineHeight = metrics.lineHeight;
  layout.boxWidth = boxWidth;
  layout.boxHeight = boxHeight;
  layout.exact = 1;
  layout.positions.assign(content.text.size(), 0);
  for (const ShapedCluster& cluster : shaped->clusters) {
    // The code points of a cluster share its end position, and those after the first also carry
    // the continuation bit. A cluster of code points 4 to 6 ending at 900 stores 900, then 900
    // with the bit twice.
    for (uint32_t k = cluster.first; k < cluster.end; ++k) {
      layout.positions[k] = cluster.endPosition | (k == cluster.first ? 0 : kContinuationBit);
    }
  }
  uint64_t total = 0;
  uint32_t fittingLines = 0;
  for (const ShapedLine& s : shaped->lines) {
    BlockLine line{s.first, s.end, s.top, s.height, s.baseline, s.left, s.width, 0, 0};
    line.hardBreak = isBlockLineEnd(content.text[s.end - 1]) ? 1 : 0;
    layout.lines.push_back(line);
    layout.widest = std::max(layout.widest, s.width);
    total += s.height;
    // Tops grow by the heights before them, so the fitting lines form a prefix and the count can
    // index the last one for visibleEnd.
    if (uint64_t{s.top} + s.height <= boxHeight) ++fittingLines;
  }
  layout.totalHeight = saturate(static_cast<int64_t>(total));
  layout.linesFit = fittingLines;
  uint32_t fit = 0;
  for (const ShapedCluster& cluster : shaped->clusters) {
    const ShapedLine& line = shaped->lines[cluster.line];
    if (uint64_t{line.top} + line.height <= boxHeight && cluster.endPosition <= boxWidth) {
      fit += cluster.end - cluster.first;
    }
  }
  layout.codePointsFit = fit;
  layout.fits = fit == content.text.size() ? 1 : 0;
  layout.visibleEnd = fittingLines == 0 ? 0 : shaped->lines[fittingLines - 1].end;
  const uint32_t firstHeight = shaped->lines.empty() ? 0 : shaped->lines[0].height;
  layout.naturalLinesPerBox = firstHeight == 0 ? 0 : boxHeight / firstHeight;
  out.shaped = std::move(shaped);
  out.fromShapedText = 1;
}

// Asks the shaper for a layout of `content`; false when it declines or its
// answer breaks the rules.
bool shapeInto(LaidOutBlock& out, const BlockContent& content, const BlockBox& box, const TypographyFacts& facts,
               ShapingFunction shaping, const BlockTextLayout& metrics) {
  // Nothing is written to `out` until the answer has passed both checks, so when truncation fails
  // layoutBlockContent can return with the full text's layout still in place.
  auto shaped = std::make_shared<ShapedText>();
  if (!shaping.shape(shaping.context, content, box, facts, *shaped)) return false;
  if (!isWellFormedShaping(*shaped, content.text.size())) return false;
  layoutFromShaped(out, content, std::move(shaped), box.width, box.height, metrics);
  return true;
}

bool replay(void* context, const BlockContent&, const BlockBox&, const TypographyFacts&, ShapedText& out) {
  out = *static_cast<const ShapedText*>(context);
  return true;
}

}  // namespace

ShapingFunction replayShapedText(const ShapedText& stored) noexcept {
  // The context is a plain void pointer, hence the cast; replay reads it as const again. No copy
  // is held, so `stored` must outlive the function.
  return ShapingFunction{replay, const_cast<ShapedText*>(&stored)};
}

BlockCellMetrics blockCellMetrics(const TypographyFacts* facts) noexcept {
  if (facts == nullptr || facts->fontCount == 0) return {};
  return {64u * facts->cellWidth, 64u * facts->cellHeight, true};
}

// Coordinates start at the content's own corner, with the padding taken off the box but not added
// to the positions; callers do that later through translate.
void layoutBlockContent(LaidOutBlock& out, const BlockContent& content, uint32_t columns, uint32_t rows,
                        uint8_t overflow, uint8_t alignment, const TypographyFacts* facts, uint8_t gridMetrics,
                        ShapingFunction shaping, const uint8_t (&padding)[4]) {
  out = LaidOutBlock{};
  const BlockCellMetrics cell = blockCellMetrics(facts);
  const int64_t padX = cell.padded ? (int64_t{padding[1]} + padding[3]) * kPaddingUnit : 0;
  const int64_t padY = cell.padded ? (int64_t{padding[0]} + padding[2]) * kPaddingUnit : 0;
  BlockTextLayout in;
  in.content = &content;
  in.overflow = overflow;
  in.alignment = alignment;
  in.gridMetrics = gridMetrics;
  in.useMetricsOf(facts);
  // With cells 40960 wide, 10 columns and paddings of 3 and 2 points, this gives 409600 - 20480 =
  // 389120. Padding larger than the box gives 0.
  in.boxWidth = saturate(int64_t{columns} * cell.width - padX);
  in.boxHeight = saturate(int64_t{rows} * cell.height - padY);
  const BlockBox box{in.boxWidth, in.boxHeight, overflow, alignment, gridMetrics};
  if (facts != nullptr && shaping && shapeInto(out, content, box, *facts, shaping, in)) {
    // The ellipsis search is for lines that fall below the box; shaped text that is merely too
    // wide is returned as it is.
    if (overflow != 2 || out.layout.linesFit >= out.layout.lines.size()) return;
    // Ellipsis: the longest prefix, cut at a cluster start, that fits with
    // the ellipsis after it.
    std::vector<uint32_t> starts;
    for (const ShapedCluster& cluster : out.shaped->clusters) {
      if (cluster.first > 0 && cluster.first < content.text.size()) starts.push_back(cluster.first);
    }
    ShapedText candidate;
    uint32_t cut = 0;
    size_t low = 0;
    size_t high = starts.size();
    BlockContent truncated;
    LaidOutBlock attempt;
    // Binary search, taking it that a shorter prefix fits whenever a longer one does. `low` moves
    // past a start that fits, `high` down to one that does not. With starts 1 to 5 where 4 is the
    // longest that fits, it tries 3, 5 and 4 and ends with cut 4.
    while (low < high) {
      const size_t middle = (low + high) / 2;
      truncateWithEllipsis(truncated, content, starts[middle]);
      if (shapeInto(attempt, truncated, box, *facts, shaping, in) && attempt.layout.fits) {
        copyBlockLayoutLines(candidate, attempt);
        cut = starts[middle];
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    truncateWithEllipsis(truncated, content, cut);
    // Cut 0 means no prefix was found to fit, so the ellipsis alone is shaped and used even if it
    // is too large. If that fails too, the full text's layout stands.
    if (cut == 0 && !(shapeInto(attempt, truncated, box, *facts, shaping, in))) return;
    if (cut == 0) copyBlockLayoutLines(candidate, attempt);
    if (!shapeInto(out, truncated, box, *facts, replayShapedText(candidate), in)) return;
    BlockLayout& layout = out.layout;
    while (!layout.lines.empty() && layout.lines.back().first > cut) layout.lines.pop_back();
    if (!layout.lines.empty()) {
      layout.lines.back().end = std::min<uint32_t>(layout.lines.back().end, cut + 1);  // the ellipsis
      layout.lines.back().hardBreak = 0;
    }
    layout.linesFit = static_cast<uint32_t>(layout.lines.size());
    // An index into the original text, so the ellipsis is not counted. fits is cleared because
    // text was dropped, even where the truncated text itself fits.
    layout.visibleEnd = cut;
    layout.fits = 0;
    return;
  }
  out = LaidOutBlock{};
  layoutBlockText(out.layout, in);
}

// Layout and shaped text must move together, since later steps read one or the other. Values are
// clamped at 0 and the limit, while the offsets keep the full sum.
void LaidOutBlock::translate(int64_t dx, int64_t dy) {
  offsetX += dx;
  offsetY += dy;
  auto moved = [](uint32_t value, int64_t by) { return saturate(int64_t{value} + by); };
  for (BlockLine& line : layout.lines) {
    line.left = moved(line.left, dx);
    line.top = moved(line.top, dy);
  }
  // The flag is taken off before the addition and put back after it; saturate keeps the sum below
  // bit 30, clear of the flag.
  for (uint32_t& p : layout.positions) p = moved(p & ~kContinuationBit, dx) | (p & kContinuationBit);
  if (shaped != nullptr) {
    auto copy = std::make_shared<ShapedText>(*shaped);
    for (ShapedLine& line : copy->lines) {
      line.left = moved(line.left, dx);
      line.top = moved(line.top, dy);
    }
    for (ShapedCluster& cluster : copy->clusters) {
      cluster.start = moved(cluster.start, dx);
      cluster.endPosition = moved(cluster.endPosition, dx);
    }
    shaped = std::move(copy);
  }
}

void truncateWithEllipsis(BlockContent& out, const BlockContent& content, uint32_t n) {
  out = content;
  n = std::min<uint32_t>(n, static_cast<uint32_t>(content.text.size()));
  out.text.resize(n);
  out.text.push_back(0x2026);
  // At least 1, so that a cut at 0 keeps the run starting there to style the ellipsis. With runs
  // at 0 and 5 and n = 5, the run at 5 goes and the first gets length 6; with n = 0 it gets length
  // 1.
  const uint32_t keep = std::max<uint32_t>(n, 1);
  while (!out.runs.empty() && out.runs.back().start >= keep) out.runs.pop_back();
  if (out.runs.empty()) {
    if (!content.runs.empty()) out.runs.push_back(content.runs.front());
    else out.runs.emplace_back();
    out.runs.back().start = 0;
  }
  out.runs.back().length = n + 1 - out.runs.back().start;
}

void copyBlockLayoutLines(ShapedText& out, const LaidOutBlock& block) {
  out.lines.clear();
  out.clusters.clear();
  for (const BlockLine& line : block.layout.lines) {
    // Hard breaks are not carried over; layoutFromShaped derives them again from the text on
    // replay.
    out.lines.push_back({line.first, line.end, line.top, line.height, line.baseline, line.left, line.width});
  }
  if (block.shaped != nullptr) out.clusters = block.shaped->clusters;
}

// Merges neighbouring narrow clusters into pieces and keeps the widest. The block's indices are
// used on `content`, so the two must belong together.
uint32_t minContentWidth(const LaidOutBlock& block, const BlockContent& content) {
  int64_t widest = 0;
  int64_t pieceStart = -1;
  int64_t pieceEnd = 0;
  auto endPiece = [&] {
    if (pieceStart >= 0) widest = std::max(widest, pieceEnd - pieceStart);
    pieceStart = -1;
  };
  // A wide character is a piece of its own; spaces, tabs and line ends
  // only end the piece before them.
  auto addSpan = [&](int64_t start, int64_t end, uint32_t c) {
    if (c == 0x20 || c == 0x09 || isBlockLineEnd(c)) {
      endPiece();
      return;
    }
    const uint8_t cls = c > 0xA0 ? charWidthClass(c) : kWidthNarrow;
    if ((cls & 3) == kWidthWide || (cls & kWidthEmojiBit) != 0) {
      endPiece();
      widest = std::max(widest, end - start);
      return;
    }
    if (pieceStart < 0) {
      pieceStart = start;
      pieceEnd = end;
    } else {
      // Nothing requires shaped clusters to advance from left to right, so the piece is widened at
      // both sides.
      pieceStart = std::min(pieceStart, start);
      pieceEnd = std::max(pieceEnd, end);
    }
  };
  if (block.fromShapedText && block.shaped != nullptr) {
    uint32_t line = UINT32_MAX;
    for (const ShapedCluster& cluster : block.shaped->clusters) {
      if (cluster.line != line) endPiece();
      line = cluster.line;
      addSpan(cluster.start, cluster.endPosition, content.text[cluster.first]);
    }
  } else {
    const BlockLayout& layout = block.layout;
    for (const BlockLine& line : layout.lines) {
      endPiece();
      int64_t previous = block.offsetX;  // where the line's first character starts
      for (uint32_t k = line.first; k < line.end && k < layout.positions.size(); ++k) {
        const uint32_t p = layout.positions[k];
        if ((p & kContinuationBit) != 0) continue;
        // A position is where a character ends, so its start is the end before it: ends of 300 and
        // 700 make the second 400 wide.
        const int64_t end = p;
        addSpan(previous, end, content.text[k]);
        previous = end;
      }
    }
  }
  endPiece();
  return saturate(widest);
}

void measureBlock(BlockMeasurement& out, const BlockContent& content, const BlockCommand& command,
                  const BlockLayoutState& state, uint32_t& leastWidth) {
  out = BlockMeasurement{};
  const BlockCellMetrics cell = blockCellMetrics(state.facts);
  const int64_t padX = cell.padded ? (int64_t{command.padding[1]} + command.padding[3]) * kPaddingUnit : 0;
  const int64_t padY = cell.padded ? (int64_t{command.padding[0]} + command.padding[2]) * kPaddingUnit : 0;
  LaidOutBlock block;
  layoutBlockContent(block, content, command.width, command.height, command.overflow, command.alignment,
                     state.facts, command.gridMetrics, state.shaping, command.padding);
  if (cell.padded) block.translate(command.padding[3] * kPaddingUnit, command.padding[0] * kPaddingUnit);
  const BlockLayout& layout = block.layout;
  if (command.verticalAlignment != 0 && layout.totalHeight < layout.boxHeight) {
    const int64_t spare = layout.boxHeight - layout.totalHeight;
    block.translate(0, command.verticalAlignment == 2 ? spare : spare / 2);
  }
  // Adding the cell width less one rounds up: 100000 units in cells of 40960 give 3 columns.
  out.columns = saturate((padX + layout.widest + cell.width - 1) / cell.width);
  out.rows = saturate((padY + layout.totalHeight + cell.height - 1) / cell.height);
  out.codePointsFit = layout.codePointsFit;
  out.defaultAdvance = cell.width;
  if (state.facts != nullptr && state.facts->fontCount > 0 && !content.runs.empty()) {
    const BlockStyleRun& run = content.runs.front();
    const FontEntry& font = state.facts->fonts[static_cast<size_t>(state.facts->matchFont(content, run.font, run.style))];
    out.defaultAdvance = saturate(int64_t{font.defaultAdvance()} * run.size);
  }
  const uint32_t firstHeight = layout.lines.empty() ? layout.lineHeight : layout.lines[0].height;
  out.linesPerBox = firstHeight == 0 ? 0 : layout.boxHeight / firstHeight;
  out.fits = layout.fits;
  out.exact = layout.exact;
  out.epoch = state.epoch;
  if (state.facts != nullptr) {
    out.metrics[0] = state.facts->cellWidth;
    out.metrics[1] = state.facts->cellHeight;
    out.metrics[2] = state.facts->metrics[0];
    out.metrics[3] = state.facts->metrics[1];
  }
  if (!layout.lines.empty()) {
    out.firstLineHeight = (layout.lines[0].height + 32) / 64;
    out.firstLineBaseline = (layout.lines[0].baseline + 32) / 64;
  }
  out.shaped = block.fromShapedText;
  for (const BlockLine& line : layout.lines) out.lineStarts.push_back(line.first);
  if (block.fromShapedText && block.shaped != nullptr) {
    out.shapedLines = block.shaped->lines;
    out.clusters = block.shaped->clusters;
  }
  leastWidth = 0;
  bool wrapped = false;
  for (size_t l = 0; l + 1 < layout.lines.size(); ++l) wrapped |= layout.lines[l].hardBreak == 0;
  // Worked out for the host's own layout, and then without wrapped lines: a wrap may have split a
  // piece, whose parts would measure too narrow. Otherwise the answer is 0.
  if (!content.text.empty() && !block.fromShapedText && layout.linesFit == layout.lines.size() && !wrapped) {
    leastWidth = saturate((padX + minContentWidth(block, content) + cell.width - 1) / cell.width);
  }
  out.leastWidth = leastWidth;
}

// The content is not compared, so a block changed under the same serial and epoch needs a call to
// store. The reference points into `entries` and lasts until that vector changes.
const BlockLayoutCache::Entry& BlockLayoutCache::get(const PlacedBlock& block, const BlockLayoutState& state) {
  for (const Entry& entry : entries) {
    if (entry.serial == block.serial && entry.epoch == state.epoch) return entry;
  }
  return store(block, state, state.shaping);
}

const BlockLayoutCache::Entry& BlockLayoutCache::store(const PlacedBlock& block, const BlockLayoutState& state,
                                                       ShapingFunction shaping) {
  const BlockCellMetrics cell = blockCellMetrics(state.facts);
  Entry made;
  made.serial = block.serial;
  made.epoch = state.epoch;
  // The scrolled rows are added to the box, so text that scrolls into view is counted as fitting
  // too.
  const uint32_t rows = static_cast<uint32_t>(std::max(block.heightRows, 0)) + block.scrollLines;
  layoutBlockContent(made.block, block.content, static_cast<uint32_t>(std::max(block.widthColumns, 0)), rows,
                     block.overflow, block.alignment, state.facts, block.gridMetrics, shaping, block.padding);
  if (cell.padded) made.block.translate(block.padding[3] * kPaddingUnit, block.padding[0] * kPaddingUnit);
  const BlockLayout& layout = made.block.layout;
  int64_t vertical = 0;
  // With scroll lines the box is taller than the visible part, so its spare height does not tell
  // where the text belongs; such blocks stay at the top.
  if (block.scrollLines == 0 && block.verticalAlignment != 0 && layout.totalHeight < layout.boxHeight) {
    const int64_t spare = layout.boxHeight - layout.totalHeight;
    vertical = block.verticalAlignment == 2 ? spare : spare / 2;
    made.block.translate(0, vertical);
  }
  made.scrollOffset = int64_t{block.scrollLines} * layout.lineHeight;
  const int64_t threshold = made.block.offsetY + made.scrollOffset;
  uint32_t first = 0;
  while (first < layout.lines.size() && int64_t{layout.lines[first].top} < threshold) ++first;
  made.firstVisibleLine = first;
  made.block.firstVisibleLine = first;
  made.fromShapedText = made.block.fromShapedText;
  ++layoutsMade;
  for (Entry& entry : entries) {
    if (entry.serial == block.serial) {
      entry = std::move(made);
      return entry;
    }
  }
  // Up to this capacity push_back does not move the entries, so references handed out earlier
  // survive the adding of new blocks.
  if (entries.capacity() < 512) entries.reserve(512);
  entries.push_back(std::move(made));
  return entries.back();
}

void BlockLayoutCache::prune(const PlacedBlockTable (&tables)[2]) {
  auto held = [&](uint32_t serial) {
    for (const PlacedBlockTable& table : tables) {
      for (const PlacedBlock& block : table) {
        if (block.serial == serial) return true;
      }
    }
    return false;
  };
  // Erasing shifts the entries behind, so a reference from get or store must not be kept across
  // this call.
  std::erase_if(entries, [&](const Entry& entry) { return !held(entry.serial); });
}

}  // namespace talvenrik
