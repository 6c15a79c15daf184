#pragma once

// ProtocolValue, the tagged value in which client-originated items and
// session state updates carry their data; the session notice (notice type 4
// of a kind-15 frame); and the check of the viewer record a pane's handover
// state carries.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/byte_codec.h"
#include "pty/input_event.h"

namespace talvenrik {

struct PastePieceValue {
  std::string bytes;
  uint64_t offset = 0;
  uint8_t final = 0;
};

// Tags 0..4 are the alternatives in this order; 255 is empty. The key and
// pointer records are the ones the pane's input encoder reads, so an item
// reaches it without being converted.
struct ProtocolValue {
  static constexpr uint8_t kEmpty = 255;
  static constexpr uint8_t kText = 0;
  static constexpr uint8_t kKeys = 1;
  static constexpr uint8_t kPointers = 2;
  static constexpr uint8_t kFocus = 3;
  static constexpr uint8_t kPaste = 4;
  std::variant<std::string, std::vector<KeyRecord>, std::vector<MouseRecord>, uint8_t, PastePieceValue,
               std::monostate>
      value{std::monostate{}};

  [[nodiscard]] uint8_t tag() const {
    return std::holds_alternative<std::monostate>(value) ? kEmpty : static_cast<uint8_t>(value.index());
  }
  // Takes the source's content over (its owned parts are left empty); an
  // empty source makes this one empty.
  void assign(ProtocolValue&& source);
};

struct SessionNotice {
  uint8_t kind = 0;  // 0 attach request, 1 terminate request, 2 program event
  uint32_t firstId = 0;
  uint32_t secondId = 0;
  uint32_t clientNumber = 0;
  std::string text;
  std::string name;
  uint16_t code = 0;  // kind 2 only
  uint8_t level = 0;  // kind 2 only
  uint8_t flag = 0;   // kind 2 only
};
inline constexpr uint64_t kSessionNoticeType = 4;
[[nodiscard]] std::optional<std::vector<uint8_t>> encodeSessionNotice(const SessionNotice& notice);

struct ViewerSize {
  uint16_t rows = 0;
  uint16_t columns = 0;
  [[nodiscard]] bool nonzero() const { return rows != 0 && columns != 0; }
};

struct ViewerRecordEntry {
  U128 identity;
  uint8_t kind = 0;
  ViewerSize firstSize;
  bool hasFirstSize = false;
  ViewerSize secondSize;
  bool hasSecondSize = false;
  uint64_t firstTime = 0;
  bool hasFirstTime = false;
  uint64_t secondTime = 0;
  uint64_t thirdTime = 0;
  uint64_t lastUpdate = 0;
};

struct ViewerRecord {
  static constexpr uint8_t kMaxEntries = 64;
  uint64_t serial = 0;
  std::array<ViewerRecordEntry, kMaxEntries> entries{};
  uint8_t count = 0;
  ViewerSize size;
  bool hasSize = false;
  U128 firstIdentity;
  bool hasFirstIdentity = false;
  U128 secondIdentity;
  ViewerSize secondSize;
  bool hasSecond = false;
  ViewerSize thirdSize;
  bool hasThirdSize = false;
  uint64_t deadline = 0;
  bool hasDeadline = false;
  uint8_t mode = 0;

  [[nodiscard]] bool isValid() const;
};

}  // namespace talvenrik
