// Commands that change how the pane is presented rather than its text:
// OSC 8 links, OSC 22 pointer shapes, OSC 7402 background fit, OSC 21337
// status indicator and OSC 176 application identifier.

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/utf8.h"
#include "terminal/osc/osc_arguments.h"
#include "terminal/parser/terminal.h"
#include "terminal/history/scrollback.h"

namespace talvenrik {
namespace {

// How many requests for a link number are refused after a fruitless sweep before the next one. A
// sweep reads every cell on screen and in history, so it must not run for each link.
constexpr int32_t kSweepPause = 4096;
// The limits leave one byte of each stored text for the terminating zero.
constexpr size_t kIdLimit = kHyperlinkIdTextSize - 1;
constexpr size_t kUriLimit = kHyperlinkUriSize - 1;

struct PointerName {
  std::string_view name;
  uint8_t shape;
};

// Every accepted name, in ASCII order for the binary search.
constexpr PointerName kPointerNames[] = {
    {"alias", 11},          {"bottom_left_corner", 27}, {"bottom_right_corner", 25}, {"bottom_side", 26},
    {"cell", 5},            {"col-resize", 18},         {"copy", 12},                {"crosshair", 4},
    {"default", 0},         {"e-resize", 24},           {"ew-resize", 18},           {"fleur", 6},
    {"grab", 7},            {"grabbing", 8},            {"hand1", 1},                {"hand2", 1},
    {"help", 13},           {"left_ptr", 0},            {"left_ptr_watch", 14},      {"left_side", 28},
    {"move", 6},            {"n-resize", 22},           {"ne-resize", 23},           {"nesw-resize", 21},
    {"no-drop", 9},         {"not-allowed", 10},        {"ns-resize", 19},           {"nw-resize", 29},
    {"nwse-resize", 20},    {"plus", 5},                {"pointer", 1},              {"progress", 14},
    {"question_arrow", 13}, {"right_side", 24},         {"row-resize", 19},          {"s-resize", 26},
    {"sb_h_double_arrow", 18}, {"sb_v_double_arrow", 19}, {"se-resize", 25},         {"sw-resize", 27},
    {"tcross", 4},          {"text", 2},                {"top_left_corner", 29},     {"top_right_corner", 23},
    {"top_side", 22},       {"vertical-text", 3},       {"w-resize", 28},            {"wait", 15},
    {"watch", 15},          {"xterm", 2},               {"zoom-in", 16},             {"zoom-out", 17},
};
// A wrong count or a name out of order stops the build. The binary search would otherwise silently
// miss names. Note that "-" sorts before "_" when adding one.
static_assert(std::size(kPointerNames) == 52);
static_assert(std::is_sorted(std::begin(kPointerNames), std::end(kPointerNames),
                             [](const PointerName& a, const PointerName& b) { return a.name < b.name; }));

// The name a query reports for each shape.
constexpr std::string_view kShapeNames[] = {
    "default",   "pointer",   "text",     "vertical-text", "crosshair",   "cell",        "move",      "grab",
    "grabbing",  "no-drop",   "not-allowed", "alias",      "copy",        "help",        "progress",  "wait",
    "zoom-in",   "zoom-out",  "ew-resize", "ns-resize",    "nwse-resize", "nesw-resize", "n-resize",  "ne-resize",
    "e-resize",  "se-resize", "s-resize", "sw-resize",     "w-resize",    "nw-resize"};
// Shape numbers index this table directly, so it needs one name for each shape from 0 to 29.
// Several accepted names share a shape: "hand1" is stored as 1 and reported as "pointer".
static_assert(std::size(kShapeNames) == 30);

// Returns -1 for an unknown name. The search yields the first entry not below the name, so
// equality still has to be tested.
int32_t findPointerShape(std::string_view name) {
  const auto* found = std::lower_bound(std::begin(kPointerNames), std::end(kPointerNames), name,
                                       [](const PointerName& entry, std::string_view n) { return entry.name < n; });
  return found != std::end(kPointerNames) && found->name == name ? found->shape : -1;
}

// Accepts digits only and caps the value instead of failing: with a cap of 64, "100" reads as 64.
// Capping after each digit also keeps any length of input from overflowing. The output is left
// alone on failure.
bool readDecimal(std::string_view text, uint32_t saturate, uint32_t& out) {
  if (text.empty()) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(c - '0'), saturate);
  }
  out = static_cast<uint32_t>(value);
  return true;
}

