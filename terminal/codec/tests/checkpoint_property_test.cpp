// Random terminals driven by random output: every line comes back from its
// record as it was, regions keep to their budget, and restored lines keep
// their digests.

#include <gtest/gtest.h>

#include <random>

#include "terminal/codec/tests/codec_fixture.h"

namespace talvenrik {
namespace {

using codec_test::feed;
using codec_test::makeTerminal;

class OutputMaker {
 public:
  explicit OutputMaker(uint32_t seed) : random_(seed) {}

  int between(int low, int high) { return low + static_cast<int>(random_() % static_cast<uint32_t>(high - low + 1)); }

  std::string piece() {
    static const char* const kPieces[] = {
        "word ", "the quick ", "\t", "\xe6\xbc\xa2\xe5\xad\x97", "e\xcc\x81", "a\xcc\x81\xcc\x82",
        "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9", "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", "\xd7\x90\xd7\x91 ",
        "\x1b[1m", "\x1b[0m", "\x1b[3;4:3m", "\x1b[38;5;123m", "\x1b[48;2;1;2;3m", "\x1b[58;5;9m", "\x1b[7m",
        "\x1b]8;;https://one\x1b\\", "\x1b]8;id=b;https://two\x1b\\", "\x1b]8;;\x1b\\",
        "\x1b]66;p=1:c=1;abc\x07", "\x1b]66;p=1:c=2;wide\x07", "\x1b]66;s=2;S\x07", "\x1b[K", "\r\n", "\r\n",
        "\x1b[2;5r\x1b[5Hscrolled\n\n\x1b[r", "\x1b[?69h\x1b[3;30s\x1b[3Gmargins\x1b[?69l",
    };
    return kPieces[random_() % (sizeof kPieces / sizeof kPieces[0])];
  }

  std::string output(size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += piece();
    return out + "\x1b[r\x1b[?69l\r\n\n\n\n\n\n\n";
  }

  std::mt19937& random() { return random_; }

