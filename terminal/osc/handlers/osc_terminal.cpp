// The OSC folder's work that acts on the whole terminal: the permission check
// of privileged actions and OSC 104's palette reset. The folder itself keeps
// the records and the rules.

#include "terminal/osc/osc_policy.h"
#include "terminal/osc/palette_reset.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {

bool Terminal::isOscAllowed(uint16_t kind, int32_t argument, const void* data) {
  if (hooks.policyHook != nullptr) return hooks.policyHook->allow(kind, hooks.policyLevel, argument, data) == 1;
  return builtinPolicyAllows(kind, hooks.policyLevel);
}

void Terminal::resetPaletteEntries(const int32_t* indexes, int32_t count) {
  if (resetPaletteToDefaults(colours, defaultColours, indexes, count)) ++colourRevision;
}

}  // namespace talvenrik
