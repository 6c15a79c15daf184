// The dispatch-table entries of the setting requests, reports and settings:
// each hands the collected sequence to the terminal's handler.

#include "terminal/parser/control_functions.h"
#include "terminal/parser/terminal.h"

namespace talvenrik::controls {

// Adapts the terminal's member functions to the one signature the dispatch entries share. Each
// function makes a single call and ignores its integer argument, so the handler has to find
// parameters and string data in the terminal's own state, which must still hold the collected
// sequence when the entry runs. Nothing is checked here, so any limit or permission has to be
// applied by the handler. As the signatures are all alike, an entry paired with the wrong handler
// still compiles.
void decrqss(Terminal& t, int32_t) { t.decrqss(); }
void xtgettcap(Terminal& t, int32_t) { t.xtgettcap(); }
void xtgetxres(Terminal& t, int32_t) { t.xtgetxres(); }

// Mode and state reports.
void decrqmAnsi(Terminal& t, int32_t) { t.reportAnsiMode(); }
void decrqmDec(Terminal& t, int32_t) { t.reportDecMode(); }
// Asks for the set that decaupss assigns; the request is a control sequence, the assignment a DCS
// string.
void decrqupss(Terminal& t, int32_t) { t.reportUserPreferredSet(); }
void queryKeyboardFlags(Terminal& t, int32_t) { t.reportKeyboardFlags(); }
void queryKeyModifierResource(Terminal& t, int32_t) { t.reportModifyKeys(); }
void queryKeyModifierOptions(Terminal& t, int32_t) { t.reportFormatKeys(); }
void reportColours(Terminal& t, int32_t) { t.reportColourStack(); }
void decrqde(Terminal& t, int32_t) { t.reportDisplayedExtent(); }
// The report requested here is the one a program can send back through decrsts.
void decrqtsr(Terminal& t, int32_t) { t.reportTerminalState(); }
void graphicsAttributes(Terminal& t, int32_t) { t.reportGraphicsAttributes(); }
void decrqpsr(Terminal& t, int32_t) { t.reportPresentationState(); }

// Window operations, titles and page size.
void windowOperations(Terminal& t, int32_t) { t.windowOpsOrPageSize(); }
void setTitleModes(Terminal& t, int32_t) { t.setTitleModes(); }
void resetTitleModes(Terminal& t, int32_t) { t.resetTitleModes(); }
void decsnls(Terminal& t, int32_t) { t.setLinesPerScreen(); }
void decscpp(Terminal& t, int32_t) { t.setColumnsPerPage(); }
// The name is broader than the call, which reaches only the title position report.
void reportSetting(Terminal& t, int32_t) { t.reportTitlePosition(); }

// Keyboard, locator and cursor-style settings; resets.
void pushKeyboardFlags(Terminal& t, int32_t) { t.pushKeyboardFlags(); }
void popKeyboardFlags(Terminal& t, int32_t) { t.popKeyboardFlags(); }
void setKeyboardFlags(Terminal& t, int32_t) { t.setKeyboardFlags(); }
void keyModifierOptions(Terminal& t, int32_t) { t.setModifyKeys(); }
// Goes to a disabling handler of its own, not to setModifyKeys with a default value.
void resetKeyModifierOptions(Terminal& t, int32_t) { t.disableModifyKeys(); }
void keyFormatOptions(Terminal& t, int32_t) { t.setFormatKeys(); }
void decsmkr(Terminal& t, int32_t) { t.selectModifierKeyReporting(); }
void decelr(Terminal& t, int32_t) { t.enableLocatorReports(); }
void decsle(Terminal& t, int32_t) { t.selectLocatorEvents(); }
void decefr(Terminal& t, int32_t) { t.enableFilterRectangle(); }
void decrqlp(Terminal& t, int32_t) { t.requestLocatorPosition(); }
void decscusr(Terminal& t, int32_t) { t.setCursorStyle(); }
void decrqkt(Terminal& t, int32_t) { t.requestKeyType(); }
void decstr(Terminal& t, int32_t) { t.softReset(); }
void decscl(Terminal& t, int32_t) { t.setConformanceLevel(); }
void decsr(Terminal& t, int32_t) { t.secureReset(); }

// Sound and the DCS functions that set state.
void decps(Terminal& t, int32_t) { t.playSound(); }
void decudk(Terminal& t, int32_t) { t.defineUserKeys(); }
void decdld(Terminal& t, int32_t) { t.loadSoftCharset(); }
void decaupss(Terminal& t, int32_t) { t.assignPreferredSupplemental(); }
void decrsts(Terminal& t, int32_t) { t.restoreTerminalState(); }
void decrsps(Terminal& t, int32_t) { t.restorePresentationState(); }
void xtsettcap(Terminal& t, int32_t) { t.selectTermcap(); }
void soundUpload(Terminal& t, int32_t) { t.uploadSound(); }

// Status line.
void decssdt(Terminal& t, int32_t) { t.selectStatusDisplayType(); }
// Chooses whether later output goes to the main display or the status line, while decssdt chooses
// the kind of status line.
void decsasd(Terminal& t, int32_t) { t.selectActiveStatusDisplay(); }

}  // namespace talvenrik::controls
