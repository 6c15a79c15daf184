// Placed-block text that only a client can measure: the terminal's pending
// measurements are handed to a bound client whose font facts are the
// terminal's and that offers to measure, for two seconds each; the answers
// come back as measure replies to the program or as shaped layouts of
// placed blocks.

#include <algorithm>
#include <vector>

#include "daemon/daemon.h"
#include "protocol/frames/rich_text_measure.h"

namespace talvenrik {

namespace {

constexpr uint64_t kMeasureDeadlineMicros = 2'000'000;
constexpr size_t kMaxMeasurePayload = 65535;

// The session whose pane the binding names, among those the client is bound to.
Session* boundSessionOfPane(const std::vector<std::unique_ptr<Session>>& sessions, const Client& client,
                            const PaneState* pane) {
  if (pane == nullptr) return nullptr;
  for (const std::unique_ptr<Session>& session : sessions) {
    if (session->paneState.get() == pane && client.boundTo(session->id)) return session.get();
  }
  return nullptr;
}

}  // namespace

void Daemon::handOutBlockMeasurements(std::size_t index, uint64_t nowMicros) {
  if (index >= clientTable.clients.size() || !clientTable.clients[index].attachment ||
      clientTable.clients[index].closing)
    return;
  Client& client = clientTable.clients[index];
  Attachment& attachment = *client.attachment;
  if (attachment.typography == nullptr) return;
  const TypographyFacts& facts = *attachment.typography;
  for (const uint32_t id : client.sessionBindings) {
    Session* session = findSession(id);
    if (session == nullptr || !session->terminal || !session->paneState) continue;
    PlacedBlockLayouts& layouts = session->terminal->blockLayouts;
    // Only a client whose every font fact is the terminal's measures for it.
    if (layouts.facts == nullptr || !(*layouts.facts == facts)) continue;
    const PaneBinding* bound = bindingOfPane(attachment, session->paneState.get());
    if (bound == nullptr || !attachment.namesBinding(bound->number)) continue;
    const uint32_t number = bound->number;
    for (BlockLayoutRequest& pending : layouts.pending) {
      if (pending.client != 0) {
        if (nowMicros < pending.deadline) continue;
        std::erase_if(attachment.richTextAssemblies, [&](const RichTextAssembly& a) {
          return a.binding == number && a.measurementId == pending.serial;
        });
        pending.client = 0;
      }
      const size_t held = attachment.richTextAssemblies.size() + attachment.richTextMeasurements.size();
      if (!facts.measuresRichText() || pending.serial == 0 || held >= kMaxPendingMeasurements) continue;
      std::vector<uint8_t> payload;
      encodeMeasureRequest(payload, pending);
      if (payload.size() > kMaxMeasurePayload || !attachment.hasOutboundRoom(frameSize(number, payload.size()))) {
        continue;
      }
      if (attachment.sendFrame(kind(FrameKind::MeasureRequest), number, payload) == 0) continue;
      const uint64_t deadline = nowMicros + kMeasureDeadlineMicros;
      const auto length = static_cast<uint32_t>(pending.content.text.size());
      attachment.richTextAssemblies.push_back({number, pending.serial, pending.blockSerial, deadline, 0, length, {}});
      pending.client = client.clientId;
      pending.deadline = deadline;
    }
  }
}

void Daemon::applyBlockMeasurements(std::size_t index, std::vector<uint32_t>& touched) {
  if (index >= clientTable.clients.size() || !clientTable.clients[index].attachment) return;
  Client& client = clientTable.clients[index];
  std::vector<RichTextResult> taken = std::move(client.attachment->richTextMeasurements);
  client.attachment->richTextMeasurements.clear();
  for (const RichTextResult& answer : taken) {
    const PaneBinding* bound = client.attachment->binding(answer.binding);
    Session* session = bound != nullptr ? boundSessionOfPane(sessionTable.sessions, client, bound->pane) : nullptr;
    if (session == nullptr || !session->terminal) continue;
    // An answer for an entry another client holds now, or none, is dropped.
    if (session->terminal->takeBlockMeasurement(answer.measurementId, client.clientId,
                                                blockMeasurementOf(answer.measure))) {
      touched.push_back(session->id);
    }
  }
}

}  // namespace talvenrik
