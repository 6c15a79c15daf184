#include "handover/terminal/soft_font_section.h"

#include <gtest/gtest.h>

#include <memory>

#include "handover/terminal/tests/section_test_support.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

using section_test::Bytes;
using section_test::bytesOf;
using section_test::feedOutput;

constexpr TekLimits kHandoverTek{0x40000, 4096};

// DECDLD: a 94-character set "@" with two glyphs.
constexpr const char* kSoftFontLoad = "\x1bP1;1;1;10;0;2;20;0{ @?\?~~~~?\?/?\?~~~~?\?;~~~~~~~~/~~~~~~~~\x1b\\";

TEST(SoftFontSection, EncodesRebuildsAndEncodesToTheSameBytes) {
  Terminal t;
  feedOutput(t, kSoftFontLoad);
  ASSERT_TRUE(t.softCharset);
  ASSERT_EQ(t.softCharset->loaded, 1);
  t.tektronixList.reset(new TektronixEntry[2]{{TektronixEntryKind::vector, 2, 0, 0, 10, 20, 4000, 3000, 0},
                                               {TektronixEntryKind::character, 0, 2, 0, 4095, 3119, 0, 0, 'A'}});
  t.tektronixCount = 2;
  t.tektronixCsiCount = 200;
  t.tektronixSeen = kTektronixSeenLowY | kTektronixSeenExtra;
  t.mode7400 = 2;
  t.tektronixPosition[0] = 100;
  t.tektronixPosition[1] = 200;
  t.tektronixDarkVector = 1;
  const StateRecordBytes record = encodeSoftFontSection(t, kHandoverTek);
  ASSERT_TRUE(record.ok) << int(record.status);
  EXPECT_EQ(readSoftFontSection(record.bytes(), kHandoverTek), kStateRecordDone);

  Terminal rebuilt;
  ASSERT_EQ(applySoftFontSection(rebuilt, record.bytes(), kHandoverTek), kStateRecordDone);
  ASSERT_TRUE(rebuilt.softCharset);
  EXPECT_EQ(rebuilt.softCharset->generation, t.softCharset->generation);
  EXPECT_EQ(std::memcmp(rebuilt.softCharset->glyphs, t.softCharset->glyphs, sizeof t.softCharset->glyphs), 0);
  ASSERT_EQ(rebuilt.tektronixCount, 2);
  EXPECT_EQ(rebuilt.tektronixList[0].x2, 4000);
  EXPECT_EQ(rebuilt.tektronixList[0].y2, 3000);
  EXPECT_EQ(rebuilt.tektronixList[1].code, 'A');
  EXPECT_EQ(rebuilt.tektronixList[1].charSize, 2);
  EXPECT_EQ(rebuilt.tektronixCsiCount, 200);
  EXPECT_EQ(rebuilt.tektronixSeen, kTektronixSeenLowY | kTektronixSeenExtra);
  EXPECT_EQ(rebuilt.modeValue(7400), 2);
  EXPECT_EQ(rebuilt.tektronixPosition[1], 200);
  const StateRecordBytes again = encodeSoftFontSection(rebuilt, kHandoverTek);
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(bytesOf(again), bytesOf(record));
  section_test::expectEveryDamageRefused(bytesOf(record), [](std::span<const uint8_t> bytes) {
    return readSoftFontSection(bytes, kHandoverTek);
  });
  // The mode goes on drawing into the lists it was handed.
  rebuilt.tektronixMode = 1;
  feedOutput(rebuilt, "Z");
  ASSERT_EQ(rebuilt.tektronixCount, 3);
  EXPECT_EQ(rebuilt.tektronixList[2].code, 'Z');
}

TEST(SoftFontSection, NoFontAndFixedSize) {
  Terminal t;
  const StateRecordBytes record = encodeSoftFontSection(t, kHandoverTek);
  ASSERT_TRUE(record.ok);
  EXPECT_EQ(record.size, 2u + 1u + 49u + 16u);
  Terminal rebuilt;
  feedOutput(rebuilt, kSoftFontLoad);
  ASSERT_EQ(applySoftFontSection(rebuilt, record.bytes(), kHandoverTek), kStateRecordDone);
  EXPECT_FALSE(rebuilt.softCharset);
}

TEST(SoftFontSection, Rules) {
  struct Case {
    const char* name;
    void (*change)(Terminal&);
    uint8_t status;  // 255: written
  };
  const Case cases[] = {
      {"a loaded font of generation 0", [](Terminal& t) { t.softCharset->generation = 0; }, 1},
      {"final 0x7F", [](Terminal& t) { t.softCharset->final = 0x7F; }, 1},
      {"a point at y 3119", [](Terminal& t) { t.tektronixList[0].y = 3119; }, 255},
      {"a point at y 3120", [](Terminal& t) { t.tektronixList[0].y = 3120; }, 1},
      {"4097 points", [](Terminal& t) {
         t.tektronixList.reset(new TektronixEntry[4097]{});
         t.tektronixCount = 4097;
       }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Terminal t;
    feedOutput(t, kSoftFontLoad);
    t.tektronixList.reset(new TektronixEntry[1]{});
    t.tektronixCount = 1;
    c.change(t);
    const StateRecordBytes record = encodeSoftFontSection(t, kHandoverTek);
    EXPECT_EQ(record.ok, c.status == 255);
    if (c.status != 255) {
      EXPECT_EQ(record.status, c.status);
    }
  }
  // A smaller item limit: one above it is too large.
  Terminal t;
  t.tektronixList.reset(new TektronixEntry[3]{});
  t.tektronixCount = 3;
  const StateRecordBytes record = encodeSoftFontSection(t, kHandoverTek);
  ASSERT_TRUE(record.ok);
  EXPECT_EQ(readSoftFontSection(record.bytes(), TekLimits{0x40000, 2}), kStateRecordTooLarge);
  EXPECT_EQ(encodeSoftFontSection(t, TekLimits{0x40000, 2}).status, kStateRecordTooLarge);
}

}  // namespace
}  // namespace talvenrik
