/*
 * Checks that bytes in older single-byte and multi-byte charsets come out as the right UTF-8,
 * however the input is cut and wherever the output fills up. The decoder keeps an unfinished
 * sequence between calls, so each test starts from a decoder of its own with the kind already set.
 * One helper makes a single call and reports both the text and the bytes taken; another repeats
 * that call over a list of chunks, advancing by the bytes taken. The final test needs no decoder:
 * it checks how kind numbers are sorted into classes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminal/decoding/legacy_charset_decoder.h"

namespace talvenrik {
namespace {

struct Decoded {
  std::string text;
  int32_t consumed = 0;
};

// The buffer starts uninitialised, so only the returned number of bytes may be read from it.
// Building the string by length also keeps any zero byte in the output.
Decoded decodeOnce(LegacyCharsetDecoder& decoder, const std::string& source) {
  uint8_t out[kLegacyDecodeCapacity];
  Decoded result;
  const int32_t written = decoder.decode(reinterpret_cast<const uint8_t*>(source.data()),
                                         static_cast<int32_t>(source.size()), out, &result.consumed);
  result.text.assign(reinterpret_cast<const char*>(out), static_cast<size_t>(written));
  return result;
}

// Feeds chunks the way the read loop does: the rest of a chunk again after a
// call that stopped early, until a call takes nothing.
std::string decodeChunks(LegacyCharsetDecoder& decoder, const std::vector<std::string>& chunks) {
  std::string text;
  for (const std::string& chunk : chunks) {
    size_t at = 0;
    while (at < chunk.size()) {
      const Decoded step = decodeOnce(decoder, chunk.substr(at));
      text += step.text;
      // A call that takes nothing would be repeated with the same bytes for ever; leaving the loop
      // turns such a stall into a text mismatch instead of a hang.
      if (step.consumed == 0) break;
      at += static_cast<size_t>(step.consumed);
    }
  }
  return text;
}

LegacyCharsetDecoder decoderOf(uint8_t kind) {
  LegacyCharsetDecoder decoder;
  decoder.setKind(kind);
  return decoder;
}

TEST(LegacyCharsetDecoder, DecodesEachKindIntoUtf8) {
  struct Case {
    const char* name;
    uint8_t kind;
    std::string source;
    std::string expected;
  };
  // The malformed sources pin down how far an error reaches: in the EUC-KR case B0 0A, the lead
  // becomes U+FFFD but the line feed survives, and in B0 FF B0 A1 two replacements are followed by
  // a correctly decoded pair.
  const Case cases[] = {
      {"latin1", kLegacyLatin1, "caf\xe9!", "caf\xc3\xa9!"},
      {"latin9 euro", kLegacyLatin9, "\xa4", "\xe2\x82\xac"},
      {"koi8-r", kLegacyKoi8R, "\xc1", "\xd0\xb0"},
      {"cp1252 euro", kLegacyWindows1252, "\x80", "\xe2\x82\xac"},
      {"cp1252 undefined", kLegacyWindows1252, "a\x81z", "a\xef\xbf\xbdz"},
      {"shift_jis hiragana", kLegacyShiftJis, "\x82\xa0", "\xe3\x81\x82"},
      {"shift_jis katakana", kLegacyShiftJis, "\xb1", "\xef\xbd\xb1"},
      {"euc-jp", kLegacyEucJp, "\xa4\xa2", "\xe3\x81\x82"},
      {"euc-kr", kLegacyUhc, "\xb0\xa1", "\xea\xb0\x80"},
      {"euc-kr lead then line feed", kLegacyUhc, "\xb0\n", "\xef\xbf\xbd\n"},
      {"euc-kr lead then lead", kLegacyUhc, "\xb0\xff\xb0\xa1", "\xef\xbf\xbd\xef\xbf\xbd\xea\xb0\x80"},
      {"gb18030", kLegacyGb18030, "\xc4\xe3", "\xe4\xbd\xa0"},
      {"gb18030 four bytes", kLegacyGb18030, "\x95\x32\x82\x36", "\xf0\xa0\x80\x80"},
      {"big5", kLegacyBig5, "\xa4\x40", "\xe4\xb8\x80"},
      {"plain ascii", kLegacyShiftJis, "ls -l\r\n", "ls -l\r\n"},
      {"utf-8 passes through", kLegacyUtf8, "\xe3\x81\x82", "\xe3\x81\x82"},
  };
  for (const Case& c : cases) {
    LegacyCharsetDecoder decoder = decoderOf(c.kind);
    const Decoded result = decodeOnce(decoder, c.source);
    EXPECT_EQ(result.text, c.expected) << c.name;
    // Broken sequences must be counted as taken too, or a caller would feed them again.
    EXPECT_EQ(result.consumed, static_cast<int32_t>(c.source.size())) << c.name;
  }
}

TEST(LegacyCharsetDecoder, KeepsASequenceOpenAcrossCalls) {
  LegacyCharsetDecoder decoder = decoderOf(kLegacyShiftJis);
  const Decoded lead = decodeOnce(decoder, "ab\x82");
  EXPECT_EQ(lead.text, "ab");
  // All three bytes count as taken although only two gave text: the lead 0x82 now lives in the
  // decoder, and the caller must not send it again.
  EXPECT_EQ(lead.consumed, 3);
  const Decoded trail = decodeOnce(decoder, "\xa0z");
  EXPECT_EQ(trail.text, "\xe3\x81\x82z");
  EXPECT_EQ(trail.consumed, 2);

  // Every split of a mixed text gives the text decoded whole.
  const std::string source = "x\x82\xa0\x82\xa2y\x95\x32\x82\x36";
  for (const uint8_t kind : {kLegacyShiftJis, kLegacyGb18030}) {
    LegacyCharsetDecoder whole = decoderOf(kind);
    const std::string expected = decodeChunks(whole, {source});
    // The source has ten bytes, so cuts 0 to 10 cover both ends, where one chunk is empty, and
    // every place inside a pair or the four-byte sequence.
    for (size_t cut = 0; cut <= source.size(); ++cut) {
      LegacyCharsetDecoder split = decoderOf(kind);
      EXPECT_EQ(decodeChunks(split, {source.substr(0, cut), source.substr(cut)}), expected) << cut;
    }
  }
  LegacyCharsetDecoder fresh = decoderOf(kLegacyShiftJis);
  EXPECT_EQ(decodeChunks(fresh, {"\x82", "\xa0"}), "\xe3\x81\x82");
}

TEST(LegacyCharsetDecoder, SettingTheKindDropsAnOpenSequence) {
  LegacyCharsetDecoder decoder = decoderOf(kLegacyShiftJis);
  (void)decodeOnce(decoder, "\x82");
  // Even setting the same kind again has to reset the state. The next byte, 0x41, lies in the
  // Shift_JIS trail range, so a lead left open would claim it.
  decoder.setKind(kLegacyShiftJis);
  EXPECT_EQ(decodeOnce(decoder, "A").text, "A");
}

TEST(LegacyCharsetDecoder, StopsAtAFullOutputAndResumesExactly) {
  LegacyCharsetDecoder ascii = decoderOf(kLegacyLatin1);
  const Decoded first = decodeOnce(ascii, std::string(5000, 'a'));
  EXPECT_EQ(first.text.size(), 4096u);
  EXPECT_EQ(first.consumed, 4096);

  // A character whose UTF-8 form does not fit stays unconsumed, and the
  // next call gives it whole: for a pair, the lead must still be pending.
  struct Case {
    const char* name;
    uint8_t kind;
    std::string tail;
    std::string expected;
  };
  const Case cases[] = {
      {"latin1", kLegacyLatin1, "\xe9\xe9", "\xc3\xa9\xc3\xa9"},
      {"shift_jis pair", kLegacyShiftJis, "\x82\xa0\x82\xa0", "\xe3\x81\x82\xe3\x81\x82"},
      {"replacement", kLegacyWindows1252, "\x81\x81", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"broken pair then a pair", kLegacyEucJp, "\xa4\x8e\xb1", "\xef\xbf\xbd\xef\xbd\xb1"},
      {"broken pair then ascii", kLegacyUhc, "\xb0\nq", "\xef\xbf\xbd\nq"},
  };
  for (const Case& c : cases) {
    // Output stops at 4096 bytes, so these fills move the limit across the whole tail. With two
    // replacements of three bytes each, a fill of 4088 ends at 4094 and fits; 4091 leaves two
    // bytes for the second; 4094 leaves two for the first; 4096 leaves none.
    for (size_t fill = 4088; fill <= 4096; ++fill) {
      LegacyCharsetDecoder decoder = decoderOf(c.kind);
      const std::string source = std::string(fill, '.') + c.tail;
      const std::string text = decodeChunks(decoder, {source});
      EXPECT_EQ(text, std::string(fill, '.') + c.expected) << c.name << " after " << fill;
    }
  }
}

TEST(LegacyCharsetDecoder, EmptySourceWritesAndConsumesNothing) {
  LegacyCharsetDecoder decoder = decoderOf(kLegacyBig5);
  const Decoded result = decodeOnce(decoder, "");
  EXPECT_EQ(result.text, "");
  EXPECT_EQ(result.consumed, 0);
}

TEST(LegacyCharsetDecoder, KindClasses) {
  // The range runs past both classes on purpose: 0, 10 and 11 must belong to neither.
  for (uint8_t kind = 0; kind < 12; ++kind) {
    EXPECT_EQ(isSingleByteCharsetKind(kind), kind >= 1 && kind <= 4) << int{kind};
    EXPECT_EQ(isMultiByteCharsetKind(kind), kind >= 5 && kind <= 9) << int{kind};
  }
}

}  // namespace
}  // namespace talvenrik
