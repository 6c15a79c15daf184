#include "rpc/rpc_call.h"

#include <cmath>
#include <optional>
#include <utility>

namespace talvenrik {

namespace {

constexpr std::string_view kMissingIdMessage = "a Call carries an id; a notification travels as Notify";
constexpr std::string_view kBusyMessage =
    "the attachment holds as many calls as the host allows; call again once one is answered";

constexpr std::string_view kUnholdableIdMessage =
    "a numeric id must be a whole number between -9007199254740991 and 9007199254740991; send any other id as a "
    "string";
constexpr double kLargestExactId = 9007199254740991.0;  // 2^53 - 1

// A whole number that a double holds, and every neighbour of it too, so
// that the text sent is the text the reply carries.
[[nodiscard]] bool holdsExactly(double number) {
  return std::isfinite(number) && number == std::floor(number) && std::fabs(number) <= kLargestExactId;
}

[[nodiscard]] bool isBlank(std::string_view text) {
  for (const char c : text) {
    // A line feed is not blank: a text of line feeds is a parse error.
    if (c != ' ' && c != '\t' && c != '\r') return false;
  }
  return true;
}

ParsedCall refuse(ParsedCall&& call, int32_t code, std::string_view message) {
  const JsonValue noData{.kind = JsonKind::Object};
  call.outcome = kCallRefused;
  call.reply = rpcErrorReply(call.request.hasId ? &call.request.id : nullptr, code, message, noData);
  return std::move(call);
}

ParsedCall refuseWithoutId(ParsedCall&& call, int32_t code, std::string_view message) {
  call.request.hasId = false;
  call.request.id = JsonValue{};
  return refuse(std::move(call), code, message);
}

}  // namespace

ParsedCall parseRpcCall(std::string_view text) {
  ParsedCall call;
  if (isBlank(text)) return refuseWithoutId(std::move(call), kRpcInvalidRequest, kMissingIdMessage);

  std::optional<JsonValue> document = parseJson(text);
  if (!document || document->kind != JsonKind::Object) {
    return refuseWithoutId(std::move(call), kRpcParseError, "parse error");
  }
  JsonRpcRequest& request = call.request;
  if (const JsonValue* id = document->find("id")) {
    // A number the reply could not give back as sent would leave the caller
    // unable to match its reply: such an id is refused outright.
    if (id->kind == JsonKind::Number && !holdsExactly(id->number)) {
      return refuseWithoutId(std::move(call), kRpcInvalidRequest, kUnholdableIdMessage);
    }
    request.id = *id;
    request.hasId = true;
  }

  // A text without an id is refused as a notification whatever else is wrong.
  const JsonValue* method = document->find("method");
  if (method == nullptr || method->kind != JsonKind::String) {
    if (request.hasId) return refuse(std::move(call), kRpcInvalidRequest, "invalid request: no method");
    return refuse(std::move(call), kRpcInvalidRequest, kMissingIdMessage);
  }
  request.method = method->string;

  if (const JsonValue* params = document->find("params")) {
    if (params->kind != JsonKind::Object) {
      if (request.hasId) return refuse(std::move(call), kRpcBadRequest, "params must be an object");
      return refuse(std::move(call), kRpcInvalidRequest, kMissingIdMessage);
    }
    request.params = *params;
  }
  if (!request.hasId) return refuse(std::move(call), kRpcInvalidRequest, kMissingIdMessage);
  call.outcome = kCallAccepted;
  return call;
}

std::string busyCallLimitError(const JsonValue* id) {
  const JsonValue noData{.kind = JsonKind::Object};
  return rpcErrorReply(id, kRpcBusy, kBusyMessage, noData).toJson();
}

std::string runRpcText(std::string_view text) {
  const ParsedCall call = parseRpcCall(text);
  if (call.outcome == kCallRefused) return call.reply.toJson();
  return busyCallLimitError(call.request.hasId ? &call.request.id : nullptr);
}

void sendErrorReply(CallReplySink& sink, const HeldCall& call, std::string_view message) {
  const JsonValue noData{.kind = JsonKind::Object};
  const JsonValue* id = call.hasId ? &call.id : nullptr;
  const std::string text = rpcErrorReply(id, kRpcForbidden, message, noData).toJson();
  if (sink.sendCallReply(call.callNumber, text) == kCallReplyNoRoom) {
    sink.sendCallReplyText(call.callNumber, busyCallLimitError(id), 1);
  }
}

}  // namespace talvenrik
