/*
 * Builds layout trees by hand, byte by byte, and reads them back through readPlanLayoutSpec to pin
 * down what the reader accepts. A node is written before its children, so a split's header is
 * followed by its first side and then its second. Odd axis, flag and ratio values still read,
 * while nesting past the depth limit or running out of bytes fails.
 */
#include "workspace/plan_layout_reader.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>
#include <vector>

namespace talvenrik {
namespace {

void putU32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void putLeaf(std::vector<uint8_t>& out, uint8_t flag, std::string_view title) {
  out.push_back(flag);
  out.push_back(1);  // SSH flag, kept as given
  putU32(out, 4);
  out.insert(out.end(), {'h', 'o', 's', 't'});
  putU32(out, static_cast<uint32_t>(title.size()));
  out.insert(out.end(), title.begin(), title.end());
  putU32(out, 0);
}

void putSplit(std::vector<uint8_t>& out, uint8_t axis, double ratio) {
  out.push_back(0);
  out.push_back(axis);
  // The ratio travels as its raw bit pattern, low byte first, so even a NaN goes through
  // unchanged.
  const auto bits = std::bit_cast<uint64_t>(ratio);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

// `splits` nested splits down the first side, each with a leaf second.
std::vector<uint8_t> nested(int splits) {
  std::vector<uint8_t> bytes;
  for (int i = 0; i < splits; ++i) putSplit(bytes, 0, 0.5);
  // The headers come first because the first side nests: two splits give split, split, leaf, leaf,
  // leaf, and the last leaf belongs to the outer split.
  for (int i = 0; i <= splits; ++i) putLeaf(bytes, 1, "");
  return bytes;
}

TEST(PlanLayoutReader, ReadsSplitsAndLeavesAsGiven) {
  std::vector<uint8_t> bytes;
  putSplit(bytes, 7, std::nan(""));
  putLeaf(bytes, 2, "top");
  putSplit(bytes, 0, 2.0);
  putLeaf(bytes, 1, "a");
  putLeaf(bytes, 1, "b");
  ByteReader reader(bytes);
  LayoutSpec root;
  ASSERT_TRUE(readPlanLayoutSpec(reader, root, 0));
  EXPECT_EQ(reader.remaining(), 0u);
  EXPECT_EQ(root.isLeaf, 0);
  EXPECT_EQ(root.axis, 1);  // any non-zero axis byte
  EXPECT_TRUE(std::isnan(root.ratio));
  ASSERT_EQ(root.children.size(), 2u);
  EXPECT_EQ(root.children[0].isLeaf, 1);  // leaf flag 2
  EXPECT_EQ(root.children[0].title, "top");
  EXPECT_EQ(root.children[0].sshDestination, "host");
  EXPECT_EQ(root.children[0].hasSshDestination, 1);
  EXPECT_EQ(root.children[1].ratio, 2.0);
  EXPECT_EQ(root.children[1].children[1].title, "b");
  EXPECT_EQ(root.countLeaves(0), 0);  // the plan check refuses it later
}

TEST(PlanLayoutReader, DepthAndTruncationFail) {
  {
    // 64 splits put the deepest leaf at depth 64, which still reads; one more split is refused.
    const std::vector<uint8_t> bytes = nested(64);
    ByteReader reader(bytes);
    LayoutSpec root;
    EXPECT_TRUE(readPlanLayoutSpec(reader, root, 0));
  }
  {
    const std::vector<uint8_t> bytes = nested(65);
    ByteReader reader(bytes);
    LayoutSpec root;
    EXPECT_FALSE(readPlanLayoutSpec(reader, root, 0));
  }
  std::vector<uint8_t> bytes;
  putLeaf(bytes, 1, "title");
  // The title's length runs past the end.
  const std::span<const uint8_t> cut(bytes.data(), bytes.size() - 8);
  // The whole leaf is 23 bytes; the 15 that remain hold a title length of 5 but a single title
  // byte.
  ByteReader reader(cut);
  LayoutSpec leaf;
  EXPECT_FALSE(readPlanLayoutSpec(reader, leaf, 0));
  EXPECT_FALSE(reader.ok);
  ByteReader empty;
  EXPECT_FALSE(readPlanLayoutSpec(empty, leaf, 0));
  EXPECT_EQ(leaf.isLeaf, 0);
}

}  // namespace
}  // namespace talvenrik
