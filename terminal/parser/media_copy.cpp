// Media copy to the owner's printer sink, and the console functions of
// CSI ].

#include <algorithm>
#include <cstring>
#include <string>

#include "core/control_bytes.h"
#include "terminal/parser/control_functions.h"
#include "terminal/parser/parser.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

void printRows(Terminal& t, int32_t first, int32_t last) {
  for (int32_t row = first; row <= last; ++row) t.printLine(row);
}

// The form feed DECPFF asks for after a printed screen.
void printFormFeed(Terminal& t) {
  static constexpr uint8_t kFormFeed = '\f';
  if (t.modes.printFormFeed) t.hooks.printerSink->write(&kFormFeed, 1);
}

constexpr uint8_t kXon = 0x11;
constexpr uint8_t kXoff = 0x13;

// The sequences printer controller mode watches for: the two closing MC 4,
// then the two MC 5 that it swallows while already on.
struct PrinterSequence {
  uint8_t bytes[4];
  uint8_t length;
  bool closes;
};
constexpr PrinterSequence kPrinterSequences[] = {
    {{kEsc, '[', '4', 'i'}, 4, true},
    {{kEsc, '[', '5', 'i'}, 4, false},
    {{kCsi, '4', 'i', 0}, 3, true},
    {{kCsi, '5', 'i', 0}, 3, false},
};

enum class HeldMatch : uint8_t { none, prefix, closes, swallowed };

HeldMatch matchHeld(const uint8_t* held, int32_t length) {
  for (const PrinterSequence& sequence : kPrinterSequences) {
    if (length > sequence.length || std::memcmp(held, sequence.bytes, static_cast<size_t>(length)) != 0) continue;
    if (length < sequence.length) return HeldMatch::prefix;
    return sequence.closes ? HeldMatch::closes : HeldMatch::swallowed;
  }
  return HeldMatch::none;
}

void toPrinter(Terminal& t, const uint8_t* bytes, size_t length) {
  if (t.hooks.printerSink != nullptr && length > 0) t.hooks.printerSink->write(bytes, length);
}

// Follows the UTF-8 characters of output the parser would decode, so that the
// 8-bit CSI counts only where the byte is one: in UTF-8 output 0x9B is also a
// continuation byte (U+00DB is C3 9B). Under an 8-bit character set every
// 0x9B is the control.
struct PrinterBytes {
  uint8_t& continuations;
  bool utf8;

  // Whether `b` may start an end sequence here.
  bool opens(uint8_t b) const { return b == kEsc || (b == kCsi && (!utf8 || continuations == 0)); }

  void take(uint8_t b) {
    if (!utf8) return;
    if (continuations > 0 && (b & 0xC0) == 0x80) {
      --continuations;
      return;
    }
    continuations = b >= 0xC2 && b <= 0xDF ? 1 : b >= 0xE0 && b <= 0xEF ? 2 : b >= 0xF0 && b <= 0xF4 ? 3 : 0;
  }
};

}  // namespace

int32_t Terminal::printerControllerInput(const uint8_t* bytes, int32_t count) {
  int32_t i = 0;
  const bool dropNul = modes.ignoreNul != 0;
  const auto dropped = [dropNul](uint8_t b) { return b == kXon || b == kXoff || (b == 0 && dropNul); };
  PrinterBytes stream{printer.utf8Continuations, sequence.legacyDecoder.kind() == 0};
  while (i < count && printer.printerMode == PrinterMode::controller) {
    const uint8_t b = bytes[i++];
    if (dropped(b)) continue;
    if (printer.printerMatchLength == 0) {
      const bool opens = stream.opens(b);
      stream.take(b);
      if (opens) {
        printer.printerMatch[0] = b;
        printer.printerMatchLength = 1;
        continue;
      }
      // A run up to the next byte that could start a sequence or is dropped
      // goes to the printer in one write.
      const int32_t start = i - 1;
      while (i < count && !dropped(bytes[i]) && !stream.opens(bytes[i])) stream.take(bytes[i++]);
      toPrinter(*this, bytes + start, static_cast<size_t>(i - start));
      continue;
    }
    uint8_t held[5];
    const int32_t heldLength = printer.printerMatchLength;
    std::memcpy(held, printer.printerMatch, static_cast<size_t>(heldLength));
    held[heldLength] = b;
    switch (matchHeld(held, heldLength + 1)) {
      case HeldMatch::closes:
        printer.printerMode = PrinterMode::off;
        printer.printerMatchLength = 0;
        break;
      case HeldMatch::swallowed: printer.printerMatchLength = 0; break;
      case HeldMatch::prefix:
        printer.printerMatch[heldLength] = b;
        printer.printerMatchLength = static_cast<uint8_t>(heldLength + 1);
        break;
      case HeldMatch::none: {
        const bool opens = stream.opens(b);
        stream.take(b);
        if (opens) {
          toPrinter(*this, held, static_cast<size_t>(heldLength));
          printer.printerMatch[0] = b;
          printer.printerMatchLength = 1;
        } else {
          toPrinter(*this, held, static_cast<size_t>(heldLength + 1));
          printer.printerMatchLength = 0;
        }
        break;
      }
    }
  }
  return i;
}

