#pragma once

// The executable run under a clipboard tool's name: the tool's options
// turned into one clipboard operation, asked of the session's host, and the
// answer printed, handed to the machine's own tool, or refused.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace talvenrik {

enum class ClipboardTool : uint8_t {
  None = 0,
  Xclip = 1,
  Xsel = 2,
  WlCopy = 3,
  WlPaste = 4,
  Pbcopy = 5,
  Pbpaste = 6,
  Pngpaste = 7,
};

// By the file name of the program name, compared exactly.
[[nodiscard]] ClipboardTool clipboardToolOf(std::string_view programName);

enum class ClipboardAction : uint8_t { Copy = 0, Read = 1, ListTypes = 2, NotServed = 3 };

// What the arguments of one call ask for.
struct ClipboardCall {
  ClipboardTool tool = ClipboardTool::None;
  ClipboardAction action = ClipboardAction::NotServed;
  bool primary = false;
  std::string mimeType;
  std::string outputPath;  // pngpaste into a file
  bool base64 = false;     // pngpaste -b
  bool trailingNewline = false;

  // The operation sent to the host: a probe unless a read or a type list
  // of the clipboard selection is asked for.
  [[nodiscard]] uint8_t operation() const;
};

// Matches the option name alone or followed by "=" and an inline value.
struct OptionMatch {
  bool matched = false;
  bool hasInline = false;
  std::string_view inlineValue;
};
[[nodiscard]] OptionMatch matchOption(std::string_view argument, std::string_view name);

// Walks the arguments after the program name.
class ArgumentCursor {
 public:
  explicit ArgumentCursor(std::span<const char* const> arguments) : arguments_(arguments) {}
  [[nodiscard]] bool done() const { return at_ >= arguments_.size(); }
  [[nodiscard]] std::string_view next() { return arguments_[at_++]; }
  // The value of the option just matched: its inline value, else the next
  // argument; none when empty or beginning with "-".
  [[nodiscard]] bool takeValue(const OptionMatch& match, std::string_view& value);

 private:
  std::span<const char* const> arguments_;
  std::size_t at_ = 0;
};

// The call the arguments (after the program name) make of the tool.
[[nodiscard]] ClipboardCall parseClipboardCall(ClipboardTool tool, std::span<const char* const> arguments);

// The helper's exit code. `arguments` is the whole argument vector, program
// name first; `environment` is the clipboard-env list (empty for a tool).
[[nodiscard]] int runClipboardHelper(std::span<const char* const> arguments,
                                     std::span<const std::string> environment);

}  // namespace talvenrik