// Takes exactly six hex digits without a "#", so "ff8000" gives 0xff8000. The output is written
// only on success.
bool readHexColour(std::string_view text, uint32_t& out) {
  if (text.size() != 6) return false;
  uint32_t value = 0;
  for (char c : text) {
    const int digit = hexDigitValue(static_cast<uint8_t>(c));
    if (digit < 0) return false;
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  out = value;
  return true;
}

}  // namespace

// Rebuilds the list of free link numbers by marking the numbers still in use and collecting the
// rest. Everything that can hold a number has to be marked: the current link, the ring, both
// screen buffers and the scrollback. A place left out would let a number in use be handed to
// another link.
void Terminal::sweepLinkNumbers() {
  // One bit for each 16-bit number: number 130 is bit 2 of word 2.
  std::vector<uint64_t> used(65536 / 64, 0);
  const auto mark = [&used](uint16_t number) { used[number / 64] |= uint64_t{1} << (number % 64); };
  mark(currentLinkId);
  for (int32_t i = 0; i < linkRingCount; ++i) mark(hyperlinks->ids[(linkRingStart + i) % kHyperlinkSlots]);
  if (grid) {
    std::vector<Cell> row(static_cast<size_t>(columns));
    for (int buffer = 0; buffer < 2; ++buffer) {
      for (int32_t r = 0; r < rows; ++r) {
        grid->copyRowOutOf(buffer, r, row.data());
        for (const Cell& cell : row) mark(cell.linkId);
      }
    }
  }
  for (int32_t i = 0; scrollback && i < scrollbackCount; ++i) {
    const ScrollbackLine* line = scrollback->lineAt(i);
    for (int32_t c = 0; line != nullptr && line->cells != nullptr && c < line->cellCount; ++c) mark(line->cells[c].linkId);
  }
  LinkNumbers& n = linkNumbers;
  if (!n.freeList) n.freeList.reset(new (std::nothrow) uint16_t[65535]);
  n.freeCount = 0;
  if (!n.freeList) return;
  // Counting down puts the lowest free number at the end of the list, where nextLinkNumber takes
  // it first. Zero is left out because it means no link.
  for (uint32_t number = 65535; number >= 1; --number) {
    if (!(used[number / 64] >> (number % 64) & 1)) n.freeList[n.freeCount++] = static_cast<uint16_t>(number);
  }
}

// Hands out numbers from the counter until it reads zero, then from the free list, which a sweep
// refills when it runs empty. Returns 0 when there is no number to give.
uint16_t Terminal::nextLinkNumber() {
  LinkNumbers& n = linkNumbers;
  if (n.counter != 0) return n.counter++;
  if (n.freeCount == 0) {
    // After a sweep that found nothing, the next 4096 requests fail right away, and the one after
    // them sweeps again.
    if (n.sweepBudget > 0) {
      --n.sweepBudget;
      return 0;
    }
    sweepLinkNumbers();
    if (n.freeCount == 0) {
      n.sweepBudget = kSweepPause;
      return 0;
    }
  }
  return n.freeList[--n.freeCount];
}

