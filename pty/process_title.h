#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pty/process_record.h"

namespace talvenrik {

// Turns a pane's process list into the text its status shows: the program
// rather than the shell, the script rather than the interpreter, and for a
// remote login or a container shell the tool and the place it reaches.

// A command that runs another command (sudo, env, nice, ...).
struct WrapperCommand {
  std::string_view name;
  std::string_view shortOptions;  // short options that take a value
  bool skipsAssignments;          // also runs past VAR=value words
};

// A command that reaches a remote host, a container, a virtual machine or a
// serial line.  Lists of words are separated by spaces.
struct RemoteCommand {
  std::string_view name;
  std::string_view subcommand;        // words that must follow the name
  std::string_view shortOptions;      // short options that take a value
  std::string_view longOptions;       // long options that take a value
  char targetOption;                  // the short option naming the target, or 0
  std::string_view targetLongOption;  // the long option naming the target, or empty
  bool hostForm;                      // the target is a host: strip scheme, user and port
  bool device;                        // the target must be a device under /dev/
};

// A program that runs a script or a module given on its command line.
struct Interpreter {
  std::string_view name;
  std::string_view shortOptions;       // short options that take a value
  std::string_view longOptions;        // long options that take a value
  std::string_view inlineCodeOptions;  // options whose value is the program text
  bool moduleSwitch;                   // -m / --module names the program
};

// What parseOption found in one option word (and possibly the word after it).
struct ParsedOption {
  std::size_t consumed = 1;     // words used: 1, or 2 when the value was the next word
  std::string_view value;       // the option's value, empty when none was taken
  char shortLetter = 0;         // the short option that took the value
  std::string_view longName;    // the long option that took the value
};

// Title forms.
inline constexpr int kTitleShort = 0;
inline constexpr int kTitleWithArguments = 1;

// The title of a pane from its process records, in the short form or with
// arguments; empty when there are no records.
[[nodiscard]] std::string describeForegroundProcess(std::span<const ProcessRecord> records, int form);

// The display name of one process: the script or module an interpreter runs,
// else the base name of the program; the name when the command line is
// empty.  A view into one of the two texts.
[[nodiscard]] std::string_view describeCommand(std::string_view name, std::string_view commandLine);

// The pane's shell, with a login process replaced by its login shell child.
[[nodiscard]] const ProcessRecord* findShellProcess(std::span<const ProcessRecord> records);

// Parses the option word words[index] (which starts with '-' and is longer
// than one byte) against the short and long options that take a value.
[[nodiscard]] ParsedOption parseOption(std::span<const std::string_view> words, std::size_t index,
                                       std::string_view shortOptions, std::string_view longOptions);

// The part after the last '/'.
[[nodiscard]] std::string_view baseName(std::string_view word);
// The non-empty words of a command line split at spaces.
[[nodiscard]] std::vector<std::string_view> splitWords(std::string_view text);
// Skips spaces from position, returns the word up to the next space and
// leaves position after it; empty at the end of the text.
[[nodiscard]] std::string_view nextWord(std::string_view text, std::size_t& position);
// Whether a space-separated list holds the word exactly.
[[nodiscard]] bool containsWord(std::string_view list, std::string_view word);

[[nodiscard]] std::span<const WrapperCommand> wrapperCommands();
[[nodiscard]] std::span<const RemoteCommand> remoteCommands();
[[nodiscard]] std::span<const Interpreter> interpreters();

}  // namespace talvenrik
