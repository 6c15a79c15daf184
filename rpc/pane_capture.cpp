/*
 * Captures what a pane shows as plain text, together with a JSON description of the styled blocks
 * placed on it. capturePane first lays the blocks out and finds the cells their text lands on,
 * then walks the grid row by row, taking text from a covering block or from the terminal's own
 * cell. The blocks must be done before the walk, which reads their visible spans.
 * buildPaneCaptureLayout then cuts the text at a row end if it is too long and writes everything
 * as JSON. Offsets into a block's text count code points, not bytes.
 */
#include "rpc/pane_capture.h"

#include <algorithm>
#include <span>
#include <utility>

#include "rpc/result_members.h"
#include "terminal/side_tables/cell_queries.h"

namespace talvenrik {

// Returns how many columns the caller moves on. It is at least 1 even when no text is added, which
// is what ends the loop in capturePane.
int32_t appendCapturedCell(const Terminal& terminal, const Cell& cell, int32_t columnsLeft, std::string& text) {
  // The head cell of a wide character writes it and returns 1, so the walk comes to the tail as
  // well. A space here would put a gap after each wide character.
  if ((cell.flags & CellFlag::WideTail) != 0) return 1;
  if (cell.textSizeSlot() != 0) {
    // Only the top row of a run taller than one row speaks for it.
    if (cell.sizedRow() != 0) return 1;
    const CodePointSpan run = cellExtraText(&terminal.textSizeSlots, terminal.codepointStrings, cell);
    // An empty run falls through, and the cell is then read like an ordinary one.
    if (run.count != 0) {
      for (uint64_t i = 0; i < run.count; ++i) appendUtf8ToString(text, run.codePoints[i]);
      // The run's text is written whole from this one cell, and the walk skips the columns it
      // takes: a run 6 wide with 4 columns left moves on by 4. The inner max keeps the upper bound
      // of clamp from falling below the lower one, which would be undefined.
      return std::clamp(terminal.expectedRunWidth(cell), 1, std::max(columnsLeft, 1));
    }
  }
  // A blank cell becomes a space to keep the gap before text further right; capturePane trims
  // those at the row's end.
  if (cell.codePoint == 0) {
    text += ' ';
    return 1;
  }
  uint32_t codePoints[kClusterMaxCodePoints];
  const int32_t n =
      cellCodePoints(terminal.clusterTable, &terminal.textSizeSlots, terminal.codepointStrings, cell, codePoints);
  // A negative count means no code points were delivered, and the cell's own base and combining
  // code points are used instead.
  if (n >= 0) {
    for (int32_t i = 0; i < n; ++i) appendUtf8ToString(text, codePoints[i]);
    return 1;
  }
  appendUtf8ToString(text, cell.codePoint);
  if (cell.hasCombining()) appendUtf8ToString(text, cell.combining);
  return 1;
}

namespace {

constexpr uint8_t kBlockOverflowEllipsis = 2;  // the `o=e` of the block command

// A position shares its word with the continuation flag, which must be cleared before the value is
// used as a distance.
constexpr uint32_t kPositionMask = ~kContinuationBit;

// Places one piece of a block's line at row r: in the first of the block's
// rectangles that holds the row and meets [x0, x1), at its left edge; a
// piece no rectangle takes is not visible.
void placePiece(BlockCapture& b, uint32_t cellWidth, uint32_t first, uint32_t end, int32_t r, int64_t x0,
                int64_t x1) {
  const PlacedBlock& block = b.block;
  // A block that lists no rectangles is treated as one rectangle the size of its box.
  const BlockRect whole{0, 0, static_cast<uint16_t>(block.widthColumns), static_cast<uint16_t>(block.heightRows)};
  const std::span<const BlockRect> rects =
      block.rects.empty() ? std::span<const BlockRect>(&whole, 1) : std::span<const BlockRect>(block.rects);
  for (const BlockRect& rect : rects) {
    const int64_t top = int64_t{block.row} + rect.row;
    if (r < top || r >= top + rect.height) continue;
    // Both ranges exclude their end. With cells 10 wide, a rectangle at column 2 and 3 columns
    // wide runs from 20 to 50: a piece from 45 to 55 meets it, while one that starts at 50 or ends
    // at 20 does not.
    if (x0 >= int64_t{cellWidth} * (rect.column + rect.width) || int64_t{cellWidth} * rect.column >= x1) continue;
    // The piece gets the rectangle's left column, not the column under x0, so that capturePane
    // finds all of the rectangle's text for this row at one cell.
    const int32_t column = block.column + rect.column;
    // Pieces that follow each other join: 0 to 1 and then 1 to 2 at the same cell become one span,
    // 0 to 2. Only the last span is compared.
    if (!b.visible.empty() && b.visible.back().row == r && b.visible.back().column == column &&
        b.visible.back().end == first) {
      b.visible.back().end = end;
    } else {
      b.visible.push_back({first, end, r, column});
    }
    // Stopping at the first match keeps a piece that reaches into two rectangles from being
    // written twice.
    return;
  }
}

// The pieces of the block's shown lines and the cells they land on.
void findVisibleSpans(BlockCapture& b, const BlockLayoutCache::Entry& entry, const BlockCellMetrics& cell,
                      int32_t rows) {
  const LaidOutBlock& laid = entry.block;
  const BlockLayout& layout = laid.layout;
  const int64_t top = entry.scrollOffset;
  const int64_t bottom = top + int64_t{b.block.heightRows} * cell.height;
  for (size_t j = entry.firstVisibleLine; j < layout.lines.size() && int64_t{layout.lines[j].top} < bottom; ++j) {
    const BlockLine& line = layout.lines[j];
    // Counts whole cells down from the scrolled top. With cells 20 high, a scroll offset of 40 and
    // the block at row 3, a line whose top is 85 lands on row 3 + 45 / 20 = 5.
    const int64_t r64 = int64_t{b.block.row} + (int64_t{line.top} - top) / cell.height;
    if (r64 < 0 || r64 >= rows) continue;
    const auto r = static_cast<int32_t>(r64);
    if (b.shaped) {
      for (const ShapedCluster& g : b.graphemes) {
        if (g.line != j) continue;
        const int64_t leading = static_cast<int32_t>(g.start);
        const int64_t trailing = static_cast<int32_t>(g.endPosition);
        // The trailing edge can lie left of the leading one, as in right-to-left text, hence min
        // and max. The + 1 widens a cluster of no width; without it, one at 20 would miss a
        // rectangle that starts at 20.
        const int64_t x0 = std::min(leading, trailing);
        placePiece(b, cell.width, g.first, g.end, r, x0, std::max(std::max(leading, trailing), x0 + 1));
      }
      continue;
    }
    // The host's positions are along the line, moved with the block.
    auto edge = [&](uint32_t k) {
      return int64_t{line.left} + int64_t{layout.positions[k] & kPositionMask} - laid.offsetX;
    };
    for (uint32_t s = line.first; s < line.end && s < layout.positions.size();) {
      // A code point with the continuation bit stays with the one before it. If 4 and 5 carry the
      // bit, the piece that starts at 3 runs to 6, end excluded.
      uint32_t e = s + 1;
      while (e < line.end && e < layout.positions.size() && (layout.positions[e] & kContinuationBit) != 0) ++e;
      // positions[k] serves as the far edge of code point k, so a piece begins where the code
      // point before it ends.
      const int64_t x0 = s == line.first ? int64_t{line.left} : edge(s - 1);
      placePiece(b, cell.width, s, e, r, x0, std::max(edge(e - 1), x0 + 1));
      s = e;
    }
  }
}

// Takes the active buffer's blocks that touch the view, lays each out through the cache, and
// returns them from top to bottom and left to right. Blocks at the same row and column keep their
// list order, as the sort is stable.
std::vector<BlockCapture> captureBlocks(Terminal& terminal) {
  std::vector<BlockCapture> blocks;
  PlacedBlockLayouts& layouts = terminal.blockLayouts;
  const BlockCellMetrics cell = blockCellMetrics(layouts.facts.get());
  const bool clientMeasures = layouts.facts != nullptr && layouts.facts->measuresRichText();
  for (const PlacedBlock& block : terminal.placedBlocks[terminal.activeBuffer & 1]) {
    // A block at row -3 that is 3 rows tall ends at row 0 and is left out; one 4 tall still shows
    // its last row.
    if (block.row >= terminal.rows || block.row + block.heightRows <= 0) continue;
    const BlockLayoutCache::Entry& entry = layouts.cache.get(block, layouts.state());
    BlockCapture b;
    b.block = block;
    b.typographyEpoch = layouts.epoch;
    // Held at 65535, since the cast to 16 bits would wrap a larger line index.
    b.viewportTop = static_cast<uint16_t>(std::min<uint32_t>(entry.firstVisibleLine, 0xFFFF));
    b.shaped = entry.fromShapedText != 0;
    b.lines = entry.block.layout.lines;
    if (b.shaped && entry.block.shaped != nullptr) b.graphemes = entry.block.shaped->clusters;
    // Only a block not cut with an ellipsis waits for the client's
    // measurement; the others are captured as the host lays them out.
    b.layoutPending = clientMeasures && !b.shaped && block.overflow != kBlockOverflowEllipsis;
    // A pending block gets no visible spans. It still covers its cells in capturePane, which then
    // add nothing to the text.
    if (!b.layoutPending) findVisibleSpans(b, entry, cell, terminal.rows);
    blocks.push_back(std::move(b));
  }
  std::stable_sort(blocks.begin(), blocks.end(), [](const BlockCapture& x, const BlockCapture& y) {
    return x.block.row != y.block.row ? x.block.row < y.block.row : x.block.column < y.block.column;
  });
  return blocks;
}

// Whether the block covers the cell: inside its box and, when it lists
// rectangles, inside one of them.
bool coversCell(const PlacedBlock& block, int32_t r, int32_t c) {
  if (c < block.column || c >= block.column + block.widthColumns) return false;
  // Only the columns have been tested at this point. The caller must have checked the row, as
  // capturePane does when it picks its candidates.
  if (block.rects.empty()) return true;
  const int32_t dx = c - block.column;
  const int32_t dy = r - block.row;
  return std::any_of(block.rects.begin(), block.rects.end(), [&](const BlockRect& rect) {
    return rect.column <= dx && dx < rect.column + rect.width && rect.row <= dy && dy < rect.row + rect.height;
  });
}

}  // namespace

PaneCapture capturePane(Terminal& terminal) {
  PaneCapture capture;
  capture.columns = terminal.columns;
  const int32_t rows = terminal.rows;
  const int32_t columns = terminal.columns;
  // A grid without rows or columns gives a capture with no text, no row ends and no blocks.
  if (rows <= 0 || columns <= 0) return capture;
  capture.blocks = captureBlocks(terminal);
  capture.rowEnds.reserve(static_cast<size_t>(rows));
  std::string row;
  std::vector<const BlockCapture*> candidates;
  for (int32_t r = 0; r < rows; ++r) {
    row.clear();
    candidates.clear();
    for (const BlockCapture& b : capture.blocks) {
      if (b.block.row <= r && r < b.block.row + b.block.heightRows) candidates.push_back(&b);
    }
    // capture.blocks is ordered by row first, so blocks that start on different rows need sorting
    // by column here. Where two cover the same cell, the one that starts further left wins.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const BlockCapture* x, const BlockCapture* y) { return x->block.column < y->block.column; });
    for (int32_t c = 0; c < columns;) {
      const auto covering = std::find_if(candidates.begin(), candidates.end(),
                                         [&](const BlockCapture* b) { return coversCell(b->block, r, c); });
      if (covering != candidates.end()) {
        // A covered cell shows the block's text placed there, never its own.
        const BlockCapture& b = **covering;
        for (const VisibleSpan& span : b.visible) {
          // A span is written once, at the cell placePiece gave it. The other covered cells add
          // nothing, so the text is not padded to the block's width.
          if (span.row != r || span.column != c) continue;
          for (uint32_t k = span.first; k < span.end && k < b.block.content.text.size(); ++k) {
            const uint32_t code = b.block.content.text[k];
            // Line ends inside the block are dropped, because the newline after each grid row is
            // added below.
            if (!isBlockLineEnd(code)) appendUtf8ToString(row, code);
          }
        }
        ++c;
        continue;
      }
      const Cell cell = terminal.viewCell(0, r, c);
      c += appendCapturedCell(terminal, cell, columns - c, row);
    }
    // Blank cells and real spaces look the same by now, so both are trimmed from the row's end.
    const size_t kept = row.find_last_not_of(' ');
    row.resize(kept == std::string::npos ? 0 : kept + 1);
    // Records the length of the text up to the end of this row, without its newline. Rows "ab" and
    // "c" give the text "ab\nc" and the row ends 2 and 4.
    capture.rowEnds.push_back(capture.text.size() + row.size());
    capture.text += row;
    if (r + 1 < rows) capture.text += '\n';
  }
  return capture;
}

namespace {

const char* familyClassName(uint8_t family) {
  switch (family) {
    case 1: return "serif";
    case 2: return "monospace";
    default: return "sans-serif";
  }
}

JsonValue blockRunJson(const BlockContent& content, const BlockStyleRun& run) {
  JsonValue out{.kind = JsonKind::Object};
  out.addNumber("first", run.start);
  out.addNumber("end", run.start + run.length);  // wraps as u32
  out.addNumber("halfPoints", run.size);
  out.addNumber("color", run.foreground);
  out.addNumber("background", run.highlight);
  // The order is that of the style bits, from bit 0 up: a style of 5 sets bold and underline.
  static constexpr const char* kStyles[] = {"bold", "italic", "underline", "strikethrough"};
  for (int bit = 0; bit < 4; ++bit) addMember(out, kStyles[bit], jsonBool(((run.style >> bit) & 1) != 0));
  // Font 255, or an index past the content's count or the table's limit, is written with an empty
  // family and the class "sans-serif".
  const bool named = run.font != 255 && run.font < content.fontCount && run.font < kMaxBlockFonts;
  const BlockFont* font = named ? &content.fonts[run.font] : nullptr;
  (void)out.addString("family", font != nullptr ? std::string_view(font->name, std::min<size_t>(font->nameLength,
                                                                                               kMaxBlockFontName))
                                                : std::string_view{});
  (void)out.addString("familyClass", familyClassName(font != nullptr ? font->family : 0));
  return out;
}

// Lines and graphemes are filled for a shaped block and stay empty arrays for others, while
// "visible" also carries the spans of a block the host laid out.
JsonValue blockCaptureJson(const BlockCapture& b) {
  const PlacedBlock& block = b.block;
  // Divides the stored layout values on output: 6144 is written as 1.5.
  constexpr double kUnit = 4096.0;
  JsonValue out{.kind = JsonKind::Object};
  out.addNumber("id", block.id);
  out.addNumber("serial", block.serial);
  out.addNumber("typographyEpoch", b.typographyEpoch);
  // The row is negative for a block that starts above the view, so it is not cast to unsigned like
  // the three values after it.
  addMember(out, "row", jsonNumber(block.row));
  out.addNumber("column", static_cast<uint32_t>(block.column));
  out.addNumber("width", static_cast<uint32_t>(block.widthColumns));
  out.addNumber("height", static_cast<uint32_t>(block.heightRows));
  out.addNumber("viewportTop", b.viewportTop);
  JsonValue rects{.kind = JsonKind::Array};
  for (const BlockRect& rect : block.rects) {
    JsonValue r{.kind = JsonKind::Object};
    r.addNumber("x", rect.column);
    r.addNumber("y", rect.row);
    r.addNumber("width", rect.width);
    r.addNumber("height", rect.height);
    rects.elements.push_back(std::move(r));
  }
  addMember(out, "visibleRects", std::move(rects));
  addMember(out, "shaped", jsonBool(b.shaped));
  std::string text;
  for (const uint32_t code : block.content.text) {
    // The line separator U+2028 becomes a newline, one code point for another, so the offsets in
    // runs and spans still fit the text.
    if (code == 0x2028) {
      text += '\n';
    } else {
      appendUtf8ToString(text, code);
    }
  }
  addMember(out, "text", jsonText(std::move(text)));
  JsonValue visible{.kind = JsonKind::Array};
  for (const VisibleSpan& span : b.visible) {
    JsonValue v{.kind = JsonKind::Object};
    v.addNumber("first", span.first);
    v.addNumber("end", span.end);
    addMember(v, "row", jsonNumber(span.row));
    addMember(v, "column", jsonNumber(span.column));
    visible.elements.push_back(std::move(v));
  }
  addMember(out, "visible", std::move(visible));
  JsonValue lines{.kind = JsonKind::Array};
  JsonValue graphemes{.kind = JsonKind::Array};
  if (b.shaped) {
    for (const BlockLine& line : b.lines) {
      JsonValue l{.kind = JsonKind::Object};
      l.addNumber("first", line.first);
      l.addNumber("end", line.end);
      for (const auto& [name, value] : {std::pair{"top", line.top}, std::pair{"height", line.height},
                                        std::pair{"baseline", line.baseline}, std::pair{"x", line.left},
                                        std::pair{"width", line.width}}) {
        addMember(l, name, jsonNumber(value / kUnit));
      }
      lines.elements.push_back(std::move(l));
    }
    for (const ShapedCluster& g : b.graphemes) {
      JsonValue e{.kind = JsonKind::Object};
      e.addNumber("first", g.first);
      e.addNumber("end", g.end);
      e.addNumber("line", g.line);
      addMember(e, "leading", jsonNumber(static_cast<int32_t>(g.start) / kUnit));
      addMember(e, "trailing", jsonNumber(static_cast<int32_t>(g.endPosition) / kUnit));
      graphemes.elements.push_back(std::move(e));
    }
  }
  addMember(out, "lines", std::move(lines));
  addMember(out, "graphemes", std::move(graphemes));
  JsonValue colours{.kind = JsonKind::Array};
  // The count is held to kMaxBlockColours, so a larger one does not lead the index past that
  // limit.
  for (uint8_t i = 0; i < std::min<uint8_t>(block.content.colourCount, kMaxBlockColours); ++i) {
    const BlockColour& c = block.content.colours[i];
    JsonValue v{.kind = JsonKind::Object};
    v.addNumber("red", c.red);
    v.addNumber("green", c.green);
    v.addNumber("blue", c.blue);
    colours.elements.push_back(std::move(v));
  }
  addMember(out, "colors", std::move(colours));
  JsonValue runs{.kind = JsonKind::Array};
  for (const BlockStyleRun& run : block.content.runs) runs.elements.push_back(blockRunJson(block.content, run));
  addMember(out, "runs", std::move(runs));
  return out;
}

}  // namespace

JsonValue buildPaneCaptureLayout(Terminal& terminal, uint32_t pane) {
  PaneCapture capture = capturePane(terminal);
  bool complete = true;
  std::string text;
  for (size_t r = 0; r < capture.rowEnds.size(); ++r) {
    // The cut falls at the end of the first row that reaches the limit, so no row is split. With a
    // limit of 100 and row ends at 60, 110 and 150, 110 bytes are kept and the capture is
    // incomplete. Were 110 the last row, all of it would be kept and count as complete.
    if (capture.rowEnds[r] >= kPaneCaptureTextLimit) {
      text.assign(capture.text, 0, capture.rowEnds[r]);
      complete = r + 1 == capture.rowEnds.size();
      break;
    }
  }
  if (complete) text = std::move(capture.text);
  // Closes the last row, which capturePane leaves without a newline. An empty grid gives a single
  // newline.
  text += '\n';
  // A block still waiting for the client's shaping leaves the capture open.
  const bool pending = std::any_of(capture.blocks.begin(), capture.blocks.end(),
                                   [](const BlockCapture& b) { return b.layoutPending; });

  JsonValue result{.kind = JsonKind::Object};
  result.addNumber("pane", pane);
  addMember(result, "rows", jsonNumber(terminal.rows));
  addMember(result, "columns", jsonNumber(terminal.columns));
  addMember(result, "complete", jsonBool(complete && !pending));
  addMember(result, "text", jsonText(std::move(text)));
  const TypographyFacts* facts = terminal.blockLayouts.facts.get();
  JsonValue richText{.kind = JsonKind::Object};
  (void)richText.addString("offsetUnit", "unicode-scalar");
  (void)richText.addString("coordinateUnit", "point");
  addMember(richText, "layoutPending", jsonBool(pending));
  // The facts hold cell sizes in 64ths, so 640 is written as 10. Without facts both sizes are 0.
  addMember(richText, "cellWidth", jsonNumber(facts != nullptr ? facts->cellWidth / 64.0 : 0.0));
  addMember(richText, "cellHeight", jsonNumber(facts != nullptr ? facts->cellHeight / 64.0 : 0.0));
  JsonValue blocks{.kind = JsonKind::Array};
  for (const BlockCapture& b : capture.blocks) blocks.elements.push_back(blockCaptureJson(b));
  addMember(richText, "blocks", std::move(blocks));
  addMember(result, "richText", std::move(richText));
  return result;
}

}  // namespace talvenrik