void Terminal::printLine(int32_t row) {
  if (hooks.printerSink == nullptr || !grid || row < 0 || row >= rows) return;
  int32_t end = -1;
  for (int32_t column = 0; column < columns; ++column) {
    const Cell cell = grid->readCell(row, column).cell;
    if (cell.codePoint != 0 && cell.codePoint != ' ' && !(cell.flags & CellFlag::WideTail)) end = column;
  }
  std::string text;
  for (int32_t column = 0; column <= end; ++column) {
    const Cell cell = grid->readCell(row, column).cell;
    if (cell.flags & CellFlag::WideTail) continue;
    appendUtf8ToString(text, cell.codePoint == 0 ? ' ' : cell.codePoint);
  }
  text += '\n';
  hooks.printerSink->write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void Terminal::printScreen() {
  if (hooks.printerSink == nullptr) return;
  if (modes.printFullScreen) {
    printRows(*this, 0, rows - 1);
  } else {
    printRows(*this, activeCursor->topMargin, activeCursor->bottomMargin);
  }
  printFormFeed(*this);
}

void Terminal::mediaCopy() {
  switch (firstParam()) {
    case 0: printScreen(); break;
    case 4: printer.printerMode = PrinterMode::off; break;
    case 5:
      printer.printerMode = PrinterMode::controller;
      printer.printerMatchLength = 0;
      printer.utf8Continuations = 0;
      printer.autoPrint = 0;
      break;
    default: break;
  }
}

void Terminal::decMediaCopy() {
  switch (firstParam()) {
    case 1: printLine(activeCursor->row); break;
    case 4: printer.autoPrint = 0; break;
    case 5: printer.autoPrint = 1; break;
    case 10:
      if (hooks.printerSink == nullptr) break;
      printRows(*this, 0, rows - 1);
      printFormFeed(*this);
      break;
    case 11: printScreen(); break;
    default: break;
  }
}

void Terminal::consoleFunction() {
  const int32_t value = sequence.csiParamCount >= 2 ? std::clamp(sequence.csiParams[1], 0, 60) : 0;
  switch (firstParam()) {
    case 9: consoleBlankMinutes = static_cast<uint16_t>(value); break;
    case 13:
      // The two bytes are the screen's (blanked, and blanked by the saver's
      // tick), not one per buffer: both go.
      if ((screenBlanked[0] || screenBlanked[1]) &&
          isOscAllowed(capabilityKind(TerminalCapability::BlankDisplay), 0, nullptr)) {
        screenBlanked[0] = 0;
        screenBlanked[1] = 0;
        if (hooks.host != nullptr) hooks.host->unblank(0);
      }
      break;
    case 14: consolePowerdownMinutes = static_cast<uint16_t>(value); break;
    default: break;
  }
}

namespace controls {

void mc(Terminal& t, int32_t) { t.mediaCopy(); }
void mcDec(Terminal& t, int32_t) { t.decMediaCopy(); }
void linuxConsoleSettings(Terminal& t, int32_t) { t.consoleFunction(); }

}  // namespace controls
}  // namespace talvenrik
