/*
 * Client input is matched against per-client receipts, put in one queue and handed on to the
 * pane's encoder. applyClientInput sorts an event into ordinary input at the tail or signal input
 * in the priority prefix, and PaneState::drainInput then offers the queue from the front. A
 * delivered number goes into the client's receipt, so that a resent copy is answered as taken. A
 * priority item that overtakes lower numbers waits in `early` until those are settled. Each change
 * to the items must keep queuedCost equal to the sum of their costs and the priority items in
 * front; the isConsistent checks spell out these rules.
 */
#include "protocol/panes/pane_input.h"

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <utility>

#include "core/utf8.h"
#include "protocol/panes/pane_state.h"
#include "pty/pty_input_encoder.h"

namespace talvenrik {

namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

// keyOf is used for attachment identities and clientOf for client identities. Both start from a
// plain U128, so mixing them up would still compile.
InputKey keyOf(U128 identity) { return InputKey{identity.low, identity.high}; }
ClientIdentity clientOf(U128 identity) { return ClientIdentity{identity.low, identity.high}; }

// The span borrows the string's storage, so the string must stay alive and unchanged while the
// encoder reads it.
std::span<const uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Lends an item's value to the encoder as an input event: the records are
// moved in and back out, the bytes are viewed, so nothing is copied.
template <typename Use>
auto lendEvent(ProtocolValue& value, Use&& use) {
  InputEvent event;
  switch (value.tag()) {
    case ProtocolValue::kKeys: {
      auto& keys = std::get<std::vector<KeyRecord>>(value.value);
      event.value.emplace<std::vector<KeyRecord>>(std::move(keys));
      // The records must go back before the result is returned, because an item the encoder has no
      // room for stays queued and is offered again. Its cost is also recomputed from the records
      // later, and an emptied vector would cost 0 and upset queuedCost.
      auto result = use(event);
      keys = std::move(std::get<std::vector<KeyRecord>>(event.value));
      return result;
    }
    case ProtocolValue::kPointers: {
      auto& pointers = std::get<std::vector<MouseRecord>>(value.value);
      event.value.emplace<std::vector<MouseRecord>>(std::move(pointers));
      auto result = use(event);
      pointers = std::move(std::get<std::vector<MouseRecord>>(event.value));
      return result;
    }
    case ProtocolValue::kText:
      event.value = InputText{bytesOf(std::get<std::string>(value.value))};
      break;
    case ProtocolValue::kFocus:
      event.value = InputFocus{std::get<uint8_t>(value.value)};
      break;
    case ProtocolValue::kPaste: {
      const PastePieceValue& piece = std::get<PastePieceValue>(value.value);
      event.value = InputPaste{bytesOf(piece.bytes), piece.final};
      break;
    }
    default:
      break;  // the encoder refuses an empty event loudly
  }
  return use(event);
}

bool sameClient(const ClientItem& item, U128 client) { return item.clientIdentity == client; }

// A client without a receipt reads as 0. Callers compare with `>= sequence`, so number 0 counts as
// already taken for any client.
uint64_t receiptHighest(const InputReceiptTable& receipts, U128 client) {
  const InputReceipt* receipt = receipts.find(client);
  return receipt != nullptr ? receipt->highest : 0;
}

// The subtraction works because the priority items form an unbroken run at the front of the queue.
size_t ordinaryCount(const ClientItemQueue& queue) { return queue.items.size() - queue.priorityCount(); }

// queuedCost includes the priority items, so waiting signal input also narrows the room for
// ordinary input. The count test is strict because the caller is about to add one item.
bool ordinaryFits(const ClientItemQueue& queue, uint64_t cost) {
  return !queue.inputClosed && queue.queuedCost + cost <= kMaxOrdinaryCost &&
         ordinaryCount(queue) < kMaxOrdinaryItems;
}

// A flushing interrupt: the queued typing of every client is discarded and
// counted as taken, so that resent copies of it are recognised.
void flushOrdinaryInput(PaneState& pane, uint64_t nowMicros, std::vector<U128>& targets) {
  ClientItemQueue& queue = pane.queue;
  struct Largest {
    U128 client;
    uint64_t sequence = 0;
  };
  // One entry per client with the highest number it loses, so that each client gets a single flush
  // record however many items it had queued.
  std::vector<Largest> largest;
  const auto note = [&](U128 client, uint64_t sequence) {
    for (Largest& entry : largest) {
      if (entry.client == client) {
        entry.sequence = std::max(entry.sequence, sequence);
        return;
      }
    }
    largest.push_back({client, sequence});
  };
  for (const ClientItem& item : queue.items) {
    // Number 0 marks the host's own focus items, which have no client and get no receipt.
    if (!item.priority && item.sequence != 0) note(item.clientIdentity, item.sequence);
  }
  // Paste records are noted apart from the items because an open paste can have all its pieces
  // delivered and none queued. Its client also becomes a target of the interrupt, without repeats
  // and up to kMaxItemTargets.
  for (const PasteProgress& paste : queue.pastes) {
    note(paste.clientIdentity, paste.sequence);
    if (targets.size() < kMaxItemTargets &&
        std::find(targets.begin(), targets.end(), paste.clientIdentity) == targets.end()) {
      targets.push_back(paste.clientIdentity);
    }
  }
  for (const Largest& entry : largest) {
    if (receiptHighest(pane.receipts, entry.client) >= entry.sequence) continue;
    // receipt() also trims a full log, which leaves room for the entry pushed below.
    InputReceipt& receipt = pane.receipts.receipt(entry.client);
    if (receipt.flushes.size() >= InputReceipt::kMaxFlushes) receipt.flushes.erase(receipt.flushes.begin());
    // The record needs the old highest, so it is written before that is raised. With 7 taken and 8
    // and 9 queued it holds 7 and 9, the receipt then stands at 9, and a resent 8 is answered as
    // already taken.
    receipt.flushes.push_back({receipt.highest, entry.sequence, ++pane.flushSerial});
    receipt.highest = entry.sequence;
    receipt.lastTime = nowMicros;
    receipt.log.push_back({entry.sequence, nowMicros});
  }
  std::erase_if(queue.items, [](const ClientItem& item) { return !item.priority; });
  queue.pastes.clear();
  queue.queuedCost = 0;
  // The cost is summed afresh from the priority items that remain, rather than subtracted item by
  // item.
  for (const ClientItem& item : queue.items) queue.queuedCost += item.cost();
  // An early delivery the flush's receipt now covers is settled by it; the
  // rest lost the items that held them back.
  std::erase_if(queue.early, [&](const EarlyDelivery& early) {
    return receiptHighest(pane.receipts, early.clientIdentity) >= early.sequence;
  });
  // This has to follow the removal of items and pastes, since either would still hold an early
  // delivery back.
  queue.pruneEarly(pane.receipts);
}

InputVerdict takePastePiece(PaneState& pane, ClientItem&& item, uint64_t nowMicros) {
  ClientItemQueue& queue = pane.queue;
  PastePieceValue& piece = std::get<PastePieceValue>(item.event.value);
  // All pieces of a paste share one client and one number, so the number alone cannot show a
  // repeat; the byte offset decides that below.
  PasteProgress* record = queue.findPaste(item.clientIdentity, item.sequence);
  if (record != nullptr) {
    if (record->attachmentIdentity != item.attachmentIdentity) return InputVerdict::Refused;
    if (record->finalSeen != 0) return InputVerdict::AlreadyTaken;
  } else if (queue.holdsTaken(item.clientIdentity, item.sequence)) {
    // The client's numbering passed this paste before it began.
    return InputVerdict::AlreadyTaken;
  }
  const uint64_t taken = record != nullptr ? record->accepted : 0;
  const uint64_t length = piece.bytes.size();
  // A piece may start at or before the bytes taken so far, but not beyond them: with 100 bytes
  // taken, offset 101 leaves a gap and the client has to send the missing part first.
  if (piece.offset > taken) return InputVerdict::PasteGap;
  // A repeat that brings no new bytes is dropped unless it is final. A final one must go on even
  // when empty, because it is what closes the paste.
  if (piece.offset + length <= taken && piece.final == 0) return InputVerdict::AlreadyTaken;
  // Only the unseen tail is kept. With 100 bytes taken, a piece of 50 at offset 80 overlaps by 20,
  // ends at 130 and is queued as 30 bytes at offset 100. The gap test above keeps the subtraction
  // from wrapping.
  const uint64_t overlap = std::min(length, taken - piece.offset);
  const uint64_t end = piece.offset + length;
  piece.bytes.erase(0, overlap);
  piece.offset = taken;
  // The cost is taken after trimming, so that it equals what drain subtracts when the piece
  // leaves.
  const uint64_t cost = item.cost();
  if (!ordinaryFits(queue, cost)) return InputVerdict::Refused;
  if (record == nullptr) {
    // Both bounds are tested before the record is made, so a refused first piece leaves no open
    // paste that would hold back the client's later items.
    if (queue.pastes.size() >= kMaxPasteRecords) return InputVerdict::Refused;
    queue.pastes.push_back({item.clientIdentity, item.attachmentIdentity, item.sequence, 0, 0, 0});
    record = &queue.pastes.back();
  }
  // A repeated final piece can end below what was taken, for example at 50 of 100, and must not
  // lower the count.
  record->accepted = std::max(end, record->accepted);
  record->finalSeen = piece.final;
  queue.queuedCost += cost;
  // `piece` refers into `item`, so its fields have to be read before this move. The drain that
  // follows may erase the paste record, and `record` is not used after it.
  queue.items.push_back(std::move(item));
  pane.drainInput(nowMicros);
  return InputVerdict::Taken;
}

}  // namespace

