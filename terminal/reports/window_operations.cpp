// CSI t: the window operations and DECSLPP; the title stack, the title modes
// and the page-size functions DECSNLS and DECSCPP.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/utf8.h"
#include "terminal/osc/reply_buffer.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

// Answers queries about the window's state, size, position and titles, hands window changes to the
// host and applies page-size requests. windowOpsOrPageSize splits CSI t by its first parameter: 24
// and above resizes directly, smaller values reach windowOperation if the policy allows. Title
// queries pass their text through titleReportText, which hex-encodes or strips it according to
// titleModes. The title stack is two parallel arrays, each with a mask of filled slots; pushTitle
// and popTitle must keep arrays, masks and titleStackDepth in step.
constexpr uint16_t kStatus = capabilityKind(TerminalCapability::ReadStatus);
constexpr uint16_t kSize = capabilityKind(TerminalCapability::ReadSize);
constexpr uint16_t kWindowPosition = capabilityKind(TerminalCapability::ReadWindowPosition);
constexpr uint16_t kTitle = capabilityKind(TerminalCapability::ReadTitle);
constexpr uint16_t kManipulateWindow = capabilityKind(TerminalCapability::ManipulateWindow);

constexpr int32_t kTitleStackSlots = 10;
constexpr uint64_t kPoppedTitleLimit = 4096;
constexpr int32_t kDefaultCellWidth = 8;
constexpr int32_t kDefaultCellHeight = 16;

// A parameter handed to the host: -1 when not given or given without digits.
int32_t hostArgument(const Terminal& t, int32_t i) { return t.paramHadDigits(i) ? t.sequence.csiParams[i] : -1; }

// Zero pixels means the size is not known and falls back to 8 by 16, so operation 19 never divides
// by zero.
int32_t cellWidth(const Terminal& t) {
  return t.geometry.cellWidthPixels != 0 ? t.geometry.cellWidthPixels : kDefaultCellWidth;
}
int32_t cellHeight(const Terminal& t) {
  return t.geometry.cellHeightPixels != 0 ? t.geometry.cellHeightPixels : kDefaultCellHeight;
}

// "\033[" code ";" first ";" second "t"
void reportPair(Terminal& t, uint16_t kind, int32_t code, int32_t first, int32_t second) {
  ReplyBuffer reply;
  reply.appendPair("\x1b[");
  reply.appendInt(code);
  reply.appendByte(";");
  reply.appendInt(first);
  reply.appendByte(";");
  reply.appendInt(second);
  reply.appendByte("t");
  t.writeReply(kind, reply);
}

void reportTitle(Terminal& t, const char (&head)[4], const TextBuffer& text) {
  std::string reply = head;
  reply += t.titleReportText(text);
  reply += "\x1b\\";
  t.writeReply(kTitle, reply.data(), reply.size());
}

void noteTitleChanged(Terminal& t) {
  if (!t.stateChanged) {
    ++t.stateRevision;
    t.stateChanged = 1;
  }
}

// The length of a well-formed UTF-8 sequence at the start of the bytes, or 0.
size_t wellFormedLength(const uint8_t* bytes, size_t length) {
  const utf8_detail::Lead& lead = utf8_detail::kLeads.entries[bytes[0]];
  if (bytes[0] < 0x80) return 1;
  // expected counts the bytes after the lead. A three-byte sequence has 2, so with two bytes left
  // 2 <= 2 holds and the cut sequence yields 0.
  if (lead.expected == 0 || length <= lead.expected) return 0;
  if (bytes[1] < lead.low || bytes[1] > lead.high) return 0;
  for (size_t i = 2; i <= lead.expected; ++i) {
    if (bytes[i] < 0x80 || bytes[i] > 0xBF) return 0;
  }
  return size_t{lead.expected} + 1;
}

