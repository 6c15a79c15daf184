#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace talvenrik {

// Paths of the control directory and the files in it are built in buffers of
// this size; a path that does not fit is a failure.
inline constexpr std::size_t kStatePathBufferSize = 1024;

// Writes the control directory (TALVENRIK_HOME when set and not empty, else
// "<home>/.talvenrik") into the buffer and returns its length; 0 with an empty
// text when the buffer is missing, the home directory is unknown or the path
// does not fit.
[[nodiscard]] std::size_t stateDirectory(char* buffer, std::size_t size);

// "<control directory>/<name>"; 0 with an empty text when the name is empty
// or anything fails.
[[nodiscard]] std::size_t stateFilePath(std::string_view name, char* buffer, std::size_t size);

// Resolves the control directory and makes it a private directory.
[[nodiscard]] bool ensureStateDirectory();

// True when the path is (now) a directory, not a symbolic link, owned by the
// effective user with mode 0700; creates it when missing and narrows its mode.
[[nodiscard]] bool ensurePrivateDirectory(const char* path);

// What to tell a person whose state directory ensureStateDirectory refused
// (without the line feed): when something exists under its name, that it is
// not a private directory of theirs.
[[nodiscard]] std::string stateDirectoryFailureText();

// Results of writeSealedFile.
inline constexpr int kSealedWriteFailed = 0;    // nothing changed
inline constexpr int kSealedWriteUnsynced = 1;  // replaced; the directory sync failed
inline constexpr int kSealedWriteSynced = 2;    // replaced and synced

// Replaces the file at an absolute path whole, through a 0600 temporary file
// in the same directory, for directories the host does not create itself:
// the parent must be owned by the effective user and closed to group and
// others.  Returns one of the kSealedWrite* results.
[[nodiscard]] int writeSealedFile(std::string_view path, const std::uint8_t* bytes, std::size_t count);

// Writes all bytes, retrying after signals; a write of nothing is a failure.
[[nodiscard]] bool writeAllBytes(int fd, std::span<const std::uint8_t> bytes);

// Syncs the directory that holds the path: the part before its last '/'
// ("/" for a file in the root, "." for a bare name).
[[nodiscard]] bool syncDirectoryOf(std::string_view path);

// Reads up to size bytes of the file into the buffer and returns how many
// arrived; without a buffer (or with size 0) reads the file through and
// returns its length.  -1 on failure.  Counts in 64 bits, so files of 2 GiB
// and more are measured correctly.
[[nodiscard]] std::int64_t readFileInto(const char* path, std::uint8_t* buffer, std::size_t size);
// The same for a file already open, read from where its offset stands.
[[nodiscard]] std::int64_t readDescriptorInto(int fd, std::uint8_t* buffer, std::size_t size);

// What a file of the given mode is, for a person: "a directory", "a FIFO",
// "a character device", "a block device", "a socket", "a symbolic link";
// "no regular file" for anything else that is none.
[[nodiscard]] std::string_view fileKindName(unsigned mode);

// The kind of what the path names, not followed, when that is something
// other than a regular file ("a FIFO" and the like); empty when it is a
// regular file or names nothing.
[[nodiscard]] std::string_view nonRegularFileKind(const char* path);

// The process id a pid file holds: its leading decimal digits, read without
// following a link and without waiting (a FIFO under the name is no pid
// file), from a regular file only. None when there is no such number.
[[nodiscard]] std::optional<long> readPidFile(const char* path);

}  // namespace talvenrik
