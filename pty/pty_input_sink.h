#pragma once

#include <cstdint>
#include <span>

#include "pty/input_event.h"

namespace talvenrik {

struct PasteState;

// Statuses of input writes through a session's sink.
enum class SinkStatus : uint32_t {
  Written = 0,
  NotNow = 1,   // offer again
  Refused = 2,  // the client's input gate said no
  Failed = 3,   // the session's input has failed
};

// Signal effects of input bytes.
inline constexpr uint32_t kNoSignal = 0;
inline constexpr uint32_t kSignalKeepsInput = 1;    // NOFLSH set
inline constexpr uint32_t kSignalFlushesInput = 2;  // NOFLSH clear

// Where the input encoder hands its bytes: the session queues them in the
// pane process under the client's input key. The session's sink implements
// it; the encoder only refers to it.
class PtyInputSink {
 public:
  virtual ~PtyInputSink() = default;
  [[nodiscard]] virtual SinkStatus writeText(InputKey key, ClientIdentity client,
                                             const PasteState& state,
                                             std::span<const uint8_t> bytes) = 0;
  [[nodiscard]] virtual SinkStatus writeKeyed(InputKey key, ClientIdentity client,
                                              std::span<const uint8_t> bytes) = 0;
  [[nodiscard]] virtual uint64_t queuedBytes(InputKey key) = 0;
  virtual void repairPasteDelimiter(InputKey key, std::span<const uint8_t> bytes) = 0;
  [[nodiscard]] virtual uint32_t signalEffect(std::span<const uint8_t> bytes) = 0;
};

}  // namespace talvenrik
