/*
 * Writes the gathered runs of a row in a fixed order and reads them back in that same order. The
 * decoder first checks the lists' sizes against each other, then makes one pass over the entries
 * with a cursor in each list. Spacers of wide cells are rebuilt by exactContinuation, so changing
 * it changes what encoded rows mean.
 */
#include "terminal/row_encoding/row_walk.h"

#include <cstring>

namespace talvenrik {

Cell exactContinuation(const Cell& lead) {
  Cell tail = lead;
  // Colours, style, size bits and link stay as in the lead; only the text and what belongs to it
  // go.
  tail.codePoint = 0;
  tail.flags = static_cast<uint16_t>((tail.flags & ~(CellFlag::WideLead | CellFlag::EmojiPresentation)) |
                                     CellFlag::WideTail);
  tail.combining = 0;
  tail.extraRef = 0;
  return tail;
}

void RowRuns::write(ByteWriter& writer, uint64_t kept) const {
  // Counts cells, not entries: an `a` followed by a wide cell and its spacer is 3 kept cells in 2
  // entries.
  writer.putVarint(kept);
  writer.putBytes(text);
  writer.putRuns(styleRuns);
  // No link at all is one zero, not a run of zeros.
  if (anyLink) {
    writer.putRuns(linkRuns);
  } else {
    writer.putVarint(0);
  }
  writer.putDeltaRuns(twoCodePoints, true);
  writer.putDeltaRuns(clusters, true);
  writer.putDeltaRuns(brokenPairs, false);
}

bool decodeRowCells(ByteReader& reader, const CellStyle* styles, size_t styleCount, Cell* destination,
                    uint64_t limit, LineDecodeScratch& scratch, uint64_t& kept) {
  kept = reader.readVarint();
  if (!reader.ok || kept > limit) return false;
  const std::string_view text = reader.readText(8 * limit);
  if (!reader.ok) return false;
  uint64_t codePoints = 0;
  // Counts the bytes that are not UTF-8 continuation bytes: 0x65 0xCC 0x81 is two code points, the
  // most one entry can hold.
  for (const char byte : text) codePoints += (static_cast<uint8_t>(byte) & 0xC0) != 0x80;
  if (codePoints > 2 * kept) return false;

  scratch.styleRuns.clear();
  scratch.linkRuns.clear();
  scratch.twoCodePoints.clear();
  scratch.clusters.clear();
  scratch.brokenPairs.clear();
  const uint64_t entries = reader.readRuns(scratch.styleRuns, kept, styleCount > 0 ? styleCount - 1 : 0);
  if (!reader.ok || entries > codePoints || (entries > 0 && styleCount == 0)) return false;
  const uint64_t linked = reader.readRuns(scratch.linkRuns, entries, 0xffff);
  // Links cover either no entry or all of them; a partial list would leave the loop below without
  // a run to take from.
  if (!reader.ok || (linked != 0 && linked != entries)) return false;
  if (!reader.readDeltaRuns(scratch.twoCodePoints, entries, true, 2) ||
      !reader.readDeltaRuns(scratch.clusters, entries, true, 0x7fff) ||
      !reader.readDeltaRuns(scratch.brokenPairs, entries, false, 0)) {
    return false;
  }

  uint64_t textPos = 0;
  size_t styleRun = 0;
  uint64_t styleLeft = scratch.styleRuns.empty() ? 0 : scratch.styleRuns[0].length;
  size_t linkRun = 0;
  uint64_t linkLeft = scratch.linkRuns.empty() ? 0 : scratch.linkRuns[0].length;
  size_t twoAt = 0;
  size_t clusterAt = 0;
  size_t brokenAt = 0;
  uint64_t produced = 0;
  for (uint64_t entry = 0; entry < entries; ++entry) {
    if (produced >= kept || textPos >= text.size()) return false;
    Cell cell;
    cell.codePoint = decodeUtf8At(text, textPos);
    cell.combining = 0;
    cell.extraRef = 0;
    if (twoAt < scratch.twoCodePoints.size() && scratch.twoCodePoints[twoAt].position == entry) {
      if (scratch.twoCodePoints[twoAt++].value < 2 || textPos >= text.size()) return false;
      cell.combining = decodeUtf8At(text, textPos);
      cell.extraRef = CellBits::HasCombining;
    }
    while (styleLeft == 0) styleLeft = scratch.styleRuns[++styleRun].length;
    --styleLeft;
    styles[scratch.styleRuns[styleRun].value].applyTo(cell);
    cell.linkId = 0;
    if (linked != 0) {
      while (linkLeft == 0) linkLeft = scratch.linkRuns[++linkRun].length;
      --linkLeft;
      cell.linkId = static_cast<uint16_t>(scratch.linkRuns[linkRun].value);
    }
    if (clusterAt < scratch.clusters.size() && scratch.clusters[clusterAt].position == entry) {
      const uint64_t id = scratch.clusters[clusterAt++].value;
      if (id == 0) return false;
      // Keeps the combining bit set above: id 5 on such an entry gives extraRef 11.
      cell.setExtraId(static_cast<uint16_t>(id));
    }
    const bool broken = brokenAt < scratch.brokenPairs.size() && scratch.brokenPairs[brokenAt].position == entry;
    if (broken) ++brokenAt;
    const bool lead = (cell.flags & CellFlag::WideLead) != 0;
    if (broken && !lead) return false;
    destination[produced++] = cell;
    if (lead && !broken) {
      // A wide cell in the last kept position has no room for its spacer, so it must be listed in
      // brokenPairs.
      if (produced >= kept) return false;
      destination[produced++] = exactContinuation(cell);
    }
  }
  // Leftover text or missing cells refuse the row, though the destination may have been written to
  // by then.
  return produced == kept && textPos == text.size();
}

}  // namespace talvenrik
