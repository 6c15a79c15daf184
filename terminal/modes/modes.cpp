// The ANSI modes of SM/RM, the DEC private modes of DECSET/DECRST with
// XTSAVE/XTRESTORE, and the switch between the primary and alternate screen.

#include <algorithm>
#include <iterator>

#include "terminal/parser/control_functions.h"
#include "terminal/parser/parser.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

using ModeMember = uint8_t TerminalModeFlags::*;

// Private modes that only store their flag (DECRQM 1 when set, 2 when not).
struct PlainMode {
  // The number as it appears in the control sequence, without the private marker.
  uint16_t number;
  ModeMember member;
};

// A mode belongs here only if changing it needs no further action. setMode and modeValue search
// these tables before their switches, so a number listed here never reaches a case there.
constexpr PlainMode kPlainModes[] = {
    {1, &TerminalModeFlags::applicationCursorKeys},
    {4, &TerminalModeFlags::smoothScroll},
    {7, &TerminalModeFlags::autowrap},
    {8, &TerminalModeFlags::autoRepeat},
    {12, &TerminalModeFlags::cursorBlink},
    {18, &TerminalModeFlags::printFormFeed},
    {19, &TerminalModeFlags::printFullScreen},
    {34, &TerminalModeFlags::rightToLeft},
    {35, &TerminalModeFlags::fontShiftKeys},
    {40, &TerminalModeFlags::allowColumnSwitch},
    {41, &TerminalModeFlags::moreFix},
    {43, &TerminalModeFlags::mode43},
    {44, &TerminalModeFlags::marginBell},
    {45, &TerminalModeFlags::reverseWrap},
    {46, &TerminalModeFlags::logging},
    {60, &TerminalModeFlags::horizontalCursorCoupling},
    {66, &TerminalModeFlags::applicationKeypad},
    {67, &TerminalModeFlags::backarrowSendsBackspace},
    {68, &TerminalModeFlags::keyboardUsage},
    {80, &TerminalModeFlags::sixelDisplayMode},
    {81, &TerminalModeFlags::keyPositionMode},
    {96, &TerminalModeFlags::rightToLeftCopy},
    {102, &TerminalModeFlags::ignoreNul},
    {117, &TerminalModeFlags::eraseToDefaultColours},
    {1004, &TerminalModeFlags::focusEvents},
    {1007, &TerminalModeFlags::alternateScroll},
    {1010, &TerminalModeFlags::scrollOnOutput},
    {1011, &TerminalModeFlags::scrollOnKey},
    {1014, &TerminalModeFlags::fastScroll},
    {1034, &TerminalModeFlags::eightBitInput},
    {1035, &TerminalModeFlags::numLockModifiers},
    {1036, &TerminalModeFlags::metaSendsEscape},
    {1037, &TerminalModeFlags::deleteSendsDel},
    {1039, &TerminalModeFlags::altSendsEscape},
    {1040, &TerminalModeFlags::keepSelection},
    {1041, &TerminalModeFlags::selectToClipboard},
    {1042, &TerminalModeFlags::bellIsUrgent},
    {1043, &TerminalModeFlags::popOnBell},
    {1044, &TerminalModeFlags::keepClipboard},
    {1045, &TerminalModeFlags::extendedReverseWrap},
    {1070, &TerminalModeFlags::privateSixelColours},
    {2001, &TerminalModeFlags::readlineMouse1},
    {2002, &TerminalModeFlags::readlineMouse2},
    {2003, &TerminalModeFlags::readlineMouse3},
    {2031, &TerminalModeFlags::paletteNotifications},
    {7403, &TerminalModeFlags::mode7403},
    {7723, &TerminalModeFlags::mode7723},
    {8452, &TerminalModeFlags::sixelCursorRight},
};

// Modes stored inverted: the member is 1 while the mode is reset.
constexpr PlainMode kInvertedModes[] = {
    {61, &TerminalModeFlags::verticalCouplingOff},
    {64, &TerminalModeFlags::pageCouplingOff},
    {95, &TerminalModeFlags::clearOnColumnChange},
};

