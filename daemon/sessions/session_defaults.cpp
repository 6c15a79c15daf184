/*
 * Turns a session's settings into the starting state of its terminal: colours, cursor, clipboard
 * and sequence policy, bell, encoding, scrollback and triggers. applySessionDefaults drives it,
 * writing straight into the Terminal's fields and using a built-in value where a setting is unset.
 * Colours must go in a fixed order: the theme fills the palette, the colour-vision pass rewrites
 * it, and the result is copied as the state a reset restores. Words in settings become numbers
 * through small tables searched by lookUpWord. Entries that cannot be installed do not stop the
 * rest; they come back as one line of text.
 */
#include "daemon/sessions/session_defaults.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <span>

#include "config/builtin_themes.h"
#include "config/config_text.h"
#include "core/host_helpers.h"
#include "core/trigger_compiler.h"
#include "core/trigger_patterns.h"
#include "pty/sequence_gates.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {

namespace {

// One row of a word table. Several names may share a number, so aliases are simply more rows, as
// "latin1", "iso88591" and "l1" all give 1.
struct NamedNumber {
  std::string_view name;
  std::uint8_t number;
};

constexpr NamedNumber kEncodings[] = {
    {"utf8", 0},        {"latin1", 1},  {"iso88591", 1}, {"l1", 1},     {"iso885915", 2}, {"latin9", 2},
    {"l9", 2},          {"koi8r", 3},   {"koi8", 3},     {"windows1252", 4}, {"cp1252", 4}, {"shiftjis", 5},
    {"sjis", 5},        {"cp932", 5},   {"eucjp", 6},    {"euckr", 7},  {"cp949", 7},     {"uhc", 7},
    {"gb18030", 8},     {"gbk", 8},     {"gb2312", 8},   {"big5", 9},
};

// Numbering starts at 1 because applyTriggers uses 0 for a word that is not in the table.
constexpr NamedNumber kTriggerActions[] = {
    {"notify", 1}, {"copy", 2}, {"set_title", 3}, {"highlight", 4}, {"run_command", 5}, {"webhook", 6},
};

constexpr NamedNumber kInvalidUtf8Policies[] = {
    {"fffd", 0}, {"replacement", 0}, {"drop", 1}, {"skip", 1}, {"latin1", 2}, {"iso88591", 2},
};

// One colour-vision substitution: the palette entries and the colour that
// takes their place at their luminance.
struct VisionSubstitution {
  std::uint8_t mode;
  // Two palette indices eight apart, a colour and its bright counterpart. Both take the same
  // replacement, but each is scaled to its own luminance, so they stay distinct when the theme's
  // two colours differ in brightness.
  std::uint8_t entries[2];
  std::uint32_t colour;  // 0xRRGGBB
};

constexpr VisionSubstitution kVisionSubstitutions[] = {
    {1, {1, 9}, 0xE69F00},  {1, {2, 10}, 0x009E73}, {1, {3, 11}, 0x56B4E9},
    {2, {1, 9}, 0xE69F00},  {2, {2, 10}, 0x009E73}, {2, {3, 11}, 0x56B4E9},
    {3, {4, 12}, 0x56B4E9}, {3, {3, 11}, 0xCC79A7},
};

constexpr std::uint32_t kBeamColour = 0x33ff66;
constexpr std::uint32_t kTektronixBackground = 0x0a0a0a;

// The first matching row wins. An unknown word gives no value rather than 0, since 0 is a real
// entry in some tables; the caller decides what unknown means.
template <std::size_t N>
std::optional<std::uint8_t> lookUpWord(const NamedNumber (&table)[N], std::string_view text) {
  for (const NamedNumber& entry : table) {
    if (themeNameMatches(text, entry.name)) return entry.number;
  }
  return std::nullopt;
}

// Multiplying by 257 repeats the byte in both halves of the 16-bit channel, so 0 stays 0 and 255
// becomes 65535, the full range. Dividing by 257 gets the byte back exactly, which
// applyColourVision relies on.
RgbColour wide(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  return {static_cast<std::uint16_t>(red * 257), static_cast<std::uint16_t>(green * 257),
          static_cast<std::uint16_t>(blue * 257)};
}

RgbColour wideHex(std::uint32_t rgb) {
  return wide(static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8),
              static_cast<std::uint8_t>(rgb));
}

// The weights add up to 1, so channels of 0 to 255 give a result on the same scale.
double luminance(double red, double green, double blue) { return 0.2126 * red + 0.7152 * green + 0.0722 * blue; }

