/*
 * Reads a configuration in a small part of TOML, line by line, into a Settings. Reader takes each
 * line as a header or as a key line: a header sets the current table, list or platform, and each
 * key line after it is parsed by parseTomlValue and routed by dispatch according to that state. A
 * line that cannot be parsed is recorded and passed over, so the lines after it still count.
 * Entries are added to what the Settings already holds, but its diagnostics start afresh. When the
 * input ends, incomplete font entries are dropped and the diagnostics are put in line order.
 */
#include "config/config_reader.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "config/config_text.h"
#include "config/setting_appliers.h"
#include "config/setting_diagnostics.h"
#include "config/settings_entries.h"

namespace talvenrik {

namespace {

// A fixed set of ASCII characters, so the result depends on no locale, and bytes above 127 need no
// cast as they would with std::isspace.
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Gives text.size() when only blanks are left, so callers must compare with the size before they
// read a character there.
std::size_t skipBlanks(std::string_view text, std::size_t at) {
  while (at < text.size() && isBlank(text[at])) ++at;
  return at;
}

// Expects '[' at position 0, which parseTomlValue has checked. The elements must be strings, and
// after a comma another string has to follow: `[]` is an empty array, while `["a",]` is refused.
// `value` is written only once the closing bracket is found, so a failure leaves it as it was.
bool parseStringArray(std::string_view text, TomlValue& value) {
  std::vector<std::string> texts;
  std::size_t at = skipBlanks(text, 1);
  if (at == text.size()) return false;
  if (text[at] != ']') {
    for (;;) {
      if (at == text.size() || text[at] != '"') return false;
      std::optional<TomlString> element = parseTomlString(text, at);
      if (!element) return false;
      texts.push_back(std::move(element->text));
      // The search goes on from where the string parser stopped, so commas and brackets inside a
      // string do not split the array.
      at = skipBlanks(text, element->end);
      if (at == text.size()) return false;
      if (text[at] == ']') break;
      if (text[at] != ',') return false;
      at = skipBlanks(text, at + 1);
    }
  }
  value.kind = TomlValueKind::stringArray;
  value.texts = std::move(texts);
  return true;
}

// A point or an exponent makes the value floating: "1e3" is the floating value 1000, while "1000"
// is an integer. Words such as "inf" and "nan" contain none of these characters, reach the integer
// branch and fail there.
bool parseNumber(const std::string& text, TomlValue& value) {
  const char* begin = text.c_str();
  char* end = nullptr;
  if (text.find_first_of(".eE") != std::string::npos) {
    // The C conversion also reads hexadecimal floats ("0x1E" would be 30);
    // the configuration's numbers are decimal only.
    if (text.find_first_of("xX") != std::string::npos) return false;
    const double number = std::strtod(begin, &end);
    // The conversion must use up the whole text, so "1.5px" is refused. The finite check refuses
    // "1e999", which converts to infinity.
    if (end != begin + text.size() || !std::isfinite(number)) return false;
    value.kind = TomlValueKind::floating;
    value.number = number;
    return true;
  }
  errno = 0;
  // Base 10 is fixed, so a leading zero does not mean octal ("010" is 10), and "0x10" stops at the
  // x and is refused.
  const long long integer = std::strtoll(begin, &end, 10);
  // Out-of-range values saturate at the 64-bit limits (ERANGE), as intended.
  if (end == begin || end != begin + text.size()) return false;
  value.kind = TomlValueKind::integer;
  value.integer = integer;
  return true;
}

// Bracket depth of a value that may continue on the next lines. A string
// left open at the end of one line stays open on the next.
struct BracketScan {
  // Above zero, the array still waits for its closing bracket.
  int depth = 0;
  bool inString = false;
  // Set right after a backslash inside a string, so that the next character, such as the quote in
  // \", does not end the string.
  bool escaped = false;

