/*
 * Tests the byte record that describes a workspace, with its windows, tabs, layout nodes and
 * panes, from both sides. Small builders assemble descriptions for encodeStructureRecord and
 * encodeStructureNode; readStructureNode turns node bytes back into a tree and a flat pane list,
 * and checkPublishedStructureRecord judges a whole record. Pane details live outside the tree:
 * leaves pair with the pane list by order, tracked by a cursor when writing and a countdown of
 * remaining leaves when reading. Values that the writer refuses are written or patched into the
 * bytes by hand to put them before the reader.
 */
#include "workspace/structure_record.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace talvenrik {
namespace {

LayoutNodeDescription leafNode(uint16_t rows = 24, uint16_t columns = 80) {
  LayoutNodeDescription node;
  node.rows = rows;
  node.columns = columns;
  return node;
}

LayoutNodeDescription splitNode(double ratio, std::vector<LayoutNodeDescription> children) {
  LayoutNodeDescription node;
  node.ratio = ratio;
  node.children = std::move(children);
  // The children must be in place before this call, since the split's size is worked out from
  // them.
  node.sizeFromChildren();
  return node;
}

PaneDescription pane(uint32_t id) {
  PaneDescription described;
  described.paneID = id;
  described.sessionID = id + 100;
  return described;
}

// A workspace of one window and one tab with the given layout and panes.
WorkspaceDescription workspaceOf(LayoutNodeDescription root, std::vector<PaneDescription> panes) {
  // Later tests lean on these values: 3 is the workspace number given to the published check, and
  // the one-letter name takes two bytes with its length, which fixes the byte offsets used there.
  WorkspaceDescription workspace;
  workspace.workspaceID = 3;
  workspace.name = "w";
  TabDescription tab;
  tab.tabID = 4;
  tab.root = std::move(root);
  tab.panes = std::move(panes);
  WindowDescription window;
  window.windowID = 5;
  window.tabs.push_back(std::move(tab));
  workspace.windows.push_back(std::move(window));
  return workspace;
}

bool sayable(const WorkspaceDescription& workspace) {
  std::vector<uint8_t> bytes;
  return encodeStructureRecord(bytes, workspace);
}

// The limit of 64 counts bytes. After 63 letters the two-byte character would end at 65, so it is
// dropped whole and 63 bytes are written; after 62 letters it ends at 64 and stays. Lengths under
// 128 fit the single length byte.
TEST(StructureRecord, TextsAreCutBetweenCharacters) {
  struct Case {
    std::string text;
    std::size_t written;
  };
  const Case cases[] = {
      {std::string(70, 'a'), 64},
      {std::string(63, 'a') + "\xC3\xA9", 63},
      {std::string(62, 'a') + "\xC3\xA9", 64},
      {"short", 5},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes;
    writeRecordString(bytes, c.text, 64);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes[0], c.written) << c.text;
    EXPECT_EQ(bytes.size(), 1 + c.written) << c.text;
  }
  std::vector<uint8_t> tags;
  EXPECT_TRUE(writeRecordTags(tags, std::vector<std::string>(16, "t")));
  EXPECT_EQ(tags.size(), 1u + 16u * 2u);
  tags.clear();
  // Too many tags are refused before anything is written, so a false result leaves the output as
  // it was.
  EXPECT_FALSE(writeRecordTags(tags, std::vector<std::string>(17, "t")));
  EXPECT_TRUE(tags.empty());
}

