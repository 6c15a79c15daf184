// The ANSI modes of SM/RM, the DEC private modes of DECSET/DECRST with
// XTSAVE/XTRESTORE, and the switch between the primary and alternate screen.

#include <algorithm>
#include <iterator>

#include "terminal/parser/control_functions.h"
#include "terminal/parser/parser.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

using ModeMember = uint8_t Terminal::*;

// Private modes that only store their flag (DECRQM 1 when set, 2 when not).
struct PlainMode {
  uint16_t number;
  // Pointer to member, so one table row can both write the flag in setMode and read it back in
  // modeValue; the two cannot drift apart.
  ModeMember member;
};

// A number listed here gets no side effect: setMode searches this table first and returns, so a
// case for the same number in its switch would never run. A mode that gains a side effect has to
// leave the table.
constexpr PlainMode kPlainModes[] = {
    {1, &Terminal::applicationCursorKeys},
    {4, &Terminal::smoothScroll},
    {7, &Terminal::autowrap},
    {8, &Terminal::autoRepeat},
    {12, &Terminal::cursorBlink},
    {18, &Terminal::printFormFeed},
    {19, &Terminal::printFullScreen},
    {34, &Terminal::rightToLeft},
    {35, &Terminal::fontShiftKeys},
    {40, &Terminal::allowColumnSwitch},
    {41, &Terminal::moreFix},
    {43, &Terminal::mode43},
    {44, &Terminal::marginBell},
    {45, &Terminal::reverseWrap},
    {46, &Terminal::logging},
    {60, &Terminal::horizontalCursorCoupling},
    {66, &Terminal::applicationKeypad},
    {67, &Terminal::backarrowSendsBackspace},
    {68, &Terminal::keyboardUsage},
    {80, &Terminal::sixelDisplayMode},
    {81, &Terminal::keyPositionMode},
    {96, &Terminal::rightToLeftCopy},
    {102, &Terminal::ignoreNul},
    {117, &Terminal::eraseToDefaultColours},
    {1004, &Terminal::focusEvents},
    {1007, &Terminal::alternateScroll},
    {1010, &Terminal::scrollOnOutput},
    {1011, &Terminal::scrollOnKey},
    {1014, &Terminal::fastScroll},
    {1034, &Terminal::eightBitInput},
    {1035, &Terminal::numLockModifiers},
    {1036, &Terminal::metaSendsEscape},
    {1037, &Terminal::deleteSendsDel},
    {1039, &Terminal::altSendsEscape},
    {1040, &Terminal::keepSelection},
    {1041, &Terminal::selectToClipboard},
    {1042, &Terminal::bellIsUrgent},
    {1043, &Terminal::popOnBell},
    {1044, &Terminal::keepClipboard},
    {1045, &Terminal::extendedReverseWrap},
    {1070, &Terminal::privateSixelColours},
    {2001, &Terminal::readlineMouse1},
    {2002, &Terminal::readlineMouse2},
    {2003, &Terminal::readlineMouse3},
    {2031, &Terminal::paletteNotifications},
    {7403, &Terminal::mode7403},
    {7723, &Terminal::mode7723},
    {8452, &Terminal::sixelCursorRight},
};

// Modes stored inverted: the member is 1 while the mode is reset.
constexpr PlainMode kInvertedModes[] = {
    {61, &Terminal::verticalCouplingOff},
    {64, &Terminal::pageCouplingOff},
    {95, &Terminal::clearOnColumnChange},
};

// Modes a program sets only with the owner's leave for paste controls.
constexpr PlainMode kPasteModes[] = {
    {2004, &Terminal::bracketedPaste},
    {2005, &Terminal::readlineQuoting},
    {2006, &Terminal::readlineNewline},
    {5522, &Terminal::clipboardPasteEvents},
};

// Bounds every index into savedModeNumbers and savedModeValues in saveModes and restoreModes, so
// neither array may be shorter than this.
constexpr int32_t kSavedModeSlots = 32;

