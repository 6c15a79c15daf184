#pragma once

// The two checked encodings of the local connections (those that open with
// the local preamble): the 59-byte reply a local client gets when the daemon
// takes a terminal or starts a session for it, and the tagged optional text
// of local requests.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace talvenrik {

inline constexpr uint8_t kLocalAttachReplyType = 0x81;
inline constexpr uint64_t kLocalAttachReplySize = 59;

struct LocalAttachReply {
  uint64_t origin = 0;
  uint64_t identity[2] = {};
  uint64_t serial = 0;
  uint8_t kind = 0;
  uint32_t targetNumber = 0;
  uint64_t targetFirst = 0;
  uint64_t targetSecond = 0;
  std::optional<uint8_t> variant;
};

enum class LocalReplyRefusal : uint8_t { MissingIdentity = 2, Inconsistent = 3 };

// The 59 bytes, or why the fields cannot be sent.
[[nodiscard]] std::variant<std::array<uint8_t, kLocalAttachReplySize>, LocalReplyRefusal> encodeLocalAttachReply(
    const LocalAttachReply& reply);

struct OptionalText {
  uint8_t tag = 0;  // 0 and 2 carry no text, 1 a non-empty one
  std::string text;

  [[nodiscard]] bool isValid() const;
};

}  // namespace talvenrik
