#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json_value.h"
#include "rpc/json_rpc.h"

namespace talvenrik {

inline constexpr uint8_t kCallRefused = 1;
inline constexpr uint8_t kCallAccepted = 2;

// What a Call text turned out to be.
struct ParsedCall {
  // kCallRefused: `reply` is the finished error reply. kCallAccepted:
  // `request` holds the call.
  uint8_t outcome = kCallRefused;
  JsonValue reply;
  // For a refusal, whatever had been read; its id is the reply's.
  JsonRpcRequest request;
};

// Reads a Call payload: blank text, JSON that is no object, a missing method,
// params that are no object and a missing id each give their error reply.
[[nodiscard]] ParsedCall parseRpcCall(std::string_view text);

// The text of the busy refusal for `id` (null when none).
[[nodiscard]] std::string busyCallLimitError(const JsonValue* id);

// The immediate answer to a Call the attachment will not hold: the error reply
// of a text that is no call, else the busy refusal with its id.
[[nodiscard]] std::string runRpcText(std::string_view text);

// The connection a held call is answered on.
class CallReplySink {
 public:
  virtual ~CallReplySink() = default;
  // 0 sent, 1 no room for the reply, 2 the call is not pending here.
  [[nodiscard]] virtual uint8_t sendCallReply(uint32_t callNumber, std::string_view text) = 0;
  // Answers a pending or over-limit call; `busyCount` busy replies are counted.
  virtual void sendCallReplyText(uint32_t callNumber, std::string_view text, uint8_t busyCount) = 0;
};

// A call held while a person is asked about it: the attachment's number for
// it and the request's id.
struct HeldCall {
  uint32_t callNumber = 0;
  JsonValue id;
  bool hasId = false;
};

inline constexpr uint8_t kCallReplyNoRoom = 1;

// Refuses a held call with -32002 and `message`; a refusal that does not fit
// the outbound room is replaced by the busy reply, so the call still gets
// exactly one answer.
void sendErrorReply(CallReplySink& sink, const HeldCall& call, std::string_view message);

}  // namespace talvenrik
