#pragma once

// Values as the configuration reader hands them to the setting appliers and
// entry readers.

#include <cstdint>
#include <string>
#include <utility>

#include "config/toml_value.h"

namespace talvenrik {

inline TomlValue stringValue(std::string text) {
  TomlValue value;
  value.kind = TomlValueKind::string;
  value.text = std::move(text);
  return value;
}

inline TomlValue integerValue(int64_t integer) {
  TomlValue value;
  value.kind = TomlValueKind::integer;
  value.integer = integer;
  return value;
}

inline TomlValue numberValue(double number) {
  TomlValue value;
  value.kind = TomlValueKind::floating;
  value.number = number;
  return value;
}

inline TomlValue boolValue(bool flag) {
  TomlValue value;
  value.kind = TomlValueKind::boolean;
  value.flag = flag;
  return value;
}

}  // namespace talvenrik