  // May be called once per line, as the state carries over. After `["a]",` the depth is 1, because
  // the bracket inside the string is not counted; a following line `"b"]` brings it to 0.
  void scan(std::string_view text) {
    for (char c : text) {
      if (inString) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          inString = false;
        }
      } else if (c == '[') {
        ++depth;
      } else if (c == ']') {
        --depth;
      } else if (c == '"') {
        inString = true;
      }
    }
  }
};

// The kind of [[...]] block that key lines currently belong to. With `none`, the name in table_
// decides where a key goes.
enum class Context : uint8_t { none, themes, tags, profiles, languageFallbacks, rangeMap };

// Pairs a key with the member it fills, so dispatch can set any text field of a tag rule with one
// loop.
struct TagField {
  std::string_view key;
  std::string TagRule::*member;
};

constexpr TagField kTagFields[] = {
    {"name", &TagRule::name},
    {"color", &TagRule::color},
    {"match_host", &TagRule::match_host},
    {"match_profile", &TagRule::match_profile},
    {"prominence", &TagRule::prominence},
    {"icon", &TagRule::icon},
    {"icon_weight", &TagRule::icon_weight},
};

// The two expectation texts are what a diagnostic reports when an entry is dropped. They put into
// words the checks in validLanguageFallback and validRangeMapping and must change with them.
constexpr std::string_view kLanguageFallbackExpectation =
    "a known script, a known mode and, for a custom mode, a family";
constexpr std::string_view kRangeMapExpectation =
    "a code-point range, a known mode and, for a custom mode, a family";

// Serves for a single run: the line number and the recorded header lines are not reset. It holds
// references only, so the stream and the settings must outlive it.
class Reader {
 public:
  Reader(std::istream& input, Settings& settings) : input_(input), settings_(settings) {}

  void run() {
    settings_.diagnostics.clear();
    // Entries present before this run have no header line in this input. Remembering the sizes
    // lets dropInvalid tell them from the new ones.
    fallbackBase_ = settings_.fontLanguageFallbacks.size();
    rangeBase_ = settings_.fontRangeMap.size();
    std::string line;
    while (nextLine(line)) {
      if (line.empty() || line.front() == '#') continue;
      // An array line that starts with '[' does not arrive here as a header, because readKeyLine
      // has already taken the further lines of an open array.
      if (line.front() == '[') {
        readHeader(line);
      } else {
        readKeyLine(line);
      }
    }
    // Checks on whole entries wait until here, since any later key line of a block may still
    // complete it.
    finish();
  }

 private:
  // The next line, counted, without its '\r' and trimmed.
  bool nextLine(std::string& line) {
    if (!std::getline(input_, raw_)) return false;
    // Counts blank lines, comments and the further lines of an array too, so the numbers agree
    // with what an editor shows.
    ++lineNumber_;
    std::string_view text = raw_;
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    line = trimText(text);
    return true;
  }

