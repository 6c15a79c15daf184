// OSC bytes in, terminal state or reply bytes out: the dispatch and its
// gates, the permission policy and its reports, titles and the colour
// commands.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

using testing_support::feed;

// Collects the commands that no built-in handler takes.
struct FallbackRecorder : TerminalOscFallbackHook {
  std::vector<std::pair<int32_t, std::string>> seen;
  // Copies exactly length bytes while the call runs, so the test relies neither on a terminating
  // zero nor on the buffer living on.
  void unhandledOsc(int32_t number, size_t length, const char* s) override { seen.emplace_back(number, std::string(s, length)); }
};

// Gives one fixed answer to every question. The default 0 refuses, 1 permits, and 2 is not a
// permission for an ordinary capability.
struct AnswerHook : TerminalPolicyHook {
  int32_t answer = 0;
  int32_t allow(uint16_t, uint8_t, int32_t, const void*) override { return answer; }
};

// Counts notifications, so a test can tell one notice per command from one per colour, or from
// none.
struct ColourWatcher : TerminalHost {
  int32_t changes = 0;
  void coloursChanged() override { ++changes; }
};

TEST(OscDispatch, NumbersTitlesAndTheFallback) {
  Terminal t;
  FallbackRecorder fallback;
  t.installOscFallbackHook(&fallback);
  // A missing number acts as 0, which sets both the icon name and the window title.
  feed(t, "\x1b];abc\x07");
  EXPECT_EQ(std::string(t.iconName.text()), "abc");
  EXPECT_EQ(std::string(t.windowTitle.text()), "abc");
  // A letter straight after the number, with no semicolon, makes the command void: the title keeps
  // its text and the fallback is not told.
  feed(t, "\x1b]2x\x07");
  EXPECT_EQ(std::string(t.windowTitle.text()), "abc");
  // A bare number is a valid command with empty text and clears the title.
  feed(t, "\x1b]2\x07");
  EXPECT_EQ(std::string(t.windowTitle.text()), "");
  // The number is capped at 65535 instead of wrapping round, so it cannot turn into that of
  // another command.
  feed(t, "\x1b]99999999;x\x1b\\");
  feed(t, "\x1b]3;y\x07");
  ASSERT_EQ(fallback.seen.size(), 2u);
  EXPECT_EQ(fallback.seen[0], (std::pair<int32_t, std::string>{65535, "x"}));
  EXPECT_EQ(fallback.seen[1], (std::pair<int32_t, std::string>{3, "y"}));
  feed(t, "\x1b]Lmy icon\x07\x1b]7lname\x07\x1b]Ifile\x07");
  EXPECT_EQ(std::string(t.iconName.text()), "my icon");
  EXPECT_EQ(std::string(t.windowTitle.text()), "name");
  EXPECT_EQ(fallback.seen.size(), 2u);
  // The recorder is declared after the terminal and so destroyed before it; taking the hook out
  // first keeps the terminal from holding a dangling pointer.
  t.installOscFallbackHook(nullptr);
}

TEST(OscDispatch, GatesAndClassFlags) {
  Terminal t;
  // With one entry in the allowed list everything else is refused, and that covers the letter form
  // of the title command too.
  t.policy.oscPolicyLists.allowed[0] = 8;
  t.policy.oscPolicyLists.allowedCount = 1;
  feed(t, "\x1b]2;x\x07\x1b]lname\x07");
  EXPECT_EQ(std::string(t.windowTitle.text()), "");
  t.policy.oscPolicyLists = OscPolicyLists{};
  // Refusing 104 also stops the console reset R, so the colour set just below survives both.
  t.policy.oscPolicyLists.refused[0] = 104;
  t.policy.oscPolicyLists.refusedCount = 1;
  // Each two-digit channel is doubled to 16 bits: 01 becomes 0x0101.
  feed(t, "\x1b]4;1;#010203\x07");
  feed(t, "\x1b]104\x07\x1b]R");
  EXPECT_EQ(t.colours.palette[1], (RgbColour{0x0101, 0x0202, 0x0303}));
  t.policy.oscPolicyLists.refuseAll = 1;
  feed(t, "\x1b]2;x\x07");
  EXPECT_EQ(std::string(t.windowTitle.text()), "");
  // Clears the lists first, so the refusal that follows can come only from the title flag.
  t.policy.oscPolicyLists = OscPolicyLists{};
  t.policy.allowTitleOps = 0;
  feed(t, "\x1b]2;x\x07");
  EXPECT_EQ(std::string(t.windowTitle.text()), "");
  t.policy.allowColorOps = 0;
  // The colour flag closes the console form and the numbered form alike.
  feed(t, "\x1b]P1ff0000\x1b]4;2;red\x07");
  EXPECT_NE(t.colours.palette[1], (RgbColour{0xffff, 0, 0}));
  EXPECT_NE(t.colours.palette[2], (RgbColour{0xffff, 0, 0}));
}

