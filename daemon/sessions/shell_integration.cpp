/*
 * Holds the bash, zsh and fish scripts as text built into the program and puts them on disk for
 * shells to source. Each script hooks its shell's prompt and command start, and prints the marks,
 * the encoded directory and the host from there. Writing first makes sure of the folder, then
 * compares each file with its text and replaces only those that differ, so repeated calls leave
 * matching files alone.
 */
#include "daemon/sessions/shell_integration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "core/control_paths.h"
#include "core/private_files.h"

namespace talvenrik {

namespace {

// The prompt function reads $? before anything else can overwrite it, and returns it so that the
// user's own prompt command still sees it. Arming comes last, which keeps the DEBUG trap quiet
// while the prompt work runs. Trailing semicolons and spaces are cut from the user's
// PROMPT_COMMAND because joining it with "; " would otherwise give ";;", a syntax error: "foo; "
// becomes "__talvenrik_prompt_start; foo; __talvenrik_prompt_arm".
constexpr std::string_view kBashScript = R"SH(# Shell integration for bash: prompt marks (OSC 133) and location reports
# (OSC 7) for the terminal host.  Sourced once per shell.
if [ -n "${TALVENRIK_SHELL_INTEGRATION_DONE-}" ]; then return 0 2>/dev/null || exit 0; fi
TALVENRIK_SHELL_INTEGRATION_DONE=1

__talvenrik_host="${HOSTNAME:-$(hostname 2>/dev/null)}"

# Percent-encodes every byte outside A-Z a-z 0-9 and "/._~-" into
# __talvenrik_encoded; a path of safe bytes only is taken as it is.
__talvenrik_urlencode() {
  local LC_ALL=C
  local text="$1" out= c i
  case "$text" in
    *[!A-Za-z0-9/._~-]*) ;;
    *) __talvenrik_encoded="$text"; return 0 ;;
  esac
  for (( i = 0; i < ${#text}; i++ )); do
    c="${text:i:1}"
    case "$c" in
      [A-Za-z0-9/._~-]) out+="$c" ;;
      *) printf -v c '%%%02X' "'$c"; out+="$c" ;;
    esac
  done
  __talvenrik_encoded="$out"
}

__talvenrik_prompt_start() {
  local status=$?
  __talvenrik_armed=
  printf '\033]133;D;%s\007\033[7 q\033]133;A\007' "$status"
  __talvenrik_urlencode "$PWD"
  printf '\033]7;file://%s%s\007' "$__talvenrik_host" "$__talvenrik_encoded"
  printf '\033]1337;RemoteHost=%s@%s\007' "${USER:-${LOGNAME-}}" "$__talvenrik_host"
  return $status
}

__talvenrik_prompt_arm() { __talvenrik_armed=1; }

# The DEBUG trap runs before every simple command: mark only the first one of
# a command line read after a prompt, never during completion, and not for an
# empty line (whose first command is the prompt work itself).
__talvenrik_preexec() {
  [ -n "${__talvenrik_armed-}" ] || return 0
  [ -z "${COMP_LINE-}" ] || return 0
  __talvenrik_armed=
  case "$BASH_COMMAND" in
    __talvenrik_prompt_start*) return 0 ;;
  esac
  printf '\033]133;C\007'
}

__talvenrik_user_prompt_command="${PROMPT_COMMAND-}"
while :; do
  case "$__talvenrik_user_prompt_command" in
    *[\;\ ]) __talvenrik_user_prompt_command="${__talvenrik_user_prompt_command%?}" ;;
    *) break ;;
  esac
done
PROMPT_COMMAND="__talvenrik_prompt_start${__talvenrik_user_prompt_command:+; $__talvenrik_user_prompt_command}; __talvenrik_prompt_arm"
unset __talvenrik_user_prompt_command
trap '__talvenrik_preexec' DEBUG

if ! declare -F claude >/dev/null 2>&1; then
  claude() {
    ConEmuANSI=ON FORCE_HYPERLINK=1 CLAUDE_CODE_FORCE_SYNC_OUTPUT=1 CLAUDE_CODE_FORCE_STRIKETHROUGH=1 \
      command claude "$@"
  }
fi
)SH";

// Turning multibyte off makes the index step through bytes, and emulate -L keeps that option
// change inside the function. The encoder answers in REPLY, which precmd declares local so the
// user's own REPLY is untouched: "/a b" comes back as "/a%20b". The precmd hook goes in front of
// those already listed.
constexpr std::string_view kZshScript = R"SH(# Shell integration for zsh: prompt marks (OSC 133) and location reports
# (OSC 7) for the terminal host.  Sourced once per shell.
[[ -n "${TALVENRIK_SHELL_INTEGRATION_DONE-}" ]] && return 0
typeset -g TALVENRIK_SHELL_INTEGRATION_DONE=1

typeset -g __talvenrik_host="${HOST:-${HOSTNAME:-$(hostname 2>/dev/null)}}"

