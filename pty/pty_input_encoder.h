#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "pty/input_event.h"
#include "pty/paste.h"
#include "pty/pty_input_sink.h"
#include "terminal/state/pty_input_modes.h"

namespace talvenrik {

// A session's input encoder: turns the input events of clients into the
// bytes the pane's program reads, by the terminal's modes at that moment,
// and hands them to the session's sink under the client's input key. Runs on
// the daemon's loop thread.
class PtyInputEncoder {
 public:
  // Neither the terminal nor the sink is owned; both outlive the encoder.
  PtyInputEncoder(const PtyInputModeSource* terminal, PtyInputSink* sink) noexcept
      : terminal_(terminal), sink_(sink) {}
  PtyInputEncoder(const PtyInputEncoder&) = delete;
  PtyInputEncoder& operator=(const PtyInputEncoder&) = delete;

  virtual ~PtyInputEncoder();

  // Whether the event's bytes would make the terminal raise a signal:
  // 0 none, 1 the line discipline keeps its input, 2 it flushes it. Writes
  // nothing.
  [[nodiscard]] virtual uint32_t signalEffect(const InputEvent& event);
  [[nodiscard]] virtual SinkStatus sendForClientsUnkeyed(ClientIdentity client,
                                                       const InputEvent& event,
                                                       std::span<const ClientIdentity> clients);
  [[nodiscard]] virtual SinkStatus submitEventUnkeyed(ClientIdentity client, const InputEvent& event);
  // Encodes and writes one event; answers the sink's status (Written also
  // when the event encodes to nothing).
  [[nodiscard]] virtual SinkStatus submitEvent(InputKey key, ClientIdentity client,
                                             const InputEvent& event);
  // Closes the open pastes of the listed clients ahead of the event, and
  // forgets their paste states once that was written.
  [[nodiscard]] virtual SinkStatus sendForClients(InputKey key, ClientIdentity client,
                                                const InputEvent& event,
                                                std::span<const ClientIdentity> clients);
  // After the key's queued input was withdrawn: makes sure the program never
  // sees a paste opened and not closed. Answers Written.
  virtual SinkStatus repairAfterWithdrawal(InputKey key);

  // Appends the event's bytes under the given modes; nothing for a paste
  // chunk, whose encoding depends on the paste's state.
  static void encodeEvent(const PtyInputModes& modes, const InputEvent& event,
                          std::vector<uint8_t>& out);

  [[nodiscard]] std::span<const PasteState> pasteStates() const noexcept { return pastes_; }
  // Takes the paste states a predecessor host handed over; false, with
  // nothing changed, once the encoder holds any of its own.
  [[nodiscard]] bool adoptPasteStates(std::vector<PasteState>&& states) noexcept {
    if (!pastes_.empty()) return false;
    pastes_ = std::move(states);
    return true;
  }

 private:
  [[nodiscard]] PtyInputModes modes() const;
  void prunePastes();
  [[nodiscard]] SinkStatus submitPaste(InputKey key, ClientIdentity client, const InputPaste& paste);

  const PtyInputModeSource* terminal_;
  PtyInputSink* sink_;
  std::vector<PasteState> pastes_;  // in order of creation
  // Reused between events so that encoding does not allocate once warm.
  std::vector<uint8_t> output_;
  std::vector<uint8_t> working_;
};

// The pieces of encodeEvent, one per event kind.
void encodeKeyRecord(const PtyInputModes& modes, const KeyRecord& record,
                     std::vector<uint8_t>& out);
void encodeMouseRecord(const PtyInputModes& modes, const MouseRecord& record,
                       std::vector<uint8_t>& out);
void encodeFocus(const PtyInputModes& modes, uint8_t gained, std::vector<uint8_t>& out);

}  // namespace talvenrik
