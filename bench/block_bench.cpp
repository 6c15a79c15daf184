// Placed blocks: reading a 4096-code-point RTF document and laying it out
// (documents per second), and program output over a screen holding 255
// placed blocks, pruned after each 16 KiB read as the session does (MB/s).

#include <benchmark/benchmark.h>

#include <string>

#include "terminal/blocks/block_text_layout.h"
#include "terminal/blocks/rich_text_reader.h"
#include "terminal/parser/parser.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

// Sentences with a word in another format now and then, in paragraphs:
// 4096 code points in about 260 style runs.
std::string largeDocument() {
  std::string rtf = "{\\rtf1{\\fonttbl\\f0\\fswiss Sans;\\f1\\fmodern Mono;}{\\colortbl;\\red200\\green0\\blue0;}";
  static const char* const kMarked[] = {"{\\b bold}", "{\\f1 mono}", "{\\cf1 red\\u8364?}"};
  size_t codePoints = 0;
  for (int unit = 0; codePoints + 40 <= 4096; ++unit) {
    rtf += "lorem ipsum dolor sit amet ";
    rtf += kMarked[unit % 3];
    rtf += unit % 4 == 3 ? "\\par " : " ";
    codePoints += 27 + 4 + 1;
  }
  while (codePoints++ < 4096) rtf += "y";
  return rtf + "}";
}

void BM_ReadAndLayOut(benchmark::State& state) {
  const std::string rtf = largeDocument();
  BlockContent content;
  BlockLayout layout;
  for (auto _ : state) {
    if (readRtf(content, reinterpret_cast<const uint8_t*>(rtf.data()), rtf.size()) != kRtfRead) {
      state.SkipWithError("the document was refused");
      return;
    }
    BlockTextLayout in;
    in.content = &content;
    in.boxWidth = 80 * kCellUnits;
    in.boxHeight = 200 * kCellUnits;
    layoutBlockText(layout, in);
    benchmark::DoNotOptimize(layout.lines.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetLabel("documents");
}
BENCHMARK(BM_ReadAndLayOut);

void BM_OutputOverPlacedBlocks(benchmark::State& state) {
  Terminal t;
  t.resize(300, 1024, false);
  // 255 blocks of 4 x 1 cells, one a row down the left, beside the output.
  for (int i = 0; i < 255; ++i) {
    const std::string place = "\x1b[" + std::to_string(i + 1) + ";1H\x1b]7404;a=p:w=4:h=1:C=1;{\\rtf1 b}\x1b\\";
    Parser::feed(t, reinterpret_cast<const uint8_t*>(place.data()), static_cast<int32_t>(place.size()));
  }
  if (t.placedBlocks[0].size() != 255) {
    state.SkipWithError("the blocks were not placed");
    return;
  }
  // Lines written beside the blocks, row by row, without scrolling them away.
  std::string chunk;
  for (int row = 1; chunk.size() < 16384; row = row % 255 + 1) {
    chunk += "\x1b[" + std::to_string(row) + ";10Hsome output beside the blocks, a line of it";
  }
  chunk.resize(16384);
  for (auto _ : state) {
    Parser::feed(t, reinterpret_cast<const uint8_t*>(chunk.data()), static_cast<int32_t>(chunk.size()));
    pruneBlocksAfterScreenChange(t);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(chunk.size()));
  state.counters["blocks"] = static_cast<double>(t.placedBlocks[0].size());
}
BENCHMARK(BM_OutputOverPlacedBlocks);

}  // namespace
}  // namespace talvenrik
