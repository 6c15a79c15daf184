// A session's program output: the read pass, the service point, the frame
// scheduler and what is handed to the driving client.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <ctime>

#include "core/host_helpers.h"
#include "daemon/daemon.h"
#include "daemon/sessions/pane_output.h"

namespace talvenrik {

namespace {

constexpr std::int32_t kReadSlice = 4096;
constexpr std::uint64_t kForegroundRefreshMs = 50;
constexpr std::uint32_t kHoldSixtieths = 60;
constexpr std::uint64_t kSixtiethMicros = 16666;

// The frame classes, in the order of the frame counters.
enum FrameClass : std::uint8_t { kBoundary = 0, kSettled = 1, kFlood = 2, kForced = 3, kStructural = 4 };

constexpr std::uint16_t publish(std::uint8_t frameClass) { return static_cast<std::uint16_t>(0x100 | frameClass); }
constexpr std::uint16_t kNotYet = 0;

// What the scheduler reads of a terminal: a synchronized-output update is the
// frame-hold mark, and each one that ends is a frame boundary.
struct FrameView {
  const Terminal& t;
  [[nodiscard]] bool cursorVisible() const { return t.modes.cursorVisible != 0; }
  [[nodiscard]] std::uint32_t changeCounter() const { return static_cast<std::uint32_t>(t.screenRevision); }
  [[nodiscard]] std::uint32_t boundaryCounter() const { return t.modes.syncFrameCount; }
  [[nodiscard]] bool holdMark() const { return t.modes.synchronizedOutput != 0; }
  [[nodiscard]] bool passthroughActive() const { return t.tmuxPassthroughDepth > 0; }
  [[nodiscard]] bool parserIdle() const { return Terminal::parserIdle(&t); }
};

bool reportingModeOn(const Terminal& t) {
  const TerminalModeFlags& m = t.modes;
  return (m.x10Mouse | m.mouseButtons | m.highlightMouse | m.mouseDrag | m.mouseAnyMotion | m.mode7403 |
          m.focusEvents) != 0;
}

std::uint32_t sixtiethsNow() {
  return static_cast<std::uint32_t>(monotonicMicroseconds() / kSixtiethMicros);
}

std::uint64_t timeUntil(std::uint64_t deadline, std::uint64_t now) { return deadline > now ? deadline - now : 0; }

// The daemon side of one read pass.
class SessionReadContext final : public PtyReadContext {
 public:
  SessionReadContext(Daemon& daemon, Session& session) : daemon_(daemon), session_(session) {}

  std::uint64_t clock() override { return daemon_.loopState.monotonicClock(); }
  // The tick is taken from clock(), the loop's clock, which the screen
  // saver's passes tick on too.
  void setOutputTick(std::uint32_t tick) override { session_.valueHook.frameTick = tick; }
  void expireCredentials() override { daemon_.expireCredentials(); }
  void fireDueTimers(std::uint64_t now) override { daemon_.fireDueTimers(now); }
  bool ptyGone() override { return session_.exited != 0; }
  void flushReplies(Terminal&) override { (void)session_.flushReplies(); }

