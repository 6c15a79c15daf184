// Random edits on an arrangement, checking every invariant after each one.
// A failure prints its seed and the operations that led to it.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "workspace/arrangement.h"

namespace talvenrik {
namespace {

// Snapshot of the numbers in use at one moment. As sets fold duplicates, check() can compare their
// sizes with plain counts to find a number held twice.
struct Numbers {
  std::set<uint32_t> windows;
  std::set<uint32_t> tabs;
  std::set<uint32_t> panes;
};

// Must match the case labels in step(), 0 to 27. A kind without a case would do nothing, be logged
// as refused and fail the closing count.
constexpr uint32_t kKinds = 28;

class RandomEdits {
 public:
  // How often each kind of edit went through, so that a run that only
  // meets refusals is noticed.
  std::array<int, kKinds> succeeded{};

  // The members below are set up before this body runs, so `a` already refers to the arrangement
  // in holder_ when construct() is called.
  explicit RandomEdits(uint32_t seed) : seed_(seed), random_(seed) { a.construct(numbers, 1, 1, 1); }

  // Runs `count` random edits; false after the first broken invariant.
  bool run(int count) {
    // The starting numbers count as seen, so number 1 cannot come back as a new window, tab or
    // pane once it has gone.
    ever_ = present();
    for (int i = 0; i < count; ++i) {
      // Taken before the edit, because check() must tell a number that stayed from one that has
      // just appeared.
      const Numbers before = present();
      step();
      // Stop at the first broken rule: later edits would run on a damaged arrangement, and
      // present() may not even end on a malformed tree.
      if (!check(before)) return false;
    }
    return true;
  }

 private:
  // The distribution includes both ends, so pick(4) gives 0 to 3. The bound must be at least 1, as
  // 0 - 1 would wrap to the largest uint32_t.
  uint32_t pick(uint32_t bound) { return std::uniform_int_distribution<uint32_t>(0, bound - 1)(random_); }
  bool coin() { return pick(2) == 1; }

  // A window of the arrangement, now and then one that is not there.
  uint32_t anyWindow() {
    // One call in 20 gives a bad number: 0 in a third of those, 9999 in the rest.
    if (pick(20) == 0) return pick(3) == 0 ? 0 : 9999;
    return a.windows[pick(static_cast<uint32_t>(a.windowCount()))].windowID;
  }
  uint32_t anyPane() {
    // Chosen from all windows, whatever window the caller has drawn, so many pairs of window and
    // pane do not belong together and test the refusals. The set yields panes in ascending order,
    // which keeps the choice repeatable.
    const Numbers now = present();
    const std::vector<uint32_t> panes(now.panes.begin(), now.panes.end());
    // The empty test comes first, as pick(0) is not allowed. Otherwise one call in 20 gives 0 or
    // 99999.
    if (panes.empty() || pick(20) == 0) return pick(2) == 0 ? 0 : 99999;
    return panes[pick(static_cast<uint32_t>(panes.size()))];
  }
  uint32_t anyTab() {
    const Numbers now = present();
    const std::vector<uint32_t> tabs(now.tabs.begin(), now.tabs.end());
    if (pick(20) == 0) return 77777;
    // Needs at least one tab. check() guarantees that between edits, since it demands a window and
    // a tab in each window.
    return tabs[pick(static_cast<uint32_t>(tabs.size()))];
  }
  // The cast relies on the four directions having the values 0 to 3.
  LayoutDirection anyDirection() { return static_cast<LayoutDirection>(pick(4)); }
  uint8_t anyAxis() { return static_cast<uint8_t>(pick(2)); }

  // Builds a random binary tree with exactly `leaves` leaves. The default spec serves as a leaf
  // and ends the recursion.
  LayoutSpec anyLayout(int leaves) {
    LayoutSpec spec;
    if (leaves <= 1) return spec;
    // Between 1 and leaves - 1, so neither side is empty and both are smaller than the whole. With
    // 4 leaves, first is 1, 2 or 3, leaving 3, 2 or 1 for the other side.
    const int first = 1 + static_cast<int>(pick(static_cast<uint32_t>(leaves - 1)));
    spec.isLeaf = 0;
    spec.axis = anyAxis();
    // Covers the whole range from 0 to 1, including ratios nearer the ends than a stored split may
    // have. check() tests that what is stored lies within the bounds.
    spec.ratio = std::uniform_real_distribution<double>(0.0, 1.0)(random_);
    spec.children.push_back(anyLayout(first));
    spec.children.push_back(anyLayout(leaves - first));
    return spec;
  }

