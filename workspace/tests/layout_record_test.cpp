/*
 * Fixes the byte format of the layout record file, what survives a round trip and which files the
 * reader refuses. Small helpers compose a WorkspaceRecord from leaves and splits,
 * encodeLayoutRecordFile turns records into bytes, and readLayoutRecordFile gives back a verdict
 * with the records. The encoder writes invalid records too, and the tests use this to produce
 * malformed files. A record's panes run parallel to its leaves, first side before second, so a
 * test that changes a layout has to keep the two counts in step.
 */
#include "workspace/layout_record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/byte_codec.h"

namespace talvenrik {
namespace {

LayoutSpec recordedLeaf(std::string directory, std::string title = {}, std::string ssh = {}) {
  LayoutSpec node;
  node.workingDirectory = std::move(directory);
  node.title = std::move(title);
  // The flag follows from the text, so an empty `ssh` gives a leaf without a destination and the
  // two can't disagree.
  node.hasSshDestination = ssh.empty() ? 0 : 1;
  node.sshDestination = std::move(ssh);
  return node;
}

LayoutSpec recordedSplit(uint8_t axis, double ratio, LayoutSpec first, LayoutSpec second) {
  LayoutSpec node;
  node.isLeaf = 0;
  node.axis = axis;
  node.ratio = ratio;
  // The order of the children numbers the leaves, and with them the pane entries and the focused
  // and zoomed leaf: `first` holds the lower numbers.
  node.children.push_back(std::move(first));
  node.children.push_back(std::move(second));
  return node;
}

// `splits` splits nested down the first side, each with a leaf second.
LayoutSpec nestedSplits(int splits) {
  // n splits make n + 1 leaves: nestedSplits(2) is a split of (a split of two leaves) and a leaf,
  // so three leaves. Callers pass that count to oneTabRecord.
  return splits == 0 ? recordedLeaf("") : recordedSplit(0, 0.5, nestedSplits(splits - 1), recordedLeaf(""));
}

RecordedPaneInfo paneEntry(uint16_t columns, uint16_t rows, std::string label = {}) {
  RecordedPaneInfo info;
  // Columns take the low 16 bits and rows the high 16: 80 × 24 is 80 + 24 · 65536 = 1572944. The
  // cast comes before the shift because a uint16_t would be promoted to int, where a large row
  // count could reach the sign bit.
  info.size = columns | (static_cast<uint32_t>(rows) << 16);
  info.label = std::move(label);
  return info;
}

// A record of one window and one tab with the given layout, and a pane
// entry of 80 × 24 for each of its `leaves` leaves.
WorkspaceRecord oneTabRecord(std::string name, uint32_t id, LayoutSpec layout, int leaves) {
  WorkspaceRecord record;
  record.name = std::move(name);
  record.workspaceID = id;
  PlanWindow window;
  window.tabs.push_back(PlanTab{"t", std::move(layout), 0});
  record.windows.push_back(std::move(window));
  // `leaves` is not checked against the layout. Labels and tags of windows and tabs stay empty
  // lists here, and the reader returns the tab lists with one empty entry for each tab.
  record.panes.assign(static_cast<std::size_t>(leaves), paneEntry(80, 24));
  return record;
}

// The fixed workspace of the golden file: one window labelled L and tagged
// a, one tab t split side by side at 0.5 into an 80 × 24 pane in /a titled x
// and labelled p, and a 40 × 24 SSH pane to h; the second leaf is focused.
WorkspaceRecord goldenRecord() {
  // Passes 0 leaves because the pane entries are set by hand below.
  WorkspaceRecord record = oneTabRecord("w", 3, recordedSplit(0, 0.5, recordedLeaf("/a", "x"), recordedLeaf("", "", "h")), 0);
  record.daemonInstances = {0x0102030405060708};
  record.recordedUnixSeconds = 1700000000;
  record.windowLabels = {"L"};
  record.windowTags = {{"a"}};
  record.windows[0].tabs[0].focusedLeaf = 1;
  record.panes = {paneEntry(80, 24, "p"), paneEntry(40, 24)};
  return record;
}

// Numbers wider than a byte are little-endian, and the length 88 counts the bytes after the length
// field itself. Each leaf carries its pane entry inline, size first. A change to these bytes is a
// change of the file format, so files written earlier as version 1 would no longer match.
const std::vector<uint8_t> kGoldenFile = {
    'T', 'V', 'K', 'N', 0x01, 0x00, 0x01,  // magic, version 1, one record
    88, 0, 0, 0,                           // the record's length
    0x01, 0x00, 'w', 0x00, 0x00, 0x00,     // name "w", no label, no tags
    0x03, 0x00, 0x00, 0x00,                // workspace 3
    0x01, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // one host instance
    0x00, 0xF1, 0x53, 0x65, 0x00, 0x00, 0x00, 0x00,        // held at 1700000000
    0x00, 0x01,                                            // active window 0 of 1
    0x01, 0x00, 'L', 0x01, 0x01, 0x00, 'a',                // window label L, tags [a]
    0x00, 0xFF, 0x01,                                      // active tab 0, no zoom, one tab
    0x01, 0x00, 't', 0x00, 0x00, 0x00, 0x01,               // tab t, no label or tags, focus leaf 1
    0x01, 0x00, 0x80,                                      // split side by side at 32768
    0x00, 80, 0, 24, 0, 0x02, 0x00, '/', 'a', 0x00, 0x00,  // leaf 80 × 24 in /a, no SSH
    0x01, 0x00, 'x', 0x01, 0x00, 'p', 0x00, 0x00, 0x00, 0x00,  // title x, label p
    0x00, 40, 0, 24, 0, 0x00, 0x00, 0x01, 0x00, 'h',           // leaf 40 × 24, SSH to h
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};

TEST(LayoutRecordFile, TheFixedWorkspaceEncodesToTheGoldenBytesAndReadsBack) {
  const WorkspaceRecord record = goldenRecord();
  EXPECT_EQ(encodeLayoutRecordFile({&record, 1}), kGoldenFile);

  const LayoutRecordFileResult read = readLayoutRecordFile(kGoldenFile);
  ASSERT_EQ(read.verdict, LayoutFileVerdict::Read);
  ASSERT_EQ(read.records.size(), 1u);
  WorkspaceRecord expected = record;
  expected.windows[0].tabs[0].layout.ratio = 32768 / 65535.0;  // the ratio comes back quantised
  // The record left these lists empty, but the file holds a label and a tag list for each tab, so
  // they come back with one empty entry for the single tab.
  expected.tabLabels = {""};
  expected.tabTags = {{}};
  EXPECT_EQ(read.records[0], expected);
  EXPECT_EQ(read.records[0].windows[0].tabs[0].layout.children[1].hasSshDestination, 1);
  // Written again, the read record gives the same bytes.
  EXPECT_EQ(encodeLayoutRecordFile(read.records), kGoldenFile);
}

TEST(LayoutRecordFile, RatiosAreQuantisedAndPinned) {
  struct Case {
    double ratio;
    double readBack;
  };
  // Ratios are stored in steps of 1/65535. 0.5 falls on 32767.5 and rounds up to 32768, so it
  // comes back slightly above one half; values outside 0 to 1 are pinned to the nearer end, and
  // NaN is stored like 0.5.
  const Case cases[] = {
      {0.0, 0.0}, {1.0, 1.0}, {0.5, 32768 / 65535.0}, {-0.25, 0.0}, {1.5, 1.0}, {std::nan(""), 32768 / 65535.0},
  };
  for (const Case& c : cases) {
    const WorkspaceRecord record = oneTabRecord("r", 1, recordedSplit(1, c.ratio, recordedLeaf(""), recordedLeaf("")), 2);
    const LayoutRecordFileResult read = readLayoutRecordFile(encodeLayoutRecordFile({&record, 1}));
    ASSERT_EQ(read.verdict, LayoutFileVerdict::Read) << c.ratio;
    const LayoutSpec& root = read.records[0].windows[0].tabs[0].layout;
    EXPECT_EQ(root.ratio, c.readBack) << c.ratio;
    EXPECT_EQ(root.axis, 1);
  }
}

std::vector<uint8_t> recordFileOf(std::vector<WorkspaceRecord> records) { return encodeLayoutRecordFile(records); }

TEST(LayoutRecordFile, VerdictsAndTheirTexts) {
  // The smallest readable file: four bytes of magic, two of version and one for the record count.
  // The variants below patch index 4 for the version and index 6 for the count.
  const std::vector<uint8_t> empty = {'T', 'V', 'K', 'N', 1, 0, 0};
  std::vector<uint8_t> oneMore = empty;
  oneMore.push_back(0);
  std::vector<uint8_t> version2 = empty;
  version2[4] = 2;
  std::vector<uint8_t> version0 = empty;
  version0[4] = 0;
  std::vector<uint8_t> count65 = empty;
  count65[6] = 65;
  std::vector<uint8_t> trailing = kGoldenFile;
  trailing.push_back(0);
  std::vector<uint8_t> oversize = kGoldenFile;
  // resize fills up with zeros to one byte past the limit, 1048577 bytes.
  oversize.resize(kRecordFileLimit + 1);

  WorkspaceRecord zeroColumns = oneTabRecord("z", 1, recordedLeaf(""), 1);
  // Only the high half is set, which makes 0 columns by 24 rows.
  zeroColumns.panes[0].size = 24u << 16;
  WorkspaceRecord focusPastLeaves = oneTabRecord("f", 1, recordedSplit(0, 0.5, recordedLeaf(""), recordedLeaf("")), 2);
  // Leaves are numbered from 0, so with two leaves 2 is the first number out of range.
  focusPastLeaves.windows[0].tabs[0].focusedLeaf = 2;
  WorkspaceRecord zoomPastLeaves = oneTabRecord("zm", 1, recordedSplit(0, 0.5, recordedLeaf(""), recordedLeaf("")), 2);
  zoomPastLeaves.windows[0].zoomedLeaf = 2;
  // Differs from the refused record in the zoomed leaf alone, so that number is what decides
  // between the two verdicts.
  WorkspaceRecord zoomInside = zoomPastLeaves;
  zoomInside.windows[0].zoomedLeaf = 1;
  // A record needs a name or a number other than 0 to be told apart; unnamed records with a number
  // are read back in the round-trip test below.
  WorkspaceRecord unnamedNumberless = oneTabRecord("", 0, recordedLeaf(""), 1);
  WorkspaceRecord twoInstances = oneTabRecord("i", 1, recordedLeaf(""), 1);
  twoInstances.daemonInstances = {7, 7};
  // 65 leaves spread over two tabs.
  WorkspaceRecord wide = oneTabRecord("wide", 1, nestedSplits(32), 65);
  // 32 splits give 33 leaves and 31 give 32, together 65. Each tab alone stays below 64, so the
  // case shows that leaves are counted over the whole record.
  wide.windows[0].tabs.push_back(PlanTab{"u", nestedSplits(31), 0});

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    LayoutFileVerdict verdict;
    std::size_t records;
    std::string text;
  };
  // 63 nested splits make 64 leaves and are read; one more split makes 65 and is refused.
  const Case cases[] = {
      {"seven bytes", empty, LayoutFileVerdict::Read, 0, ""},
      {"one byte more", oneMore, LayoutFileVerdict::Malformed, 0, "its records do not read whole"},
      {"version 2", version2, LayoutFileVerdict::NewerVersion, 0,
       "it was written as version 2 and this build reads up to version 1"},
      {"version 0", version0, LayoutFileVerdict::Malformed, 0, "its records do not read whole"},
      {"six bytes", {'T', 'V', 'K', 'N', 1, 0}, LayoutFileVerdict::Malformed, 0, "its records do not read whole"},
      {"other magic", {'T', 'V', 'K', 'R', 1, 0, 0}, LayoutFileVerdict::NotARecordFile, 0,
       "it is not a layout record file"},
      {"three bytes", {'T', 'V', 'K'}, LayoutFileVerdict::NotARecordFile, 0, "it is not a layout record file"},
      {"count 65", count65, LayoutFileVerdict::Malformed, 0, "its records do not read whole"},
      {"trailing byte", trailing, LayoutFileVerdict::Malformed, 0, "its records do not read whole"},
      {"1048577 bytes", oversize, LayoutFileVerdict::Malformed, 0, "its records do not read whole"},
      {"two records", recordFileOf({oneTabRecord("a", 1, recordedLeaf(""), 1), oneTabRecord("b", 2, recordedLeaf(""), 1)}), LayoutFileVerdict::Read,
       2, ""},
      {"same number", recordFileOf({oneTabRecord("a", 4, recordedLeaf(""), 1), oneTabRecord("b", 4, recordedLeaf(""), 1)}),
       LayoutFileVerdict::Malformed, 0, "its records do not read whole"},
      {"same name", recordFileOf({oneTabRecord("a", 1, recordedLeaf(""), 1), oneTabRecord("a", 2, recordedLeaf(""), 1)}),
       LayoutFileVerdict::Malformed, 0, "its records do not read whole"},
      {"unnamed, no number", recordFileOf({unnamedNumberless}), LayoutFileVerdict::Malformed, 0, ""},
      {"repeated instance", recordFileOf({twoInstances}), LayoutFileVerdict::Malformed, 0, ""},
      {"zero columns", recordFileOf({zeroColumns}), LayoutFileVerdict::Malformed, 0, ""},
      {"focus = leaf count", recordFileOf({focusPastLeaves}), LayoutFileVerdict::Malformed, 0, ""},
      {"zoom = leaf count", recordFileOf({zoomPastLeaves}), LayoutFileVerdict::Malformed, 0, ""},
      {"zoom inside", recordFileOf({zoomInside}), LayoutFileVerdict::Read, 1, ""},
      {"63 nested splits", recordFileOf({oneTabRecord("deep", 1, nestedSplits(63), 64)}), LayoutFileVerdict::Read, 1, ""},
      {"64 nested splits", recordFileOf({oneTabRecord("deep", 1, nestedSplits(64), 65)}), LayoutFileVerdict::Malformed, 0, ""},
      {"65 leaves over tabs", recordFileOf({wide}), LayoutFileVerdict::Malformed, 0, ""},
  };
  for (const Case& c : cases) {
    const LayoutRecordFileResult result = readLayoutRecordFile(c.bytes);
    EXPECT_EQ(result.verdict, c.verdict) << c.name;
    // A refused file yields no records at all, not even those ahead of the fault: "same name"
    // gives 0 although its first record is sound by itself.
    EXPECT_EQ(result.records.size(), c.records) << c.name;
    // An empty text means two things: for a file that was read the diagnostic must be empty, for
    // the other verdicts the text is simply not compared.
    if (!c.text.empty() || c.verdict == LayoutFileVerdict::Read) {
      EXPECT_EQ(layoutRecordDiagnostic(result), c.text) << c.name;
    }
  }
  EXPECT_EQ(layoutRecordDiagnostic({LayoutFileVerdict::Unreadable, 0, {}}), "it could not be read");
}

TEST(LayoutRecordFile, ASplitWithOneChildIsWrittenWithAnEmptyLeaf) {
  WorkspaceRecord record = oneTabRecord("one", 1, recordedSplit(0, 0.25, recordedLeaf("/x"), recordedLeaf("")), 2);
  // The child is removed after the pane entries were made, so two entries remain for what is now
  // one leaf.
  record.windows[0].tabs[0].layout.children.pop_back();
  const LayoutRecordFileResult read = readLayoutRecordFile(encodeLayoutRecordFile({&record, 1}));
  // The missing child is an empty leaf, and it takes the second pane entry.
  ASSERT_EQ(read.verdict, LayoutFileVerdict::Read);
  const LayoutSpec& root = read.records[0].windows[0].tabs[0].layout;
  ASSERT_EQ(root.children.size(), 2u);
  EXPECT_EQ(root.children[0].workingDirectory, "/x");
  EXPECT_EQ(root.children[1], recordedLeaf(""));
  EXPECT_EQ(read.records[0].panes.size(), 2u);
}

TEST(LayoutRecordFile, ManyRecordsRoundTripWithEveryField) {
  std::vector<WorkspaceRecord> records;
  // 64 is the highest record count that is read; the verdict table refuses 65.
  for (uint32_t i = 1; i <= 64; ++i) {
    // Even records have no name, so 32 of them share the empty one: only names that are not empty
    // must differ. The ratio 0.0 survives quantising exactly, which lets the whole records be
    // compared below.
    WorkspaceRecord record = oneTabRecord(i % 2 == 0 ? "" : "n" + std::to_string(i), i,
                                      recordedSplit(i % 2, 0.0, recordedLeaf("/d" + std::to_string(i), "title"), recordedLeaf("")), 2);
    record.label = "label";
    record.tags = {"x", "y"};
    record.daemonInstances = {i, i + 100, i + 200, i + 300};
    record.recordedUnixSeconds = 1000u * i;
    // One entry for each window and tab, so nothing is filled in on reading and the lists compare
    // equal as they are.
    record.windowLabels = {"w"};
    record.windowTags = {{"wt"}};
    record.tabLabels = {"tl"};
    record.tabTags = {{"tt"}};
    record.panes[1].sessionLabel = "s";
    record.panes[1].tags = {"pt"};
    record.panes[1].sessionTags = {"st1", "st2"};
    records.push_back(std::move(record));
  }
  const LayoutRecordFileResult read = readLayoutRecordFile(encodeLayoutRecordFile(records));
  ASSERT_EQ(read.verdict, LayoutFileVerdict::Read);
  EXPECT_EQ(read.records, records);
}

TEST(LayoutRecordFile, TextWritersCutAtTheirWidths) {
  std::vector<uint8_t> bytes;
  // The length takes two bytes, so the text is cut to 65535 and the prefix gives the cut length,
  // FF FF. A prefix of another length would make the reader lose its place.
  writeShortText(bytes, std::string(70000, 'a'));
  EXPECT_EQ(bytes.size(), 2u + 65535u);
  EXPECT_EQ(bytes[0], 0xFF);
  EXPECT_EQ(bytes[1], 0xFF);
  bytes.clear();
  // The count takes one byte, so 300 items are cut to 255. Each item is a two-byte length and one
  // character, which makes 1 + 255 · 3 = 766 bytes.
  writeTextList(bytes, std::vector<std::string>(300, "t"));
  EXPECT_EQ(bytes[0], 255);
  EXPECT_EQ(bytes.size(), 1u + 255u * 3u);
}

TEST(LayoutRecordFile, DescribeNamesOrNumbers) {
  EXPECT_EQ(WorkspaceRecord::describe("build", 7), "workspace \"build\"");
  EXPECT_EQ(WorkspaceRecord::describe("", 12), "workspace 12");
  // The name a client chose reaches the log with its controls escaped.
  EXPECT_EQ(WorkspaceRecord::describe("w\x1b[31m\xc2\x9b" "1\\", 3), "workspace \"w\\x1b[31m\\xc2\\x9b1\\\\\"");
}

}  // namespace
}  // namespace talvenrik