// Modes a program sets only with the owner's leave for paste controls.
constexpr PlainMode kPasteModes[] = {
    {2004, &TerminalModeFlags::bracketedPaste},
    {2005, &TerminalModeFlags::readlineQuoting},
    {2006, &TerminalModeFlags::readlineNewline},
    {5522, &TerminalModeFlags::clipboardPasteEvents},
};

// Once this many different modes are saved, saving another pushes out the entry in slot 0. A
// stored number of 0 marks a free slot.
constexpr int32_t kSavedModeSlots = 32;

// At most one of these is on at a time; setTrackingMode keeps it so.
constexpr ModeMember kTrackingModes[] = {&TerminalModeFlags::x10Mouse, &TerminalModeFlags::mouseButtons,
                                         &TerminalModeFlags::highlightMouse, &TerminalModeFlags::mouseDrag,
                                         &TerminalModeFlags::mouseAnyMotion};
// Setting one of these clears the others, so the encoder never has two coordinate formats to
// choose from.
constexpr ModeMember kEncodingModes[] = {&TerminalModeFlags::utf8Mouse, &TerminalModeFlags::sgrMouse,
                                         &TerminalModeFlags::urxvtMouse, &TerminalModeFlags::sgrPixelMouse};

// Returns null for a number not in the table, which callers use as the signal to try the next
// group.
const PlainMode* findMode(const PlainMode* begin, const PlainMode* end, int32_t mode) {
  for (const PlainMode* it = begin; it != end; ++it) {
    if (it->number == mode) return it;
  }
  return nullptr;
}

// Serves both as a lookup and as the test for whether a number is a tracking mode. The null result
// must be checked before the member is used.
ModeMember trackingMember(int32_t mode) {
  switch (mode) {
    case 9: return &TerminalModeFlags::x10Mouse;
    case 1000: return &TerminalModeFlags::mouseButtons;
    case 1001: return &TerminalModeFlags::highlightMouse;
    case 1002: return &TerminalModeFlags::mouseDrag;
    case 1003: return &TerminalModeFlags::mouseAnyMotion;
    default: return nullptr;
  }
}

ModeMember encodingMember(int32_t mode) {
  switch (mode) {
    case 1005: return &TerminalModeFlags::utf8Mouse;
    case 1006: return &TerminalModeFlags::sgrMouse;
    case 1015: return &TerminalModeFlags::urxvtMouse;
    case 1016: return &TerminalModeFlags::sgrPixelMouse;
    default: return nullptr;
  }
}

// The highlight flag has two companion fields that must not outlive it, so all three are cleared
// together.
void clearHighlight(Terminal& t) {
  t.modes.highlightMouse = 0;
  t.modes.highlightFunction = 0;
  t.modes.highlightState = 0;
}

// Resetting any tracking number switches off whichever one is on: a reset of 1000 also ends 1003.
void setTrackingMode(Terminal& t, int32_t mode, int32_t value) {
  if (value == 0) {
    for (ModeMember m : kTrackingModes) t.modes.*m = 0;
    clearHighlight(t);
    return;
  }
  // Permission is asked only for switching on, so a program can still switch tracking off after
  // the policy has changed.
  if (!t.policy.allowMouseOps) return;
  // Handled apart from the rest so that setting 1001 again leaves highlightFunction and
  // highlightState as they are.
  if (mode == 1001) {
    t.modes.x10Mouse = t.modes.mouseButtons = t.modes.mouseDrag = t.modes.mouseAnyMotion = 0;
    t.modes.highlightMouse = 1;
    return;
  }
  t.modes.x10Mouse = t.modes.mouseButtons = t.modes.mouseDrag = t.modes.mouseAnyMotion = 0;
  if (t.modes.highlightMouse) clearHighlight(t);
  // Depends on setMode having checked the number with trackingMember, since a null member pointer
  // must not be applied.
  t.modes.*trackingMember(mode) = 1;
}

// Unlike tracking, a reset clears just the named encoding: resetting 1005 while 1006 is on leaves
// 1006 in force.
void setEncodingMode(Terminal& t, int32_t mode, int32_t value) {
  ModeMember member = encodingMember(mode);
  if (value == 0) {
    t.modes.*member = 0;
    return;
  }
  if (!t.policy.allowMouseOps) return;
  for (ModeMember m : kEncodingModes) t.modes.*m = 0;
  t.modes.*member = 1;
}