// At most one of these is set by setTrackingMode at a time; the list lets a reset clear them
// together.
constexpr ModeMember kTrackingModes[] = {&Terminal::x10Mouse, &Terminal::mouseButtons, &Terminal::highlightMouse,
                                         &Terminal::mouseDrag, &Terminal::mouseAnyMotion};
constexpr ModeMember kEncodingModes[] = {&Terminal::utf8Mouse, &Terminal::sgrMouse, &Terminal::urxvtMouse,
                                         &Terminal::sgrPixelMouse};

// Linear search over the half-open range, null when nothing matches. The 16-bit number is widened
// for the comparison, so a negative parameter or one above 65535 matches no row instead of
// wrapping onto one.
const PlainMode* findMode(const PlainMode* begin, const PlainMode* end, int32_t mode) {
  for (const PlainMode* it = begin; it != end; ++it) {
    if (it->number == mode) return it;
  }
  return nullptr;
}

// A null result doubles as the test for "not a tracking mode" in setMode and modeValue, so a new
// tracking mode needs a case here as well as an entry in kTrackingModes.
ModeMember trackingMember(int32_t mode) {
  switch (mode) {
    case 9: return &Terminal::x10Mouse;
    case 1000: return &Terminal::mouseButtons;
    case 1001: return &Terminal::highlightMouse;
    case 1002: return &Terminal::mouseDrag;
    case 1003: return &Terminal::mouseAnyMotion;
    default: return nullptr;
  }
}

ModeMember encodingMember(int32_t mode) {
  switch (mode) {
    case 1005: return &Terminal::utf8Mouse;
    case 1006: return &Terminal::sgrMouse;
    case 1015: return &Terminal::urxvtMouse;
    case 1016: return &Terminal::sgrPixelMouse;
    default: return nullptr;
  }
}

// The highlight flag goes together with its function and state, so a later 1001 does not resume a
// half-finished highlight.
void clearHighlight(Terminal& t) {
  t.highlightMouse = 0;
  t.highlightFunction = 0;
  t.highlightState = 0;
}

// Tracking modes exclude one another, and a reset of one turns all of them off: after 1003 is set,
// resetting 1000 clears 1003 too. The reset comes before the allowMouseOps test, so a program can
// stop mouse reports even when it may not start them.
void setTrackingMode(Terminal& t, int32_t mode, int32_t value) {
  if (value == 0) {
    for (ModeMember m : kTrackingModes) t.*m = 0;
    clearHighlight(t);
    return;
  }
  if (!t.allowMouseOps) return;
  // Unlike the other modes, 1001 leaves highlightFunction and highlightState as they are, so
  // setting it again does not disturb a highlight in progress.
  if (mode == 1001) {
    t.x10Mouse = t.mouseButtons = t.mouseDrag = t.mouseAnyMotion = 0;
    t.highlightMouse = 1;
    return;
  }
  t.x10Mouse = t.mouseButtons = t.mouseDrag = t.mouseAnyMotion = 0;
  if (t.highlightMouse) clearHighlight(t);
  // trackingMember must not return null here; setMode guarantees that by testing the number before
  // it calls.
  t.*trackingMember(mode) = 1;
}

// Setting one encoding replaces the others, but a reset clears just its own flag. After 1006 and
// then 1015, only urxvtMouse is 1, and resetting 1006 leaves it on.
void setEncodingMode(Terminal& t, int32_t mode, int32_t value) {
  ModeMember member = encodingMember(mode);
  if (value == 0) {
    t.*member = 0;
    return;
  }
  if (!t.allowMouseOps) return;
  for (ModeMember m : kEncodingModes) t.*m = 0;
  t.*member = 1;
}

// The null test comes first, so callers may use the host pointer directly after a true result, and
// the policy is not asked when there is no host to act.
bool hostAllows(Terminal& t) {
  return t.host != nullptr && t.isOscAllowed(capabilityKind(TerminalCapability::ManipulateWindow), 0, nullptr);
}

