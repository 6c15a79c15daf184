#include "daemon/daemon.h"

#include <algorithm>
#include <new>
#include <optional>

#include "core/host_helpers.h"
#include "daemon/session.h"
#include "daemon/session_input_sink.h"
#include "pty/pty_input_sink.h"

namespace talvenrik {

bool Daemon::inputGate(InputKey key, ClientIdentity client) const {
  // The pane process queues by the key's first word; 0 is the host's own
  // queue and negative keys name none.
  if (static_cast<int64_t>(key.first) <= 0) return false;
  return std::any_of(inputGrants.begin(), inputGrants.end(), [&](const InputGrant& grant) {
    return grant.active && grant.client == client && grant.key == key;
  });
}

bool Daemon::installSessionInput(Session& session) {
  // The old encoder writes through the old sink: both go, encoder first.
  if (session.paneChannel) session.paneChannel->inputEncoder = nullptr;
  if (session.paneState) session.paneState->encoder = nullptr;
  session.inputEncoder.reset();
  session.inputSink.reset(new (std::nothrow) SessionInputSink(*this, session));
  if (!session.inputSink || !session.terminal) return false;
  session.inputEncoder.reset(new (std::nothrow) PtyInputEncoder(session.terminal.get(), session.inputSink.get()));
  if (!session.inputEncoder) return false;
  if (!session.paneChannel) return false;
  session.paneChannel->inputEncoder = session.inputEncoder.get();
  if (session.paneState) session.paneState->encoder = session.inputEncoder.get();
  return true;
}

void Daemon::noteEnteredLine(const Session& session, std::span<const uint8_t> bytes) {
  if (layoutsPath.empty() || !recordsEnabled) return;
  if (std::find_if(bytes.begin(), bytes.end(), [](uint8_t b) { return b == '\r' || b == '\n'; }) == bytes.end()) return;
  // A command entered in a recorded workspace may change what the record
  // says (its directory, its program): the record is written within a second.
  const bool recorded = std::any_of(workspaces.begin(), workspaces.end(), [&](const std::unique_ptr<Workspace>& w) {
    return w->excluded == 0 && std::any_of(w->panes.begin(), w->panes.end(), [&](const WorkspacePane& pane) {
             return pane.sessionID == session.id && pane.paneID != 0;
           });
  });
  if (!recorded) return;
  const uint64_t now = monotonicMilliseconds();
  hostStateHoldMark = now;
  if (hostStateDeadline == 0) hostStateDeadline = now + 1000;
}

SinkStatus Daemon::writeRemoteInput(Session& session, InputKey key, ClientIdentity client,
                                  std::span<const uint8_t> bytes) {
  PaneProcess* pane = session.paneProcess.get();
  if (pane == nullptr || session.exited) return SinkStatus::Failed;

  int32_t result = 0;
  if (key.isUnkeyed()) {
    result = pane->writeInputChecked(bytes.data(), bytes.size(), 0);
  } else {
    if (!inputGate(key, client)) return SinkStatus::Refused;
    const std::optional<int32_t> written =
        pane->writeInputFor(key.first, bytes.data(), bytes.size());
    if (!written) return SinkStatus::Refused;  // the gate never lets key 0 through
    result = *written;
  }

  switch (result) {
    case kInputDone:
      noteEnteredLine(session, bytes);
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
