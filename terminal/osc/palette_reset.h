#pragma once

#include <cstdint>

#include "terminal/state/colour_set.h"

namespace talvenrik {

// Puts the listed palette entries (all of them when `indexes` is null or
// `count` is not above 0) back to their default colours and marks; indexes
// outside the palette are skipped. True when any entry changed.
[[nodiscard]] bool resetPaletteToDefaults(ColourSet& colours, const ColourSet& defaults, const int32_t* indexes,
                                          int32_t count);

}  // namespace talvenrik