  // Callback for build(). The cast is unchecked, so the context passed along with it must be a
  // vector of uint32_t, as `made` is in case 26.
  static void created(void* context, uint32_t pane, const PaneLeafData&) {
    static_cast<std::vector<uint32_t>*>(context)->push_back(pane);
  }

  // Refused edits are logged as well, because check() runs after them too and a refusal that
  // changed something can be the cause of a failure.
  void note(const std::string& text, bool result) { log_.push_back(text + (result ? " -> ok" : " -> refused")); }

  // Draws one kind of edit with its arguments, applies it and logs the outcome. A refusal is a
  // legal result and no failure here; whether the arrangement is still sound is left to check().
  void step() {
    std::ostringstream op;
    bool done = false;
    const uint32_t kind = pick(kKinds);
    switch (kind) {
      case 0:
      case 1:
      case 2: {  // a split of a pane anywhere, as the daemon makes one
        const uint32_t window = anyWindow();
        const uint32_t target = anyPane();
        // Window and target are drawn apart, so the lookup may find no tree. That counts as a
        // refusal, like a negative result from splitLeaf().
        LayoutTree* tree = a.findTabLayout(window, a.tabOfPane(window, target));
        // Taken before it is known whether the split works, so a refused split spends the number.
        // Gaps are fine: checkFresh() only objects to a number that comes back.
        const auto pane = static_cast<uint32_t>(numbers->take(ObjectKind::Pane));
        const bool after = coin();
        const bool whole = pick(4) == 0;
        // Deliberately reaches outside 0 to 1, to see that the stored ratio still ends up within
        // the bounds check() tests.
        const float ratio = std::uniform_real_distribution<float>(-0.5f, 1.5f)(random_);
        done = tree != nullptr &&
               tree->splitLeaf(static_cast<int32_t>(pane), static_cast<int32_t>(target), anyAxis(), after, whole,
                               ratio) >= 0;
        op << "split " << window << " pane " << target << " for " << pane << " ratio " << ratio;
        break;
      }
      case 3: {
        const uint32_t pane = anyPane();
        done = a.removePane(pane);
        op << "removePane " << pane;
        break;
      }
      case 4: {
        const uint32_t window = anyWindow();
        const uint32_t pane = anyPane();
        const uint32_t target = anyPane();
        done = a.movePane(window, pane, target, anyAxis(), coin());
        op << "movePane " << window << " " << pane << " to " << target;
        break;
      }
      case 5: {
        const uint32_t window = anyWindow();
        const uint32_t pane = anyPane();
        const uint32_t other = anyPane();
        done = a.swapPanes(window, pane, other);
        op << "swapPanes " << window << " " << pane << " " << other;
        break;
      }
      case 6: {
        const uint32_t window = anyWindow();
        const uint32_t pane = anyPane();
        const uint32_t target = anyPane();
        // Half the time the tab is the one that really holds the target. Two independent draws
        // would seldom agree once there are many tabs.
        const uint32_t tab = coin() ? a.tabOfPane(a.windowOfPane(target), target) : anyTab();
        done = a.movePaneToTab(window, pane, tab, target, anyAxis(), coin(), coin());
        op << "movePaneToTab " << window << " " << pane << " tab " << tab << " at " << target;
        break;
      }
      case 7: {
        const uint32_t window = anyWindow();
        const uint32_t tab = anyTab();
        const uint32_t target = anyPane();
        done = a.mergeTabIntoPane(window, tab, target, anyAxis(), coin(), coin());
        op << "mergeTabIntoPane " << window << " tab " << tab << " at " << target;
        break;
      }
      case 8: {
        const uint32_t window = anyWindow();
        const uint32_t pane = anyPane();
        const uint32_t destination = anyWindow();
        done = a.movePaneToNewTab(window, pane, destination);
        op << "movePaneToNewTab " << window << " " << pane << " to " << destination;
        break;
      }
      case 9: {
        const uint32_t window = anyWindow();
        const uint32_t pane = anyPane();
        // The extract calls return the number of the new tab or window, and 0 when they refuse.
        done = a.extractPaneToTab(window, pane) != 0;
        op << "extractPaneToTab " << window << " " << pane;
        break;
      }
      case 10: {
        const uint32_t window = anyWindow();
        const uint32_t pane = anyPane();
        done = a.extractPaneToWindow(window, pane) != 0;
        op << "extractPaneToWindow " << window << " " << pane;
        break;
      }
      case 11: {
        const uint32_t window = anyWindow();
        const uint32_t tab = anyTab();
        done = a.extractTabToWindow(window, tab) != 0;
        op << "extractTabToWindow " << window << " " << tab;
        break;
      }
      case 12: {
        const uint32_t window = anyWindow();
        // The focused pane belongs to the shown tab, the only one whose panes can be zoomed, so
        // half the draws have a fair chance of going through.
        const uint32_t pane = coin() ? a.focusedPane(window) : anyPane();
        done = a.toggleZoom(window, pane);
        op << "toggleZoom " << window << " " << pane;
        break;
      }
      case 13:
      case 14: {
        const uint32_t window = anyWindow();
        const LayoutDirection direction = anyDirection();
        done = a.moveFocus(window, direction);
        op << "moveFocus " << window << " " << static_cast<int>(direction);
        break;
      }
      case 15: {
        const uint32_t window = anyWindow();
        const uint32_t pane = anyPane();
        done = a.focusPane(window, pane);
        op << "focusPane " << window << " " << pane;
        break;
      }
      case 16: {
        const uint32_t window = anyWindow();
        const uint32_t tab = anyTab();
        LayoutTree* tree = a.findTabLayout(window, tab);
        // balance() gives no result to test, so finding the tab is what counts as success.
        if (tree != nullptr) tree->balance(tree->root);
        done = tree != nullptr;
        op << "balance " << window << " " << tab;
        break;
      }
      case 17: {
        const uint32_t window = anyWindow();
        const uint32_t pane = anyPane();
        // Covers negative and large steps. Within this case the name hides the method step().
        const float step = std::uniform_real_distribution<float>(-0.2f, 0.6f)(random_);
        LayoutTree* tree = a.findTabLayout(window, a.tabOfPane(window, pane));
        done = tree != nullptr && tree->adjustRatio(static_cast<int32_t>(pane), anyDirection(), step);
        op << "adjustRatio " << window << " " << pane << " by " << step;
        break;
      }
      case 18: {
        const uint32_t window = anyWindow();
        const uint32_t tab = a.activeTabID(window);
        const LayoutTree* tree = a.findTabLayout(window, tab);
        // The root is a split as soon as the tab has two panes, so this half can succeed. Numbers
        // from 0 to 129 may also name a leaf or an unused slot.
        const auto node = tree != nullptr && coin() ? tree->root : static_cast<int32_t>(pick(130));
        const float ratio = std::uniform_real_distribution<float>(-1.0f, 2.0f)(random_);
        done = a.setDividerRatio(window, tab, node, ratio);
        op << "setDividerRatio " << window << " " << tab << " node " << node << " " << ratio;
        break;
      }
      case 19: {
        done = a.addWindow() != 0;
        op << "addWindow";
        break;
      }
      case 20: {
        const uint32_t window = anyWindow();
        done = a.removeWindow(window);
        op << "removeWindow " << window;
        break;
      }
      case 21: {
        const uint32_t window = anyWindow();
        // Both halves count under one kind, so a success of either satisfies the closing count.
        done = coin() ? a.addTab(window) != 0 : a.activateWindow(window);
        op << "addTab or activateWindow " << window;
        break;
      }
      case 22: {
        const uint32_t window = anyWindow();
        const uint32_t tab = anyTab();
        done = coin() ? a.removeTab(window, tab) : a.activateTab(window, tab);
        op << "removeTab or activateTab " << window << " " << tab;
        break;
      }
      case 23: {
        const uint32_t tab = anyTab();
        const uint32_t window = anyWindow();
        // Gives -1 to 32, so positions before the front and past the end are tried along with real
        // ones.
        const auto index = static_cast<int32_t>(pick(34)) - 1;
        done = a.moveTab(tab, window, index);
        op << "moveTab " << tab << " to " << window << " at " << index;
        break;
      }
      case 24: {
        const uint32_t source = anyWindow();
        const uint32_t tab = anyTab();
        const uint32_t destination = anyWindow();
        done = a.moveTabToWindow(source, tab, destination);
        op << "moveTabToWindow " << source << " " << tab << " to " << destination;
        break;
      }
      case 25: {
        const uint32_t window = anyWindow();
        const uint32_t tab = anyTab();
        // The name mixes a tab, a control byte and 0xff, which is never valid UTF-8. The other
        // choice is an empty name.
        done = a.renameTab(window, tab, coin() ? "\tname\x01\xff" : "");
        op << "renameTab " << window << " " << tab;
        break;
      }
      case 26: {
        ArrangementPlan plan;
        plan.windows.resize(1 + pick(2));
        for (PlanWindow& window : plan.windows) {
          window.tabs.resize(1 + pick(3));
          for (PlanTab& tab : window.tabs) {
            tab.layout = anyLayout(1 + static_cast<int>(pick(4)));
            // Runs from -1 to 4 while a tab has one to four leaves, so some plans point before the
            // first leaf or past the last. activeTab and zoomedLeaf below overshoot in the same
            // way.
            tab.focusedLeaf = static_cast<int32_t>(pick(6)) - 1;
          }
          window.activeTab = static_cast<int32_t>(pick(4));
          window.zoomedLeaf = static_cast<int32_t>(pick(5)) - 1;
        }
        std::vector<uint32_t> made;
        done = a.build(plan, created, &made, kBuildAppend);
        op << "build " << plan.windows.size() << " windows";
        break;
      }
      case 27: {
        // Adopt the arrangement's own windows back in another order (as a
        // handover does), sometimes with a tree that is broken.
        std::vector<LayoutTree> trees;
        std::vector<WindowTable> tables;
        for (const ArrangementWindow& window : a.windows) {
          for (const ArrangementTab& tab : window.tabs) trees.push_back(tab.tree);
        }
        // Flips the in-use flag of one slot in a copy, so a live node looks free or a free one
        // looks live. The arrangement itself is not touched, and its invariants must hold whatever
        // the outcome.
        if (pick(4) == 0) trees[pick(static_cast<uint32_t>(trees.size()))].used[pick(kLayoutSlots)] ^= 1;
        std::size_t next = 0;
        for (const ArrangementWindow& window : a.windows) {
          WindowTable table{window.windowID, window.shownTab().tabID, window.zoomedPane, {}};
          // `next` pairs tabs with trees by position, so this loop must visit them in the same
          // order as the one that filled `trees`. That vector must not grow from here on: the
          // tables hold pointers into it.
          for (const ArrangementTab& tab : window.tabs) table.tabs.push_back(TabTable{tab.tabID, &trees[next++], tab.name});
          tables.push_back(std::move(table));
        }
        std::shuffle(tables.begin(), tables.end(), random_);
        const uint32_t active = tables[pick(static_cast<uint32_t>(tables.size()))].windowID;
        done = a.applyLayoutRecord(tables, active);
        op << "applyLayoutRecord " << tables.size() << " active " << active;
        break;
      }
    }
    note(op.str(), done);
    if (done) ++succeeded[kind];
  }

