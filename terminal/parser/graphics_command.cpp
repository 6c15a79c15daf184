// The entry of APC graphics commands. The command parser and the image store
// are the work of the graphics folder; until they land an APC is dropped.

#include "terminal/parser/terminal.h"

namespace talvenrik {

void Terminal::addGraphicsChunk() {}

}  // namespace talvenrik
