/*
 * Brings each session's pane to rest for a handover: its output is read until the terminal holds
 * nothing unfinished and a settled frame is published. Repeated calls of advanceHandover drive
 * this; a pass writes queued input, reads output, publishes a frame when one is decided and steps
 * the session's HandoverDrain from Draining through Settling to Ready or Failed. One failed drain,
 * or blocking work anywhere in the daemon, abandons the handover for all sessions and leaves the
 * cause in the handoverStop fields. readyForHandover says yes only while every drain is Ready and
 * its published frame is still the latest.
 */
#include "daemon/handover/handover_drain.h"

#include <algorithm>

#include "core/host_helpers.h"
#include "daemon/daemon.h"
#include "daemon/handover/pane_holds.h"
#include "terminal/parser/parser.h"
#include "terminal/osc/terminal_capability.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {

namespace {

// Frame classes 0 and 1 count as settled; a frame of a higher class is published but leaves the
// drain waiting.
constexpr uint8_t kSettledFrameClass = 1;
constexpr int32_t kDrainEverything = 0x7fffffff;

bool publishedQuiet(const Session& session) {
  return session.paneState && session.paneState->current == 1 && session.paneState->statusPublished == 1;
}

// More output can help only when a feedable condition is held and no stuck one is: a single stuck
// feature makes the pane unfeedable, whatever else it holds.
bool feedable(const Terminal& terminal) {
  const uint32_t features = paneHoldFeatures(terminal);
  return (features & kHandoverFeedableFeatures) != 0 && (features & kHandoverStuckFeatures) == 0;
}

// The frame pacing learns once that the pane's output stopped.
void noteOutputStopped(Session& session, HandoverDrain& drain) {
  // The flag keeps the boundary fields from being set again on every quiet pass. advanceHandover
  // clears it when bytes are read, so the next stop is noted afresh.
  if (drain.pacingNoted) return;
  drain.pacingNoted = 1;
  session.boundaryMode = 1;
  session.boundaryModeKind = 0;
}

// The question rows, each checked to be in the table.
constexpr std::size_t kClipboardQuestionRow = paneHoldIndex("clipboard-question");
constexpr std::size_t kCapabilityQuestionRow = paneHoldIndex("question");
constexpr std::size_t kCallQuestionRow = paneHoldIndex("call");
static_assert(kClipboardQuestionRow < kPaneHolds.size() && kCapabilityQuestionRow < kPaneHolds.size() &&
              kCallQuestionRow < kPaneHolds.size());
constexpr const PaneHold* kClipboardQuestion = &kPaneHolds[kClipboardQuestionRow];
constexpr const PaneHold* kCapabilityQuestion = &kPaneHolds[kCapabilityQuestionRow];
constexpr const PaneHold* kCallQuestion = &kPaneHolds[kCallQuestionRow];
constexpr const char* kQuestionRule = "its question (it waits for a person's answer)";

const char* failedDrainRule(uint8_t reason) {
  switch (reason) {
    case HandoverDrain::TimeLimit: return "the settle window (output went on past it)";
    case HandoverDrain::StoppedInSequence:
      return "the settle window (its output stopped inside a sequence and no more came)";
    case HandoverDrain::StuckInSequence: return "the settle allowance (output stayed inside a sequence)";
    case HandoverDrain::ClockBack: return "the monotonic clock (it went back)";
    case HandoverDrain::ProbeFailed: return "the ground probe (a read past one byte or a failed read)";
    case HandoverDrain::HeldBeyondWaiting: return "its state (it holds what waiting does not end)";
    case HandoverDrain::StoppedHolding:
      return "the settle window (it holds what only more output ends and no more came)";
    default: return "its drain";
  }
}

}  // namespace

// The first match wins: capability questions come before clients, and within a client the helper's
// consent comes before a pending consent and that before administration. Questions without a live
// session are passed over, so the result can be empty while handoverBlocked still says yes.
WaitingQuestion waitingQuestion(const Daemon& daemon) {
  const auto onPane = [&](uint32_t sessionId) { return sessionId != 0 && daemon.findSession(sessionId) != nullptr; };
  for (const auto& [number, question] : daemon.questionTables.capabilityQuestions) {
    if (!onPane(question.session)) continue;
    const bool clipboardRead = question.code == capabilityKind(TerminalCapability::ReadClipboard);
    return {question.session, clipboardRead ? kClipboardQuestion : kCapabilityQuestion};
  }
  for (const Client& client : daemon.clientTable.clients) {
    if (client.closing) continue;
    // A clipboard tool's read held until a person lets it through.
    if (client.helperAwaitingConsent && onPane(client.helperSessionId)) {
      return {client.helperSessionId, kClipboardQuestion};
    }
    if (client.consentPending && onPane(client.consentSessionId)) return {client.consentSessionId, kCallQuestion};
    if (client.pendingAdministration && onPane(client.pendingAdministration->session)) {
      return {client.pendingAdministration->session, kCallQuestion};
    }
  }
  return {};
}

