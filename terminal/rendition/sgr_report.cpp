/*
 * Turns a pen into SGR parameter text. writeSgrReport appends the attributes and then calls
 * appendColour for foreground and background, all into one ReplyBuffer. Since the text opens with
 * a reset, only what differs from the default has to be named.
 */
#include "terminal/rendition/sgr_report.h"

namespace talvenrik {
namespace {

// One colour role: the direct form, then the indexed forms with their bases
// for the eight normal and the eight bright colours.
void appendColour(ReplyBuffer& reply, uint16_t colour, const uint8_t (&rgb)[3], const char (&direct)[8],
                  const char (&indexed)[6], int32_t normalBase, int32_t brightBase) noexcept {
  // The leading 0 has already restored the default colour.
  if (colour == ColorDefault) return;
  if (colour == ColorDirect) {
    reply.appendText(direct);
    const int32_t channels[3] = {rgb[0], rgb[1], rgb[2]};
    reply.appendColonList(channels, 3);
    return;
  }
  // The direct prefixes carry their own semicolon; the indexed ones do not, so it is written here
  // for all three forms.
  reply.appendByte(";");
  if (colour < 8) {
    // Foreground 3 gives 30 + 3 = 33.
    reply.appendInt(normalBase + colour);
  } else if (colour < 16) {
    // Background 12 gives 100 + 12 - 8 = 104.
    reply.appendInt(brightBase + colour - 8);
  } else {
    reply.appendText(indexed);
    reply.appendInt(colour);
  }
}

}  // namespace

void writeSgrReport(const Cell& pen, ReplyBuffer& reply) noexcept {
  const uint16_t flags = pen.flags;
  reply.appendByte("0");
  if (flags & CellFlag::Bold) reply.appendPair(";1");
  bool doubleUnderline = false;
  if (flags & CellFlag::Underline) {
    const int32_t style = pen.styleBits & CellBits::UnderlineStyleMask;
    if (style == 2) {
      // Written as SGR 21 after the other attributes.
      doubleUnderline = true;
    } else if (style >= 3 && style <= 5) {
      reply.appendTriple(";4:");
      reply.appendInt(style);
    } else {
      // Plain 4 also covers style values outside 2 to 5.
      reply.appendPair(";4");
    }
  }
  // RapidBlink just selects between 5 and 6; without the Blink flag it is not reported.
  if (flags & CellFlag::Blink) reply.appendPair((pen.sizeBits & CellBits::RapidBlink) ? ";6" : ";5");
  if (flags & CellFlag::Inverse) reply.appendPair(";7");
  if (flags & CellFlag::Invisible) reply.appendPair(";8");
  if (flags & CellFlag::Faint) reply.appendPair(";2");
  if (flags & CellFlag::Italic) reply.appendPair(";3");
  if (flags & CellFlag::Strike) reply.appendPair(";9");
  if (doubleUnderline) reply.appendTriple(";21");
  // The double colon leaves the colour space element empty, which parseSgrExtendedColour skips
  // when it reads six elements.
  appendColour(reply, pen.foreground, pen.foregroundRgb, ";38:2::", "38:5:", 30, 90);
  appendColour(reply, pen.background, pen.backgroundRgb, ";48:2::", "48:5:", 40, 100);
}

}  // namespace talvenrik
