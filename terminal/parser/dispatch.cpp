/*
 * Finds the control function for a finished CSI, ESC or DCS sequence, and itself carries out the
 * line attributes, the alignment pattern and the character set designations. Plain CSI finals
 * index an array; the other keys are found by binary search in tables whose order is checked at
 * compile time. The CSI paths void the print transaction and, for most sequences, close an aligned
 * tab before the function runs. The functions read their parameters from the terminal, so sequence
 * must be filled in before a dispatch.
 */
#include <algorithm>
#include <array>

#include "terminal/parser/control_functions.h"
#include "terminal/parser/parser.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

using namespace controls;

// CSI without marker or intermediate, indexed by the final byte.
constexpr std::array<ControlFunction, 128> makeByFinal() {
  // Value-initialised, so a final without an entry stays null, which dispatchPlainCsi tests before
  // it calls.
  std::array<ControlFunction, 128> t{};
  t['@'] = ich;  t['A'] = cuu;  t['B'] = cud;  t['C'] = cuf;  t['D'] = cub;  t['E'] = cnl;
  t['F'] = cpl;  t['G'] = cha;  t['H'] = cup;  t['I'] = cht;  t['J'] = ed;   t['K'] = el;
  t['L'] = il;   t['M'] = dl;   t['N'] = ef;   t['O'] = ea;   t['P'] = dch;  t['S'] = su;
  t['T'] = sd;   t['W'] = ctc;  t['X'] = ech;  t['Y'] = cvt;  t['Z'] = cbt;
  t[']'] = linuxConsoleSettings;  t['^'] = simd;  t['`'] = hpa;
  t['a'] = hpr;  t['b'] = rep;  t['c'] = da1;  t['d'] = vpa;  t['e'] = vpr;  t['f'] = cup;
  t['g'] = tbc;  t['h'] = sm;   t['i'] = mc;   t['j'] = hpb;  t['k'] = vpb;  t['l'] = rm;
  t['m'] = sgr;  t['n'] = dsr;  t['o'] = daq;  t['r'] = decstbm;  t['s'] = decslrmOrScosc;
  t['t'] = windowOperations;  t['u'] = scorc;  t['x'] = decreqtparm;
  return t;
}
constexpr std::array<ControlFunction, 128> kCsiByFinal = makeByFinal();

struct CsiKeyEntry {
  uint8_t marker;
  uint8_t intermediate;
  uint8_t final;
  ControlFunction function;

  // Packs the three bytes in sort order, marker highest: '?', '$', 'p' gives 0x3F2470.
  constexpr uint32_t key() const { return uint32_t{marker} << 16 | uint32_t{intermediate} << 8 | final; }
};

// Sorted by marker << 16 | intermediate << 8 | final.
constexpr CsiKeyEntry kCsiByKey[] = {
    {0, ' ', '@', sl},   {0, ' ', 'A', sr},     {0, ' ', 'H', quad},     {0, ' ', 'S', spd},
    {0, ' ', 'U', slh},  {0, ' ', 'V', sll},    {0, ' ', '`', tate},     {0, ' ', 'a', tate},
    {0, ' ', 'b', tac},  {0, ' ', 'c', tcc},    {0, ' ', 'd', tsr},      {0, ' ', 'q', decscusr},
    {0, '!', 'p', decstr},
    {0, '"', 'p', decscl},  {0, '"', 'q', decsca},  {0, '"', 'v', decrqde},
    {0, '#', 'P', pushColours}, {0, '#', 'Q', popColours}, {0, '#', 'R', reportColours},
    {0, '#', 'S', reportSetting}, {0, '#', 'p', pushSgr}, {0, '#', 'q', popSgr},
    {0, '#', 'y', checksumSetting}, {0, '#', '{', pushSgr}, {0, '#', '|', reportSgr}, {0, '#', '}', popSgr},
    {0, '$', 'p', decrqmAnsi}, {0, '$', 'r', deccara}, {0, '$', 't', decrara}, {0, '$', 'u', decrqtsr},
    {0, '$', 'v', deccra},     {0, '$', 'w', decrqpsr}, {0, '$', 'x', decfra}, {0, '$', 'z', decera},
    {0, '$', '{', decsera},    {0, '$', '|', decscpp},  {0, '$', '}', decsasd}, {0, '$', '~', decssdt},
    {0, '&', 'u', decrqupss},
    {0, '\'', 'w', decefr}, {0, '\'', 'z', decelr}, {0, '\'', '{', decsle}, {0, '\'', '|', decrqlp},
    {0, '\'', '}', decic},  {0, '\'', '~', decdc},
    {0, '*', 'x', decsace}, {0, '*', 'y', decrqcra}, {0, '*', '|', decsnls},
    {0, '+', 'p', decsr},   {0, '+', 'r', decsmkr},
    {0, ',', 'u', decrqkt}, {0, ',', '|', decac}, {0, ',', '}', decatc}, {0, ',', '~', decps},
    {'<', 0, 'u', popKeyboardFlags},
    {'=', 0, 'c', da3}, {'=', 0, 'u', setKeyboardFlags},
    {'>', 0, 'T', resetTitleModes}, {'>', 0, 'c', da2}, {'>', 0, 'f', keyFormatOptions},
    {'>', 0, 'g', queryKeyModifierOptions}, {'>', 0, 'm', keyModifierOptions},
    {'>', 0, 'n', resetKeyModifierOptions}, {'>', 0, 'q', xtversion}, {'>', 0, 't', setTitleModes},
    {'>', 0, 'u', pushKeyboardFlags},
    {'?', 0, 'J', decsed}, {'?', 0, 'K', decsel}, {'?', 0, 'S', graphicsAttributes}, {'?', 0, 'W', decst8c},
    {'?', 0, 'g', queryKeyModifierOptions}, {'?', 0, 'h', decset}, {'?', 0, 'i', mcDec}, {'?', 0, 'l', decrst},
    {'?', 0, 'm', queryKeyModifierResource}, {'?', 0, 'n', dsrDec}, {'?', 0, 'r', restoreDecModes},
    {'?', 0, 's', saveDecModes}, {'?', 0, 'u', queryKeyboardFlags},
    {'?', '$', 'p', decrqmDec},
};

