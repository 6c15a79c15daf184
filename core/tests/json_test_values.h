/*
 * Builds JsonValue trees in one nested expression by setting the kind and the one field that
 * belongs to it, leaving the other fields at their defaults.
 */
#pragma once

// Small builders that keep the JSON tests readable.

#include <initializer_list>
#include <string_view>
#include <utility>

#include "core/json_value.h"

namespace talvenrik::testing {

inline JsonValue jsonNull() { return {}; }

inline JsonValue jsonBool(bool b) {
  JsonValue v{.kind = JsonKind::Bool};
  v.boolean = b;
  return v;
}

inline JsonValue jsonNumber(double n) {
  JsonValue v{.kind = JsonKind::Number};
  v.number = n;
  return v;
}

inline JsonValue jsonString(std::string_view s) {
  JsonValue v{.kind = JsonKind::String};
  v.string = s;
  return v;
}

inline JsonValue jsonArray(std::initializer_list<JsonValue> elements) {
  JsonValue v{.kind = JsonKind::Array};
  v.elements = elements;
  return v;
}

// Members are appended in the given order without looking for equal keys, so tests can build
// objects with duplicates.
inline JsonValue jsonObject(std::initializer_list<std::pair<std::string_view, JsonValue>> members) {
  JsonValue v{.kind = JsonKind::Object};
  for (const auto& [key, value] : members) v.members.push_back({std::string(key), value});
  return v;
}

}  // namespace talvenrik::testing