// ------------------------------------------------------------ items

uint64_t ClientItem::cost() const {
  // The cost is not stored but computed again when the item leaves the queue, so a queued event
  // must not change in any way that alters it.
  switch (event.tag()) {
    case ProtocolValue::kText:
      return std::get<std::string>(event.value).size();
    case ProtocolValue::kKeys: {
      uint64_t sum = 0;
      // Each key costs 32 plus its text, so keys with 1 and 3 bytes of text cost 68 together and
      // keys without text still count against the bounds.
      for (const KeyRecord& key : std::get<std::vector<KeyRecord>>(event.value)) sum += key.textLength + 32;
      return sum;
    }
    case ProtocolValue::kPointers:
      return 32 * std::get<std::vector<MouseRecord>>(event.value).size();
    case ProtocolValue::kFocus:
      return kFocusItemCost;
    case ProtocolValue::kPaste:
      // The overhead gives an empty final piece or an abort marker a cost of its own.
      return std::get<PastePieceValue>(event.value).bytes.size() + kPastePieceOverhead;
    default:
      return 0;
  }
}

// ------------------------------------------------------------ receipts

const InputReceipt* InputReceiptTable::find(U128 clientIdentity) const {
  // The pointer leads into the vector and is lost once receipt() adds or evicts an entry.
  for (const InputReceipt& receipt : receipts) {
    if (receipt.clientIdentity == clientIdentity) return &receipt;
  }
  return nullptr;
}