 private:
  Daemon& daemon_;
  Session& session_;
};

// Redraw tracking while the cursor is hidden: a program that hides the
// cursor to repaint gets its frame when the repaint is done, or at the limit.
void trackRedraw(Session& s, const FrameView& view, std::uint64_t now) {
  if (view.cursorVisible()) {
    s.redrawState = 0;
    return;
  }
  const std::uint32_t counter = view.changeCounter();
  const bool starts = s.redrawState == 0 ? (s.redrawArmed != 0 || counter != s.redrawStartCounter)
                                         : counter != s.redrawCounter;
  if (starts) {
    s.redrawState = 1;
    s.redrawCounter = counter;
    s.redrawSince = now;
  }
}

}  // namespace

bool holdingFrames(const Session& s, const Terminal& t) {
  return t.modes.synchronizedOutput != 0 &&
         (t.modes.syncFrameTicks == 0 || s.syncHoldServed != static_cast<std::uint32_t>(t.modes.syncFrameTicks));
}

PtyReadResult Daemon::readPty(Session& session, std::int32_t budget) {
  PtyReadResult result;
  if (!session.terminal || !session.paneProcess) return result;
  Terminal& terminal = *session.terminal;
  takeDriverKind(session);

  SessionReadContext context(*this, session);
  result = readFromPty(terminal, *session.paneProcess, context, PtyReadLimits{kReadSlice, budget, 0});
  // Font changes reach the apps through the session's owner hook; what a
  // terminal queued on its own (before it had the hook) is let go: left
  // queued, the requests would hold the pane off rest, and every handover
  // would be refused while it lives.
  (void)terminal.takeFontRequests();
  // The title belongs to the program in the foreground when it was set.
  if (terminal.titleOwnerGroup == 0 && terminal.windowTitle.text().size() > 1) {
    terminal.titleOwnerGroup =
        static_cast<std::uint32_t>(std::max(session.paneProcess->foregroundProcessGroup().value_or(0), 0));
  }

  if (result.drained() && session.paneState) session.paneState->lastReadMicros = context.time;
  if (result.total() > 0 || result.ended()) {
    // The kind of read: 0 drained, 1 more may wait, 3 the program's end.
    const std::uint8_t kind = result.ended() ? 3 : result.drained() ? 0 : 1;
    session.settleTracker.noteOutput(terminal, context.time, kind);
  }
  if (result.ended()) {
    const char* reason = result.failed() ? "pty read fatal"
                         : result.readCode() == static_cast<std::int32_t>(kPaneEnd) ? "pty read end of file"
                                                                                     : "pty read closed";
    session.endReason = reason;
    session.exited = 1;
  }
  promptCapabilityRequests(session);

  if (result.total() > 0) {
    if (reportingModeOn(terminal)) {
      PaneProcess& pane = *session.paneProcess;
      (void)terminal.checkReportingOwner(session.reportingOwnerState, pane.foregroundProcessGroup().value_or(0),
                                         !pane.isForegroundIdle());
    } else {
      session.reportingOwnerState = 0;
    }
    const std::uint64_t now = monotonicMicroseconds();
    const FrameView view{terminal};
    if (!session.pacing) {
      session.pacing = 1;
      session.pacingSince = now;
    }
    if (session.boundaryWatch && !view.holdMark() && session.boundaryWatchCounter == view.boundaryCounter()) {
      session.forced = 1;
    }
    session.boundaryModeKind = result.drained() ? 0 : 1;
    session.boundaryMode = 1;
    session.lastOutputAt = now;
    if (!session.outputSinceKnown) {
      session.outputSince = now;
      session.outputSinceKnown = true;
    }
    session.publicationDue = 1;
    session.boundaryWatch = view.holdMark() ? 1 : 0;
    session.boundaryWatchCounter = view.boundaryCounter();
    trackRedraw(session, view, now);
    if (!session.firstDirtyKnown) {
      session.firstDirtyKnown = 1;
      session.firstDirtyAt = now;
    }
    session.lastOutput = loopState.wallClock();
    tickSession(session);
    session.frameDue = 1;
  }
  deliverSessionEvents(session);
  return result;
}

bool Daemon::ptyOutputWaiting(const Session& session) {
  if (!session.paneProcess || session.paneProcess->masterFd() < 0) return false;
  pollfd entry{session.paneProcess->masterFd(), POLLIN, 0};
  return ::poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN) != 0;
}

void Daemon::tickSession(Session& session) {
  expireCredentials();
  const uint64_t now = monotonicMicroseconds();
  fireDueTimers(now);
  session.dueTime = session.settleTracker.nextDeadline(now);
  if (!session.exited) (void)session.flushReplies();
}