// The null test is part of the answer, so callers may use hooks.host directly once this returns
// true.
bool hostAllows(Terminal& t) {
  return t.hooks.host != nullptr && t.isOscAllowed(capabilityKind(TerminalCapability::ManipulateWindow), 0, nullptr);
}

// Does nothing until mode 40 has allowed the switch. The margins, the left and right margin mode
// and the cursor are reset even when the width already fits.
void setColumnMode(Terminal& t, int32_t value) {
  if (!t.modes.allowColumnSwitch) return;
  const int32_t width = value ? 132 : 80;
  // The resize must come first, because the right margin below is worked out from the new
  // t.columns.
  if (width != t.columns) t.resize(t.rows, width, true);
  t.modes.columnMode132 = static_cast<uint8_t>(value);
  CursorState& c = *t.activeCursor;
  c.topMargin = 0;
  c.bottomMargin = t.rows - 1;
  c.leftMargin = 0;
  c.rightMargin = t.columns - 1;
  t.modes.leftRightMarginMode = 0;
  // Up to level 64 the screen is always erased. Above it, the erase depends on
  // clearOnColumnChange, which is 1 while mode 95 is reset.
  if (t.modes.clearOnColumnChange || t.conformanceLevel <= 64) t.eraseInDisplay(2);
  c.column = 0;
  c.row = 0;
  c.wrapPending = 0;
  // The host hears of the change last, when size, margins and cursor already agree.
  if (hostAllows(t)) t.hooks.host->columnModeChanged(value);
}

// Switching off puts the margins back at the full width, so none stay in force unseen. Switching
// on leaves them alone but clears the line attribute of every row on both screens.
void setLeftRightMarginMode(Terminal& t, int32_t value) {
  t.modes.leftRightMarginMode = static_cast<uint8_t>(value);
  if (value == 0) {
    t.activeCursor->leftMargin = 0;
    t.activeCursor->rightMargin = t.columns - 1;
    return;
  }
  if (!t.grid) return;
  for (int buffer = 0; buffer < 2; ++buffer) {
    for (int32_t r = 0; r < t.grid->rows; ++r) {
      if (RowMeta* meta = t.grid->rowMeta(buffer, r)) meta->lineAttribute = 0;
    }
  }
  Grid::requestFullRefresh(t.grid.get());
}

// The screen being left keeps its saved cursor; the active one takes over the
// cursor's place, since a program switching screens expects the cursor where
// it left it.
void switchBuffers(Terminal& t, int32_t screen) {
  // A program subscribed on one screen; the other may run another program.
  if (t.activeBuffer != screen) t.blockLayouts.subscriber = 0;
  // activeBuffer and activeCursor must change together, since other code reaches the cursor
  // through the pointer and the per-screen state through the index.
  if (screen == 1) {
    t.activeBuffer = 1;
    t.activeCursor = &t.cursors[1];
  } else {
    // The alternate screen's blocks go with the full-screen program that
    // placed them, whatever their kind. Kept, they would lie out of sight
    // where delete and erase, which act on the screen in view, cannot
    // reach them, and hold the pane against every handover until a reset.
    for (size_t i = t.placedBlocks[1].size(); i-- > 0;) PlacedBlockTable::remove(t, 1, i);
    // Tested before activeBuffer changes, so pending layouts are dropped only when the alternate
    // screen is really being left.
    if (t.activeBuffer == 1) t.blockLayouts.pending.clear();
    t.activeBuffer = 0;
    t.activeCursor = &t.cursors[0];
  }
  // The grid holds its own copy of the active screen. Scroll damage gathered for the old screen
  // does not describe the new one, so it is discarded and every row is marked for drawing.
  if (t.grid && t.grid->activeBuffer != screen) {
    t.grid->activeBuffer = screen;
    t.pendingScrollDamage = 0;
    t.grid->scrollValid = 0;
    t.grid->markRowsDirty(0, t.grid->rows - 1);
    Grid::requestFullRefresh(t.grid.get());
  }
  t.sequence.lastSequence = LastSequence{};
  // Keyboard flags are kept per screen, so they are announced after activeBuffer has changed.
  t.tellKeyboardFlags();
}

