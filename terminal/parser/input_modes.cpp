// The modes the input encoder reads, answered from the terminal's own mode
// members at the moment each event is encoded.

#include <algorithm>

#include "terminal/parser/terminal.h"

namespace talvenrik {

PtyInputModes Terminal::ptyInputModes() const {
  PtyInputModes m;
  m.cursorKeysApplication = applicationCursorKeys;
  m.keypadApplication = applicationKeypad;
  m.autorepeat = autoRepeat;
  m.keyPositionMode = keyPositionMode;
  m.vt52Mode = vt52Mode;
  m.newLineMode = newlineMode;
  m.eightBitInput = eightBitInput;
  m.numLockOverridesKeypad = numLockModifiers;
  m.metaSendsEscape = metaSendsEscape;
  m.deleteSendsDel = deleteSendsDel;
  m.altSendsEscape = altSendsEscape;
  m.keyboardType = functionKeyMode <= 6 ? static_cast<KeyboardType>(functionKeyMode) : KeyboardType::standard;
  m.termcapLinux = termcapVariant == 1 ? 1 : 0;
  // A level of 255 is a disabled resource, which the encoder reads as -1.
  for (size_t i = 0; i < m.modifyKeys.size(); ++i) m.modifyKeys[i] = static_cast<int8_t>(modifyKeys[i]);
  std::copy(std::begin(formatKeys), std::end(formatKeys), m.formatKeys.begin());
  m.progressiveFlags = keyboardFlags[activeBuffer != 0 ? 1 : 0];
  m.eightBitControls = eightBitControls;
  m.reportedModifierKeys = modifierKeyReports[0];
  m.omittedModifierBits = modifierKeyReports[1];
  if (userKeys) m.userKeys = userKeys->table();

  m.mouseX10 = x10Mouse;
  m.mouseNormal = mouseButtons;
  m.mouseHighlight = highlightMouse;
  m.mouseButtonMotion = mouseDrag;
  m.mouseAnyMotion = mouseAnyMotion;
  m.mouseUtf8 = utf8Mouse;
  m.mouseSgr = sgrMouse;
  m.mouseUrxvt = urxvtMouse;
  m.mouseSgrPixels = sgrPixelMouse;
  m.mouseReportAll = mode7403;
  m.focusReporting = focusEvents;
  // The owner's cell size, or the defaults it stands for while unset.
  m.cellPixelWidth = cellWidthPixels != 0 ? cellWidthPixels : 8;
  m.cellPixelHeight = cellHeightPixels != 0 ? cellHeightPixels : 16;

  m.bracketedPaste = bracketedPaste;
  m.quotePaste = readlineQuoting;
  m.keepPasteNewlines = readlineNewline;
  return m;
}

}  // namespace talvenrik
