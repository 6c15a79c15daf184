/*
 * Tears a session down in dependency order, writes out its terminal's replies and records input
 * failure.
 */
#include "daemon/session.h"

#include <utility>

#include "daemon/session_input_sink.h"
#include "daemon/pane_output.h"

namespace talvenrik {

Session::Session() = default;

Session::~Session() {
  inputEncoder.reset();
  inputSink.reset();
  paneProcess.reset();
  terminal.reset();
}

int64_t Session::flushReplies() {
  // With either one absent there is nothing to write, which counts as success.
  if (!terminal || !paneProcess) return 0;
  return writeTerminalReplies(*terminal, *paneProcess);
}

void Session::recordInputFailure(std::string text) {
  inputFailed = true;
  inputFailure = std::move(text);
}

}  // namespace talvenrik
