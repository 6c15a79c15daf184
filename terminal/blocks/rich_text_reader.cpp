/*
 * Turns RTF bytes into a BlockContent in a single forward pass. The run loop sends braces, control
 * sequences and plain bytes to their handlers, and the current destination decides whether these
 * fill the font table, the colour table, the text, or nothing. Character and paragraph formats
 * live in a state that is saved at each opening brace and restored at the closing one. Text ends
 * up in emit, which stamps the format in force on each code point and grows or starts a run. A
 * failure sets a status that stops the loop, and readRtf then empties the output.
 */
#include "terminal/blocks/rich_text_reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string_view>

#include "core/legacy_charset.h"

namespace talvenrik {
namespace {

constexpr uint32_t kReplacement = 0xFFFD;
// A control word longer than this is still consumed in full, but has no effect.
constexpr size_t kMaxWordLetters = 32;

// Destinations a word processor writes that hold no text of the block.
constexpr std::array<std::string_view, 26> kSkippedDestinations = {
    "colorschememapping", "datastore", "filetbl",  "fldinst",     "footer",            "footerf", "footerl",
    "footerr",            "footnote",  "generator", "header",     "headerf",           "headerl", "headerr",
    "info",               "latentstyles", "listoverridetable", "listtable", "mmathPr", "object",  "pgdsctbl",
    "pict",               "revtbl",    "rsidtbl",  "stylesheet",  "themedata"};

struct SymbolWord {
  std::string_view word;
  uint32_t codePoint;
};
// "par" and "line" give the two code points that isBlockLineEnd accepts, so both end a line in the
// layout.
constexpr std::array<SymbolWord, 10> kSymbolWords = {{{"bullet", 0x2022},
                                                      {"emdash", 0x2014},
                                                      {"endash", 0x2013},
                                                      {"ldblquote", 0x201C},
                                                      {"line", 0x2028},
                                                      {"lquote", 0x2018},
                                                      {"par", 0x000A},
                                                      {"rdblquote", 0x201D},
                                                      {"rquote", 0x2019},
                                                      {"tab", 0x0009}}};

constexpr bool isLetter(uint8_t b) { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'); }
constexpr bool isDigit(uint8_t b) { return b >= '0' && b <= '9'; }
constexpr int hexValue(uint8_t b) {
  if (isDigit(b)) return b - '0';
  if (b >= 'a' && b <= 'f') return b - 'a' + 10;
  if (b >= 'A' && b <= 'F') return b - 'A' + 10;
  return -1;
}

// The longest prefix of a name that is whole UTF-8: the 47-byte cap can cut
// a character, and a block's content must read back from a terminal state.
size_t validUtf8Prefix(const char* name, size_t length) {
  while (length > 0 && !isValidUtf8(reinterpret_cast<const uint8_t*>(name), length)) --length;
  // The name is cut at the first byte that breaks the encoding, not only at a split last
  // character: the bytes of "Caf", 0xE9 and " Sans" leave "Caf".
  return length;
}

}  // namespace

int32_t readRtf(BlockContent& out, const uint8_t* bytes, size_t length) {
  // Cleared before any check, so that every early return also leaves an empty content.
  out = BlockContent{};
  if (length > kMaxRtfBytes) return kRtfTooLong;
  static constexpr char kStart[] = "{\\rtf1";
  // The digit test refuses a longer version number, such as one beginning "{\rtf10", which the
  // six-byte comparison alone would accept.
  if (length < 6 || std::memcmp(bytes, kStart, 6) != 0 || (length > 6 && isDigit(bytes[6]))) return kRtfNotRtf;
  try {
    out.text.reserve(std::min<size_t>(length, kMaxBlockText));
  } catch (const std::bad_alloc&) {
    return kRtfTooManyChars;
  }
  RtfReader reader(out, bytes, length);
  const int32_t status = reader.run();
  // A failure can come after text and runs were already stored, so the partial result is dropped.
  if (status != kRtfRead) out = BlockContent{};
  return status;
}

int32_t RtfReader::run() {
  while (position_ < length_ && !failed()) {
    const uint8_t b = bytes_[position_];
    if (b == '{') {
      ++position_;
      // Unfinished characters must be settled before the state changes, so that their replacement
      // takes the format and destination of the group they stood in.
      flushPending();
      // A brace ends the fallback of a Unicode escape early; otherwise the leftover count would
      // swallow characters beyond the group.
      skipRemaining_ = 0;
      openGroup();
    } else if (b == '}') {
      ++position_;
      flushPending();
      skipRemaining_ = 0;
      // Closing the outermost group ends the reading, and whatever bytes follow it are ignored.
      if (!closeGroup()) break;
    } else if (b == '\n' || b == '\r') {
      // Raw line breaks in the source are not text, and they do not use up a skip count either.
      ++position_;
    } else if (b == '\\') {
      readControl();
    } else {
      ++position_;
      plainByte(b);
    }
  }
  // Input may stop without its closing brace; a character left half-read then still yields its
  // replacement.
  flushPending();
  return failed() ? status_ : kRtfRead;
}

void RtfReader::openGroup() {
  if (depth_ >= kMaxRtfDepth) {
    fail(kRtfTooDeep);
    return;
  }
  // The new group begins with a copy of the current state, so it inherits format, destination and
  // skip count, and its changes vanish when it closes.
  stack_[depth_++] = state_;
}

bool RtfReader::closeGroup() {
  // Stores an entry that had no closing semicolon. A skipped group nested inside an entry has
  // another destination, so closing it leaves the entry open for the name that follows.
  if (state_.destination == kFontTable) finishFont();
  if (depth_ < 2) return false;  // the outermost group ends the document
  state_ = stack_[--depth_];
  return true;
}

// One unit of fallback is a plain byte, a hex escape, a control symbol or a whole control word
// with its number. Each handler calls this after consuming its input, so a unit is never half
// skipped.
bool RtfReader::consumeSkip() noexcept {
  if (skipRemaining_ == 0) return false;
  --skipRemaining_;
  return true;
}

// An unfinished UTF-8 sequence and a high surrogate without its partner each become one U+FFFD.
// Both are cleared before emitting, so neither is reported twice.
void RtfReader::flushPending() {
  if (utf8_.expected != 0) {
    utf8_.reset();
    emit(kReplacement);
  }
  if (pendingHigh_ != 0) {
    pendingHigh_ = 0;
    emit(kReplacement);
  }
}

void RtfReader::emitAfterFlush(uint32_t codePoint) {
  flushPending();
  emit(codePoint);
}

// Must be called with the format already up to date, since it copies the current state into the
// run. U+0000 is dropped, as a well-formed content may not hold it.
void RtfReader::emit(uint32_t codePoint) {
  if (failed() || codePoint == 0) return;
  if ((codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint >= 0x110000) codePoint = kReplacement;
  if (out_.text.size() >= static_cast<size_t>(kMaxBlockText)) {
    fail(kRtfTooManyChars);
    return;
  }
  BlockStyleRun run;
  const CharacterFormat& c = state_.character;
  const ParagraphFormat& p = state_.paragraph;
  auto fontIndex = [&](int32_t number) -> int32_t {
    for (int32_t i = 0; i < out_.fontCount; ++i) {
      if (fontNumbers_[i] == number) return i;
    }
    return -1;
  };
  int32_t index = c.font == -1 ? -1 : fontIndex(c.font);
  // A font number missing from the table falls back to the document's default font, and to 255
  // when that is missing too. The lookup happens for each code point, so a default font set late
  // affects only the text after it.
  if (index < 0) index = fontIndex(defaultFont_);
  run.font = index < 0 ? 255 : static_cast<uint8_t>(index);
  run.size = c.size;
  run.foreground = c.foreground;
  run.highlight = c.highlight;
  run.style = c.style;
  run.alignment = p.alignment;
  if (p.lineSpacing == 0) {
    run.lineSpacingMode = 0;
  } else if (p.multiple != 0) {
    // Tested here and not when the word is read, because the spacing and its multiple flag may
    // arrive in either order. Out-of-range values therefore fail only once text uses them.
    if (p.lineSpacing < 0 || p.lineSpacing > 2400) {
      fail(kRtfBadParagraph);
      return;
    }
    run.lineSpacingMode = 3;
  } else {
    // The sign picks the mode and is then removed: \sl-240 becomes mode 2 with 240, \sl240 becomes
    // mode 1 with 240, and \sl360\slmult1 becomes mode 3 with 360, one and a half lines.
    run.lineSpacingMode = p.lineSpacing > 0 ? 1 : 2;
  }
  // The values were range-checked when their words were read.
  run.lineSpacing = static_cast<int16_t>(p.lineSpacing < 0 ? -p.lineSpacing : p.lineSpacing);
  run.spaceBefore = static_cast<int16_t>(p.spaceBefore);
  run.spaceAfter = static_cast<int16_t>(p.spaceAfter);
  run.leftIndent = static_cast<int16_t>(p.leftIndent);
  run.rightIndent = static_cast<int16_t>(p.rightIndent);
  run.firstLineIndent = static_cast<int16_t>(p.firstLineIndent);
  const uint32_t position = static_cast<uint32_t>(out_.text.size());
  // Merging equal neighbours is required, not just thrifty: isWellFormed refuses two adjacent runs
  // of the same format.
  if (!out_.runs.empty() && out_.runs.back().sameFormat(run)) {
    ++out_.runs.back().length;
  } else {
    if (out_.runs.size() >= static_cast<size_t>(kMaxBlockRuns)) {
      fail(kRtfTooManyRuns);
      return;
    }
    run.start = position;
    run.length = 1;
    out_.runs.push_back(run);
  }
  out_.text.push_back(codePoint);
}

void RtfReader::plainByte(uint8_t b) {
  if (consumeSkip()) return;
  switch (state_.destination) {
    case kColourTable:
      // Only semicolons matter among plain bytes here. A table opening with a bare semicolon
      // stores an unset entry at index 0, so the first real colour gets index 1.
      if (b == ';') storeColour();
      return;
    case kSkipped:
      return;
    case kFontTable:
      if (!collectingFont_) return;
      if (b == ';') {
        // Spaces before the first letter of the name are dropped; those inside it are kept, and
        // finishFont trims the ones at the end.
        finishFont();
      } else if (b != ' ' || nameStarted_) {
        nameStarted_ = true;
        if (font_.nameLength < kMaxBlockFontName) font_.name[font_.nameLength++] = static_cast<char>(b);
      }
      return;
    case kText:
      break;
  }
  if (b < 0x20) return;
  if (b < 0x80) {
    // ASCII bypasses the decoder, so the flush is what closes a multi-byte sequence that this byte
    // interrupts.
    emitAfterFlush(b);
    return;
  }
  uint32_t codePoint = 0;
  const int result = utf8_.feed(b, codePoint);
  if (result == Utf8Decoder::kCodePoint) {
    emitAfterFlush(codePoint);
  } else if (result == Utf8Decoder::kMalformed) {
    emit(kReplacement);
    // The byte that broke the sequence may start the next one.
    if (b >= 0xC2 && b <= 0xF4) (void)utf8_.feed(b, codePoint);
  }
}

void RtfReader::readControl() {
  ++position_;  // the backslash
  if (position_ >= length_) return;
  const uint8_t first = bytes_[position_];
  if (!isLetter(first)) {
    if (first == '\'') {
      hexEscape();
      return;
    }
    ++position_;
    controlSymbol(first);
    return;
  }
  const size_t start = position_;
  while (position_ < length_ && isLetter(bytes_[position_])) ++position_;
  const size_t letters = position_ - start;
  bool negative = false;
  // A minus sign belongs to the word only when a digit follows; otherwise it is left in place and
  // read as text.
  if (position_ + 1 < length_ && bytes_[position_] == '-' && isDigit(bytes_[position_ + 1])) {
    negative = true;
    ++position_;
  }
  bool hasNumber = false;
  int64_t value = 0;
  while (position_ < length_ && isDigit(bytes_[position_])) {
    hasNumber = true;
    // Saturating at the int32_t maximum keeps long digit strings from overflowing, and the negated
    // value also fits int32_t.
    value = std::min<int64_t>(value * 10 + (bytes_[position_] - '0'), 2147483647);
    ++position_;
  }
  // One space after a control word is its delimiter and not text; a second space would be text.
  if (position_ < length_ && bytes_[position_] == ' ') ++position_;
  if (consumeSkip()) return;
  if (letters > kMaxWordLetters) return;
  const int32_t number = static_cast<int32_t>(negative ? -value : value);
  controlWord(reinterpret_cast<const char*>(bytes_ + start), letters, hasNumber, number);
}

void RtfReader::controlWord(const char* word, size_t letters, bool hasNumber, int32_t number) {
  // A skipped destination lasts until its group closes, so words inside it cannot switch to
  // another one.
  if (state_.destination == kSkipped) return;
  const std::string_view name(word, letters);
  if (name == "fonttbl") {
    state_.destination = kFontTable;
    return;
  }
  if (name == "colortbl") {
    state_.destination = kColourTable;
    colour_ = BlockColour{0, 0, 0, 1};
    return;
  }
  if (std::find(kSkippedDestinations.begin(), kSkippedDestinations.end(), name) != kSkippedDestinations.end()) {
    state_.destination = kSkipped;
    return;
  }
  switch (state_.destination) {
    case kFontTable:
      if (name == "f") {
        // A new font number also ends the entry before it, in case that one had no semicolon.
        finishFont();
        beginFont(hasNumber ? number : 0);
      } else if (name == "froman") {
        font_.family = 1;
      } else if (name == "fmodern") {
        font_.family = 2;
      } else if (name == "fnil" || name == "fswiss" || name == "fdecor" || name == "fscript" || name == "ftech" ||
                 name == "fbidi") {
        font_.family = 0;
      }
      return;
    case kColourTable: {
      const uint8_t component = static_cast<uint8_t>(hasNumber ? std::clamp(number, 0, 255) : 0);
      if (name == "red") {
        colour_.red = component;
      } else if (name == "green") {
        colour_.green = component;
      } else if (name == "blue") {
        colour_.blue = component;
      } else {
        return;
      }
      // One component is enough to make the entry a colour; the others stay 0, so \red255; gives
      // pure red.
      colour_.unset = 0;
      return;
    }
    case kText:
      textWord(word, letters, hasNumber, number);
      return;
    case kSkipped:
      return;
  }
}

void RtfReader::textWord(const char* word, size_t letters, bool hasNumber, int32_t number) {
  const std::string_view name(word, letters);
  CharacterFormat& c = state_.character;
  ParagraphFormat& p = state_.paragraph;
  struct StyleWord {
    std::string_view word;
    uint8_t bit;
  };
  static constexpr StyleWord kStyles[] = {{"b", 1}, {"i", 2}, {"ul", 4}, {"strike", 8}};
  for (const StyleWord& s : kStyles) {
    if (name == s.word) {
      // A style word without a number or with a non-zero one sets its bit, and 0 clears it: \b and
      // \b1 turn bold on, \b0 turns it off.
      c.style = (!hasNumber || number != 0) ? static_cast<uint8_t>(c.style | s.bit)
                                            : static_cast<uint8_t>(c.style & ~s.bit);
      return;
    }
  }
  auto colourIndex = [&]() -> uint8_t {
    // Colours resolve against the table as read so far, so a number used before the table, or
    // naming an unset entry, gives the default. This keeps the runs' indices acceptable to
    // isWellFormed.
    if (!hasNumber || number <= 0 || number >= out_.colourCount || out_.colours[number].unset != 0) return 0;
    return static_cast<uint8_t>(number);
  };
  // A paragraph value in [low, high], 0 without a number; out of range fails.
  auto paragraphValue = [&](int32_t low, int32_t high, int32_t& into) {
    const int32_t value = hasNumber ? number : 0;
    if (value < low || value > high) {
      fail(kRtfBadParagraph);
      return;
    }
    into = value;
  };
  if (name == "ulnone") {
    c.style = static_cast<uint8_t>(c.style & ~4);
  } else if (name == "f") {
    c.font = hasNumber ? number : 0;
  } else if (name == "fs") {
    c.size = static_cast<uint16_t>(hasNumber ? std::clamp(number, 2, 1000) : 24);
  } else if (name == "cf") {
    c.foreground = colourIndex();
  } else if (name == "highlight") {
    c.highlight = colourIndex();
  } else if (name == "plain") {
    c = CharacterFormat{};
  } else if (name == "deff") {
    // Held by the reader and not by the group state, so it stays in force after the group closes.
    defaultFont_ = hasNumber ? number : 0;
  } else if (name == "pard") {
    p = ParagraphFormat{};
  } else if (name == "ql" || name == "qj") {
    p.alignment = 1;
  } else if (name == "qc") {
    p.alignment = 2;
  } else if (name == "qr") {
    p.alignment = 3;
  } else if (name == "sl") {
    // The symmetric range leaves out -32768, so emit can drop the sign and still fit int16_t. The
    // sign is kept until then because it selects the mode.
    paragraphValue(-32767, 32767, p.lineSpacing);
  } else if (name == "fi") {
    paragraphValue(-32767, 32767, p.firstLineIndent);
  } else if (name == "sb") {
    paragraphValue(0, 32767, p.spaceBefore);
  } else if (name == "sa") {
    paragraphValue(0, 32767, p.spaceAfter);
  } else if (name == "li") {
    paragraphValue(0, 32767, p.leftIndent);
  } else if (name == "ri") {
    paragraphValue(0, 32767, p.rightIndent);
  } else if (name == "slmult") {
    int32_t multiple = 0;
    paragraphValue(0, 1, multiple);
    p.multiple = static_cast<uint8_t>(multiple);
  } else if (name == "uc") {
    // Stored in the group state, so a changed fallback length ends with its group.
    state_.skipCount = static_cast<uint8_t>(hasNumber ? std::clamp(number, 0, 16) : 0);
  } else if (name == "u") {
    unicodeEscape(hasNumber ? number : 0);
  } else {
    for (const SymbolWord& s : kSymbolWords) {
      if (name == s.word) {
        emitAfterFlush(s.codePoint);
        return;
      }
    }
  }
}

void RtfReader::unicodeEscape(int32_t number) {
  const int64_t unit = number < 0 ? int64_t{number} + 65536 : number;
  // Set for high surrogates as well, because the fallback of the first half stands between the two
  // escapes. Skipped units return before any flush, so the waiting half survives them.
  skipRemaining_ = state_.skipCount;
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    flushPending();
    pendingHigh_ = static_cast<uint32_t>(unit);
    return;
  }
  if (unit >= 0xDC00 && unit <= 0xDFFF && pendingHigh_ != 0) {
    // With 0xD83D waiting and 0xDE00 arriving, this gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
    const uint32_t combined = 0x10000 + ((pendingHigh_ - 0xD800) << 10) + (static_cast<uint32_t>(unit) - 0xDC00);
    pendingHigh_ = 0;
    emitAfterFlush(combined);
    return;
  }
  const bool usable = unit >= 0 && unit <= 0xFFFF && !(unit >= 0xDC00 && unit <= 0xDFFF);
  emitAfterFlush(usable ? static_cast<uint32_t>(unit) : kReplacement);
}

void RtfReader::controlSymbol(uint8_t symbol) {
  if (consumeSkip()) return;
  if (symbol == '*') {
    // The whole group is skipped without looking at the word after the asterisk, even one that is
    // otherwise handled.
    state_.destination = kSkipped;
    return;
  }
  if (symbol == '\\' || symbol == '{' || symbol == '}') {
    if (state_.destination == kText) {
      emitAfterFlush(symbol);
    } else if (state_.destination == kFontTable && collectingFont_ && font_.nameLength < kMaxBlockFontName) {
      nameStarted_ = true;
      font_.name[font_.nameLength++] = static_cast<char>(symbol);
    }
    return;
  }
  if (state_.destination != kText) return;
  if (symbol == '~') {
    emitAfterFlush(0x00A0);
  } else if (symbol == '_') {
    emitAfterFlush(0x2011);
  } else if (symbol == '\n' || symbol == '\r') {
    // A backslash right before a line break in the source counts as a paragraph end, unlike a bare
    // line break.
    emitAfterFlush(0x000A);
  }
}

void RtfReader::hexEscape() {
  ++position_;  // the quote
  // With too few or invalid digits only the quote is consumed, and the bytes after it are read as
  // ordinary input.
  if (position_ + 2 > length_) return;
  const int high = hexValue(bytes_[position_]);
  const int low = hexValue(bytes_[position_ + 1]);
  if (high < 0 || low < 0) return;
  position_ += 2;
  if (consumeSkip()) return;
  if (state_.destination != kText) return;
  // The byte is always decoded as Windows-1252, whatever character set the document declares. For
  // example, \'93 is 9 * 16 + 3 = 147 and gives U+201C.
  LegacyDecoderState windows1252;
  windows1252.kind = kLegacyWindows1252;
  uint32_t codePoint = 0;
  const bool defined =
      translateCharset(windows1252, static_cast<uint8_t>(high * 16 + low), codePoint) == kCharsetCodePoint;
  emitAfterFlush(defined ? codePoint : kReplacement);
}

void RtfReader::beginFont(int32_t number) {
  collectingFont_ = true;
  fontNumber_ = number;
  font_ = BlockFont{};
  nameStarted_ = false;
}

void RtfReader::finishFont() {
  // Makes the call harmless when no entry is open, which the closing brace after a semicolon
  // relies on.
  if (!collectingFont_) return;
  collectingFont_ = false;
  size_t length = font_.nameLength;
  while (length > 0 && font_.name[length - 1] == ' ') --length;
  length = validUtf8Prefix(font_.name, length);
  if (out_.fontCount >= kMaxBlockFonts) {
    fail(kRtfTooManyFonts);
    return;
  }
  BlockFont& stored = out_.fonts[out_.fontCount];
  stored = BlockFont{};
  std::memcpy(stored.name, font_.name, length);
  stored.nameLength = static_cast<uint8_t>(length);
  stored.family = font_.family;
  // Kept in step with the stored fonts: the entry at an index holds the document's number for that
  // font, which emit searches to turn a number into an index.
  fontNumbers_[out_.fontCount++] = fontNumber_;
}

void RtfReader::storeColour() {
  if (out_.colourCount >= kMaxBlockColours) {
    fail(kRtfTooManyColours);
    return;
  }
  out_.colours[out_.colourCount++] = colour_;
  // The next entry starts out unset again, so consecutive semicolons store entries without a
  // colour and later indices keep their places.
  colour_ = BlockColour{0, 0, 0, 1};
}

}  // namespace talvenrik
