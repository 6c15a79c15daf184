/*
 * Connects the dispatch tables to the terminal's own methods. The reports call the terminal
 * directly, while the ESC forms of the C1 controls go through Parser::runAction, so a change to an
 * action reaches them as well. The final byte matters only to that second group, which hands it on
 * with the action.
 */
#include "terminal/parser/control_functions.h"

#include "terminal/parser/parser.h"
#include "terminal/parser/terminal.h"

namespace talvenrik::controls {
namespace {

// The escape forms of the C1 controls run the same work as the 8-bit byte.
void asControl(Terminal& t, ParserAction action, int32_t final) {
  // The final comes in sign-extended, and the cast brings the byte back: 0x84 arrives as -124 and
  // leaves as 0x84.
  Parser::runAction(t, action, static_cast<uint8_t>(final));
}

}  // namespace

// Identification and status reports.
void da1(Terminal& t, int32_t) {
  // A first parameter other than 0 gets no reply.
  if (t.firstParam() == 0) t.primaryDeviceAttributes();
}
void da2(Terminal& t, int32_t) { t.secondaryDeviceAttributes(); }
void da3(Terminal& t, int32_t) { t.tertiaryDeviceAttributes(); }
void xtversion(Terminal& t, int32_t) { t.reportVersion(); }
void dsr(Terminal& t, int32_t) { t.reportStatus(); }
void dsrDec(Terminal& t, int32_t) { t.reportDecStatus(); }

// ESC forms of the C1 controls.
void ind(Terminal& t, int32_t f) { asControl(t, ParserAction::index, f); }
void nel(Terminal& t, int32_t f) { asControl(t, ParserAction::nextLine, f); }
void hts(Terminal& t, int32_t f) { asControl(t, ParserAction::tabSet, f); }
void htj(Terminal& t, int32_t f) { asControl(t, ParserAction::tabJustify, f); }
void vts(Terminal& t, int32_t f) { asControl(t, ParserAction::verticalTabSet, f); }
void ri(Terminal& t, int32_t f) { asControl(t, ParserAction::reverseIndex, f); }
void ss2(Terminal& t, int32_t f) { asControl(t, ParserAction::singleShift2, f); }
void ss3(Terminal& t, int32_t f) { asControl(t, ParserAction::singleShift3, f); }
void spa(Terminal& t, int32_t f) { asControl(t, ParserAction::startGuardedArea, f); }
void epa(Terminal& t, int32_t f) { asControl(t, ParserAction::endGuardedArea, f); }
void decid(Terminal& t, int32_t f) {
  // In VT52 mode nothing is sent from here.
  if (!t.modes.vt52Mode) asControl(t, ParserAction::identify, f);
}
void ris(Terminal& t, int32_t) { t.fullReset(); }
void cch(Terminal& t, int32_t) { t.cancelCharacter(); }

}  // namespace talvenrik::controls