// Equal keys fail as well as misplaced ones: the search would only ever reach the first of two
// equal entries.
constexpr bool csiKeysSorted() {
  for (size_t i = 1; i < std::size(kCsiByKey); ++i) {
    if (kCsiByKey[i - 1].key() >= kCsiByKey[i].key()) return false;
  }
  return true;
}
static_assert(std::size(kCsiByKey) == 80);
static_assert(csiKeysSorted());

// Checks the two parts separately, as they are searched separately: escapes by key0, DCS keys by
// both bytes. The second loop starts one past the first DCS entry so that it does not compare it
// with the last escape, whose '~' is larger.
constexpr bool escDcsSorted(const KeyedControl* table) {
  for (int32_t i = 1; i < kEscEntryCount; ++i) {
    if (table[i - 1].key0 >= table[i].key0) return false;
  }
  for (int32_t i = kEscEntryCount + 1; i < kEscEntryCount + kDcsEntryCount; ++i) {
    const int a = table[i - 1].key0 << 8 | table[i - 1].key1;
    const int b = table[i].key0 << 8 | table[i].key1;
    if (a >= b) return false;
  }
  return true;
}

}  // namespace

// A new entry must go into its sorted place within its own part, and the matching count in the
// header must grow with it. DCS keys without an intermediate have 0 as key0 and therefore come
// first.
constexpr KeyedControl kEscDcsTable[kEscEntryCount + kDcsEntryCount] = {
    {'6', 0, decbi},  {'7', 0, decsc},   {'8', 0, decrc},  {'9', 0, decfi},  {'=', 0, deckpam},
    {'>', 0, deckpnm}, {'D', 0, ind},    {'E', 0, nel},    {'H', 0, hts},    {'I', 0, htj},
    {'J', 0, vts},    {'M', 0, ri},      {'N', 0, ss2},    {'O', 0, ss3},    {'T', 0, cch},
    {'V', 0, spa},    {'W', 0, epa},     {'Z', 0, decid},  {'c', 0, ris},    {'l', 0, lockMemory},
    {'m', 0, unlockMemory}, {'n', 0, ls2}, {'o', 0, ls3},  {'|', 0, ls3r},   {'}', 0, ls2r},
    {'~', 0, ls1r},
    {0, 'q', sixel},  {0, '{', decdld},  {0, '|', decudk}, {'!', 'u', decaupss}, {'$', 'p', decrsts},
    {'$', 'q', decrqss}, {'$', 't', decrsps}, {'+', 'Q', xtgetxres}, {'+', 'p', xtsettcap},
    {'+', 'q', xtgettcap}, {'+', 's', soundUpload},
};
static_assert(escDcsSorted(kEscDcsTable));
// Two key bytes, padding and an 8-byte pointer; a build with 4-byte pointers stops here.
static_assert(sizeof(KeyedControl) == 16);

