// Tektronix 4014 mode: the program's output is drawn into a display list of
// vectors, points and characters instead of the text screen, which keeps its
// state untouched until the mode ends.

#include <algorithm>
#include <cstring>
#include <new>

#include "core/control_bytes.h"
#include "terminal/osc/terminal_capability.h"
#include "terminal/parser/parser.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

constexpr uint8_t kEtx = 0x03;
constexpr uint8_t kEnq = 0x05;
constexpr uint8_t kBel = 0x07;
constexpr uint8_t kFormFeed = 0x0C;
constexpr uint8_t kCan = 0x18;
constexpr uint8_t kSub = 0x1A;
constexpr uint8_t kFs = 0x1C;
constexpr uint8_t kGs = 0x1D;
constexpr uint8_t kRs = 0x1E;
constexpr uint8_t kUs = 0x1F;
constexpr uint8_t kDel = 0x7F;

constexpr int32_t kMaxX = kTektronixWidth - 1;
constexpr int32_t kMaxY = kTektronixHeight - 1;
// Left margin of the second text column; alphaLineFeed switches between this and 0.
constexpr int32_t kSecondColumn = 2048;

enum TektronixGraphMode : uint8_t { kAlpha = 0, kGraph = 1, kPointPlot = 2, kIncrementalPlot = 3 };
enum TektronixEscape : uint8_t { kNoEscape = 0, kAfterEscape = 1, kInsideCsi = 3 };

constexpr uint8_t kSeenExtra = kTektronixSeenExtra;
constexpr uint8_t kSeenLowY = kTektronixSeenLowY;

// Measures are in display list units. Y grows upwards, so text starts at topLine and each line
// feed subtracts lineHeight. Size 0 starts at 3032 and its 35th line lies at 3032 - 34 * 88 = 40.
struct CharacterSize {
  int32_t advance;
  int32_t lineHeight;
  int32_t topLine;
};

constexpr CharacterSize kCharacterSizes[4] = {
    {56, 88, 3032},
    {51, 82, 3038},
    {34, 53, 3067},
    {31, 48, 3072},
};

// ESC ` .. ESC o choose the line style by their low three bits; 5..7 are
// solid again.
constexpr uint8_t kLineStyleOfLowBits[8] = {0, 1, 2, 3, 4, 0, 0, 0};

// The mask keeps the index within the four sizes.
const CharacterSize& sizeOf(const Terminal& t) { return kCharacterSizes[t.tektronixCharSize & 3]; }

// Starts the address registers at the beam, so that any part a shortened address leaves out keeps
// the beam's value.
void loadAddress(Terminal& t) {
  t.tektronixAddressX = t.tektronixPosition[0];
  t.tektronixAddressY = t.tektronixPosition[1];
}

// The display list and beam are left as they are; only the mode, a pending escape and the parser
// state are reset.
void leaveMode(Terminal& t) {
  t.tektronixMode = 0;
  t.tektronixEscapeState = kNoEscape;
  t.mode7400 = 0;
  t.sequence.parserState = kStateGround;
}

// Adds an entry; a full list (or one that could not be had) loses it and
// says so through the overflow flag.
void addEntry(Terminal& t, const TektronixEntry& entry) {
  // The list is allocated on the first entry, and a failed allocation is tried again with the next
  // one.
  if (!t.tektronixList) t.tektronixList.reset(new (std::nothrow) TektronixEntry[kTektronixListEntries]);
  if (!t.tektronixList || t.tektronixCount >= kTektronixListEntries) {
    t.tektronixOverflow = 1;
    return;
  }
  t.tektronixList[t.tektronixCount++] = entry;
}

TektronixEntry plotted(TektronixEntryKind kind, const Terminal& t, int32_t x, int32_t y) {
  TektronixEntry entry;
  entry.kind = kind;
  entry.lineStyle = t.tektronixLineStyle;
  entry.x = static_cast<uint16_t>(x);
  entry.y = static_cast<uint16_t>(y);
  return entry;
}

// Graph vectors carry the alpha cursor along; point and incremental plotting move the beam alone.
void moveBeam(Terminal& t, int32_t x, int32_t y, bool withAlphaCursor) {
  t.tektronixPosition[0] = x;
  t.tektronixPosition[1] = y;
  if (withAlphaCursor) {
    t.tektronixAlphaCursor[0] = x;
    t.tektronixAlphaCursor[1] = y;
  }
}

