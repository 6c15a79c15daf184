/*
 * Builds arrangement records byte by byte, wraps them in base64 inside a params object and checks
 * which ones parse into a valid plan. A record is a head, then its windows and their tabs, each
 * tab followed by its layout tree with a split written before its two children. The writer does no
 * checking, so tests can produce records that contradict themselves. The session list travels
 * beside the record and has to agree with the number of leaves in it.
 */
#include "rpc/share_plan.h"

#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "core/base64.h"

namespace talvenrik {
namespace {

// Writes arrangement records the way the person's app does.
struct RecordWriter {
  std::vector<uint8_t> bytes;

  RecordWriter& u8(uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  // The lowest byte goes first: 1000 is written as E8 03 00 00.
  RecordWriter& u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  // A text is its byte length in four bytes and then the bytes, with no terminator, so an empty
  // text still takes four bytes.
  RecordWriter& text(std::string_view t) {
    u32(static_cast<uint32_t>(t.size()));
    bytes.insert(bytes.end(), t.begin(), t.end());
    return *this;
  }
  RecordWriter& leaf() { return u8(1).u8(0).text("").text("").text(""); }
  // Writes only the split's own ten bytes: two zero bytes and the ratio as a double, lowest byte
  // first. The caller must append two children after it, or the record ends early.
  RecordWriter& split() {
    u8(0).u8(0);
    const uint64_t ratio = std::bit_cast<uint64_t>(0.5);
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(ratio >> (8 * i)));
    return *this;
  }
  // A left-leaning chain: `depth` splits, each with a leaf as second child.
  RecordWriter& chain(int depth) {
    // chain(2) gives split, split, leaf, leaf, leaf. The first leaf is the deepest, and the others
    // close the splits from the innermost outwards. A chain of n splits thus has n + 1 leaves.
    for (int i = 0; i < depth; ++i) split();
    leaf();
    for (int i = 0; i < depth; ++i) leaf();
    return *this;
  }
  // The record head and one window of one tab whose layout follows.
  static RecordWriter oneTab(uint8_t version = 3, uint32_t windows = 1) {
    // `windows` only sets the count in the head. A caller that passes 2 has to append the second
    // window's fields and layout itself.
    RecordWriter w;
    w.u8(version).text("shared").u32(0).u32(windows);
    w.u32(0).u32(0).u32(1);  // activeTab, zoomedPane, tabCount
    w.text("tab").u32(0);    // name, focusedPane
    return w;
  }
  [[nodiscard]] std::string base64() const { return *base64Text(bytes); }
};

JsonValue number(double n) { return JsonValue{.kind = JsonKind::Number, .number = n}; }

JsonValue paramsOf(const std::string& arrangement, std::vector<double> sessions, JsonValue workspace = number(0)) {
  JsonValue params{.kind = JsonKind::Object};
  params.addString("daemonInstanceID", "7");
  // Added as a ready value instead of through a typed helper, so that a test can pass a workspace
  // of the wrong kind.
  params.members.push_back({"workspace", workspace});
  params.addString("arrangement", arrangement);
  JsonValue list{.kind = JsonKind::Array};
  for (const double s : sessions) list.elements.push_back(number(s));
  params.members.push_back({"sessions", list});
  return params;
}

std::string twoLeaves() { return RecordWriter::oneTab().split().leaf().leaf().base64(); }

TEST(SharePlan, ReadsAWindowOfTwoPanes) {
  const SharePlan plan = parseSharePlan(paramsOf(twoLeaves(), {4, 9}, number(12)));
  ASSERT_TRUE(plan.valid);
  EXPECT_EQ(plan.name, "shared");
  EXPECT_EQ(plan.sessions, (std::vector<uint32_t>{4, 9}));
  EXPECT_EQ(plan.workspace, 12u);
  ASSERT_EQ(plan.windows.size(), 1u);
  ASSERT_EQ(plan.windows[0].tabs.size(), 1u);
  EXPECT_EQ(plan.windows[0].tabs[0].name, "tab");
  EXPECT_EQ(plan.windows[0].zoomedLeaf, -1);
  EXPECT_EQ(plan.windows[0].tabs[0].layout.countLeaves(0), 2);
}

TEST(SharePlan, ZoomedPaneCountsFromOne) {
  RecordWriter w;
  // After the name and the window count of 1 come active tab 0, zoomed pane 1 and tab count 1. The
  // plan counts leaves from 0, so pane 1 becomes leaf 0, and a stored 0 means no zoom, read as -1.
  w.u8(3).text("z").u32(0).u32(1).u32(0).u32(1).u32(1).text("").u32(0).split().leaf().leaf();
  const SharePlan plan = parseSharePlan(paramsOf(w.base64(), {1, 2}));
  ASSERT_TRUE(plan.valid);
  EXPECT_EQ(plan.windows[0].zoomedLeaf, 0);
}

// Sessions must be present, nonzero and distinct, with one for each leaf. A fractional workspace
// is refused, whereas one sent as text is taken as 0.
TEST(SharePlan, RefusesWhatCannotBeBuiltAsGiven) {
  struct Case {
    const char* name;
    JsonValue params;
    bool valid;
  };
  RecordWriter leftover = RecordWriter::oneTab().split().leaf().leaf();
  leftover.u8(0);
  // The second window is really written out, so this record is refused for having two windows and
  // not for ending early.
  RecordWriter twoWindows = RecordWriter::oneTab(3, 2).leaf();
  twoWindows.u32(0).u32(0).u32(1).text("").u32(0).leaf();
  // The head promises 1000 windows and nothing follows, so the count cannot be believed before the
  // bytes are there.
  RecordWriter countBeyond;
  countBeyond.u8(3).text("").u32(0).u32(1000);
  JsonValue workspaceText{.kind = JsonKind::String, .string = "7"};
  const Case cases[] = {
      {"version 2", paramsOf(RecordWriter::oneTab(2).split().leaf().leaf().base64(), {1, 2}), false},
      {"a byte left over", paramsOf(leftover.base64(), {1, 2}), false},
      {"two windows", paramsOf(twoWindows.base64(), {1, 2}), false},
      {"windowCount beyond the bytes", paramsOf(countBeyond.base64(), {1}), false},
      {"a node at level 65", paramsOf(RecordWriter::oneTab().chain(65).base64(), {1}), false},
      // Read, but 65 leaves are more than a tab holds.
      {"the deepest node at level 64", paramsOf(RecordWriter::oneTab().chain(64).base64(), {1}), false},
      {"sessions [1, 1]", paramsOf(twoLeaves(), {1, 1}), false},
      {"sessions [1, 2, 3] for two leaves", paramsOf(twoLeaves(), {1, 2, 3}), false},
      {"session 0", paramsOf(twoLeaves(), {0, 2}), false},
      {"no sessions", paramsOf(RecordWriter::oneTab().leaf().base64(), {}), false},
      {"workspace 1.5", paramsOf(twoLeaves(), {1, 2}, number(1.5)), false},
      {"workspace \"7\" reads as a new workspace", paramsOf(twoLeaves(), {1, 2}, workspaceText), true},
      {"bad base64", paramsOf("A===", {1}), false},
      {"empty arrangement", paramsOf("", {1}), false},
  };
  for (const Case& c : cases) {
    const SharePlan plan = parseSharePlan(c.params);
    EXPECT_EQ(plan.valid, c.valid) << c.name;
    if (plan.valid) {
      EXPECT_EQ(plan.workspace, 0u) << c.name;
    }
  }
}

// The level rule alone: 64 splits deep is read, 65 is refused, whatever the
// build later says of the tree.
TEST(SharePlan, LayoutDepthIsReadToLevel64) {
  // A chain of 63 splits has 64 leaves: a tab can hold them all.
  const SharePlan deep = parseSharePlan(paramsOf(RecordWriter::oneTab().chain(63).base64(), [] {
    std::vector<double> s;
    // The ids run from 1 to 64 because the plan wants one distinct, nonzero session for each of
    // the 64 leaves. With fewer, the tree would be refused for its sessions and the test would say
    // nothing about depth.
    for (int i = 1; i <= 64; ++i) s.push_back(i);
    return s;
  }()));
  EXPECT_TRUE(deep.valid);
}

}  // namespace
}  // namespace talvenrik
