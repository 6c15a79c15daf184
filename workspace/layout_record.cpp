/*
 * Turns workspace records into the bytes of a record file and back. Writing goes from
 * encodeLayoutRecordFile through encodeWorkspaceRecord to the recursive LayoutSpec::encode;
 * reading retraces that path through readRecordBody and LayoutSpec::decode, so a field changed on
 * one side needs the same change on the other. The leaves of all tabs share one flat pane list: a
 * cursor runs through it on writing, and decoding appends to it in the same leaf order. A fault
 * met while reading discards all records of the file.
 */
#include "workspace/layout_record.h"

#include <algorithm>
#include <cmath>

#include "core/byte_codec.h"
#include "core/host_helpers.h"

namespace talvenrik {

namespace {

constexpr uint8_t kMagic[4] = {'T', 'V', 'K', 'N'};
constexpr std::size_t kHeaderSize = 7;
constexpr std::size_t kMaxInstances = 4;
constexpr std::size_t kMaxRecordWindows = 16;
constexpr std::size_t kMaxRecordTabs = 32;
// Cannot be mistaken for a leaf index, since a tab has at most 64 leaves and its highest index is
// 63.
constexpr uint8_t kNoZoom = 255;

// Node kinds of the file: a leaf, or a split by its axis.
constexpr uint8_t kLeafNode = 0;
// Each split kind is its axis plus one (1 for axis 0, 2 for axis 1), and LayoutSpec::decode relies
// on that when it subtracts one.
constexpr uint8_t kSideBySideSplit = 1;
constexpr uint8_t kStackedSplit = 2;

void putU16(std::vector<uint8_t>& bytes, uint16_t value) {
  bytes.push_back(static_cast<uint8_t>(value));
  bytes.push_back(static_cast<uint8_t>(value >> 8));
}

void putU32(std::vector<uint8_t>& bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void putU64(std::vector<uint8_t>& bytes, uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// ratio × 65535, halves away from zero; out of range pinned, NaN and
// infinities at the middle.
uint16_t encodedRatio(double ratio) {
  // Tested first because NaN fails both range comparisons and would reach lround. The value 32768
  // is also what 0.5 gives: 0.5 × 65535 is 32767.5, rounded away from zero.
  if (!std::isfinite(ratio)) return 32768;
  if (ratio < 0.0) return 0;
  if (ratio > 1.0) return 65535;
  return static_cast<uint16_t>(std::lround(ratio * 65535.0));
}

// An index written as a byte: a negative one as `negative`.
uint8_t indexByte(int32_t index, uint8_t negative) {
  return index < 0 ? negative : static_cast<uint8_t>(index);
}

// Returns a reference either way, so `none` has to outlive the use of the result; the callers pass
// static empty values.
template <typename Entry>
const Entry& entryOr(const std::vector<Entry>& entries, std::size_t index, const Entry& none) {
  return index < entries.size() ? entries[index] : none;
}

// Reads one record body; false on any fault, including bytes left over.
bool readRecordBody(ByteReader& reader, WorkspaceRecord& record) {
  // The order here is that of encodeWorkspaceRecord. On false the record may be partly filled, and
  // the caller drops it.
  record.name = reader.readShortString(kRecordNameLimit);
  record.label = reader.readShortString(kRecordLabelLimit);
  record.tags = reader.readTagList();
  record.workspaceID = reader.readU32();
  const uint8_t instances = reader.readU8();
  if (!reader.ok || instances > kMaxInstances) return false;
  for (uint8_t i = 0; i < instances; ++i) {
    const uint64_t instance = reader.readU64();
    if (!reader.ok || instance == 0 ||
        std::find(record.daemonInstances.begin(), record.daemonInstances.end(), instance) !=
            record.daemonInstances.end()) {
      return false;
    }
    record.daemonInstances.push_back(instance);
  }
  record.recordedUnixSeconds = reader.readU64();
  const uint8_t activeWindow = reader.readU8();
  const uint8_t windowCount = reader.readU8();
  if (!reader.ok || windowCount == 0 || windowCount > kMaxRecordWindows || activeWindow >= windowCount) return false;
  // A record needs a name or a non-zero number, the two keys by which readLayoutRecordFile finds
  // repeats.
  if (record.name.empty() && record.workspaceID == 0) return false;
  record.activeWindow = activeWindow;
  // Runs on through all windows and tabs, while tabLeaves below restarts for each tab: the first
  // bounds the record, the second gives the range for focus and zoom.
  int32_t recordLeaves = 0;
  for (uint8_t w = 0; w < windowCount; ++w) {
    record.windowLabels.push_back(reader.readShortString(kRecordLabelLimit));
    record.windowTags.push_back(reader.readTagList());
    PlanWindow& window = record.windows.emplace_back();
    const uint8_t activeTab = reader.readU8();
    const uint8_t zoom = reader.readU8();
    const uint8_t tabCount = reader.readU8();
    if (!reader.ok || tabCount == 0 || tabCount > kMaxRecordTabs || activeTab >= tabCount) return false;
    window.activeTab = activeTab;
    window.zoomedLeaf = zoom == kNoZoom ? -1 : zoom;
    for (uint8_t t = 0; t < tabCount; ++t) {
      PlanTab& tab = window.tabs.emplace_back();
      tab.name = reader.readShortString(kRecordTabNameLimit);
      record.tabLabels.push_back(reader.readShortString(kRecordLabelLimit));
      record.tabTags.push_back(reader.readTagList());
      const uint8_t focused = reader.readU8();
      if (!reader.ok) return false;
      int32_t tabLeaves = 0;
      if (!LayoutSpec::decode(reader, tab.layout, record.panes, recordLeaves, tabLeaves, 0)) return false;
      // The leaf count is known only after decoding, so the indices read earlier are checked here:
      // with 3 leaves, 0 to 2 pass. The zoom belongs to the active tab alone and is compared just
      // there.
      if (focused >= tabLeaves) return false;
      if (t == activeTab && zoom != kNoZoom && zoom >= tabLeaves) return false;
      tab.focusedLeaf = focused;
    }
  }
  return reader.ok && reader.remaining() == 0;
}

}  // namespace

// Zero doubles as the fault mark: a bad node returns 0 and each split above it passes that on, so
// one bad node voids the whole tree. Two sound halves of 40 and 30 leaves also give 0, as 70 is
// over the limit.
int32_t LayoutSpec::countLeaves(int32_t depth) const {
  if (depth >= kLayoutSpecDepthLimit) return 0;
  if (isLeaf != 0) return children.empty() ? 1 : 0;
  if (children.size() != 2 || !std::isfinite(ratio) || ratio < 0.0 || ratio > 1.0) return 0;
  const int32_t first = children[0].countLeaves(depth + 1);
  const int32_t second = first == 0 ? 0 : children[1].countLeaves(depth + 1);
  if (second == 0 || first + second > kLayoutSpecLeafLimit) return 0;
  return first + second;
}

void LayoutSpec::encode(std::span<const RecordedPaneInfo> panes, std::size_t& cursor,
                        std::vector<uint8_t>& bytes) const {
  if (isLeaf == 0) {
    bytes.push_back(axis != 0 ? kStackedSplit : kSideBySideSplit);
    putU16(bytes, encodedRatio(ratio));
    static const LayoutSpec kEmptyLeaf;
    for (std::size_t i = 0; i < 2; ++i) (i < children.size() ? children[i] : kEmptyLeaf).encode(panes, cursor, bytes);
    return;
  }
  static const RecordedPaneInfo kNoPane;
  const RecordedPaneInfo& pane = cursor < panes.size() ? panes[cursor] : kNoPane;
  ++cursor;
  bytes.push_back(kLeafNode);
  putU16(bytes, pane.columns());
  putU16(bytes, pane.rows());
  writeShortText(bytes, workingDirectory);
  // The flag itself is not stored: when it is clear an empty text is written, and decode sets the
  // flag again from whether the text is empty.
  writeShortText(bytes, hasSshDestination != 0 ? std::string_view(sshDestination) : std::string_view());
  writeShortText(bytes, title);
  writeShortText(bytes, pane.label);
  writeShortText(bytes, pane.sessionLabel);
  writeTextList(bytes, pane.tags);
  writeTextList(bytes, pane.sessionTags);
}

bool LayoutSpec::decode(ByteReader& reader, LayoutSpec& node, std::vector<RecordedPaneInfo>& panes,
                        int32_t& recordLeaves, int32_t& tabLeaves, int32_t depth) {
  // Checked before any byte is read, which caps the recursion at 64 levels however deeply the
  // input nests.
  if (depth >= kLayoutSpecDepthLimit) return false;
  const uint8_t kind = reader.readU8();
  if (!reader.ok) return false;
  if (kind == kSideBySideSplit || kind == kStackedSplit) {
    const uint16_t ratio = reader.readU16();
    if (!reader.ok) return false;
    node.isLeaf = 0;
    node.axis = static_cast<uint8_t>(kind - 1);
    // The inverse of encodedRatio, always within 0 to 1; 32768 comes back as about 0.500008, which
    // encodes to 32768 again.
    node.ratio = ratio / 65535.0;
    node.children.assign(2, LayoutSpec{});
    return decode(reader, node.children[0], panes, recordLeaves, tabLeaves, depth + 1) &&
           decode(reader, node.children[1], panes, recordLeaves, tabLeaves, depth + 1);
  }
  if (kind != kLeafNode) return false;
  // Leaves are counted before their contents are read. The record limit covers all tabs together,
  // so tabs of 40 and 25 leaves fail at the 65th.
  if (++recordLeaves > kLayoutSpecLeafLimit || ++tabLeaves > kLayoutSpecLeafLimit) return false;
  const uint16_t columns = reader.readU16();
  const uint16_t rows = reader.readU16();
  node.workingDirectory = reader.readShortString(kRecordDirectoryLimit);
  node.sshDestination = reader.readShortString(kRecordSshLimit);
  node.title = reader.readShortString(kRecordTitleLimit);
  RecordedPaneInfo pane;
  pane.label = reader.readShortString(kRecordLabelLimit);
  pane.sessionLabel = reader.readShortString(kRecordLabelLimit);
  pane.tags = reader.readTagList();
  pane.sessionTags = reader.readTagList();
  // Zero columns or rows are refused, so a leaf written without a pane entry does not read back.
  if (!reader.ok || columns == 0 || rows == 0) return false;
  node.isLeaf = 1;
  node.hasSshDestination = node.sshDestination.empty() ? 0 : 1;
  pane.size = columns | (static_cast<uint32_t>(rows) << 16);
  panes.push_back(std::move(pane));
  return true;
}

std::string WorkspaceRecord::describe(std::string_view name, uint32_t workspaceID) {
  if (name.empty()) return "workspace " + std::to_string(workspaceID);
  std::string text = "workspace \"";
  appendMaskedText(text, name, ControlMask::Escaped);
  text += '"';
  return text;
}

void writeShortText(std::vector<uint8_t>& bytes, std::string_view text) {
  // Cut before the cast, so that count and bytes agree: 70000 bytes are written as 65535, where a
  // bare cast would give a count of 4464.
  const std::size_t length = std::min<std::size_t>(text.size(), 65535);
  putU16(bytes, static_cast<uint16_t>(length));
  bytes.insert(bytes.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(length));
}

void writeTextList(std::vector<uint8_t>& bytes, std::span<const std::string> texts) {
  const std::size_t count = std::min<std::size_t>(texts.size(), 255);
  bytes.push_back(static_cast<uint8_t>(count));
  for (std::size_t i = 0; i < count; ++i) writeShortText(bytes, texts[i]);
}

void encodeWorkspaceRecord(std::vector<uint8_t>& bytes, const WorkspaceRecord& record) {
  static const std::string kNoText;
  static const std::vector<std::string> kNoTags;
  writeShortText(bytes, record.name);
  writeShortText(bytes, record.label);
  writeTextList(bytes, record.tags);
  putU32(bytes, record.workspaceID);
  const std::size_t instances = std::min(record.daemonInstances.size(), kMaxInstances);
  bytes.push_back(static_cast<uint8_t>(instances));
  for (std::size_t i = 0; i < instances; ++i) putU64(bytes, record.daemonInstances[i]);
  putU64(bytes, record.recordedUnixSeconds);
  bytes.push_back(indexByte(record.activeWindow, 0));
  bytes.push_back(static_cast<uint8_t>(record.windows.size()));
  // Neither of these restarts per window: after a first window with 2 tabs, the second window's
  // first tab uses label 2, and the cursor goes on from the last leaf written.
  std::size_t tabIndex = 0;
  std::size_t cursor = 0;
  for (std::size_t w = 0; w < record.windows.size(); ++w) {
    const PlanWindow& window = record.windows[w];
    writeShortText(bytes, entryOr(record.windowLabels, w, kNoText));
    writeTextList(bytes, entryOr(record.windowTags, w, kNoTags));
    bytes.push_back(indexByte(window.activeTab, 0));
    bytes.push_back(indexByte(window.zoomedLeaf, kNoZoom));
    bytes.push_back(static_cast<uint8_t>(window.tabs.size()));
    for (const PlanTab& tab : window.tabs) {
      writeShortText(bytes, tab.name);
      writeShortText(bytes, entryOr(record.tabLabels, tabIndex, kNoText));
      writeTextList(bytes, entryOr(record.tabTags, tabIndex, kNoTags));
      ++tabIndex;
      bytes.push_back(indexByte(tab.focusedLeaf, 0));
      tab.layout.encode(record.panes, cursor, bytes);
    }
  }
}

std::vector<uint8_t> encodeLayoutRecordFile(std::span<const WorkspaceRecord> records) {
  std::vector<uint8_t> bytes(std::begin(kMagic), std::end(kMagic));
  putU16(bytes, kRecordFileVersion);
  bytes.push_back(static_cast<uint8_t>(records.size()));
  for (const WorkspaceRecord& record : records) {
    const std::size_t lengthAt = bytes.size();
    // A placeholder, filled in once the body's size is known. Its place is kept as an index
    // because the vector may move its bytes as it grows.
    putU32(bytes, 0);
    encodeWorkspaceRecord(bytes, record);
    const auto length = static_cast<uint32_t>(bytes.size() - lengthAt - 4);
    for (int i = 0; i < 4; ++i) bytes[lengthAt + static_cast<std::size_t>(i)] = static_cast<uint8_t>(length >> (8 * i));
  }
  return bytes;
}

LayoutRecordFileResult readLayoutRecordFile(std::span<const uint8_t> bytes) {
  LayoutRecordFileResult result;
  if (bytes.size() < 4 || !std::equal(std::begin(kMagic), std::end(kMagic), bytes.begin())) return result;
  // From here each early return reports Malformed unless the verdict is changed; the default
  // NotARecordFile stands only for missing or different magic bytes.
  result.verdict = LayoutFileVerdict::Malformed;
  if (bytes.size() < 6) return result;
  result.version = static_cast<uint16_t>(bytes[4] | (bytes[5] << 8));
  if (result.version == 0) return result;
  // Decided before the size limit and the count are looked at, since those rules belong to this
  // version's layout.
  if (result.version != kRecordFileVersion) {
    result.verdict = LayoutFileVerdict::NewerVersion;
    return result;
  }
  if (bytes.size() == 6 || bytes.size() > kRecordFileLimit) return result;
  const uint8_t count = bytes[6];
  if (count > kRecordsPerFile) return result;
  std::vector<WorkspaceRecord> records;
  ByteReader file(bytes.subspan(kHeaderSize));
  for (uint8_t i = 0; i < count; ++i) {
    const uint32_t length = file.readU32();
    if (!file.ok || length > file.remaining()) return result;
    // A reader of its own keeps a body from running into the next record and lets readRecordBody
    // notice unused bytes.
    ByteReader body(file.readSpan(length));
    WorkspaceRecord& record = records.emplace_back();
    if (!readRecordBody(body, record)) return result;
    // The range stops before the last entry, which is the record itself. An empty name or a number
    // of 0 is not compared, so several records may have number 0 if their names differ.
    const bool repeated = std::any_of(records.begin(), records.end() - 1, [&](const WorkspaceRecord& earlier) {
      return (record.workspaceID != 0 && earlier.workspaceID == record.workspaceID) ||
             (!record.name.empty() && earlier.name == record.name);
    });
    if (repeated) return result;
  }
  if (!file.ok || file.remaining() != 0) return result;
  result.verdict = LayoutFileVerdict::Read;
  result.records = std::move(records);
  return result;
}

std::string layoutRecordDiagnostic(const LayoutRecordFileResult& result) {
  switch (result.verdict) {
    case LayoutFileVerdict::NotARecordFile:
      return "it is not a layout record file";
    case LayoutFileVerdict::Read:
      return {};
    case LayoutFileVerdict::NewerVersion:
      return "it was written as version " + std::to_string(result.version) +
             " and this build reads up to version " + std::to_string(kRecordFileVersion);
    case LayoutFileVerdict::Malformed:
      return "its records do not read whole";
    // readLayoutRecordFile, which is handed the bytes, never sets this verdict.
    case LayoutFileVerdict::Unreadable:
      break;
  }
  return "it could not be read";
}

}  // namespace talvenrik
