/*
 * Makes single JSON values tagged with their kind and appends named values to an object.
 */
#include "rpc/result_members.h"

#include <utility>

namespace talvenrik {

JsonValue jsonNumber(double value) { return JsonValue{.kind = JsonKind::Number, .number = value}; }

JsonValue jsonBool(bool value) { return JsonValue{.kind = JsonKind::Bool, .boolean = value}; }

JsonValue jsonText(std::string text) { return JsonValue{.kind = JsonKind::String, .string = std::move(text)}; }

// Appends without looking for the name first, so adding a name twice leaves two members.
void addMember(JsonValue& object, std::string_view name, JsonValue value) {
  object.members.push_back(JsonMember{std::string(name), std::move(value)});
}

}  // namespace talvenrik
