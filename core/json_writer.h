#pragma once

#include <string>
#include <string_view>

#include "core/json_value.h"

namespace talvenrik {

// Appends the compact JSON text of `value` to `out`: no whitespace between
// tokens, members in stored order (duplicates as stored), integral numbers below
// 1e15 in magnitude without a fraction, others with 17 significant digits, and
// NaN or an infinity as null. The output is always well-formed UTF-8: strings
// that are not are repaired first. Cannot fail.
void writeJson(const JsonValue& value, std::string& out);

// Appends `text` as a quoted JSON string, repaired to well-formed UTF-8 first
// when needed. Only the quote, the backslash and bytes below 0x20 are escaped.
void writeJsonString(std::string_view text, std::string& out);

}  // namespace talvenrik