  // Reads the numbers from the arrangement itself by walking each tree from its root. The trees
  // must be well formed, or the walk may not end.
  Numbers present() const {
    Numbers now;
    for (const ArrangementWindow& window : a.windows) {
      now.windows.insert(window.windowID);
      for (const ArrangementTab& tab : window.tabs) {
        now.tabs.insert(tab.tabID);
        std::vector<uint32_t> panes;
        tab.tree.collectPanes(tab.tree.root, panes);
        now.panes.insert(panes.begin(), panes.end());
      }
    }
    return now;
  }

  // Returns false so that a check can report and leave in one statement. ADD_FAILURE does not end
  // the test, which is why false is passed up through run().
  bool fail(const std::string& what) {
    std::ostringstream trail;
    trail << "seed " << seed_ << ": " << what << " after:\n";
    for (const std::string& line : log_) trail << "  " << line << "\n";
    ADD_FAILURE() << trail.str();
    return false;
  }

  // A number that appears must never have been seen before, unless it was
  // there just before the edit.
  bool checkFresh(const std::set<uint32_t>& now, const std::set<uint32_t>& before, std::set<uint32_t>& ever,
                  const char* kind) {
    for (uint32_t number : now) {
      // insert() reports false for a number already in `ever`. If pane 7 is removed by one edit
      // and turns up after a later one, it is missing from `before` but known to `ever`, and
      // fails. Numbers that are new are recorded by the same call.
      if (before.count(number) == 0 && !ever.insert(number).second) {
        return fail(std::string(kind) + " number " + std::to_string(number) + " handed out twice");
      }
    }
    return true;
  }

