// What a client that follows the event log receives on each of its steps:
// the entries it has not seen, at most 16 at a time, with a gap entry where
// entries it should have seen are no longer held.

#include <vector>

#include "daemon/daemon.h"
#include "rpc/operation_catalogue.h"

namespace talvenrik {

namespace {

constexpr std::size_t kEntriesPerStep = 16;

EventLogEntry gapEntry(uint64_t sequence, uint64_t missed) {
  EventLogEntry gap;
  gap.sequence = sequence;
  gap.kind = eventKindByte(EventKind::Gap);
  gap.value = missed;
  return gap;
}

}  // namespace

bool Daemon::eventVisibleTo(const Client& client, const EventLogEntry& entry) const {
  if (entry.kind == eventKindByte(EventKind::Gap) || clientPersonKind(client) == 0) return true;
  if (entry.session == 0) return false;
  if (client.boundTo(entry.session)) return true;
  const Session* session = findSession(entry.session);
  return session != nullptr && agentMayChangeSession(client, *session);
}

bool Daemon::catchUpEvents(std::size_t index) {
  if (index >= clientTable.clients.size()) return true;
  Client& client = clientTable.clients[index];
  if (!client.eventsSubscribed || !client.attachment || client.closing) return true;
  if (!clientHoldsScopes(client, kScopeControl) || tokenExpiredNow(client)) {
    // The right to follow the log is gone; the connection stays.
    client.eventsSubscribed = false;
    return true;
  }

  EventNoticeSink sink{client};
  uint64_t delivered = 0;
  const auto deliver = [&](const EventLogEntry& entry) {
    const bool taken = sendEventNotice(sink, entry);
    delivered += taken ? 1 : 0;
    return taken;
  };
  const auto finish = [&] {
    eventRecords.eventsDelivered += delivered;
    if (!sink.failed) return true;
    client.eventsSubscribed = false;
    return false;
  };

  if (client.eventGapPending) {
    if (!deliver(gapEntry(client.lastEventSequence, 0))) return finish();
    client.eventGapPending = false;
  }
  const uint64_t newestSequence = eventRecords.eventLog.nextSequence - 1;
  if (eventRecords.eventLog.used == 0 || client.lastEventSequence >= newestSequence) return finish();

  const uint64_t oldestHeld = oldestEventSequence(eventRecords.eventLog);
  const uint64_t wanted = client.lastEventSequence + 1;
  const uint64_t missed = wanted < oldestHeld ? oldestHeld - client.lastEventSequence - 1 : 0;
  const uint64_t start = missed != 0 ? oldestHeld : wanted;
  // Copied first: a delivery never records events, but the ring is the
  // daemon's and the step must not depend on that.
  std::vector<EventLogEntry> batch;
  const uint64_t capacity = eventRecords.eventLog.slots.size();
  for (uint64_t sequence = start; sequence <= newestSequence && batch.size() < kEntriesPerStep; ++sequence) {
    batch.push_back(eventRecords.eventLog.slots[(eventRecords.eventLog.head + (sequence - oldestHeld)) % capacity]);
  }
  if (missed != 0) {
    if (!deliver(gapEntry(oldestHeld - 1, missed))) return finish();
    client.lastEventSequence = oldestHeld - 1;
  }
  for (const EventLogEntry& entry : batch) {
    if (eventVisibleTo(client, entry) && !deliver(entry)) break;
    client.lastEventSequence = entry.sequence;
  }
  return finish();
}

}  // namespace talvenrik
