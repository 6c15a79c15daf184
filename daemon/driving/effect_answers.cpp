// The client's answers to the OSC 72 commands it was sent: only the client
// that receives the session's stream, answering the stream generation it
// was sent, moves the stream; each answer becomes stream state and replies
// the program reads.

#include <algorithm>
#include <cstring>

#include "core/base64.h"
#include "daemon/calls/control_requests.h"
#include "daemon/daemon.h"
#include "terminal/osc/terminal_capability.h"
#include "terminal/parser/effect_reply_sink.h"

namespace talvenrik {
namespace {

// Drains the answers one client has queued and turns each into a change of a session's effect
// stream and replies to the program. applyEffectAnswers empties the queue; applyEffectAnswer
// checks client, receiver and epoch, settles an 'end' itself, and passes the rest to applyInbound
// or applyOutbound. The two directions keep separate states and transfer ids but share
// lastAnsweredSequence. Inbound, an offer sets state 1 and a drop sets 2, where item data may
// flow. Outbound, an offer status sets state 1, and 'sent' moves 3 to 4, the state most later
// answers need.
constexpr int64_t kUnreadReplyLimit = 4185568;
constexpr size_t kEncodedItemLimit = 4096;
constexpr uint8_t kInvalid = static_cast<uint8_t>(EffectError::invalid);
constexpr uint8_t kNoMemory = static_cast<uint8_t>(EffectError::noMemory);
constexpr uint8_t kTooMany = static_cast<uint8_t>(EffectError::tooMany);
constexpr uint8_t kIo = static_cast<uint8_t>(EffectError::io);

// These values are compared with the raw kind byte of an answer, and applyEffectAnswer also routes
// on some of them as plain numbers, so renumbering an entry means changing that test too.
enum class AnswerKind : uint8_t {
  offerTypes = 0,
  accept = 1,
  decline = 2,
  acceptAndDrop = 3,
  offerStatus = 4,
  finished = 5,
  sent = 6,
  failed = 7,
  itemNumber = 8,
  mask = 9,
  field3 = 10,
  closeWith = 11,
  closableItem = 12,
  itemId = 13,
  itemData = 14,
  itemError = 15,
  end = 16,
};

bool nonNegative(const EffectAnswer& a) { return a.x1 >= 0 && a.x2 >= 0 && a.x3 >= 0 && a.x4 >= 0; }

// A reply carrying the answer's four values and its count.
EffectCommand valuesReply(char letter, const EffectAnswer& a) {
  EffectCommand r;
  r.type = static_cast<uint8_t>(letter);
  r.x = a.x1, r.hasX = 1;
  r.y = a.x2, r.hasY = 1;
  r.X = a.x3, r.hasBigX = 1;
  r.Y = a.x4, r.hasBigY = 1;
  r.o = static_cast<uint32_t>(a.n), r.hasO = 1;
  return r;
}

// An 'e' reply naming a field and its value, with the program's offer id.
EffectCommand fieldReply(const EffectStream& stream, int64_t field, std::optional<int64_t> value) {
  EffectCommand r;
  r.type = 'e';
  r.x = field, r.hasX = 1;
  // With no value, hasY stays unset, which keeps "no value" distinct from a value of 0.
  if (value) r.y = *value, r.hasY = 1;
  r.i = stream.sourceId, r.hasI = stream.hasSourceId;
  return r;
}

bool sendReply(EffectReplySink& sink, const EffectCommand& reply, const uint8_t* data = nullptr, size_t length = 0) {
  return writeEffectReply(length, data, sink, reply);
}

bool sendReply(EffectReplySink& sink, const EffectCommand& reply, const ByteBuffer& data) {
  return writeEffectReply(static_cast<size_t>(data.length), reinterpret_cast<const uint8_t*>(data.data), sink, reply);
}

// Id 0 never matches, so an answer without an item id cannot pick up a record whose number is 0,
// such as one cleared after delivery.
EffectRequestRecord* requestOf(EffectStream& stream, uint64_t itemId) {
  if (itemId == 0) return nullptr;
  for (EffectRequestRecord& record : stream.pendingRequests) {
    if (record.number == itemId) return &record;
  }
  return nullptr;
}

// Each case checks state and transfer id before it writes anything, so a late answer to an earlier
// transfer is dropped without a reply. Failures after that point are reported to the program.
void applyInbound(EffectStream& s, const EffectAnswer& a, EffectReplySink& sink, Terminal& terminal) {
  const auto kind = static_cast<AnswerKind>(a.kind);
  const bool sameInbound = s.incomingTransferId != 0 && a.streamId == s.incomingTransferId;
  switch (kind) {
    case AnswerKind::offerTypes: {
      // Stream ids must rise strictly, and offerStatus in applyOutbound draws on the same counter:
      // after an inbound offer with id 5, an outbound status with id 5 is refused and 6 passes.
      // The id is used up on the next line, before the list is checked, so a rejected offer cannot
      // be retried under it.
      if (a.streamId == 0 || a.streamId <= s.lastAnsweredSequence || !nonNegative(a)) return;
      s.lastAnsweredSequence = a.streamId;
      const auto* names = reinterpret_cast<const char*>(a.payload.data());
      const EffectNameListCheck check = isValidEffectNameList(a.payload.size(), names);
      // The count is a mask of two operation bits, so 1, 2 and 3 are the usable values. An empty
      // name list is refused here even if it is well formed.
      if (!s.accepting || !check.valid || check.countOrCode == 0 || a.n < 1 || a.n > 3) return;
      s.replyCode(sink, 0);
      if (!assignEffectBuffer(s.offeredTypes, a.payload.size(), a.payload.data())) return;
      s.incomingState = 1;
      s.incomingTransferId = a.streamId;
      s.offerFlag = a.secondFlag;
      s.allowedOperations = static_cast<uint32_t>(a.n);
      EffectCommand reply = valuesReply('m', a);
      reply.i = s.targetId, reply.hasI = s.hasTargetId;
      if (!sendReply(sink, reply, s.offeredTypes)) s.replyCode(sink, 0);
      return;
    }
    case AnswerKind::accept:
    case AnswerKind::acceptAndDrop: {
      if (s.incomingState != 1 || !sameInbound || a.n < 1 || a.n > 3 || !nonNegative(a)) return;
      EffectCommand reply = valuesReply('m', a);
      reply.i = s.targetId, reply.hasI = s.hasTargetId;
      // An empty payload means the list is unchanged. The sizes are compared first, so memcmp
      // never reads past the end of offeredTypes.
      const bool same = a.payload.empty() || (a.payload.size() == static_cast<size_t>(s.offeredTypes.length) &&
                                              std::memcmp(a.payload.data(), s.offeredTypes.data, a.payload.size()) == 0);
      if (same) {
        s.allowedOperations = static_cast<uint32_t>(a.n);
        if (kind == AnswerKind::accept && !sendReply(sink, reply)) return s.replyCode(sink, 0);
      } else {
        s.acceptedMask = 0;
        EffectEvent changed;
        changed.kind = static_cast<uint8_t>(EffectEventKind::answer);
        changed.transferId = s.incomingTransferId;
        changed.command.o = 0, changed.command.hasO = 1;
        (void)sink.accepts(changed);
        const auto* names = reinterpret_cast<const char*>(a.payload.data());
        if (!isValidEffectNameList(a.payload.size(), names).valid ||
            !assignEffectBuffer(s.offeredTypes, a.payload.size(), a.payload.data())) {
          return s.replyCode(sink, 0);
        }
        s.allowedOperations = static_cast<uint32_t>(a.n);
        if (kind == AnswerKind::accept && !sendReply(sink, reply, s.offeredTypes)) return s.replyCode(sink, 0);
      }
      if (kind == AnswerKind::acceptAndDrop) {
        // The drop needs a nonzero accepted mask lying wholly inside the allowed operations. With
        // a.n 1 and an accepted mask of 2, 2 & ~1 leaves 2 and the drop is refused; with a.n 3
        // nothing is left over and it goes on.
        if (s.acceptedMask == 0 || (s.acceptedMask & ~static_cast<uint32_t>(a.n)) != 0) return s.replyCode(sink, 0);
        s.incomingState = 2;
        // The drop repeats the values of the 'm' reply under the letter 'M' and always carries the
        // type list, even when the answer left it unchanged. An acceptAndDrop sends no separate
        // 'm'.
        EffectCommand drop = reply;
        drop.type = 'M';
        if (!sendReply(sink, drop, s.offeredTypes)) s.replyCode(sink, 0);
      }
      return;
    }
    case AnswerKind::decline: {
      if (s.incomingState != 1 || !sameInbound) return;
      EffectCommand reply;
      reply.type = 'm';
      reply.x = -1, reply.hasX = 1;
      reply.y = -1, reply.hasY = 1;
      reply.X = 0, reply.hasBigX = 1;
      reply.Y = 0, reply.hasBigY = 1;
      reply.o = 0, reply.hasO = 1;
      reply.i = s.targetId, reply.hasI = s.hasTargetId;
      (void)sendReply(sink, reply);
      s.replyCode(sink, 0);
      return;
    }
    case AnswerKind::itemData:
    case AnswerKind::itemError: {
      // Item answers count only after the drop (state 2), for the current transfer and for a
      // request still pending; a second answer to a finished request finds no record.
      EffectRequestRecord* item = s.incomingState == 2 && sameInbound ? requestOf(s, a.itemId) : nullptr;
      if (item == nullptr) return;
      // A copy, so the error replies below do not depend on what happens to the pending record.
      const EffectCommand request = item->command;
      if (kind == AnswerKind::itemError) return s.replyErrorFor(request, a.errorCode, sink);
      // Unread replies, in the long buffer and the short one together, bound how much a program
      // that does not read can make pile up. The limit itself still passes; one byte more turns
      // the item into a no-memory error.
      const int64_t unread = static_cast<int64_t>(terminal.replies.longReply.length) + terminal.replies.replyLength;
      if (unread > kUnreadReplyLimit) return s.replyErrorFor(request, kNoMemory, sink);
      EffectCommand reply;
      reply.type = 'r';
      reply.x = request.x, reply.hasX = request.hasX;
      reply.y = request.y, reply.hasY = request.hasY;
      reply.Y = request.Y, reply.hasBigY = request.hasBigY;
      reply.i = s.targetId, reply.hasI = s.hasTargetId;
      // An x3 above 1 is an id to record in itemIds; 0 and 1 leave the table alone and the reply
      // keeps the request's own Y.
      const auto registered = static_cast<uint64_t>(a.x3);
      if (registered > 1) {
        EffectIdEntry* entry = nullptr;
        for (EffectIdEntry& e : s.itemIds) {
          if (e.present && e.id == registered) entry = &e;
        }
        // An id already in the table keeps its slot; otherwise the first vacant one is taken. With
        // neither, the request fails for lack of memory.
        for (EffectIdEntry& e : s.itemIds) {
          if (entry == nullptr && !e.present) entry = &e;
        }
        if (entry == nullptr) return s.replyErrorFor(request, kNoMemory, sink);
        *entry = {registered, 1};
        reply.Y = a.x3, reply.hasBigY = 1;
      }
      char encoded[kEncodedItemLimit];
      // Base64 makes 4 characters of every 3 bytes, so the 4096-character buffer holds at most
      // 3072 bytes of item data per answer.
      const int32_t n = base64Encode(a.payload.data(), a.payload.size(), encoded, sizeof encoded);
      // The first flag marks the end of the item and must come with an empty payload, so the last
      // bytes travel in an answer of their own before it.
      if (n < 0 || (a.firstFlag && !a.payload.empty())) return s.replyErrorFor(request, kInvalid, sink);
      if (!sendReply(sink, reply, reinterpret_cast<const uint8_t*>(encoded), static_cast<size_t>(n))) {
        return s.replyErrorFor(request, kIo, sink);
      }
      if (a.firstFlag) {
        // The item is delivered whole; a delivered list lets its entries be asked for.
        if (item->list) {
          s.listDelivered = 1;
          s.marks |= 1;
        }
        *item = EffectRequestRecord{};
      }
      return;
    }
    default:
      return;
  }
}

// offerStatus comes first because it sets the transfer id that every other outbound answer is then
// matched against.
void applyOutbound(EffectStream& s, const EffectAnswer& a, EffectReplySink& sink) {
  const auto kind = static_cast<AnswerKind>(a.kind);
  if (kind == AnswerKind::offerStatus) {
    if (a.streamId == 0 || a.streamId <= s.lastAnsweredSequence || !nonNegative(a)) return;
    s.lastAnsweredSequence = a.streamId;
    // The sequence number above is consumed even when offerCopies is unset, so the same id is not
    // accepted later.
    if (!s.offerCopies) return;
    s.replyStatus(sink);
    s.outgoingState = 1;
    s.outgoingTransferId = a.streamId;
    EffectCommand reply = valuesReply('o', a);
    reply.i = s.sourceId, reply.hasI = s.hasSourceId;
    if (!sendReply(sink, reply)) s.replyStatus(sink);
    return;
  }
  if (s.outgoingTransferId == 0 || a.streamId != s.outgoingTransferId) return;
  switch (kind) {
    case AnswerKind::finished:
      if (s.outgoingState != 4) s.replyStatus(sink);
      return;
    case AnswerKind::failed:
      s.replyError(a.errorCode, sink);
      return;
    case AnswerKind::itemId: {
      // Item ids start at 1. The loop covers the whole table before a slot is filled, so a
      // duplicate is ignored even when a vacant slot precedes it.
      if ((s.outgoingState != 3 && s.outgoingState != 4) || a.x1 < 1) return;
      EffectIdEntry* vacant = nullptr;
      for (EffectIdEntry& e : s.keyedItems) {
        if (e.present && static_cast<int64_t>(e.id) == a.x1) return;
        if (vacant == nullptr && !e.present) vacant = &e;
      }
      if (vacant == nullptr) return s.replyError(kTooMany, sink);
      *vacant = {static_cast<uint64_t>(a.x1), 1};
      EffectCommand reply;
      reply.type = 'k';
      reply.x = a.x1, reply.hasX = 1;
      reply.i = s.sourceId, reply.hasI = s.hasSourceId;
      if (!sendReply(sink, reply)) s.replyStatus(sink);
      return;
    }
    case AnswerKind::itemNumber:
    case AnswerKind::closableItem: {
      // The range check guards closableItems[a.x2] below, and the word lookup then requires the
      // index to name a type actually offered: with three offered types, 0 to 2 pass.
      if (s.outgoingState != 4 || a.x2 < 0 || a.x2 >= kEffectTypeItems) return;
      if (!nthSpaceSeparatedWord(static_cast<size_t>(s.offerTypes.length), s.offerTypes.data,
                                 static_cast<size_t>(a.x2))) {
        return;
      }
      if (kind == AnswerKind::closableItem) s.closableItems[a.x2] = 1;
      if (!sendReply(sink, fieldReply(s, kind == AnswerKind::itemNumber ? 1 : 5, a.x2))) s.replyStatus(sink);
      return;
    }
    case AnswerKind::mask: {
      const auto n = static_cast<uint32_t>(a.n);
      // Only 0, 1 or 2 is valid, so at most one operation, and it must be among those offered. A
      // negative count becomes a huge unsigned number and fails the same test.
      if (s.outgoingState != 4 || n > 2 || (n & ~s.offeredOperations) != 0) return;
      if (!sendReply(sink, fieldReply(s, 2, n))) s.replyStatus(sink);
      return;
    }
    case AnswerKind::field3:
      if (s.outgoingState != 4) return;
      if (!sendReply(sink, fieldReply(s, 3, std::nullopt))) s.replyStatus(sink);
      return;
    case AnswerKind::closeWith:
      if (s.outgoingState != 4) return;
      (void)sendReply(sink, fieldReply(s, 4, a.x2 != 0 ? 1 : 0));
      // Runs whether or not the field 4 reply could be written, unlike the other fields, where it
      // is only the fallback for a failed write.
      s.replyStatus(sink);
      return;
    case AnswerKind::sent: {
      if (s.outgoingState != 3) return;
      // Set before the reply, so the answers that need state 4 are accepted from here on.
      s.outgoingState = 4;
      EffectCommand reply;
      reply.type = 'E';
      reply.i = s.sourceId, reply.hasI = s.hasSourceId;
      constexpr char kOk[] = "OK";
      if (!sendReply(sink, reply, reinterpret_cast<const uint8_t*>(kOk), 2)) s.replyStatus(sink);
      return;
    }
    default:
      return;
  }
}

}  // namespace

// The result can name a session more than once, one entry per answer that reached it, including
// answers that changed nothing.
std::vector<uint32_t> Daemon::applyEffectAnswers(uint32_t clientId) {
  std::vector<uint32_t> touched;
  const auto found = std::find_if(clientTable.clients.begin(), clientTable.clients.end(),
                                  [&](const Client& c) { return c.clientId == clientId; });
  if (found == clientTable.clients.end() || !found->attachment || found->attachment->effectAnswers.empty())
    return touched;
  // The queue is moved out and cleared first, so the loop does not depend on the client or its
  // attachment surviving the answers.
  std::vector<EffectAnswer> answers = std::move(found->attachment->effectAnswers);
  found->attachment->effectAnswers.clear();
  for (const EffectAnswer& answer : answers) {
    if (Session* session = applyEffectAnswer(clientId, answer)) {
      forwardEffectCommands(*session);
      touched.push_back(session->id);
    }
  }
  return touched;
}

Session* Daemon::applyEffectAnswer(uint32_t clientId, const EffectAnswer& answer) {
  // The client is looked up again: an answer may have closed it.
  const auto found = std::find_if(clientTable.clients.begin(), clientTable.clients.end(),
                                  [&](const Client& c) { return c.clientId == clientId; });
  if (found == clientTable.clients.end()) return nullptr;
  const Client& client = *found;
  if (!client.greeted || client.closing || client.drainDeadline != 0 || tokenExpiredNow(client)) return nullptr;
  Session* session = sessionOfPaneHandle(client, answer.paneHandle);
  // The epoch ties an answer to the stream as this client received it; one sent before the stream
  // was rerouted carries an older epoch and is dropped. The client must also still be the
  // designated one, since the receiver id changes only when routeEffectStream runs.
  if (session == nullptr || session->effectReceiverId != clientId || session->effectEpoch != answer.streamGeneration ||
      designatedClientIndex(*session) != static_cast<std::size_t>(found - clientTable.clients.begin())) {
    return nullptr;
  }
  if (!session->terminal) return nullptr;
  Terminal& terminal = *session->terminal;
  if (!terminal.hooks.effectStream) return session;
  EffectStream& stream = *terminal.hooks.effectStream;
  TerminalEffectReplySink sink(terminal);
  // With OSC 72 gated off, the answer is not applied and the stream is reset, so no half-finished
  // transfer outlives the gate.
  if (!terminal.oscPassesGates(72)) {
    stream.reset(sink);
    return session;
  }
  if (!terminal.isOscAllowed(capabilityKind(TerminalCapability::ReceivePointerActivity), 0, nullptr)) return session;
  if (answer.kind == static_cast<uint8_t>(AnswerKind::end)) {
    // Stream id 0 ends both directions; any other id ends only the direction whose current
    // transfer it names.
    if (answer.streamId == 0) {
      stream.replyCode(sink, 0);
      stream.replyStatus(sink);
    } else {
      if (answer.streamId == stream.incomingTransferId) stream.replyCode(sink, 0);
      if (answer.streamId == stream.outgoingTransferId) stream.replyStatus(sink);
    }
    if (stream.incomingTransferId == 0 && stream.outgoingTransferId == 0) stream.endState = 0;
    return session;
  }
  // Kinds 0 to 3, 14 and 15 concern the inbound transfer. All others go to applyOutbound, whose
  // default case ignores unknown numbers.
  if (answer.kind <= 3 || answer.kind == 14 || answer.kind == 15) {
    applyInbound(stream, answer, sink, terminal);
  } else {
    applyOutbound(stream, answer, sink);
  }
  return session;
}

}  // namespace talvenrik