// what is 0 for both names, 1 for the icon name and 2 for the window title. The part not asked for
// is emptied and its mask bit cleared, so a reused slot keeps nothing from an earlier push.
void writeStackSlot(Terminal& t, int32_t slot, int32_t what) {
  const auto bit = static_cast<uint16_t>(1u << slot);
  if (what == 0 || what == 1) {
    t.titleStackIcons[slot].copyFrom(t.iconName);
    t.titleStackHasIcon |= bit;
  } else {
    t.titleStackIcons[slot] = TextBuffer{};
    t.titleStackHasIcon &= static_cast<uint16_t>(~bit);
  }
  if (what == 0 || what == 2) {
    t.titleStackTitles[slot].copyFrom(t.windowTitle);
    t.titleStackHasTitle |= bit;
  } else {
    t.titleStackTitles[slot] = TextBuffer{};
    t.titleStackHasTitle &= static_cast<uint16_t>(~bit);
  }
}

// The first slot from `start` down to 0 whose mask bit is set, or -1.
int32_t findStacked(uint16_t mask, int32_t start) {
  // With bits 0 and 2 set, a search from slot 3 gives 2 and one from slot 1 gives 0.
  for (int32_t slot = start; slot >= 0; --slot) {
    if ((mask >> slot) & 1) return slot;
  }
  return -1;
}

void takeStacked(TextBuffer& target, const TextBuffer& source) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(source.data);
  const uint64_t length = source.size > 0 ? source.size - 1 : 0;
  const size_t kept = truncateUtf8(length, bytes, kPoppedTitleLimit);
  TextBuffer copy;
  if (kept > 0 && copy.assign(kept, bytes).ok == 0) std::abort();
  target = std::move(copy);
}

}  // namespace

std::string Terminal::titleReportText(const TextBuffer& text) const {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data);
  const size_t length = text.size > 0 ? text.size - 1 : 0;
  std::string out;
  // Bit 2 is title mode 1 as set by changeTitleModes. "Hi" then goes out as "4869", and since hex
  // digits are the whole output, no control stripping is needed.
  if (titleModes & 2) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
      out.push_back(kHex[bytes[i] >> 4]);
      out.push_back(kHex[bytes[i] & 15]);
    }
    return out;
  }
  return stripReportControls(bytes, length);
}

// The text goes back into the program's input, so nothing in it may read as
// a control: C0, DEL, C1 in UTF-8 and lone C1 bytes, which a reader of 8-bit
// controls would take as CSI, OSC and their kin.
std::string stripReportControls(const uint8_t* bytes, size_t length) {
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length;) {
    const uint8_t b = bytes[i];
    const size_t n = wellFormedLength(bytes + i, length - i);
    // A malformed byte is judged alone and the scan moves on by one, so the bytes after it can
    // still form a sequence. 41 9B 42 comes out as 41 42, while a stray E9 is kept.
    if (n == 0) {
      if (b < 0x80 || b > 0x9F) out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // C2 followed by 80 to 9F encodes U+0080 to U+009F, the C1 controls. Both bytes go together
    // because i advances by n.
    const bool control = b < 0x20 || b == 0x7F || (n == 2 && b == 0xC2 && bytes[i + 1] <= 0x9F);
    if (!control) out.append(reinterpret_cast<const char*>(bytes + i), n);
    i += n;
  }
  return out;
}

void Terminal::windowOpsOrPageSize() {
  // Values from 24 up are a line count, not an operation, and are handled before allowWindowOps is
  // consulted. CSI 36 t asks for 36 rows; a count above kMaxScreenSide is cut to it.
  if (sequence.csiParamCount >= 1 && sequence.csiParams[0] >= 24) {
    const int32_t newRows = std::min(sequence.csiParams[0], kMaxScreenSide);
    if (newRows != rows) resize(newRows, columns, true);
    return;
  }
  if (policy.allowWindowOps) windowOperation();
}

