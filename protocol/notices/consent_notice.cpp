/*
 * Checks a consent notice and lays out its payload in a fixed order, returning none before
 * anything is written when a value is out of range.
 */
#include "protocol/notices/consent_notice.h"

#include "core/byte_codec.h"

namespace talvenrik {

std::optional<std::vector<uint8_t>> encodeConsentNotice(const ConsentNotice& notice) {
  if (notice.request == 0 || notice.secondRequest == 0 || notice.state > 3) return std::nullopt;
  std::vector<uint8_t> payload;
  // One byte for type 3, four for each request number and one for the state.
  payload.reserve(10);
  ByteWriter writer{payload};
  writer.putVarint(kConsentNoticeType);
  writer.putU32(notice.request);
  writer.putU32(notice.secondRequest);
  writer.putU8(notice.state);
  return payload;
}

}  // namespace talvenrik
