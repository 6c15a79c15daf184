/*
 * Tests the readers that fill one entry of a list: a theme, a profile or a key binding. Each call
 * hands over one key and one parsed value, and the entry gathers them, so later calls build on
 * earlier ones. The theme and profile readers return nothing that is checked here; an unsuitable
 * key or value simply leaves the entry as it was, and the tests compare its state afterwards.
 */
#include "config/settings_entries.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/tests/toml_test_values.h"

namespace talvenrik {
namespace {

TEST(ThemeColor, Forms) {
  // A colour needs the '#' and then six or eight hex digits; the short form #fc0 is refused.
  // Spaces are skipped even between digits, so " #FF CC 00 80 " reads as 255, 204, 0 with alpha
  // 128.
  const struct {
    const char* text;
    bool set;
    ColorSlot expected;
  } cases[] = {
      {"#FFCC00", true, {255, 204, 0, 255, true}},
      {" #FF CC 00 80 ", true, {255, 204, 0, 128, true}},
      {"#ffcc00\t", true, {255, 204, 0, 255, true}},
      {"#fc0", false, {}},
      {"FFCC00", false, {}},
      {"#FFCC0", false, {}},
      {"#FFCC00801", false, {}},
      {"#GGCC00", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Odd starting values make a partial write visible: a refused text must leave all the members
    // as they were, not just the flag.
    const ColorSlot untouched{1, 2, 3, 4, false};
    ColorSlot slot = untouched;
    parseThemeColor(c.text, slot);
    EXPECT_EQ(slot, c.set ? c.expected : untouched);
  }
}

TEST(ThemeTable, KeysAndKinds) {
  ThemeEntry theme;
  readThemeTable(theme, "background_opacity", numberValue(1.5));
  EXPECT_EQ(theme.background_opacity, 1.0);
  readThemeTable(theme, "default_background_opacity", integerValue(-2));
  EXPECT_EQ(theme.default_background_opacity, 0.0);
  readThemeTable(theme, "blur_radius", numberValue(70));
  EXPECT_EQ(theme.blur_radius, 50.0);
  // A string is no number even if it looks like one, so the 1.0 clamped from 1.5 remains.
  readThemeTable(theme, "background_opacity", stringValue("0.5"));
  EXPECT_EQ(theme.background_opacity, 1.0);

  readThemeTable(theme, "terminal_marks", stringValue("tertiary"));
  EXPECT_EQ(theme.terminal_marks, 3);
  readThemeTable(theme, "terminal_marks", stringValue("Primary"));
  // The word was not accepted, so the earlier 3 survives.
  EXPECT_EQ(theme.terminal_marks, 3);

  readThemeTable(theme, "cursor", stringValue("#FFCC00"));
  EXPECT_EQ(theme.cursor, (ColorSlot{255, 204, 0, 255, true}));
  readThemeTable(theme, "status_done", stringValue("#010203"));
  EXPECT_EQ(theme.done, (ColorSlot{1, 2, 3, 255, true}));
  readThemeTable(theme, "status_other", stringValue("#010203"));

  TomlValue twenty;
  twenty.kind = TomlValueKind::stringArray;
  // The colours run from #000010 to #000029, and their last two digits are read as hex: entry 0
  // has blue 0x10 and entry 15 has blue 0x25. Entry 3 is bad and leaves its slot unset without
  // shifting the later ones. The four entries beyond the sixteen slots are ignored.
  for (int i = 0; i < 20; ++i)
    twenty.texts.push_back(i == 3 ? "bad" : "#0000" + std::to_string(10 + i));
  readThemeTable(theme, "ansi", twenty);
  EXPECT_EQ(theme.ansi[0], (ColorSlot{0, 0, 0x10, 255, true}));
  EXPECT_FALSE(theme.ansi[3].set);
  EXPECT_EQ(theme.ansi[15], (ColorSlot{0, 0, 0x25, 255, true}));
  readThemeTable(theme, "ansi15", stringValue("#ffffff"));
  EXPECT_EQ(theme.ansi[15], (ColorSlot{255, 255, 255, 255, true}));
  const ThemeEntry before = theme;
  // None of these may write a slot: 16 is past the last index, X is no number, the bare key needs
  // an array, and 3x has a letter after its digits.
  for (const char* key : {"ansi16", "ansiX", "ansi", "ansi3x"}) {
    readThemeTable(theme, key, stringValue("#123456"));
  }
  readThemeTable(theme, "name", integerValue(3));
  readThemeTable(theme, "is_dark", stringValue("true"));
  EXPECT_EQ(theme, before);

  readThemeTable(theme, "name", stringValue("Mine"));
  readThemeTable(theme, "is_dark", TomlValue{TomlValueKind::boolean, "", 0, 0, true, {}});
  readThemeTable(theme, "system_colors", TomlValue{TomlValueKind::boolean, "", 0, 0, true, {}});
  EXPECT_EQ(theme.name, "Mine");
  EXPECT_EQ(theme.is_dark, true);
  EXPECT_TRUE(theme.system_colors);
}

TEST(ProfileKeys, KindsAndScope) {
  ProfileEntry profile;
  readProfileKey(profile, "scope", stringValue("local"));
  // Only the ephemeral word is seen to change the scope; "local" leaves the profile plain.
  EXPECT_EQ(profile.scope, ProfileScope::plain);
  readProfileKey(profile, "scope", stringValue("ephemeral"));
  EXPECT_EQ(profile.scope, ProfileScope::ephemeral);
  readProfileKey(profile, "font_size", integerValue(12));
  EXPECT_EQ(profile.font_size, 12.0);
  readProfileKey(profile, "line_spacing", stringValue("1.2"));
  EXPECT_FALSE(profile.line_spacing);
  readProfileKey(profile, "padding_bottom", numberValue(-4000));
  // No range is applied to the padding, unlike the theme numbers above.
  EXPECT_EQ(profile.padding_bottom, -4000.0);
  readProfileKey(profile, "startup_host", stringValue(" build "));
  EXPECT_EQ(profile.startup_host, " build ");
  readProfileKey(profile, "hide_title_bar", stringValue("yes"));
  EXPECT_FALSE(profile.hide_title_bar);
  // Nothing is compared afterwards; the call just has to return normally for an unknown key.
  readProfileKey(profile, "nonsense", stringValue("x"));
}

TEST(KeyBindings, QuotedChords) {
  const TomlValue action = stringValue("new_tab");
  // The key arrives as raw text, quotes included. A closed quoted chord is unescaped, one without
  // its closing quote is kept whole, and a bare chord passes through unchanged.
  EXPECT_EQ(buildKeyBinding(R"("cmd+\"")", action).key, "cmd+\"");
  EXPECT_EQ(buildKeyBinding(R"("cmd+t)", action).key, "\"cmd+t");
  EXPECT_EQ(buildKeyBinding("ctrl+t", action).key, "ctrl+t");
  EXPECT_EQ(buildKeyBinding("ctrl+t", action).action, "new_tab");
}

}  // namespace
}  // namespace talvenrik