// The replacement colour scaled to the luminance of the colour it replaces;
// a replacement too dark to scale is taken as it is.
std::array<std::uint8_t, 3> nearestColourByLuminance(const std::array<std::uint8_t, 3>& original,
                                                     std::uint32_t replacement) {
  const double r = (replacement >> 16) & 0xFF;
  const double g = (replacement >> 8) & 0xFF;
  const double b = replacement & 0xFF;
  const double own = luminance(r, g, b);
  // Guards the division below: a black replacement would have luminance 0.
  if (own < 1.0) return {static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(b)};
  // Replacing pure red (255, 0, 0), luminance about 54.2, with 0xE69F00, luminance about 162.6,
  // gives a scale near 0.333 and the colour (77, 53, 0).
  const double scale = luminance(original[0], original[1], original[2]) / own;
  const auto channel = [scale](double value) {
    // A replacement darker than the original scales up and can pass 255 in a channel. The clamp
    // keeps the cast in range, at the cost of ending below the wanted luminance.
    return static_cast<std::uint8_t>(std::clamp(std::round(value * scale), 0.0, 255.0));
  };
  return {channel(r), channel(g), channel(b)};
}

// Tries the named theme, then "Noir", then the first built-in one. An unknown name therefore still
// gives a session colours; null comes back only when there are no built-in themes.
const ThemePalette* sessionTheme(const Settings& settings) {
  const int32_t count = builtinThemeCount();
  if (settings.appearance_theme && !settings.appearance_theme->empty()) {
    const int32_t found = findBuiltinTheme(settings.appearance_theme->c_str());
    if (found >= 0 && found < count) return builtinTheme(found);
  }
  const int32_t noir = findBuiltinTheme("Noir");
  if (noir >= 0 && noir < count) return builtinTheme(noir);
  return count > 0 ? builtinTheme(0) : nullptr;
}

// Sets the colours the theme defines and the tags of the whole palette. Palette colours from 16 up
// are left as they were, and so is the cursor colour when the theme's value is negative.
void applyTheme(Terminal& t, const ThemePalette& theme) {
  for (std::size_t i = 0; i < theme.ansi.size(); ++i) {
    const PaletteColor& c = theme.ansi[i];
    t.colours.palette[i] = wide(c[0], c[1], c[2]);
    t.colours.tags[i] = c[3];
  }
  for (int32_t i = 16; i < kPaletteSize; ++i) t.colours.tags[i] = 255;
  t.colours.dynamicColours.foreground = wide(theme.fg[0], theme.fg[1], theme.fg[2]);
  t.colours.dynamicColours.background = wide(theme.bg[0], theme.bg[1], theme.bg[2]);
  if (theme.cursor >= 0) {
    const auto cursor = static_cast<std::uint32_t>(theme.cursor);
    // Red is taken from the lowest byte here, the reverse of the 0xRRGGBB order wideHex reads.
    t.colours.dynamicColours.cursor = wide(static_cast<std::uint8_t>(cursor), static_cast<std::uint8_t>(cursor >> 8),
                                           static_cast<std::uint8_t>(cursor >> 16));
  }
}

// Needs the theme's colours already in the palette, because replacements are scaled to what is
// there. It also writes entries 16 to 255 whatever the mode, so the caller skips it for mode 0.
void applyColourVision(Terminal& t, std::uint8_t mode) {
  std::array<std::array<std::uint8_t, 3>, 16> narrow{};
  for (std::size_t i = 0; i < narrow.size(); ++i) {
    const RgbColour& c = t.colours.palette[i];
    narrow[i] = {static_cast<std::uint8_t>(c.red / 257), static_cast<std::uint8_t>(c.green / 257),
                 static_cast<std::uint8_t>(c.blue / 257)};
  }
  // Luminance is read from this untouched copy, so the result for an entry never depends on a row
  // applied earlier.
  const std::array<std::array<std::uint8_t, 3>, 16> original = narrow;
  for (const VisionSubstitution& substitution : kVisionSubstitutions) {
    if (substitution.mode != mode) continue;
    for (const std::uint8_t entry : substitution.entries) {
      narrow[entry] = nearestColourByLuminance(original[entry], substitution.colour);
    }
  }
  for (std::size_t i = 0; i < narrow.size(); ++i) t.colours.palette[i] = wide(narrow[i][0], narrow[i][1], narrow[i][2]);
  // The six levels are 0, 95, 135, 175, 215 and 255: the first step is larger than the others. The
  // cube fills entries 16 to 231.
  const auto cubeLevel = [](int32_t c) { return static_cast<std::uint8_t>(c == 0 ? 0 : 55 + 40 * c); };
  for (int32_t r = 0; r < 6; ++r) {
    for (int32_t g = 0; g < 6; ++g) {
      for (int32_t b = 0; b < 6; ++b) t.colours.palette[16 + 36 * r + 6 * g + b] = wide(cubeLevel(r), cubeLevel(g), cubeLevel(b));
    }
  }
  for (int32_t i = 0; i < 24; ++i) {
    // Runs from 8 to 238 over entries 232 to 255, leaving out pure black and white.
    const auto grey = static_cast<std::uint8_t>(8 + 10 * i);
    t.colours.palette[232 + i] = wide(grey, grey, grey);
  }
}

