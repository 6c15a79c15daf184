// What a session hands the client that drives it between frames: its
// pending bell and the effects its terminal queued; and the upkeep of the
// credentials that wait for a client to come back.

#include <algorithm>
#include <limits>

#include "daemon/daemon.h"
#include "daemon/session.h"

namespace talvenrik {

namespace {

constexpr std::uint8_t kEventBell = 6;
constexpr std::int32_t kNoCode = std::numeric_limits<std::int32_t>::min();

PaneEffectItem itemFor(U128 identity) {
  PaneEffectItem item;
  item.identityLow = identity.low;
  item.identityHigh = identity.high;
  return item;
}

}  // namespace

void Daemon::deliverPendingBell(Session& session) {
  if (!session.terminal || !session.terminal->bellPending || !session.paneState) return;
  const std::optional<U128> identity = drivingClientIdentity(session);
  if (!identity) return;
  PaneEffectItem item = itemFor(*identity);
  // Bells that rang between two deliveries travel as one, with their count.
  item.bellCount = std::max<std::uint32_t>(session.bellHook.count, 1);
  if (!session.paneState->offerEffectItem(std::move(item))) return;
  session.bellHook.count = 0;
  session.terminal->bellPending = 0;
  recordEvent(kEventBell, session.id, sessionPaneNumber(session), kNoCode, {});
}

void Daemon::deliverQueuedEffects(Session& session) {
  if (!session.terminal || !session.paneState) return;
  const std::optional<U128> identity = drivingClientIdentity(session);
  if (!identity) return;
  EffectRing& ring = session.terminal->effectRing;
  while (ring.count > 0) {
    PaneEffectItem item = itemFor(*identity);
    item.body = ring.front();
    // A refused effect stays at the head: effects reach the client in order.
    if (!session.paneState->offerEffectItem(std::move(item))) return;
    ring.popFront();
  }
  if (!ring.overflow) return;
  PaneEffectItem notice = itemFor(*identity);
  notice.body = ring.overflowNotice;
  if (session.paneState->offerEffectItem(std::move(notice))) ring.overflow = false;
}

void Daemon::pruneResumeEntries(std::uint64_t nowMs) {
  std::erase_if(resumeEntries, [&](const ResumeEntry& entry) { return entry.expiresAtMs <= nowMs; });
}

void Daemon::serviceSessionUpkeep(Session& session) {
  // Bells and effects never overtake the output that produced them: they go
  // once that output's frame is out.
  if (session.frameDue) return;
  deliverPendingBell(session);
  deliverQueuedEffects(session);
}

}  // namespace talvenrik
