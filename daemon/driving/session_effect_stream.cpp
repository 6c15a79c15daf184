// A session's OSC 72 stream and the one client that receives it: the
// session's designated client, when its attachment takes effect commands.

#include <algorithm>
#include <cstdint>

#include "daemon/daemon.h"
#include "terminal/parser/effect_reply_sink.h"

namespace talvenrik {
namespace {

// Decides which client receives a session's effect commands and sends it the queued events.
// routeEffectStream compares the designated client with the recorded receiver; on a change it
// withdraws the stream from the old one, clears the queue and raises the epoch, then
// forwardEffectCommands sends under that epoch. The epoch lets answers meant for an earlier
// receiver be told apart. It starts sending at 1 and stops for good at the spent value instead of
// wrapping.
constexpr uint64_t kEffectEpochSpent = UINT64_MAX;

// The kind-56 record of a queued event.
Osc72Command osc72Of(const EffectEvent& event) {
  Osc72Command command;
  const EffectCommand& c = event.command;
  command.code = event.kind;
  command.first = event.transferId;
  command.second = event.requestNumber;
  command.byte = event.flag;
  command.action = static_cast<char>(c.type);
  // Each bit says whether a field was given, so a zero can be told from an absent value: a command
  // with only x and o present gives 1 + 32 = 33.
  command.bits = static_cast<uint16_t>((c.hasX ? 1u : 0u) | (c.hasY ? 2u : 0u) | (c.hasBigX ? 4u : 0u) |
                                       (c.hasBigY ? 8u : 0u) | (c.hasI ? 16u : 0u) | (c.hasO ? 32u : 0u) |
                                       (c.typeGiven ? 64u : 0u) | (c.moreGiven ? 128u : 0u) | (c.more ? 256u : 0u));
  command.x = c.x;
  command.y = c.y;
  command.bigX = c.X;
  command.bigY = c.Y;
  command.i = c.i;
  command.o = c.o;
  if (event.length > 0) command.data.assign(event.data, event.data + event.length);
  return command;
}

// The attachment's number for the session's pane; 0 when not bound.
uint32_t effectBindingOf(const Client& client, const Session& session) {
  if (!client.attachment || !session.paneState) return 0;
  for (const PaneBinding& bound : client.attachment->paneBindings) {
    if (bound.pane == session.paneState.get()) return bound.number;
  }
  return 0;
}

Client* clientWithId(std::vector<Client>& clients, uint32_t id) {
  if (id == 0) return nullptr;
  const auto found = std::find_if(clients.begin(), clients.end(), [&](const Client& c) { return c.clientId == id; });
  return found == clients.end() ? nullptr : &*found;
}

// Both results are ignored because the client loses the stream whether or not the commands fit in
// its queue.
void sendWithdrawal(Attachment& attachment, uint32_t binding, uint64_t epoch) {
  Osc72Command withdraw;
  withdraw.action = 'A';
  (void)attachment.sendOsc72Command(binding, epoch, withdraw);
  Osc72Command noOffer;
  noOffer.action = 'o';
  noOffer.bits = 1;  // x present
  noOffer.x = 2;
  (void)attachment.sendOsc72Command(binding, epoch, noOffer);
}

}  // namespace

void Daemon::routeEffectStream(Session& session) {
  if (!session.terminal) return;
  const std::size_t designated = designatedClientIndex(session);
  Client* receiver = nullptr;
  // A designated client that takes no effect commands leaves the session without a receiver; no
  // other client is tried.
  if (designated < clientTable.clients.size() && clientTable.clients[designated].attachment &&
      clientTable.clients[designated].attachment->receivesEffectCommands()) {
    receiver = &clientTable.clients[designated];
  }
  const uint32_t receiverId = receiver != nullptr ? receiver->clientId : 0;
  if (receiverId != session.effectReceiverId) {
    Client* last = clientWithId(clientTable.clients, session.effectReceiverId);
    const uint32_t lastBinding = last != nullptr && !last->closing ? effectBindingOf(*last, session) : 0;
    if (lastBinding != 0) {
      (void)last->attachment->queue.dropPaneFrames(kind(FrameKind::Osc72Command), lastBinding);
      // Sent under the old epoch, before it is raised below, so the old receiver sees it as part
      // of the stream it knows. Its queued commands are dropped first, so none of them trails the
      // withdrawal.
      sendWithdrawal(*last->attachment, lastBinding, session.effectEpoch == 0 ? 1 : session.effectEpoch);
    }
    Terminal& terminal = *session.terminal;
    TerminalEffectReplySink sink(terminal);
    if (terminal.hooks.effectStream) {
      terminal.hooks.effectStream->replyCode(sink, 0);
      terminal.hooks.effectStream->replyStatus(sink);
    }
    // Cleared after the replies above, so nothing queued for the old receiver reaches the new one.
    clearEffectEvents(session.effectEvents);
    session.effectReceiverId = receiverId;
    // Once spent, the epoch stays there: another increment would wrap to 0 and reuse old numbers.
    if (session.effectEpoch == kEffectEpochSpent) return;
    if (++session.effectEpoch == kEffectEpochSpent) return;
    if (terminal.hooks.effectStream) terminal.hooks.effectStream->flush(sink);
  }
  if (receiver != nullptr) forwardEffectCommands(session);
}

void Daemon::forwardEffectCommands(Session& session) {
  Client* receiver = clientWithId(clientTable.clients, session.effectReceiverId);
  if (receiver != nullptr && !receiver->closing && session.effectEpoch != 0 &&
      session.effectEpoch != kEffectEpochSpent) {
    const uint32_t binding = effectBindingOf(*receiver, session);
    // An event leaves the queue only after it was sent. If the send fails, or the client has no
    // binding for the pane, it stays at the head for a later call, which keeps the order.
    while (binding != 0 && session.effectEvents.head != nullptr) {
      if (!receiver->attachment->sendOsc72Command(binding, session.effectEpoch, osc72Of(session.effectEvents.head->event))) {
        break;
      }
      session.effectEvents.popFront();
    }
  }
  // Replies go to the program even when no client receives the stream.
  if (!session.exited) (void)session.flushReplies();
}

}  // namespace talvenrik
