/*
 * Converts terminal effects to and from their wire bytes and decides which attachment may receive
 * one. Encoding and decoding mirror each other field by field, so a change to the order or width
 * on one side needs the same change on the other. A body carries no type of its own: the packet
 * head holds it, and decoding picks the body layout from it. Both directions apply range checks,
 * and callers learn the outcome from the writer's status or the result's ok flag.
 */
#include "protocol/effects/effect.h"

#include <algorithm>
#include <new>

namespace talvenrik {

namespace {

constexpr uint64_t kMaxTitle = 255;
constexpr uint64_t kMaxIdentifier = 32;
constexpr uint64_t kMaxCommandText = 4096;
constexpr uint64_t kMaxCommandDetail = 8192;
// One step takes 4 + 1 + 1 + 1 bytes: a U32 value and three single bytes. It must change along
// with the step loops below.
constexpr uint64_t kStepWireBytes = 7;

bool zeroDigest(const std::array<uint8_t, 32>& digest) {
  return std::all_of(digest.begin(), digest.end(), [](uint8_t b) { return b == 0; });
}

// 65535 passes whatever the maximum is: with max 5000, 5000 and 65535 are accepted but 5001 is
// not.
bool setting(uint16_t value, uint16_t max) { return value <= max || value == 65535; }

void putSound(BoundedWriter& w, const SoundEffect& s) {
  const SampleHead& head = s.sampleHead;
  const bool sampled = s.kind == SoundEffect::kSampled;
  // The sample head is written only for kSampled, so a tag or sample count on another kind is
  // refused instead of being silently dropped. A zero count also demands an all-zero digest, and a
  // non-zero count demands a non-zero parameterH. All checks run before the first byte is written.
  if (head.sampleCount > kMaxSoundSamples || (head.sampleCount == 0 && !zeroDigest(head.digest)) ||
      (head.sampleCount == 0 && !sampled && head.tag != 0) ||
      (head.sampleCount > 0 && (!sampled || s.parameterH == 0)) || !s.isValid()) {
    w.fail(BoundedWriter::kInvalid);
    return;
  }
  w.putByte(s.parameterA);
  w.putByte(s.kind);
  w.putByte(s.parameterB);
  w.putU16(s.parameterC);
  w.putU16(s.parameterD);
  w.putByte(s.parameterE);
  w.putU32(s.parameterF);
  w.putU32(s.parameterG);
  w.putByte(s.parameterH);
  w.putU16(s.parameterI);
  w.putByte(s.parameterJ);
  w.putByte(s.parameterK);
  w.putByte(s.parameterL);
  w.putU16(s.parameterM);
  w.putU16(s.parameterN);
  w.putByte(s.parameterO);
  w.putByte(s.parameterP);
  // The narrowing is lossless because isValid() has already limited stepCount to 16.
  w.putByte(static_cast<uint8_t>(s.stepCount));
  for (uint32_t i = 0; i < s.stepCount; ++i) {
    w.putU32(s.stepValues[i]);
    w.putByte(s.stepA[i]);
    w.putByte(s.stepB[i]);
    w.putByte(s.stepC[i]);
  }
  if (sampled) {
    w.putU32(head.tag);
    w.putU32(head.sampleCount);
    w.putRaw(head.digest);
  }
}

bool readSound(ByteReader& r, SoundEffect& s) {
  s.parameterA = r.readU8();
  s.kind = r.readU8();
  s.parameterB = r.readU8();
  s.parameterC = r.readU16();
  s.parameterD = r.readU16();
  s.parameterE = r.readU8();
  s.parameterF = r.readU32();
  s.parameterG = r.readU32();
  s.parameterH = r.readU8();
  s.parameterI = r.readU16();
  s.parameterJ = r.readU8();
  s.parameterK = r.readU8();
  s.parameterL = r.readU8();
  s.parameterM = r.readU16();
  s.parameterN = r.readU16();
  s.parameterO = r.readU8();
  s.parameterP = r.readU8();
  s.stepCount = r.readU8();
  // Checked before the loop, because stepCount comes from the input and indexes the step arrays.
  // Dividing avoids starting on a truncated list: 3 steps need 21 bytes, so with 20 left, 20 / 7 =
  // 2 and the sound is rejected.
  if (!r.ok || s.stepCount > 16 || s.stepCount > r.remaining() / kStepWireBytes) return false;
  for (uint32_t i = 0; i < s.stepCount; ++i) {
    s.stepValues[i] = r.readU32();
    s.stepA[i] = r.readU8();
    s.stepB[i] = r.readU8();
    s.stepC[i] = r.readU8();
  }
  if (s.kind == SoundEffect::kSampled) {
    SampleHead& head = s.sampleHead;
    head.tag = r.readU32();
    head.sampleCount = r.readU32();
    const std::span<const uint8_t> digest = r.readSpan(32);
    // A failed read must stop here, before the digest span is copied.
    if (!r.ok) return false;
    std::copy(digest.begin(), digest.end(), head.digest.begin());
    if (head.sampleCount > kMaxSoundSamples || (head.sampleCount == 0 && !zeroDigest(head.digest)) ||
        (head.sampleCount > 0 && s.parameterH == 0)) {
      return false;
    }
  }
  return r.ok && s.isValid();
}

// Visitor with one overload per effect alternative. Bell and Empty write nothing, so their bodies
// are zero bytes long.
struct BodyWriter {
  BoundedWriter& w;

