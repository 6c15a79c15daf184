// The terminal-facing run writers: the common preconditions, then the grid
// and byte halves of ascii_run_writer, combining_run_writer,
// unicode_run_writer and cluster_run_writer, then one cursor update and the
// records of the last written character. Anything a writer cannot do in one
// pass it declines (0), and the byte takes the one-character road.

#include <algorithm>
#include <array>

#include "core/char_width.h"
#include "core/grapheme.h"
#include "terminal/print/ascii_run_writer.h"
#include "terminal/print/cluster_run_writer.h"
#include "terminal/print/combining_run_writer.h"
#include "terminal/print/line_wrap.h"
#include "terminal/decoding/output_lookahead.h"
#include "terminal/parser/parser.h"
#include "terminal/parser/terminal.h"
#include "terminal/print/unicode_run_writer.h"
#include "terminal/decoding/utf8_run.h"

namespace talvenrik {
namespace {

constexpr uint8_t kClusterPropertyFloor = 8;
constexpr uint8_t kEmojiPresentationBit = 0x04;
constexpr uint8_t kGraphemeClassBits = 0x78;

struct RunTable {
  uint32_t codePoints[95];
  bool narrowAt[2];  // usable at ambiguous width 1, 2
};

bool narrowForRun(uint32_t cp, int ambiguousWidth) {
  if (cp <= 0xA0) return true;
  if (cp >= 0xFB1D && cp <= 0xFEFF) return false;
  const uint8_t property = codePointProperty(cp);
  if (property & kEmojiPresentationBit) return false;
  const uint8_t width = property & 3;
  return width == kWidthNarrow || (width == kWidthAmbiguous && ambiguousWidth == 1);
}

RunTable buildRunTable(int32_t set) {
  RunTable table{};
  // The same translation the one-character road prints through.
  for (int32_t i = 0; i < 95; ++i) table.codePoints[i] = mapCharset(set, static_cast<uint32_t>(0x20 + i));
  for (int w = 1; w <= 2; ++w) {
    bool ok = true;
    for (uint32_t cp : table.codePoints) ok = ok && narrowForRun(cp, w);
    table.narrowAt[w - 1] = ok;
  }
  return table;
}

// The set in GL, as the print road chooses it.
int32_t glSet(const Terminal& t) {
  const int32_t shift = std::clamp(t.lockingShift, 0, 3);
  return t.charsetDesignation[shift];
}

int32_t rightEdgeOf(Terminal& t) {
  const CursorState& c = *t.activeCursor;
  return t.modes.leftRightMarginMode ? c.rightMargin : t.columns - 1;
}

// The pen as cells take it, with the current hyperlink, and its span blank.
SpanStyle styleOf(const Terminal& t) { return spanStyleOf(t.activeCursor->pen, t.currentLinkId); }

bool triggersConfigured(const Terminal& t) { return t.triggerTable && t.triggerTable->triggerCount > 0; }

// Sized text the span is about to cover is cleared as the one-character road
// clears it: a block whose top row the run overwrites loses its other rows.
void breakSizedTextUnder(Terminal& t, int32_t first, int32_t last) {
  if (t.grid->sizedSeen) t.clearSizedUnder(t.activeCursor->row, first, last);
}

// Cursor after the write, and the row triggers when the run reached the edge.
void finishRun(Terminal& t, int32_t lastColumn, int32_t lastLeadColumn) {
  CursorState& c = *t.activeCursor;
  const RunCursor after = cursorAfterRun(lastColumn, rightEdgeOf(t), lastLeadColumn);
  c.column = after.column;
  c.wrapPending = after.wrapPending ? 1 : 0;
  if (after.wrapPending && triggersConfigured(t)) {
    t.matchTriggers(c.row);
    t.triggerRow = c.row;
  }
}

// The last-character and repeat records, after the cursor update: the cell
// at `column` of the cursor row holds the code points given. The characters
// of a run are never CCH's to take back (a checked writer leaves the last one
// to the one-character road when CCH may follow), and neither is what was
// printed before them.
void recordLast(Terminal& t, int32_t column, const uint32_t* codePoints, int32_t count, uint32_t companion) {
  // Voided once; the runs after it find nothing to do.
  if (t.sequence.printTransaction && t.sequence.printTransaction->valid) t.voidPrintTransaction();
  t.sequence.lastSequence = LastSequence{1, 1, codePoints[0], codePoints[0], companion, 0, 0, 0};
  t.recordCluster(t.activeCursor->row, column, codePoints[0]);
  LastCluster& last = t.sequence.lastCluster;
  for (int32_t k = 1; k < count; ++k) {
    (void)joinsGraphemeCluster(last.state, codePoints[k - 1], codePoints[k]);
    if (last.count < kLastClusterCodePoints) last.codePoints[last.count++] = codePoints[k];
    last.lastCodePoint = codePoints[k];
  }
}

void recordLast(Terminal& t, int32_t column, uint32_t codePoint) { recordLast(t, column, &codePoint, 1, 0); }

// Joining code points appended to the last written cell; the bytes taken.
// CCH takes back the last of them alone, as it does when each comes by the
// one-character road: the others go in first, then the last under the print
// record that road would have opened for it.
int32_t appendToLastCluster(Terminal& t, const uint32_t* codePoints, int32_t count) {
  LastCluster& last = t.sequence.lastCluster;
  GraphemeState state = last.state;
  GraphemeState beforeLast = state;
  uint32_t previous = last.lastCodePoint;
  int32_t taken = 0;
  int32_t bytes = 0;
  while (taken < count) {
    GraphemeState next = state;
    if (!joinsGraphemeCluster(next, previous, codePoints[taken])) break;
    beforeLast = state;
    state = next;
    previous = codePoints[taken];
    bytes += utf8Length(previous);
    ++taken;
  }
  if (taken == 0) return 0;
  if (taken > 1) {
    t.appendRunToCluster(codePoints, taken - 1);
    last.state = beforeLast;
    last.lastCodePoint = codePoints[taken - 2];
    t.sequence.lastSequence.companionCodePoint = codePoints[taken - 2];
  }
  t.beginPrintTransaction();
  recordJoinedCells(t);
  t.appendRunToCluster(codePoints + taken - 1, 1);
  if (t.sequence.printTransaction) t.sequence.printTransaction->recording = 0;
  last.state = state;
  last.lastCodePoint = previous;
  t.sequence.lastSequence.companionCodePoint = previous;
  return bytes;
}

// The column a pending autowrap takes the cursor to when a run may follow it
// onto the next line, or -1 when its first character must take the
// one-character road (which also keeps CCH's record of the wrap). Declines
// whatever the wrap or the row after it could make a run writer refuse, so
// that a run is sure to follow once the wrap is made.
int32_t wrapColumnForRun(Terminal& t) {
  const CursorState& c = *t.activeCursor;
  const Grid* g = t.grid.get();
  if (!g || !t.modes.autowrap || t.alignedTabActive || g->sizedSeen || triggersConfigured(t) ||
      (t.statusLineActive | t.modes.insertMode | t.modes.marginBell | t.modes.rightToLeft | t.modes.vt52Graphics |
       t.modes.leftRightMarginMode) != 0 ||
      t.singleShift != 0) {
    return -1;
  }
  const int32_t row = c.row;
  if (row < 0 || row >= t.rows || c.column < 0 || c.column > t.columns - 1) return -1;
  const int b = t.activeBuffer;
  if (b > 1 || !g->rowEntries[b] || row >= g->rowCapacity) return -1;
  if (g->rowEntries[b][g->physicalRow(b, row)].meta.lineAttribute != 0) return -1;
  // A character after the last cluster's may join it instead of wrapping.
  if (t.sequence.lastCluster.lastCodePoint > 0x2FF && t.cursorAfterLastCluster()) return -1;
  // The row the wrap lands on: a fresh one when it scrolls, the cursor's own
  // below the region, the next one otherwise.
  if (row != c.bottomMargin && row < t.rows - 1 && row + 1 < g->rowCapacity &&
      g->rowEntries[b][g->physicalRow(b, row + 1)].meta.lineAttribute != 0) {
    return -1;
  }
  return std::clamp(t.lineHomePosition, 0, t.columns - 1);
}

int32_t writeAscii(Terminal& t, const uint8_t* d, int32_t position, int32_t end, bool checked) {
  CursorState& c = *t.activeCursor;
  // A run that starts at a pending wrap makes the wrap itself: the
  // one-character road would copy the scrolled row for CCH, which can only
  // cancel the last character of a run, never one followed by more.
  int32_t column = c.column;
  const bool wrapFirst = c.wrapPending != 0;
  if (wrapFirst) {
    column = wrapColumnForRun(t);
    if (column < 0) return 0;
  } else if (!Parser::canTakeFastRun(t)) {
    return 0;
  }
  const uint32_t* table = nullptr;
  if (const int32_t set = glSet(t); set != 0) {
    table = Parser::charsetRunTable(t, set);
    if (!table) return 0;
  }
  const int32_t edge = rightEdgeOf(t);
  int32_t length = asciiRunLength(d, position, end, edge - column + 1);
  // Only sized text limits the cells a run may take (never at a wrap).
  if (t.grid->sizedSeen) length = t.writableCells(c.row, c.column, length);
  const int32_t n = asciiRunToWrite(d, position, end, length, checked);
  if (n == 0) return 0;
  if (wrapFirst) {
    c.column = column;
    wrapCursorLine(t);
    c.wrapPending = 0;
    t.lastCursorColumn = c.column;
    if (!Parser::canTakeFastRun(t)) return 0;
  }
  const SpanStyle style = styleOf(t);
  breakSizedTextUnder(t, c.column, c.column + n - 1);
  writeAsciiRunCells(*t.grid, c.row, c.column, n, style.style, style.blank, d + position, table);
  const int32_t last = c.column + n - 1;
  const uint8_t lastByte = d[position + n - 1];
  finishRun(t, last, last);
  recordLast(t, last, table ? table[lastByte - 0x20] : lastByte);
  return n;
}

int32_t writeCombining(Terminal& t, const uint8_t* d, int32_t position, int32_t end, bool checked) {
  if (!Parser::canTakeFastRun(t) || glSet(t) != 0) return 0;
  CursorState& c = *t.activeCursor;
  const int32_t cells = t.writableCells(c.row, c.column, rightEdgeOf(t) - c.column + 1);
  Cell built[1024];
  const SpanStyle style = styleOf(t);
  const CombiningRun run =
      buildCombiningCells(d, position, end, cells, checked, style.style, t.clusterTable, built);
  if (run.cells == 0) return 0;
  breakSizedTextUnder(t, c.column, c.column + run.cells - 1);
  t.grid->prepareSpanForWrite(c.row, c.column, c.column + run.cells - 1, style.blank);
  t.grid->putCells(c.row, c.column, built, run.cells);
  const int32_t last = c.column + run.cells - 1;
  finishRun(t, last, last);
  recordLast(t, last, run.lastCodePoints, run.lastCount, 0);
  t.sequence.lastSequence.codePoint = run.lastCodePoints[run.lastCount - 1];
  return run.bytes;
}

bool nonAsciiAllowed(Terminal& t) {
  return Parser::canTakeFastRun(t) && glSet(t) == 0 &&
         (t.activeCursor->pen.flags & CellFlag::PresentationFixed) == 0;
}

// A lone wide ideograph, the usual run between words: the one wide cell the
// general path would build, stamped directly.
int32_t writeLoneIdeograph(Terminal& t, const uint8_t* d, int32_t position, int32_t end, bool checked,
                           uint32_t codePoint, const SpanStyle& spanStyle) {
  CursorState& c = *t.activeCursor;
  const int32_t bytes = utf8Length(codePoint);
  if (checked && !continuesAfterRun(d, position + bytes, end)) return 0;
  constexpr uint16_t kWidthFlags = CellFlag::WideLead | CellFlag::WideTail | CellFlag::EmojiPresentation;
  const Cell& style = spanStyle.style;
  breakSizedTextUnder(t, c.column, c.column + 1);
  t.grid->prepareSpanForWrite(c.row, c.column, c.column + 1, spanStyle.blank);
  if ((style.flags & kWidthFlags) == 0 && style.combining == 0 && style.extraRef == 0) {
    // The usual pen needs no clearing, and a copy patched field by field
    // would stall the grid's whole-half reads of it.
    (void)t.grid->putWideRun(c.row, c.column, style, &codePoint, 1);
  } else {
    Cell base = style;
    base.flags = static_cast<uint16_t>(base.flags & ~kWidthFlags);
    base.combining = 0;
    base.extraRef = 0;
    (void)t.grid->putWideRun(c.row, c.column, base, &codePoint, 1);
  }
  const int32_t lead = c.column;
  finishRun(t, lead + 1, lead);
  recordLast(t, lead, codePoint);
  return bytes;
}

// The first `wide` characters, each two cells, through Grid::putWideRun.
int32_t writeWideRun(Terminal& t, const uint8_t* d, int32_t position, int32_t end, bool checked,
                     const uint32_t* codePoints, int32_t wide, const SpanStyle& spanStyle) {
  CursorState& c = *t.activeCursor;
  int32_t bytes = 0;
  for (int32_t k = 0; k < wide; ++k) bytes += utf8Length(codePoints[k]);
  int32_t count = wide;
  if (checked && !continuesAfterRun(d, position + bytes, end)) {
    bytes -= utf8Length(codePoints[count - 1]);
    --count;
  }
  if (count == 0) return 0;
  breakSizedTextUnder(t, c.column, c.column + 2 * count - 1);
  t.grid->prepareSpanForWrite(c.row, c.column, c.column + 2 * count - 1, spanStyle.blank);
  (void)t.grid->putWideRun(c.row, c.column, spanStyle.style, codePoints, count);
  const int32_t lead = c.column + 2 * (count - 1);
  finishRun(t, lead + 1, lead);
  recordLast(t, lead, codePoints[count - 1]);
  return bytes;
}

int32_t writeUnicode(Terminal& t, const uint8_t* d, int32_t position, int32_t end, bool checked) {
  if (!nonAsciiAllowed(t)) return 0;
  CursorState& c = *t.activeCursor;
  // The lower rows of sized text are the one-character road's, which moves
  // past them.
  const int32_t cells = t.writableCells(c.row, c.column, rightEdgeOf(t) - c.column + 1);
  const int32_t edge = c.column + cells - 1;
  uint32_t codePoints[kMaxRunCodePoints];
  if (cells >= 2 && d && position >= 0) {
    // Ideographs ended by ASCII other than a space, the usual run between
    // words: collected and measured in one pass, as the run and the wide
    // path below would find them.
    const int32_t limit = std::min(cells / 2, kMaxRunCodePoints);
    int32_t count = 0;
    int32_t at = position;
    bool clean = true;
    while (count < limit && at < end && d[at] >= 0xC2) {
      uint32_t cp = 0;
      const int32_t used = decodeUtf8Character(d + at, end - at, &cp);
      if (used == 0) break;
      if (!isCjkWide(cp)) {
        clean = false;
        break;
      }
      codePoints[count++] = cp;
      at += used;
    }
    if (clean && count > 0 && at < end && count < limit && d[at] == ' ') clean = false;
    if (clean && count > 0) {
      if (codePointProperty(codePoints[0]) >= kClusterPropertyFloor && t.cursorAfterLastCluster()) return 0;
      if (count == 1) return writeLoneIdeograph(t, d, position, end, checked, codePoints[0], styleOf(t));
      return writeWideRun(t, d, position, end, checked, codePoints, count, styleOf(t));
    }
  }
  const UnicodeRun run = collectUnicodeRun(d, position, end, cells, codePoints);
  if (run.count == 0) return 0;
  // A character that joins the last written cluster is the cluster writer's.
  if (codePointProperty(codePoints[0]) >= kClusterPropertyFloor && t.cursorAfterLastCluster()) return 0;
  const SpanStyle spanStyle = styleOf(t);
  const Cell& style = spanStyle.style;
  const Cell& blank = spanStyle.blank;
  const int32_t wide = wideRunLength(codePoints, run.count, cells, t.modes.ambiguousWidth);
  if (wide > 0) return writeWideRun(t, d, position, end, checked, codePoints, wide, spanStyle);
  if (run.count == 1 && cells >= 2 && isCjkWide(codePoints[0])) {
    return writeLoneIdeograph(t, d, position, end, checked, codePoints[0], spanStyle);
  }
  Cell built[1024];
  UnicodeCells cellsBuilt =
      buildUnicodeCells(codePoints, run.count, c.column, edge, style, t.modes.ambiguousWidth, built);
  if (checked && cellsBuilt.characters > 0 && !continuesAfterRun(d, position + cellsBuilt.bytes, end)) {
    leaveOutLastCharacter(cellsBuilt, codePoints, built);
  }
  if (cellsBuilt.characters == 0) return 0;
  breakSizedTextUnder(t, c.column, c.column + cellsBuilt.cells - 1);
  writeUnicodeCells(*t.grid, c.row, c.column, built, cellsBuilt.cells, blank);
  const int32_t lastColumn = c.column + cellsBuilt.cells - 1;
  const bool lastWide = (built[cellsBuilt.cells - 1].flags & CellFlag::WideTail) != 0;
  const int32_t lead = lastWide ? lastColumn - 1 : lastColumn;
  finishRun(t, lastColumn, lead);
  recordLast(t, lead, codePoints[cellsBuilt.characters - 1]);
  return cellsBuilt.bytes;
}

int32_t writeCluster(Terminal& t, const uint8_t* d, int32_t position, int32_t end, bool checked) {
  if (!t.grid || t.statusLineActive) return 0;
  uint32_t codePoints[kMaxRunCodePoints];
  const ClusterCodePoints run = collectClusterCodePoints(d, position, end, codePoints);
  if (run.count == 0) return 0;
  int32_t consumed = 0;
  int32_t first = 0;
  // Extending characters join the cell the cursor stands after.
  if (t.cursorAfterLastCluster()) {
    if (codePoints[0] > 0x2FF || t.sequence.lastCluster.lastCodePoint > 0x2FF) {
      consumed = appendToLastCluster(t, codePoints, run.count);
      if (consumed > 0) {
        int32_t bytes = 0;
        while (first < run.count && bytes < consumed) bytes += utf8Length(codePoints[first++]);
        if (first == run.count) return consumed;
      }
      t.sequence.lastCluster.valid = 0;
    }
  }
  if (!nonAsciiAllowed(t) || triggersConfigured(t)) return consumed;
  CursorState& c = *t.activeCursor;
  const int32_t edge = c.column + t.writableCells(c.row, c.column, rightEdgeOf(t) - c.column + 1) - 1;
  if (c.column >= edge) return consumed;
  Cell built[1024];
  const SpanStyle style = styleOf(t);
  ClusterCells cells = buildClusterCells(codePoints + first, run.count - first, run.stoppedAtC1, c.column, edge,
                                         style.style, t.modes.ambiguousWidth, t.clusterTable, built);
  if (checked && cells.clusters > 0 && !continuesAfterRun(d, position + consumed + cells.bytes, end)) {
    leaveOutLastCluster(cells, codePoints + first);
  }
  if (cells.clusters == 0) return consumed;
  breakSizedTextUnder(t, c.column, c.column + cells.cells - 1);
  t.grid->prepareSpanForWrite(c.row, c.column, c.column + cells.cells - 1, style.blank);
  t.grid->putCells(c.row, c.column, built, cells.cells);
  const int32_t lead = c.column + cells.cells - 2;
  finishRun(t, lead + 1, lead);
  recordLast(t, lead, cells.lastCodePoints, cells.lastCount, cells.variationSelector);
  return consumed + cells.bytes;
}

}  // namespace

bool Terminal::canWriteRun() const {
  // Read straight off the terminal: the flags first, in one test, then the
  // cursor's place and its row's line attribute.
  const CursorState& c = *activeCursor;
  const Grid* g = grid.get();
  if (!g ||
      (statusLineActive | modes.insertMode | c.wrapPending | modes.marginBell | modes.rightToLeft |
       modes.vt52Graphics) != 0 ||
      singleShift != 0) {
    return false;
  }
  const int32_t row = c.row;
  const int32_t column = c.column;
  if (row < 0 || row >= rows || column < 0) return false;
  if (modes.leftRightMarginMode) {
    if (column < c.leftMargin || column > c.rightMargin) return false;
  } else if (column > columns - 1) {
    return false;
  }
  const int b = activeBuffer;
  return !(b <= 1 && row < g->rowCapacity && g->rowEntries[b] &&
           g->rowEntries[b][g->physicalRow(b, row)].meta.lineAttribute != 0);
}

bool Parser::canTakeFastRun(Terminal& t) {
  if (t.alignedTabActive || !t.canWriteRun()) return false;
  if (t.triggerRow == t.activeCursor->row) t.triggerRow = -1;
  return true;
}

const uint32_t* Parser::charsetRunTable(const Terminal& t, int32_t set) {
  // Built once; which of them a terminal may use depends on its ambiguous
  // width. Sets whose translations live with the print road (the national,
  // 96-character and technical sets) are not run through here.
  static const std::array<RunTable, 3> tables = {buildRunTable(0), buildRunTable(1), buildRunTable(2)};
  if (set < 0 || set > 2) return nullptr;
  const RunTable& table = tables[static_cast<size_t>(set)];
  return table.narrowAt[t.modes.ambiguousWidth == 2 ? 1 : 0] ? table.codePoints : nullptr;
}

bool Parser::mayStartCluster(const uint8_t* d, int32_t position, int32_t end) noexcept {
  if (position >= end) return false;
  const uint8_t lead = d[position];
  if (lead == 0xCC || lead == 0xCD || lead >= 0xEF) return true;
  if (lead != 0xE2 || position + 1 >= end) return false;
  const uint8_t second = d[position + 1];
  return second == 0x80 || second == 0x83 || (second >= 0x98 && second <= 0x9E) || second == 0xAC;
}

bool Parser::needsClusterPath(Terminal& t, const uint8_t* d, int32_t position, int32_t end) {
  uint32_t cps[2] = {0, 0};
  const int32_t used = position < end ? decodeUtf8Character(d + position, end - position, &cps[0]) : 0;
  if (used == 0) return false;
  const int32_t n = position + used < end && decodeUtf8Character(d + position + used, end - position - used, &cps[1]) > 0
                        ? 2
                        : 1;
  const uint32_t cp = cps[0];
  const uint8_t property = codePointProperty(cp);
  const bool extending = (property & kGraphemeClassBits) != 0 || (property & kPropertyPictographic) != 0;
  if (isCjkWide(cp) || (cp >= 0x2500 && cp <= 0x259F)) return extending && t.cursorAfterLastCluster();
  if ((property & kGraphemeClassBits) == 0 &&
      ((property & kPropertyPictographic) != 0 || (property & kEmojiPresentationBit) != 0)) {
    if (n < 2) return true;
    GraphemeState state;
    graphemeBreakClass(state, cp);
    return joinsGraphemeCluster(state, cp, cps[1]);
  }
  return extending;
}

int32_t Parser::writeAsciiRun(Terminal& t, const uint8_t* d, int32_t position, int32_t end) {
  return writeAscii(t, d, position, end, false);
}
int32_t Parser::writeAsciiRunChecked(Terminal& t, const uint8_t* d, int32_t position, int32_t end) {
  return writeAscii(t, d, position, end, true);
}
int32_t Parser::writeCombiningRun(Terminal& t, const uint8_t* d, int32_t position, int32_t end) {
  return writeCombining(t, d, position, end, false);
}
int32_t Parser::writeCombiningRunChecked(Terminal& t, const uint8_t* d, int32_t position, int32_t end) {
  return writeCombining(t, d, position, end, true);
}
int32_t Parser::writeUnicodeRun(Terminal& t, const uint8_t* d, int32_t position, int32_t end) {
  return writeUnicode(t, d, position, end, false);
}
int32_t Parser::writeUnicodeRunChecked(Terminal& t, const uint8_t* d, int32_t position, int32_t end) {
  return writeUnicode(t, d, position, end, true);
}
int32_t Parser::writeClusterRun(Terminal& t, const uint8_t* d, int32_t position, int32_t end) {
  return writeCluster(t, d, position, end, false);
}
int32_t Parser::writeClusterRunChecked(Terminal& t, const uint8_t* d, int32_t position, int32_t end) {
  return writeCluster(t, d, position, end, true);
}

}  // namespace talvenrik
