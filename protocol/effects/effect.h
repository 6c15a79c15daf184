#pragma once

// Effects: the discrete events of a pane every attached client sees once and
// in order (bell, notification, finished command, sound, clipboard write),
// their body codec, the 37-byte effect packet head and the delivery rule.
// Texts and byte ranges in a decoded effect are views into its body.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <variant>

#include "core/byte_codec.h"
#include "protocol/frames/bounded_writer.h"
#include "protocol/clipboard/clipboard_items.h"

namespace talvenrik {

enum class EffectType : uint8_t { Bell = 0, Notification = 1, Command = 2, Sound = 3, Empty = 4, Clipboard = 5 };

inline constexpr uint64_t kMaxEffectBody = 65498;
inline constexpr uint64_t kEffectPacketHead = 37;
inline constexpr uint64_t kEffectFramePrefix = 18;
inline constexpr uint32_t kMaxSoundSamples = 441000;

struct BellEffect {};

struct NotificationEffect {
  std::string_view title;       // at most 255 bytes
  std::string_view body;        // at most 255 bytes
  std::string_view identifier;  // at most 32 bytes
  uint8_t condition = 0;        // 0 always, 1 unfocused, 2 invisible
};

struct CommandEffect {
  int32_t status = 0;
  uint64_t time = 0;
  std::string_view text;    // at most 4096 bytes
  std::string_view detail;  // at most 8192 bytes
};

struct SampleHead {
  uint32_t tag = 0;
  uint32_t sampleCount = 0;
  std::array<uint8_t, 32> digest{};
};

struct SoundEffect {
  static constexpr uint8_t kSampled = 6;
  uint8_t parameterA = 0;
  uint8_t kind = 0;
  uint8_t parameterB = 0;
  uint16_t parameterC = 65535;
  uint16_t parameterD = 65535;
  uint8_t parameterE = 0;
  uint32_t parameterF = 0;
  uint32_t parameterG = 0;
  std::array<uint32_t, 16> stepValues{};
  std::array<uint8_t, 16> stepA{};
  std::array<uint8_t, 16> stepB{};
  std::array<uint8_t, 16> stepC{};
  uint32_t stepCount = 0;
  uint16_t parameterI = 0;
  uint8_t parameterJ = 7;
  uint8_t parameterK = 0;
  uint8_t parameterL = 0;
  uint16_t parameterM = 0;
  uint16_t parameterN = 0;
  uint8_t parameterH = 0;
  uint8_t parameterO = 32;
  uint8_t parameterP = 0;
  std::span<const int16_t> pcm;  // held by the producer; empty in an encoded record
  SampleHead sampleHead;

  [[nodiscard]] bool isValid() const;
};

struct EmptyEffect {
  uint32_t count = 0;  // a decoded record keeps the packet's count
};

struct ClipboardEffect {
  uint8_t operation = 0;
  ClipboardPayload payload;
};

// The type byte is the alternative's index.
using Effect = std::variant<BellEffect, NotificationEffect, CommandEffect, SoundEffect, EmptyEffect, ClipboardEffect>;

[[nodiscard]] inline uint8_t effectType(const Effect& effect) { return static_cast<uint8_t>(effect.index()); }

void encodeEffect(BoundedWriter& writer, const Effect& effect);

struct EffectBytes {
  std::unique_ptr<uint8_t[]> bytes;
  uint64_t length = 0;
  uint8_t error = 0;  // 0 invalid, 1 over 65498 bytes, 2 no memory
  bool ok = false;
};
[[nodiscard]] EffectBytes encodeEffectBytes(const Effect& effect);

struct DecodedEffect {
  Effect effect;
  uint8_t error = 0;  // 1 a body of 65499 bytes or more, else 0
  bool ok = false;
};
[[nodiscard]] DecodedEffect decodeEffect(uint8_t type, std::span<const uint8_t> body);

// A logged effect with its encoded body.
struct EffectEntry {
  U128 paneIdentity;
  uint64_t epoch = 0;
  uint64_t sequence = 0;
  U128 target;
  uint8_t type = 0;
  uint32_t count = 1;
  uint8_t operation = 0;  // the clipboard operation of a type-5 entry
  std::span<const uint8_t> body;
};

void encodeEffectPacket(BoundedWriter& writer, const EffectEntry& entry);

struct DecodedEffectPacket {
  EffectEntry entry;
  uint8_t error = 0;  // 1 a packet of 65536 bytes or more, else 0 (or the body's code)
  bool ok = false;
};
[[nodiscard]] DecodedEffectPacket decodeEffectPacket(U128 paneIdentity, std::span<const uint8_t> packet);

enum class EffectVerdict : uint8_t { Deliver = 0, NotForIt = 1, Refuse = 2 };
[[nodiscard]] EffectVerdict effectAudience(const EffectEntry& entry, U128 attachmentIdentity,
                                                  uint8_t principalKind, uint8_t role);

}  // namespace talvenrik