  void readHeader(const std::string& line) {
    // Four characters is the shortest complete form, `[[]]`.
    if (line.size() >= 4 && line[1] == '[') {
      const std::size_t close = line.find("]]");
      if (close == std::string::npos) {
        recordUnreadLine(settings_, lineNumber_, table_, line);
        return;
      }
      // For `[[tags]]` the closing pair is at position 6, so the name is the 4 characters from
      // position 2.
      const std::string name = trimText(std::string_view(line).substr(2, close - 2));
      context_ = Context::none;
      if (name == "themes") {
        // The entry is created by its header, and the key lines that follow write to the last
        // element. Each repeated header thus starts a new entry.
        settings_.themes.emplace_back();
        context_ = Context::themes;
      } else if (name == "tags") {
        settings_.tagRules.emplace_back();
        context_ = Context::tags;
      } else if (name == "profiles") {
        settings_.profiles.emplace_back();
        context_ = Context::profiles;
      } else if (name == "font.language_fallbacks") {
        settings_.fontLanguageFallbacks.emplace_back();
        // The header's line is kept beside the new entry, since the entry's faults are found only
        // at the end. One line is pushed for each entry, which keeps the two lists in step.
        fallbackLines_.push_back(lineNumber_);
        context_ = Context::languageFallbacks;
      } else if (name == "font.range_map") {
        settings_.fontRangeMap.emplace_back();
        rangeLines_.push_back(lineNumber_);
        context_ = Context::rangeMap;
      }
      table_.clear();
      // Ends any [mac] or [linux] section; otherwise dispatch, which looks at the platform first,
      // would send this block's keys there.
      platform_ = nullptr;
      return;
    }

    const std::size_t close = line.find(']');
    const std::string name = close == std::string::npos
                                 ? std::string()
                                 : trimText(std::string_view(line).substr(1, close - 1));
    // The table, context and platform are left as they were, so the next keys still belong to the
    // header before this one.
    if (name.empty()) {
      recordUnreadLine(settings_, lineNumber_, table_, line);
      return;
    }
    context_ = Context::none;
    platform_ = nullptr;
    // The first part picks a platform and the last part names the table: `linux.keys` gives the
    // Linux overrides and table "keys". Without a dot both are the whole name, so `[mac]` gives
    // table "mac". Names under `capabilities.` are kept whole.
    const std::string_view first = std::string_view(name).substr(0, name.find('.'));
    const std::size_t lastDot = name.rfind('.');
    const std::string afterLastDot = lastDot == std::string::npos ? name : name.substr(lastDot + 1);
    if (first == "mac" || first == "linux") {
      platform_ = first == "mac" ? &settings_.mac : &settings_.linux;
      // Records that the section was there, even if no key follows.
      platform_->present = true;
      table_ = afterLastDot;
    } else if (name.starts_with("capabilities.")) {
      table_ = name;
    } else {
      table_ = afterLastDot;
    }
  }

