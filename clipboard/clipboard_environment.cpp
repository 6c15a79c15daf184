/*
 * Prepares what a session's shell needs so that names such as pbpaste and xclip run the host
 * executable. buildClipboardEnvironment drives the work: it finds a usable path to the executable,
 * makes a private directory beside the socket, places the links there and returns the variables
 * that put it first in PATH. For zsh it also writes two startup files that run the user's own ones
 * in between. Each step must succeed before the next, and a failure yields an empty list, though
 * directories and links already made stay on disk. shellExportLines and writeShellExports turn
 * such a list into shell text.
 */
#include "clipboard/clipboard_environment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core/control_paths.h"
#include "core/standard_streams.h"
#include "core/text_helpers.h"

namespace talvenrik {

namespace {

// zsh reads this file because ZDOTDIR points at the startup directory. It puts the user's ZDOTDIR
// back before sourcing their .zshenv, then records the value again, since that file may have
// changed it. Only a login shell that reads startup files is sent back to the startup directory,
// for .zprofile; other shells go on with the user's own directory.
constexpr std::string_view kZshEnv =
    "if [[ $TALVENRIK_CLIPBOARD_USER_ZDOTDIR_SET == 1 ]]; then\n"
    "    export ZDOTDIR=$TALVENRIK_CLIPBOARD_USER_ZDOTDIR\n"
    "else\n"
    "    unset ZDOTDIR\n"
    "fi\n"
    "[[ -r ${ZDOTDIR-$HOME}/.zshenv ]] && source \"${ZDOTDIR-$HOME}/.zshenv\"\n"
    "export TALVENRIK_CLIPBOARD_USER_ZDOTDIR_SET=${+ZDOTDIR}\n"
    "export TALVENRIK_CLIPBOARD_USER_ZDOTDIR=${ZDOTDIR-}\n"
    "if [[ -o login && -o rcs ]]; then\n"
    "    export ZDOTDIR=$TALVENRIK_CLIPBOARD_TOOLS/startup\n"
    "fi\n";
// Runs after the user's .zprofile so that PATH changes made there cannot leave the tools directory
// behind other entries. ZDOTDIR is the user's again by then, so zsh takes the later startup files
// from their directory.
constexpr std::string_view kZshProfile =
    "if [[ $TALVENRIK_CLIPBOARD_USER_ZDOTDIR_SET == 1 ]]; then\n"
    "    export ZDOTDIR=$TALVENRIK_CLIPBOARD_USER_ZDOTDIR\n"
    "else\n"
    "    unset ZDOTDIR\n"
    "fi\n"
    "[[ -r ${ZDOTDIR-$HOME}/.zprofile ]] && source \"${ZDOTDIR-$HOME}/.zprofile\"\n"
    "export PATH=\"$TALVENRIK_CLIPBOARD_TOOLS:$PATH\"\n"
    "unset TALVENRIK_CLIPBOARD_USER_ZDOTDIR TALVENRIK_CLIPBOARD_USER_ZDOTDIR_SET\n";
// An edit that changes the length of either script does not compile until its figure here is
// changed too.
static_assert(kZshEnv.size() == 407 && kZshProfile.size() == 335);

std::string_view fileNameOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Creates the directory and its missing parents, then insists that it is a
// directory of the real user (not a link to one) and closes it to others.
bool makePrivateDirectory(const std::string& path) {
  // Starting at 1 keeps the leading slash from being taken as a directory of its own: "/run/a"
  // makes "/run", then "/run/a". A prefix that exists already is accepted here, whatever it is,
  // and the final path is checked below.
  for (std::size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string prefix = path.substr(0, at);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat status {};
  // lstat does not follow a link, so a link to a directory fails the S_ISDIR test. The chmod is
  // needed because mkdir leaves the mode of an existing directory as it was.
  return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::getuid() &&
         ::chmod(path.c_str(), 0700) == 0;
}

// A link to this very executable stays; any other name there is never
// replaced.
bool placeLink(const std::string& link, const std::string& executable) {
  struct stat status {};
  if (::lstat(link.c_str(), &status) == 0) {
    if (!S_ISLNK(status.st_mode)) return false;
    std::string target(4096, '\0');
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size() - 1);
    // readlink adds no terminating zero, so the comparison relies on the returned length.
    return length > 0 && std::string_view(target.data(), static_cast<std::size_t>(length)) == executable;
  }
  // errno is still the one lstat set, so a link is made only when the name is absent. If the name
  // appears in the meantime, symlink fails rather than replacing it.
  return errno == ENOENT && ::symlink(executable.c_str(), link.c_str()) == 0;
}

// What the links lead to: this executable, or, once a newer build was
// installed over its path (the kernel then marks the path " (deleted)"),
// the program now at that path. The links outlive this process and serve
// the panes under whichever host follows it, and every build asks a host
// for the clipboard alike; a link to the replaced file would lead nowhere.
std::string linkTarget() {
  const std::string executable = readSelfExePath();
  struct stat own {};
  struct stat named {};
  if (executable.empty() || ::stat("/proc/self/exe", &own) != 0) return {};
  // The same device and inode show that the path still names the running file, which
  // /proc/self/exe reaches even after its name is gone.
  if (::stat(executable.c_str(), &named) == 0 && named.st_dev == own.st_dev && named.st_ino == own.st_ino) {
    return executable;
  }
  const std::string installed = stripDeletedSuffix(executable);
  // With no suffix to strip there is no replaced build to look for. Otherwise the path must name a
  // regular file that the real user may execute, or no links are made.
  if (installed == executable || ::stat(installed.c_str(), &named) != 0 || !S_ISREG(named.st_mode) ||
      ::access(installed.c_str(), X_OK) != 0) {
    return {};
  }
  return installed;
}

}  // namespace

// The socket's file name is part of the path, so two sockets in one directory get separate links:
// "/run/u/a.sock" gives "/run/u/clipboard-tools/a.sock".
std::string clipboardLinkDirectory(std::string_view socketPath) {
  const std::size_t slash = socketPath.rfind('/');
  const std::string_view directory = slash == std::string_view::npos ? std::string_view{} : socketPath.substr(0, slash);
  std::string path(directory);
  path += "/clipboard-tools/";
  path += fileNameOf(socketPath);
  return path;
}

// Without this filter, a PATH inherited from another session could lead the search for a real tool
// back to a link. "/a::/run/clipboard-tools/s:/b" becomes "/a:/b".
std::string nativePathOf(std::string_view path) {
  std::string kept;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(path.find(':', start), path.size());
    const std::string_view entry = path.substr(start, end - start);
    bool toolsComponent = false;
    for (std::size_t at = 0; at <= entry.size();) {
      const std::size_t stop = std::min(entry.find('/', at), entry.size());
      // Whole components are compared, so an entry such as "/opt/my-clipboard-tools" is kept.
      if (entry.substr(at, stop - at) == "clipboard-tools") toolsComponent = true;
      at = stop + 1;
    }
    if (!entry.empty() && !toolsComponent) {
      if (!kept.empty()) kept += ':';
      kept += entry;
    }
    if (end == path.size()) break;
    start = end + 1;
  }
  return kept;
}

