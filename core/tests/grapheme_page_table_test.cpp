#include "core/grapheme_page_table.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>

namespace talvenrik {
namespace {

struct Built {
  std::unique_ptr<GraphemeRangeTable> ranges = std::make_unique<GraphemeRangeTable>();
  std::unique_ptr<GraphemePageTable> pages = std::make_unique<GraphemePageTable>();
  int32_t cursor = 0;
  int32_t result = -1;

  explicit Built(std::initializer_list<GraphemeRangeEntry> entries) {
    for (const GraphemeRangeEntry& e : entries) ranges->entries[ranges->count++] = e;
    result = buildGraphemePageTable(*ranges, cursor, *pages);
  }
};

TEST(BuildGraphemePageTable, ClassesAndPictographicFlag) {
  Built b({{0x300, 0x36F, 1}, {0x1100, 0x115F, 6}, {0x1F1E6, 0x1F1FF, 5}});
  ASSERT_EQ(b.result, 1);
  EXPECT_EQ(b.cursor, 3);  // every range consumed
  const GraphemePageTable& t = *b.pages;
  EXPECT_EQ(t.byteOf(0xA9), kPictographicBit);
  EXPECT_EQ(t.byteOf(0xAA), 0);
  EXPECT_EQ(t.byteOf(0x2FF), 0);
  EXPECT_EQ(t.byteOf(0x300), 1);
  EXPECT_EQ(t.byteOf(0x36F), 1);
  EXPECT_EQ(t.byteOf(0x370), 0);
  EXPECT_EQ(t.byteOf(0x115F), 6);
  EXPECT_EQ(t.byteOf(0x1F1E6), 5);
  EXPECT_EQ(t.byteOf(0x1F600), kPictographicBit);
  // A page that no range and nothing pictographic touches is page 0.
  EXPECT_EQ(t.pageIndex[0x4000 >> 8], 0);
  EXPECT_EQ(t.pageIndex[0x10FFFF >> 8], 0);
}

TEST(BuildGraphemePageTable, EqualPagesShareOneCopy) {
  // Pages 0x40 through 0x4F lie wholly inside one range: one stored page.
  Built b({{0x4000, 0x4FFF, 3}});
  ASSERT_EQ(b.result, 1);
  const GraphemePageTable& t = *b.pages;
  EXPECT_NE(t.pageIndex[0x40], 0);
  for (int page = 0x41; page <= 0x4F; ++page) EXPECT_EQ(t.pageIndex[page], t.pageIndex[0x40]);
  EXPECT_EQ(t.byteOf(0x4ABC), 3);
  EXPECT_EQ(t.byteOf(0x5000), 0);
}

TEST(BuildGraphemePageTable, TooManyDistinctPagesFails) {
  // One code point at a different offset in each of 161 pages (well clear of
  // the pictographic ranges) needs 161 pages besides page 0.
  auto ranges = std::make_unique<GraphemeRangeTable>();
  for (uint32_t i = 0; i < 161; ++i) {
    const uint32_t cp = 0x40000 + i * 256 + i;
    ranges->entries[ranges->count++] = {cp, cp, 1};
  }
  auto pages = std::make_unique<GraphemePageTable>();
  int32_t cursor = 0;
  EXPECT_EQ(buildGraphemePageTable(*ranges, cursor, *pages), 0);

  // 100 such pages fit.
  ranges->count = 100;
  cursor = 0;
  EXPECT_EQ(buildGraphemePageTable(*ranges, cursor, *pages), 1);
  EXPECT_EQ(pages->byteOf(0x40000 + 99 * 256 + 99), 1);
  EXPECT_EQ(pages->byteOf(0x40000 + 99 * 256 + 98), 0);
}

TEST(BuildGraphemePageTable, CursorSkipsRangesBeforeItsStart) {
  Built b({{0x300, 0x36F, 1}});
  auto pages = std::make_unique<GraphemePageTable>();
  int32_t cursor = 1;  // the caller has already consumed the only range
  ASSERT_EQ(buildGraphemePageTable(*b.ranges, cursor, *pages), 1);
  EXPECT_EQ(pages->byteOf(0x300), 0);
}

}  // namespace
}  // namespace talvenrik