void Terminal::oscHyperlink(int64_t length, const char* text) {
  if (!isOscAllowed(capabilityKind(TerminalCapability::AddHyperlinks), 0, nullptr)) return;
  const std::string_view all(text, static_cast<size_t>(std::max<int64_t>(length, 0)));
  const size_t split = all.find(';');
  // A missing ";" or an empty URI ends the current link, so the text that follows carries none.
  if (split == std::string_view::npos || split + 1 == all.size()) {
    currentLinkId = 0;
    return;
  }
  const std::string_view uri = all.substr(split + 1);
  std::string_view id;
  TextCursor params{split, all.data()};
  while (!params.empty()) {
    const std::string_view item = nextField(params, ':');
    // The last "id" item counts, and it is cut to the stored length so that it can equal the copy
    // kept in the ring.
    if (item.starts_with("id=")) id = item.substr(3, kIdLimit);
  }
  const bool withId = !id.empty();
  // Links are recognised by their id when they have one and by their URI otherwise, so links
  // sharing an id share a number.
  const std::string_view key = withId ? id : uri;
  const uint32_t hash = hashLinkText(key.size(), key.data());
  if (!hyperlinks) {
    hyperlinks.reset(new (std::nothrow) HyperlinkRegistry);
    if (!hyperlinks) return;
    hyperlinks->init();
    linkRingStart = linkRingCount = 0;
  }
  HyperlinkRegistry& r = *hyperlinks;
  // Shortcut for a program that repeats the link it opened last. The id flag must agree as well,
  // or an id could be mistaken for a URI with the same text.
  if (r.lastId != 0 && (r.lastHadIdText != 0) == withId && std::string_view(r.lastUri) == key) {
    currentLinkId = r.lastId;
    return;
  }
  const auto remember = [&r, &key, withId](uint16_t number) {
    // Only keys that fit whole are remembered. A shortened copy could equal a different, shorter
    // key and give that one the wrong number.
    if (key.size() >= (withId ? kHyperlinkIdTextSize : kHyperlinkUriSize)) return;
    copyBoundedText(key.size(), key.data(), r.lastUri, kHyperlinkUriSize);
    r.lastHadIdText = withId;
    r.lastId = number;
  };
  for (int32_t i = 0; i < linkRingCount; ++i) {
    const int32_t slot = (linkRingStart + i) % kHyperlinkSlots;
    if (r.hashes[slot] != hash) continue;
    const std::string_view slotId(r.idTexts[slot]);
    // The hash covers the full key while the stored URI is cut, so the comparison cuts the new URI
    // to the same length. A URI without an id must also not match a slot that has one.
    if (withId ? slotId != id : (!slotId.empty() || std::string_view(r.uris[slot]) != uri.substr(0, kUriLimit))) continue;
    currentLinkId = r.ids[slot];
    remember(currentLinkId);
    return;
  }
  // The number is fetched before a slot is taken, so a failure leaves the ring unchanged and the
  // text simply has no link.
  const uint16_t number = nextLinkNumber();
  if (number == 0) {
    currentLinkId = 0;
    return;
  }
  int32_t slot = 0;
  if (linkRingCount == kHyperlinkSlots) {
    // A full ring reuses its oldest slot and moves the start on by one. The remembered link is
    // forgotten because it may be the one being replaced.
    slot = linkRingStart;
    linkRingStart = (linkRingStart + 1) % kHyperlinkSlots;
    r.lastId = 0;
  } else {
    slot = (linkRingStart + linkRingCount++) % kHyperlinkSlots;
  }
  r.hashes[slot] = hash;
  r.ids[slot] = number;
  copyBoundedText(uri.size(), uri.data(), r.uris[slot], kHyperlinkUriSize);
  copyBoundedText(id.size(), id.data(), r.idTexts[slot], kHyperlinkIdTextSize);
  remember(number);
  currentLinkId = number;
}

void Terminal::publishPointerShape() {
  if (hooks.host == nullptr || !isOscAllowed(capabilityKind(TerminalCapability::SetCursorShape), 0, nullptr)) return;
  // The top of the active buffer's stack decides; an empty stack gives shape 0, "default".
  const uint8_t depth = pointerStacks.depth[activeBuffer];
  hooks.host->pointerShapeChanged(depth > 0 ? pointerStacks.shapes[activeBuffer][depth - 1] : 0);
}