void Daemon::writePtyInput(Session& session) {
  expireCredentials();
  fireDueTimers(monotonicMicroseconds());
  if (!session.paneProcess || session.exited) return;
  (void)session.paneProcess->flushPendingInput();
  // Client input waiting for room goes in behind what was just written.
  if (session.paneState) {
    session.paneState->drainInput(monotonicMicroseconds());
    (void)session.paneProcess->flushPendingInput();
  }
  tickSession(session);
}

void Daemon::resumeHeldInput() {
  for (const std::unique_ptr<Session>& session : sessionTable.sessions) {
    if (!session->paneState || !session->paneState->queue.waitingForRoom || !session->paneProcess ||
        session->exited || session->paneProcess->hasQueuedInput()) {
      continue;
    }
    // What the pane could not take has gone out: the next input is offered
    // now. Whatever it leaves queued has the master polled for room.
    session->paneState->drainInput(monotonicMicroseconds());
  }
}

std::uint16_t Daemon::frameDecision(Session& s, std::uint64_t now) {
  if (!s.frameDue) return kNotYet;
  if (!s.terminal) return publish(kSettled);
  // Watchers of every session do not hold a frame back.
  const bool bound = std::any_of(clientTable.clients.begin(), clientTable.clients.end(), [&](const Client& c) {
    return std::find(c.sessionBindings.begin(), c.sessionBindings.end(), s.id) != c.sessionBindings.end();
  });
  if (!handoverState.handoverActive && !bound) return publish(kSettled);
  Terminal& t = *s.terminal;
  const FrameView view{t};
  if (!s.pacing) {
    s.pacing = 1;
    s.pacingSince = now;
  }
  if (!s.firstDirtyKnown) {
    s.firstDirtyKnown = 1;
    s.firstDirtyAt = now;
  }
  const bool busy = ptyOutputWaiting(s);
  trackRedraw(s, view, now);
  if (s.redrawState == 1 && s.redrawLimitOn && now - s.redrawSince >= s.holdLimit) {
    s.redrawState = 2;
    s.forced = 1;
  }
  if (holdingFrames(s, t)) {
    std::uint32_t ticks = sixtiethsNow();
    if (ticks == 0) ticks = 1;
    if (t.modes.syncFrameTicks == 0) t.modes.syncFrameTicks = static_cast<std::int32_t>(ticks);
    // A handover does not wait for an update whose program has gone quiet.
    const bool handoverTakes = handoverState.handoverActive && !busy;
    if (!handoverTakes && ticks - static_cast<std::uint32_t>(t.modes.syncFrameTicks) <= kHoldSixtieths) return kNotYet;
    // An update that never ends is shown anyway, in full, once; the mode
    // stays as the program set it, and its reports say so.
    s.syncHoldServed = static_cast<std::uint32_t>(t.modes.syncFrameTicks);
    if (t.grid) t.grid->fullRefresh = 1;
  }
  if (handoverState.handoverActive && view.holdMark() && !busy) {
    // A pane cannot travel inside an update, so the quiesce ends it: the
    // host that keeps the pane turns it back on (endHandover on this side,
    // the pane's settle tracker on a successor's).
    t.modes.synchronizedOutput = 0;
    t.modes.syncFrameTicks = 0;
    s.syncEndedForHandover = 1;
    s.syncCountAtHandover = t.modes.syncFrameCount;
  }
  if (s.boundaryWatch && view.boundaryCounter() == s.boundaryWatchCounter) s.forced = 1;

  bool resized = true;
  if (s.sizeAtFrameKnown) {
    resized = t.rows != s.sizeAtFrame[0] || t.columns != s.sizeAtFrame[1];
    if (s.frameSpacingOn && now < s.lastFrameAt + s.floodInterval) return kNotYet;
  }
  const auto forcedOr = [&](std::uint8_t base) { return publish(static_cast<std::uint8_t>(base + (resized ? 1 : 0))); };
  const bool holdPassed = now - s.pacingSince >= s.holdLimit;
  if (view.passthroughActive()) {
    if (s.boundaryMode && (s.boundaryModeKind == 1 || (s.boundaryModeKind == 2 && s.redrawState != 1))) {
      return forcedOr(kForced);
    }
    return holdPassed ? forcedOr(kForced) : kNotYet;
  }
  const bool idle = view.parserIdle();
  if (s.boundaryMode && (s.boundaryModeKind == 1 || (s.boundaryModeKind == 2 && s.redrawState != 1))) {
    if (resized) return publish(kStructural);
    return idle ? publish(static_cast<std::uint8_t>(kFlood + s.forced)) : publish(kForced);
  }
  if (!idle || s.redrawState == 1) return holdPassed ? forcedOr(kForced) : kNotYet;
  const bool boundaryMoved = view.boundaryCounter() != s.boundaryCounter;
  if (!busy && (!s.boundaryMode || now - s.lastOutputAt >= s.quietInterval)) {
    if (resized) return publish(kStructural);
    if (s.forced) return publish(kForced);
    return publish(boundaryMoved ? kBoundary : kSettled);
  }
  if (boundaryMoved) return publish(resized ? kStructural : s.forced ? kForced : kBoundary);
  if (now - s.pacingSince >= s.floodInterval) {
    return resized ? publish(kStructural) : publish(static_cast<std::uint8_t>(kFlood + s.forced));
  }
  return holdPassed ? forcedOr(kForced) : kNotYet;
}

