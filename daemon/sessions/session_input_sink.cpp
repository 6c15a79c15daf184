#include "daemon/sessions/session_input_sink.h"

#include "daemon/daemon.h"
#include "daemon/sessions/session.h"
#include "pty/pane_process.h"

namespace talvenrik {

bool containsSignalCharacter(const TerminalModes& modes, std::span<const uint8_t> bytes) noexcept {
  if (!modes.valid || !modes.signals) return false;
  for (const uint8_t byte : bytes) {
    if ((modes.hasInterrupt && byte == modes.interruptChar) ||
        (modes.hasQuit && byte == modes.quitChar) ||
        (modes.hasSuspend && byte == modes.suspendChar)) {
      return true;
    }
  }
  return false;
}

SinkStatus SessionInputSink::busy(std::span<const uint8_t> bytes) {
  // Bytes a failed write left queued never drain: input that has failed
  // says so instead of asking to be offered again for ever.
  if (session_.exited) return SinkStatus::Failed;
  PaneProcess* pane = session_.paneProcess.get();
  if (pane == nullptr || !pane->hasQueuedInput()) return SinkStatus::Written;
  // An interrupt must not wait behind input the program has not read; the
  // pane's writer gives it its meaning ahead of the queue.
  return containsSignalCharacter(pane->terminalModes(), bytes) ? SinkStatus::Written : SinkStatus::NotNow;
}

SinkStatus SessionInputSink::writeKeyed(InputKey key, ClientIdentity client,
                                      std::span<const uint8_t> bytes) {
  if (!key.isUnkeyed() && !daemon_.inputGate(key, client)) return SinkStatus::Refused;
  if (const SinkStatus status = busy(bytes); status != SinkStatus::Written) return status;
  return daemon_.writeRemoteInput(session_, key, client, bytes, InputStream::Keyed);
}

SinkStatus SessionInputSink::writeText(InputKey key, ClientIdentity client, const PasteState&,
                                     std::span<const uint8_t> bytes) {
  if (!key.isUnkeyed() && !daemon_.inputGate(key, client)) return SinkStatus::Refused;
  if (session_.exited) return SinkStatus::Failed;
  // A paste never jumps the queue, interrupt characters or not: pasted text
  // is data, and it must reach the program in order.
  PaneProcess* pane = session_.paneProcess.get();
  if (pane != nullptr && pane->hasQueuedInput()) return SinkStatus::NotNow;
  return daemon_.writeRemoteInput(session_, key, client, bytes, InputStream::Pasted);
}

uint64_t SessionInputSink::queuedBytes(InputKey key) {
  PaneProcess* pane = session_.paneProcess.get();
  if (pane == nullptr || static_cast<int64_t>(key.first) < 0) return 0;
  // What is still staged of the client's paste; its keys are not counted.
  const uint64_t paneKey = key.first == 0 ? 0 : *paneInputKey(key, InputStream::Pasted);
  return pane->queuedInputOf(paneKey).value_or(0);
}

void SessionInputSink::repairPasteDelimiter(InputKey key, std::span<const uint8_t> bytes) {
  PaneProcess* pane = session_.paneProcess.get();
  if (pane == nullptr || static_cast<int64_t>(key.first) < 0 || key.isUnkeyed()) return;
  // A key without a client word has no typed queue of its own: its repair
  // is staged under the pasted queue of client word 0.
  uint64_t repair = 1;
  if (key.first != 0) {
    // Keys typed after the withdrawn paste would land inside it: they go
    // too, and the paste's staged bytes become the delimiter that closes it.
    (void)pane->withdrawInput(*paneInputKey(key, InputStream::Keyed));
    repair = *paneInputKey(key, InputStream::Pasted);
  }
  if (pane->replaceQueuedInput(repair, bytes.data(), bytes.size())) return;
  (void)pane->withdrawInput(repair);
  session_.end("pty refused paste delimiter repair after input withdrawal");
}

uint32_t SessionInputSink::signalEffect(std::span<const uint8_t> bytes) {
  PaneProcess* pane = session_.paneProcess.get();
  if (pane == nullptr || bytes.empty()) return kNoSignal;
  const TerminalModes modes = pane->terminalModes();
  if (!containsSignalCharacter(modes, bytes)) return kNoSignal;
  return modes.flushOnInterrupt ? kSignalFlushesInput : kSignalKeepsInput;
}

}  // namespace talvenrik
