/*
 * Feeds hex-encoded XTGETTCAP and XTGETXRES queries to a terminal and compares the full reply byte
 * for byte. The terminfo tests come first and check the table and its parser without a terminal.
 * The query tests then run rows of TcapCase, with a new Terminal for each row so that no mode
 * carries over. An empty expected reply means the terminal must stay silent, which is not the same
 * as the 0+r refusal.
 */
#include <gtest/gtest.h>

#include <string>

#include "terminal/terminfo/terminfo.h"
#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

using testing_support::feed;

// Digits come out in upper case, high nibble first: ESC (0x1B) gives "1B". The cast matters where
// char is signed, since a byte from 0x80 up would otherwise shift to a negative index.
std::string hexOf(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : bytes) {
    out.push_back(kHex[static_cast<uint8_t>(c) >> 4]);
    out.push_back(kHex[static_cast<uint8_t>(c) & 15]);
  }
  return out;
}

std::string tcap(const std::string& names) { return "\x1bP+q" + names + "\x1b\\"; }
// Encodes the name in upper case, while the terminal echoes the digits as it received them. That
// is why the lowercase hex row spells out its reply.
std::string answer(const std::string& name, const std::string& value) {
  return "\x1bP1+r" + hexOf(name) + "=" + hexOf(value) + "\x1b\\";
}

TEST(Terminfo, BuiltinEntryParsesToItsCapabilities) {
  const TerminfoTable& table = builtinTerminfo();
  ASSERT_EQ(table.size(), 267u);
  EXPECT_EQ(table[0].name, "name");
  EXPECT_EQ(table[0].value, "xterm-talvenrik");
  // "<missing>" keeps an absent name apart from a boolean such as am, which is present with an
  // empty value.
  auto value = [&](std::string_view name) -> std::string {
    for (const auto& c : table) {
      if (c.name == name) return c.value;
    }
    return "<missing>";
  };
  EXPECT_EQ(value("colors"), "256");
  EXPECT_EQ(value("pairs"), "65536");
  EXPECT_EQ(value("it"), "8");
  EXPECT_EQ(value("am"), "");
  EXPECT_EQ(value("kbs"), "\x7f");
  EXPECT_EQ(value("bel"), "\x07");
  // The literal is split because \x1bc would be read as one longer hex escape.
  EXPECT_EQ(value("rs1"), "\x1b" "c\x1b]104\x07");
  EXPECT_EQ(value("Ss"), "\x1b[%p1%d q");
  EXPECT_EQ(value("xr"), "\x1bP>|[ -~]+\x1b\\");
  EXPECT_EQ(value("initc").substr(0, 13), "\x1b]4;%p1%d;rgb");
  EXPECT_EQ(value("Talvenrik extensions"), "<missing>");
}

TEST(Terminfo, ParserDecodesEscapesNumbersAndCancels) {
  // In the value of a, \101 is octal for A, \0 becomes 0x80, ^A is 0x01 and \, is a plain comma.
  // Numbers follow C prefixes: 010 is 8, 0x1F is 31, and 12z stops at 12. The comma in the # line
  // splits nothing and gone@ adds no entry, which leaves six.
  const TerminfoTable table =
      parseTerminfoSource("x|y|desc,\n# comment, here\n\ta=\\101\\0^A\\,b, n#010, h#0x1F, d#12z, gone@, bool,\n");
  ASSERT_EQ(table.size(), 6u);
  EXPECT_EQ(table[1].name, "a");
  EXPECT_EQ(table[1].value, std::string("A\x80\x01,b"));
  EXPECT_EQ(table[2].value, "8");
  EXPECT_EQ(table[3].value, "31");
  EXPECT_EQ(table[4].value, "12");
  EXPECT_EQ(table[5].name, "bool");
}

TEST(Terminfo, BuiltinNames) {
  EXPECT_TRUE(isBuiltinTerminfoName("xterm-talvenrik"));
  EXPECT_TRUE(isBuiltinTerminfoName("talvenrik-256color"));
  EXPECT_FALSE(isBuiltinTerminfoName("Talvenrik with xterm 256-color"));
  EXPECT_FALSE(isBuiltinTerminfoName("linux"));
}

struct TcapCase {
  const char* name;
  std::string setup;
  std::string query;
  std::string reply;
};