void restoreSynchronizedUpdate(Session& session) {
  if (!session.syncEndedForHandover) return;
  // Cleared before the checks below, so the restore is tried once per quiesce, even when the
  // program's own change means the mode is left alone.
  session.syncEndedForHandover = 0;
  Terminal* terminal = session.terminal.get();
  // Unless the program turned the mode on or ended an update since.
  if (terminal == nullptr || terminal->modes.synchronizedOutput != 0 ||
      terminal->modes.syncFrameCount != session.syncCountAtHandover) {
    return;
  }
  terminal->modes.synchronizedOutput = 1;
  // The resumed update counts its ticks from zero; ticks from before the handover do not shorten
  // it.
  terminal->modes.syncFrameTicks = 0;
}

const char* unfinishedSequenceText(const Terminal& terminal) {
  const uint32_t mask = terminal.stateFeatureMask();
  if ((mask & (kFeatureInSequence | kFeatureVt52Escape | kFeatureDcsString)) != 0) {
    switch (terminal.sequence.parserState) {
      case kStateCsiParam: return "an unfinished control sequence (a CSI sequence)";
      case kStateOscString:
      case kStateOscEscape: return "an unfinished control sequence (an OSC string)";
      case kStateDcsParam:
      case kStateDcsData:
      case kStateDcsEscape: return "an unfinished control sequence (a DCS string)";
      case kStateApcString:
      case kStateApcEscape: return "an unfinished control sequence (an APC string)";
      case kStatePmString:
      case kStatePmEscape: return "an unfinished control sequence (a PM string)";
      case kStateSosString:
      case kStateSosEscape: return "an unfinished control sequence (an SOS string)";
      case kStateVt52Row:
      case kStateVt52Column:
      case kStateVt52Escape: return "an unfinished control sequence (a VT52 escape sequence)";
      // Ground states name no sequence, so control falls through to the character test and then to
      // the general text. VT52 ground with kFeatureInSequence set, for example, ends as plain "an
      // unfinished control sequence" unless a character is unfinished too.
      case kStateGround:
      case kStateVt52Ground: break;
      default: return "an unfinished control sequence (an escape sequence)";
    }
  }
  if ((mask & kFeatureInCharacter) != 0) {
    return terminal.sequence.legacyDecoder.kind() == 0 ? "an unfinished character (UTF-8)"
                                                       : "an unfinished character (a multi-byte encoding)";
  }
  if ((mask & kFeatureInSequence) != 0) return "an unfinished control sequence";
  return nullptr;
}

// Time is judged before readiness, so a pane whose settled frame comes only after its window
// closed still fails. Ready and Failed are final: later steps change nothing.
void HandoverDrain::step(const Terminal& terminal, uint16_t decision, uint64_t now) {
  if (done()) return;
  const auto fail = [this](uint8_t why) {
    state = Failed;
    reason = why;
    probing = 0;
  };
  // The subtractions below are unsigned. Refusing a time before `last`, which advanceHandover
  // keeps at or after `start`, stops them from wrapping to a huge elapsed time.
  if (now < last) {
    fail(ClockBack);
    return;
  }
  last = now;
  if (now - start >= interval) {
    state = Settling;
    // Read out, the pane still holds what no more time ends: waiting out
    // the settle window, or asking again, would not help.
    if (const PaneHold* held = heldBeyondWaiting(paneHoldFeatures(terminal))) {
      fail(HeldBeyondWaiting);
      hold = held;
      return;
    }
    // With an interval of 100000 and a limit of 900000, 999999 µs after the start gives 899999 and
    // settling goes on; at 1000000 µs it gives 900000 and the drain fails.
    if (now - start - interval >= limit) {
      // Quiet all through the window, yet inside a sequence, or holding a
      // transfer, that more output would have ended: only the person can
      // end it.
      const bool quiet = consumed == 0 && feedable(terminal);
      if (quiet && unfinishedSequenceText(terminal) != nullptr) {
        fail(StoppedInSequence);
        return;
      }
      // Only the feedable features are looked up, since quiet already shows that no stuck one is
      // set. One byte consumed while settling makes the pane not quiet, and it fails with
      // TimeLimit instead.
      if (const PaneHold* held =
              quiet ? heldUntilOutput(paneHoldFeatures(terminal) & kHandoverFeedableFeatures) : nullptr) {
        fail(StoppedHolding);
        hold = held;
        return;
      }
      fail(TimeLimit);
      return;
    }
  }
  if (probing) {
    fail(ProbeFailed);
    return;
  }
  const bool published = (decision >> 8) != 0;
  const uint8_t frameClass = static_cast<uint8_t>(decision);
  // A decision of 0x0101 is a published frame of class 1 and makes the pane ready if its feature
  // mask is zero. A decision of 0 has no published bit, so it can move the clock or fail the drain
  // but not finish it.
  if (published && frameClass <= kSettledFrameClass && terminal.stateFeatureMask() == 0) state = Ready;
}