 private:
  std::mt19937 random_;
};

// A cell as comparable text, with links by target and clusters by content.
std::string describe(const Cell& cell, const CheckpointLink* link, const std::vector<uint32_t>* cluster) {
  Cell bare = cell;
  bare.linkId = 0;
  bare.extraRef = cell.extraRef & CellBits::HasCombining;
  std::string out(reinterpret_cast<const char*>(&bare), sizeof bare);
  if (link) out += "|" + link->idText + "|" + link->uri;
  if (cluster) {
    for (const uint32_t cp : *cluster) out += "," + std::to_string(cp);
  }
  return out;
}

std::vector<std::string> liveCells(const Terminal& t, const LogicalLine& line) {
  std::vector<std::string> out;
  const int32_t kept = keptCellCount(line.cells.data(), static_cast<int32_t>(line.cells.size()));
  for (int32_t i = 0; i < kept; ++i) {
    const Cell& cell = line.cells[static_cast<size_t>(i)];
    const std::optional<CheckpointLink> link = t.findHyperlink(cell.linkId);
    std::optional<std::vector<uint32_t>> cluster;
    if (cell.extraId() != 0 && cellTextSizeState(&t.textSizeSlots, cell) == 0) {
      if (const ClusterEntry* entry = t.clusterTable.find(cell.extraId()); entry && entry->length > 0) {
        cluster.emplace(entry->codePoints, entry->codePoints + entry->length);
      }
    }
    out.push_back(describe(cell, link ? &*link : nullptr, cluster ? &*cluster : nullptr));
  }
  return out;
}

std::vector<std::string> decodedCells(const CheckpointLine& line) {
  std::vector<std::string> out;
  for (const Cell& cell : line.cells) {
    const CheckpointLink* link = cell.linkId != 0 ? &line.links[cell.linkId - 1u] : nullptr;
    const std::vector<uint32_t>* cluster =
        cell.extraId() != 0 ? &line.clusterCodePoints[cell.extraId() - 1u] : nullptr;
    out.push_back(describe(cell, link, cluster));
  }
  return out;
}

TEST(CheckpointProperty, RandomOutputComesBackFromItsRecords) {
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    OutputMaker maker(seed);
    const int32_t columns = maker.between(10, 60);
    auto t = makeTerminal(columns, maker.between(2, 6), 400);
    feed(*t, maker.output(6000));
    const codec_test::HeldRange held = codec_test::heldLines(*t);
    ASSERT_LT(held.first, held.end) << seed;

    auto restored = makeTerminal(columns, 3, 2000);
    // The restoring terminal knows the same links, clusters and strings.
    feed(*restored, "");
    for (uint64_t n = held.first; n < held.end; ++n) {
      const LineSpan span = t->scrollback->indexOfAbsoluteLine(n);
      ASSERT_TRUE(span.found());
      const LogicalLine line = ScreenCheckpoint::collectLogicalLine(*t, span.index, span.count);
      ASSERT_TRUE(line.ok);
      const std::vector<uint8_t> block = codec_test::lineBlock(*t, n);
      std::vector<CheckpointLine> lines;
      ASSERT_TRUE(ScreenCheckpoint::decodeCells(block.data(), block.size(), n, false, {}, lines))
          << "seed " << seed << " line " << n;
      const CheckpointLine& decoded = lines[0];
      EXPECT_EQ(decodedCells(decoded), liveCells(*t, line)) << "seed " << seed << " line " << n;
      const LineDigest digest =
          ScreenCheckpoint::computeLineDigest(*t, line.cells.data(), line.cells.size(), line.rowAttributes);
      EXPECT_EQ(decoded.digest, digest.digest);

      // The decoded form encodes to the live form's bytes.
      CheckpointTables live(*t);
      std::vector<uint8_t> liveBytes;
      ByteWriter liveWriter{liveBytes};
      ASSERT_TRUE(ScreenCheckpoint::encodeLine(line.cells.data(), line.cells.size(), live, liveWriter));
      CheckpointTables record(DecodedLineTables{decoded.links, decoded.clusterCodePoints, decoded.clusterNumbers});
      std::vector<uint8_t> recordBytes;
      ByteWriter recordWriter{recordBytes};
      ASSERT_TRUE(
          ScreenCheckpoint::encodeLineForRecord(decoded.cells.data(), decoded.cells.size(), record, recordWriter));
      EXPECT_EQ(recordBytes, liveBytes) << "seed " << seed << " line " << n;

      // Put back at the same width, the line keeps its digest.
      const int32_t before = t->scrollback->lineCount;
      const int rows = ScreenCheckpoint::applyLine(*t, decoded, columns, false);
      const LogicalLine again = ScreenCheckpoint::collectLogicalLine(*t, before, rows);
      EXPECT_EQ(logicalLineDigest(*t, again).digest, logicalLineDigest(*t, line).digest)
          << "seed " << seed << " line " << n;
      t->scrollback->popNewest(rows);
    }
  }
}

TEST(CheckpointProperty, RegionsKeepToTheirBudget) {
  for (uint32_t seed = 100; seed < 108; ++seed) {
    OutputMaker maker(seed);
    auto t = makeTerminal(maker.between(10, 60), 4, 400);
    feed(*t, maker.output(8000));
    const codec_test::HeldRange held = codec_test::heldLines(*t);
    for (int trial = 0; trial < 20; ++trial) {
      const uint64_t span = held.end - held.first + 4;
      const uint64_t from = held.first - std::min<uint64_t>(held.first, 2) + maker.random()() % span;
      const uint64_t to = from + maker.random()() % span;
      const uint8_t direction = maker.random()() % 2 == 0 ? kRegionUpwards : kRegionDownwards;
      const uint64_t budget = 20 + maker.random()() % 3000;
      RegionEncodeCache cache;
      std::vector<uint8_t> region;
      const uint64_t count = ScreenCheckpoint::encodeRegion(cache, *t, from, to, direction, budget, region);
      EXPECT_LE(region.size(), budget) << seed;
      if (count == 0) {
        EXPECT_TRUE(region.empty());
        continue;
      }
      EXPECT_LE(count, to - from);
      std::vector<CheckpointLine> lines;
      ASSERT_TRUE(ScreenCheckpoint::decodeCells(region.data(), region.size(), 0, false,
                                                {kRegionMaxLines, kLogicalLineCells, 65535}, lines))
          << seed;
      EXPECT_EQ(lines.size(), count);
    }
  }
}

}  // namespace
}  // namespace talvenrik
