// Decoded lines back into a terminal's scrollback: the line's own links,
// clusters and sized strings mapped onto the terminal's tables, its cells
// cut into rows of the terminal's width.

#include <algorithm>

#include "terminal/codec/screen_checkpoint.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {

namespace {

// The lengths are compared first, so exactly n code points are read from `a`, and none when both
// are empty.
bool sameCodePoints(const uint32_t* a, uint64_t n, const std::vector<uint32_t>& b) {
  return n == b.size() && std::equal(b.begin(), b.end(), a);
}

// The terminal cluster a line's cluster k stands for: the same number
// holding the same code points, or none.
uint16_t mapCluster(const ClusterTable& clusters, uint16_t number, const std::vector<uint32_t>& codePoints) {
  if (number == 0) return 0;
  const ClusterEntry* entry = clusters.find(number);
  if (entry == nullptr || !sameCodePoints(entry->codePoints, entry->length, codePoints)) return 0;
  return number;
}

// Adds the run's text under its own index when the terminal has nothing there. The result of the
// add is ignored because the second lookup and the comparison decide: if the index holds other
// text, or still none, the answer is 0 and the cell shows no wrong text.
uint16_t mapSizedText(CodepointStringTable& strings, const SizedTextRun& run) {
  const CodepointString* held = strings.find(run.textIndex);
  if (held == nullptr || held->count == 0 || held->codePoints == nullptr) {
    (void)strings.add(run.textIndex, run.codePoints.data(), run.codePoints.size());
    held = strings.find(run.textIndex);
  }
  if (held == nullptr || held->codePoints == nullptr || !sameCodePoints(held->codePoints, held->count, run.codePoints)) {
    return 0;
  }
  return run.textIndex;
}

}  // namespace

// Hands the gathered cells to the scrollback as one row, then resets the per-row state. The
// first-row attributes go out with the first row only; later rows get 0.
void appendRestoredRow(Terminal& terminal, RestoredRows& rows, bool continues) {
  std::vector<Cell>& cells = rows.cells;
  if (rows.clearMask != 0 && !cells.empty()) {
    (void)clearSizedCells(cells.data(), cells.size(), defaultBlankCell, nullptr, nullptr, rows.clearMask,
                          terminal.textSizeSlots);
  }
  // An empty row has the count 0 and is passed with the address of the default blank, so the
  // pointer is not null.
  const auto count = static_cast<int32_t>(std::min<size_t>(cells.size(), kScrollbackLineCells));
  terminal.appendRowsToScrollback(cells.empty() ? &defaultBlankCell : cells.data(), count, rows.rowAttributes,
                                  rows.firstRow ? rows.firstRowAttributes : 0, continues, rows.rightToLeft);
  cells.clear();
  rows.firstRow = false;
  rows.rightToLeft = false;
  ++rows.rows;
}