InputReceipt& InputReceiptTable::receipt(U128 clientIdentity) {
  auto found = std::find_if(receipts.begin(), receipts.end(),
                            [&](const InputReceipt& r) { return r.clientIdentity == clientIdentity; });
  if (found == receipts.end()) {
    // A full table gives up the receipt used longest ago. The evicted client then reads as highest
    // 0, as if nothing of it had been taken.
    if (receipts.size() >= capacity) {
      receipts.erase(std::min_element(receipts.begin(), receipts.end(),
                                      [](const InputReceipt& a, const InputReceipt& b) {
                                        return a.useStamp < b.useStamp;
                                      }));
    }
    InputReceipt fresh;
    fresh.clientIdentity = clientIdentity;
    fresh.log.reserve(InputReceipt::kMaxLog);
    receipts.push_back(std::move(fresh));
    found = receipts.end() - 1;
  }
  // Both callers go on to change the receipt, so the stamp orders receipts by last change. Lookups
  // through find() leave it as it is.
  found->useStamp = ++useCounter;
  std::vector<ReceiptLogEntry>& log = found->log;
  // One place is freed before the caller appends its entry, which keeps the log within kMaxLog.
  if (log.size() >= InputReceipt::kMaxLog) {
    // The oldest take leaves the log; its time stays with the next one so
    // that settling never comes earlier than it would have.
    log[1].time = std::max(log[1].time, log[0].time);
    log.erase(log.begin());
  }
  return *found;
}

void InputReceiptTable::recordTaken(U128 clientIdentity, uint64_t sequence, uint64_t time) {
  // `recent` holds each client once and stops growing at capacity; later clients are left out and
  // no earlier one is replaced.
  if (recent.size() < capacity && std::find(recent.begin(), recent.end(), clientIdentity) == recent.end()) {
    recent.push_back(clientIdentity);
  }
  // A take the receipt already covers (an interrupt a flush overtook in its
  // numbering) adds nothing; logging it would break the log's order.
  const InputReceipt* known = find(clientIdentity);
  if (known != nullptr && known->highest >= sequence) return;
  // receipt() may move or evict entries, so `known` must not be used from here on.
  InputReceipt& taken = receipt(clientIdentity);
  taken.lastTime = time;
  taken.highest = sequence;
  taken.log.push_back({sequence, time});
}

// The second field tells a missing receipt from a real value.
HighestTaken InputReceiptTable::highestTaken(U128 clientIdentity) const {
  const InputReceipt* found = find(clientIdentity);
  if (found == nullptr) return {};
  return {found->highest, true};
}

void InputReceiptTable::settle(uint64_t nowMicros, uint64_t windowMicros) {
  for (InputReceipt& receipt : receipts) {
    size_t dropped = 0;
    // Entries leave from the front until one is too young. With a window of 2000 at time 3500,
    // takes at 1000 and 1500 go and one at 4000 stays. Testing `time <= nowMicros` first keeps the
    // unsigned subtraction from wrapping for a take stamped later than now.
    while (dropped < receipt.log.size() && receipt.log[dropped].time <= nowMicros &&
           nowMicros - receipt.log[dropped].time >= windowMicros) {
      ++dropped;
    }
    if (dropped == 0) continue;
    // The floor moves up to the last number dropped. When the whole log goes, it reaches
    // `highest`, which isConsistent demands of an empty log.
    receipt.floor = std::max(receipt.floor, receipt.log[dropped - 1].sequence);
    receipt.log.erase(receipt.log.begin(), receipt.log.begin() + static_cast<ptrdiff_t>(dropped));
  }
}

HighestTaken InputReceiptTable::nextSettleDeadline(uint64_t windowMicros) const {
  HighestTaken next;
  for (const InputReceipt& receipt : receipts) {
    if (receipt.log.empty()) continue;
    // The front entry alone sets the deadline, because settle cannot drop a later one before it.
    const uint64_t first = receipt.log.front().time;
    // The sum is held at the largest value instead of wrapping round to a time long past.
    const uint64_t deadline = first > kMaxU64 - windowMicros ? kMaxU64 : first + windowMicros;
    if (!next.found || deadline < next.value) next = {deadline, true};
  }
  return next;
}

