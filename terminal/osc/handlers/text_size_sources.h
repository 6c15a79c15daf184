#pragma once

#include "terminal/side_tables/text_size.h"

namespace talvenrik {

class Terminal;

// Where the terminal's cells that may hold a text-size slot live (the grid,
// the status line and the scrollback), for counting which slots are in use.
[[nodiscard]] TextSizeCellSources textSizeSources(Terminal& t);

}  // namespace talvenrik
