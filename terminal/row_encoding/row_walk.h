#pragma once

// The one row encoding every cell row leaves the terminal in: kept cell
// count, UTF-8 text, style runs, link runs, then sparse lists of
// two-code-point entries, cluster references and wide cells without their
// spacer. Scrollback compaction, state records and checkpoint lines all write
// it; they differ only in what a style index, a link value and a cluster
// value name, which the caller's resolver decides per entry.

#include <cstdint>
#include <vector>

#include "core/byte_codec.h"
#include "terminal/screen/cell.h"
#include "terminal/screen/cell_style.h"

namespace talvenrik {

[[nodiscard]] inline bool isScalarValue(uint32_t cp) { return cp < 0x110000 && (cp < 0xD800 || cp > 0xDFFF); }

// The cell a wide leading cell's continuation must equal to be left out of
// the encoding (the reader generates it).
Cell exactContinuation(const Cell& lead);

// The count of cells left once trailing default blank cells are dropped.
[[nodiscard]] inline int32_t keptCellCount(const Cell* cells, int32_t n) {
  while (n > 0 && cells[n - 1] == defaultBlankCell) --n;
  return n;
}

// The references one entry is written with.
struct RowEntryValues {
  uint64_t style = 0;
  uint64_t link = 0;
  uint64_t cluster = 0;  // 0 = none
};

// Reusable vectors of one row's encoding.
struct RowRuns {
  std::vector<uint8_t> text;
  std::vector<RunEntry> styleRuns;
  std::vector<RunEntry> linkRuns;
  std::vector<PositionEntry> twoCodePoints;
  std::vector<PositionEntry> clusters;
  std::vector<PositionEntry> brokenPairs;
  bool anyLink = false;

  void clear() {
    text.clear();
    styleRuns.clear();
    linkRuns.clear();
    twoCodePoints.clear();
    clusters.clear();
    brokenPairs.clear();
    anyLink = false;
  }
  // Appends the encoding of a row of `kept` cells.
  void write(ByteWriter& writer, uint64_t kept) const;
};

inline void addRun(std::vector<RunEntry>& runs, uint64_t value) {
  if (!runs.empty() && runs.back().value == value) {
    ++runs.back().length;
  } else {
    runs.push_back({1, value});
  }
}

// Walks the first `kept` cells as entries into `runs`. `resolve(cell, values)`
// fills an entry's references and may refuse the row. False when a code
// point is no Unicode scalar value or the resolver refused.
template <class Resolve>
[[nodiscard]] bool walkRowEntries(const Cell* cells, int32_t kept, RowRuns& runs, Resolve&& resolve) {
  runs.clear();
  uint64_t entry = 0;
  for (int32_t i = 0; i < kept; ++entry) {
    const Cell& cell = cells[i];
    if (!isScalarValue(cell.codePoint)) return false;
    appendUtf8(runs.text, cell.codePoint);
    if (cell.hasCombining()) {
      if (!isScalarValue(cell.combining)) return false;
      appendUtf8(runs.text, cell.combining);
      runs.twoCodePoints.push_back({entry, 2});
    }
    RowEntryValues values;
    if (!resolve(cell, values)) return false;
    addRun(runs.styleRuns, values.style);
    addRun(runs.linkRuns, values.link);
    runs.anyLink |= values.link != 0;
    if (values.cluster != 0) runs.clusters.push_back({entry, values.cluster});
    if ((cell.flags & CellFlag::WideLead) != 0) {
      if (i + 1 < kept && cells[i + 1] == exactContinuation(cell)) {
        i += 2;
        continue;
      }
      runs.brokenPairs.push_back({entry, 0});
    }
    ++i;
  }
  return true;
}

// Reusable vectors for decoding rows, so reading allocates nothing once they
// have grown.
struct LineDecodeScratch {
  std::vector<RunEntry> styleRuns;
  std::vector<RunEntry> linkRuns;
  std::vector<PositionEntry> twoCodePoints;
  std::vector<PositionEntry> clusters;
  std::vector<PositionEntry> brokenPairs;
};

// Reads one row encoding from the reader's position into `destination`
// (room for `limit` cells): at most `limit` kept cells and 8 × limit text
// bytes, style values below `styleCount`, link values up to 0xffff, cluster
// values 1..0x7fff. Exactly `kept` cells are written; the rest of the
// destination is the caller's. Bytes after the row are left unread.
[[nodiscard]] bool decodeRowCells(ByteReader& reader, const CellStyle* styles, size_t styleCount, Cell* destination,
                                  uint64_t limit, LineDecodeScratch& scratch, uint64_t& kept);

}  // namespace talvenrik
