// events.subscribe: where a connection starts following the event log.

#include <algorithm>

#include "core/host_helpers.h"
#include "daemon/daemon.h"
#include "rpc/reply_builders.h"

namespace talvenrik {

namespace {

// An exact cursor: "0", or digits without a leading zero that fit 64 bits.
std::optional<uint64_t> exactCursor(const JsonValue* after) {
  if (after == nullptr || after->kind != JsonKind::String) return std::nullopt;
  const std::string& text = after->string;
  // Twenty digits is the length of the largest 64-bit value, 18446744073709551615. "0" passes,
  // "007" does not.
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  return parseDecimalU64(text);
}

}  // namespace

// Only sets the client's position; catchUpEvents sends the entries afterwards.
JsonValue& Daemon::subscribeEvents(JsonValue& reply, Client& client, const JsonRpcRequest& request) {
  const std::optional<uint64_t> after = exactCursor(request.params.find("after"));
  const JsonValue* fromLatest = request.params.find("fromLatest");
  // Both members are required, so a count of two also refuses any extra one.
  if (!after || request.params.members.size() != 2 || fromLatest == nullptr || fromLatest->kind != JsonKind::Bool ||
      (fromLatest->boolean && *after != 0)) {
    makeErrorReply(reply, request, kRpcBadRequest, "after is an exact decimal cursor; fromLatest requires after zero");
    return reply;
  }
  const uint64_t newest = eventRecords.eventLog.nextSequence - 1;
  // A cursor ahead of the log is pulled back: with newest 40, after 100 becomes 40, so entry 41 is
  // still delivered.
  const uint64_t cursor = fromLatest->boolean ? newest : std::min(*after, newest);
  client.eventsSubscribed = true;
  // Starting from the latest makes catchUpEvents send a gap entry first, with a missed count of 0.
  // An exact cursor clears any gap still pending from an earlier subscription.
  client.eventGapPending = fromLatest->boolean;
  client.lastEventSequence = cursor;
  JsonValue result{.kind = JsonKind::Object};
  result.addDecimalString("cursor", cursor);
  reply = rpcResultReply(request.hasId ? &request.id : nullptr, std::move(result));
  return reply;
}

}  // namespace talvenrik
