#pragma once

// The status of a tab or a group of panes is one summary made from its
// member panes' summaries: the most urgent level and status win, counts
// and sums add up, and the group keeps what its members have in common.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace talvenrik {

// One pane's status summary, and the group's.
struct PaneStatusSummary {
  uint8_t level = 0;
  uint32_t count = 0;
  uint32_t total = 0;
  uint8_t firstValue = 0;
  uint8_t statusCode = 0;  // 1..4, else none
  uint8_t progress = 0;    // a percentage
  std::array<uint8_t, 2> flags{};
  std::array<std::array<uint8_t, 4>, 2> values{};
  std::array<uint8_t, 2> present{};
  uint32_t sum = 0;

  bool operator==(const PaneStatusSummary&) const = default;
};

// What the merge reads of one member pane.
struct MemberStatusRecord {
  PaneStatusSummary summary;
  std::array<uint64_t, 2> second{};
  std::vector<uint8_t> activityFlags;  // one flag byte per activity item
  uint64_t link = 0;                   // 0 none
};

struct GroupStatusSummary {
  PaneStatusSummary summary;
  std::array<uint64_t, 2> second{};
  uint32_t flaggedActivities = 0;  // activity items whose flag byte is 1
  uint32_t otherActivities = 0;
  uint64_t link = 0;  // the smallest member link, 0 none

  bool operator==(const GroupStatusSummary&) const = default;
};

// Merges the members' summaries in list order; no members give a summary
// of zeros.
[[nodiscard]] GroupStatusSummary mergePaneStatusSummary(std::span<const MemberStatusRecord> members);

}  // namespace talvenrik
