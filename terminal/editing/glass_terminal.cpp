// The simple glass terminals a restored terminal may emulate: single-letter
// escape commands, ESC = row column addressing and, on two of them, ESC G
// attributes. Nothing else interprets their output.

#include <algorithm>

#include "core/control_bytes.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

// The numbers do not follow the order of travel: ESC = leads to kAddress, which awaits the row
// byte, then to kRowTaken, which awaits the column byte.
enum GlassState : uint8_t { kGround = 0, kAfterEscape = 1, kRowTaken = 2, kAddress = 3, kAttribute = 4 };

constexpr uint8_t kBel = 0x07;
constexpr uint8_t kBs = 0x08;
constexpr uint8_t kVt = 0x0B;
constexpr uint8_t kFormFeed = 0x0C;
// Address bytes are offset by 32 to stay printable: a space means 0 and an asterisk (42) means 10.
constexpr int32_t kAddressBias = 32;

// Only the first two glass emulations know ESC G.
bool takesAttributes(const Terminal& t) { return t.emulation == 3 || t.emulation == 4; }

void home(Terminal& t) {
  CursorState& c = *t.activeCursor;
  c.row = 0;
  c.column = 0;
  c.wrapPending = 0;
}

void ground(Terminal& t, uint8_t byte) {
  CursorState& c = *t.activeCursor;
  switch (byte) {
    case kEsc: t.glassState = kAfterEscape; return;
    case kBel: t.ringBell(); return;
    case kBs:
      // Backspace stops at column 0 and does not climb to the row above.
      if (c.column > 0) --c.column;
      c.wrapPending = 0;
      return;
    // Tab stops are fixed at every eighth column: column 10 goes to 16, and the last column is the
    // limit.
    case kTab: c.column = std::min((c.column / 8) * 8 + 8, std::max(t.columns - 1, 0)); return;
    case kLf:
    case kVt:
    case kFormFeed: t.noteCursorRow(); return;
    case kCr:
      c.column = t.lineHomeColumn();
      c.wrapPending = 0;
      return;
    default: break;
  }
  // Control bytes not handled above are dropped.
  if (byte >= 0x20) t.printByte(byte);
}

void afterEscape(Terminal& t, uint8_t byte) {
  // Reset first, so an unknown command byte is swallowed and the next byte is plain input; only =
  // and G set another state.
  t.glassState = kGround;
  switch (byte) {
    case '*':
    case '+':
    case ':':
      t.eraseInDisplay(2);
      home(t);
      return;
    case ';':
    case 'H': home(t); return;
    case '=': t.glassState = kAddress; return;
    case 'G':
      // Elsewhere G takes no argument, and the byte after it is treated as ordinary input.
      if (takesAttributes(t)) t.glassState = kAttribute;
      return;
    case 'T': t.eraseInLine(0); return;
    case 'Y': t.eraseInDisplay(0); return;
    default: return;
  }
}

void address(Terminal& t, uint8_t columnByte) {
  CursorState& c = *t.activeCursor;
  // On 24 rows the byte 55 gives row 23; larger bytes stay there, and bytes below 32 give row 0.
  c.row = std::clamp(static_cast<int32_t>(t.glassRow) - kAddressBias, 0, std::max(t.rows - 1, 0));
  c.column = std::clamp(static_cast<int32_t>(columnByte) - kAddressBias, 0, std::max(t.columns - 1, 0));
  c.wrapPending = 0;
}

// The attribute byte replaces the pen's attributes whole.
void attribute(Terminal& t, uint8_t a) {
  Cell& pen = t.activeCursor->pen;
  uint16_t flags = 0;
  // Bits combine: 9 sets blink and underline.
  if (a & 1) flags |= CellFlag::Blink;
  if (a & 2) flags |= CellFlag::Inverse;
  if (a & 4) flags |= CellFlag::Faint;
  if (a & 8) flags |= CellFlag::Underline;
  pen.flags = flags;
  const uint8_t underlineStyle = (a & 8) ? 1 : 0;
  // The style must agree with the Underline flag, so it is set to 1 or cleared along with it.
  pen.styleBits = static_cast<uint8_t>((pen.styleBits & ~CellBits::UnderlineStyleMask) | underlineStyle);
  // An earlier rapid blink would otherwise survive the replacement.
  pen.sizeBits = static_cast<uint8_t>(pen.sizeBits & ~CellBits::RapidBlink);
}

}  // namespace

void Terminal::glassTerminalInput(uint8_t byte) {
  switch (glassState) {
    case kAfterEscape: afterEscape(*this, byte); return;
    case kAddress:
      // The row is held until the column arrives, so the cursor moves once, with both known.
      glassRow = byte;
      glassState = kRowTaken;
      return;
    case kRowTaken:
      glassState = kGround;
      address(*this, byte);
      return;
    case kAttribute:
      glassState = kGround;
      attribute(*this, byte);
      return;
    default: ground(*this, byte); return;
  }
}

}  // namespace talvenrik
