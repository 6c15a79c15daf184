/*
 * Turns terminfo source text into a table of name and value strings. Comment lines are removed
 * first, then the text is split at unprotected commas, and each trimmed field is stored by its
 * form: string, number or flag. String escapes are decoded and numbers rewritten in decimal on the
 * way. The built-in table is parsed once from kTerminfoSource, while the name check reads the
 * first line of that source directly.
 */
#include "terminal/terminfo/terminfo.h"

#include <cstdint>

namespace talvenrik {
namespace {

// Comment lines dropped, the others kept each with its newline.
std::string withoutComments(std::string_view text) {
  std::string joined;
  joined.reserve(text.size());
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // Only a # in the first column marks a comment; an indented one is kept.
    if (line.empty() || line[0] != '#') {
      joined.append(line);
      joined.push_back('\n');
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return joined;
}

std::string_view trimmed(std::string_view field) {
  auto blank = [](char c) { return c == '\t' || c == '\n' || c == ' '; };
  while (!field.empty() && blank(field.front())) field.remove_prefix(1);
  while (!field.empty() && blank(field.back())) field.remove_suffix(1);
  return field;
}

// Resolves caret and backslash escapes in one pass. A caret or backslash that ends the value has
// nothing to act on and is kept as it is.
std::string decodeStringValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '^' && i + 1 < value.size()) {
      const char next = value[++i];
      // Keeping the low five bits maps ^A to 1 and ^[ to 27; ^? is the exception and gives 127.
      out.push_back(next == '?' ? '\x7f' : static_cast<char>(next & 0x1F));
      continue;
    }
    if (c != '\\' || i + 1 == value.size()) {
      out.push_back(c);
      continue;
    }
    const char e = value[++i];
    switch (e) {
      case 'E': case 'e': out.push_back('\x1b'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'l': case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 's': out.push_back(' '); break;
      case 't': out.push_back('\t'); break;
      default:
        if (e >= '0' && e <= '7') {
          int32_t octal = e - '0';
          // Takes at most three octal digits in all, so \0334 is byte 27 followed by the character
          // 4.
          for (int digits = 1; digits < 3 && i + 1 < value.size() && value[i + 1] >= '0' && value[i + 1] <= '7';
               ++digits) {
            octal = octal * 8 + (value[++i] - '0');
          }
          // A NUL cannot travel in a string capability; 0200 stands for it.
          out.push_back(static_cast<char>(octal == 0 ? 0x80 : octal & 0xFF));
        } else {
          out.push_back(e);
        }
        break;
    }
  }
  return out;
}

// Reads C-style prefixes: 0x1F gives 31, 010 gives 8 and 80 stays 80. Reading stops at the first
// character that is no digit of the base, so text without digits gives 0.
std::string numberValue(std::string_view digits) {
  int base = 10;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  } else if (digits.size() >= 2 && digits[0] == '0') {
    base = 8;
  }
  uint64_t value = 0;
  for (const char c : digits) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0 || digit >= base) break;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    // Stopping above 32 bits keeps the next multiplication from overflowing the 64-bit value.
    if (value > UINT32_MAX) break;
  }
  return std::to_string(value);
}

}  // namespace

TerminfoTable parseTerminfoSource(std::string_view text) {
  // The fields below are views into this string, so it must outlive them; the table gets its own
  // copies.
  const std::string joined = withoutComments(text);
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (size_t i = 0; i < joined.size(); ++i) {
    // Skipping in pairs matters: in \\, the first backslash protects the second, so the comma
    // still ends the field.
    if (joined[i] == '\\') {
      ++i;  // the next character is protected, a comma included
      continue;
    }
    if (joined[i] == ',') {
      fields.push_back(std::string_view(joined).substr(start, i - start));
      start = i + 1;
    }
  }
  if (start < joined.size()) fields.push_back(std::string_view(joined).substr(start));

  TerminfoTable table;
  bool first = true;
  for (std::string_view raw : fields) {
    // Blanks at the end of a string value go too, so a value that ends in a space has to spell it
    // \s.
    const std::string_view field = trimmed(raw);
    if (field.empty()) continue;
    // The first non-empty field is the list of terminal names; only the part before the first bar
    // is stored.
    if (first) {
      first = false;
      table.push_back({"name", std::string(field.substr(0, field.find('|')))});
      continue;
    }
    // The equals sign is tested first, so a # inside a string value does not turn it into a
    // number.
    if (const size_t equals = field.find('='); equals != std::string_view::npos) {
      table.push_back({std::string(field.substr(0, equals)), decodeStringValue(field.substr(equals + 1))});
    } else if (const size_t hash = field.find('#'); hash != std::string_view::npos) {
      // Without an equals sign, cols#80 becomes cols with the value 80. A bare name is a flag with
      // an empty value, and one ending in @ is cancelled and left out.
      table.push_back({std::string(field.substr(0, hash)), numberValue(field.substr(hash + 1))});
    } else if (field.back() != '@') {
      table.push_back({std::string(field), std::string()});
    }
  }
  return table;
}

const TerminfoTable& builtinTerminfo() {
  // Built once, under the guard of a function-local static.
  static const TerminfoTable table = parseTerminfoSource(kTerminfoSource);
  return table;
}

bool isBuiltinTerminfoName(std::string_view name) {
  std::string_view line = kTerminfoSource.substr(0, kTerminfoSource.find('\n'));
  // A name counts only if the bar after it lies within these 75 characters.
  line = line.substr(0, 75);
  // The text after the last bar is not matched: for a|b|some text, only a and b are names.
  const size_t last = line.rfind('|');
  if (last == std::string_view::npos) return false;
  std::string_view names = line.substr(0, last);
  while (true) {
    const size_t bar = names.find('|');
    if (names.substr(0, bar) == name) return true;
    if (bar == std::string_view::npos) return false;
    names.remove_prefix(bar + 1);
  }
}

}  // namespace talvenrik
