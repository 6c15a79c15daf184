#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "workspace/fixed_slots.h"
#include "workspace/layout_record.h"
#include "workspace/layout_tree.h"
#include "workspace/object_identity.h"

namespace talvenrik {

// A pane number as the layout tree holds it.
[[nodiscard]] inline int32_t asTreePane(uint32_t pane) { return static_cast<int32_t>(pane); }

inline constexpr int32_t kMaxWindows = 16;
inline constexpr int32_t kMaxTabsPerWindow = 32;
inline constexpr std::size_t kTabNameLimit = 4096;
inline constexpr uint64_t kIdentityLimit = 4294967295;

// Next numbers of each object kind. One allocator is shared by every
// workspace of a daemon, so window, tab and pane numbers are unique across
// the daemon and never reused.
struct IdAllocator {
  std::array<uint64_t, 6> next{1, 1, 1, 1, 1, 1};  // by ObjectKind
  uint64_t limit = kIdentityLimit;

  // The next number of the kind, or 0 when the kind is spent.
  [[nodiscard]] uint64_t take(ObjectKind kind);
  // Moves a live counter past `number` so that it is never handed out.
  void raisePast(ObjectKind kind, uint64_t number);
};

struct ArrangementTab {
  ArrangementTab() noexcept {}

  // Exchanges number, tree and name with another slot.
  void swap(ArrangementTab& other) noexcept;

  uint32_t tabID = 0;
  LayoutTree tree;
  std::string name;  // at most 4096 bytes, empty when unnamed
};

struct ArrangementWindow {
  ArrangementWindow() noexcept {}

  [[nodiscard]] int32_t tabCount() const { return static_cast<int32_t>(tabs.size()); }
  // Slot of the tab with that number, -1 when none.
  [[nodiscard]] int32_t tabIndex(uint32_t tab) const;
  // Slot of the tab whose tree holds the pane, -1 when none.
  [[nodiscard]] int32_t tabIndexOfPane(uint32_t pane) const;
  [[nodiscard]] ArrangementTab& shownTab() { return tabs[static_cast<std::size_t>(activeTab)]; }
  [[nodiscard]] const ArrangementTab& shownTab() const { return tabs[static_cast<std::size_t>(activeTab)]; }
  // The zoom rule: a zoom stays only on a pane of the shown tab while that
  // tab holds more than one pane.
  void dropStaleZoom();

  uint32_t windowID = 0;
  FixedSlots<ArrangementTab, kMaxTabsPerWindow> tabs;  // in display order
  int32_t activeTab = 0;                               // slot of the shown tab
  uint32_t zoomedPane = 0;                             // 0 for none
};

// What a plan leaf hands the caller for the pane made there.
struct PaneLeafData {
  uint8_t hasSshDestination = 0;
  std::string sshDestination;
  std::string title;
  std::string workingDirectory;
};

// Called once per plan leaf, in leaf order, with the pane number it got.
using PaneCreatedCallback = void (*)(void* context, uint32_t pane, const PaneLeafData& leaf);

// Build modes: into a fresh arrangement's active window, or after the
// windows already held.
inline constexpr int kBuildFresh = 0;
inline constexpr int kBuildAppend = 1;

// A tab to adopt: its number, a finished tree (read only) and its name.
struct TabTable {
  uint32_t tabID = 0;
  const LayoutTree* tree = nullptr;
  std::string name;
};

// A window to adopt with its tabs.
struct WindowTable {
  uint32_t windowID = 0;
  uint32_t activeTabID = 0;
  uint32_t zoomedPaneID = 0;
  std::vector<TabTable> tabs;
};

// The windows, tabs and split layouts of one workspace. Every operation
// checks before it changes anything and answers false, 0 or -1 when refused;
// objects are addressed by number, and number 0 never matches.
class Arrangement {
 public:
  Arrangement() noexcept;

  // One window, one tab and one pane with numbers a session brought; the
  // allocator in use moves past them.
  void construct(std::shared_ptr<IdAllocator> shared, uint32_t window, uint32_t tab, uint32_t pane);
  // Appends a window with fresh numbers (window, tab, pane). Numbers taken
  // stay used when a later one is missing.
  [[nodiscard]] bool makeWindow();
  // Drops every window, leaving the arrangement without one until the
  // caller makes or adopts some.
  void clear();

  [[nodiscard]] uint32_t addWindow();
  [[nodiscard]] bool removeWindow(uint32_t window);
  [[nodiscard]] bool activateWindow(uint32_t window);

