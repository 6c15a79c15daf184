#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvenrik {

// Stored as a 32-bit number; values outside 0..5 may reach the writer and print nothing.
enum class JsonKind : uint32_t {
  Null = 0,
  Bool = 1,
  Number = 2,
  String = 3,
  Array = 4,
  Object = 5,
};

struct JsonMember;

// The host's own JSON value: a plain tree, copied deeply. Every field is always
// present; a value uses the ones of its kind and leaves the others empty or zero.
struct JsonValue {
  JsonKind kind = JsonKind::Null;
  bool boolean = false;
  // Integers are held as doubles as well.
  double number = 0.0;
  // UTF-8 by convention; not checked here (the writer repairs it).
  std::string string{};
  std::vector<JsonValue> elements{};
  // Insertion order; keys need not be unique and every lookup takes the first.
#if defined(__clang__) && __clang_major__ < 15
  // Older clang rejects a brace initializer on a vector of a declared-only type
  // (the fuzz build uses it); gcc wants the braces for aggregate warnings.
  std::vector<JsonMember> members;
#else
  std::vector<JsonMember> members{};
#endif

  // The value of the first member whose key equals `key` byte for byte; none for
  // a value that is no object.
  [[nodiscard]] const JsonValue* find(std::string_view key) const noexcept;

  // A copy of the first member named `key` when that member is a string, else a
  // copy of `fallback`. Later members with the same key are not consulted.
  [[nodiscard]] std::string getString(std::string_view key, std::string_view fallback) const;

  // Copies the first member named `name` into `out` when it is a string of at
  // most 4096 bytes; otherwise returns false and leaves `out` unchanged.
  [[nodiscard]] bool copyStringMember(std::string_view name, std::string& out) const;

  // Builders append one member without checking the kind or duplicate keys.
  bool addString(std::string_view name, std::string_view text);
  void addNumber(std::string_view name, uint32_t value);
  // 64-bit numbers travel as decimal text because a double cannot hold them all.
  void addDecimalString(std::string_view name, uint64_t value);

  // The compact JSON text of the value (see json_writer.h).
  [[nodiscard]] std::string toJson() const;
};

struct JsonMember {
  std::string key;
  JsonValue value;
};

// Parses one strict JSON document (RFC 8259, UTF-8, nothing but whitespace after
// it) into a JsonValue: member order and duplicate keys kept, every number as the
// nearest double. Refused: malformed text, ill-formed UTF-8, a real that overflows
// a double, and any value nested 128 levels or more below the root (the root is
// level 0).
[[nodiscard]] std::optional<JsonValue> parseJson(std::string_view text);

// Deepest level a parsed value may sit at is kJsonMaxDepth - 1.
inline constexpr int kJsonMaxDepth = 128;

}  // namespace talvenrik
