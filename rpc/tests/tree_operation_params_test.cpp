/*
 * Checks how tree operation calls are classified, how their revision and target object are read,
 * and whether the panes, tabs and splits they name still stand. Most tests are tables of JSON
 * params that request() parses into a call. The precondition tests share a fixture that builds one
 * small arrangement, and their tables rely on its exact window, tab and pane numbers. The last two
 * tests cover the path walk and the key check directly.
 */
#include "rpc/tree_operation_params.h"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>

#include "rpc/call_authorization.h"
#include "workspace/arrangement.h"

namespace talvenrik {
namespace {

// A text that does not parse is reported as a failure without ending the test, and the call then
// keeps its default params.
JsonRpcRequest request(std::string method, std::string_view params) {
  JsonRpcRequest call;
  call.method = std::move(method);
  std::optional<JsonValue> value = parseJsonText(params);
  EXPECT_TRUE(value.has_value()) << params;
  if (value) call.params = std::move(*value);
  return call;
}

TEST(TreeOperationNames, CompareWholeNamesByteForByte) {
  struct Case {
    std::string_view name;
    bool tree, structural, creates, ratio;
  };
  // The groups overlap without being nested: workspace.addWindow is both structural and creating,
  // while workspace.addTab and workspace.split create without being structural. A change of case
  // or a trailing space is enough to fall out of a group.
  const Case cases[] = {
      {"label.set", true, false, false, false},
      {"Label.set", false, false, false, false},
      {"label.set ", false, false, false, false},
      {"workspace.share", false, false, false, false},
      {"divider.setRatio", true, true, false, true},
      {"pane.adjustRatio", true, true, false, true},
      {"tab.balance", true, true, false, true},
      {"workspace.addWindow", true, true, true, false},
      {"workspace.addTab", true, false, true, false},
      {"workspace.split", true, false, true, false},
      {"pane.focus", true, false, false, false},
      {"pane.search", false, false, false, false},
      {"", false, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isTreeOperation(c.name), c.tree) << c.name;
    EXPECT_EQ(isStructuralTreeOperation(c.name), c.structural) << c.name;
    EXPECT_EQ(createsWorkspaceObject(c.name), c.creates) << c.name;
    EXPECT_EQ(isRatioOperation(c.name), c.ratio) << c.name;
  }
  // Every structural operation requires the revision in its schema.
  for (const Operation& row : operationCatalogue()) {
    if (row.hostMethod.empty()) continue;
    // This is a text search, not a parse: it finds the revision only when it is the last name in
    // its list. A schema that lists it earlier would count as not requiring it. The comparison
    // works both ways, so a schema that asks for the revision must also belong to a structural
    // operation.
    const bool requiresRevision = row.paramsSchema.find(R"("required":[)") != std::string_view::npos &&
                                  row.paramsSchema.find(R"("expectedRevision"])") != std::string_view::npos;
    EXPECT_EQ(isStructuralTreeOperation(row.hostMethod), requiresRevision) << row.hostMethod;
  }
}

TEST(ExpectedRevision, OnlyACanonicalDecimalU64Counts) {
  struct Case {
    std::string_view params;
    std::optional<uint64_t> revision;
  };
  // The second and third rows sit on either side of the u64 limit. Twenty nines have the same
  // number of digits as the limit, so only the overflow check can refuse them. The last two rows
  // show that the first duplicate decides, even when it is invalid and the second is not.
  const Case cases[] = {
      {R"({"expectedRevision":"7"})", 7},
      {R"({"expectedRevision":"18446744073709551615"})", UINT64_MAX},
      {R"({"expectedRevision":"18446744073709551616"})", std::nullopt},
      {R"({"expectedRevision":"99999999999999999999"})", std::nullopt},
      {R"({"expectedRevision":"0"})", std::nullopt},
      {R"({"expectedRevision":"01"})", std::nullopt},
      {R"({"expectedRevision":"-1"})", std::nullopt},
      {R"({"expectedRevision":" 7"})", std::nullopt},
      {R"({"expectedRevision":"7 "})", std::nullopt},
      {R"({"expectedRevision":""})", std::nullopt},
      {R"({"expectedRevision":7})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"expectedRevision":"x","expectedRevision":"5"})", std::nullopt},
      {R"({"expectedRevision":"5","expectedRevision":"x"})", 5},
  };
  for (const Case& c : cases) EXPECT_EQ(expectedRevision(request("pane.swap", c.params)), c.revision) << c.params;
}

TEST(CheckTreeOperationParams, NamesTheObjectTheCallIsAimedAt) {
  struct Case {
    std::string_view method;
    std::string_view params;
    std::optional<ObjectIdentity> target;
  };
  // Two kinds of failure are kept apart. An object text that is unusable, or a method with no
  // target, gives none, while a missing or non-numeric parameter still gives the kind with number
  // 0. Fractions are cut, so window 4.9 becomes 4, and of two "pane" members the first one, 6,
  // counts.
  const Case cases[] = {
      {"label.set", R"({"object":"tab:7","label":"x"})", ObjectIdentity{ObjectKind::Tab, 7}},
      {"tags.set", R"({"object":"session:2"})", ObjectIdentity{ObjectKind::Session, 2}},
      {"label.set", R"({"object":"client:3"})", std::nullopt},
      {"label.set", R"({"object":"tab:07"})", std::nullopt},
      {"label.set", R"({"object":7})", std::nullopt},
      {"tab.rename", R"({"name":"x"})", ObjectIdentity{ObjectKind::Tab, 0}},
      {"workspace.rename", R"({"workspace":3})", ObjectIdentity{ObjectKind::Workspace, 3}},
      {"window.close", R"({"window":4.9})", ObjectIdentity{ObjectKind::Window, 4}},
      {"tab.moveToPane", R"({"tab":5,"pane":6})", ObjectIdentity{ObjectKind::Tab, 5}},
      {"pane.moveToNewTab", R"({"pane":6,"pane":8})", ObjectIdentity{ObjectKind::Pane, 6}},
      {"workspace.closePane", R"({"pane":"6"})", ObjectIdentity{ObjectKind::Pane, 0}},
      {"workspace.share", R"({"workspace":1})", std::nullopt},
      {"pane.search", R"({"pane":1})", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checkTreeOperationParams(request(std::string(c.method), c.params)), c.target) << c.params;
  }
}

// Window 1: tab 1 (shown) split into panes 1 and 10; tab 2 split into panes
// 2 and 11. Window 2: tab 3 holding pane 3.
class TreePreconditions : public ::testing::Test {
 protected:
  // The tables below refer to these numbers, so the assertions stop a test before its body runs if
  // the arrangement numbers things differently.
  void SetUp() override {
    arrangement.construct(nullptr, 1, 1, 1);
    ASSERT_EQ(arrangement.addTab(1), 2U);
    ASSERT_EQ(arrangement.addWindow(), 2U);
    ASSERT_EQ(arrangement.windowOfPane(3), 2U);
    ASSERT_GE(arrangement.findTabLayout(1, 1)->splitLeaf(10, 1, kAxisSideBySide, true, false, 0.5f), 0);
    ASSERT_GE(arrangement.findTabLayout(1, 2)->splitLeaf(11, 2, kAxisSideBySide, true, false, 0.5f), 0);
    // The shown tab is set last and explicitly, because windowParam accepts only panes in that
    // tab.
    ASSERT_TRUE(arrangement.activateTab(1, 1));
  }