TEST(StructureRecord, StructuresBeyondTheFormatCannotBeSaid) {
  const auto two = [] { return std::vector<PaneDescription>{pane(1), pane(2)}; };
  const auto pair = [](double ratio) { return splitNode(ratio, {leafNode(), leafNode()}); };
  struct Case {
    const char* name;
    WorkspaceDescription workspace;
    bool sayable;
  };
  std::vector<Case> cases;
  cases.push_back({"two panes", workspaceOf(pair(0.5), two()), true});
  cases.push_back({"ratio 0", workspaceOf(pair(0.0), two()), true});
  cases.push_back({"ratio 1", workspaceOf(pair(1.0), two()), true});
  cases.push_back({"ratio NaN", workspaceOf(pair(std::nan("")), two()), false});
  cases.push_back({"ratio 1.5", workspaceOf(pair(1.5), two()), false});
  // Leaves and panes must agree in number: this tree has one leaf plus a pair, so three leaves
  // stand against two panes.
  cases.push_back({"three leaves, two panes", workspaceOf(splitNode(0.5, {leafNode(), pair(0.5)}), two()), false});
  cases.push_back({"one child", workspaceOf(splitNode(0.5, {leafNode()}), {pane(1)}), false});
  WorkspaceDescription tagged = workspaceOf(leafNode(), {pane(1)});
  tagged.windows[0].tabs[0].panes[0].tags.assign(17, "t");
  cases.push_back({"17 tags on a pane", tagged, false});
  tagged.windows[0].tabs[0].panes[0].tags.assign(16, "t");
  cases.push_back({"16 tags on a pane", tagged, true});
  WorkspaceDescription crowded = workspaceOf(leafNode(), {pane(1)});
  crowded.windows[0].tabs[0].panes[0].attachedClients.assign(257, AttachedClient{1, 0});
  cases.push_back({"257 clients", crowded, false});
  WorkspaceDescription named = workspaceOf(leafNode(), {pane(1)});
  named.name.assign(4096, 'n');
  cases.push_back({"name of 4096", named, true});
  // Unlike the texts that writeRecordString cuts to fit, a workspace name one byte over 4096 makes
  // the whole record fail.
  named.name.push_back('n');
  cases.push_back({"name of 4097", named, false});
  WorkspaceDescription windows = workspaceOf(leafNode(), {pane(1)});
  for (int i = 0; i < 16; ++i) windows.windows.push_back(windows.windows[0]);
  cases.push_back({"17 windows", windows, false});
  WorkspaceDescription many = workspaceOf(leafNode(), {pane(1)});
  for (int i = 0; i < 64; ++i) many.windows[0].tabs.push_back(many.windows[0].tabs[0]);
  cases.push_back({"65 panes", many, false});
  WorkspaceDescription focused = workspaceOf(pair(0.5), two());
  // Indexes count from 0, so with two panes 1 is the last and 2 points past the end. The same
  // holds for the zoomed pane below.
  focused.windows[0].tabs[0].focusedPaneIndex = 2;
  cases.push_back({"focus past the panes", focused, false});
  WorkspaceDescription zoomed = workspaceOf(pair(0.5), two());
  zoomed.windows[0].hasZoom = 1;
  zoomed.windows[0].zoomPaneIndex = 2;
  cases.push_back({"zoom past the panes", zoomed, false});
  for (const Case& c : cases) EXPECT_EQ(sayable(c.workspace), c.sayable) << c.name;
}

// A kept record adds three texts to the leaf, each with a length byte: 1 + 5 for the title, 1 + 4
// for the directory and 1 + 4 for the host, 16 bytes together. The live record leaves them out.
// With a single leaf they are also the record's last bytes.
TEST(StructureRecord, KeptWorkspacesCarryThePaneTextsInEveryLeaf) {
  WorkspaceDescription workspace = workspaceOf(leafNode(), {pane(1)});
  PaneMetadata& metadata = workspace.windows[0].tabs[0].panes[0].metadata;
  metadata.title = "title";
  metadata.directory = "/dir";
  metadata.hostName = "host";
  std::vector<uint8_t> live;
  ASSERT_TRUE(encodeStructureRecord(live, workspace));
  workspace.state = kDescribedKept;
  std::vector<uint8_t> kept;
  ASSERT_TRUE(encodeStructureRecord(kept, workspace));
  EXPECT_EQ(kept.size(), live.size() + 6 + 5 + 5);
  EXPECT_EQ(std::string(kept.end() - 16, kept.end()), std::string("\x05title\x04/dir\x04host"));
  EXPECT_EQ(kept[8], kDescribedKept);
}

