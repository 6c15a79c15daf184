// What a session hands the client that drives it between frames: its
// pending bell and the effects its terminal queued; and the upkeep of the
// credentials that wait for a client to come back.

#include <algorithm>
#include <limits>

#include "daemon/daemon.h"
#include "daemon/sessions/session.h"
#include "protocol/panes/effect_log.h"
#include "workspace/record_text.h"

namespace talvenrik {

namespace {

constexpr std::uint8_t kEventBell = 6;
constexpr std::int32_t kNoCode = std::numeric_limits<std::int32_t>::min();
constexpr std::size_t kNotificationText = 255;
constexpr std::size_t kNotificationIdentifier = 32;

SoundEffect soundOf(const SoundEvent& e) {
  SoundEffect s;
  s.parameterA = e.volume;
  s.kind = e.waveform;
  s.parameterB = e.voice2;
  s.parameterC = e.voice5;
  s.parameterD = e.voice8;
  s.parameterE = e.voice4;
  s.parameterF = e.durationMs;
  s.parameterG = e.secondTimeMs;
  std::copy(std::begin(e.noteFrequencies), std::end(e.noteFrequencies), s.stepValues.begin());
  std::copy(std::begin(e.noteVolumes), std::end(e.noteVolumes), s.stepA.begin());
  std::copy(std::begin(e.noteSecond), std::end(e.noteSecond), s.stepB.begin());
  std::copy(std::begin(e.noteThird), std::end(e.noteThird), s.stepC.begin());
  s.stepCount = e.noteCount;
  s.parameterI = e.voice6;
  s.parameterJ = e.voice7;
  s.parameterK = e.voice11;
  s.parameterL = e.timing3;
  s.parameterM = e.voice9;
  s.parameterN = e.voice10;
  s.parameterH = e.sampleIndex;
  s.parameterO = e.voice12;
  s.parameterP = e.timing4;
  if (e.samples != nullptr) s.pcm = {e.samples, e.sampleCount};
  return s;
}

void popSound(SoundQueue& q) {
  SoundQueueSlot& slot = q.slots[q.start];
  if (slot.sampleCopy) q.sampleBytes -= std::min<std::uint64_t>(q.sampleBytes, std::uint64_t{slot.event.sampleCount} * 2);
  slot = SoundQueueSlot{};
  q.start = (q.start + 1) % kSoundQueueSlots;
  --q.count;
}

}  // namespace

void Daemon::deliverPendingBell(Session& session) {
  if (!session.terminal || !session.terminal->bellPending || !session.paneState) return;
  const std::optional<U128> identity = drivingClientIdentity(session);
  if (!identity) {
    // No attached client to tell (a binding of a client that is leaving,
    // stalled or not yet admitted tells nobody): the bell is only
    // journalled, and the flag is down for the next one.
    session.bellHook.count = 0;
    session.terminal->bellPending = 0;
    recordEvent(kEventBell, session.id, sessionPaneNumber(session), kNoCode, {});
    return;
  }
  // A bell never overtakes the output that rang it: it goes once that
  // output's frame is out.
  if (session.frameDue) return;
  // Bells that rang between two deliveries travel as one, with their count;
  // a bell the log cannot take yet stays pending with its count.
  const Appended appended = appendBell(*session.paneState, std::max<std::uint32_t>(session.bellHook.count, 1), *identity);
  if (!appended.ok) return;
  session.bellHook.count = 0;
  session.terminal->bellPending = 0;
  recordEvent(kEventBell, session.id, sessionPaneNumber(session), kNoCode, {});
}

void Daemon::deliverQueuedEffects(Session& session) {
  if (!session.terminal || !session.paneState) return;
  const std::optional<U128> identity = drivingClientIdentity(session);
  if (!identity) return;
  PaneState& pane = *session.paneState;
  // A ring entry is its effect's type byte, then the body. One that does
  // not decode is dropped; one the log refuses stays at the head, so that
  // effects reach the client in order.
  EffectRing& ring = session.terminal->effectRing;
  const auto offer = [&](const std::vector<std::uint8_t>& entry) {
    if (entry.empty()) return true;
    const DecodedEffect decoded = decodeEffect(entry[0], std::span<const std::uint8_t>(entry).subspan(1));
    if (!decoded.ok) return true;
    return appendEffect(pane, decoded.effect, *identity).ok;
  };
  while (ring.count > 0) {
    if (!offer(ring.front())) return;
    ring.popFront();
  }
  if (ring.overflow && offer(ring.overflowNotice)) ring.overflow = false;
  if (!session.terminal->soundQueue) return;
  SoundQueue& sounds = *session.terminal->soundQueue;
  while (sounds.count > 0) {
    const SoundQueueSlot& slot = sounds.slots[sounds.start];
    const Appended appended = appendSound(pane, soundOf(slot.event), static_cast<std::uint32_t>(slot.samplesRevision), *identity);
    // A sound the log cannot hold now waits; one it refuses outright goes.
    if (!appended.ok && appended.result != AppendResult::Refused) return;
    popSound(sounds);
    // A sound sent takes over from whatever the app was playing, so the
    // silence a reset owed is spent.
    if (appended.ok) sounds.pending = 0;
  }
  // A reset (or a restored state) owes the app the silence that stops what
  // it may still be playing; it goes once nothing else waits.
  if (sounds.pending && appendSound(pane, soundOf(sounds.pendingEvent), 0, *identity).ok) sounds.pending = 0;
}

void Daemon::deliverSessionEvents(Session& session) {
  routeEffectStream(session);
  std::vector<SessionEvent>& events = session.eventQueue.events;
  // Like bells, events wait for the frame of the output that produced them.
  if (events.empty() || session.frameDue) return;
  const std::optional<U128> identity = session.paneState ? drivingClientIdentity(session) : std::nullopt;
  // With nobody attached to the session there is no receiver: the events go.
  if (!identity) {
    events.clear();
    return;
  }
  PaneState& pane = *session.paneState;
  size_t taken = 0;
  for (const SessionEvent& event : events) {
    Appended appended;
    if (event.kind == SessionEvent::Kind::Notification) {
      const std::string title = boundedRecordText(event.title, kNotificationText);
      const std::string body = boundedRecordText(event.body, kNotificationText);
      const std::string tag = boundedRecordText(event.tag, kNotificationIdentifier);
      appended = appendEffect(pane, NotificationEffect{title, body, tag, std::min<std::uint8_t>(event.occasion, 2)},
                              *identity);
    } else if (event.kind == SessionEvent::Kind::ClipboardWrite) {
      appended = appendClipboardWrite(pane, event.selection, event.items, *identity);
    } else {
      appended.ok = true;
    }
    // A full log keeps the rest for the next pass, in order; what it can
    // never take is dropped.
    if (!appended.ok && appended.result != AppendResult::Refused) break;
    ++taken;
  }
  events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(taken));
}

