#pragma once

// The line feed of an autowrap, shared by the print road and the ASCII run
// writer that continues a run past a pending wrap.

namespace talvenrik {

class Terminal;

// The cursor's line feed (recorded for CCH while a print records) and the
// Wrapped mark on the line it left.
void wrapCursorLine(Terminal& terminal);

}  // namespace talvenrik
