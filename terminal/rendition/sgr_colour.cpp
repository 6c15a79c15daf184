/*
 * Decodes SGR colours from a parameter array and a parallel flag array, where a non-zero flag
 * marks a value joined to the one before it. parseSgrExtendedColour reads one colour group and
 * moves the caller's index past it. applySgrColourPair takes a whole sequence that sets both
 * colours, and answers false with the pen untouched when the shape differs, so the sequence can
 * still be read group by group.
 */
#include "terminal/rendition/sgr_colour.h"

namespace talvenrik {
namespace {

// Range check before narrowing: a channel of 300 cast to uint8_t would otherwise turn into 44.
bool isByte(int32_t v) { return v >= 0 && v <= 255; }

}  // namespace

void parseSgrExtendedColour(const int32_t* params, const uint8_t* subParamFlags, int32_t count, int32_t& index,
                            uint16_t& colour, uint8_t& red, uint8_t& green, uint8_t& blue) noexcept {
  const int32_t i = index;
  if (i + 1 >= count) return;
  const int32_t mode = params[i + 1];
  // Tests all three channels before writing, so a bad one leaves the old colour whole. The caller
  // must make sure that at + 2 is below count.
  auto setRgb = [&](int32_t at) {
    if (!isByte(params[at]) || !isByte(params[at + 1]) || !isByte(params[at + 2])) return;
    colour = ColorDirect;
    red = static_cast<uint8_t>(params[at]);
    green = static_cast<uint8_t>(params[at + 1]);
    blue = static_cast<uint8_t>(params[at + 2]);
  };
  // A separate mode means the values are separate parameters too. In 38;5;300;1 the index still
  // moves to the 300, so the colour is dropped but the 1 is read next as bold.
  if (subParamFlags[i + 1] == 0) {
    if (mode == 5) {
      if (i + 2 < count) {
        if (isByte(params[i + 2])) colour = static_cast<uint16_t>(params[i + 2]);
        index = i + 2;
      } else {
        // A group cut short uses up what is left, so its remains are not read as attributes.
        index = count - 1;
      }
    } else if (mode == 2) {
      if (i + 4 < count) setRgb(i + 2);
      index = i + 4 < count ? i + 4 : count - 1;
    } else {
      // The length of an unknown mode is not known, so only the mode is skipped: in 38;7;3 the 3
      // still sets italic.
      index = i + 1;
    }
    return;
  }
  // The joined run is one group and is skipped whole, whether or not its colour is valid.
  int32_t end = i + 1;
  while (end + 1 < count && subParamFlags[end + 1] != 0) ++end;
  // The count includes the leading 38, 48 or 58: 38:2:10:20:30 has five elements, 38:2::10:20:30
  // has six.
  const int32_t elements = end - i + 1;
  if (mode == 5 && elements >= 3 && isByte(params[i + 2])) {
    colour = static_cast<uint16_t>(params[i + 2]);
  } else if (mode == 2 && elements == 5) {
    setRgb(i + 2);
  } else if (mode == 2 && elements >= 6) {
    setRgb(i + 3);  // element 3 names a colour space, which is not used
  }
  index = end;
}

bool applySgrColourPair(const int32_t* params, const uint8_t* subParamFlags, Cell& pen, int32_t count) noexcept {
  if (count != 6 && count != 7) return false;
  const int32_t s = count == 7 ? 1 : 0;
  int32_t attribute = -1;
  if (count == 7) {
    attribute = params[0];
    // A flag on parameter 1 means the 38 or 48 is a sub-parameter of the attribute, not a colour
    // of its own.
    if (attribute < 0 || attribute > 9 || attribute == 6 || subParamFlags[1] != 0) return false;
  }
  const int32_t x = params[s];
  const int32_t y = params[s + 3];
  if (!((x == 38 && y == 48) || (x == 48 && y == 38))) return false;
  if (params[s + 1] != 5 || params[s + 4] != 5) return false;
  const uint8_t joint = subParamFlags[s + 1];
  // The index must be joined the way its 5 is, or the general reading would
  // take the group differently.
  if (subParamFlags[s + 4] != joint || subParamFlags[s + 2] != joint || subParamFlags[s + 5] != joint) return false;
  if (subParamFlags[s + 3] != 0) return false;
  if (!isByte(params[s + 2]) || !isByte(params[s + 5])) return false;
  // The checks are over, so the pen can no longer end up half changed. The attribute goes first
  // because a reset after the colours would wipe them; -1 falls to default.
  switch (attribute) {
    case 0: resetPenRendition(pen); break;
    case 1: pen.flags |= CellFlag::Bold; break;
    case 2: pen.flags |= CellFlag::Faint; break;
    case 3: pen.flags |= CellFlag::Italic; break;
    case 4:
      pen.flags |= CellFlag::Underline;
      // Clears the old style before setting 1, so an earlier curly 3 does not linger.
      pen.styleBits = static_cast<uint8_t>((pen.styleBits & ~CellBits::UnderlineStyleMask) | 1);
      break;
    case 5:
      pen.flags |= CellFlag::Blink;
      pen.sizeBits &= static_cast<uint8_t>(~CellBits::RapidBlink);
      break;
    case 7: pen.flags |= CellFlag::Inverse; break;
    case 8: pen.flags |= CellFlag::Invisible; break;
    case 9: pen.flags |= CellFlag::Strike; break;
    default: break;
  }
  const auto a = static_cast<uint16_t>(params[s + 2]);
  const auto b = static_cast<uint16_t>(params[s + 5]);
  pen.foreground = x == 38 ? a : b;
  pen.background = x == 38 ? b : a;
  return true;
}

}  // namespace talvenrik