  void readKeyLine(const std::string& line) {
    // Splits at the first '=' only, so a value may contain more of them, as in `a = "x=y"`.
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) {
      recordUnreadLine(settings_, lineNumber_, table_, line);
      return;
    }
    const std::string key = trimText(std::string_view(line).substr(0, equals));
    if (key.empty()) {
      recordUnreadLine(settings_, lineNumber_, table_, line);
      return;
    }
    std::string valueText = trimText(std::string_view(line).substr(equals + 1));
    if (!valueText.empty() && valueText.front() == '[') {
      BracketScan scan;
      scan.scan(valueText);
      std::string more;
      // Joins the lines of an open array with single spaces: `ansi = ["#000000",` and then
      // `"#ffffff"]` are parsed as `["#000000", "#ffffff"]`. If the input ends first, the loop
      // stops and the unfinished text fails to parse. A diagnostic made after this carries the
      // number of the last line taken.
      while (scan.depth > 0 && nextLine(more)) {
        if (more.empty()) continue;
        valueText.push_back(' ');
        valueText.append(more);
        scan.scan(more);
      }
    }
    TomlValue value;
    if (!parseTomlValue(valueText, value)) {
      recordUnreadLine(settings_, lineNumber_, table_, line);
      return;
    }
    dispatch(key, value);
  }

  // Tries the destinations in a fixed order and stops at the first that fits: the platform
  // section, the open [[...]] block, key bindings, the tables with free keys, and last the single
  // settings.
  void dispatch(const std::string& key, const TomlValue& value) {
    const bool isString = value.kind == TomlValueKind::string;
    if (platform_ != nullptr) {
      if (table_ == "keys" && isString) {
        platform_->bindings.push_back(buildKeyBinding(key, value));
      } else {
        // Also takes values under `keys` that are not text, as only text can become a binding
        // here.
        readProfileKey(platform_->overrides, key, value);
      }
      return;
    }
    switch (context_) {
      case Context::languageFallbacks: {
        // The last element exists, because the context is set only after readHeader has added an
        // entry. Keys that are unknown or of the wrong kind are ignored without a diagnostic in
        // the fallback, range and tag blocks.
        FontLanguageFallback& entry = settings_.fontLanguageFallbacks.back();
        if (!isString) return;
        if (key == "script") entry.script = value.text;
        if (key == "language") entry.language = value.text;
        if (key == "mode") entry.mode = value.text;
        if (key == "family") entry.family = value.text;
        return;
      }
      case Context::rangeMap: {
        FontRangeMapping& entry = settings_.fontRangeMap.back();
        // Handled before the test for text, since it is the one key of this block that takes a
        // boolean.
        if (key == "match_size" && value.kind == TomlValueKind::boolean)
          entry.match_size = value.flag;
        if (!isString) return;
        if (key == "range") {
          // The text is kept even if it does not parse, while the bounds are set only if it does.
          // validRangeMapping parses it again at the end and rejects the entry then.
          entry.range = value.text;
          if (const auto range = parseCodepointRange(value.text)) {
            entry.first = range->first;
            entry.last = range->second;
          }
        }
        if (key == "mode") entry.mode = value.text;
        if (key == "family") entry.family = value.text;
        return;
      }
      case Context::themes:
        readThemeTable(settings_.themes.back(), key, value);
        return;
      case Context::profiles:
        readProfileKey(settings_.profiles.back(), key, value);
        return;
      case Context::tags:
        if (!isString) return;
        for (const TagField& field : kTagFields) {
          if (key == field.key) settings_.tagRules.back().*field.member = value.text;
        }
        return;
      case Context::none:
        break;
    }
    // These three keys share the [keys] table but are settings and not key combinations, so they
    // go on to the setting functions below.
    if (table_ == "keys" && isString && key != "compose_key" && key != "option_as_alt" &&
        key != "accessory_symbols") {
      settings_.keyBindings.push_back(buildKeyBinding(key, value));
      return;
    }
    if (isString) {
      // In these tables the user chooses the keys, so no key is unknown. Pairs are appended in
      // input order, and a repeated key gives a second pair.
      std::vector<KeyedText>* list = table_ == "link_handlers"    ? &settings_.linkHandlers
                                     : table_ == "triggers"       ? &settings_.triggers
                                     : table_ == "characterClass" ? &settings_.characterClasses
                                     : table_ == "macros"         ? &settings_.macros
                                                                  : nullptr;
      if (list != nullptr) {
        std::optional<TomlString> unquoted;
        // A quoted key is stored without its quotes and with escapes resolved; if it does not
        // parse as a string, it stays as written. Taking front() is allowed because readKeyLine
        // refuses empty keys.
        if (key.front() == '"') unquoted = parseTomlString(key, 0);
        list->push_back({unquoted ? std::move(unquoted->text) : key, value.text});
        return;
      }
    }
    SettingOutcome outcome = readAppearancePolicy(settings_, table_, key, value);
    // Only `unknown` passes the key on. A value that readAppearancePolicy knows but does not apply
    // keeps that outcome and is reported below.
    if (outcome == SettingOutcome::unknown) {
      outcome = setScalarSetting(settings_, table_, key, value);
    }
    if (outcome != SettingOutcome::applied) {
      recordSettingDiagnostic(settings_, lineNumber_, table_, key, outcome);
    }
  }

  static bool validLanguageFallback(const FontLanguageFallback& entry) {
    const bool knownScript = std::any_of(
        knownFallbackScripts.begin(), knownFallbackScripts.end(),
        [&entry](std::string_view script) { return equalsIgnoreCase(entry.script, script); });
    // A family is required only for the mode "custom"; with any other known mode it may stay
    // empty.
    return knownScript && isKnownFallbackMode(entry.mode) &&
           !(equalsIgnoreCase(entry.mode, "custom") && entry.family.empty());
  }

  static bool validRangeMapping(const FontRangeMapping& entry) {
    return !entry.range.empty() && isKnownFallbackMode(entry.mode) &&
           !(equalsIgnoreCase(entry.mode, "custom") && entry.family.empty()) &&
           parseCodepointRange(entry.range).has_value();
  }

  // Removes the entries that fail `valid`, reporting each on its header's line.
  template <typename T, typename Valid>
  void dropInvalid(std::vector<T>& list, std::size_t base, const std::vector<int32_t>& lines,
                   std::string_view key, std::string_view expectation, Valid valid) {
    // Rebuilds the list from the entries that pass, in their old order. It looks at the whole
    // list, including entries that were there before this run.
    std::vector<T> kept;
    kept.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (valid(list[i])) {
        kept.push_back(std::move(list[i]));
        continue;
      }
      SettingDiagnostic diagnostic;
      diagnostic.line = i >= base && i - base < lines.size() ? lines[i - base] : 0;
      diagnostic.key = key;
      diagnostic.kind = DiagnosticKind::rejectedValue;
      diagnostic.expectation = expectation;
      settings_.diagnostics.push_back(std::move(diagnostic));
    }
    list = std::move(kept);
  }

  void finish() {
    // Profiles with ephemeral scope are removed without a diagnostic, whether they came from this
    // input or were there before.
    std::erase_if(settings_.profiles, [](const ProfileEntry& profile) {
      return profile.scope == ProfileScope::ephemeral;
    });
    dropInvalid(settings_.fontLanguageFallbacks, fallbackBase_, fallbackLines_,
                "[[font.language_fallbacks]]", kLanguageFallbackExpectation, validLanguageFallback);
    dropInvalid(settings_.fontRangeMap, rangeBase_, rangeLines_, "[[font.range_map]]",
                kRangeMapExpectation, validRangeMapping);
    // dropInvalid appends its reports after those made during reading, though they name earlier
    // header lines. The sort is stable, so reports for the same line keep the order in which they
    // were made.
    std::stable_sort(
        settings_.diagnostics.begin(), settings_.diagnostics.end(),
        [](const SettingDiagnostic& a, const SettingDiagnostic& b) { return a.line < b.line; });
  }

  std::istream& input_;
  Settings& settings_;
  std::string raw_;
  int32_t lineNumber_ = 0;
  // Empty before the first header and inside [[...]] blocks.
  std::string table_;
  Context context_ = Context::none;
  // Points at the mac or linux member of settings_ while such a section is open, otherwise null;
  // it owns nothing.
  PlatformOverrides* platform_ = nullptr;
  std::size_t fallbackBase_ = 0;
  std::size_t rangeBase_ = 0;
  std::vector<int32_t> fallbackLines_;
  std::vector<int32_t> rangeLines_;
};

}  // namespace

