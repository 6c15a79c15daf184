// How a program wants keys and pointer events reported and how the cursor
// looks: the progressive keyboard flags, XTMODKEYS and XTFMTKEYS, DECSMKR,
// the DEC locator, DECSCUSR and DECRQKT. The input encoders read this state.

#include <algorithm>
#include <cstdio>

#include "terminal/parser/parser.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

// Each screen has its own stack of this many saved flag sets. Nothing is refused when it is full:
// a ninth push drops the oldest entry.
constexpr int32_t kFlagStackDepth = 8;
// ptyInputModes casts this value to int8_t, which turns 255 into -1.
constexpr uint8_t kDisabled = 255;

// A parameter that was not sent reads as 0, the same as a typed 0. Callers that must tell the two
// apart look at csiParamCount or paramHadDigits instead.
int32_t param(const Terminal& t, int32_t i) { return i < t.sequence.csiParamCount ? t.sequence.csiParams[i] : 0; }

// The largest value each XTMODKEYS resource takes; -1 for none it accepts.
constexpr int32_t kModifyKeysMaximum[8] = {15, 3, 3, 3, 3, -1, 4, 4};

int32_t screenIndex(const Terminal& t) { return t.activeBuffer != 0 ? 1 : 0; }

}  // namespace

// The flags in force live outside the stack: a push saves them and then replaces them with the
// requested ones. The remainder by 32 keeps the low five bits, so a request of 33 sets flag 1.
void Terminal::pushKeyboardFlags() {
  const int32_t s = screenIndex(*this);
  const auto flags = static_cast<uint16_t>(param(*this, 0) % 32);
  // On a full stack the entries move down one place, losing the oldest, and the depth drops to 7
  // so that the increment below brings it back to 8 without writing past the end.
  if (keyboardFlagsDepth[s] >= kFlagStackDepth) {
    std::copy(keyboardFlagsStack[s] + 1, keyboardFlagsStack[s] + kFlagStackDepth, keyboardFlagsStack[s]);
    keyboardFlagsDepth[s] = kFlagStackDepth - 1;
  }
  keyboardFlagsStack[s][keyboardFlagsDepth[s]++] = keyboardFlags[s];
  keyboardFlags[s] = flags;
}

// A missing or zero count pops one entry. The loop also stops at an empty stack, so a huge count
// costs at most eight steps.
void Terminal::popKeyboardFlags() {
  const int32_t s = screenIndex(*this);
  const int32_t count = param(*this, 0) >= 1 ? param(*this, 0) : 1;
  for (int32_t i = 0; i < count && keyboardFlagsDepth[s] > 0; ++i) {
    keyboardFlags[s] = keyboardFlagsStack[s][--keyboardFlagsDepth[s]];
    // The stack emptied: no entry is in force any more.
    if (keyboardFlagsDepth[s] == 0) keyboardFlags[s] = 0;
  }
}

// Changes the flags in force without touching the stack. With flags 5 in force, a request of 3
// gives 7 in mode 2 (add), 4 in mode 3 (remove) and 3 otherwise (replace).
void Terminal::setKeyboardFlags() {
  const int32_t s = screenIndex(*this);
  if (sequence.csiParamCount == 0) {
    keyboardFlags[s] = 0;
    return;
  }
  const auto flags = static_cast<uint16_t>(param(*this, 0) % 32);
  switch (sequence.csiParamCount >= 2 ? param(*this, 1) : 1) {
    case 2: keyboardFlags[s] = static_cast<uint16_t>(keyboardFlags[s] | flags); break;
    case 3: keyboardFlags[s] = static_cast<uint16_t>(keyboardFlags[s] & ~flags); break;
    default: keyboardFlags[s] = flags; break;
  }
}

