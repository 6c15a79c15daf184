#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pty/pane_process.h"
#include "pty/pty_input_encoder.h"
#include "terminal/parser/terminal.h"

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

  // Writes the terminal's short and then its long reply buffer to the pane
  // process; a negative write result stops and is returned, else 0.
  [[nodiscard]] int64_t flushReplies();

  uint32_t number = 0;
  // The terminal outlives the encoder, which reads its modes.
  std::unique_ptr<Terminal> terminal;  // may be absent
  std::unique_ptr<PaneProcess> paneProcess;  // may be absent
  // Sixtieths of a second at the latest read of the program's output.
  uint32_t outputTick = 0;
  // The pseudo-terminal has ended or failed: replies are no longer written.
  bool ptyGone = false;
  // Declared after the pane process so that they go first: the encoder
  // writes through the sink, which writes into the pane process.
  std::unique_ptr<SessionInputSink> inputSink;
  std::unique_ptr<PtyInputEncoder> inputEncoder;
  bool inputFailed = false;
  std::string inputFailure;  // why, when inputFailed
};

}  // namespace talvenrik
