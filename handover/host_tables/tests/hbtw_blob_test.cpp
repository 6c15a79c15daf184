/*
 * Holds the workspace blob to its exact bytes and its reader to exact answers. Tables go through
 * sealHbtw into bytes and through decodeHbtw back into tables, or to a refusal status below 256,
 * and the tests step in at both ends. Some change the tables before sealing; others change the
 * sealed bytes and call reseal, so that the digest at the end fits again and the body's own checks
 * give the answer. Without that call, a changed body that still reads comes back as 3. Layout
 * nodes are also written and read on their own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "handover/host_tables/tests/hbtw_fixture.h"
#include "handover/host_tables/workspace_tables.h"

namespace talvenrik {
namespace {

using namespace hbtw_fixture;

// The status of a blob that was read whole. The refusals expected below are smaller numbers: 1 for
// malformed content, 2 for something past an allowance, 3 for a digest that does not match.
constexpr uint16_t kRead = 256;

// Runs the same callable twice: first with no buffer, to learn the length, then into a buffer of
// just that length. The callable must therefore write the same bytes on both runs. A failed sizing
// run gives an empty vector, so callers that expect bytes check for that.
std::vector<uint8_t> writeOnce(uint64_t limit, const auto& write) {
  HandoverWriter sizing{.limit = limit};
  write(sizing);
  if (sizing.failed) return {};
  std::vector<uint8_t> bytes(sizing.length);
  // Limit and buffer size are both the measured length, so the second run has exactly the room
  // that the first one asked for.
  HandoverWriter writing{.limit = sizing.length, .buffer = bytes.data(), .bufferSize = bytes.size()};
  write(writing);
  EXPECT_FALSE(writing.failed);
  return bytes;
}

// Finds the bytes at any offset, so a hit proves that the run occurs in the blob but not where it
// stands.
bool contains(const std::vector<uint8_t>& haystack, const std::vector<uint8_t>& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Both passes of the successor's reading, which must agree.
uint16_t readBothWays(const std::vector<uint8_t>& bytes) {
  // A null output makes the reader check without storing. The second call reads the same bytes
  // into fresh tables, and a rule applied on one path but not on the other shows up as two
  // different statuses.
  const uint16_t checked = decodeHbtw(bytes, nullptr).value;
  WorkspaceTables out;
  const uint16_t read = decodeHbtw(bytes, &out).value;
  EXPECT_EQ(checked, read);
  return read;
}

// Spells out the bytes by hand. A round trip alone would still pass if writer and reader changed
// the format together; this test would not.
TEST(HbtwBlob, FixedBytesOfATabTreeALeafAndALabel) {
  WorkspaceTables tables;
  tables.idCounters = {1, 1, 10, 10, 10, 1};
  tables.nextSession = 5;
  tables.nextClient = 2;
  tables.workspaces = {workspaceOf(1, {windowOf(2, {tabOf(3, treeOf({9}))})}, 1)};
  // Pane 7 is in no tree of these tables, yet the blob is expected to read, so the reader does not
  // tie a label to an object that the tables hold.
  tables.labels = {LabelEntry{ObjectKind::Pane, 7, "abcde"}};
  const std::vector<uint8_t> bytes = sealHbtw(tables);
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 6), (std::vector<uint8_t>{1, 0, 'H', 'B', 'T', 'W'}));

  // Tab 3, empty name, root 0, focus 0, one leaf, one node, then the used
  // slot and 126 unused ones.
  std::vector<uint8_t> tab = {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
  // Twelve FF bytes are three 32-bit values of -1: the parent, first child and second child of a
  // lone leaf.
  for (int i = 0; i < 12; ++i) tab.push_back(0xFF);
  // Pane 9 in four bytes, axis 0 in one, then 0.5 as a float, 0x3F000000 with its low byte first.
  // With the used byte and the three links, a used slot takes 1 + 12 + 4 + 1 + 4 = 22 bytes.
  const std::vector<uint8_t> node = {9, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x3F};
  tab.insert(tab.end(), node.begin(), node.end());
  // An unused slot is a single zero byte and carries no node. The 127 slots are what a full tree
  // needs: 64 leaves and the 63 splits that join them.
  tab.insert(tab.end(), 126, 0);
  tab.insert(tab.end(), {1, 0, 0, 0, 9, 0, 0, 0, 1, 0, 0, 0});  // one pair: pane 9, session 1
  EXPECT_TRUE(contains(bytes, tab));
  // The kind byte 4 for a pane, the number 7 in eight bytes, the length 5 in four bytes, then the
  // text without a terminator.
  EXPECT_TRUE(contains(bytes, {4, 7, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 'a', 'b', 'c', 'd', 'e'}));
  // The trailing fields are there with an empty path and byte string.
  EXPECT_TRUE(std::equal(bytes.end() - 16 - 26, bytes.end() - 16,
                         std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}.begin()));
  // Ties the hand-written bytes to the reader as well: they come from a blob that both passes
  // accept.
  EXPECT_EQ(readBothWays(bytes), kRead);

  // A leaf: 01, its kind, three empty texts, axis 00, 0.5 as a double, no
  // children. A split: 00 00, three empty texts, its axis, its ratio, two.
  const std::vector<uint8_t> half = {0, 0, 0, 0, 0, 0, 0xE0, 0x3F};
  std::vector<uint8_t> leafBytes = {1};
  // Fourteen zeros: one byte of kind, three text lengths of four bytes each, and one byte of axis.
  leafBytes.insert(leafBytes.end(), 14, 0);
  leafBytes.insert(leafBytes.end(), half.begin(), half.end());
  leafBytes.insert(leafBytes.end(), 4, 0);
  const std::vector<uint8_t> leaf = writeOnce(100, [](HandoverWriter& w) { writeLayoutNode(w, LayoutSpec{}, 0); });
  EXPECT_EQ(leaf, leafBytes);
  // The same count of zeros as in a leaf but a different split: the leaf byte is now 0 and belongs
  // to them, and the axis does not, because it is 1 here and is pushed next.
  std::vector<uint8_t> splitBytes(14, 0);
  splitBytes.push_back(1);
  splitBytes.insert(splitBytes.end(), half.begin(), half.end());
  // The child count is followed directly by the children in order. A bare leaf takes 27 bytes, so
  // this split takes 27 + 2 * 27 = 81, well within the limit of 200 given to writeOnce.
  splitBytes.insert(splitBytes.end(), {2, 0, 0, 0});
  splitBytes.insert(splitBytes.end(), leafBytes.begin(), leafBytes.end());
  splitBytes.insert(splitBytes.end(), leafBytes.begin(), leafBytes.end());
  EXPECT_EQ(writeOnce(200, [](HandoverWriter& w) { writeLayoutNode(w, splitSpec(1, 0.5, LayoutSpec{}, LayoutSpec{}), 0); }),
            splitBytes);
}

// Compares in two ways, because neither is enough alone: resealing shows that the bytes are
// stable, and the field checks show that the values arrived.
TEST(HbtwBlob, TablesTravelWholeAndReadBackToTheSameBytes) {
  const WorkspaceTables tables = sampleTables();
  ASSERT_TRUE(tables.validate());
  const std::vector<uint8_t> bytes = sealHbtw(tables);
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(decodeHbtw(bytes, nullptr).value, kRead);
  WorkspaceTables back;
  ASSERT_EQ(decodeHbtw(bytes, &back).value, kRead);
  EXPECT_TRUE(back.validate());
  // Equal bytes say nothing about a field that the writer leaves out, since it would be missing
  // from both blobs. The comparisons with the source tables below cover that.
  EXPECT_EQ(sealHbtw(back), bytes);

  EXPECT_EQ(back.idCounters, tables.idCounters);
  EXPECT_EQ(back.nextSession, 30u);
  EXPECT_EQ(back.nextClient, 12u);
  EXPECT_EQ(back.nextAdministrationRequest, 3u);
  ASSERT_EQ(back.workspaces.size(), 3u);
  const WorkspaceEntry& one = back.workspaces[0];
  EXPECT_EQ(one.name, "one");
  EXPECT_EQ(one.flags, (std::array<uint8_t, 3>{0, 0, 1}));
  EXPECT_EQ(one.instances, (std::vector<uint64_t>{7, 3}));
  EXPECT_EQ(one.value, 1700000001u);
  ASSERT_TRUE(one.record.has_value());
  EXPECT_EQ(*one.record, *tables.workspaces[0].record);
  EXPECT_EQ(one.activeWindow, 5u);
  ASSERT_EQ(one.windows.size(), 2u);
  EXPECT_EQ(one.windows[0].zoomedPane, 2u);
  const LayoutTree& tree = one.windows[0].tabs[0].tree;
  const LayoutTree& sent = tables.workspaces[0].windows[0].tabs[0].tree;
  EXPECT_EQ(tree.used, sent.used);
  // Slots that were unused when sent are skipped: the blob holds just a zero byte for them, so
  // whatever their nodes contained does not travel.
  for (int32_t slot = 0; slot < kLayoutSlots; ++slot) {
    if (!sent.isUsed(slot)) continue;
    const LayoutNode& a = tree.nodes[static_cast<std::size_t>(slot)];
    const LayoutNode& b = sent.nodes[static_cast<std::size_t>(slot)];
    EXPECT_EQ(std::tie(a.parent, a.first, a.second, a.paneID, a.axis), std::tie(b.parent, b.first, b.second, b.paneID, b.axis));
    // Compares bits and not values, so that even 0.0 against -0.0, which compare equal as floats,
    // would count as a difference.
    EXPECT_EQ(std::bit_cast<uint32_t>(a.ratio), std::bit_cast<uint32_t>(b.ratio));
  }
  EXPECT_EQ(std::tie(tree.root, tree.focus, tree.leafCount, tree.nodeCount), std::tie(sent.root, sent.focus, sent.leafCount, sent.nodeCount));
  EXPECT_EQ(one.paneSessions.size(), 7u);
  EXPECT_FALSE(back.workspaces[1].record.has_value());
  EXPECT_EQ(back.keptRecords, tables.keptRecords);
  ASSERT_EQ(back.structureRecords.size(), 3u);
  EXPECT_EQ(back.structureRecords[0].slot.body, tables.structureRecords[0].slot.body);
  // Both sides are dereferenced because the tables read back have a buffer of their own; comparing
  // the pointers would fail even for equal contents.
  EXPECT_EQ(*back.structureRecords[0].slot.published, *tables.structureRecords[0].slot.published);
  // A record without a published copy comes back with a null pointer, but its revision still
  // travels.
  EXPECT_EQ(back.structureRecords[2].slot.published, nullptr);
  EXPECT_EQ(back.structureRecords[2].slot.revision, 3u);
  ASSERT_EQ(back.labels.size(), tables.labels.size());
  for (std::size_t i = 0; i < back.labels.size(); ++i) {
    EXPECT_EQ(std::tie(back.labels[i].kind, back.labels[i].number, back.labels[i].label),
              std::tie(tables.labels[i].kind, tables.labels[i].number, tables.labels[i].label));
  }
  ASSERT_EQ(back.tags.size(), tables.tags.size());
  for (std::size_t i = 0; i < back.tags.size(); ++i) EXPECT_EQ(back.tags[i].tags, tables.tags[i].tags);
  EXPECT_EQ(back.layoutsPath, tables.layoutsPath);
  EXPECT_EQ(back.hostStateBytes, tables.hostStateBytes);
  EXPECT_EQ(std::tie(back.hostStateDue, back.hostStateLast, back.hostStateChanged, back.recordsNeedUpkeep),
            std::tie(tables.hostStateDue, tables.hostStateLast, tables.hostStateChanged, tables.recordsNeedUpkeep));
}

// One change to the sample tables and the status both reading passes must give for it. The change
// is a plain function pointer, so its lambda cannot capture anything and has to work from the
// tables passed in.
struct TableCase {
  const char* name;
  void (*change)(WorkspaceTables&);
  uint16_t status;
};

// Uses one number for the workspace, its window and its tab, and gives the tab a single leaf. That
// makes it cheap to repeat when a case needs hundreds of workspaces.
WorkspaceEntry smallWorkspace(uint32_t number, uint32_t firstPane) {
  return workspaceOf(number, {windowOf(number, {tabOf(number, treeOf({static_cast<int32_t>(firstPane)}))})}, number);
}

// Broken tables are sealed as they are, so the refusal has to come from the reader. Where an
// allowance is tested, several cases stand in pairs, one at the edge and one just past it.
TEST(HbtwBlob, ReaderRefusesWhatItCannotHold) {
  // The first cases show how edges are placed: a counter of 2^32, one past the largest 32-bit
  // number, still reads, while 2^32 + 1 is malformed.
  const TableCase cases[] = {
      {"limit 0xFFFFFFFE", [](WorkspaceTables& t) { t.idLimit = 0xFFFFFFFE; }, 1},
      {"counter 2^32", [](WorkspaceTables& t) { t.idCounters[4] = 0x100000000; }, kRead},
      {"counter 2^32 + 1", [](WorkspaceTables& t) { t.idCounters[4] = 0x100000001; }, 1},
      {"257 workspaces",
       [](WorkspaceTables& t) {
         // The kept records go first because they count together with the workspaces, as the next
         // case shows. Here the 257 workspaces must pass the allowance by themselves.
         t.keptRecords.clear();
         t.workspaces.clear();
         for (uint32_t i = 1; i <= 257; ++i) t.workspaces.push_back(smallWorkspace(i, i));
       },
       2},
      {"256 workspaces and a kept record",
       [](WorkspaceTables& t) {
         // One kept record beside 256 workspaces makes 257, which is refused although neither kind
         // is too many on its own.
         t.keptRecords.resize(1);
         t.workspaces.clear();
         for (uint32_t i = 1; i <= 256; ++i) t.workspaces.push_back(smallWorkspace(i, i));
       },
       2},
      {"a workspace without a window", [](WorkspaceTables& t) { t.workspaces[1].windows.clear(); }, 1},
      {"a window without a tab", [](WorkspaceTables& t) { t.workspaces[1].windows[0].tabs.clear(); }, 1},
      {"tab number 0", [](WorkspaceTables& t) { t.workspaces[1].windows[0].tabs[0].number = 0; }, 1},
      {"window number 0", [](WorkspaceTables& t) { t.workspaces[1].windows[0].number = 0; }, 1},
      {"workspace number 0", [](WorkspaceTables& t) { t.workspaces[1].number = 0; }, 1},
      {"17 windows",
       [](WorkspaceTables& t) {
         // The window already there and 16 copies make 17. push_back may be given an element of
         // the same vector, even when the vector has to grow.
         for (uint32_t i = 0; i < 16; ++i) t.workspaces[1].windows.push_back(t.workspaces[1].windows[0]);
       },
       2},
      {"16 windows",
       [](WorkspaceTables& t) {
         // 1 + 15 = 16 windows is still accepted. The copies repeat the first window's numbers and
         // panes, so this case also shows that the reader does not look for such repeats.
         for (uint32_t i = 0; i < 15; ++i) t.workspaces[1].windows.push_back(t.workspaces[1].windows[0]);
       },
       kRead},
      {"33 tabs",
       [](WorkspaceTables& t) {
         for (uint32_t i = 0; i < 32; ++i) t.workspaces[1].windows[0].tabs.push_back(t.workspaces[1].windows[0].tabs[0]);
       },
       2},
      {"513 windows in all",
       [](WorkspaceTables& t) {
         // 33 workspaces of 16 windows come to 528. The first 32 use up 512, and the next window
         // is the 513th. No single workspace goes past its own 16, so the total is what refuses.
         t.keptRecords.clear();
         t.workspaces.clear();
         for (uint32_t i = 1; i <= 33; ++i) {
           WorkspaceEntry w = smallWorkspace(i, i);
           for (int k = 0; k < 15; ++k) w.windows.push_back(w.windows[0]);
           t.workspaces.push_back(w);
         }
       },
       2},
      {"records' windows count too",
       [](WorkspaceTables& t) {
         // The live workspaces hold 32 * 16 = 512 windows, the whole allowance. The kept records
         // are left in place this time, and their windows push the total over.
         t.workspaces.clear();
         for (uint32_t i = 1; i <= 32; ++i) {
           WorkspaceEntry w = smallWorkspace(i, i);
           for (int k = 0; k < 15; ++k) w.windows.push_back(w.windows[0]);
           t.workspaces.push_back(w);
         }
       },
       2},
      {"a pane pair of session 0", [](WorkspaceTables& t) { t.workspaces[1].paneSessions[0].sessionID = 0; }, 1},
      {"a pane pair of pane 0", [](WorkspaceTables& t) { t.workspaces[1].paneSessions[0].paneID = 0; }, 1},
      // 15 tabs of 64, the other tabs 3 and 5 leaves, and one tab of 56
      // or 57 leaves.
      {"1025 leaves",
       [](WorkspaceTables& t) {
         // 15 * 64 = 960 leaves, with 57 and the 3 and 5 of the untouched tabs, make 1025. No tree
         // has more than 64, so the sum over the tabs is what counts.
         t.workspaces[1].windows[0].tabs.assign(15, tabOf(10, wideTree(1, 64)));
         t.workspaces[0].windows[0].tabs[0].tree = wideTree(1, 57);
       },
       2},
      {"1024 leaves",
       [](WorkspaceTables& t) {
         // 960 + 56 + 3 + 5 = 1024, one leaf fewer than in the case above. The same tree stands in
         // 15 tabs, so panes that repeat between tabs are not refused here.
         t.workspaces[1].windows[0].tabs.assign(15, tabOf(10, wideTree(1, 64)));
         t.workspaces[0].windows[0].tabs[0].tree = wideTree(1, 56);
       },
       kRead},
      {"a flag byte of 2", [](WorkspaceTables& t) { t.workspaces[0].flags[1] = 2; }, 1},
      {"a repeated host instance", [](WorkspaceTables& t) { t.workspaces[0].instances = {7, 7}; }, 1},
      {"a zero host instance", [](WorkspaceTables& t) { t.workspaces[0].instances = {7, 0}; }, 1},
      {"five host instances", [](WorkspaceTables& t) { t.workspaces[0].instances = {1, 2, 3, 4, 5}; }, 2},
      {"a record's repeated host instance", [](WorkspaceTables& t) { t.workspaces[0].record->daemonInstances = {9, 9}; }, 1},
      {"a kept record's repeated host instance", [](WorkspaceTables& t) { t.keptRecords[0].record.daemonInstances = {4, 4}; }, 1},
      {"a kept record numbered 0", [](WorkspaceTables& t) { t.keptRecords[0].workspaceID = 0; }, 1},
      {"65 kept records",
       [](WorkspaceTables& t) {
         // Shrinking to one workspace keeps workspaces and records together far below 256, so the
         // refusal comes from the kept records' own allowance.
         t.workspaces.resize(1);
         t.keptRecords.assign(65, t.keptRecords[1]);
       },
       2},
      {"a structure record without copy but with bytes",
       [](WorkspaceTables& t) { t.structureRecords[2].slot.body = {0}; }, 1},
      {"a structure record without copy at the last revision",
       [](WorkspaceTables& t) { t.structureRecords[2].slot.revision = UINT64_MAX; }, 1},
      {"a copy of 7 bytes",
       [](WorkspaceTables& t) {
         // A copy begins with its revision in eight bytes, which seven cannot hold. The body gets
         // seven bytes too, so that the two lengths agree.
         t.structureRecords[2].slot.body.assign(7, 0);
         t.structureRecords[2].slot.published = std::make_shared<std::vector<uint8_t>>(7, 3);
       },
       1},
      {"a copy whose revision differs",
       [](WorkspaceTables& t) { t.structureRecords[0].slot.revision = 5; }, 1},
      {"a copy at revision 0",
       [](WorkspaceTables& t) {
         // The slot's revision and the copy's first eight bytes are both set to 0. They agree, so
         // the case meets the rule against revision 0 and not the one against differing revisions.
         t.structureRecords[0].slot.revision = 0;
         auto copy = std::make_shared<std::vector<uint8_t>>(*t.structureRecords[0].slot.published);
         std::fill(copy->begin(), copy->begin() + 8, 0);
         t.structureRecords[0].slot.published = copy;
       },
       1},
      {"a copy whose body differs",
       [](WorkspaceTables& t) {
         // The last byte lies past the revision field, so flipping a bit there leaves the
         // revisions equal and makes only the contents differ. The change is made in a new buffer,
         // which then replaces the published one.
         auto copy = std::make_shared<std::vector<uint8_t>>(*t.structureRecords[0].slot.published);
         copy->back() ^= 1;
         t.structureRecords[0].slot.published = copy;
       },
       1},
      {"a body whose revision field is set",
       [](WorkspaceTables& t) { t.structureRecords[0].slot.body[0] = 4; }, 1},
      {"a label of 65 bytes", [](WorkspaceTables& t) { t.labels[0].label.assign(65, 'l'); }, 2},
      {"a label of 64 bytes", [](WorkspaceTables& t) { t.labels[0].label.assign(64, 'l'); }, kRead},
      {"an empty label", [](WorkspaceTables& t) { t.labels[0].label.clear(); }, 1},
      {"the label HeRe", [](WorkspaceTables& t) { t.labels[0].label = "HeRe"; }, 1},
      {"a label of digits", [](WorkspaceTables& t) { t.labels[0].label = "123"; }, 1},
      {"a label of kind 6", [](WorkspaceTables& t) { t.labels[0].kind = static_cast<ObjectKind>(6); }, 1},
      {"a label of number 0", [](WorkspaceTables& t) { t.labels[0].number = 0; }, 1},
      {"17 tags", [](WorkspaceTables& t) { t.tags[0].tags.assign(17, "t"); }, 2},
      {"a tag entry of kind 6", [](WorkspaceTables& t) { t.tags[0].kind = static_cast<ObjectKind>(6); }, 1},
      {"texts past 65536 bytes",
       [](WorkspaceTables& t) {
         // Each text alone is below 65536 bytes, but 40000 + 30000 = 70000 is not: the texts of
         // the tables share one allowance.
         t.workspaces[0].name.assign(40000, 'n');
         t.layoutsPath.assign(30000, 'p');
       },
       2},
      {"texts past 65536 bytes before a malformed field",
       [](WorkspaceTables& t) {
         // Two faults in one blob. The long name is met first, so the answer must stay 2 and not
         // turn into the 1 that the bad flag alone would give.
         t.workspaces[0].name.assign(70000, 'n');
         t.hostStateChanged = 2;
       },
       2},
      {"byte strings past 65536 bytes", [](WorkspaceTables& t) { t.hostStateBytes.assign(65537, 1); }, 2},
      {"a state flag of 2", [](WorkspaceTables& t) { t.recordsNeedUpkeep = 2; }, 1},
      {"a record split at ratio 1",
       [](WorkspaceTables& t) { t.workspaces[0].record->windows[0].tabs[0].layout.ratio = 1.0; }, 1},
      {"a record split at ratio NaN",
       [](WorkspaceTables& t) { t.workspaces[0].record->windows[0].tabs[0].layout.ratio = std::nan(""); }, 1},
      {"a record split at 0.95",
       [](WorkspaceTables& t) { t.workspaces[0].record->windows[0].tabs[0].layout.ratio = 0.95; }, kRead},
      {"a record leaf with one child",
       [](WorkspaceTables& t) { t.workspaces[0].record->windows[0].tabs[1].layout.children.resize(1); }, 1},
      {"a record split with one child",
       [](WorkspaceTables& t) { t.workspaces[0].record->windows[0].tabs[0].layout.children.resize(1); }, 1},
      {"a record split with three children",
       [](WorkspaceTables& t) {
         // Too many children is answered with 2, as a count past its limit, whereas the single
         // child of the case before is malformed and gives 1.
         LayoutSpec& split = t.workspaces[0].record->windows[0].tabs[0].layout;
         split.children.push_back(split.children[0]);
       },
       2},
      {"a record host kind of 3",
       [](WorkspaceTables& t) { t.workspaces[0].record->windows[1].tabs[0].layout.hasSshDestination = 3; }, 1},
      {"a record focused on its leaf count",
       [](WorkspaceTables& t) { t.workspaces[0].record->windows[0].tabs[0].focusedLeaf = 3; }, 1},
      {"a record zoomed on its leaf count",
       [](WorkspaceTables& t) { t.workspaces[0].record->windows[0].zoomedLeaf = 3; }, 1},
      {"a record zoomed at -2",
       [](WorkspaceTables& t) { t.workspaces[0].record->windows[0].zoomedLeaf = -2; }, 1},
      {"a record without name or number",
       [](WorkspaceTables& t) {
         // Both have to go for a refusal: the next case removes the name alone, and the record
         // reads because it still has a number.
         t.workspaces[0].record->name.clear();
         t.workspaces[0].record->workspaceID = 0;
       },
       1},
      {"a record without name but with a number",
       [](WorkspaceTables& t) { t.workspaces[0].record->name.clear(); }, kRead},
      {"a record without windows", [](WorkspaceTables& t) { t.workspaces[0].record->windows.clear(); }, 1},
      {"a record's active window past its windows",
       [](WorkspaceTables& t) { t.workspaces[0].record->activeWindow = 2; }, 1},
      {"a record with 17 windows",
       [](WorkspaceTables& t) { t.workspaces[0].record->windows.resize(17, t.workspaces[0].record->windows[1]); }, 2},
      {"a record with more window labels than windows",
       [](WorkspaceTables& t) { t.workspaces[0].record->windowLabels.push_back("x"); }, 2},
      {"a record with more tab tags than tabs",
       [](WorkspaceTables& t) { t.workspaces[0].record->tabTags.resize(4); }, 2},
      {"a record with more panes than leaves",
       [](WorkspaceTables& t) { t.workspaces[0].record->panes.push_back(RecordedPaneInfo{}); }, 2},
      {"a record with fewer panes than leaves",
       [](WorkspaceTables& t) { t.workspaces[0].record->panes.pop_back(); }, kRead},
  };
  for (const TableCase& c : cases) {
    // Fresh sample tables for each case, so that no change is carried into the next.
    WorkspaceTables tables = sampleTables();
    c.change(tables);
    const std::vector<uint8_t> bytes = sealHbtw(tables);
    // An empty blob would mean that the case did not get as far as the reader, so the test stops
    // there. A wrong status below is recorded and the remaining cases still run.
    ASSERT_FALSE(bytes.empty()) << c.name;
    EXPECT_EQ(readBothWays(bytes), c.status) << c.name;
  }
}

// Changes single bytes of a sealed tree, then seals whole trees whose slots do not fit together.
// The offsets depend on the slot sizes that the fixed-bytes test spells out.
TEST(HbtwBlob, TreesAreCheckedSlotBySlot) {
  WorkspaceTables tables;
  tables.idCounters = {1, 1, 10, 10, 10, 1};
  tables.nextSession = 5;
  tables.workspaces = {workspaceOf(1, {windowOf(2, {tabOf(3, treeOf({4, 5}))})}, 1)};
  const std::vector<uint8_t> bytes = sealHbtw(tables);
  ASSERT_EQ(readBothWays(bytes), kRead);
  // One tab numbered 3 with an empty name, then the tree: root 1 (the
  // split), focus 2; slot 0 and slot 2 the leaves, slot 1 the split.
  const std::vector<uint8_t> header = {1, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0};
  const auto at = std::search(bytes.begin(), bytes.end(), header.begin(), header.end());
  ASSERT_NE(at, bytes.end());
  // The twelve bytes skipped are the tab count, the tab number and the length of the empty name,
  // four each. The offset then points at the root field.
  const std::size_t tree = static_cast<std::size_t>(at - bytes.begin()) + 12;
  // Root, focus, leaf count and node count take four bytes each, so the first slot starts 16 bytes
  // into the tree.
  const std::size_t slot0 = tree + 16;
  struct Case {
    const char* name;
    std::size_t at;
    uint8_t value;
    uint16_t status;
  };
  // Slots 0 to 2 are used and take 22 bytes each, so slot 3, the first unused one, is the single
  // byte at slot0 + 66. Within a used slot the ratio starts at byte 18, after the used byte, three
  // links, pane and axis.
  const Case cases[] = {
      {"a used byte of 2", slot0, 2, 1},
      {"a used byte of 2 in an unused slot", slot0 + 3 * 22, 2, 1},
      {"a leaf of pane 0", slot0 + 22 + 13, 0, 1},
      {"a leaf of a negative pane", slot0 + 22 + 16, 0x80, 1},
      {"a leaf count of -1", tree + 11, 0xFF, 2},
      {"a leaf count of 3", tree + 8, 3, 1},
      {"a node count of 2", tree + 12, 2, 1},
      {"a root that is unused", tree, 5, 1},
      {"a split ratio of 0.96", slot0 + 22 + 18, 0x00, 1},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> changed = bytes;
    changed[c.at] = c.value;
    // A float needs four bytes where the table row holds one, so this row is recognised by its
    // name and written here, low byte first. Renaming the row means changing this comparison too.
    if (std::string_view(c.name) == "a split ratio of 0.96") {
      const auto bits = std::bit_cast<uint32_t>(0.96f);
      for (int i = 0; i < 4; ++i) changed[c.at + static_cast<std::size_t>(i)] = static_cast<uint8_t>(bits >> (8 * i));
    }
    // The digest has to fit the changed bytes; otherwise it could be what refuses them, and the
    // case would not show the tree's own check.
    reseal(changed);
    EXPECT_EQ(readBothWays(changed), c.status) << c.name;
  }

  // A used slot that the tree does not reach.
  LayoutTree stray = treeOf({4, 5});
  // Slot 5 is filled like a proper lone leaf, with pane 9, no links and ratio 0.5. What is wrong
  // is that no walk from the root arrives there.
  stray.used[5] = 1;
  stray.nodes[5] = LayoutNode{-1, -1, -1, 9, 0, 0.5f};
  tables.workspaces[0].windows[0].tabs[0].tree = stray;
  EXPECT_EQ(readBothWays(sealHbtw(tables)), 1);

  // Every slot unused: no tree at all.
  LayoutTree empty;
  // The header claims a tree of one leaf at slot 0, but that slot is not marked as used.
  empty.root = 0;
  empty.focus = 0;
  empty.leafCount = 1;
  empty.nodeCount = 1;
  tables.workspaces[0].windows[0].tabs[0].tree = empty;
  EXPECT_EQ(readBothWays(sealHbtw(tables)), 1);
}

// Writer and reader each apply the depth limit. The test takes the deepest chain that fits through
// both, then shows each of them refusing one level more.
TEST(HbtwBlob, LayoutNodesStopAtDepthSixtyFour) {
  // A chain of splits: each split's second child is the next split.
  const auto chain = [](int32_t splits) {
    LayoutSpec root;
    LayoutSpec* node = &root;
    for (int32_t i = 0; i < splits; ++i) {
      *node = splitSpec(0, 0.5, LayoutSpec{}, LayoutSpec{});
      // The pointer moves on after the assignment has created the children. The next round
      // overwrites just that child, so the pointer into its parent's vector stays good.
      node = &node->children[1];
    }
    return root;
  };
  // 63 splits below the root put the deepest leaf at level 63.
  const LayoutSpec deepest = chain(63);
  const std::vector<uint8_t> fits = writeOnce(1 << 20, [&](HandoverWriter& w) { writeLayoutNode(w, deepest, 0); });
  ASSERT_FALSE(fits.empty());
  HbtwReadBudget budget;
  ByteReader reader(fits);
  LayoutSpec back;
  // A chain of 63 splits has 64 leaves, one beside each split and a last one at the bottom.
  EXPECT_EQ(readLayoutNode(reader, budget, &back, 0), 64);
  EXPECT_TRUE(reader.ok);
  EXPECT_EQ(back, deepest);
  // Nothing may be left over: the reader has to take exactly the bytes that the writer produced.
  EXPECT_EQ(reader.remaining(), 0u);

  const LayoutSpec tooDeep = chain(64);
  // A sizing pass is enough here, because the depth check fails without a buffer.
  HandoverWriter sizing{.limit = 1 << 20};
  writeLayoutNode(sizing, tooDeep, 0);
  EXPECT_TRUE(sizing.failed);
  // Written one level higher than it stands, the reader meets level 64.
  const std::vector<uint8_t> deeper = writeOnce(1 << 20, [&](HandoverWriter& w) { writeLayoutNode(w, chain(64), -1); });
  ASSERT_FALSE(deeper.empty());
  HbtwReadBudget second;
  ByteReader refused(deeper);
  // The writer counted from -1 and so saw the last leaf at level 63. The reader counts from 0,
  // meets it at level 64 and returns 0.
  EXPECT_EQ(readLayoutNode(refused, second, nullptr, 0), 0);
  EXPECT_FALSE(refused.ok);
  // Too deep a tree counts as malformed and not as past an allowance, so the budget's flag must
  // stay unset.
  EXPECT_FALSE(second.overLimit);
}

TEST(HbtwBlob, FramingIsCheckedBeforeAndAfterTheBody) {
  const std::vector<uint8_t> bytes = sealHbtw(sampleTables());
  std::vector<uint8_t> changed = bytes;
  // The digest is not renewed for these first bytes, and the answers are still 0 and 1 and not 3,
  // so the opening bytes are judged ahead of it.
  changed[0] = 2;
  EXPECT_EQ(decodeHbtw(changed, nullptr).value, 0);
  changed[0] = 0;
  EXPECT_EQ(decodeHbtw(changed, nullptr).value, 1);
  changed = bytes;
  changed[5] = 'X';
  EXPECT_EQ(decodeHbtw(changed, nullptr).value, 1);
  changed = bytes;
  // Puts one more byte at the end of the body, just before the 16 bytes of the digest. After
  // reseal the digest fits, and the refusal comes from a body that is not used up.
  changed.insert(changed.end() - 16, 0);
  reseal(changed);
  EXPECT_EQ(decodeHbtw(changed, nullptr).value, 1);
  changed = bytes;
  changed.push_back(0);
  EXPECT_EQ(decodeHbtw(changed, nullptr).value, 1);
  changed = bytes;
  changed[bytes.size() - 20] ^= 1;  // inside the state bytes: still readable
  // The body still reads after this change, so nothing but the digest can tell, and that gives 3.
  EXPECT_EQ(decodeHbtw(changed, nullptr).value, 3);
  // A blob of exactly the limit is looked at and refused for its content. One byte more is refused
  // for its size, whatever it contains.
  EXPECT_EQ(decodeHbtw(std::vector<uint8_t>(kHbtwLimit, 0), nullptr).value, 1);
  EXPECT_EQ(decodeHbtw(std::vector<uint8_t>(kHbtwLimit + 1, 0), nullptr).value, 2);
  // The limit is inclusive: the exact size gives the same blob, and one byte less gives nothing at
  // all instead of a shortened one.
  EXPECT_TRUE(sealHbtw(sampleTables(), bytes.size()) == bytes);
  EXPECT_TRUE(sealHbtw(sampleTables(), bytes.size() - 1).empty());
}

TEST(HbtwBlob, EveryPrefixAndEveryByteChangeIsRefused) {
  WorkspaceTables tables = sampleTables();
  // The tables are cut down because the loops below decode the blob at least once for each of its
  // bytes, so the work grows with the square of its length.
  tables.workspaces.resize(2);
  tables.workspaces[0].windows.resize(1);
  // The active window and the pane pairs are brought in line with the one window that is left; the
  // assertion below confirms that the smaller tables still read.
  tables.workspaces[0].activeWindow = tables.workspaces[0].windows[0].number;
  tables.workspaces[0].paneSessions.resize(5);
  tables.keptRecords.resize(1);
  const std::vector<uint8_t> bytes = sealHbtw(tables);
  ASSERT_EQ(decodeHbtw(bytes, nullptr).value, kRead);
  // Starts with the empty prefix and stops one byte short of the whole blob, the one length that
  // has to read.
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    const std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    const uint16_t status = decodeHbtw(prefix, nullptr).value;
    ASSERT_LT(status, kRead) << cut;
  }
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    std::vector<uint8_t> changed = bytes;
    // The exclusive or with a nonzero value changes the byte whatever it was, so no position is
    // tested with unchanged data.
    changed[at] ^= 0x41;
    ASSERT_LT(decodeHbtw(changed, nullptr).value, kRead) << at;
    // With the digest made good again, a change is either refused or read
    // into tables that say exactly the changed bytes.
    if (at + 16 >= bytes.size()) continue;
    // The digest's own 16 bytes were passed over just above: reseal would compute them afresh and
    // so undo the change.
    reseal(changed);
    WorkspaceTables out;
    const uint16_t status = decodeHbtw(changed, &out).value;
    ASSERT_EQ(status, decodeHbtw(changed, nullptr).value) << at;
    if (status == kRead) {
      // Keeps the encoding one to one: if the reader accepted a second spelling of some value,
      // sealing its tables would give the first spelling and this would fail.
      ASSERT_EQ(sealHbtw(out), changed) << at;
    }
  }
}

}  // namespace
}  // namespace talvenrik
