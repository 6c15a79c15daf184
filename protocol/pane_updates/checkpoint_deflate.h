#pragma once

// The zlib stream a pane checkpoint travels in when the client takes
// compressed checkpoints: one final deflate block with the fixed codes,
// greedy matching over a bounded hash chain.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace talvenrik {

// The matcher's tables, one set per thread, made on first use and kept for
// the thread's life. Heads are valid only under the current generation, so
// no table is cleared between calls.
struct CheckpointDeflater {
  static constexpr uint32_t kTableSize = 32768;
  std::unique_ptr<uint32_t[]> heads;
  std::unique_ptr<uint32_t[]> chainLinks;
  std::unique_ptr<uint32_t[]> headStamps;
  uint32_t generation = 0;

  CheckpointDeflater();
  // The calling thread's deflater.
  [[nodiscard]] static CheckpointDeflater& forThread();
  // Frees the tables.
  void release();
};

[[nodiscard]] std::vector<uint8_t> deflateCheckpoint(std::span<const uint8_t> bytes);

}  // namespace talvenrik
