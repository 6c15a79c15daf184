#pragma once

// The lines of a configuration text that could not be used: noted in
// `Settings::diagnostics` while reading, printed on standard error after.

#include <cstdint>
#include <string>
#include <string_view>

#include "config/setting_appliers.h"
#include "config/settings.h"

namespace talvenrik {

// At most this many bytes of an unread line are kept.
inline constexpr std::size_t kUnreadLineKeep = 120;

// A refused value (outcome rejected) or an unknown setting (any other
// outcome), with the setting's kind words as the expectation.
void recordSettingDiagnostic(Settings& settings, int32_t line, std::string_view table,
                             std::string_view key, SettingOutcome outcome);

// A line the reader could not use, cut to its first 120 bytes. A line that
// sets a secret (the control token) is kept without its value.
void recordUnreadLine(Settings& settings, int32_t line, std::string_view table,
                      std::string_view text);

// "talvenrik: {label}:{line}: {message}" for one diagnostic, without the
// line feed.
[[nodiscard]] std::string formatSettingDiagnostic(std::string_view label,
                                                  const SettingDiagnostic& diagnostic);

// Writes every diagnostic of the record, one line each, to standard error.
void reportSettingDiagnostics(std::string_view label, const Settings& settings);

}  // namespace talvenrik
