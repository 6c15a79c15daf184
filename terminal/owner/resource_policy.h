#pragma once

#include <cstdint>

#include "core/text_buffer.h"
#include "terminal/osc/osc_state.h"

namespace talvenrik {

// What programs may do with the terminal's resources and control strings:
// the owner's allow switches, the OSC allow and deny lists, the DCS classes
// and APC kinds allowed and refused, the font the owner set and the fonts a
// program asked for, and the owner's settings. The owner sets all of it but
// the requested fonts, and a full reset keeps the owner's part.
struct ResourcePolicy {
  uint8_t allowTitleOps = 1;
  uint8_t allowFontOps = 1;
  uint8_t allowColorOps = 1;
  uint8_t allowWindowOps = 1;
  // The title and icon-label reports put program-chosen text into the
  // program's input, where a shell reads it as typed; stripping controls does
  // not make such text safe, so they answer only when the owner turns them on.
  uint8_t allowTitleReports = 0;
  uint8_t allowTcapOps = 1;
  uint8_t allowMouseOps = 1;
  uint8_t allowPasteControls = 1;
  OscPolicyLists oscPolicyLists;
  uint8_t dcsAllowedClasses[8] = {};
  int32_t dcsAllowedClassCount = 0;
  uint8_t dcsRefusedClasses[8] = {};
  int32_t dcsRefusedClassCount = 0;
  uint8_t apcAllowedKinds[16] = {};
  int32_t apcAllowedKindCount = 0;
  uint8_t apcRefusedKinds[16] = {};
  int32_t apcRefusedKindCount = 0;
  uint8_t dcsDisabled = 0;
  uint8_t apcDisabled = 0;
  TextBuffer fontName;
  FontState fonts;
  OwnerSettings ownerSettings;
};

}  // namespace talvenrik
