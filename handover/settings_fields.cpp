/*
 * Writes and reads the settings payload as one fixed sequence: tags, themes, key bindings, a
 * counted list of profiles, then the scrollback lines. The encoder and decoder must keep the same
 * order and the same charge per profile. The decoder takes an optional target, so one function
 * serves both the validation pass, which stores nothing, and the pass that fills a Settings.
 */
#include "handover/settings_fields.h"

#include <utility>

namespace talvenrik {

void encodeSettingsFields(const Settings& settings, RecordWriter& writer) {
  writer.putTags(settings.tagRules);
  writer.putThemes(settings.themes);
  writer.putKeyBindings(settings.keyBindings);

  // The charge comes before the count is written, so a refused list leaves no count without its
  // profiles.
  if (!writer.chargeElements(settings.profiles.size(), kProfileEntryCharge)) return;
  writer.putU64(settings.profiles.size());
  for (const ProfileEntry& profile : settings.profiles) {
    if (writer.failed()) return;
    writer.putProfile(profile);
  }

  writer.putOptionalU32(settings.scrollback_lines);
}

void decodeSettingsFields(Settings* target, RecordReader& reader) {
  reader.readTags(target ? &target->tagRules : nullptr);
  reader.readThemes(target ? &target->themes : nullptr);
  reader.readKeyBindings(target ? &target->keyBindings : nullptr);

  if (reader.failed()) return;
  uint64_t count = 0;
  reader.readU64(&count);
  // The count comes from the record, so it must be charged before it sizes the vector below.
  if (reader.failed() || !reader.chargeElements(count, kProfileEntryCharge)) return;
  if (target) target->profiles.resize(count);
  for (uint64_t i = 0; i < count && !reader.failed(); ++i) {
    reader.readProfile(target ? &target->profiles[i] : nullptr);
  }
  reader.sync();

  reader.readOptionalU32(target ? &target->scrollback_lines : nullptr);
}

VersionedRecordBytes encodeVersionedRecord(const Settings& settings, const RecordLimits& limits) {
  return encodeVersionedFrame(limits, kSettingsRecordCharge,
                              [&settings](RecordWriter& writer) {
                                encodeSettingsFields(settings, writer);
                              });
}

DecodedSettings decodeVersionedRecord(std::span<const uint8_t> data, const RecordLimits& limits) {
  DecodedSettings result;
  // The target is built only once the validation pass has proved the payload
  // whole and within every limit.
  Settings decoded;
  const VersionedRecordOutcome outcome = decodeVersionedFrame(
      data, limits, kSettingsRecordCharge,
      [](RecordReader& reader) { decodeSettingsFields(nullptr, reader); },
      [&decoded](RecordReader& reader) { decodeSettingsFields(&decoded, reader); });
  result.error = outcome.error;
  result.ok = outcome.ok;
  // On failure the settings stay default-built and only the error is handed back.
  if (outcome.ok) result.settings = std::move(decoded);
  return result;
}

}  // namespace talvenrik
