// Client input from the frame to the program: a KeyInput frame decoded by
// the attachment, queued in the pane and drained through the real input
// encoder into a sink that only counts bytes. Once with the queue empty and
// once with about 4000 items of another client waiting behind its open
// paste, which every new item must be checked against and walked past.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "core/byte_codec.h"
#include "protocol/attachment.h"
#include "protocol/panes/pane_state.h"
#include "pty/pty_input_encoder.h"

namespace {

using namespace talvenrik;

class CountingSink final : public PtyInputSink {
 public:
  uint64_t bytes = 0;
  SinkStatus writeText(InputKey, ClientIdentity, const PasteState&, std::span<const uint8_t> b) override {
    bytes += b.size();
    return SinkStatus::Written;
  }
  SinkStatus writeKeyed(InputKey, ClientIdentity, std::span<const uint8_t> b) override {
    bytes += b.size();
    return SinkStatus::Written;
  }
  uint64_t queuedBytes(InputKey) override { return 0; }
  void repairPasteDelimiter(InputKey, std::span<const uint8_t>) override {}
  uint32_t signalEffect(std::span<const uint8_t>) override { return kNoSignal; }
};

// One key press with its character, as an app sends a typed letter.
std::vector<uint8_t> keyPayload() {
  std::vector<uint8_t> out;
  ByteWriter writer{out};
  writer.putU64(1);
  writer.putVarint(1);
  writer.putU32(kPhysicalLetterA);
  writer.putU16(0);
  writer.putU8(0);
  writer.putString("a");
  writer.putU32('a');
  writer.putU32('A');
  writer.putU32('a');
  writer.putU8(0);
  return out;
}

void BM_KeyInputThroughPane(benchmark::State& state) {
  const uint64_t waiting = static_cast<uint64_t>(state.range(0));
  CountingSink sink;
  PtyInputEncoder encoder(nullptr, &sink);
  PaneState pane;
  pane.encoder = &encoder;
  const U128 other{2, 0};
  if (waiting > 0) {
    ProtocolValue opening;
    opening.value = PastePieceValue{"x", 0, 0};
    (void)applyClientInput(pane, other, 1, std::move(opening), 1, U128{20, 0});
    for (uint64_t n = 0; n < waiting; ++n) {
      ProtocolValue typed;
      typed.value = std::string("y");
      (void)applyClientInput(pane, other, 2 + n, std::move(typed), 1, U128{20, 0});
    }
  }

  Attachment attachment{AttachmentSettings{}, HostDescription{}, AttachmentHooks{}, 1};
  attachment.role = 1;
  attachment.mayDrive = 1;
  attachment.clientIdentity = U128{1, 0};
  attachment.fallbackIdentity = U128{10, 0};
  PaneBinding& bound = attachment.paneBindings.emplace_back();
  bound.pane = &pane;
  bound.number = 1;

  std::vector<uint8_t> payload = keyPayload();
  uint64_t sequence = 0;
  uint64_t now = 1000;
  const uint64_t allocationsBefore = allocationCount.load();
  for (auto _ : state) {
    ++sequence;
    std::memcpy(payload.data(), &sequence, sizeof sequence);  // little-endian hosts only, like the wire
    attachment.handleInput({kind(FrameKind::KeyInput), 1, payload.data(), payload.size()}, false, ++now);
    // Settling keeps the receipt's log short, as the daemon does after output.
    if ((sequence & 63) == 0) pane.receipts.settle(now + pane.settleWindowMicros, pane.settleWindowMicros);
  }
  if (attachment.state == AttachmentState::Closing || pane.queue.items.size() != (waiting > 0 ? waiting : 0)) {
    state.SkipWithError("input was refused or stayed queued");
  }
  state.counters["allocations/frame"] = benchmark::Counter(
      static_cast<double>(allocationCount.load() - allocationsBefore), benchmark::Counter::kAvgIterations);
  state.counters["queued"] = static_cast<double>(pane.queue.items.size());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  benchmark::DoNotOptimize(sink.bytes);
}
BENCHMARK(BM_KeyInputThroughPane)->Arg(0)->Arg(4000);

}  // namespace
