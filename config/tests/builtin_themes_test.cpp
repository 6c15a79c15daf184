/*
 * Checks the built-in themes from their TOML text through to the palettes looked up by index or
 * name. The first test parses the text itself, the next ones compare known palettes and the
 * defaults for an empty entry, and the last adds user themes. User themes live in a shared list
 * that also feeds builtinThemeCount(), so that test clears it before and after.
 */
#include "config/builtin_themes.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "config/config_reader.h"
#include "config/user_theme_list.h"

namespace talvenrik {
namespace {

TEST(BuiltinThemes, TextReadsCleanlyIntoCompletePalettes) {
  Settings settings;
  std::istringstream input{std::string(builtinThemesText())};
  readConfigToml(input, settings);
  EXPECT_TRUE(settings.diagnostics.empty());
  ASSERT_EQ(settings.themes.size(), 35u);
  for (const ThemeEntry& theme : settings.themes) {
    SCOPED_TRACE(theme.name);
    EXPECT_FALSE(theme.name.empty());
    EXPECT_TRUE(theme.is_dark.has_value());
    for (const ColorSlot& slot : theme.ansi) EXPECT_TRUE(slot.set);
    EXPECT_TRUE(theme.fg.set);
    EXPECT_TRUE(theme.bg.set);
    EXPECT_TRUE(theme.cursor.set);
    // Built-in themes are expected to leave this status colour and the opacity unset.
    EXPECT_FALSE(theme.done.set);
    EXPECT_FALSE(theme.background_opacity);
  }
}

TEST(BuiltinThemes, Registry) {
  // A lower bound, because user themes count here as well.
  ASSERT_GE(builtinThemeCount(), 35);
  EXPECT_STREQ(builtinTheme(0)->name, "Noir");
  EXPECT_STREQ(builtinTheme(1)->name, "Noir Clair");
  EXPECT_STREQ(builtinTheme(34)->name, "GitHub Light");

  const ThemePalette& noir = *builtinTheme(0);
  EXPECT_EQ(noir.fg, (PaletteColor{200, 204, 212, 255}));
  EXPECT_EQ(noir.bg, (PaletteColor{21, 23, 28, 255}));
  // The cursor is packed with red in the low byte and alpha in the high one. Alpha 255 sets the
  // top bit, hence the cast to a signed value.
  EXPECT_EQ(noir.cursor, static_cast<int32_t>(224u | 228u << 8 | 236u << 16 | 255u << 24));
  EXPECT_TRUE(noir.is_dark);
  EXPECT_EQ(noir.ansi[1], (PaletteColor{0xdd, 0x71, 0x7a, 255}));
  EXPECT_FALSE(builtinTheme(1)->is_dark);
  EXPECT_EQ(builtinTheme(24)->cursor,
            static_cast<int32_t>(0x00u | 0x7au << 8 | 0xffu << 16 | 255u << 24));

  // Lookup ignores case but not spaces, so "NoirClair" finds nothing.
  EXPECT_EQ(findBuiltinTheme("noir clair"), 1);
  EXPECT_EQ(findBuiltinTheme("Noir"), 0);
  EXPECT_EQ(findBuiltinTheme("NoirClair"), -1);
  EXPECT_EQ(findBuiltinTheme("GITHUB LIGHT"), 34);
  EXPECT_EQ(findBuiltinTheme(nullptr), -1);
  EXPECT_EQ(builtinTheme(-1), nullptr);
  EXPECT_EQ(builtinTheme(builtinThemeCount()), nullptr);
}

TEST(BuiltinThemes, PaletteDefaultsAndDarkness) {
  ThemeEntry theme;
  ThemePalette palette = buildThemePalette(theme, "x");
  EXPECT_EQ(palette.ansi[5], (PaletteColor{0, 0, 0, 255}));
  EXPECT_EQ(palette.fg, (PaletteColor{255, 255, 255, 255}));
  EXPECT_EQ(palette.bg, (PaletteColor{0, 0, 0, 255}));
  EXPECT_EQ(palette.cursor, -1);
  EXPECT_TRUE(palette.is_dark);
  // 2126 R + 7152 G + 722 B against 1280000: mid grey 128 is light.
  theme.bg = {127, 127, 127, 255, true};
  EXPECT_TRUE(buildThemePalette(theme, "x").is_dark);
  theme.bg = {128, 128, 128, 255, true};
  EXPECT_FALSE(buildThemePalette(theme, "x").is_dark);
  // An explicit is_dark wins over the computed brightness.
  theme.is_dark = true;
  EXPECT_TRUE(buildThemePalette(theme, "x").is_dark);
}

TEST(BuiltinThemes, UserThemesFollowTheBuiltInOnes) {
  UserThemeList& list = userThemeList();
  list.clear();
  const int32_t builtins = builtinThemeCount();
  ThemeEntry entry;
  entry.bg = {250, 250, 250, 255, true};
  addUserTheme(list, "Noir", buildThemePalette(entry, nullptr));
  addUserTheme(list, "Paper", buildThemePalette(entry, nullptr));
  EXPECT_EQ(builtinThemeCount(), builtins + 2);
  EXPECT_STREQ(builtinTheme(builtins + 1)->name, "Paper");
  EXPECT_FALSE(builtinTheme(builtins + 1)->is_dark);
  // The user's "Noir" does not hide the built-in one, which keeps index 0.
  EXPECT_EQ(findBuiltinTheme("Noir"), 0);
  EXPECT_EQ(findBuiltinTheme("paper"), builtins + 1);
  list.clear();
  EXPECT_EQ(builtinThemeCount(), builtins);
}

}  // namespace
}  // namespace talvenrik
