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
