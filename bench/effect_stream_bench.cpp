// A program sending an offer item through OSC 72 in chunks of 4096 base64
// characters into the session's event queue, the queue emptied as the
// session would after forwarding. Counts the base64 bytes fed.

#include <benchmark/benchmark.h>

#include <string>

#include "terminal/owner/effect_event_queue.h"
#include "terminal/parser/effect_reply_sink.h"
#include "terminal/parser/parser.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

constexpr int kChunks = 2048;

std::string offerChunks() {
  const std::string base64(4096, 'Q');
  std::string stream;
  for (int i = 0; i < kChunks; ++i) stream += "\033]72;t=p:m=1;" + base64 + "\033\\";
  return stream;
}

void BM_EffectDataChunks(benchmark::State& state) {
  const std::string stream = offerChunks();
  EffectEventQueue queue;
  Terminal t;
  t.installImageHook(&queue);
  t.oscEffects(0, "");
  EffectStream& effects = *t.hooks.effectStream;
  for (auto _ : state) {
    state.PauseTiming();
    TerminalEffectReplySink sink(t);
    effects.reset(sink);
    effects.offerCopies = 1;
    effects.outgoingState = 1;
    effects.outgoingTransferId = 1;
    t.oscEffects(18, "t=o:o=1;text/plain");
    clearEffectEvents(queue);
    state.ResumeTiming();
    const auto* data = reinterpret_cast<const uint8_t*>(stream.data());
    int64_t offset = 0;
    const auto length = static_cast<int64_t>(stream.size());
    while (offset < length) {
      offset += Parser::feed(t, data + offset, length - offset);
      t.replies.replyLength = 0;
      t.replies.longReply.length = 0;
      clearEffectEvents(queue);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunks * 4096);
  t.installImageHook(nullptr);
}
BENCHMARK(BM_EffectDataChunks)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talvenrik
