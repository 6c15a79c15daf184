#pragma once

// The published description of the host's workspaces: for every workspace,
// live or kept, its windows, tabs, layouts and panes with their texts,
// status and attached clients, and what each level is doing. Rebuilt whole
// at every record upkeep; a snapshot that owns copies of every text.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "workspace/arrangement.h"
#include "workspace/layout_record.h"
#include "workspace/object_identity.h"
#include "workspace/pane_metadata.h"
#include "workspace/status_records.h"

namespace talvenrik {

// A client bound to a session, as a session's watchers are listed.
struct AttachedClient {
  uint32_t clientId = 0;
  uint8_t isAgent = 0;

  bool operator==(const AttachedClient&) const = default;
};

// What a pane, a tab, a window or a workspace is doing; a higher code takes
// precedence when summaries merge.
enum class ActivityCode : uint8_t {
  None = 0,
  Idle = 1,
  Running = 2,
  Working = 3,
  Done = 4,
  Attention = 5,
  Blocked = 6,
  Failed = 7,
};

// A colour mark of a summary: alpha 255 and present 1 when set.
struct ActivityMark {
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
  uint8_t alpha = 0;
  uint8_t present = 0;

  bool operator==(const ActivityMark&) const = default;
};

// Progress states as panes report them.
inline constexpr uint8_t kProgressNone = 0;
inline constexpr uint8_t kProgressNormal = 1;
inline constexpr uint8_t kProgressError = 2;
inline constexpr uint8_t kProgressIndeterminate = 3;
inline constexpr uint8_t kProgressPaused = 4;

struct ActivitySummary {
  ActivityCode code = ActivityCode::None;
  int32_t codeCount = 0;  // merged panes that have `code`
  int32_t paneCount = 0;
  uint8_t blockedKind = 0;  // for Blocked: permission 1, question 2, auth 3
  uint8_t progressState = 0;
  uint8_t progressPercent = 0;
  uint8_t bell = 0;
  uint8_t hasNotification = 0;
  ActivityMark indicatorMark;
  ActivityMark tabColourMark;
  int32_t badgeCount = 0;

  bool operator==(const ActivitySummary&) const = default;
};

// The texts a listing shows of a pane.
struct PaneSummary {
  std::string title;
  std::string directory;
  std::string homeDirectory;
  std::string processTitle;
  std::string processTitleAlt;
  std::string programName;
  std::string ttyName;
  std::string statusText;
  uint32_t columns = 0;
  uint32_t rows = 0;
  ProgramExit programExit;
  std::string paneLabel;
  std::string tabName;
  std::string windowLabel;
  std::string destination;
  std::string foregroundName;
  std::string badge;
};

struct PaneDescription {
  uint32_t paneID = 0;
  uint32_t sessionID = 0;
  std::string label;
  std::vector<std::string> tags;
  std::string sessionLabel;
  std::vector<std::string> sessionTags;
  PaneMetadata metadata;
  StatusRecordList statusRecords;
  PaneSummary summary;
  ActivitySummary activity;
  uint64_t activityStamp = 0;
  uint64_t sessionStamp2 = 0;
  uint8_t focused = 0;
  uint8_t zoomed = 0;
  uint64_t sessionStamp3 = 0;
  uint8_t sessionLocal = 0;
  std::vector<AttachedClient> attachedClients;
  int32_t personCount = 0;
  int32_t agentCount = 0;
};

// One node of a published layout. Sizes and positions are in cells within
// the tab; a leaf of a live workspace carries its session's identity and
// published revision.
struct LayoutNodeDescription {
  U128 paneIdentity;
  uint16_t rows = 0;
  uint16_t columns = 0;
  uint16_t row = 0;
  uint16_t column = 0;
  uint64_t paneRevision = 0;
  uint8_t axis = 0;  // 1 stacked, 0 side by side
  double ratio = 0.5;
  std::vector<LayoutNodeDescription> children;

  // Sets this node's position and, along its axis, its children's.
  void place(int64_t row, int64_t column);
  // A split's size from its children: added along the axis, the larger
  // across it, each within 0..65535.
  void sizeFromChildren();

