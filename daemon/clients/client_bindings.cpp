// Attached clients and the panes they show: binding a client to a session
// (and its workspace), binding the panes of its sessions in its attachment,
// the follow-ups after each received chunk, and the input gate entries that
// let a bound client's input reach a pane's program.

#include <algorithm>
#include <cstdio>

#include "core/host_helpers.h"
#include "daemon/daemon.h"
#include "daemon/sessions/session_records.h"
#include "workspace/record_text.h"

namespace talvenrik {

PaneBinding* bindingOfPane(Attachment& attachment, const PaneState* pane) {
  if (pane == nullptr) return nullptr;
  const auto found = std::find_if(attachment.paneBindings.begin(), attachment.paneBindings.end(),
                                  [&](const PaneBinding& b) { return b.pane == pane; });
  return found == attachment.paneBindings.end() ? nullptr : &*found;
}

namespace {

// An attachment binds at most this many panes.
constexpr std::size_t kMaxBoundPanes = 256;
constexpr uint64_t kDisplacedDrainMs = 5000;
// How long an attachment record waits for its client to come back.
constexpr uint64_t kRecordGraceMicros = 600'000'000;

constexpr uint8_t kWorkspaceMode = 0x01;

std::size_t boundPaneCount(const Attachment& attachment) {
  return static_cast<std::size_t>(std::count_if(attachment.paneBindings.begin(), attachment.paneBindings.end(),
                                                [](const PaneBinding& b) { return b.pane != nullptr; }));
}

// Selections of kinds 2 and 3 (control and management) bind no panes.
bool bindsPanes(const Attachment& attachment) { return attachment.grantedTarget.kind < 2; }

// The client's input goes into a pane under its attachment's identity; the
// gate lets it through only for the connection that bound the pane.
void grantInput(Daemon& daemon, const Client& client) {
  const Attachment& attachment = *client.attachment;
  const U128 owner = attachment.attachmentIdentity();
  const InputGrant grant{ClientIdentity{attachment.clientIdentity.low, attachment.clientIdentity.high},
                         InputKey{owner.low, owner.high}, true, client.clientId};
  const bool held = std::any_of(
      daemon.attachmentBook.inputGrants.begin(), daemon.attachmentBook.inputGrants.end(), [&](const InputGrant& g) {
        return g.connection == grant.connection && g.key == grant.key && g.client == grant.client;
      });
  if (!held) daemon.attachmentBook.inputGrants.push_back(grant);
}

// The workspace's latest record for this attachment has gone out whole: its
// frame is written, and a record sent as a bulk transfer has left the queue.
bool workspaceRecordDelivered(const Attachment& attachment, uint32_t workspaceId) {
  const auto slot = attachment.structureSlots.find(workspaceId);
  if (slot == attachment.structureSlots.end()) return false;
  const StructureSlot& record = slot->second;
  return record.revisionSent != 0 && record.revisionSent == record.revision &&
         (record.transferId == 0 || !attachment.queue.hasBulkTransfer(record.transferId));
}

}  // namespace

std::optional<std::size_t> indexOfClient(const Daemon& daemon, uint32_t clientId) {
  for (std::size_t i = 0; i < daemon.clientTable.clients.size(); ++i) {
    if (daemon.clientTable.clients[i].clientId == clientId) return i;
  }
  return std::nullopt;
}


void Daemon::withdrawInputGrants(const Client& client) {
  std::erase_if(attachmentBook.inputGrants,
                [&](const InputGrant& grant) { return grant.connection == client.clientId; });
}

namespace {

// The owner's input waiting in the pane goes, and a paste it left open is
// closed for the program.
void withdrawOwnerInput(PaneState& pane, U128 owner, uint64_t nowMicros) {
  pane.raiseInputTime(nowMicros);
  pane.queue.withdrawOwner(owner, pane.receipts);
  if (pane.encoder != nullptr) (void)pane.encoder->repairAfterWithdrawal(InputKey{owner.low, owner.high});
}

// Whether input of the attachment the key names still waits in a pane.
bool inputWaits(const Daemon& daemon, InputKey key) {
  const U128 owner{key.first, key.second};
  return std::any_of(daemon.sessionTable.sessions.begin(), daemon.sessionTable.sessions.end(),
                     [&](const std::unique_ptr<Session>& session) {
                       if (!session->paneState) return false;
                       const std::deque<ClientItem>& items = session->paneState->queue.items;
                       return std::any_of(items.begin(), items.end(),
                                          [&](const ClientItem& item) { return item.attachmentIdentity == owner; });
                     });
}

}  // namespace

void Daemon::retireInputGrants(const Client& client) {
  // Input the client sent before it left was let through the gate when it
  // came; it still reaches the program, as typing does that the program
  // reads late.
  std::erase_if(attachmentBook.inputGrants, [&](InputGrant& grant) {
    if (grant.connection != client.clientId) return false;
    if (!inputWaits(*this, grant.key)) return true;
    grant.departed = true;
    return false;
  });
}

void Daemon::pruneDepartedInputGrants() {
  std::erase_if(attachmentBook.inputGrants,
                [&](const InputGrant& grant) { return grant.departed && !inputWaits(*this, grant.key); });
}

void Daemon::withdrawRefusedInput(Session& session) {
  if (!session.paneState) return;
  PaneState& pane = *session.paneState;
  std::vector<U128> refused;
  for (const ClientItem& item : pane.queue.items) {
    const U128 owner = item.attachmentIdentity;
    if (owner.isZero() || std::find(refused.begin(), refused.end(), owner) != refused.end()) continue;
    if (!inputGate(InputKey{owner.low, owner.high}, ClientIdentity{item.clientIdentity.low, item.clientIdentity.high})) {
      refused.push_back(owner);
    }
  }
  const uint64_t now = monotonicMicroseconds();
  for (const U128 owner : refused) withdrawOwnerInput(pane, owner, now);
}

void Daemon::resumeHandedInput() {
  for (const std::unique_ptr<Session>& session : sessionTable.sessions) {
    if (!session->paneState) continue;
    ClientItemQueue& queue = session->paneState->queue;
    for (const ClientItem& item : queue.items) {
      // The host's own items pass no gate.
      if (item.attachmentIdentity.isZero()) continue;
      const InputGrant grant{ClientIdentity{item.clientIdentity.low, item.clientIdentity.high},
                             InputKey{item.attachmentIdentity.low, item.attachmentIdentity.high}, true, 0, true};
      const bool held = std::any_of(attachmentBook.inputGrants.begin(), attachmentBook.inputGrants.end(),
                                    [&](const InputGrant& g) {
                                      return g.connection == 0 && g.key == grant.key && g.client == grant.client;
                                    });
      if (!held) attachmentBook.inputGrants.push_back(grant);
    }
    // Whether the predecessor's drain was waiting for room does not
    // travel: the items are offered once the pane's queue has gone out.
    queue.waitingForRoom = !queue.items.empty();
  }
}

namespace {

// A pane as the log names it: where it is and what runs in it.
std::string namedPane(const Daemon& daemon, const PaneState& pane) {
  uint32_t sessionId = 0;
  for (const std::unique_ptr<Session>& session : daemon.sessionTable.sessions) {
    if (session->paneState.get() == &pane) sessionId = session->id;
  }
  const std::string named = busyPaneText(daemon, sessionId);
  return named.empty() ? "a pane" : named;
}

}  // namespace

void Daemon::installAttachmentHooks(AttachmentHooks& hooks, uint32_t clientId) {
  hooks.admission = [this, clientId](const Greet& greet) { return greetClient(clientId, greet); };
  hooks.identityHolder = [this, clientId](U128 identity, bool self, std::span<const U128> panes) {
    return describeIdentityHolder(clientId, identity, self, panes);
  };
  hooks.paneLookup = [this](U128 paneIdentity) -> PaneState* {
    for (const std::unique_ptr<Session>& session : sessionTable.sessions) {
      if (session->paneState && session->paneState->paneIdentity == paneIdentity) return session->paneState.get();
    }
    return nullptr;
  };
  hooks.paneScreenUnsent = [this, clientId](const PaneState& pane, uint32_t binding, std::string_view reason) {
    std::fprintf(stderr, "daemon: %s cannot be shown to client %u (binding %u): %.*s\n",
                 namedPane(*this, pane).c_str(), clientId, binding, static_cast<int>(reason.size()), reason.data());
  };
  hooks.placeLost = [this, clientId](const PaneState& pane) {
    std::fprintf(stderr,
                 "daemon: client %u comes back to %s without its place there (a newer client took it, or it was "
                 "away too long): the pane goes to it whole\n",
                 clientId, namedPane(*this, pane).c_str());
  };
  hooks.budgetSource = [this, clientId]() -> OutboundBudget {
    const std::optional<std::size_t> index = indexOfClient(*this, clientId);
    if (!index) return {};  // no counters: nothing is short
    uint64_t total = 0;
    for (const Client& each : clientTable.clients) total += clientRetainedBytes(each);
    const Client& client = clientTable.clients[*index];
    const uint64_t retained = clientRetainedBytes(client);
    const ByteBudget* charge = client.outboundCharge.get();
    // The queued bytes travel as the use; a counter holds only what is
    // charged to it (retained transfers), so nothing is counted twice.
    clientTable.budgetView.client = {charge != nullptr ? charge->limit : kPerClientOutboundCap,
                                     charge != nullptr ? charge->used : 0};
    clientTable.budgetView.global = {
        clientTable.outboundBudget ? clientTable.outboundBudget->limit : kAggregateOutboundCap,
        clientTable.outboundBudget ? clientTable.outboundBudget->used : 0};
    return OutboundBudget{&clientTable.budgetView.client, &clientTable.budgetView.global, retained, total,
                          client.outboundCharge,          clientTable.outboundBudget};
  };
  hooks.overBudget = [this] {
    for (Client& each : clientTable.clients) {
      if (each.attachment && !each.attachment->abandoningTransfers) each.attachment->abandonQueuedTransfers();
    }
  };
  hooks.budget = [this](uint64_t bytes) {
    uint64_t retained = 0;
    for (const Client& each : clientTable.clients) retained += clientRetainedBytes(each);
    return retained <= kAggregateInboundCap && kAggregateInboundCap - retained >= bytes;
  };
  hooks.creditedUpload = [this, clientId](const ClientBulkChunk& chunk) -> uint8_t {
    const std::optional<std::size_t> index = indexOfClient(*this, clientId);
    return index ? acceptPasteChunk(*index, chunk) : 0;
  };
  hooks.creditedUploadHolds = [this, clientId](uint32_t transferId) {
    const std::optional<std::size_t> index = indexOfClient(*this, clientId);
    return index && pasteUploadHolds(*index, transferId);
  };
  hooks.presence = [this](const AttachmentRecord& record,
                          std::span<const U128> sharedPanes) -> std::optional<RosterDetail> {
    const auto live = std::find_if(clientTable.clients.begin(), clientTable.clients.end(), [&](const Client& c) {
      return !c.closing && c.clientId == record.liveSerial && c.clientId != 0;
    });
    if (live == clientTable.clients.end()) return std::nullopt;
    RosterDetail detail;
    detail.first = live->clientId;
    const std::string_view path = live->peerExecutablePath;
    const std::size_t slash = path.rfind('/');
    detail.text2 = boundedRecordText(slash == std::string_view::npos ? path : path.substr(slash + 1), 256);
    detail.text3 = boundedRecordText(live->agentText, 65535);
    detail.byte = live->isLocal;
    for (const U128 pane : sharedPanes) detail.panes.push_back({pane, 0});
    return detail;
  };
  hooks.clipboardAuthority = [this, clientId](uint32_t binding, uint32_t request) {
    const std::optional<std::size_t> index = indexOfClient(*this, clientId);
    return index && acceptHelperAnswer(*index, binding, request);
  };
  // Both find the client anew: one that has gone drives nothing.
  hooks.paneDrive = [this, clientId](uint32_t paneHandle, uint32_t key) {
    const std::optional<std::size_t> index = indexOfClient(*this, clientId);
    return index && clientMayDrivePane(*index, paneHandle, key);
  };
  hooks.sessionDrive = [this, clientId](uint32_t paneHandle, uint32_t generation) {
    const std::optional<std::size_t> index = indexOfClient(*this, clientId);
    return index && clientDrivesOwnSession(*index, paneHandle, generation);
  };
}

// A client that greeted for a workspace holds every pane of it.
void Daemon::holdWorkspaceSessions(Client& client, const Workspace& workspace) {
  client.sessionBindings.reserve(client.sessionBindings.size() + workspace.panes.size());
  for (const WorkspacePane& entry : workspace.panes) {
    if (entry.sessionID != 0 && findSession(entry.sessionID) != nullptr) (void)client.attend(entry.sessionID);
  }
}

void Daemon::attachClientToSession(std::size_t index, Session& session) {
  if (index >= clientTable.clients.size()) return;
  Client& client = clientTable.clients[index];
  client.boundSession = session.id;
  Workspace& workspace = workspaceOfSession(session);
  client.boundWorkspace = workspace.id;
  if (client.attachment) {
    for (const uint32_t id : client.sessionBindings) {
      const Session* bound = findSession(id);
      PaneBinding* binding = bound != nullptr ? bindingOfPane(*client.attachment, bound->paneState.get()) : nullptr;
      if (binding != nullptr) client.attachment->releaseBinding(binding->number, false);
    }
  }
  client.sessionBindings.clear();
  client.subscriptionPanes.clear();
  if ((client.greetingFlags & kWorkspaceMode) != 0) {
    holdWorkspaceSessions(client, workspace);
  } else {
    client.sessionBindings.push_back(session.id);
  }
  for (const uint32_t id : std::vector<uint32_t>(client.sessionBindings)) {
    if (Session* bound = findSession(id)) refreshForeground(*bound);
  }
  // The workspace's panes gained a client, and a client that shows the
  // workspace gets its current record.
  workspaceTable.structureChanged = 1;
  const uint32_t clientId = client.clientId;
  syncClientBindings(index);
  const std::optional<std::size_t> again = indexOfClient(*this, clientId);
  if (again) flushClientOutput(*again);
}

void Daemon::syncClientBindings(std::size_t index) {
  if (index >= clientTable.clients.size() || !clientTable.clients[index].attachment) return;
  if (clientTable.clients[index].attachment->state != AttachmentState::Attached) return;
  syncPaneBindings(index);
}

void Daemon::syncPaneBindings(std::size_t index) {
  if (index >= clientTable.clients.size() || clientTable.clients[index].closing ||
      !clientTable.clients[index].attachment)
    return;
  const uint32_t clientId = clientTable.clients[index].clientId;
  const auto waiting = [this](const Client& client) {
    return std::any_of(client.sessionBindings.begin(), client.sessionBindings.end(), [&](uint32_t id) {
      const Session* session = findSession(id);
      return session != nullptr && session->paneState &&
             bindingOfPane(*client.attachment, session->paneState.get()) == nullptr;
    });
  };
  {
    const Client& client = clientTable.clients[index];
    if (client.attachment->state != AttachmentState::Attached || !bindsPanes(*client.attachment)) return;
    if (!waiting(client)) return;
  }
  const bool person = !clientIsAgent(clientTable.clients[index]);
  if (person) {
    // The app learns a pane from its workspace's record: the record that
    // lists it goes out first.
    workspaceTable.structureChanged = 1;
    refreshAttachedClients();
    const std::optional<std::size_t> again = indexOfClient(*this, clientId);
    if (!again || clientTable.clients[*again].closing || !clientTable.clients[*again].attachment) return;
    index = *again;
  }
  Client& client = clientTable.clients[index];
  Attachment& attachment = *client.attachment;
  if (attachment.state != AttachmentState::Attached) return;
  bool bound = false;
  for (const uint32_t id : client.sessionBindings) {
    Session* session = findSession(id);
    if (session == nullptr || !session->paneState || bindingOfPane(attachment, session->paneState.get())) continue;
    // Left for a later pass, once that record is out.
    if (person && !workspaceRecordDelivered(attachment, workspaceOfSession(*session).id)) continue;
    if (boundPaneCount(attachment) >= kMaxBoundPanes) break;
    const uint32_t number = attachment.bindPane(*session->paneState);
    if (number == 0) continue;
    // How the background image fits stands until the program changes it:
    // an app bound later learns the fit in force.
    if (session->terminal && !(session->terminal->backgroundFit == BackgroundFit{})) {
      if (const auto notice = encodePaneRequestNotice(number, backgroundFitRequest(session->terminal->backgroundFit))) {
        (void)attachment.sendNotice(*notice);
      }
    }
    grantInput(*this, client);
    scheduleCatchUp(*session, monotonicMilliseconds());
    // The new binding needs the pane published now.
    if (session->paneState->current == 0 || session->paneState->published == 0) session->changed = true;
    bound = true;
  }
  // The bindings go out now, behind the record that lists their panes.
  if (bound) {
    drainAttachmentFrames(index);
    flushClientOutput(index);
  }
}

bool Daemon::awaitsDeliveredRecord(std::size_t index) const {
  if (index >= clientTable.clients.size() || clientTable.clients[index].closing ||
      !clientTable.clients[index].attachment)
    return false;
  const Client& client = clientTable.clients[index];
  const Attachment& attachment = *client.attachment;
  if (attachment.state != AttachmentState::Attached || !bindsPanes(attachment) || clientIsAgent(client)) return false;
  return std::any_of(client.sessionBindings.begin(), client.sessionBindings.end(), [&](uint32_t id) {
    const Session* session = findSession(id);
    if (session == nullptr || !session->paneState) return false;
    const PaneState* pane = session->paneState.get();
    if (std::any_of(attachment.paneBindings.begin(), attachment.paneBindings.end(),
                    [&](const PaneBinding& b) { return b.pane == pane; })) {
      return false;
    }
    // Only a workspace that lists the session has a record to wait for.
    return std::any_of(workspaceTable.workspaces.begin(), workspaceTable.workspaces.end(),
                       [&](const std::unique_ptr<Workspace>& workspace) {
                         return std::any_of(workspace->panes.begin(), workspace->panes.end(),
                                            [&](const WorkspacePane& listed) {
                                              return listed.sessionID == id && listed.paneID != 0;
                                            }) &&
                                workspaceRecordDelivered(attachment, workspace->id);
                       });
  });
}

void Daemon::followUpReceive(std::size_t index, AttachmentState stateBefore, uint64_t resyncsBefore) {
  if (index >= clientTable.clients.size() || clientTable.clients[index].closing ||
      !clientTable.clients[index].attachment)
    return;
  const uint32_t clientId = clientTable.clients[index].clientId;
  {
    Client& client = clientTable.clients[index];
    const Attachment& attachment = *client.attachment;
    // Who is attached, and how, is part of what the clients are sent.
    if (attachment.state != stateBefore) workspaceTable.structureChanged = 1;
    if (attachment.state == AttachmentState::Closing) {
      if (attachment.farewellSent && attachment.farewellCode == 0) client.endedForGood = true;
      forgetRemovedAttachments();
      return;
    }
    if (attachment.state != AttachmentState::Attached) return;
    // Only the latest divergence of the chunk is worth a line.
    if (attachment.resyncCount > resyncsBefore && attachment.resyncMismatchIndex != UINT32_MAX) {
      std::fprintf(stderr, "daemon: client %zu diverged at generation %llu: the first row it built differently is %u\n",
                   index, static_cast<unsigned long long>(attachment.lastResyncValue), attachment.resyncMismatchIndex);
    }
    // Panes the attachment bound on its own (a resume) become session
    // entries: the client drives them as any pane it binds, and what the
    // pane shows goes out to it now.
    for (const PaneBinding& binding : attachment.paneBindings) {
      if (binding.pane == nullptr) continue;
      for (const std::unique_ptr<Session>& session : sessionTable.sessions) {
        if (session->paneState.get() == binding.pane && !client.boundTo(session->id)) {
          client.sessionBindings.push_back(session->id);
          grantInput(*this, client);
          scheduleCatchUp(*session, monotonicMilliseconds());
          if (session->paneState->current == 0 || session->paneState->published == 0) session->changed = true;
        }
      }
    }
    if (stateBefore == AttachmentState::New && client.sessionBindings.empty() && client.boundSession != 0) {
      if (Session* session = findSession(client.boundSession)) attachClientToSession(index, *session);
    } else if (stateBefore == AttachmentState::New && (client.greetingFlags & kWorkspaceMode) != 0) {
      // A comeback for a workspace holds what any greeting for it holds:
      // besides the panes it reclaimed, the workspace's other panes, bound
      // afresh.
      const auto held = std::find_if(workspaceTable.workspaces.begin(), workspaceTable.workspaces.end(),
                                     [&](const std::unique_ptr<Workspace>& w) { return w->id == client.boundWorkspace; });
      if (held != workspaceTable.workspaces.end()) {
        const std::size_t before = client.sessionBindings.size();
        holdWorkspaceSessions(client, **held);
        for (std::size_t i = before; i < client.sessionBindings.size(); ++i) {
          if (Session* session = findSession(client.sessionBindings[i])) refreshForeground(*session);
        }
        if (client.sessionBindings.size() != before) workspaceTable.structureChanged = 1;
      }
    }
  }
  closeDisplacedConnections();
  forgetRemovedAttachments();
  if (const std::optional<std::size_t> again = indexOfClient(*this, clientId)) adoptAttachmentIdentity(*again);
  if (const std::optional<std::size_t> again = indexOfClient(*this, clientId)) {
    for (const uint32_t id : std::vector<uint32_t>(clientTable.clients[*again].sessionBindings)) {
      Session* session = findSession(id);
      if (session == nullptr) continue;
      noteSessionViewers(*session);
      // What was published since the last catch-up reaches the followers.
      if (session->paneState && session->paneState->frameGeneration != session->generationSeen) {
        session->generationSeen = session->paneState->frameGeneration;
        scheduleCatchUp(*session, monotonicMilliseconds());
      }
    }
  }
  if (const std::optional<std::size_t> again = indexOfClient(*this, clientId)) {
    takeClientViews(*again);
  }
  if (const std::optional<std::size_t> again = indexOfClient(*this, clientId)) {
    syncPaneBindings(*again);
    for (const uint32_t id : std::vector<uint32_t>(clientTable.clients[*again].sessionBindings)) {
      if (Session* session = findSession(id)) noteSessionViewers(*session);
    }
  }
  if (const std::optional<std::size_t> again = indexOfClient(*this, clientId)) installClientTypography(*again);
  if (stateBefore != AttachmentState::Attached) announcePendingRequests(clientId);
  if (const std::optional<std::size_t> again = indexOfClient(*this, clientId)) {
    markOwnedSessionsChanged(*again);
    deliverClipboardAnswers(*again);
  }
}

// A person who came to watch a session while an agent's request to attach
// to it or to end it is still open is asked too: without it, a request made
// while nobody watched could only run out.
void Daemon::announcePendingRequests(uint32_t clientId) {
  const std::optional<std::size_t> person = indexOfClient(*this, clientId);
  if (!person || clientIsAgent(clientTable.clients[*person])) return;
  const uint64_t now = monotonicMilliseconds();
  for (std::size_t i = 0; i < clientTable.clients.size(); ++i) {
    const Client& asker = clientTable.clients[i];
    if (i == *person || !asker.consentPending || now >= asker.consentDeadline) continue;
    const std::vector<uint32_t>& watched = clientTable.clients[*person].sessionBindings;
    if (std::find(watched.begin(), watched.end(), asker.consentSessionId) == watched.end()) continue;
    noteAttachOrTerminate(i, *person, true);
  }
}

// A client that got its attachment identity keeps, under it, every place it
// held under its provisional one: the size it pinned or set, its viewer
// entries, and its standing as a session's preferred driver.
void Daemon::adoptAttachmentIdentity(std::size_t index) {
  const Client& client = clientTable.clients[index];
  if (!client.attachment || client.attachment->attachmentRecord == nullptr) return;
  const U128 identity = viewerIdentityOf(client);
  const U128 provisional{client.clientId, 0};
  if (identity == provisional) return;
  for (const uint32_t id : client.sessionBindings) {
    Session* session = findSession(id);
    if (session == nullptr) continue;
    if (session->hasPreferred && session->preferredIdentity == provisional) session->preferredIdentity = identity;
    if (!session->paneState) continue;
    PaneViewerSet& set = session->paneState->viewers;
    if (set.hasFixedSize && set.fixedOwner == provisional) set.fixedOwner = identity;
    if (set.hasExplicitSize && set.explicitOwner == provisional) set.explicitOwner = identity;
    const auto old = std::find_if(set.viewers.begin(), set.viewers.end(),
                                  [&](const ViewerEntry& e) { return e.identity == provisional; });
    if (old == set.viewers.end()) continue;
    const auto kept = std::find_if(set.viewers.begin(), set.viewers.end(),
                                   [&](const ViewerEntry& e) { return e.identity == identity; });
    if (kept == set.viewers.end()) {
      old->identity = identity;
      continue;
    }
    if (old->hasViewportSize && (!kept->hasViewportSize || old->viewportSizeTime >= kept->viewportSizeTime)) {
      kept->viewportSize = old->viewportSize;
      kept->viewportSizeTime = old->viewportSizeTime;
      kept->hasViewportSize = true;
    }
    if (old->hasWindowSize && (!kept->hasWindowSize || old->windowSizeTime >= kept->windowSizeTime)) {
      kept->windowSize = old->windowSize;
      kept->windowSizeTime = old->windowSizeTime;
      kept->hasWindowSize = true;
    }
    if (old->focused && (!kept->focused || kept->focusTime < old->focusTime)) {
      kept->focused = true;
      kept->focusTime = old->focusTime;
    }
    kept->lastSeen = std::max(kept->lastSeen, old->lastSeen);
    set.viewers.erase(old);
  }
}

// An owner's bindings want their panes published now.
void Daemon::markOwnedSessionsChanged(std::size_t index) {
  Client& client = clientTable.clients[index];
  if (!client.attachment || client.attachment->role != static_cast<uint8_t>(AttachmentRole::Owner)) return;
  for (const uint32_t id : client.sessionBindings) {
    Session* session = findSession(id);
    if (session == nullptr || !session->paneState) continue;
    if (bindingOfPane(*client.attachment, session->paneState.get()) == nullptr) continue;
    if (session->paneState->current == 0) session->changed = true;
  }
}

// New font facts of a client reach the terminals of the sessions it is
// bound to; a terminal already holding equal facts keeps its epoch.
void Daemon::installClientTypography(std::size_t index) {
  Client& client = clientTable.clients[index];
  if (!client.attachment || client.attachment->typography == nullptr) return;
  const Attachment& attachment = *client.attachment;
  // Changed facts go to every bound session; unchanged ones only to a
  // session that has not had them from this client (one bound since), so
  // that two clients with different fonts do not take turns on every
  // receive. Facts that fail their check reach no terminal, but count as
  // handed on.
  const bool changed = client.typographyApplied != attachment.typographyChanges;
  client.typographyApplied = attachment.typographyChanges;
  const bool valid = attachment.typography->isValid();
  for (const uint32_t id : client.sessionBindings) {
    Session* session = findSession(id);
    if (session == nullptr || !session->terminal) continue;
    const bool given = std::find(client.typographySessions.begin(), client.typographySessions.end(), id) !=
                       client.typographySessions.end();
    if (!valid || (!changed && given)) continue;
    Terminal& terminal = *session->terminal;
    const uint64_t epoch = terminal.blockLayouts.epoch;
    terminal.installTypographyFacts(attachment.typography);
    if (terminal.blockLayouts.epoch == epoch) continue;  // it used these facts already
    // Blocks laid out with the old metrics are gone; the program places
    // them again once it has read the new ones.
    for (int screen = 0; screen < 2; ++screen) {
      while (!terminal.placedBlocks[screen].empty()) {
        PlacedBlockTable::remove(terminal, screen, terminal.placedBlocks[screen].records.size() - 1);
      }
    }
  }
  client.typographySessions = client.sessionBindings;
}

// The view the client's facts give, then each viewport it reported since,
// each a change of its view of its own.
void Daemon::takeClientViews(std::size_t index) {
  if (index >= clientTable.clients.size() || !clientTable.clients[index].attachment) return;
  Attachment& attachment = *clientTable.clients[index].attachment;
  std::vector<std::array<uint16_t, 8>> viewports = std::move(attachment.pendingViewports);
  attachment.pendingViewports.clear();
  ClientView fromFacts = clientTable.clients[index].view;
  const DisplayFacts& facts = attachment.clientFacts;
  // The facts give the view its size only when they are new: a viewport the
  // client reported since is its newer word, which the same facts taken
  // again at its next receive would undo.
  std::optional<DisplayFacts>& taken = clientTable.clients[index].viewFacts;
  const bool factsNew = !taken || !(*taken == facts);
  taken = facts;
  if (factsNew && facts.rows != 0 && facts.columns != 0) {
    fromFacts.geometry = {facts.rows, facts.columns, facts.pixelWidth, facts.pixelHeight, facts.pixelWidth,
                          facts.pixelHeight};
    fromFacts.hasGeometry = true;
  }
  if (attachment.hasClientPalettes != 0) {
    fromFacts.paletteA = attachment.clientPalettes[0];
    fromFacts.paletteB = attachment.clientPalettes[1];
    fromFacts.hasPalettes = true;
  }
  updateClientView(index, fromFacts);
  for (const auto& values : viewports) {
    if (index >= clientTable.clients.size() || values[0] == 0 || values[1] == 0) continue;
    ClientView reported = clientTable.clients[index].view;
    for (size_t i = 0; i < 6; ++i) reported.geometry[i] = values[i];
    reported.hasGeometry = true;
    updateClientView(index, reported);
  }
}

void Daemon::closeDisplacedConnections() {
  std::vector<uint64_t> displaced;
  displaced.swap(attachmentBook.attachmentTable.displacedSerials);
  for (const uint64_t serial : displaced) {
    const std::optional<std::size_t> index = indexOfClient(*this, static_cast<uint32_t>(serial));
    if (!index || serial > UINT32_MAX) continue;
    Client& client = clientTable.clients[*index];
    if (!client.attachment) {
      removeClient(*index);
      continue;
    }
    if (client.attachment->state != AttachmentState::Closing) client.attachment->failSuperseded();
    const uint64_t now = monotonicMilliseconds();
    client.drainDeadline = now + kDisplacedDrainMs;
    client.stallSince = now;
    client.stallPending = clientQueuedBytes(*index);
  }
}

void Daemon::releaseSessionPane(Session& session) {
  const PaneState* pane = session.paneState.get();
  if (pane == nullptr) return;
  for (Client& client : clientTable.clients) {
    if (!client.attachment) continue;
    Attachment& attachment = *client.attachment;
    while (PaneBinding* binding = bindingOfPane(attachment, pane)) attachment.releaseBinding(binding->number, false);
    // Announced references to the pane go with it, and the client is told.
    std::vector<int32_t> announced;
    for (const FollowedPaneReference& r : attachment.paneRefs) {
      if (r.pane == pane) announced.push_back(r.reference);
    }
    for (const int32_t reference : announced) attachment.unbindPane(static_cast<uint32_t>(reference));
    if (boundPaneCount(attachment) == 0) withdrawInputGrants(client);
  }
}

void Daemon::settlePaneInput(Session& session) {
  if (!session.paneState) return;
  PaneState& pane = *session.paneState;
  pane.receipts.settle(monotonicMicroseconds(), pane.settleWindowMicros);
}

void Daemon::prepareAttachment(Client& client) {
  if (attachmentBook.attachmentTable.hostIdentity.isZero()) {
    attachmentBook.attachmentTable.hostIdentity = {hostFacts.instanceNonce, hostFacts.instanceId};
  }
  // Also when a refused handover drew the identity before any client came:
  // without it a lost client's place would go at once.
  if (attachmentBook.attachmentTable.gracePeriod == 0) attachmentBook.attachmentTable.gracePeriod = kRecordGraceMicros;
  Attachment& attachment = *client.attachment;
  attachment.attachmentTable = &attachmentBook.attachmentTable;
  attachment.connectionSerial = client.clientId;
  attachment.host.tableIdentity = attachmentBook.attachmentTable.hostIdentity;
  // Probes, Echoes and small pane updates may travel as DATAGRAM frames, to
  // a peer that said it takes them.
  if (client.quicConnection != nullptr && client.quicConnection->peerTakesDatagrams()) {
    attachment.sendConfig.datagramSize = kQuicMaxDatagramFrame;
  }
}

void Daemon::forgetRemovedAttachments() {
  attachmentBook.attachmentTable.expireAwaiting(monotonicMicroseconds());
  std::vector<RemovedRecord>& removed = attachmentBook.attachmentTable.removed;
  if (removed.empty()) return;
  const auto wasRemoved = [&](U128 identity) {
    return std::any_of(removed.begin(), removed.end(), [&](const RemovedRecord& r) { return r.identity == identity; });
  };
  // A pane keeps a removed record's effect cursor and viewer entry for no
  // one: without this its 64 cursor slots would run out.
  for (const std::unique_ptr<Session>& session : sessionTable.sessions) {
    if (!session->paneState) continue;
    PaneState& pane = *session->paneState;
    for (EffectCursorSlot& slot : pane.effectLog.readers.slots) {
      if (slot.state != static_cast<uint8_t>(EffectCursorSlot::State::Free) && wasRemoved(slot.holder)) {
        slot.state = static_cast<uint8_t>(EffectCursorSlot::State::Free);
      }
    }
    std::erase_if(pane.viewers.viewers, [&](const ViewerEntry& entry) { return wasRemoved(entry.identity); });
  }
  // Nor is a gone record's token standing watched any more (nor handed over).
  std::erase_if(tokenState.tokenWatch, [&](const TokenWatchEntry& entry) {
    return wasRemoved(entry.identity) && attachmentBook.attachmentTable.findByIdentity(entry.identity) == nullptr;
  });
  const uint64_t now = monotonicMicroseconds();
  for (const RemovedRecord& gone : removed) {
    if (gone.expired) forgetIdentityInPanes(gone.identity, now);
  }
  removed.clear();
}

// A client that did not come back in time, or was sent away, never resends,
// nor asks about, what it left queued: its input waiting in the panes is
// dropped (a paste it left open is closed for the program), and no grant
// lets its identity write again. A client that left for good keeps its last
// input going out.
void Daemon::forgetIdentityInPanes(U128 identity, uint64_t nowMicros) {
  const InputKey key{identity.low, identity.high};
  std::erase_if(attachmentBook.inputGrants, [&](const InputGrant& grant) { return grant.key == key; });
  for (const std::unique_ptr<Session>& session : sessionTable.sessions) {
    if (session->paneState) withdrawOwnerInput(*session->paneState, identity, nowMicros);
  }
}

void Daemon::leaveAttachment(Client& client) {
  retireInputGrants(client);
  if (!client.attachment) return;
  Attachment& attachment = *client.attachment;
  attachment.releaseBindings();
  AttachmentRecord* record = attachment.attachmentRecord;
  if (record != nullptr && record->liveSerial == attachment.connectionSerial) {
    const U128 identity = record->identity;
    attachment.saveResumeCursors();
    // A client that said goodbye is not waited for; any other may resume.
    if (client.endedForGood) {
      attachmentBook.attachmentTable.remove(identity);
    } else {
      attachmentBook.attachmentTable.detachRecord(identity, attachment.connectionSerial, monotonicMicroseconds());
    }
  }
  forgetRemovedAttachments();
}

}  // namespace talvenrik
