#pragma once

// The workspace tables a host hands to its successor (the "HBTW" blob): the
// number counters, every workspace with its windows, tabs and slot trees,
// the kept workspace records, the published structure records, labels,
// tags and the small state of the layouts store. Written by encodeHbtw,
// read and checked field by field by decodeHbtw, then checked as a whole by
// WorkspaceTables::validate on both sides.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/byte_codec.h"
#include "handover/host_tables/host_table_pieces.h"
#include "handover/records/handover_writer.h"
#include "workspace/arrangement.h"
#include "workspace/layout_record.h"
#include "workspace/layout_tree.h"
#include "workspace/object_identity.h"
#include "workspace/structure_record.h"
#include "workspace/workspace.h"

namespace talvenrik {

// The cap of the blob.
inline constexpr uint64_t kHbtwLimit = 0x400000;
inline constexpr BlobTag kHbtwTag = {'H', 'B', 'T', 'W'};

// What a successor's reader takes of each list of one blob, and of its texts
// and byte strings together. The host keeps its own tables within them where
// it can (the kept records, the names, labels and tags), and an offer fits
// what it carries to them.
struct HbtwLimits {
  static constexpr uint64_t kWorkspaces = 256;  // live entries and kept records together
  static constexpr uint64_t kKeptRecords = kRecordsPerFile;
  static constexpr uint64_t kWindows = 512;
  static constexpr uint64_t kTabs = 1024;
  static constexpr uint64_t kLayoutLeaves = 1024;
  static constexpr uint64_t kPanePairs = 1024;
  static constexpr uint64_t kStructureRecords = 256;
  static constexpr uint64_t kRegistryEntries = 4096;
  static constexpr uint64_t kTextBytes = kCarriedTextBytes;
  static constexpr uint64_t kByteStringBytes = 65536;
};
inline constexpr uint64_t kHbtwCounterLimit = 0x100000000;

// What one HBTW blob may still take while it is read. The texts are charged
// to `stringBytesLeft`, the byte strings to `blobBytesLeft`; a count or
// length over what is left sets `overLimit`.
struct HbtwReadBudget : BlobReadBudget {
  HbtwReadBudget() : BlobReadBudget{HbtwLimits::kTextBytes, HbtwLimits::kByteStringBytes, false} {}

  uint64_t workspacesLeft = HbtwLimits::kWorkspaces;
  uint64_t windowsLeft = HbtwLimits::kWindows;
  uint64_t tabsLeft = HbtwLimits::kTabs;
  uint64_t layoutLeavesLeft = HbtwLimits::kLayoutLeaves;
  uint64_t panePairsLeft = HbtwLimits::kPanePairs;
  uint64_t structureRecordsLeft = HbtwLimits::kStructureRecords;
};

// What the reader charges a table, or a part of it, against the allowances
// above: measured as HbtwReadBudget charges it, so that a predecessor can
// leave out what its successor would not take before it writes the blob.
struct HbtwCharges {
  uint64_t texts = 0;
  uint64_t byteStrings = 0;
  uint64_t workspaces = 0;  // live entries and kept records
  uint64_t keptRecords = 0;
  uint64_t windows = 0;
  uint64_t tabs = 0;
  uint64_t layoutLeaves = 0;
  uint64_t panePairs = 0;
  uint64_t structureRecords = 0;
  uint64_t labels = 0;
  uint64_t taggedObjects = 0;

  void add(const HbtwCharges& other, bool remove = false);
  // The first allowance the charges pass, named with both figures for the
  // log ("the texts: 70123 bytes, at most 65536"); empty when all fit.
  [[nodiscard]] std::string overAllowance() const;
};

struct WorkspaceTables;
[[nodiscard]] HbtwCharges hbtwChargesOf(const WorkspaceRecord& record);
[[nodiscard]] HbtwCharges hbtwChargesOf(const WorkspaceTables& tables);

// Whether an object of the predecessor still lives; labels and tags of
// objects gone are the first thing left out.
using HbtwObjectLives = bool (*)(const void* context, ObjectKind kind, uint64_t number);

// Makes the tables fit the reader's allowances by leaving out, in this
// order and each only while something is still over: withdrawn structure
// records of workspaces that neither live nor are kept; the last written
// copy of the host state file (the file stays on disk; the successor writes
// it anew); the bodies of published structure records, the largest first
// (their revisions travel and the successor publishes them again); labels
// and tags of objects that no longer live; the records of live workspaces
// that hold panes (the successor records them again); the pane titles of
// kept records, the least recently held record first (a restore starts new
// programs, which set their own); and last the records of live workspaces
// without panes. A kept record itself is a person's layout and never goes:
// when the rest is still over, `stillOver` names the kept record that takes
// most of what is over and that greeting it frees it. What is left beside
// the kept records is what the host's own limits keep within the
// allowances: live names, labels, tags and arrangements.
[[nodiscard]] BlobShedding fitHbtwAllowances(WorkspaceTables& tables, HbtwObjectLives lives, const void* context);

// One tab of a handed-over workspace: its number, name and whole slot tree.
struct TabEntry {
  uint32_t number = 0;
  std::string name;
  LayoutTree tree;
};

// One window: numbers of itself, its shown tab and its zoomed pane (0 none).
struct WindowEntry {
  uint32_t number = 0;
  uint32_t activeTab = 0;
  uint32_t zoomedPane = 0;
  std::vector<TabEntry> tabs;  // in tab-slot order, 1 to 32
};

// One live workspace as it travels.
struct WorkspaceEntry {
  uint32_t number = 0;
  std::string name;
  std::array<uint8_t, 3> flags{};   // origin, closing, restore state
  std::vector<uint64_t> instances;  // at most 4, the current host's first
  uint64_t value = 0;               // when it was last held (unix seconds)
  std::optional<WorkspaceRecord> record;
  uint32_t activeWindow = 0;
  std::vector<WindowEntry> windows;         // in window-slot order, 1 to 16
  std::vector<WorkspacePane> paneSessions;  // one pair per pane