void Terminal::windowOperation() {
  if (sequence.csiParamCount < 1) return;
  const int32_t operation = sequence.csiParams[0];
  const int32_t first = hostArgument(*this, 1);
  const int32_t second = hostArgument(*this, 2);
  auto permitted = [&] { return hooks.host != nullptr && isOscAllowed(kManipulateWindow, operation, nullptr); };
  switch (operation) {
    case 1: case 2: case 4: case 5: case 6: case 7: case 9: case 10:
      if (permitted()) hooks.host->windowOperation(operation, first, second);
      return;
    case 3:
      if (permitted()) hooks.host->windowOperation(3, first >= 0 ? first : 0, second >= 0 ? second : 0);
      return;
    case 8:
      // Permission is asked before looking for a host, because without one the terminal resizes
      // itself. That path needs both sizes to be at least 1, while a host is passed -1 for one
      // left out.
      if (!isOscAllowed(kManipulateWindow, operation, nullptr)) return;
      if (hooks.host != nullptr) {
        hooks.host->resizeRequest(first, second);
      } else if (first >= 1 && second >= 1) {
        resize(std::min(first, kMaxScreenSide), std::min(second, kMaxScreenSide), true);
      }
      return;
    case 11: writeReplyText(kStatus, geometry.iconified ? "\x1b[2t" : "\x1b[1t"); return;
    case 13: reportPair(*this, kWindowPosition, 3, geometry.windowX, geometry.windowY); return;
    case 14: {
      // Measured pixels win when nonzero. Otherwise the grid is multiplied out: 24 rows and 80
      // columns of default cells report 384 and 640, height first.
      const PixelSize area = textAreaPixelSize();
      reportPair(*this, kWindowPosition, 4, area.height != 0 ? area.height : rows * cellHeight(*this),
                 area.width != 0 ? area.width : columns * cellWidth(*this));
      return;
    }
    case 15:
      reportPair(*this, kWindowPosition, 5,
                 geometry.screenHeightPixels != 0 ? geometry.screenHeightPixels : rows * cellHeight(*this),
                 geometry.screenWidthPixels != 0 ? geometry.screenWidthPixels : columns * cellWidth(*this));
      return;
    case 16: reportPair(*this, kWindowPosition, 6, cellHeight(*this), cellWidth(*this)); return;
    case 18: reportPair(*this, kSize, 8, rows, columns); return;
    case 19:
      reportPair(
          *this, kSize, 9,
          std::max(1, geometry.screenHeightPixels != 0 ? geometry.screenHeightPixels / cellHeight(*this) : rows),
          std::max(1, geometry.screenWidthPixels != 0 ? geometry.screenWidthPixels / cellWidth(*this) : columns));
      return;
    case 20:
      if (policy.allowTitleReports) reportTitle(*this, "\x1b]L", iconName);
      return;
    case 21:
      if (policy.allowTitleReports) reportTitle(*this, "\x1b]l", windowTitle);
      return;
    case 22: pushTitle(); return;
    case 23: popTitle(); return;
    default: return;
  }
}

void Terminal::pushTitle() {
  const int32_t what = sequence.csiParamCount >= 2 ? sequence.csiParams[1] : 0;
  if (what < 0 || what > 2) return;
  // Numbered slots count from 1 and wrap after 10, so 11 names slot 0 again. This path overwrites
  // the slot and leaves titleStackDepth alone.
  if (sequence.csiParamCount >= 3 && sequence.csiParams[2] >= 1) {
    writeStackSlot(*this, (sequence.csiParams[2] - 1) % kTitleStackSlots, what);
    return;
  }
  int32_t slot = titleStackDepth;
  if (titleStackDepth < kTitleStackSlots) {
    ++titleStackDepth;
  } else {
    // A full stack loses its oldest entry: slots 1 to 9 move down to 0 to 8, freeing slot 9 for
    // the new one.
    for (int32_t i = 0; i + 1 < kTitleStackSlots; ++i) {
      titleStackTitles[i] = std::move(titleStackTitles[i + 1]);
      titleStackIcons[i] = std::move(titleStackIcons[i + 1]);
    }
    // The masks must shift with the arrays, or bit i would no longer describe slot i.
    titleStackHasTitle = static_cast<uint16_t>(titleStackHasTitle >> 1);
    titleStackHasIcon = static_cast<uint16_t>(titleStackHasIcon >> 1);
    slot = kTitleStackSlots - 1;
  }
  writeStackSlot(*this, slot, what);
}

