/*
 * Picks the process that stands for a pane and builds the text shown for it.
 * describeForegroundProcess finds the shell, chooses a foreground process other than it, and names
 * that one through describeCommand or, in the short form, tries describeRemote first. Both walk
 * the space-joined command line word by word and use the tables below to tell an option's value
 * from a script or a target. At most one child or parent name is then added. No state is kept
 * between calls, and returned views point into the caller's text or the constant tables, so that
 * text must outlive them.
 */
#include "pty/process_title.h"

#include <array>

namespace talvenrik {

namespace {

// Each letter here takes a value, so in "ssh -p 22 host" the 22 is stepped over and host becomes
// the target.
constexpr std::string_view kSshShortOptions = "bcDEeFIiJLlmOoPpQRSWw";

constexpr std::array<WrapperCommand, 11> kWrapperCommands{{
    {"env", "uC", true},
    {"sudo", "ugCprh", true},
    {"doas", "aCu", false},
    {"nice", "n", false},
    {"ionice", "cnp", false},
    {"time", "", false},
    {"sshpass", "pfePd", false},
    {"stdbuf", "ioe", false},
    {"command", "", false},
    {"exec", "acl", false},
    {"nohup", "", false},
}};

// Rows are tried in this order; a name may have several rows that differ in
// their subcommand (docker exec, docker attach).
constexpr std::array<RemoteCommand, 31> kRemoteCommands{{
    {"ssh", "", kSshShortOptions, "", 0, "", true, false},
    {"slogin", "", kSshShortOptions, "", 0, "", true, false},
    {"autossh", "", "MbcDEeFIiJLlmOoPpQRSWw", "", 0, "", true, false},
    {"mosh", "", "p", "ssh server predict bind-server port", 0, "", true, false},
    {"et", "", "cjpt", "", 0, "", true, false},
    {"telnet", "", "belnSx", "", 0, "", true, false},
    {"rlogin", "", "el", "", 0, "", true, false},
    {"talvenrik-host", "--attach", "", "socket", 0, "", false, false},
    {"tailscale", "ssh", "", "socket", 0, "", true, false},
    {"tsh", "ssh", "", "proxy user cluster", 0, "", true, false},
    {"gcloud", "compute ssh", "", "project zone", 0, "", true, false},
    {"kitten", "ssh", kSshShortOptions, "", 0, "", true, false},
    {"wezterm", "ssh", "", "", 0, "", true, false},
    {"vagrant", "ssh", "", "command", 0, "", false, false},
    {"limactl", "shell", "", "workdir", 0, "", false, false},
    {"multipass", "shell", "", "", 0, "", false, false},
    {"virsh", "console", "c", "connect", 0, "", false, false},
    {"docker", "exec", "ue", "user env workdir", 0, "", false, false},
    {"docker", "attach", "", "detach-keys", 0, "", false, false},
    {"podman", "exec", "ue", "user env workdir", 0, "", false, false},
    {"podman", "attach", "", "detach-keys", 0, "", false, false},
    {"nerdctl", "exec", "ue", "user env workdir", 0, "", false, false},
    {"kubectl", "exec", "nc", "namespace container context", 0, "", false, false},
    {"lxc", "exec", "", "user env cwd", 0, "", false, false},
    {"incus", "exec", "", "user env cwd", 0, "", false, false},
    {"distrobox", "enter", "n", "name", 'n', "name", false, false},
    {"toolbox", "enter", "c", "container", 'c', "container", false, false},
    {"screen", "", "", "", 0, "", false, true},
    {"picocom", "", "bfdpsr", "baud flow databits", 0, "", false, true},
    {"minicom", "", "D", "device", 'D', "", false, true},
    {"cu", "", "l", "line", 'l', "", false, true},
}};

// python3 has its own row, while python3.11 falls back to the python row. describeCommand looks up
// only the last letter of a single-dash word in the short options, and matches the inline code
// options as whole words.
constexpr std::array<Interpreter, 39> kInterpreters{{
    {"python", "WX", "check-hash-based-pycs", "-c", true},
    {"python2", "WX", "", "-c", true},
    {"python3", "WX", "check-hash-based-pycs", "-c", true},
    {"ruby", "IrECFKS", "", "-e", false},
    {"perl", "ImMFCD", "", "-e -E", false},
    {"node", "r", "require loader import experimental-loader", "-e -p --eval --print", false},
    {"deno", "", "", "--eval", false},
    {"bun", "", "", "-e --eval", false},
    {"php", "dc", "", "-r", false},
    {"lua", "l", "", "-e", false},
    {"luajit", "l", "", "-e", false},
    {"sh", "", "", "-c", false},
    {"bash", "O", "rcfile init-file", "-c", false},
    {"dash", "", "", "-c", false},
    {"ash", "", "", "-c", false},
    {"zsh", "o", "", "-c", false},
    {"ksh", "", "", "-c", false},
    {"csh", "", "", "-c", false},
    {"tcsh", "", "", "-c", false},
    {"fish", "", "", "-c --command", false},
    {"nu", "", "", "-c --commands", false},
    {"elvish", "", "", "-c", false},
    {"xonsh", "", "", "-c", false},
    {"osascript", "e", "", "-e", false},
    {"swift", "", "", "-e", false},
    {"tclsh", "", "", "", false},
    {"wish", "", "", "", false},
    {"julia", "", "", "-e --eval", false},
    {"racket", "", "", "-e", false},
    {"guile", "", "", "-c", false},
    {"janet", "", "", "-e", false},
    {"groovy", "", "", "-e", false},
    {"scala", "", "", "-e", false},
    {"kotlin", "", "", "-e", false},
    {"rscript", "", "", "-e", false},
    {"ts-node", "", "", "-e", false},
    {"tsx", "", "", "-e", false},
    {"pwsh", "", "", "-Command", false},
    {"powershell", "", "", "-Command", false},
}};

constexpr std::string_view kChildMark = " \u25B8 ";   // " ▸ "
constexpr std::string_view kParentMark = " \u25C2 ";  // " ◂ "
// Bounds the walk down the child links, so it ends even if the parent ids in a snapshot form a
// loop.
constexpr int kMaxChildSteps = 8;

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Names of commands are compared without regard to ASCII case.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

bool isOptionWord(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

const WrapperCommand* findWrapper(std::string_view name) {
  for (const auto& row : kWrapperCommands) {
    if (sameName(row.name, name)) return &row;
  }
  return nullptr;
}

const Interpreter* findInterpreter(std::string_view name) {
  for (const auto& row : kInterpreters) {
    if (sameName(row.name, name)) return &row;
  }
  // python3.11 reads as python, unless the name is nothing but the version.
  std::size_t stem = name.size();
  while (stem > 0 && ((name[stem - 1] >= '0' && name[stem - 1] <= '9') || name[stem - 1] == '.')) --stem;
  if (stem == 0 || stem == name.size()) return nullptr;
  for (const auto& row : kInterpreters) {
    if (sameName(row.name, name.substr(0, stem))) return &row;
  }
  return nullptr;
}

// The target of a remote tool as a host: no scheme, no user, no port; an
// address in brackets loses its brackets.  A text with more than one colon is
// an IPv6 address and keeps them.
std::string_view hostOf(std::string_view target) {
  if (const std::size_t scheme = target.find("://"); scheme != std::string_view::npos) {
    target.remove_prefix(scheme + 3);
  }
  if (const std::size_t at = target.rfind('@'); at != std::string_view::npos) target.remove_prefix(at + 1);
  // "[::1]:22" gives "::1" here, before its colons are counted. Without a closing bracket the text
  // goes on to that count.
  if (!target.empty() && target.front() == '[') {
    if (const std::size_t close = target.find(']'); close != std::string_view::npos) {
      return target.substr(1, close - 1);
    }
  }
  const std::size_t colon = target.find(':');
  if (colon != std::string_view::npos && target.find(':', colon + 1) == std::string_view::npos) {
    target = target.substr(0, colon);
  }
  return target;
}

// The remote form of a command line ("ssh host", "kubectl exec pod"), or
// false when it names no remote tool with a target.
bool describeRemote(std::string_view commandLine, std::string& title) {
  const std::vector<std::string_view> words = splitWords(commandLine);
  const std::span<const std::string_view> all(words);
  std::size_t i = 0;

  // Wrappers may be nested. In "sudo -u root env A=1 ssh host" the first pass skips -u with its
  // value root, the second skips A=1, and i ends at ssh.
  while (i < words.size()) {
    const WrapperCommand* wrapper = findWrapper(baseName(words[i]));
    if (wrapper == nullptr) break;
    ++i;
    while (i < words.size()) {
      if (isOptionWord(words[i])) {
        i += parseOption(all, i, wrapper->shortOptions, "").consumed;
      } else if (wrapper->skipsAssignments && words[i].find('=') != std::string_view::npos) {
        ++i;
      } else {
        break;
      }
    }
  }
  if (i >= words.size()) return false;

  const std::string_view tool = baseName(words[i]);
  for (const RemoteCommand& row : kRemoteCommands) {
    if (!sameName(row.name, tool)) continue;

    std::string toolText(tool);
    std::size_t j = i + 1;
    bool applies = true;
    std::size_t subPosition = 0;
    for (std::string_view sub = nextWord(row.subcommand, subPosition); !sub.empty();
         sub = nextWord(row.subcommand, subPosition)) {
      // Options may stand between the tool and its subcommand. The comparison with sub keeps a
      // subcommand that itself looks like an option, such as --attach, from being skipped.
      while (j < words.size() && isOptionWord(words[j]) && words[j] != sub) {
        j += parseOption(all, j, row.shortOptions, row.longOptions).consumed;
      }
      if (j >= words.size() || !sameName(words[j], sub)) {
        applies = false;
        break;
      }
      toolText += ' ';
      toolText += words[j];
      ++j;
    }
    // A row whose subcommand does not fit gives way to later rows of the same name: "docker attach
    // web" fails the exec row and matches the attach row.
    if (!applies) continue;

    // With no target option a plain word is the target. With both a short and a long one, as for
    // distrobox, an option or a plain word will do. With only a short one, as for cu, plain words
    // are passed over and -l must name the line.
    const bool plainWordsName = row.targetOption == 0 || !row.targetLongOption.empty();
    bool seenPlainWord = false;
    std::string_view target;
    while (j < words.size() && target.empty()) {
      const std::string_view word = words[j];
      if (word == "--") {
        if (j + 1 < words.size()) target = words[j + 1];
        break;
      }
      if (isOptionWord(word)) {
        const ParsedOption option = parseOption(all, j, row.shortOptions, row.longOptions);
        // An option that took no value leaves shortLetter 0 and longName empty. Without the two
        // guards it would equal the empty target fields of a row and count as naming the target.
        const bool namesTarget = (row.targetOption != 0 && option.shortLetter == row.targetOption) ||
                                 (!row.targetLongOption.empty() && option.longName == row.targetLongOption);
        if (namesTarget) target = option.value;
        j += option.consumed;
        continue;
      }
      if (plainWordsName && !seenPlainWord) target = word;
      seenPlainWord = true;
      ++j;
    }

    // The first row that fits tool and subcommand decides, so "screen work" ends here as not
    // remote and no further row is tried.
    if (row.device && !target.starts_with("/dev/")) return false;
    if (row.hostForm) target = hostOf(target);
    if (target.empty()) return false;
    // title is assigned only once a target is known, so a false result leaves the caller's text as
    // it was.
    title = std::move(toolText);
    title += ' ';
    title += target;
    return true;
  }
  return false;
}

}  // namespace

std::span<const WrapperCommand> wrapperCommands() { return kWrapperCommands; }
std::span<const RemoteCommand> remoteCommands() { return kRemoteCommands; }
std::span<const Interpreter> interpreters() { return kInterpreters; }

std::string_view baseName(std::string_view word) {
  const std::size_t slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

// position must not lie beyond the end of text, or substr throws. Only a space separates words, so
// a tab stays inside one.
std::string_view nextWord(std::string_view text, std::size_t& position) {
  while (position < text.size() && text[position] == ' ') ++position;
  const std::size_t start = position;
  while (position < text.size() && text[position] != ' ') ++position;
  return text.substr(start, position - start);
}

std::vector<std::string_view> splitWords(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t position = 0;
  for (std::string_view word = nextWord(text, position); !word.empty(); word = nextWord(text, position)) {
    words.push_back(word);
  }
  return words;
}

bool containsWord(std::string_view list, std::string_view word) {
  std::size_t position = 0;
  for (std::string_view item = nextWord(list, position); !item.empty(); item = nextWord(list, position)) {
    if (item == word) return true;
  }
  return false;
}

// A letter or name that is not listed counts as a flag and uses one word. With the ssh letters,
// "-vp22" gives letter p with value 22 and consumes 1, while "-vp" followed by "22" gives the same
// value and consumes 2.
ParsedOption parseOption(std::span<const std::string_view> words, std::size_t index, std::string_view shortOptions,
                         std::string_view longOptions) {
  ParsedOption parsed;
  if (index >= words.size()) return parsed;
  const std::string_view word = words[index];
  const bool hasNext = index + 1 < words.size();

  if (word.starts_with("--")) {
    const std::string_view body = word.substr(2);
    if (const std::size_t equals = body.find('='); equals != std::string_view::npos) {
      if (containsWord(longOptions, body.substr(0, equals))) {
        parsed.longName = body.substr(0, equals);
        parsed.value = body.substr(equals + 1);
      }
    } else if (!body.empty() && containsWord(longOptions, body)) {
      // The name is recorded even when no word follows. The value is then empty and consumed stays
      // 1, so a caller's index does not pass the end.
      parsed.longName = body;
      if (hasNext) {
        parsed.value = words[index + 1];
        parsed.consumed = 2;
      }
    }
    return parsed;
  }

  for (std::size_t k = 1; k < word.size(); ++k) {
    if (shortOptions.find(word[k]) == std::string_view::npos) continue;
    parsed.shortLetter = word[k];
    if (k + 1 < word.size()) {
      parsed.value = word.substr(k + 1);
    } else if (hasNext) {
      parsed.value = words[index + 1];
      parsed.consumed = 2;
    }
    break;
  }
  return parsed;
}

// "python3 -W ignore tools/run.py" returns "run.py": -W takes ignore along, and the next word has
// a slash. "python3 -m http.server 8000" returns "http.server".
std::string_view describeCommand(std::string_view name, std::string_view commandLine) {
  std::size_t position = 0;
  const std::string_view first = nextWord(commandLine, position);
  if (first.empty()) return name;
  const std::string_view program = baseName(first);
  const Interpreter* interpreter = findInterpreter(program);
  if (interpreter == nullptr) return program;

  for (std::string_view word = nextWord(commandLine, position); !word.empty();
       word = nextWord(commandLine, position)) {
    // What follows such an option is program text, so the scan stops before a dot or slash in it
    // can pass for a script name.
    if (containsWord(interpreter->inlineCodeOptions, word)) return program;
    if (interpreter->moduleSwitch && (word == "-m" || word == "--module")) {
      const std::string_view module = nextWord(commandLine, position);
      return module.empty() ? program : module;
    }
    if (word.starts_with("--")) {
      if (word.find('=') == std::string_view::npos && containsWord(interpreter->longOptions, word.substr(2))) {
        (void)nextWord(commandLine, position);
      }
      continue;
    }
    if (word == "-") continue;
    if (word.front() == '-') {
      // Only the last letter can take the next word as its value; an earlier letter would have its
      // value in the same word.
      if (interpreter->shortOptions.find(word.back()) != std::string_view::npos) {
        (void)nextWord(commandLine, position);
      }
      continue;
    }
    // A plain word is passed over: in "deno run server.ts" run is skipped and server.ts is taken
    // for its dot. If no word qualifies, the interpreter's own name is returned.
    if (word.find('/') != std::string_view::npos || baseName(word).find('.') != std::string_view::npos) {
      return baseName(word);
    }
  }
  return program;
}

const ProcessRecord* findShellProcess(std::span<const ProcessRecord> records) {
  const ProcessRecord* shell = nullptr;
  for (const auto& record : records) {
    if (record.isRoot) {
      shell = &record;
      break;
    }
  }
  if (shell == nullptr || (shell->name != "login" && shell->name != "-login")) return shell;
  // A login process without a child whose name starts with a dash is returned itself.
  for (const auto& record : records) {
    if (&record != shell && record.ppid == shell->pid && record.name.starts_with('-')) return &record;
  }
  return shell;
}

// If the shell zsh runs make and make runs a childless cc, all in the foreground, make is passed
// over for its foreground child. The title is then "cc" with make after the parent mark.
std::string describeForegroundProcess(std::span<const ProcessRecord> records, int form) {
  if (records.empty()) return {};
  const ProcessRecord* shell = findShellProcess(records);

  auto hasForegroundChild = [&records](const ProcessRecord& parent) {
    for (const auto& record : records) {
      if (&record != &parent && record.foreground && record.ppid == parent.pid) return true;
    }
    return false;
  };
  const ProcessRecord* chosen = nullptr;
  for (const auto& record : records) {
    // Only the ends of foreground chains qualify. A pipeline can have several, and the first in
    // record order wins.
    if (record.foreground && &record != shell && !hasForegroundChild(record)) {
      chosen = &record;
      break;
    }
  }
  if (chosen == nullptr) {
    return shell == nullptr ? std::string() : std::string(describeCommand(shell->name, shell->commandLine));
  }

  const std::string_view chosenName = describeCommand(chosen->name, chosen->commandLine);
  std::string title;
  // describeRemote is not tried for the form with arguments. When it is tried and fails, title is
  // still empty and gets the plain name.
  if (form != kTitleShort || !describeRemote(chosen->commandLine, title)) {
    title = chosenName;
    if (form == kTitleWithArguments) {
      const std::size_t space = chosen->commandLine.find(' ');
      if (space != std::string::npos && space + 1 < chosen->commandLine.size()) {
        title += std::string_view(chosen->commandLine).substr(space);
      }
    }
  }

  // A program that hands its work to one child (a build driver, a wrapper
  // script) is best named together with that child.
  auto onlyChild = [&records](const ProcessRecord& parent) -> const ProcessRecord* {
    // Children count here whether or not they are in the foreground. The chosen process has no
    // foreground child, so a direct child found for it is outside the foreground group.
    const ProcessRecord* child = nullptr;
    for (const auto& record : records) {
      if (record.ppid != parent.pid || record.pid == parent.pid || record.isRoot || record.name.empty()) continue;
      if (child != nullptr) return nullptr;
      child = &record;
    }
    return child;
  };
  const ProcessRecord* descendant = chosen;
  for (int step = 0; step < kMaxChildSteps; ++step) {
    const ProcessRecord* child = onlyChild(*descendant);
    if (child == nullptr) break;
    descendant = child;
  }
  if (descendant != chosen) {
    const std::string_view descendantName = describeCommand(descendant->name, descendant->commandLine);
    // Equal names would only repeat the title, as when a program forks a copy of itself, so the
    // parent is tried instead.
    if (descendantName != chosenName) {
      title += kChildMark;
      title += descendantName;
      return title;
    }
  }

  for (const auto& record : records) {
    if (record.pid != chosen->ppid) continue;
    if (&record != shell && !record.isRoot && &record != chosen && !record.name.empty()) {
      const std::string_view parentName = describeCommand(record.name, record.commandLine);
      if (parentName != chosenName) {
        title += kParentMark;
        title += parentName;
      }
    }
    break;
  }
  return title;
}

}  // namespace talvenrik
