#pragma once

// The terminal state record's side sections (scrollback, hyperlinks,
// clusters, images, soft font and Tektronix, sounds) as the record's writer
// and reader drive them.

#include <cstdint>
#include <span>

#include "handover/records/state_writer.h"
#include "handover/terminal/cluster_section.h"
#include "handover/terminal/hyperlink_section.h"
#include "handover/terminal/scrollback_section.h"

namespace talvenrik {

class Terminal;
struct DecodedSnapshot;
struct PaneStateLimits;
struct TerminalSections;

// What the first pass keeps of the side sections for the second.
struct SideSectionSummaries {
  ScrollbackSectionRead scrollback;
  HyperlinkSectionRead hyperlinks;
  ClusterSectionRead clusters;
};

// Writes sections 2, 3, 5, 6 and 7 of a live terminal and drafts section 1
// (the scrollback, written in place later): 256 or a status.
[[nodiscard]] uint16_t encodeSideSections(Terminal& terminal, const PaneStateLimits& limits, TerminalSections& out);
// Checks the side sections numbered first..last (1-3 or 5-7): 256 or a status.
[[nodiscard]] uint16_t checkSideSections(const std::span<const uint8_t> (&sections)[10], const PaneStateLimits& limits,
                                        SideSectionSummaries& summaries, int32_t first, int32_t last);
// The memory the side sections' rebuild takes beyond their bytes.
[[nodiscard]] uint64_t sideSectionStorage(const SideSectionSummaries& summaries);
// The snapshot's line numbering agrees with the scrollback section.
[[nodiscard]] bool sideSectionsMatchSnapshot(const SideSectionSummaries& summaries, const DecodedSnapshot& snapshot);
// The restored terminal's clusters, strings and links equal those the
// cluster and hyperlink sections list.
[[nodiscard]] bool restoredTablesMatch(const Terminal& terminal, const SideSectionSummaries& summaries);
// Applies sections 1, 2, 3, 5, 6 and 7: 256 or a status. The scrollback is
// rebuilt from what its check kept in `summaries`.
[[nodiscard]] uint16_t applySideSections(Terminal& terminal, const std::span<const uint8_t> (&sections)[10],
                                        const SideSectionSummaries& summaries, const PaneStateLimits& limits);

}  // namespace talvenrik
