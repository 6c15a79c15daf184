/*
 * Encodes single rows of cells against the terminal's tables and reads them back. Encoding walks
 * the kept cells once, turning each into style, link and cluster values, and writes only after the
 * whole row has been accepted. Decoding fills the cells, pads the row with blanks and can collect
 * the ids they name for a later check.
 */
#include "terminal/row_encoding/cell_rows.h"

namespace talvenrik {

namespace {

// An ordinary cluster reference is written as the terminal's id; the record
// vouches for it with the digest it registered for that id. Ids count from
// 1, so the newest cluster's id equals the counts.
bool clusterVouchedFor(const CellRowContext& context, uint16_t id) {
  StyleTable& table = *context.table;
  const ClusterTable& clusters = *context.clusters;
  // Digests are made on demand: with 5 registered, id 7 has the table's newer entries hashed
  // first, while id 5 goes straight to the comparison.
  if (table.clusterDigests.size() < id && !table.hashNewClusters(clusters)) return false;
  if (id > clusters.count || id > table.clusterDigests.size()) return false;
  const ClusterEntry& entry = clusters.entries[id - 1];
  // The digest is computed afresh, so an entry whose content has changed since it was registered
  // is refused.
  return entry.id == id && clusterDigest(entry) == table.clusterDigests[id - 1];
}

}  // namespace

bool encodeCellRow(const Cell* cells, int32_t n, CellRowContext& context, ByteWriter& writer) {
  if (context.table == nullptr || context.clusters == nullptr || n < 0) return false;
  const int32_t kept = keptCellCount(cells, n);
  const bool walked = walkRowEntries(cells, kept, context.runs, [&](const Cell& cell, RowEntryValues& values) {
    if (const uint16_t id = cell.extraId(); id != 0) {
      if (cellTextSizeState(context.slots, cell) != 0) {
        if (!context.allowSizedStrings || context.strings == nullptr ||
            cellExtraText(context.slots, *context.strings, cell).count == 0) {
          return false;
        }
      } else if (!clusterVouchedFor(context, id)) {
        return false;
      }
      values.cluster = id;
    }
    // Comes after the refusals, so the refused cell itself adds no style; cells before it may
    // already have.
    values.style = context.table->styleIndex(cell);
    if (cell.linkId != 0) context.table->addHyperlink(context.links, cell.linkId);
    values.link = cell.linkId;
    return true;
  });
  if (!walked) return false;
  context.runs.write(writer, static_cast<uint64_t>(kept));
  return true;
}

bool appendTaggedRow(CellRowContext& context, const Cell* cells, int32_t n, const uint8_t tags[3],
                     std::vector<uint8_t>& out) {
  const size_t before = out.size();
  const bool allowed = context.allowSizedStrings;
  context.allowSizedStrings = true;
  out.insert(out.end(), tags, tags + 3);
  ByteWriter writer{out};
  const bool ok = encodeCellRow(cells, n, context, writer);
  // Put back on both outcomes, so that a later row encoded with this context sees the caller's
  // setting.
  context.allowSizedStrings = allowed;
  if (!ok) out.resize(before);
  return ok;
}

void NamedExtraIds::addCells(const Cell* cells, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const uint16_t id = cells[i].extraId();
    if (id == 0) continue;
    const int slot = (cells[i].flags & CellFlag::WideTail) ? 0 : cells[i].textSizeSlot();
    // A slot number above kTextSizeSlots is counted under 0, which keeps the index within the
    // array.
    bySlot_[slot >= 0 && slot <= kTextSizeSlots ? slot : 0].add(id);
  }
}

bool NamedExtraIds::definedIn(const TextSizeSlots& slots, const ClusterIdSet& clusters,
                              const ClusterIdSet& strings) const {
  for (int slot = 0; slot <= kTextSizeSlots; ++slot) {
    if (!bySlot_[slot].within(slots.isStringSlot(slot) ? strings : clusters)) return false;
  }
  return true;
}

bool decodeCellRow(ByteReader& reader, std::span<const CellStyle> styles, Cell* destination, int32_t n,
                   LineDecodeScratch& scratch, NamedExtraIds* named) {
  if (n < 0) return false;
  uint64_t kept = 0;
  if (!decodeRowCells(reader, styles.data(), styles.size(), destination, static_cast<uint64_t>(n), scratch, kept)) {
    // A row can be refused while the reader itself is still ok, for instance on too many code
    // points, so the failure is recorded here.
    reader.ok = false;
    return false;
  }
  if (named != nullptr && !scratch.clusters.empty()) named->addCells(destination, kept);
  for (uint64_t i = kept; i < static_cast<uint64_t>(n); ++i) destination[i] = defaultBlankCell;
  return true;
}

}  // namespace talvenrik