  void operator()(const BellEffect&) {}
  void operator()(const EmptyEffect&) {}
  void operator()(const NotificationEffect& n) {
    if (n.condition > 2) {
      w.fail(BoundedWriter::kInvalid);
      return;
    }
    w.putText(n.title, kMaxTitle);
    w.putText(n.body, kMaxTitle);
    w.putText(n.identifier, kMaxIdentifier);
    w.putByte(n.condition);
  }
  void operator()(const CommandEffect& c) {
    const auto value = static_cast<uint32_t>(c.status);
    // Zigzag mapping keeps small negative statuses short as varints: 0 gives 0, -1 gives 1, 1
    // gives 2, -2 gives 3. The left shift is done on the unsigned copy so that large values cannot
    // overflow a signed type.
    w.putVarint((value << 1) ^ static_cast<uint32_t>(c.status >> 31));
    w.putU64(c.time);
    w.putText(c.text, kMaxCommandText);
    w.putText(c.detail, kMaxCommandDetail);
  }
  void operator()(const SoundEffect& s) { putSound(w, s); }
  void operator()(const ClipboardEffect& c) {
    if (c.operation > kMaxClipboardOperation) {
      w.fail(BoundedWriter::kInvalid);
      return;
    }
    if (const uint16_t verdict = c.payload.check(kClipboardDataBoundSmall); verdict != 0) {
      w.fail(verdict);
      return;
    }
    w.putByte(c.operation);
    w.putU32(c.payload.transferId);
    w.putU32(c.payload.size);
    // The inline bytes follow without a length prefix of their own; the decoder relies on the size
    // field just written.
    w.putRaw(c.payload.inlineBytes);
  }
};

}  // namespace

bool SoundEffect::isValid() const {
  // parameterG may not exceed parameterF, and pcm must be empty, so a sound still holding pcm data
  // cannot be encoded.
  if (parameterA > 7 || kind > 6 || parameterB > 8 || !setting(parameterC, 5000) || !setting(parameterD, 5000) ||
      parameterE > 48 || parameterF > 7968 || parameterG > parameterF || stepCount > 16 || parameterI > 5000 ||
      parameterJ > 7 || parameterK > 7 || parameterM > 20000 || parameterN > 20000 || parameterH > 25 ||
      parameterO > 64 || !pcm.empty() || sampleHead.sampleCount > kMaxSoundSamples) {
    return false;
  }
  for (uint32_t i = 0; i < stepCount; ++i) {
    if (stepA[i] > 7 || stepB[i] > 15) return false;
  }
  return true;
}

void encodeEffect(BoundedWriter& writer, const Effect& effect) { std::visit(BodyWriter{writer}, effect); }

// Encodes twice: the first pass has no buffer and only measures, the second fills an allocation of
// exactly that length. Callers should test ok, since error can be 0 on a failed result.
EffectBytes encodeEffectBytes(const Effect& effect) {
  EffectBytes result;
  BoundedWriter sizing{kMaxEffectBody};
  encodeEffect(sizing, effect);
  if (sizing.failed()) {
    // Writer statuses are offset by 256 from the one-byte error code, so 257 becomes 1.
    result.error = static_cast<uint8_t>(sizing.status - 256);
    return result;
  }
  // At least one byte is allocated, so bytes is non-null on success even for an empty body, whose
  // length stays 0.
  result.bytes.reset(new (std::nothrow) uint8_t[std::max<uint64_t>(sizing.length, 1)]);
  if (!result.bytes) {
    result.error = 2;
    return result;
  }
  BoundedWriter writer{sizing.length, result.bytes.get()};
  encodeEffect(writer, effect);
  if (writer.failed() || writer.length != sizing.length) {
    result.bytes.reset();
    result.error = writer.failed() ? static_cast<uint8_t>(writer.status - 256) : 0;
    return result;
  }
  result.length = sizing.length;
  result.ok = true;
  return result;
}

DecodedEffect decodeEffect(uint8_t type, std::span<const uint8_t> body) {
  DecodedEffect decoded;
  if (body.size() > kMaxEffectBody) {
    decoded.error = 1;
    return decoded;
  }
  ByteReader r(body);
  switch (static_cast<EffectType>(type)) {
    case EffectType::Bell: decoded.effect = BellEffect{}; break;
    case EffectType::Empty: decoded.effect = EmptyEffect{}; break;
    case EffectType::Notification: {
      NotificationEffect n;
      n.title = r.readText(kMaxTitle);
      n.body = r.readText(kMaxTitle);
      n.identifier = r.readText(kMaxIdentifier);
      n.condition = r.readU8();
      if (n.condition > 2) return {};
      decoded.effect = n;
      break;
    }
    case EffectType::Command: {
      CommandEffect c;
      c.status = r.readZigzag32();
      c.time = r.readU64();
      c.text = r.readText(kMaxCommandText);
      c.detail = r.readText(kMaxCommandDetail);
      decoded.effect = c;
      break;
    }
    case EffectType::Sound: {
      SoundEffect s;
      if (!readSound(r, s)) return {};
      decoded.effect = s;
      break;
    }
    case EffectType::Clipboard: {
      ClipboardEffect c;
      c.operation = r.readU8();
      c.payload.transferId = r.readU32();
      c.payload.size = r.readU32();
      // The size field is used as a read length only once the header is known to be complete.
      if (!r.ok || c.operation > kMaxClipboardOperation) return {};
      // Inline data is present only when transferId is 0. With any other id, bytes after the size
      // field are left unread and fail the final remaining() test.
      if (c.payload.transferId == 0) c.payload.inlineBytes = r.readSpan(c.payload.size);
      if (!r.ok || c.payload.check(kClipboardDataBoundSmall) != 0) return {};
      decoded.effect = c;
      break;
    }
    default: return {};
  }
  // Catches short reads not tested in the cases above, and trailing bytes too: a Bell with a
  // one-byte body is rejected.
  if (!r.ok || r.remaining() != 0) return {};
  decoded.ok = true;
  return decoded;
}

// paneIdentity and operation are not sent; the decoder takes the first from its caller and the
// second from a clipboard body.
void encodeEffectPacket(BoundedWriter& writer, const EffectEntry& entry) {
  writer.putU64(entry.epoch);
  writer.putU64(entry.sequence);
  writer.putU64(entry.target.low);
  writer.putU64(entry.target.high);
  writer.putByte(entry.type);
  writer.putU32(entry.count);
  writer.putRaw(entry.body);
}

DecodedEffectPacket decodeEffectPacket(U128 paneIdentity, std::span<const uint8_t> packet) {
  DecodedEffectPacket decoded;
  if (packet.size() > 65535) {
    decoded.error = 1;
    return decoded;
  }
  // Must precede the subspan call below, whose offset may not exceed the packet size.
  if (packet.size() < kEffectPacketHead || paneIdentity.isZero()) return decoded;
  ByteReader r(packet);
  EffectEntry& entry = decoded.entry;
  entry.paneIdentity = paneIdentity;
  entry.epoch = r.readU64();
  entry.sequence = r.readU64();
  entry.target = r.readU128();
  entry.type = r.readU8();
  entry.count = r.readU32();
  entry.body = packet.subspan(kEffectPacketHead);
  if (entry.sequence == 0 || entry.count == 0) return {};
  const DecodedEffect body = decodeEffect(entry.type, entry.body);
  if (!body.ok) {
    decoded.error = body.error;
    return decoded;
  }
  if (const auto* clipboard = std::get_if<ClipboardEffect>(&body.effect)) entry.operation = clipboard->operation;
  decoded.ok = true;
  return decoded;
}

// Order matters: principalKind 1 or role 3 is refused whatever the target. Delivery then needs
// principalKind 0, role 0 or 1, and a non-zero target equal to the attachment. Otherwise a
// clipboard effect is refused outright, while other types yield NotForIt.
EffectVerdict effectAudience(const EffectEntry& entry, U128 attachmentIdentity, uint8_t principalKind,
                                    uint8_t role) {
  if (principalKind == 1 || role == 3) return EffectVerdict::Refuse;
  if (principalKind != 0 || role > 1 || entry.target.isZero() || entry.target != attachmentIdentity) {
    return entry.type == static_cast<uint8_t>(EffectType::Clipboard) ? EffectVerdict::Refuse
                                                                      : EffectVerdict::NotForIt;
  }
  return EffectVerdict::Deliver;
}

}  // namespace talvenrik
