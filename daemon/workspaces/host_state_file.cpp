// The file handling of the host state file ("<socket path>.layouts").

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/control_paths.h"
#include "core/private_files.h"
#include "daemon/daemon.h"

namespace talvenrik {

bool Daemon::writeHostStateFile() {
  // Held workspaces first, in table order, then the kept records in list
  // order; a name is listed once and the file holds at most 64 records.
  std::vector<WorkspaceRecord> collected;
  const auto nameListed = [&](const std::string& name) {
    return !name.empty() && std::any_of(collected.begin(), collected.end(),
                                        [&](const WorkspaceRecord& r) { return r.name == name; });
  };
  for (const std::unique_ptr<Workspace>& workspace : workspaceTable.workspaces) {
    if (collected.size() >= kRecordsPerFile) break;
    if (workspace->origin != 0 || workspace->transient != 0 || workspace->panes.empty()) continue;
    std::optional<WorkspaceRecord> record = recordWorkspaces(*workspace);
    if (!record || nameListed(record->name)) continue;
    workspace->record = *record;
    collected.push_back(std::move(*record));
  }
  for (const KeptWorkspaceRecord& kept : workspaceTable.keptRecords) {
    if (collected.size() >= kRecordsPerFile) break;
    if (nameListed(kept.record.name)) continue;
    collected.push_back(kept.record);
  }
  if (collected.empty()) return replaceHostStateFile({});
  return replaceHostStateFile(encodeLayoutRecordFile(collected));
}

bool Daemon::replaceHostStateFile(std::span<const std::uint8_t> encoded) {
  if (stateFile.layoutsPath.empty()) return false;
  if (encoded.empty()) {
    if (::unlink(stateFile.layoutsPath.c_str()) != 0 && errno != ENOENT) {
      std::fprintf(stderr, "daemon: could not remove %s: %s\n", stateFile.layoutsPath.c_str(), std::strerror(errno));
      return false;
    }
    stateFile.hostStateBytes.clear();
    return true;
  }
  if (std::equal(encoded.begin(), encoded.end(), stateFile.hostStateBytes.begin(), stateFile.hostStateBytes.end()))
    return true;

  const std::string temporary = stateFile.layoutsPath + ".tmp";
  UniqueFd file = openPrivateDescriptor(temporary.c_str(), O_TRUNC);
  bool renamed = false;
  const bool written = file.valid() && writeAllBytes(file.get(), encoded) && ::fsync(file.get()) == 0 &&
                       file.close() == 0 &&
                       (renamed = ::rename(temporary.c_str(), stateFile.layoutsPath.c_str()) == 0) &&
                       // Without the directory sync a crash can bring back the old file, and with it
                       // records the host no longer keeps (or lose the new ones).
                       syncDirectoryOf(stateFile.layoutsPath);
  if (!written) {
    const int failure = errno;
    std::fprintf(stderr, "daemon: could not write %s: %s\n", stateFile.layoutsPath.c_str(), std::strerror(failure));
    if (!renamed) ::unlink(temporary.c_str());
    return false;
  }
  stateFile.hostStateBytes.assign(encoded.begin(), encoded.end());
  return true;
}

}  // namespace talvenrik