void Daemon::deliverPaneRequests(Session& session) {
  std::vector<PaneRequest>& requests = session.paneRequests.requests;
  if (requests.empty()) return;
  const PaneState* pane = session.paneState.get();
  for (Client& client : clientTable.clients) {
    if (pane == nullptr || client.closing || !client.attachment || !holdsSessionBinding(client, session.id)) continue;
    for (const PaneBinding& binding : client.attachment->paneBindings) {
      if (binding.pane != pane || binding.released) continue;
      // A request is a moment's: an app that cannot take it now (its
      // output backed up) is not told later.
      for (const PaneRequest& request : requests) {
        if (const std::optional<std::vector<std::uint8_t>> notice = encodePaneRequestNotice(binding.number, request)) {
          (void)client.attachment->sendNotice(*notice);
        }
      }
    }
  }
  requests.clear();
}

void Daemon::pruneResumeEntries(std::uint64_t nowMs) {
  std::erase_if(quicState.resumeEntries, [&](const ResumeEntry& entry) { return entry.expiresAtMs <= nowMs; });
}

void Daemon::serviceSessionUpkeep(Session& session) {
  // Readers gone for good, or detached past the log's time limit, let go of
  // their effects.
  if (session.paneState) session.paneState->effectLog.trim(monotonicMicroseconds());
  // Bells and effects never overtake the output that produced them: they go
  // once that output's frame is out.
  if (session.frameDue) return;
  deliverPendingBell(session);
  deliverQueuedEffects(session);
  deliverPaneRequests(session);
}

}  // namespace talvenrik