void setColumnMode(Terminal& t, int32_t value) {
  if (!t.allowColumnSwitch) return;
  const int32_t width = value ? 132 : 80;
  // The resize comes before the margins are set and the cursor is fetched, because both must match
  // the new size: the right margin below is read from t.columns, not from the requested width.
  if (width != t.columns) t.resize(t.rows, width, true);
  t.columnMode132 = static_cast<uint8_t>(value);
  CursorState& c = *t.activeCursor;
  c.topMargin = 0;
  c.bottomMargin = t.rows - 1;
  c.leftMargin = 0;
  c.rightMargin = t.columns - 1;
  t.leftRightMarginMode = 0;
  // Mode 95 is stored inverted, so clearOnColumnChange is 1 while it is reset. Setting it keeps
  // the screen only above conformance level 64; at 64 or below the screen is erased regardless.
  if (t.clearOnColumnChange || t.conformanceLevel <= 64) t.eraseInDisplay(2);
  c.column = 0;
  c.row = 0;
  c.wrapPending = 0;
  if (hostAllows(t)) t.host->columnModeChanged(value);
}

// Switching off widens the margins to the full line. Switching on keeps the stored margins and
// clears the line attributes in both buffers, not just the visible one, so that no row with such
// an attribute turns up under margins after a screen switch.
void setLeftRightMarginMode(Terminal& t, int32_t value) {
  t.leftRightMarginMode = static_cast<uint8_t>(value);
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
  if (screen == 1) {
    t.activeBuffer = 1;
    t.activeCursor = &t.cursors[1];
  } else {
    // Going back to the primary screen discards the alternate screen's blocks, and shrink_to_fit
    // asks for their memory back as well, which clear alone would not do.
    t.placedBlocks[1].clear();
    t.placedBlocks[1].shrink_to_fit();
    t.activeBuffer = 0;
    t.activeCursor = &t.cursors[0];
  }
  // The grid holds its own buffer index. When it changes, pending scroll damage and the scroll
  // state belong to the screen being left, so they are dropped and every row is repainted.
  if (t.grid && t.grid->activeBuffer != screen) {
    t.grid->activeBuffer = screen;
    t.pendingScrollDamage = 0;
    t.grid->scrollValid = 0;
    t.grid->markRowsDirty(0, t.grid->rows - 1);
    Grid::requestFullRefresh(t.grid.get());
  }
  t.lastSequence = LastSequence{};
  // Keyboard flags are kept per buffer, so this has to come after activeBuffer changes, or the
  // flags told would be those of the screen being left.
  t.tellKeyboardFlags();
}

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
  // The address starts from the stored position, while the parsing state above starts afresh on
  // each entry.
  t.tektronixAddressX = t.tektronixPosition[0];
  t.tektronixAddressY = t.tektronixPosition[1];
}

}  // namespace

// The position is read first because switchBuffers points activeCursor at the other screen's
// cursor. Column, row and pending wrap are carried over; margins and the saved cursor stay with
// their screen.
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