void Terminal::popTitle() {
  const int32_t what = sequence.csiParamCount >= 2 ? sequence.csiParams[1] : 0;
  if (what < 0 || what > 2) return;
  const bool explicitSlot = sequence.csiParamCount >= 3 && sequence.csiParams[2] >= 1;
  int32_t start = 0;
  if (explicitSlot) {
    start = (sequence.csiParams[2] - 1) % kTitleStackSlots;
  } else {
    // A plain pop follows titleStackDepth, so slots filled by number do not count here.
    if (titleStackDepth == 0) return;
    start = titleStackDepth - 1;
  }
  if (what == 0 || what == 1) {
    // The search goes down past slots that lack the wanted name. After a push of both names and
    // then of the icon name alone, popping the title finds it in slot 0, because slot 1 has its
    // title bit clear.
    if (const int32_t slot = findStacked(titleStackHasIcon, start); slot >= 0) {
      takeStacked(iconName, titleStackIcons[slot]);
    }
  }
  if (what == 0 || what == 2) {
    if (const int32_t slot = findStacked(titleStackHasTitle, start); slot >= 0) {
      takeStacked(windowTitle, titleStackTitles[slot]);
      noteTitleChanged(*this);
    }
  }
  // The top slot goes whole, whichever names were asked for and whether or not one was found. A
  // numbered pop leaves its slot and the depth as they were.
  if (!explicitSlot) {
    titleStackTitles[start] = TextBuffer{};
    titleStackIcons[start] = TextBuffer{};
    const auto keep = static_cast<uint16_t>(~(1u << start));
    titleStackHasTitle &= keep;
    titleStackHasIcon &= keep;
    --titleStackDepth;
  }
}

void Terminal::reportTitlePosition() {
  ReplyBuffer reply;
  reply.appendPair("\x1b[");
  reply.appendInt(titleStackDepth);
  reply.appendByte(";");
  reply.appendInt(kTitleStackSlots);
  reply.appendPair("#S");
  writeReply(kStatus, reply);
}

void Terminal::setTitleModes() { changeTitleModes(true); }
void Terminal::resetTitleModes() { changeTitleModes(false); }

void Terminal::changeTitleModes(bool set) {
  const int32_t count = std::min(sequence.csiParamCount, 30);
  for (int32_t i = 0; i < count; ++i) {
    // Parameters are bit numbers from 0 to 3. One without digits is skipped rather than read as 0,
    // so an empty list changes no mode.
    if (!paramHadDigits(i) || sequence.csiParams[i] < 0 || sequence.csiParams[i] > 3) continue;
    const auto bit = static_cast<uint8_t>(1u << sequence.csiParams[i]);
    titleModes = static_cast<uint8_t>(set ? titleModes | bit : titleModes & ~bit);
  }
}

void Terminal::setLinesPerScreen() {
  if (conformanceLevel < 64 || firstParam() < 1) return;
  const int32_t newRows = std::min(firstParam(), kMaxScreenSide);
  if (newRows != rows) resize(newRows, columns, true);
}

void Terminal::setColumnsPerPage() {
  if (conformanceLevel < 63) return;
  const int32_t p = firstParam();
  // 0 stands for 80, and widths other than 80 and 132 are ignored by way of -1.
  const int32_t width = p == 0 ? 80 : p == 80 || p == 132 ? p : -1;
  if (width < 0) return;
  // The erase has to come before resize, while the columns from width on still exist.
  if (width < columns && grid) {
    // The columns past the new width go; a wide character cut by the new
    // edge goes whole.
    const int other = grid->activeBuffer == 0 ? 1 : 0;
    for (int32_t row = 0; row < rows; ++row) {
      const Cell* edge = grid->peekCell(row, width);
      // A tail cell at the new edge means its lead sits one column to the left. Going from 132 to
      // 80 with a tail in column 80, the erase starts at 79, so no half character is left behind.
      grid->eraseSpan(row, edge != nullptr && (edge->flags & CellFlag::WideTail) ? width - 1 : width, columns - 1,
                      defaultBlankCell);
      const Cell* cells = grid->rowCells(other, row);
      const bool cutOther = cells != nullptr && (cells[width].flags & CellFlag::WideTail);
      grid->fillSpanInOtherBuffer(row, cutOther ? width - 1 : width, columns - 1, defaultBlankCell);
    }
  }
  if (width != columns) resize(rows, width, false);
}

}  // namespace talvenrik