// With readyOnly, drains still under way are skipped and the ready ones are checked for later
// output; without it, one unfinished drain is enough for false. A changed frame generation shows
// that another frame was published after the drain became ready.
bool Daemon::handoverDrainsHold(bool readyOnly) const {
  for (const HandoverDrain& drain : handoverState.handoverDrains) {
    if (readyOnly && drain.state != HandoverDrain::Ready) continue;
    const Session* session = drain.sessionId == 0 ? nullptr : findSession(drain.sessionId);
    if (session == nullptr || session->exited || drain.state != HandoverDrain::Ready) return false;
    // A frame due after the drain became ready means output came since.
    if (readyOnly && session->frameDue) return false;
    if (!publishedQuiet(*session) || session->paneState->frameGeneration != drain.generation) return false;
  }
  return true;
}

// One item anywhere holds up every session. The test runs at the start of each pass and again in
// readyForHandover, so work that begins after the drains started is caught as well.
bool Daemon::handoverBlocked() const {
  if (sessionTable.pendingStart || sessionTable.pendingStartCount != 0 || !questionTables.approvals.empty() ||
      !questionTables.capabilityQuestions.empty() || hasUndeliveredWork()) {
    return true;
  }
  // A null pendingOps means nothing is pending. A request slot counts as taken when its generation
  // is not zero.
  if (clientTable.pendingOps) {
    for (const PendingRequestSlot& slot : clientTable.pendingOps->requests()) {
      if (slot.generation != 0) return true;
    }
    for (const PendingOperation& operation : clientTable.pendingOps->operations()) {
      if (operation.inUse) return true;
    }
  }
  for (const Client& client : clientTable.clients) {
    if (client.pendingAdministration) return true;
  }
  for (const auto& session : sessionTable.sessions) {
    if (!session->capabilityRequests.list.empty()) return true;
  }
  return false;
}

bool Daemon::readyForHandover() const {
  if (!handoverState.handoverActive || handoverBlocked()) return false;
  // A session that started after the drains were made has no drain, and the differing counts keep
  // it from being handed over without coming to rest.
  if (handoverState.handoverDrains.size() != sessionTable.sessions.size()) return false;
  return handoverDrainsHold(false);
}

void Daemon::endHandover() {
  if (!handoverState.handoverActive) return;
  handoverState.handoverActive = false;
  handoverState.handoverDrains.clear();
  for (const auto& session : sessionTable.sessions) {
    // Each session gets a frame due, so normal publishing picks up again whatever state its drain
    // had reached.
    session->frameDue = 1;
    restoreSynchronizedUpdate(*session);
  }
}

void Daemon::abandonHandoverDrains(uint32_t sessionId, const char* rule) {
  endHandover();
  handoverState.handoverAbandoned = true;
  handoverState.handoverStopSession = sessionId;
  handoverState.handoverStopRule = rule;
  // Cleared so that no detail of an earlier stop remains. A caller that has a hold or an
  // unfinished sequence to name must therefore set it after this call.
  handoverState.handoverStopInside = nullptr;
  handoverState.handoverStopHold = nullptr;
}

void Daemon::abandonFailedDrain(const HandoverDrain& drain, const Terminal& terminal) {
  const char* inside = drain.reason == HandoverDrain::StoppedInSequence ? unfinishedSequenceText(terminal) : nullptr;
  abandonHandoverDrains(drain.sessionId, failedDrainRule(drain.reason));
  handoverState.handoverStopInside = inside;
  const bool held = drain.reason == HandoverDrain::HeldBeyondWaiting || drain.reason == HandoverDrain::StoppedHolding;
  handoverState.handoverStopHold = held ? drain.hold : nullptr;
}

