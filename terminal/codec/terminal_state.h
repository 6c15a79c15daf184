#pragma once

// A terminal's terminal-wide state (everything beside its two screens) as
// the seven state parts of a terminal snapshot: 0 the cursor, 1 the modes,
// 2 the colours, 3 the cursor states, 4 the settings, 5 the contexts and
// status reports, 6 the placed blocks.

#include <cstdint>
#include <span>
#include <vector>

namespace talvenrik {

class Terminal;
struct ByteWriter;
struct StyleTable;
struct TerminalModeFlags;

using ModeFlagMember = uint8_t TerminalModeFlags::*;

inline constexpr int32_t kStateParts = 7;

struct TerminalStateParts {
  std::vector<uint8_t> parts[kStateParts];
};

// Empties the seven parts and writes them (4, 1, 2, 0, 3, 5, 6: part 4 may
// extend the snapshot's style table: the status line's styles, links and
// clusters, and the link the pen writes). False only when the status line
// cannot be encoded as a row; the parts are then partly written and to be
// discarded.
[[nodiscard]] bool encodeState(const Terminal& terminal, StyleTable& styles, TerminalStateParts& parts);

// Part 1: the terminal's boolean modes in the order of the 57-entry mode
// table, one byte each, then its further mode values.
void encodeModes(ByteWriter& writer, const Terminal& terminal);

// State part 1's 57 boolean modes in their order (null where the terminal keeps
// no flag), and the twelve flags that open its tail.
[[nodiscard]] std::span<const ModeFlagMember> modeFlagTable();
[[nodiscard]] std::span<const ModeFlagMember> modeTailTable();

// A set of 1024 bits: 0 when empty, else the number of set bits and, per set
// bit in ascending order, its gap from the previous one (the first from 0)
// and the byte 1.
void encodeBitset1024(ByteWriter& writer, const uint64_t (&words)[16]);

}  // namespace talvenrik
