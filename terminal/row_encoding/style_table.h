#pragma once

// The tables a terminal snapshot builds beside its rows: the styles the rows
// index, the links they carry and the digests of the clusters they may name.
// Positions once handed out keep their meaning: the operations only append,
// and a snapshot that cannot go on empties the whole table and starts over.

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "terminal/screen/cell.h"
#include "terminal/screen/cell_style.h"
#include "terminal/side_tables/cluster_table.h"
#include "terminal/side_tables/hyperlink_registry.h"

namespace talvenrik {

struct StyleTable {
  // Counts up at every reset; a stream carries it so that a receiver can
  // tell whose indices its rows hold.
  uint32_t generation = 0;
  // The sizes of styles, links and clusterDigests when a stream was last
  // written from the table.
  uint64_t sentStyles = 0;
  uint64_t sentLinks = 0;
  uint64_t sentClusters = 0;
  // Links in order of registration; `linkIndexById` holds the latest entry
  // registered under each id.
  std::vector<CheckpointLink> links;
  std::unordered_map<uint16_t, uint64_t> linkIndexById;
  // clusterDigest of the ClusterTable entries with ids 1, 2, ... in order.
  std::vector<uint64_t> clusterDigests;
  // Styles in order of first use, found again by the XXH3-64 of their bytes.
  std::vector<CellStyle> styles;
  std::unordered_multimap<uint64_t, uint32_t> styleIndexByHash;

  // Registers the ring's link with that id unless the same link is
  // registered under it already; an id the ring no longer holds is ignored.
  void addHyperlink(const HyperlinkRing& ring, uint16_t id);
  // Appends the digests of the entries not digested yet. False when the
  // table is shorter than the digest list or an entry's id is not its
  // position + 1 (the digests made before that stay).
  [[nodiscard]] bool hashNewClusters(const ClusterTable& clusters);
  // The index of the cell's style, appended when new.
  [[nodiscard]] uint32_t styleIndex(const Cell& cell);
  // Empties every list and map and moves on to the next generation.
  void reset();

 private:
  uint32_t lastStyle_ = UINT32_MAX;
};

}  // namespace talvenrik
