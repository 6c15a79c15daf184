#pragma once

// Bringing each session to rest before its state is handed to a successor:
// one drain per session, stepped by the service loop while a handover is
// active.

#include <cstdint>
#include <string>

#include "daemon/sessions/session_records.h"

namespace talvenrik {

class Daemon;
class Terminal;
struct PaneHold;
struct Session;

struct HandoverDrain {
  enum State : uint8_t { Draining = 0, Settling = 1, Ready = 2, Failed = 3 };
  // StoppedInSequence: the settle window passed with the pane quiet but its
  // output inside a sequence or character that no more output finished.
  // HeldBeyondWaiting: once read out, the pane holds a condition that no
  // more time ends (`hold` names it).
  // StoppedHolding: the settle window passed with the pane quiet, holding a
  // condition that only more of its program's output ends (`hold`).
  enum Reason : uint8_t {
    None = 0,
    TimeLimit = 1,
    StuckInSequence = 2,
    ClockBack = 3,
    ProbeFailed = 4,
    StoppedInSequence = 5,
    HeldBeyondWaiting = 6,
    StoppedHolding = 7
  };

  uint32_t sessionId = 0;  // 0 ends the list's use
  uint64_t interval = 0;   // µs after the start at which draining turns into settling
  uint64_t limit = 0;      // how long settling may last, µs
  uint64_t expected = 0;   // bytes expected while settling
  uint64_t start = 0;      // µs
  uint64_t last = 0;       // the latest time stepped with, µs
  uint64_t consumed = 0;   // bytes consumed while settling
  uint8_t state = Draining;
  uint8_t reason = None;
  uint8_t probing = 0;
  uint8_t pacingNoted = 0;
  // Set when the loop first steps the drain; its windows run from then on.
  uint8_t started = 0;
  uint64_t generation = 0;  // the published generation when it became ready
  const PaneHold* hold = nullptr;  // what held it, for HeldBeyondWaiting and StoppedHolding

  // `decision`: the high byte set when a frame is published now, the low
  // byte its class. A pane is ready only once its terminal holds nothing a
  // state record cannot carry.
  void step(const Terminal& terminal, uint16_t decision, uint64_t now);

  [[nodiscard]] bool done() const { return state == Ready || state == Failed; }
};

// Each pane's windows when a handover begins: 100 ms of draining, then at
// most 900 ms of settling while up to 64 KiB finish a sequence the program
// left half written. The windows run on the wall clock while every pass of
// the loop steps every pane, and a quiet pane needs about three passes to
// publish a settled frame: on a loaded machine one pass can take a hundred
// milliseconds and more, and a settle window of 100 ms refused quiet panes.
// A pane whose program keeps printing is refused after a second.
inline constexpr uint64_t kHandoverDrainIntervalMicros = 100000;
inline constexpr uint64_t kHandoverDrainLimitMicros = 900000;
inline constexpr uint64_t kHandoverDrainExpectedBytes = 65536;

// A question put to a person on a pane's behalf that the whole host waits
// for: the pane's session and the row that names the question; none when
// no such question waits. No handover can begin before it is answered, and
// asking again does not answer it.
struct WaitingQuestion {
  uint32_t sessionId = 0;
  const PaneHold* hold = nullptr;
};
[[nodiscard]] WaitingQuestion waitingQuestion(const Daemon& daemon);

// The program's synchronized update that the quiesce ended, turned back on
// once the handover ends without taking the pane, unless the program
// changed the mode since.
void restoreSynchronizedUpdate(Session& session);

// What a terminal's output stopped inside, as a person reads it ("an
// unfinished control sequence (an OSC string)", "an unfinished character
// (UTF-8)"); none when it stopped at ground.
[[nodiscard]] const char* unfinishedSequenceText(const Terminal& terminal);

// In the note of a pane that stopped inside a sequence, this byte parts the
// pane (busyPaneText) from what it stopped inside: a control character, so
// that no escaped name holds it.
inline constexpr char kBusyPaneCauseSeparator = '\x1f';

// In the note of a pane held by a condition of pane_holds.h, this byte
// parts the pane from the key of that condition's row; the row says whether
// more of the program's output may yet end it.
inline constexpr char kBusyPaneHoldSeparator = '\x1e';


}  // namespace talvenrik
