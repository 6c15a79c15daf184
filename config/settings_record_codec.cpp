/*
 * Writes and reads theme, tag, key binding and profile entries as a flat run of fields without
 * names between them, so both sides must agree on order and width. Each put function has a read
 * counterpart that walks the same fields in the same order, and a change to one needs the same
 * change in the other. Errors collect in the writer or reader object, which the code asks through
 * failed() before it goes on. A reader must consume the same bytes with or without a target, which
 * is why the null branches spell out field counts.
 */
#include "config/settings_record_codec.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>

namespace talvenrik {

namespace {

// A theme's colour slots in wire order.
template <typename Theme>
auto themeSlots(Theme& theme) {
  using Slot = std::conditional_t<std::is_const_v<Theme>, const ColorSlot, ColorSlot>;
  // 26 is the 16 ansi slots plus the ten named ones. The order built here decides the byte order
  // for both putTheme and readTheme, so moving a slot changes the record format.
  std::array<Slot*, 26> slots{};
  std::size_t n = 0;
  for (auto& slot : theme.ansi) slots[n++] = &slot;
  for (Slot* slot : {&theme.fg, &theme.bg, &theme.cursor, &theme.failed, &theme.blocked,
                     &theme.attention, &theme.done, &theme.working, &theme.neutral,
                     &theme.progress}) {
    slots[n++] = slot;
  }
  return slots;
}

void putColorSlot(RecordWriter& writer, const ColorSlot& slot) {
  // Five bytes per colour, so 130 for a theme's 26 slots. An unset slot still sends its four
  // channels, and only the last byte tells it from a set one.
  const uint8_t bytes[5] = {slot.red, slot.green, slot.blue, slot.alpha,
                            static_cast<uint8_t>(slot.set ? 1 : 0)};
  writer.putBytes(bytes, sizeof bytes);
}

void putTheme(RecordWriter& writer, const ThemeEntry& theme) {
  writer.putString(theme.name);
  writer.putOptionalBool(theme.is_dark);
  writer.putOptionalU64(theme.background_opacity);
  writer.putOptionalU64(theme.default_background_opacity);
  writer.putOptionalU64(theme.blur_radius);
  writer.putOptionalBool(theme.text_vibrancy);
  writer.putOptionalBool(theme.text_contrast);
  writer.putOptionalBool(theme.background_vibrancy);
  writer.putByte(theme.system_colors ? 1 : 0);
  // Tested while still signed, since -1 cast to uint32_t would become 4294967295. On failure the
  // colours are not written.
  if (theme.terminal_marks < 0 || theme.terminal_marks > 3) {
    writer.fail(kRecordMalformed);
    return;
  }
  writer.putU32(static_cast<uint32_t>(theme.terminal_marks));
  for (const ColorSlot* slot : themeSlots(theme)) putColorSlot(writer, *slot);
}

void readColorSlot(RecordReader& reader, ColorSlot* target) {
  if (reader.failed()) return;
  uint8_t bytes[5];
  for (uint8_t& byte : bytes) byte = reader.input.readU8();
  // The bytes come straight from reader.input, so sync() runs before failed() is asked about them.
  reader.sync();
  if (reader.failed()) return;
  // Only 0 and 1 are valid flags. The target is assigned after this test, so a bad colour leaves
  // its slot untouched.
  if (bytes[4] > 1) {
    reader.fail(kRecordMalformed);
    return;
  }
  if (target) *target = {bytes[0], bytes[1], bytes[2], bytes[3], bytes[4] == 1};
}

// Fills the target field by field, so a record that fails partway can leave earlier fields already
// changed. Check failed() before using the entry.
void readTheme(RecordReader& reader, ThemeEntry* target) {
  reader.readString(target ? &target->name : nullptr);
  reader.readOptionalBool(target ? &target->is_dark : nullptr);
  reader.readOptionalU64(target ? &target->background_opacity : nullptr);
  reader.readOptionalU64(target ? &target->default_background_opacity : nullptr);
  reader.readOptionalU64(target ? &target->blur_radius : nullptr);
  reader.readOptionalBool(target ? &target->text_vibrancy : nullptr);
  reader.readOptionalBool(target ? &target->text_contrast : nullptr);
  reader.readOptionalBool(target ? &target->background_vibrancy : nullptr);
  reader.readBool(target ? &target->system_colors : nullptr);
  if (reader.failed()) return;
  uint32_t marks = 0;
  reader.readU32(&marks);
  if (reader.failed()) return;
  // Refused before the cast, so a stored code lies in 0 to 3, the same range putTheme lets out.
  if (marks > 3) {
    reader.fail(kRecordMalformed);
    return;
  }
  if (target) target->terminal_marks = static_cast<int32_t>(marks);
  if (target) {
    for (ColorSlot* slot : themeSlots(*target)) readColorSlot(reader, slot);
  } else {
    // There is no theme to collect slots from here, so the count is written out and must equal the
    // array size in themeSlots.
    for (int i = 0; i < 26; ++i) readColorSlot(reader, nullptr);
  }
}

void readTag(RecordReader& reader, TagRule* target) {
  // The seven strings follow the order in putTags. A further field has to be added in both lists
  // and in the count of the null branch.
  if (target) {
    for (std::string* text : {&target->name, &target->color, &target->match_host,
                              &target->match_profile, &target->prominence, &target->icon,
                              &target->icon_weight}) {
      reader.readString(text);
    }
  } else {
    for (int i = 0; i < 7; ++i) reader.readString(nullptr);
  }
}

void readKeyBinding(RecordReader& reader, KeyBinding* target) {
  reader.readString(target ? &target->key : nullptr);
  reader.readString(target ? &target->action : nullptr);
}

}  // namespace

// ---------------------------------------------------------------- writer

void putThemes(RecordWriter& writer, const std::vector<ThemeEntry>& themes) {
  // The charge comes before the count, so a refused list writes no count or entries. Ten themes
  // are charged 10 * 240 = 2400.
  if (!writer.chargeElements(themes.size(), kThemeEntryCharge)) return;
  writer.putU64(themes.size());
  for (const ThemeEntry& theme : themes) {
    if (writer.failed()) return;
    putTheme(writer, theme);
  }
}

void putTags(RecordWriter& writer, const std::vector<TagRule>& tags) {
  if (!writer.chargeElements(tags.size(), kTagRuleCharge)) return;
  writer.putU64(tags.size());
  for (const TagRule& tag : tags) {
    // Asked before each entry, so nothing more is written once an earlier one has failed.
    if (writer.failed()) return;
    for (const std::string* text : {&tag.name, &tag.color, &tag.match_host, &tag.match_profile,
                                    &tag.prominence, &tag.icon, &tag.icon_weight}) {
      writer.putString(*text);
    }
  }
}

void putKeyBindings(RecordWriter& writer, const std::vector<KeyBinding>& bindings) {
  if (!writer.chargeElements(bindings.size(), kKeyBindingCharge)) return;
  writer.putU64(bindings.size());
  for (const KeyBinding& binding : bindings) {
    if (writer.failed()) return;
    writer.putString(binding.key);
    writer.putString(binding.action);
  }
}

// Writes a single profile with no count and no charge of its own, unlike the list writers above.
void putProfile(RecordWriter& writer, const ProfileEntry& profile) {
  writer.putString(profile.name);
  writer.putOptionalString(profile.parent);
  // The presence byte is written by hand because the value behind it needs a range check first. An
  // absent scope sends the 0 byte alone.
  writer.putByte(profile.scope ? 1 : 0);
  if (profile.scope) {
    const auto scope = static_cast<int32_t>(*profile.scope);
    if (scope < 0 || scope > 2) {
      writer.fail(kRecordMalformed);
      return;
    }
    writer.putU32(static_cast<uint32_t>(scope));
  }
  writer.putOptionalString(profile.theme);
  writer.putOptionalString(profile.font_family);
  writer.putOptionalString(profile.font_fallback);
  for (const std::optional<double>* number :
       {&profile.font_size, &profile.line_spacing, &profile.padding_left, &profile.padding_right,
        &profile.padding_top, &profile.padding_bottom}) {
    writer.putOptionalU64(*number);
  }
  writer.putOptionalBool(profile.hide_title_bar);
  writer.putOptionalString(profile.startup_host);
  writer.putOptionalString(profile.process_exit);
}

// ---------------------------------------------------------------- reader

void readThemes(RecordReader& reader, std::vector<ThemeEntry>* target) {
  // readVector is given the same charge constant as putThemes uses; with different ones, a list
  // could fit on one side and be refused on the other.
  reader.readVector(target, kThemeEntryCharge, readTheme);
}

void readTags(RecordReader& reader, std::vector<TagRule>* target) {
  reader.readVector(target, kTagRuleCharge, readTag);
}

void readKeyBindings(RecordReader& reader, std::vector<KeyBinding>* target) {
  reader.readVector(target, kKeyBindingCharge, readKeyBinding);
}

void readProfile(RecordReader& reader, ProfileEntry* target) {
  reader.readString(target ? &target->name : nullptr);
  reader.readOptionalString(target ? &target->parent : nullptr);
  // The enum is read even when value is null, because skipping it would shift every later field.
  reader.readOptional(target ? &target->scope : nullptr, [&reader](ProfileScope* value) {
    uint8_t scope = 0;
    reader.readEnumMax2(&scope);
    if (value) *value = static_cast<ProfileScope>(scope);
  });
  reader.readOptionalString(target ? &target->theme : nullptr);
  reader.readOptionalString(target ? &target->font_family : nullptr);
  reader.readOptionalString(target ? &target->font_fallback : nullptr);
  if (target) {
    for (std::optional<double>* number :
         {&target->font_size, &target->line_spacing, &target->padding_left,
          &target->padding_right, &target->padding_top, &target->padding_bottom}) {
      reader.readOptionalU64(number);
    }
  } else {
    // The cast supplies the optional's type, which a bare nullptr does not carry. Six matches the
    // number fields listed above.
    for (int i = 0; i < 6; ++i) reader.readOptionalU64(static_cast<std::optional<double>*>(nullptr));
  }
  reader.readOptionalBool(target ? &target->hide_title_bar : nullptr);
  reader.readOptionalString(target ? &target->startup_host : nullptr);
  reader.readOptionalString(target ? &target->process_exit : nullptr);
  reader.sync();
}

}  // namespace talvenrik
