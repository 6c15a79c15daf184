/*
 * Keeps a workspace's windows and tabs in ordered slots and answers lookups over them, with each
 * tab carrying its own pane tree. Callers name objects by number; windowIndex and tabIndex turn a
 * number into a slot at the moment of use, because removals and moves shift slots while numbers
 * stay. New objects draw their numbers from the allocator, shared or the arrangement's own. A move
 * between windows copies the tab first, then removes the source tab or its emptied window, and
 * sets the active window last. Operations that change the shown tab also settle the window's zoom.
 */
#include "workspace/arrangement.h"

#include <algorithm>
#include <utility>

#include "workspace/record_text.h"

namespace talvenrik {

namespace {


// The bytes of the text taken before cleaning: a little more than the limit,
// so that a character across the limit is repaired whole.
constexpr std::size_t kTabNameInputLimit = 4100;

std::string cleanTabName(std::string_view text) {
  std::string repaired(text.substr(0, kTabNameInputLimit));
  sanitizeRecordText(repaired);
  std::string name;
  name.reserve(repaired.size());
  for (std::size_t i = 0; i < repaired.size(); ++i) {
    const auto byte = static_cast<unsigned char>(repaired[i]);
    // Each of these bytes becomes its own space, so a carriage return followed by a line feed
    // leaves two.
    if (byte == '\t' || byte == '\n' || byte == '\r') {
      name.push_back(' ');
    } else if (byte < 0x20 || byte == 0x7F) {
      continue;
    } else if (byte == 0xC2 && i + 1 < repaired.size() && static_cast<unsigned char>(repaired[i + 1]) <= 0x9F) {
      ++i;  // a C1 control character
    } else {
      name.push_back(static_cast<char>(byte));
    }
  }
  if (name.size() > kTabNameLimit) {
    // The cut steps back while it points at a continuation byte. If a three-byte character starts
    // at 4095, byte 4096 is its second, so the cut moves to 4095 and the whole character goes.
    std::size_t cut = kTabNameLimit;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  // Trimming comes after the cut, so a space that the cut left at the end is removed as well. A
  // name of nothing but spaces becomes empty, which means unnamed.
  const std::size_t start = name.find_first_not_of(' ');
  if (start == std::string::npos) return {};
  const std::size_t end = name.find_last_not_of(' ');
  return name.substr(start, end - start + 1);
}

}  // namespace

// A counter at 0 marks a kind that gives out nothing. The limit itself is still handed out; the
// counter then stands one above it, which 64 bits can hold, and every later call returns 0.
uint64_t IdAllocator::take(ObjectKind kind) {
  uint64_t& counter = next[static_cast<std::size_t>(kind)];
  if (counter == 0 || counter > limit) return 0;
  return counter++;
}

// Only ever moves forward: a counter at 5 goes to 10 for number 9 and stays at 5 for number 3. A
// counter at 0 is left alone, so a spent kind does not come back to life.
void IdAllocator::raisePast(ObjectKind kind, uint64_t number) {
  uint64_t& counter = next[static_cast<std::size_t>(kind)];
  if (number != 0 && counter != 0 && counter <= number) counter = number + 1;
}

void ArrangementTab::swap(ArrangementTab& other) noexcept {
  std::swap(tabID, other.tabID);
  std::swap(tree, other.tree);
  std::swap(name, other.name);
}

int32_t ArrangementWindow::tabIndex(uint32_t tab) const {
  if (tab == 0) return -1;
  for (int32_t i = 0; i < tabCount(); ++i) {
    if (tabs[static_cast<std::size_t>(i)].tabID == tab) return i;
  }
  return -1;
}

int32_t ArrangementWindow::tabIndexOfPane(uint32_t pane) const {
  for (int32_t i = 0; i < tabCount(); ++i) {
    if (tabs[static_cast<std::size_t>(i)].tree.leafOf(asTreePane(pane)) != -1) return i;
  }
  return -1;
}

void ArrangementWindow::dropStaleZoom() {
  // The slot is checked first because shownTab indexes without a check of its own.
  if (activeTab < 0 || activeTab >= tabCount()) {
    zoomedPane = 0;
    return;
  }
  const LayoutTree& tree = shownTab().tree;
  if (!tree.containsPane(tree.root, asTreePane(zoomedPane)) || tree.leafCount < 2) zoomedPane = 0;
}

Arrangement::Arrangement() noexcept {}

// The allocators are left as they are, so windows made afterwards do not get the numbers of the
// dropped ones.
void Arrangement::clear() {
  windows.clear();
  activeWindow = 0;
}

void Arrangement::construct(std::shared_ptr<IdAllocator> shared, uint32_t window, uint32_t tab, uint32_t pane) {
  clear();
  ownAllocator = IdAllocator{};
  sharedAllocator = std::move(shared);
  ArrangementWindow& first = windows.emplaceBack();
  first.windowID = window;
  ArrangementTab& only = first.tabs.emplaceBack();
  only.tabID = tab;
  only.tree.reset(asTreePane(pane));
  // Fetched after sharedAllocator is set, so that the allocator raised here is the one later calls
  // take from. With a null shared pointer that is the fresh ownAllocator.
  IdAllocator& numbers = allocator();
  numbers.raisePast(ObjectKind::Window, window);
  numbers.raisePast(ObjectKind::Tab, tab);
  numbers.raisePast(ObjectKind::Pane, pane);
  activeWindow = window;
}

bool Arrangement::makeWindow() {
  // Checked before any number is taken, so that a full arrangement does not use up numbers.
  if (windows.full()) return false;
  IdAllocator& numbers = allocator();
  const uint64_t window = numbers.take(ObjectKind::Window);
  const uint64_t tab = numbers.take(ObjectKind::Tab);
  const uint64_t pane = numbers.take(ObjectKind::Pane);
  if (window == 0 || tab == 0 || pane == 0) return false;
  ArrangementWindow& made = windows.emplaceBack();
  made.windowID = static_cast<uint32_t>(window);
  ArrangementTab& only = made.tabs.emplaceBack();
  only.tabID = static_cast<uint32_t>(tab);
  only.tree.reset(asTreePane(static_cast<uint32_t>(pane)));
  return true;
}

int32_t Arrangement::windowIndex(uint32_t window) const {
  if (window == 0) return -1;
  for (int32_t i = 0; i < windowCount(); ++i) {
    if (windows[static_cast<std::size_t>(i)].windowID == window) return i;
  }
  return -1;
}

ArrangementWindow* Arrangement::findWindow(uint32_t window) {
  const int32_t index = windowIndex(window);
  return index < 0 ? nullptr : &windows[static_cast<std::size_t>(index)];
}

// The pointer refers to a slot, so it is good only until windows are removed or reordered.
const ArrangementWindow* Arrangement::findWindow(uint32_t window) const {
  const int32_t index = windowIndex(window);
  return index < 0 ? nullptr : &windows[static_cast<std::size_t>(index)];
}

uint32_t Arrangement::addWindow() {
  if (windows.full() || !makeWindow()) return 0;
  // makeWindow appends without activating, so the new window is the last slot and is made active
  // here.
  activeWindow = windows[windows.size() - 1].windowID;
  return activeWindow;
}

// The last window cannot be removed. When the active one goes, the window that moved into its slot
// takes over, or the new last one: of 3, 5 and 7, removing 5 activates 7, and removing 7 activates
// 5.
bool Arrangement::removeWindow(uint32_t window) {
  const int32_t index = windowIndex(window);
  if (windowCount() < 2 || index < 0) return false;
  windows.erase(static_cast<std::size_t>(index));
  if (activeWindow == window) {
    activeWindow = windows[static_cast<std::size_t>(std::min(index, windowCount() - 1))].windowID;
  }
  return true;
}

bool Arrangement::activateWindow(uint32_t window) {
  if (findWindow(window) == nullptr) return false;
  activeWindow = window;
  return true;
}

uint32_t Arrangement::addTab(uint32_t window) {
  ArrangementWindow* target = findWindow(window);
  if (target == nullptr || target->tabs.full()) return 0;
  IdAllocator& numbers = allocator();
  const uint64_t tab = numbers.take(ObjectKind::Tab);
  const uint64_t pane = numbers.take(ObjectKind::Pane);
  if (tab == 0 || pane == 0) return 0;
  ArrangementTab& added = target->tabs.emplaceBack();
  added.tabID = static_cast<uint32_t>(tab);
  added.tree.reset(asTreePane(static_cast<uint32_t>(pane)));
  // The new tab becomes the shown one before the zoom is checked, and as it holds a single pane,
  // any zoom in the window ends.
  target->activeTab = target->tabCount() - 1;
  target->dropStaleZoom();
  return added.tabID;
}

bool Arrangement::removeTab(uint32_t window, uint32_t tab) {
  ArrangementWindow* target = findWindow(window);
  if (target == nullptr || target->tabCount() < 2) return false;
  const int32_t index = target->tabIndex(tab);
  if (index < 0) return false;
  target->tabs.erase(static_cast<std::size_t>(index));
  // Removing a tab left of the shown one shifts it down a slot: with slot 2 shown, removing slot 0
  // leaves the same tab shown at 1. Removing the shown tab shows its right neighbour, or the new
  // last tab if it was at the end.
  if (index < target->activeTab || target->activeTab >= target->tabCount()) {
    target->activeTab = std::max(0, target->activeTab - 1);
  }
  if (target->zoomedPane != 0) target->dropStaleZoom();
  return true;
}

bool Arrangement::activateTab(uint32_t window, uint32_t tab) {
  ArrangementWindow* target = findWindow(window);
  if (target == nullptr) return false;
  const int32_t index = target->tabIndex(tab);
  if (index < 0) return false;
  target->activeTab = index;
  if (target->zoomedPane != 0) target->dropStaleZoom();
  return true;
}

// With a single tab left the window goes without the tab number being compared, so callers must
// have found the tab in that window first. removeWindow still refuses the workspace's last window.
bool Arrangement::removeTabOrWindow(uint32_t window, uint32_t tab) {
  const ArrangementWindow* source = findWindow(window);
  if (source == nullptr) return false;
  return source->tabCount() == 1 ? removeWindow(window) : removeTab(window, tab);
}

// Takes the tab from whichever window holds it. Within one window the index must be an existing
// slot; in another window it may equal the tab count, which appends.
bool Arrangement::moveTab(uint32_t tab, uint32_t window, int32_t index) {
  ArrangementWindow* destination = findWindow(window);
  if (destination == nullptr || index < 0 || tab == 0) return false;
  int32_t sourceIndex = -1;
  int32_t tabIndex = -1;
  for (int32_t w = 0; w < windowCount() && sourceIndex < 0; ++w) {
    tabIndex = windows[static_cast<std::size_t>(w)].tabIndex(tab);
    if (tabIndex >= 0) sourceIndex = w;
  }
  if (sourceIndex < 0) return false;
  ArrangementWindow& source = windows[static_cast<std::size_t>(sourceIndex)];

  if (&source == destination) {
    if (index >= destination->tabCount()) return false;
    // The shown tab is remembered by number, because the swaps below can change its slot.
    const uint32_t shown = destination->shownTab().tabID;
    auto& tabs = destination->tabs;
    // Swapping neighbours step by step shifts the tabs in between by one and keeps their order: A
    // B C D with A moved to 2 becomes B C A D.
    for (int32_t i = tabIndex; i < index; ++i) tabs[static_cast<std::size_t>(i)].swap(tabs[static_cast<std::size_t>(i + 1)]);
    for (int32_t i = tabIndex; i > index; --i) tabs[static_cast<std::size_t>(i)].swap(tabs[static_cast<std::size_t>(i - 1)]);
    destination->activeTab = destination->tabIndex(shown);
    return true;
  }

  if (destination->tabs.full() || index > destination->tabCount()) return false;
  destination->tabs.insert(static_cast<std::size_t>(index), source.tabs[static_cast<std::size_t>(tabIndex)]);
  destination->activeTab = index;
  destination->zoomedPane = 0;
  // Read before the removal, which can erase the source window's slot. For the same reason the
  // last step uses the number passed in rather than the destination pointer.
  const uint32_t sourceWindow = source.windowID;
  (void)removeTabOrWindow(sourceWindow, tab);
  // Set after the removal, since removing an active source window picks a successor of its own.
  activeWindow = window;
  return true;
}

// Appends the tab at the destination's end and shows it. The copy is made before the source is
// touched, and the removal goes by the source window's number, so it cannot hit the new copy.
bool Arrangement::moveTabToWindow(uint32_t sourceWindow, uint32_t tab, uint32_t destinationWindow) {
  ArrangementWindow* destination = findWindow(destinationWindow);
  ArrangementWindow* source = findWindow(sourceWindow);
  if (destination == nullptr || source == nullptr || source == destination) return false;
  if (destination->tabs.full()) return false;
  const int32_t index = source->tabIndex(tab);
  if (index < 0) return false;
  destination->tabs.emplaceBack(source->tabs[static_cast<std::size_t>(index)]);
  destination->activeTab = destination->tabCount() - 1;
  destination->zoomedPane = 0;
  (void)removeTabOrWindow(sourceWindow, tab);
  activeWindow = destinationWindow;
  return true;
}

// Refuses a window's only tab, since extracting it would leave an empty window behind. The checks
// come before makeWindow, so these refusals use up no numbers.
uint32_t Arrangement::extractTabToWindow(uint32_t window, uint32_t tab) {
  const ArrangementWindow* source = findWindow(window);
  if (source == nullptr || source->tabCount() < 2 || windows.full()) return 0;
  const int32_t index = source->tabIndex(tab);
  if (index < 0) return 0;
  const std::size_t sourceSlot = static_cast<std::size_t>(windowIndex(window));
  if (!makeWindow()) return 0;
  ArrangementWindow& made = windows[windows.size() - 1];
  // The extracted tab replaces the made one: the numbers just taken stay
  // unused for good.
  made.tabs[0] = windows[sourceSlot].tabs[static_cast<std::size_t>(index)];
  activeWindow = made.windowID;
  (void)removeTab(window, tab);
  return activeWindow;
}

bool Arrangement::renameTab(uint32_t window, uint32_t tab, std::string_view text) {
  ArrangementWindow* target = findWindow(window);
  if (target == nullptr) return false;
  const int32_t index = target->tabIndex(tab);
  if (index < 0) return false;
  target->tabs[static_cast<std::size_t>(index)].name = cleanTabName(text);
  return true;
}

int32_t Arrangement::tabCount(uint32_t window) const {
  const ArrangementWindow* target = findWindow(window);
  return target == nullptr ? 0 : target->tabCount();
}

uint32_t Arrangement::activeTabID(uint32_t window) const {
  const ArrangementTab* tab = activeTabOf(window);
  return tab == nullptr ? 0 : tab->tabID;
}

const ArrangementTab* Arrangement::activeTabOf(uint32_t window) const {
  const ArrangementWindow* target = findWindow(window);
  // Covers an active slot outside the tabs, so activeTabID and focusedPane can answer 0 for a
  // window without tabs.
  if (target == nullptr || target->activeTab < 0 || target->activeTab >= target->tabCount()) return nullptr;
  return &target->shownTab();
}

uint32_t Arrangement::focusedPane(uint32_t window) const {
  const ArrangementTab* tab = activeTabOf(window);
  if (tab == nullptr) return 0;
  const int32_t pane = tab->tree.focusedPane();
  // The tree reports no focus as -1, while panes are reported to callers with 0 for none.
  return pane == -1 ? 0 : static_cast<uint32_t>(pane);
}

uint32_t Arrangement::tabOfPane(uint32_t window, uint32_t pane) const {
  const ArrangementWindow* target = findWindow(window);
  if (target == nullptr) return 0;
  const int32_t index = target->tabIndexOfPane(pane);
  return index < 0 ? 0 : target->tabs[static_cast<std::size_t>(index)].tabID;
}

uint32_t Arrangement::windowOfPane(uint32_t pane) const {
  for (const ArrangementWindow& window : windows) {
    if (window.tabIndexOfPane(pane) >= 0) return window.windowID;
  }
  return 0;
}

const LayoutTree* Arrangement::findTabLayout(uint32_t window, uint32_t tab) const {
  const ArrangementWindow* target = findWindow(window);
  if (target == nullptr) return nullptr;
  const int32_t index = target->tabIndex(tab);
  return index < 0 ? nullptr : &target->tabs[static_cast<std::size_t>(index)].tree;
}

LayoutTree* Arrangement::findTabLayout(uint32_t window, uint32_t tab) {
  // Reuses the const lookup. Casting the const away is allowed because this overload runs only on
  // a non-const arrangement, so the tree itself is not const.
  return const_cast<LayoutTree*>(std::as_const(*this).findTabLayout(window, tab));
}

uint32_t Arrangement::zoomedPane(uint32_t window) const {
  const ArrangementWindow* target = findWindow(window);
  return target == nullptr ? 0 : target->zoomedPane;
}

bool Arrangement::holdsTab(uint32_t tab) const {
  return std::any_of(windows.begin(), windows.end(),
                     [&](const ArrangementWindow& window) { return window.tabIndex(tab) >= 0; });
}

}  // namespace talvenrik