  bool operator==(const LayoutNodeDescription&) const = default;
};

// The summary fields every level above a pane carries.
struct LevelSummary {
  ActivitySummary activity;
  uint64_t latestActivityStamp = 0;
  uint64_t latestSessionStamp2 = 0;
  int32_t personCount = 0;
  int32_t agentCount = 0;
  uint64_t earliestSessionStamp3 = 0;
};

struct TabDescription : LevelSummary {
  uint32_t tabID = 0;
  std::string label;
  std::vector<std::string> tags;
  std::string name;
  LayoutNodeDescription root;
  std::vector<PaneDescription> panes;  // in leaf order
  uint64_t focusedPaneIndex = 0;
  uint8_t active = 0;
};

struct WindowDescription : LevelSummary {
  uint32_t windowID = 0;
  std::string label;
  std::vector<std::string> tags;
  std::vector<TabDescription> tabs;
  uint64_t activeTabIndex = 0;
  uint64_t zoomTabIndex = 0;
  uint64_t zoomPaneIndex = 0;
  uint8_t hasZoom = 0;
  uint8_t active = 0;
};

// Where a described workspace stands.
inline constexpr uint8_t kDescribedOpen = 0;
inline constexpr uint8_t kDescribedRestored = 1;
inline constexpr uint8_t kDescribedKept = 2;

struct WorkspaceDescription : LevelSummary {
  uint8_t state = kDescribedOpen;
  uint8_t originFlag = 0;
  uint32_t workspaceID = 0;
  std::string name;
  std::string label;
  std::vector<std::string> tags;
  std::vector<WindowDescription> windows;
  uint64_t activeWindowIndex = 0;
};

// The whole published description. (In its own namespace: the attachment's
// description of its host bears the same name.)
namespace published {
struct HostDescription : LevelSummary {
  std::vector<WorkspaceDescription> workspaces;  // by workspace number
};
}  // namespace published

// An open workspace to describe.
struct OpenWorkspaceInput {
  uint32_t workspaceID = 0;
  std::string_view name;
  const Arrangement* arrangement = nullptr;
  uint8_t originFlag = 0;
  uint8_t restoredFlag = 0;
};

// A kept record to describe; an entry without a record is skipped.
struct KeptWorkspaceInput {
  uint32_t workspaceID = 0;
  const WorkspaceRecord* record = nullptr;
};

// Describes a live tab's layout from a node of its tree, appending a pane
// description per leaf in leaf order (the daemon's, which knows sessions).
using DescribeTabLayout = std::function<LayoutNodeDescription(const LayoutTree& tree, int32_t node,
                                                              uint32_t workspaceID, std::vector<PaneDescription>& out)>;

// The description of every open workspace and kept record, sorted by
// number (an open one before a kept one of the same number) and finished.
[[nodiscard]] published::HostDescription buildWorkspaceDescriptions(std::span<const OpenWorkspaceInput> open,
                                                                    std::span<const KeptWorkspaceInput> kept,
                                                                    const LabelRegistry& labels,
                                                                    const TagRegistry* tags,
                                                                    const DescribeTabLayout& describeTabLayout);

// A kept record as a workspace description of state 2.
[[nodiscard]] WorkspaceDescription describeRecordedWorkspace(uint32_t workspaceID, const WorkspaceRecord& record);
// A recorded tab layout, taking the pane entries from `paneIndex` on (one
// per leaf, empty ones past the end).
[[nodiscard]] LayoutNodeDescription describeRecordedLayout(const LayoutSpec& node,
                                                           std::span<const RecordedPaneInfo> panes,
                                                           std::size_t& paneIndex,
                                                           std::vector<PaneDescription>& out);

// Repairs every text, composes the status texts and summarises activity
// from the panes up to the host.
void finishHostDescription(published::HostDescription& host);
// A pane's one-line status text from its status records (or its
// indicator's text).
[[nodiscard]] std::string paneStatusText(const StatusRecordList& records, const PaneMetadata& metadata);
// What one pane is doing, from its top status record and its metadata.
[[nodiscard]] ActivitySummary paneActivity(const StatusRecordList& records, const PaneMetadata& metadata);
[[nodiscard]] ActivitySummary mergeActivitySummaries(std::span<const ActivitySummary> summaries);
// Appends each entry whose client the list does not hold yet.
void mergeAttachedClients(std::vector<AttachedClient>& list, std::span<const AttachedClient> entries);
// The host-wide summary over the workspaces and the host-wide client list.
void summarizeHostActivity(published::HostDescription& host, std::span<const AttachedClient> clients);

}  // namespace talvenrik
