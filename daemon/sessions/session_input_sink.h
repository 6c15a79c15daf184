#pragma once

#include <cstdint>
#include <span>

#include "pty/pty_input_sink.h"

namespace talvenrik {

class Daemon;
struct Session;
struct TerminalModes;

// Where a session's input encoder writes: decides whether input may go in
// now and hands it to the daemon's remote-input write under the client's
// input key.
class SessionInputSink final : public PtyInputSink {
 public:
  SessionInputSink(Daemon& daemon, Session& session) noexcept
      : daemon_(daemon), session_(session) {}

  [[nodiscard]] SinkStatus writeText(InputKey key, ClientIdentity client, const PasteState& state,
                                   std::span<const uint8_t> bytes) override;
  [[nodiscard]] SinkStatus writeKeyed(InputKey key, ClientIdentity client,
                                    std::span<const uint8_t> bytes) override;
  [[nodiscard]] uint64_t queuedBytes(InputKey key) override;
  void repairPasteDelimiter(InputKey key, std::span<const uint8_t> bytes) override;
  [[nodiscard]] uint32_t signalEffect(std::span<const uint8_t> bytes) override;

 private:
  // 3 once the session's input has failed; 1 while the pane still holds
  // queued input, unless the bytes carry a signal character that must not
  // wait behind it; else 0.
  [[nodiscard]] SinkStatus busy(std::span<const uint8_t> bytes);

  Daemon& daemon_;
  Session& session_;
};

// Whether any byte is an enabled interrupt, quit or suspend character while
// the line discipline generates signals.
[[nodiscard]] bool containsSignalCharacter(const TerminalModes& modes,
                                           std::span<const uint8_t> bytes) noexcept;

}  // namespace talvenrik
