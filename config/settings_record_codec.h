#pragma once

// The settings' lists in the bounded record codec: the theme, tag, key
// binding and profile entries a settings record carries between host
// processes.

#include <cstdint>
#include <vector>

#include "config/settings.h"
#include "core/record_codec.h"

namespace talvenrik {

// What one vector element is charged against the allocation budget. These
// are constants of the record format, not sizes of our in-memory types, so
// that two builds agree on which records fit.
inline constexpr uint64_t kThemeEntryCharge = 240;
inline constexpr uint64_t kTagRuleCharge = 224;
inline constexpr uint64_t kKeyBindingCharge = 64;
inline constexpr uint64_t kProfileEntryCharge = 384;

// The vector writers: the vector rule's checks, the u64 count, then each
// entry while the status stays below 256. A theme whose `terminal_marks`
// passes 3, or a profile scope past 2, sets 257.
void putThemes(RecordWriter& writer, const std::vector<ThemeEntry>& themes);
void putTags(RecordWriter& writer, const std::vector<TagRule>& tags);
void putKeyBindings(RecordWriter& writer, const std::vector<KeyBinding>& bindings);
void putProfile(RecordWriter& writer, const ProfileEntry& profile);

// The readers of the same layouts; a null target checks and consumes.
void readThemes(RecordReader& reader, std::vector<ThemeEntry>* target);
void readTags(RecordReader& reader, std::vector<TagRule>* target);
void readKeyBindings(RecordReader& reader, std::vector<KeyBinding>* target);
void readProfile(RecordReader& reader, ProfileEntry* target);

}  // namespace talvenrik
