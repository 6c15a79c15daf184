#pragma once

// The 33-byte cell record of the state records, read back. Its writer is
// StateWriter::writeCell.

#include <cstdint>

#include "core/byte_codec.h"
#include "terminal/screen/cell.h"

namespace talvenrik {

inline constexpr uint64_t kStateCellBytes = 33;

// Reads one cell record into `cell`; a style the screen would not hold, a
// combining flag above 1 or a cluster id of 32768 or more clears `ok`.
[[nodiscard]] bool readStateCell(ByteReader& reader, Cell& cell);
// The same for a run of `count` records into `cells`: all the bytes are
// claimed first (too few clears `ok`, reading nothing), then each record is
// checked and copied; the first bad one clears `ok`.
[[nodiscard]] bool readStateCells(ByteReader& reader, Cell* cells, uint64_t count);
// Checks a run of `count` records as readStateCells would, storing nothing.
[[nodiscard]] bool checkStateCells(ByteReader& reader, uint64_t count);

}  // namespace talvenrik
