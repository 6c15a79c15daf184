#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pty/pane_process.h"
#include "pty/pty_input_encoder.h"

namespace talvenrik {

class SessionInputSink;

// One pane's program and what the daemon keeps about it.
struct Session {
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Records that the session's input has failed; every later input write is
  // refused with the sink's failed status.
  void recordInputFailure(std::string text);

  uint32_t number = 0;
  std::unique_ptr<PaneProcess> paneProcess;  // may be absent
  // Declared after the pane process so that they go first: the encoder
  // writes through the sink, which writes into the pane process.
  std::unique_ptr<SessionInputSink> inputSink;
  std::unique_ptr<PtyInputEncoder> inputEncoder;
  bool inputFailed = false;
  std::string inputFailure;  // why, when inputFailed
};

}  // namespace talvenrik
