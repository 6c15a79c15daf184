// OSC commands whose handlers are not built yet: their table entries accept
// the command and drop it.

#include "terminal/parser/terminal.h"

namespace talvenrik {
void Terminal::oscTextSize(int64_t length, const char* text) { (void)length, (void)text; }

}  // namespace talvenrik
