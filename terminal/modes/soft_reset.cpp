// DECSTR, DECSCL and DECSR: the modes and rendition back to their initial
// state without touching the screen's content, the conformance level with
// 7- or 8-bit replies, and a confirmed full reset.

#include <algorithm>
#include <cstdio>

#include "terminal/parser/parser.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

// Largest id secureReset takes; a bigger one is dropped before anything is reset, so 20000 changes
// nothing.
constexpr int32_t kSecureResetLimit = 16383;

}  // namespace

// Nothing here assigns the cursor's row or column or writes a grid cell. setConformanceLevel also
// calls this, and relies on eightBitControls being 0 when it returns.
void Terminal::softReset() {
  cursorStyle = 0;
  modes.cursorBlink = 0;
  modes.insertMode = 0;
  eraseAll = 0;
  modes.keyboardLocked = 0;
  replacingRendition = 0;
  modes.rightToLeft = 0;

  modes.cursorVisible = 1;
  modes.autowrap = 1;
  modes.applicationCursorKeys = 0;
  modes.applicationKeypad = 0;
  modes.keyPositionMode = 0;
  modifierKeyReports[0] = 0x30;
  modifierKeyReports[1] = 0;

  modes.paletteNotifications = 0;
  modes.originMode = 0;

  // Both screens lose their flags and their stack, not just the one being shown.
  for (int32_t s = 0; s < 2; ++s) {
    keyboardFlags[s] = 0;
    keyboardFlagsDepth[s] = 0;
    std::fill(std::begin(keyboardFlagsStack[s]), std::end(keyboardFlagsStack[s]), uint16_t{0});
  }
  std::copy(std::begin(kModifyKeysDefaults), std::end(kModifyKeysDefaults), modifyKeys);
  std::fill(std::begin(formatKeys), std::end(formatKeys), uint8_t{0});
  checksumFlags = 22;

  modes.mode7403 = 0;
  modes.highlightFunction = 0;
  modes.highlightState = 0;
  locatorEnabled = 0;
  locatorOneShot = 0;
  locatorCells = 0;
  locatorButtonDown = 0;
  locatorButtonUp = 0;
  locatorRow = 0;
  locatorColumn = 0;
  locatorButtons = 0;
  locatorFilterActive = 0;
  std::fill(std::begin(locatorFilter), std::end(locatorFilter), uint16_t{0});

  modes.reverseWrap = 0;
  modes.extendedReverseWrap = 0;

  // Only the active cursor record is reset. Margins are zero-based and inclusive, so 24 rows give
  // a bottom margin of 23.
  CursorState& c = *activeCursor;
  c.topMargin = 0;
  c.bottomMargin = rows - 1;
  c.leftMargin = 0;
  c.rightMargin = columns - 1;
  modes.leftRightMarginMode = 0;
  c.recentMarginCount = 0;
  c.saved = SavedCursor{};
  c.wrapPending = 0;

  statusLineActive = 0;
  statusColumn = 0;

  c.pen = defaultBlankCell;
  // Both assigned colours must lie within 0 to 15; if either is larger, the pen stays a plain
  // defaultBlankCell. The marker bits are ORed in so that the rest of underlineColor survives.
  if (assignedNormalColours[0] <= 15 && assignedNormalColours[1] <= 15) {
    c.pen.foreground = assignedNormalColours[0];
    c.pen.background = assignedNormalColours[1];
    c.pen.underlineColor |= CellBits::ForegroundAssigned | CellBits::BackgroundAssigned;
  }

  resetPaletteEntries(nullptr, 0);

  statusNationalCharsets = 0;
  singleShift = 0;
  std::fill(std::begin(charsetDesignation), std::end(charsetDesignation), 0);
  lockingShift = 0;
  rightLockingShift = 0;
  sequence.designation96 = 0;
  modes.upssIsDecSupplemental = 0;

  modes.newlineMode = 0;
  modes.sendReceive = 1;
  modes.autoRepeat = 1;
  modes.nationalCharsets = 0;
  eightBitControls = 0;
  modes.sixelDisplayMode = 0;

  // A refresh is requested only if the mode was on, since cells already drawn would otherwise keep
  // their reversed look.
  if (modes.reverseVideo) {
    modes.reverseVideo = 0;
    if (grid) Grid::requestFullRefresh(grid.get());
  }
  if (modes.synchronizedOutput) {
    modes.synchronizedOutput = 0;
    if (grid) Grid::requestFullRefresh(grid.get());
  }
  if (tektronixMode) {
    tektronixMode = 0;
    tektronixEscapeState = 0;
    sequence.parserState = kStateGround;
  }
  mode7400 = 0;
}

// A level outside 61 to 65 returns before the reset, leaving modes and level as they were.
void Terminal::setConformanceLevel() {
  const int32_t level = firstParam();
  if (level < 61 || level > 65) return;
  // Has to come before eightBitControls is chosen below, because the reset clears it.
  softReset();
  conformanceLevel = static_cast<uint8_t>(level);
  // Level 61 is 7-bit whatever follows. For the others a second parameter of 1 selects 7-bit: 62;1
  // gives 0, while 63 alone or 64;2 gives 1.
  const bool sevenBit = level == 61 || (sequence.csiParamCount >= 2 && sequence.csiParams[1] == 1);
  eightBitControls = sevenBit ? 0 : 1;
}

void Terminal::secureReset() {
  const int32_t id = firstParam();
  if (id < 0 || id > kSecureResetLimit) return;
  fullReset();
  // Id 0 resets without a confirmation.
  if (id == 0) return;
  char text[32];
  const int n = std::snprintf(text, sizeof text, "\x1b[%d*q", id);
  if (n > 0 && n < static_cast<int>(sizeof text)) {
    writeReply(capabilityKind(TerminalCapability::ReadStatus), text, static_cast<size_t>(n));
  }
}

// A partly matched printer controller sequence counts as busy even when the parser itself is in a
// ground state.
bool Terminal::parserIdle(const Terminal* terminal) {
  if (terminal == nullptr) return false;
  if (terminal->printer.printerMode == PrinterMode::controller && terminal->printer.printerMatchLength != 0)
    return false;
  return terminal->sequence.parserState == kStateGround || terminal->sequence.parserState == kStateVt52Ground;
}

}  // namespace talvenrik