  struct Case {
    std::string_view method;
    std::string_view params;
    bool stands;
  };
  using Check = bool (*)(const JsonRpcRequest&, const Arrangement&);

  // Runs one check over a table; the printed method and params identify the row that failed.
  void expectStands(Check check, std::span<const Case> cases) {
    for (const Case& c : cases) {
      EXPECT_EQ(check(request(std::string(c.method), c.params), arrangement), c.stands) << c.method << c.params;
    }
  }

  Arrangement arrangement;
};

TEST_F(TreePreconditions, RatioTargetsMustStillStand) {
  // Tab 3 holds a single pane, so its root is a leaf and even the empty path names no split. In
  // tab 1 the root is the only split, so [0] ends on a leaf. Pane 2 exists but lies in tab 2,
  // which makes it no target for a step in tab 1.
  const Case cases[] = {
      {"divider.setRatio", R"({"window":1,"tab":1,"path":[]})", true},
      {"divider.setRatio", R"({"window":1,"tab":2,"path":[]})", true},
      {"divider.setRatio", R"({"window":2,"tab":3,"path":[]})", false},
      {"divider.setRatio", R"({"window":1,"tab":1,"path":[0]})", false},
      {"divider.setRatio", R"({"window":1,"tab":1,"path":[2]})", false},
      {"divider.setRatio", R"({"window":1,"tab":1,"path":[0.5]})", false},
      {"divider.setRatio", R"({"window":1,"tab":1})", false},
      {"divider.setRatio", R"({"window":2,"tab":1,"path":[]})", false},
      {"tab.balance", R"({"window":1,"tab":2})", true},
      {"tab.balance", R"({"window":1,"tab":3})", false},
      {"pane.adjustRatio", R"({"window":1,"tab":1,"pane":10,"step":0.1})", true},
      {"pane.adjustRatio", R"({"window":1,"tab":1,"pane":10,"step":0})", false},
      {"pane.adjustRatio", R"({"window":1,"tab":1,"pane":10})", false},
      {"pane.adjustRatio", R"({"window":1,"tab":1,"pane":2,"step":0.1})", false},
      {"pane.adjustRatio", R"({"window":1,"tab":1,"pane":4294967295,"step":0.1})", false},
  };
  expectStands(paneStepPath, cases);
}

TEST_F(TreePreconditions, PanesAndTabsMustStandWhereTheCallSays) {
  // The order of source and target does not matter, but both must be in tab 1. Panes 2 and 11
  // share a tab that is not shown, pane 3 lies in another window, and the last row names no window
  // at all.
  const Case cases[] = {
      {"pane.swap", R"({"window":1,"pane":1,"target":10})", true},
      {"pane.move", R"({"window":1,"pane":10,"target":1})", true},
      {"pane.swap", R"({"window":1,"pane":1,"target":1})", false},
      {"pane.swap", R"({"window":1,"pane":2,"target":11})", false},  // not the shown tab
      {"pane.swap", R"({"window":1,"pane":1,"target":3})", false},
      {"pane.swap", R"({"window":2,"pane":1,"target":10})", false},
      {"pane.swap", R"({"pane":77,"target":78})", false},
  };
  expectStands(windowParam, cases);

  // "tab" is the destination for pane.moveToTab but the source for tab.moveToPane. Tab 1 may
  // therefore go to pane 11 in tab 2 or to pane 3 in the other window, but not to pane 10, which
  // it already holds.
  const Case moves[] = {
      {"pane.moveToTab", R"({"window":1,"pane":2,"tab":1,"target":1})", true},
      {"pane.moveToTab", R"({"window":1,"pane":2,"tab":1,"target":11})", false},
      {"pane.moveToTab", R"({"window":1,"pane":1,"tab":1,"target":1})", false},
      {"pane.moveToTab", R"({"window":2,"pane":2,"tab":1,"target":1})", false},
      {"pane.moveToTab", R"({"window":1,"pane":2,"tab":1,"target":99})", false},
      {"tab.moveToPane", R"({"window":1,"tab":1,"target":10})", false},
      {"tab.moveToPane", R"({"window":1,"tab":1,"target":11})", true},
      {"tab.moveToPane", R"({"window":1,"tab":1,"target":3})", true},
      {"tab.moveToPane", R"({"window":1,"tab":3,"target":2})", false},
      {"pane.moveToNewTab", R"({"window":1,"pane":1,"targetWindow":2})", true},
      {"pane.moveToNewTab", R"({"window":1,"pane":1,"targetWindow":0})", false},
      {"pane.moveToNewTab", R"({"window":1,"pane":1,"targetWindow":9})", false},
      {"pane.moveToNewTab", R"({"window":2,"pane":1,"targetWindow":2})", false},
      {"pane.moveToNewTab", R"({"pane":99,"targetWindow":2})", false},
  };
  expectStands(targetParams, moves);
}

TEST(SplitAtPath, WalksSplitsFromTheRoot) {
  LayoutTree single;
  single.reset(1);
  const JsonValue empty{.kind = JsonKind::Array};
  EXPECT_FALSE(splitAtPath(single, empty).isSplit);

  LayoutTree tree;
  tree.reset(1);
  // The result is a root split with pane 1 first and, second, a split of panes 2 and 3. So [] and
  // [1] name splits, [0] and [1,1] end on leaves, and [1,1,0] tries to step below a leaf.
  ASSERT_GE(tree.splitLeaf(2, 1, kAxisSideBySide, true, false, 0.5f), 0);
  ASSERT_GE(tree.splitLeaf(3, 2, kAxisStacked, true, false, 0.5f), 0);
  const auto path = [](std::string_view text) { return *parseJsonText(text); };
  EXPECT_EQ(splitAtPath(tree, path("[]")).node, tree.root);
  EXPECT_TRUE(splitAtPath(tree, path("[]")).isSplit);
  EXPECT_TRUE(splitAtPath(tree, path("[1]")).isSplit);
  EXPECT_FALSE(splitAtPath(tree, path("[0]")).isSplit);
  EXPECT_FALSE(splitAtPath(tree, path("[1,1]")).isSplit);
  EXPECT_FALSE(splitAtPath(tree, path("[1,1,0]")).isSplit);
  EXPECT_FALSE(splitAtPath(tree, path("{}")).isSplit);
  // One leading step and 63 more make 64, one over the longest path allowed.
  std::string long64 = "[1";
  for (int i = 1; i < 64; ++i) long64 += ",0";
  EXPECT_FALSE(splitAtPath(tree, path(long64 + "]")).isSplit);
}

TEST(HasExactKeys, EachKeyExactlyOnce) {
  struct Case {
    std::string_view value;
    bool exact;
  };
  // The third row has the right number of members, so only counting each key reveals that "action"
  // is repeated and "session" is missing.
  const Case cases[] = {
      {R"({"action":"a","session":"s"})", true},
      {R"({"session":"s","action":"a"})", true},
      {R"({"action":"a","action":"b"})", false},
      {R"({"action":"a"})", false},
      {R"({"action":"a","session":"s","x":1})", false},
      {R"(["action","session"])", false},
  };
  for (const Case& c : cases) EXPECT_EQ(hasExactKeys(*parseJsonText(c.value), {"action", "session"}), c.exact);
  EXPECT_TRUE(hasExactKeys(*parseJsonText("{}"), {}));
}

}  // namespace
}  // namespace talvenrik
