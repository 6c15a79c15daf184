// consent.revoke: a person on a session takes back what agents hold over it:
// one agent connection, every agent, or what was granted to one agent
// identity for the session or for always.

#include <algorithm>
#include <array>
#include <string>

#include "config/config_text.h"
#include "core/host_helpers.h"
#include "daemon/daemon.h"
#include "rpc/reply_builders.h"
#include "rpc/tree_operation_params.h"
#include "workspace/object_identity.h"

namespace talvenrik {

namespace {

// Each value is the position of its word in kActionWords, and revokeConsent casts that position
// straight to this type. The two lists must therefore change together: "forgetSession" is found at
// index 2 and becomes ForgetSession.
enum class RevokeAction : uint8_t { Disconnect = 0, ForgetAlways = 1, ForgetSession = 2, DisconnectAgents = 3 };

constexpr std::array<std::string_view, 4> kActionWords = {"disconnect", "forgetAlways", "forgetSession",
                                                          "disconnectAgents"};
constexpr std::size_t kSessionTextLimit = 18;
constexpr std::size_t kRevokedIdentityLimit = 65535;
constexpr std::string_view kShapeMessage = "consent.revoke requires the exact fields of one action";

// 32 lowercase hexadecimal digits, not all zero.
std::optional<U128> attachmentIdentityOf(const JsonValue* value) {
  // The length is settled here, so the loop below may index 32 characters without a bounds check.
  if (value == nullptr || value->kind != JsonKind::String || value->string.size() != 32) return std::nullopt;
  U128 identity;
  for (std::size_t i = 0; i < 32; ++i) {
    const char c = value->string[i];
    // Uppercase letters fall through to -1 and refuse the whole text, while 'c' gives 12.
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;
    // The first 16 digits go to the high half and the rest to the low one. Sixteen shifts of four
    // bits fill a 64-bit half exactly, so no digit is pushed out.
    uint64_t& half = i < 16 ? identity.high : identity.low;
    half = (half << 4) | static_cast<uint64_t>(digit);
  }
  if (identity.isZero()) return std::nullopt;
  return identity;
}

}  // namespace

// Works in stages: the shape of the request, the caller's standing, then the action itself. Every
// refusal returns before any consent, grant or connection is touched, so a refused request leaves
// the daemon's state as it was.
JsonValue& Daemon::revokeConsent(JsonValue& reply, Client& caller, const JsonRpcRequest& request) {
  const auto refuse = [&](int32_t code, std::string_view text) -> JsonValue& {
    makeErrorReply(reply, request, code, text);
    return reply;
  };
  const JsonValue& params = request.params;
  const JsonValue* actionValue = params.find("action");
  // A missing action, one that is not a string and an unknown word all end as the end iterator, so
  // one test refuses the three.
  const auto word = actionValue != nullptr && actionValue->kind == JsonKind::String
                        ? std::find(kActionWords.begin(), kActionWords.end(), actionValue->string)
                        : kActionWords.end();
  if (word == kActionWords.end()) return refuse(kRpcBadRequest, kShapeMessage);
  const auto action = static_cast<RevokeAction>(word - kActionWords.begin());
  const bool exact = action == RevokeAction::Disconnect ? hasExactKeys(params, {"session", "action", "attachment"})
                     : action == RevokeAction::DisconnectAgents ? hasExactKeys(params, {"session", "action"})
                                                                : hasExactKeys(params, {"session", "action", "identity"});
  const JsonValue* sessionValue = params.find("session");
  const std::optional<ObjectIdentity> named =
      sessionValue != nullptr && sessionValue->kind == JsonKind::String && sessionValue->string.size() <= kSessionTextLimit
          ? parseObjectIdentity(sessionValue->string)
          : std::nullopt;
  // The bound on the number keeps the narrowing below exact: 4294967296 would otherwise become
  // session 0.
  if (!exact || !named || named->kind != ObjectKind::Session || named->number > UINT32_MAX) {
    return refuse(kRpcBadRequest, kShapeMessage);
  }
  const auto sessionId = static_cast<uint32_t>(named->number);
  std::optional<U128> attachment;
  std::string identity;
  if (action == RevokeAction::Disconnect) {
    attachment = attachmentIdentityOf(params.find("attachment"));
    if (!attachment) return refuse(kRpcBadRequest, kShapeMessage);
  } else if (action != RevokeAction::DisconnectAgents) {
    const JsonValue* given = params.find("identity");
    if (given == nullptr || given->kind != JsonKind::String || given->string.empty() ||
        !isNulFreeUtf8(kRevokedIdentityLimit, given->string)) {
      return refuse(kRpcBadRequest, kShapeMessage);
    }
    identity = given->string;
  }
  // Standing is checked before any lookup, so a caller without it is not told whether an agent or
  // grant exists.
  if (!personAttachedToSession(caller, sessionId)) {
    return refuse(kRpcForbidden, "only a live human subscribed to that session may revoke its authority");
  }

  const auto agentOnSession = [&](const Client& client) {
    return client.boundSession == sessionId && clientIsAgent(client) && clientAuthorizationLive(client);
  };
  // Restarted from the end of the table toward its start.
  const auto restartAgents = [&](auto matches) {
    // The index is tested before it is lowered, so a table of 3 is visited as 2, 1, 0 without
    // wrapping below zero.
    for (std::size_t i = clientTable.clients.size(); i-- > 0;) {
      // A restart can remove clients, so the bound is tested again on each step. If restarting
      // index 2 of 3 left one client, index 1 is skipped and index 0 still visited.
      if (i < clientTable.clients.size() && agentOnSession(clientTable.clients[i]) && matches(clientTable.clients[i]))
        restartClientStream(i);
    }
  };
  switch (action) {
    case RevokeAction::Disconnect: {
      const auto found =
          std::find_if(clientTable.clients.begin(), clientTable.clients.end(), [&](const Client& client) {
            const AttachmentRecord* record = client.attachment ? client.attachment->attachmentRecord : nullptr;
            return agentOnSession(client) && record != nullptr && record->identity == *attachment;
          });
      if (found == clientTable.clients.end())
        return refuse(kRpcNotFound, "that exact agent attachment is no longer live on the session");
      // The iterator is turned into an index first and not used afterwards, since the restart may
      // change the table.
      restartClientStream(static_cast<std::size_t>(found - clientTable.clients.begin()));
      break;
    }
    // The identity must belong to a live agent on this session, yet its consent and grants are
    // dropped by principal alone, whatever session they served. The restart at the end reaches
    // only agents on this session.
    case RevokeAction::ForgetAlways: {
      const bool attached = std::any_of(
          clientTable.clients.begin(), clientTable.clients.end(),
          [&](const Client& client) { return agentOnSession(client) && clientPrincipalText(client) == identity; });
      if (!attached) return refuse(kRpcNotFound, "that verified identity is not attached to this session");
      // The size is kept to tell whether an entry went; the consent file is rewritten only then.
      const std::size_t before = consentState.consentEntries.size();
      std::erase(consentState.consentEntries, identity);
      if (consentState.consentEntries.size() != before)
        (void)consentState.consentStore.write(consentState.consentEntries);
      std::erase_if(consentState.capabilityGrants,
                    [&](const auto& grant) { return grant.first.principal == identity; });
      (void)consentState.grantStore.write(consentState.capabilityGrants);
      forgetIdentityEntries(identity);
      dropCapabilityQuestions(identity);
      releaseAgentAttachmentsOfPrincipal(identity);
      restartAgents([&](const Client& client) { return clientPrincipalText(client) == identity; });
      break;
    }
    case RevokeAction::ForgetSession: {
      Session* session = findSession(sessionId);
      // The grant must still be held and by this very identity. Repeating a successful request is
      // answered as not found, because grantHeld is false by then.
      if (session == nullptr || !session->grantHeld || session->creatorPrincipal != identity) {
        return refuse(kRpcNotFound, "that exact session grant no longer exists");
      }
      session->grantHeld = false;
      // The calls below use the copy taken from the request, so clearing the session's own record
      // does not disturb them.
      session->creatorPrincipal.reset();
      eraseSessionCapabilityGrants(consentState.capabilityGrants, identity, sessionId);
      dropCapabilityQuestions(identity, sessionId);
      releaseAgentAttachmentsOfPrincipalOnSession(identity, sessionId);
      restartAgents([&](const Client& client) { return clientPrincipalText(client) == identity; });
      break;
    }
    case RevokeAction::DisconnectAgents:
      // Finding no agent is no error here: the loop restarts nothing and the request still
      // succeeds.
      restartAgents([](const Client&) { return true; });
      break;
  }
  // Who holds the session's pane, and under which standing, changed: the
  // clients that show it are sent their pane directory afresh.
  for (Client& client : clientTable.clients) {
    // Runs after the restarts, so clients they removed are no longer visited.
    if (client.attachment && holdsSessionBinding(client, sessionId)) client.attachment->presencePending = true;
  }
  reply = rpcResultReply(request.hasId ? &request.id : nullptr, JsonValue{.kind = JsonKind::Object});
  return reply;
}

}  // namespace talvenrik
