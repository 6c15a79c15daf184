/*
 * Feeds TOML text to the configuration reader and checks both the settings it fills and the
 * diagnostics it leaves behind. Text goes through a string stream into a Settings object; good
 * lines land in fields or entry lists, and bad ones become diagnostics with a line number, which
 * are then formatted for the log. The cases cover single values, table contexts, arrays that span
 * lines, repeated blocks and a second read into the same object. Several of them also check that
 * the control token and raw control bytes stay out of the messages.
 */
#include "config/config_reader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "config/setting_diagnostics.h"

namespace talvenrik {
namespace {

// Starts from a fresh Settings for each text, so a field found set can only come from that text or
// from a default.
Settings read(const std::string& text) {
  Settings settings;
  std::istringstream input(text);
  readConfigToml(input, settings);
  return settings;
}

std::string fileText(const std::string& name) {
  // Binary mode keeps line endings as they are on disk, which matters for the exact comparison
  // with the expected output. A file that cannot be opened gives an empty string, so the caller
  // checks for that first.
  std::ifstream in(std::string(TALVENRIK_SOURCE_DIR) + "/config/tests/data/" + name,
                   std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string messages(const Settings& settings) {
  std::string out;
  for (const SettingDiagnostic& d : settings.diagnostics) {
    out += formatSettingDiagnostic("config", d) + "\n";
  }
  return out;
}

TEST(ConfigReader, FixtureReportsEachMistakeAndKeepsTheGoodLines) {
  const std::string text = fileText("config.toml");
  ASSERT_FALSE(text.empty());
  Settings settings;
  std::istringstream input(text);
  readConfigToml(input, settings);

  // Capturing has to begin before the report is printed, because only output written between the
  // two capture calls is returned.
  testing::internal::CaptureStderr();
  reportSettingDiagnostics("config.toml", settings);
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed, fileText("config.expected"));
  // The control token is never echoed, not even from the line it broke.
  EXPECT_EQ(printed.find("tok-abc123"), std::string::npos);
  // The token must be absent from the stored keys as well, not merely left out when a message is
  // formatted.
  for (const SettingDiagnostic& d : settings.diagnostics) {
    EXPECT_EQ(d.key.find("tok-abc123"), std::string::npos);
  }

  EXPECT_EQ(settings.font_family, "Iosevka Term");
  EXPECT_EQ(settings.font_size, 13.5);
  EXPECT_EQ(settings.font_weight, 900);
  EXPECT_FALSE(settings.font_line_spacing);
  EXPECT_EQ(settings.window_initial_columns, 10);
  EXPECT_FALSE(settings.window_initial_rows);
  EXPECT_FALSE(settings.window_drag_modifier);
  EXPECT_FALSE(settings.cursor_shape);
  EXPECT_EQ(settings.cursor_blink, true);
  EXPECT_FALSE(settings.keys_option_as_alt);
  ASSERT_EQ(settings.keyBindings.size(), 1u);
  EXPECT_EQ(settings.keyBindings[0], (KeyBinding{"cmd+t", "new_tab"}));
  EXPECT_EQ(settings.appearance_theme, "Noir");
  EXPECT_EQ(settings.terminal_scrollback_lines, 1000000);
  EXPECT_FALSE(settings.control_token);
  EXPECT_EQ(settings.control_socket_path, "/run/talvenrik.sock");
  EXPECT_TRUE(settings.fontLanguageFallbacks.empty());
  EXPECT_TRUE(settings.fontRangeMap.empty());
  ASSERT_EQ(settings.themes.size(), 1u);
  const ThemeEntry& theme = settings.themes[0];
  EXPECT_EQ(theme.name, "Mine");
  // A six-digit colour gets alpha 255, and the last member marks the slot as set. Slot 3 below
  // stays unset, which is how a colour the theme did not supply is told apart from black.
  EXPECT_EQ(theme.ansi[2], (ColorSlot{0x22, 0x22, 0x22, 255, true}));
  EXPECT_FALSE(theme.ansi[3].set);
  EXPECT_EQ(theme.fg, (ColorSlot{255, 204, 0, 255, true}));
}

TEST(ConfigReader, Values) {
  // The kind none stands for text that must fail to parse. What may follow a value depends on its
  // kind: a comment is fine after a number or a string, and an array even tolerates a plain word
  // behind its bracket, but a string followed by a bare word is refused. Hexadecimal, digit
  // separators, inf, nan and a float too large for a double, such as 1e999, are refused too.
  const struct {
    const char* text;
    TomlValueKind kind;
  } cases[] = {
      {"1.5e3", TomlValueKind::floating},
      {"15", TomlValueKind::integer},
      {"-15", TomlValueKind::integer},
      {"+7", TomlValueKind::integer},
      {"15 # comment", TomlValueKind::integer},
      {"TRUE", TomlValueKind::boolean},
      {"\"a # b\"", TomlValueKind::string},
      {"\"a\" # note", TomlValueKind::string},
      {"[]", TomlValueKind::stringArray},
      {"[ \"a\" , \"b\" ] tail", TomlValueKind::stringArray},
      {"0x10", TomlValueKind::none},
      {"0x1E", TomlValueKind::none},
      {"1_000", TomlValueKind::none},
      {"inf", TomlValueKind::none},
      {"1e999", TomlValueKind::none},
      {"nan", TomlValueKind::none},
      {"\"a\" b", TomlValueKind::none},
      {"[\"a\",]", TomlValueKind::none},
      {"[\"a\" \"b\"]", TomlValueKind::none},
      {"[1]", TomlValueKind::none},
      {"[", TomlValueKind::none},
      {"# only", TomlValueKind::none},
      {"", TomlValueKind::none},
      {"yes", TomlValueKind::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TomlValue value;
    EXPECT_EQ(parseTomlValue(c.text, value), c.kind != TomlValueKind::none);
    // A failed parse promises nothing about the kind left in the value, so it is compared only for
    // rows that succeed.
    if (c.kind != TomlValueKind::none) {
      EXPECT_EQ(value.kind, c.kind);
    }
  }
  TomlValue big;
  ASSERT_TRUE(parseTomlValue("99999999999999999999", big));
  // Twenty nines exceed the 64-bit range; the integer saturates at the maximum instead of wrapping
  // or failing.
  EXPECT_EQ(big.integer, INT64_MAX);
  TomlValue texts;
  // A bracket inside a string must not close the array, and an escaped quote must not end the
  // string.
  ASSERT_TRUE(parseTomlValue(R"([ "a]", "b\"" ])", texts));
  EXPECT_EQ(texts.texts, (std::vector<std::string>{"a]", "b\""}));
}

TEST(ConfigReader, LinesAndContexts) {
  // The last line has no line feed; a CR LF file reads like an LF one.
  Settings s = read("[font]\r\nsize = 12\r\n[cursor]\nblink = false");
  // The carriage return must not end up in the table name or the number, or this setting would be
  // lost.
  EXPECT_EQ(s.font_size, 12.0);
  EXPECT_EQ(s.cursor_blink, false);
  EXPECT_TRUE(s.diagnostics.empty());

  // An array joined over lines reports on its last line.
  s = read("[font]\nfamily = [\n  \"a\",\n\n  \"]\"\n]\n");
  ASSERT_EQ(s.diagnostics.size(), 1u);
  EXPECT_EQ(s.diagnostics[0].line, 6);
  EXPECT_EQ(s.diagnostics[0].expectation, "a string");
  // An unterminated array takes the rest of the input and is one unread line.
  s = read("[font]\nfamily = [\"a\",\nsize = 3\n");
  // The size line is swallowed by the open array, so it yields neither a setting nor a diagnostic
  // of its own. The one report quotes the line where the array began but carries the number of the
  // last line read.
  ASSERT_EQ(s.diagnostics.size(), 1u);
  EXPECT_EQ(s.diagnostics[0].kind, DiagnosticKind::unreadLine);
  EXPECT_EQ(s.diagnostics[0].key, "family = [\"a\",");
  EXPECT_EQ(s.diagnostics[0].line, 3);

  s = read("[mac.window]\nline_spacing = 1.2\n[mac.keys]\n\"cmd+\\\"\" = \"quote\"\n");
  EXPECT_TRUE(s.mac.present);
  EXPECT_FALSE(s.linux.present);
  // A value under a mac table goes to the overrides of that platform, and the shared setting stays
  // unset. Only the platform whose table appeared is marked present.
  EXPECT_EQ(s.mac.overrides.line_spacing, 1.2);
  EXPECT_FALSE(s.font_line_spacing);
  ASSERT_EQ(s.mac.bindings.size(), 1u);
  EXPECT_EQ(s.mac.bindings[0], (KeyBinding{"cmd+\"", "quote"}));
  EXPECT_TRUE(s.diagnostics.empty());

  // A table header ends the theme block: the name goes to [window].
  s = read("[[themes]]\n[window]\nname = \"x\"\n");
  ASSERT_EQ(s.themes.size(), 1u);
  // The entry is created by the header alone, so an empty block still adds a theme with no name.
  EXPECT_EQ(s.themes[0].name, "");
  ASSERT_EQ(s.diagnostics.size(), 1u);
  // The three bytes are the UTF-8 form of the dash that messages put before their last word.
  EXPECT_EQ(formatSettingDiagnostic("c", s.diagnostics[0]),
            "talvenrik: c:3: no setting named window.name \xE2\x80\x94 ignored");

  s = read(
      "[[profiles]]\nname = \"tmp\"\nscope = \"ephemeral\"\n[[profiles]]\nname = \"keep\"\n"
      "[[tags]]\nname = \"prod\"\nicon = 3\n"
      "[triggers]\n\"err\\u00e9\" = \"bell\"\nallow_run_command = true\n"
      "[characterClass]\nword = \"[a-z]\"\n[link_handlers]\n\"bad = \"open\"\n"
      "[capabilities.remote]\nread_exfiltration = \"deny\"\n"
      "[a.b.cursor]\nshape = \"bar\"\n");
  // Two profiles are written, but the one with the ephemeral scope is dropped, and no diagnostic
  // is made for it.
  ASSERT_EQ(s.profiles.size(), 1u);
  EXPECT_EQ(s.profiles[0].name, "keep");
  ASSERT_EQ(s.tagRules.size(), 1u);
  EXPECT_EQ(s.tagRules[0].name, "prod");
  EXPECT_EQ(s.triggers, (std::vector<KeyedText>{{"err\xC3\xA9", "bell"}}));
  EXPECT_EQ(s.triggers_allow_run_command, true);
  EXPECT_EQ(s.characterClasses, (std::vector<KeyedText>{{"word", "[a-z]"}}));
  ASSERT_EQ(s.linkHandlers.size(), 1u);
  // The key has no closing quote, so it is kept as written, opening quote included.
  EXPECT_EQ(s.linkHandlers[0].name, "\"bad");
  EXPECT_EQ(s.capabilities_remote_read_exfiltration, 0);
  // The table was written as a.b.cursor, yet the value reaches the cursor setting; "bar" is stored
  // as 2.
  EXPECT_EQ(s.cursor_shape, 2);
  EXPECT_TRUE(s.diagnostics.empty());
}

TEST(ConfigReader, FontListsAndFinishingPass) {
  Settings s = read(
      "[[font.range_map]]\nrange = \"E000-F8FF\"\nmode = \"Custom\"\nfamily = \"Sym\"\nmatch_size "
      "= true\n"
      "[[font.range_map]]\nrange = \"U+41\"\nmode = \"auto\"\n"
      "[[font.range_map]]\nrange = \"41-\"\nmode = \"auto\"\n"
      "[[font.language_fallbacks]]\nscript = \"HAN\"\nmode = \"system\"\n"
      "[[font.language_fallbacks]]\nscript = \"greek\"\nmode = \"custom\"\n"
      "[font]\nsizee = 1\n");
  // Three ranges are written and the last, "41-", has no end, so it is dropped. An entry can only
  // be judged once its block is complete, which is why refusals refer back to the header.
  ASSERT_EQ(s.fontRangeMap.size(), 2u);
  EXPECT_EQ(s.fontRangeMap[0].first, 0xE000u);
  EXPECT_EQ(s.fontRangeMap[0].last, 0xF8FFu);
  EXPECT_EQ(s.fontRangeMap[0].match_size, true);
  EXPECT_EQ(s.fontRangeMap[1].first, 0x41u);
  ASSERT_EQ(s.fontLanguageFallbacks.size(), 1u);
  EXPECT_EQ(s.fontLanguageFallbacks[0].script, "HAN");
  // Refused entries are reported on their header's line, in line order.
  ASSERT_EQ(s.diagnostics.size(), 3u);
  EXPECT_EQ(s.diagnostics[0].line, 9);
  EXPECT_EQ(s.diagnostics[0].key, "[[font.range_map]]");
  EXPECT_EQ(s.diagnostics[1].line, 15);
  EXPECT_EQ(s.diagnostics[1].key, "[[font.language_fallbacks]]");
  EXPECT_EQ(s.diagnostics[2].line, 19);
}

TEST(ConfigReader, SecondTextAndEmptyText) {
  Settings s = read("[font]\nsize = 12\nbad\n[[themes]]\nname = \"a\"\n");
  // The copy holds one diagnostic, from the line "bad", so the comparison below shows that a new
  // read drops old diagnostics while leaving settings and themes alone.
  const Settings first = s;
  std::istringstream empty("");
  readConfigToml(empty, s);
  EXPECT_TRUE(s.diagnostics.empty());
  Settings expected = first;
  expected.diagnostics.clear();
  EXPECT_EQ(s, expected);

  std::istringstream more("[font]\nsize = 14\n[[themes]]\nname = \"b\"\n");
  readConfigToml(more, s);
  EXPECT_EQ(s.font_size, 14.0);
  // Reading again overwrites single settings but appends to the lists, so a caller that wants a
  // clean reload must begin with a new Settings.
  ASSERT_EQ(s.themes.size(), 2u);
  EXPECT_EQ(s.themes[1].name, "b");
}

TEST(ConfigReader, ByteOrderMarkIsTextOfTheFirstLine) {
  // The mark is not skipped: a header behind it is no header, and the line,
  // holding no '=', is reported as unread; the lines after it still count.
  const Settings s = read("\xEF\xBB\xBF[font]\nsize = 12\n");
  EXPECT_FALSE(s.font_size);
  ASSERT_EQ(s.diagnostics.size(), 2u);
  EXPECT_EQ(s.diagnostics[0].line, 1);
  EXPECT_EQ(s.diagnostics[0].kind, DiagnosticKind::unreadLine);
  EXPECT_EQ(s.diagnostics[0].key, "\xEF\xBB\xBF[font]");
  // With the header lost, size belongs to no table and is therefore an unknown setting.
  EXPECT_EQ(s.diagnostics[1].kind, DiagnosticKind::unknownSetting);
  // Before a key line the mark becomes part of the key.
  const Settings keyed = read("\xEF\xBB\xBFsize = 12\n");
  ASSERT_EQ(keyed.diagnostics.size(), 1u);
  EXPECT_EQ(keyed.diagnostics[0].key, "\xEF\xBB\xBFsize");
}

TEST(SettingDiagnostics, Messages) {
  Settings s = read("[font]\n" + std::string(130, 'x') +
                    "\n[keys]\noption_as_alt = \"meta\"\n"
                    "[control]\n\"token\" \"never-shown\"\ntokens = 3\ntoken = [\"never-shown\"\n");
  ASSERT_EQ(s.diagnostics.size(), 5u);
  // The 130 letters are cut to 120, which bounds how much of a bad line reaches the log.
  EXPECT_EQ(s.diagnostics[0].key, std::string(120, 'x'));
  EXPECT_EQ(
      formatSettingDiagnostic("config", s.diagnostics[1]),
      "talvenrik: config:4: keys.option_as_alt does not take this value \xE2\x80\x94 ignored");
  // An unreadable quoted token line and a broken token array keep no value.
  EXPECT_EQ(s.diagnostics[2].line, 6);
  // This line has no '=', so it cannot be split into key and value, yet it is recognised as a
  // token line. Its text is replaced by a fixed phrase; quoting it as other unread lines are
  // quoted would print the token.
  EXPECT_EQ(s.diagnostics[2].key, "token = (value hidden)");
  EXPECT_EQ(formatSettingDiagnostic("config", s.diagnostics[3]),
            "talvenrik: config:7: no setting named control.tokens \xE2\x80\x94 ignored");
  EXPECT_EQ(s.diagnostics[4].line, 8);
  EXPECT_EQ(s.diagnostics[4].key, "token = (value hidden)");
  EXPECT_EQ(messages(s).find("never-shown"), std::string::npos);

  // The expectation is left empty here, yet the message lists the accepted words, so they are
  // looked up from the table and key.
  SettingDiagnostic mode{3, "appearance", "titlebar_style", DiagnosticKind::rejectedValue, ""};
  EXPECT_EQ(formatSettingDiagnostic("c", mode),
            "talvenrik: c:3: appearance.titlebar_style takes \"themed\" or \"native\" \xE2\x80\x94 "
            "ignored");

  testing::internal::CaptureStderr();
  reportSettingDiagnostics("config", Settings{});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(SettingDiagnostics, TheFilesOwnTextIsEscaped) {
  // A line, a key and a table name of the file's, each carrying controls
  // that a terminal showing the log would obey.
  const Settings s = read("[font]\nfamily = 7\x1b]0;V\x07\n\"ke\x1by\" = 1\n[\"t\xc2\x9bx\"]\nsize = 1\n");
  // The three reports take different paths into the message: a whole unread line, a key under a
  // known table, and a table name. Each path needs its own escaping check.
  ASSERT_EQ(s.diagnostics.size(), 3u);
  EXPECT_EQ(formatSettingDiagnostic("config", s.diagnostics[0]),
            "talvenrik: config:2: not a setting this reader understands: family = 7\\x1b]0;V\\x07 \xE2\x80\x94 ignored");
  EXPECT_EQ(formatSettingDiagnostic("config", s.diagnostics[1]),
            "talvenrik: config:3: no setting named font.\"ke\\x1by\" \xE2\x80\x94 ignored");
  EXPECT_EQ(formatSettingDiagnostic("config", s.diagnostics[2]),
            "talvenrik: config:5: no setting named \"t\\xc2\\x9bx\".size \xE2\x80\x94 ignored");
  // The byte 9b is searched for alone because C2 9B is the UTF-8 form of a control character that
  // some terminals treat like ESC followed by '['.
  for (const char control : {'\x1b', '\x07', '\x9b'}) EXPECT_EQ(messages(s).find(control), std::string::npos);
}

}  // namespace
}  // namespace talvenrik