// A random layout of at most `leaves` leaves, with its panes.
LayoutNodeDescription randomTree(std::mt19937& random, int depth, int& leaves, std::vector<PaneDescription>& panes) {
  std::uniform_int_distribution<int> pick(0, 99);
  // A split needs at least two leaves left, so one that starts always gets a first child, and the
  // depth test bounds the nesting. The leaf budget is shared by the whole recursion and counts
  // down as leaves are made.
  if (leaves > 1 && depth < 8 && pick(random) < 45) {
    const int children = 2 + pick(random) % 3;
    LayoutNodeDescription split;
    split.axis = static_cast<uint8_t>(pick(random) % 2);
    split.ratio = pick(random) / 99.0;
    split.row = static_cast<uint16_t>(pick(random));
    // Each child takes at least one leaf of the budget.
    for (int i = 0; i < children && leaves > 0; ++i) {
      split.children.push_back(randomTree(random, depth + 1, leaves, panes));
    }
    if (split.children.size() >= 2) {
      split.sizeFromChildren();
      return split;
    }
    // The first child can use up the whole budget, leaving a split with one child, which the
    // writer refuses. That child then takes the split's place.
    return split.children[0];
  }
  --leaves;
  LayoutNodeDescription leaf = leafNode(static_cast<uint16_t>(1 + pick(random)), static_cast<uint16_t>(1 + pick(random)));
  leaf.paneIdentity = U128{random(), random()};
  leaf.paneRevision = random();
  leaf.column = static_cast<uint16_t>(pick(random));
  PaneDescription described = pane(static_cast<uint32_t>(random()));
  // Random sizes stop at the format's limits, here 64 bytes for a label and 16 for the number of
  // tags below; anything above would not come back equal.
  described.label = std::string(static_cast<std::size_t>(pick(random) % 65), 'l');
  for (int i = pick(random) % 17; i > 0; --i) described.tags.push_back(std::string(static_cast<std::size_t>(i), 't'));
  described.sessionLabel = "s";
  for (int i = pick(random) % 4; i > 0; --i) {
    described.attachedClients.push_back(AttachedClient{static_cast<uint32_t>(random()), static_cast<uint8_t>(i % 2)});
  }
  described.metadata.title = std::string(static_cast<std::size_t>(pick(random)), 'T');
  described.metadata.directory = "/d";
  described.metadata.hostName = pick(random) % 2 == 0 ? "" : "h";
  // A pane's rows are read back from its leaf, so the two must agree here for the later comparison
  // to hold.
  described.metadata.rows = leaf.rows;
  described.metadata.columns = leaf.columns;
  // Panes are added as leaves are made, first side first, which is the order in which the writer's
  // cursor takes them.
  panes.push_back(std::move(described));
  return leaf;
}

TEST(StructureRecord, TheReaderTakesBackEveryNodeTheWriterMakes) {
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    std::mt19937 random(seed);
    int leaves = 64;
    std::vector<PaneDescription> panes;
    const LayoutNodeDescription root = randomTree(random, 0, leaves, panes);
    // Even seeds carry the pane texts and odd ones do not, so both forms are covered. The writer
    // and the reader must be given the same flag.
    const bool withMetadata = seed % 2 == 0;
    std::vector<uint8_t> bytes;
    std::size_t cursor = 0;
    ASSERT_TRUE(encodeStructureNode(bytes, root, panes, cursor, 0, withMetadata)) << seed;
    ASSERT_EQ(cursor, panes.size()) << seed;

    ByteReader reader(bytes);
    std::vector<PaneDescription> read;
    // The reader is told how many leaves may still come and lowers the count as it reads them; 0
    // afterwards means that the tree and the pane count agree.
    uint64_t remaining = panes.size();
    const LayoutNodeDescription back = readStructureNode(reader, read, 0, remaining, withMetadata);
    ASSERT_TRUE(reader.ok) << seed;
    EXPECT_EQ(remaining, 0u) << seed;
    EXPECT_EQ(reader.remaining(), 0u) << seed;
    EXPECT_EQ(back, root) << seed;
    ASSERT_EQ(read.size(), panes.size()) << seed;
    for (std::size_t i = 0; i < panes.size(); ++i) {
      EXPECT_EQ(read[i].paneID, panes[i].paneID);
      EXPECT_EQ(read[i].sessionID, panes[i].sessionID);
      EXPECT_EQ(read[i].label, panes[i].label);
      EXPECT_EQ(read[i].tags, panes[i].tags);
      EXPECT_EQ(read[i].sessionLabel, panes[i].sessionLabel);
      EXPECT_EQ(read[i].attachedClients, panes[i].attachedClients);
      EXPECT_EQ(read[i].metadata.rows, panes[i].metadata.rows);
      EXPECT_EQ(read[i].metadata.title, withMetadata ? panes[i].metadata.title : "");
      EXPECT_EQ(read[i].metadata.hostName, withMetadata ? panes[i].metadata.hostName : "");
    }
  }
}

