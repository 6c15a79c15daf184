#pragma once

// Section 6 of a pane's terminal state record: the soft character set a
// program loaded with DECDLD, and the Tektronix 4014 state: the mode state,
// the pen and the display lists of the current and the previous page.

#include <cstdint>
#include <span>

#include "handover/records/state_writer.h"

namespace talvenrik {

class Terminal;

struct TekLimits {
  uint64_t bytes = 0;      // the section record
  uint32_t maxItems = 0;   // of each display list, at most the terminal's kTektronixListEntries
};

// Checks the section: kStateRecordDone or the status.
[[nodiscard]] uint16_t readSoftFontSection(std::span<const uint8_t> section, const TekLimits& limits);

[[nodiscard]] StateRecordBytes encodeSoftFontSection(const Terminal& terminal, const TekLimits& limits);

// Installs the soft font (or none) and the Tektronix state into the
// terminal: kStateRecordDone or the status.
[[nodiscard]] uint16_t applySoftFontSection(Terminal& terminal, std::span<const uint8_t> section,
                                            const TekLimits& limits);

}  // namespace talvenrik