namespace {

ControlFunction findEscFunction(uint8_t final) {
  const KeyedControl* begin = kEscDcsTable;
  const KeyedControl* end = kEscDcsTable + kEscEntryCount;
  const KeyedControl* it =
      std::lower_bound(begin, end, final, [](const KeyedControl& e, uint8_t f) { return e.key0 < f; });
  // lower_bound gives the first entry not below the final, which can be the end or another key, so
  // both are tested before use.
  return it != end && it->key0 == final ? it->function : nullptr;
}

}  // namespace


// Searches only the DCS part of the shared table, so an escape entry can't answer for a DCS key.
ControlFunction findDcsFunction(uint16_t key) noexcept {
  const KeyedControl* begin = kEscDcsTable + kEscEntryCount;
  const KeyedControl* end = begin + kDcsEntryCount;
  const KeyedControl* it = std::lower_bound(begin, end, key, [](const KeyedControl& e, uint16_t k) {
    return (e.key0 << 8 | e.key1) < k;
  });
  return it != end && (it->key0 << 8 | it->key1) == key ? it->function : nullptr;
}

// Each key in the DCS table has a case here, so class 4 is left for keys without a function. A new
// table entry needs its own case, or the filters will treat it as one of those.
uint8_t dcsClassOf(uint16_t key) noexcept {
  switch (key) {
    case 'q': return 0;
    case '|': return 1;
    case '$' << 8 | 'q': return 2;
    case '+' << 8 | 'p': case '+' << 8 | 'q': case '+' << 8 | 'Q': return 3;
    case '{': return 5;
    case '$' << 8 | 'p': case '$' << 8 | 't': case '!' << 8 | 'u': return 6;
    case '+' << 8 | 's': return 7;
    default: return 4;
  }
}

// Plain sequences get null here: the table has no entry with both marker and intermediate 0.
// dispatchCsi sends them to the array before it comes to this search.
ControlFunction findCsiFunction(int32_t marker, int32_t intermediate, uint8_t final) noexcept {
  const uint32_t key = static_cast<uint32_t>(marker) << 16 | static_cast<uint32_t>(intermediate) << 8 | final;
  const CsiKeyEntry* begin = kCsiByKey;
  const CsiKeyEntry* end = kCsiByKey + std::size(kCsiByKey);
  const CsiKeyEntry* it =
      std::lower_bound(begin, end, key, [](const CsiKeyEntry& e, uint32_t k) { return e.key() < k; });
  return it != end && it->key() == key ? it->function : nullptr;
}

void Parser::dispatchCsi(Terminal& t, uint8_t final) {
  if (t.sequence.csiPrivateMarker == 0 && t.sequence.csiIntermediate == 0) {
    dispatchPlainCsi(t, final);
    return;
  }
  t.voidPrintTransaction();
  // A sequence with an invalid marker does nothing more than void the print transaction.
  if (t.sequence.csiPrivateMarker == kCsiMarkerInvalid) return;
  if (final != 'm') {
    // The count is capped before it is used as an index. The search starts at 1 because no colon
    // can come before the first parameter.
    const int32_t count = std::min(t.sequence.csiParamCount, kMaxParams);
    bool colon = false;
    for (int32_t i = 1; i < count; ++i) colon = colon || t.sequence.csiSubParamFlags[i] != 0;
    // Colons mean something only to SGR and to the extended DECPS, which the
    // key lookup below reaches with its colons kept.
    const bool decpsKey = t.sequence.csiPrivateMarker == 0 && t.sequence.csiIntermediate == ',' && final == '~';
    if (colon && !decpsKey) return;
  }
  if (t.alignedTabActive) {
    // The mode requests ending in $p and the report request $w leave an aligned tab open. Other
    // sequences close it, even when the lookup then finds no function.
    const bool keepsCursor = t.sequence.csiIntermediate == '$' && (final == 'p' || final == 'w');
    if (!keepsCursor) t.endAlignedTab();
  }
  if (ControlFunction function = findCsiFunction(t.sequence.csiPrivateMarker, t.sequence.csiIntermediate, final)) {
    function(t, static_cast<int8_t>(final));
  }
}