# Percent-encodes every byte outside A-Z a-z 0-9 and "/._~-" into REPLY; a
# path of safe bytes only is taken as it is.
__talvenrik_urlencode() {
  emulate -L zsh
  unsetopt multibyte
  local LC_ALL=C
  local text="$1" out= c
  integer i
  if [[ "$text" != *[^A-Za-z0-9/._~-]* ]]; then
    REPLY="$text"
    return 0
  fi
  for (( i = 1; i <= ${#text}; i++ )); do
    c="${text[i]}"
    if [[ "$c" == [A-Za-z0-9/._~-] ]]; then
      out+="$c"
    else
      printf -v c '%%%02X' "'$c"
      out+="$c"
    fi
  done
  REPLY="$out"
}

__talvenrik_precmd() {
  local last=$?
  printf '\033]133;D;%s\007\033[7 q\033]133;A\007' "$last"
  local REPLY
  __talvenrik_urlencode "$PWD"
  printf '\033]7;file://%s%s\007' "$__talvenrik_host" "$REPLY"
  printf '\033]1337;RemoteHost=%s@%s\007' "${USER:-${LOGNAME-}}" "$__talvenrik_host"
}

__talvenrik_preexec() { printf '\033]133;C\007'; }

typeset -ga precmd_functions preexec_functions
precmd_functions=(__talvenrik_precmd "${precmd_functions[@]}")
preexec_functions+=(__talvenrik_preexec)

if (( ! ${+functions[claude]} )); then
  claude() {
    ConEmuANSI=ON FORCE_HYPERLINK=1 CLAUDE_CODE_FORCE_SYNC_OUTPUT=1 CLAUDE_CODE_FORCE_STRIKETHROUGH=1 \
      command claude "$@"
  }
fi
)SH";

// The guard wraps the whole script in a block instead of returning early. The prompt handler saves
// $status first, since the commands after it change it, and any %2F in the escaped path is turned
// back into a slash.
constexpr std::string_view kFishScript = R"SH(# Shell integration for fish: prompt marks (OSC 133) and location reports
# (OSC 7) for the terminal host.  Sourced once per shell.
if not set -q TALVENRIK_SHELL_INTEGRATION_DONE
    set -g TALVENRIK_SHELL_INTEGRATION_DONE 1
    set -g __talvenrik_host (hostname 2>/dev/null)

    function __talvenrik_prompt --on-event fish_prompt
        set -l last $status
        printf '\e]133;D;%s\a\e[7 q\e]133;A\a' $last
        set -l location (string escape --style=url -- $PWD | string replace -a '%2F' '/')
        printf '\e]7;file://%s%s\a' $__talvenrik_host $location
        printf '\e]1337;RemoteHost=%s@%s\a' $USER $__talvenrik_host
    end

    function __talvenrik_preexec --on-event fish_preexec
        printf '\e]133;C\a'
    end

    if not functions -q claude
        function claude
            ConEmuANSI=ON FORCE_HYPERLINK=1 CLAUDE_CODE_FORCE_SYNC_OUTPUT=1 CLAUDE_CODE_FORCE_STRIKETHROUGH=1 command claude $argv
        end
    end
end
)SH";

// The names become file names in the folder. A script added here also needs its own term in the
// size check in writeShellIntegration, which lists them one by one.
constexpr std::array<ShellIntegrationScript, 3> kScripts = {{
    {"bash.sh", kBashScript},
    {"zsh.sh", kZshScript},
    {"fish.fish", kFishScript},
}};

constexpr std::size_t kLongestScript = 16384;

// True when the file at the path holds exactly the text.
bool holdsText(const std::string& path, std::string_view text) {
  // One byte more than the longest script allowed: a buffer of just 16384 bytes could not show
  // that a file runs on past a script of that size.
  std::vector<std::uint8_t> bytes(kLongestScript + 1);
  // A negative result is ruled out before the cast, which would turn it into a huge size, and the
  // lengths must agree before the bytes are compared.
  const std::int64_t got = readFileInto(path.c_str(), bytes.data(), bytes.size());
  return got >= 0 && static_cast<std::size_t>(got) == text.size() &&
         std::string_view(reinterpret_cast<const char*>(bytes.data()), text.size()) == text;
}

}  // namespace

std::span<const ShellIntegrationScript> shellIntegrationScripts() { return kScripts; }

std::string writeShellIntegration() {
  char directory[kStatePathBufferSize];
  const std::size_t length = controlDirectory(directory, sizeof directory);
  if (length == 0) return {};
  std::string folder(directory, length);
  folder += "/shell-integration";
  // A folder left by an earlier call is fine, but EEXIST is also what a plain file or a link of
  // that name gives, so the kind is checked next.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
  struct stat status {};
  // lstat does not follow a link, so a symbolic link fails the directory test even when it points
  // to a folder of the same user.
  if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) return {};

  for (const ShellIntegrationScript& script : kScripts) {
    static_assert(kBashScript.size() <= kLongestScript && kZshScript.size() <= kLongestScript &&
                  kFishScript.size() <= kLongestScript);
    const std::string path = folder + "/" + std::string(script.name);
    if (holdsText(path, script.text)) continue;
    // A failure ends the call with an empty result, but scripts written before it stay in place
    // and are skipped as matching next time.
    if (writeSealedFile(path, reinterpret_cast<const std::uint8_t*>(script.text.data()), script.text.size()) ==
        kSealedWriteFailed) {
      return {};
    }
  }
  return folder;
}

}  // namespace talvenrik