// The colours a reset (OSC 104, DECSTR, RIS) brings back, and a split pane
// starts from, are the theme's.
void takeResetCopy(Terminal& t) { t.defaultColours = t.colours; }

// A gate list parsed into its fixed array; none when the setting is unset.
template <typename Parse, typename Values>
std::optional<SequenceGateParse> parseGateList(const std::optional<std::string>& text, Parse parse, Values values,
                                               SequenceGateRole role) {
  // Returning early leaves the caller's array untouched. The callers then keep or set a count of
  // 0, so whatever the array holds is not counted as an entry.
  if (!text) return std::nullopt;
  return parse(text->size(), text->data(), values, role);
}

void applySequenceGates(Terminal& t, const Settings& settings) {
  constexpr SequenceGateRole allow = SequenceGateRole::Allow;
  constexpr SequenceGateRole deny = SequenceGateRole::Deny;
  // Built aside and assigned whole, so a list that is unset falls back to the defaults of
  // OscPolicyLists instead of keeping the terminal's earlier one. The DCS and APC lists are parsed
  // in place, and have their counts written every time for the same reason.
  OscPolicyLists osc;
  if (const auto parsed = parseGateList(settings.security_osc_allow, parseSequenceGateNumbers,
                                        std::span<int32_t, kOscGateCapacity>(osc.allowed), allow)) {
    osc.allowedCount = parsed->count;
  }
  if (const auto parsed = parseGateList(settings.security_osc_deny, parseSequenceGateNumbers,
                                        std::span<int32_t, kOscGateCapacity>(osc.refused), deny)) {
    osc.refusedCount = parsed->count;
    osc.refuseAll = parsed->refuseAll ? 1 : 0;
  }
  t.policy.oscPolicyLists = osc;
  const auto dcsAllowed = parseGateList(settings.security_dcs_allow, parseSequenceGateKinds,
                                        std::span<uint8_t, kDcsGateCapacity>(t.policy.dcsAllowedClasses), allow);
  const auto dcsRefused = parseGateList(settings.security_dcs_deny, parseSequenceGateKinds,
                                        std::span<uint8_t, kDcsGateCapacity>(t.policy.dcsRefusedClasses), deny);
  t.policy.dcsAllowedClassCount = dcsAllowed ? dcsAllowed->count : 0;
  t.policy.dcsRefusedClassCount = dcsRefused ? dcsRefused->count : 0;
  t.policy.dcsDisabled = dcsRefused && dcsRefused->refuseAll ? 1 : 0;
  const auto apcAllowed = parseGateList(settings.security_apc_allow, parseSequenceGateChars,
                                        std::span<uint8_t, kApcGateCapacity>(t.policy.apcAllowedKinds), allow);
  const auto apcRefused = parseGateList(settings.security_apc_deny, parseSequenceGateChars,
                                        std::span<uint8_t, kApcGateCapacity>(t.policy.apcRefusedKinds), deny);
  t.policy.apcAllowedKindCount = apcAllowed ? apcAllowed->count : 0;
  t.policy.apcRefusedKindCount = apcRefused ? apcRefused->count : 0;
  t.policy.apcDisabled = apcRefused && apcRefused->refuseAll ? 1 : 0;
}

