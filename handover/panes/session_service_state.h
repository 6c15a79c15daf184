#pragma once

// The reader of a session's service state blob, the second piece of its pane
// blob: the capability levels its policy decides with, the principal it asks
// under, a clipboard write waiting for a person's decision and the effects no
// client has taken yet. The blob is written by the daemon, which owns the
// session; this side only reads and checks, and every text and data field of
// the result is a view into the checked bytes.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/byte_codec.h"

namespace talvenrik {

inline constexpr uint16_t kServiceStateVersion = 1;
// Origins by categories: the first three categories of each of three origins.
inline constexpr size_t kServiceStateLevels = 9;
inline constexpr size_t kServiceStateEffects = 8;
inline constexpr size_t kPendingWriteSelections = 12;
inline constexpr uint8_t kLastSelection = 11;
inline constexpr uint64_t kPendingWriteDataLimit = 1048576;

struct ServiceStateLimits {
  uint64_t totalBytes = 4194304;
  uint64_t textBytes = 4096;           // the principal and a pending write's principal
  uint64_t notificationBytes = 65536;  // each text of a notification
  uint64_t dataBytes = 2097152;        // a pending write's data and a clipboard effect's items
};

struct PendingClipboardWriteView {
  uint8_t kind = 0;  // 0..2
  std::string_view principal;
  uint32_t stamp = 0;
  std::vector<uint8_t> selections;  // 1..12, each 0..11
  std::span<const uint8_t> data;
};

struct ServiceEffectView {
  uint8_t kind = 0;  // 0 clipboard write, 1 notification
  std::optional<U128> target;
  uint32_t stamp = 0;
  uint8_t selection = 0;
  std::span<const uint8_t> items;
  std::string_view title;
  std::string_view body;
  std::string_view tag;
  uint8_t occasion = 0;  // 0..2
};

struct SessionServiceState {
  // Index 3 * origin + category; a level 0..2, or none.
  std::array<std::optional<uint8_t>, kServiceStateLevels> levels{};
  std::string_view principal;
  bool refused = false;
  std::optional<PendingClipboardWriteView> pending;
  std::vector<ServiceEffectView> effects;  // oldest first
};

struct DecodedServiceState {
  SessionServiceState state;
  uint8_t status = 0;  // when not ok: 0 newer, 1 malformed, 2 over a limit, 3 digest mismatch
  bool ok = false;
};

// Checks a whole blob (length, version, digest, every field) and yields it
// with views into `bytes`, which must outlive the result.
[[nodiscard]] DecodedServiceState checkSessionClipboardRecord(std::span<const uint8_t> bytes,
                                                              const ServiceStateLimits& limits);

}  // namespace talvenrik
