// Where a call meets the operation catalogue: the caller's standing and the
// parameters are judged, then the call goes to the connection, the host or
// the pane it is addressed to.

#include <cmath>

#include "daemon/daemon.h"
#include "rpc/pane_search.h"
#include "rpc/reply_builders.h"
#include "rpc/result_members.h"

namespace talvenrik {

namespace {

// The greeting flag of a client that serves its own clipboard to remote reads.
constexpr uint8_t kClipboardServingFlag = 0x02;

}  // namespace

// Zero is the failure value, so callers must refuse it. The negated range test also catches NaN,
// for which every comparison is false, and it must precede the cast, since converting an
// out-of-range double is undefined. 3 gives 3; 0, 2.5, 4294967296 and the string "3" all give 0.
uint32_t numberedObjectMember(const JsonValue& params, std::string_view name) {
  const JsonValue* member = params.find(name);
  if (member == nullptr || member->kind != JsonKind::Number) return 0;
  const double value = member->number;
  if (!(value >= 1 && value <= 4294967295.0) || std::floor(value) != value) return 0;
  return static_cast<uint32_t>(value);
}

// Handles count from 1, so handle 3 reads paneBindings[2], and namesBinding has to accept the
// handle before the index is used. The session is then found by the address of its pane state. The
// pointer stays owned by the session table; null means no session holds that pane.
Session* Daemon::sessionOfPaneHandle(const Client& client, uint32_t handle) const {
  if (!client.attachment || !client.attachment->namesBinding(handle)) return nullptr;
  const PaneState* pane = client.attachment->paneBindings[handle - 1].pane;
  if (pane == nullptr) return nullptr;
  for (const std::unique_ptr<Session>& session : sessionTable.sessions) {
    if (session->paneState.get() == pane) return session.get();
  }
  return nullptr;
}

JsonValue& Daemon::handleConnectionMethod(JsonValue& reply, Client& client, const JsonRpcRequest& request) {
  const Operation* operation = findOperation(request.method);
  // Must come before operation is dereferenced: an unknown method has to leave here as a refusal,
  // as no later line checks the pointer.
  if (const RpcError refusal = authorizeCall(operation, request.params, rpcCallerOf(client)); refusal.engaged) {
    makeErrorReply(reply, request, refusal.code, refusal.message);
    return reply;
  }
  const JsonValue* id = request.hasId ? &request.id : nullptr;
  const std::string_view name = operation->name;

  if (operation->target() == OperationTarget::Connection) {
    // Connection calls change the connection itself, so its authorization and token are tested at
    // this moment, whatever the standing check found.
    if (!clientAuthorizationLive(client) || tokenExpiredNow(client)) {
      makeErrorReply(reply, request, kRpcForbidden, "connection calls require the current live attachment");
      return reply;
    }
    if (name == "client.clipboardServing") {
      const JsonValue* enabled = request.params.find("enabled");
      // Only a JSON true turns serving on; any other value that gets this far turns it off.
      const bool serving = enabled != nullptr && enabled->kind == JsonKind::Bool && enabled->boolean;
      if (serving) {
        client.greetingFlags |= kClipboardServingFlag;
      } else {
        // Clears the one bit and keeps the other greeting flags. The complement is computed as an
        // int, hence the cast back.
        client.greetingFlags = static_cast<uint8_t>(client.greetingFlags & ~kClipboardServingFlag);
        // A client that stops serving answers no helper it still owes.
        cancelHelperRequestsOf(client.clientId, 0);
      }
      JsonValue result{.kind = JsonKind::Object};
      addMember(result, "enabled", jsonBool(serving));
      reply = rpcResultReply(id, std::move(result));
      return reply;
    }
    if (name == "events.subscribe") return subscribeEvents(reply, client, request);
    makeErrorReply(reply, request, kRpcMethodNotFound, "the connection serves no such method");
    return reply;
  }

  // Host and pane calls may change what clients and records must show;
  // host.refresh only reads.
  if (request.method != "host.refresh") workspaceTable.structureChanged = true;
  // Matched by name before the target is looked at, because a host target would otherwise send it
  // to handleHostMethod.
  if (name == "workspace.share") return shareWindow(reply, client, request);
  if (operation->target() == OperationTarget::Host) return handleHostMethod(reply, client, *operation, request);

  // Every call that remains is addressed to a pane, by this connection's own handle and not by a
  // pane or session number.
  const uint32_t handle = numberedObjectMember(request.params, "pane");
  if (handle == 0) {
    makeErrorReply(reply, request, kRpcBadRequest, "pane is the handle of a pane bound to this connection");
    return reply;
  }
  // A session without a terminal is answered like an unbound handle, since pane.search
  // dereferences the terminal directly.
  Session* session = sessionOfPaneHandle(client, handle);
  if (session == nullptr || !session->terminal) {
    makeErrorReply(reply, request, kRpcNotFound, "no pane is bound to that handle");
    return reply;
  }
  if (name == "pane.search") return paneSearch(reply, *session->terminal, request);
  if (name == "file.read") return serveFileRead(reply, client, *session, handle, request);
  if (name == "pane.clear") return servePaneClear(reply, *session, handle, request);
  if (name == "pane.capture") return servePaneCapture(reply, *session, handle, request);
  if (name == "pane.pinGeometry") return pinPaneGeometry(reply, client, *session, request);
  if (name == "pane.overrideGeometry") return overridePaneGeometry(reply, client, *session, request);
  makeErrorReply(reply, request, kRpcMethodNotFound, "the host serves no such method");
  return reply;
}

}  // namespace talvenrik