void Daemon::advanceHandover(uint64_t now) {
  if (!handoverState.handoverActive) return;
  if (handoverBlocked()) {
    // A question asked meanwhile is named as it is before a quiesce.
    const WaitingQuestion question = waitingQuestion(*this);
    // What blocks is not a question on a live pane, so the handover is abandoned without naming
    // one.
    if (question.hold == nullptr) {
      abandonHandoverDrains();
      return;
    }
    abandonHandoverDrains(question.sessionId, kQuestionRule);
    handoverState.handoverStopHold = question.hold;
    return;
  }
  // Abandoning clears the list this loop walks, so each abandon below is followed at once by a
  // return.
  for (HandoverDrain& drain : handoverState.handoverDrains) {
    const auto stepTime = [now] { return std::max(now, monotonicMicroseconds()); };
    Session* session = drain.sessionId == 0 ? nullptr : findSession(drain.sessionId);
    if (session == nullptr || !session->terminal || !session->paneProcess || session->exited) {
      abandonHandoverDrains(drain.sessionId, "its program (it ended)");
      return;
    }
    if (!drain.started) {
      // Each pane's windows run from its own first step: the panes stepped
      // before it in the first pass must not use them up.
      drain.started = 1;
      // If the pass began at 5000000 µs and earlier panes took 200000, this pane starts at 5200000
      // and, with an interval of 100000, drains until 5300000 rather than 5100000.
      drain.start = std::max(drain.start, stepTime());
      drain.last = std::max(drain.last, drain.start);
    }
    if (drain.state == HandoverDrain::Ready) {
      // A ready drain is not given a due frame by this loop, so one found here came from elsewhere
      // and the pane is no longer at rest.
      if (session->frameDue) {
        abandonHandoverDrains(drain.sessionId, "its rest (output came after it reached ground)");
        return;
      }
      continue;
    }
    drain.step(*session->terminal, 0, stepTime());
    if (drain.state == HandoverDrain::Failed) {
      abandonFailedDrain(drain, *session->terminal);
      return;
    }
    writePtyInput(*session);
    // Stepped again because writing the input may take time. The state after this step picks the
    // read below: everything while draining, one byte while settling and feedable, otherwise none,
    // which leaves the output unread.
    drain.step(*session->terminal, 0, stepTime());
    if (drain.state == HandoverDrain::Failed) {
      abandonFailedDrain(drain, *session->terminal);
      return;
    }
    PtyReadResult read{};
    bool readDone = false;
    if (drain.state == HandoverDrain::Draining) {
      read = readPty(*session, kDrainEverything);
      readDone = true;
    } else if (session->terminal && feedable(*session->terminal)) {
      // Equality is enough because consumed grows by at most one per pass. With 65536 expected,
      // that many bytes may be read and the next attempt fails.
      if (drain.consumed == drain.expected) {
        drain.state = HandoverDrain::Failed;
        drain.reason = HandoverDrain::StuckInSequence;
        abandonHandoverDrains(drain.sessionId, failedDrainRule(drain.reason));
        return;
      }
      // One byte at a time, so the pane is taken at the first ground it
      // reaches and no more of the program's output is swallowed.
      drain.probing = 1;
      read = readPty(*session, 1);
      readDone = true;
      if (read.total() > 1 || read.failed()) {
        drain.state = HandoverDrain::Failed;
        drain.reason = HandoverDrain::ProbeFailed;
        drain.probing = 0;
        abandonHandoverDrains(drain.sessionId, failedDrainRule(drain.reason));
        return;
      }
      drain.consumed += read.total();
      drain.probing = 0;
    }
    if (readDone && read.total() > 0) drain.pacingNoted = 0;
    // A settling pane may not have been read in this pass, so an empty pty stands in for a drained
    // read.
    if ((readDone && read.drained()) ||
        (drain.state == HandoverDrain::Settling && !ptyOutputWaiting(*session))) {
      noteOutputStopped(*session, drain);
    }
    // Tested again because the program may have ended since the check at the top of the loop.
    if (session->exited) {
      abandonHandoverDrains(drain.sessionId, "its program (it ended)");
      return;
    }
    const uint16_t decision = frameDecision(*session, stepTime());
    if ((decision >> 8) != 0) {
      publishFrame(*session, static_cast<uint8_t>(decision));
      if (!publishedQuiet(*session)) {
        abandonHandoverDrains(drain.sessionId, "its frame (it could not be published)");
        return;
      }
    }
    // The only step of the pass that carries the frame decision, and so the only one that can make
    // the drain Ready.
    drain.step(*session->terminal, decision, stepTime());
    if (drain.state == HandoverDrain::Failed) {
      abandonFailedDrain(drain, *session->terminal);
      return;
    }
    if (drain.state == HandoverDrain::Ready) {
      // Remembered so that handoverDrainsHold can tell this frame from any published later.
      drain.generation = session->paneState ? session->paneState->frameGeneration : 0;
    } else {
      // Keeps a frame due for the next pass, since a pane that goes quiet without publishing could
      // not become ready.
      session->frameDue = 1;
    }
  }
  // The drains that became ready must still be: a later drain's pass may
  // have let output or a frame in.
  if (!handoverDrainsHold(true)) abandonHandoverDrains(0, "a pane's rest (output came after it reached ground)");
}

}  // namespace talvenrik
