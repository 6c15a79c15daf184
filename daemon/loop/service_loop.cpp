// The one loop that drives the daemon: each pass does the due work, builds
// one poll set, sleeps as long as the nearest deadline allows and serves what
// became ready.

#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "core/host_helpers.h"
#include "daemon/daemon.h"
#include "daemon/handover/handover_successor.h"
#include "daemon/handover/handover_sides.h"
#include "daemon/clients/trusted_peers.h"
#include "protocol/greeting/welcome.h"
#include "protocol/panes/pane_binding.h"

namespace talvenrik {

namespace {

constexpr int kTimeoutCap = INT_MAX;
constexpr int64_t kTokenTimeoutLimitSeconds = 2147483;
// What one pass parses of the panes' output at most, over all of them (as
// much as one read call takes from a lone busy pane), and the least share
// of it a ready pane gets.
constexpr int64_t kPassReadBudget = 1024 * 1024;
constexpr std::size_t kReadShareFloor = 16 * 1024;
// How long a pass reads the panes before it looks whether a client is
// waiting; from then on it looks after every pane and ends the reading as
// soon as one is, so a client's call waits about this long, however many
// panes are busy.
constexpr uint64_t kReadBeforeClientsMicros = 1000;
// How long one read of a pane should take at the rate its last read parsed,
// and the least a read is let take however slow that was.
constexpr uint64_t kPaneReadTargetMicros = 10000;
constexpr int64_t kPaneReadFloor = 256;
// Learns from a read that parsed TAKEN bytes in TOOK µs what the pane's
// next read may take: as much as parses in kPaneReadTargetMicros at that
// rate, between the floor and the pass budget. A quick read lifts the cap
// at once, so a pane whose output is cheap again is not held back.
void noteReadRate(Session& session, uint32_t taken, uint64_t took) {
  if (taken == 0) return;
  const uint64_t fit = took == 0 ? static_cast<uint64_t>(kPassReadBudget)
                                 : static_cast<uint64_t>(taken) * kPaneReadTargetMicros / took;
  session.readShareCap = static_cast<uint32_t>(
      std::clamp<uint64_t>(fit, kPaneReadFloor, static_cast<uint64_t>(kPassReadBudget)));
}

// While an exited session waits for its child, the loop looks again soon.
constexpr int kReapPollMs = 10;
// When a session's foreground is looked at: within this long of its first
// reported activity, this long after its last, never sooner than this
// after the previous look, and this often while watched without reports.
constexpr uint64_t kActivityLookMs = 500;
constexpr uint64_t kQuietLookMs = 120;
constexpr uint64_t kRefreshSpacingMs = 100;
constexpr uint64_t kWatchedLookMs = 1000;
// A last refresh of this value asks for the next one at once.
constexpr uint64_t kRefreshAtOnce = static_cast<uint64_t>(-1000);
// A terminal in mode 97 blanks after this many sixtieths without activity
// (30 minutes).
constexpr uint32_t kScreenSaverTicks = 108000;


// Lowers the timeout to the time left until a deadline (0 once it passed).
void lowerToDeadline(int& timeout, uint64_t deadlineMs, uint64_t nowMs) {
  if (deadlineMs == 0) return;
  const uint64_t left = deadlineMs > nowMs ? deadlineMs - nowMs : 0;
  const int value = left > static_cast<uint64_t>(kTimeoutCap) ? kTimeoutCap : static_cast<int>(left);
  if (timeout < 0 || value < timeout) timeout = value;
}

void lowerTo(int& timeout, int value) {
  if (timeout < 0 || value < timeout) timeout = value;
}

// The same for a deadline on the microsecond clock, rounded up so that the
// loop never wakes a moment before it.
void lowerToMicrosDeadline(int& timeout, uint64_t deadlineMicros) {
  const uint64_t micros = monotonicMicroseconds();
  lowerTo(timeout, deadlineMicros <= micros
                       ? 0
                       : static_cast<int>(std::min<uint64_t>((deadlineMicros - micros + 999) / 1000, kTimeoutCap)));
}

const char* yesNo(bool value) { return value ? "true" : "false"; }

constexpr uint64_t kTrimAfterRelease = 16u << 20;
// Blocks compacted (each frees a quarter MiB of cells) before the heap's
// free pages are handed back: when a pane's history is done, or anyway
// once this many accumulated.
constexpr uint32_t kTrimAfterCompactedBlocks = 4;
constexpr uint32_t kTrimCompactedBlocksLimit = 64;
// What one pass spends at most compacting the histories of panes whose
// program is still writing: about what a pass spends reading before it
// looks at the clients, so a client's call waits at most twice that.
constexpr uint64_t kBusyCompactionMicros = 1000;
// A pane counts as still writing for this long after its latest output,
// besides while output waits: a reader faster than its program empties the
// pseudo-terminal at every pass of a burst.
constexpr uint64_t kBusyOutputMicros = 50000;

void releaseFreeMemory() {
#if defined(__GLIBC__)
  (void)::malloc_trim(0);
#endif
}

}  // namespace

int Daemon::waitFor(int timeoutMs) {
  if (!loopState.waitMaskSet) return ::poll(loopState.pollSet.data(), loopState.pollSet.size(), timeoutMs);
  timespec limit{timeoutMs / 1000, static_cast<long>(timeoutMs % 1000) * 1000000};
  // A stop signal held when the wait begins came during the pass before it;
  // one that comes while it waits is seen at once.
  const bool stopHeld = loopState.spareStopsUntilMs != 0 && heldStopSignal() != 0;
  const int ready = ::ppoll(loopState.pollSet.data(), loopState.pollSet.size(), timeoutMs < 0 ? nullptr : &limit,
                            &loopState.waitMask);
  // The kernel lets a held signal in only when the wait has to sleep: while
  // some descriptor is always ready (a pane that writes without end), a stop
  // or reload signal would stay held for as long as the flood lasts. What is
  // held is let in here, for the pass that follows.
  if (ready > 0) {
    sigset_t pending;
    sigemptyset(&pending);
    bool held = false;
    if (::sigpending(&pending) == 0) {
      for (const int signalNumber : kLoopSignals) held = held || sigismember(&pending, signalNumber) == 1;
    }
    if (held) {
      sigset_t outside;
      if (::pthread_sigmask(SIG_SETMASK, &loopState.waitMask, &outside) == 0)
        (void)::pthread_sigmask(SIG_SETMASK, &outside, nullptr);
    }
  }
  if (loopState.spareStopsUntilMs != 0) {
    const std::uint64_t now = loopState.monotonicMs();
    loopState.stopCameAfterMs = stopHeld ? loopState.waitReturnedMs : now;
    loopState.waitReturnedMs = now;
    // The window lapsed with no stop signal: one that comes from now on is
    // too late to be spared whatever it is taken to have come at, so the
    // window goes and the waits stop reading the clock for it.
    if (shutdownRequested == 0 && now > loopState.spareStopsUntilMs) loopState.spareStopsUntilMs = 0;
  }
  return ready;
}

bool Daemon::stallExtends(std::size_t index, uint64_t nowMs) {
  Client& client = clientTable.clients[index];
  const uint64_t queued = clientQueuedBytes(index);
  if (queued != 0 && queued < client.stallPending && client.stallPending - queued >= kStallProgress &&
      nowMs - client.stallSince < kStallLimitMs) {
    client.stallPending = queued;
    client.stallDeadline = nowMs + kStallStepMs;
    return true;
  }
  return false;
}

void Daemon::sweepClients() {
  for (std::size_t i = clientTable.clients.size(); i-- > 0;) {
    const uint64_t now = monotonicMilliseconds();
    Client& client = clientTable.clients[i];
    if (client.closing) {
      // A QUIC client drains until its stream's bytes are acknowledged too.
      const bool draining = client.unsentBytes() + client.quicBacklog() > 0 && client.drainDeadline != 0 &&
                            client.drainDeadline > now;
      if (!draining) closeClient(i);
      continue;
    }
    if (!client.greeted && client.localChannel == 0 && now - client.connectedMonotonicMs > kGreetDeadlineMs) {
      // A handover request begun and never completed is answered before
      // the connection goes; a connection that sent nothing is an ordinary
      // client that never greeted.
      if (!handoverState.handoverActive && !client.takenByHandover &&
          client.handoverIntake.state == HandoverIntake::Unknown && client.handoverIntake.gathered > 0) {
        (void)Host::handOverSessions(*this, i, now, client.connectedMonotonicMs + kGreetDeadlineMs);
      }
      closeClient(i);
      continue;
    }
    if (client.stallDeadline != 0 && client.stallDeadline <= now && !stallExtends(i, now)) {
      closeClient(i);
      continue;
    }
    // A question nobody answered in time ends here, whatever state the
    // asking client's attachment is in.
    if (client.consentPending && !client.consentAnswered && now >= client.consentDeadline) {
      expireConsentRequests(i, kConsentTimedOut);
    }
  }
}

void Daemon::applyInboundBudget() {
  uint64_t aggregate = 0;
  for (const Client& client : clientTable.clients) aggregate += client.retainedInboundBytes();
  const uint64_t deadlineMs = static_cast<uint64_t>(partialFrameDeadlineMs());
  for (std::size_t i = clientTable.clients.size(); i-- > 0;) {
    Client& client = clientTable.clients[i];
    const uint64_t now = monotonicMilliseconds();
    const uint64_t retained = client.retainedInboundBytes();
    const bool overOwn = retained > kPerClientInboundCap;
    if (client.completionDeadline != 0 && client.attachment && client.attachment->inputHeld()) {
      client.completionDeadline = now + deadlineMs;  // the daemon stopped reading, not the client
    }
    const bool deadlinePassed = client.completionDeadline != 0 && now >= client.completionDeadline;
    const bool overAggregate = aggregate > kAggregateInboundCap;
    if (!overOwn && !deadlinePassed && !overAggregate) continue;
    std::string reasons;
    for (const auto& [holds, text] : {std::pair{overOwn, "per-client cap"}, std::pair{deadlinePassed, "completion deadline"},
                                      std::pair{overAggregate, "aggregate cap"}}) {
      if (!holds) continue;
      if (!reasons.empty()) reasons += " + ";
      reasons += text;
    }
    const uint64_t stalled = deadlinePassed ? now + deadlineMs - client.completionDeadline : 0;
    const uint64_t pending = client.attachment ? client.attachment->inboundBytes() : client.preambleGathered;
    std::fprintf(stderr,
                 "daemon: inbound budget dropped client %zu — %s (pending %llu, retained %llu, aggregate %llu of %llu, "
                 "stalled for %llu ms)\n",
                 i, reasons.c_str(), static_cast<unsigned long long>(pending), static_cast<unsigned long long>(retained),
                 static_cast<unsigned long long>(aggregate), static_cast<unsigned long long>(kAggregateInboundCap),
                 static_cast<unsigned long long>(stalled));
    removeClient(i);
    if (overAggregate) aggregate -= std::min(aggregate, retained);
  }
}

void Daemon::applyOutboundBudget() {
  // Pre-check: over its cap, a client makes every attachment give up its
  // queued bulk transfers.
  uint64_t total = clientTable.outboundBudget ? clientTable.outboundBudget->used : 0;
  bool anyOver = false;
  for (const Client& client : clientTable.clients) {
    const uint64_t retained = clientRetainedBytes(client);
    total += retained;
    const bool chargedOver = !anyOver && client.outboundCharge &&
                             (retained > kPerClientOutboundCap ||
                              kPerClientOutboundCap - retained < client.outboundCharge->used);
    anyOver = anyOver || retained > kPerClientOutboundCap || chargedOver;
  }
  if (clientTable.outboundBudget && clientTable.outboundBudget->used != 0 &&
      (total > kAggregateOutboundCap || anyOver)) {
    for (Client& client : clientTable.clients) {
      if (client.attachment && client.attachment->state != AttachmentState::Closing) {
        client.attachment->abandonQueuedTransfers();
      }
    }
  }
  // Giving up bulk transfers does not bound replies queued for a client that
  // never reads: one still over its cap is closed.
  for (std::size_t i = clientTable.clients.size(); i-- > 0;) {
    if (clientTable.clients[i].closing) continue;
    const uint64_t retained = clientRetainedBytes(clientTable.clients[i]);
    if (retained <= kPerClientOutboundCap) continue;
    std::fprintf(stderr,
                 "daemon: outbound budget dropped client %zu — per-client cap (retained %llu, unsent %llu, cap %llu)\n",
                 i, static_cast<unsigned long long>(retained), static_cast<unsigned long long>(clientQueuedBytes(i)),
                 static_cast<unsigned long long>(kPerClientOutboundCap));
    closeClientWithNotice(i, kFellBehindCode, kFellBehind);
  }
  uint64_t aggregate = 0;
  for (std::size_t i = 0; i < clientTable.clients.size(); ++i) aggregate += clientQueuedBytes(i);
  for (std::size_t i = clientTable.clients.size(); i-- > 0 && aggregate > kAggregateOutboundCap;) {
    const uint64_t unsent = clientQueuedBytes(i);
    std::fprintf(stderr, "daemon: outbound budget dropped client %zu — aggregate cap (queued %llu, aggregate %llu of %llu)\n",
                 i, static_cast<unsigned long long>(unsent), static_cast<unsigned long long>(aggregate),
                 static_cast<unsigned long long>(kAggregateOutboundCap));
    removeClient(i);
    aggregate -= unsent;
  }
  // Each under its own cap, many clients that never read would still hold
  // their caps together: what every client still served retains is held to
  // the aggregate cap, the newest of those holding more than a full table's
  // share going first.
  uint64_t retainedTotal = 0;
  for (const Client& client : clientTable.clients) retainedTotal += client.closing ? 0 : clientRetainedBytes(client);
  for (std::size_t i = clientTable.clients.size(); i-- > 0 && retainedTotal > kAggregateOutboundCap;) {
    if (clientTable.clients[i].closing) continue;
    const uint64_t retained = clientRetainedBytes(clientTable.clients[i]);
    if (retained <= kAggregateOutboundCap / kMaxClients) continue;
    std::fprintf(stderr,
                 "daemon: outbound budget dropped client %zu — aggregate retained cap (retained %llu, aggregate %llu "
                 "of %llu)\n",
                 i, static_cast<unsigned long long>(retained), static_cast<unsigned long long>(retainedTotal),
                 static_cast<unsigned long long>(kAggregateOutboundCap));
    closeClientWithNotice(i, kFellBehindCode, kFellBehind);
    retainedTotal -= retained;
  }
}

void Daemon::trimAfterLargeRelease() {
  // Millions of small replies leave the heap full of holes the allocator
  // keeps: once what the clients hold fell far below its high point,
  // however they went, the free pages go back to the system.
  uint64_t held = 0;
  for (const Client& client : clientTable.clients) held += clientRetainedBytes(client);
  loopState.heldHighSinceTrim = std::max(loopState.heldHighSinceTrim, held);
  if (loopState.heldHighSinceTrim - held < kTrimAfterRelease) return;
  releaseFreeMemory();
  loopState.heldHighSinceTrim = held;
}

bool Daemon::idleForExit() const {
  if (!loopState.exitWhenIdle || !sessionTable.sessions.empty() || sessionTable.pendingStart ||
      sessionTable.pendingStartCount != 0)
    return false;
  return std::none_of(clientTable.clients.begin(), clientTable.clients.end(),
                      [](const Client& client) { return !client.closing && client.stallDeadline != 0; });
}

namespace {

// Whatever the attachment holds that its client has not had, or that the
// client sent and the host has not acted on yet.
bool attachmentHoldsWork(const Attachment& attachment) {
  const bool slotInUse = std::any_of(attachment.clipboardSlots.begin(), attachment.clipboardSlots.end(),
                                     [](const ClipboardRequestSlot& slot) { return slot.present; });
  return attachment.state < AttachmentState::Attached || attachment.inputHeld() ||
         attachment.assembler.holdsPartialFrame() || !attachment.heldInput.empty() ||
         !attachment.pendingCalls.empty() || !attachment.openCalls.empty() || !attachment.queue.empty() ||
         !attachment.datagramOut.empty() || slotInUse || !attachment.pendingViewports.empty() ||
         !attachment.releasedBindingNumbers.empty();
}

}  // namespace

bool Daemon::hasUndeliveredWork() const {
  const bool quicListening = static_cast<bool>(quicState.quicListener);
  const uint64_t newestEvent = eventRecords.eventLog.nextSequence - 1;
  return std::any_of(clientTable.clients.begin(), clientTable.clients.end(), [&](const Client& client) {
    // Its transport: a QUIC connection no listener serves any more, bytes
    // not written or not acknowledged, a read under way.
    if ((client.quicConnection != nullptr && !quicListening) || client.quicBacklog() > 0 || client.unsentBytes() > 0 ||
        client.receiving) {
      return true;
    }
    // Bytes it sent that were not handed on yet.
    if ((client.preambleState == PreambleState::Undecided && client.preambleGathered > 0) ||
        (!client.syncReady && !client.syncHelloBytes.empty()) ||
        (client.helperKey != 0 && client.helperRequestState == 0 && client.helperHeaderGathered > 0)) {
      return true;
    }
    // Requests and questions waiting for their answer.
    if ((client.helperKey != 0 && client.helperRequestState == 1) || client.pendingAdministration ||
        client.reclaim.pending || client.consentPending || client.answerDeadline != 0) {
      return true;
    }
    // Clipboard and transfer state, and notices still owed to it.
    if (client.pasteUpload || client.helperTransferId != 0 || !client.pendingHelperTransfers.empty() ||
        client.helperAwaitingConsent || !client.heldQuestionNotices.empty() ||
        (client.eventsSubscribed && (client.eventGapPending || client.lastEventSequence < newestEvent))) {
      return true;
    }
    // A descriptor stream: a passed descriptor, a frame half read, or a
    // channel that has not ended.
    if (client.passedDescriptor.valid()) return true;
    if (client.frameReader && client.frameReader->state == LocalFrameReader::Reading &&
        (client.frameReader->headerGathered > 0 || !client.frameReader->buffer.empty())) {
      return true;
    }
    if (client.localChannel != 0 && !client.closing &&
        (!client.frameReader || client.frameReader->state == LocalFrameReader::Reading)) {
      return true;
    }
    return client.attachment && attachmentHoldsWork(*client.attachment);
  });
}

void Daemon::fireDueTimers(uint64_t nowMicros) {
  // A lost client's record goes once it has waited its time, with all the
  // host keeps for it: left to the next client that comes, a host that
  // loses many and gains none would hold them, and hand them over, for good.
  const AttachmentTable& table = attachmentBook.attachmentTable;
  const bool due = std::any_of(table.records.begin(), table.records.end(),
                               [&](const std::unique_ptr<AttachmentRecord>& record) {
                                 return record && table.recordExpired(*record, nowMicros);
                               });
  if (!due) return;
  attachmentBook.attachmentTable.expireAwaiting(nowMicros);
  forgetRemovedAttachments();
}

std::optional<uint64_t> Daemon::nextInputSettleDeadline() const {
  std::optional<uint64_t> earliest;
  for (const std::unique_ptr<Session>& session : sessionTable.sessions) {
    if (!session->paneState) continue;
    const PaneState& pane = *session->paneState;
    const HighestTaken due = pane.receipts.nextSettleDeadline(pane.settleWindowMicros);
    if (due.found && (!earliest || due.value < *earliest)) earliest = due.value;
  }
  return earliest;
}

void Daemon::settleDueInput(uint64_t nowMicros) {
  for (const std::unique_ptr<Session>& session : sessionTable.sessions) {
    if (!session->paneState) continue;
    const PaneState& pane = *session->paneState;
    const HighestTaken due = pane.receipts.nextSettleDeadline(pane.settleWindowMicros);
    if (due.found && due.value <= nowMicros) settlePaneInput(*session);
  }
}

std::optional<uint64_t> Daemon::nextServiceDeadline(uint64_t now) const {
  std::optional<uint64_t> earliest;
  const auto lowerTo = [&](uint64_t due) { earliest = earliest ? std::min(*earliest, due) : due; };
  const AttachmentTable& table = attachmentBook.attachmentTable;
  for (const std::unique_ptr<AttachmentRecord>& record : table.records) {
    if (!record || record->linkState != AttachmentRecord::LinkState::Awaiting) continue;
    lowerTo(record->awaitingSince > UINT64_MAX - table.gracePeriod ? UINT64_MAX
                                                                   : record->awaitingSince + table.gracePeriod);
  }
  // A closed window's panes, or a workspace left to settle, end in the next
  // pass rather than after the next wake-up.
  if (!questionTables.queuedTerminations.empty() || !workspaceTable.workspacesToSettle.empty()) return now;
  for (const std::unique_ptr<Session>& session : sessionTable.sessions) {
    if (!session->paneState) continue;
    if (session->dueTime) lowerTo(*session->dueTime);
    // The pass's resize step settles sizes and drivers, for a pane with a
    // terminal: a size its viewers ask for that was held back by the
    // interval between changes, or a new driver waiting out the switch
    // delay, is taken when that time comes, not at the next wake-up.
    if (!session->terminal) continue;
    const PaneViewerSet& viewers = session->paneState->viewers;
    const uint32_t applied =
        viewers.hasLastSize ? viewers.lastSize
                            : packSize(static_cast<uint16_t>(session->terminal->rows),
                                       static_cast<uint16_t>(session->terminal->columns));
    if (const std::optional<uint64_t> resize = viewers.resizeDeadline(applied)) lowerTo(*resize);
    if (session->switchPending) lowerTo(session->switchDue);
  }
  const uint64_t newestEvent = eventRecords.eventLog.nextSequence - 1;
  for (std::size_t index = 0; index < clientTable.clients.size(); ++index) {
    const Client& client = clientTable.clients[index];
    const Attachment* attachment = client.attachment.get();
    const bool attached = attachment && attachment->state == AttachmentState::Attached;
    // A follower of the event log takes a bounded step per pass: one that
    // is behind, with nothing else waiting for it, comes back at once.
    if (client.eventsSubscribed && !client.closing && attached && (client.eventGapPending || client.lastEventSequence < newestEvent) &&
        attachment->queue.empty() && client.unsentBytes() == 0) {
      return now;
    }
    if (!client.closing && attached && !attachment->queue.empty() && client.unsentBytes() <= kPumpRefillLimit) {
      return now;
    }
    if (const std::optional<uint64_t> paste = pasteServiceDeadline(client, now)) lowerTo(*paste);
    // What the attachment sends on its own time (its Probe, the stall
    // limit, frames presumed lost, input receipts): the client step runs
    // its pass only while little is pending for the client, and a client
    // with more pending wakes the loop when its connection drains.
    if (!client.closing && attached && clientOutboundBytes(index) <= kPumpRefillLimit) {
      if (const std::optional<uint64_t> send = attachment->nextSendTime(now)) lowerTo(*send);
    }
  }
  return earliest;
}

void Daemon::tickDueSessions(uint64_t nowMicros) {
  for (const std::unique_ptr<Session>& session : sessionTable.sessions) {
    if (session->dueTime && *session->dueTime <= nowMicros) tickSession(*session);
  }
}

bool Daemon::writeHostStateIfDue() {
  const uint64_t now = monotonicMilliseconds();
  if (stateFile.hostStateHoldMark != 0 && now < stateFile.hostStateHoldMark + 1000) {
    stateFile.hostStateDeadline = stateFile.hostStateHoldMark + 1000;
  } else {
    stateFile.hostStateHoldMark = 0;
    stateFile.hostStateDeadline = 0;
  }
  if (stateFile.layoutsPath.empty() || !stateFile.recordsEnabled) return false;
  return writeHostStateFile();
}

void Daemon::writeDiagnostics() const {
  for (std::size_t i = 0; i < clientTable.clients.size(); ++i) {
    const Client& client = clientTable.clients[i];
    const Attachment* attachment = client.attachment.get();
    const bool held = attachment != nullptr && attachment->inputHeld();
    std::fprintf(stderr,
                 "daemon: client %zu (id %u): input %s; screen connection %s, wants input %s, %llu interactive and "
                 "%llu bulk bytes queued; %llu output bytes pending, overflowed %s\n",
                 i, client.clientId, held ? "held" : "read", attachment ? "bound" : "none", yesNo(!held), 0ULL, 0ULL,
                 static_cast<unsigned long long>(client.unsentBytes()), yesNo(client.closing));
  }
  for (const std::unique_ptr<Session>& session : sessionTable.sessions) {
    const uint64_t queued = session->paneProcess ? session->paneProcess->queuedInputBytes() : 0;
    std::fprintf(stderr, "daemon: session %u: %llu input bytes queued for its program, frame due %s, exited %s\n",
                 session->id, static_cast<unsigned long long>(queued), yesNo(session->frameDue != 0),
                 yesNo(session->exited != 0));
  }
}

bool Daemon::compactionDue(const Session& session) const {
  if (session.exited || !session.terminal || !session.terminal->scrollback) return false;
  return session.terminal->scrollback->compact(0) && !ptyOutputWaiting(session);
}

bool Daemon::anyCompactionDue() const {
  return std::any_of(sessionTable.sessions.begin(), sessionTable.sessions.end(),
                     [this](const std::unique_ptr<Session>& session) { return compactionDue(*session); });
}

void Daemon::compactScrollbackStep() {
  const uint64_t now = monotonicMilliseconds();
  if (now < compactionTurns.compactionDeadline) return;
  // The next session by id after the one compacted last, wrapping round to
  // the smallest; a session whose program is still writing waits (asking
  // the terminal first keeps the poll to the sessions with work).
  for (int64_t after : {static_cast<int64_t>(compactionTurns.lastCompactedSession), int64_t{-1}}) {
    for (;;) {
      Session* chosen = nullptr;
      for (const std::unique_ptr<Session>& session : sessionTable.sessions) {
        if (static_cast<int64_t>(session->id) <= after || (chosen && session->id >= chosen->id)) continue;
        if (session->exited || !session->terminal || !session->terminal->scrollback) continue;
        if (session->terminal->scrollback->compact(0)) chosen = session.get();
      }
      if (chosen == nullptr) break;
      if (ptyOutputWaiting(*chosen)) {
        after = chosen->id;
        continue;
      }
      const bool more = chosen->terminal->scrollback->compact(1);
      compactionTurns.compactionDeadline = now + 1;
      compactionTurns.lastCompactedSession = chosen->id;
      // A pane's history compacted after it went quiet leaves its block
      // buffers free in the heap: give the pages back once it is done.
      ++compactionTurns.compactedSinceTrim;
      if ((!more && compactionTurns.compactedSinceTrim >= kTrimAfterCompactedBlocks) ||
          compactionTurns.compactedSinceTrim >= kTrimCompactedBlocksLimit) {
        releaseFreeMemory();
        compactionTurns.compactedSinceTrim = 0;
      }
      return;
    }
  }
}

void Daemon::compactBusyScrollbacks() {
  compactionTurns.busyCompactions.clear();
  const uint64_t now = monotonicMicroseconds();
  for (const std::unique_ptr<Session>& session : sessionTable.sessions) {
    if (session->exited || !session->terminal || !session->terminal->scrollback) continue;
    // A history being read waits (compacting it would not progress); asking
    // the terminal first keeps the poll to the panes with work.
    Scrollback& scrollback = *session->terminal->scrollback;
    if (scrollback.readerRegistered() || !scrollback.compact(0)) continue;
    const bool writing = session->lastOutputAt != 0 && now - session->lastOutputAt < kBusyOutputMicros;
    if (!writing && !ptyOutputWaiting(*session)) continue;
    // A flood that turns the history over faster than compaction keeps up
    // would have the blocks compacted just before it drops them: a tenth of
    // the flood's speed spent for memory that is freed a moment later. Such
    // a pane waits for the quiet step, which compacts what stays.
    if (scrollback.compactionFallsBehind()) continue;
    compactionTurns.busyCompactions.push_back(session.get());
  }
  if (compactionTurns.busyCompactions.empty()) {
    // The buffers freed during a burst went to the blocks it opened next;
    // what is left once no pane has a block due goes back to the system.
    if (compactionTurns.compactedSinceTrim >= kTrimAfterCompactedBlocks && !anyCompactionDue()) {
      releaseFreeMemory();
      compactionTurns.compactedSinceTrim = 0;
    }
    return;
  }
  // In turn by id, beginning after the pane compacted last.
  std::sort(compactionTurns.busyCompactions.begin(), compactionTurns.busyCompactions.end(),
            [](const Session* a, const Session* b) { return a->id < b->id; });
  const auto next = std::find_if(compactionTurns.busyCompactions.begin(), compactionTurns.busyCompactions.end(),
                                 [this](const Session* s) { return s->id > compactionTurns.lastBusyCompactedSession; });
  std::rotate(compactionTurns.busyCompactions.begin(), next, compactionTurns.busyCompactions.end());
  std::size_t left = compactionTurns.busyCompactions.size();
  while (left > 0) {
    for (Session*& session : compactionTurns.busyCompactions) {
      if (session == nullptr) continue;
      const bool more = session->terminal->scrollback->compact(1);
      compactionTurns.lastBusyCompactedSession = session->id;
      ++compactionTurns.compactedSinceTrim;
      if (!more) {
        session = nullptr;
        --left;
      }
      if (monotonicMicroseconds() - now >= kBusyCompactionMicros) return;
    }
  }
}

uint64_t Daemon::foregroundRefreshDue(const Session& session) const {
  if (!session.paneProcess || session.exited) return 0;
  if (session.activityCapable != 0) {
    if (session.firstActivity == 0) return 0;
    // Output that keeps coming is looked at within half a second, a burst
    // that stops soon after it stops, and never twice within 100 ms.
    const uint64_t due = std::min(session.firstActivity + kActivityLookMs, session.lastActivity + kQuietLookMs);
    return std::max(due, session.lastForegroundRefresh + kRefreshSpacingMs);
  }
  if (!session.activityFlag) return 0;
  const bool watched = std::any_of(clientTable.clients.begin(), clientTable.clients.end(),
                                   [&](const Client& client) { return client.boundTo(session.id); });
  if (!watched) return 0;
  return session.lastForegroundRefresh == kRefreshAtOnce ? 1 : session.lastForegroundRefresh + kWatchedLookMs;
}

void Daemon::setUpActivityCallbacks() {
  for (const std::unique_ptr<Session>& held : sessionTable.sessions) {
    Session& session = *held;
    if (!session.paneProcess || session.activityFlag) continue;
    session.activityFlag = std::make_shared<std::atomic<uint8_t>>(0);
    session.activityCapable = session.paneProcess->takesActivityCallback() ? 1 : 0;
    if (session.activityCapable == 0) continue;
    if (!loopState.wakePipe) loopState.wakePipe = WakeNotifier::make();
    if (!loopState.wakePipe) {
      session.activityCapable = 0;
      continue;
    }
    session.paneProcess->setActivityCallback(
        &WakeNotifier::notify, new ActivityContext{loopState.wakePipe, session.activityFlag}, &releaseActivityContext);
  }
}

void Daemon::drainWakePipe() {
  if (!loopState.wakePipe) return;
  loopState.wakePipe->drain();
  const uint64_t now = loopState.monotonicMs();
  for (const std::unique_ptr<Session>& session : sessionTable.sessions) {
    if (!session->activityFlag || session->activityFlag->exchange(0) == 0) continue;
    session->lastActivity = now;
    if (session->firstActivity == 0) session->firstActivity = now;
  }
}

void Daemon::runForegroundRefreshes(uint64_t nowMs) {
  const auto lookAgain = [&](Session& session) {
    session.catchUpDeferredTo = 0;
    session.catchUpAt = nowMs;
    if (session.terminal && session.paneState) screenCatchUp(session, nowMs);
  };
  for (const std::unique_ptr<Session>& held : sessionTable.sessions) {
    Session& session = *held;
    const bool watched = std::any_of(clientTable.clients.begin(), clientTable.clients.end(),
                                     [&](const Client& client) { return client.boundTo(session.id); });
    if (session.refreshRequestedAt != 0 && session.refreshRequestedAt <= nowMs) {
      session.refreshRequestedAt = 0;
      if (watched && session.paneProcess && session.paneState) {
        refreshForeground(session);
        lookAgain(session);
      }
    }
    const uint64_t due = foregroundRefreshDue(session);
    if (due == 0 || due > nowMs) continue;
    session.firstActivity = 0;
    session.lastActivity = 0;
    if (!watched || !session.paneState) {
      // Not looked at, but not due again at once either: the loop would
      // not sleep.
      if (session.activityCapable == 0) session.lastForegroundRefresh = nowMs;
      continue;
    }
    // A session nobody reports activity for is looked at anew each time,
    // whatever the rate limit of the last look.
    if (session.activityCapable == 0) session.lastForegroundRefresh = 0;
    refreshForeground(session);
    if (session.activityCapable == 0 && session.lastForegroundRefresh == 0) session.lastForegroundRefresh = nowMs;
    lookAgain(session);
  }
}

uint32_t Daemon::screenSaverTicks() const {
  return static_cast<uint32_t>(loopState.monotonicClock() / 1000 * 60 / 1000);
}

void Daemon::tickScreenSavers() {
  const uint32_t now = screenSaverTicks();
  for (const std::unique_ptr<Session>& held : sessionTable.sessions) {
    Session& session = *held;
    if (!session.terminal) continue;
    Terminal& terminal = *session.terminal;
    // A person at the pane is activity as much as output is: the wait
    // starts again, and a blanked screen comes back at once.
    if (session.paneState && session.paneState->latestInputMicros != session.saverInputSeen) {
      session.saverInputSeen = session.paneState->latestInputMicros;
      terminal.screenSaverRunning = 1;
      terminal.screenSaverStart = now;
      if (terminal.screenBlanked[0] != 0 || terminal.screenBlanked[1] != 0) {
        terminal.screenBlanked[0] = 0;
        terminal.screenBlanked[1] = 0;
        ++terminal.screenRevision;
        Grid::requestFullRefresh(terminal.grid.get());
        session.changed = true;
      }
    }
    if (terminal.screenSaverTick(now)) session.changed = true;
  }
}

std::optional<uint64_t> Daemon::nextScreenSaverMs() const {
  const uint32_t now = screenSaverTicks();
  std::optional<uint64_t> earliest;
  for (const std::unique_ptr<Session>& session : sessionTable.sessions) {
    const Terminal* terminal = session->terminal.get();
    if (terminal == nullptr || terminal->modes.screenSaver == 0 || terminal->screenSaverRunning == 0 ||
        terminal->screenBlanked[0] != 0) {
      continue;
    }
    const uint32_t passed = now - terminal->screenSaverStart;
    const uint64_t left = passed >= kScreenSaverTicks ? 0 : kScreenSaverTicks - passed;
    const uint64_t ms = (left * 1000 + 59) / 60;
    earliest = earliest ? std::min(*earliest, ms) : ms;
  }
  return earliest;
}

int Daemon::pollTimeout() {
  const uint64_t now = monotonicMilliseconds();
  int timeout = -1;
  if (anyCompactionDue()) {
    timeout = compactionTurns.compactionDeadline > now
                  ? static_cast<int>(std::min<uint64_t>(compactionTurns.compactionDeadline - now, kTimeoutCap))
                  : 0;
  }
  bool ungreeted = false;
  int64_t earliestToken = 0;
  for (const Client& client : clientTable.clients) {
    lowerToDeadline(timeout, client.answerDeadline, now);
    // The exact time left, so that a silent connection goes just after its
    // five seconds rather than a whole sleep later.
    if (!client.greeted && !client.closing && client.localChannel == 0) {
      lowerToDeadline(timeout, client.connectedMonotonicMs + kGreetDeadlineMs + 1, now);
      ungreeted = true;
    }
    if (client.drainDeadline != 0 && client.unsentBytes() + client.quicBacklog() > 0) {
      lowerToDeadline(timeout, client.drainDeadline, now);
    }
    lowerToDeadline(timeout, client.stallDeadline, now);
    lowerToDeadline(timeout, client.completionDeadline, now);
    if (client.consentPending) lowerToDeadline(timeout, client.consentDeadline, now);
    // A client already told its token expired is left to the stall rule.
    if (client.hasToken && client.tokenExpiry != 0 && !client.disconnected &&
        (earliestToken == 0 || client.tokenExpiry < earliestToken)) {
      earliestToken = client.tokenExpiry;
    }
  }
  for (const TokenWatchEntry& watched : tokenState.tokenWatch) {
    const auto expiry = static_cast<int64_t>(std::min<uint64_t>(watched.expiry, INT64_MAX));
    if (expiry != 0 && (earliestToken == 0 || expiry < earliestToken)) earliestToken = expiry;
  }
  if (const std::optional<uint64_t> approval = nextApprovalDeadline()) lowerToDeadline(timeout, *approval, now);
  if (const std::optional<uint64_t> question = nextCapabilityDeadline()) lowerToDeadline(timeout, *question, now);
  if (ungreeted) lowerTo(timeout, static_cast<int>(kGreetDeadlineMs));
  // The QUIC connections' timers: their earliest expiry, 1000 ms at most.
  if (quicState.quicListener) {
    if (const int quic = quicState.quicListener->pollTimeoutMs(); quic >= 0) lowerTo(timeout, quic);
  }
  lowerToDeadline(timeout, stateFile.hostStateDeadline, now);
  lowerToDeadline(timeout, eventRecords.journalPersistDeadline, now);
  if (earliestToken != 0) {
    const int64_t left = earliestToken - static_cast<int64_t>(::time(nullptr));
    lowerTo(timeout, left <= 0 ? 0
                     : left >= kTokenTimeoutLimitSeconds ? kTimeoutCap
                                                         : static_cast<int>(left * 1000 + 1));
  }
  const uint64_t nowMicros = monotonicMicroseconds();
  for (const std::unique_ptr<Session>& session : sessionTable.sessions) {
    lowerToDeadline(timeout, session->refreshRequestedAt, now);
    lowerToDeadline(timeout, session->catchUpDeferredTo, now);
    lowerToDeadline(timeout, foregroundRefreshDue(*session), now);
    if (const std::optional<uint64_t> frameMs = nextFrameTime(*session, nowMicros)) {
      lowerTo(timeout, static_cast<int>(std::min<uint64_t>(*frameMs, kTimeoutCap)));
    }
  }
  // A quiet pane in mode 97 blanks on time, not at the next wake-up.
  if (const std::optional<uint64_t> saver = nextScreenSaverMs()) {
    lowerTo(timeout, static_cast<int>(std::min<uint64_t>(*saver, kTimeoutCap)));
  }
  // A sync token that expires is pruned on time (an expiry of 0 is past).
  for (const ResumeEntry& entry : quicState.resumeEntries) {
    lowerToDeadline(timeout, std::max<uint64_t>(entry.expiresAtMs, 1), now);
  }
  if (const std::optional<uint64_t> linger = nextLingerDeadline()) lowerToDeadline(timeout, *linger, now);
  if (const std::optional<uint64_t> reap = nextReapTime()) {
    lowerToDeadline(timeout, *reap, now);
    lowerTo(timeout, kReapPollMs);
  }
  // Input a quiet program took settles on time: its app's settled floor
  // would otherwise wait for the pane's next output.
  if (const std::optional<uint64_t> settle = nextInputSettleDeadline()) lowerToMicrosDeadline(timeout, *settle);
  if (const std::optional<uint64_t> due = nextServiceDeadline(monotonicMicroseconds())) {
    lowerToMicrosDeadline(timeout, *due);
  }
  return timeout;
}

bool Daemon::clientWaiting(std::size_t firstClient) {
  // The clients' entries are polled again in place: what they report now
  // is what the rest of the pass serves.
  const std::size_t count = loopState.pollSet.size() - firstClient;
  if (count == 0) return false;
  if (::poll(loopState.pollSet.data() + firstClient, count, 0) <= 0) return false;
  return std::any_of(loopState.pollSet.begin() + static_cast<std::ptrdiff_t>(firstClient), loopState.pollSet.end(),
                     [](const pollfd& entry) { return (entry.revents & POLLIN) != 0; });
}

void Daemon::readReadyPtys(std::size_t firstPty, std::size_t firstClient) {
  loopState.readyPtyEntries.clear();
  // The session whose turn it is goes first (when it is not ready, the
  // first one numbered above it), the others after it in table order,
  // wrapping round.
  std::size_t start = SIZE_MAX;
  std::size_t above = SIZE_MAX;
  for (std::size_t entry = firstPty; entry < firstClient; ++entry) {
    if (loopState.pollSet[entry].revents == 0) continue;
    const uint32_t id = loopState.ptySessionIds[entry - firstPty];
    if (id == loopState.nextReadTurn) start = loopState.readyPtyEntries.size();
    if (above == SIZE_MAX && id > loopState.nextReadTurn) above = loopState.readyPtyEntries.size();
    loopState.readyPtyEntries.push_back(entry);
  }
  const std::size_t ready = loopState.readyPtyEntries.size();
  if (ready == 0) return;
  if (start == SIZE_MAX) start = above == SIZE_MAX ? 0 : above;
  // Every busy pane taking all it can before the next would keep the
  // clients, and the panes served last, waiting for the whole lot: a pass
  // parses at most kPassReadBudget bytes, shared evenly among the ready
  // panes, and the next pass begins with the first pane this one left out.
  const auto share = static_cast<int32_t>(std::max<std::size_t>(kPassReadBudget / ready, kReadShareFloor));
  const uint64_t began = monotonicMicroseconds();
  int64_t spent = 0;
  std::size_t served = 0;
  while (served < ready && spent < kPassReadBudget) {
    const std::size_t entry = loopState.readyPtyEntries[(start + served) % ready];
    ++served;
    const short revents = loopState.pollSet[entry].revents;
    Session* session = findSession(loopState.ptySessionIds[entry - firstPty]);
    if (session == nullptr) continue;
    if ((revents & POLLOUT) != 0 && !session->exited) writePtyInput(*session);
    if ((revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
      // A pane not yet measured takes one slice at first: its first output
      // may already cost much per byte.
      const int64_t learnt = session->readShareCap == 0 ? kPtyReadDefaultSlice : session->readShareCap;
      const auto cap = static_cast<int32_t>(std::min<int64_t>(share, learnt));
      const uint64_t readBegan = monotonicMicroseconds();
      const uint32_t taken = readPty(*session, cap).total();
      spent += taken;
      noteReadRate(*session, taken, monotonicMicroseconds() - readBegan);
      settlePaneInput(*session);
    }
    if (served < ready && monotonicMicroseconds() - began >= kReadBeforeClientsMicros && clientWaiting(firstClient)) {
      break;
    }
  }
  // Input waiting for room is written whatever the budget left.
  for (std::size_t rest = served; rest < ready; ++rest) {
    const std::size_t entry = loopState.readyPtyEntries[(start + rest) % ready];
    if ((loopState.pollSet[entry].revents & POLLOUT) == 0) continue;
    Session* session = findSession(loopState.ptySessionIds[entry - firstPty]);
    if (session != nullptr && !session->exited) writePtyInput(*session);
  }
  const std::size_t next = served < ready ? (start + served) % ready : (start + 1) % ready;
  loopState.nextReadTurn = loopState.ptySessionIds[loopState.readyPtyEntries[next] - firstPty];
}

int Daemon::runServiceLoop() {
  while (runServicePass()) {
  }
  // Its one unasked end says so, as a stop signal's does: whoever reads the
  // log of a daemon that went away learns that nothing went wrong.
  if (shutdownRequested == 0 && !listenSockets.socketHandedOver && idleForExit())
    std::fprintf(stderr, "daemon: its last session ended; stopping as an idle daemon\n");
  // Handed over, the files belong to the successor: nothing more is written.
  if (stateFile.hostStateDeadline != 0 && !listenSockets.socketHandedOver) (void)writeHostStateIfDue();
  // What came in the last second, before its write was due, is kept too:
  // a notification printed just before the last pane ended is not lost.
  if (!listenSockets.socketHandedOver) (void)persistJournalIfDue();
  shutdownConnections();
  closeListeningSocket();
  return 0;
}

bool Daemon::runServicePass() {
  // A handover drives the loop on its own: it comes with the successor host.
  if (shutdownRequested != 0 && loopState.spareStopsUntilMs != 0) {
    const bool spared = loopState.stopCameAfterMs <= loopState.spareStopsUntilMs;
    loopState.spareStopsUntilMs = 0;
    if (spared) {
      std::fprintf(stderr,
                   "talvenrik-host: %s came during the take-over; the %zu sessions are this host's now and it "
                   "serves on (the next stop signal stops it)\n",
                   shutdownRequested == SIGINT ? "SIGINT" : "SIGTERM", sessionTable.sessions.size());
      shutdownRequested = 0;
    }
  }
  if (shutdownRequested != 0) {
    std::fprintf(stderr, "daemon: %s received; hanging up the sessions and stopping\n",
                 shutdownRequested == SIGINT ? "SIGINT" : "SIGTERM");
    return false;
  }
  // While the panes are brought to rest nothing else runs.
  if (handoverState.handoverActive && stepHandoverQuiesce(monotonicMicroseconds(), true)) return true;
  if (reloadRequested != 0) {
    reloadRequested = 0;
    reloadCredentialsAndConsent();
    listenAgainIfSocketLost();
  }
  keepLogBounded(monotonicMilliseconds());
  if (diagnosticsRequested != 0) {
    diagnosticsRequested = 0;
    writeDiagnostics();
  }
  expireCredentials();
  fireDueTimers(monotonicMicroseconds());
  sweepClients();
  pruneDepartedInputGrants();
  // The sweep frees the records of clients that went: their queued output is
  // given back now, before the loop may sleep until something else happens.
  trimAfterLargeRelease();
  expireTreeChangeApprovals(monotonicMilliseconds());
  expireCapabilityQuestions(monotonicMilliseconds());
  expireTerminationQuestions(monotonicMilliseconds());
  // Held local requests need a descriptor stream, which this system does
  // not serve.
  applyInboundBudget();
  answerExpiredHelpers(monotonicMilliseconds());
  applyOutboundBudget();
  // A sync token nobody came back with goes once it expired, whether or not
  // another is granted meanwhile: a handover would carry it on otherwise.
  pruneResumeEntries(monotonicMilliseconds());

  loopState.pollSet.clear();
  loopState.pollSet.push_back({listenSockets.listenSocket.get(), POLLIN, 0});
  // The listening sockets taken over from a predecessor host follow the
  // own one: entries 1 to the listener count.
  for (const AdoptedListener& listener : listenSockets.listeners)
    loopState.pollSet.push_back({listener.fd.get(), POLLIN, 0});
  // The QUIC socket and the wake pipe join the set when they exist; their
  // entries are remembered for the readiness steps.
  std::optional<std::size_t> quicEntry;
  if (quicState.quicListener && quicState.quicListener->udpSocket.valid()) {
    quicEntry = loopState.pollSet.size();
    loopState.pollSet.push_back({quicState.quicListener->udpSocket.get(), POLLIN, 0});
  }
  setUpActivityCallbacks();
  std::optional<std::size_t> wakeEntry;
  if (loopState.wakePipe) {
    wakeEntry = loopState.pollSet.size();
    loopState.pollSet.push_back({loopState.wakePipe->readEnd.get(), POLLIN, 0});
  }
  resumeHeldInput();
  const std::size_t firstPty = loopState.pollSet.size();
  loopState.ptySessionIds.clear();
  for (const std::unique_ptr<Session>& session : sessionTable.sessions) {
    if (!session->paneProcess || session->paneProcess->masterFd() < 0 || session->exited) continue;
    short events = POLLIN;
    // Queued input, and replies the program did not take, are written
    // when the terminal has room again.
    const bool repliesWait = session->terminal && (session->terminal->replies.replyLength > 0 ||
                                                   session->terminal->replies.longReply.length > 0);
    if (session->paneProcess->hasQueuedInput() || repliesWait) events |= POLLOUT;
    loopState.pollSet.push_back({session->paneProcess->masterFd(), events, 0});
    loopState.ptySessionIds.push_back(session->id);
  }
  const std::size_t firstClient = loopState.pollSet.size();
  for (const Client& client : clientTable.clients) {
    short events = 0;
    if (!client.closing && !(client.attachment && client.attachment->inputHeld())) events |= POLLIN;
    if (client.unsentBytes() > 0) events |= POLLOUT;
    loopState.pollSet.push_back({client.connection.get(), events, 0});
  }
  const int timeout = pollTimeout();
  if (idleForExit()) return false;
  if (waitFor(timeout) < 0) return errno == EINTR;
  expireCredentials();
  fireDueTimers(monotonicMicroseconds());
  tickDueSessions(monotonicMicroseconds());
  readReadyPtys(firstPty, firstClient);
  settleDueInput(monotonicMicroseconds());
  if ((loopState.pollSet[0].revents & POLLIN) != 0) acceptClients(listenSockets.listenSocket.get());
  for (std::size_t i = 0; i < listenSockets.listeners.size() && i + 1 < loopState.pollSet.size(); ++i) {
    if ((loopState.pollSet[i + 1].revents & POLLIN) != 0) acceptClients(loopState.pollSet[i + 1].fd);
  }
  if (wakeEntry && (loopState.pollSet[*wakeEntry].revents & POLLIN) != 0) drainWakePipe();
  if (quicEntry && (loopState.pollSet[*quicEntry].revents & (POLLIN | POLLERR | POLLHUP)) != 0 &&
      quicState.quicListener && quicState.quicListener->udpSocket.valid()) {
    quicState.quicListener->onReadable();
  }
  for (std::size_t entry = firstClient; entry < loopState.pollSet.size(); ++entry) {
    const pollfd& ready = loopState.pollSet[entry];
    if (ready.revents == 0) continue;
    const auto found = std::find_if(clientTable.clients.begin(), clientTable.clients.end(),
                                    [&](const Client& c) { return c.connection.get() == ready.fd; });
    if (found == clientTable.clients.end()) continue;
    std::size_t index = static_cast<std::size_t>(found - clientTable.clients.begin());
    if ((ready.revents & POLLOUT) != 0) {
      const uint32_t clientId = clientTable.clients[index].clientId;
      flushClientOutput(index);
      if (index >= clientTable.clients.size() || clientTable.clients[index].clientId != clientId) continue;
    }
    if ((ready.revents & (POLLERR | POLLHUP)) != 0 &&
        (clientTable.clients[index].closing ||
         (clientTable.clients[index].attachment && clientTable.clients[index].attachment->inputHeld()))) {
      clientTable.clients[index].drainDeadline = 0;
      removeClient(index);
      continue;
    }
    // A newer host's handover request is told from client traffic before
    // anything of the connection is read.
    if ((ready.revents & (POLLIN | POLLERR | POLLHUP)) != 0 && !handoverState.handoverActive) {
      const bool ordinary = !clientTable.clients[index].takenByHandover &&
                            Host::handOverSessions(*this, index, monotonicMilliseconds(),
                                                   clientTable.clients[index].connectedMonotonicMs + kGreetDeadlineMs);
      if (listenSockets.socketHandedOver) return false;
      if (ordinary) readClientInput(index);
    }
  }
  if (listenSockets.socketHandedOver) return false;
  // Remote input joins here with the client attachment. The viewers' sizes
  // settle each pane's size before its frame.
  for (const std::unique_ptr<Session>& session : sessionTable.sessions) resizeSession(*session, U128{}, false);
  tickScreenSavers();
  for (const std::unique_ptr<Session>& session : sessionTable.sessions) {
    const uint64_t frameNow = monotonicMicroseconds();
    const uint16_t decision = frameDecision(*session, frameNow);
    if ((decision >> 8) != 0) recordFrame(*session, static_cast<uint8_t>(decision), frameNow);
  }
  publishChangedSessions();
  // After the frames, so that a frame published in this pass reaches its
  // clients' catch-up now rather than at the next wake-up.
  followPublishedChanges(monotonicMilliseconds());
  runForegroundRefreshes(monotonicMilliseconds());
  runDeferredCatchUps(monotonicMilliseconds());
  settlePendingChanges();
  // A split, close, rename, restore or a session's end raised the flag:
  // every attached app gets its workspace's new structure record and its new
  // bindings in this pass, not at the next structural call. Nothing happens
  // while the flag is down.
  refreshAttachedClients();
  fireDueTimers(monotonicMicroseconds());
  for (const std::unique_ptr<Session>& session : sessionTable.sessions) recordSessionState(*session);
  for (const std::unique_ptr<Session>& session : sessionTable.sessions) serviceSessionUpkeep(*session);
  for (const std::unique_ptr<Session>& session : sessionTable.sessions) deliverSessionEvents(*session);
  for (std::size_t i = 0; i < clientTable.clients.size(); ++i) serviceClient(i, monotonicMicroseconds());
  for (std::size_t i = 0; i < clientTable.clients.size(); ++i) {
    offerHeldQuestionNotices(clientTable.clients[i]);
    if (!catchUpEvents(i)) removeClient(i);
  }
  for (std::size_t i = 0; i < clientTable.clients.size();) {
    const std::size_t before = clientTable.clients.size();
    flushClientOutput(i);
    if (clientTable.clients.size() == before) ++i;
  }
  // Clients the stream hook marked closing go at the next sweep; the QUIC
  // timers run and every connection writes what the flush queued.
  serviceQuic();
  endLingeringSessions(monotonicMilliseconds());
  reapSessions();
  trimAfterLargeRelease();
  if (stateFile.hostStateDeadline != 0 && monotonicMilliseconds() >= stateFile.hostStateDeadline)
    (void)writeHostStateIfDue();
  if (eventRecords.journalPersistDeadline != 0 && monotonicMilliseconds() >= eventRecords.journalPersistDeadline)
    (void)persistJournalIfDue();
  compactScrollbackStep();
  compactBusyScrollbacks();
  return !idleForExit();
}

}  // namespace talvenrik
