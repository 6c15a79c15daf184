// Upkeep of the agents' attachments to sessions and the live capability
// approvals they hold: every path that ends a client, a session or an
// agent's standing releases the matching entries the same way.

#include <algorithm>

#include "daemon/daemon.h"

namespace talvenrik {

void Daemon::releaseAgentAttachments(const std::function<bool(const AgentAttachmentEntry&)>& matches,
                                     bool withApproval) {
  std::erase_if(consentState.agentAttachments, [&](const AgentAttachmentEntry& entry) {
    if (!matches(entry)) return false;
    publishEvents(PublishedEvent::AgentAttachmentReleased, entry.attachmentId, entry.bindings);
    if (entry.session != 0) {
      Session* session = findSession(entry.session);
      // A session that carries another attachment keeps it.
      if (session != nullptr && session->agentAttachment.held && session->agentAttachment.id == entry.attachmentId) {
        session->agentAttachment = {};
      }
    }
    if (withApproval) {
      consentState.liveApprovals.erase(
          CapabilityKey{.code = entry.approvalCode, .level = entry.approvalOrigin, .principal = entry.principal});
    }
    return true;
  });
}

void Daemon::publishEvents(PublishedEvent code, uint64_t attachmentId, std::span<const uint64_t> bindings) {
  // Released is the one event there is; what the clients learn of it is
  // who holds the panes they show, so their pane directory is built again.
  if (code != PublishedEvent::AgentAttachmentReleased || attachmentId == 0) return;
  for (Client& client : clientTable.clients) {
    if (!client.attachment || client.closing) continue;
    const bool shows = std::any_of(bindings.begin(), bindings.end(), [&](uint64_t session) {
      return session != 0 && session <= UINT32_MAX && holdsSessionBinding(client, static_cast<uint32_t>(session));
    });
    if (shows) client.attachment->presencePending = true;
  }
}

void Daemon::forgetIdentityEntries(std::string_view principal) {
  std::erase_if(consentState.liveApprovals, [&](const CapabilityKey& key) { return key.principal == principal; });
}

void Daemon::releaseAgentAttachmentsOfClient(uint32_t clientId) {
  // An entry with one client belongs to whoever holds its session; its
  // client leaving alone does not end it.
  releaseAgentAttachments(
      [&](const AgentAttachmentEntry& entry) {
        return entry.secondClient != 0 && (entry.firstClient == clientId || entry.secondClient == clientId);
      },
      true);
}

void Daemon::releaseAgentAttachmentsOnSession(uint32_t session) {
  releaseAgentAttachments([&](const AgentAttachmentEntry& entry) { return entry.session == session; }, true);
}

void Daemon::releaseAgentAttachmentsOfPrincipal(std::string_view principal) {
  releaseAgentAttachments([&](const AgentAttachmentEntry& entry) { return entry.principal == principal; }, false);
}

void Daemon::releaseAgentAttachmentsOfPrincipalOnSession(std::string_view principal, uint32_t session) {
  releaseAgentAttachments(
      [&](const AgentAttachmentEntry& entry) { return entry.principal == principal && entry.session == session; },
      false);
}

}  // namespace talvenrik
