/*
 * Checks how one table, key and value become a field of Settings, or why they do not. A value is
 * offered first to the applier for settings that take words and then to the tables of strings,
 * booleans, integers and floats. The outcome separates a setting that does not exist from one that
 * exists but refuses the value, and the tests rely on that difference throughout. Numbers out of
 * range are clamped and still count as applied; a value of the wrong kind is rejected.
 */
#include "config/setting_appliers.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "config/tests/toml_test_values.h"

namespace talvenrik {
namespace {

// What the reader does with one line: the word appliers first.
SettingOutcome apply(Settings& settings, std::string_view table, std::string_view key,
                     const TomlValue& value) {
  // Only unknown lets the search go on. A rejection ends it, because the setting was found and a
  // second lookup could turn a bad value into a missing name.
  const SettingOutcome outcome = readAppearancePolicy(settings, table, key, value);
  if (outcome != SettingOutcome::unknown) return outcome;
  return setScalarSetting(settings, table, key, value);
}

TEST(SettingAppliers, TablesNameEachSettingOnce) {
  std::set<std::string> names;
  auto add = [&names](std::string_view table, std::string_view key) {
    // insert reports false for a name already present, so a duplicate is caught across the four
    // tables as well as within one.
    EXPECT_TRUE(names.insert(std::string(table) + "." + std::string(key)).second)
        << table << "." << key;
  };
  for (const auto& row : stringSettingTable()) add(row.table, row.key);
  for (const auto& row : booleanSettingTable()) add(row.table, row.key);
  for (const auto& row : integerSettingTable()) add(row.table, row.key);
  for (const auto& row : floatSettingTable()) {
    add(row.table, row.key);
    // With the bounds the wrong way round, no value could satisfy both.
    EXPECT_LE(row.minimum, row.maximum);
  }
  // The sum is 186, with one term for each table in the order above. Adding or removing a row
  // means changing its term here.
  EXPECT_EQ(names.size(), 52u + 91 + 16 + 27);
}

TEST(SettingAppliers, IntegersClampAsSixtyFourBitValues) {
  // Clamping has to come before narrowing to 32 bits. 4294967297 is 2^32 + 1, so narrowing first
  // would leave 1 scrollback line instead of the maximum of 1000000; 4294967296 would leave 0 rows
  // instead of 500. Zero columns stays 0 although 5 is raised to 10, so zero is exempt from the
  // minimum there. The cursor rows reach the limits of the 32-bit type itself.
  const struct {
    const char* table;
    const char* key;
    int64_t value;
    int32_t stored;
  } cases[] = {
      {"window", "initial_columns", 5, 10},
      {"window", "initial_columns", 0, 0},
      {"window", "initial_columns", 2000, 1000},
      {"window", "initial_rows", 3000000000, 500},
      {"window", "initial_rows", 4294967296, 500},  // low 32 bits are 0
      {"terminal", "scrollback_lines", 4294967297, 1000000},
      {"terminal", "scrollback_lines", -4294967295, 1},
      {"terminal", "scrollback_lines", INT64_MAX, 1000000},
      {"cursor", "linger", 4294967297, INT32_MAX},
      {"cursor", "alpha", INT64_MIN, INT32_MIN},
      {"network", "proxy_port", 70000, 65535},
      {"terminal", "ambiguous_width", 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.table) + "." + c.key + " = " + std::to_string(c.value));
    // A new object for each row, so a stored number cannot be left over from the row before.
    Settings settings;
    ASSERT_EQ(apply(settings, c.table, c.key, integerValue(c.value)), SettingOutcome::applied);
    for (const auto& row : integerSettingTable()) {
      if (row.table == c.table && row.key == c.key) {
        // The row holds a pointer to member, which lets the test read the field that belongs to
        // the table and key without naming it.
        EXPECT_EQ(settings.*row.member, c.stored);
      }
    }
  }
}

TEST(SettingAppliers, FloatsAndKinds) {
  Settings s;
  // Whole numbers are accepted for a float setting and converted; the reverse is refused further
  // down.
  EXPECT_EQ(apply(s, "font", "size", integerValue(13)), SettingOutcome::applied);
  EXPECT_EQ(s.font_size, 13.0);
  // Zero is kept as it is, while 10 is lifted to the minimum of 50.
  EXPECT_EQ(apply(s, "font", "width", integerValue(0)), SettingOutcome::applied);
  EXPECT_EQ(s.font_width, 0.0);
  EXPECT_EQ(apply(s, "font", "width", integerValue(10)), SettingOutcome::applied);
  EXPECT_EQ(s.font_width, 50.0);
  EXPECT_EQ(apply(s, "font", "baseline_offset", numberValue(-200.5)), SettingOutcome::applied);
  EXPECT_EQ(s.font_baseline_offset, -96.0);
  // Zero has no special meaning for this setting, so it is raised to the minimum of 0.05.
  EXPECT_EQ(apply(s, "bell", "visual_intensity", numberValue(0)), SettingOutcome::applied);
  EXPECT_EQ(s.bell_visual_intensity, 0.05);

  // A float for an integer setting, a string for a number: the setting exists.
  EXPECT_EQ(apply(s, "window", "initial_columns", numberValue(12.0)), SettingOutcome::rejected);
  EXPECT_FALSE(s.window_initial_columns);
  EXPECT_EQ(apply(s, "window", "initial_rows", stringValue("40")), SettingOutcome::rejected);
  TomlValue array;
  array.kind = TomlValueKind::stringArray;
  EXPECT_EQ(apply(s, "font", "family", array), SettingOutcome::rejected);
  // A misspelt key and a missing table are unknown, not rejected, so the reader can report them as
  // names that do not exist.
  EXPECT_EQ(apply(s, "font", "sizee", integerValue(12)), SettingOutcome::unknown);
  EXPECT_EQ(apply(s, "", "size", integerValue(12)), SettingOutcome::unknown);

  EXPECT_EQ(apply(s, "bell", "audible", boolValue(true)), SettingOutcome::applied);
  EXPECT_EQ(apply(s, "sound", "audible", boolValue(false)), SettingOutcome::applied);
  // The same key in two tables must reach two separate fields, so the table has to take part in
  // the lookup.
  EXPECT_EQ(s.bell_audible, true);
  EXPECT_EQ(s.sound_audible, false);

  EXPECT_EQ(settingKindWords("font", "family"), "a string");
  EXPECT_EQ(settingKindWords("cursor", "blink"), "true or false");
  EXPECT_EQ(settingKindWords("font", "weight"), "a number");
  EXPECT_EQ(settingKindWords("font", "width"), "a number");
  // No kind is given for a setting that takes a fixed set of words, and none for a name that is
  // not found.
  EXPECT_EQ(settingKindWords("cursor", "shape"), std::nullopt);
  EXPECT_EQ(settingKindWords("", "family"), std::nullopt);
}

TEST(SettingAppliers, Words) {
  // Matching differs by setting: a cursor shape is trimmed and its case ignored, but remote_tools
  // refuses "ON" and " on" and takes only the exact word or a boolean. The longest accepted symbol
  // list has 20 different characters, and "~~" is refused although a single '~' is part of that
  // list. "ctrl++" is accepted, so an empty part between plus signs does no harm. Capability
  // tables must match a known name in full, which makes agentx unknown.
  const struct {
    const char* table;
    const char* key;
    TomlValue value;
    SettingOutcome outcome;
  } cases[] = {
      {"cursor", "shape", stringValue("  BAR "), SettingOutcome::applied},
      {"cursor", "shape", integerValue(1), SettingOutcome::rejected},
      {"cursor", "shape", stringValue("beam"), SettingOutcome::rejected},
      {"cursor", "motion", stringValue("Long"), SettingOutcome::applied},
      {"clipboard", "remote_tools", stringValue("ON"), SettingOutcome::rejected},
      {"clipboard", "remote_tools", stringValue(" on"), SettingOutcome::rejected},
      {"clipboard", "remote_tools", stringValue("on"), SettingOutcome::applied},
      {"clipboard", "remote_tools", boolValue(true), SettingOutcome::applied},
      {"keys", "accessory_symbols", stringValue("~~"), SettingOutcome::rejected},
      {"keys", "accessory_symbols", stringValue("~/|-_\\`><*$&;='\"[]{}"), SettingOutcome::applied},
      {"keys", "accessory_symbols", stringValue(std::string(21, '~')), SettingOutcome::rejected},
      {"keys", "accessory_symbols", stringValue(""), SettingOutcome::applied},
      {"keys", "accessory_symbols", stringValue("a"), SettingOutcome::rejected},
      {"keys", "option_as_alt", stringValue("meta"), SettingOutcome::rejected},
      {"keys", "option_as_alt", stringValue("both"), SettingOutcome::applied},
      {"window", "drag_modifier", stringValue("Control + Shift"), SettingOutcome::applied},
      {"window", "drag_modifier", stringValue("ctrl++"), SettingOutcome::applied},
      {"window", "drag_modifier", stringValue("ctrl+hyper"), SettingOutcome::rejected},
      {"appearance", "shade_blocks", stringValue("Fill"), SettingOutcome::rejected},
      {"appearance", "shade_blocks", stringValue("pattern"), SettingOutcome::applied},
      {"appearance", "color_space", stringValue("Display-P3"), SettingOutcome::applied},
      {"appearance", "color_space", stringValue("rec2020"), SettingOutcome::rejected},
      {"appearance", "theme", integerValue(1), SettingOutcome::rejected},
      {"appearance", "beam_surface", stringValue("in_terminal"), SettingOutcome::applied},
      {"appearance", "background_image_mode", stringValue("center"), SettingOutcome::applied},
      {"tabs", "show_shortcuts", stringValue("command"), SettingOutcome::applied},
      {"capabilities.agent", "host_escaping", stringValue("prompt"), SettingOutcome::applied},
      {"capabilities.other", "host_escaping", stringValue("prompt"), SettingOutcome::unknown},
      {"capabilities.agentx", "host_escaping", stringValue("prompt"), SettingOutcome::unknown},
      {"capabilities.local", "informational", stringValue("maybe"), SettingOutcome::rejected},
  };
  // One object serves the whole list, so row order matters: the checks after the loop see the last
  // accepted value, which also shows that later rejected rows changed nothing.
  Settings s;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.table) + "." + c.key + " = " + c.value.text);
    EXPECT_EQ(apply(s, c.table, c.key, c.value), c.outcome);
  }
  EXPECT_EQ(s.cursor_shape, 2);
  EXPECT_EQ(s.cursor_motion, 2);
  EXPECT_EQ(s.clipboard_remote_tools, 1);
  EXPECT_EQ(s.keys_accessory_symbols, "");
  EXPECT_EQ(s.keys_option_as_alt, 3);
  // Stored as written, and "ctrl+hyper" after it did not replace it. The colour space below is
  // different: "Display-P3" is stored in lower case.
  EXPECT_EQ(s.window_drag_modifier, "ctrl++");
  EXPECT_EQ(s.appearance_shade_blocks, "pattern");
  EXPECT_EQ(s.appearance_color_space, "display-p3");
  EXPECT_EQ(s.appearance_beam_surface, 2);
  EXPECT_EQ(s.appearance_background_image_mode, 4);
  EXPECT_EQ(s.tabs_show_shortcuts, 2);
  EXPECT_EQ(s.capabilities_agent_host_escaping, 2);
  // Its single row was refused, so the field was never set.
  EXPECT_FALSE(s.capabilities_local_informational);

  // Theme names are kept exactly as written.
  EXPECT_EQ(apply(s, "appearance", "theme", stringValue(" Noir ")), SettingOutcome::applied);
  // Unlike the word settings, the surrounding spaces are part of the value here.
  EXPECT_EQ(s.appearance_theme, " Noir ");
}

}  // namespace
}  // namespace talvenrik