TEST(Xtgettcap, AnswersFromTheEntryAndTheKeyboardModes) {
  // 436F is Co and 323536 is 256. kf29 is 24 + 5, so it answers as F5 with modifier 5. An unknown
  // name after a known one leaves just its ";", but an unknown name alone turns the reply into
  // 0+r. Sixty-six digits make 33 bytes, one past the name limit.
  const TcapCase cases[] = {
      {"Co", "", tcap("436F"), "\x1bP1+r436F=323536\x1b\\"},
      {"RGB", "", tcap("524742"), "\x1bP1+r524742=38\x1b\\"},
      {"boolean", "", tcap("616D"), "\x1bP1+r616D=\x1b\\"},
      {"lowercase hex", "", tcap("636f"), "\x1bP1+r636f=3830\x1b\\"},
      {"kcuu1", "", tcap(hexOf("kcuu1")), answer("kcuu1", "\x1b[A")},
      {"kcuu1 under DECCKM", "\x1b[?1h", tcap(hexOf("kcuu1")), answer("kcuu1", "\x1bOA")},
      {"termcap ku", "\x1b[?1h", tcap(hexOf("ku")), answer("ku", "\x1bOA")},
      {"kUP5", "", tcap(hexOf("kUP5")), answer("kUP5", "\x1b[1;5A")},
      {"kUP5 with modifyCursorKeys 1", "\x1b[>1;1m", tcap(hexOf("kUP5")), answer("kUP5", "\x1b[5A")},
      {"kUP5 with modifyCursorKeys 3", "\x1b[>1;3m", tcap(hexOf("kUP5")), answer("kUP5", "\x1b[>1;5A")},
      {"kri", "", tcap(hexOf("kri")), answer("kri", "\x1b[1;2A")},
      {"kf1", "", tcap(hexOf("kf1")), answer("kf1", "\x1bOP")},
      {"kf5", "", tcap(hexOf("kf5")), answer("kf5", "\x1b[15~")},
      {"kf13", "", tcap(hexOf("kf13")), answer("kf13", "\x1b[1;2P")},
      {"kf29", "", tcap(hexOf("kf29")), answer("kf29", "\x1b[15;5~")},
      {"kf63", "", tcap(hexOf("kf63")), answer("kf63", "\x1b[1;4R")},
      {"known then unknown", "", tcap("436F;7878"), "\x1bP1+r436F=323536;\x1b\\"},
      {"two known", "", tcap("436F;616D"), "\x1bP1+r436F=323536;616D=\x1b\\"},
      {"unknown", "", tcap("7878"), "\x1bP0+r\x1b\\"},
      {"bad hex", "", tcap("4G"), "\x1bP0+r\x1b\\"},
      {"odd hex", "", tcap("436"), "\x1bP0+r\x1b\\"},
      {"empty", "", tcap(""), "\x1bP0+r\x1b\\"},
      {"name past 32 bytes", "", tcap(std::string(66, '6')), "\x1bP0+r\x1b\\"},
      {"parameters refuse", "", "\x1bP1+q436F\x1b\\", ""},
  };
  for (const auto& c : cases) {
    Terminal t;
    (void)feed(t, c.setup);
    EXPECT_EQ(feed(t, c.query), c.reply) << c.name;
  }
}

TEST(Xtgettcap, NothingWithoutTcapOps) {
  Terminal t;
  t.policy.allowTcapOps = 0;
  EXPECT_EQ(feed(t, tcap("436F")), "");
  EXPECT_EQ(feed(t, "\x1bP+Q" + hexOf("saveLines") + "\x1b\\"), "");
  // A refused request must still be consumed, or its bytes would stay in the string buffer.
  EXPECT_EQ(t.sequence.stringLength, 0);
}

TEST(Xtgetxres, AnswersResources) {
  // 353230 is 520, and at level 62 the answer is 220. Unlike XTGETTCAP, an unknown name is echoed
  // after 0+R. Bad hex in first place suppresses the reply, while in second place it keeps what
  // was already written, ";" included.
  const TcapCase cases[] = {
      {"decTerminalID", "", "\x1bP+Q" + hexOf("decTerminalID") + "\x1b\\",
       "\x1bP1+R" + hexOf("decTerminalID") + "=353230\x1b\\"},
      {"decTerminalID at 62", "\x1b[62;1\"p", "\x1bP+Q" + hexOf("decTerminalID") + "\x1b\\",
       "\x1bP1+R" + hexOf("decTerminalID") + "=323230\x1b\\"},
      {"two", "", "\x1bP+Q" + hexOf("allowTcapOps") + ";" + hexOf("saveLines") + "\x1b\\",
       "\x1bP1+R" + hexOf("allowTcapOps") + "=" + hexOf("true") + ";" + hexOf("saveLines") + "=" + hexOf("800") +
           "\x1b\\"},
      {"unknown", "", "\x1bP+Q7878\x1b\\", "\x1bP0+R7878\x1b\\"},
      {"bad first", "", "\x1bP+QZZ\x1b\\", ""},
      {"bad second", "", "\x1bP+Q7878;ZZ\x1b\\", "\x1bP0+R7878;\x1b\\"},
  };
  for (const auto& c : cases) {
    Terminal t;
    (void)feed(t, c.setup);
    EXPECT_EQ(feed(t, c.query), c.reply) << c.name;
  }
}

}  // namespace
}  // namespace talvenrik
