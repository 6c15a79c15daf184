/*
 * Gives tests throwaway directories, temporary environment settings and small file probes. The
 * scoped types change process state in their constructors and undo it in their destructors, so
 * nested ones must unwind in reverse order. The environment belongs to the whole process, so they
 * do not suit tests whose other threads read it meanwhile.
 */
#pragma once

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace talvenrik::test_support {

// A private temporary directory, removed with everything in it.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/tvk-files-XXXXXX";
    // mkdtemp replaces the X characters in place, hence the writable string. On failure path_
    // stays empty and the destructor has nothing to remove.
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  // The second walk goes depth first because remove() needs a directory to be empty. Neither walk
  // follows symbolic links, so their targets are left alone.
  ~ScratchDirectory() {
    if (path_.empty()) return;
    // Make every directory writable again first, so that nothing a test
    // locked down stays behind.
    ::nftw(
        path_.c_str(),
        [](const char* entry, const struct stat* status, int kind, FTW*) {
          // Existing bits are kept and owner access is added: 0500 becomes 0700.
          if (kind == FTW_D) ::chmod(entry, (status->st_mode & 07777) | 0700);
          return 0;
        },
        16, FTW_PHYS);
    ::nftw(
        path_.c_str(), [](const char* entry, const struct stat*, int, FTW*) { return ::remove(entry); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  // A copy would remove the same directory a second time.
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A private TALVENRIK_HOME for the life of the object; the variable the
// process had is put back afterwards.
class ScratchHome {
 public:
  ScratchHome() {
    const char* previous = std::getenv("TALVENRIK_HOME");
    if (previous != nullptr) kept_ = previous;
    ::setenv("TALVENRIK_HOME", home_.path().c_str(), 1);
  }
  ~ScratchHome() {
    if (kept_) {
      ::setenv("TALVENRIK_HOME", kept_->c_str(), 1);
    } else {
      ::unsetenv("TALVENRIK_HOME");
    }
  }
  ScratchHome(const ScratchHome&) = delete;
  ScratchHome& operator=(const ScratchHome&) = delete;

  [[nodiscard]] const std::string& path() const { return home_.path(); }

 private:
  // Members are destroyed after the destructor body, so the variable is restored before the
  // directory disappears.
  ScratchDirectory home_;
  // No value means the variable was unset, which differs from set but empty.
  std::optional<std::string> kept_;
};

inline void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// No value means the file could not be opened; an empty file gives "".
inline std::optional<std::string> readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A link reports its own mode, not its target's. A failed lookup gives 0.
inline mode_t permissionsOf(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

// A dangling link counts as existing.
inline bool exists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The text is copied because setenv may invalidate the pointer from getenv.
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }
  ~ScopedEnv() {
    if (previous_) {
      ::setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace talvenrik::test_support
