#pragma once

// Section 3 of a pane's terminal state record: the cluster table that cells
// name by id, the sized-text strings they name by index, the strings' free
// list and budget, and the countdowns that pace the sweeps of both.

#include <cstdint>
#include <span>

#include "handover/records/state_writer.h"

namespace talvenrik {

class Terminal;

struct ClusterLimits {
  uint64_t bytes = 0;
  uint32_t maxClusters = 0;
  uint32_t maxStrings = 0;
  uint64_t maxCodePoints = 0;  // of clusters and strings together
};

struct ClusterSectionRead {
  uint16_t clusterCount = 0;
  uint16_t nextClusterId = 0;
  uint16_t recycleCursor = 0;
  uint16_t stringCount = 0;
  uint16_t freeCount = 0;
  uint32_t stringBudget = 0;
  uint8_t sweepCountdown = 0;
  uint8_t slotCountdown = 0;
  // The three parts, checked, for the apply to walk again.
  std::span<const uint8_t> clusters;
  std::span<const uint8_t> strings;
  std::span<const uint8_t> freeList;
  uint8_t status = 0;
  bool ok = false;
};

[[nodiscard]] ClusterSectionRead readClusterSection(std::span<const uint8_t> section, const ClusterLimits& limits);

[[nodiscard]] StateRecordBytes encodeClusterSection(const Terminal& terminal, const ClusterLimits& limits);

// Rebuilds both tables and installs them with the countdowns:
// kStateRecordDone or the status.
[[nodiscard]] uint16_t applyClusterSection(Terminal& terminal, std::span<const uint8_t> section,
                                           const ClusterLimits& limits);

}  // namespace talvenrik
