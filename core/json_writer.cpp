/*
 * Turns a JSON tree into text by a depth-first walk that appends to a single output string. Each
 * nested array or object adds one level of recursion to writeJson. Strings and member keys share
 * one path, which checks the UTF-8 before escaping, so the escaper can work byte by byte and pass
 * multi-byte characters through.
 */
#include "core/json_writer.h"

#include <cmath>
#include <cstdio>

#include "core/utf8_repair.h"

namespace talvenrik {

namespace {

void writeJsonNumber(double number, std::string& out) {
  // NaN and the infinities have no JSON form; "%.17g" would print "nan" or "inf"
  // and break every reader of the text.
  if (!std::isfinite(number)) {
    out.append("null");
    return;
  }
  char buffer[32];
  int length;
  // The bound keeps the cast to long long in range; a double holds every whole number of this size
  // exactly.
  if (number == std::floor(number) && std::fabs(number) < 1e15) {
    // Whole numbers print without a fraction; -0.0 prints as 0.
    length = std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(number));
  } else {
    // Seventeen significant digits read back as the same double: 0.1 prints as 0.10000000000000001
    // and 1e17 as 1e+17. The longest results, such as -2.2250738585072014e-308, take 24 characters
    // and fit the buffer.
    length = std::snprintf(buffer, sizeof buffer, "%.17g", number);
  }
  out.append(buffer, static_cast<size_t>(length));
}

// The byte must be unsigned: as a negative char, any part of a multi-byte character would count as
// below 0x20.
bool needsEscape(unsigned char byte) { return byte < 0x20 || byte == '"' || byte == '\\'; }

void writeEscaped(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t runStart = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (!needsEscape(byte)) continue;
    // Flushes the unescaped run before this byte. For a"b the quote at index 1 flushes a, runStart
    // becomes 2, and the append after the loop adds b.
    out.append(text, runStart, i - runStart);
    runStart = i + 1;
    switch (byte) {
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      default: {
        const char escape[6] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
        out.append(escape, sizeof escape);
        break;
      }
    }
  }
  out.append(text, runStart, text.size() - runStart);
  out.push_back('"');
}

}  // namespace

void writeJsonString(std::string_view text, std::string& out) {
  if (isWellFormedUtf8(text)) {
    writeEscaped(text, out);
    return;
  }
  // The repair changes its string in place, so it gets a copy; well-formed text skips that cost.
  std::string repaired(text);
  repairUtf8(repaired);
  writeEscaped(repaired, out);
}

void writeJson(const JsonValue& value, std::string& out) {
  switch (value.kind) {
    case JsonKind::Null:
      out.append("null");
      break;
    case JsonKind::Bool:
      out.append(value.boolean ? "true" : "false");
      break;
    case JsonKind::Number:
      writeJsonNumber(value.number, out);
      break;
    case JsonKind::String:
      writeJsonString(value.string, out);
      break;
    case JsonKind::Array: {
      out.push_back('[');
      bool first = true;
      for (const JsonValue& element : value.elements) {
        if (!first) out.push_back(',');
        first = false;
        writeJson(element, out);
      }
      out.push_back(']');
      break;
    }
    case JsonKind::Object: {
      out.push_back('{');
      bool first = true;
      for (const JsonMember& member : value.members) {
        if (!first) out.push_back(',');
        first = false;
        writeJsonString(member.key, out);
        out.push_back(':');
        writeJson(member.value, out);
      }
      out.push_back('}');
      break;
    }
  }
  // A kind outside 0..5 appends nothing.
}

std::string JsonValue::toJson() const {
  std::string text;
  writeJson(*this, text);
  return text;
}

}  // namespace talvenrik
