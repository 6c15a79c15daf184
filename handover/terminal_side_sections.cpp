/*
 * Carries the side sections of a handover as records with an empty body: encoding writes the bare
 * frames, checking accepts nothing larger, and the matching and applying steps succeed without
 * touching the terminal. Functions returning a status give 256 for success.
 */
#include "handover/terminal_side_sections.h"

#include "handover/terminal_record.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {

namespace {

// Indexes into the ten sections; 0, 4, 8 and 9 are left untouched here.
inline constexpr int32_t kSideSections[] = {1, 2, 3, 5, 6, 7};

}  // namespace

// Gives 1 while the parser is in the middle of a sequence.
uint64_t terminalFeatureMask(const Terminal& terminal) { return Terminal::parserIdle(&terminal) ? 0 : 1; }

uint16_t encodeSideSections(Terminal& terminal, const PaneStateLimits& limits, TerminalSections& out) {
  (void)terminal;
  (void)limits;
  for (const int32_t i : kSideSections) {
    out.sections[i] = encodeStateRecord(kStateRecordOverhead, [](StateWriter&) {});
    if (!out.sections[i].ok) return out.sections[i].status;
  }
  return 256;
}

uint16_t checkSideSections(const std::span<const uint8_t> (&sections)[10], const PaneStateLimits& limits,
                          SideSectionSummaries& summaries, int32_t first, int32_t last) {
  (void)limits;
  // Both ends are included, so last may be 9 at most. A refusal returns before checked is set.
  for (int32_t i = first; i <= last; ++i) {
    const StateRecordView view = checkStateRecord(sections[i], kStateRecordOverhead);
    if (!view.ok) return view.status;
  }
  summaries.checked = 1;
  return 256;
}

uint64_t sideSectionStorage(const SideSectionSummaries&) { return 0; }

bool sideSectionsMatchSnapshot(const SideSectionSummaries&, const DecodedSnapshot&) { return true; }

bool restoredTablesMatch(const Terminal&, const SideSectionSummaries&) { return true; }

uint16_t applySideSections(Terminal&, const std::span<const uint8_t> (&)[10], const SideSectionSummaries&,
                          const PaneStateLimits&) {
  return 256;
}

}  // namespace talvenrik
