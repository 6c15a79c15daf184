#pragma once

// Streams of live terminals, as the snapshot reader's tests take them.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "terminal/codec/terminal_snapshot.h"
#include "terminal/parser/terminal.h"

namespace talvenrik::snapshot_test {

inline constexpr uint64_t kCellAreaLimit = 67108864;
inline constexpr uint64_t kBudget = uint64_t{1} << 30;

// A fresh snapshot of the terminal, encoded at a revision.
inline std::vector<uint8_t> streamOf(Terminal& t, uint64_t revision = 5) {
  TerminalSnapshot snapshot;
  EXPECT_TRUE(snapshot.capture(t));
  std::vector<uint8_t> out;
  SnapshotSummary summary;
  EXPECT_TRUE(snapshot.encodeFor(t, revision, out, summary));
  return out;
}

}  // namespace talvenrik::snapshot_test
