#pragma once

// The scripts shells source to report their prompts (OSC 133) and working
// directory (OSC 7), written into "<control directory>/shell-integration".

#include <span>
#include <string>
#include <string_view>

namespace talvenrik {

struct ShellIntegrationScript {
  std::string_view name;
  std::string_view text;
};

// bash.sh, zsh.sh and fish.fish, in that order.
[[nodiscard]] std::span<const ShellIntegrationScript> shellIntegrationScripts();

// Writes the scripts that are missing or differ into the control directory's
// "shell-integration" folder and returns that folder; empty when it or a
// script could not be written.
[[nodiscard]] std::string writeShellIntegration();

}  // namespace talvenrik