// Installs triggers and character classes; the ones left out are named in
// the returned diagnostic.
std::string applyTriggers(Terminal& t, const Settings& settings) {
  std::vector<DiagnosticEntry> failedTriggers;
  std::vector<DiagnosticEntry> failedClasses;
  // Makes the table on first need, so a session with no usable entries keeps a null pointer. Both
  // loops share the one table.
  const auto table = [&t]() -> TriggerTable* {
    if (!t.triggerTable) {
      t.triggerTable.reset(new (std::nothrow) TriggerTable);
      if (t.triggerTable) t.triggerTable->clear();
    }
    return t.triggerTable.get();
  };
  for (const KeyedText& entry : settings.triggers) {
    if (entry.name.empty() || entry.value.empty()) continue;
    const std::size_t colon = entry.value.find(':');
    // Only the first colon splits: "notify:a:b" is the action "notify" with the argument "a:b".
    // Without a colon the whole value is the action and the argument is empty.
    const std::string_view actionName = std::string_view(entry.value).substr(0, colon);
    const std::string_view argument =
        colon == std::string::npos ? std::string_view() : std::string_view(entry.value).substr(colon + 1);
    std::uint8_t action = 0;
    for (const NamedNumber& known : kTriggerActions) {
      if (equalsIgnoreCase(actionName, known.name)) action = known.number;
    }
    if (action == 0) continue;
    TriggerTable* triggers = table();
    if (triggers == nullptr) return {};
    const bool full = triggers->triggerCount >= kMaxTriggers;
    // The full check must come first, as it keeps the pattern from being compiled past the end of
    // the array. The count rises only after success, so the slot of a malformed pattern is used
    // again by the next entry.
    if (full || !compileBytePattern(entry.name.c_str(), &triggers->triggerPatterns[triggers->triggerCount])) {
      failedTriggers.push_back({entry.name, full ? kDiagnosticTableFull : kDiagnosticMalformed});
      continue;
    }
    TriggerRecord& record = triggers->triggers[triggers->triggerCount++];
    record.kind = action;
    // Longer text is cut to leave room for the terminator.
    const std::size_t length = std::min<std::size_t>(argument.size(), kTriggerTextSize - 1);
    std::memcpy(record.text, argument.data(), length);
    record.text[length] = '\0';
  }
  for (const KeyedText& entry : settings.characterClasses) {
    if (entry.name.empty() || entry.value.empty()) continue;
    TriggerTable* classes = table();
    if (classes == nullptr) return {};
    const bool full = classes->classCount >= kMaxCharacterClasses;
    // Here the pattern is the entry's value and the key is the class name; for triggers the key is
    // the pattern.
    if (full || !compileBytePattern(entry.value.c_str(), &classes->classPatterns[classes->classCount])) {
      failedClasses.push_back({entry.name, full ? kDiagnosticTableFull : kDiagnosticMalformed});
      continue;
    }
    char* name = classes->classNames[classes->classCount++];
    const std::size_t length = std::min<std::size_t>(entry.name.size(), kCharacterClassNameSize - 1);
    std::memcpy(name, entry.name.data(), length);
    name[length] = '\0';
  }
  std::string diagnostic;
  // Appends one group, as in "2 triggers not installed", then hands the failed entries to
  // formatDiagnosticList. An empty group adds nothing.
  const auto describe = [&diagnostic](std::span<const DiagnosticEntry> failed, const char* one, const char* many) {
    if (failed.empty()) return;
    diagnostic += std::to_string(failed.size());
    diagnostic += ' ';
    diagnostic += failed.size() == 1 ? one : many;
    diagnostic += " not installed";
    (void)formatDiagnosticList(diagnostic, failed);
  };
  describe(failedTriggers, "trigger", "triggers");
  if (!failedClasses.empty()) {
    // The separator is needed only when the trigger group wrote something before it.
    if (!diagnostic.empty()) diagnostic += "; ";
    describe(failedClasses, "character class", "character classes");
  }
  return diagnostic.empty() ? diagnostic : "config: " + diagnostic;
}

}  // namespace

// Case and surrounding blanks do not matter, and any other word means no adjustment. The numbers
// must match the mode column of kVisionSubstitutions.
std::uint8_t colourVisionMode(std::string_view given) {
  const std::string text = trimText(given);
  if (equalsIgnoreCase(text, "deuteranopia")) return 1;
  if (equalsIgnoreCase(text, "protanopia")) return 2;
  if (equalsIgnoreCase(text, "tritanopia")) return 3;
  return 0;
}

std::uint8_t encodingNumber(std::string_view name) noexcept { return lookUpWord(kEncodings, name).value_or(0); }