void Terminal::setMode(int32_t mode, int32_t value) {
  // Reduced to 0 or 1 because later code compares it with stored flags, inverts it, and uses it as
  // a buffer index.
  value = value != 0 ? 1 : 0;
  if (const PlainMode* m = findMode(std::begin(kPlainModes), std::end(kPlainModes), mode)) {
    this->*(m->member) = static_cast<uint8_t>(value);
    return;
  }
  if (const PlainMode* m = findMode(std::begin(kInvertedModes), std::end(kInvertedModes), mode)) {
    this->*(m->member) = static_cast<uint8_t>(!value);
    return;
  }
  if (const PlainMode* m = findMode(std::begin(kPasteModes), std::end(kPasteModes), mode)) {
    // Permission is needed only to switch on; a reset goes through even after the owner withdraws
    // the leave.
    if (value == 0 || allowPasteControls) this->*(m->member) = static_cast<uint8_t>(value);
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
    case 2:
      // Reset is what enters VT52 mode, so the parser's ground state has to change with the flag
      // for the next bytes to be read by the right rules.
      vt52Mode = static_cast<uint8_t>(!value);
      vt52Graphics = 0;
      parserState = value ? kStateGround : kStateVt52Ground;
      break;
    case 3: setColumnMode(*this, value); break;
    case 5:
      // Compared before the flag is stored, so repeating the current setting costs no repaint.
      if (reverseVideo != value) Grid::requestFullRefresh(grid.get());
      reverseVideo = static_cast<uint8_t>(value);
      break;
    case 6:
      originMode = static_cast<uint8_t>(value);
      activeCursor->column = 0;
      // With topMargin 4, setting moves the cursor to row 4 and resetting moves it to row 0.
      activeCursor->row = value ? activeCursor->topMargin : 0;
      activeCursor->wrapPending = 0;
      break;
    case 25:
      // Counts changes from visible to hidden; hiding an already hidden cursor adds nothing.
      if (value == 0 && cursorVisible) ++cursorHideCount;
      cursorVisible = static_cast<uint8_t>(value);
      break;
    case 30:
      if (isOscAllowed(capabilityKind(TerminalCapability::ManipulateWindow), 0, nullptr)) {
        scrollbarShown = static_cast<uint8_t>(value);
      }
      break;
    case 36:
    case 42: {
      // Modes 36 and 42 are one flag seen from opposite sides: setting 36 stores 0, just as
      // resetting 42 does. The status line has its own copy.
      const uint8_t stored = static_cast<uint8_t>(mode == 36 ? !value : value);
      (statusLineActive ? statusNationalCharsets : nationalCharsets) = stored;
      break;
    }
    case 38:
      // A reset of 38 is ignored here.
      if (value) enterTektronix(*this);
      break;
    case 47:
      if (altScreenAllowed && value != activeBuffer) switchScreen(value);
      break;
    case 69: setLeftRightMarginMode(*this, value); break;
    case 97:
      screenSaver = static_cast<uint8_t>(value);
      break;
    case 101:
      if (value) answerbackConcealed = 1;
      break;
    case 1046:
      altScreenAllowed = static_cast<uint8_t>(value);
      // Withdrawing the alternate screen while it is shown must also leave it, since 47, 1047 and
      // 1049 do nothing once altScreenAllowed is 0.
      if (value == 0 && activeBuffer == 1) switchScreen(0);
      break;
    case 1047:
      if (!altScreenAllowed) break;
      if (value) {
        if (activeBuffer == 0) switchScreen(1);
      } else if (activeBuffer == 1) {
        // Erased while the alternate screen is still active; after the switch the same call would
        // wipe the primary one. Mode 47 leaves without erasing.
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
      if (!altScreenAllowed) break;
      if (value) {
        // The save comes before the switch so that it belongs to the screen being left, and the
        // erase after it so that it hits the alternate screen.
        saveCursor();
        if (activeBuffer == 0) switchScreen(1);
        eraseInDisplay(2);
      } else {
        // switchBuffers rather than switchScreen: the cursor position is about to come from
        // restoreCursor, so carrying it over would be pointless.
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
      // Maps 1050 to 1053 onto 1 to 4, and 1060 and 1061 onto 5 and 6. Resetting any of them
      // stores 0, whichever one was active.
      const uint8_t kind = static_cast<uint8_t>(mode <= 1053 ? mode - 1049 : mode - 1055);
      functionKeyMode = value ? kind : 0;
      break;
    }
    case 2026:
      // A second set while already synchronized does not restart the tick count, so a program
      // cannot prolong a frame by repeating it.
      if (value && !synchronizedOutput) {
        synchronizedOutput = 1;
        syncFrameTicks = 0;
      } else if (!value && synchronizedOutput) {
        ++syncFrameCount;
        synchronizedOutput = 0;
        syncFrameTicks = 0;
      }
      break;
    case 2027: graphemeClusterMode = static_cast<uint8_t>(value); break;
    case 2048:
      inBandResize = static_cast<uint8_t>(value);
      // Reports the size at once on every set, even if the mode was already on.
      if (value) reportResize();
      break;
    // Reset stores 2 rather than 0, and modeValue tests for 1.
    case 7400: mode7400 = value ? 1 : 2; break;
    case 7401:
      secretPromptOverride = static_cast<uint8_t>(value);
      // The host hears only of a change in state, though the override is stored each time.
      if (secretPromptState != value) {
        secretPromptState = static_cast<uint8_t>(value);
        if (host != nullptr) host->secretPromptChanged(value);
      }
      break;
    case 7402:
      useOwnerTextAreaPixels = static_cast<uint8_t>(value);
      if (hostAllows(*this)) host->ownerTextAreaModeChanged(value);
      break;
    case 7700:
      mode7700 = static_cast<uint8_t>(value);
      // Records the width in force when the mode is set; a reset leaves the recorded value alone.
      if (value) ambiguousWidthAtMode = ambiguousWidth;
      break;
    case 77096: mode77096 = static_cast<uint8_t>(value); break;
    default: break;  // 10, 13, 14, 73 and unknown numbers cannot be set
  }
}

// Answers in DECRQM terms: 0 unknown, 1 set, 2 reset, 3 permanently set, 4 permanently reset.
// saveModes depends on 1 meaning set.
int32_t Terminal::modeValue(int32_t mode) const {
  auto flag = [](uint8_t v) { return v ? 1 : 2; };
  if (const PlainMode* m = findMode(std::begin(kPlainModes), std::end(kPlainModes), mode)) return flag(this->*(m->member));
  if (const PlainMode* m = findMode(std::begin(kInvertedModes), std::end(kInvertedModes), mode)) {
    return flag(!(this->*(m->member)));
  }
  if (const PlainMode* m = findMode(std::begin(kPasteModes), std::end(kPasteModes), mode)) return flag(this->*(m->member));
  if (ModeMember m = trackingMember(mode)) return flag(this->*m);
  if (ModeMember m = encodingMember(mode)) return flag(this->*m);
  switch (mode) {
    case 2: return flag(!vt52Mode);
    case 3: return flag(columnMode132);
    case 5: return flag(reverseVideo);
    case 6: return flag(originMode);
    case 10:
    case 14:
    case 73: return 4;
    case 13: return flag(cursorBlinkDefault);
    case 25: return flag(cursorVisible);
    case 30: return flag(scrollbarShown);
    case 36: return flag(!(statusLineActive ? statusNationalCharsets : nationalCharsets));
    case 38: return flag(tektronixMode);
    case 42: return flag(statusLineActive ? statusNationalCharsets : nationalCharsets);
    case 47:
    case 1047:
    // All three report which buffer is shown, not which mode switched to it: after 1049 is set, 47
    // also reads as set.
    case 1049: return flag(activeBuffer == 1);
    case 69: return flag(leftRightMarginMode);
    case 97: return flag(screenSaver);
    case 101: return flag(answerbackConcealed);
    // Derived from the decoder, as 1021 is from the width; setMode has no case for either, so they
    // can be read but not set.
    case 1020: return flag(legacyDecoder.kind() == 0);
    case 1021: return flag(ambiguousWidth == 2);
    case 1022:
    case 1023: return 1;
    case 1046: return flag(altScreenAllowed);
    case 1048: return flag(activeCursor->saved.valid);
    case 1050:
    case 1051:
    case 1052:
    case 1053: return flag(functionKeyMode == mode - 1049);
    case 1060:
    case 1061: return flag(functionKeyMode == mode - 1055);
    case 2026: return flag(synchronizedOutput);
    case 2027: return 3;
    case 2048: return flag(inBandResize);
    case 7400: return flag(mode7400 == 1);
    case 7401: return flag(secretPromptState == 1);
    case 7402: return flag(useOwnerTextAreaPixels);
    case 7700: return flag(mode7700);
    case 77096: return flag(mode77096);
    default: return 0;
  }
}

void Terminal::setAnsiModes() { applyAnsiModes(1); }
void Terminal::resetAnsiModes() { applyAnsiModes(0); }

void Terminal::applyAnsiModes(int32_t value) {
  // Keeps the reads within kMaxParams even if the count is larger.
  const int32_t count = std::min(csiParamCount, kMaxParams);
  for (int32_t i = 0; i < count; ++i) {
    switch (csiParams[i]) {
      case 2: keyboardLocked = static_cast<uint8_t>(value); break;
      case 4: insertMode = static_cast<uint8_t>(value); break;
      case 6: eraseAll = static_cast<uint8_t>(value); break;
      case 12: sendReceive = static_cast<uint8_t>(value); break;
      case 20: newlineMode = static_cast<uint8_t>(value); break;
      case 21: replacingRendition = static_cast<uint8_t>(!value); break;
      default: break;
    }
  }
}

void Terminal::decset() {
  const int32_t count = std::min(csiParamCount, kMaxParams);
  // Parameters apply from left to right, each taking full effect before the next. With column
  // switching off, "40;3" enables it and then changes to 132 columns, while "3;40" ignores the 3.
  for (int32_t i = 0; i < count; ++i) setMode(csiParams[i], 1);
}

void Terminal::decrst() {
  const int32_t count = std::min(csiParamCount, kMaxParams);
  for (int32_t i = 0; i < count; ++i) setMode(csiParams[i], 0);
}

void Terminal::saveModes() {
  constexpr int32_t kSlots = kSavedModeSlots;
  const int32_t count = std::min(csiParamCount, kMaxParams);
  for (int32_t i = 0; i < count; ++i) {
    const int32_t mode = csiParams[i];
    // 0 marks a free slot and the numbers are stored in 16 bits, so anything outside 1 to 65535
    // must not get in.
    if (mode < 1 || mode > 65535) continue;
    const int32_t v = modeValue(mode);
    int32_t slot = -1;
    // An existing entry is looked for before a free one, so saving a mode twice overwrites its
    // value instead of taking a second slot.
    for (int32_t s = 0; s < kSlots && slot < 0; ++s) {
      if (savedModeNumbers[s] == mode) slot = s;
    }
    for (int32_t s = 0; s < kSlots && slot < 0; ++s) {
      if (savedModeNumbers[s] == 0) slot = s;
    }
    if (slot < 0) {
      // With all 32 slots taken, entries 1 to 31 move down to 0 to 30, which drops the first one,
      // and the new mode takes slot 31.
      std::copy(savedModeNumbers + 1, savedModeNumbers + kSlots, savedModeNumbers);
      std::copy(savedModeValues + 1, savedModeValues + kSlots, savedModeValues);
      slot = kSlots - 1;
    }
    savedModeNumbers[slot] = static_cast<uint16_t>(mode);
    savedModeValues[slot] = v == 1 ? 1 : 0;
  }
}

// Values go back through setMode, so permissions and side effects apply as for a direct request:
// restoring a set 1049 saves the cursor and erases again. Slots are not freed, so one save serves
// several restores.
void Terminal::restoreModes() {
  constexpr int32_t kSlots = kSavedModeSlots;
  const int32_t count = std::min(csiParamCount, kMaxParams);
  for (int32_t i = 0; i < count; ++i) {
    const int32_t mode = csiParams[i];
    if (mode < 1 || mode > 65535) continue;
    int32_t slot = -1;
    for (int32_t s = 0; s < kSlots && slot < 0; ++s) {
      if (savedModeNumbers[s] == mode) slot = s;
    }
    if (slot >= 0) {
      setMode(mode, savedModeValues[slot]);
    } else if (mode != 2) {
      // A mode that was never saved is reset, except 2, whose reset would throw the terminal into
      // VT52 mode.
      setMode(mode, 0);
    }
  }
}

namespace controls {

// These handlers ignore their integer argument; the methods they call read the parameters from
// csiParams.
void sm(Terminal& t, int32_t) { t.setAnsiModes(); }
void rm(Terminal& t, int32_t) { t.resetAnsiModes(); }
void decset(Terminal& t, int32_t) { t.decset(); }
void decrst(Terminal& t, int32_t) { t.decrst(); }
void saveDecModes(Terminal& t, int32_t) { t.saveModes(); }
void restoreDecModes(Terminal& t, int32_t) { t.restoreModes(); }

}  // namespace controls
}  // namespace talvenrik
