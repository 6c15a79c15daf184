/*
 * Builds whole JSON-RPC replies for request handlers, an error reply and the result of releasing a
 * pane. Both echo the request's id when it has one and pass a null pointer otherwise.
 */
#include "rpc/reply_builders.h"

#include "core/host_helpers.h"

namespace talvenrik {

void makeErrorReply(JsonValue& out, const JsonRpcRequest& request, int32_t code,
                    std::string_view message) {
  const JsonValue noExtraData{.kind = JsonKind::Object};
  out = rpcErrorReply(request.hasId ? &request.id : nullptr, code, message, noExtraData);
}

namespace {

std::string identifierText(unsigned __int128 value) {
  // Zero becomes empty text instead of digits; any other value is split into its upper and lower
  // 64 bits, upper half first.
  if (value == 0) return {};
  return formatHexId(static_cast<uint64_t>(value >> 64), static_cast<uint64_t>(value));
}

}  // namespace

JsonValue paneReclaimResult(const JsonRpcRequest& call, const PaneReclaimRecord& record) {
  JsonValue result{.kind = JsonKind::Object};
  result.addNumber("pane", record.pane);
  result.addNumber("session", record.session);
  // Sent as text because a 64-bit value can pass 2^53, beyond which a double no longer holds every
  // whole number.
  result.addDecimalString("daemonInstance", record.daemonInstance);
  result.addString("host", identifierText(record.host));
  result.addString("attachment", identifierText(record.attachment));
  result.addString("paneIdentity", identifierText(record.paneIdentity));
  result.addString("outcome", "released");
  return rpcResultReply(call.hasId ? &call.id : nullptr, std::move(result));
}

}  // namespace talvenrik
