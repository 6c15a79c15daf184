/*
 * Appends the session's frames to `outbound` and keeps its bindings, queued items and transfer
 * identifiers in step as they are released. A greeting either puts the Greet there or tears down
 * every binding and moves to Closing, while queued input goes out only in the Attached state.
 * Identifiers come from one pool: unlinkPane and dropPane return them one by one, clear() replaces
 * the pool whole. Facts reach the registry through syncRegistry, which needs the bindings, so it
 * has to run before they are released.
 */
#include "resume/resume_session.h"

#include <algorithm>
#include <utility>

#include "protocol/frames/frame.h"
#include "protocol/greeting/welcome.h"

namespace talvenrik {

uint32_t TransferIdPool::take() {
  ++inUse_;
  if (!free_.empty()) {
    // The identifier given back last goes out first: after 3 and then 5 came back, the next two
    // calls return 5 and 3, and only then does `next_` move on.
    const uint32_t id = free_.back();
    free_.pop_back();
    return id;
  }
  return next_++;
}

void TransferIdPool::giveBack(uint32_t id) {
  // With nothing in use the call is ignored, so the count cannot wrap below zero. The identifier
  // itself is not looked up, so callers give each one back once.
  if (inUse_ == 0) return;
  --inUse_;
  free_.push_back(id);
}

ResumeSession::ResumeSession(Greet greetFields, std::string version, std::string host)
    : greet(std::move(greetFields)), farewellVersion(std::move(version)), hostName(std::move(host)) {}

void ResumeSession::encodeGreet() {
  const FarewellVersion versionBlock{1, greet.protocol, farewellVersion, hostName};
  // After a failed Greet, growth past this size is what tells that a Farewell was written.
  const std::size_t before = outbound.size();
  if (writeGreetFrame(outbound, greet, versionBlock)) {
    greeted = true;
    return;
  }
  for (std::vector<uint8_t>& transfer : outgoingTransfers) std::vector<uint8_t>().swap(transfer);
  // The numbers are copied so that the loop does not depend on `bindings` while the session
  // changes. The bindings stay until the loop is done, because dropPane finds the items, and so
  // the identifiers to give back, through them.
  std::vector<uint32_t> numbers;
  for (const SessionBinding& binding : bindings) numbers.push_back(binding.number);
  for (const uint32_t number : numbers) {
    unlinkPane(number);
    dropPane(number);
  }
  bindings.clear();
  farewellSent = outbound.size() > before;
  state = ResumeSessionState::Closing;
  closingReason = static_cast<uint8_t>(FarewellCode::Malformed);
}

void ResumeSession::unlinkPane(uint32_t bindingNumber) {
  for (TransferSlot& slot : transferSlots) {
    if (!slot.active || slot.bindingNumber != bindingNumber) continue;
    // The identifier goes back before the slot is reset, since the reset sets it to 0.
    transferIds.giveBack(slot.transferId);
    slot = TransferSlot{};
  }
  for (TransferMark& mark : transferMarks) {
    if (mark.active && mark.bindingNumber == bindingNumber) mark = TransferMark{};
  }
}

// The binding itself stays in the list, only emptied. A number without a binding still has its
// entries in `queuedItems` removed.
void ResumeSession::dropPane(uint32_t bindingNumber) {
  const auto binding = std::find_if(bindings.begin(), bindings.end(),
                                    [&](const SessionBinding& b) { return b.number == bindingNumber; });
  if (binding != bindings.end()) {
    for (const QueuedClientItem& item : binding->items) transferIds.giveBack(item.transferId);
    std::vector<QueuedClientItem>().swap(binding->items);
  }
  std::erase_if(queuedItems, [&](const QueuedClientItem& item) {
    if (item.bindingNumber != bindingNumber) return false;
    transferIds.giveBack(item.transferId);
    // `queuedBytes` counts the items of `queuedItems` alone, so those held by the binding above do
    // not lower it.
    queuedBytes -= item.bytes.size();
    return true;
  });
}

namespace {

// Where a chunk of at most `limit` bytes from `begin` may end: never between
// a lead byte and its continuation bytes.
uint64_t inputChunkEnd(const std::vector<uint8_t>& bytes, uint64_t begin, uint64_t limit) {
  // The limit is compared with what remains, so the sum cannot run past the end of the bytes.
  uint64_t end = begin + std::min<uint64_t>(limit, bytes.size() - begin);
  if (end == bytes.size()) return end;
  // For the bytes 61 62 E2 82 AC and a limit of 4, `end` is 4, inside the three-byte character.
  // Stepping back over AC and 82 stops at E2, so the chunk ends at 2 and the character goes whole
  // in the next one.
  uint64_t lead = end;
  while (lead > begin && (bytes[lead] & 0xC0) == 0x80) --lead;
  // A character longer than the chunk, or stray continuation bytes, go as
  // they are rather than never.
  return lead > begin ? lead : end;
}

}  // namespace

void ResumeSession::encodeInputFrames() {
  if (queuedInput.empty() || state != ResumeSessionState::Attached || !inputPermitted[0] || !inputPermitted[1]) {
    return;
  }
  // Input for a binding that is gone is dropped first, or it would sit at the front and hold up
  // the items behind it.
  std::erase_if(queuedInput, [&](const QueuedInput& item) {
    return std::none_of(bindings.begin(), bindings.end(),
                        [&](const SessionBinding& binding) { return binding.number == item.bindingNumber; });
  });
  const uint32_t announced = inputChunkSize <= 32768 ? std::min(inputChunkSize, kInputChunkLimit) : kInputChunkLimit;
  // Four bytes hold the longest UTF-8 character, and an announced size of 0 still lets input move:
  // 0 gives 4, 1000 stays 1000, 20000 gives 8192.
  const uint32_t limit = std::max<uint32_t>(announced, 4);
  std::vector<uint8_t> payload;
  while (!queuedInput.empty() && inputWindow != 0) {
    QueuedInput& item = queuedInput.front();
    // Once the front item's unacknowledged bytes fill the window the whole pass ends, so later
    // items never overtake it.
    if (item.sent - item.acknowledged >= inputWindow) return;
    const uint64_t end = inputChunkEnd(item.bytes, item.sent, limit);
    // An empty item is final at once and goes as one frame with length 0.
    const bool final = end == item.bytes.size();
    payload.clear();
    ByteWriter writer{payload};
    writer.putU64(item.itemId);
    writer.putU8(final ? 1 : 0);
    writer.putVarint(end - item.sent);
    writer.putRaw(std::span(item.bytes).subspan(item.sent, end - item.sent));
    // On failure `sent` has not moved, so the next call tries the same chunk again.
    if (!writeFrame(outbound, kInputFrameKind, item.bindingNumber, payload.data(), payload.size())) return;
    for (SessionBinding& binding : bindings) {
      if (binding.number == item.bindingNumber) binding.inputBytesSent += end - item.sent;
    }
    item.sent = end;
    // With a limit of 8192, 20000 bytes of ASCII take three passes of 8192, 8192 and 3616 bytes;
    // the last one goes on to the next item.
    if (!final) return;
    queuedInput.pop_front();
  }
}

void ResumeSession::syncRegistry() {
  if (registry == nullptr || bindings.empty()) return;
  for (const SessionBinding& binding : bindings) {
    PaneState* pane = registry->find(binding.paneIdentity);
    // Identity alone is not enough: facts describe one terminal's contents, so a pane that now has
    // another terminal keeps its own.
    if (pane != nullptr && pane->terminal != nullptr && pane->terminal == binding.terminal) pane->facts = binding.facts;
  }
}

std::vector<ListedPane> ResumeSession::listPanes() const {
  std::vector<ListedPane> panes;
  panes.reserve(bindings.size());
  for (const SessionBinding& binding : bindings) panes.push_back({binding.paneIdentity, binding.number});
  return panes;
}

std::vector<ReplayPaneKey> ResumeSession::listPaneKeys() const {
  std::vector<ReplayPaneKey> keys;
  keys.reserve(paneTable.size());
  for (const SessionPaneEntry& entry : paneTable) keys.push_back(entry.key);
  return keys;
}

void ResumeSession::clear() {
  syncRegistry();
  // Swapping with an empty container gives the memory back, where clearing a vector would keep its
  // capacity.
  std::vector<SessionBinding>().swap(bindings);
  for (TransferSlot& slot : transferSlots) slot = TransferSlot{};
  for (TransferMark& mark : transferMarks) mark = TransferMark{};
  for (std::vector<uint8_t>& transfer : outgoingTransfers) std::vector<uint8_t>().swap(transfer);
  std::deque<QueuedClientItem>().swap(queuedItems);
  queuedBytes = 0;
  std::deque<QueuedInput>().swap(queuedInput);
  // Numbering starts at 1 again, which is possible because the slots and queues holding old
  // identifiers were emptied above.
  transferIds = TransferIdPool{};
  std::vector<uint8_t>().swap(outbound);
  std::vector<SessionPaneEntry>().swap(paneTable);
  ready = false;
  pendingUpdate.reset();
  greet = Greet{};
  std::string().swap(farewellVersion);
  std::string().swap(hostName);
}

}  // namespace talvenrik
