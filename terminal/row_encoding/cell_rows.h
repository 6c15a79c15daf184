#pragma once

// Rows of cells in state records: the row encoding of scrollback compaction
// (row_walk.h), with style indices into the record's StyleTable, link ids
// and cluster ids as the terminal holds them (the record carries the links
// and the cluster digests beside the rows), and sized strings named by their
// CodepointStringTable id.

#include <cstdint>
#include <span>
#include <vector>

#include "core/byte_codec.h"
#include "terminal/screen/cell.h"
#include "terminal/side_tables/cluster_table.h"
#include "terminal/side_tables/codepoint_string_table.h"
#include "terminal/side_tables/hyperlink_registry.h"
#include "terminal/row_encoding/row_walk.h"
#include "terminal/row_encoding/style_table.h"
#include "terminal/side_tables/text_size.h"

namespace talvenrik {

// What rows are encoded against: the terminal's side tables and the
// record's style table.
struct CellRowContext {
  const ClusterTable* clusters = nullptr;
  const TextSizeSlots* slots = nullptr;
  const CodepointStringTable* strings = nullptr;
  HyperlinkRing links;
  StyleTable* table = nullptr;
  bool allowSizedStrings = false;
  RowRuns runs;  // scratch
};

// Appends the encoding of n cells. A row that cannot be encoded (a code
// point that is no scalar value, a cluster the table cannot vouch for, a
// sized string where none is allowed) writes nothing; what it registered in
// the style table stays.
[[nodiscard]] bool encodeCellRow(const Cell* cells, int32_t n, CellRowContext& context, ByteWriter& writer);

// The three tag bytes, then the row with sized strings allowed; on failure
// the output is cut back to its length before the call.
[[nodiscard]] bool appendTaggedRow(CellRowContext& context, const Cell* cells, int32_t n, const uint8_t tags[3],
                                   std::vector<uint8_t>& out);

// The ids that decoded rows name, kept by the text-size slot of the naming
// cell. A cell's id names a sized string when its slot is a string slot and
// a cluster otherwise, and a record may carry its slots after its rows: the
// ids are checked once the slots are known, each against the ids of its own
// kind, since a string index that happens to equal a cluster id names no
// string.
class NamedExtraIds {
 public:
  void addCells(const Cell* cells, size_t n);
  // Every id named as a sized string is in `strings` and every other id in
  // `clusters`.
  [[nodiscard]] bool definedIn(const TextSizeSlots& slots, const ClusterIdSet& clusters,
                               const ClusterIdSet& strings) const;

 private:
  // [0]: cells outside any slot, and wide tails (which never show a string).
  ClusterIdSet bySlot_[kTextSizeSlots + 1];
};

// Reads one row of at most n cells into `destination` (n cells: the kept
// ones, then default blank cells). With `named` given, the ids the row's
// cells name are added to it.
[[nodiscard]] bool decodeCellRow(ByteReader& reader, std::span<const CellStyle> styles, Cell* destination, int32_t n,
                                 LineDecodeScratch& scratch, NamedExtraIds* named = nullptr);

}  // namespace talvenrik
