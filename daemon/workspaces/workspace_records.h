#pragma once

// What a held workspace's record says of its panes and tab layouts: each
// tab's live tree becomes a recorded layout, each pane a leaf with what a
// restore needs to start it again and an entry with its size, labels and
// tags.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "workspace/layout_record.h"
#include "workspace/layout_tree.h"
#include "workspace/workspace.h"

namespace talvenrik {

class Daemon;

// What one pane contributes to its leaf.
struct PaneLayoutRecord {
  uint8_t hasSshDestination = 0;
  std::string sshDestination;
  std::string title;             // at most 1024 bytes, cut between characters
  std::string workingDirectory;  // at most 4096 bytes; empty when unknown or longer
};

// One recording: the daemon, the workspace's pane-to-session list and the
// pane entries made so far.
struct PaneRecordContext {
  const Daemon& daemon;
  std::span<const WorkspacePane> panes;
  std::vector<RecordedPaneInfo>& out;
};

// The pane's leaf facts; appends its entry to the context's list.
[[nodiscard]] PaneLayoutRecord buildPaneRecord(PaneRecordContext& context, uint32_t pane);
// The tab's recorded layout from the tree's node (the caller passes the
// root), appending the pane entries in leaf order.
[[nodiscard]] LayoutSpec layoutSpecFromPanes(const LayoutTree& tree, int32_t node, PaneRecordContext& context);

// The walk of leafPositionOfPane: each leaf met is counted, and the one
// holding `target` stores the count before it as its position.
struct LeafPosition {
  int32_t target = -1;
  int32_t position = -1;
  int32_t counter = 0;
};
void leafPositionOfPane(const LayoutTree& tree, int32_t node, LeafPosition& state);

// The n-th set-aside copy of an unreadable records file: "<path>.unread",
// then "<path>.unread.1" up to ".3", the oldest.
[[nodiscard]] std::string unreadRecordPath(std::string_view recordsPath, int number);

}  // namespace talvenrik
