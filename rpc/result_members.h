#pragma once

#include <string>
#include <string_view>

#include "core/json_value.h"

namespace talvenrik {

// Values and members the pane and file readers put in their results beyond
// what the JsonValue builders offer: booleans, numbers wider than u32, arrays.
[[nodiscard]] JsonValue jsonNumber(double value);
[[nodiscard]] JsonValue jsonBool(bool value);
[[nodiscard]] JsonValue jsonText(std::string text);
void addMember(JsonValue& object, std::string_view name, JsonValue value);

}  // namespace talvenrik