void Parser::dispatchPlainCsi(Terminal& t, uint8_t final) {
  t.voidPrintTransaction();
  if (final == 'm') {
    // SGR keeps an aligned tab and takes colons.
    t.selectGraphicRendition();
    t.voidPrintTransaction();
    return;
  }
  // Colons mean nothing to the other plain finals: the sequence is dropped.
  const int32_t count = std::min(t.sequence.csiParamCount, kMaxParams);
  for (int32_t i = 1; i < count; ++i) {
    if (t.sequence.csiSubParamFlags[i] != 0) return;
  }
  // These leave the cursor where it is, so an aligned tab stays open.
  if (t.alignedTabActive && final != 'b' && final != 'c' && final != 'n' && final != 'x') t.endAlignedTab();
  // The range test has to come first, since a final of 128 or more would index past the array.
  if (final < 128 && kCsiByFinal[final] != nullptr) kCsiByFinal[final](t, static_cast<int8_t>(final));
  // Voided a second time so that no print transaction opened while the function ran outlives it.
  t.voidPrintTransaction();
}

void Parser::dispatchEsc(Terminal& t, uint8_t final) {
  if (final == 0x94) final = 'T';  // CCH in its 8-bit form
  // The 8-bit form was turned into 'T' above, so both forms reach cancelCharacter with the print
  // transaction still in place.
  if (final != 'T') t.voidPrintTransaction();
  if (ControlFunction function = findEscFunction(final)) function(t, static_cast<int8_t>(final));
}

// Carries out ESC # and its final: 3 and 4 make the halves of a double-height line, 6 a
// double-width line, 5 a normal line, and 8 fills the screen with E. Other finals close an aligned
// tab and are recorded, but change nothing else.
void Terminal::escHash(int32_t final) {
  endAlignedTab();
  sequence.lastSequence = LastSequence{3, 1, 0, 0, 0, static_cast<uint8_t>(final), '#', 0};
  CursorState& c = *activeCursor;
  const bool doubling = final == '3' || final == '4' || final == '6';
  if (doubling && !modes.leftRightMarginMode) {
    RowMeta* meta = cursorRowMeta();
    // Only a line of normal width is cut. One that is already doubled keeps its cells when it
    // changes to another doubled form.
    if (meta != nullptr && meta->lineAttribute == 0 && grid && columns >= 2) {
      // Only half the line stays visible: erase the rest, never splitting a
      // wide character.
      int32_t h = columns < 4 ? 1 : columns / 2;
      // With 80 columns h starts at 40. If column 39 holds the first half of a wide character, h
      // drops to 39 and both halves are erased.
      while (h > 0) {
        const Cell* lead = grid->peekCell(c.row, h - 1);
        if (lead == nullptr || !(lead->flags & CellFlag::WideLead)) break;
        --h;
      }
      // The blank keeps the pen's colours but drops what belongs to text, so the erased columns
      // join no link and no semantic zone.
      Cell erase = c.pen;
      erase.codePoint = 0;
      erase.fontBits = static_cast<uint8_t>(erase.fontBits & ~CellBits::Guarded);
      erase.underlineColor = static_cast<uint16_t>(erase.underlineColor & ~CellBits::SemanticZoneMask);
      erase.combining = 0;
      erase.linkId = 0;
      erase.extraRef = 0;
      grid->eraseSpan(c.row, h, columns - 1, erase);
    }
  }
  RowMeta* meta = cursorRowMeta();
  switch (final) {
    case '3':
    case '4':
    case '6':
      // The attribute is 1 for double width, 2 and 3 for the top and bottom half of double height,
      // and 0 for a normal line.
      if (!modes.leftRightMarginMode && meta != nullptr) meta->lineAttribute = final == '3' ? 2 : final == '4' ? 3 : 1;
      break;
    case '5':
      if (meta != nullptr) meta->lineAttribute = 0;
      if (grid) Grid::requestFullRefresh(grid.get());
      break;
    case '8': {
      // The alignment pattern covers the whole screen, so the margins are opened fully and the
      // cursor goes to the top left corner.
      c.topMargin = 0;
      c.bottomMargin = rows - 1;
      c.leftMargin = 0;
      c.rightMargin = columns - 1;
      modes.leftRightMarginMode = 0;
      c.row = 0;
      c.column = 0;
      // Of the pen's flags only the protection bit stays. This comes before the fill cell is
      // copied from the pen, so the Es show no bold, underline or the like.
      c.pen.flags = static_cast<uint16_t>(c.pen.flags & CellFlag::Protected);
      c.wrapPending = 0;
      if (grid) {
        Cell fill = c.pen;
        fill.codePoint = 'E';
        fill.combining = 0;
        fill.linkId = 0;
        fill.extraRef = 0;
        for (int32_t row = 0; row < rows; ++row) {
          if (RowMeta* m = grid->rowMeta(grid->activeBuffer, row)) {
            m->lineAttribute = 0;
            // With the wrap mark left on, a row of Es would still count as joined to its
            // neighbour.
            m->rowFlags = static_cast<uint8_t>(m->rowFlags & ~RowFlag::Wrapped);
          }
          grid->fillRowWithCell(row, 0, fill, columns);
        }
        Grid::requestFullRefresh(grid.get());
      }
      return;
    }
    default: return;
  }
  if (doubling) {
    const int32_t limit = rightLimit();
    // The cursor may stand beyond the right limit of the doubled line. It is pulled back, and a
    // wrap pending at the old column no longer applies.
    if (c.column > limit) {
      c.column = limit;
      c.wrapPending = 0;
    }
    if (grid) Grid::requestFullRefresh(grid.get());
  }
}

