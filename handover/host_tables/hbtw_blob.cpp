// The workspace blob "HBTW": its writer and its reader. The reader charges
// every count and length to the blob's allowances before it reads the
// elements, and reports over a limit before malformed before a digest
// mismatch, whatever it met first.

#include <algorithm>
#include <bit>
#include <memory>

#include "handover/host_tables/workspace_tables.h"
#include "handover/records/state_writer.h"

namespace talvenrik {

namespace {

// These floors let readHbtwCount refuse a count whose elements could not fit in the bytes left,
// before any element is read or stored. Each must stay at or below the least size its writer
// produces, or valid blobs would be refused.
constexpr uint64_t kHbtwEntryBytes = 20;
// Number, active tab, zoomed pane and tab count, 4 bytes each; the tabs are charged separately.
constexpr uint64_t kHbtwWindowBytes = 16;
constexpr uint64_t kHbtwTabBytes = 8;
constexpr uint64_t kHbtwPairBytes = 8;
constexpr uint64_t kHbtwKeptBytes = 8;
// Number 4, revision 8, body length 4 and the shared flag 1, for a record with an empty body and
// no published copy.
constexpr uint64_t kHbtwStructureBytes = 17;
// Kind 1, number 8 and text length 4. The tag entries use the same floor.
constexpr uint64_t kHbtwLabelBytes = 13;
// A structure record carrying this revision is refused as malformed.
constexpr uint64_t kNoRevision = UINT64_MAX;
constexpr std::size_t kRevisionBytes = 8;

// On a count too large for a u32 nothing is written and the caller still goes on to its elements,
// so the writer's failed flag is what tells that the output is unusable.
void writeHbtwCount(HandoverWriter& writer, std::size_t count) {
  if (count > UINT32_MAX) {
    writer.failed = true;
    return;
  }
  writer.writeU32(static_cast<uint32_t>(count));
}

void writeHbtwBytes(HandoverWriter& writer, std::span<const uint8_t> bytes) {
  writer.writeString(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Every slot gets a used byte, gaps included, so a node's slot follows from its place in the blob.
// An unused slot costs that one byte, and whatever its node still holds is not sent.
void writeHbtwTree(HandoverWriter& writer, const LayoutTree& tree) {
  writer.writeU32(static_cast<uint32_t>(tree.root));
  writer.writeU32(static_cast<uint32_t>(tree.focus));
  writer.writeU32(static_cast<uint32_t>(tree.leafCount));
  writer.writeU32(static_cast<uint32_t>(tree.nodeCount));
  for (int32_t slot = 0; slot < kLayoutSlots; ++slot) {
    const uint8_t used = tree.used[static_cast<std::size_t>(slot)];
    writer.writeBytes(used);
    if (used == 0) continue;
    const LayoutNode& node = tree.nodes[static_cast<std::size_t>(slot)];
    writer.writeU32(static_cast<uint32_t>(node.parent));
    writer.writeU32(static_cast<uint32_t>(node.first));
    writer.writeU32(static_cast<uint32_t>(node.second));
    writer.writeU32(static_cast<uint32_t>(node.paneID));
    writer.writeBytes(node.axis);
    // The ratio travels as its raw bits, so no rounding can move a split.
    writer.writeU32(std::bit_cast<uint32_t>(node.ratio));
  }
}

// Must keep step with readHbtwWorkspace field by field: nothing in the blob names a field, so a
// change on one side shifts all that follows.
void writeHbtwWorkspace(HandoverWriter& writer, const WorkspaceEntry& workspace) {
  writer.writeU32(workspace.number);
  writer.writeString(workspace.name);
  // The reader takes only 0 or 1 here, so any other value in a flag makes the successor refuse the
  // whole blob.
  for (const uint8_t flag : workspace.flags) writer.writeBytes(flag);
  writeHbtwCount(writer, workspace.instances.size());
  for (const uint64_t instance : workspace.instances) writer.writeU64(instance);
  writer.writeU64(workspace.value);
  // The optional record is announced by one byte, so that the reader knows whether the next bytes
  // are a record or the active window.
  writer.writeBytes(static_cast<uint8_t>(workspace.record ? 1 : 0));
  if (workspace.record) writeWorkspaceRecord(writer, *workspace.record);
  writer.writeU32(workspace.activeWindow);
  writeHbtwCount(writer, workspace.windows.size());
  for (const WindowEntry& window : workspace.windows) {
    writer.writeU32(window.number);
    writer.writeU32(window.activeTab);
    writer.writeU32(window.zoomedPane);
    writeHbtwCount(writer, window.tabs.size());
    for (const TabEntry& tab : window.tabs) {
      writer.writeU32(tab.number);
      writer.writeString(tab.name);
      writeHbtwTree(writer, tab.tree);
    }
  }
  writeHbtwCount(writer, workspace.paneSessions.size());
  for (const WorkspacePane& pair : workspace.paneSessions) {
    writer.writeU32(pair.paneID);
    writer.writeU32(pair.sessionID);
  }
}


// A byte that must be 0 or 1.
uint8_t readHbtwFlag(ByteReader& reader) {
  const uint8_t value = reader.readU8();
  if (value > 1) reader.ok = false;
  // A failed read gives 0, so a byte such as 2 both clears the reader and cannot switch on an
  // optional part in the caller.
  return reader.ok ? value : 0;
}

// A label: at most 64 bytes (and what the text allowance has left), not
// empty, and one the label registry would take.
std::string_view readHbtwLabel(ByteReader& reader, HbtwReadBudget& budget) {
  const uint32_t length = reader.readU32();
  if (!reader.ok) return {};
  // Too long is reported as over the limit, unlike the malformed cases below. With 10 bytes of
  // text allowance left, a label of 12 is over the limit although it is under 64.
  if (length > std::min<uint64_t>(kLabelByteLimit, budget.stringBytesLeft)) {
    budget.overLimit = true;
    reader.ok = false;
    return {};
  }
  const std::span<const uint8_t> bytes = reader.readSpan(length);
  if (!reader.ok) return {};
  // Charged only after the bytes were really there. The length was checked against the allowance
  // above, so this cannot wrap.
  budget.stringBytesLeft -= length;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (text.empty() || checkLabel(text) != 0) {
    reader.ok = false;
    return {};
  }
  return text;
}

// With out null it reads and checks the same bytes without storing them. On failure out may be
// left partly filled, and the cleared reader stops the caller's loop.
void readHbtwWorkspace(ByteReader& reader, HbtwReadBudget& budget, WorkspaceEntry* out) {
  const uint32_t number = reader.readU32();
  const std::string_view name = reader.readBudgetedString(budget);
  std::array<uint8_t, 3> flags{};
  for (uint8_t& flag : flags) flag = readHbtwFlag(reader);
  // Collected in both passes, so that a repeated instance is refused by the
  // check as well as by the reading.
  std::vector<uint64_t> instances;
  (void)reader.readSmallU64Vector(budget, &instances);
  const uint64_t value = reader.readU64();
  const uint8_t hasRecord = readHbtwFlag(reader);
  if (!reader.ok) return;
  if (out != nullptr) {
    out->number = number;
    out->name.assign(name);
    out->flags = flags;
    out->instances = std::move(instances);
    out->value = value;
  }
  if (hasRecord == 1) {
    WorkspaceRecord* record = nullptr;
    if (out != nullptr) record = &out->record.emplace();
    readWorkspaceRecord(reader, budget, record);
  }
  const uint32_t activeWindow = reader.readU32();
  // windowsLeft is shared by all workspaces of the blob. If 3 are left, a workspace claiming 4 is
  // over the limit whatever kMaxWindows allows.
  const uint32_t windows =
      readHbtwCount(reader, budget, std::min<uint64_t>(kMaxWindows, budget.windowsLeft), kHbtwWindowBytes);
  if (!reader.ok) return;
  // A workspace needs a number and at least one window; a window likewise needs a number and at
  // least one tab further down.
  if (windows == 0 || number == 0) {
    reader.ok = false;
    return;
  }
  budget.windowsLeft -= windows;
  if (out != nullptr) out->activeWindow = activeWindow;
  for (uint32_t w = 0; w < windows; ++w) {
    const uint32_t windowNumber = reader.readU32();
    const uint32_t activeTab = reader.readU32();
    const uint32_t zoomedPane = reader.readU32();
    // Bounded twice in the same way: per window by kMaxTabsPerWindow, and over the whole blob by
    // tabsLeft.
    const uint32_t tabs =
        readHbtwCount(reader, budget, std::min<uint64_t>(kMaxTabsPerWindow, budget.tabsLeft), kHbtwTabBytes);
    if (!reader.ok) return;
    if (tabs == 0 || windowNumber == 0) {
      reader.ok = false;
      return;
    }
    budget.tabsLeft -= tabs;
    WindowEntry* window = nullptr;
    if (out != nullptr) {
      // The pointer is used only until the next window is added, since growing the vector may move
      // its elements.
      window = &out->windows.emplace_back();
      window->number = windowNumber;
      window->activeTab = activeTab;
      window->zoomedPane = zoomedPane;
    }
    for (uint32_t t = 0; t < tabs; ++t) {
      const uint32_t tabNumber = reader.readU32();
      if (!reader.ok) return;
      if (tabNumber == 0) {
        reader.ok = false;
        return;
      }
      const std::string_view tabName = reader.readBudgetedString(budget);
      TabEntry* tab = nullptr;
      if (window != nullptr) {
        tab = &window->tabs.emplace_back();
        tab->number = tabNumber;
        tab->name.assign(tabName);
      }
      // The tree is read even when there is no tab to fill, because its bytes have to be checked
      // and passed over to reach the next tab.
      readTabLayoutTree(reader, budget, tab != nullptr ? &tab->tree : nullptr);
      if (!reader.ok) return;
    }
  }
  // The allowance for pane and session pairs is also spent across all workspaces, not renewed for
  // each.
  const uint32_t pairs = readHbtwCount(reader, budget, budget.panePairsLeft, kHbtwPairBytes);
  if (!reader.ok) return;
  budget.panePairsLeft -= pairs;
  for (uint32_t i = 0; i < pairs; ++i) {
    const uint32_t pane = reader.readU32();
    const uint32_t session = reader.readU32();
    if (!reader.ok) return;
    // Neither half of a pair may be 0.
    if (pane == 0 || session == 0) {
      reader.ok = false;
      return;
    }
    if (out != nullptr) out->paneSessions.push_back(WorkspacePane{pane, session});
  }
}

// Takes one of two shapes: an unshared record, whose body must be empty, or a shared one, which
// carries the body and then the published copy. Both byte runs are charged to the budget.
void readHbtwStructureRecord(ByteReader& reader, HbtwReadBudget& budget, WorkspaceTables* out) {
  const uint32_t number = reader.readU32();
  const uint64_t revision = reader.readU64();
  const std::span<const uint8_t> body = reader.readBoundedBytes(budget);
  const uint8_t shared = readHbtwFlag(reader);
  if (!reader.ok) return;
  if (number == 0 || revision == kNoRevision) {
    reader.ok = false;
    return;
  }
  std::span<const uint8_t> published;
  if (shared == 0) {
    if (!body.empty()) reader.ok = false;
  } else {
    // For revision 5 and a body of 20 bytes, the body must start with 8 zero bytes, the copy must
    // start with 5 as a u64, and the other 12 bytes must agree. The two size tests come first on
    // purpose: together they prove that the body has 8 bytes too, which the iterator arithmetic
    // after them relies on.
    published = reader.readBoundedBytes(budget);
    // The readers' copy is the body with the revision in its first bytes.
    if (reader.ok &&
        (revision == 0 || published.size() < kRevisionBytes || published.size() != body.size() ||
         std::any_of(body.begin(), body.begin() + kRevisionBytes, [](uint8_t byte) { return byte != 0; }) ||
         ByteReader(published).readU64() != revision ||
         !std::equal(body.begin() + kRevisionBytes, body.end(), published.begin() + kRevisionBytes))) {
      reader.ok = false;
    }
  }
  // The entry is added only once every check has passed, so a refused record leaves nothing behind
  // in the list.
  if (!reader.ok || out == nullptr) return;
  StructureRecordEntry& entry = out->structureRecords.emplace_back();
  entry.workspaceID = number;
  entry.slot.revision = revision;
  // The spans point into the blob, so body and published copy each get storage of their own.
  entry.slot.body.assign(body.begin(), body.end());
  if (shared == 1) entry.slot.published = std::make_shared<const std::vector<uint8_t>>(published.begin(), published.end());
}

// Reads the sections in the order encodeHbtw writes them. Each section loop stops as soon as the
// reader is cleared, and sections already stored stay in out, so out is meaningful only if the
// whole decode succeeds.
void readHbtwBody(ByteReader& reader, HbtwReadBudget& budget, WorkspaceTables* out) {
  const uint64_t idLimit = reader.readU64();
  std::array<uint64_t, 6> counters{};
  for (uint64_t& counter : counters) counter = reader.readU64();
  const uint32_t nextSession = reader.readU32();
  const uint32_t nextClient = reader.readU32();
  const uint32_t nextAdministrationRequest = reader.readU32();
  if (!reader.ok) return;
  // The identity limit must equal this host's own, and no counter may be past its limit. Either
  // failure counts as malformed, not as over a limit.
  if (idLimit != kIdentityLimit ||
      std::any_of(counters.begin(), counters.end(), [](uint64_t counter) { return counter > kHbtwCounterLimit; })) {
    reader.ok = false;
    return;
  }
  if (out != nullptr) {
    out->idLimit = idLimit;
    out->idCounters = counters;
    out->nextSession = nextSession;
    out->nextClient = nextClient;
    out->nextAdministrationRequest = nextAdministrationRequest;
  }

  const uint32_t workspaces = readHbtwCount(reader, budget, budget.workspacesLeft, kHbtwEntryBytes);
  // Spent here and again by the kept records below, which draw on the same allowance.
  budget.workspacesLeft -= workspaces;
  for (uint32_t i = 0; i < workspaces && reader.ok; ++i) {
    readHbtwWorkspace(reader, budget, out != nullptr ? &out->workspaces.emplace_back() : nullptr);
  }

  // Kept records have a cap of their own, but also share what the workspaces left over: if those
  // leave 5, a count of 6 is over the limit even where kKeptRecords is higher.
  const uint32_t kept = readHbtwCount(reader, budget, std::min(HbtwLimits::kKeptRecords, budget.workspacesLeft), kHbtwKeptBytes);
  budget.workspacesLeft -= kept;
  for (uint32_t i = 0; i < kept && reader.ok; ++i) {
    const uint32_t number = reader.readU32();
    if (reader.ok && number == 0) reader.ok = false;
    KeptWorkspaceRecord* entry = nullptr;
    if (out != nullptr) {
      entry = &out->keptRecords.emplace_back();
      entry->workspaceID = number;
    }
    readWorkspaceRecord(reader, budget, entry != nullptr ? &entry->record : nullptr);
  }

  const uint32_t structures = readHbtwCount(reader, budget, budget.structureRecordsLeft, kHbtwStructureBytes);
  budget.structureRecordsLeft -= structures;
  for (uint32_t i = 0; i < structures && reader.ok; ++i) readHbtwStructureRecord(reader, budget, out);

  // The count has a fixed bound, the same one the tags get separately, while the label texts are
  // charged to the blob's common text allowance.
  const uint32_t labels = readHbtwCount(reader, budget, HbtwLimits::kRegistryEntries, kHbtwLabelBytes);
  for (uint32_t i = 0; i < labels && reader.ok; ++i) {
    const uint8_t kind = reader.readU8();
    const uint64_t number = reader.readU64();
    // The kind is checked before it is cast to ObjectKind. The bound takes Client as the highest
    // value, so a kind added after it would be refused here and in the tags until both tests
    // change.
    if (reader.ok && (kind > static_cast<uint8_t>(ObjectKind::Client) || number == 0)) reader.ok = false;
    const std::string_view label = readHbtwLabel(reader, budget);
    if (reader.ok && out != nullptr) out->labels.push_back(LabelEntry{static_cast<ObjectKind>(kind), number, std::string(label)});
  }

  const uint32_t tagged = readHbtwCount(reader, budget, HbtwLimits::kRegistryEntries, kHbtwLabelBytes);
  for (uint32_t i = 0; i < tagged && reader.ok; ++i) {
    const uint8_t kind = reader.readU8();
    const uint64_t number = reader.readU64();
    if (reader.ok && (kind > static_cast<uint8_t>(ObjectKind::Client) || number == 0)) reader.ok = false;
    std::vector<std::string> tags;
    (void)reader.readShortStringList(budget, out != nullptr ? &tags : nullptr);
    if (reader.ok && out != nullptr) out->tags.push_back(TagEntry{static_cast<ObjectKind>(kind), number, std::move(tags)});
  }

  const std::string_view layoutsPath = reader.readBudgetedString(budget);
  const uint64_t due = reader.readU64();
  const uint64_t last = reader.readU64();
  const std::span<const uint8_t> stateBytes = reader.readBoundedBytes(budget);
  const uint8_t changed = readHbtwFlag(reader);
  const uint8_t upkeep = readHbtwFlag(reader);
  // The closing fields are kept in locals until all of them have been read, then stored together.
  if (!reader.ok || out == nullptr) return;
  out->layoutsPath.assign(layoutsPath);
  out->hostStateDue = due;
  out->hostStateLast = last;
  out->hostStateBytes.assign(stateBytes.begin(), stateBytes.end());
  out->hostStateChanged = changed;
  out->recordsNeedUpkeep = upkeep;
}

}  // namespace

// A count over `bound` sets the over-limit flag; one over the bytes left at
// `elementBytes` each is malformed. Both clear the reader.
uint32_t readHbtwCount(ByteReader& reader, HbtwReadBudget& budget, uint64_t bound, uint64_t elementBytes) {
  uint64_t allowed = bound;
  return reader.readCount(allowed, elementBytes, budget.overLimit);
}

// The digest is not written here, and a failure shows only in the writer's flag. The order of
// sections is the format itself and must match readHbtwBody.
void encodeHbtw(HandoverWriter& writer, const WorkspaceTables& tables) {
  writeBlobHead(writer, kHbtwTag);
  writer.writeU64(tables.idLimit);
  for (const uint64_t counter : tables.idCounters) writer.writeU64(counter);
  writer.writeU32(tables.nextSession);
  writer.writeU32(tables.nextClient);
  writer.writeU32(tables.nextAdministrationRequest);
  writeHbtwCount(writer, tables.workspaces.size());
  for (const WorkspaceEntry& workspace : tables.workspaces) writeHbtwWorkspace(writer, workspace);
  writeHbtwCount(writer, tables.keptRecords.size());
  for (const KeptWorkspaceRecord& kept : tables.keptRecords) {
    writer.writeU32(kept.workspaceID);
    writeWorkspaceRecord(writer, kept.record);
  }
  writeHbtwCount(writer, tables.structureRecords.size());
  for (const StructureRecordEntry& entry : tables.structureRecords) {
    writer.writeU32(entry.workspaceID);
    writer.writeU64(entry.slot.revision);
    writeHbtwBytes(writer, entry.slot.body);
    // The flag tells the reader whether a second byte run follows. An entry without a published
    // copy must have an empty body, or the reader refuses it.
    writer.writeBytes(static_cast<uint8_t>(entry.slot.published ? 1 : 0));
    if (entry.slot.published) writeHbtwBytes(writer, *entry.slot.published);
  }
  writeHbtwCount(writer, tables.labels.size());
  for (const LabelEntry& label : tables.labels) {
    writer.writeBytes(static_cast<uint8_t>(label.kind));
    writer.writeU64(label.number);
    writer.writeString(label.label);
  }
  writeHbtwCount(writer, tables.tags.size());
  for (const TagEntry& tag : tables.tags) {
    writer.writeBytes(static_cast<uint8_t>(tag.kind));
    writer.writeU64(tag.number);
    writer.writeStringList(tag.tags);
  }
  writer.writeString(tables.layoutsPath);
  writer.writeU64(tables.hostStateDue);
  writer.writeU64(tables.hostStateLast);
  writeHbtwBytes(writer, tables.hostStateBytes);
  // Both closing flags go out as they are, so they must hold 0 or 1 for the reader to accept them.
  writer.writeBytes(tables.hostStateChanged);
  writer.writeBytes(tables.recordsNeedUpkeep);
}

// The size is tested before anything is parsed. Each call starts with a full budget, and its
// over-limit flag goes to finishBlobRead beside the reader, because a cleared reader alone does
// not tell over a limit from malformed.
BlobReadResult decodeHbtw(std::span<const uint8_t> bytes, WorkspaceTables* out) {
  if (bytes.size() > kHbtwLimit) return {kStateRecordTooLarge};
  ByteReader reader(bytes);
  if (const std::optional<uint8_t> status = readBlobHead(reader, kHbtwTag)) return {*status};
  HbtwReadBudget budget;
  readHbtwBody(reader, budget, out);
  return finishBlobRead(reader, bytes, budget.overLimit);
}

}  // namespace talvenrik