// Returns the number of rows appended, or 0 for a width that is not positive. An empty line still
// appends one row, through the last call below.
int ScreenCheckpoint::applyLine(Terminal& terminal, const CheckpointLine& line, int32_t width, bool continues) {
  if (width <= 0) return 0;
  // Entry 0 stays 0 for cells without a link, hence the shift by one. If a line has two links and
  // only the second matches the terminal's link 7, the map is {0, 0, 7}: link 1 is dropped and
  // link 2 becomes 7.
  std::vector<uint16_t> linkMap(line.links.size() + 1, 0);
  for (size_t k = 0; k < line.links.size(); ++k) {
    const CheckpointLink& link = line.links[k];
    const std::optional<CheckpointLink> held = terminal.findHyperlink(link.id);
    if (held && held->idText == link.idText && held->uri == link.uri) linkMap[k + 1] = link.id;
  }
  std::vector<uint16_t> clusterMap(line.clusterCodePoints.size() + 1, 0);
  for (size_t k = 0; k < line.clusterCodePoints.size(); ++k) {
    const uint16_t number = k < line.clusterNumbers.size() ? line.clusterNumbers[k] : 0;
    clusterMap[k + 1] = mapCluster(terminal.clusterTable, number, line.clusterCodePoints[k]);
  }
  std::vector<std::pair<uint32_t, uint16_t>> sizedMap;  // column, terminal index
  sizedMap.reserve(line.sizedTextRuns.size());
  for (const SizedTextRun& run : line.sizedTextRuns) {
    sizedMap.emplace_back(run.column, mapSizedText(terminal.codepointStrings, run));
  }

  RestoredRows rows;
  rows.cells.reserve(static_cast<size_t>(width));
  rows.rowAttributes = line.rowAttributes;
  rows.firstRowAttributes = line.firstRowAttributes;
  rows.clearMask = terminal.textSizeSlotsToClear();
  const auto widthCells = static_cast<size_t>(width);

  // `sizedAt` only moves forward, so calls must come with rising `i` and the runs must be sorted
  // by column. Sized text is set after the cluster and replaces it, even when its mapped index is
  // 0.
  auto mapped = [&](size_t i, size_t& sizedAt) {
    Cell cell = line.cells[i];
    cell.linkId = cell.linkId < linkMap.size() ? linkMap[cell.linkId] : 0;
    if (const uint16_t r = cell.extraId(); r != 0) cell.setExtraId(r < clusterMap.size() ? clusterMap[r] : 0);
    while (sizedAt < sizedMap.size() && sizedMap[sizedAt].first < i) ++sizedAt;
    if (sizedAt < sizedMap.size() && sizedMap[sizedAt].first == i) cell.setExtraId(sizedMap[sizedAt].second);
    return cell;
  };
  auto push = [&](const Cell& cell) {
    if (isRightToLeft(cell.codePoint)) rows.rightToLeft = true;
    rows.cells.push_back(cell);
  };
  // A full row is flushed only when another cell arrives. Eight single cells at width 4 therefore
  // give two rows, with no empty third one.
  auto pushSingle = [&](const Cell& cell) {
    if (rows.cells.size() >= widthCells) appendRestoredRow(terminal, rows, true);
    push(cell);
  };

  std::vector<Cell> unit;
  size_t sizedAt = 0;
  const size_t n = line.cells.size();
  for (size_t i = 0; i < n;) {
    const Cell first = mapped(i, sizedAt);
    // A tail without a lead before it also takes this path, as a single cell.
    if ((first.flags & CellFlag::WideLead) == 0) {
      pushSingle(first);
      ++i;
      continue;
    }
    unit.assign(1, first);
    size_t j = i + 1;
    for (; j < n && (line.cells[j].flags & CellFlag::WideTail) != 0; ++j) unit.push_back(mapped(j, sizedAt));
    i = j;
    // A unit wider than a whole row cannot be kept together, so its sized cells are cleared and it
    // is laid out cell by cell.
    if (unit.size() > widthCells) {
      (void)clearSizedCells(unit.data(), unit.size(), defaultBlankCell, nullptr, nullptr, kAllTextSizeSlots,
                            terminal.textSizeSlots);
      for (const Cell& cell : unit) pushSingle(cell);
      continue;
    }
    // The subtraction cannot wrap, because a row holds at most widthCells cells. At width 5 with 4
    // cells in the row, a unit of 2 does not fit in the 1 left: one blank fills the row and the
    // unit starts the next.
    if (unit.size() > widthCells - rows.cells.size()) {
      // The row had the default blank where the unit did not fit; anything
      // else would be a cell that was never there.
      while (rows.cells.size() < widthCells) rows.cells.push_back(defaultBlankCell);
      appendRestoredRow(terminal, rows, true);
    }
    for (const Cell& cell : unit) push(cell);
  }
  // Only the last row takes the caller's `continues`; the rows flushed earlier were marked as
  // continuing.
  appendRestoredRow(terminal, rows, continues);
  return rows.rows;
}

}  // namespace talvenrik
