// Character protection: DECSCA marks what selective erase leaves alone.

#include "terminal/parser/control_functions.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {

void Terminal::selectCharacterProtection() {
  if (conformanceLevel < 62) return;
  const int32_t p = firstParam();
  Cell& pen = activeCursor->pen;
  if (p == 0 || p == 2) {
    pen.flags &= static_cast<uint16_t>(~CellFlag::Protected);
  } else if (p == 1) {
    pen.flags |= CellFlag::Protected;
  } else {
    return;
  }
  protectionFlags |= 1;
}

namespace controls {
void decsca(Terminal& t, int32_t) { t.selectCharacterProtection(); }
}  // namespace controls

}  // namespace talvenrik