void Terminal::oscPointerShape(int64_t length, const char* text) {
  const std::string_view all(text, static_cast<size_t>(std::max<int64_t>(length, 0)));
  uint8_t* stack = pointerStacks.shapes[activeBuffer];
  // A reference, so the changes made below and inside push reach pointerStacks, which keeps a
  // separate stack for each buffer.
  uint8_t& depth = pointerStacks.depth[activeBuffer];
  if (!all.empty() && all[0] == '?') {
    std::string reply = "\x1b]22;";
    // Each name gets one answer in the same order, joined by commas: "?pointer,nosuch" is answered
    // with "1,0".
    TextCursor names{all.size() - 1, all.data() + 1};
    bool first = true;
    while (!names.empty()) {
      const std::string_view name = nextField(names, ',');
      if (!first) reply.push_back(',');
      first = false;
      if (name == "__current__") {
        reply.append(depth > 0 ? kShapeNames[stack[depth - 1]] : "0");
      } else if (name == "__default__" || name == "__grabbed__") {
        reply.append("default");
      } else {
        reply.push_back(findPointerShape(name) >= 0 ? '1' : '0');
      }
    }
    const Terminator end = oscTerminator();
    reply.append(end.bytes, end.length);
    (void)writeLongReply(capabilityKind(TerminalCapability::ReadStatus), reply.data(), reply.size());
    return;
  }
  if (!isOscAllowed(capabilityKind(TerminalCapability::SetCursorShape), 0, nullptr)) return;
  // Pushes the names from left to right, so the last known one ends on top; unknown names are
  // skipped.
  const auto push = [&](std::string_view list) {
    TextCursor names{list.size(), list.data()};
    while (!names.empty()) {
      const int32_t shape = findPointerShape(nextField(names, ','));
      if (shape < 0) continue;
      if (depth == kPointerStackLimit) {
        // A full stack drops its bottom entry. Each shape is one byte, so moving the limit less
        // one bytes shifts all the others down.
        std::memmove(stack, stack + 1, kPointerStackLimit - 1);
        --depth;
      }
      stack[depth++] = static_cast<uint8_t>(shape);
    }
  };
  if (all.empty()) {
    depth = 0;
  } else if (all[0] == '<') {
    if (depth > 0) --depth;
  } else if (all[0] == '>') {
    push(all.substr(1));
  } else if (all[0] == '=') {
    // Emptying the stack before the push makes the list replace it. If no name in the list is
    // known, the stack stays empty and the default shape is published.
    depth = 0;
    push(all.substr(1));
  } else {
    depth = 0;
    push(all);
  }
  publishPointerShape();
}

void Terminal::oscBackgroundFit(int64_t length, const char* text) {
  if (length <= 0) return;
  // Items are collected in a local copy, so returning early on a malformed one leaves the present
  // fit as it was. Unknown keys are passed over.
  BackgroundFit fit;
  bool hasAspect = false;
  bool hasScale = false;
  TextCursor items{static_cast<uint64_t>(length), text};
  while (!items.empty()) {
    const std::string_view item = nextField(items, ';');
    const size_t equals = item.find('=');
    if (item.empty() || equals == std::string_view::npos) return;
    const std::string_view key = item.substr(0, equals);
    const std::string_view value = item.substr(equals + 1);
    if (key == "fit") {
      static constexpr std::string_view kFits[] = {"contain", "stretch", "native", "scale"};
      const auto* found = std::find(std::begin(kFits), std::end(kFits), value);
      if (found == std::end(kFits)) return;
      // The position in the table is the stored value: contain 0, stretch 1, native 2 and scale 3.
      // The check after the loop depends on this order.
      fit.fit = static_cast<uint8_t>(found - std::begin(kFits));
    } else if (key == "fill") {
      fit.fillPassThrough = 0;
      fit.fillColour = 0;
      if (value == "pass") {
        fit.fillPassThrough = 1;
      } else if (!value.empty() && !readHexColour(value, fit.fillColour)) {
        return;
      }
    } else if (key == "scale") {
      uint32_t scale = 0;
      // Values above 64 are taken as 64, while 0 and anything that is not a number reject the
      // whole command.
      if (!readDecimal(value, 64, scale) || scale < 1) return;
      fit.scale = static_cast<uint8_t>(scale);
      hasScale = true;
    } else if (key == "ar") {
      const size_t colon = value.find(':');
      uint32_t w = 0;
      uint32_t h = 0;
      // Neither side may be more than eight times the other: 1:8 passes and 1:9 does not. Both are
      // capped at 65535, so the products fit in 32 bits.
      if (colon == std::string_view::npos || !readDecimal(value.substr(0, colon), 65535, w) ||
          !readDecimal(value.substr(colon + 1), 65535, h) || w < 1 || h < 1 || w * 8 < h || h * 8 < w) {
        return;
      }
      fit.aspectWidth = static_cast<uint16_t>(w);
      fit.aspectHeight = static_cast<uint16_t>(h);
      hasAspect = true;
    }
  }
  // Stretch needs an "ar" item and scale a "scale" item. This is checked only after the loop
  // because the items may come in any order.
  if ((fit.fit == 1 && !hasAspect) || (fit.fit == 3 && !hasScale)) return;
  backgroundFit = fit;
  if (hooks.host != nullptr && isOscAllowed(capabilityKind(TerminalCapability::ManipulateWindow), 0, nullptr)) {
    hooks.host->backgroundFitChanged(&backgroundFit);
  }
}

