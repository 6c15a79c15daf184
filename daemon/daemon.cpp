#include "daemon/daemon.h"

#include <ctime>

#include <algorithm>
#include <new>
#include <optional>

#include "core/host_helpers.h"
#include "daemon/sessions/session.h"
#include "daemon/sessions/session_input_sink.h"
#include "pty/pty_input_sink.h"
#include "rpc/operation_catalogue.h"

namespace talvenrik {

bool Daemon::inputGate(InputKey key, ClientIdentity client) const {
  // The pane process queues by the key's first word; 0 is the host's own
  // queue and negative keys name none.
  if (static_cast<int64_t>(key.first) <= 0) return false;
  const auto grant = std::find_if(attachmentBook.inputGrants.begin(), attachmentBook.inputGrants.end(),
                                  [&](const InputGrant& g) { return g.active && g.client == client && g.key == key; });
  if (grant == attachmentBook.inputGrants.end()) return false;
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  const auto restriction =
      std::find_if(attachmentBook.identityRestrictions.begin(), attachmentBook.identityRestrictions.end(),
                   [&](const IdentityRestriction& r) { return r.identity == client; });
  if (restriction != attachmentBook.identityRestrictions.end() &&
      ((restriction->flags & kRestrictionMayDrive) == 0 ||
       (restriction->expiresUnixSeconds != 0 && now >= restriction->expiresUnixSeconds))) {
    return false;
  }
  // The connection the grant was made for writes only while its token
  // still lets it drive.
  if (grant->connection == 0) return true;
  const auto holder = std::find_if(clientTable.clients.begin(), clientTable.clients.end(),
                                   [&](const Client& c) { return c.clientId == grant->connection; });
  if (holder == clientTable.clients.end() || !holder->hasToken) return true;
  const bool expired = holder->tokenExpiry != 0 && now >= holder->tokenExpiry;
  return (holder->tokenScopes & kScopeDrive) != 0 && !expired;
}

bool Daemon::installSessionInput(Session& session) {
  // The old encoder writes through the old sink: both go, encoder first.
  if (session.paneState) session.paneState->encoder = nullptr;
  session.inputEncoder.reset();
  session.inputSink.reset(new (std::nothrow) SessionInputSink(*this, session));
  if (!session.inputSink || !session.terminal) return false;
  session.inputEncoder.reset(new (std::nothrow) PtyInputEncoder(session.terminal.get(), session.inputSink.get()));
  if (!session.inputEncoder) return false;
  if (!session.paneState) return false;
  session.paneState->encoder = session.inputEncoder.get();
  return true;
}

bool Daemon::recordsSession(const Session& session) const {
  if (stateFile.layoutsPath.empty() || !stateFile.recordsEnabled) return false;
  return std::any_of(
      workspaceTable.workspaces.begin(), workspaceTable.workspaces.end(), [&](const std::unique_ptr<Workspace>& w) {
        return w->excluded == 0 && std::any_of(w->panes.begin(), w->panes.end(), [&](const WorkspacePane& pane) {
                 return pane.sessionID == session.id && pane.paneID != 0;
               });
      });
}

void Daemon::noteEnteredLine(const Session& session, std::span<const uint8_t> bytes) {
  if (stateFile.layoutsPath.empty() || !stateFile.recordsEnabled) return;
  if (std::find_if(bytes.begin(), bytes.end(), [](uint8_t b) { return b == '\r' || b == '\n'; }) == bytes.end()) return;
  // A command entered in a recorded workspace may change what the record
  // says (its directory, its program): the record is written within a second.
  if (!recordsSession(session)) return;
  const uint64_t now = monotonicMilliseconds();
  stateFile.hostStateHoldMark = now;
  if (stateFile.hostStateDeadline == 0) stateFile.hostStateDeadline = now + 1000;
}

std::optional<uint64_t> paneInputKey(InputKey key, InputStream stream) {
  // The gate admits only keys whose first word is positive as a signed
  // number, so twice it plus one still fits.
  if (static_cast<int64_t>(key.first) <= 0) return std::nullopt;
  return 2 * key.first + static_cast<uint64_t>(stream);
}

SinkStatus Daemon::writeRemoteInput(Session& session, InputKey key, ClientIdentity client,
                                  std::span<const uint8_t> bytes, InputStream stream) {
  PaneProcess* pane = session.paneProcess.get();
  if (pane == nullptr || session.exited) return SinkStatus::Failed;

  const std::size_t writer = clientGreetedAs(session, client);
  const bool found = writer < clientTable.clients.size();
  if (found) takeWriterAsDriver(session, clientTable.clients[writer]);
  applySessionGeometry(session, found ? viewerIdentityOf(clientTable.clients[writer]) : U128{}, found);

  int32_t result = 0;
  if (key.isUnkeyed()) {
    result = pane->writeInputChecked(bytes.data(), bytes.size(), 0);
  } else {
    const std::optional<uint64_t> paneKey = paneInputKey(key, stream);
    if (!paneKey || !inputGate(key, client)) return SinkStatus::Refused;
    const std::optional<int32_t> written = pane->writeInputFor(*paneKey, bytes.data(), bytes.size());
    if (!written) return SinkStatus::Refused;
    result = *written;
  }

  switch (result) {
    case kInputDone:
      noteEnteredLine(session, bytes);
      // Input may have changed the line discipline (a program that reads a
      // password turns echo off): clients learn the new modes with a frame.
      if (session.paneModesTracked && paneInputControls(session) != session.paneModes) session.frameDue = 1;
      return SinkStatus::Written;
    case kInputNoRoom:
      return SinkStatus::NotNow;
    case kInputClosed:
      session.end("pty write closed (child gone) during remote input");
      return SinkStatus::Failed;
    default:
      session.end("pty write fatal (allocation refused) during remote input");
      return SinkStatus::Failed;
  }
}

}  // namespace talvenrik