void applyTektronixSettings(Terminal& t, const Settings& settings) {
  t.tektronixColours.colourMode = settings.tek_color_mode.value_or(0) > 0 ? 1 : 0;
  t.tektronixColours.beam = wideHex(parseHexColor(settings.tek_beam_color.value_or(""), kBeamColour));
  t.tektronixColours.background =
      wideHex(parseHexColor(settings.tek_background_color.value_or(""), kTektronixBackground));
}

std::string applySessionDefaults(Terminal& t, const Settings& settings) {
  if (settings.terminal_invalid_utf8) {
    // An unknown word leaves the terminal's existing policy alone, unlike encodingNumber, which
    // turns one into 0.
    if (const std::optional<std::uint8_t> policy = lookUpWord(kInvalidUtf8Policies, *settings.terminal_invalid_utf8)) {
      t.displayDefaults.invalidUtf8Policy = *policy;
    }
  }
  const std::uint8_t vision = settings.appearance_colorblind_mode ? colourVisionMode(*settings.appearance_colorblind_mode) : 0;
  if (const ThemePalette* theme = sessionTheme(settings)) {
    applyTheme(t, *theme);
    takeResetCopy(t);
    if (vision != 0) {
      applyColourVision(t, vision);
      // Repeated so that a reset brings back the adjusted colours; the first copy holds the
      // theme's unadjusted ones.
      takeResetCopy(t);
    }
    // Raised once for the whole change, and not at all when no theme was found.
    ++t.colourRevision;
  }

  const std::uint8_t shape = static_cast<std::uint8_t>(settings.cursor_shape.value_or(2));
  t.cursorShape = shape;
  t.cursorSettings.shape = shape;
  // The one value goes to three fields, which must agree; change them together.
  const bool blink = settings.cursor_blink.value_or(true);
  t.cursorBlinkDefault = blink ? 1 : 0;
  t.cursorSettings.blink = blink ? 1 : 0;
  t.displayDefaults.cursorBlink = blink ? 1 : 0;
  t.displayDefaults.cursorLinger = settings.cursor_linger.value_or(40);
  t.displayDefaults.cursorBlinkRate = settings.cursor_blink_rate.value_or(1000);
  t.cursorSettings.blinkIntervalMs = static_cast<std::uint16_t>(t.displayDefaults.cursorBlinkRate);
  t.displayDefaults.cursorMotion = static_cast<std::uint8_t>(settings.cursor_motion.value_or(0));
  t.displayDefaults.cursorMotionDuration = settings.cursor_motion_duration.value_or(110);

  applyTektronixSettings(t, settings);

  const auto policyWord = [](const std::optional<std::string>& value, std::string_view word) {
    return value && equalsIgnoreCase(*value, word);
  };
  // Reading has three states, with 0 for unset or any other word. Writing has two: everything but
  // "deny" gives 0.
  t.clipboardSwitches.readMode = policyWord(settings.security_clipboard_read, "allow")  ? 1
                                 : policyWord(settings.security_clipboard_read, "deny") ? 2
                                                                                        : 0;
  t.clipboardSwitches.writeMode = policyWord(settings.security_clipboard_write, "deny") ? 1 : 0;

  applySequenceGates(t, settings);
  t.policy.allowTitleReports = settings.security_title_reports.value_or(false) ? 1 : 0;
  t.secretPromptDetection = settings.security_password_detect.value_or(true) ? 1 : 0;
  // Bit 0 is the audible bell and bit 1 the visual one, so both together give 3 and the default is
  // 1.
  t.displayDefaults.bellMode = static_cast<std::uint8_t>((settings.bell_audible.value_or(true) ? 1 : 0) |
                                                         (settings.bell_visual.value_or(false) ? 2 : 0));
  t.sequence.legacyDecoder.setKind(encodingNumber(settings.terminal_encoding.value_or("")));
  t.modes.ambiguousWidth = settings.terminal_ambiguous_width.value_or(1) == 2 ? 2 : 1;
  // Settings outside the range are pulled to its ends: 5 becomes 24 lines.
  t.scrollbackLimit = std::clamp(settings.terminal_scrollback_lines.value_or(10000), 24, 1000000);
  // Dropping the old table first makes applyTriggers start from a cleared one, so entries do not
  // pile up if defaults are applied again.
  t.triggerTable.reset();
  std::string diagnostic = applyTriggers(t, settings);
  t.sizedTextEnabled = 1;
  t.sizedStringsEnabled = 1;
  return diagnostic;
}

}  // namespace talvenrik
