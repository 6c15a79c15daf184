/*
 * Stores one parsed value in the `Settings` member that its table and key name. Plain settings go
 * through four constant tables, one for each member type, generated from a shared field list and
 * searched by `setScalarSetting`. Settings with their own vocabulary or rules, such as cursor
 * shapes and capability policies, are handled in `readAppearancePolicy`, mostly by turning a word
 * into a small code. Both report applied, rejected for a known key with an unusable value, or
 * unknown for a key they do not handle. A value that is not applied leaves the settings untouched.
 */
#include "config/setting_appliers.h"

#include <algorithm>
#include <array>

#include "config/config_text.h"

namespace talvenrik {

namespace {

// Takes any number of arguments and expands to nothing, which drops the fields of every kind a
// table does not want.
#define TALVENRIK_SKIP(...)
// The comma at the end belongs to the row, because the expanded rows follow one another with
// nothing else between them.
#define TALVENRIK_STRING_ROW(table, key, member) {table, key, &Settings::member},
#define TALVENRIK_BOOLEAN_ROW(table, key, member) {table, key, &Settings::member},
#define TALVENRIK_NUMBER_ROW(table, key, member, min, max) \
  {table, key, &Settings::member, min, max},

// The position of the row macro in the argument list picks the kind of field: first for strings,
// third for booleans, fourth for integers, fifth for floats. Moving it would fill the table with
// fields of another kind.
constexpr StringSettingRow kStringRows[] = {
    TALVENRIK_SETTINGS_FIELDS(TALVENRIK_STRING_ROW, TALVENRIK_SKIP, TALVENRIK_SKIP, TALVENRIK_SKIP,
                              TALVENRIK_SKIP, TALVENRIK_SKIP, TALVENRIK_SKIP, TALVENRIK_SKIP)};
// Boolean fields come from two lists, and the tail list takes just the one row macro.
constexpr BooleanSettingRow kBooleanRows[] = {
    TALVENRIK_SETTINGS_FIELDS(TALVENRIK_SKIP, TALVENRIK_SKIP, TALVENRIK_BOOLEAN_ROW, TALVENRIK_SKIP,
                              TALVENRIK_SKIP, TALVENRIK_SKIP, TALVENRIK_SKIP, TALVENRIK_SKIP)
        TALVENRIK_SETTINGS_TAIL_FIELDS(TALVENRIK_BOOLEAN_ROW)};
constexpr IntegerSettingRow kIntegerRows[] = {
    TALVENRIK_SETTINGS_FIELDS(TALVENRIK_SKIP, TALVENRIK_SKIP, TALVENRIK_SKIP, TALVENRIK_NUMBER_ROW,
                              TALVENRIK_SKIP, TALVENRIK_SKIP, TALVENRIK_SKIP, TALVENRIK_SKIP)};
constexpr FloatSettingRow kFloatRows[] = {TALVENRIK_SETTINGS_FIELDS(
    TALVENRIK_SKIP, TALVENRIK_SKIP, TALVENRIK_SKIP, TALVENRIK_SKIP, TALVENRIK_NUMBER_ROW,
    TALVENRIK_SKIP, TALVENRIK_SKIP, TALVENRIK_SKIP)};

#undef TALVENRIK_SKIP
#undef TALVENRIK_STRING_ROW
#undef TALVENRIK_BOOLEAN_ROW
#undef TALVENRIK_NUMBER_ROW

// Adding or removing a field in the list stops the build until the count here is changed too, so a
// field cannot slip in or vanish unnoticed.
static_assert(std::size(kStringRows) == 52);
static_assert(std::size(kBooleanRows) == 91);
static_assert(std::size(kIntegerRows) == 16);
static_assert(std::size(kFloatRows) == 27);

// A linear search on exact bytes, so table and key names are case-sensitive; the first match wins.
// `Row` is deduced from a span, so callers pass the result of the table functions and not the bare
// arrays. The pointer refers to a constant table and stays valid.
template <typename Row>
const Row* findRow(std::span<const Row> rows, std::string_view table, std::string_view key) {
  for (const Row& row : rows) {
    if (row.table == table && row.key == key) return &row;
  }
  return nullptr;
}

// One accepted spelling and the number stored for it. Several spellings may share a number.
struct WordCode {
  std::string_view word;
  uint8_t code;
};

// The stored number is the one written beside the word, not its position: "deny" comes last and is
// stored as 0.
constexpr WordCode kCapabilityWords[] = {{"allow", 1}, {"prompt", 2}, {"deny", 0}};
constexpr WordCode kCursorShapeWords[] = {{"block", 0}, {"underline", 1}, {"bar", 2}};
constexpr WordCode kCursorMotionWords[] = {{"off", 0}, {"short", 1}, {"long", 2}, {"always", 3}};
constexpr WordCode kOptionAsAltWords[] = {{"none", 0}, {"left", 1}, {"right", 2}, {"both", 3}};
// Matching ignores case but not punctuation, so the hyphen and underscore spellings each need a
// row.
constexpr WordCode kBeamSurfaceWords[] = {
    {"auto", 0}, {"native", 1}, {"in-terminal", 2}, {"in_terminal", 2}, {"terminal", 2}};
constexpr WordCode kTitlebarStyleWords[] = {{"themed", 0}, {"native", 1}};
constexpr WordCode kBackgroundImageModeWords[] = {
    {"fill", 0}, {"fit", 1}, {"stretch", 2}, {"tile", 3}, {"center", 4}};
constexpr WordCode kShowShortcutsWords[] = {{"off", 0}, {"always", 1}, {"command", 2}};

// A string value, trimmed, matched against the words ignoring ASCII case.
SettingOutcome storeWord(std::optional<uint8_t>& member, const TomlValue& value,
                         std::span<const WordCode> words) {
  if (value.kind != TomlValueKind::string) return SettingOutcome::rejected;
  const std::string text = trimText(value.text);
  for (const WordCode& word : words) {
    if (equalsIgnoreCase(text, word.word)) {
      member = word.code;
      return SettingOutcome::applied;
    }
  }
  return SettingOutcome::rejected;
}

// Takes any string as it stands, untrimmed and possibly empty.
SettingOutcome storeText(std::optional<std::string>& member, const TomlValue& value) {
  if (value.kind != TomlValueKind::string) return SettingOutcome::rejected;
  member = value.text;
  return SettingOutcome::applied;
}

// tilde, slash, bar, hyphen, underscore, backslash, backtick, >, <, *, $, &,
// ;, =, apostrophe, double quote, [ ], { }.
constexpr std::string_view kAccessorySymbols = "~/|-_\\`><*$&;='\"[]{}";
// Counts the symbols after the escapes are resolved, so a slip in the escaping that changes the
// length fails to compile.
static_assert(kAccessorySymbols.size() == 20);

// Accepts a text in which each symbol is from the list and none occurs twice; the order is free
// and an empty text passes.
bool isAccessorySymbolSet(std::string_view text) {
  // With 20 symbols available, a longer text must repeat one or contain a foreign one.
  if (text.size() > kAccessorySymbols.size()) return false;
  std::array<bool, 256> seen{};
  for (char c : text) {
    // Plain char may be signed, and a byte above 0x7F would then be a negative index.
    const auto byte = static_cast<unsigned char>(c);
    if (kAccessorySymbols.find(c) == std::string_view::npos || seen[byte]) return false;
    seen[byte] = true;
  }
  return true;
}

// Checks names joined by '+', ignoring case and blanks around each: "Ctrl + Shift" passes,
// "ctrl+foo" does not. Empty parts are skipped, so an empty text and "ctrl+" pass as well.
bool isModifierList(std::string_view text) {
  constexpr std::string_view kModifiers[] = {"cmd", "command", "super",  "win",  "ctrl",  "control",
                                             "alt", "opt",     "option", "meta", "shift", "none"};
  for (;;) {
    const std::size_t plus = text.find('+');
    // Without a '+', `plus` is npos and the part is the whole remaining text.
    std::string_view part = text.substr(0, plus);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (!part.empty() &&
        std::none_of(std::begin(kModifiers), std::end(kModifiers),
                     [part](std::string_view word) { return equalsIgnoreCase(part, word); })) {
      return false;
    }
    if (plus == std::string_view::npos) return true;
    text.remove_prefix(plus + 1);
  }
}

// Finds the member for a pair such as "agent" and "host_escaping", or null when the pair is not in
// the table. The pointer leads into `settings` and must not outlive it.
std::optional<uint8_t>* capabilityMember(Settings& settings, std::string_view scope,
                                         std::string_view key) {
  struct Row {
    std::string_view scope;
    std::string_view key;
    std::optional<uint8_t> Settings::*member;
  };
  static constexpr Row kRows[] = {
      {"local", "informational", &Settings::capabilities_local_informational},
      {"local", "host_escaping", &Settings::capabilities_local_host_escaping},
      {"local", "read_exfiltration", &Settings::capabilities_local_read_exfiltration},
      {"agent", "informational", &Settings::capabilities_agent_informational},
      {"agent", "host_escaping", &Settings::capabilities_agent_host_escaping},
      {"agent", "read_exfiltration", &Settings::capabilities_agent_read_exfiltration},
      {"remote", "informational", &Settings::capabilities_remote_informational},
      {"remote", "host_escaping", &Settings::capabilities_remote_host_escaping},
      {"remote", "read_exfiltration", &Settings::capabilities_remote_read_exfiltration},
  };
  for (const Row& row : kRows) {
    if (row.scope == scope && row.key == key) return &(settings.*row.member);
  }
  return nullptr;
}

}  // namespace

// The spans view constant arrays that exist for the whole run, so callers may keep them.
std::span<const StringSettingRow> stringSettingTable() { return kStringRows; }
std::span<const BooleanSettingRow> booleanSettingTable() { return kBooleanRows; }
std::span<const IntegerSettingRow> integerSettingTable() { return kIntegerRows; }
std::span<const FloatSettingRow> floatSettingTable() { return kFloatRows; }

// Tries its tables one after another; a branch that recognises the key returns at once, and a key
// that matches none falls through to unknown at the end.
SettingOutcome readAppearancePolicy(Settings& settings, std::string_view table,
                                    std::string_view key, const TomlValue& value) {
  constexpr std::string_view kCapabilities = "capabilities.";
  // `substr` shortens itself for a short table name, so no length check is needed. For
  // "capabilities.agent" the rest, "agent", is the scope.
  if (table.substr(0, kCapabilities.size()) == kCapabilities) {
    // An unrecognised scope or key is not rejected here; it matches no later branch either and
    // ends as unknown.
    if (std::optional<uint8_t>* member =
            capabilityMember(settings, table.substr(kCapabilities.size()), key)) {
      return storeWord(*member, value, kCapabilityWords);
    }
  }
  if (table == "appearance") {
    if (key == "color_space") {
      if (value.kind != TomlValueKind::string) return SettingOutcome::rejected;
      const std::string text = trimText(value.text);
      for (std::string_view word : {"srgb", "display-p3"}) {
        if (equalsIgnoreCase(text, word)) {
          // Stores the spelling from the list rather than the user's, so " Display-P3 " is kept as
          // "display-p3" and readers can compare exactly.
          settings.appearance_color_space = std::string(word);
          return SettingOutcome::applied;
        }
      }
      return SettingOutcome::rejected;
    }
    if (key == "theme") return storeText(settings.appearance_theme, value);
    if (key == "system_dark_theme") return storeText(settings.appearance_system_dark_theme, value);
    if (key == "system_light_theme") {
      return storeText(settings.appearance_system_light_theme, value);
    }
  }
  if (table == "cursor") {
    if (key == "shape") return storeWord(settings.cursor_shape, value, kCursorShapeWords);
    if (key == "motion") return storeWord(settings.cursor_motion, value, kCursorMotionWords);
  }
  if (table == "keys") {
    if (key == "accessory_symbols") {
      // The text is not trimmed, and a space is not among the symbols, so a stray blank rejects
      // the value.
      if (value.kind != TomlValueKind::string || !isAccessorySymbolSet(value.text)) {
        return SettingOutcome::rejected;
      }
      settings.keys_accessory_symbols = value.text;
      return SettingOutcome::applied;
    }
    if (key == "option_as_alt") {
      return storeWord(settings.keys_option_as_alt, value, kOptionAsAltWords);
    }
  }
  if (table == "appearance") {
    if (key == "beam_surface") {
      return storeWord(settings.appearance_beam_surface, value, kBeamSurfaceWords);
    }
    if (key == "titlebar_style") {
      return storeWord(settings.appearance_titlebar_style, value, kTitlebarStyleWords);
    }
    if (key == "background_image_mode") {
      return storeWord(settings.appearance_background_image_mode, value, kBackgroundImageModeWords);
    }
  }
  // Takes either a boolean or a word and reduces both to 0 or 1: false, "off", "none" and "host"
  // give 0, while true, "client", "local" and "on" give 1.
  if (table == "clipboard" && key == "remote_tools") {
    if (value.kind == TomlValueKind::boolean) {
      settings.clipboard_remote_tools = value.flag ? 1 : 0;
      return SettingOutcome::applied;
    }
    if (value.kind != TomlValueKind::string) return SettingOutcome::rejected;
    // Exact bytes here: these words are not trimmed or folded.
    for (std::string_view word : {"off", "none", "host"}) {
      if (value.text == word) {
        settings.clipboard_remote_tools = 0;
        return SettingOutcome::applied;
      }
    }
    for (std::string_view word : {"client", "local", "on"}) {
      if (value.text == word) {
        settings.clipboard_remote_tools = 1;
        return SettingOutcome::applied;
      }
    }
    return SettingOutcome::rejected;
  }
  if (table == "tabs" && key == "show_shortcuts") {
    return storeWord(settings.tabs_show_shortcuts, value, kShowShortcutsWords);
  }
  return SettingOutcome::unknown;
}

// The kind of the value decides which tables are searched. A match returns from inside its case;
// every miss leaves the switch for the last line, which tells a wrong kind from an unknown key.
SettingOutcome setScalarSetting(Settings& settings, std::string_view table, std::string_view key,
                                const TomlValue& value) {
  switch (value.kind) {
    case TomlValueKind::string:
      if (const StringSettingRow* row = findRow(stringSettingTable(), table, key)) {
        // The row is already found, so a bad modifier list is a rejected value and not an unknown
        // key.
        if (table == "window" && key == "drag_modifier" && !isModifierList(value.text)) {
          return SettingOutcome::rejected;
        }
        // Compared byte for byte, so "Fill" or " fill" is refused.
        if (table == "appearance" && key == "shade_blocks" && value.text != "fill" &&
            value.text != "pattern") {
          return SettingOutcome::rejected;
        }
        settings.*row->member = value.text;
        return SettingOutcome::applied;
      }
      break;
    case TomlValueKind::integer:
      if (const IntegerSettingRow* row = findRow(integerSettingTable(), table, key)) {
        // For these two keys 0 is stored as it is, even when the row's minimum is higher; other
        // values are clamped.
        const bool zeroKept =
            table == "window" && (key == "initial_columns" || key == "initial_rows");
        // Clamped while still 64 bits wide: taking the low 32 bits first would
        // turn 4294967297 into 1 and 3000000000 into a negative number.
        const int64_t stored = zeroKept && value.integer == 0
                                   ? 0
                                   : std::clamp(value.integer, row->minimum, row->maximum);
        // The cast keeps the value only while the row's limits themselves fit in 32 bits, so new
        // rows must respect that.
        settings.*row->member = static_cast<int32_t>(stored);
        return SettingOutcome::applied;
      }
      // A whole number is also accepted for a float setting, so 14 works where 14.0 does. The
      // reverse does not hold: a float given for an integer setting is rejected.
      if (const FloatSettingRow* row = findRow(floatSettingTable(), table, key)) {
        const auto number = static_cast<double>(value.integer);
        const bool zeroKept = table == "font" && key == "width" && number == 0;
        settings.*row->member = zeroKept ? 0.0 : std::clamp(number, row->minimum, row->maximum);
        return SettingOutcome::applied;
      }
      break;
    case TomlValueKind::floating:
      if (const FloatSettingRow* row = findRow(floatSettingTable(), table, key)) {
        // The same exception for a zero font width as in the integer case. Negative zero compares
        // equal to 0 and is stored as 0.0.
        const bool zeroKept = table == "font" && key == "width" && value.number == 0;
        settings.*row->member =
            zeroKept ? 0.0 : std::clamp(value.number, row->minimum, row->maximum);
        return SettingOutcome::applied;
      }
      break;
    case TomlValueKind::boolean:
      if (const BooleanSettingRow* row = findRow(booleanSettingTable(), table, key)) {
        settings.*row->member = value.flag;
        return SettingOutcome::applied;
      }
      break;
    // No scalar setting takes an array, so one given for a key in the tables ends as rejected.
    case TomlValueKind::none:
    case TomlValueKind::stringArray:
      break;
  }
  // A key found in some table had a value of the wrong kind, for example true for a number; a key
  // found in none is unknown.
  return settingKindWords(table, key) ? SettingOutcome::rejected : SettingOutcome::unknown;
}

// Names the kind of value a key expects, or nothing when the key is in none of the four tables.
// Integer and float settings share one wording. The views point at string literals, so they stay
// valid.
std::optional<std::string_view> settingKindWords(std::string_view table, std::string_view key) {
  if (findRow(stringSettingTable(), table, key)) return "a string";
  if (findRow(booleanSettingTable(), table, key)) return "true or false";
  if (findRow(integerSettingTable(), table, key) || findRow(floatSettingTable(), table, key)) {
    return "a number";
  }
  return std::nullopt;
}

}  // namespace talvenrik
