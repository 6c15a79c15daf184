#pragma once

// Recorded and planned tab layouts, the record of a workspace that outlives
// the host, and the layout record file ("TVKN") that holds those records.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvenrik {

class ByteReader;

// Deepest level a recorded or planned layout node may sit at (the root is
// level 0), and the most leaves such a layout holds.
inline constexpr int32_t kLayoutSpecDepthLimit = 64;
inline constexpr int32_t kLayoutSpecLeafLimit = 64;

// What a record keeps per pane besides its leaf: the size (columns in the
// low 16 bits, rows in the high 16 bits), labels and tags of the pane and
// of its session. The n-th entry belongs to the n-th leaf of the record,
// counted tab by tab and, within a tab, depth first.
struct RecordedPaneInfo {
  uint32_t size = 0;
  std::string label;
  std::string sessionLabel;
  std::vector<std::string> tags;
  std::vector<std::string> sessionTags;

  [[nodiscard]] uint16_t columns() const { return static_cast<uint16_t>(size & 0xFFFF); }
  [[nodiscard]] uint16_t rows() const { return static_cast<uint16_t>(size >> 16); }
  bool operator==(const RecordedPaneInfo&) const = default;
};

// One node of a recorded or planned tab layout: a leaf carries what a new
// pane there starts with; a split carries an axis, a ratio and two children.
struct LayoutSpec {
  uint8_t isLeaf = 1;
  uint8_t hasSshDestination = 0;
  std::string sshDestination;
  std::string title;
  std::string workingDirectory;
  uint8_t axis = 0;  // 0 side by side, 1 stacked
  double ratio = 0.5;
  std::vector<LayoutSpec> children;

  // The leaves of a sound tree (a leaf has no children; a split has exactly
  // two, a finite ratio within 0..1 and no node at level 64 or deeper; 1 to
  // 64 leaves), 0 for any other tree.
  [[nodiscard]] int32_t countLeaves(int32_t depth) const;

  // Appends the tree in the record file's form. Each leaf takes the pane
  // entry at `cursor` and advances it (past the end: a leaf of zeros). A
  // split always says two children: missing ones as empty leaves, further
  // ones not at all.
  void encode(std::span<const RecordedPaneInfo> panes, std::size_t& cursor, std::vector<uint8_t>& bytes) const;
  // Reads a tree into `node`, appending one pane entry per leaf and counting
  // leaves into both counters (neither may pass 64). False on any fault.
  [[nodiscard]] static bool decode(ByteReader& reader, LayoutSpec& node, std::vector<RecordedPaneInfo>& panes,
                                   int32_t& recordLeaves, int32_t& tabLeaves, int32_t depth);

  bool operator==(const LayoutSpec&) const = default;
};

// A tab of an arrangement plan: its name, its layout and which leaf holds
// the focus.
struct PlanTab {
  std::string name;
  LayoutSpec layout;
  int32_t focusedLeaf = 0;  // leaf order; clamped

  bool operator==(const PlanTab&) const = default;
};

struct PlanWindow {
  std::vector<PlanTab> tabs;  // 1 to 32
  int32_t activeTab = 0;      // clamped
  int32_t zoomedLeaf = -1;    // leaf of the shown tab to zoom; out of range: none

  bool operator==(const PlanWindow&) const = default;
};

struct ArrangementPlan {
  std::vector<PlanWindow> windows;
  int32_t activeWindow = 0;  // clamped
};

// The record of one workspace that can be rebuilt after its programs (or
// the host) ended. Its windows and active window form an arrangement plan.
struct WorkspaceRecord {
  std::string name;  // at most 4096 bytes
  std::vector<PlanWindow> windows;
  int32_t activeWindow = 0;
  std::string label;
  std::vector<std::string> tags;
  uint32_t workspaceID = 0;
  std::vector<uint64_t> daemonInstances;  // at most 4, non-zero, no repeats, this host's first
  uint64_t recordedUnixSeconds = 0;       // when the workspace was last held
  std::vector<std::string> windowLabels;  // one per window
  std::vector<std::string> tabLabels;     // one per tab, across windows in order
  std::vector<std::vector<std::string>> windowTags;
  std::vector<std::vector<std::string>> tabTags;
  std::vector<RecordedPaneInfo> panes;  // one per leaf, in leaf order

  // "workspace " and the name in double quotes (escaped as escapeLogText
  // does), or the number when the name is empty: how record messages name a
  // workspace.
  [[nodiscard]] static std::string describe(std::string_view name, uint32_t workspaceID);
  [[nodiscard]] std::string describe() const { return describe(name, workspaceID); }
  // The windows and active window as a plan Arrangement::build reads.
  [[nodiscard]] ArrangementPlan plan() const { return ArrangementPlan{windows, activeWindow}; }

  bool operator==(const WorkspaceRecord&) const = default;
};

// A workspace kept restorable while it is not held.
struct KeptWorkspaceRecord {
  uint32_t workspaceID = 0;  // the number it is restored under
  WorkspaceRecord record;

  bool operator==(const KeptWorkspaceRecord&) const = default;
};

// The record file's limits.
inline constexpr std::size_t kRecordFileLimit = 1048576;
inline constexpr std::size_t kRecordsPerFile = 64;
inline constexpr uint16_t kRecordFileVersion = 1;
inline constexpr std::size_t kRecordNameLimit = 4096;
inline constexpr std::size_t kRecordTabNameLimit = 1024;
inline constexpr std::size_t kRecordTitleLimit = 1024;
inline constexpr std::size_t kRecordDirectoryLimit = 4096;
inline constexpr std::size_t kRecordSshLimit = 255;
inline constexpr std::size_t kRecordLabelLimit = 64;

// What the reader made of a file.
enum class LayoutFileVerdict : uint8_t {
  NotARecordFile = 0,
  Read = 1,
  NewerVersion = 2,
  Malformed = 3,
  Unreadable = 4,
};

struct LayoutRecordFileResult {
  LayoutFileVerdict verdict = LayoutFileVerdict::NotARecordFile;
  uint16_t version = 0;                  // the version found
  std::vector<WorkspaceRecord> records;  // empty unless the verdict is Read
};

// Reads a whole record file: every record or none.
[[nodiscard]] LayoutRecordFileResult readLayoutRecordFile(std::span<const uint8_t> bytes);
// Why a file was not taken; empty for a file that was read.
[[nodiscard]] std::string layoutRecordDiagnostic(const LayoutRecordFileResult& result);

// A u16 count of min(length, 65535) and that many bytes.
void writeShortText(std::vector<uint8_t>& bytes, std::string_view text);
// A u8 count of min(count, 255), then the first that many texts as short
// texts.
void writeTextList(std::vector<uint8_t>& bytes, std::span<const std::string> texts);
// One record body, as the file holds it after its length.
void encodeWorkspaceRecord(std::vector<uint8_t>& bytes, const WorkspaceRecord& record);
// A whole record file of the given records (the caller keeps them to 64).
[[nodiscard]] std::vector<uint8_t> encodeLayoutRecordFile(std::span<const WorkspaceRecord> records);

}  // namespace talvenrik
