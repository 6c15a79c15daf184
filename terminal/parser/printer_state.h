#pragma once

#include <cstdint>

namespace talvenrik {

// Printer controller mode (MC 5 until MC 4) hands every byte to the printer.
enum class PrinterMode : uint8_t {
  off = 0,
  controller = 5,
};

// The printer port: the controller mode and how much of its closing MC 4 it
// has matched, and auto print. What is printed goes to the owner's printer
// sink.
struct PrinterState {
  PrinterMode printerMode = PrinterMode::off;
  uint8_t printerMatch[4] = {};
  uint8_t printerMatchLength = 0;
  uint8_t autoPrint = 0;
  // Continuation bytes still due of the UTF-8 character passing through: a
  // 0x9B among them is part of that character, not CSI.
  uint8_t utf8Continuations = 0;
};

}  // namespace talvenrik
