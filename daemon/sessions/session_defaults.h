#pragma once

// Turning a session's settings into its terminal's defaults.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"

namespace talvenrik {

class Terminal;

// The colour-vision adjustment a setting names: 0 none, 1 deuteranopia,
// 2 protanopia, 3 tritanopia.
[[nodiscard]] std::uint8_t colourVisionMode(std::string_view text);

// The legacy encoding a name selects (0 UTF-8 and unknown names).
[[nodiscard]] std::uint8_t encodingNumber(std::string_view name) noexcept;

// Every default of the settings, in order, on a terminal the session makes.
// Returns the diagnostic of triggers and character classes that could not
// be installed (empty when all were).
std::string applySessionDefaults(Terminal& terminal, const Settings& settings);

// The Tektronix colour settings: all an adopted terminal takes.
void applyTektronixSettings(Terminal& terminal, const Settings& settings);

}  // namespace talvenrik
