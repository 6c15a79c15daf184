/*
 * Breaks text into lines from font tables and cell sizes. useMetricsOf picks the metrics;
 * layoutBlockText then runs a Walker, which makes one line per turn: where it ends, then its
 * height, then its left edge. Afterwards the Walker counts the lines that fit the box, cuts the
 * last of them for an ellipsis if asked, and counts the code points that fit. A position is where
 * a character ends along its line, without indent or alignment.
 */
#include "terminal/blocks/block_text_layout.h"

#include <algorithm>

#include "core/char_width.h"
#include "core/grapheme.h"

namespace talvenrik {
namespace {

// Stored lengths saturate here: bit 31 of a position marks continuations,
// and extreme facts must not wrap a line's positions back to small values.
constexpr int64_t kMaxLength = 0x3FFFFFFF;

uint32_t stored(int64_t value) { return static_cast<uint32_t>(std::clamp<int64_t>(value, 0, kMaxLength)); }

const BlockStyleRun kPlainRun{};


// 0 zero width, 1 narrow, 2 wide; ambiguous counts as narrow, emoji
// presentation as wide.
int32_t widthOf(uint32_t c) {
  if (c <= 0xA0) return 1;
  const uint8_t cls = charWidthClass(c);
  if ((cls & kWidthEmojiBit) != 0) return 2;
  switch (cls & 3) {
    case kWidthZero: return 0;
    case kWidthWide: return 2;
    default: return 1;
  }
}

struct LineRoom {
  int64_t indent = 0;
  int64_t room = 0;
};

class Walker {
 public:
  Walker(BlockLayout& out, const BlockTextLayout& in) : out_(out), in_(in), content_(*in.content) {
    const size_t runs = content_.runs.size();
    // At least one entry, as runOf answers index 0 for content without runs. Fonts are matched
    // once per run here, not once per character.
    fontOf_.assign(std::max<size_t>(runs, 1), 0);
    if (in_.facts != nullptr) {
      for (size_t r = 0; r < runs; ++r) {
        fontOf_[r] = in_.facts->matchFont(content_, content_.runs[r].font, content_.runs[r].style);
      }
    }
  }

  void run();

 private:
  [[nodiscard]] const BlockStyleRun& runOf(uint32_t index, size_t& runIndex) const {
    if (content_.runs.empty()) {
      runIndex = 0;
      return kPlainRun;
    }
    runIndex = in_.runAt(index);
    return content_.runs[runIndex];
  }
  [[nodiscard]] int64_t gridScaled(int64_t advance, const FontEntry& font) const {
    if (in_.gridMetrics == 0) return advance;
    // A scale of 768 leaves the advance unchanged; 1000 with scale 384 gives 500. Callers return
    // before this point when there are no facts, so the pointer can be used.
    const int64_t scale = font.byte1 == 2 ? in_.facts->metrics[1] : in_.facts->metrics[2];
    return scale == 0 ? advance : (advance * scale + 384) / 768;
  }
  [[nodiscard]] int64_t advanceOf(uint32_t index, uint32_t c);
  [[nodiscard]] int64_t ellipsisAdvanceAt(uint32_t index) const;
  void lineMetrics(BlockLine& line, bool paragraphFirst, const BlockStyleRun& paragraph) const;
  void applyEllipsis(const std::vector<LineRoom>& rooms);
  void align(BlockLine& line, const LineRoom& room, uint32_t index) const;

