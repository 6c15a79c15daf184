/*
 * Turns a pane request into notice bytes and back. Both directions share the rules in isValid: the
 * encoder applies them before writing, the decoder after reading everything. What follows the kind
 * byte depends on the kind, so the two switches must handle the same fields in the same order.
 * Fields the kind does not carry are neither checked nor sent, and the decoder leaves them at
 * their defaults.
 */
#include "protocol/notices/pane_request_notice.h"

#include <bit>
#include <cmath>

#include "core/byte_codec.h"
#include "core/utf8.h"

namespace talvenrik {

namespace {

bool nameFits(const std::string& name) {
  return name.size() <= kPaneRequestNameLimit &&
         isValidUtf8(reinterpret_cast<const uint8_t*>(name.data()), name.size());
}

bool isValid(const PaneRequest& r) {
  switch (r.kind) {
    case PaneRequestKind::Attention: return r.mode <= 2;
    case PaneRequestKind::Focus:
    case PaneRequestKind::FontSizeReset: return true;
    case PaneRequestKind::ColourPreset: return nameFits(r.name);
    case PaneRequestKind::BackgroundFit:
      // A scale of 0 passes as not given, and the aspect numbers may take any 16-bit value. The
      // colour must fit in 24 bits, so 0x1000000 is refused.
      return r.fit <= 3 && r.scale <= 64 && r.fillPassThrough <= 1 && r.fillColour <= 0xFFFFFF;
    case PaneRequestKind::Font:
      // NaN and infinity are refused for both numbers. Only the change may be negative, which asks
      // for a smaller font.
      return nameFits(r.name) && std::isfinite(r.size) && r.size >= 0 && std::isfinite(r.sizeChange);
  }
  return false;
}

}  // namespace

std::optional<std::vector<uint8_t>> encodePaneRequestNotice(uint32_t pane, const PaneRequest& request) {
  if (pane == 0 || !isValid(request)) return std::nullopt;
  std::vector<uint8_t> payload;
  ByteWriter writer{payload};
  writer.putVarint(kPaneRequestNoticeType);
  writer.putU32(pane);
  writer.putU8(static_cast<uint8_t>(request.kind));
  switch (request.kind) {
    case PaneRequestKind::Attention: writer.putU8(request.mode); break;
    case PaneRequestKind::ColourPreset: writer.putString(request.name); break;
    case PaneRequestKind::BackgroundFit:
      writer.putU8(request.fit);
      writer.putU16(request.aspectWidth);
      writer.putU16(request.aspectHeight);
      writer.putU8(request.scale);
      writer.putU8(request.fillPassThrough);
      writer.putU32(request.fillColour);
      break;
    case PaneRequestKind::Font:
      writer.putString(request.name);
      writer.putU64(std::bit_cast<uint64_t>(request.size));
      writer.putU64(std::bit_cast<uint64_t>(request.sizeChange));
      break;
    case PaneRequestKind::Focus:
    case PaneRequestKind::FontSizeReset: break;
  }
  return payload;
}

std::optional<PaneRequestNotice> decodePaneRequestNotice(std::span<const uint8_t> payload) {
  ByteReader reader(payload);
  if (reader.readVarint() != kPaneRequestNoticeType || !reader.ok) return std::nullopt;
  PaneRequestNotice notice;
  notice.pane = reader.readU32();
  const uint8_t kind = reader.readU8();
  // Checked before the cast so that the switch below always meets a named kind; a seventh kind
  // needs this bound raised.
  if (!reader.ok || kind < 1 || kind > 6) return std::nullopt;
  PaneRequest& r = notice.request;
  r.kind = static_cast<PaneRequestKind>(kind);
  switch (r.kind) {
    case PaneRequestKind::Attention: r.mode = reader.readU8(); break;
    case PaneRequestKind::ColourPreset: r.name = std::string(reader.readText(kPaneRequestNameLimit)); break;
    case PaneRequestKind::BackgroundFit:
      r.fit = reader.readU8();
      r.aspectWidth = reader.readU16();
      r.aspectHeight = reader.readU16();
      r.scale = reader.readU8();
      r.fillPassThrough = reader.readU8();
      r.fillColour = reader.readU32();
      break;
    case PaneRequestKind::Font:
      r.name = std::string(reader.readText(kPaneRequestNameLimit));
      // Any eight bytes make some double, NaN included, so the value counts only once isValid has
      // passed it below.
      r.size = std::bit_cast<double>(reader.readU64());
      r.sizeChange = std::bit_cast<double>(reader.readU64());
      break;
    case PaneRequestKind::Focus:
    case PaneRequestKind::FontSizeReset: break;
  }
  if (!reader.ok || reader.remaining() != 0 || notice.pane == 0 || !isValid(r)) return std::nullopt;
  return notice;
}

}  // namespace talvenrik
