#pragma once

// Reads a configuration text, a line-oriented subset of TOML, into a
// `Settings` record. Reading never stops on a bad line: each line that cannot
// be used becomes a diagnostic in the record.

#include <istream>
#include <string_view>

#include "config/settings.h"
#include "config/toml_value.h"

namespace talvenrik {

// Empties `Settings::diagnostics` first; every other member keeps what it
// holds, so a second text overwrites the scalars it sets and appends to the
// lists.
void readConfigToml(std::istream& input, Settings& settings);

// True when `text` is a value: a quoted string, an array of quoted strings,
// true/false, a float or an integer; fills the kind and its field.
[[nodiscard]] bool parseTomlValue(std::string_view text, TomlValue& value);

}  // namespace talvenrik
