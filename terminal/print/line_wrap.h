#pragma once

// What the print road and the run writers share: the line feed of an
// autowrap (the ASCII run writer continues a run past a pending wrap) and
// the print record of a character joining the last cluster.

namespace talvenrik {

class Terminal;

// The cursor's line feed (recorded for CCH while a print records) and the
// Wrapped mark on the line it left.
void wrapCursorLine(Terminal& terminal);

// Records for CCH the cells a character joining the last cluster may
// change: that cell and its neighbours, the whole row when it holds wide
// cells.
void recordJoinedCells(Terminal& terminal);

}  // namespace talvenrik