namespace {

// The character set a designation names: 94-character sets by intermediate
// and final, 96-character sets by final. -1 for a designation not listed.
int32_t charsetIdFor(bool set96, uint8_t intermediate, uint8_t final, uint8_t level) {
  // The 96-character sets take no intermediate. B, F, H, L and M need conformance level 65: at
  // level 64 an F gives -1, and the designation has no effect unless a soft set claims it.
  if (set96) {
    if (intermediate != 0) return -1;
    switch (final) {
      case '<': return 14;
      case 'A': return 13;
      case 'B': return level >= 65 ? 16 : -1;
      case 'F': return level >= 65 ? 17 : -1;
      case 'H': return level >= 65 ? 18 : -1;
      case 'L': return level >= 65 ? 19 : -1;
      case 'M': return level >= 65 ? 20 : -1;
      default: return -1;
    }
  }
  switch (intermediate) {
    case 0:
      switch (final) {
        // These five finals share id 0, ASCII, so a loaded soft set can still take over any of
        // them.
        case 'B': case '1': case '2': case 'I': case 'J': return 0;
        case '0': return 1;
        case 'A': return 2;
        case 'R': case 'f': return 3;
        case 'K': return 4;
        case 'Y': return 5;
        case 'E': case '6': case '`': return 6;
        case 'H': case '7': return 7;
        case 'C': case '5': return 8;
        case '4': return 9;
        case '=': return 10;
        case 'Z': return 11;
        case 'Q': case '9': return 12;
        case '<': return 14;
        case '>': return 15;
        default: return -1;
      }
    case '"':
      return final == '4' || final == '>' || final == '?' ? 0 : -1;
    case '%':
      // The same id as the plain final '<', so both designations select one set.
      if (final == '5') return 14;
      return final == '0' || final == '2' || final == '3' || final == '6' || final == '=' ? 0 : -1;
    case '&':
      return final == '4' || final == '5' ? 0 : -1;
    default: return -1;
  }
}

}  // namespace

// Puts a character set into G0 to G3. The target, the set size and the intermediate come from
// sequence, so a caller other than the parser has to fill them in before each call, as
// restoreCursorInformation does.
void Terminal::designateCharset(int32_t final) {
  static constexpr uint8_t kDesignators94[4] = {'(', ')', '*', '+'};
  static constexpr uint8_t kDesignators96[4] = {',', '-', '.', '/'};
  const int32_t target = sequence.designationTarget;
  const bool set96 = sequence.designation96 != 0;
  const uint8_t intermediate = sequence.designationIntermediate;
  const uint8_t designator =
      target >= 0 && target <= 3 ? (set96 ? kDesignators96[target] : kDesignators94[target]) : '(';
  // Recorded ahead of the checks, so a designation that is refused still becomes the last
  // sequence.
  sequence.lastSequence = LastSequence{3, 1, 0, 0, 0, static_cast<uint8_t>(final), designator, intermediate};
  // Used up here; if it stayed, a later designation without an intermediate would pick it up.
  sequence.designationIntermediate = 0;
  if (set96 && target == 0) return;  // a 96-character set never goes into G0
  if (target < 0 || target > 3) return;
  const int32_t id = charsetIdFor(set96, intermediate, static_cast<uint8_t>(final), conformanceLevel);
  // A loaded soft set claims its own designation, over ASCII or a key the
  // table does not list.
  const bool claimed = softCharset && softCharset->loaded && softCharset->final == final &&
                       softCharset->intermediate == intermediate && (softCharset->set96 != 0) == set96;
  // Id 100 marks the soft set. One loaded as 'B' takes the place of ASCII, but one loaded as '0'
  // loses to the built-in set with id 1.
  if (claimed && id <= 0) {
    charsetDesignation[target] = 100;
    return;
  }
  // An unknown designation leaves the earlier set in place.
  if (id < 0) return;
  charsetDesignation[target] = id;
}

}  // namespace talvenrik