  // Windows and tabs numbered once, trees sound, every pane once across
  // the workspace and listed exactly once with its session, the shown
  // tab, zoom and active window among them.
  [[nodiscard]] bool validate() const;
  // Rebuilds the arrangement's windows from the entry; false, with the
  // arrangement untouched, when the entry does not validate.
  [[nodiscard]] bool applyTo(Arrangement& arrangement) const;
};

// A published structure record and the workspace it belongs to.
struct StructureRecordEntry {
  uint32_t workspaceID = 0;
  StructureRecordSlot slot;
};

struct WorkspaceTables {
  uint64_t idLimit = kIdentityLimit;
  std::array<uint64_t, 6> idCounters{};  // the shared IdAllocator's, by ObjectKind
  uint32_t nextSession = 1;
  uint32_t nextClient = 1;
  uint32_t nextAdministrationRequest = 1;
  std::vector<WorkspaceEntry> workspaces;
  std::vector<KeptWorkspaceRecord> keptRecords;
  std::vector<StructureRecordEntry> structureRecords;  // by increasing workspace number
  std::vector<LabelEntry> labels;                      // in registry order
  std::vector<TagEntry> tags;                          // in registry order
  std::string layoutsPath;
  uint64_t hostStateDue = 0;   // monotonic ms, 0 none
  uint64_t hostStateLast = 0;  // monotonic ms
  std::vector<uint8_t> hostStateBytes;
  uint8_t hostStateChanged = 0;
  uint8_t recordsNeedUpkeep = 0;

  // Whether the predecessor's counters could have handed out that number:
  // workspaces and sessions share `nextSession`, clients `nextClient`,
  // windows, tabs and panes `idCounters`.
  [[nodiscard]] bool isIssuedId(uint8_t kind, uint64_t number) const;
  // The whole-table check both sides run: numbers issued and used once,
  // every workspace entry sound, each published structure record read
  // whole, labels and tags as the registries would hold them.
  [[nodiscard]] bool validate() const;
  // The first thing that check finds broken, named for the log; empty
  // when the tables pass.
  [[nodiscard]] std::string breach() const;
};

// One workspace record inside the blob, and one node of its layouts with
// the subtree under it. Failure is the writer's sticky flag; a node at
// depth 64 or deeper cannot be said.
void writeWorkspaceRecord(HandoverWriter& writer, const WorkspaceRecord& record);
void writeLayoutNode(HandoverWriter& writer, const LayoutSpec& node, int32_t depth);

// Reads one workspace record into `record`, or only checks it when none is
// given. Failure clears the reader's ok flag; a count or length over its
// bound also sets the budget's over-limit flag.
void readWorkspaceRecord(ByteReader& reader, HbtwReadBudget& budget, WorkspaceRecord* record);

// A u32 count of the blob: over `bound` sets the over-limit flag, over the
// bytes left at `elementBytes` each is malformed; both clear the reader.
[[nodiscard]] uint32_t readHbtwCount(ByteReader& reader, HbtwReadBudget& budget, uint64_t bound,
                                     uint64_t elementBytes);
// Reads one layout node and its subtree; the subtree's leaves, 0 on failure.
[[nodiscard]] int32_t readLayoutNode(ByteReader& reader, HbtwReadBudget& budget, LayoutSpec* node, int32_t depth);
// Reads a tab's slot tree, checks it as a live tree would be, and charges
// its leaves to the budget; stores the checked tree when one is given.
void readTabLayoutTree(ByteReader& reader, HbtwReadBudget& budget, LayoutTree* tree);
// Appends the panes of the leaves under `start`, first child first; clears
// `sound` for a pane number below 1 or one already in the list.
void collectLeafPanes(const LayoutTree& tree, int32_t start, std::vector<int32_t>& panes, bool& sound);

// The blob without its digest; the caller appends the digest. Failure is the
// writer's sticky flag.
void encodeHbtw(HandoverWriter& writer, const WorkspaceTables& tables);
// Reads and checks a whole blob, digest included, into `out` (fresh) or
// (none) only checking: done, or 0 a newer version, 1 malformed, 2 over a
// limit, 3 a digest mismatch, in that precedence of 2 over 1 over 3.
[[nodiscard]] BlobReadResult decodeHbtw(std::span<const uint8_t> bytes, WorkspaceTables* out);

}  // namespace talvenrik