// Keeps the finished page in the previous list, then starts an empty one in alpha mode. The alpha
// cursor goes to the top left, but the beam, character size and line style stay.
void eraseScreenPage(Terminal& t) {
  if (t.tektronixCount > 0 && t.tektronixList) {
    if (!t.tektronixPreviousList) {
      t.tektronixPreviousList.reset(new (std::nothrow) TektronixEntry[kTektronixListEntries]);
    }
    if (t.tektronixPreviousList) {
      std::memcpy(t.tektronixPreviousList.get(), t.tektronixList.get(),
                  sizeof(TektronixEntry) * static_cast<size_t>(t.tektronixCount));
    }
  }
  // Erasing an empty page sets this to 0 too, so an older copy still held in the buffer no longer
  // counts. Must be read before tektronixCount is cleared.
  t.tektronixPreviousCount = t.tektronixPreviousList ? t.tektronixCount : 0;
  t.tektronixCount = 0;
  t.tektronixOverflow = 0;
  t.tektronixOverflowSeen = 0;
  t.tektronixSeen = 0;
  t.tektronixGraphMode = kAlpha;
  t.tektronixEscapeState = kNoEscape;
  loadAddress(t);
  t.tektronixAlphaCursor[0] = 0;
  t.tektronixAlphaCursor[1] = sizeOf(t).topLine;
  t.tektronixMargin = 0;
}

// ESC ENQ: the beam position as the 4014 reports it, in its 10-bit form.
void reportBeam(Terminal& t) {
  // Bits 7 to 11 and bits 2 to 6 each go into a byte tagged 0x20; the two lowest bits are dropped.
  // For 2048 the high byte is 0x10 | 0x20 = 0x30 and the low byte is 0x20.
  const auto high = [](int32_t v) { return static_cast<char>(((v >> 7) & 0x1F) | 0x20); };
  const auto low = [](int32_t v) { return static_cast<char>(((v >> 2) & 0x1F) | 0x20); };
  const int32_t x = t.tektronixPosition[0];
  const int32_t y = t.tektronixPosition[1];
  const char report[6] = {' ', high(x), low(x), high(y), low(y), '\r'};
  t.writeReply(capabilityKind(TerminalCapability::ReadTektronixCursor), report, sizeof report);
  // Makes tektronixInput discard input until a control byte or DEL arrives.
  t.tektronixSkipAfterReport = 1;
}

void afterEscape(Terminal& t, uint8_t byte) {
  // Cleared first, so every byte ends the sequence, known or not; only '[' sets a new state.
  t.tektronixEscapeState = kNoEscape;
  switch (byte) {
    case kEtx:
    case kCan: leaveMode(t); return;
    case kEnq: reportBeam(t); return;
    case kFormFeed: eraseScreenPage(t); return;
    case kSub: t.tektronixCrosshair = 1; return;
    case '[':
      t.tektronixEscapeState = kInsideCsi;
      t.tektronixCsiCount = 0;
      return;
    case '8':
    case '9':
    case ':':
    // '8' to ';' map to sizes 0 to 3, the valid indices of kCharacterSizes.
    case ';': t.tektronixCharSize = static_cast<uint8_t>(byte - '8'); return;
    default:
      if (byte >= 0x60 && byte <= 0x6F) t.tektronixLineStyle = kLineStyleOfLowBits[byte & 7];
      return;
  }
}

// Swallows a whole CSI sequence so that its bytes are not drawn. Only CSI ? 38 l has an effect;
// CAN or SUB abandons the sequence, and ESC starts a new one.
void insideCsi(Terminal& t, uint8_t byte) {
  if (byte == kCan || byte == kSub) {
    t.tektronixEscapeState = kNoEscape;
    return;
  }
  if (byte == kEsc) {
    t.tektronixEscapeState = kAfterEscape;
    return;
  }
  if (byte >= 0x20 && byte <= 0x3F) {
    if (t.tektronixCsiCount < sizeof t.tektronixCsiBytes) t.tektronixCsiBytes[t.tektronixCsiCount] = byte;
    // Counting continues after the buffer is full, so a longer sequence that begins with ?38 does
    // not match the length of 3 tested below.
    if (t.tektronixCsiCount < 255) ++t.tektronixCsiCount;
    return;
  }
  if (byte >= 0x40 && byte <= 0x7E) {
    t.tektronixEscapeState = kNoEscape;
    static constexpr uint8_t kExit[3] = {'?', '3', '8'};
    if (byte == 'l' && t.tektronixCsiCount == 3 && std::memcmp(t.tektronixCsiBytes, kExit, 3) == 0) leaveMode(t);
  }
}

