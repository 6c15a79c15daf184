#pragma once

// The reader of the small RTF documents that programs place as block text:
// text, character and paragraph formatting, a font table and a colour
// table, with everything else a word processor writes skipped. Input past
// fixed limits is refused with a status the block command turns into a word.

#include <cstddef>
#include <cstdint>

#include "core/utf8.h"
#include "terminal/blocks/placed_block_table.h"

namespace talvenrik {

inline constexpr size_t kMaxRtfBytes = 16384;
inline constexpr int32_t kMaxRtfDepth = 32;

// Results of readRtf: kRtfRead on success, else the reason.
enum RtfStatus : int32_t {
  kRtfNotRtf = 0,          // no "{\rtf1" start
  kRtfTooLong = 1,         // more than 16384 bytes
  kRtfTooDeep = 258,       // a group opened at depth 32
  kRtfTooManyChars = 259,  // a 4097th code point
  kRtfTooManyRuns = 260,   // a 513th run
  kRtfTooManyFonts = 261,  // a 17th font
  kRtfTooManyColours = 262,
  kRtfBadParagraph = 263,  // a paragraph value out of range
  kRtfRead = 256,
};

// The reply word's class of a failed read: only the low byte counts, and
// 0 and 7 (no RTF start, a bad paragraph value) are the program's mistakes.
[[nodiscard]] constexpr bool rtfStatusIsInvalid(int32_t status) noexcept {
  return (status & 0xFF) == 0 || (status & 0xFF) == 7;
}

// Reads a document into `out`: kRtfRead with `out` filled, or a status with
// `out` left empty. Never reads past `length`.
[[nodiscard]] int32_t readRtf(BlockContent& out, const uint8_t* bytes, size_t length);

class RtfReader {
 public:
  struct CharacterFormat {
    int32_t font = -1;
    uint16_t size = 24;
    uint8_t style = 0;
    uint8_t foreground = 0;
    uint8_t highlight = 0;
  };
  struct ParagraphFormat {
    uint8_t alignment = 0;
    uint8_t multiple = 0;
    int32_t lineSpacing = 0;
    int32_t spaceBefore = 0;
    int32_t spaceAfter = 0;
    int32_t leftIndent = 0;
    int32_t rightIndent = 0;
    int32_t firstLineIndent = 0;
  };
  enum Destination : uint8_t { kText = 0, kFontTable = 1, kColourTable = 2, kSkipped = 3 };
  struct GroupState {
    CharacterFormat character;
    ParagraphFormat paragraph;
    uint8_t skipCount = 1;
    Destination destination = kText;
  };

  RtfReader(BlockContent& out, const uint8_t* bytes, size_t length) noexcept
      : out_(out), bytes_(bytes), length_(length) {}

  // Reads the whole input; the status is kRtfRead or a failure.
  [[nodiscard]] int32_t run();

  // Appends one code point with the current format.
  void emit(uint32_t codePoint);
  // Emits U+FFFD for an unfinished UTF-8 sequence and for a pending high
  // surrogate first, then the code point.
  void emitAfterFlush(uint32_t codePoint);

 private:
  void fail(int32_t status) noexcept {
    if (status_ == 0) status_ = status;
  }
  [[nodiscard]] bool failed() const noexcept { return status_ != 0; }
  void flushPending();
  void openGroup();
  [[nodiscard]] bool closeGroup();
  void readControl();
  void controlWord(const char* word, size_t letters, bool hasNumber, int32_t number);
  void textWord(const char* word, size_t letters, bool hasNumber, int32_t number);
  void controlSymbol(uint8_t symbol);
  void hexEscape();
  void plainByte(uint8_t byte);
  void unicodeEscape(int32_t number);
  void beginFont(int32_t number);
  void finishFont();
  void storeColour();
  [[nodiscard]] bool consumeSkip() noexcept;

  BlockContent& out_;
  const uint8_t* bytes_;
  size_t length_;
  size_t position_ = 0;
  int32_t status_ = 0;
  int32_t depth_ = 0;
  GroupState state_{};
  GroupState stack_[kMaxRtfDepth]{};
  uint8_t skipRemaining_ = 0;
  int32_t defaultFont_ = 0;
  // The font entry being collected.
  bool collectingFont_ = false;
  int32_t fontNumber_ = 0;
  BlockFont font_{};
  bool nameStarted_ = false;
  int32_t fontNumbers_[kMaxBlockFonts] = {};
  BlockColour colour_{0, 0, 0, 1};
  Utf8Decoder utf8_{};
  uint32_t pendingHigh_ = 0;
};

}  // namespace talvenrik
