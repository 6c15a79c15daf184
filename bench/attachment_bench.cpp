// KeyInput frames through an attachment's dispatcher: the rules every client
// frame passes (state, role mask, datagram, held input) and the hand-over to
// the input handler, with nothing held, and with a call unserved so that the
// frames queue up behind it until near the 4096 that may wait.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "protocol/attachment.h"

namespace {

using namespace talvenrik;

// One key press with a one-byte text, as a client sends it.
std::vector<uint8_t> keyPayload() {
  std::vector<uint8_t> payload;
  ByteWriter writer{payload};
  writer.putU64(1);
  writer.putVarint(1);
  writer.putU32('a');
  writer.putU16(0);
  writer.putU8(0);
  writer.putVarint(1);
  writer.putU8('a');
  writer.putU32(0);
  writer.putU32(0);
  writer.putU32(0);
  writer.putU8(0);
  return payload;
}

struct Attached {
  PaneState pane;
  Attachment attachment{AttachmentSettings{}, HostDescription{}, AttachmentHooks{}, 1};

  Attached() {
    pane.paneIdentity = {1, 2};
    attachment.state = AttachmentState::Attached;
    attachment.role = static_cast<uint8_t>(AttachmentRole::Driver);
    attachment.fallbackIdentity = {3, 4};
    attachment.clientIdentity = {5, 6};
    (void)attachment.bindPane(pane);
  }
};

void BM_DispatchKeyInput(benchmark::State& state) {
  Attached a;
  const std::vector<uint8_t> payload = keyPayload();
  const AttachmentFrame frame{kind(FrameKind::KeyInput), 1, payload.data(), payload.size()};
  uint64_t now = 0;
  for (auto _ : state) a.attachment.dispatchFrame(frame, false, ++now);
  if (a.attachment.state == AttachmentState::Closing) state.SkipWithError("the attachment closed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchKeyInput);

// Frames held behind an unserved call, the list kept between 3072 and 4096.
void BM_DispatchKeyInputHeldNearBound(benchmark::State& state) {
  Attached a;
  const std::vector<uint8_t> payload = keyPayload();
  const AttachmentFrame frame{kind(FrameKind::KeyInput), 1, payload.data(), payload.size()};
  a.attachment.pendingCalls.push_back({0, "{}", false});
  for (int i = 0; i < 3072; ++i) a.attachment.dispatchFrame(frame, false, 0);
  uint64_t now = 0;
  for (auto _ : state) {
    a.attachment.dispatchFrame(frame, false, ++now);
    if (a.attachment.heldInput.size() == Attachment::kMaxHeldInputs) {
      state.PauseTiming();
      a.attachment.heldInput.resize(3072);
      a.attachment.heldInputBytes = 3072 * payload.size();
      state.ResumeTiming();
    }
  }
  if (a.attachment.state == AttachmentState::Closing) state.SkipWithError("the attachment closed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchKeyInputHeldNearBound);

}  // namespace
