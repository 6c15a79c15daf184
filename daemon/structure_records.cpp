// The published structure record of each workspace and its revision: a
// caller that changes a workspace's structure names the revision it last
// read, so the record is rebuilt and compared whenever the structure may
// have changed. Also the arming of the host state write.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/byte_codec.h"
#include "core/host_helpers.h"
#include "core/object_identity.h"
#include "daemon/daemon.h"

namespace talvenrik {

namespace {

constexpr std::size_t kNameCap = 4096;
constexpr std::size_t kLabelCap = 64;
constexpr std::size_t kRecordLimit = 935961;
// The root has depth 0, so a tree may have 65 levels; this also bounds the recursion of
// encodeNode.
constexpr int32_t kDeepestNode = 64;
constexpr uint64_t kHostStateDelayMs = 1000;

// The longest prefix of at most `cap` bytes that ends between UTF-8
// characters.
std::string_view cutToCharacters(std::string_view text, std::size_t cap) {
  if (text.size() <= cap) return text;
  // Steps back while the first byte left out is a continuation byte. With "ab" followed by the
  // bytes C3 A9 and a cap of 3, text[3] is A9, so end drops to 2 and the whole character goes.
  std::size_t end = cap;
  while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

void putText(ByteWriter& writer, std::string_view text, std::size_t cap) {
  writer.putString(cutToCharacters(text, cap));
}

// False when the list cannot be said (more than 16 tags).
bool putTags(ByteWriter& writer, std::span<const std::string> tags) {
  if (tags.size() > kMaxTagsPerObject) return false;
  writer.putVarint(tags.size());
  for (const std::string& tag : tags) {
    const std::string_view cut = cutToCharacters(tag, kTagByteLimit);
    // The length takes a single byte, so kTagByteLimit must not exceed 255.
    writer.putU8(static_cast<uint8_t>(cut.size()));
    writer.putRaw({reinterpret_cast<const uint8_t*>(cut.data()), cut.size()});
  }
  return true;
}

// The 1 by 1 default is what a pane without a terminal reports.
struct CellSize {
  uint16_t rows = 1;
  uint16_t columns = 1;
};

// Writes one workspace in a single pass: its own fields, then each window, its tabs and their
// layout trees, parents before children. Fields carry no names, so their order is the format. Any
// step that returns false stops the pass and leaves the output half filled, to be thrown away.
class StructureEncoder {
 public:
  StructureEncoder(const Daemon& daemon, const Workspace& workspace, std::vector<uint8_t>& out)
      : daemon_(daemon), workspace_(workspace), writer_{out} {}

  [[nodiscard]] bool encode() {
    const Arrangement& arrangement = workspace_.arrangement;
    // An overlong workspace name refuses the record, whereas tab names and labels are cut to fit.
    if (workspace_.name.size() > kNameCap || arrangement.windowCount() > kMaxWindows) return false;
    // Staying zero here lets two encodings of the same structure compare equal whatever revision
    // was published.
    writer_.putU64(0);  // the revision, written when published
    writer_.putU8(workspace_.restoreState);
    writer_.putU8(workspace_.origin);
    writer_.putU32(workspace_.id);
    writer_.putString(workspace_.name);
    if (!putLabelAndTags(ObjectKind::Workspace, workspace_.id)) return false;
    writer_.putVarint(static_cast<uint64_t>(arrangement.windowCount()));
    const int32_t active = arrangement.windowIndex(arrangement.activeWindow);
    // A negative index, for an active window not found, becomes 0 and not a huge unsigned number.
    writer_.putVarint(static_cast<uint64_t>(std::max(active, 0)));
    for (const ArrangementWindow& window : arrangement.windows) {
      if (!encodeWindow(window)) return false;
    }
    return writer_.out.size() <= kRecordLimit;
  }

 private:
  bool putLabelAndTags(ObjectKind kind, uint32_t number) {
    putText(writer_, daemon_.labelRegistry.find(kind, number), kLabelCap);
    return putTags(writer_, daemon_.tagRegistry.find(kind, number));
  }

  bool encodeWindow(const ArrangementWindow& window) {
    writer_.putU32(window.windowID);
    if (!putLabelAndTags(ObjectKind::Window, window.windowID)) return false;
    // The zoom counts only if the pane is a leaf of the tab now shown; otherwise the window is
    // written as not zoomed.
    const int32_t zoomedLeaf = window.zoomedPane == 0 ? -1 : window.shownTab().tree.leafOf(static_cast<int32_t>(window.zoomedPane));
    writer_.putU8(zoomedLeaf >= 0 ? 1 : 0);
    writer_.putVarint(static_cast<uint64_t>(window.tabCount()));
    writer_.putVarint(static_cast<uint64_t>(window.activeTab));
    // These two values exist only when the flag above is 1, so a reader has to check it before
    // reading on.
    if (zoomedLeaf >= 0) {
      writer_.putVarint(static_cast<uint64_t>(window.activeTab));
      writer_.putVarint(leafIndex(window.shownTab().tree, window.zoomedPane));
    }
    for (const ArrangementTab& tab : window.tabs) {
      if (!encodeTab(tab)) return false;
    }
    return true;
  }

  // The position of the pane in the order collectPanes lists them. A pane not in the tree would
  // give the number of leaves, so callers pass panes the tree has just confirmed.
  static uint64_t leafIndex(const LayoutTree& tree, uint32_t pane) {
    std::vector<uint32_t> panes;
    tree.collectPanes(tree.root, panes);
    return static_cast<uint64_t>(std::find(panes.begin(), panes.end(), pane) - panes.begin());
  }

  bool encodeTab(const ArrangementTab& tab) {
    const LayoutTree& tree = tab.tree;
    if (!tree.isUsed(tree.root) || tree.leafCount < 1 || tree.leafCount > kMaxLayoutLeaves) return false;
    writer_.putU32(tab.tabID);
    if (!putLabelAndTags(ObjectKind::Tab, tab.tabID)) return false;
    putText(writer_, tab.name, kNameCap);
    writer_.putVarint(static_cast<uint64_t>(tree.leafCount));
    const int32_t focused = tree.focusedPane();
    writer_.putVarint(focused < 0 ? 0 : leafIndex(tree, static_cast<uint32_t>(focused)));
    // Receives the size of the whole tree, which is dropped: the root node has already written its
    // own.
    CellSize size;
    return encodeNode(tree, tree.root, 0, size);
  }

  // Writes the subtree in preorder and hands its cell size back through size, from which the
  // parent works out its own. The leading byte is 1 for a split and 0 for a leaf.
  bool encodeNode(const LayoutTree& tree, int32_t index, int32_t depth, CellSize& size) {
    if (depth > kDeepestNode || !tree.isUsed(index)) return false;
    const LayoutNode& node = tree.nodes[static_cast<std::size_t>(index)];
    if (tree.isLeaf(index)) return encodeLeaf(static_cast<uint32_t>(node.paneID), size);
    writer_.putU8(1);
    writer_.putU8(node.axis != 0 ? 1 : 0);
    const double ratio = node.ratio;
    uint64_t bits = 0;
    // Stores the exact bits of the ratio, so even the smallest change makes the encoding differ
    // and leads to a new revision.
    std::memcpy(&bits, &ratio, sizeof bits);
    writer_.putU64(bits);
    // The size depends on the children: written once they are known.
    const std::size_t sizeAt = writer_.out.size();
    // Rows and columns are filled in below; the other two stay zero, as in encodeLeaf.
    for (int i = 0; i < 4; ++i) writer_.putU16(0);
    writer_.putVarint(2);
    CellSize first;
    CellSize second;
    if (!encodeNode(tree, node.first, depth + 1, first) || !encodeNode(tree, node.second, depth + 1, second)) {
      return false;
    }
    // The sum is done in int, so 65535 + 1 is capped at 65535 and does not wrap to 0.
    const auto add = [](uint16_t a, uint16_t b) { return static_cast<uint16_t>(std::min(a + b, 65535)); };
    // Sizes add up along the split and take the larger value across it. Two panes of 24 by 80 give
    // 48 by 80 with a nonzero axis and 24 by 160 with axis 0.
    size = node.axis != 0 ? CellSize{add(first.rows, second.rows), std::max(first.columns, second.columns)}
                          : CellSize{std::max(first.rows, second.rows), add(first.columns, second.columns)};
    // Low byte first. The place is kept as an index because writing the children may have moved
    // the vector's storage.
    writer_.out[sizeAt] = static_cast<uint8_t>(size.rows);
    writer_.out[sizeAt + 1] = static_cast<uint8_t>(size.rows >> 8);
    writer_.out[sizeAt + 2] = static_cast<uint8_t>(size.columns);
    writer_.out[sizeAt + 3] = static_cast<uint8_t>(size.columns >> 8);
    return true;
  }

  bool encodeLeaf(uint32_t pane, CellSize& size) {
    const uint32_t listed = workspace_.sessionOfPane(pane);
    const Session* session = daemon_.findSession(listed);
    // A pane may still list a session that is gone; it is then written as 0, with an empty label
    // and no tags, so the leaf keeps the same layout.
    const uint32_t sessionId = session != nullptr ? listed : 0;
    U128 identity;
    if (session != nullptr && session->paneChannel) {
      identity = U128{session->paneChannel->identityLow(), session->paneChannel->identityHigh()};
    }
    if (session != nullptr && session->terminal) {
      // Clamping before the cast keeps 0 or a negative size from reaching the record and a large
      // one from wrapping.
      size.rows = static_cast<uint16_t>(std::clamp(session->terminal->rows, 1, 65535));
      size.columns = static_cast<uint16_t>(std::clamp(session->terminal->columns, 1, 65535));
    }
    writer_.putU8(0);
    writer_.putU128(identity);
    writer_.putU32(pane);
    writer_.putU32(sessionId);
    writer_.putU16(size.rows);
    writer_.putU16(size.columns);
    writer_.putU16(0);
    writer_.putU16(0);
    writer_.putU64(0);
    if (!putLabelAndTags(ObjectKind::Pane, pane)) return false;
    putText(writer_, sessionId != 0 ? daemon_.labelRegistry.find(ObjectKind::Session, sessionId) : "", kLabelCap);
    if (!putTags(writer_, sessionId != 0 ? daemon_.tagRegistry.find(ObjectKind::Session, sessionId)
                                         : std::span<const std::string>())) {
      return false;
    }
    writer_.putVarint(0);  // the clients bound to the pane
    return true;
  }

  const Daemon& daemon_;
  const Workspace& workspace_;
  ByteWriter writer_;
};

}  // namespace

// Encodes each open workspace afresh and publishes a new revision where the bytes differ from the
// last body, then withdraws the records of workspaces that are closing or gone.
void Daemon::workspaceRecordUpkeep() {
  structureChanged = 0;
  std::vector<uint32_t> present;
  for (const std::unique_ptr<Workspace>& workspace : workspaces) {
    if (workspace->closing != 0) continue;
    // Noted before encoding, so a workspace that fails to encode is not taken for a vanished one
    // below and keeps its last record.
    present.push_back(workspace->id);
    std::vector<uint8_t> encoding;
    if (!StructureEncoder(*this, *workspace, encoding).encode()) {
      std::fprintf(stderr, "daemon: workspace %u has a structure its record cannot say; its readers keep the last one\n",
                   workspace->id);
      continue;
    }
    StructureRecordSlot& slot = structureRecords[workspace->id];
    // The body has zeros in place of the revision, so this compares structure alone, and an
    // unchanged one keeps its number.
    if (slot.published && slot.body == encoding) continue;
    ++slot.revision;
    slot.body = std::move(encoding);
    // A fresh copy, not a change in place: whoever still holds the previous record keeps its bytes
    // intact.
    auto published = std::make_shared<std::vector<uint8_t>>(slot.body);
    // Puts the revision into the first eight bytes, lowest first: 258 becomes 2, 1 and six zeros.
    // The body is left without it for the next comparison.
    for (int i = 0; i < 8; ++i) (*published)[static_cast<std::size_t>(i)] = static_cast<uint8_t>(slot.revision >> (8 * i));
    slot.published = std::move(published);
  }
  for (auto& [id, slot] : structureRecords) {
    if (!slot.published || std::find(present.begin(), present.end(), id) != present.end()) continue;
    // The slot stays with its revision, so if the id comes back its numbers go on rising and an
    // old one cannot match a new structure.
    slot.published.reset();
    slot.body.clear();
  }
}

void Daemon::refreshAttachedClients() {
  if (structureChanged == 0) return;
  // With nobody attached the work is skipped and structureChanged stays set, so a later call still
  // picks the change up.
  const bool watched = std::any_of(clients.begin(), clients.end(), [](const Client& client) {
    return !client.closing && client.attachment && client.attachment->state == AttachmentState::Attached;
  });
  if (watched) workspaceRecordUpkeep();
}

void Daemon::armHostStateWrite() {
  // Zero means not armed. A deadline already set is not moved, so steady changes cannot put the
  // write off: changes at 5000 and 5600 ms share the deadline 6000.
  if (hostStateDeadline == 0) hostStateDeadline = monotonicMilliseconds() + kHostStateDelayMs;
}

void Daemon::armHostStateWriteIfKept() {
  if (recordsEnabled) armHostStateWrite();
}

}  // namespace talvenrik