// Three forms: no parameters restores the defaults of the whole table, a resource alone restores
// that one, and a resource with a value sets it.
void Terminal::setModifyKeys() {
  if (sequence.csiParamCount == 0) {
    std::copy(std::begin(kModifyKeysDefaults), std::end(kModifyKeysDefaults), modifyKeys);
    return;
  }
  // Resource 0 exists, so an omitted number must not be taken for it.
  if (!paramHadDigits(0)) return;
  const int32_t resource = sequence.csiParams[0];
  // The range test has to come before the table lookup. Resource 5 has a maximum of -1 and is
  // turned away here, even for a return to its default.
  if (resource < 0 || resource > 7 || kModifyKeysMaximum[resource] < 0) return;
  if (!paramHadDigits(1)) {
    modifyKeys[resource] = kModifyKeysDefaults[resource];
    return;
  }
  const int32_t value = sequence.csiParams[1];
  // A value out of range leaves the old setting and is not clamped: 4 for resource 1, whose
  // maximum is 3, changes nothing.
  if (value >= 0 && value <= kModifyKeysMaximum[resource]) modifyKeys[resource] = static_cast<uint8_t>(value);
}

// With no resource named, the request applies to resource 2. A later setModifyKeys brings a
// disabled resource back.
void Terminal::disableModifyKeys() {
  if (!paramHadDigits(0)) {
    modifyKeys[2] = kDisabled;
    return;
  }
  const int32_t resource = sequence.csiParams[0];
  if (resource >= 0 && resource <= 7 && resource != 5) modifyKeys[resource] = kDisabled;
}

void Terminal::setFormatKeys() {
  if (sequence.csiParamCount == 0) {
    std::fill(std::begin(formatKeys), std::end(formatKeys), uint8_t{0});
    return;
  }
  if (!paramHadDigits(0)) return;
  const int32_t resource = sequence.csiParams[0];
  // The other entries of formatKeys can only be zeroed, by the form without parameters above.
  if (resource != 4 && resource != 6 && resource != 7) return;
  if (!paramHadDigits(1)) {
    formatKeys[resource] = 0;
    return;
  }
  if (sequence.csiParams[1] == 0 || sequence.csiParams[1] == 1)
    formatKeys[resource] = static_cast<uint8_t>(sequence.csiParams[1]);
}

// Parameters are read as pairs of key and function. Each pair moves the key's bit between two
// masks: [0] for keys reported and [1] for modifiers omitted.
void Terminal::selectModifierKeyReporting() {
  if (conformanceLevel < 64 || !modes.keyPositionMode) return;
  const int32_t count = std::min(sequence.csiParamCount, kMaxParams);
  for (int32_t i = 0; i < count; i += 2) {
    const int32_t key = sequence.csiParams[i];
    const bool lone = i + 1 >= count;
    // A final 0 without a function restores the starting masks, while any other lone key is
    // treated as function 0.
    if (lone && key == 0) {
      modifierKeyReports[0] = 0x30;
      modifierKeyReports[1] = 0;
      continue;
    }
    const int32_t function = lone ? 0 : sequence.csiParams[i + 1];
    if (key < 0 || key > 8 || function < 0 || function > 3) continue;
    // Key 0 stands for all eight bits and key n for bit n-1, so key 5 gives 0x10.
    const auto bits = static_cast<uint8_t>(key == 0 ? 0xFF : 1u << (key - 1));
    // Clearing both masks first keeps a bit from being in both. Function 1 needs nothing more and
    // leaves the key in neither.
    modifierKeyReports[0] = static_cast<uint8_t>(modifierKeyReports[0] & ~bits);
    modifierKeyReports[1] = static_cast<uint8_t>(modifierKeyReports[1] & ~bits);
    switch (function) {
      // Function 0 is the default, which reports just the keys within 0x30, numbers 5 and 6.
      case 0: modifierKeyReports[0] = static_cast<uint8_t>(modifierKeyReports[0] | (bits & 0x30)); break;
      case 2: modifierKeyReports[0] = static_cast<uint8_t>(modifierKeyReports[0] | bits); break;
      case 3: modifierKeyReports[1] = static_cast<uint8_t>(modifierKeyReports[1] | bits); break;
      default: break;
    }
  }
}

