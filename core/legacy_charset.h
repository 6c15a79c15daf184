#pragma once

// Decoding of legacy (non-UTF-8) encodings one byte at a time, for programs that
// write a code page instead of UTF-8 and for code-page text in rich text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace talvenrik {

// The encoding kinds; a decoder state holds one of them as a u8.
enum LegacyCharsetKind : uint8_t {
  kLegacyUtf8 = 0,  // not decoded: each byte passes as its own code point
  kLegacyLatin1 = 1,
  kLegacyLatin9 = 2,
  kLegacyKoi8R = 3,
  kLegacyWindows1252 = 4,
  kLegacyShiftJis = 5,
  kLegacyEucJp = 6,
  kLegacyUhc = 7,
  kLegacyGb18030 = 8,
  kLegacyBig5 = 9,
};

inline constexpr size_t kLegacyCharsetKindCount = 10;

// A kind with the configuration names that select it and the name the settings
// list shows. Configured names are compared after dropping '-', '_', '.' and ' '
// and folding ASCII letters to lower case.
struct LegacyCharsetInfo {
  uint8_t kind;
  std::string_view displayName;
  std::array<std::string_view, 3> names;  // empty entries unused
};

inline constexpr std::array<LegacyCharsetInfo, kLegacyCharsetKindCount> kLegacyCharsets{{
    {kLegacyUtf8, "UTF-8", {"utf8", "", ""}},
    {kLegacyLatin1, "Latin-1 (ISO-8859-1)", {"latin1", "iso88591", "l1"}},
    {kLegacyLatin9, "Latin-9 (ISO-8859-15)", {"iso885915", "latin9", "l9"}},
    {kLegacyKoi8R, "KOI8-R (Cyrillic)", {"koi8r", "koi8", ""}},
    {kLegacyWindows1252, "Windows-1252 (Western)", {"windows1252", "cp1252", ""}},
    {kLegacyShiftJis, "Shift_JIS (Japanese)", {"shiftjis", "sjis", "cp932"}},
    {kLegacyEucJp, "EUC-JP (Japanese)", {"eucjp", "", ""}},
    {kLegacyUhc, "EUC-KR (Korean)", {"euckr", "cp949", "uhc"}},
    {kLegacyGb18030, "GB18030 (Simplified Chinese)", {"gb18030", "gbk", "gb2312"}},
    {kLegacyBig5, "Big5 (Traditional Chinese)", {"big5", "", ""}},
}};

// The kind a configured encoding name selects; none for an empty or unknown name.
[[nodiscard]] std::optional<uint8_t> legacyCharsetKindFromName(std::string_view name) noexcept;

// The display name of a kind; empty for a kind above 9.
[[nodiscard]] std::string_view legacyCharsetDisplayName(uint8_t kind) noexcept;

// The carried state of one decoder. lead holds the pending lead byte, 0xFF00 after
// EUC-JP's 0x8E, or 0x8000 (plus the JIS X 0212 lead once it is known) after
// EUC-JP's 0x8F; accumulator holds GB18030's pending bytes of a four-byte form;
// pending is 0 when no sequence is open, else the step reached within it.
struct LegacyDecoderState {
  uint8_t kind = kLegacyUtf8;
  uint16_t lead = 0;
  uint32_t accumulator = 0;
  uint8_t pending = 0;
};

// Results of translateCharset.
inline constexpr int kCharsetNeedMore = 0;
inline constexpr int kCharsetCodePoint = 1;
inline constexpr int kCharsetInvalid = 2;

// Feeds one byte. Returns kCharsetCodePoint with the code point in codePoint,
// kCharsetInvalid when the byte makes the sequence invalid (the byte is consumed;
// feeding it again is the caller's choice), or kCharsetNeedMore when it opened or
// continued a multi-byte sequence. After either of the first two no sequence is
// open; the kind stays. codePoint is written only with kCharsetCodePoint.
[[nodiscard]] int translateCharset(LegacyDecoderState& state, uint8_t byte, uint32_t& codePoint) noexcept;

}  // namespace talvenrik
