#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

using testing_support::feed;

std::string printed(Terminal& t) {
  std::fflush(t.printer.printerStream);
  std::rewind(t.printer.printerStream);
  std::string text;
  int ch = 0;
  while ((ch = std::fgetc(t.printer.printerStream)) != EOF) text += static_cast<char>(ch);
  return text;
}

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
    Terminal t;
    t.printer.printerStream = std::tmpfile();
    ASSERT_NE(t.printer.printerStream, nullptr);
    feed(t, c.input);
    EXPECT_EQ(printed(t), c.expected) << testing::PrintToString(std::string(c.input));
  }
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
