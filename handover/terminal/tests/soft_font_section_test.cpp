#include "handover/terminal/soft_font_section.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string_view>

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

// A program leaves an address half assembled whose high Y byte lies past
// the drawing area (Y up to 4095 until the address completes). The section
// carries it as it stands, and the bytes that complete it draw on the
// rebuilt terminal what they draw on the terminal it came from.
TEST(SoftFontSection, AnAddressPastTheDrawingAreaTravelsAsItStands) {
  struct Case {
    const char* name;
    std::string_view before;
    std::string_view after;
  };
  const Case cases[] = {
      // GS and the high Y byte ";": Y 3456.
      {"a high Y byte past the area", "\x1b[?38h\x1d;", "`A"},
      // An OSC read as address bytes in graph mode: high Y "0" and ";", a
      // low Y "t" and the extra byte "i".
      {"an OSC in graph mode", "\x1b[?38h\x1d\x1b]0;title\x07", "@"},
      // Point plot, the largest high Y and two DELs: Y 4095.
      {"every Y bit set", "\x1b[?38h\x1c?\x7f\x7f", "?_"},
      // Out of the mode with the address still in the registers, and text.
      {"left with text", "\x1b[?38h\x1d;\x1b\x03text", "more text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Terminal t;
    feedOutput(t, c.before);
    ASSERT_GE(t.tektronixAddressY, kTektronixHeight);
    const StateRecordBytes record = encodeSoftFontSection(t, kHandoverTek);
    ASSERT_TRUE(record.ok) << int(record.status);
    ASSERT_EQ(readSoftFontSection(record.bytes(), kHandoverTek), kStateRecordDone);
    Terminal rebuilt;
    ASSERT_EQ(applySoftFontSection(rebuilt, record.bytes(), kHandoverTek), kStateRecordDone);
    EXPECT_EQ(rebuilt.tektronixAddressX, t.tektronixAddressX);
    EXPECT_EQ(rebuilt.tektronixAddressY, t.tektronixAddressY);
    // The mode itself travels in another section.
    rebuilt.tektronixMode = t.tektronixMode;
    for (Terminal* terminal : {&t, &rebuilt}) feedOutput(*terminal, c.after);
    EXPECT_EQ(rebuilt.tektronixPosition[0], t.tektronixPosition[0]);
    EXPECT_EQ(rebuilt.tektronixPosition[1], t.tektronixPosition[1]);
    EXPECT_LT(t.tektronixPosition[1], kTektronixHeight);
    ASSERT_EQ(rebuilt.tektronixCount, t.tektronixCount);
    for (int32_t i = 0; i < t.tektronixCount; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(std::memcmp(&rebuilt.tektronixList[i], &t.tektronixList[i], sizeof(TektronixEntry)), 0);
      EXPECT_LT(t.tektronixList[i].y2, kTektronixHeight);
    }
    // And the state after them travels again.
    EXPECT_TRUE(encodeSoftFontSection(t, kHandoverTek).ok);
  }
  // An address register past what the address bytes can assemble is
  // refused, as a beam or an entry past the drawing area is.
  struct Bad {
    const char* name;
    void (*change)(Terminal&);
  };
  const Bad bad[] = {
      {"an address Y of 4096", [](Terminal& t) { t.tektronixAddressY = 4096; }},
      {"an address X of 4096", [](Terminal& t) { t.tektronixAddressX = 4096; }},
      {"a negative address", [](Terminal& t) { t.tektronixAddressY = -1; }},
      {"the beam at y 3120", [](Terminal& t) { t.tektronixPosition[1] = 3120; }},
      {"the alpha cursor at y 3120", [](Terminal& t) { t.tektronixAlphaCursor[1] = 3120; }},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.name);
    Terminal t;
    c.change(t);
    EXPECT_EQ(encodeSoftFontSection(t, kHandoverTek).status, kStateRecordMalformed);
  }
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
