#include <gtest/gtest.h>

#include "terminal/codec/snapshot_reader.h"
#include "terminal/codec/snapshot_restore.h"
#include "terminal/codec/terminal_snapshot.h"
#include "terminal/codec/tests/codec_fixture.h"

namespace talvenrik {
namespace {

using codec_test::feed;
using codec_test::makeTerminal;

std::vector<uint8_t> streamOf(Terminal& t, uint64_t revision = 1) {
  TerminalSnapshot snapshot;
  EXPECT_TRUE(snapshot.capture(t));
  std::vector<uint8_t> out;
  SnapshotSummary summary;
  EXPECT_TRUE(snapshot.encodeFor(t, revision, out, summary));
  return out;
}

TEST(SnapshotRoundTrip, Smoke) {
  auto t = makeTerminal(80, 24);
  feed(*t, "hello \x1b[31mred\x1b[0m e\xcc\x81 \xe4\xb8\xad\r\n\x1b]2;title\x07");
  const std::vector<uint8_t> stream = streamOf(*t);
  auto fresh = makeTerminal(80, 24);
  SnapshotBaseline baseline;
  EXPECT_EQ(restoreTerminalFromSnapshot(*fresh, stream.data(), stream.size(), baseline, 67108864, 1ull << 30), 0);
  EXPECT_EQ(streamOf(*fresh), stream);
}

}  // namespace
}  // namespace talvenrik