TEST(OscDispatch, ConsolePaletteForms) {
  Terminal t;
  const RgbColour red{0xffff, 0, 0};
  // The console form is one hexadecimal index and six colour digits. It is complete after the last
  // digit and needs no terminator.
  feed(t, "\x1b]P1ff0000");
  EXPECT_EQ(t.colours.palette[1], red);
  // The index digit c is entry 12.
  feed(t, "\x1b]Pcff0000");
  EXPECT_EQ(t.colours.palette[12], red);
  // Past the hexadecimal digits, g selects the default foreground.
  feed(t, "\x1b]Pgff0000\x07");
  EXPECT_EQ(t.colours.dynamicColours.foreground, red);
  const ColourSet before = t.colours;
  // An unknown selector and a colour with bad digits both leave the whole colour set as it was.
  feed(t, "\x1b]Pmff0000\x07\x1b]P2ff00zz");
  EXPECT_EQ(t.colours, before);
  feed(t, "\x1b]R");
  EXPECT_TRUE(std::equal(std::begin(t.colours.palette), std::end(t.colours.palette), std::begin(t.defaultColours.palette)));
}

TEST(OscPolicy, BuiltInRuleAndHook) {
  Terminal t;
  // Level 1 without a hook puts the built-in rule in charge: setting colours passes, reading
  // titles and writing the clipboard do not, and neither do kinds 0 and 41.
  t.hooks.policyLevel = 1;
  EXPECT_TRUE(t.isOscAllowed(capabilityKind(TerminalCapability::SetColours), 0, nullptr));
  EXPECT_FALSE(t.isOscAllowed(capabilityKind(TerminalCapability::ReadTitle), 0, nullptr));
  EXPECT_FALSE(t.isOscAllowed(capabilityKind(TerminalCapability::WriteClipboard), 0, nullptr));
  EXPECT_FALSE(t.isOscAllowed(0, 0, nullptr));
  EXPECT_FALSE(t.isOscAllowed(41, 0, nullptr));
  AnswerHook hook;
  // An answer of 2 lets a policy take over a clipboard write; for this plain question it counts as
  // a refusal.
  hook.answer = 2;
  t.installPolicyHook(&hook);
  EXPECT_FALSE(t.isOscAllowed(capabilityKind(TerminalCapability::SetColours), 0, nullptr));
  // The hook replaces the built-in rule and does not add to it, so kind 0, refused above, now
  // passes.
  hook.answer = 1;
  EXPECT_TRUE(t.isOscAllowed(0, 0, nullptr));
  t.installPolicyHook(nullptr);
}

