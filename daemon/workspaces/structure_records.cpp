// The published structure record of each workspace, live or kept, and its
// revision: rebuilt from the published description when the structure may
// have changed, published anew only when its bytes differ, and queued for
// the attached clients that may see the workspace. Tree operations name the
// revision they last read, so a revision rises only with changed bytes.
// Also the arming of the host state write and the viewing marks.

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "core/byte_codec.h"
#include "core/host_helpers.h"
#include "daemon/daemon.h"
#include "workspace/structure_record.h"

namespace talvenrik {

namespace {

// Counted from the first arming: armings before the deadline do not move it, so a burst of changes
// shares one deadline.
constexpr uint64_t kHostStateDelayMs = 1000;
// Largest published record, in bytes, that the upkeep queues for a client. A larger one still gets
// its slot and its revision, and the loop over the clients passes it over.
constexpr std::size_t kQueuedRecordLimit = 1048576;
// Tested with "greater than" before a reference is added, so at 255 entries one more is still made
// and at 256 none is.
constexpr std::size_t kFollowedPaneLimit = 255;
constexpr uint8_t kSessionBound = 17;
constexpr uint8_t kEventSessionViewed = 3;

// Clamped before the narrowing: 70000 cells become 65535, where a bare cast would wrap to 4464,
// and a negative count becomes 0.
uint16_t cellCount(int32_t value) { return static_cast<uint16_t>(std::clamp(value, 0, 65535)); }

// The workspace that shows the session: the first whose first entry for it
// names a pane.
const Workspace* workspaceShowing(const Daemon& daemon, uint32_t sessionId) {
  for (const std::unique_ptr<Workspace>& workspace : daemon.workspaceTable.workspaces) {
    const auto entry = std::find_if(workspace->panes.begin(), workspace->panes.end(),
                                    [&](const WorkspacePane& listed) { return listed.sessionID == sessionId; });
    // Only the first entry for the session counts. If it has pane 0, a later entry in the same
    // workspace is not looked at and the search moves on to the next workspace.
    if (entry != workspace->panes.end() && entry->paneID != 0) return workspace.get();
  }
  return nullptr;
}

}  // namespace

// Walks the split tree depth first. Each leaf appends one pane to out, so out lists the panes in
// first-before-second order, and sizes are worked out on the way back up. An unused index gives a
// default node and appends nothing.
LayoutNodeDescription buildLiveTabLayout(const Daemon& daemon, const LayoutTree& tree, int32_t index,
                                         uint32_t workspaceID, std::vector<PaneDescription>& out) {
  LayoutNodeDescription node;
  if (!tree.isUsed(index)) return node;
  const LayoutNode& slot = tree.nodes[static_cast<std::size_t>(index)];
  if (!tree.isLeaf(index)) {
    node.axis = slot.axis != 0 ? 1 : 0;
    node.ratio = static_cast<double>(slot.ratio);
    node.children.push_back(buildLiveTabLayout(daemon, tree, slot.first, workspaceID, out));
    node.children.push_back(buildLiveTabLayout(daemon, tree, slot.second, workspaceID, out));
    // Needs both children in place, since the size of a split comes from theirs.
    node.sizeFromChildren();
    return node;
  }
  const auto pane = static_cast<uint32_t>(slot.paneID);
  uint32_t sessionId = 0;
  const auto workspace = std::find_if(daemon.workspaceTable.workspaces.begin(), daemon.workspaceTable.workspaces.end(),
                                      [&](const std::unique_ptr<Workspace>& w) { return w->id == workspaceID; });
  if (workspace != daemon.workspaceTable.workspaces.end()) sessionId = (*workspace)->sessionOfPane(pane);
  const Session* session = daemon.findSession(sessionId);
  // The workspace may still list a session that is gone. The pane is then described with session
  // 0, not with a number that no longer leads anywhere.
  if (session == nullptr) sessionId = 0;
  PaneDescription described;
  described.paneID = pane;
  described.sessionID = sessionId;
  described.label = std::string(daemon.workspaceTable.labelRegistry.find(ObjectKind::Pane, pane));
  described.tags = daemon.tagsOf(ObjectKind::Pane, pane);
  PaneMetadata metadata;
  if (session != nullptr) {
    described.sessionLabel = std::string(daemon.workspaceTable.labelRegistry.find(ObjectKind::Session, sessionId));
    described.sessionTags = daemon.tagsOf(ObjectKind::Session, sessionId);
    if (session->paneState) {
      node.paneIdentity = U128{session->paneState->paneIdentity.low, session->paneState->paneIdentity.high};
      // The revision of what the host says of the pane: a client that
      // compares it with the one it holds sees that the pane changed. Its
      // screen's frames do not move it.
      node.paneRevision = session->paneState->publishedRevision;
    }
    if (session->terminal) {
      metadata.rows = cellCount(session->terminal->rows);
      metadata.columns = cellCount(session->terminal->columns);
    }
    mergeAttachedClients(described.attachedClients, daemon.attachedClients(sessionId));
  }
  described.metadata = PaneMetadata::clamp(std::move(metadata));
  // A node spans at least one cell each way even when the metadata says 0. Both values are read
  // here because the description is moved into out just below.
  node.rows = std::max<uint16_t>(described.metadata.rows, 1);
  node.columns = std::max<uint16_t>(described.metadata.columns, 1);
  out.push_back(std::move(described));
  return node;
}

// The steps depend on their order: sessions get workspaces and fresh published state before
// anything is described, the slots are then brought up to date, and only after that are records
// queued, so clients are given the outcome of this pass.
void Daemon::workspaceRecordUpkeep() {
  // Cleared before the work, so a change flagged while the pass runs stays flagged for the next
  // call.
  workspaceTable.structureChanged = 0;
  for (std::size_t i = 0; i < sessionTable.sessions.size(); ++i) {
    // Called for its effect: a session that no workspace shows is given one before the
    // descriptions are built.
    if (workspaceShowing(*this, sessionTable.sessions[i]->id) == nullptr)
      (void)workspaceOfSession(*sessionTable.sessions[i]);
  }

  // Labels, tags and clients change without a publication of the pane.
  for (const std::unique_ptr<Session>& session : sessionTable.sessions) (void)updatePublishedState(*session);

  // These inputs, like the kept ones below, point into the workspace table, so neither list there
  // may change until the descriptions are built.
  std::vector<OpenWorkspaceInput> open;
  for (const std::unique_ptr<Workspace>& workspace : workspaceTable.workspaces) {
    // Left out here, a closing workspace is missing from the ids below unless a kept record
    // carries the same one, and its published record is then withdrawn.
    if (workspace->closing != 0) continue;
    open.push_back(OpenWorkspaceInput{workspace->id, workspace->name, &workspace->arrangement, workspace->origin,
                                      static_cast<uint8_t>(workspace->restoreState == kWorkspaceRestored ? 1 : 0)});
  }
  std::vector<KeptWorkspaceInput> kept;
  for (const KeptWorkspaceRecord& entry : workspaceTable.keptRecords)
    kept.push_back(KeptWorkspaceInput{entry.workspaceID, &entry.record});
  const published::HostDescription host = buildWorkspaceDescriptions(
      open, kept, workspaceTable.labelRegistry, &workspaceTable.tagRegistry,
      [this](const LayoutTree& tree, int32_t node, uint32_t workspaceID, std::vector<PaneDescription>& out) {
        return buildLiveTabLayout(*this, tree, node, workspaceID, out);
      });

  std::vector<uint32_t> present;
  for (const WorkspaceDescription& workspace : host.workspaces) {
    // Noted before the encoding is tried: a workspace whose record cannot be encoded still counts
    // as present and keeps its last published record.
    present.push_back(workspace.workspaceID);
    std::vector<uint8_t> encoding;
    if (!encodeStructureRecord(encoding, workspace)) {
      std::fprintf(stderr, "daemon: workspace %u has a structure its record cannot say; its readers keep the last one\n",
                   workspace.workspaceID);
      continue;
    }
    StructureRecordSlot& slot = workspaceTable.structureRecords[workspace.workspaceID];
    // The body is kept as encoded, without the revision, so equal structures compare equal
    // whatever revision was published.
    if (slot.published && slot.body == encoding) continue;
    ++slot.revision;
    slot.body = std::move(encoding);
    auto published = std::make_shared<std::vector<uint8_t>>(slot.body);
    // The first eight bytes carry the revision, lowest byte first: 258 is written as 2, 1 and six
    // zeros. Only the published copy is stamped.
    for (int i = 0; i < 8; ++i) (*published)[static_cast<std::size_t>(i)] = static_cast<uint8_t>(slot.revision >> (8 * i));
    // A new vector takes the place of the old one, which is not written to: clients that still
    // have the old record pending share it and go on holding complete, unchanged bytes.
    slot.published = std::move(published);
  }

  // Withdraws the records of workspaces no longer described. The slot itself stays with its
  // revision, so an id that comes back after revision 5 is published as 6, not as 1.
  for (auto& [id, slot] : workspaceTable.structureRecords) {
    if (!slot.published || std::find(present.begin(), present.end(), id) != present.end()) continue;
    slot.published.reset();
    slot.body.clear();
    for (Client& client : clientTable.clients) {
      if (!client.attachment) continue;
      Attachment& attachment = *client.attachment;
      const auto queued = attachment.structureSlots.find(id);
      if (queued == attachment.structureSlots.end()) continue;
      // With nothing sent, or no live attachment, the client's slot can go. Otherwise it stays so
      // that its revision goes on counting: a pending record at 4 is dropped and leaves 5, and the
      // next one queued gets at least 6.
      if (queued->second.revisionSent == 0 || attachment.state != AttachmentState::Attached) {
        attachment.structureSlots.erase(queued);
      } else if (queued->second.pending) {
        queued->second.pending.reset();
        ++queued->second.revision;
      }
    }
  }

  for (std::size_t index = 0; index < clientTable.clients.size(); ++index) {
    followAllSessions(index);
    // The size is checked again after the call, before a reference into the table is taken.
    if (index >= clientTable.clients.size()) break;
    Client& client = clientTable.clients[index];
    if (!client.attachment || client.attachment->state != AttachmentState::Attached) continue;
    // A client bound to all sessions passes whatever its kind. Any other must not be an agent and
    // must hold at least one session binding.
    if (!client.bindsAllSessions && (clientIsAgent(client) || client.sessionBindings.empty())) continue;
    Attachment& attachment = *client.attachment;
    for (const auto& [id, slot] : workspaceTable.structureRecords) {
      if (!slot.published) continue;
      const bool visible =
          client.bindsAllSessions ||
          std::any_of(client.sessionBindings.begin(), client.sessionBindings.end(), [&, id = id](uint32_t session) {
            const Workspace* showing = workspaceShowing(*this, session);
            return showing != nullptr && showing->id == id;
          });
      if (!visible || slot.revision == 0 || slot.published->empty() || slot.published->size() > kQueuedRecordLimit) {
        continue;
      }
      StructureSlot& queued = attachment.structureSlots[id];
      // A record goes to a client once: the one queued or sent last stays.
      if (queued.pending == slot.published || (queued.pending && queued.revision >= slot.revision)) continue;
      attachment.budgetAllows(slot.published->size());
      queued.pending = slot.published;
      // Rises past whatever this client was last given: from 0 with a slot at 3 it becomes 3, from
      // 5 with a slot at 5 it becomes 6.
      queued.revision = std::max(queued.revision + 1, slot.revision);
    }
  }
}

// Brings the followed panes of one client in line with the live sessions: first drops those that
// no longer qualify, then adds the missing ones. A session the client is bound to by itself is not
// followed as well.
void Daemon::followAllSessions(std::size_t index) {
  if (index >= clientTable.clients.size() || !clientTable.clients[index].attachment) return;
  Client& client = clientTable.clients[index];
  Attachment& attachment = *client.attachment;
  std::erase_if(client.paneBindings, [&](const Client::FollowedSession& followed) {
    const Session* session = findSession(followed.sessionId);
    const bool keep = followed.sessionId != 0 && client.bindsAllSessions && session != nullptr &&
                      session->paneState &&
                      std::find(client.sessionBindings.begin(), client.sessionBindings.end(), followed.sessionId) ==
                          client.sessionBindings.end();
    // The test also does the unbinding, and an entry is erased only if that succeeded. A refused
    // one stays in the list and is tried again on the next call.
    return !keep && unbindPaneOfClient(client, followed.sessionId, followed.reference);
  });
  // Comes after the pruning, so a client that no longer binds all sessions still has its followed
  // panes released.
  if (!client.bindsAllSessions) return;
  for (const std::unique_ptr<Session>& held : sessionTable.sessions) {
    Session& session = *held;
    if (!session.paneState || holdsSessionBinding(client, session.id)) continue;
    const bool followed = std::any_of(client.paneBindings.begin(), client.paneBindings.end(),
                                      [&](const Client::FollowedSession& f) { return f.sessionId == session.id; });
    if (followed || attachment.state != AttachmentState::Attached) continue;
    int32_t reference = 0;
    const auto reused = std::find_if(attachment.paneRefs.begin(), attachment.paneRefs.end(),
                                     [&](const FollowedPaneReference& r) { return r.pane == session.paneState.get(); });
    // A pane this attachment has already announced keeps its reference, and no second frame is
    // sent for it.
    if (reused != attachment.paneRefs.end()) {
      reference = reused->reference;
    } else {
      if (attachment.paneRefs.size() > kFollowedPaneLimit || attachment.nextPaneRef == -1) continue;
      reference = attachment.nextPaneRef;
      // After the largest number there is no next one: -1 marks the numbers as used up, where
      // adding 1 would overflow.
      attachment.nextPaneRef = reference == INT32_MAX ? -1 : reference + 1;
      std::vector<uint8_t> payload;
      ByteWriter writer{payload};
      writer.putVarint(static_cast<uint64_t>(reference));
      writer.putU128(session.paneState->paneIdentity);
      (void)attachment.sendFrame(kSessionBound, 0, payload);
      FollowedPaneReference announced;
      announced.reference = reference;
      announced.pane = session.paneState.get();
      announced.withoutObserve = static_cast<uint8_t>(clientHoldsScopes(client, kScopeObserve) ? 0 : 1);
      attachment.paneRefs.push_back(announced);
    }
    if (reference != 0) {
      client.paneBindings.push_back(Client::FollowedSession{session.id, reference});
      scheduleCatchUp(session, monotonicMilliseconds());
    }
  }
}

// True tells the caller that the reference was released and its entry may go. A restricted client
// is refused while the session still has a pane and the client holds no binding to it; session 0
// skips that test.
bool Daemon::unbindPaneOfClient(Client& client, uint32_t sessionId, int32_t reference) {
  if (!client.attachment) return false;
  if (sessionId != 0 && client.restricted) {
    const Session* session = findSession(sessionId);
    if (session != nullptr && session->paneState && !holdsSessionBinding(client, sessionId)) return false;
  }
  client.attachment->unbindPane(static_cast<uint32_t>(reference));
  return true;
}

// The mark lets one event through per stretch of viewing. If this runs at each change, viewers
// going 0, 1, 2, 0, 1 record two events: the second viewer adds none, and the mark is cleared once
// nobody is left.
void Daemon::noteSessionViewers(Session& session) {
  const bool viewed = session.paneState && !attachedClients(session.id).empty();
  if (viewed && session.viewedMark == 0) {
    session.viewedMark = 1;
    recordEvent(kEventSessionViewed, session.id, sessionPaneNumber(session), kEventCodeNone, {});
  } else if (!viewed) {
    session.viewedMark = 0;
  }
}

void Daemon::refreshAttachedClients() {
  if (workspaceTable.structureChanged == 0) return;
  const bool watched = std::any_of(clientTable.clients.begin(), clientTable.clients.end(), [](const Client& client) {
    return !client.closing && client.attachment && client.attachment->state == AttachmentState::Attached;
  });
  // With nobody attached the flag stays set, so the change is not lost: the first call that finds
  // an attached client does the work.
  if (watched) workspaceRecordUpkeep();
}

void Daemon::armHostStateWrite() {
  // Zero means not armed. Armed at 5000 and again at 5400, the deadline stays 6000, so steady
  // changes cannot keep putting it off.
  if (stateFile.hostStateDeadline == 0) stateFile.hostStateDeadline = monotonicMilliseconds() + kHostStateDelayMs;
}

void Daemon::armHostStateWriteIfKept() {
  // The check is made only here; armHostStateWrite itself sets a deadline whether or not records
  // are enabled.
  if (stateFile.recordsEnabled) armHostStateWrite();
}

}  // namespace talvenrik
