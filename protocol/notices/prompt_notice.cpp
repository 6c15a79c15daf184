/*
 * Turns a prompt question into payload bytes and back. Both directions share one set of field
 * rules: the encoder applies them before it writes, the decoder after it has read. The two must
 * take the fields in the same order, with the path present only beside a nonzero process id and
 * the last three fields only on capability questions.
 */
#include "protocol/notices/prompt_notice.h"

#include "core/byte_codec.h"
#include "core/utf8.h"
#include "protocol/frames/frame.h"

namespace talvenrik {

namespace {

bool fitText(const std::string& text, std::size_t limit) {
  return text.size() <= limit && isValidUtf8(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

bool acceptable(const PromptNotice& n) {
  if (n.number == 0 || n.session == 0 || n.kind > PromptKind::Capability) return false;
  // The path is written only beside a process id, so without one it would be lost unnoticed.
  if (n.requesterPid == 0 && !n.requesterPath.empty()) return false;
  if (!fitText(n.requesterPath, kPromptPathLimit) || !fitText(n.label, kPromptLabelLimit)) return false;
  if (n.kind == PromptKind::Capability) return n.capability <= kPromptHighestCapability && n.level < 3 && n.toRequester <= 1;
  // The other kinds do not carry these fields, so a nonzero value would vanish on the way.
  return n.capability == 0 && n.level == 0 && n.toRequester == 0;
}

}  // namespace

std::optional<std::vector<uint8_t>> encodePromptNotice(const PromptNotice& notice) {
  if (!acceptable(notice)) return std::nullopt;
  std::vector<uint8_t> out;
  ByteWriter writer{out};
  writer.putVarint(kPromptNoticeType);
  writer.putU8(static_cast<uint8_t>(notice.kind));
  writer.putU32(notice.number);
  writer.putU32(notice.session);
  writer.putU32(notice.requesterPid);
  if (notice.requesterPid != 0) writer.putString(notice.requesterPath);
  writer.putString(notice.label);
  if (notice.kind == PromptKind::Capability) {
    writer.putU16(notice.capability);
    writer.putU8(notice.level);
    writer.putU8(notice.toRequester);
  }
  // A path of 65535 bytes passes its own limit, yet the other fields can still push the whole
  // payload over the frame's.
  if (out.size() > kMaxFramePayload) return std::nullopt;
  return out;
}

std::optional<PromptNotice> decodePromptNotice(std::span<const uint8_t> payload) {
  ByteReader reader(payload);
  if (reader.readVarint() != kPromptNoticeType || !reader.ok) return std::nullopt;
  PromptNotice notice;
  const uint8_t kind = reader.readU8();
  notice.kind = static_cast<PromptKind>(kind);
  notice.number = reader.readU32();
  notice.session = reader.readU32();
  notice.requesterPid = reader.readU32();
  if (notice.requesterPid != 0) notice.requesterPath = std::string(reader.readText(kPromptPathLimit));
  notice.label = std::string(reader.readText(kPromptLabelLimit));
  if (kind == static_cast<uint8_t>(PromptKind::Capability)) {
    notice.capability = reader.readU16();
    notice.level = reader.readU8();
    notice.toRequester = reader.readU8();
  }
  // The reads above are checked together here; leftover bytes refuse the payload just as missing
  // ones do.
  if (!reader.ok || reader.remaining() != 0 || kind > 2 || !acceptable(notice)) return std::nullopt;
  return notice;
}

}  // namespace talvenrik
