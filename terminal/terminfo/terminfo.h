#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace talvenrik {

// One capability of a parsed terminfo entry: a boolean has an empty value,
// a number its decimal text, a string its bytes with the escapes decoded.
struct TerminfoCapability {
  std::string name;
  std::string value;
};

using TerminfoTable = std::vector<TerminfoCapability>;

// The terminal's own entry as source text.
extern const std::string_view kTerminfoSource;

// Parses terminfo source: the first pair is ("name", the entry's first name),
// then the capabilities in the order of the text.
[[nodiscard]] TerminfoTable parseTerminfoSource(std::string_view text);

// The built-in entry, parsed on first use and kept for the life of the process.
[[nodiscard]] const TerminfoTable& builtinTerminfo();

// Whether the text is one of the names of the built-in entry (its names line
// without the description).
[[nodiscard]] bool isBuiltinTerminfoName(std::string_view name);

}  // namespace talvenrik