// The bytes of a single leaf, changed by `edit` before reading.
bool leafReads(void (*edit)(PaneDescription&), std::vector<uint8_t> (*patch)(std::vector<uint8_t>) = nullptr) {
  PaneDescription described = pane(1);
  edit(described);
  std::vector<uint8_t> bytes;
  ByteWriter writer{bytes};
  // A leaf begins with a 0 byte, where a split has 1. The fields must follow in exactly this
  // order, and no pane texts are written because the read below passes false for the metadata.
  writer.putU8(0);
  writer.putU128(U128{});
  writer.putU32(described.paneID);
  writer.putU32(described.sessionID);
  for (int i = 0; i < 4; ++i) writer.putU16(1);
  writer.putU64(0);
  writer.putString(described.label);
  writer.putVarint(described.tags.size());
  for (const std::string& tag : described.tags) writer.putString(tag);
  writer.putString(described.sessionLabel);
  writer.putVarint(0);
  // This zero is the client count and the last byte, which is what lets a patch reach it through
  // back().
  writer.putVarint(0);
  if (patch != nullptr) bytes = patch(std::move(bytes));
  ByteReader reader(bytes);
  std::vector<PaneDescription> panes;
  uint64_t remaining = 1;
  (void)readStructureNode(reader, panes, 0, remaining, false);
  // A leaf counts as read only if it used up the one allowed leaf and the very last byte too, so a
  // reader that stops early fails as well.
  return reader.ok && remaining == 0 && reader.remaining() == 0;
}

TEST(StructureRecord, TheReaderRefusesWhatTheWriterNeverWrites) {
  EXPECT_TRUE(leafReads([](PaneDescription&) {}));
  EXPECT_TRUE(leafReads([](PaneDescription& p) { p.label.assign(64, 'l'); }));
  EXPECT_FALSE(leafReads([](PaneDescription& p) { p.label.assign(65, 'l'); }));
  EXPECT_TRUE(leafReads([](PaneDescription& p) { p.tags.assign(16, "t"); }));
  EXPECT_FALSE(leafReads([](PaneDescription& p) { p.tags.assign(17, "t"); }));
  // The client count written as 0x80 0x00: zero in two bytes.
  EXPECT_FALSE(leafReads([](PaneDescription&) {}, [](std::vector<uint8_t> bytes) {
    // Decoded loosely, these two bytes still mean zero and the leaf would end just where the data
    // does. The refusal therefore rests on the form of the count, which has to be the shortest
    // one.
    bytes.back() = 0x80;
    bytes.push_back(0x00);
    return bytes;
  }));
  // An agent flag of 2.
  EXPECT_FALSE(leafReads([](PaneDescription&) {}, [](std::vector<uint8_t> bytes) {
    bytes.back() = 1;
    for (uint8_t b : {7, 0, 0, 0, 2}) bytes.push_back(b);
    return bytes;
  }));

  struct SplitCase {
    const char* name;
    double ratio;
    uint64_t children;
    bool reads;
  };
  const SplitCase splits[] = {
      {"two children", 0.25, 2, true},   {"ratio 0", 0.0, 2, true},
      {"ratio 1", 1.0, 2, true},         {"one child", 0.5, 1, false},
      {"NaN", std::nan(""), 2, false},   {"1.0000001", 1.0000001, 2, false},
      {"infinity", std::numeric_limits<double>::infinity(), 2, false},
      {"more children than leaves", 0.5, 3, false},
  };
  for (const SplitCase& c : splits) {
    WorkspaceDescription two = workspaceOf(splitNode(0.5, {leafNode(), leafNode()}), {pane(1), pane(2)});
    std::vector<uint8_t> bytes;
    std::size_t cursor = 0;
    ASSERT_TRUE(encodeStructureNode(bytes, two.windows[0].tabs[0].root, two.windows[0].tabs[0].panes, cursor, 0,
                                    false));
    const uint64_t bits = std::bit_cast<uint64_t>(c.ratio);
    // A split starts with its type and axis bytes, so the ratio fills bytes 2 to 9. Four 16-bit
    // values take 10 to 17, which puts the child count at 18; being under 128, it is a single
    // byte.
    for (int i = 0; i < 8; ++i) bytes[2 + static_cast<std::size_t>(i)] = static_cast<uint8_t>(bits >> (8 * i));
    bytes[18] = static_cast<uint8_t>(c.children);
    ByteReader reader(bytes);
    std::vector<PaneDescription> panes;
    uint64_t remaining = 2;
    (void)readStructureNode(reader, panes, 0, remaining, false);
    EXPECT_EQ(reader.ok && remaining == 0, c.reads) << c.name;
  }

  // 65 split levels read up to the 66th node; 64 levels read whole.
  for (const int levels : {64, 65}) {
    LayoutNodeDescription root = leafNode();
    std::vector<PaneDescription> panes = {pane(0)};
    for (int i = 0; i < levels; ++i) {
      // Wrapping the tree so far as the first child adds one level a turn. 64 turns give 65
      // leaves, more than the 64 panes a whole record may hold, yet the node writer accepts them
      // and refuses at 65 levels.
      root = splitNode(0.5, {root, leafNode()});
      panes.push_back(pane(static_cast<uint32_t>(i + 1)));
    }
    std::vector<uint8_t> bytes;
    std::size_t cursor = 0;
    const bool written = encodeStructureNode(bytes, root, panes, cursor, 0, false);
    EXPECT_EQ(written, levels == 64) << levels;
    if (levels == 65) {
      // Written by hand past the writer's limit: the reader stops too.
      std::vector<uint8_t> deep;
      ByteWriter writer{deep};
      for (int i = 0; i < levels; ++i) {
        writer.putU8(1);
        writer.putU8(0);
        writer.putU64(std::bit_cast<uint64_t>(0.5));
        for (int k = 0; k < 4; ++k) writer.putU16(1);
        writer.putVarint(2);
      }
      for (int i = 0; i < 200; ++i) deep.push_back(0);
      ByteReader reader(deep);
      std::vector<PaneDescription> read;
      uint64_t remaining = 66;
      (void)readStructureNode(reader, read, 0, remaining, false);
      EXPECT_FALSE(reader.ok);
      continue;
    }
    ByteReader reader(bytes);
    std::vector<PaneDescription> read;
    uint64_t remaining = panes.size();
    (void)readStructureNode(reader, read, 0, remaining, false);
    EXPECT_TRUE(reader.ok);
    EXPECT_EQ(remaining, 0u);
  }
}