// Clears the parsing state left by an earlier visit but keeps tektronixPosition, so addressing
// starts from the last position.
void enterTektronix(Terminal& t) {
  t.tektronixMode = 1;
  t.tektronixGraphMode = 0;
  t.tektronixEscapeState = 0;
  t.tektronixSkipAfterReport = 0;
  t.tektronixCount = 0;
  t.tektronixPreviousCount = 0;
  t.tektronixOverflow = 0;
  t.tektronixOverflowSeen = 0;
  t.tektronixSeen = 0;
  t.tektronixAddressX = t.tektronixPosition[0];
  t.tektronixAddressY = t.tektronixPosition[1];
}

}  // namespace

// Carries over the column, row and pending wrap, not the margins or the saved cursor. They are
// copied first because switchBuffers points activeCursor at the other screen.
void Terminal::switchScreen(int32_t screen) {
  if (screen == activeBuffer) return;
  const int32_t column = activeCursor->column;
  const int32_t row = activeCursor->row;
  const uint8_t wrap = activeCursor->wrapPending;
  switchBuffers(*this, screen);
  activeCursor->column = column;
  activeCursor->row = row;
  activeCursor->wrapPending = wrap;
}

// The tables come first, then the mouse groups, then the switch for modes with side effects.
// Unknown numbers are ignored. DECSET, DECRST and XTRESTORE all end up here.
void Terminal::setMode(int32_t mode, int32_t value) {
  // Later code stores the value as a flag and compares it with activeBuffer, so it has to be
  // exactly 0 or 1.
  value = value != 0 ? 1 : 0;
  if (const PlainMode* m = findMode(std::begin(kPlainModes), std::end(kPlainModes), mode)) {
    modes.*(m->member) = static_cast<uint8_t>(value);
    return;
  }
  if (const PlainMode* m = findMode(std::begin(kInvertedModes), std::end(kInvertedModes), mode)) {
    modes.*(m->member) = static_cast<uint8_t>(!value);
    return;
  }
  if (const PlainMode* m = findMode(std::begin(kPasteModes), std::end(kPasteModes), mode)) {
    // A refused set is dropped silently, while a reset always goes through.
    if (value == 0 || policy.allowPasteControls) modes.*(m->member) = static_cast<uint8_t>(value);
    return;
  }
  if (trackingMember(mode) != nullptr) {
    setTrackingMode(*this, mode, value);
    return;
  }
  if (encodingMember(mode) != nullptr) {
    setEncodingMode(*this, mode, value);
    return;
  }
  switch (mode) {
    // Setting mode 2 leaves VT52 mode and resetting it enters. The parser state changes in the
    // same step, so the next byte is read by the right grammar.
    case 2:
      modes.vt52Mode = static_cast<uint8_t>(!value);
      modes.vt52Graphics = 0;
      sequence.parserState = value ? kStateGround : kStateVt52Ground;
      break;
    case 3: setColumnMode(*this, value); break;
    case 5:
      // Compared before the new value is stored, so that setting the mode twice does not repaint
      // twice.
      if (modes.reverseVideo != value) Grid::requestFullRefresh(grid.get());
      modes.reverseVideo = static_cast<uint8_t>(value);
      break;
    case 6:
      modes.originMode = static_cast<uint8_t>(value);
      activeCursor->column = 0;
      // Home is the top margin in origin mode and row 0 otherwise. Clearing the pending wrap keeps
      // the next character from wrapping away from it.
      activeCursor->row = value ? activeCursor->topMargin : 0;
      activeCursor->wrapPending = 0;
      // With left and right margins the home of origin mode is the left one.
      clampCursor();
      break;
    case 25:
      // Counts changes from visible to hidden; hiding a hidden cursor again adds nothing.
      if (value == 0 && modes.cursorVisible) ++modes.cursorHideCount;
      modes.cursorVisible = static_cast<uint8_t>(value);
      break;
    case 30:
      if (isOscAllowed(capabilityKind(TerminalCapability::ManipulateWindow), 0, nullptr)) {
        scrollbarShown = static_cast<uint8_t>(value);
      }
      break;
    case 36:
    case 42: {
      // Modes 36 and 42 are opposite views of one flag: setting 36 stores 0 and setting 42 stores
      // 1. The status line has a flag of its own, chosen while it is active.
      const uint8_t stored = static_cast<uint8_t>(mode == 36 ? !value : value);
      (statusLineActive ? statusNationalCharsets : modes.nationalCharsets) = stored;
      break;
    }
    case 38:
      // Works in one direction only: a reset of mode 38 does nothing here.
      if (value) enterTektronix(*this);
      break;
    case 47:
      // The plain switch neither erases nor saves the cursor, unlike 1047 and 1049.
      if (modes.altScreenAllowed && value != activeBuffer) switchScreen(value);
      break;
    case 69: setLeftRightMarginMode(*this, value); break;
    case 97:
      modes.screenSaver = static_cast<uint8_t>(value);
      // Switched off, the saver unblanks a blanked screen at once.
      if (value == 0) (void)screenSaverTick(ownerValue().value_or(screenSaverStart));
      break;
    case 101:
      // Once concealed, the answerback cannot be revealed through this mode.
      if (value) answerbackConcealed = 1;
      break;
    case 1046:
      modes.altScreenAllowed = static_cast<uint8_t>(value);
      // Withdrawing permission also leaves the alternate screen, which could not be left through
      // 47, 1047 or 1049 afterwards.
      if (value == 0 && activeBuffer == 1) switchScreen(0);
      break;
    case 1047:
      if (!modes.altScreenAllowed) break;
      if (value) {
        if (activeBuffer == 0) switchScreen(1);
      } else if (activeBuffer == 1) {
        // Must run before the switch, while the alternate screen is still active, or it would
        // erase the primary one.
        eraseInDisplay(2);
        switchScreen(0);
      }
      break;
    case 1048:
      if (value) {
        saveCursor();
      } else {
        restoreCursor();
      }
      break;
    case 1049:
      // When the alternate screen is not allowed, the cursor is not saved or restored either.
      if (!modes.altScreenAllowed) break;
      if (value) {
        // Saved before the switch, so that the position belongs to the screen being left. The
        // erase afterwards runs even if the alternate screen was already showing.
        saveCursor();
        if (activeBuffer == 0) switchScreen(1);
        eraseInDisplay(2);
      } else {
        // Calls switchBuffers directly because the cursor need not be carried across:
        // restoreCursor places it from the primary screen's own save.
        if (activeBuffer == 1) switchBuffers(*this, 0);
        restoreCursor();
      }
      break;
    case 1050:
    case 1051:
    case 1052:
    case 1053:
    case 1060:
    case 1061: {
      // Maps 1050 to 1053 onto kinds 1 to 4, and 1060 and 1061 onto 5 and 6. One field holds the
      // kind, so setting one replaces another and resetting any of them returns to 0.
      const uint8_t kind = static_cast<uint8_t>(mode <= 1053 ? mode - 1049 : mode - 1055);
      modes.functionKeyMode = value ? kind : 0;
      break;
    }
    case 2026:
      // A repeated set does not restart the tick count, so it cannot prolong an open frame. Frames
      // are counted when they close, and a reset without an open one does nothing.
      if (value && !modes.synchronizedOutput) {
        modes.synchronizedOutput = 1;
        modes.syncFrameTicks = 0;
      } else if (!value && modes.synchronizedOutput) {
        ++modes.syncFrameCount;
        modes.synchronizedOutput = 0;
        modes.syncFrameTicks = 0;
      }
      break;
    case 2027: modes.graphemeClusterMode = static_cast<uint8_t>(value); break;
    case 2048:
      modes.inBandResize = static_cast<uint8_t>(value);
      // Setting the mode sends a report at once, so the program learns the present size without
      // waiting for a change.
      if (value) reportResize();
      break;
    // A reset is stored as 2, which keeps it distinct from 0; modeValue reports only 1 as set.
    case 7400: mode7400 = value ? 1 : 2; break;
    case 7401:
      // The override is recorded on every request, but the host is told only when the state
      // differs.
      secretPromptOverride = static_cast<uint8_t>(value);
      if (secretPromptState != value) {
        secretPromptState = static_cast<uint8_t>(value);
        if (hooks.host != nullptr) hooks.host->secretPromptChanged(value);
      }
      break;
    case 7402:
      modes.useOwnerTextAreaPixels = static_cast<uint8_t>(value);
      if (hostAllows(*this)) hooks.host->ownerTextAreaModeChanged(value);
      break;
    case 7700:
      modes.mode7700 = static_cast<uint8_t>(value);
      // Keeps the ambiguous width in force at the moment of setting, taken anew each time the mode
      // is set.
      if (value) modes.ambiguousWidthAtMode = modes.ambiguousWidth;
      break;
    case 77096: modes.mode77096 = static_cast<uint8_t>(value); break;
    default: break;  // 10, 13, 14, 73 and unknown numbers cannot be set
  }
}

