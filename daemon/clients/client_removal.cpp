// Ending clients: removal (release, mark closing), closing (erase the record),
// and disconnecting with a reason that the client is told once.

#include <sys/socket.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "core/host_helpers.h"
#include "daemon/daemon.h"
#include "daemon/clients/quic_close_reasons.h"
#include "protocol/frames/frame.h"
#include "protocol/greeting/welcome.h"

namespace talvenrik {

void Daemon::removeClient(std::size_t index) {
  if (index >= clientTable.clients.size()) return;
  Client& client = clientTable.clients[index];
  // The app answering this helper lets go of its transfer, so that a late
  // answer finds nothing.
  if (client.helperAnswerer != 0) {
    for (Client& app : clientTable.clients) {
      if (app.clientId != client.helperAnswerer) continue;
      std::erase(app.pendingHelperTransfers, client.helperTransferId);
      if (!app.attachment) continue;
      for (ClipboardRequestSlot& slot : app.attachment->clipboardSlots) {
        if (slot.present && slot.request == client.helperTransferId) slot = ClipboardRequestSlot{};
      }
    }
  }
  client.passedDescriptor.close();
  leaveAttachment(client);
  closeClientQuestion(client);
  dropApprovalsOf(client.clientId);
  forgetCapabilityRecipient(client.clientId);
  releaseAgentAttachmentsOfClient(client.clientId);
  client.eventsSubscribed = false;
  if (client.attachment && !client.receiving) client.attachment->assembler.reset();
  // A reader still running keeps its frame reader until it returns.
  if (!client.receiving) client.frameReader.reset();
  client.helperTransferId = 0;
  client.helperAnswerer = 0;
  client.answerDeadline = 0;
  // What was approved for as long as an agent stays connected ends with the
  // last connection of that principal.
  const std::string principal = clientPrincipalText(client);
  const bool lastOfPrincipal =
      std::none_of(clientTable.clients.begin(), clientTable.clients.end(), [&](const Client& other) {
        return &other != &client && !other.closing && clientPrincipalText(other) == principal;
      });
  if (!principal.empty() && lastOfPrincipal) forgetIdentityEntries(principal);
  client.closing = true;
  for (const uint32_t id : std::vector<uint32_t>(client.sessionBindings)) {
    if (Session* session = findSession(id)) noteSessionViewers(*session);
  }
  // The helpers this client was to answer are answered now.
  cancelHelperRequestsOf(clientTable.clients[index].clientId, 0);
}

void Daemon::closeClient(std::size_t index) {
  if (index >= clientTable.clients.size()) return;
  removeClient(index);
  Client& client = clientTable.clients[index];
  const std::vector<uint32_t> left = client.sessionBindings;
  // Only the sessions it attended miss it: a subscriber that followed the
  // others leaves them as they were.
  std::vector<uint32_t> attended;
  for (const uint32_t id : left) {
    if (attendsSession(client, id)) attended.push_back(id);
  }
  const bool agentLeft = clientIsAgent(client);
  const bool leaveNow = client.leaveNow;
  if (client.connection.valid()) {
    ::shutdown(client.connection.get(), SHUT_WR);
    client.connection.close();
  }
  client.passedDescriptor.close();
  if (client.quicConnection != nullptr && quicState.quicListener) {
    QuicConnection* connection = std::exchange(client.quicConnection, nullptr);
    // The reason recorded for the client, else the one its Farewell gave.
    std::optional<uint8_t> code;
    if (client.quicClosePending) {
      code = client.quicCloseCode;
    } else if (client.attachment && client.attachment->farewellSent) {
      code = client.attachment->farewellCode;
    }
    if (code && connection->handshakeCompleted) {
      quicState.quicListener->closeConnection(*connection, {kQuicCloseCodeBase + *code, quicCloseText(*code)});
    }
    (void)quicState.quicListener->removeConnection(quicState.quicListener->positionOf(connection));
  }
  clientTable.clients.erase(clientTable.clients.begin() + static_cast<std::ptrdiff_t>(index));
  // Who shares a pane is part of what its other clients are shown: theirs
  // is told again with the next pane state they are sent.
  for (const uint32_t id : left) {
    if (id == 0) continue;
    for (Client& other : clientTable.clients) {
      if (other.attachment && holdsSessionBinding(other, id)) other.attachment->presencePending = true;
    }
  }
  armUnattendedDeadlines(attended, agentLeft, leaveNow);
}

void Daemon::armUnattendedDeadlines(std::span<const uint32_t> left, bool agentLeft, bool leaveNow) {
  for (const uint32_t id : left) {
    Session* session = findSession(id);
    if (session == nullptr || session->endWhenUnattended == 0 || session->lingerDeadline != 0) continue;
    const std::vector<AttachedClient> attached = attendingClients(id);
    const bool personStays =
        std::any_of(attached.begin(), attached.end(), [](const AttachedClient& c) { return c.isAgent == 0; });
    // Agents left behind by an agent go on as they were; agents left alone
    // by the person wait for it like an empty session does.
    if (personStays || (!attached.empty() && agentLeft)) continue;
    const uint64_t now = monotonicMilliseconds();
    session->lingerDeadline = leaveNow ? std::max<uint64_t>(now, 1) : now + kUnattendedGraceMs;
    session->lingerForPersons = agentLeft ? 0 : 1;
  }
}

namespace {

// The text a Farewell of the host's own reasons carries, so that an app can
// say why beyond the bare code; none where the host has none to give.
std::string_view disconnectText(uint8_t code) {
  // A token that ran out while connected is told as a refused one is.
  if (code == codeOf(FarewellCode::TokenExpired)) return "The access token was not accepted.";
  // Revoked is said in the words the code itself carries for people: the
  // app that shows the reason need not know the code.
  if (code == codeOf(FarewellCode::TokenRevoked)) return farewellMessage(code);
  return {};
}

}  // namespace

void Daemon::disconnectClient(std::size_t index, uint8_t code) {
  if (index >= clientTable.clients.size()) return;
  Client& client = clientTable.clients[index];
  const uint32_t clientId = client.clientId;
  if (client.quicConnection != nullptr) {
    client.quicCloseCode = code;
    client.quicClosePending = true;
  }
  std::vector<uint8_t> farewellFrame;
  if (!client.attachment) {
    Farewell farewell;
    farewell.code = code;
    farewell.reason = std::string(disconnectText(code));
    farewell.versionBlock = FarewellVersion{1, hostFacts.protocolNumber, "0.2.0", hostFacts.hostName};
    std::vector<uint8_t> payload;
    encodeFarewell(payload, farewell);
    (void)writeConnectionFrame(farewellFrame, kind(FrameKind::Farewell), payload.data(), payload.size());
  } else if (client.attachment->state != AttachmentState::Closing) {
    client.attachment->fail(code, disconnectText(code));
  }
  releaseAgentAttachmentsOfClient(clientId);
  const auto same = [&] {
    return index < clientTable.clients.size() && clientTable.clients[index].clientId == clientId;
  };
  // What ties the client to others goes now, not when its drained
  // connection is removed up to the stall time later: its place in the
  // attachment table (a client sent away does not resume) with its grants,
  // and the question put to persons about it. The Farewell leaves the
  // attachment before the attachment lets go of its queue.
  if (clientTable.clients[index].attachment) {
    drainAttachmentFrames(index);
    if (!same()) return;
    withdrawInputGrants(clientTable.clients[index]);
    releaseClientAttachment(index);
    if (!same()) return;
  }
  Client& left = clientTable.clients[index];
  closeClientQuestion(left);
  left.consentNotified.clear();
  left.consentAnswer.reset();
  left.consentAnswered = false;
  left.consentPending = false;
  left.closing = false;
  // Told once: neither the token walk nor the loop's timeout counts it again;
  // the stall rule ends it.
  left.disconnected = true;
  if (left.attachment) {
    drainAttachmentFrames(index);
  } else {
    queueClientOutput(index, farewellFrame.data(), farewellFrame.size());
  }
  if (!same()) return;
  const uint64_t now = monotonicMilliseconds();
  clientTable.clients[index].stallSince = now;
  clientTable.clients[index].stallDeadline = now + kStallStepMs;
  clientTable.clients[index].stallPending = clientQueuedBytes(index);
  flushClientOutput(index);
}

}  // namespace talvenrik
