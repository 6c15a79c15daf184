/*
 * Keeps three lists of half-open ranges sorted and disjoint by building each new list aside and
 * moving it in at the end. set replaces one list if the cap allows, remove cuts a span out of
 * every list, and join grows one list. The list index is not checked, so callers must pass 0 to 2.
 */
#include "protocol/pane_updates/wanted_line_ranges.h"

#include <algorithm>

namespace talvenrik {

int WantedLineRanges::set(std::span<const LineRange> request, uint8_t list, Bounds bounds) {
  const uint64_t low = std::max(bounds.first, bounds.second);
  std::vector<LineRange> kept;
  for (const LineRange& range : request) {
    const LineRange clipped{std::max(range.start, low), std::min(range.end, bounds.end)};
    if (clipped.start >= clipped.end) continue;
    // Only the last kept range is compared, so the request must come in ascending order of start.
    if (!kept.empty() && kept.back().end >= clipped.start) {
      kept.back().end = std::max(kept.back().end, clipped.end);
    } else {
      kept.push_back(clipped);
    }
  }
  uint64_t total = kept.size();
  for (uint8_t i = 0; i < lists.size(); ++i) {
    if (i != list) total += lists[i].size();
  }
  if (total > cap) return 1;
  lists[list] = std::move(kept);
  return 0;
}

void WantedLineRanges::remove(uint64_t from, uint64_t to) {
  if (from >= to) return;
  for (std::vector<LineRange>& ranges : lists) {
    std::vector<LineRange> kept;
    // The ranges are disjoint, so at most one can stick out on both sides of the removed span and
    // split in two.
    kept.reserve(ranges.size() + 1);
    for (const LineRange& range : ranges) {
      if (range.end <= from || range.start >= to) {
        kept.push_back(range);
        continue;
      }
      if (range.start < from) kept.push_back({range.start, from});
      if (range.end > to) kept.push_back({to, range.end});
    }
    ranges = std::move(kept);
  }
}

void WantedLineRanges::join(uint8_t list, LineRange range) {
  if (range.start >= range.end) return;
  std::vector<LineRange>& ranges = lists[list];
  std::vector<LineRange> joined;
  joined.reserve(ranges.size() + 1);
  bool placed = false;
  for (const LineRange& each : ranges) {
    if (each.end < range.start) {
      joined.push_back(each);
    } else if (range.end < each.start) {
      if (!placed) joined.push_back(range);
      placed = true;
      joined.push_back(each);
    } else {
      // The range grows as it absorbs neighbours; it is placed only once a list range lies wholly
      // beyond it.
      range = {std::min(range.start, each.start), std::max(range.end, each.end)};
    }
  }
  if (!placed) joined.push_back(range);
  ranges = std::move(joined);
}

}  // namespace talvenrik