  [[nodiscard]] uint32_t addTab(uint32_t window);
  [[nodiscard]] bool removeTab(uint32_t window, uint32_t tab);
  [[nodiscard]] bool activateTab(uint32_t window, uint32_t tab);
  [[nodiscard]] bool moveTab(uint32_t tab, uint32_t window, int32_t index);
  [[nodiscard]] bool moveTabToWindow(uint32_t sourceWindow, uint32_t tab, uint32_t destinationWindow);
  [[nodiscard]] uint32_t extractTabToWindow(uint32_t window, uint32_t tab);
  // Stores a cleaned name: control characters out, tab and line breaks as
  // spaces, at most 4096 bytes cut between characters, no outer spaces.
  [[nodiscard]] bool renameTab(uint32_t window, uint32_t tab, std::string_view text);

  [[nodiscard]] int32_t windowCount() const { return static_cast<int32_t>(windows.size()); }
  [[nodiscard]] int32_t tabCount(uint32_t window) const;
  [[nodiscard]] uint32_t activeTabID(uint32_t window) const;
  [[nodiscard]] const ArrangementTab* activeTabOf(uint32_t window) const;
  [[nodiscard]] uint32_t focusedPane(uint32_t window) const;
  [[nodiscard]] uint32_t tabOfPane(uint32_t window, uint32_t pane) const;
  [[nodiscard]] uint32_t windowOfPane(uint32_t pane) const;
  [[nodiscard]] const LayoutTree* findTabLayout(uint32_t window, uint32_t tab) const;
  [[nodiscard]] LayoutTree* findTabLayout(uint32_t window, uint32_t tab);
  [[nodiscard]] uint32_t zoomedPane(uint32_t window) const;
  [[nodiscard]] bool holdsTab(uint32_t tab) const;

  // Pane placement, focus and zoom.
  [[nodiscard]] bool focusPane(uint32_t window, uint32_t pane);
  [[nodiscard]] bool moveFocus(uint32_t window, LayoutDirection direction);
  [[nodiscard]] bool swapPanes(uint32_t window, uint32_t pane, uint32_t otherPane);
  [[nodiscard]] bool setDividerRatio(uint32_t window, uint32_t tab, int32_t node, float ratio);
  [[nodiscard]] bool toggleZoom(uint32_t window, uint32_t pane);
  [[nodiscard]] bool movePane(uint32_t window, uint32_t pane, uint32_t targetPane, uint8_t axis, bool after);
  [[nodiscard]] bool movePaneToTab(uint32_t sourceWindow, uint32_t pane, uint32_t tab, uint32_t targetPane,
                                   uint8_t axis, bool after, bool whole);
  [[nodiscard]] bool mergeTabIntoPane(uint32_t sourceWindow, uint32_t tab, uint32_t targetPane, uint8_t axis,
                                      bool after, bool whole);
  [[nodiscard]] bool movePaneToNewTab(uint32_t sourceWindow, uint32_t pane, uint32_t destinationWindow);
  [[nodiscard]] uint32_t extractPaneToTab(uint32_t window, uint32_t pane);
  [[nodiscard]] uint32_t extractPaneToWindow(uint32_t window, uint32_t pane);
  // Takes out a pane whose session ended; the workspace's last pane stays.
  [[nodiscard]] bool removePane(uint32_t pane);

  // Builds windows, tabs and panes from a plan, calling back once per leaf.
  // A plan that fails its checks changes nothing; a failure while building
  // (numbers spent) leaves what was made.
  [[nodiscard]] bool build(const ArrangementPlan& plan, PaneCreatedCallback callback, void* context, int mode);
  // Builds one tab layout into the window's shown tab from its focused pane,
  // appending the pane of every leaf to `panes` in leaf order.
  [[nodiscard]] bool buildTabLayout(uint32_t window, const LayoutSpec& layout, PaneCreatedCallback callback,
                                    void* context, std::vector<uint32_t>& panes);

  // Replaces every window with the given ones, keeping their numbers, when
  // the whole set is sound; otherwise changes nothing.
  [[nodiscard]] bool applyLayoutRecord(std::span<const WindowTable> tables, uint32_t activeWindowID);

  // The allocator numbers come from: the shared one when set.
  [[nodiscard]] IdAllocator& allocator() { return sharedAllocator ? *sharedAllocator : ownAllocator; }

  [[nodiscard]] ArrangementWindow* findWindow(uint32_t window);
  [[nodiscard]] const ArrangementWindow* findWindow(uint32_t window) const;
  [[nodiscard]] int32_t windowIndex(uint32_t window) const;

  FixedSlots<ArrangementWindow, kMaxWindows> windows;  // in order
  uint32_t activeWindow = 0;                           // a number, not a slot
  IdAllocator ownAllocator;
  std::shared_ptr<IdAllocator> sharedAllocator;

 private:
  // The pane's tab leaves the window: the tab goes when the pane was alone
  // in it (the window too when that was its only tab), else the leaf goes.
  bool takePaneOutOfTab(uint32_t window, int32_t tabIndex, uint32_t pane);
  // Removes a tab, or its whole window when it is the window's only tab.
  bool removeTabOrWindow(uint32_t window, uint32_t tab);
};

}  // namespace talvenrik
