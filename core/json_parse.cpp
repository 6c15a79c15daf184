#include <simdjson.h>

#include <string>
#include <utility>

#include "core/json_value.h"

namespace talvenrik {

namespace {

// Converts one node of a parsed document. On failure `out` is left as it was;
// the partial tree is built in a fresh value and discarded.
[[nodiscard]] bool convertParsedJson(simdjson::dom::element node, JsonValue& out, int depth) {
  if (depth >= kJsonMaxDepth) return false;
  JsonValue value;
  switch (node.type()) {
    case simdjson::dom::element_type::NULL_VALUE:
      break;
    case simdjson::dom::element_type::BOOL:
      value.kind = JsonKind::Bool;
      value.boolean = node.get_bool().value_unsafe();
      break;
    case simdjson::dom::element_type::INT64:
      value.kind = JsonKind::Number;
      value.number = static_cast<double>(node.get_int64().value_unsafe());
      break;
    case simdjson::dom::element_type::UINT64:
      value.kind = JsonKind::Number;
      value.number = static_cast<double>(node.get_uint64().value_unsafe());
      break;
    case simdjson::dom::element_type::DOUBLE:
      value.kind = JsonKind::Number;
      value.number = node.get_double().value_unsafe();
      break;
    case simdjson::dom::element_type::STRING:
      // A string_view keeps embedded NUL bytes.
      value.kind = JsonKind::String;
      value.string = node.get_string().value_unsafe();
      break;
    case simdjson::dom::element_type::ARRAY: {
      value.kind = JsonKind::Array;
      simdjson::dom::array array = node.get_array().value_unsafe();
      value.elements.reserve(array.size());
      for (simdjson::dom::element child : array) {
        if (!convertParsedJson(child, value.elements.emplace_back(), depth + 1)) return false;
      }
      break;
    }
    case simdjson::dom::element_type::OBJECT: {
      value.kind = JsonKind::Object;
      simdjson::dom::object object = node.get_object().value_unsafe();
      value.members.reserve(object.size());
      // The document keeps every member in text order, duplicates included.
      for (simdjson::dom::key_value_pair field : object) {
        JsonMember& member = value.members.emplace_back();
        member.key = field.key;
        if (!convertParsedJson(field.value, member.value, depth + 1)) return false;
      }
      break;
    }
    default:
      return false;
  }
  out = std::move(value);
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// simdjson refuses integers outside the 64-bit ranges, where JSON allows them and
// a JsonValue holds every number as a double anyway. Rewrites each integer token
// of 19 or more digits as the same number with an exponent ("…e0"), which is read
// as a real and rounded to the nearest double - the same double a 64-bit integer
// in range converts to. Returns false when nothing was rewritten.
//
// Strings are skipped by the lexical rule of JSON (a quote opens, a backslash
// escapes one byte, a quote closes). If the rewritten text parses, that rule
// matched the real string boundaries, so only number tokens were touched.
[[nodiscard]] bool rewriteLongIntegers(std::string_view text, std::string& rewritten) {
  constexpr size_t kLongestExactDigits = 18;
  bool changed = false;
  rewritten.clear();
  size_t copied = 0;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      ++i;
      continue;
    }
    if (c != '-' && !isDigit(c)) {
      ++i;
      continue;
    }
    // A run of number characters; only a plain integer is rewritten.
    size_t start = i;
    bool plainInteger = true;
    while (i < text.size()) {
      char d = text[i];
      if (isDigit(d) || d == '-') {
        ++i;
      } else if (d == '.' || d == 'e' || d == 'E' || d == '+') {
        plainInteger = false;
        ++i;
      } else {
        break;
      }
    }
    std::string_view token = text.substr(start, i - start);
    std::string_view digits = token.substr(token[0] == '-' ? 1 : 0);
    if (!plainInteger || digits.size() <= kLongestExactDigits || digits[0] == '0' ||
        digits.find('-') != std::string_view::npos) {
      continue;
    }
    rewritten.append(text, copied, i - copied);
    rewritten.append("e0");
    copied = i;
    changed = true;
  }
  if (!changed) return false;
  rewritten.append(text, copied);
  return true;
}

}  // namespace

std::optional<JsonValue> parseJson(std::string_view text) {
  if (text.empty()) return std::nullopt;  // No document; also keeps a null pointer from simdjson.
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  simdjson::error_code error = parser.parse(text.data(), text.size()).get(root);
  std::string rewritten;
  if (error == simdjson::NUMBER_ERROR && rewriteLongIntegers(text, rewritten)) {
    error = parser.parse(rewritten.data(), rewritten.size()).get(root);
  }
  if (error != simdjson::SUCCESS) return std::nullopt;
  std::optional<JsonValue> result{std::in_place};
  if (!convertParsedJson(root, *result, 0)) return std::nullopt;
  return result;
}

}  // namespace talvenrik
