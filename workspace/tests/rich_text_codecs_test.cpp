/*
 * Checks two byte formats: rich text content going out through encodeRichTextContent, and measure
 * tables coming in through readMeasureTables. The first half parses a small RTF text and compares
 * the encoder's bytes with a list spelled out by hand. The second half serialises tables without
 * checking them, so broken ones reach the reader, which reports a refusal by clearing its ok flag.
 */
#include "workspace/rich_text_codecs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminal/blocks/rich_text_reader.h"

namespace talvenrik {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(RichTextContentCodec, WritesTheContentFieldByField) {
  BlockContent empty;
  Bytes bytes;
  encodeRichTextContent(bytes, empty);
  EXPECT_EQ(bytes, (Bytes{0, 0, 0, 0}));

  const std::string rtf = "{\\rtf1{\\fonttbl\\f0\\fmodern " + std::string(47, 'm') +
                          ";}{\\colortbl;\\red1\\green2\\blue3;}\\cf1\\sl-240 a\\u-10179?\\u-8704?}";
  BlockContent content;
  ASSERT_EQ(readRtf(content, reinterpret_cast<const uint8_t*>(rtf.data()), rtf.size()), kRtfRead);
  bytes.clear();
  encodeRichTextContent(bytes, content);
  Bytes expected = {2, 'a', 0x80, 0xEC, 0x07};  // U+1F600 in three bytes
  expected.insert(expected.end(), {1, 0, 24, 0, 0, 1, 0, 0, 0, 2, 240, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  expected.insert(expected.end(), {1, 2, 47});
  expected.insert(expected.end(), 47, 'm');
  expected.insert(expected.end(), {2, 0, 0, 0, 1, 1, 2, 3, 0});
  EXPECT_EQ(bytes, expected);
}

struct Tables {
  std::vector<MeasureSpan> spans;
  std::vector<MeasurePiece> pieces;
};

Bytes encode(const Tables& t) {
  Bytes bytes;
  ByteWriter w{bytes};
  w.putVarint(t.spans.size());
  for (const MeasureSpan& s : t.spans) {
    for (uint32_t v : {s.start, s.end, s.byteOffset, s.byteLength, s.value4, s.value5, s.value6}) w.putU32(v);
  }
  w.putVarint(t.pieces.size());
  for (const MeasurePiece& p : t.pieces) {
    for (uint32_t v : {p.start, p.end, p.span, p.value3, p.value4}) w.putU32(v);
  }
  return bytes;
}

TEST(MeasureTablesReader, ChecksEveryRule) {
  // The spans cover 0 to 3 and 3 to 5, with bytes 0 to 4 and 4 to 6. The pieces tile the same
  // range without crossing 3, where the spans meet.
  const Tables good{{{0, 3, 0, 4, 4, 100, 0}, {3, 5, 4, 2, 0, 50, 7}},
                    {{0, 2, 0, 0, 10}, {2, 3, 0, 10, 20}, {3, 5, 1, 0, 5}}};
  // The width case uses exactly 2^30, so that value is already refused.
  const struct {
    const char* what;
    Tables tables;
    bool ok;
  } cases[] = {
      {"as sent", good, true},
      {"two empty tables", {}, true},
      {"a byte offset off the running total", {{{0, 3, 0, 4, 0, 0, 0}, {3, 5, 5, 2, 0, 0, 0}}, good.pieces}, false},
      {"a gap between spans", {{{0, 3, 0, 4, 0, 0, 0}, {4, 5, 4, 2, 0, 0, 0}}, good.pieces}, false},
      {"value4 past the byte length", {{{0, 3, 0, 4, 5, 0, 0}, {3, 5, 4, 2, 0, 0, 0}}, good.pieces}, false},
      {"a width past 2^30", {{{0, 3, 0, 4, 0, 0x40000000, 0}, {3, 5, 4, 2, 0, 0, 0}}, good.pieces}, false},
      {"a piece leaving its span", {good.spans, {{0, 2, 0, 0, 1}, {2, 4, 0, 1, 2}, {4, 5, 1, 0, 1}}}, false},
      {"pieces ending before the spans", {good.spans, {{0, 2, 0, 0, 1}, {2, 3, 0, 1, 2}, {3, 4, 1, 0, 1}}}, false},
      {"spans without pieces", {good.spans, {}}, false},
      {"a piece naming no span", {good.spans, {{0, 5, 2, 0, 1}}}, false},
      {"an empty span", {{{0, 0, 0, 1, 0, 0, 0}}, {}}, false},
  };
  for (const auto& c : cases) {
    const Bytes bytes = encode(c.tables);
    ByteReader reader(bytes);
    MeasureTables out;
    readMeasureTables(reader, out);
    EXPECT_EQ(reader.ok, c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(out.spans, c.tables.spans) << c.what;
      EXPECT_EQ(out.pieces, c.tables.pieces) << c.what;
      EXPECT_EQ(reader.remaining(), 0u);
    }
  }
}

TEST(MeasureTablesReader, CountsAreBoundedBeforeAnythingIsRead) {
  const struct {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"a count in a longer form than needed", {0x80, 0x00, 0x00}},
      {"4097 spans", [] {
         // 0x81 0x20 is 1 + 32 * 128 = 4097. The 4097 * 28 bytes that follow are enough for the
         // spans, so the refusal is not for want of span bytes.
         Bytes b = {0x81, 0x20};
         b.resize(2 + 4097 * 28, 0);
         return b;
       }()},
      {"more spans than bytes", {2, 0, 0, 0, 0}},
      {"a cut piece table", {0, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    ByteReader reader(c.bytes);
    MeasureTables out;
    readMeasureTables(reader, out);
    EXPECT_FALSE(reader.ok) << c.what;
  }
}

}  // namespace
}  // namespace talvenrik
