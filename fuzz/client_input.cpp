// Client input frames handed to connections bound to one pane, whose encoder
// answers as the bytes say: no crash and no leak, a refusal ends only its own
// connection with exactly one Farewell, and after every frame the pane's
// queue and receipts pass the checks a handover applies to them.
//
// Input: records of a control byte (bits 0-1 the connection, bits 2-3 the
// encoder's answer, bit 4 ordinary input blocked, bit 5 sent in a datagram),
// a kind byte (65 + value % 5), a pane reference byte (value % 3), a u16
// payload length (cut to what is left) and the payload.

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "protocol/attachment.h"
#include "protocol/panes/pane_state.h"
#include "protocol/greeting/welcome.h"
#include "pty/pty_input_encoder.h"

namespace {

using namespace talvenrik;

// Answers as it is told; ^C in an event makes it a flushing interrupt, ^\ a
// keeping one, so that the fuzzer reaches both.
class ScriptedEncoder final : public PtyInputEncoder {
 public:
  ScriptedEncoder() : PtyInputEncoder(nullptr, nullptr) {}
  SinkStatus answer = SinkStatus::Written;
  U128 refusedOwner;
  bool blockOrdinary = false;

  uint32_t signalEffect(const InputEvent& event) override {
    const auto* text = std::get_if<InputText>(&event.value);
    if (text == nullptr) return kNoSignal;
    for (const uint8_t byte : text->bytes) {
      if (byte == 0x03) return kSignalFlushesInput;
      if (byte == 0x1C) return kSignalKeepsInput;
    }
    return kNoSignal;
  }
  SinkStatus submitEvent(InputKey key, ClientIdentity, const InputEvent&) override {
    return blockOrdinary ? SinkStatus::NotNow : take(key);
  }
  SinkStatus sendForClients(InputKey key, ClientIdentity, const InputEvent&, std::span<const ClientIdentity>) override {
    return take(key);
  }
  SinkStatus repairAfterWithdrawal(InputKey) override { return SinkStatus::Written; }

 private:
  SinkStatus take(InputKey key) const {
    if (!refusedOwner.isZero() && U128{key.first, key.second} == refusedOwner) return SinkStatus::Refused;
    return answer;
  }
};

std::unique_ptr<Attachment> connect(PaneState& pane, uint8_t index) {
  auto attachment = std::make_unique<Attachment>(AttachmentSettings{}, HostDescription{}, AttachmentHooks{}, index);
  attachment->role = 1;
  attachment->mayDrive = 1;
  // Connections 0 and 3 are one client on two connections.
  attachment->clientIdentity = U128{index % 3 + 1u, 0};
  attachment->fallbackIdentity = U128{index + 10u, 0};
  PaneBinding& bound = attachment->paneBindings.emplace_back();
  bound.pane = &pane;
  bound.number = 1;
  return attachment;
}

void check(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "client input: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr SinkStatus kAnswers[] = {SinkStatus::Written, SinkStatus::Written, SinkStatus::NotNow,
                                     SinkStatus::Refused};
  ScriptedEncoder encoder;
  PaneState pane;
  pane.encoder = &encoder;
  std::array<std::unique_ptr<Attachment>, 4> connections;
  for (uint8_t i = 0; i < connections.size(); ++i) connections[i] = connect(pane, i);

  uint64_t now = 1;
  size_t at = 0;
  while (size - at >= 5) {
    const uint8_t control = data[at];
    const uint8_t frameKind = static_cast<uint8_t>(65 + data[at + 1] % 5);
    const uint32_t reference = data[at + 2] % 3;
    size_t length = data[at + 3] | static_cast<size_t>(data[at + 4]) << 8;
    at += 5;
    if (length > size - at) length = size - at;

    std::unique_ptr<Attachment>& connection = connections[control & 3];
    encoder.answer = kAnswers[(control >> 2) & 3];
    encoder.refusedOwner = encoder.answer == SinkStatus::Refused ? connection->attachmentIdentity() : U128{};
    if (encoder.answer == SinkStatus::Refused) encoder.answer = SinkStatus::Written;
    encoder.blockOrdinary = (control & 0x10) != 0;
    connection->handleInput({frameKind, reference, data + at, length}, (control & 0x20) != 0, now += 997);
    at += length;

    if (connection->state == AttachmentState::Closing) {
      std::vector<uint8_t> buffer;
      check(connection->queue.fill(buffer, false, 65535) != FillResult::Nothing, "a refusal without a Farewell");
      check(buffer.size() > 0 && buffer[0] == kind(FrameKind::Farewell), "a refusal sent something else");
      check(connection->queue.fill(buffer, false, 65535) == FillResult::Nothing, "more than one frame after a refusal");
      connection = connect(pane, control & 3);
    }
    check(pane.queue.isConsistent(pane.receipts), "the queue broke its rules");
    check(pane.receipts.isConsistent(pane.flushSerial), "the receipts broke their rules");
  }
  return 0;
}
