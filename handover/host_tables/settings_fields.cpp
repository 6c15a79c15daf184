/*
 * Turns Settings into record bytes and back. The order of the fields comes from two macro lists,
 * the main one and the tail, which the encoder and the decoder each expand with their own macro
 * per kind of field, so both walk the same members in the same order. List fields go through the
 * putList and readList overloads, which hand single entries to putEntry and readEntry. The read
 * helpers accept a null target and then consume and check the bytes without storing, which lets
 * decodeVersionedRecord run the same walk once to validate and once to fill.
 */
#include "handover/host_tables/settings_fields.h"

#include <string>
#include <utility>
#include <vector>

#include "config/settings_record_codec.h"

namespace talvenrik {

namespace {

// ------------------------------------------------------------ list entries

void putEntry(RecordWriter& writer, const FontLanguageFallback& entry) {
  // The strings are told apart by position alone, so the readEntry overload for the same type must
  // take them in this order. The same holds for each pair of overloads below.
  writer.putString(entry.script);
  writer.putString(entry.language);
  writer.putString(entry.mode);
  writer.putString(entry.family);
}

void putEntry(RecordWriter& writer, const FontRangeMapping& entry) {
  writer.putU32(entry.first);
  writer.putU32(entry.last);
  writer.putString(entry.range);
  writer.putString(entry.mode);
  writer.putString(entry.family);
  writer.putOptionalBool(entry.match_size);
}

void putEntry(RecordWriter& writer, const SettingDiagnostic& entry) {
  // A negative line survives the trip: -1 goes out as 4294967295 and readEntry casts it back to
  // -1.
  writer.putU32(static_cast<uint32_t>(entry.line));
  writer.putString(entry.table);
  writer.putString(entry.key);
  const auto kind = static_cast<uint32_t>(entry.kind);
  // The reader takes this field through readEnumMax2, so a kind above 2 fails the record here and
  // is never sent. A negative value is caught too, as the cast makes it large. The fields already
  // put stay behind in a writer marked failed.
  if (kind > 2) {
    writer.fail(kRecordMalformed);
    return;
  }
  writer.putU32(kind);
  writer.putString(entry.expectation);
}

void putEntry(RecordWriter& writer, const KeyedText& entry) {
  writer.putString(entry.name);
  writer.putString(entry.value);
}

void putEntry(RecordWriter& writer, const ProfileEntry& entry) { putProfile(writer, entry); }

// Charges the whole list before the count is written, so a list over the limits adds no bytes. The
// count goes out as a u64, and readList must be given the same charge per element.
template <typename T>
void putList(RecordWriter& writer, const std::vector<T>& list, uint64_t charge) {
  if (!writer.chargeElements(list.size(), charge)) return;
  writer.putU64(list.size());
  for (const T& entry : list) {
    if (writer.failed()) return;
    putEntry(writer, entry);
  }
}

// Overload resolution prefers this plain function to the template, so the list macro can call
// putList for every element type. The charge from the field list goes unused here, because the
// whole list is handed to the codec's own function; the theme and key binding overloads work
// alike.
void putList(RecordWriter& writer, const std::vector<TagRule>& list, uint64_t) {
  putTags(writer, list);
}

void putList(RecordWriter& writer, const std::vector<ThemeEntry>& list, uint64_t) {
  putThemes(writer, list);
}

void putList(RecordWriter& writer, const std::vector<KeyBinding>& list, uint64_t) {
  putKeyBindings(writer, list);
}

// The overrides and bindings are written even when `present` is false, so the reader needs no
// branch; the flag comes last as one byte, 0 or 1.
void putPlatform(RecordWriter& writer, const PlatformOverrides& platform) {
  putProfile(writer, platform.overrides);
  putKeyBindings(writer, platform.bindings);
  const uint8_t present = platform.present ? 1 : 0;
  writer.putBytes(&present, 1);
}

void readEntry(RecordReader& reader, FontLanguageFallback* entry) {
  reader.readString(entry ? &entry->script : nullptr);
  reader.readString(entry ? &entry->language : nullptr);
  reader.readString(entry ? &entry->mode : nullptr);
  reader.readString(entry ? &entry->family : nullptr);
}

void readEntry(RecordReader& reader, FontRangeMapping* entry) {
  reader.readU32(entry ? &entry->first : nullptr);
  reader.readU32(entry ? &entry->last : nullptr);
  reader.readString(entry ? &entry->range : nullptr);
  reader.readString(entry ? &entry->mode : nullptr);
  reader.readString(entry ? &entry->family : nullptr);
  reader.readOptionalBool(entry ? &entry->match_size : nullptr);
}

void readEntry(RecordReader& reader, SettingDiagnostic* entry) {
  // Read into an unsigned local because the member is signed, and stored only if the reader has
  // not failed.
  uint32_t line = 0;
  reader.readU32(&line);
  if (entry && !reader.failed()) entry->line = static_cast<int32_t>(line);
  reader.readString(entry ? &entry->table : nullptr);
  reader.readString(entry ? &entry->key : nullptr);
  // Kept in a local until the read has passed, so a refused value never becomes a DiagnosticKind.
  uint8_t kind = 0;
  reader.readEnumMax2(&kind);
  if (entry && !reader.failed()) entry->kind = static_cast<DiagnosticKind>(kind);
  reader.readString(entry ? &entry->expectation : nullptr);
}

void readEntry(RecordReader& reader, KeyedText* entry) {
  reader.readString(entry ? &entry->name : nullptr);
  reader.readString(entry ? &entry->value : nullptr);
}

void readEntry(RecordReader& reader, ProfileEntry* entry) { readProfile(reader, entry); }

// The vector rule: count, limits and budget checked before the target grows,
// then the entries in place until the first failure.
template <typename T>
void readList(RecordReader& reader, std::vector<T>* target, uint64_t charge) {
  if (reader.failed()) return;
  uint64_t count = 0;
  reader.readU64(&count);
  if (reader.failed() || !reader.chargeElements(count, charge)) return;
  // Sized once so that the entries are decoded in place. If entry 1 of 3 fails, the target still
  // has 3 elements, with entry 2 never read, so a caller must drop the target when the reader has
  // failed.
  if (target) target->resize(count);
  for (uint64_t i = 0; i < count && !reader.failed(); ++i) {
    readEntry(reader, target ? &(*target)[i] : nullptr);
    reader.sync();
  }
  reader.sync();
}

void readList(RecordReader& reader, std::vector<TagRule>* target, uint64_t) {
  readTags(reader, target);
}

void readList(RecordReader& reader, std::vector<ThemeEntry>* target, uint64_t) {
  readThemes(reader, target);
}

void readList(RecordReader& reader, std::vector<KeyBinding>* target, uint64_t) {
  readKeyBindings(reader, target);
}

// Takes the fields in the order of putPlatform. A null platform turns into a null for each field,
// so no member address is formed from it.
void readPlatform(RecordReader& reader, PlatformOverrides* platform) {
  readProfile(reader, platform ? &platform->overrides : nullptr);
  readKeyBindings(reader, platform ? &platform->bindings : nullptr);
  reader.readBool(platform ? &platform->present : nullptr);
}

}  // namespace

// The expansion order of the lists is the record format: a member moved within them changes the
// bytes, and one added there reaches the encoder and the decoder together.
void encodeSettingsFields(const Settings& settings, RecordWriter& writer) {
#define TALVENRIK_PUT_TEXT(table, key, member) writer.putOptionalString(settings.member);
#define TALVENRIK_PUT_FLAG(table, key, member) writer.putOptionalBool(settings.member);
// The min and max of integer fields are dropped here and in the decoder, so this walk does not
// apply them; only choice fields pass their max on.
#define TALVENRIK_PUT_INT(table, key, member, min, max) writer.putOptionalU32(settings.member);
#define TALVENRIK_PUT_NUM(table, key, member, min, max) writer.putOptionalU64(settings.member);
#define TALVENRIK_PUT_CODE(table, key, member, max) writer.putOptionalChoice(settings.member, max);
#define TALVENRIK_PUT_LIST(type, member, charge) putList(writer, settings.member, charge);
#define TALVENRIK_PUT_PLATFORM(member) putPlatform(writer, settings.member);
  // The text macro is given twice because the list takes two text-like kinds that are encoded
  // alike. The tail flags follow without any condition, and the decoder tells an older record by
  // its bytes running out there.
  TALVENRIK_SETTINGS_FIELDS(TALVENRIK_PUT_TEXT, TALVENRIK_PUT_TEXT, TALVENRIK_PUT_FLAG,
                            TALVENRIK_PUT_INT, TALVENRIK_PUT_NUM, TALVENRIK_PUT_CODE,
                            TALVENRIK_PUT_LIST, TALVENRIK_PUT_PLATFORM)
  TALVENRIK_SETTINGS_TAIL_FIELDS(TALVENRIK_PUT_FLAG)
#undef TALVENRIK_PUT_TEXT
#undef TALVENRIK_PUT_FLAG
#undef TALVENRIK_PUT_INT
#undef TALVENRIK_PUT_NUM
#undef TALVENRIK_PUT_CODE
#undef TALVENRIK_PUT_LIST
#undef TALVENRIK_PUT_PLATFORM
}

// With a null target each macro passes null on, and the walk only checks. With a real one, members
// are stored as they are read, so after a failure the target is partly filled and must not be
// used.
void decodeSettingsFields(Settings* target, RecordReader& reader) {
#define TALVENRIK_READ_TEXT(table, key, member) \
  reader.readOptionalString(target ? &target->member : nullptr);
#define TALVENRIK_READ_FLAG(table, key, member) \
  reader.readOptionalBool(target ? &target->member : nullptr);
#define TALVENRIK_READ_INT(table, key, member, min, max) \
  reader.readOptionalU32(target ? &target->member : nullptr);
#define TALVENRIK_READ_NUM(table, key, member, min, max) \
  reader.readOptionalU64(target ? &target->member : nullptr);
#define TALVENRIK_READ_CODE(table, key, member, max) \
  reader.readOptionalChoice(target ? &target->member : nullptr, max);
#define TALVENRIK_READ_LIST(type, member, charge) \
  readList(reader, target ? &target->member : nullptr, charge);
#define TALVENRIK_READ_PLATFORM(member) readPlatform(reader, target ? &target->member : nullptr);
  // The main fields are read whatever remains, so a record that ends among them fails. Each tail
  // flag is read only while bytes are left: if a record carries the first of two, the second keeps
  // the value the target already had.
  TALVENRIK_SETTINGS_FIELDS(TALVENRIK_READ_TEXT, TALVENRIK_READ_TEXT, TALVENRIK_READ_FLAG,
                            TALVENRIK_READ_INT, TALVENRIK_READ_NUM, TALVENRIK_READ_CODE,
                            TALVENRIK_READ_LIST, TALVENRIK_READ_PLATFORM)
  // An older host's record ends before the tail fields.
#define TALVENRIK_READ_TAIL_FLAG(table, key, member) \
  if (!reader.failed() && reader.input.remaining() > 0) TALVENRIK_READ_FLAG(table, key, member)
  TALVENRIK_SETTINGS_TAIL_FIELDS(TALVENRIK_READ_TAIL_FLAG)
#undef TALVENRIK_READ_TAIL_FLAG
#undef TALVENRIK_READ_TEXT
#undef TALVENRIK_READ_FLAG
#undef TALVENRIK_READ_INT
#undef TALVENRIK_READ_NUM
#undef TALVENRIK_READ_CODE
#undef TALVENRIK_READ_LIST
#undef TALVENRIK_READ_PLATFORM
  reader.sync();
}

VersionedRecordBytes encodeVersionedRecord(const Settings& settings, const RecordLimits& limits) {
  // The charge must match the one given to decodeVersionedFrame, so that both sides count a record
  // against the limits alike. The callback only reads `settings` and keeps no state, so running it
  // again gives the same fields.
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
  // Both callbacks run the same walk and so consume the same bytes; the first has no target, the
  // second fills `decoded`.
  const VersionedRecordOutcome outcome = decodeVersionedFrame(
      data, limits, kSettingsRecordCharge,
      [](RecordReader& reader) { decodeSettingsFields(nullptr, reader); },
      [&decoded](RecordReader& reader) { decodeSettingsFields(&decoded, reader); });
  // The error is passed on either way, but the settings move only on success, so a failed decode
  // leaves result.settings as default-built, never half filled.
  result.error = outcome.error;
  result.ok = outcome.ok;
  if (outcome.ok) result.settings = std::move(decoded);
  return result;
}

}  // namespace talvenrik