  BlockLayout& out_;
  const BlockTextLayout& in_;
  const BlockContent& content_;
  std::vector<int32_t> fontOf_;
};

int64_t Walker::advanceOf(uint32_t index, uint32_t c) {
  const int32_t width = widthOf(c);
  if (in_.facts == nullptr) return int64_t{width} * in_.cellAdvance;
  size_t r = 0;
  const BlockStyleRun& run = runOf(index, r);
  const FontEntry& font = in_.facts->fonts[static_cast<size_t>(fontOf_[r])];
  const int64_t size = run.size;
  int64_t advance = 0;
  if (c >= kFactsAdvanceFirst && c < kFactsAdvanceFirst + kFactsAdvanceCount) {
    advance = int64_t{font.table[c - kFactsAdvanceFirst]} * size;
  } else {
    // Outside the table the advance is an estimate, so the layout stops being exact, even if the
    // character then moves to the next line.
    out_.exact = 0;
    advance = width == 0 ? 0 : width == 2 ? 2048 * size : int64_t{font.defaultAdvance()} * size;
  }
  return gridScaled(advance, font);
}

int64_t Walker::ellipsisAdvanceAt(uint32_t index) const {
  if (in_.facts == nullptr) return in_.cellAdvance;
  size_t r = 0;
  const BlockStyleRun& run = runOf(index, r);
  const FontEntry& font = in_.facts->fonts[static_cast<size_t>(fontOf_[r])];
  return gridScaled(int64_t{font.defaultAdvance()} * run.size, font);
}

void Walker::lineMetrics(BlockLine& line, bool paragraphFirst, const BlockStyleRun& paragraph) const {
  if (in_.gridMetrics != 0) {
    line.height = in_.lineHeight;
    const uint16_t gridBaseline = in_.facts != nullptr ? in_.facts->gridBaseline() : 0;
    line.baseline = gridBaseline != 0 ? stored(int64_t{gridBaseline} * 64) : in_.lineHeight * 4 / 5;
    return;
  }
  int64_t ascent = 0;
  int64_t below = 0;
  if (in_.facts == nullptr) {
    ascent = in_.lineHeight * 4 / 5;
    below = in_.lineHeight - ascent;
  } else {
    for (uint32_t i = line.first; i < line.end; ++i) {
      size_t r = 0;
      const BlockStyleRun& run = runOf(i, r);
      const FontEntry& font = in_.facts->fonts[static_cast<size_t>(fontOf_[r])];
      const int64_t a = int64_t{font.ascent()} * run.size;
      // Where a font's line height exceeds ascent plus descent, the surplus goes below the
      // baseline: 10, 2 and a line height of 14 leave 4 below, times the size. Separate maxima let
      // runs of different sizes share one baseline.
      const int64_t extent = std::max<int64_t>(int64_t{font.ascent()} + font.descent(), font.lineHeight()) * run.size;
      ascent = std::max(ascent, a);
      below = std::max(below, extent - a);
    }
  }
  const int64_t natural = ascent + below;
  int64_t height = natural;
  switch (paragraph.lineSpacingMode) {
    case 1: height = std::max(natural, twipsToUnits(paragraph.lineSpacing)); break;
    case 2: height = twipsToUnits(paragraph.lineSpacing); break;
    case 3: height = (natural * static_cast<uint16_t>(paragraph.lineSpacing) + 120) / 240; break;
    default: break;
  }
  height = std::max<int64_t>(height, 1);
  // Keeps the ascent's share of the line: with natural 1000, ascent 800 and height 1500 the
  // baseline is 1200. The test for 0 avoids a division by zero.
  int64_t baseline = natural == 0 ? 0 : (height * std::min(ascent, natural) + natural / 2) / natural;
  if (paragraphFirst) {
    const int64_t before = twipsToUnits(paragraph.spaceBefore);
    height += before;
    baseline += before;
  }
  // Space after belongs to the line that ends in a newline, so other line ends and a final line
  // without one add none.
  if (line.end > line.first && content_.text[line.end - 1] == 0x0A) height += twipsToUnits(paragraph.spaceAfter);
  line.height = stored(height);
  line.baseline = stored(baseline);
}

void Walker::align(BlockLine& line, const LineRoom& room, uint32_t index) const {
  line.left = stored(room.indent);
  size_t r = 0;
  const uint8_t own = runOf(index, r).alignment;
  const uint8_t alignment = own != 0 ? own : in_.alignment;
  // An empty or overfull line stays at the indent. With indent 100, room 1000 and width 600,
  // centring gives 300 and right alignment 500.
  if (line.end == line.first || int64_t{line.width} >= room.room) return;
  const int64_t spare = room.room - line.width;
  if (alignment == 2) line.left = stored(room.indent + spare / 2);
  if (alignment == 3) line.left = stored(room.indent + spare);
}

void Walker::run() {
  const std::vector<uint32_t>& text = content_.text;
  const uint32_t n = static_cast<uint32_t>(text.size());
  out_.positions.assign(n, 0);
  out_.lines.clear();
  out_.exact = in_.facts != nullptr ? 1 : 0;
  out_.fits = 1;
  out_.cellAdvance = in_.cellAdvance;
  out_.lineHeight = in_.lineHeight;
  out_.boxWidth = in_.boxWidth;
  out_.boxHeight = in_.boxHeight;
  const bool wrapping = in_.overflow != 1;
  const int64_t box = in_.boxWidth;
  const int64_t tab = std::max<uint32_t>(in_.tabWidth, 1);
  std::vector<LineRoom> rooms;
  bool paragraphFirst = true;
  int64_t top = 0;
  uint32_t i = 0;
  while (i < n) {
    const BlockStyleRun& paragraph = in_.paragraphStyleAt(i);
    const int64_t leftIndent = twipsToUnits(paragraph.leftIndent);
    const int64_t firstIndent = twipsToUnits(paragraph.firstLineIndent);
    const int64_t indent = paragraphFirst ? std::max<int64_t>(0, leftIndent + firstIndent) : leftIndent;
    const int64_t room = std::max<int64_t>(0, box - indent - twipsToUnits(paragraph.rightIndent));
    // A first line that starts left of the others sends its first tab to the left indent: with
    // left indent 1000 and first-line indent -400, a tab at x = 150 moves to 400.
    bool hangingTab = paragraphFirst && paragraph.firstLineIndent < 0;
    const uint32_t lineStart = i;
    uint32_t lineEnd = n;
    uint32_t breakAt = 0;  // after the last run of spaces; 0 when none
    int64_t breakWidth = 0;
    int64_t spaceRunStart = -1;
    int64_t x = 0;
    int64_t width = 0;
    bool hard = false;
    GraphemeState grapheme;
    uint32_t previous = 0;
    uint32_t j = lineStart;
    for (; j < n; ++j) {
      const uint32_t c = text[j];
      const bool first = j == lineStart;
      bool continues = false;
      if (first) {
        (void)graphemeBreakClass(grapheme, c);
      } else if (isGraphemeControl(c) || isGraphemeControl(previous)) {
        (void)graphemeBreakClass(grapheme, c);
      } else {
        continues = joinsGraphemeCluster(grapheme, previous, c);
      }
      previous = c;
      if (continues) {
        // A joined code point adds no width and skips the wrap test below.
        out_.positions[j] = stored(x) | kContinuationBit;
        continue;
      }
      if (isBlockLineEnd(c)) {
        out_.positions[j] = stored(x);
        hard = true;
        lineEnd = j + 1;
        break;
      }
      int64_t next = 0;
      if (c == 0x09) {
        if (hangingTab && x + indent < leftIndent) {
          next = leftIndent - indent;
        } else {
          next = (x / tab + 1) * tab;
        }
        hangingTab = false;
      } else {
        next = x + advanceOf(j, c);
      }
      // The first character is let through however narrow the room, so that the outer loop moves
      // on. Spaces may run past the edge without causing a wrap.
      if (wrapping && !first && next > room && c != 0x20) {
        // Goes back to just after the last spaces. With characters 3 wide and room 12, "ab cd"
        // overflows at d (15), and the line ends after the space with width 6. The position
        // already set for c is written again with the next line.
        if (breakAt > lineStart) {
          lineEnd = breakAt;
          width = breakWidth;
        } else {
          lineEnd = j;
        }
        break;
      }
      out_.positions[j] = stored(next);
      if (c == 0x20) {
        // Remembers where the run of spaces began, so that breakWidth leaves them all out and they
        // do not shift the alignment.
        if (spaceRunStart < 0) spaceRunStart = x;
        breakAt = j + 1;
        breakWidth = spaceRunStart;
      } else {
        spaceRunStart = -1;
        width = next;
      }
      x = next;
    }
    if (j >= n) lineEnd = n;
    BlockLine line;
    line.first = lineStart;
    line.end = lineEnd;
    line.width = stored(width);
    line.hardBreak = hard ? 1 : 0;
    line.top = stored(top);
    lineMetrics(line, paragraphFirst, paragraph);
    if (!wrapping && width > room) out_.fits = 0;
    top += line.height;
    rooms.push_back({indent, room});
    align(line, rooms.back(), lineStart);
    out_.lines.push_back(line);
    out_.widest = std::max(out_.widest, stored(indent + width));
    // A newline opens a paragraph; other line ends just open a line, without first-line indent or
    // space before.
    paragraphFirst = hard && text[lineEnd - 1] == 0x0A;
    i = lineEnd;
  }
  out_.totalHeight = stored(top);
  uint32_t fitting = 0;
  for (const BlockLine& line : out_.lines) {
    // The first line counts as fitting even when it is taller than the box, which gives
    // applyEllipsis a line to cut.
    if (fitting > 0 && int64_t{line.top} + line.height > int64_t{in_.boxHeight}) break;
    ++fitting;
  }
  out_.linesFit = fitting;
  if (fitting < out_.lines.size()) out_.fits = 0;
  const uint32_t firstHeight = out_.lines.empty() ? in_.lineHeight : out_.lines[0].height;
  out_.naturalLinesPerBox = firstHeight == 0 ? 0 : in_.boxHeight / firstHeight;
  out_.ellipsisAdvance = stored(n > 0 ? ellipsisAdvanceAt(0) : in_.cellAdvance);
  if (in_.overflow == 2 && fitting < out_.lines.size()) applyEllipsis(rooms);
  out_.visibleEnd = fitting == 0 ? 0 : out_.lines[fitting - 1].end;
  uint32_t fit = 0;
  for (uint32_t l = 0; l < std::min<uint32_t>(fitting, static_cast<uint32_t>(out_.lines.size())); ++l) {
    const BlockLine& line = out_.lines[l];
    for (uint32_t k = line.first; k < line.end; ++k) {
      if (int64_t{out_.positions[k] & ~kContinuationBit} <= rooms[l].room) ++fit;
    }
  }
  out_.codePointsFit = fit;
}

void Walker::applyEllipsis(const std::vector<LineRoom>& rooms) {
  const std::vector<uint32_t>& text = content_.text;
  const uint32_t l = out_.linesFit - 1;
  BlockLine& line = out_.lines[l];
  uint32_t end = line.end;
  while (end > line.first && (text[end - 1] == 0x20 || isBlockLineEnd(text[end - 1]))) --end;
  // The ellipsis takes the style of the last character left once trailing spaces and line ends are
  // gone.
  const int64_t ellipsis = ellipsisAdvanceAt(end > line.first ? end - 1 : line.first);
  out_.ellipsisAdvance = stored(ellipsis);
  auto before = [&](uint32_t k) -> int64_t {
    return k == line.first ? 0 : int64_t{out_.positions[k - 1] & ~kContinuationBit};
  };
  // Shortens until the ellipsis fits and the cut is not inside a cluster. With ends 300, 600 and
  // 950, room 1000 and an ellipsis of 100, it stops at 2 characters and width 700. If no character
  // fits beside it, the ellipsis stands alone.
  while (end > line.first &&
         (before(end) + ellipsis > rooms[l].room ||
          (end < text.size() && (out_.positions[end] & kContinuationBit) != 0))) {
    --end;
  }
  line.end = end;
  line.hardBreak = 0;
  line.width = stored(before(end) + ellipsis);
  align(line, rooms[l], line.first);
  out_.lines.resize(out_.linesFit);
  out_.fits = 0;
}

}  // namespace

void BlockTextLayout::useMetricsOf(const TypographyFacts* typography) noexcept {
  // Facts without fonts count as none, so the Walker can look up a font whenever facts is set.
  facts = typography != nullptr && typography->fontCount > 0 ? typography : nullptr;
  if (facts == nullptr) {
    cellAdvance = kCellUnits;
    lineHeight = kCellUnits;
    tabWidth = 8 * kCellUnits;
  } else {
    cellAdvance = 64u * facts->cellWidth;
    lineHeight = 64u * facts->cellHeight;
    tabWidth = 512u * facts->cellWidth;
  }
}

// Runs must be sorted by start. lastRun holds the previous answer, which saves the search while
// the walk stays in one run. An index in a gap or past the end gets the run before it: with runs
// at 0, 5 and 9, index 7 gives run 1.
size_t BlockTextLayout::runAt(uint32_t index) const noexcept {
  const std::vector<BlockStyleRun>& runs = content->runs;
  if (runs.empty()) return 0;
  if (lastRun < runs.size()) {
    const BlockStyleRun& last = runs[lastRun];
    if (index >= last.start && index - last.start < last.length) return lastRun;
  }
  const auto after = std::upper_bound(runs.begin(), runs.end(), index,
                                      [](uint32_t i, const BlockStyleRun& run) { return i < run.start; });
  lastRun = after == runs.begin() ? 0 : static_cast<size_t>(after - runs.begin() - 1);
  return lastRun;
}

// Paragraph settings come from the run at the paragraph's first character, found by walking back
// to the newline before it, so wrapped lines share them.
const BlockStyleRun& BlockTextLayout::paragraphStyleAt(uint32_t index) const noexcept {
  if (content->runs.empty()) return kPlainRun;
  uint32_t first = std::min<uint32_t>(index, static_cast<uint32_t>(content->text.size()));
  while (first > 0 && content->text[first - 1] != 0x0A) --first;
  return content->runs[runAt(first)];
}

void layoutBlockText(BlockLayout& out, const BlockTextLayout& input) {
  out = BlockLayout{};
  // Must come before the Walker, whose constructor reads through the pointer.
  if (input.content == nullptr) return;
  Walker(out, input).run();
}

}  // namespace talvenrik