  // Goes from the outside in, as later tests lean on earlier ones: shownTab() needs a valid active
  // tab, and present() at the end walks only trees that validate() has accepted.
  bool check(const Numbers& before) {
    if (a.windowCount() < 1 || a.windowCount() > kMaxWindows) return fail("window count");
    if (a.findWindow(a.activeWindow) == nullptr) return fail("active window");
    std::size_t windows = 0;
    std::size_t tabs = 0;
    std::size_t leaves = 0;
    for (const ArrangementWindow& window : a.windows) {
      ++windows;
      if (window.tabCount() < 1 || window.tabCount() > kMaxTabsPerWindow) return fail("tab count");
      if (window.activeTab < 0 || window.activeTab >= window.tabCount()) return fail("active tab");
      for (const ArrangementTab& tab : window.tabs) {
        ++tabs;
        const LayoutTree& tree = tab.tree;
        LayoutTree scratch;
        if (!scratch.validate(tree)) return fail("tree " + std::to_string(tab.tabID) + " invalid");
        // In a binary tree each split has two children, so n leaves need n - 1 splits: 3 leaves
        // make 5 nodes.
        if (tree.nodeCount != 2 * tree.leafCount - 1 || tree.leafCount > kMaxLayoutLeaves) return fail("counts");
        // Goes over the slots instead of the links. Unused slots and leaves are passed over, as
        // only a split has a ratio to keep in bounds.
        for (int32_t i = 0; i < kLayoutSlots; ++i) {
          if (tree.used[i] != 0 && !tree.isLeaf(i) &&
              (tree.nodes[i].ratio < kMinSplitRatio || tree.nodes[i].ratio > kMaxSplitRatio)) {
            return fail("ratio out of bounds");
          }
        }
        if (!tree.isLeaf(tree.focus)) return fail("focus on a split");
        leaves += static_cast<std::size_t>(tree.leafCount);
        if (tab.name.size() > kTabNameLimit) return fail("tab name");
      }
      // 0 means no zoom. Otherwise the pane must be in the shown tab, next to at least one other
      // pane.
      if (window.zoomedPane != 0) {
        const LayoutTree& shown = window.shownTab().tree;
        if (shown.leafCount < 2 || !shown.containsPane(shown.root, static_cast<int32_t>(window.zoomedPane))) {
          return fail("zoom rule");
        }
      }
    }
    const Numbers now = present();
    // A duplicate makes the set smaller than the count: 5 leaves with pane 7 in two of them give
    // only 4 numbers.
    if (now.windows.size() != windows) return fail("a window number twice");
    if (now.tabs.size() != tabs) return fail("a tab number twice");
    if (now.panes.size() != leaves) return fail("a pane in two leaves");
    return checkFresh(now.windows, before.windows, ever_.windows, "window") &&
           checkFresh(now.tabs, before.tabs, ever_.tabs, "tab") &&
           checkFresh(now.panes, before.panes, ever_.panes, "pane");
  }

