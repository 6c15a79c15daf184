#pragma once

// The scrollback lines a pane binding's client still wants: three lists of
// half-open line ranges, each sorted and free of overlaps, whose ranges
// together stay within a cap the owner sets.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "protocol/frames/client_payloads.h"

namespace talvenrik {

struct WantedLineRanges {
  uint64_t cap = 0;
  std::array<std::vector<LineRange>, 3> lists;

  struct Bounds {
    uint64_t first = 0;
    uint64_t end = 0;
    uint64_t second = 0;
  };

  // Replaces list `list` with the request clipped to
  // [max(first, second), end) and merged where ranges touch: 0, or 1 when
  // the lists would then hold more than `cap` ranges (nothing changes).
  [[nodiscard]] int set(std::span<const LineRange> request, uint8_t list, Bounds bounds);
  // Removes [from, to) from all three lists.
  void remove(uint64_t from, uint64_t to);
  // Adds a range to list `list`, merged with the ranges it touches (the
  // list stays sorted); an empty range adds nothing.
  void join(uint8_t list, LineRange range);
};

}  // namespace talvenrik
