#pragma once

// Clipboard contents as a list of typed items, the payload descriptor that
// carries a list inline or by bulk transfer, and the ClipboardRequest (kind
// 51) the host sends a client. Decoded texts and data are views into the
// encoded bytes.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "protocol/frames/bounded_writer.h"

namespace talvenrik {

inline constexpr uint64_t kMaxClipboardItems = 32;
inline constexpr uint64_t kMaxClipboardType = 65535;
inline constexpr uint64_t kClipboardDataBoundSmall = 1048576;
inline constexpr uint64_t kClipboardDataBoundLarge = 4194304;
inline constexpr uint8_t kMaxClipboardOperation = 11;

// The longest encoded list under a data bound.
[[nodiscard]] constexpr uint64_t clipboardListLimit(uint64_t dataBound) {
  return dataBound <= kClipboardDataBoundSmall ? 3145921 : 6291649;
}

struct ClipboardItem {
  std::string_view type;
  std::span<const uint8_t> data;
};

struct ClipboardItems {
  std::array<ClipboardItem, kMaxClipboardItems> items{};
  uint8_t count = 0;

  [[nodiscard]] std::span<const ClipboardItem> view() const { return {items.data(), count}; }
};

// Appends every item (type, then data); the caller writes the count byte
// first. 256: an empty, NUL-holding or repeated type; 257: data over the
// bound, a type over 65535 bytes or a full writer.
void encodeClipboardItems(BoundedWriter& writer, const ClipboardItems& items, uint64_t dataBound);

// The whole list (count byte and items) through a sizing pass and one
// allocation; nothing when it cannot be encoded.
[[nodiscard]] std::optional<std::vector<uint8_t>> encodeClipboardList(const ClipboardItems& items,
                                                                      uint64_t dataBound);

struct ClipboardSize {
  uint64_t size = 0;
  uint8_t error = 0;  // 0 invalid, 1 no room (or more than 32 items)
  bool ok = false;
};
// The encoded size under the 4 MiB bound, count byte included.
[[nodiscard]] ClipboardSize clipboardItemsSize(const ClipboardItems& items);

struct DecodedClipboardItems {
  ClipboardItems items;
  uint8_t error = 0;  // 1 the bytes pass the bound's limit, 0 malformed
  bool ok = false;
};
[[nodiscard]] DecodedClipboardItems decodeClipboardItems(std::span<const uint8_t> bytes, uint64_t dataBound);

struct ClipboardPayload {
  uint32_t transferId = 0;
  uint32_t size = 0;
  std::span<const uint8_t> inlineBytes;

  // 0 acceptable, else 256 + a code (see the item decoder for 256 + 0/1).
  [[nodiscard]] uint16_t check(uint64_t dataBound) const;
  [[nodiscard]] uint16_t checkItems(uint64_t dataBound) const;
};

struct ClipboardRequest {
  uint32_t requestId = 0;
  uint8_t operation = 0;
  bool hasType = false;
  std::string_view type;
  uint8_t error = 0;  // 1 a payload of 65536 bytes or more, else 0
  bool ok = false;
};
[[nodiscard]] ClipboardRequest decodeClipboardRequest(std::span<const uint8_t> payload);
// The host's side; nothing when the request breaks a rule.
[[nodiscard]] std::optional<std::vector<uint8_t>> encodeClipboardRequest(const ClipboardRequest& request);

}  // namespace talvenrik
