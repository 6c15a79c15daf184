#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pty/pane_process.h"
#include "pty/pty_input_encoder.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {

class Daemon;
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

  // Brings the published process summary up to date, listing the pane's
  // processes again only when something suggests the answer changed.
  void refreshProcessSummary(Daemon& daemon);

  uint32_t id = 0;  // never 0 for a session in the table
  // The window, tab and pane the session was made for (0: none).
  uint32_t windowId = 0;
  uint32_t tabId = 0;
  uint32_t paneId = 0;
  std::string workspaceName;  // the name of the workspace it asked for
  uint8_t origin = 0;         // copied to and from its workspace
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

  // Kept by the service loop from the pane process.
  std::string foregroundName;
  std::string foregroundDirectory;
  // The published process summary.
  std::string summaryDirectory;
  std::string summaryTitle;
  std::string summaryTitleAlt;
  std::string summaryProgram;
  std::string summaryTty;
  std::string summaryProcessName;
  // The last process listing: when (monotonic ms), the foreground group then
  // (0 unknown) and how many listed processes were in the foreground.
  int64_t lastListingMillis = 0;
  int32_t lastListedGroup = 0;
  int32_t lastForegroundCount = 0;
  // Carried through the pane's input controls unchanged.
  uint32_t inputControlsWord = 0;
};

}  // namespace talvenrik
