/*
 * Tests printing and the console's blanking functions against recorders that stand in for the
 * owner's printer and host. Media copy either prints rows from the grid or switches to controller
 * mode, where input goes to the printer and bypasses the screen until the end sequence arrives.
 * The recorders are counted references or installed pointers, so they must live longer than the
 * terminal that uses them. Blanking covers both buffers at once and depends on the policy level
 * when the unblank request arrives.
 */
#include <gtest/gtest.h>

#include <string>

#include "terminal/parser/tests/screen_text.h"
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
  // Gaps before and between characters are printed as spaces, and an empty row as a bare newline.
  // The first case stops at the margin, after row 3. The second turns on full-screen extent and a
  // closing form feed, so margins 1;2 are ignored and 24 rows come out. CSI ? 1 i prints the
  // cursor's row alone.
  const Case cases[] = {
      {"ab d\x1b[2;3Hx\x1b[1;3r\x1b[i", "ab d\n  x\n\n"},
      {"ab\x1b[?19h\x1b[?18h\x1b[1;2r\x1b[i", "ab\n" + std::string(23, '\n') + "\f"},
      {"\x1b[2;1Hline\x1b[?1i", "line\n"},
      {"\x1b[5i\x1b[4i", ""},
      {"\x1b[3i", ""},
  };
  for (const Case& c : cases) {
    // Declared before the terminal, so it is destroyed after it and is still there when the
    // terminal gives up its reference.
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
    // The reset clears the 'x' but must neither drop the printer nor take a second reference. The
    // rest of the chunk, 'y' and the print request, then reaches the same printer.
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
  // Entering controller mode also ends auto print.
  feed(t, "\x1b[5i");
  EXPECT_EQ(t.printer.printerMode, PrinterMode::controller);
  EXPECT_EQ(t.printer.autoPrint, 0);
}

