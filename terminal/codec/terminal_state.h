#pragma once

// A terminal's terminal-wide state (everything beside its two screens) as
// the seven state parts of a terminal snapshot: 0 the cursor, 1 the modes,
// 2 the colours, 3 the cursor states, 4 the settings, 5 the contexts and
// status reports, 6 the placed blocks.

#include <cstdint>
#include <vector>

#include "terminal/screen/cell.h"

namespace talvenrik {

class Terminal;
struct ByteWriter;

inline constexpr int32_t kStateParts = 7;

struct TerminalStateParts {
  std::vector<uint8_t> parts[kStateParts];
};

// What the state encoder asks of the snapshot's style table: the status
// line as text runs whose styles, links and clusters the table takes in,
// and the registration of the link the pen writes.
struct StateStyleTable {
  virtual ~StateStyleTable() = default;
  // Appends three zero bytes and the status line's 1024 cells as text runs;
  // false, with `out` as it was, when they cannot be turned into text.
  [[nodiscard]] virtual bool appendStatusLine(const Terminal& terminal, const Cell* cells,
                                              std::vector<uint8_t>& out) = 0;
  virtual void addHyperlink(const Terminal& terminal, uint16_t id) = 0;
};

// Empties the seven parts and writes them (4, 1, 2, 0, 3, 5, 6: part 4 may
// extend the style table). False only when the status line cannot be turned
// into text; the parts are then partly written and to be discarded.
[[nodiscard]] bool encodeState(const Terminal& terminal, StateStyleTable& styles, TerminalStateParts& parts);

// Part 1: the terminal's boolean modes in the order of the 57-entry mode
// table, one byte each, then its further mode values.
void encodeModes(ByteWriter& writer, const Terminal& terminal);

// A set of 1024 bits: 0 when empty, else the number of set bits and, per set
// bit in ascending order, its gap from the previous one (the first from 0)
// and the byte 1.
void encodeBitset1024(ByteWriter& writer, const uint64_t (&words)[16]);

}  // namespace talvenrik
