#include "daemon/workspaces/pane_status_summary.h"

#include <algorithm>

namespace talvenrik {

namespace {

// The weight of each status code in a merge (index: the code): 2 outweighs
// 3, which outweighs 1, which outweighs 4; other codes weigh nothing.
constexpr std::array<uint8_t, 5> kStatusPriority = {0, 2, 4, 3, 1};

uint8_t priorityOf(uint8_t code) { return code < kStatusPriority.size() ? kStatusPriority[code] : 0; }

}  // namespace

GroupStatusSummary mergePaneStatusSummary(std::span<const MemberStatusRecord> members) {
  GroupStatusSummary group;
  PaneStatusSummary& merged = group.summary;
  bool anyLevel = false;
  for (const MemberStatusRecord& member : members) {
    const PaneStatusSummary& own = member.summary;
    // The highest level wins: a higher one starts the kept values afresh.
    if (!anyLevel || own.level > merged.level) {
      anyLevel = true;
      merged.level = own.level;
      merged.count = 0;
      merged.values = {};
      merged.firstValue = 0;
      merged.present = {};
    }
    if (own.level == merged.level) {
      merged.count += own.count;
      for (std::size_t i = 0; i < 2; ++i) {
        const bool kept = std::any_of(merged.values[i].begin(), merged.values[i].end(), [](uint8_t b) { return b; });
        if (!kept) merged.values[i] = own.values[i];
        if (merged.present[i] == 0) merged.present[i] = own.present[i];
      }
      if (merged.firstValue == 0) merged.firstValue = own.firstValue;
    }
    merged.total += own.total;
    merged.sum += own.sum;
    merged.flags[0] |= own.flags[0];
    merged.flags[1] |= own.flags[1];

    // Of two codes the weightier wins; for code 1 the group shows the
    // progress of the member furthest behind.
    if (priorityOf(own.statusCode) > priorityOf(merged.statusCode)) {
      merged.statusCode = own.statusCode;
      merged.progress = std::min<uint8_t>(own.progress, 100);
    } else if (own.statusCode == 1 && merged.statusCode == 1) {
      merged.progress = std::min<uint8_t>(merged.progress, std::min<uint8_t>(own.progress, 100));
    }

    for (std::size_t i = 0; i < 2; ++i) group.second[i] = std::max(group.second[i], member.second[i]);
    for (const uint8_t flag : member.activityFlags) ++(flag == 1 ? group.flaggedActivities : group.otherActivities);
    if (member.link != 0 && (group.link == 0 || member.link < group.link)) group.link = member.link;
  }
  return group;
}

}  // namespace talvenrik
