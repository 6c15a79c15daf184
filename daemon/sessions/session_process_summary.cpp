/*
 * Keeps a session's summary of what runs in its pane: directory, two forms of title, program,
 * terminal and process name. A refresh starts from the last summary, so what it cannot learn anew
 * keeps its old value, and it may skip listing the pane's processes while the foreground looks the
 * same. foregroundName and foregroundDirectory are taken as they stand, so the caller updates them
 * first.
 */
#include <time.h>

#include <algorithm>

#include "pty/process_title.h"
#include "daemon/daemon.h"
#include "daemon/sessions/session.h"

namespace talvenrik {

namespace {

// A listing throttled by the pane process is repeated no sooner than this.
constexpr int64_t kThrottledListingMillis = 49;

int64_t monotonicMillis() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // 2 s and 345678901 ns give 2345.
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// "-zsh" becomes "zsh"; the result still points into the caller's name.
std::string_view withoutDash(std::string_view name) { return name.starts_with('-') ? name.substr(1) : name; }

}  // namespace

void Session::refreshProcessSummary(Daemon& daemon) {
  if (!paneProcess || !terminal) return;
  PaneProcessInfo& info = paneProcess->info();

  std::string directory = foregroundDirectory;
  std::string processName = foregroundName;
  std::string title = summaryTitle;
  std::string titleAlt = summaryTitleAlt;
  std::string program = summaryProgram;
  std::string tty = summaryTty;

  const std::optional<int32_t> asked = info.foregroundProcessGroup();
  // 0 stands for no known group and never passes the reuse test below, so the processes are
  // listed.
  const int32_t group = asked && *asked > 0 ? *asked : 0;
  const int64_t now = monotonicMillis();

  bool list = true;
  if (info.isListingThrottled() && now - lastListingMillis > kThrottledListingMillis) {
    list = true;
  } else if (group != 0 && group == lastListedGroup && lastForegroundCount < 2 && !summaryTitle.empty() &&
             processName == summaryProcessName) {
    // With two or more foreground processes one may change while group and name stay the same, so
    // only a count of 0 or 1 lets the last listing stand.
    list = false;
  }

  if (list) {
    lastListingMillis = now;
    daemon.sessionTable.processEntries.resize(kMaxProcessRecords);
    const int32_t count =
        info.listProcesses(daemon.sessionTable.processEntries.data(), daemon.sessionTable.processEntries.size());
    // A failed or empty listing leaves lastListedGroup alone, so a new group is tried again on the
    // next call.
    if (count > 0) {
      const std::span<const ProcessEntry> entries(
          daemon.sessionTable.processEntries.data(),
          std::min<std::size_t>(static_cast<std::size_t>(count), kMaxProcessRecords));
      lastListedGroup = group;
      lastForegroundCount =
          static_cast<int32_t>(std::count_if(entries.begin(), entries.end(), [](const ProcessEntry& e) {
            return e.foreground;
          }));
      if (const ProcessEntry* root = findShellProcess(entries)) program = std::string(withoutDash(root->name));
      const auto firstRoot =
          std::find_if(entries.begin(), entries.end(), [](const ProcessEntry& e) { return e.isRoot; });
      if (firstRoot != entries.end()) tty = firstRoot->tty;
      title = describeForegroundProcess(entries, kTitleShort);
      // An empty title empties titleAlt too, since the fallback to processName needs both empty.
      titleAlt = title.empty() ? std::string() : describeForegroundProcess(entries, kTitleWithArguments);
    }
  }
  if (title.empty() && titleAlt.empty()) title = titleAlt = processName;
  if (tty.empty()) tty = info.ttyName();

  if (directory == summaryDirectory && title == summaryTitle && titleAlt == summaryTitleAlt &&
      program == summaryProgram && tty == summaryTty && processName == summaryProcessName) {
    return;
  }
  summaryDirectory = std::move(directory);
  summaryTitle = std::move(title);
  summaryTitleAlt = std::move(titleAlt);
  summaryProgram = std::move(program);
  summaryTty = std::move(tty);
  summaryProcessName = std::move(processName);
}

}  // namespace talvenrik
