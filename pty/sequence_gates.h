#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace talvenrik {

// The allow and deny lists by which a session limits the OSC, DCS and APC
// strings its program may send, read from the free-text settings osc_allow,
// osc_deny, dcs_allow, dcs_deny, apc_allow and apc_deny into fixed arrays.
//
// Entries are separated by runs of space, tab, line feed, carriage return and
// comma. Entries keep the order of the text and may repeat. An entry the list
// cannot use is skipped silently; entries beyond the capacity are reported
// once per list, on standard error.
//
// A list that cannot hold every entry must never let through what it could
// not hold. An allow list simply refuses the entries it dropped. A deny list
// that overflows is refused as a whole: the result says `refuseAll`, and the
// caller then denies the whole class (every OSC, DCS or APC string), which is
// what the warning tells the user.

inline constexpr int32_t kOscGateCapacity = 64;
inline constexpr int32_t kDcsGateCapacity = 8;
inline constexpr int32_t kApcGateCapacity = 16;

// OSC numbers saturate here instead of wrapping.
inline constexpr int32_t kOscGateNumberCeiling = 1048576;

// DCS kind codes, in the order of their names: sixel, decudk, decrqss,
// xtgettcap, tmux, decdld, decrsts, sample.
inline constexpr int32_t kDcsGateKindCount = 8;

enum class SequenceGateRole : uint8_t { Allow, Deny };

struct SequenceGateParse {
  int32_t count;   // entries stored, in order
  int32_t ignored; // entries that did not fit (0 when everything fitted)
  bool refuseAll;  // a deny list that did not fit: deny every string of the class
};

// Decimal numbers: the digits at the start of an entry make the number, the
// rest of the entry is skipped; an entry that does not start with a digit is
// skipped whole.
[[nodiscard]] SequenceGateParse parseSequenceGateNumbers(size_t length, const char* text,
                                                         std::span<int32_t, kOscGateCapacity> values,
                                                         SequenceGateRole role);

// DCS kind names, the whole entry compared without ASCII case; other entries
// are skipped.
[[nodiscard]] SequenceGateParse parseSequenceGateKinds(size_t length, const char* text,
                                                       std::span<uint8_t, kDcsGateCapacity> kinds,
                                                       SequenceGateRole role);

// Single printable characters (33..126); longer entries are skipped.
[[nodiscard]] SequenceGateParse parseSequenceGateChars(size_t length, const char* text,
                                                       std::span<uint8_t, kApcGateCapacity> characters,
                                                       SequenceGateRole role);

// The line (with its newline) that reports `ignored` entries beyond the
// capacity of a list: `listName` is "OSC", "DCS" or "APC".
[[nodiscard]] std::string sequenceGateWarning(std::string_view listName, int32_t capacity, int32_t ignored,
                                              SequenceGateRole role);

}  // namespace talvenrik
