#include "terminal/row_encoding/style_table.h"

#include <xxhash.h>

namespace talvenrik {

void StyleTable::addHyperlink(const HyperlinkRing& ring, uint16_t id) {
  std::optional<CheckpointLink> link = ring.find(id);
  if (!link) return;
  if (const auto found = linkIndexById.find(id); found != linkIndexById.end()) {
    if (found->second < links.size() && links[found->second] == *link) return;
  }
  // A link id the program has since bound to another target gets a new
  // entry; rows already written keep pointing at the older one.
  linkIndexById[id] = links.size();
  links.push_back(std::move(*link));
}

bool StyleTable::hashNewClusters(const ClusterTable& clusters) {
  const uint64_t n = clusters.count;
  uint64_t i = clusterDigests.size();
  if (i > n) return false;
  for (; i < n; ++i) {
    const ClusterEntry& entry = clusters.entries[i];
    if (entry.id != i + 1) return false;
    clusterDigests.push_back(clusterDigest(entry));
  }
  return true;
}

uint32_t StyleTable::styleIndex(const Cell& cell) {
  if (lastStyle_ < styles.size() && styles[lastStyle_].sameAs(cell)) return lastStyle_;
  const CellStyle style = CellStyle::of(cell);
  const uint64_t hash = XXH3_64bits(style.bytes, kCellStyleSize);
  const auto [first, last] = styleIndexByHash.equal_range(hash);
  for (auto it = first; it != last; ++it) {
    if (styles[it->second] == style) return lastStyle_ = it->second;
  }
  const auto index = static_cast<uint32_t>(styles.size());
  styles.push_back(style);
  styleIndexByHash.emplace(hash, index);
  return lastStyle_ = index;
}

void StyleTable::reset() {
  ++generation;
  sentStyles = sentLinks = sentClusters = 0;
  // Given back, not only emptied: the table grown past its bound is started
  // afresh to free what no cell names any more.
  links = {};
  linkIndexById = {};
  clusterDigests.clear();
  styles = {};
  styleIndexByHash = {};
  lastStyle_ = UINT32_MAX;
}

}  // namespace talvenrik