bool InputReceiptTable::isConsistent(uint64_t flushSerial) const {
  if (capacity < 1 || capacity > kCapacity || receipts.size() > capacity || recent.size() > capacity) return false;
  // A counter at its maximum would wrap to 0 on the next increment and break the order of the
  // stamps or serials.
  if (useCounter == kMaxU64 || flushSerial == kMaxU64) return false;
  // Receipts are replaced but not removed in normal use, so a table without any must also have
  // untouched counters and no recent clients.
  if (receipts.empty() && (!recent.empty() || useCounter != 0 || flushSerial != 0)) return false;
  std::vector<uint64_t> serials;
  for (size_t i = 0; i < receipts.size(); ++i) {
    const InputReceipt& r = receipts[i];
    if (r.clientIdentity.isZero() || r.highest == 0 || r.floor > r.highest) return false;
    if (r.useStamp < 1 || r.useStamp > useCounter) return false;
    for (size_t j = 0; j < i; ++j) {
      if (receipts[j].clientIdentity == r.clientIdentity || receipts[j].useStamp == r.useStamp) return false;
    }
    if (r.log.size() > InputReceipt::kMaxLog) return false;
    if (r.log.empty()) {
      // Nothing waits to settle, so everything taken must already lie under the floor.
      if (r.floor != r.highest) return false;
    } else {
      // The logged numbers must rise strictly from above the floor to exactly `highest`.
      uint64_t previous = r.floor;
      for (const ReceiptLogEntry& entry : r.log) {
        if (entry.sequence <= previous) return false;
        previous = entry.sequence;
      }
      if (r.log.back().sequence != r.highest || r.log.back().time != r.lastTime) return false;
    }
    if (r.flushes.size() > InputReceipt::kMaxFlushes) return false;
    uint64_t formerDiscarded = 0;
    uint64_t formerSerial = 0;
    for (const FlushRecord& flush : r.flushes) {
      // Each flush covers the numbers after previousHighest up to discarded. The ranges must rise
      // without overlap: 3 to 6 followed by 6 to 9 passes, while 5 to 9 in second place fails
      // because 5 is below 6.
      if (flush.previousHighest >= flush.discarded || flush.discarded > r.highest) return false;
      if (flush.previousHighest < formerDiscarded) return false;
      if (flush.serial <= formerSerial || flush.serial > flushSerial) return false;
      formerDiscarded = flush.discarded;
      formerSerial = flush.serial;
      serials.push_back(flush.serial);
    }
  }
  // Serials are drawn from one counter for the whole pane, so they must differ between clients as
  // well; sorting brings equal ones together.
  std::sort(serials.begin(), serials.end());
  if (std::adjacent_find(serials.begin(), serials.end()) != serials.end()) return false;
  for (size_t i = 0; i < recent.size(); ++i) {
    if (recent[i].isZero()) return false;
    if (std::find(recent.begin(), recent.begin() + static_cast<ptrdiff_t>(i), recent[i]) !=
        recent.begin() + static_cast<ptrdiff_t>(i)) {
      return false;
    }
  }
  return true;
}

// ------------------------------------------------------------ queue

bool ClientItemQueue::holdsTaken(U128 clientIdentity, uint64_t sequence) const {
  // A higher number counts too, since a client numbers its input upwards: with 12 queued, an 11
  // that arrives now is treated as taken. The walk starts at the back, where new ordinary items
  // are added.
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (sameClient(*it, clientIdentity) && it->sequence >= sequence) return true;
  }
  // Early deliveries have left the queue but are not in a receipt yet, so they would be missed if
  // only those two were asked.
  for (const EarlyDelivery& entry : early) {
    if (entry.clientIdentity == clientIdentity && entry.sequence >= sequence) return true;
  }
  for (const PasteProgress& paste : pastes) {
    if (paste.clientIdentity == clientIdentity && paste.sequence >= sequence) return true;
  }
  return false;
}

// The count is also the index where a new priority item goes, behind those already waiting.
size_t ClientItemQueue::priorityCount() const {
  size_t count = 0;
  while (count < items.size() && items[count].priority) ++count;
  return count;
}

uint64_t ClientItemQueue::priorityCost() const {
  uint64_t sum = 0;
  for (size_t i = 0; i < items.size() && items[i].priority; ++i) sum += items[i].cost();
  return sum;
}

// The pointer holds only until a paste record is added or erased.
PasteProgress* ClientItemQueue::findPaste(U128 clientIdentity, uint64_t sequence) {
  for (PasteProgress& paste : pastes) {
    if (paste.clientIdentity == clientIdentity && paste.sequence == sequence) return &paste;
  }
  return nullptr;
}

// A receipt covers every number up to its highest, so an early delivery may enter it only when
// nothing lower of that client is open. If interrupt 8 went out while text 6 is queued, recording
// 8 at once would make 6 look taken; it is recorded after 6 has left.
void ClientItemQueue::pruneEarly(InputReceiptTable& receipts) {
  std::erase_if(early, [&](const EarlyDelivery& entry) {
    for (const ClientItem& item : items) {
      if (sameClient(item, entry.clientIdentity) && item.sequence != 0 && item.sequence < entry.sequence) {
        return false;
      }
    }
    // An open paste numbered below it holds it back as well: taking it now
    // would count the rest of that paste as taken before it arrived.
    for (const PasteProgress& paste : pastes) {
      if (paste.clientIdentity == entry.clientIdentity && paste.sequence < entry.sequence) return false;
    }
    // The entry is logged with the time of its delivery, not the time at which the last item
    // before it left.
    receipts.recordTaken(entry.clientIdentity, entry.sequence, entry.time);
    return true;
  });
}

void ClientItemQueue::withdrawOwner(U128 attachmentIdentity, InputReceiptTable& receipts) {
  // The host's focus items carry a zero attachment, so without this test a zero argument would
  // remove them as well.
  if (attachmentIdentity.isZero()) return;
  std::erase_if(items, [&](const ClientItem& item) {
    if (item.attachmentIdentity != attachmentIdentity) return false;
    queuedCost -= item.cost();
    return true;
  });
  // Paste records go along with their pieces before pruning, since a record left behind would hold
  // back the client's early deliveries.
  std::erase_if(pastes, [&](const PasteProgress& paste) { return paste.attachmentIdentity == attachmentIdentity; });
  pruneEarly(receipts);
}

