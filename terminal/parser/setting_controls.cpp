// The dispatch-table entries of the setting requests, reports and settings:
// each hands the collected sequence to the terminal's handler.

#include "terminal/parser/control_functions.h"
#include "terminal/parser/terminal.h"

namespace talvenrik::controls {

void decrqss(Terminal& t, int32_t) { t.decrqss(); }
void xtgettcap(Terminal& t, int32_t) { t.xtgettcap(); }
void xtgetxres(Terminal& t, int32_t) { t.xtgetxres(); }

// Mode and state reports.
void decrqmAnsi(Terminal& t, int32_t) { t.reportAnsiMode(); }
void decrqmDec(Terminal& t, int32_t) { t.reportDecMode(); }
void decrqupss(Terminal& t, int32_t) { t.reportUserPreferredSet(); }
void queryKeyboardFlags(Terminal& t, int32_t) { t.reportKeyboardFlags(); }
void queryKeyModifierResource(Terminal& t, int32_t) { t.reportModifyKeys(); }
void queryKeyModifierOptions(Terminal& t, int32_t) { t.reportFormatKeys(); }
void reportColours(Terminal& t, int32_t) { t.reportColourStack(); }
void decrqde(Terminal& t, int32_t) { t.reportDisplayedExtent(); }
void decrqtsr(Terminal& t, int32_t) { t.reportTerminalState(); }
void graphicsAttributes(Terminal& t, int32_t) { t.reportGraphicsAttributes(); }
void decrqpsr(Terminal& t, int32_t) { t.reportPresentationState(); }

}  // namespace talvenrik::controls
