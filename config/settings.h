/*
 * Defines the record that holds what a configuration text has set, with the entry types its lists
 * are built from. The members come from one macro list that takes eight macros as arguments, so
 * each user of the list turns the same rows into whatever it needs; here Settings turns them into
 * member declarations. A second, short list adds members after those. Scalars are optionals, so
 * "not given" stays apart from zero and false, while lists start empty. Lines that could not be
 * used end up in the diagnostics list, which the recording functions append to and the formatter
 * turns into text. The records compare member by member.
 */
#pragma once

// The settings record and the entries of its lists. Plain data only: the
// record codec in core/ and the settings record schema in handover/ read and
// write these types without linking the configuration library.

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace talvenrik {

// An optional colour of a theme. A slot the configuration did not give keeps
// its bytes (alpha 255) with `set` false; the bytes still travel in records.
struct ColorSlot {
  // The three bytes and the alpha below start as opaque black: 0, 0, 0, 255. A slot set to exactly
  // that colour has the same four bytes as one nobody touched, so code that wants to know whether
  // a colour was given must test the flag and not the bytes.
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
  uint8_t alpha = 255;
  // Plays the part that std::optional plays elsewhere in this header, but keeps the bytes readable
  // while it is false. Code that fills in a colour has to raise it too, or the slot still counts
  // as not given.
  bool set = false;

  // Compares the flag along with the bytes. An untouched slot therefore differs from one
  // explicitly set to 0, 0, 0, 255, and two unset slots are equal only if their leftover bytes
  // agree as well.
  bool operator==(const ColorSlot&) const = default;
};

// One [[themes]] block.
struct ThemeEntry {
  std::string name;
  // Has three states: unset, false and true. Test it with has_value() or value_or(): the optional
  // converted to bool says whether the key was given, so an explicit false would read as true in a
  // plain condition.
  std::optional<bool> is_dark;
  // Together with default_background_opacity, blur_radius, text_contrast and background_vibrancy,
  // this has a counterpart of the same name among the appearance settings. The two are stored
  // apart, so a theme and the main record can both hold a value. No limits are attached here,
  // whereas the appearance row for this name carries 0 and 1.
  std::optional<double> background_opacity;
  std::optional<double> default_background_opacity;
  std::optional<double> blur_radius;
  std::optional<bool> text_vibrancy;
  std::optional<bool> text_contrast;
  std::optional<bool> background_vibrancy;
  // A plain bool, unlike the flags above: a theme that leaves it out and one that says false end
  // up identical, so nothing later can tell the two apart.
  bool system_colors = false;
  // palette 0, primary 1, secondary 2, tertiary 3.
  int32_t terminal_marks = 0;
  // The empty braces run the slot's own member initialisers, so all 16 entries begin as 0, 0, 0,
  // 255 with the flag down. Each entry has its own flag, which lets a theme give some of the
  // colours and leave the rest unset. Valid indexes are 0 to 15.
  std::array<ColorSlot, 16> ansi{};
  ColorSlot fg;
  ColorSlot bg;
  ColorSlot cursor;
  // The status colours, set by the keys "status_" + field name.
  ColorSlot failed;
  // Each status colour is a slot of its own, so one can be given without the others. Adding a
  // status here changes the size and the equality of every theme, and code that walks the fields
  // by name has to be extended by hand, since this struct is not built from the macro list.
  ColorSlot blocked;
  ColorSlot attention;
  ColorSlot done;
  ColorSlot working;
  ColorSlot neutral;
  ColorSlot progress;

  // Covers all members, including the 16 palette slots. Two unset optionals are equal, and an
  // unset one differs from any set one, even one holding 0 or false. The doubles compare exactly,
  // with no tolerance: 0.1 + 0.2 and 0.3 count as different opacities.
  bool operator==(const ThemeEntry&) const = default;
};

// One [[tags]] block.
struct TagRule {
  // All seven members are plain strings, so a key that was left out and a key given as an empty
  // text look the same once stored. Where that difference matters, the member would have to become
  // an optional, as in the profile entry below.
  std::string name;
  std::string color;
  std::string match_host;
  std::string match_profile;
  std::string prominence;
  std::string icon;
  std::string icon_weight;

  // The strings compare byte for byte, so a difference in letter case or a trailing space makes
  // two rules unequal.
  bool operator==(const TagRule&) const = default;
};

// One line of a [keys] table: the chord and what it does.
struct KeyBinding {
  // Held as text and not as a decoded key code, and so is the action. The lists of bindings are
  // vectors, which keep insertion order and do not merge equal keys by themselves: two lines with
  // the same chord can stand side by side, and whoever searches the list decides which one counts.
  std::string key;
  std::string action;

  bool operator==(const KeyBinding&) const = default;
};

// One line of [link_handlers], [triggers], [characterClass] or [macros].
struct KeyedText {
  // The entry carries no mark of the table it came from. Only the list that holds it
  // (linkHandlers, triggers, characterClasses or macros) tells how the pair is to be read, so
  // entries must not be mixed between those lists.
  std::string name;
  std::string value;

  bool operator==(const KeyedText&) const = default;
};

// The numbers are spelled out, so a scope inserted between two others does not silently renumber
// them. Because the underlying type is fixed, casting any int32_t to this enum is well defined,
// yet the result may match none of the three names; a number from outside needs a range check of 0
// to 2 before the cast.
enum class ProfileScope : int32_t { plain = 0, synced = 1, ephemeral = 2 };

// One [[profiles]] block, and the override part of a platform section.
struct ProfileEntry {
  // The one member here that is not optional, so it cannot say "not given" other than by being
  // empty. The remaining members are optionals, which lets an entry state just the settings it
  // wants to change.
  std::string name;
  // Stored as text and not as a pointer or an index, so growing, sorting or copying the vector of
  // profiles cannot leave it dangling. The price is a lookup by whoever follows it.
  std::optional<std::string> parent;
  // Unset is a state of its own, distinct from plain, although plain is the zero value. Reading it
  // through value_or(ProfileScope::plain) would merge the two.
  std::optional<ProfileScope> scope;
  std::optional<std::string> theme;
  // This and the next three members mirror the main record's font_family, font_fallback, font_size
  // and font_line_spacing. A value here does not touch those; both can be set, and combining them
  // is left to the code that uses the record.
  std::optional<std::string> font_family;
  std::optional<std::string> font_fallback;
  std::optional<double> font_size;
  std::optional<double> line_spacing;
  // The four sides are independent, and there is no single member for all of them, unlike the main
  // record, which has appearance_padding beside its four sides. An entry that gives only the left
  // side leaves the other three unset, not zero.
  std::optional<double> padding_left;
  std::optional<double> padding_right;
  std::optional<double> padding_top;
  std::optional<double> padding_bottom;
  // An explicit false is kept apart from unset. Turning this into a plain bool would lose the case
  // where an entry says outright that the title bar stays.
  std::optional<bool> hide_title_bar;
  std::optional<std::string> startup_host;
  std::optional<std::string> process_exit;

  // Two entries that differ only in whether a member is unset or holds a zero, false or empty
  // value are unequal.
  bool operator==(const ProfileEntry&) const = default;
};

// One [[font.range_map]] block. `range` is the text as written; `first` and
// `last` are set only when it parses.
struct FontRangeMapping {
  // Both ends start at 0, which is also what they hold after a range that did not parse. The pair
  // alone is therefore no proof of a usable range; the text in the range member is still there to
  // show or to parse again.
  uint32_t first = 0;
  uint32_t last = 0;
  std::string range;
  std::string mode;
  std::string family;
  // Separate from the main record's font_match_fallback_size. As an optional it can hold a false
  // that differs from no statement at all.
  std::optional<bool> match_size;

  // Takes in the range text as well as the numbers, so two blocks that cover the same first and
  // last but were written differently are not equal.
  bool operator==(const FontRangeMapping&) const = default;
};

// One [[font.language_fallbacks]] block.
struct FontLanguageFallback {
  // Four plain strings, so a missing key and an empty text are stored alike. Nothing in the type
  // checks script, language or mode against a list of words; it carries whatever text it is given.
  std::string script;
  std::string language;
  std::string mode;
  std::string family;

  bool operator==(const FontLanguageFallback&) const = default;
};

// What the [mac.*] or [linux.*] sections give for one platform. `present` is
// set by the first such header even when no key follows it.
struct PlatformOverrides {
  // Reuses the profile type, so a setting added to profiles becomes available to both platform
  // members without a second declaration. The name and parent members come along with it.
  ProfileEntry overrides;
  // Kept apart from the main keyBindings list, so the bindings of one platform can be read without
  // touching those of the other or the general ones.
  std::vector<KeyBinding> bindings;
  // Needed because a header with no keys leaves overrides and bindings exactly as they started.
  // Without this flag such a section could not be told from one that is absent.
  bool present = false;

  // Since the flag takes part, a section that consists of a bare header is unequal to no section
  // at all.
  bool operator==(const PlatformOverrides&) const = default;
};

// recordSettingDiagnostic picks rejectedValue for a rejected outcome and unknownSetting for any
// other; recordUnreadLine sets unreadLine. The switch in formatSettingDiagnostic has no default
// branch, so a kind added here needs a case there too. Without one, the printed line would hold
// just the label, the line number and the closing "ignored".
enum class DiagnosticKind : uint8_t { unknownSetting = 0, rejectedValue = 1, unreadLine = 2 };

// One line of a configuration text that could not be used.
struct SettingDiagnostic {
  // Printed between the label and the message. Both recording functions overwrite the 0, so a zero
  // in the output means the caller passed it or the entry was built some other way.
  int32_t line = 0;
  // Joined to the key with a dot when a message names the setting: table "font" and key "size"
  // print as font.size. If it is empty the dot is dropped too, and the key stands alone. For an
  // unread line the table is stored but the message leaves it out.
  std::string table;
  // The key; for an unread line its text (at most 120 bytes); for a refused
  // font entry "[[font.range_map]]" or "[[font.language_fallbacks]]".
  std::string key;
  // Decides which members the formatter reads. A refused value first has window.drag_modifier
  // handled apart, then uses the expectation, and only when that is empty searches the word lists.
  // So cursor.shape without an expectation prints as: cursor.shape takes "block", "underline" or
  // "bar". An unknown setting prints its name and ignores the expectation.
  DiagnosticKind kind = DiagnosticKind::unknownSetting;
  // What the setting takes ("a string", "true or false", "a number"), or empty.
  std::string expectation;

  // The line number counts, so the same mistake made on two lines gives two different entries.
  bool operator==(const SettingDiagnostic&) const = default;
};

// Wider than the members they bound, to match the int64_t limits of IntegerSettingRow. A number
// can then be compared before it is narrowed: 3000000000 does not fit an int32_t, but clamped
// against this pair it becomes 2147483647 and not a wrapped negative value.
inline constexpr int64_t kSettingInt32Min = std::numeric_limits<int32_t>::min();
// Rows that use the full pair, such as cursor.linger and cursor.alpha, have no limit of their own
// beyond what the member can store.
inline constexpr int64_t kSettingInt32Max = std::numeric_limits<int32_t>::max();
// The largest finite double. Rows use its negative as the lower end, because
// numeric_limits<double>::min() is the smallest positive normal value, not the most negative one.
// Clamping to this pair leaves every finite number as it is and pulls an infinity back to a finite
// one.
inline constexpr double kSettingDoubleMax = std::numeric_limits<double>::max();

// Every member of the record, in the record's order (which is also the order
// of the settings record that a handover carries). One list serves the
// struct, the record schema and the setting tables of the reader, so they
// cannot drift apart.
//
//   TEXT(table, key, member)            optional text, set by `key = "..."`
//   POLICY_TEXT(table, key, member)     optional text with its own checks
//   FLAG(table, key, member)            optional bool
//   INT(table, key, member, min, max)   optional int32, clamped
//   NUM(table, key, member, min, max)   optional double, clamped
//   CODE(table, key, member, max)       optional code 0..max, set from words
//   LIST(type, member, charge)          list; charge: record budget per entry
//   PLATFORM(member)                    PlatformOverrides
#define TALVENRIK_SETTINGS_FIELDS(TEXT, POLICY_TEXT, FLAG, INT, NUM, CODE, LIST, PLATFORM)       \
  TEXT("font", "family", font_family)                                                          \
  TEXT("font", "proportional_family", font_proportional_family)                                \
  TEXT("font", "fallback", font_fallback)                                                      \
  TEXT("font", "symbol_fallback", font_symbol_fallback)                                        \
  FLAG("font", "match_fallback_size", font_match_fallback_size)                                \
  TEXT("font", "emoji_fallback", font_emoji_fallback)                                          \
  TEXT("font", "cjk_fallback", font_cjk_fallback)                                              \
  LIST(FontLanguageFallback, fontLanguageFallbacks, 128)                                       \
  LIST(FontRangeMapping, fontRangeMap, 112)                                                    \
  NUM("font", "size", font_size, -kSettingDoubleMax, kSettingDoubleMax)                        \
  NUM("font", "proportional_size", font_proportional_size, -kSettingDoubleMax,                 \
      kSettingDoubleMax)                                                                       \
  NUM("font", "baseline_offset", font_baseline_offset, -96, 96)                                \
  FLAG("font", "ligatures", font_ligatures)                                                    \
  TEXT("font", "features", font_features)                                                      \
  TEXT("font", "variations", font_variations)                                                  \
  NUM("font", "line_spacing", font_line_spacing, -kSettingDoubleMax, kSettingDoubleMax)        \
  NUM("font", "character_spacing", font_character_spacing, -2, 4)                              \
  INT("font", "weight", font_weight, 0, 900)                                                   \
  INT("font", "bold_weight", font_bold_weight, 0, 900)                                         \
  NUM("font", "width", font_width, 50, 200)                                                    \
  FLAG("font", "wide_glyph_boost", font_wide_glyph_boost)                                      \
  FLAG("font", "braille_grid", font_braille_grid)                                              \
  TEXT("font", "braille_style", font_braille_style)                                            \
  NUM("font", "wide_glyph_scale", font_wide_glyph_scale, 1, 1.5)                               \
  NUM("underline", "thickness", underline_thickness, -kSettingDoubleMax, kSettingDoubleMax)    \
  NUM("underline", "offset", underline_offset, -kSettingDoubleMax, kSettingDoubleMax)          \
  FLAG("underline", "skip_ink", underline_skip_ink)                                            \
  FLAG("underline", "follows_ink", underline_follows_ink)                                      \
  NUM("underline", "skip_ink_pad", underline_skip_ink_pad, -kSettingDoubleMax,                 \
      kSettingDoubleMax)                                                                       \
  FLAG("underline", "links", underline_links)                                                  \
  INT("underline", "link_style", underline_link_style, kSettingInt32Min, kSettingInt32Max)     \
  FLAG("underline", "link_color_blue", underline_link_color_blue)                              \
  FLAG("underline", "link_style_per_kind", underline_link_style_per_kind)                      \
  FLAG("selection", "smart_double_click", selection_smart_double_click)                        \
  FLAG("text", "brighten_bold", text_brighten_bold)                                            \
  FLAG("appearance", "beam_terminal_font", appearance_beam_terminal_font)                      \
  FLAG("tek", "bright_pen", tek_bright_pen)                                                    \
  FLAG("tek", "glow_vectors", tek_glow_vectors)                                                \
  INT("tek", "color_mode", tek_color_mode, 0, 1)                                               \
  TEXT("tek", "beam_color", tek_beam_color)                                                    \
  TEXT("tek", "background_color", tek_background_color)                                        \
  POLICY_TEXT("appearance", "theme", appearance_theme)                                         \
  TEXT("appearance", "color_space", appearance_color_space)                                    \
  NUM("appearance", "padding", appearance_padding, -kSettingDoubleMax, kSettingDoubleMax)      \
  NUM("appearance", "padding_left", appearance_padding_left, -kSettingDoubleMax,               \
      kSettingDoubleMax)                                                                       \
  NUM("appearance", "padding_right", appearance_padding_right, -kSettingDoubleMax,             \
      kSettingDoubleMax)                                                                       \
  NUM("appearance", "padding_top", appearance_padding_top, -kSettingDoubleMax,                 \
      kSettingDoubleMax)                                                                       \
  NUM("appearance", "padding_bottom", appearance_padding_bottom, -kSettingDoubleMax,           \
      kSettingDoubleMax)                                                                       \
  NUM("appearance", "titleless_top_padding", appearance_titleless_top_padding,                 \
      -kSettingDoubleMax, kSettingDoubleMax)                                                   \
  FLAG("appearance", "square_bottom_corners", appearance_square_bottom_corners)                \
  CODE("appearance", "titlebar_style", appearance_titlebar_style, 1)                           \
  CODE("appearance", "beam_surface", appearance_beam_surface, 2)                               \
  FLAG("appearance", "folder_icon", appearance_folder_icon)                                    \
  FLAG("appearance", "folder_icon_always", appearance_folder_icon_always)                      \
  FLAG("appearance", "pane_title_bars", appearance_pane_title_bars)                            \
  FLAG("transfer", "zmodem", transfer_zmodem)                                                  \
  FLAG("appearance", "blink_animation", appearance_blink_animation)                            \
  FLAG("appearance", "snap_window_resize", appearance_snap_window_resize)                      \
  FLAG("appearance", "hide_title_bar", appearance_hide_title_bar)                              \
  TEXT("appearance", "colorblind_mode", appearance_colorblind_mode)                            \
  TEXT("appearance", "shade_blocks", appearance_shade_blocks)                                  \
  NUM("appearance", "ui_font_scale", appearance_ui_font_scale, 0.5, 2)                         \
  NUM("appearance", "tag_color_opacity", appearance_tag_color_opacity, 0.1, 1)                 \
  FLAG("title", "window_directory", title_window_directory)                                    \
  FLAG("title", "window_directory_path", title_window_directory_path)                          \
  FLAG("title", "window_app_title", title_window_app_title)                                    \
  FLAG("title", "window_process", title_window_process)                                        \
  FLAG("title", "window_process_arguments", title_window_process_arguments)                    \
  FLAG("title", "window_shell_command", title_window_shell_command)                            \
  FLAG("title", "window_tty_name", title_window_tty_name)                                      \
  FLAG("title", "window_profile_name", title_window_profile_name)                              \
  TEXT("title", "window_text", title_window_text)                                              \
  FLAG("title", "window_dimensions", title_window_dimensions)                                  \
  FLAG("title", "window_program_status", title_window_program_status)                          \
  FLAG("title", "tab_directory", title_tab_directory)                                          \
  FLAG("title", "tab_directory_path", title_tab_directory_path)                                \
  FLAG("title", "tab_app_title", title_tab_app_title)                                          \
  FLAG("title", "tab_process", title_tab_process)                                              \
  FLAG("title", "tab_process_arguments", title_tab_process_arguments)                          \
  FLAG("title", "tab_shell_command", title_tab_shell_command)                                  \
  FLAG("title", "tab_tty_name", title_tab_tty_name)                                            \
  FLAG("title", "tab_profile_name", title_tab_profile_name)                                    \
  TEXT("title", "tab_text", title_tab_text)                                                    \
  FLAG("title", "tab_dimensions", title_tab_dimensions)                                        \
  FLAG("title", "tab_program_status", title_tab_program_status)                                \
  FLAG("title", "pane_directory", title_pane_directory)                                        \
  FLAG("title", "pane_directory_path", title_pane_directory_path)                              \
  FLAG("title", "pane_app_title", title_pane_app_title)                                        \
  FLAG("title", "pane_process", title_pane_process)                                            \
  FLAG("title", "pane_process_arguments", title_pane_process_arguments)                        \
  FLAG("title", "pane_shell_command", title_pane_shell_command)                                \
  FLAG("title", "pane_tty_name", title_pane_tty_name)                                          \
  FLAG("title", "pane_profile_name", title_pane_profile_name)                                  \
  TEXT("title", "pane_text", title_pane_text)                                                  \
  FLAG("title", "pane_dimensions", title_pane_dimensions)                                      \
  FLAG("title", "pane_program_status", title_pane_program_status)                              \
  FLAG("appearance", "follow_system", appearance_follow_system)                                \
  POLICY_TEXT("appearance", "system_dark_theme", appearance_system_dark_theme)                 \
  POLICY_TEXT("appearance", "system_light_theme", appearance_system_light_theme)               \
  NUM("appearance", "background_opacity", appearance_background_opacity, 0, 1)                 \
  FLAG("appearance", "text_contrast_on_blur", appearance_text_contrast_on_blur)                \
  FLAG("appearance", "text_contrast", appearance_text_contrast)                                \
  FLAG("appearance", "background_vibrancy", appearance_background_vibrancy)                    \
  NUM("appearance", "blur_radius", appearance_blur_radius, 0, 50)                              \
  TEXT("appearance", "background_image", appearance_background_image)                          \
  NUM("appearance", "background_image_opacity", appearance_background_image_opacity, 0, 1)     \
  NUM("appearance", "default_background_opacity", appearance_default_background_opacity, 0,    \
      1)                                                                                       \
  CODE("appearance", "background_image_mode", appearance_background_image_mode, 4)             \
  CODE("cursor", "shape", cursor_shape, 2)                                                     \
  FLAG("cursor", "blink", cursor_blink)                                                        \
  INT("cursor", "linger", cursor_linger, kSettingInt32Min, kSettingInt32Max)                   \
  INT("cursor", "blink_rate", cursor_blink_rate, 200, 2000)                                    \
  INT("cursor", "alpha", cursor_alpha, kSettingInt32Min, kSettingInt32Max)                     \
  FLAG("cursor", "invert_text", cursor_invert_text)                                            \
  CODE("cursor", "motion", cursor_motion, 3)                                                   \
  INT("cursor", "motion_duration", cursor_motion_duration, 1, 1000)                            \
  INT("render", "max_fps", render_max_fps, 0, 1000)                                            \
  FLAG("render", "vsync", render_vsync)                                                        \
  FLAG("bell", "audible", bell_audible)                                                        \
  FLAG("bell", "visual", bell_visual)                                                          \
  NUM("bell", "visual_intensity", bell_visual_intensity, 0.05, 1)                              \
  FLAG("sound", "audible", sound_audible)                                                      \
  NUM("sound", "volume", sound_volume, 0, 1)                                                   \
  FLAG("selection", "copy_on_select", selection_copy_on_select)                                \
  TEXT("selection", "block_select_modifier", selection_block_select_modifier)                  \
  TEXT("selection", "select_modifier", selection_select_modifier)                              \
  TEXT("selection", "style", selection_style)                                                  \
  TEXT("terminal", "close_ignored_processes", terminal_close_ignored_processes)                \
  TEXT("terminal", "close_confirmation", terminal_close_confirmation)                          \
  FLAG("selection", "links_override_reporting", selection_links_override_reporting)            \
  FLAG("selection", "osc8_click_opens", selection_osc8_click_opens)                            \
  FLAG("selection", "restrict_to_text", selection_restrict_to_text)                            \
  TEXT("selection", "copy_style", selection_copy_style)                                        \
  TEXT("selection", "copy_style_theme", selection_copy_style_theme)                            \
  FLAG("paste", "confirm_multiline", paste_confirm_multiline)                                  \
  INT("paste", "confirm_multiline_threshold", paste_confirm_multiline_threshold, 1, 1000)      \
  CODE("clipboard", "remote_tools", clipboard_remote_tools, 1)                                 \
  NUM("mouse", "wheel_speed", mouse_wheel_speed, 0.1, 10)                                      \
  INT("mouse", "wheel_lines", mouse_wheel_lines, 1, 20)                                        \
  NUM("mouse", "trackpad_speed", mouse_trackpad_speed, 0.1, 4)                                 \
  FLAG("mouse", "scroll_bounce", mouse_scroll_bounce)                                          \
  CODE("tabs", "show_shortcuts", tabs_show_shortcuts, 2)                                       \
  TEXT("window", "drag_modifier", window_drag_modifier)                                        \
  TEXT("window", "program_fullscreen", window_program_fullscreen)                              \
  INT("window", "initial_columns", window_initial_columns, 10, 1000)                           \
  INT("window", "initial_rows", window_initial_rows, 4, 500)                                   \
  TEXT("keys", "compose_key", keys_compose_key)                                                \
  CODE("keys", "option_as_alt", keys_option_as_alt, 3)                                         \
  POLICY_TEXT("keys", "accessory_symbols", keys_accessory_symbols)                             \
  FLAG("quake", "enabled", quake_enabled)                                                      \
  TEXT("quake", "hotkey", quake_hotkey)                                                        \
  NUM("quake", "height", quake_height, 0.2, 1)                                                 \
  FLAG("quake", "animate", quake_animate)                                                      \
  FLAG("dock", "bounce", dock_bounce)                                                          \
  FLAG("dock", "badge", dock_badge)                                                            \
  FLAG("security", "secure_keyboard_entry", security_secure_keyboard_entry)                    \
  FLAG("security", "password_detect", security_password_detect)                                \
  FLAG("security", "secure_keyboard_entry_at_password_prompts",                                \
       security_secure_keyboard_entry_at_password_prompts)                                     \
  TEXT("security", "clipboard_read", security_clipboard_read)                                  \
  TEXT("security", "clipboard_write", security_clipboard_write)                                \
  TEXT("security", "osc_allow", security_osc_allow)                                            \
  TEXT("security", "osc_deny", security_osc_deny)                                              \
  TEXT("security", "dcs_allow", security_dcs_allow)                                            \
  TEXT("security", "dcs_deny", security_dcs_deny)                                              \
  TEXT("security", "apc_allow", security_apc_allow)                                            \
  TEXT("security", "apc_deny", security_apc_deny)                                              \
  CODE("capabilities.local", "informational", capabilities_local_informational, 2)             \
  CODE("capabilities.local", "host_escaping", capabilities_local_host_escaping, 2)             \
  CODE("capabilities.local", "read_exfiltration", capabilities_local_read_exfiltration, 2)     \
  CODE("capabilities.agent", "informational", capabilities_agent_informational, 2)             \
  CODE("capabilities.agent", "host_escaping", capabilities_agent_host_escaping, 2)             \
  CODE("capabilities.agent", "read_exfiltration", capabilities_agent_read_exfiltration, 2)     \
  CODE("capabilities.remote", "informational", capabilities_remote_informational, 2)           \
  CODE("capabilities.remote", "host_escaping", capabilities_remote_host_escaping, 2)           \
  CODE("capabilities.remote", "read_exfiltration", capabilities_remote_read_exfiltration, 2)   \
  FLAG("control", "enable", control_enable)                                                    \
  TEXT("control", "socket_path", control_socket_path)                                          \
  TEXT("control", "token", control_token)                                                      \
  FLAG("control", "approve", control_approve)                                                  \
  FLAG("experimental", "session_persistence", experimental_session_persistence)                \
  FLAG("notifications", "enabled", notifications_enabled)                                      \
  FLAG("notifications", "sound", notifications_sound)                                          \
  FLAG("debug", "show_build_hash", debug_show_build_hash)                                      \
  FLAG("remote", "auto_install_host", remote_auto_install_host)                                \
  FLAG("remote", "history_cache_on_disk", remote_history_cache_on_disk)                        \
  TEXT("remote", "non_owner_presentation", remote_non_owner_presentation)                      \
  TEXT("network", "proxy_kind", network_proxy_kind)                                            \
  TEXT("network", "proxy_host", network_proxy_host)                                            \
  INT("network", "proxy_port", network_proxy_port, 0, 65535)                                   \
  FLAG("network", "ssh_forward_agent", network_ssh_forward_agent)                              \
  TEXT("transfer", "download_dir", transfer_download_dir)                                      \
  FLAG("transfer", "auto_receive", transfer_auto_receive)                                      \
  TEXT("term", "program", term_program)                                                        \
  TEXT("term", "version", term_version)                                                        \
  TEXT("term", "identifier", term_identifier)                                                  \
  FLAG("term", "set_locale_environment", term_set_locale_environment)                          \
  TEXT("terminal", "encoding", terminal_encoding)                                              \
  TEXT("terminal", "invalid_utf8", terminal_invalid_utf8)                                      \
  TEXT("terminal", "emulation", terminal_emulation)                                            \
  INT("terminal", "scrollback_lines", terminal_scrollback_lines, 1, 1000000)                   \
  FLAG("terminal", "column_mode_resizes_window", terminal_column_mode_resizes_window)          \
  INT("terminal", "ambiguous_width", terminal_ambiguous_width, 1, 2)                           \
  TEXT("unicode", "normalization", unicode_normalization)                                      \
  LIST(SettingDiagnostic, diagnostics, 112)                                                    \
  LIST(TagRule, tagRules, 224)                                                                 \
  LIST(ThemeEntry, themes, 240)                                                                \
  LIST(KeyBinding, keyBindings, 64)                                                            \
  LIST(KeyedText, linkHandlers, 64)                                                            \
  TEXT("links", "line_handler", links_line_handler)                                            \
  LIST(KeyedText, triggers, 64)                                                                \
  FLAG("triggers", "allow_run_command", triggers_allow_run_command)                            \
  TEXT("scripting", "config_script", scripting_config_script)                                  \
  FLAG("scripting", "enable", scripting_enable)                                                \
  FLAG("triggers", "allow_webhook", triggers_allow_webhook)                                    \
  LIST(KeyedText, macros, 64)                                                                  \
  LIST(KeyedText, characterClasses, 64)                                                        \
  LIST(ProfileEntry, profiles, 384)                                                            \
  PLATFORM(mac)                                                                                \
  PLATFORM(linux)

// Settings added after the record's fixed field list: the settings record
// carries them after its last field, and a record written without them (by an
// older host handing over) reads as leaving them unset.
#define TALVENRIK_SETTINGS_TAIL_FIELDS(FLAG) FLAG("security", "title_reports", security_title_reports)

// What a configuration text set. Every member starts unset or empty; the
// parts that use the record apply their own defaults to what stays unset.
// Codes are small numbers whose words the reader maps (cursor_shape: block 0,
// underline 1, bar 2; the capabilities: deny 0, allow 1, prompt 2; ...).
struct Settings {
// Turns TEXT("font", "family", font_family) into std::optional<std::string> font_family; and
// ignores the table and key. The semicolon belongs in the macro because the rows of the list have
// no separator. The type has to match the member pointer in StringSettingRow, or a row could not
// point at it.
#define TALVENRIK_MEMBER_TEXT(table, key, member) std::optional<std::string> member;
// Serves two lists: the flags of the main one and the tail fields after it. Both need the
// three-argument form and the type that BooleanSettingRow points to.
#define TALVENRIK_MEMBER_FLAG(table, key, member) std::optional<bool> member;
// The limits are dropped, so the member knows nothing of them: window_initial_rows is a plain
// optional int32_t even though its row says 4 to 500. Code that assigns it directly has to keep to
// the range itself.
#define TALVENRIK_MEMBER_INT(table, key, member, min, max) std::optional<int32_t> member;
// Limits written as whole numbers, such as -96 and 96 for font.baseline_offset, have no say in the
// type; the macro chosen for the row makes the member a double.
#define TALVENRIK_MEMBER_NUM(table, key, member, min, max) std::optional<double> member;
// One byte is enough as long as a row's maximum stays at or below 255; the largest here is 4, for
// appearance.background_image_mode, whose codes 0 to 4 match the number of words its message
// lists. Unset is not code 0: for a capability, 0 means deny, while unset means the text said
// nothing.
#define TALVENRIK_MEMBER_CODE(table, key, member, max) std::optional<uint8_t> member;
// The charge is not used here, so changing it does not alter this struct. No optional is wrapped
// around the vector, so a list that was never mentioned and one that ended up empty are the same.
// The entry types must be fully defined above, since the defaulted comparison of the record
// compares their elements.
#define TALVENRIK_MEMBER_LIST(type, member, charge) std::vector<type> member;
// Takes just a member name, as a platform has no single table and key. The member is not optional
// either; its present flag says whether the configuration mentioned that platform.
#define TALVENRIK_MEMBER_PLATFORM(member) PlatformOverrides member;
  // The arguments are matched by position. TEXT and FLAG both take three parameters, and INT and
  // NUM both take five, so swapping such a pair would still expand, but with the wrong member
  // types. The text macro is passed twice because POLICY_TEXT differs in how a value is checked,
  // not in how it is stored. The expansion order is the declaration order, and the tail follows so
  // that its members come last.
  TALVENRIK_SETTINGS_FIELDS(TALVENRIK_MEMBER_TEXT, TALVENRIK_MEMBER_TEXT, TALVENRIK_MEMBER_FLAG,
                            TALVENRIK_MEMBER_INT, TALVENRIK_MEMBER_NUM, TALVENRIK_MEMBER_CODE,
                            TALVENRIK_MEMBER_LIST, TALVENRIK_MEMBER_PLATFORM)
  TALVENRIK_SETTINGS_TAIL_FIELDS(TALVENRIK_MEMBER_FLAG)
#undef TALVENRIK_MEMBER_TEXT
#undef TALVENRIK_MEMBER_FLAG
#undef TALVENRIK_MEMBER_INT
#undef TALVENRIK_MEMBER_NUM
#undef TALVENRIK_MEMBER_CODE
#undef TALVENRIK_MEMBER_LIST
#undef TALVENRIK_MEMBER_PLATFORM

  bool operator==(const Settings&) const = default;
};

}  // namespace talvenrik
