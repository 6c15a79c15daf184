/*
 * Reads and extends the members of one object in a JSON tree. The two string readers go through
 * find, a linear scan from the front, while the builders append at the back, so a second add under
 * an existing key is stored but stays hidden from lookups.
 */
#include "core/json_value.h"

#include <charconv>

namespace talvenrik {

namespace {

constexpr size_t kCopyStringMemberLimit = 4096;

}  // namespace

const JsonValue* JsonValue::find(std::string_view key) const noexcept {
  // Only objects carry members; checking the kind keeps a mis-built value of
  // another kind from answering.
  if (kind != JsonKind::Object) return nullptr;
  for (const JsonMember& member : members) {
    // The pointer leads into `members`, so a later add to this object may reallocate the vector
    // and leave it dangling.
    if (member.key == key) return &member.value;
  }
  return nullptr;
}

std::string JsonValue::getString(std::string_view key, std::string_view fallback) const {
  const JsonValue* value = find(key);
  if (value != nullptr && value->kind == JsonKind::String) return value->string;
  return std::string(fallback);
}

bool JsonValue::copyStringMember(std::string_view name, std::string& out) const {
  const JsonValue* value = find(name);
  if (value == nullptr || value->kind != JsonKind::String) return false;
  if (value->string.size() > kCopyStringMemberLimit) return false;
  out = value->string;
  return true;
}

// This value's own kind stays as it is; unless it is Object, find and the writer ignore the new
// member.
bool JsonValue::addString(std::string_view name, std::string_view text) {
  JsonMember& member = members.emplace_back();
  member.key = name;
  member.value.kind = JsonKind::String;
  member.value.string = text;
  return true;
}

void JsonValue::addNumber(std::string_view name, uint32_t value) {
  JsonMember& member = members.emplace_back();
  member.key = name;
  member.value.kind = JsonKind::Number;
  member.value.number = static_cast<double>(value);
}

void JsonValue::addDecimalString(std::string_view name, uint64_t value) {
  char digits[20];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;  // 20 digits hold every u64.
  // to_chars writes no terminator, so the length comes from `end`. 9007199254740993 keeps its last
  // digit here, where a double would round it to 9007199254740992.
  addString(name, std::string_view(digits, static_cast<size_t>(end - digits)));
}

}  // namespace talvenrik
