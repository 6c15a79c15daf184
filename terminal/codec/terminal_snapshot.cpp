#include "terminal/codec/terminal_snapshot.h"

namespace talvenrik {

std::vector<uint64_t> ScreenEncoding::rowHashes() const {
  std::vector<uint64_t> hashes;
  hashes.reserve(rows.size());
  for (const SnapshotRow& row : rows) hashes.push_back(row.hash);
  return hashes;
}

}  // namespace talvenrik
