#include "core/legacy_charset.h"

#include <algorithm>

#include "core/legacy_charset_data.h"

namespace talvenrik {

namespace {

// Half-width katakana: Shift_JIS 0xA1..0xDF and EUC-JP 0x8E 0xA1..0xDF give U+FF61..U+FF9F.
constexpr uint32_t kHalfWidthKatakanaOffset = 0xFEC0;

// EUC-JP marks in `lead`: after the single shift 0x8E, and after 0x8F (JIS X 0212,
// whose own lead is added to the mark once it arrives).
constexpr uint16_t kEucJpKatakanaMark = 0xFF00;
constexpr uint16_t kEucJpX0212Mark = 0x8000;

// GB18030 four-byte linear index of b1 b2 b3 b4 is (10 b1 + b2) 1260 + 10 b3 + b4 minus this.
constexpr int32_t kGb18030IndexBias = 1687218;
constexpr uint32_t kLastCodePoint = 0x10FFFF;

constexpr bool inRange(uint8_t byte, uint8_t first, uint8_t last) noexcept {
  return byte >= first && byte <= last;
}

int finish(LegacyDecoderState& state, int result) noexcept {
  state.lead = 0;
  state.accumulator = 0;
  state.pending = 0;
  return result;
}

int emit(LegacyDecoderState& state, uint32_t value, uint32_t& codePoint) noexcept {
  codePoint = value;
  return finish(state, kCharsetCodePoint);
}

int invalid(LegacyDecoderState& state) noexcept { return finish(state, kCharsetInvalid); }

// A table value of 0 means the sequence has no mapping.
int emitMapped(LegacyDecoderState& state, uint16_t value, uint32_t& codePoint) noexcept {
  return value == 0 ? invalid(state) : emit(state, value, codePoint);
}

int open(LegacyDecoderState& state, uint16_t lead, uint8_t pending) noexcept {
  state.lead = lead;
  state.pending = pending;
  return kCharsetNeedMore;
}

// The trail byte of a double-byte pair. A lead that is not a byte can only come from
// a state restored from elsewhere; it is refused rather than used as an index.
int completePair(LegacyDecoderState& state, const LegacyDoubleByteTable& table, uint8_t byte,
                 uint32_t& codePoint) noexcept {
  if (state.lead > 0xFF) return invalid(state);
  return emitMapped(state, table.lookup(static_cast<uint8_t>(state.lead), byte), codePoint);
}

int singleByte(LegacyDecoderState& state, uint8_t byte, uint32_t& codePoint) noexcept {
  if (byte < 0x80) return emit(state, byte, codePoint);
  const uint16_t value = kLegacySingleByteTables[state.kind - 1][byte - 0x80];
  if (value == kLegacyUnassigned) return invalid(state);
  return emit(state, value, codePoint);
}

int shiftJis(LegacyDecoderState& state, uint8_t byte, uint32_t& codePoint) noexcept {
  if (state.pending != 0) return completePair(state, kShiftJisTable, byte, codePoint);
  if (byte < 0x80) return emit(state, byte, codePoint);
  if (inRange(byte, 0xA1, 0xDF)) return emit(state, byte + kHalfWidthKatakanaOffset, codePoint);
  if (inRange(byte, 0x81, 0x9F) || inRange(byte, 0xE0, 0xFC)) return open(state, byte, 1);
  return invalid(state);
}

int eucJp(LegacyDecoderState& state, uint8_t byte, uint32_t& codePoint) noexcept {
  if (state.pending == 0) {
    if (byte < 0x80) return emit(state, byte, codePoint);
    if (byte == 0x8E) return open(state, kEucJpKatakanaMark, 1);
    if (byte == 0x8F) return open(state, kEucJpX0212Mark, 2);
    if (inRange(byte, 0xA1, 0xFE)) return open(state, byte, 1);
    return invalid(state);
  }
  if (state.lead == kEucJpKatakanaMark) {
    if (!inRange(byte, 0xA1, 0xDF)) return invalid(state);
    return emit(state, byte + kHalfWidthKatakanaOffset, codePoint);
  }
  if ((state.lead & 0xFF00) == kEucJpX0212Mark) {
    if (!inRange(byte, 0xA1, 0xFE)) return invalid(state);
    if (state.pending == 2) return open(state, kEucJpX0212Mark | byte, 1);
    return emitMapped(state, kEucJpX0212Table.lookup(state.lead & 0xFF, byte), codePoint);
  }
  return completePair(state, kEucJpX0208Table, byte, codePoint);
}

// Code page 949 and Big5 share the shape: one lead 0x81..0xFE, then a trail byte.
int doubleByte(LegacyDecoderState& state, const LegacyDoubleByteTable& table, uint8_t byte,
               uint32_t& codePoint) noexcept {
  if (state.pending != 0) return completePair(state, table, byte, codePoint);
  if (byte < 0x80) return emit(state, byte, codePoint);
  if (inRange(byte, 0x81, 0xFE)) return open(state, byte, 1);
  return invalid(state);
}

int gb18030FourByte(LegacyDecoderState& state, uint8_t byte, uint32_t& codePoint) noexcept {
  const int32_t b1 = (state.accumulator >> 16) & 0xFF;
  const int32_t b2 = (state.accumulator >> 8) & 0xFF;
  const int32_t b3 = state.accumulator & 0xFF;
  const int32_t index = (10 * b1 + b2) * 1260 + 10 * b3 + byte - kGb18030IndexBias;
  if (index < 0) return invalid(state);  // only from a state restored from elsewhere
  const auto linear = static_cast<uint32_t>(index);

  if (linear >= kGb18030SupplementaryIndex) {
    const uint32_t value = linear - kGb18030SupplementaryIndex + 0x10000;
    if (value > kLastCodePoint) return invalid(state);
    return emit(state, value, codePoint);
  }
  const Gb18030Range* end = kGb18030Ranges + kGb18030RangeCount;
  const Gb18030Range* range =
      std::lower_bound(kGb18030Ranges, end, linear,
                       [](const Gb18030Range& r, uint32_t i) { return r.lastIndex < i; });
  if (range == end || range->firstIndex > linear) return invalid(state);
  const uint32_t value = range->firstCodePoint + (linear - range->firstIndex);
  return value == 0 ? invalid(state) : emit(state, value, codePoint);
}

// pending 1 with an empty accumulator waits for the second byte; pending 2 for the
// third byte of a four-byte form; pending 1 with bytes accumulated for the fourth.
int gb18030(LegacyDecoderState& state, uint8_t byte, uint32_t& codePoint) noexcept {
  if (state.pending == 0) {
    if (byte < 0x80) return emit(state, byte, codePoint);
    if (byte == 0x80 || byte == 0xFF) return invalid(state);
    state.accumulator = 0;
    return open(state, byte, 1);
  }
  const bool digit = inRange(byte, 0x30, 0x39);
  if (state.pending == 2) {
    if (!inRange(byte, 0x81, 0xFE)) return invalid(state);
    state.accumulator = (state.accumulator << 8) | byte;
    state.pending = 1;
    return kCharsetNeedMore;
  }
  if (state.accumulator == 0) {
    if (digit) {
      if (state.lead > 0xFF) return invalid(state);
      state.accumulator = (static_cast<uint32_t>(state.lead) << 8) | byte;
      state.pending = 2;
      return kCharsetNeedMore;
    }
    if (byte <= 0x3F || byte == 0x7F) return invalid(state);
    return completePair(state, kGb18030Table, byte, codePoint);
  }
  if (!digit) return invalid(state);
  return gb18030FourByte(state, byte, codePoint);
}

constexpr bool isNameSeparator(char c) noexcept { return c == '-' || c == '_' || c == '.' || c == ' '; }

constexpr char foldAscii(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// True when the configured name, without separators and folded, equals the key.
bool nameMatches(std::string_view configured, std::string_view key) noexcept {
  size_t matched = 0;
  for (const char c : configured) {
    if (isNameSeparator(c)) continue;
    if (matched == key.size() || foldAscii(c) != key[matched]) return false;
    ++matched;
  }
  return matched == key.size();
}

}  // namespace

int translateCharset(LegacyDecoderState& state, uint8_t byte, uint32_t& codePoint) noexcept {
  switch (state.kind) {
    case kLegacyUtf8:
      return emit(state, byte, codePoint);
    case kLegacyLatin1:
    case kLegacyLatin9:
    case kLegacyKoi8R:
    case kLegacyWindows1252:
      return singleByte(state, byte, codePoint);
    case kLegacyShiftJis:
      return shiftJis(state, byte, codePoint);
    case kLegacyEucJp:
      return eucJp(state, byte, codePoint);
    case kLegacyUhc:
      return doubleByte(state, kUhcTable, byte, codePoint);
    case kLegacyGb18030:
      return gb18030(state, byte, codePoint);
    case kLegacyBig5:
      return doubleByte(state, kBig5Table, byte, codePoint);
    default:
      return invalid(state);
  }
}

std::optional<uint8_t> legacyCharsetKindFromName(std::string_view name) noexcept {
  for (const LegacyCharsetInfo& info : kLegacyCharsets) {
    for (const std::string_view key : info.names) {
      if (!key.empty() && nameMatches(name, key)) return info.kind;
    }
  }
  return std::nullopt;
}

std::string_view legacyCharsetDisplayName(uint8_t kind) noexcept {
  return kind < kLegacyCharsetKindCount ? kLegacyCharsets[kind].displayName : std::string_view{};
}

}  // namespace talvenrik
