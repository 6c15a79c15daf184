#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace talvenrik {

// What a replace of a durable file achieved.  A failed directory sync after
// the rename still leaves the new contents in place under the final name, so
// it is not reported as a lost write: callers must not remove or rewrite the
// file because of it.
enum class DurableWrite : std::uint8_t {
  Failed = 0,            // the old contents (or no file) remain
  SavedUnconfirmed = 1,  // saved, durability not confirmed
  Durable = 2,           // saved, and the directory entry is on disk
};

// A record file that is replaced whole, read whole and removed, each durably.
// Polymorphic so that a record store can be given another back-end.
class DurableFile {
 public:
  // The directory is the part of the path before its last '/' ("/" for a
  // file in the root directory, "." for a bare name).
  explicit DurableFile(std::string path);
  DurableFile(std::string path, std::string directory);
  virtual ~DurableFile();

  DurableFile(const DurableFile&) = delete;
  DurableFile& operator=(const DurableFile&) = delete;

  // Replaces the file through a temporary of this write's own beside it
  // ("<path>.writing." and six random characters): write, fsync, rename,
  // then fsync of the directory.  Partial contents never appear under the
  // path; of writers of one path at the same time, the last rename stays.
  // A writer holds a lock (flock) on its temporary until the rename, and
  // first removes the temporaries of the path whose lock it can take: those
  // that killed writers left. On a file system that takes no locks (ENOLCK)
  // it writes without one, and leaves every temporary but its own alone.
  // A failed write removes its own temporary and leaves errno saying why.
  [[nodiscard]] virtual DurableWrite write(const std::uint8_t* bytes, std::size_t count);

  // The whole contents of a regular file (not a symbolic link, FIFO or
  // device, none of which is waited on) of at most maximum bytes, or
  // nothing.
  [[nodiscard]] virtual std::optional<std::vector<std::uint8_t>> read(std::size_t maximum);

  // Removes the file and syncs the directory; a missing file is no error.
  [[nodiscard]] virtual bool remove();

  [[nodiscard]] const std::string& path() const noexcept { return path_; }
  [[nodiscard]] const std::string& directory() const noexcept { return directory_; }

 private:
  std::string path_;
  std::string directory_;
};

// Whether a flock error means that the file system takes no locks at all
// (an NFS home without a lock daemon answers ENOLCK), not that the lock is
// held or that the file is at fault.
[[nodiscard]] bool locksUnsupported(int error);

// The whole of a regular file (not a symbolic link) of at most 1048576
// bytes, as the records files of another host are read; nothing otherwise.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> readRecordFileAtMost(const std::string& path);

}  // namespace talvenrik
