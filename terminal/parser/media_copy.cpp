// Media copy to the owner's printer sink, and the console functions of
// CSI ].

#include <algorithm>
#include <string>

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

}  // namespace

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
      if (screenBlanked[activeBuffer] && isOscAllowed(capabilityKind(TerminalCapability::BlankDisplay), 0, nullptr)) {
        screenBlanked[activeBuffer] = 0;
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