// Answers in DECRQM terms: 0 unknown, 1 set, 2 reset, 3 permanently set, 4 permanently reset. The
// lookup follows the order of setMode, so both find the same member for a number.
int32_t Terminal::modeValue(int32_t mode) const {
  auto flag = [](uint8_t v) { return v ? 1 : 2; };
  if (const PlainMode* m = findMode(std::begin(kPlainModes), std::end(kPlainModes), mode))
    return flag(modes.*(m->member));
  if (const PlainMode* m = findMode(std::begin(kInvertedModes), std::end(kInvertedModes), mode)) {
    // The member is negated to undo the inversion made on storing: a stored 1 answers 2.
    return flag(!(modes.*(m->member)));
  }
  if (const PlainMode* m = findMode(std::begin(kPasteModes), std::end(kPasteModes), mode))
    return flag(modes.*(m->member));
  if (ModeMember m = trackingMember(mode)) return flag(modes.*m);
  if (ModeMember m = encodingMember(mode)) return flag(modes.*m);
  switch (mode) {
    case 2: return flag(!modes.vt52Mode);
    case 3: return flag(modes.columnMode132);
    case 5: return flag(modes.reverseVideo);
    case 6: return flag(modes.originMode);
    case 10:
    case 14:
    case 73: return 4;
    case 13: return flag(cursorBlinkDefault);
    case 25: return flag(modes.cursorVisible);
    case 30: return flag(scrollbarShown);
    case 36: return flag(!(statusLineActive ? statusNationalCharsets : modes.nationalCharsets));
    case 38: return flag(tektronixMode);
    case 42: return flag(statusLineActive ? statusNationalCharsets : modes.nationalCharsets);
    case 47:
    case 1047:
    // These three differ in what they do on a switch but share one state, so they give the same
    // answer.
    case 1049: return flag(activeBuffer == 1);
    case 69: return flag(modes.leftRightMarginMode);
    case 97: return flag(modes.screenSaver);
    case 101: return flag(answerbackConcealed);
    case 1020: return flag(sequence.legacyDecoder.kind() == 0);
    case 1021: return flag(modes.ambiguousWidth == 2);
    case 1022:
    case 1023: return 1;
    case 1046: return flag(modes.altScreenAllowed);
    // Tells whether the screen in use has a saved cursor, so the answer can change with the
    // screen.
    case 1048: return flag(activeCursor->saved.valid);
    case 1050:
    case 1051:
    case 1052:
    // The same mapping as in setMode, so at most one of the six numbers reports as set.
    case 1053: return flag(modes.functionKeyMode == mode - 1049);
    case 1060:
    case 1061: return flag(modes.functionKeyMode == mode - 1055);
    case 2026: return flag(modes.synchronizedOutput);
    case 2027: return 3;
    case 2048: return flag(modes.inBandResize);
    case 7400: return flag(mode7400 == 1);
    case 7401: return flag(secretPromptState == 1);
    case 7402: return flag(modes.useOwnerTextAreaPixels);
    case 7700: return flag(modes.mode7700);
    case 77096: return flag(modes.mode77096);
    default: return 0;
  }
}

