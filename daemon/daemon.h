#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "pty/input_event.h"
#include "pty/pty_input_sink.h"

namespace talvenrik {

struct Session;

// A client allowed to write input under one input key.
struct InputGrant {
  ClientIdentity client;
  InputKey key;
  bool active = false;
};

// The per-user daemon: sessions, clients and what decides whose input
// reaches which program.
class Daemon {
 public:
  // Writes a client's input into the session's pane process under its input
  // key; (0, 0) is the host's own input and is not gated. Answers the sink
  // statuses: 0 written, 1 not now, 2 refused by the input gate, 3 the
  // session has no pane process or its input has failed (a fatal write is
  // recorded on the session).
  [[nodiscard]] SinkStatus writeRemoteInput(Session& session, InputKey key, ClientIdentity client,
                                          std::span<const uint8_t> bytes);

  // Builds the session's input sink and, when it has a terminal, a new input
  // encoder over the two, replacing any earlier one. When memory is refused
  // the session is left without an encoder.
  void installSessionObserver(Session& session);

  // Whether the client may write under the key: only under a key granted to
  // that client, and never under a key that names the host's own queue.
  [[nodiscard]] bool inputGate(InputKey key, ClientIdentity client) const;

  std::vector<InputGrant> inputGrants;
};

}  // namespace talvenrik