// A complete address in graph or point plot mode.
void addressComplete(Terminal& t) {
  const int32_t x = std::clamp(t.tektronixAddressX, 0, kMaxX);
  const int32_t y = std::clamp(t.tektronixAddressY, 0, kMaxY);
  if (t.tektronixGraphMode == kGraph) {
    // The first address after GS only positions the beam. Each later one draws from the previous
    // beam position to the new address.
    if (t.tektronixDarkVector) {
      t.tektronixDarkVector = 0;
    } else {
      TektronixEntry vector = plotted(TektronixEntryKind::vector, t, t.tektronixPosition[0], t.tektronixPosition[1]);
      vector.x2 = static_cast<uint16_t>(x);
      vector.y2 = static_cast<uint16_t>(y);
      addEntry(t, vector);
    }
    moveBeam(t, x, y, true);
  } else {
    addEntry(t, plotted(TektronixEntryKind::point, t, x, y));
    moveBeam(t, x, y, false);
  }
  t.tektronixSeen = 0;
  // The registers take the clamped values, so the next shortened address builds on the beam's real
  // position.
  t.tektronixAddressX = x;
  t.tektronixAddressY = y;
}

// Bits 5 and 6 tell the byte kinds apart: below 0x40 is a high part, from 0x60 a low Y, and
// between them the low X that completes the address. Starting from 0,0, the bytes 0x21 0x62 0x21
// 0x43 give Y = 128 + 8 = 136 and X = 128 + 12 = 140. Parts not sent keep their earlier value.
void addressByte(Terminal& t, uint8_t byte) {
  const int32_t v = byte & 0x1F;
  if (byte < 0x40) {
    // High X and high Y share one byte range; a low Y already seen means this is high X.
    if (t.tektronixSeen & kSeenLowY) {
      t.tektronixAddressX = (t.tektronixAddressX & ~(0x1F << 7)) | (v << 7);
    } else {
      t.tektronixAddressY = (t.tektronixAddressY & ~(0x1F << 7)) | (v << 7);
    }
    return;
  }
  if (byte >= 0x60) {
    if (!(t.tektronixSeen & kSeenLowY)) {
      t.tektronixAddressY = (t.tektronixAddressY & ~(0x1F << 2)) | (v << 2);
      t.tektronixSeen |= kSeenLowY;
      return;
    }
    if (t.tektronixSeen & kSeenExtra) return;
    // The byte taken as low Y was the 4014's extra byte of low-order bits.
    const int32_t extra = (t.tektronixAddressY >> 2) & 0x1F;
    // Bits 0 and 1 of the extra byte belong to Y, bits 2 and 3 to X. With extra = 6, Y ends in 2
    // and X in 1; the new byte then supplies bits 2 to 6 of Y.
    t.tektronixAddressY = (t.tektronixAddressY & ~0x7F) | (extra & 3) | (v << 2);
    t.tektronixAddressX = (t.tektronixAddressX & ~3) | ((extra >> 2) & 3);
    t.tektronixSeen |= kSeenExtra;
    return;
  }
  t.tektronixAddressX = (t.tektronixAddressX & ~(0x1F << 2)) | (v << 2);
  addressComplete(t);
}

void incrementalPlot(Terminal& t, uint8_t byte) {
  if (byte == ' ') {
    t.tektronixPenDown = 0;
    return;
  }
  if (byte == 'P') {
    t.tektronixPenDown = 1;
    return;
  }
  // The low four bits are right, left, up and down, and opposite bits cancel out. 'E' (0x45) steps
  // by +1,+1 and 'J' (0x4A) by -1,-1.
  const int32_t dx = (byte & 1) - ((byte >> 1) & 1);
  const int32_t dy = ((byte >> 2) & 1) - ((byte >> 3) & 1);
  const int32_t x = std::clamp(t.tektronixPosition[0] + dx, 0, kMaxX);
  const int32_t y = std::clamp(t.tektronixPosition[1] + dy, 0, kMaxY);
  moveBeam(t, x, y, false);
  if (t.tektronixPenDown) addEntry(t, plotted(TektronixEntryKind::point, t, x, y));
}

