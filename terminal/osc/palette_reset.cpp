// OSC 104's work, which DECSTR and DECSCL share: palette entries back to the
// colours the terminal started with.

#include "terminal/osc/palette_reset.h"

namespace talvenrik {
namespace {

bool resetEntry(ColourSet& colours, const ColourSet& defaults, int32_t index) {
  if (index < 0 || index >= kPaletteSize) return false;
  const bool differed =
      !(colours.palette[index] == defaults.palette[index]) || colours.tags[index] != defaults.tags[index];
  colours.palette[index] = defaults.palette[index];
  colours.tags[index] = defaults.tags[index];
  return differed;
}

}  // namespace

bool resetPaletteToDefaults(ColourSet& colours, const ColourSet& defaults, const int32_t* indexes, int32_t count) {
  bool changed = false;
  if (indexes == nullptr || count <= 0) {
    for (int32_t i = 0; i < kPaletteSize; ++i) changed = resetEntry(colours, defaults, i) || changed;
  } else {
    for (int32_t i = 0; i < count; ++i) changed = resetEntry(colours, defaults, indexes[i]) || changed;
  }
  return changed;
}

}  // namespace talvenrik