  // Printed on failure to repeat the run. The standard does not fix what the distributions return,
  // so another standard library may draw different edits from the same seed.
  uint32_t seed_;
  std::mt19937 random_;
  std::shared_ptr<IdAllocator> numbers = std::make_shared<IdAllocator>();
  // Must stay above `a`, which is bound to the object it holds; members are set up in the order
  // they are declared.
  std::unique_ptr<Arrangement> holder_ = std::make_unique<Arrangement>();
  Arrangement& a = *holder_;
  Numbers ever_;
  std::vector<std::string> log_;
};

TEST(ArrangementProperty, RandomEditsKeepEveryInvariant) {
  // Summed over all seeds: 8 runs of 800 edits give each kind about 229 draws, and one success
  // among them is enough.
  std::array<int, kKinds> succeeded{};
  for (uint32_t seed : {1u, 2u, 3u, 5u, 8u, 13u, 21u, 34u}) {
    RandomEdits edits(seed);
    // Leaves before the counts are tested, since a run cut short would add misleading failures to
    // the real one.
    if (!edits.run(800)) return;
    for (uint32_t kind = 0; kind < kKinds; ++kind) succeeded[kind] += edits.succeeded[kind];
  }
  for (uint32_t kind = 0; kind < kKinds; ++kind) EXPECT_GT(succeeded[kind], 0) << "edit kind " << kind;
}

}  // namespace
}  // namespace talvenrik