std::optional<std::uint64_t> Daemon::nextFrameTime(Session& s, std::uint64_t now) {
  if (!s.frameDue) return std::nullopt;
  if (!s.pacing || !s.terminal) return 0;
  const Terminal& t = *s.terminal;
  const FrameView view{t};
  std::uint64_t micros = 0;
  if (holdingFrames(s, t)) {
    const std::uint32_t start = static_cast<std::uint32_t>(t.modes.syncFrameTicks);
    const std::uint32_t passed = start == 0 ? 0 : sixtiethsNow() - start;
    micros = start == 0 ? 61 * kSixtiethMicros : passed >= 61 ? kSixtiethMicros : (61 - passed) * kSixtiethMicros;
  } else {
    micros = timeUntil(s.pacingSince + s.holdLimit, now);
    const bool boundaryKind1 = s.boundaryMode && s.boundaryModeKind == 1;
    const bool boundaryKind2 = s.boundaryMode && s.boundaryModeKind == 2;
    if (boundaryKind1 || (boundaryKind2 && s.redrawState != 1)) {
      micros = 0;
    } else if (s.redrawState == 1) {
      if (s.redrawLimitOn) micros = std::min(micros, timeUntil(s.redrawSince + s.holdLimit, now));
    } else if (view.parserIdle()) {
      if (view.boundaryCounter() == s.boundaryCounter) {
        const std::uint64_t quiet = s.boundaryMode ? timeUntil(s.lastOutputAt + s.quietInterval, now) : 0;
        micros = std::min({micros, quiet, timeUntil(s.pacingSince + s.floodInterval, now)});
      } else {
        micros = 0;
      }
    }
    if (s.frameSpacingOn && s.sizeAtFrameKnown) micros = std::max(micros, timeUntil(s.lastFrameAt + s.floodInterval, now));
  }
  return (micros + 999) / 1000;
}

void Daemon::recordFrame(Session& s, std::uint8_t frameClass, std::uint64_t now) {
  if (s.terminal) {
    const FrameView view{*s.terminal};
    FrameStats& stats = s.frameStats;
    if (frameClass < stats.classes.size()) ++stats.classes[frameClass];
    if (s.lastFrameRecorded && !view.cursorVisible() &&
        (s.cursorVisibleAtFrame || view.changeCounter() != s.changeCounterAtFrame)) {
      ++stats.insideRedraw;
    }
    if (!view.parserIdle() || view.passthroughActive() || view.holdMark()) ++stats.held;
    const std::uint64_t hold = s.firstDirtyKnown && s.firstDirtyAt <= now ? now - s.firstDirtyAt : 0;
    const std::size_t bucket = std::min<std::size_t>(15, static_cast<std::size_t>(std::bit_width(hold / 1024)));
    ++stats.holdHistogram[bucket];
    stats.longestHold = std::max(stats.longestHold, hold);
    s.cursorVisibleAtFrame = view.cursorVisible() ? 1 : 0;
    s.changeCounterAtFrame = view.changeCounter();
    s.lastFrameRecorded = 1;
    s.firstDirtyKnown = 0;
  }
  publishFrame(s, frameClass);
}