// Drops a half-received address, so the new mode starts from the beam.
void selectGraphMode(Terminal& t, uint8_t mode) {
  t.tektronixGraphMode = mode;
  t.tektronixSeen = 0;
  loadAddress(t);
}

void groundByte(Terminal& t, uint8_t byte) {
  switch (byte) {
    case kBel:
      if (t.tektronixGraphMode == kGraph) {
        // In graph mode BEL does not ring: it cancels the dark move, so the first address after GS
        // draws a vector.
        t.tektronixDarkVector = 0;
      } else {
        t.ringBell();
      }
      return;
    case kEsc: t.tektronixEscapeState = kAfterEscape; return;
    case kFs: selectGraphMode(t, kPointPlot); return;
    case kGs:
      selectGraphMode(t, kGraph);
      t.tektronixDarkVector = 1;
      return;
    case kRs:
      selectGraphMode(t, kIncrementalPlot);
      t.tektronixPenDown = 0;
      return;
    case kUs:
      selectGraphMode(t, kAlpha);
      // Text continues where drawing stopped. The margin is unchanged, so a carriage return goes
      // back to the text column.
      t.tektronixAlphaCursor[0] = t.tektronixPosition[0];
      t.tektronixAlphaCursor[1] = t.tektronixPosition[1];
      return;
    default: break;
  }
  // Control bytes not handled above reach the alpha code in every mode, so CR or LF moves the
  // alpha cursor even while plotting.
  if (t.tektronixGraphMode == kAlpha || byte < 0x20) {
    t.tektronixAlpha(byte);
  } else if (t.tektronixGraphMode == kIncrementalPlot) {
    incrementalPlot(t, byte);
  } else {
    addressByte(t, byte);
  }
}

void alphaLineFeed(Terminal& t) {
  const CharacterSize& size = sizeOf(t);
  t.tektronixAlphaCursor[1] -= size.lineHeight;
  // Below the bottom, text moves to the top of the other column without erasing. At size 0 the
  // 35th feed from the top gives 40 - 88 = -48, which moves it to y 3032 and x 2048; the next
  // overflow returns to margin 0.
  if (t.tektronixAlphaCursor[1] < 0) {
    t.tektronixAlphaCursor[1] = size.topLine;
    t.tektronixMargin = t.tektronixMargin == 0 ? kSecondColumn : 0;
    t.tektronixAlphaCursor[0] = t.tektronixMargin;
  }
}

}  // namespace

void Terminal::tektronixInput(uint8_t byte) {
  if (tektronixSkipAfterReport) {
    // Bytes of 0x20 and above, except DEL, are dropped here. The byte that ends the skipping is
    // still processed below.
    if (byte >= 0x20 && byte != kDel) return;
    tektronixSkipAfterReport = 0;
  }
  switch (tektronixEscapeState) {
    case kAfterEscape: afterEscape(*this, byte); break;
    case kInsideCsi: insideCsi(*this, byte); break;
    default: groundByte(*this, byte); break;
  }
  // Set after the byte has been handled, so it also covers an overflow caused by this byte.
  // eraseScreenPage clears both flags.
  if (tektronixOverflow) tektronixOverflowSeen = 1;
}

// Only the alpha cursor moves; the beam stays put until a plotting mode moves it.
void Terminal::tektronixAlpha(uint8_t byte) {
  const CharacterSize& size = sizeOf(*this);
  int32_t& x = tektronixAlphaCursor[0];
  switch (byte) {
    case '\b': x = std::max(x - size.advance, tektronixMargin); return;
    case '\t': x = std::clamp(x + size.advance, 0, kMaxX); return;
    case '\n': alphaLineFeed(*this); return;
    case '\r': x = tektronixMargin; return;
    default: break;
  }
  if (byte < 0x20 || byte > 0x7E) return;
  TektronixEntry character;
  character.kind = TektronixEntryKind::character;
  character.charSize = tektronixCharSize;
  // Clamped before narrowing, so an out-of-range cursor cannot wrap round in 16 bits.
  character.x = static_cast<uint16_t>(std::clamp(x, 0, kMaxX));
  character.y = static_cast<uint16_t>(std::clamp(tektronixAlphaCursor[1], 0, kMaxY));
  character.code = byte;
  addEntry(*this, character);
  x += size.advance;
  if (x > kMaxX) {
    x = tektronixMargin;
    alphaLineFeed(*this);
  }
}

}  // namespace talvenrik
