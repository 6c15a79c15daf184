/*
 * Converts lists of typed clipboard items and clipboard requests to and from bytes. Encoding makes
 * the same writes twice: first into a BoundedWriter without a buffer, which measures and applies
 * the limits, then into an allocation of the measured size. Decoding applies the same rules for
 * types and data totals and hands back views, so the input bytes must outlive the result.
 * ClipboardPayload::check runs that decoder over inline contents.
 */
#include "protocol/clipboard/clipboard_items.h"

#include <cstring>
#include <memory>
#include <new>

#include "core/byte_codec.h"
#include "protocol/frames/frame.h"

namespace talvenrik {

namespace {

bool isCleanType(std::string_view type) { return !type.empty() && type.find('\0') == std::string_view::npos; }

// Types are compared byte for byte, so "text/plain" and "TEXT/plain" count as two types. The item
// at `index` must already have its type set.
bool repeatsEarlierType(const ClipboardItems& items, uint8_t index) {
  for (uint8_t j = 0; j < index; ++j) {
    if (items.items[j].type == items.items[index].type) return true;
  }
  return false;
}

}  // namespace

void encodeClipboardItems(BoundedWriter& writer, const ClipboardItems& items, uint64_t dataBound) {
  uint64_t dataTotal = 0;
  for (uint8_t i = 0; i < items.count && !writer.failed(); ++i) {
    const ClipboardItem& item = items.items[i];
    if (!isCleanType(item.type) || repeatsEarlierType(items, i)) {
      writer.fail(BoundedWriter::kInvalid);
      return;
    }
    // Written as a subtraction so that the sum cannot overflow. dataTotal never passes dataBound:
    // with a bound of 10 and 7 used, 3 more bytes fit and 4 are refused.
    if (item.data.size() > dataBound - dataTotal) {
      writer.fail(BoundedWriter::kNoRoom);
      return;
    }
    dataTotal += item.data.size();
    writer.putText(item.type, kMaxClipboardType);
    writer.putVarint(item.data.size());
    writer.putRaw(item.data);
  }
}

std::optional<std::vector<uint8_t>> encodeClipboardList(const ClipboardItems& items, uint64_t dataBound) {
  // A higher count would make the item loop read past the 32-element array.
  if (items.count > kMaxClipboardItems) return std::nullopt;
  BoundedWriter sizing{clipboardListLimit(dataBound)};
  sizing.putByte(items.count);
  encodeClipboardItems(sizing, items, dataBound);
  if (sizing.failed()) return std::nullopt;
  std::vector<uint8_t> out(sizing.length);
  BoundedWriter writer{sizing.length, out.data()};
  writer.putByte(items.count);
  encodeClipboardItems(writer, items, dataBound);
  // Both passes must agree to the byte; a difference would leave unwritten zeros at the end of the
  // result.
  if (writer.failed() || writer.length != sizing.length) return std::nullopt;
  return out;
}

ClipboardSize clipboardItemsSize(const ClipboardItems& items) {
  ClipboardSize result;
  if (items.count > kMaxClipboardItems) {
    result.error = 1;
    return result;
  }
  BoundedWriter sizing{clipboardListLimit(kClipboardDataBoundLarge)};
  sizing.putByte(items.count);
  encodeClipboardItems(sizing, items, kClipboardDataBoundLarge);
  if (sizing.failed()) {
    // Only a lack of room is reported as 1; an empty, NUL-holding or repeated type gives 0.
    result.error = sizing.status == BoundedWriter::kNoRoom ? 1 : 0;
    return result;
  }
  result.size = sizing.length;
  result.ok = true;
  return result;
}

DecodedClipboardItems decodeClipboardItems(std::span<const uint8_t> bytes, uint64_t dataBound) {
  DecodedClipboardItems decoded;
  if (bytes.size() > clipboardListLimit(dataBound)) {
    decoded.error = 1;
    return decoded;
  }
  ByteReader reader(bytes);
  const uint64_t count = reader.readVarint();
  // Each item takes at least two bytes, so a count of 5 with 9 bytes left is refused before the
  // loop starts.
  if (!reader.ok || count > kMaxClipboardItems || count > reader.remaining() / 2) return {};
  ClipboardItems& items = decoded.items;
  items.count = static_cast<uint8_t>(count);
  uint64_t dataTotal = 0;
  for (uint8_t i = 0; i < items.count; ++i) {
    ClipboardItem& item = items.items[i];
    item.type = reader.readText(kMaxClipboardType);
    // Every failure from here on returns a fresh value, so a caller never sees a partly filled
    // list.
    if (!reader.ok || !isCleanType(item.type) || repeatsEarlierType(items, i)) return {};
    const uint64_t length = reader.readVarint();
    if (!reader.ok || length > dataBound - dataTotal) return {};
    dataTotal += length;
    item.data = reader.readSpan(length);
  }
  if (!reader.ok || reader.remaining() != 0) return {};
  decoded.ok = true;
  return decoded;
}

uint16_t ClipboardPayload::checkItems(uint64_t dataBound) const {
  const DecodedClipboardItems decoded = decodeClipboardItems(inlineBytes, dataBound);
  // Gives 256 for malformed bytes and 257 for bytes longer than the bound allows.
  return decoded.ok ? 0 : static_cast<uint16_t>(256 + decoded.error);
}

uint16_t ClipboardPayload::check(uint64_t dataBound) const {
  if (size == 0) return 256;
  if (size > clipboardListLimit(dataBound)) return 257;
  // Contents sent by transfer are not here to be examined; only the size and the absence of inline
  // bytes are checked.
  if (transferId != 0) return inlineBytes.empty() ? 0 : 256;
  return inlineBytes.size() == size ? checkItems(dataBound) : 256;
}

ClipboardRequest decodeClipboardRequest(std::span<const uint8_t> payload) {
  ClipboardRequest request;
  if (payload.size() > kMaxFramePayload) {
    request.error = 1;
    return request;
  }
  ByteReader reader(payload);
  request.requestId = reader.readU32();
  request.operation = reader.readU8();
  request.hasType = reader.readBool();
  request.type = reader.readText(kMaxClipboardType);
  // The last comparison refuses both mismatches: the flag set with an empty type, and the flag
  // clear with a type present.
  if (!reader.ok || reader.remaining() != 0 || request.requestId == 0 || request.operation >= 12 ||
      request.type.find('\0') != std::string_view::npos || request.hasType == request.type.empty()) {
    return {};
  }
  request.ok = true;
  return request;
}

std::optional<std::vector<uint8_t>> encodeClipboardRequest(const ClipboardRequest& request) {
  if (request.requestId == 0 || request.operation >= 12 || request.hasType == request.type.empty() ||
      request.type.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::vector<uint8_t> out;
  BoundedWriter sizing{kMaxFramePayload};
  sizing.putU32(request.requestId);
  sizing.putByte(request.operation);
  sizing.putByte(request.hasType ? 1 : 0);
  sizing.putText(request.type, kMaxClipboardType);
  if (sizing.failed()) return std::nullopt;
  out.resize(sizing.length);
  BoundedWriter writer{sizing.length, out.data()};
  // These writes must repeat the sizing pass above field for field, in the order
  // decodeClipboardRequest reads them.
  writer.putU32(request.requestId);
  writer.putByte(request.operation);
  writer.putByte(request.hasType ? 1 : 0);
  writer.putText(request.type, kMaxClipboardType);
  return out;
}

}  // namespace talvenrik
