// The finishing pass of the published description: texts repaired, each
// pane's status text and activity composed, and the summaries merged from
// the panes up to the host.

#include <algorithm>
#include <array>

#include "core/byte_codec.h"
#include "core/utf8.h"
#include "workspace/record_text.h"
#include "workspace/workspace_description.h"

namespace talvenrik {

namespace {

// The numbers double as a ranking: topRecord compares them directly, so a failed record (5) wins
// over a blocked one (4), which wins over done, working and idle. They also index kStateWords, so
// renumbering one means changing that table too.
constexpr uint8_t kStateIdle = 1;
constexpr uint8_t kStateWorking = 2;
constexpr uint8_t kStateDone = 3;
constexpr uint8_t kStateBlocked = 4;
constexpr uint8_t kStateFailed = 5;

// Characters a status detail never shows: controls, invisible formatting
// and bidirectional marks, inclusive ranges.
struct CodePointRange {
  uint32_t first;
  uint32_t last;
};
constexpr std::array<CodePointRange, 10> kDroppedFromDetails = {{
    {0x0000, 0x001F},
    {0x007F, 0x009F},
    {0x00AD, 0x00AD},
    {0x061C, 0x061C},
    {0x200B, 0x200F},
    {0x2028, 0x202E},
    {0x2060, 0x206F},
    {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB},
    {0xE0000, 0xE007F},
}};

bool droppedFromDetails(uint32_t codePoint) {
  return std::any_of(kDroppedFromDetails.begin(), kDroppedFromDetails.end(),
                     [&](const CodePointRange& r) { return codePoint >= r.first && codePoint <= r.last; });
}

// The text without the characters a detail never shows. The text is
// repaired first, so every sequence decodes.
std::string detailText(std::string_view text) {
  std::string kept;
  std::string repaired(text);
  sanitizeRecordText(repaired);
  uint64_t position = 0;
  while (position < repaired.size()) {
    // decodeUtf8At moves position past the character it reads, so the bytes from start to position
    // are that character and can be copied without encoding it again.
    const uint64_t start = position;
    const uint32_t codePoint = decodeUtf8At(repaired, position);
    // A dropped character leaves no space behind: "one", a line feed and "two" come out as
    // "onetwo".
    if (!droppedFromDetails(codePoint)) kept.append(repaired, start, position - start);
  }
  return kept;
}

// Indexed by state value. Slot 4 stays empty because stateWord answers the blocked state before it
// reaches the table, and slot 0 gives no word for a record without a state.
constexpr std::array<std::string_view, 6> kStateWords = {"", "Idle", "Working", "Done", "", "Failed"};

std::string_view stateWord(uint8_t state, uint8_t blockedKind) {
  if (state == kStateBlocked) {
    if (blockedKind == 1) return "Approval needed";
    if (blockedKind == 3) return "Authentication needed";
    return "Waiting for input";
  }
  // A state above 5 yields no word instead of reading past the table.
  return state < kStateWords.size() ? kStateWords[state] : std::string_view();
}

// The record with the highest state, the last of equals; none without
// records.
const StatusRecord* topRecord(const StatusRecordList& list) {
  const StatusRecord* top = nullptr;
  for (const StatusRecord& record : list.records) {
    if (top == nullptr || record.state >= top->state) top = &record;
  }
  return top;
}

// Finds a name for the record that won, going from the most specific source to the least: its own
// app, then the nearest ancestor by id that has one, then the record without an id. With id
// "a/b/c" the prefixes tried are "a/b" and then "a". An empty result means that the status text
// gets no name prefix.
std::string_view appNameOf(const StatusRecordList& list, const StatusRecord& top) {
  if (!top.app.text().empty()) return top.app.text();
  const std::string_view id = top.id.text();
  if (id.empty()) return {};
  // The test for slash > 0 ends the walk at a leading slash, where the prefix would be empty and
  // slash - 1 would wrap around.
  for (std::size_t slash = id.rfind('/'); slash != std::string_view::npos && slash > 0;
       slash = id.rfind('/', slash - 1)) {
    const std::string_view prefix = id.substr(0, slash);
    const auto owner = std::find_if(list.records.begin(), list.records.end(),
                                    [&](const StatusRecord& r) { return r.id.text() == prefix; });
    // An ancestor that exists but has no app does not end the search; the next shorter prefix is
    // tried.
    if (owner != list.records.end() && !owner->app.text().empty()) return owner->app.text();
  }
  const auto unnamed =
      std::find_if(list.records.begin(), list.records.end(), [](const StatusRecord& r) { return r.id.text().empty(); });
  return unnamed != list.records.end() ? unnamed->app.text() : std::string_view();
}

void repair(std::string& text) { sanitizeRecordText(text); }
void repair(std::vector<std::string>& texts) {
  for (std::string& text : texts) sanitizeRecordText(text);
}
// The buffer is repaired through a copy and written back only when the repair changed something,
// so sound text costs no assignment.
void repair(TextBuffer& buffer) {
  std::string text(buffer.text());
  const std::string before = text;
  sanitizeRecordText(text);
  if (text != before) (void)buffer.assign(text.size(), text.data());
}

// Has to run before anything is composed from the pane: finishTab copies these texts into the
// summary and paneStatusText builds on the records, so a text repaired later would leave its
// broken copy there.
void repairPane(PaneDescription& pane) {
  repair(pane.label);
  repair(pane.tags);
  repair(pane.sessionLabel);
  repair(pane.sessionTags);
  PaneMetadata& m = pane.metadata;
  for (std::string* text : {&m.title, &m.directory, &m.homeDirectory, &m.document, &m.processTitle,
                            &m.processTitleAlt, &m.programName, &m.ttyName, &m.hostName, &m.foregroundName, &m.badge,
                            &m.notificationTitle, &m.notificationBody}) {
    repair(*text);
  }
  if (m.indicator) repair(m.indicator->indicatorStatus);
  for (MetadataEntry& entry : m.userVariables) {
    repair(entry.key);
    repair(entry.value);
  }
  for (StatusRecord& record : pane.statusRecords.records) {
    repair(record.id);
    repair(record.app);
    repair(record.title);
    repair(record.message);
  }
}

ActivityMark markOf(uint8_t red, uint8_t green, uint8_t blue) { return ActivityMark{red, green, blue, 255, 1}; }

// Whoever is not flagged as an agent counts as a person, so both counts add up to the list's size.
// Nothing is deduplicated here; a client listed twice would count twice, which is why the lists
// are merged by client id beforehand.
void countClients(const std::vector<AttachedClient>& clients, int32_t& persons, int32_t& agents) {
  agents = static_cast<int32_t>(std::count_if(clients.begin(), clients.end(), [](const AttachedClient& c) {
    return c.isAgent == 1;
  }));
  persons = static_cast<int32_t>(clients.size()) - agents;
}

// One level's summary over the levels below it, in order.
template <typename Below>
std::vector<AttachedClient> summarizeLevel(LevelSummary& level, std::span<Below> below,
                                           std::span<const std::vector<AttachedClient>> belowClients) {
  // The two spans run in parallel: belowClients[i] holds the clients of below[i], so it needs at
  // least as many entries as below.
  std::vector<ActivitySummary> activities;
  activities.reserve(below.size());
  std::vector<AttachedClient> clients;
  for (std::size_t i = 0; i < below.size(); ++i) {
    const LevelSummary& part = below[i];
    activities.push_back(part.activity);
    // The stamps are folded into what the level already holds, while the activity and the client
    // counts further down are replaced.
    level.latestActivityStamp = std::max(level.latestActivityStamp, part.latestActivityStamp);
    level.latestSessionStamp2 = std::max(level.latestSessionStamp2, part.latestSessionStamp2);
    // Zero means no stamp, so it must not win as the smallest value: parts with 0, 50 and 30 give
    // 30, and the level stays at 0 only when it and all its parts have none.
    if (part.earliestSessionStamp3 != 0 &&
        (level.earliestSessionStamp3 == 0 || part.earliestSessionStamp3 < level.earliestSessionStamp3)) {
      level.earliestSessionStamp3 = part.earliestSessionStamp3;
    }
    // A client attached to several parts is kept once. Parts with clients 1, 2 and 2, 3 give a
    // level of three clients, which is why the lists travel upwards instead of the counts.
    mergeAttachedClients(clients, belowClients[i]);
  }
  level.activity = mergeActivitySummaries(activities);
  countClients(clients, level.personCount, level.agentCount);
  return clients;
}

// A pane as a level of its own, so that a tab merges panes as a window
// merges tabs.
std::vector<AttachedClient> finishTab(TabDescription& tab, const WindowDescription& window, std::size_t tabIndex,
                                      bool kept) {
  // Repaired ahead of the loop because every pane summary below takes a copy of the tab's name.
  // The window's label is copied as well, and the caller has repaired it by then.
  repair(tab.name);
  repair(tab.label);
  repair(tab.tags);
  std::vector<LevelSummary> panes;
  std::vector<std::vector<AttachedClient>> paneClients;
  for (std::size_t i = 0; i < tab.panes.size(); ++i) {
    PaneDescription& pane = tab.panes[i];
    repairPane(pane);
    const PaneMetadata& m = pane.metadata;
    PaneSummary& s = pane.summary;
    s.title = m.title;
    s.directory = m.directory;
    s.homeDirectory = m.homeDirectory;
    s.processTitle = m.processTitle;
    s.processTitleAlt = m.processTitleAlt;
    s.programName = m.programName;
    s.ttyName = m.ttyName;
    s.statusText = paneStatusText(pane.statusRecords, m);
    s.columns = m.columns;
    s.rows = m.rows;
    s.programExit = m.programExit;
    s.paneLabel = pane.label;
    s.tabName = tab.name;
    s.windowLabel = window.label;
    s.destination = m.hostName;
    s.foregroundName = m.foregroundName;
    s.badge = m.badge;
    pane.activityStamp = m.activityStamp;
    pane.sessionStamp2 = m.sessionStamp2;
    pane.sessionStamp3 = m.sessionStamp3;
    pane.sessionLocal = m.sessionLocal ? 1 : 0;
    pane.focused = i == tab.focusedPaneIndex ? 1 : 0;
    // The window names its zoomed pane by tab and pane index, and both count only while hasZoom is
    // 1; without that test, leftover indices could mark a pane.
    pane.zoomed = window.hasZoom == 1 && window.zoomTabIndex == tabIndex && window.zoomPaneIndex == i ? 1 : 0;
    // Panes of a kept workspace still count as panes, but their records and metadata do not feed
    // the activity, so no state, bell or progress from them reaches the levels above.
    if (kept) {
      pane.activity = ActivitySummary{};
      pane.activity.paneCount = 1;
    } else {
      pane.activity = paneActivity(pane.statusRecords, m);
    }
    // The pane's own list may name a client twice, so it is rebuilt without duplicates before it
    // is counted and handed up.
    std::vector<AttachedClient> unique;
    mergeAttachedClients(unique, pane.attachedClients);
    pane.attachedClients = std::move(unique);
    countClients(pane.attachedClients, pane.personCount, pane.agentCount);
    LevelSummary& level = panes.emplace_back();
    level.activity = pane.activity;
    level.latestActivityStamp = pane.activityStamp;
    level.latestSessionStamp2 = pane.sessionStamp2;
    level.earliestSessionStamp3 = pane.sessionStamp3;
    paneClients.push_back(pane.attachedClients);
  }
  // The element type is spelled out because a span's type cannot be deduced from a vector
  // argument.
  return summarizeLevel<const LevelSummary>(tab, panes, paneClients);
}

}  // namespace

// Joins app name, state word, progress and details of the top record. App "build", state 2,
// progress 40, title "Tests" and no message give "build: Working 40% — Tests". Records other than
// the top one contribute at most the app name.
std::string paneStatusText(const StatusRecordList& records, const PaneMetadata& metadata) {
  std::string text;
  if (const StatusRecord* top = topRecord(records)) {
    const std::string_view app = appNameOf(records, *top);
    if (!app.empty()) {
      text += app;
      text += ": ";
    }
    text += stateWord(top->state, top->reason);
    // A negative progress means none was reported; 0 is a real value and shows as "0%".
    if (top->progress >= 0) text += " " + std::to_string(top->progress) + "%";
    for (const std::string_view detail : {top->title.text(), top->message.text()}) {
      if (detail.empty()) continue;
      text += " \u2014 ";
      text += detailText(detail);
    }
  }
  // The indicator's text is a fallback only: it shows when there is no record, or when the top
  // record yields no text at all.
  if (text.empty() && metadata.indicator) text = metadata.indicator->indicatorStatus;
  return text;
}

// Reduces one pane to a single code. The tests run from most to least urgent and the first match
// wins, so their order is the rule: a working pane whose bell rang is Attention, and a blocked
// pane with a progress error is Failed.
ActivitySummary paneActivity(const StatusRecordList& records, const PaneMetadata& m) {
  const StatusRecord* top = topRecord(records);
  const uint8_t state = top != nullptr ? top->state : 0;
  const uint8_t kind = top != nullptr ? top->reason : 0;
  ActivitySummary summary;
  // The last exit status counts only while the shell is in the foreground. Once another program
  // runs there, an earlier failure no longer marks the pane.
  const bool lastCommandFailed = m.shellInForeground && m.lastExitStatus && *m.lastExitStatus != 0;
  if (lastCommandFailed || state == kStateFailed || m.progressState == kProgressError) {
    summary.code = ActivityCode::Failed;
  } else if (state == kStateBlocked) {
    summary.code = ActivityCode::Blocked;
  } else if (m.bell || m.hasNotification) {
    summary.code = ActivityCode::Attention;
  } else if (state == kStateDone) {
    summary.code = ActivityCode::Done;
  } else if (state == kStateWorking || m.progressState != kProgressNone) {
    summary.code = ActivityCode::Working;
  } else if (state == kStateIdle || m.shellInForeground) {
    summary.code = ActivityCode::Idle;
  } else {
    summary.code = ActivityCode::Running;
  }
  summary.codeCount = 1;
  summary.paneCount = 1;
  // The top record's reason is passed on only when Blocked won; under any other code it would
  // describe a state the summary does not show.
  summary.blockedKind = summary.code == ActivityCode::Blocked ? kind : 0;
  summary.progressState = m.progressState;
  summary.progressPercent = m.progressPercent;
  summary.bell = m.bell ? 1 : 0;
  summary.hasNotification = m.hasNotification ? 1 : 0;
  if (m.indicator) summary.indicatorMark = markOf(m.indicator->red, m.indicator->green, m.indicator->blue);
  if (m.tabColour) summary.tabColourMark = markOf(m.tabColour->red, m.tabColour->green, m.tabColour->blue);
  summary.badgeCount = m.badge.empty() ? 0 : 1;
  return summary;
}

// Merges by highest code, so the numeric order of ActivityCode decides what a tab, window or host
// shows. Codes, marks and counts follow the winner, while pane and badge counts, bell,
// notification and progress are gathered from all entries.
ActivitySummary mergeActivitySummaries(std::span<const ActivitySummary> summaries) {
  // Progress states ranked: error above indeterminate above normal above
  // paused; none below all.
  static constexpr std::array<uint8_t, 5> kProgressRank = {0, 2, 4, 3, 1};
  // The table is indexed by the state's value, so value 2 with rank 4 beats value 3 with rank 3. A
  // value outside the table ranks 0 and never replaces another state.
  const auto rankOf = [](uint8_t state) { return state < kProgressRank.size() ? kProgressRank[state] : 0; };
  ActivitySummary merged;
  uint8_t smallestNormal = 255;
  for (const ActivitySummary& entry : summaries) {
    // A higher code starts over: the count and marks gathered so far belonged to a lower code and
    // are discarded, even when the new entry has no mark. Two Working entries followed by one
    // Failed give Failed with that entry's count.
    if (entry.code > merged.code) {
      merged.code = entry.code;
      merged.codeCount = entry.codeCount;
      merged.blockedKind = entry.blockedKind;
      merged.indicatorMark = entry.indicatorMark;
      merged.tabColourMark = entry.tabColourMark;
    } else if (entry.code == merged.code && entry.code != ActivityCode::None) {
      // Entries with an equal code add up their counts, and the first one that has a blocked kind
      // or a mark provides it.
      merged.codeCount += entry.codeCount;
      if (merged.blockedKind == 0) merged.blockedKind = entry.blockedKind;
      if (merged.indicatorMark.present == 0) merged.indicatorMark = entry.indicatorMark;
      if (merged.tabColourMark.present == 0) merged.tabColourMark = entry.tabColourMark;
    }
    merged.paneCount += entry.paneCount;
    merged.badgeCount += entry.badgeCount;
    if (merged.bell == 0) merged.bell = entry.bell;
    if (merged.hasNotification == 0) merged.hasNotification = entry.hasNotification;
    if (rankOf(entry.progressState) > rankOf(merged.progressState)) merged.progressState = entry.progressState;
    if (entry.progressState == kProgressNormal) {
      // Percentages above 100 are capped first, and the slowest normal progress wins: 80 and 30
      // merge to 30.
      smallestNormal = std::min<uint8_t>(smallestNormal, std::min<uint8_t>(entry.progressPercent, 100));
    }
  }
  // A percentage is given only when normal is the winning state. A single error among the entries
  // turns the result to 0, even if others reported normal progress.
  merged.progressPercent = merged.progressState == kProgressNormal ? smallestNormal : 0;
  return merged;
}

// Appends entries whose client id is not in the list yet. The list grows during the loop, so
// duplicates within entries are caught too, and the first occurrence with its agent flag is the
// one that stays.
void mergeAttachedClients(std::vector<AttachedClient>& list, std::span<const AttachedClient> entries) {
  for (const AttachedClient& entry : entries) {
    const bool held = std::any_of(list.begin(), list.end(),
                                  [&](const AttachedClient& c) { return c.clientId == entry.clientId; });
    if (!held) list.push_back(entry);
  }
}

// Does for the host what summarizeLevel does for the levels below, except that the clients come in
// as one list. That list must already be free of duplicates, since it is counted as it stands.
void summarizeHostActivity(published::HostDescription& host, std::span<const AttachedClient> clients) {
  std::vector<ActivitySummary> activities;
  activities.reserve(host.workspaces.size());
  for (const WorkspaceDescription& workspace : host.workspaces) {
    activities.push_back(workspace.activity);
    host.latestActivityStamp = std::max(host.latestActivityStamp, workspace.latestActivityStamp);
    host.latestSessionStamp2 = std::max(host.latestSessionStamp2, workspace.latestSessionStamp2);
    if (workspace.earliestSessionStamp3 != 0 &&
        (host.earliestSessionStamp3 == 0 || workspace.earliestSessionStamp3 < host.earliestSessionStamp3)) {
      host.earliestSessionStamp3 = workspace.earliestSessionStamp3;
    }
  }
  host.activity = mergeActivitySummaries(activities);
  const std::vector<AttachedClient> list(clients.begin(), clients.end());
  countClients(list, host.personCount, host.agentCount);
}

// Works from the panes upwards, because each level's summary reads the finished summaries of the
// level below. The client lists take the same path, one per tab, then per window, then merged for
// the host, so someone attached in two workspaces counts once.
void finishHostDescription(published::HostDescription& host) {
  std::vector<AttachedClient> hostClients;
  for (WorkspaceDescription& workspace : host.workspaces) {
    repair(workspace.name);
    repair(workspace.label);
    repair(workspace.tags);
    const bool kept = workspace.state == kDescribedKept;
    std::vector<std::vector<AttachedClient>> windowClients;
    for (WindowDescription& window : workspace.windows) {
      // Must come before the tabs are finished, since each pane summary copies the window's label.
      repair(window.label);
      repair(window.tags);
      std::vector<std::vector<AttachedClient>> tabClients;
      for (std::size_t t = 0; t < window.tabs.size(); ++t) {
        // One list is pushed per tab, in tab order, which keeps tabClients aligned with
        // window.tabs for summarizeLevel.
        tabClients.push_back(finishTab(window.tabs[t], window, t, kept));
      }
      windowClients.push_back(summarizeLevel<const TabDescription>(window, window.tabs, tabClients));
    }
    mergeAttachedClients(hostClients,
                         summarizeLevel<const WindowDescription>(workspace, workspace.windows, windowClients));
  }
  summarizeHostActivity(host, hostClients);
}

}  // namespace talvenrik