// Printer controller mode hands the program's bytes to the printer until MC
// 4, whatever they are; the screen sees only what comes before and after.
TEST(PrinterController, PassesBytesThroughUntilItsEnd) {
  struct Case {
    const char* name;
    std::string input;
    std::string printed;
    std::string screen;
  };
  // The case with a NUL gives its length, 17, because a plain literal would stop at that byte. It
  // also has an XON inside the end sequence, which must still be recognised. In the cut character,
  // E2 82 still waits for a third byte; x breaks it off, so the following 0x9B is a control again.
  const Case cases[] = {
      {"plain text", "A\x1b[5ihello\x1b[4iB", "hello", "AB"},
      {"8-bit end", "A\x1b[5ihi\x9b" "4iB", "hi", "AB"},
      {"other sequences pass as they are", "\x1b[5ia\x1b[4xb\x1b[1mc\x1b[4i", "a\x1b[4xb\x1b[1mc", ""},
      {"MC 5 inside is swallowed", "\x1b[5ia\x1b[5ib\x1b[4iZ", "ab", "Z"},
      {"ESC ESC keeps the second", "\x1b[5i\x1b\x1b[4iZ", "\x1b", "Z"},
      {"XON, XOFF and NUL are dropped", std::string("\x1b[5ia\x11" "b\x13" "c\0d\x1b\x11[4iZ", 17), "abcd", "Z"},
      {"a control of the screen is printed", "\x1b[5i\x1b" "c\x1b[2J\x1b[4iok", "\x1b" "c\x1b[2J", "ok"},
      // In UTF-8 output 0x9B is also a continuation byte: U+00DB is C3 9B,
      // U+1F61B is F0 9F 98 9B.
      {"0x9B inside a character is text", "\x1b[5i\xc3\x9b" "4i\x1b[4iB", "\xc3\x9b" "4i", "B"},
      {"0x9B ending a four-byte character is text", "\x1b[5i\xf0\x9f\x98\x9b" "4i\x1b[4iB",
       "\xf0\x9f\x98\x9b" "4i", "B"},
      {"0x9B after a whole character is CSI", "\x1b[5i\xc3\x9b\x9b" "4iB", "\xc3\x9b", "B"},
      {"0x9B after a cut character is CSI", "\x1b[5i\xe2\x82x\x9b" "4iB", "\xe2\x82x", "B"},
      {"a lead byte after a cut one starts the character", "\x1b[5i\xc3\xc3\x9b" "4i\x1b[4iB",
       "\xc3\xc3\x9b" "4i", "B"},
      {"under an 8-bit set every 0x9B is CSI", "\x1b%@\x1b[5i\xc3\x9b" "4iB", "\xc3", "B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs in one piece and again one byte at a time, since the end sequence or a
    // character may be split at any point between chunks.
    for (bool byteByByte : {false, true}) {
      PrinterRecorder printer;
      Terminal t;
      t.installPrinterSink(&printer);
      if (byteByByte) {
        (void)testing_support::feedInPieces(t, c.input, testing_support::everyByteCuts(c.input.size()));
      } else {
        feed(t, c.input);
      }
      EXPECT_EQ(printer.text, c.printed);
      EXPECT_EQ(testing_support::rowText(t, 0), c.screen);
      EXPECT_EQ(t.printer.printerMode, PrinterMode::off);
    }
  }
}

TEST(PrinterController, WithoutAPrinterTheEndIsStillSeen) {
  Terminal t;
  // With nobody to receive it, the text is dropped and not shown on the screen instead.
  feed(t, "\x1b[5isecret\x1b[4ishown");
  EXPECT_EQ(t.printer.printerMode, PrinterMode::off);
  EXPECT_EQ(testing_support::rowText(t, 0), "shown");
}

TEST(PrinterController, AHeldPrefixWaitsForTheNextChunk) {
  PrinterRecorder printer;
  Terminal t;
  t.installPrinterSink(&printer);
  feed(t, "\x1b[5iab\x1b[");
  // ESC [ may be the start of the end sequence, so it is held back and the parser counts as busy.
  // Once "4i" completes it, none of those bytes are printed and the rest goes to the screen.
  EXPECT_EQ(printer.text, "ab");
  EXPECT_FALSE(Terminal::parserIdle(&t));
  feed(t, "4");
  feed(t, "ixy");
  EXPECT_EQ(printer.text, "ab");
  EXPECT_EQ(testing_support::rowText(t, 0), "xy");
}

TEST(ConsoleFunctions, BlankAndPowerdownTimesAreClipped) {
  Terminal t;
  // 99 minutes is cut to 60, while 7 is within the range and kept.
  feed(t, "\x1b[9;99]\x1b[14;7]");
  EXPECT_EQ(t.consoleBlankMinutes, 60);
  EXPECT_EQ(t.consolePowerdownMinutes, 7);
  t.screenBlanked[0] = 1;
  feed(t, "\x1b[13]");
  EXPECT_EQ(t.screenBlanked[0], 0);
}

// The owner told of an unblank.
struct UnblankRecorder final : TerminalHost {
  int unblanks = 0;
  void unblank(int32_t value) override {
    EXPECT_EQ(value, 0);
    ++unblanks;
  }
};

// The saver blanks the screen, not a buffer: CSI 13 ] brings it back whole,
// whichever buffer is shown, so that neither the saver's tick nor the next
// output still takes it for blanked.
TEST(ConsoleFunctions, UnblankingClearsTheWholeBlankedState) {
  struct Case {
    const char* name;
    const char* before;  // fed before the screen is blanked
    uint8_t policyLevel;
    bool blankedAfter;
  };
  const Case cases[] = {
      {"primary screen", "", 0, false},
      {"alternate screen", "\x1b[?1049h", 0, false},
      {"alternate screen, refused", "\x1b[?1049h", 3, true},
      {"primary screen, refused", "", 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UnblankRecorder host;
    Terminal t;
    t.installHost(&host);
    feed(t, c.before);
    // A nonempty prefix means that the alternate buffer, index 1, should be showing.
    ASSERT_EQ(t.activeBuffer, *c.before != '\0' ? 1 : 0);
    // Thirty minutes of silence under mode 97.
    feed(t, "\x1b[?97h");
    // The first tick starts the silent period and returns false. 30 minutes are 1800 s, so 108000
    // means 60 units a second, and the screen blanks as soon as that span is reached.
    EXPECT_FALSE(t.screenSaverTick(1000));
    ASSERT_TRUE(t.screenSaverTick(1000 + 108000));
    // Raised after the blanking, so that it affects the unblank request and not the setup.
    t.hooks.policyLevel = c.policyLevel;
    feed(t, "\x1b[13]");
    EXPECT_EQ(t.screenBlanked[0] != 0, c.blankedAfter);
    EXPECT_EQ(t.screenBlanked[1] != 0, c.blankedAfter);
    EXPECT_EQ(host.unblanks, c.blankedAfter ? 0 : 1);
    // Allowed, it unblanks what is still blanked, and only that.
    t.hooks.policyLevel = 0;
    feed(t, "\x1b[13]");
    EXPECT_EQ(t.screenBlanked[0], 0);
    EXPECT_EQ(t.screenBlanked[1], 0);
    // In the refused cases this is the first notice; in the allowed ones the screen was already
    // back, and the second request must not notify the host again.
    EXPECT_EQ(host.unblanks, 1);
    // Detaches the host while both objects still exist.
    t.installHost(nullptr);
  }
}

}  // namespace
}  // namespace talvenrik
