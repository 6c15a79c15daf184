// Calls on a connection: each Call gets a number and waits for the daemon,
// which runs it and answers through the call replies here.

#include "protocol/attachment.h"

namespace talvenrik {

void Attachment::queueCallReply(std::string_view reply) {
  std::vector<uint8_t> payload;
  payload.reserve(reply.size() + 1);
  payload.push_back(0);  // the reply follows inline
  payload.insert(payload.end(), reply.begin(), reply.end());
  if (payload.size() > kMaxFramePayload) return;
  budgetAllows(frameSize(0, payload.size()));
  (void)queue.pushFrame(kind(FrameKind::CallReply), 0, payload.data(), payload.size(), 1);
}

void Attachment::handleCall(std::string request) {
  if (!abandoningTransfers) abandonQueuedTransfers();
  const uint32_t number = nextCallNumber++;
  if (openCalls.size() + queue.replyCount() < sendConfig.maxPendingCalls) {
    openCalls.insert(number);
    pendingCalls.push_back({number, std::move(request), false});
    ++callsAccepted;
    return;
  }
  if (hooks.busyReply) {
    ++busyReplies;
    queueCallReply(hooks.busyReply(request));
    return;
  }
  overLimitCalls.insert(number);
  pendingCalls.push_back({number, std::move(request), true});
}

bool Attachment::hasCallRoom() const { return queue.queuedBytes() < sendConfig.bulkLimit; }

CallReplyResult Attachment::sendCallReply(uint32_t number, std::string_view reply) {
  if (!openCalls.contains(number) || state != AttachmentState::Attached) return CallReplyResult::NotPending;
  // The call already ran: its reply goes out whatever the queue holds, since
  // a refusal would report a done call as undone and invite running it twice.
  // The daemon asks hasCallRoom before it runs a call.
  openCalls.erase(number);
  if (!abandoningTransfers) abandonQueuedTransfers();
  if (reply.size() + 1 <= kMaxFramePayload) {
    queueCallReply(reply);
    return CallReplyResult::Sent;
  }
  std::vector<uint8_t> head;
  ByteWriter{head}.putVarint(queue.nextSequence());
  std::vector<uint8_t> text(reply.begin(), reply.end());
  budgetAllows(frameSize(0, head.size()) + text.size());
  (void)queue.pushSequencedFrame(kind(FrameKind::CallReply), 0, head.data(), head.size(), std::move(text), 0, 1, 0);
  return CallReplyResult::Sent;
}

void Attachment::sendCallReplyText(uint32_t number, std::string_view reply, uint8_t busyCount) {
  if (openCalls.erase(number) == 0 && overLimitCalls.erase(number) == 0) return;
  if (state != AttachmentState::Attached) return;
  busyReplies += busyCount;
  queueCallReply(reply);
}

}  // namespace talvenrik
