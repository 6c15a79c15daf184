#pragma once

// The clipboard helper's one request to the host of its session and the one
// reply it waits for, over the session's unix socket behind the local
// preamble.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/clipboard/clipboard_items.h"

namespace talvenrik {

inline constexpr std::array<uint8_t, 16> kClipboardLocalPreamble{0xF9, 'T', 'V', 'K', 'L', 'O', 'C', 'A',
                                                                  'L',  0,   0,   0,   0,   0,   0,   0x01};
inline constexpr uint8_t kClipboardRequestKind = 4;
inline constexpr uint8_t kClipboardReplyKind = 0x84;
inline constexpr std::size_t kClipboardReplyHead = 39;
inline constexpr uint32_t kClipboardReplyPayloadLimit = 6291649;
inline constexpr uint64_t kClipboardReplyDataBound = 4194304;
inline constexpr uint64_t kClipboardExchangeTimeoutNs = 15000000000ull;

enum class ClipboardOperation : uint8_t { ListTypes = 0, Read = 1, Probe = 2 };

// The request bytes (32 + text length), or none when the operation and text
// break the optional-text rule.
[[nodiscard]] std::optional<std::vector<uint8_t>> encodeClipboardHelperRequest(uint8_t operation,
                                                                                std::string_view text);

struct ClipboardReplyHead {
  uint8_t status = 0;
  bool native = false;
  uint32_t payloadLength = 0;
};
// The 39 head bytes checked on their own; none when malformed.
[[nodiscard]] std::optional<ClipboardReplyHead> checkClipboardReplyHead(std::span<const uint8_t, 39> head);

enum class ExchangeOutcome : uint8_t {
  Answered = 0,
  Silent = 1,    // no connection, another user's peer, a refused text, a failed send
  Reported = 2,  // timed out, cut short or malformed: the caller says so
};

struct ClipboardReply {
  ExchangeOutcome outcome = ExchangeOutcome::Silent;
  uint8_t status = 0;
  bool native = false;
  // The items are views into the payload, which the reply owns.
  std::vector<uint8_t> payload;
  ClipboardItems items;
};

// Connects, sends the request and waits for the one reply. A reported
// failure has already written its message to standard error, unless told
// not to (a question asked only to word another failure's message).
[[nodiscard]] ClipboardReply exchangeClipboardRequest(std::string_view socketPath, uint8_t operation,
                                                      std::string_view text,
                                                      uint64_t timeoutNs = kClipboardExchangeTimeoutNs,
                                                      bool reportFailures = true);

}  // namespace talvenrik
