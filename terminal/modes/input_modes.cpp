// The modes the input encoder reads, answered from the terminal's own mode
// members at the moment each event is encoded.

#include <algorithm>

#include "terminal/parser/terminal.h"

namespace talvenrik {

PtyInputModes Terminal::ptyInputModes() const {
  PtyInputModes m;
  m.cursorKeysApplication = modes.applicationCursorKeys;
  m.keypadApplication = modes.applicationKeypad;
  m.autorepeat = modes.autoRepeat;
  m.keyPositionMode = modes.keyPositionMode;
  m.vt52Mode = modes.vt52Mode;
  m.newLineMode = modes.newlineMode;
  m.eightBitInput = modes.eightBitInput;
  m.numLockOverridesKeypad = modes.numLockModifiers;
  m.metaSendsEscape = modes.metaSendsEscape;
  m.deleteSendsDel = modes.deleteSendsDel;
  m.altSendsEscape = modes.altSendsEscape;
  m.keyboardType =
      modes.functionKeyMode <= 6 ? static_cast<KeyboardType>(modes.functionKeyMode) : KeyboardType::standard;
  m.termcapLinux = modes.termcapVariant == 1 ? 1 : 0;
  // A level of 255 is a disabled resource, which the encoder reads as -1.
  for (size_t i = 0; i < m.modifyKeys.size(); ++i) m.modifyKeys[i] = static_cast<int8_t>(modifyKeys[i]);
  std::copy(std::begin(formatKeys), std::end(formatKeys), m.formatKeys.begin());
  m.progressiveFlags = keyboardFlags[activeBuffer != 0 ? 1 : 0];
  m.eightBitControls = eightBitControls;
  m.reportedModifierKeys = modifierKeyReports[0];
  m.omittedModifierBits = modifierKeyReports[1];
  if (userKeys) m.userKeys = userKeys->table();

  m.mouseX10 = modes.x10Mouse;
  m.mouseNormal = modes.mouseButtons;
  m.mouseHighlight = modes.highlightMouse;
  m.mouseButtonMotion = modes.mouseDrag;
  m.mouseAnyMotion = modes.mouseAnyMotion;
  m.mouseUtf8 = modes.utf8Mouse;
  m.mouseSgr = modes.sgrMouse;
  m.mouseUrxvt = modes.urxvtMouse;
  m.mouseSgrPixels = modes.sgrPixelMouse;
  m.mouseReportAll = modes.mode7403;
  m.focusReporting = modes.focusEvents;
  // The owner's cell size, or the defaults it stands for while unset.
  m.cellPixelWidth = geometry.cellWidthPixels != 0 ? geometry.cellWidthPixels : 8;
  m.cellPixelHeight = geometry.cellHeightPixels != 0 ? geometry.cellHeightPixels : 16;

  m.bracketedPaste = modes.bracketedPaste;
  m.quotePaste = modes.readlineQuoting;
  m.keepPasteNewlines = modes.readlineNewline;
  return m;
}

}  // namespace talvenrik
