/*
 * Builds cells for decomposed accented text in two passes over the same bytes. The first measures
 * each character with its marks as a span and settles how many cells to keep; the second decodes
 * those spans into cells and interns a cluster where a character has several marks. Interning
 * waits until the count is final, so a declined run leaves the cluster table untouched.
 */
#include "terminal/print/combining_run_writer.h"

#include <algorithm>

#include "terminal/decoding/output_lookahead.h"

namespace talvenrik {

namespace {

constexpr int32_t kMinCombiningRun = 2;
constexpr int32_t kMaxMarksKept = kClusterMaxCodePoints - 1;

// The combining mark U+0300..U+036F at `at`, or 0.
uint32_t markAt(const uint8_t* bytes, int32_t at, int32_t end) {
  if (end - at < 2) return 0;
  const uint8_t lead = bytes[at];
  const uint8_t trail = bytes[at + 1];
  // For example, CC 81 gives U+0301, and CD 80 in the next branch continues at U+0340.
  if (lead == 0xCC && trail >= 0x80 && trail <= 0xBF) return 0x0300 + (trail - 0x80u);
  if (lead == 0xCD && trail >= 0x80 && trail <= 0xAF) return 0x0340 + (trail - 0x80u);
  return 0;
}

struct CellSpan {
  int32_t start;  // the character's byte
  int32_t end;    // after its last mark
};

}  // namespace

CombiningRun buildCombiningCells(const uint8_t* bytes, int32_t position, int32_t end, int32_t maxCells,
                                 bool checked, const Cell& style, ClusterTable& clusters, Cell* cellsOut) {
  CombiningRun run;
  if (!bytes || !cellsOut || position < 0 || maxCells < kMinCombiningRun) return run;
  maxCells = std::min(maxCells, int32_t{1024});

  // First the extent of each cell, so that a dropped last cell interns nothing.
  CellSpan spans[1024];
  int32_t count = 0;
  int32_t at = position;
  while (count < maxCells && end - at >= 3) {
    const uint8_t character = bytes[at];
    if (character < 0x20 || character > 0x7E || markAt(bytes, at + 1, end) == 0) break;
    int32_t after = at + 1;
    while (markAt(bytes, after, end) != 0) after += 2;
    spans[count++] = CellSpan{at, after};
    at = after;
  }
  // The decrement comes before the minimum test, so a checked run of two cells that loses its last
  // one is declined.
  if (checked && count > 0 && !continuesAfterRun(bytes, spans[count - 1].end, end)) --count;
  if (count < kMinCombiningRun) return run;

  Cell base = style;
  base.flags = static_cast<uint16_t>(base.flags & ~(CellFlag::WideLead | CellFlag::WideTail));
  uint32_t text[kClusterMaxCodePoints];
  for (int32_t i = 0; i < count; ++i) {
    const CellSpan& span = spans[i];
    int32_t n = 0;
    text[n++] = bytes[span.start];
    // Stops once text holds 16 code points; later marks still count in run.bytes because the span
    // covers them.
    for (int32_t m = span.start + 1; m < span.end && n <= kMaxMarksKept; m += 2) text[n++] = markAt(bytes, m, end);
    Cell& cell = cellsOut[i];
    cell = base;
    cell.codePoint = text[0];
    cell.combining = text[1];
    // Plain assignment discards a reference inherited from the style, so it has to precede
    // setExtraId.
    cell.extraRef = CellBits::HasCombining;
    if (n > 2) cell.setExtraId(clusters.intern(text, static_cast<size_t>(n)));
    if (i == count - 1) {
      std::copy(text, text + n, run.lastCodePoints);
      run.lastCount = n;
    }
  }
  run.cells = count;
  run.bytes = spans[count - 1].end - position;
  return run;
}

}  // namespace talvenrik
