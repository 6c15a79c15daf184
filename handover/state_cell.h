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

}  // namespace talvenrik
