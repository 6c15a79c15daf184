/*
 * Decodes one service state blob into views over the caller's bytes. The size cap, the version,
 * the shortest length and the closing digest are checked before the other fields are parsed, so a
 * damaged blob is refused early. One ByteReader then walks the fields in their fixed order; its ok
 * flag gathers failures until a checkpoint turns them into a refusal. A blob is accepted only if
 * its fields end exactly where the digest begins.
 */
#include "handover/panes/session_service_state.h"

#include <xxhash.h>

#include <algorithm>

#include "protocol/clipboard/clipboard_items.h"

namespace talvenrik {

namespace {

constexpr uint64_t kServiceStateDigestBytes = 16;
// Two version bytes plus the digest. The check against it keeps the digestAt subtraction from
// wrapping.
constexpr uint64_t kServiceStateShortest = 18;
constexpr uint8_t kNotificationOccasions = 2;

std::string_view serviceText(ByteReader& reader, uint64_t limit) {
  const std::span<const uint8_t> bytes = reader.readBytes64(limit);
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A value above the maximum is still returned and only marks the reader, so callers must test
// reader.ok before using it.
uint8_t readServiceByte(ByteReader& reader, uint8_t maximum) {
  const uint8_t value = reader.readU8();
  if (value > maximum) reader.ok = false;
  return value;
}

}  // namespace

DecodedServiceState checkSessionClipboardRecord(std::span<const uint8_t> bytes, const ServiceStateLimits& limits) {
  DecodedServiceState result;
  const auto refuse = [&](uint8_t status) {
    result.status = status;
    // Drops the fields read so far, so a refused result holds no views.
    result.state = {};
    return std::move(result);
  };
  if (bytes.size() > limits.totalBytes) return refuse(2);
  ByteReader reader(bytes);
  const uint16_t version = reader.readU16();
  if (!reader.ok) return refuse(1);
  if (version > kServiceStateVersion) return refuse(0);
  if (version == 0 || bytes.size() < kServiceStateShortest) return refuse(1);
  const uint64_t digestAt = bytes.size() - kServiceStateDigestBytes;
  const XXH128_hash_t digest = XXH3_128bits(bytes.data(), digestAt);
  ByteReader trailer(bytes.subspan(digestAt));
  if (trailer.readU64() != digest.low64 || trailer.readU64() != digest.high64) return refuse(3);
  // Keeps field reads out of the digest.
  reader.size = digestAt;

  SessionServiceState& state = result.state;
  for (std::optional<uint8_t>& level : state.levels) {
    const uint8_t code = readServiceByte(reader, 3);
    // Code 0 means no level and 1..3 mean levels 0..2, so code 3 gives level 2.
    if (code != 0) level = static_cast<uint8_t>(code - 1);
  }
  state.principal = serviceText(reader, limits.textBytes);
  state.refused = reader.readBool();
  if (reader.readBool()) {
    PendingClipboardWriteView pending;
    pending.kind = readServiceByte(reader, 2);
    pending.principal = serviceText(reader, limits.textBytes);
    if (pending.principal.empty()) reader.ok = false;
    pending.stamp = reader.readU32();
    const uint8_t count = reader.readU8();
    if (count == 0 || count > kPendingWriteSelections) reader.ok = false;
    for (uint8_t i = 0; i < count && reader.ok; ++i) pending.selections.push_back(readServiceByte(reader, kLastSelection));
    // With the default limits this is 1048576, the smaller of the two.
    pending.data = reader.readBytes64(std::min(limits.dataBytes, kPendingWriteDataLimit));
    state.pending = std::move(pending);
  }
  const uint8_t effects = reader.readU8();
  if (!reader.ok) return refuse(1);
  // Tested after reader.ok, so a truncated blob is reported as malformed.
  if (effects > kServiceStateEffects) return refuse(2);
  for (uint8_t i = 0; i < effects && reader.ok; ++i) {
    ServiceEffectView effect;
    effect.kind = readServiceByte(reader, 1);
    if (reader.readBool()) {
      effect.target = reader.readU128();
      // Absence is told by the flag alone, so a zero target is refused.
      if (effect.target->isZero()) reader.ok = false;
    }
    effect.stamp = reader.readU32();
    if (effect.kind == 0) {
      effect.selection = readServiceByte(reader, kLastSelection);
      effect.items = reader.readBytes64(limits.dataBytes);
      // Only the verdict is kept; effect.items stays the encoded view.
      if (reader.ok && !decodeClipboardItems(effect.items, kPendingWriteDataLimit).ok) reader.ok = false;
    } else {
      effect.title = serviceText(reader, limits.notificationBytes);
      effect.body = serviceText(reader, limits.notificationBytes);
      effect.tag = serviceText(reader, limits.notificationBytes);
      effect.occasion = readServiceByte(reader, kNotificationOccasions);
    }
    state.effects.push_back(effect);
  }
  if (!reader.ok || reader.pos != digestAt) return refuse(1);
  result.ok = true;
  return result;
}

}  // namespace talvenrik