// The first character decides the kind: '[' an array, '"' a string, anything else a boolean or a
// number. Only the member that belongs to the resulting kind is set, so callers must look at
// `kind` before they read a value.
bool parseTomlValue(std::string_view text, TomlValue& value) {
  if (text.empty()) return false;
  if (text.front() == '[') return parseStringArray(text, value);
  if (text.front() == '"') {
    std::optional<TomlString> string = parseTomlString(text, 0);
    if (!string) return false;
    const std::size_t at = skipBlanks(text, string->end);
    // After the closing quote only blanks or a comment may follow: `"a" # note` is accepted and
    // `"a" b` is refused. A '#' inside the quotes is part of the string, which is how colours like
    // "#15171c" get through.
    if (at != text.size() && text[at] != '#') return false;
    value.kind = TomlValueKind::string;
    value.text = std::move(string->text);
    return true;
  }
  // Bare values are cut at the first '#', so `12 # twelve` is read as 12, and a value that is
  // nothing but a comment is refused as empty.
  const std::string bare = trimText(text.substr(0, text.find('#')));
  if (bare.empty()) return false;
  if (equalsIgnoreCase(bare, "true") || equalsIgnoreCase(bare, "false")) {
    value.kind = TomlValueKind::boolean;
    value.flag = equalsIgnoreCase(bare, "true");
    return true;
  }
  return parseNumber(bare, value);
}

// May be called again with another input for the same settings: list entries add up, while the
// diagnostics describe only the latest call.
void readConfigToml(std::istream& input, Settings& settings) { Reader(input, settings).run(); }

}  // namespace talvenrik
