#pragma once

// Section 2 of a pane's terminal state record: the OSC 8 link registry, the
// pen's link and the bookkeeping by which the terminal hands out link ids.
// Writer and apply both check that no id a cell uses could be handed out
// again.

#include <cstdint>
#include <span>
#include <string_view>

#include "handover/records/state_writer.h"
#include "terminal/side_tables/hyperlink_registry.h"

namespace talvenrik {

class Terminal;

inline constexpr uint32_t kLinkFreeIdLimit = 65535;
inline constexpr uint16_t kLinkSkipLimit = 4096;

struct HyperlinkSectionEntry {
  uint32_t hash = 0;
  uint16_t linkId = 0;
  std::string_view idText;  // views into the section
  std::string_view uri;
};

struct HyperlinkSectionRead {
  uint8_t registryPresent = 0;
  uint16_t penLinkId = 0;
  uint16_t nextFreshId = 0;
  uint16_t ringStart = 0;
  uint16_t entryCount = 0;
  uint32_t freeCount = 0;
  uint16_t skipCount = 0;
  std::span<const uint8_t> freeIds;  // freeCount little-endian u16
  HyperlinkSectionEntry entries[kHyperlinkSlots];
  uint8_t status = 0;
  bool ok = false;
};

// Checks the section's shape and cuts it into views; the ids and texts are
// judged by the apply.
[[nodiscard]] HyperlinkSectionRead readHyperlinkSection(std::span<const uint8_t> section, uint64_t bound);

[[nodiscard]] StateRecordBytes encodeHyperlinkSection(Terminal& terminal, uint64_t bound);

// Installs the registry and the id bookkeeping into a terminal whose screens
// and scrollback were already rebuilt: kStateRecordDone or the status.
[[nodiscard]] uint16_t applyHyperlinkSection(Terminal& terminal, std::span<const uint8_t> section, uint64_t bound);

}  // namespace talvenrik
