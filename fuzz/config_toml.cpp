// Fuzz target for the user's config.toml and the themes it declares, as a
// damaged or half-edited file presents them: every text must read into
// settings without touching memory outside it, a second reading of the same
// text must give the same settings, what was read must travel to a newer
// host process in the settings record and come back the same, and every
// theme must make a palette.
//
// Input layout: the file's text.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "config/builtin_themes.h"
#include "config/config_reader.h"
#include "config/settings.h"
#include "handover/host_tables/general_blob.h"
#include "handover/host_tables/settings_fields.h"

namespace {

using namespace talvenrik;

constexpr size_t kMaxInput = 1 << 18;

void require(bool holds) {
  if (!holds) __builtin_trap();
}

Settings readText(const std::string& text) {
  Settings settings;
  std::istringstream input(text);
  readConfigToml(input, settings);
  return settings;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Settings first = readText(text);
  // Settings are compared in record form: a NaN a file may give equals
  // itself there.
  const RecordLimits limits{.maxRecordBytes = kHbtgSettingsRecordCap};
  const VersionedRecordBytes record = encodeVersionedRecord(first, limits);
  const VersionedRecordBytes again = encodeVersionedRecord(readText(text), limits);
  require(record.ok == again.ok && record.error == again.error && record.bytes == again.bytes);
  // What the reader takes is within the record's rules; only its size may
  // pass the record's limits.
  require(record.ok || record.error == 2);
  if (record.ok) {
    const DecodedSettings decoded = decodeVersionedRecord(record.bytes, limits);
    require(decoded.ok);
    const VersionedRecordBytes back = encodeVersionedRecord(decoded.settings, limits);
    require(back.ok && back.bytes == record.bytes);
  }
  for (const ThemeEntry& theme : first.themes) {
    (void)buildThemePalette(theme, theme.name.c_str());
  }
  return 0;
}