// Values other than 1 and 2 switch the locator off. Each call also drops the filter rectangle, so
// a program has to set it again afterwards.
void Terminal::enableLocatorReports() {
  const int32_t mode = param(*this, 0);
  locatorEnabled = mode == 1 || mode == 2 ? 1 : 0;
  locatorOneShot = mode == 2 ? 1 : 0;
  locatorCells = param(*this, 1) == 1 ? 0 : 1;
  locatorFilterActive = 0;
}

void Terminal::selectLocatorEvents() {
  // A sequence without parameters still makes one pass, where param yields 0 and everything is
  // cleared.
  const int32_t count = std::max(1, std::min(sequence.csiParamCount, kMaxParams));
  for (int32_t i = 0; i < count; ++i) {
    switch (param(*this, i)) {
      case 0:
        locatorFilterActive = 0;
        locatorButtonDown = 0;
        locatorButtonUp = 0;
        break;
      case 1: locatorButtonDown = 1; break;
      case 2: locatorButtonDown = 0; break;
      case 3: locatorButtonUp = 1; break;
      case 4: locatorButtonUp = 0; break;
      default: break;
    }
  }
}

void Terminal::enableFilterRectangle() {
  if (!locatorEnabled) return;
  // An omitted or zero edge takes the pointer's position. If that is unknown too, the edge opens
  // to the limit, 1 or 65535. The clamp comes before the cast so that large numbers do not wrap.
  auto edge = [&](int32_t i, uint16_t position, uint16_t unknown) -> uint16_t {
    const int32_t v = param(*this, i);
    if (v > 0) return static_cast<uint16_t>(std::min(v, 65535));
    return position != 0 ? position : unknown;
  };
  locatorFilter[0] = edge(0, locatorRow, 1);
  locatorFilter[1] = edge(1, locatorColumn, 1);
  locatorFilter[2] = edge(2, locatorRow, 65535);
  locatorFilter[3] = edge(3, locatorColumn, 65535);
  locatorFilterActive = 1;
}

// Answers even while the locator is off, with a lone 0. The coordinates are left out when either
// is 0, which marks an unknown position.
void Terminal::requestLocatorPosition() {
  constexpr uint16_t kPointer = capabilityKind(TerminalCapability::ReadPointer);
  if (!locatorEnabled) {
    writeReplyText(kPointer, "\x1b[0&w");
    return;
  }
  char text[64];
  if (locatorRow != 0 && locatorColumn != 0) {
    std::snprintf(text, sizeof text, "\x1b[%d;%d;%d;%d;%d&w", 1, locatorButtons, locatorRow, locatorColumn, 1);
  } else {
    std::snprintf(text, sizeof text, "\x1b[%d;%d&w", 1, locatorButtons);
  }
  writeReplyText(kPointer, text);
  // One-shot mode is used up by this reply, whether or not it carried a position.
  if (locatorOneShot) {
    locatorEnabled = 0;
    locatorOneShot = 0;
  }
}

void Terminal::setCursorStyle() {
  if (!isOscAllowed(capabilityKind(TerminalCapability::SetCursorShape), 0, nullptr)) return;
  const int32_t style = firstParam();
  if (style < 0 || style > 7) return;
  // Style 7 returns to the configured look: style 0 with the default blink, not the blink of a
  // numbered style.
  if (style == 7) {
    cursorStyle = 0;
    modes.cursorBlink = cursorBlinkDefault;
    return;
  }
  // Style 0 is stored as 1. Odd styles blink and even ones are steady, so 3 sets the blink flag
  // and 4 clears it.
  cursorStyle = static_cast<uint8_t>(style == 0 ? 1 : style);
  modes.cursorBlink = cursorStyle % 2;
}

void Terminal::requestKeyType() {
  const int32_t key = firstParam();
  char text[32];
  const int n = std::snprintf(text, sizeof text, "\x1b[%d;%d,v", key, key > 90 ? 1 : 0);
  // snprintf returns the length it wanted, which can exceed the buffer, so the length is checked
  // before it is used as a byte count.
  if (n > 0 && n < static_cast<int>(sizeof text)) {
    writeReply(capabilityKind(TerminalCapability::ReadStatus), text, static_cast<size_t>(n));
  }
}

}  // namespace talvenrik
