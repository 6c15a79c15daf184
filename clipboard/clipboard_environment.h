#pragma once

// The environment that makes the clipboard tools of a session's programs
// reach the host: a private directory of links named like the tools, all
// pointing at the host executable, put first in PATH, and the variables the
// helper reads to find its host and the machine's own tools.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvenrik {

// The link names, in the order they are made. There are deliberately none
// for the copying tools that only ever talk to the native clipboard.
inline constexpr std::string_view kClipboardLinkNames[] = {"pbpaste", "pngpaste", "wl-paste", "xclip", "xsel"};

// "<dir of S>/clipboard-tools/<file name of S>".
[[nodiscard]] std::string clipboardLinkDirectory(std::string_view socketPath);

// The PATH entries that can lead to a real tool: empty entries and entries
// with a "clipboard-tools" component are dropped, the rest kept in order.
[[nodiscard]] std::string nativePathOf(std::string_view path);

// Replaces the file with the bytes through a sibling "<path>.XXXXXX" and a
// rename; an existing regular file keeps its permission bits.
[[nodiscard]] bool writeFileReplacing(const std::string& path, std::span<const uint8_t> bytes);

// The NAME=value entries (four, or seven for zsh), or none on any failure.
[[nodiscard]] std::vector<std::string> buildClipboardEnvironment(std::string_view socketPath,
                                                                 std::string_view shellPath);

// The entries as shell export lines with single-quoted values.
[[nodiscard]] std::string shellExportLines(std::span<const std::string> entries);
// Writes them to the descriptor (standard output); 0, or 1 on a failed write.
[[nodiscard]] int writeShellExports(std::span<const std::string> entries, int fd = 1);

}  // namespace talvenrik
