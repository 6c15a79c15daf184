// pane.pinGeometry and pane.overrideGeometry: which size governs a pane is
// the viewer set's rule (the pin, else the override, else the driving
// viewer's size); these calls only set the first two.

#include "daemon/calls/pane_geometry.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/host_helpers.h"
#include "daemon/daemon.h"
#include "rpc/operation_catalogue.h"
#include "rpc/reply_builders.h"
#include "rpc/result_members.h"

namespace talvenrik {

namespace {

constexpr double kLargestGeometrySide = 1000;
constexpr std::string_view kNoPane = "no pane is bound to that handle";

// A side of 1 to 1000 cells, whole; none for anything else.
std::optional<uint16_t> sideMember(const JsonValue* member) {
  if (member == nullptr || member->kind != JsonKind::Number) return std::nullopt;
  const double value = member->number;
  if (!(value >= 1 && value <= kLargestGeometrySide) || std::trunc(value) != value) return std::nullopt;
  return static_cast<uint16_t>(value);
}

JsonValue& result(JsonValue& reply, const JsonRpcRequest& request, JsonValue members) {
  reply = rpcResultReply(request.hasId ? &request.id : nullptr, std::move(members));
  return reply;
}

// The viewer set a session publishes for its pane; none before it has one.
PaneViewerSet* publishedViewers(Session& session) {
  return session.paneState ? &session.paneState->viewers : nullptr;
}

}  // namespace

bool pinGeometry(JsonValue& reply, PaneViewerSet* viewers, GeometryCaller caller, const JsonRpcRequest& request) {
  const JsonValue* rowsMember = request.params.find("rows");
  const JsonValue* columnsMember = request.params.find("columns");
  if (viewers == nullptr) {
    makeErrorReply(reply, request, kRpcNotFound, kNoPane);
    return false;
  }
  JsonValue members{.kind = JsonKind::Object};
  if (rowsMember == nullptr && columnsMember == nullptr) {
    // The size and its owner stay for the record; only the pin lifts.
    viewers->hasFixedSize = false;
    addMember(members, "pinned", jsonBool(false));
    (void)result(reply, request, std::move(members));
    return true;
  }
  const std::optional<uint16_t> rows = sideMember(rowsMember);
  const std::optional<uint16_t> columns = sideMember(columnsMember);
  if (!rows || !columns) {
    makeErrorReply(reply, request, kRpcBadRequest, "rows and columns are both given, each from 1 to 1000, or neither");
    return false;
  }
  viewers->fixedSize = packSize(*rows, *columns);
  viewers->hasFixedSize = true;
  viewers->fixedOwner = caller.identity;
  viewers->fixedOwnerKnown = caller.known ? 1 : 0;
  addMember(members, "pinned", jsonBool(true));
  (void)result(reply, request, std::move(members));
  return true;
}

JsonValue& overrideGeometry(JsonValue& reply, PaneViewerSet* viewers, U128 caller, const JsonRpcRequest& request,
                            uint64_t nowMicros) {
  if (viewers == nullptr) {
    makeErrorReply(reply, request, kRpcNotFound, kNoPane);
    return reply;
  }
  const std::optional<uint16_t> rows = sideMember(request.params.find("rows"));
  const std::optional<uint16_t> columns = sideMember(request.params.find("columns"));
  if (!rows || !columns) {
    makeErrorReply(reply, request, kRpcBadRequest, "rows and columns are each from 1 to 1000");
    return reply;
  }
  const bool seen = std::any_of(viewers->viewers.begin(), viewers->viewers.end(),
                                [&](const ViewerEntry& viewer) { return viewer.identity == caller; });
  if (!seen) (void)viewers->update(caller, true, nowMicros);
  viewers->explicitOwner = caller;
  viewers->explicitSize = packSize(*rows, *columns);
  viewers->hasExplicitSize = true;
  JsonValue members{.kind = JsonKind::Object};
  members.addNumber("rows", *rows);
  members.addNumber("columns", *columns);
  return result(reply, request, std::move(members));
}

JsonValue& Daemon::pinPaneGeometry(JsonValue& reply, Client& client, Session& session, const JsonRpcRequest& request) {
  GeometryCaller caller;
  if (client.attachment && client.attachment->attachmentRecord != nullptr) {
    caller = GeometryCaller{client.attachment->attachmentRecord->identity, true};
  }
  if (pinGeometry(reply, publishedViewers(session), caller, request)) publishPaneStateSoon(session, monotonicMilliseconds());
  return reply;
}

JsonValue& Daemon::overridePaneGeometry(JsonValue& reply, Client& client, Session& session,
                                        const JsonRpcRequest& request) {
  if (!clientHoldsScopes(client, kScopeDrive)) {
    makeErrorReply(reply, request, kRpcForbidden, "setting a pane's size needs the Drive scope");
    return reply;
  }
  // Without an attachment record the connection number stands for the caller.
  U128 caller{client.clientId, 0};
  if (client.attachment && client.attachment->attachmentRecord != nullptr) {
    caller = client.attachment->attachmentRecord->identity;
  }
  return overrideGeometry(reply, publishedViewers(session), caller, request, monotonicMicroseconds());
}

void Daemon::publishPaneStateSoon(Session& session, uint64_t nowMs) {
  // The next frame carries the pane's state to its clients.
  (void)nowMs;
  session.frameDue = 1;
}

}  // namespace talvenrik