TEST(OscPolicy, ResourceReports) {
  Terminal t;
  // 60 lists the classes that are switched on, 61 the refused operations of one class and 62 the
  // permitted ones. Class names ignore case. An unknown class or one with nothing refused gives a
  // bare 61, while 61 without a name or 60 with one gives no answer at all.
  const struct {
    const char* input;
    const char* reply;
  } cases[] = {
      {"\x1b]60\x1b\\",
       "\x1b]60;allowColorOps,allowFontOps,allowMouseOps,allowTcapOps,allowTitleOps,allowWindowOps\x1b\\"},
      {"\x1b]60\x07", "\x1b]60;allowColorOps,allowFontOps,allowMouseOps,allowTcapOps,allowTitleOps,allowWindowOps\x07"},
      {"\x1b]60;x\x07", ""},
      {"\x1b]62;ALLOWFONTOPS\x07", "\x1b]62;SetFont,GetFont\x07"},
      {"\x1b]61;allowTitleOps\x07", "\x1b]61\x07"},
      {"\x1b]61;bogus\x1b\\", "\x1b]61\x1b\\"},
      {"\x1b]61\x07", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(feed(t, c.input), c.reply) << c.input;
  // The stricter level together with the disabled clipboard fills the list of refused window
  // operations, GetSelection and SetSelection among them.
  t.hooks.policyLevel = 1;
  t.clipboardSwitches.enabled = 0;
  EXPECT_EQ(feed(t, "\x1b]61;allowWinOps\x07"),
            "\x1b]61;RestoreWin,MinimizeWin,SetWinPosition,SetWinSizePixels,RaiseWin,LowerWin,RefreshWin,"
            "SetWinSizeChars,MaximizeWin,FullscreenWin,GetIconTitle,GetWinTitle,SetXprop,GetSelection,"
            "SetSelection,GetChecksum,SetChecksum\x07");
  // A class that is switched off disappears from the 60 report, and the others keep their order.
  t.policy.allowFontOps = 0;
  EXPECT_EQ(feed(t, "\x1b]60\x07"), "\x1b]60;allowColorOps,allowMouseOps,allowTcapOps,allowTitleOps,allowWindowOps\x07");
}

TEST(OscTitles, ControlsHexModeAndLimit) {
  Terminal t;
  feed(t, "\x1b]1;icon\x07");
  EXPECT_EQ(std::string(t.iconName.text()), "icon");
  // The icon name alone does not count as a title change.
  EXPECT_EQ(t.titleChanged, 0);
  // Any value other than 0 will do; a title set by the program has to clear it.
  t.automaticTitleState = 7;
  // The tab is a control character and is dropped, not turned into a space.
  feed(t, "\x1b]2;a\tb\x1b\\");
  EXPECT_EQ(std::string(t.windowTitle.text()), "ab");
  EXPECT_EQ(t.titleChanged, 1);
  EXPECT_EQ(t.automaticTitleState, 0u);
  // Titles are now read as pairs of hexadecimal digits: 48 65 6c 6c 6f is Hello.
  t.titleModes = 1;
  feed(t, "\x1b]2;48656c6c6f\x07");
  EXPECT_EQ(std::string(t.windowTitle.text()), "Hello");
  // Nine digits do not form pairs, so the text is taken literally; the same happens when a digit
  // is not hexadecimal.
  feed(t, "\x1b]2;48656c6c6\x07");
  EXPECT_EQ(std::string(t.windowTitle.text()), "48656c6c6");
  feed(t, "\x1b]2;48zz\x07");
  EXPECT_EQ(std::string(t.windowTitle.text()), "48zz");
  t.titleModes = 0;
  // The two-byte character would end at byte 4097. It is dropped whole, so the title stops at 4095
  // bytes and not in the middle of a character.
  std::string longTitle(4095, 'a');
  longTitle += "\xc3\xa9";
  feed(t, "\x1b]2;" + longTitle + "\x07");
  EXPECT_EQ(std::string(t.windowTitle.text()), std::string(4095, 'a'));
}

TEST(OscTitles, IdentityAndCellMetrics) {
  Terminal t;
  const struct {
    const char* input;
    const char* reply;
  } cases[] = {
      {"\x1b]702;?\x07", "\x1b]702;rxvt-unicode;talvenrik;0;2\x1b\\"},
      {"\x1b]702;x\x07", ""},
      {"\x1b]776;?\x07", "\x1b]776;8;16;14\x07"},
      {"\x1b]776;?\x1b\\", "\x1b]776;8;16;14\x1b\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(feed(t, c.input), c.reply) << c.input;
  // The third number of the reply depends on the cell height, going from 14 to 18 here, and on the
  // two font fields set next, which bring it to 10.
  t.geometry.cellHeightPixels = 20;
  EXPECT_EQ(feed(t, "\x1b]776;?\x07"), "\x1b]776;8;20;18\x07");
  t.geometry.fontLineHeight = 10;
  t.geometry.fontAscent = 5;
  EXPECT_EQ(feed(t, "\x1b]776;?\x07"), "\x1b]776;8;20;10\x07");
  // The owner does not send its font again after a program's full reset.
  EXPECT_EQ(feed(t, "\x1b" "c\x1b]776;?\x07"), "\x1b]776;8;20;10\x07");
  t.policy.allowWindowOps = 0;
  EXPECT_EQ(feed(t, "\x1b]776;?\x07"), "");
  // Opens the flag again so that the next refusal comes from the policy level alone.
  t.policy.allowWindowOps = 1;
  t.hooks.policyLevel = 3;
  EXPECT_EQ(feed(t, "\x1b]776;?\x07"), "");
}

TEST(OscColours, PaletteSetQueryAndStop) {
  Terminal t;
  ColourWatcher host;
  t.installHost(&host);
  t.colours.palette[1] = {0xcdcd, 0, 0};
  EXPECT_EQ(feed(t, "\x1b]4;1;?\x07"), "\x1b]4;1;rgb:cdcd/0000/0000\x07");
  EXPECT_EQ(feed(t, "\x1b]4;1;?\x1b\\"), "\x1b]4;1;rgb:cdcd/0000/0000\x1b\\");
  // An index without a colour or question mark is an incomplete pair and is passed over silently.
  EXPECT_EQ(feed(t, "\x1b]4;1\x07"), "");
  const RgbColour three = t.colours.palette[3];
  // Pairs are applied in order up to the first bad one: entry 1 turns red, entry 2 stops the
  // command and entry 3 is not reached. The host hears of it once.
  feed(t, "\x1b]4;1;red;2;nonsense;3;blue\x07");
  EXPECT_EQ(t.colours.palette[1], (RgbColour{0xffff, 0, 0}));
  EXPECT_EQ(t.colours.palette[3], three);
  EXPECT_EQ(host.changes, 1);
  // Indexes from 256 on address the special colours: 258 - 256 = 2.
  feed(t, "\x1b]4;258;#010203\x07");
  EXPECT_EQ(t.colours.special[2], (RgbColour{0x0101, 0x0202, 0x0303}));
  EXPECT_EQ(t.colours.specialSet[2], 1);
  const ColourSet before = t.colours;
  // 261 - 256 = 5 is past the last special colour, so nothing changes.
  feed(t, "\x1b]4;261;red\x07");
  EXPECT_EQ(t.colours, before);
  // Setting an entry to its own colour still marks it as the program's.
  t.colours.tags[5] = 3;
  const uint64_t revision = t.colourRevision;
  const RgbColour five = t.colours.palette[5];
  char spec[32];
  // Four digits per channel keep all 16 bits, so the colour that comes back is exactly the one
  // already there.
  std::snprintf(spec, sizeof spec, "rgb:%04x/%04x/%04x", five.red, five.green, five.blue);
  feed(t, std::string("\x1b]4;5;") + spec + "\x07");
  EXPECT_EQ(t.colours.tags[5], 255);
  // The revision rises although the colour is the same, because its tag has changed.
  EXPECT_EQ(t.colourRevision, revision + 1);
  t.installHost(nullptr);
}

TEST(OscColours, SpecialAndDynamicColours) {
  Terminal t;
  // Unlike command 4, this one skips the bad pair and goes on to the next.
  feed(t, "\x1b]5;0;red;1;nonsense;2;blue\x07");
  EXPECT_EQ(t.colours.special[0], (RgbColour{0xffff, 0, 0}));
  EXPECT_EQ(t.colours.specialSet[1], 0);
  EXPECT_EQ(t.colours.special[2], (RgbColour{0, 0, 0xffff}));
  t.colours.dynamicColours.foreground = {0x1111, 0x2222, 0x3333};
  t.colours.dynamicColours.background = {0x4444, 0x5555, 0x6666};
  // Each further field belongs to the next number, so the second question is answered as 11, in a
  // reply of its own.
  EXPECT_EQ(feed(t, "\x1b]10;?;?\x07"),
            "\x1b]10;rgb:1111/2222/3333\x07\x1b]11;rgb:4444/5555/6666\x07");
  // An empty field leaves the foreground alone but still moves on, so blue goes to the background.
  feed(t, "\x1b]10;;blue\x07");
  EXPECT_EQ(t.colours.dynamicColours.foreground, (RgbColour{0x1111, 0x2222, 0x3333}));
  EXPECT_EQ(t.colours.dynamicColours.background, (RgbColour{0, 0, 0xffff}));
  std::string expected = feed(t, "\x1b]15;?\x07");
  // Position 3 is the second digit of the number. Turning 15 into 18 shows that both commands
  // report the same colour.
  expected[3] = '8';
  EXPECT_EQ(feed(t, "\x1b]18;?\x07"), expected);
  // Installed only now, so the colour changes made above are not counted.
  ColourWatcher host;
  t.installHost(&host);
  feed(t, "\x1b]15;nonsense\x07");
  // The colour cannot be read, yet the host is still notified.
  EXPECT_EQ(host.changes, 1);
  feed(t, "\x1b]17;red\x07");
  EXPECT_EQ(feed(t, "\x1b]17;?\x07"), "\x1b]17;rgb:ffff/0000/0000\x07");
  // The highlight colour is stored and can be queried, but setting it sends no notice.
  EXPECT_EQ(host.changes, 1);
  // 110 belongs to the foreground, so the blue background stays until 111 resets it.
  feed(t, "\x1b]110;x\x07");
  EXPECT_EQ(t.colours.dynamicColours.background, (RgbColour{0, 0, 0xffff}));
  feed(t, "\x1b]111\x07");
  EXPECT_EQ(t.colours.dynamicColours.background, t.defaultColours.dynamicColours.background);
  feed(t, "\x1b]105\x07");
  EXPECT_EQ(t.colours.specialSet[0], t.defaultColours.specialSet[0]);
  t.installHost(nullptr);
}

TEST(OscColours, ResetListAndColourStack) {
  Terminal t;
  feed(t, "\x1b]4;1;red;2;red;3;red;4;red\x07");
  // The list is worked through until x stops it: entries 1 and 2 are reset, entry 4 stays red.
  feed(t, "\x1b]104;1;2;x;4\x07");
  EXPECT_EQ(t.colours.palette[1], t.defaultColours.palette[1]);
  EXPECT_EQ(t.colours.palette[2], t.defaultColours.palette[2]);
  EXPECT_EQ(t.colours.palette[3], (RgbColour{0xffff, 0, 0}));
  EXPECT_EQ(t.colours.palette[4], (RgbColour{0xffff, 0, 0}));
  // Popping an empty stack leaves the depth at 0 and does not go below it.
  feed(t, "\x1b]30101\x07");
  EXPECT_EQ(t.colourStackDepth, 0);
  // Eleven pushes leave a depth of 10, the most the stack holds.
  for (int i = 0; i < 11; ++i) feed(t, "\x1b]30001\x07");
  EXPECT_EQ(t.colourStackDepth, 10);
  feed(t, "\x1b]4;3;blue\x07\x1b]17;green\x07");
  feed(t, "\x1b]30101\x07");
  EXPECT_EQ(t.colourStackDepth, 9);
  EXPECT_EQ(t.colours.palette[3], (RgbColour{0xffff, 0, 0}));
  // The highlight was set after the last push, so the pop takes back its flag along with the
  // palette.
  EXPECT_EQ(t.programColours.flag(DynamicSlot::HighlightBackground), 0);
}

}  // namespace
}  // namespace talvenrik

namespace talvenrik {
namespace {

TEST(OscColourControl, KeyedSetResetAndQuery) {
  Terminal t;
  t.colours.dynamicColours.foreground = {0x1111, 0x2222, 0x3333};
  t.colours.dynamicColours.background = {0x4444, 0x5555, 0x6666};
  // The cases share one terminal, so colours set by one remain for the next. Keys come back as
  // written (007), channels with two digits. A key that is unknown or out of range is reported in
  // base64 without padding, for example 256 as MjU2. A bare cursor_text= means that no colour is
  // set, and a command that asks nothing gets no reply.
  const struct {
    const char* input;
    const char* reply;
  } cases[] = {
      {"\x1b]21;foreground=?;background=?\x07", "\x1b]21;foreground=rgb:11/22/33;background=rgb:44/55/66\x07"},
      {"\x1b]21;1=red;1=?\x1b\\", "\x1b]21;1=rgb:ff/00/00\x1b\\"},
      {"\x1b]21;bogus\x07", "\x1b]21;unknown=Ym9ndXM\x07"},
      {"\x1b]21;256=?;-1=red\x07", "\x1b]21;unknown=MjU2;unknown=LTE\x07"},
      {"\x1b]21;cursor_text=?\x07", "\x1b]21;cursor_text=\x07"},
      {"\x1b]21;007=blue;007=?\x07", "\x1b]21;007=rgb:00/00/ff\x07"},
      {"\x1b]21;2=rgbi:0.5/0.5/0.5;2=?\x07", "\x1b]21;2=rgb:80/80/80\x07"},
      {"\x1b]21;3=green@7;3=?\x07", "\x1b]21;3=rgb:00/ff/00\x07"},
      {"\x1b]21;;=x;foreground=\x07", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(feed(t, c.input), c.reply) << c.input;
  // A key without an equals sign goes back to its default.
  feed(t, "\x1b]21;foreground\x07");
  EXPECT_EQ(t.colours.dynamicColours.foreground, t.defaultColours.dynamicColours.foreground);
  feed(t, "\x1b]21;selection_background=red\x07");
  EXPECT_EQ(feed(t, "\x1b]21;selection_background=?\x07"), "\x1b]21;selection_background=rgb:ff/00/00\x07");
  feed(t, "\x1b]21;selection_background=\x07");
  EXPECT_EQ(t.programColours.flag(DynamicSlot::HighlightBackground), 0);
}

TEST(OscColourControl, LongUnknownKeyIsEncodedInPieces) {
  Terminal t;
  // The first piece, 768 bytes, is a multiple of 3, so no padding can appear where the pieces
  // join. The other 232 bytes make 78 groups, 312 characters, of which 2 are padding.
  const std::string key(1000, 'k');
  const std::string reply = feed(t, "\x1b]21;" + key + "\x07");
  // 768 bytes give 1024 characters without padding; 232 give 310 after
  // their padding is dropped.
  ASSERT_EQ(reply.size(), 5 + 8 + 1024 + 310 + 1);
  EXPECT_EQ(reply.substr(0, 13), "\x1b]21;unknown=");
}

}  // namespace
}  // namespace talvenrik

namespace talvenrik {
namespace {

TEST(OscTabColour, ChannelsAndDocument) {
  Terminal t;
  // Resetting a tab that has no colour is not a change, so the revision stays at 0; the same holds
  // for repeating a value already set.
  feed(t, "\x1b]6;1;bg;*;default\x07");
  EXPECT_EQ(t.tabAppearance.revision, 0u);
  feed(t, "\x1b]6;1;bg;red;brightness;255\x07");
  EXPECT_EQ(t.tabAppearance.red, 255);
  EXPECT_EQ(t.tabAppearance.colourSet, 1);
  EXPECT_EQ(t.tabAppearance.revision, 1u);
  feed(t, "\x1b]6;1;bg;red;brightness;255\x07");
  EXPECT_EQ(t.tabAppearance.revision, 1u);
  // Out of range, wrong case, no value, too many digits and cut short: each is dropped without
  // touching the revision.
  for (const char* ignored : {"1;bg;red;brightness;256", "1;bg;Red;brightness;5", "1;bg;red;brightness;",
                              "1;bg;red;brightness;1000", "1;bg;"}) {
    feed(t, std::string("\x1b]6;") + ignored + "\x07");
    EXPECT_EQ(t.tabAppearance.revision, 1u) << ignored;
  }
  feed(t, "\x1b]6;1;bg;*;default\x07");
  EXPECT_EQ(t.tabAppearance.red, 0);
  EXPECT_EQ(t.tabAppearance.colourSet, 0);
  // Without the 1;bg; prefix the text is not a tab colour and is stored whole as the document.
  feed(t, "\x1b]6;1;fg;red;brightness;9\x07");
  EXPECT_EQ(std::string(t.documentText.text()), "1;fg;red;brightness;9");
  // Same bound as for titles: a character that does not fit is left out entirely.
  std::string document(4095, 'd');
  document += "\xc3\xa9";
  feed(t, "\x1b]6;" + document + "\x07");
  EXPECT_EQ(std::string(t.documentText.text()), std::string(4095, 'd'));
}

}  // namespace
}  // namespace talvenrik
