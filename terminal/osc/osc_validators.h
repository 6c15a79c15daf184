#pragma once

// Checks of the texts that status and context reports carry; the state
// codecs apply the same checks when they decode a terminal's records.

#include <cstddef>
#include <cstdint>

namespace talvenrik {

// Well-formed UTF-8 without C0 or C1 controls or DEL; empty is valid.
[[nodiscard]] bool isValidUtf8Text(size_t length, const char* text) noexcept;

// 1..128 bytes, not ending in "/", at most 8 parts of 1..32 bytes from
// A-Z a-z 0-9 . _ + -.
[[nodiscard]] bool isValidSlashName(size_t length, const char* text) noexcept;

// The OSC 3008 context keys, in their fixed order.
inline constexpr const char* kContextKeys[] = {"type",      "user",       "hostname",   "machineid", "bootid",
                                               "pid",       "pidfdid",    "comm",       "cwd",       "cmdline",
                                               "vm",        "container",  "targetuser", "targethost", "sessionid",
                                               "exit",      "status",     "signal"};
inline constexpr int32_t kContextKeyCount = 18;
inline constexpr int32_t kFirstEndKey = 15;

[[nodiscard]] bool isValidContextField(int32_t keyIndex, size_t length, const char* text) noexcept;

// A decimal in min..max ("-" only when min is not 0), or -1.
[[nodiscard]] int32_t parseBoundedInt(size_t length, const char* text, int32_t min, int32_t max) noexcept;

// Whether every byte is one of A-Z a-z 0-9 . _ + -.
[[nodiscard]] bool isNameText(size_t length, const char* text) noexcept;

}  // namespace talvenrik