void Terminal::setAnsiModes() { applyAnsiModes(1); }
void Terminal::resetAnsiModes() { applyAnsiModes(0); }

void Terminal::applyAnsiModes(int32_t value) {
  // One sequence may carry several modes. The cap keeps the index within kMaxParams even if the
  // count runs higher.
  const int32_t count = std::min(sequence.csiParamCount, kMaxParams);
  for (int32_t i = 0; i < count; ++i) {
    switch (sequence.csiParams[i]) {
      case 2: modes.keyboardLocked = static_cast<uint8_t>(value); break;
      case 4: modes.insertMode = static_cast<uint8_t>(value); break;
      case 6: eraseAll = static_cast<uint8_t>(value); break;
      case 12: modes.sendReceive = static_cast<uint8_t>(value); break;
      case 20: modes.newlineMode = static_cast<uint8_t>(value); break;
      // Stored inverted: setting mode 21 clears replacingRendition and resetting it sets the flag.
      case 21: replacingRendition = static_cast<uint8_t>(!value); break;
      default: break;
    }
  }
}

// Modes apply from left to right, and the order can matter: 40 then 3 allows the column switch
// before asking for it, while 3 then 40 may find it still forbidden.
void Terminal::decset() {
  const int32_t count = std::min(sequence.csiParamCount, kMaxParams);
  for (int32_t i = 0; i < count; ++i) setMode(sequence.csiParams[i], 1);
}

