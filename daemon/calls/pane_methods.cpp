// The pane methods that act on a bound pane's session: reading a file in its
// program's directory, clearing and capturing its terminal.

#include "core/host_helpers.h"
#include "daemon/daemon.h"
#include "rpc/file_read.h"
#include "rpc/pane_clear.h"
#include "rpc/pane_range_capture.h"
#include "rpc/reply_builders.h"

namespace talvenrik {

namespace {

// The pane writer of a clear: the host's own input into the program.
void writeToPane(void* context, const uint8_t* bytes, size_t length) {
  (void)static_cast<PaneProcess*>(context)->writeInputChecked(bytes, length, 0);
}

// Before a file is read into memory every client gives up the bulk transfers
// still queued, so that the file's bytes do not stack on top of them.
void shedQueuedTransfers(void* context) {
  for (Client& client : static_cast<Daemon*>(context)->clientTable.clients) {
    if (client.attachment && !client.attachment->abandoningTransfers) client.attachment->abandonQueuedTransfers();
  }
}

}  // namespace

JsonValue& Daemon::serveFileRead(JsonValue& reply, Client& client, Session& session, uint32_t pane,
                                 const JsonRpcRequest& request) {
  std::string confinement;
  FileReadCaller caller;
  caller.readCount = &client.fileReads;
  caller.peerExecutable = client.peerExecutablePath;
  if (session.paneProcess) {
    confinement = session.paneProcess->foregroundWorkingDirectory();
    caller.confinement = &confinement;
  }
  caller.beforeRead = BeforeFileRead{shedQueuedTransfers, this};
  return fileRead(reply, caller, pane, request);
}

JsonValue& Daemon::servePaneClear(JsonValue& reply, Session& session, uint32_t pane, const JsonRpcRequest& request) {
  if (!session.terminal) {
    makeErrorReply(reply, request, kRpcNotFound, "no pane is bound to that handle");
    return reply;
  }
  PaneWriter writer;
  if (session.paneProcess) writer = PaneWriter{writeToPane, session.paneProcess.get()};
  paneClear(reply, *session.terminal, writer, pane, request);
  // Every attached client receives the cleared screen with the next frame.
  session.frameDue = 1;
  return reply;
}

JsonValue& Daemon::servePaneCapture(JsonValue& reply, Session& session, uint32_t pane,
                                    const JsonRpcRequest& request) {
  if (!session.terminal) {
    makeErrorReply(reply, request, kRpcNotFound, "no pane is bound to that handle");
    return reply;
  }
  return paneCaptureRequest(reply, *session.terminal, pane, request);
}

}  // namespace talvenrik