void Terminal::oscStatusIndicator(int64_t length, const char* text) {
  bool valid = false;
  // Starts from the present state, so whatever the command does not mention keeps its value,
  // including the status text and the revision.
  StatusIndicator next = statusIndicator;
  std::string status(next.text, next.textLength);
  const std::string_view all(text, static_cast<size_t>(std::max<int64_t>(length, 0)));
  for (size_t i = 0; i < all.size();) {
    // One item, its backslash escapes undone, up to an unescaped ";".
    std::string item;
    for (; i < all.size() && all[i] != ';'; ++i) {
      // Only "\;" and "\\" are escapes, so "a\;b" becomes "a;b". A backslash before another
      // character stays in the text.
      if (all[i] == '\\' && i + 1 < all.size() && (all[i + 1] == ';' || all[i + 1] == '\\')) ++i;
      item.push_back(all[i]);
    }
    ++i;
    const size_t equals = item.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = item.substr(0, equals);
    const std::string value = item.substr(equals + 1, 51);
    uint32_t colour = 0;
    if (key == "indicator") {
      // An empty indicator switches it off and clears the text read so far. A "status" item later
      // in the same command can still set a new one.
      if (value.empty()) {
        next.set = 0;
        next.red = next.green = next.blue = 0;
        status.clear();
        valid = true;
      } else if (value[0] == '#' && readHexColour(std::string_view(value).substr(1), colour)) {
        next.set = 1;
        // The conversion to uint8_t keeps the low byte: 0x12ab34 splits into 0x12, 0xab and 0x34.
        next.red = static_cast<uint8_t>(colour >> 16);
        next.green = static_cast<uint8_t>(colour >> 8);
        next.blue = static_cast<uint8_t>(colour);
        valid = true;
      }
    } else if (key == "status") {
      // At most 48 bytes are kept, cut by truncateUtf8 rather than at a fixed byte so that a
      // multi-byte character is not split.
      status = value.substr(0, truncateUtf8(value.size(), reinterpret_cast<const uint8_t*>(value.data()), 48));
    }
  }
  // A command counts only with a well-formed "indicator" item; a status text alone changes
  // nothing.
  if (!valid) return;
  const StatusIndicator& old = statusIndicator;
  // Must be worked out before statusIndicator is overwritten, as old refers to that same object.
  const bool changed = std::string_view(old.text, old.textLength) != status || old.set != next.set ||
                       old.red != next.red || old.green != next.green || old.blue != next.blue;
  std::memcpy(next.text, status.data(), status.size());
  next.textLength = static_cast<uint8_t>(status.size());
  statusIndicator = next;
  if (!changed) return;
  // The revision moves only when something visible differs, so repeating the same status does not
  // disturb the host.
  ++statusIndicator.revision;
  if (hooks.host != nullptr) hooks.host->statusChanged();
}

void Terminal::oscApplicationId(int64_t length, const char* text) {
  const std::string_view all(text, static_cast<size_t>(std::max<int64_t>(length, 0)));
  if (all == "?") {
    if (!policy.allowWindowOps || !policy.allowTitleReports) return;
    const auto* bytes = reinterpret_cast<const uint8_t*>(applicationId.data);
    std::string reply = "\x1b]176;";
    // The stored size includes one trailing byte that is not part of the text. The test for zero
    // keeps the subtraction from wrapping when nothing is stored.
    reply += stripReportControls(bytes, applicationId.size > 0 ? applicationId.size - 1 : 0);
    reply += "\x1b\\";
    writeReplyText(capabilityKind(TerminalCapability::ReadTitle), reply.c_str());
    return;
  }
  // A name that is too long is ignored rather than shortened, so the previous identifier stays.
  if (all.size() > 255) return;
  if (all.empty()) {
    applicationId = TextBuffer{};
  } else {
    (void)applicationId.assign(all.size(), all.data());
  }
}

}  // namespace talvenrik
