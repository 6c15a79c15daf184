/*
 * Decodes numbered client input into a ProtocolValue. The entry point reads the sequence, hands
 * the same reader to the function for the kind, and accepts the result only if that function
 * succeeded and no byte is left over. Each of those functions fills a local value and moves it
 * into the item after its last check, so a failure leaves the item as it was. The sequence is
 * stored before the rest is checked, so callers must test ok before relying on it.
 */
#include "protocol/frames/input_payloads.h"

#include <string>
#include <utility>
#include <vector>

#include "core/byte_codec.h"
#include "protocol/frames/frame.h"

namespace talvenrik {

namespace {

constexpr uint32_t kMaxKeyCode = 65535;

// A count of records that must each take at least `recordSize` bytes of
// what is left.
uint64_t readEventCount(ByteReader& reader, uint64_t recordSize) {
  const uint64_t count = reader.readVarint();
  // The count must be bounded before the callers size a vector from it. With 40 bytes left and
  // 12-byte pointer records, at most 3 are accepted; zero records are refused as well.
  if (!reader.ok || count < 1 || count > kMaxInputEvents || count > reader.remaining() / recordSize) {
    reader.ok = false;
    return 0;
  }
  return count;
}

bool readKeys(ByteReader& reader, ProtocolValue& item) {
  // The minimum of 21 is 4 + 2 + 1 for code, modifiers and action, 1 for an empty text's length,
  // 12 for three code points and 1 for the flag.
  const uint64_t count = readEventCount(reader, kKeyRecordMinSize);
  if (!reader.ok) return false;
  std::vector<KeyRecord> keys(count);
  for (KeyRecord& key : keys) {
    const uint32_t code = reader.readU32();
    key.keyModifiers = reader.readU16();
    key.action = reader.readU8();
    const std::string_view text = reader.readText(KeyRecord::kMaxText);
    // The code is compared while still 32 bits wide, before it is stored, and the text is copied
    // only once the read is known to be good.
    if (!reader.ok || code > kMaxKeyCode || key.action > KeyRecord::kRelease) return false;
    key.physicalKey = code;
    key.textLength = static_cast<uint8_t>(text.size());
    std::copy(text.begin(), text.end(), key.text.begin());
    key.unshiftedCodePoint = static_cast<int32_t>(reader.readU32());
    key.shiftedCodePoint = static_cast<int32_t>(reader.readU32());
    key.baseLayoutCodePoint = static_cast<int32_t>(reader.readU32());
    key.keypadExempt = reader.readBool() ? 1 : 0;
    if (!reader.ok) return false;
  }
  item.value = std::move(keys);
  return true;
}

bool readPointers(ByteReader& reader, ProtocolValue& item) {
  const uint64_t count = readEventCount(reader, kPointerRecordSize);
  if (!reader.ok) return false;
  std::vector<MouseRecord> pointers(count);
  for (MouseRecord& pointer : pointers) {
    pointer.action = reader.readU8();
    pointer.button = reader.readU8();
    pointer.mouseModifiers = reader.readU16();
    pointer.row = reader.readU16();
    pointer.column = reader.readU16();
    pointer.pixelX = reader.readU16();
    pointer.pixelY = reader.readU16();
    if (!reader.ok || pointer.action > MouseRecord::kMotion) return false;
  }
  item.value = std::move(pointers);
  return true;
}

bool readPastePiece(ByteReader& reader, ProtocolValue& item) {
  PastePieceValue piece;
  piece.offset = reader.readU64();
  piece.final = reader.readBool() ? 1 : 0;
  const uint64_t length = reader.readVarint();
  // Offset and length are each bounded before they are added, so the sum cannot wrap. A piece may
  // end exactly at the limit: offset 0xFFC000 with length 0x4000 passes, one byte more does not.
  // The length must also match all that is left.
  if (!reader.ok || piece.offset > kMaxPasteOffset || length > kMaxPastePiece || length != reader.remaining() ||
      piece.offset + length > kMaxPasteOffset) {
    return false;
  }
  const std::span<const uint8_t> bytes = reader.readSpan(length);
  // A sender must cut pieces between characters: one ending in E2 82, the first two bytes of a
  // three-byte sequence, is refused. An empty piece passes this test.
  if (!reader.ok || !holdsWholeUtf8Sequences(bytes)) return false;
  piece.bytes.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  item.value = std::move(piece);
  return true;
}

bool readText(ByteReader& reader, ProtocolValue& item) {
  const uint64_t length = reader.readVarint();
  // The text is the last field, so its length must equal what is left; an empty text is refused.
  if (!reader.ok || length < 1 || length > kMaxInputText || length != reader.remaining()) return false;
  const std::span<const uint8_t> bytes = reader.readSpan(length);
  if (!reader.ok) return false;
  item.value = std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return true;
}

}  // namespace

bool holdsWholeUtf8Sequences(std::span<const uint8_t> bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const uint8_t lead = bytes[i];
    size_t follow = 0;
    // The high bits of the lead byte give the number of bytes to follow. A stray continuation byte
    // such as 0x82 matches no branch and fails.
    if (lead < 0x80) {
      follow = 0;
    } else if ((lead & 0xE0) == 0xC0) {
      follow = 1;
    } else if ((lead & 0xF0) == 0xE0) {
      follow = 2;
    } else if ((lead & 0xF8) == 0xF0) {
      follow = 3;
    } else {
      return false;
    }
    // i is below the size here, so the subtraction cannot wrap. A lead of E2 as the last byte
    // needs 2 more where 0 are left.
    if (follow > bytes.size() - i - 1) return false;
    for (size_t k = 1; k <= follow; ++k) {
      // Only the 10xxxxxx pattern is tested, so C0 80 passes although strict UTF-8 forbids it.
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
    }
    i += follow + 1;
  }
  return true;
}

DecodedInput decodeInputPayload(uint8_t kind, std::span<const uint8_t> payload) {
  DecodedInput decoded;
  ByteReader reader(payload);
  decoded.sequence = reader.readU64();
  // Zero is no valid sequence, which lets decodePasteAbort use it to mean failure.
  if (!reader.ok || decoded.sequence == 0) return decoded;
  bool read = false;
  switch (static_cast<FrameKind>(kind)) {
    case FrameKind::KeyInput:
      read = readKeys(reader, decoded.item);
      break;
    case FrameKind::PointerInput:
      read = readPointers(reader, decoded.item);
      break;
    case FrameKind::PastePiece:
      read = readPastePiece(reader, decoded.item);
      break;
    case FrameKind::TextInput:
      read = readText(reader, decoded.item);
      break;
    // Other kinds leave read false and so end up refused.
    default:
      break;
  }
  decoded.ok = read && reader.ok && reader.remaining() == 0;
  return decoded;
}

uint64_t decodePasteAbort(std::span<const uint8_t> payload) {
  if (payload.size() != 8) return 0;
  ByteReader reader(payload);
  return reader.readU64();
}

}  // namespace talvenrik
