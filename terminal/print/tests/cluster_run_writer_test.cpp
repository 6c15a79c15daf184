/*
 * Checks how UTF-8 text becomes emoji clusters, each stored as a pair of cells. The helper run()
 * drives the two stages in order: collectClusterCodePoints decodes bytes into a code point buffer,
 * then buildClusterCells groups that buffer into clusters and writes their cells, using the
 * ClusterTable for clusters too long for one cell. A test that needs the code point buffer after
 * the build, as leaveOutLastCluster does, calls the stages itself.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminal/print/cluster_run_writer.h"
#include "terminal/print/unicode_run_writer.h"
#include "terminal/side_tables/cell_queries.h"

namespace talvenrik {
namespace {

const std::string kThumbsUp = "\xf0\x9f\x91\x8d";    // U+1F44D
const std::string kSkinTone = "\xf0\x9f\x8f\xbb";    // U+1F3FB
const std::string kFlagF = "\xf0\x9f\x87\xab";       // U+1F1EB
const std::string kFlagR = "\xf0\x9f\x87\xb7";       // U+1F1F7
const std::string kEmojiStyle = "\xef\xb8\x8f";      // U+FE0F
const std::string kTextStyle = "\xef\xb8\x8e";       // U+FE0E
const std::string kZwj = "\xe2\x80\x8d";             // U+200D
const std::string kCopyright = "\xc2\xa9";           // U+00A9, narrow pictographic
const std::string kWoman = "\xf0\x9f\x91\xa9";       // U+1F469
const std::string kGirl = "\xf0\x9f\x91\xa7";        // U+1F467

struct Written {
  ClusterCodePoints collected;
  ClusterCells built;
  std::vector<Cell> cells;
};

// The first cell goes to column, and rightEdge is the last usable column, inclusive: 0 and 79 give
// a row of 80. The table comes from the caller because the cell of a long cluster can only be read
// back with the table that holds its code points.
Written run(const std::string& text, int32_t column, int32_t rightEdge, ClusterTable& clusters) {
  Written w;
  std::vector<uint32_t> codePoints(kMaxRunCodePoints);
  w.collected = collectClusterCodePoints(reinterpret_cast<const uint8_t*>(text.data()), 0,
                                         static_cast<int32_t>(text.size()), codePoints.data());
  // A cluster has at least one code point and takes two cells, so twice the code point limit holds
  // the largest result.
  w.cells.resize(2 * kMaxRunCodePoints);
  w.built = buildClusterCells(codePoints.data(), w.collected.count, w.collected.stoppedAtC1, column, rightEdge,
                              defaultBlankCell, 1, clusters, w.cells.data());
  w.cells.resize(static_cast<size_t>(w.built.cells));
  return w;
}

TEST(ClusterRun, FlagsAndPresentationSelectorsMakeTwoCellClusters) {
  ClusterTable clusters;
  const Written flag = run(kFlagF + kFlagR, 0, 79, clusters);
  ASSERT_EQ(flag.built.clusters, 1);
  ASSERT_EQ(flag.cells.size(), 2u);
  EXPECT_EQ(flag.cells[0].codePoint, 0x1F1EBu);
  // Two code points fit in the cell itself, the second one in combining.
  EXPECT_EQ(flag.cells[0].combining, 0x1F1F7u);
  EXPECT_TRUE(flag.cells[0].flags & CellFlag::WideLead);
  EXPECT_TRUE(flag.cells[1].flags & CellFlag::WideTail);
  EXPECT_EQ(flag.built.bytes, 8);

  // U+00A9 is narrow by itself; it is the selector that makes it a two-cell cluster.
  const Written styled = run(kCopyright + kEmojiStyle, 0, 79, clusters);
  ASSERT_EQ(styled.built.clusters, 1);
  EXPECT_EQ(styled.cells[0].codePoint, 0xA9u);
  EXPECT_TRUE(styled.cells[0].flags & CellFlag::EmojiPresentation);
  EXPECT_EQ(styled.built.variationSelector, 0xFE0Fu);

  const Written text = run(kThumbsUp + kTextStyle, 0, 79, clusters);
  ASSERT_EQ(text.built.clusters, 1);
  EXPECT_FALSE(text.cells[0].flags & CellFlag::EmojiPresentation);
  EXPECT_EQ(text.built.variationSelector, 0xFE0Eu);
}

TEST(ClusterRun, LongClustersAreInterned) {
  ClusterTable clusters;
  const Written family = run(kWoman + kZwj + kGirl + kSkinTone, 0, 79, clusters);
  ASSERT_EQ(family.built.clusters, 1);
  EXPECT_EQ(family.built.lastCount, 4);
  uint32_t out[kClusterMaxCodePoints];
  CodepointStringTable strings;
  // Four code points do not fit in codePoint and combining, so they are read back through the
  // table. The girl at index 2 shows that the joiner keeps a place of its own at index 1.
  ASSERT_EQ(cellCodePoints(clusters, nullptr, strings, family.cells[0], out), 4);
  EXPECT_EQ(out[2], 0x1F467u);
  EXPECT_TRUE(family.cells[0].flags & CellFlag::EmojiPresentation);
}

TEST(ClusterRun, ClustersFollowEachOtherWhileTwoCellsFit) {
  ClusterTable clusters;
  const std::string three = kThumbsUp + kSkinTone + kThumbsUp + kFlagF + kFlagR;
  EXPECT_EQ(run(three, 0, 79, clusters).built.clusters, 3);
  // Columns 75 to 79 are five cells: two clusters take 75 to 78, and the third would need column
  // 80. From column 79 not even one pair fits.
  EXPECT_EQ(run(three, 75, 79, clusters).built.clusters, 2);
  EXPECT_EQ(run(three, 79, 79, clusters).built.clusters, 0);
}

TEST(ClusterRun, EndsAtWhatCannotStartACluster) {
  ClusterTable clusters;
  EXPECT_EQ(run(kCopyright + "x", 0, 79, clusters).built.clusters, 0);        // narrow, no selector
  EXPECT_EQ(run("\xcc\x81", 0, 79, clusters).built.clusters, 0);             // a lone mark
  const Written stopped = run(kThumbsUp + "a" + kThumbsUp, 0, 79, clusters);  // ASCII ends the collection
  EXPECT_EQ(stopped.collected.count, 1);
  EXPECT_EQ(stopped.built.clusters, 1);
}

TEST(ClusterRun, AC1ControlAfterTheRunLeavesTheLastClusterOut) {
  ClusterTable clusters;
  // The bytes c2 9b are U+009B, a C1 control. The flag before it is collected but not built, so
  // bytes is 4 and not 12, and the last-cluster fields describe the thumb.
  const Written w = run(kThumbsUp + kFlagF + kFlagR + "\xc2\x9b", 0, 79, clusters);
  EXPECT_TRUE(w.collected.stoppedAtC1);
  ASSERT_EQ(w.built.clusters, 1);
  EXPECT_EQ(w.built.bytes, 4);
  EXPECT_EQ(w.built.codePoints, 1);
  EXPECT_EQ(w.built.lastCount, 1);
  EXPECT_EQ(w.built.lastCodePoints[0], 0x1F44Du);
}

TEST(ClusterRun, TheCheckedFormLeavesTheLastClusterOut) {
  ClusterTable clusters;
  std::vector<uint32_t> codePoints(kMaxRunCodePoints);
  const std::string text = kThumbsUp + kEmojiStyle + kFlagF + kFlagR + kThumbsUp + kSkinTone;
  const ClusterCodePoints collected = collectClusterCodePoints(reinterpret_cast<const uint8_t*>(text.data()), 0,
                                                              static_cast<int32_t>(text.size()), codePoints.data());
  std::vector<Cell> cells(2 * kMaxRunCodePoints);
  ClusterCells built = buildClusterCells(codePoints.data(), collected.count, false, 0, 79, defaultBlankCell, 1,
                                         clusters, cells.data());
  ASSERT_EQ(built.clusters, 3);
  EXPECT_EQ(built.lastCodePoints[1], 0x1F3FBu);
  // Dropping the thumb with its skin tone takes off two cells, two code points and eight bytes.
  // The code points are passed in again because the flag becomes the last cluster and its code
  // points have to be reported.
  leaveOutLastCluster(built, codePoints.data());
  EXPECT_EQ(built.clusters, 2);
  EXPECT_EQ(built.cells, 4);
  EXPECT_EQ(built.bytes, 7 + 8);
  EXPECT_EQ(built.codePoints, 4);
  ASSERT_EQ(built.lastCount, 2);
  EXPECT_EQ(built.lastCodePoints[0], 0x1F1EBu);
  // The only selector belongs to the first cluster, not to the flag that is now last.
  EXPECT_EQ(built.variationSelector, 0u);
  leaveOutLastCluster(built, codePoints.data());  // only one can go
  EXPECT_EQ(built.clusters, 2);
}

TEST(ClusterRun, CollectsBeyondTheFirstBatch) {
  std::string text;
  // Sixty pairs of four-byte characters make 120 code points and 480 bytes.
  for (int i = 0; i < 60; ++i) text += kThumbsUp + kSkinTone;
  std::vector<uint32_t> codePoints(kMaxRunCodePoints);
  const ClusterCodePoints collected = collectClusterCodePoints(reinterpret_cast<const uint8_t*>(text.data()), 0,
                                                              static_cast<int32_t>(text.size()), codePoints.data());
  EXPECT_EQ(collected.count, 120);
  EXPECT_EQ(collected.bytes, static_cast<int32_t>(text.size()));
}

}  // namespace
}  // namespace talvenrik
