#include <gtest/gtest.h>

#include <string>

#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

using testing_support::feed;

// The owner's printer: keeps what the terminal printed.
struct PrinterRecorder final : TerminalOutputSink {
  std::string text;
  void write(const uint8_t* bytes, size_t length) override {
    text.append(reinterpret_cast<const char*>(bytes), length);
  }
};

TEST(MediaCopy, PrintsRowsUpToTheirLastCharacter) {
  struct Case {
    const char* input;
    std::string expected;
  };
  const Case cases[] = {
      {"ab d\x1b[2;3Hx\x1b[1;3r\x1b[i", "ab d\n  x\n\n"},
      {"ab\x1b[?19h\x1b[?18h\x1b[1;2r\x1b[i", "ab\n" + std::string(23, '\n') + "\f"},
      {"\x1b[2;1Hline\x1b[?1i", "line\n"},
      {"\x1b[5i\x1b[4i", ""},
      {"\x1b[3i", ""},
  };
  for (const Case& c : cases) {
    PrinterRecorder printer;
    Terminal t;
    t.installPrinterSink(&printer);
    feed(t, c.input);
    EXPECT_EQ(printer.text, c.expected) << testing::PrintToString(std::string(c.input));
  }
}

TEST(MediaCopy, AFullResetKeepsTheOwnersPrinter) {
  PrinterRecorder printer;
  {
    Terminal t;
    t.installPrinterSink(&printer);
    EXPECT_EQ(printer.refCount, 1u);
    feed(t, "x\x1b" "cy\x1b[i");
    EXPECT_EQ(printer.refCount, 1u);
  }
  EXPECT_EQ(printer.text, "y\n" + std::string(23, '\n'));
  EXPECT_EQ(printer.refCount, 0u);
}

TEST(MediaCopy, PrinterControllerAndAutoPrintSwitches) {
  Terminal t;
  feed(t, "\x1b[?5i");
  EXPECT_EQ(t.printer.autoPrint, 1);
  feed(t, "\x1b[5i");
  EXPECT_EQ(t.printer.printerMode, PrinterMode::controller);
  EXPECT_EQ(t.printer.autoPrint, 0);
}

TEST(ConsoleFunctions, BlankAndPowerdownTimesAreClipped) {
  Terminal t;
  feed(t, "\x1b[9;99]\x1b[14;7]");
  EXPECT_EQ(t.consoleBlankMinutes, 60);
  EXPECT_EQ(t.consolePowerdownMinutes, 7);
  t.screenBlanked[0] = 1;
  feed(t, "\x1b[13]");
  EXPECT_EQ(t.screenBlanked[0], 0);
}

}  // namespace
}  // namespace talvenrik
