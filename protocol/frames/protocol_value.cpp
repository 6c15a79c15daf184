/*
 * Moves tagged values between owners, encodes session notices and checks viewer records, three
 * jobs that share no state. The encoder and the check test their whole input first and report a
 * bad one through their result, without changing it.
 */
#include "protocol/frames/protocol_value.h"

#include <string_view>

#include "config/config_text.h"
#include "protocol/frames/frame.h"

namespace talvenrik {

namespace {

constexpr uint64_t kMaxNoticeText = 65535;
constexpr uint64_t kMaxNoticeName = 256;
constexpr uint16_t kMaxNoticeCode = 40;


}  // namespace

// The source keeps its tag, and a paste piece its offset and final mark; only strings and vectors
// are emptied. The source must be another object, or the content just moved would be cleared.
void ProtocolValue::assign(ProtocolValue&& source) {
  value = std::move(source.value);
  // A moved-from owned alternative is left empty, not merely unspecified.
  std::visit(
      [](auto& held) {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<KeyRecord>> ||
                      std::is_same_v<T, std::vector<MouseRecord>>) {
          held.clear();
        } else if constexpr (std::is_same_v<T, PastePieceValue>) {
          held.bytes.clear();
        }
      },
      source.value);
}

std::optional<std::vector<uint8_t>> encodeSessionNotice(const SessionNotice& n) {
  if (n.kind > 2 || n.firstId == 0 || n.secondId == 0 || (!n.text.empty() && n.clientNumber == 0) ||
      !isNulFreeUtf8(kMaxNoticeText, n.text) || !isNulFreeUtf8(kMaxNoticeName, n.name)) {
    return std::nullopt;
  }
  // The last three fields are written for kind 2 only, so a value in them under another kind is
  // refused instead of being lost silently.
  if (n.kind == 2 ? (n.code > kMaxNoticeCode || n.level >= 3) : (n.code != 0 || n.level != 0 || n.flag != 0)) {
    return std::nullopt;
  }
  // Mirrors the writes below: 12 is three 32-bit ids, and 4 is the code, level and flag. The
  // limits above bound each string alone, so the sum needs its own check.
  const uint64_t size = varintSize(kSessionNoticeType) + 1 + 12 + varintSize(n.text.size()) + n.text.size() +
                        varintSize(n.name.size()) + n.name.size() + (n.kind == 2 ? 4 : 0);
  if (size > kMaxFramePayload) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(size);
  ByteWriter writer{out};
  writer.putVarint(kSessionNoticeType);
  writer.putU8(n.kind);
  writer.putU32(n.firstId);
  writer.putU32(n.secondId);
  writer.putU32(n.clientNumber);
  writer.putString(n.text);
  writer.putString(n.name);
  if (n.kind == 2) {
    writer.putU16(n.code);
    writer.putU8(n.level);
    writer.putU8(n.flag);
  }
  return out;
}

bool ViewerRecord::isValid() const {
  // The count is checked first because it bounds the indexing of the fixed array below.
  if (count > kMaxEntries || mode >= 2) return false;
  if ((hasSize && !size.nonzero()) || (hasThirdSize && !thirdSize.nonzero()) ||
      (hasFirstIdentity && firstIdentity.isZero()) ||
      (hasSecond && (secondIdentity.isZero() || !secondSize.nonzero()))) {
    return false;
  }
  // The serial and the deadline must add up without overflow: with a serial of 10, the largest
  // deadline is UINT64_MAX - 10.
  if (hasDeadline && (!hasThirdSize || deadline > UINT64_MAX - serial)) return false;
  for (uint8_t i = 0; i < count; ++i) {
    const ViewerRecordEntry& e = entries[i];
    if (e.identity.isZero() || e.kind > 1) return false;
    const bool afterFirst = !e.hasFirstTime || e.lastUpdate >= e.firstTime;
    // secondTime belongs to the first size and thirdTime to the second; a time whose size is
    // absent must be 0, and none may be later than lastUpdate.
    if (e.hasFirstSize) {
      if (!e.firstSize.nonzero()) return false;
      if (e.hasSecondSize ? !e.secondSize.nonzero() : e.thirdTime != 0) return false;
      if (e.lastUpdate < e.secondTime || !afterFirst) return false;
    } else if (e.hasSecondSize) {
      if (!e.secondSize.nonzero() || e.secondTime != 0 || !afterFirst) return false;
    } else if (e.secondTime != 0 || e.thirdTime != 0 || !afterFirst) {
      return false;
    }
    if (e.lastUpdate < e.thirdTime) return false;
    for (uint8_t j = 0; j < i; ++j) {
      if (entries[j].identity == e.identity) return false;
    }
  }
  return true;
}

}  // namespace talvenrik