void Daemon::publishFrame(Session& s, std::uint8_t frameClass) {
  // What a frame carries for clients comes with the state codecs; here the
  // scheduler learns that one was published.
  s.lastFrameAt = monotonicMicroseconds();
  if (s.terminal) {
    s.sizeAtFrame[0] = s.terminal->rows;
    s.sizeAtFrame[1] = s.terminal->columns;
    s.sizeAtFrameKnown = 1;
    s.boundaryCounter = FrameView{*s.terminal}.boundaryCounter();
  }
  s.pacing = 0;
  s.forced = 0;
  s.boundaryMode = 0;
  s.boundaryWatch = 0;
  s.frameDue = 0;
  ++s.framesPublished;
  publishSessionState(s, frameClass);
}

void Daemon::refreshForeground(Session& s) {
  if (!s.paneProcess) return;
  const std::int32_t group = std::max(s.paneProcess->foregroundProcessGroup().value_or(0), 0);
  const std::uint64_t now = monotonicMilliseconds();
  if (s.terminal) {
    // A title set by a program that has left the foreground no longer
    // describes what runs there.
    Terminal& t = *s.terminal;
    if (t.windowTitle.text().size() <= 1) {
      t.titleOwnerGroup = 0;
    } else if (t.titleOwnerGroup == 0) {
      t.titleOwnerGroup = static_cast<std::uint32_t>(group);
    } else if (group != 0 && static_cast<std::uint32_t>(group) != t.titleOwnerGroup) {
      (void)t.windowTitle.assign(0, nullptr);
      t.titleOwnerGroup = 0;
      t.titleChanged = 1;
      s.frameDue = 1;
    }
  }
  if (s.foregroundValid && group == s.foregroundGroup && now - s.lastForegroundRefresh < kForegroundRefreshMs) {
    s.refreshRequestedAt = s.lastForegroundRefresh + kForegroundRefreshMs;
    return;
  }
  s.refreshRequestedAt = 0;
  s.foregroundRunning = s.paneProcess->isForegroundIdle() ? 0 : 1;
  if (s.terminal && s.terminal->checkReportingOwner(s.reportingOwnerState, group, s.foregroundRunning != 0) != 0) {
    s.frameDue = 1;
  }
  s.foregroundName = s.paneProcess->foregroundProcessName();
  // Inside nested contexts (a remote login, a container) the local process's
  // directory is not where the program works: none is published then.
  const bool nestedContexts = s.terminal && s.terminal->contextList.count > 1;
  s.foregroundDirectory = nestedContexts ? std::string() : s.paneProcess->foregroundWorkingDirectory();
  s.foregroundGroup = group;
  s.lastForegroundRefresh = now;
  s.foregroundValid = group != 0 && !s.foregroundName.empty() ? 1 : 0;
  // What runs in the pane as its clients are shown it: listed again only
  // when the foreground suggests the answer changed.
  s.refreshProcessSummary(*this);
  if (updatePublishedState(s)) workspaceTable.structureChanged = 1;
  if (s.foregroundRunning == s.foregroundRunningShown && s.foregroundName == s.foregroundNameShown) return;
  s.foregroundRunningShown = s.foregroundRunning;
  s.foregroundNameShown = s.foregroundName;
  ++s.foregroundChanges;
  EventLogEntry changed;
  changed.kind = eventKindByte(EventKind::ForegroundChanged);
  changed.session = s.id;
  changed.pane = paneOfSession(s);
  changed.flag = s.foregroundRunning;
  changed.detail = s.foregroundName;
  recordEvent(std::move(changed));
}

}  // namespace talvenrik
