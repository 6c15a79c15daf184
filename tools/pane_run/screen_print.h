#pragma once

// The screen of a terminal printed as pane-run and snapshot-check print it.

namespace talvenrik {

class Terminal;

// The screen's rows as text (the scrollback first with `withScrollback`);
// `withCells` follows each row with its cell runs, prints the other screen
// and then the cursor, the titles and the colours.
void printScreen(Terminal& t, bool withScrollback, bool withCells);

}  // namespace talvenrik