void Terminal::decrst() {
  const int32_t count = std::min(sequence.csiParamCount, kMaxParams);
  for (int32_t i = 0; i < count; ++i) setMode(sequence.csiParams[i], 0);
}

// Looks for a slot already holding the mode, then a free one, and makes room only if both fail.
// Saving a mode twice therefore overwrites its value and uses no second slot.
void Terminal::saveModes() {
  constexpr int32_t kSlots = kSavedModeSlots;
  const int32_t count = std::min(sequence.csiParamCount, kMaxParams);
  for (int32_t i = 0; i < count; ++i) {
    const int32_t mode = sequence.csiParams[i];
    // 0 would match the mark of a free slot, and anything above 65535 would not fit the 16-bit
    // number.
    if (mode < 1 || mode > 65535) continue;
    const int32_t v = modeValue(mode);
    int32_t slot = -1;
    for (int32_t s = 0; s < kSlots && slot < 0; ++s) {
      if (savedModeNumbers[s] == mode) slot = s;
    }
    for (int32_t s = 0; s < kSlots && slot < 0; ++s) {
      if (savedModeNumbers[s] == 0) slot = s;
    }
    if (slot < 0) {
      // Both arrays shift together to keep numbers and values paired. Slot 0 is lost and slot 31
      // takes the new mode.
      std::copy(savedModeNumbers + 1, savedModeNumbers + kSlots, savedModeNumbers);
      std::copy(savedModeValues + 1, savedModeValues + kSlots, savedModeValues);
      slot = kSlots - 1;
    }
    savedModeNumbers[slot] = static_cast<uint16_t>(mode);
    // Only an answer of 1 is saved as set; every other answer becomes 0.
    savedModeValues[slot] = v == 1 ? 1 : 0;
  }
}

// The slot is not freed, so the same save can be restored repeatedly.
void Terminal::restoreModes() {
  constexpr int32_t kSlots = kSavedModeSlots;
  const int32_t count = std::min(sequence.csiParamCount, kMaxParams);
  for (int32_t i = 0; i < count; ++i) {
    const int32_t mode = sequence.csiParams[i];
    if (mode < 1 || mode > 65535) continue;
    int32_t slot = -1;
    for (int32_t s = 0; s < kSlots && slot < 0; ++s) {
      if (savedModeNumbers[s] == mode) slot = s;
    }
    if (slot >= 0) {
      // Going through setMode means the policy is asked again and side effects happen: restoring
      // 1049 as set saves the cursor and erases the screen.
      setMode(mode, savedModeValues[slot]);
    } else if (mode != 2) {
      // A mode that was never saved is reset. Mode 2 is left out because resetting it would put
      // the terminal into VT52 mode.
      setMode(mode, 0);
    }
  }
}

namespace controls {

// The handlers ignore their integer argument, since the methods they call read the parameters from
// t.sequence.
void sm(Terminal& t, int32_t) { t.setAnsiModes(); }
void rm(Terminal& t, int32_t) { t.resetAnsiModes(); }
void decset(Terminal& t, int32_t) { t.decset(); }
void decrst(Terminal& t, int32_t) { t.decrst(); }
void saveDecModes(Terminal& t, int32_t) { t.saveModes(); }
void restoreDecModes(Terminal& t, int32_t) { t.restoreModes(); }

}  // namespace controls
}  // namespace talvenrik