bool writeFileReplacing(const std::string& path, std::span<const uint8_t> bytes) {
  // The temporary file sits in the same directory because rename cannot cross file systems.
  // Readers of the path see either the old contents or the new, not a half-written file.
  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return false;
  const auto abandon = [&] {
    ::close(fd);
    ::unlink(temporary.c_str());
    return false;
  };
  struct stat status {};
  // mkstemp creates the file with mode 0600, so the old file's bits are copied before the rename
  // puts the new one in its place.
  if (::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::fchmod(fd, status.st_mode & 07777) != 0) {
    return abandon();
  }
  if (!writeAllStdout(bytes, fd)) return abandon();
  if (::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

std::vector<std::string> buildClipboardEnvironment(std::string_view socketPath, std::string_view shellPath) {
  const std::string executable = linkTarget();
  if (executable.empty() || socketPath.empty()) return {};
  if (socketPath.front() != '/') {
    std::fprintf(stderr, "talvenrik-host: clipboard helpers require an absolute socket path\n");
    return {};
  }
  const std::string tools = clipboardLinkDirectory(socketPath);
  if (!makePrivateDirectory(tools)) return {};
  for (const std::string_view name : kClipboardLinkNames) {
    if (!placeLink(tools + "/" + std::string(name), executable)) return {};
  }
  const char* inherited = std::getenv("PATH");
  const std::string native = nativePathOf(inherited != nullptr ? inherited : "/usr/bin:/bin");
  std::vector<std::string> entries{
      "PATH=" + tools + ":" + native,
      "TALVENRIK_CLIPBOARD_SOCKET=" + std::string(socketPath),
      "TALVENRIK_CLIPBOARD_TOOLS=" + tools,
      "TALVENRIK_CLIPBOARD_NATIVE_PATH=" + native,
  };
  // The four entries suffice for other shells; the shell is recognised by its file name alone.
  if (fileNameOf(shellPath) != "zsh") return entries;
  const std::string startup = tools + "/startup";
  const auto bytesOf = [](std::string_view text) {
    return std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  };
  if (!makePrivateDirectory(startup) || !writeFileReplacing(startup + "/.zshenv", bytesOf(kZshEnv)) ||
      !writeFileReplacing(startup + "/.zprofile", bytesOf(kZshProfile))) {
    return {};
  }
  const char* userZdotdir = std::getenv("ZDOTDIR");
  // The flag tells an unset ZDOTDIR from an empty one, which the value alone cannot: unset gives
  // "0" and an empty value, empty gives "1" and an empty value.
  entries.push_back(std::string("TALVENRIK_CLIPBOARD_USER_ZDOTDIR_SET=") + (userZdotdir != nullptr ? "1" : "0"));
  entries.push_back(std::string("TALVENRIK_CLIPBOARD_USER_ZDOTDIR=") + (userZdotdir != nullptr ? userZdotdir : ""));
  entries.push_back("ZDOTDIR=" + startup);
  return entries;
}

std::string shellExportLines(std::span<const std::string> entries) {
  std::string text;
  for (const std::string& entry : entries) {
    // An entry without "=" is exported under its whole text with an empty value.
    const std::size_t equals = std::min(entry.find('='), entry.size());
    text += "export ";
    text.append(entry, 0, equals);
    text += "='";
    for (std::size_t at = equals + 1; at < entry.size(); ++at) {
      if (entry[at] == '\'') {
        // A single quote cannot stand inside single quotes, so the string is closed, an escaped
        // quote added and the string reopened: it's becomes 'it'\''s'.
        text += "'\\''";
      } else {
        text += entry[at];
      }
    }
    text += "'\n";
  }
  return text;
}

int writeShellExports(std::span<const std::string> entries, int fd) {
  const std::string text = shellExportLines(entries);
  return writeAllStdout(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), fd) ? 0 : 1;
}

}  // namespace talvenrik
