// The entries of the OSC commands. The command table and its handlers are the
// colour and command work of the OSC folder; until they land a complete OSC is
// accepted and dropped.

#include "terminal/parser/terminal.h"

namespace talvenrik {

void Terminal::dispatchOscCommand() {}

void Terminal::dispatchOsc(int32_t length, const uint8_t* text) { (void)length, (void)text; }

}  // namespace talvenrik