TEST(StructureRecord, ATagListOfSeventeenIsRefused) {
  std::vector<uint8_t> bytes;
  ByteWriter writer{bytes};
  writer.putVarint(17);
  for (int i = 0; i < 17; ++i) writer.putString("t");
  ByteReader reader(bytes);
  // A count above 16 gives back an empty list and clears ok, so an empty result alone does not
  // tell a refused list from one without tags.
  EXPECT_TRUE(reader.readVarintTagList().empty());
  EXPECT_FALSE(reader.ok);
  std::vector<uint8_t> sixteen;
  ByteWriter{sixteen}.putVarint(16);
  for (int i = 0; i < 16; ++i) ByteWriter{sixteen}.putString("t");
  ByteReader fine(sixteen);
  EXPECT_EQ(fine.readVarintTagList().size(), 16u);
  EXPECT_TRUE(fine.ok);
}

}  // namespace
}  // namespace talvenrik

namespace talvenrik {
namespace {

// The published copy of a record: its bytes with the revision in front.
std::vector<uint8_t> publishedCopy(const WorkspaceDescription& workspace, uint64_t revision) {
  std::vector<uint8_t> bytes;
  // ASSERT needs a function that returns void, so this is an EXPECT and a failed encode goes on.
  // The size test in the loop then keeps the revision from being written past the end of a short
  // vector.
  EXPECT_TRUE(encodeStructureRecord(bytes, workspace));
  for (int i = 0; i < 8 && bytes.size() >= 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<uint8_t>(revision >> (8 * i));
  return bytes;
}

TEST(PublishedStructureRecord, ReadsWholeRecordsTheDaemonWrites) {
  WorkspaceDescription two = workspaceOf(splitNode(0.5, {leafNode(), leafNode()}), {pane(1), pane(2)});
  two.windows[0].hasZoom = 1;
  two.windows[0].zoomPaneIndex = 1;
  WorkspaceDescription kept = two;
  kept.state = kDescribedKept;
  kept.windows[0].tabs[0].panes[0].metadata.title = "title";
  WorkspaceDescription empty;
  empty.workspaceID = 3;
  WorkspaceDescription sixtyFour = workspaceOf(leafNode(), {pane(1)});
  for (int i = 0; i < 15; ++i) sixtyFour.windows.push_back(sixtyFour.windows[0]);
  // 16 windows with 4 tabs of one pane each come to exactly 64 panes, the most a record may
  // declare.
  for (WindowDescription& window : sixtyFour.windows) {
    for (int i = 0; i < 3; ++i) window.tabs.push_back(window.tabs[0]);
  }
  for (const WorkspaceDescription* workspace : {&two, &kept, &empty, &sixtyFour}) {
    const std::vector<uint8_t> bytes = publishedCopy(*workspace, 9);
    EXPECT_TRUE(checkPublishedStructureRecord(bytes, 3, 9));
    EXPECT_FALSE(checkPublishedStructureRecord(bytes, 3, 8)) << "revision off by one";
    EXPECT_FALSE(checkPublishedStructureRecord(bytes, 3, 10)) << "revision off by one";
    EXPECT_FALSE(checkPublishedStructureRecord(bytes, 4, 9)) << "another workspace";
    std::vector<uint8_t> longer = bytes;
    longer.push_back(0);
    EXPECT_FALSE(checkPublishedStructureRecord(longer, 3, 9)) << "a trailing byte";
    // Stopping before the full size tries every proper prefix, from no bytes at all to one byte
    // short.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
      EXPECT_FALSE(checkPublishedStructureRecord(std::span(bytes).first(cut), 3, 9)) << cut;
    }
  }
}

TEST(PublishedStructureRecord, RefusesFieldsOutsideTheirRules) {
  // Record header: revision (8), state, flag, number (4), name, label, tag
  // count, window count, active window; all varints here are one byte.
  WorkspaceDescription bare;
  bare.workspaceID = 3;
  std::vector<uint8_t> none = publishedCopy(bare, 1);
  // With nothing in them, the last five fields take one zero byte each at offsets 14 to 18, which
  // gives 19 bytes and the offsets used in the cases below.
  ASSERT_EQ(none.size(), 8u + 2u + 4u + 5u);
  EXPECT_TRUE(checkPublishedStructureRecord(none, 3, 1));
  struct Case {
    const char* name;
    std::size_t at;
    uint8_t value;
  };
  const Case cases[] = {
      {"state 3", 8, 3}, {"flag 2", 9, 2}, {"zero windows, active 1", 18, 1}, {"17 windows", 17, 17},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> changed = none;
    changed[c.at] = c.value;
    EXPECT_FALSE(checkPublishedStructureRecord(changed, 3, 1)) << c.name;
  }

  // 65 panes over tabs of at most 64 each.
  WorkspaceDescription crowded = workspaceOf(leafNode(), {pane(1)});
  // 63 copies make 64 tabs, the resize keeps 32 of them, and the second window doubles that to 64
  // panes.
  for (int i = 0; i < 63; ++i) crowded.windows[0].tabs.push_back(crowded.windows[0].tabs[0]);
  crowded.windows[0].tabs.resize(32);
  WindowDescription second = crowded.windows[0];
  crowded.windows.push_back(second);
  std::vector<uint8_t> sixtyFour = publishedCopy(crowded, 1);
  EXPECT_TRUE(checkPublishedStructureRecord(sixtyFour, 3, 1));
  // A third window of one one-pane tab appended, with the window count
  // raised: the record then declares 65 panes.
  std::vector<uint8_t> forged = sixtyFour;
  std::vector<uint8_t> thirdBytes = publishedCopy(workspaceOf(leafNode(), {pane(1)}), 1);
  // Both records are named "w": the window count sits at byte 18 and the
  // first window starts at byte 20.
  ASSERT_EQ(forged[18], 2);
  // Windows come last in the record, so one can be added by appending its bytes from offset 20 on,
  // where the header ends.
  forged.insert(forged.end(), thirdBytes.begin() + 20, thirdBytes.end());
  forged[18] = 3;
  EXPECT_FALSE(checkPublishedStructureRecord(forged, 3, 1));
  forged[18] = 2;
  forged.resize(sixtyFour.size());
  EXPECT_TRUE(checkPublishedStructureRecord(forged, 3, 1));
  // With one window fewer in front, the same appended window is accepted.
  WorkspaceDescription fewer = crowded;
  // 32 + 31 + 1 is 64 panes, so the same appended bytes now pass: the refusal above was for the
  // total and not for their shape.
  fewer.windows[1].tabs.resize(31);
  std::vector<uint8_t> fits = publishedCopy(fewer, 1);
  fits.insert(fits.end(), thirdBytes.begin() + 20, thirdBytes.end());
  fits[18] = 3;
  EXPECT_TRUE(checkPublishedStructureRecord(fits, 3, 1));

  // Number 0 and revision 0 agree with the zero bytes, so a mismatch there is not the cause of the
  // refusal.
  std::vector<uint8_t> huge(kStructureRecordLimit + 1, 0);
  EXPECT_FALSE(checkPublishedStructureRecord(huge, 0, 0));
}

}  // namespace
}  // namespace talvenrik
