#include "core/record_codec.h"

#include <bit>
#include <cstring>
#include <limits>
#include <type_traits>

namespace talvenrik {

namespace {

// The charge of `count` elements, or nothing when it would overflow.
std::optional<uint64_t> elementsCharge(uint64_t count, uint64_t elementCharge) {
  if (elementCharge != 0 && count > std::numeric_limits<uint64_t>::max() / elementCharge) {
    return std::nullopt;
  }
  return count * elementCharge;
}

bool fitsBudget(uint64_t used, uint64_t budget, uint64_t bytes) {
  return used <= budget && bytes <= budget - used;
}

// A theme's colour slots in wire order.
template <typename Theme>
auto themeSlots(Theme& theme) {
  using Slot = std::conditional_t<std::is_const_v<Theme>, const ColorSlot, ColorSlot>;
  std::array<Slot*, 26> slots{};
  size_t n = 0;
  for (auto& slot : theme.ansi) slots[n++] = &slot;
  for (Slot* slot : {&theme.fg, &theme.bg, &theme.cursor, &theme.failed, &theme.blocked,
                     &theme.attention, &theme.done, &theme.working, &theme.neutral,
                     &theme.progress}) {
    slots[n++] = slot;
  }
  return slots;
}

}  // namespace

// ---------------------------------------------------------------- writer

uint64_t RecordWriter::room() const {
  uint64_t limit = capacity;
  // Never write past the buffer, whatever the capacity says.
  if (output && output->size() < limit) limit = output->size();
  return pos < limit ? limit - pos : 0;
}

bool RecordWriter::chargeBudget(uint64_t bytes) {
  if (failed()) return false;
  if (!fitsBudget(budgetUsed, limits.allocationBudget, bytes)) {
    fail(kRecordNoRoom);
    return false;
  }
  budgetUsed += bytes;
  return true;
}

bool RecordWriter::chargeElements(uint64_t count, uint64_t elementCharge) {
  if (failed()) return false;
  const std::optional<uint64_t> charge = elementsCharge(count, elementCharge);
  if (count > limits.maxElements || !charge) {
    fail(kRecordNoRoom);
    return false;
  }
  return chargeBudget(*charge);
}

void RecordWriter::putBytes(const void* bytes, uint64_t count) {
  if (failed()) return;
  if (count > room()) {
    fail(kRecordNoRoom);
    return;
  }
  if (output && count > 0) std::memcpy(output->data() + pos, bytes, count);
  pos += count;
}

void RecordWriter::putU32(uint32_t value) {
  uint8_t bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  putBytes(bytes, sizeof bytes);
}

void RecordWriter::putTriState(uint32_t value) {
  if (failed()) return;
  if (value > 2) {
    fail(kRecordMalformed);
    return;
  }
  putU32(value);
}

void RecordWriter::putU64(uint64_t value) {
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  putBytes(bytes, sizeof bytes);
}

void RecordWriter::putString(std::string_view text) {
  if (failed()) return;
  if (text.size() > limits.maxStringBytes) {
    fail(kRecordNoRoom);
    return;
  }
  if (!chargeBudget(text.size())) return;
  putU64(text.size());
  putBytes(text.data(), text.size());
}

void RecordWriter::putOptionalString(const std::optional<std::string>& value) {
  putByte(value ? 1 : 0);
  if (value) putString(*value);
}

void RecordWriter::putOptionalBool(const std::optional<bool>& value) {
  putByte(value ? 1 : 0);
  if (value) putByte(*value ? 1 : 0);
}

void RecordWriter::putOptionalBool(const std::optional<uint8_t>& value) {
  putByte(value ? 1 : 0);
  if (value) putByte(*value);
}

void RecordWriter::putOptionalU32(const std::optional<uint32_t>& value) {
  putByte(value ? 1 : 0);
  if (value) putU32(*value);
}

void RecordWriter::putOptionalU32(const std::optional<int32_t>& value) {
  putByte(value ? 1 : 0);
  if (value) putU32(static_cast<uint32_t>(*value));
}

void RecordWriter::putOptionalU64(const std::optional<uint64_t>& value) {
  putByte(value ? 1 : 0);
  if (value) putU64(*value);
}

void RecordWriter::putOptionalU64(const std::optional<double>& value) {
  putByte(value ? 1 : 0);
  if (value) putU64(std::bit_cast<uint64_t>(*value));
}

void RecordWriter::putOptionalChoice(const std::optional<uint8_t>& value, uint32_t max) {
  putByte(value ? 1 : 0);
  if (!value || failed()) return;
  if (*value > max) {
    fail(kRecordMalformed);
    return;
  }
  putU32(*value);
}

void RecordWriter::putColorSlot(const ColorSlot& slot) {
  const uint8_t bytes[5] = {slot.red, slot.green, slot.blue, slot.alpha,
                            static_cast<uint8_t>(slot.set ? 1 : 0)};
  putBytes(bytes, sizeof bytes);
}

void RecordWriter::putTheme(const ThemeEntry& theme) {
  putString(theme.name);
  putOptionalBool(theme.is_dark);
  putOptionalU64(theme.background_opacity);
  putOptionalU64(theme.default_background_opacity);
  putOptionalU64(theme.blur_radius);
  putOptionalBool(theme.text_vibrancy);
  putOptionalBool(theme.text_contrast);
  putOptionalBool(theme.background_vibrancy);
  putByte(theme.system_colors ? 1 : 0);
  if (theme.terminal_marks < 0 || theme.terminal_marks > 3) {
    fail(kRecordMalformed);
    return;
  }
  putU32(static_cast<uint32_t>(theme.terminal_marks));
  for (const ColorSlot* slot : themeSlots(theme)) putColorSlot(*slot);
}

void RecordWriter::putThemes(const std::vector<ThemeEntry>& themes) {
  if (!chargeElements(themes.size(), kThemeEntryCharge)) return;
  putU64(themes.size());
  for (const ThemeEntry& theme : themes) {
    if (failed()) return;
    putTheme(theme);
  }
}

void RecordWriter::putTags(const std::vector<TagRule>& tags) {
  if (!chargeElements(tags.size(), kTagRuleCharge)) return;
  putU64(tags.size());
  for (const TagRule& tag : tags) {
    if (failed()) return;
    for (const std::string* text : {&tag.name, &tag.color, &tag.match_host, &tag.match_profile,
                                    &tag.prominence, &tag.icon, &tag.icon_weight}) {
      putString(*text);
    }
  }
}

void RecordWriter::putKeyBindings(const std::vector<KeyBinding>& bindings) {
  if (!chargeElements(bindings.size(), kKeyBindingCharge)) return;
  putU64(bindings.size());
  for (const KeyBinding& binding : bindings) {
    if (failed()) return;
    putString(binding.key);
    putString(binding.action);
  }
}

void RecordWriter::putProfile(const ProfileEntry& profile) {
  putString(profile.name);
  putOptionalString(profile.parent);
  putByte(profile.scope ? 1 : 0);
  if (profile.scope) {
    const auto scope = static_cast<int32_t>(*profile.scope);
    if (scope < 0 || scope > 2) {
      fail(kRecordMalformed);
      return;
    }
    putU32(static_cast<uint32_t>(scope));
  }
  putOptionalString(profile.theme);
  putOptionalString(profile.font_family);
  putOptionalString(profile.font_fallback);
  for (const std::optional<double>* number :
       {&profile.font_size, &profile.line_spacing, &profile.padding_left, &profile.padding_right,
        &profile.padding_top, &profile.padding_bottom}) {
    putOptionalU64(*number);
  }
  putOptionalBool(profile.hide_title_bar);
  putOptionalString(profile.startup_host);
  putOptionalString(profile.process_exit);
}

// ---------------------------------------------------------------- reader

bool RecordReader::chargeBudget(uint64_t bytes) {
  if (failed()) return false;
  if (!fitsBudget(budgetUsed, limits.allocationBudget, bytes)) {
    fail(kRecordNoRoom);
    return false;
  }
  budgetUsed += bytes;
  return true;
}

bool RecordReader::chargeElements(uint64_t count, uint64_t elementCharge) {
  if (failed()) return false;
  const std::optional<uint64_t> charge = elementsCharge(count, elementCharge);
  if (count > limits.maxElements || !charge) {
    fail(kRecordNoRoom);
    return false;
  }
  if (!chargeBudget(*charge)) return false;
  // Every element takes at least one byte.
  if (count > input.remaining()) {
    fail(kRecordMalformed);
    return false;
  }
  return true;
}

void RecordReader::readU8(uint8_t* target) {
  if (failed()) return;
  const uint8_t value = input.readU8();
  sync();
  if (target && !failed()) *target = value;
}

void RecordReader::readBool(bool* target) {
  if (failed()) return;
  const uint8_t value = input.readU8();
  sync();
  if (failed()) return;
  if (value > 1) {
    fail(kRecordMalformed);
    return;
  }
  if (target) *target = value == 1;
}

void RecordReader::readU32(uint32_t* target) {
  if (failed()) return;
  const uint32_t value = input.readU32();
  if (target) *target = value;  // 0 after a short read
  sync();
}

void RecordReader::readU64(uint64_t* target) {
  if (failed()) return;
  const uint64_t value = input.readU64();
  if (target) *target = value;
  sync();
}

void RecordReader::readString(std::string* target) {
  if (failed()) return;
  const uint64_t count = input.readU64();
  sync();
  if (failed()) return;
  if (count > limits.maxStringBytes) {
    fail(kRecordNoRoom);
    return;
  }
  if (!chargeBudget(count)) return;
  if (count > input.remaining()) {
    fail(kRecordMalformed);
    return;
  }
  if (target) target->assign(reinterpret_cast<const char*>(input.data + input.pos), count);
  input.pos += count;
}

template <typename T, typename ReadValue>
void RecordReader::readOptional(std::optional<T>* target, ReadValue readValue) {
  if (failed()) return;
  const uint8_t presence = input.readU8();
  if (!input.ok) {
    if (target) target->reset();
    sync();
    return;
  }
  if (presence > 1) {
    fail(kRecordMalformed);
    return;
  }
  if (presence == 0) {
    if (target) target->reset();
    return;
  }
  T* value = nullptr;
  if (target) value = &target->emplace();
  readValue(value);
  sync();
}

void RecordReader::readOptionalString(std::optional<std::string>* target) {
  readOptional(target, [this](std::string* value) { readString(value); });
}

void RecordReader::readOptionalBool(std::optional<bool>* target) {
  readOptional(target, [this](bool* value) { readBool(value); });
}

void RecordReader::readOptionalU32(std::optional<uint32_t>* target) {
  readOptional(target, [this](uint32_t* value) { readU32(value); });
}

void RecordReader::readOptionalU32(std::optional<int32_t>* target) {
  readOptional(target, [this](int32_t* value) {
    uint32_t bits = 0;
    readU32(&bits);
    if (value) *value = static_cast<int32_t>(bits);
  });
}

void RecordReader::readOptionalU64(std::optional<uint64_t>* target) {
  readOptional(target, [this](uint64_t* value) { readU64(value); });
}

void RecordReader::readOptionalU64(std::optional<double>* target) {
  readOptional(target, [this](double* value) {
    uint64_t bits = 0;
    readU64(&bits);
    if (value) *value = std::bit_cast<double>(bits);
  });
}

void RecordReader::readEnum(uint8_t* target, uint32_t max) {
  if (failed()) return;
  const uint32_t value = input.readU32();
  if (!input.ok) {
    if (target) *target = 0;
    sync();
    return;
  }
  if (value > max) {
    fail(kRecordMalformed);
    return;
  }
  if (target) *target = static_cast<uint8_t>(value);
}

void RecordReader::readOptionalEnumTriple(std::array<std::optional<uint8_t>, 3>* target) {
  for (size_t i = 0; i < 3; ++i) {
    readOptional(target ? &(*target)[i] : nullptr,
                 [this](uint8_t* value) { readEnumMax2(value); });
  }
}

void RecordReader::readOptionalChoice(std::optional<uint8_t>* target, uint32_t max) {
  readOptional(target, [this, max](uint8_t* value) { readEnum(value, max); });
}

void RecordReader::readColorSlot(ColorSlot* target) {
  if (failed()) return;
  uint8_t bytes[5];
  for (uint8_t& byte : bytes) byte = input.readU8();
  sync();
  if (failed()) return;
  if (bytes[4] > 1) {
    fail(kRecordMalformed);
    return;
  }
  if (target) *target = {bytes[0], bytes[1], bytes[2], bytes[3], bytes[4] == 1};
}

void RecordReader::readTheme(ThemeEntry* target) {
  readString(target ? &target->name : nullptr);
  readOptionalBool(target ? &target->is_dark : nullptr);
  readOptionalU64(target ? &target->background_opacity : nullptr);
  readOptionalU64(target ? &target->default_background_opacity : nullptr);
  readOptionalU64(target ? &target->blur_radius : nullptr);
  readOptionalBool(target ? &target->text_vibrancy : nullptr);
  readOptionalBool(target ? &target->text_contrast : nullptr);
  readOptionalBool(target ? &target->background_vibrancy : nullptr);
  readBool(target ? &target->system_colors : nullptr);
  if (failed()) return;
  uint32_t marks = 0;
  readU32(&marks);
  if (failed()) return;
  if (marks > 3) {
    fail(kRecordMalformed);
    return;
  }
  if (target) target->terminal_marks = static_cast<int32_t>(marks);
  if (target) {
    for (ColorSlot* slot : themeSlots(*target)) readColorSlot(slot);
  } else {
    for (int i = 0; i < 26; ++i) readColorSlot(nullptr);
  }
}

void RecordReader::readTag(TagRule* target) {
  if (target) {
    for (std::string* text : {&target->name, &target->color, &target->match_host,
                              &target->match_profile, &target->prominence, &target->icon,
                              &target->icon_weight}) {
      readString(text);
    }
  } else {
    for (int i = 0; i < 7; ++i) readString(nullptr);
  }
}

void RecordReader::readKeyBinding(KeyBinding* target) {
  readString(target ? &target->key : nullptr);
  readString(target ? &target->action : nullptr);
}

void RecordReader::readProfile(ProfileEntry* target) {
  readString(target ? &target->name : nullptr);
  readOptionalString(target ? &target->parent : nullptr);
  readOptional(target ? &target->scope : nullptr, [this](ProfileScope* value) {
    uint8_t scope = 0;
    readEnumMax2(&scope);
    if (value) *value = static_cast<ProfileScope>(scope);
  });
  readOptionalString(target ? &target->theme : nullptr);
  readOptionalString(target ? &target->font_family : nullptr);
  readOptionalString(target ? &target->font_fallback : nullptr);
  if (target) {
    for (std::optional<double>* number :
         {&target->font_size, &target->line_spacing, &target->padding_left,
          &target->padding_right, &target->padding_top, &target->padding_bottom}) {
      readOptionalU64(number);
    }
  } else {
    for (int i = 0; i < 6; ++i) readOptionalU64(static_cast<std::optional<double>*>(nullptr));
  }
  readOptionalBool(target ? &target->hide_title_bar : nullptr);
  readOptionalString(target ? &target->startup_host : nullptr);
  readOptionalString(target ? &target->process_exit : nullptr);
  sync();
}

template <typename T>
void RecordReader::readVector(std::vector<T>* target, uint64_t elementCharge,
                              void (RecordReader::*readElement)(T*)) {
  if (failed()) return;
  uint64_t count = 0;
  readU64(&count);
  // Limits, budget and bytes left are all checked before the target grows.
  if (failed() || !chargeElements(count, elementCharge)) return;
  if (target) target->resize(count);
  for (uint64_t i = 0; i < count && !failed(); ++i) {
    (this->*readElement)(target ? &(*target)[i] : nullptr);
    sync();
  }
}

void RecordReader::readThemes(std::vector<ThemeEntry>* target) {
  readVector(target, kThemeEntryCharge, &RecordReader::readTheme);
}

void RecordReader::readTags(std::vector<TagRule>* target) {
  readVector(target, kTagRuleCharge, &RecordReader::readTag);
}

void RecordReader::readKeyBindings(std::vector<KeyBinding>* target) {
  readVector(target, kKeyBindingCharge, &RecordReader::readKeyBinding);
}

}  // namespace talvenrik