bool ClientItemQueue::abortPaste(U128 clientIdentity, U128 attachmentIdentity, uint64_t sequence,
                                 const InputReceiptTable& receipts) {
  if (inputClosed) return false;
  if (receiptHighest(receipts, clientIdentity) >= sequence) return false;
  // The search goes by client alone, so an open paste with another number also makes the abort
  // fail, as does one already finished or owned by another attachment.
  auto record = std::find_if(pastes.begin(), pastes.end(),
                             [&](const PasteProgress& paste) { return paste.clientIdentity == clientIdentity; });
  if (record != pastes.end() &&
      (record->sequence != sequence || record->finalSeen != 0 || record->attachmentIdentity != attachmentIdentity)) {
    return false;
  }
  // An abort may come before any piece of its paste. It is then accepted with a new record, unless
  // the records are full or the client's numbering has already gone past it.
  if (record == pastes.end() && (pastes.size() >= kMaxPasteRecords || holdsTaken(clientIdentity, sequence))) {
    return false;
  }
  const auto isPiece = [&](const ClientItem& item) {
    return item.isPastePiece() && sameClient(item, clientIdentity) && item.sequence == sequence;
  };
  // The freed cost and items are counted in a pass that changes nothing, so an abort that does not
  // fit leaves the queue as it was.
  uint64_t freedCost = 0;
  size_t freedItems = 0;
  for (const ClientItem& item : items) {
    if (isPiece(item)) {
      freedCost += item.cost();
      ++freedItems;
    }
  }
  // The marker is queued input like any other and must fit the bounds.
  if (queuedCost - freedCost + kPastePieceOverhead > kMaxOrdinaryCost ||
      ordinaryCount(*this) - freedItems >= kMaxOrdinaryItems) {
    return false;
  }
  // The marker goes where the first queued piece stood, else before the client's first later
  // ordinary item, else at the end. In a queue of piece 5, another client's text, piece 5 and key
  // 6, it takes index 0. Erasures happen at or after that index, so it stays right.
  size_t position = items.size();
  bool placed = false;
  for (size_t i = 0; i < items.size();) {
    const ClientItem& item = items[i];
    const bool later = !item.priority && sameClient(item, clientIdentity) && item.sequence > sequence;
    if ((isPiece(item) || later) && !placed) {
      position = i;
      placed = true;
    }
    if (isPiece(item)) {
      queuedCost -= item.cost();
      items.erase(items.begin() + static_cast<ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  if (!placed) position = items.size();
  if (record == pastes.end()) {
    pastes.push_back({clientIdentity, attachmentIdentity, sequence, 0, 0, 0});
    record = pastes.end() - 1;
  }
  // What was queued of the paste is gone, so it no longer counts as taken.
  record->accepted = record->delivered;
  // The marker is the last piece of the paste, so the record is closed and further pieces are
  // answered as already taken.
  record->finalSeen = 1;
  ClientItem marker;
  marker.clientIdentity = clientIdentity;
  marker.attachmentIdentity = attachmentIdentity;
  marker.sequence = sequence;
  // The marker has no bytes and starts at the delivered count, so the pieces still run without a
  // gap from delivered to accepted.
  marker.event.value = PastePieceValue{{}, record->accepted, InputPaste::kAbandoned};
  items.insert(items.begin() + static_cast<ptrdiff_t>(position), std::move(marker));
  // This equals cost() of a piece without bytes, the amount drain will subtract.
  queuedCost += kPastePieceOverhead;
  return true;
}

// The result tells whether at least one item was delivered, not whether the queue was emptied;
// waitingForRoom tells that the encoder stopped the walk.
bool ClientItemQueue::drain(PtyInputEncoder& encoder, InputReceiptTable& receipts, uint64_t nowMicros) {
  bool delivered = false;
  waitingForRoom = false;
  std::array<ClientIdentity, kMaxItemTargets> targets{};
  // Iterators rather than indices: a long queue is walked once per drain.
  auto at = items.begin();
  while (at != items.end()) {
    ClientItem& item = *at;
    SinkStatus result = SinkStatus::Written;
    if (item.priority) {
      const size_t count = std::min(item.targets.size(), targets.size());
      for (size_t t = 0; t < count; ++t) targets[t] = clientOf(item.targets[t]);
      result = lendEvent(item.event, [&](const InputEvent& event) {
        return encoder.sendForClients(keyOf(item.attachmentIdentity), clientOf(item.clientIdentity), event,
                                      std::span<const ClientIdentity>(targets.data(), count));
      });
    } else {
      // An item behind its client's open paste must wait, because its receipt would cover the
      // paste's lower number and the remaining pieces would then be turned away.
      if (item.sequence != 0 && std::any_of(pastes.begin(), pastes.end(), [&](const PasteProgress& paste) {
            return paste.clientIdentity == item.clientIdentity && paste.sequence < item.sequence;
          })) {
        ++at;  // waits behind the client's earlier paste; other clients pass it
        continue;
      }
      result = lendEvent(item.event, [&](const InputEvent& event) {
        return encoder.submitEvent(keyOf(item.attachmentIdentity), clientOf(item.clientIdentity), event);
      });
    }

    // The item keeps its place and the walk ends here, so nothing later overtakes it while the
    // encoder has no room.
    if (result == SinkStatus::NotNow) {
      waitingForRoom = true;
      return delivered;
    }
    if (result == SinkStatus::Refused) {
      // The owner is copied because withdrawOwner erases the very item that `item` refers to.
      const U128 owner = item.attachmentIdentity;
      if (owner.isZero()) {
        // The host's own item has no owner to withdraw; only it goes, or
        // the drain would offer it forever.
        queuedCost -= item.cost();
        at = items.erase(at);
        continue;
      }
      withdrawOwner(owner, receipts);
      (void)encoder.repairAfterWithdrawal(keyOf(owner));
      // The withdrawal invalidated the iterator, so the walk starts over. It cannot loop on the
      // same refusal, since at least the refused item is gone.
      at = items.begin();
      continue;
    }
    // After a failure the input stays closed: everything queued is dropped without a receipt, and
    // ordinaryFits and the priority branch refuse what comes later.
    if (result == SinkStatus::Failed) {
      inputClosed = true;
      items.clear();
      pastes.clear();
      early.clear();
      queuedCost = 0;
      return delivered;
    }

    bool restart = false;
    if (item.priority) {
      // The number goes to `early` first, even when nothing holds it back; the pruneEarly below
      // then records it at once. If a flush has already moved the receipt past it, there is
      // nothing left to note.
      if (item.sequence > receiptHighest(receipts, item.clientIdentity)) {
        early.push_back({item.clientIdentity, item.sequence, nowMicros});
      }
    } else if (item.isPastePiece()) {
      const PastePieceValue& piece = std::get<PastePieceValue>(item.event.value);
      // Only the closing piece brings a receipt, and an abandoned paste gets one too. Until then
      // the paste record recognises repeated pieces by their offset.
      if (piece.final != 0) receipts.recordTaken(item.clientIdentity, item.sequence, nowMicros);
      const auto record = std::find_if(pastes.begin(), pastes.end(), [&](const PasteProgress& paste) {
        return paste.clientIdentity == item.clientIdentity && paste.sequence == item.sequence;
      });
      if (record != pastes.end()) {
        record->delivered = std::max(record->delivered, piece.offset + piece.bytes.size());
        // Erasing the record is what releases the client's later items.
        if (piece.final != 0) pastes.erase(record);
      }
      // An abandoned paste is not counted as a delivered input.
      if (piece.final == InputPaste::kLast) ++deliveredInputs;
      // Items of the client that waited behind the paste may go now.
      restart = piece.final != 0;
    } else if (item.sequence != 0) {
      receipts.recordTaken(item.clientIdentity, item.sequence, nowMicros);
      const uint8_t tag = item.event.tag();
      // Text and keys count as delivered inputs here; pointer and focus events do not.
      if (tag == ProtocolValue::kText || tag == ProtocolValue::kKeys) ++deliveredInputs;
    }
    // The cost has to be read while the item still exists.
    queuedCost -= item.cost();
    at = items.erase(at);
    pruneEarly(receipts);  // reads the items only: `at` stays valid
    delivered = true;
    // The released items were passed over earlier and lie before `at`, so the walk returns to the
    // front.
    if (restart) at = items.begin();
  }
  return delivered;
}

bool ClientItemQueue::isConsistent(const InputReceiptTable& receipts) const {
  // 1: sizes
  if (items.size() > 8192 || early.size() > 8192 || pastes.size() > kMaxPasteRecords) return false;
  // deliveredInputs must leave room for another increment, and the total may not exceed the two
  // budgets together.
  if (deliveredInputs == kMaxU64 || queuedCost > kMaxOrdinaryCost + kMaxPriorityCost) return false;
  if (inputClosed && (!items.empty() || !early.empty() || !pastes.empty())) return false;

  uint64_t priorityCostSum = 0;
  uint64_t ordinaryCostSum = 0;
  bool seenOrdinary = false;
  struct Numbered {
    U128 client;
    uint64_t sequence;
    size_t index;
    bool paste;
  };
  std::vector<Numbered> numbered;
  for (size_t index = 0; index < items.size(); ++index) {
    const ClientItem& item = items[index];
    // 2: identities, priority and targets
    if (!item.clientIdentity.isZero()) {
      // A client's item needs a number. The host's own item must have neither number, attachment,
      // priority nor targets.
      if (item.sequence == 0 || item.targets.size() > kMaxItemTargets) return false;
    } else if (item.sequence != 0 || !item.attachmentIdentity.isZero() || item.priority || !item.targets.empty()) {
      return false;
    }
    if (!item.priority && !item.targets.empty()) return false;
    for (const U128& target : item.targets) {
      if (target.isZero()) return false;
    }
    // A priority item after an ordinary one would break priorityCount and the insertion index
    // taken from it.
    if (item.priority && seenOrdinary) return false;
    seenOrdinary = seenOrdinary || !item.priority;

    // 3: the event
    switch (item.event.tag()) {
      case ProtocolValue::kText:
        if (std::get<std::string>(item.event.value).size() > kMaxOrdinaryCost) return false;
        break;
      case ProtocolValue::kKeys: {
        const auto& keys = std::get<std::vector<KeyRecord>>(item.event.value);
        if (keys.size() > 16384) return false;
        for (const KeyRecord& key : keys) {
          if (key.physicalKey >= 0x10000 || key.action > KeyRecord::kRelease || key.textLength > KeyRecord::kMaxText ||
              !isValidUtf8(key.text.data(), key.textLength)) {
            return false;
          }
        }
        break;
      }
      case ProtocolValue::kPointers: {
        const auto& pointers = std::get<std::vector<MouseRecord>>(item.event.value);
        if (pointers.size() > 16384) return false;
        for (const MouseRecord& pointer : pointers) {
          if (pointer.action > MouseRecord::kMotion) return false;
        }
        break;
      }
      case ProtocolValue::kFocus:
        if (std::get<uint8_t>(item.event.value) > 1) return false;
        break;
      case ProtocolValue::kPaste: {
        const PastePieceValue& piece = std::get<PastePieceValue>(item.event.value);
        if (piece.final > InputPaste::kAbandoned || piece.bytes.size() > kMaxOrdinaryCost || item.sequence == 0 ||
            piece.offset > kMaxU64 - piece.bytes.size() || item.priority) {
          return false;
        }
        // Drain keeps a paste's progress in its record, so a queued piece needs one with the same
        // client, number and attachment.
        const bool recorded = std::any_of(pastes.begin(), pastes.end(), [&](const PasteProgress& paste) {
          return paste.clientIdentity == item.clientIdentity && paste.sequence == item.sequence &&
                 paste.attachmentIdentity == item.attachmentIdentity;
        });
        if (!recorded) return false;
        break;
      }
      default:
        return false;
    }

    // 4: costs
    (item.priority ? priorityCostSum : ordinaryCostSum) += item.cost();

    // 5: numbering against the receipts
    if (!item.priority && item.sequence != 0 && item.sequence <= receiptHighest(receipts, item.clientIdentity)) {
      return false;
    }
    if (item.sequence != 0) numbered.push_back({item.clientIdentity, item.sequence, index, item.isPastePiece()});
  }
  if (priorityCostSum > kMaxPriorityCost || ordinaryCostSum > kMaxOrdinaryCost ||
      priorityCostSum + ordinaryCostSum != queuedCost) {
    return false;
  }
  const auto byClient = [](const Numbered& a, const Numbered& b) {
    if (a.client.high != b.client.high) return a.client.high < b.client.high;
    if (a.client.low != b.client.low) return a.client.low < b.client.low;
    return a.index < b.index;
  };
  // Sorting puts each client's items side by side in queue order, so the next two checks need only
  // look ahead within one client.
  std::sort(numbered.begin(), numbered.end(), byClient);
  for (size_t i = 0; i < numbered.size(); ++i) {
    for (size_t j = i + 1; j < numbered.size() && numbered[j].client == numbered[i].client; ++j) {
      // Only the pieces of a paste may share a number.
      if (numbered[j].sequence == numbered[i].sequence && !(numbered[i].paste && numbered[j].paste)) return false;
    }
  }
  for (size_t i = 0; i < numbered.size(); ++i) {
    const Numbered& a = numbered[i];
    // Pastes are exempt from the rising order because text 6 may be queued while paste 5 is open,
    // and more pieces of 5 then land behind it. Priority items are exempt because they are placed
    // in front on purpose.
    if (a.paste || items[a.index].priority) continue;
    for (size_t j = i + 1; j < numbered.size() && numbered[j].client == a.client; ++j) {
      const Numbered& b = numbered[j];
      if (b.paste || items[b.index].priority) continue;
      if (b.sequence <= a.sequence) return false;
      break;  // the next non-paste item of the client; the rest follow by induction
    }
  }

  // 6: paste records and their pieces
  for (size_t p = 0; p < pastes.size(); ++p) {
    const PasteProgress& paste = pastes[p];
    if (paste.clientIdentity.isZero() || paste.sequence == 0 || paste.delivered > paste.accepted) return false;
    if (paste.sequence <= receiptHighest(receipts, paste.clientIdentity)) return false;
    for (size_t q = 0; q < p; ++q) {
      if (pastes[q].clientIdentity == paste.clientIdentity && pastes[q].sequence == paste.sequence) return false;
    }
    // The queued pieces must cover exactly the bytes between delivered and accepted. With 100
    // delivered and 180 accepted, a piece of 50 at 100 and one of 30 at 150 fit.
    uint64_t next = paste.delivered;
    bool lastFinal = false;
    for (const ClientItem& item : items) {
      if (!item.isPastePiece() || item.clientIdentity != paste.clientIdentity || item.sequence != paste.sequence) {
        continue;
      }
      const PastePieceValue& piece = std::get<PastePieceValue>(item.event.value);
      if (lastFinal || piece.offset != next) return false;
      if (piece.final == InputPaste::kAbandoned && (!piece.bytes.empty() || piece.offset != paste.accepted)) {
        return false;
      }
      next = piece.offset + piece.bytes.size();
      lastFinal = piece.final != 0;
    }
    // A paste marked final must still have its closing piece queued as its last one, since
    // delivery of that piece erases the record.
    if (next != paste.accepted || (paste.finalSeen != 0) != lastFinal) return false;
  }

  // 7: early deliveries
  for (size_t e = 0; e < early.size(); ++e) {
    const EarlyDelivery& entry = early[e];
    if (entry.clientIdentity.isZero() || entry.sequence <= receiptHighest(receipts, entry.clientIdentity)) {
      return false;
    }
    bool heldBack = false;
    for (size_t f = 0; f < e; ++f) {
      if (early[f].clientIdentity == entry.clientIdentity && early[f].sequence == entry.sequence) return false;
    }
    for (const ClientItem& item : items) {
      if (!sameClient(item, entry.clientIdentity)) continue;
      if (item.sequence == entry.sequence) return false;
      if (item.sequence != 0 && item.sequence < entry.sequence) heldBack = true;
    }
    for (const PasteProgress& paste : pastes) {
      if (paste.clientIdentity == entry.clientIdentity && paste.sequence < entry.sequence) heldBack = true;
    }
    // An early delivery with nothing lower in its way should have been turned into a receipt by
    // pruneEarly.
    if (!heldBack) return false;
  }
  return true;
}

// ------------------------------------------------------------ the pane

void PaneState::drainInput(uint64_t nowMicros) {
  raiseInputTime(nowMicros);
  // Without an encoder the items stay queued until a drain that has one.
  if (encoder == nullptr) return;
  // The mark is set only when something was delivered, and it names the generation after the
  // current one: at generation 41 it becomes 42.
  if (queue.drain(*encoder, receipts, nowMicros)) inputEchoGeneration = frameGeneration + 1;
}

void PaneState::setInputFocus(U128 attachmentIdentity, bool focused, bool passive) {
  const bool wasFocused = !focusOwners.empty();
  const auto owner = std::find(focusOwners.begin(), focusOwners.end(), attachmentIdentity);
  if (focused) {
    // A repeated focus from the same attachment changes nothing, so it adds neither a second owner
    // entry nor another grant.
    if (owner != focusOwners.end()) return;
    focusOwners.push_back(attachmentIdentity);
    // A passive owner counts towards the pane being focused, but gets no active entry and no
    // grant.
    if (!passive) {
      activeFocusOwners.push_back(attachmentIdentity);
      ++focusGrants;
    }
  } else {
    if (owner == focusOwners.end()) return;
    focusOwners.erase(owner);
    std::erase(activeFocusOwners, attachmentIdentity);
  }
  // Only the first owner to come and the last to go change the pane's focus. A second viewer that
  // focuses the pane is listed without a report.
  const bool nowFocused = !focusOwners.empty();
  // A focus report that finds no room is dropped: the next change reports
  // the state again, and the bounds must hold for a handover.
  if (wasFocused == nowFocused || !ordinaryFits(queue, kFocusItemCost)) return;
  // The item keeps zero identities and number 0, which marks it as the host's own: it leaves no
  // receipt, and withdrawing an attachment does not remove it.
  ClientItem item;
  item.event.value = static_cast<uint8_t>(nowFocused ? 1 : 0);
  queue.items.push_back(std::move(item));
  queue.queuedCost += kFocusItemCost;
  // The last known input time is passed because a focus change brings no time of its own.
  drainInput(latestInputMicros);
}

InputVerdict applyClientInput(PaneState& pane, U128 clientIdentity, uint64_t sequence, ProtocolValue&& event,
                              uint64_t nowMicros, U128 attachmentIdentity) {
  pane.raiseInputTime(nowMicros);
  ClientItemQueue& queue = pane.queue;
  ClientItem item;
  item.clientIdentity = clientIdentity;
  item.attachmentIdentity = attachmentIdentity;
  item.sequence = sequence;
  item.event.assign(std::move(event));
  uint32_t signal = kNoSignal;
  // Without an encoder no signal can be recognised, so an interrupt is then queued as ordinary
  // input. Paste pieces are not asked about and stay ordinary whatever bytes they hold.
  if (pane.encoder != nullptr && !item.isPastePiece()) {
    signal = lendEvent(item.event, [&](const InputEvent& lent) { return pane.encoder->signalEffect(lent); });
  }
  if (receiptHighest(pane.receipts, clientIdentity) >= sequence) return InputVerdict::AlreadyTaken;
  // Pastes must branch off before holdsTaken, which would see the first piece's number and turn
  // away all the following ones.
  if (item.isPastePiece()) return takePastePiece(pane, std::move(item), nowMicros);
  if (queue.holdsTaken(clientIdentity, sequence)) return InputVerdict::AlreadyTaken;

  const uint64_t cost = item.cost();
  if (signal == kNoSignal) {
    if (!ordinaryFits(queue, cost)) return InputVerdict::Refused;
    queue.queuedCost += cost;
    queue.items.push_back(std::move(item));
  } else {
    // Priority input has a budget of its own, so a queue full of typing does not block an
    // interrupt. The test comes before the flush, so a refused interrupt discards nothing.
    if (queue.inputClosed || queue.priorityCost() + cost > kMaxPriorityCost) return InputVerdict::Refused;
    if (signal == kSignalFlushesInput) flushOrdinaryInput(pane, nowMicros, item.targets);
    item.priority = true;
    // The flush recomputes queuedCost from the items in the queue, so this item's cost is added
    // after it.
    queue.queuedCost += cost;
    queue.items.insert(queue.items.begin() + static_cast<ptrdiff_t>(queue.priorityCount()), std::move(item));
  }
  pane.drainInput(nowMicros);
  // The verdict means that the queue accepted the item; it may still be waiting for room in the
  // encoder.
  return InputVerdict::Taken;
}

void abortPaste(PaneState& pane, U128 clientIdentity, U128 attachmentIdentity, uint64_t sequence,
                uint64_t nowMicros) {
  pane.raiseInputTime(nowMicros);
  // A drain is needed only when a marker was queued, since a declined abort leaves the queue
  // unchanged.
  if (pane.queue.abortPaste(clientIdentity, attachmentIdentity, sequence, pane.receipts)) pane.drainInput(nowMicros);
}

}  // namespace talvenrik
