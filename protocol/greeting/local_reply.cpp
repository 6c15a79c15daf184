/*
 * Checks a reply's fields against one another, then writes them in a fixed little-endian order
 * into a 59-byte array; a reply that fails a check yields a refusal and no bytes. Identity is
 * checked before consistency, so a reply that breaks both rules reports MissingIdentity. A
 * separate check ties an optional text's tag to its content.
 */
#include "protocol/greeting/local_reply.h"

#include "config/config_text.h"
#include "core/byte_codec.h"

namespace talvenrik {

namespace {

// Which kinds take a target: 0 never, 1 and 2 always, 3 and 4 either way,
// 5 only with a variant (and without regard to the target).
bool kindFits(const LocalAttachReply& reply, bool hasTarget) {
  if (reply.variant && reply.kind != 5) return false;
  switch (reply.kind) {
    case 0: return !hasTarget;
    case 1:
    case 2: return hasTarget;
    case 3:
    case 4: return true;
    case 5: return reply.variant && *reply.variant >= 1 && *reply.variant <= 5;
    default: return false;
  }
}

}  // namespace

std::variant<std::array<uint8_t, kLocalAttachReplySize>, LocalReplyRefusal> encodeLocalAttachReply(
    const LocalAttachReply& reply) {
  if (reply.origin == 0 || reply.serial == 0 || (reply.identity[0] | reply.identity[1]) == 0) {
    return LocalReplyRefusal::MissingIdentity;
  }
  bool targetsAgree = false;
  // A non-zero number needs a non-zero first or second, and a zero number needs both zero: number
  // 5 with first 9 or second 6 agrees, first 9 without a number does not.
  if (reply.targetFirst != 0) {
    targetsAgree = reply.targetNumber != 0;
  } else if (reply.targetNumber != 0) {
    targetsAgree = reply.targetSecond != 0;
  } else {
    targetsAgree = reply.targetSecond == 0;
  }
  const bool hasTarget = reply.targetNumber != 0;
  if (!targetsAgree || !kindFits(reply, hasTarget)) return LocalReplyRefusal::Inconsistent;
  std::vector<uint8_t> bytes;
  ByteWriter writer{bytes};
  writer.putU8(kLocalAttachReplyType);
  // The length counts what follows the type byte and itself: 59 - 1 - 4 = 54.
  writer.putU32(kLocalAttachReplySize - 5);
  writer.putU64(reply.origin);
  writer.putU64(reply.identity[0]);
  writer.putU64(reply.identity[1]);
  writer.putU64(reply.serial);
  writer.putU8(reply.kind);
  writer.putU32(reply.targetNumber);
  writer.putU64(reply.targetFirst);
  writer.putU64(reply.targetSecond);
  writer.putU8(reply.variant.value_or(0));
  std::array<uint8_t, kLocalAttachReplySize> out{};
  // The puts above must not total more than 59 bytes, because the copy does not check the array's
  // end.
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

bool OptionalText::isValid() const {
  return tag <= 2 && (tag == 1) == !text.empty() && isNulFreeUtf8(65535, text);
}

}  // namespace talvenrik
