// Workspaces back from their records: the records files read at set-up (the
// host's own and those of hosts that no longer run) and the restore of a
// kept record into a held workspace with new sessions.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "core/durable_file.h"
#include "core/host_helpers.h"
#include "daemon/daemon.h"
#include "daemon/clients/greeting.h"
#include "daemon/access/store_files.h"

namespace talvenrik {

namespace {

constexpr std::string_view kRecordsSuffix = ".layouts";
constexpr std::size_t kDirectoryEntriesLooked = 256;
constexpr uint64_t kRestoreWriteDelayMs = 1000;

// Another host's records file whose records were taken in, and the lock of
// that host, held until the file is removed or given up.
struct TakenFile {
  std::string path;
  UniqueFd lock;
};

// A pane the restore's build made, with the leaf it was made for.
struct CreatedPane {
  uint32_t pane = 0;
  PaneLeafData leaf;
};

void notePaneCreated(void* context, uint32_t pane, const PaneLeafData& leaf) {
  static_cast<std::vector<CreatedPane>*>(context)->push_back(CreatedPane{pane, leaf});
}

}  // namespace

void Daemon::takeInWorkspaceRecords() {
  if (stateFile.layoutsPath.empty()) return;
  if (std::optional<std::vector<uint8_t>> own = readRecordFileAtMost(stateFile.layoutsPath)) {
    LayoutRecordFileResult read = readLayoutRecordFile(*own);
    if (read.verdict == LayoutFileVerdict::Read) {
      stateFile.hostStateBytes = std::move(*own);
      addKeptRecords(std::move(read.records));
    } else {
      setRecordFileAside(layoutRecordDiagnostic(read));
    }
  } else if (::access(stateFile.layoutsPath.c_str(), F_OK) == 0) {
    setRecordFileAside("it is larger than a record file may be, or is no regular file this host may open");
  }
  if (!stateFile.othersTakenInLater) takeInOtherHostsRecords();
}

bool Daemon::servesSocketPath(std::string_view path) const {
  if (listenSockets.listenSocket.valid() && path == listenSockets.socketPath) return true;
  return std::any_of(listenSockets.listeners.begin(), listenSockets.listeners.end(),
                     [&](const AdoptedListener& listener) { return listener.fd.valid() && listener.path == path; });
}

void Daemon::takeInOtherHostsRecords() {
  if (stateFile.layoutsPath.empty()) return;
  const std::size_t slash = stateFile.layoutsPath.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : stateFile.layoutsPath.substr(0, slash);
  const std::string ownName =
      slash == std::string::npos ? stateFile.layoutsPath : stateFile.layoutsPath.substr(slash + 1);
  std::vector<std::string> names;
  if (DIR* listing = ::opendir(directory.c_str())) {
    for (std::size_t looked = 0; looked < kDirectoryEntriesLooked; ++looked) {
      const dirent* entry = ::readdir(listing);
      if (entry == nullptr) break;
      const std::string_view name = entry->d_name;
      if (name.size() > kRecordsSuffix.size() && name.ends_with(kRecordsSuffix) && name != ownName) {
        names.emplace_back(name);
      }
    }
    ::closedir(listing);
  }

  std::vector<TakenFile> taken;
  for (const std::string& name : names) {
    const std::string path = directory + "/" + name;
    const std::string_view storePath = std::string_view(path).substr(0, path.size() - kRecordsSuffix.size());
    // The records of a socket this host serves are those of the workspaces
    // it holds or was handed: never another host's.
    if (servesSocketPath(storePath)) continue;
    // The lock is opened as the stores' locks are: never through a link,
    // only a regular file of the user's closed to others, so that a name
    // planted in the directory cannot make this host create or lock a file
    // elsewhere. A lock that is held means that host is running.
    UniqueFd lock = lockStoreFile(storePath);
    if (!lock.valid() || hostListensAt(storePath)) continue;
    std::optional<std::vector<uint8_t>> bytes = readRecordFileAtMost(path);
    if (!bytes) continue;
    LayoutRecordFileResult read = readLayoutRecordFile(*bytes);
    if (read.verdict != LayoutFileVerdict::Read) {
      std::fprintf(stderr, "daemon: %s is not read because %s; it is left as it is\n", path.c_str(),
                   layoutRecordDiagnostic(read).c_str());
      continue;
    }
    std::fprintf(stderr, "daemon: taking in %zu workspace record(s) from %s, whose host is not running\n",
                 read.records.size(), path.c_str());
    addKeptRecords(std::move(read.records));
    taken.push_back(TakenFile{path, std::move(lock)});
  }
  // Another host's file goes only once its records are safe in this one's.
  if (!taken.empty() && writeHostStateIfDue()) {
    for (const TakenFile& file : taken) ::unlink(file.path.c_str());
  }
}

namespace {

constexpr std::string_view kEarlierWords = " (earlier";

// Two records of one workspace arrangement, whatever name, number, time
// and instances each was kept under.
bool sameArrangement(const WorkspaceRecord& a, const WorkspaceRecord& b) {
  return a.windows == b.windows && a.activeWindow == b.activeWindow && a.label == b.label && a.tags == b.tags &&
         a.windowLabels == b.windowLabels && a.tabLabels == b.tabLabels && a.windowTags == b.windowTags &&
         a.tabTags == b.tabTags && a.panes == b.panes;
}

// Whether a kept record of that name is the record's own, or its earlier.
bool keptUnderNameOf(std::string_view kept, std::string_view name) {
  return kept == name || (kept.starts_with(name) && kept.substr(name.size()).starts_with(kEarlierWords));
}

// The name with the words that it was kept beside a newer one: " (earlier)",
// then " (earlier 2)" and on, within the record name's limit.
std::string earlierName(std::string_view name, uint32_t round) {
  const std::string words =
      std::string(kEarlierWords) + (round == 1 ? std::string(")") : " " + std::to_string(round) + ")");
  std::size_t keep = std::min(name.size(), kRecordNameLimit - words.size());
  // Not inside a character.
  while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return std::string(name.substr(0, keep)) + words;
}

}  // namespace

void Daemon::addKeptRecords(std::vector<WorkspaceRecord> records) {
  const auto used = [&](uint32_t number) {
    return findSession(number) != nullptr ||
           std::any_of(workspaceTable.keptRecords.begin(), workspaceTable.keptRecords.end(),
                       [&](const KeptWorkspaceRecord& k) { return k.workspaceID == number; }) ||
           std::any_of(workspaceTable.workspaces.begin(), workspaceTable.workspaces.end(),
                       [&](const std::unique_ptr<Workspace>& w) { return w->id == number; });
  };
  const auto named = [&](std::string_view name) {
    return keptRecordNamed(name) != nullptr ||
           std::any_of(workspaceTable.workspaces.begin(), workspaceTable.workspaces.end(),
                       [&](const std::unique_ptr<Workspace>& w) { return w->name == name; });
  };
  for (WorkspaceRecord& record : records) {
    std::string renamed;
    if (!record.name.empty() && named(record.name)) {
      // The same arrangement kept twice, or kept beside the workspace it
      // records, loses nothing when it is not kept again.
      const bool keptAlready =
          std::any_of(workspaceTable.keptRecords.begin(), workspaceTable.keptRecords.end(),
                      [&](const KeptWorkspaceRecord& kept) {
                        return keptUnderNameOf(kept.record.name, record.name) && sameArrangement(kept.record, record);
                      }) ||
          std::any_of(workspaceTable.workspaces.begin(), workspaceTable.workspaces.end(),
                      [&](const std::unique_ptr<Workspace>& w) {
                        return w->name == record.name && w->record && sameArrangement(*w->record, record);
                      });
      if (keptAlready) continue;
      for (uint32_t round = 1; renamed.empty() || named(renamed); ++round) renamed = earlierName(record.name, round);
    }
    const uint32_t recorded = record.workspaceID;
    uint32_t number = recorded;
    // The last number would leave the counter nothing to hand out.
    if (number == 0 || number == UINT32_MAX || used(number)) {
      number = 0;
      while (sessionTable.nextSessionId != 0) {
        const uint32_t candidate = sessionTable.nextSessionId++;
        if (!used(candidate)) {
          number = candidate;
          break;
        }
      }
      if (number == 0) {
        std::fprintf(stderr, "daemon: %s is not kept: this host has no workspace number left for it\n",
                     record.describe().c_str());
        break;  // numbers are spent: this record and the rest go
      }
    }
    if (!renamed.empty()) {
      std::fprintf(stderr,
                   "daemon: the record of %s (number %u) met another workspace of that name; it is kept beside it as "
                   "%s (number %u)\n",
                   record.describe().c_str(), recorded, WorkspaceRecord::describe(renamed, number).c_str(), number);
      record.name = std::move(renamed);
    }
    record.workspaceID = number;
    // The counter moves past every number a record keeps, as if it had
    // handed it out: numbers in use stay below it, which is what a
    // successor checks every handed-over workspace and record against.
    if (sessionTable.nextSessionId != 0 && number >= sessionTable.nextSessionId) {
      sessionTable.nextSessionId = number + 1;
    }
    workspaceTable.keptRecords.push_back(KeptWorkspaceRecord{number, std::move(record)});
  }
  trimKeptRecords();
}

Session* Daemon::launchSession(std::int32_t columns, std::int32_t rows, std::span<const std::string> program,
                               std::unique_ptr<Terminal> terminal, const PanePlacement& placement,
                               std::string_view workingDirectory) {
  SessionRequest request;
  request.columns = columns;
  request.rows = rows;
  request.program = program;
  request.numbersGiven = placement.present != 0;
  request.windowId = placement.window;
  request.tabId = placement.tab;
  request.paneId = placement.pane;
  request.workingDirectory = std::string(workingDirectory);
  request.adoptedTerminal = std::move(terminal);
  std::unique_ptr<Session> made = makeSession(std::move(request));
  if (!made) return nullptr;
  sessionTable.sessions.reserve(sessionTable.sessions.size() + sessionTable.pendingStartCount + 1);
  workspaceTable.workspaces.reserve(workspaceTable.workspaces.size() + sessionTable.pendingStartCount + 1);
  return &addSession(std::move(made));
}

Session* Daemon::restoreWorkspace(std::uint32_t workspaceID) {
  const auto found = std::find_if(workspaceTable.keptRecords.begin(), workspaceTable.keptRecords.end(),
                                  [&](const KeptWorkspaceRecord& kept) { return kept.workspaceID == workspaceID; });
  if (found == workspaceTable.keptRecords.end()) return nullptr;
  const auto place = found - workspaceTable.keptRecords.begin();
  KeptWorkspaceRecord kept = std::move(*found);
  workspaceTable.keptRecords.erase(found);
  const WorkspaceRecord& record = kept.record;
  if (stateFile.recordsEnabled && !stateFile.layoutsPath.empty() && stateFile.hostStateDeadline == 0) {
    stateFile.hostStateDeadline = monotonicMilliseconds() + kRestoreWriteDelayMs;
  }

  auto made = std::make_unique<Workspace>(workspaceTable.idAllocator, 0, 0, 0);
  made->id = workspaceID;
  made->name = record.name;
  made->daemonInstances = record.daemonInstances;
  made->recordedUnixSeconds = record.recordedUnixSeconds;
  made->restoreState = kWorkspaceRestored;
  std::vector<CreatedPane> created;
  if (!made->arrangement.build(record.plan(), notePaneCreated, &created, kBuildFresh) ||
      created.size() != record.panes.size()) {
    std::fprintf(stderr, "daemon: the record of %s does not describe an arrangement this host can hold; it is dropped\n",
                 record.describe().c_str());
    return nullptr;
  }
  workspaceTable.workspaces.push_back(std::move(made));
  Workspace& workspace = *workspaceTable.workspaces.back();
  Arrangement& arrangement = workspace.arrangement;

  std::vector<uint32_t> failed;
  for (std::size_t i = 0; i < created.size(); ++i) {
    const CreatedPane& pane = created[i];
    const RecordedPaneInfo& info = record.panes[i];
    std::vector<std::string> program;
    if (pane.leaf.hasSshDestination != 0) {
      // A restore forwards no agent and goes through no proxy, whatever the
      // first connection did.
      program = buildSshCommand("ssh", pane.leaf.sshDestination, SshOptions{});
      if (program.empty()) {
        failed.push_back(pane.pane);
        continue;
      }
    }
    const uint32_t window = arrangement.windowOfPane(pane.pane);
    const PanePlacement placement{window, arrangement.tabOfPane(window, pane.pane), pane.pane, 1};
    Session* session =
        launchSession(info.columns(), info.rows(), program, nullptr, placement, pane.leaf.workingDirectory);
    if (session == nullptr) {
      failed.push_back(pane.pane);
      continue;
    }
    session->workspaceName = workspace.name;
    if (pane.leaf.hasSshDestination != 0) session->sshDestination = pane.leaf.sshDestination;
    workspace.panes.push_back(WorkspacePane{pane.pane, session->id});
    if (!info.label.empty()) (void)setLabel(ObjectKind::Pane, pane.pane, info.label);
    if (!info.sessionLabel.empty()) (void)setLabel(ObjectKind::Session, session->id, info.sessionLabel);
    if (!info.tags.empty()) (void)setTags(ObjectKind::Pane, pane.pane, info.tags);
    if (!info.sessionTags.empty()) (void)setTags(ObjectKind::Session, session->id, info.sessionTags);
  }

  if (workspace.panes.empty()) {
    // Nothing started for a passing reason (the host holds its sessions, a
    // fork failed): the record goes back to its place and a later greeting
    // can try again.
    std::fprintf(stderr, "daemon: no pane of %s could be started; it stays restorable\n",
                 WorkspaceRecord::describe(workspace.name, workspace.id).c_str());
    workspaceTable.workspaces.pop_back();
    workspaceTable.keptRecords.insert(
        workspaceTable.keptRecords.begin() + std::min<std::ptrdiff_t>(place, std::ssize(workspaceTable.keptRecords)),
        std::move(kept));
    return nullptr;
  }

  if (!record.label.empty()) (void)setLabel(ObjectKind::Workspace, workspaceID, record.label);
  if (!record.tags.empty()) (void)setTags(ObjectKind::Workspace, workspaceID, record.tags);
  std::size_t tabIndex = 0;
  for (std::size_t slot = 0; slot < arrangement.windows.size(); ++slot) {
    const ArrangementWindow& window = arrangement.windows[slot];
    // Windows take their labels and tags by their recorded place, before a
    // window whose panes all failed goes and the later ones move up.
    if (slot < record.windowLabels.size() && !record.windowLabels[slot].empty()) {
      (void)setLabel(ObjectKind::Window, window.windowID, record.windowLabels[slot]);
    }
    if (slot < record.windowTags.size() && !record.windowTags[slot].empty()) {
      (void)setTags(ObjectKind::Window, window.windowID, record.windowTags[slot]);
    }
    for (const ArrangementTab& tab : window.tabs) {
      if (tabIndex < record.tabLabels.size() && !record.tabLabels[tabIndex].empty()) {
        (void)setLabel(ObjectKind::Tab, tab.tabID, record.tabLabels[tabIndex]);
      }
      if (tabIndex < record.tabTags.size() && !record.tabTags[tabIndex].empty()) {
        (void)setTags(ObjectKind::Tab, tab.tabID, record.tabTags[tabIndex]);
      }
      ++tabIndex;
    }
  }
  for (const uint32_t pane : failed) (void)arrangement.removePane(pane);
  workspaceTable.structureChanged = 1;
  std::fprintf(stderr, "daemon: restored %s after the host restarted \u2014 %zu of %zu panes\n",
               WorkspaceRecord::describe(workspace.name, workspace.id).c_str(), workspace.panes.size(),
               created.size());

  const uint32_t focused = arrangement.focusedPane(arrangement.activeWindow);
  const uint32_t sessionId = workspace.sessionOfPane(focused);
  Session* attach = findSession(sessionId);
  return attach != nullptr ? attach : findSession(workspace.panes.front().sessionID);
}

}  // namespace talvenrik
