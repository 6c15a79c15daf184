#pragma once

// The parsed right side of a `key = value` line of a configuration text.

#include <cstdint>
#include <string>
#include <vector>

namespace talvenrik {

enum class TomlValueKind : uint8_t {
  none = 0,
  string = 1,
  integer = 2,
  floating = 3,
  boolean = 4,
  stringArray = 5
};

struct TomlValue {
  TomlValueKind kind = TomlValueKind::none;
  std::string text;                // string
  int64_t integer = 0;             // integer
  double number = 0;               // floating
  bool flag = false;               // boolean
  std::vector<std::string> texts;  // stringArray
};

}  // namespace talvenrik
