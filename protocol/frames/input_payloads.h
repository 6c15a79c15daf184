#pragma once

// The payloads of a client's input frames: keys, pointer events, paste
// pieces, a paste abort and text, each numbered by the client. A payload is
// read whole or refused; nothing of a refused one is kept.

#include <cstdint>
#include <span>

#include "protocol/frames/protocol_value.h"

namespace talvenrik {

inline constexpr uint64_t kMaxInputEvents = 64;
inline constexpr uint64_t kKeyRecordMinSize = 21;
inline constexpr uint64_t kPointerRecordSize = 12;
inline constexpr uint64_t kMaxPasteOffset = 0x1000000;
inline constexpr uint64_t kMaxPastePiece = 0x8000;
inline constexpr uint64_t kMaxInputText = 65535;

struct DecodedInput {
  uint64_t sequence = 0;
  ProtocolValue item;
  bool ok = false;
};

// Kinds 65 (keys), 66 (pointer), 67 (paste piece) and 69 (text).
[[nodiscard]] DecodedInput decodeInputPayload(uint8_t kind, std::span<const uint8_t> payload);
// Kind 68: the paste's sequence, 0 when the payload is not exactly one
// nonzero u64.
[[nodiscard]] uint64_t decodePasteAbort(std::span<const uint8_t> payload);

// Whether the bytes are whole UTF-8 sequences by their shape alone.
[[nodiscard]] bool holdsWholeUtf8Sequences(std::span<const uint8_t> bytes);

}  // namespace talvenrik
