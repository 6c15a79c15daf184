#pragma once

// Turning one `key = value` line of a table into a member of `Settings`.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "config/toml_value.h"

namespace talvenrik {

enum class SettingOutcome : uint8_t {
  unknown = 0,   // no such setting
  applied = 1,
  rejected = 2,  // the setting exists but refused the value; the member is unchanged
};

struct StringSettingRow {
  std::string_view table;
  std::string_view key;
  std::optional<std::string> Settings::*member;
};

struct BooleanSettingRow {
  std::string_view table;
  std::string_view key;
  std::optional<bool> Settings::*member;
};

struct IntegerSettingRow {
  std::string_view table;
  std::string_view key;
  std::optional<int32_t> Settings::*member;
  int64_t minimum;
  int64_t maximum;
};

struct FloatSettingRow {
  std::string_view table;
  std::string_view key;
  std::optional<double> Settings::*member;
  double minimum;
  double maximum;
};

// The settings of each kind that `setScalarSetting` applies. Texts with
// checks of their own (the appearance themes and keys.accessory_symbols) are
// not among them; appearance.color_space is, though its word check decides
// first.
[[nodiscard]] std::span<const StringSettingRow> stringSettingTable();
[[nodiscard]] std::span<const BooleanSettingRow> booleanSettingTable();
[[nodiscard]] std::span<const IntegerSettingRow> integerSettingTable();
[[nodiscard]] std::span<const FloatSettingRow> floatSettingTable();

// The settings whose values are words or have checks of their own.
[[nodiscard]] SettingOutcome readAppearancePolicy(Settings& settings, std::string_view table,
                                                  std::string_view key, const TomlValue& value);

// Texts, flags and numbers of the setting tables; numbers are clamped.
[[nodiscard]] SettingOutcome setScalarSetting(Settings& settings, std::string_view table,
                                              std::string_view key, const TomlValue& value);

// "a string", "true or false" or "a number" for a setting of the tables;
// nothing for any other pair.
[[nodiscard]] std::optional<std::string_view> settingKindWords(std::string_view table,
                                                               std::string_view key);

}  // namespace talvenrik
