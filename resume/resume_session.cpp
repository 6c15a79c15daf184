#include "resume/resume_session.h"

#include <algorithm>
#include <utility>

#include "protocol/welcome.h"

namespace talvenrik {

uint32_t TransferIdPool::take() {
  ++inUse_;
  if (!free_.empty()) {
    const uint32_t id = free_.back();
    free_.pop_back();
    return id;
  }
  return next_++;
}

void TransferIdPool::giveBack(uint32_t id) {
  if (inUse_ == 0) return;
  --inUse_;
  free_.push_back(id);
}

ResumeSession::ResumeSession(Greet greetFields, std::string version, std::string host)
    : greet(std::move(greetFields)), farewellVersion(std::move(version)), hostName(std::move(host)) {}

void ResumeSession::encodeGreet() {
  const FarewellVersion versionBlock{1, greet.protocol, farewellVersion, hostName};
  const std::size_t before = outbound.size();
  if (writeGreetFrame(outbound, greet, versionBlock)) {
    greeted = true;
    return;
  }
  for (std::vector<uint8_t>& transfer : outgoingTransfers) std::vector<uint8_t>().swap(transfer);
  for (const SessionBinding& binding : std::vector<SessionBinding>(bindings)) {
    unlinkPane(binding.number);
    dropPane(binding.number);
  }
  bindings.clear();
  farewellSent = outbound.size() > before;
  state = ResumeSessionState::Closing;
  closingReason = static_cast<uint8_t>(FarewellCode::Malformed);
}

void ResumeSession::unlinkPane(uint32_t bindingNumber) {
  for (TransferSlot& slot : transferSlots) {
    if (!slot.active || slot.bindingNumber != bindingNumber) continue;
    transferIds.giveBack(slot.transferId);
    slot = TransferSlot{};
  }
  for (TransferMark& mark : transferMarks) {
    if (mark.active && mark.bindingNumber == bindingNumber) mark = TransferMark{};
  }
}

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
    queuedBytes -= item.bytes.size();
    return true;
  });
}

}  // namespace talvenrik
