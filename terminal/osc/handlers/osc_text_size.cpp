// OSC 66 text sizing: the size keys and their checks, text written
// at a scaled size (cluster by cluster, or as one block), the whole-text
// extension's placement and column query, and the measurement it answers
// with. Whatever cannot be shown at its size is printed plainly.

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "core/char_width.h"
#include "core/grapheme.h"
#include "core/utf8.h"
#include "terminal/osc/osc_arguments.h"
#include "terminal/parser/terminal.h"
#include "terminal/osc/handlers/text_size_sources.h"

namespace talvenrik {

// Gathers the places whose cells may still name a size slot, for assignTextSizeSlot to look
// through. The pointers are borrowed from the terminal, so callers build the sources afresh for
// each assignment instead of keeping them.
TextSizeCellSources textSizeSources(Terminal& t) {
  TextSizeCellSources sources;
  sources.grid = t.grid.get();
  sources.statusLine = t.statusLine.get();
  sources.statusLineCells = t.statusLine ? static_cast<size_t>(kMaxScreenSide) : 0;
  // Text scrolled off the screen keeps its slot: freeing it would give the
  // scrollback's blocks another size.
  if (t.scrollback) {
    sources.context = t.scrollback.get();
    sources.scanScrollback = [](void* context, uint16_t wanted) -> uint16_t {
      Scrollback& scrollback = *static_cast<Scrollback*>(context);
      uint16_t seen = 0;
      // The walk ends as soon as every wanted slot has been seen, which spares a long scrollback a
      // full scan.
      for (int32_t i = 0; i < scrollback.lineCount && seen != wanted; ++i) {
        const ScrollbackLine* line = scrollback.lineAt(i);
        if (line == nullptr || line->cells == nullptr) continue;
        // Only the bits still missing are asked for. With wanted 0b0110 and seen 0b0010, the next
        // line is searched for 0b0100 alone. A negative cell count is taken as an empty line.
        seen = static_cast<uint16_t>(
            seen | slotsNamedInCells(line->cells, static_cast<size_t>(std::max(line->cellCount, 0)),
                                     static_cast<uint16_t>(wanted & ~seen)));
      }
      return seen;
    };
  }
  return sources;
}

namespace {

constexpr size_t kTextPartLimit = 4096;
constexpr size_t kSizedCodePointLimit = 4096;
constexpr int32_t kColumnLimit = 1024;
constexpr uint32_t kVariationText = 0xFE0E;
constexpr uint32_t kVariationEmoji = 0xFE0F;
constexpr uint32_t kKeycap = 0x20E3;

// The parsed keys; -1 where a key was not given.
struct SizeKeys {
  int32_t s = -1, w = -1, n = -1, d = -1, v = -1, h = -1, p = -1, q = -1, i = -1, c = -1;
};

// One row for each key. The member pointer lets a single loop in parseSizeKeys store the value,
// check its range and notice repeats for every key.
struct KeyRule {
  char key;
  int32_t SizeKeys::*field;
  int32_t low;
  int32_t high;
};

// Both bounds are inclusive. p and q are switches that accept nothing but 1, so "p=0" makes the
// whole command malformed.
constexpr KeyRule kKeyRules[] = {
    {'s', &SizeKeys::s, 1, 7},  {'w', &SizeKeys::w, 0, 7},   {'n', &SizeKeys::n, 0, 15}, {'d', &SizeKeys::d, 0, 15},
    {'v', &SizeKeys::v, 0, 2},  {'h', &SizeKeys::h, 0, 3},   {'p', &SizeKeys::p, 1, 1},  {'q', &SizeKeys::q, 1, 1},
    {'i', &SizeKeys::i, 0, 255}, {'c', &SizeKeys::c, 1, kColumnLimit},
};

// Reads the metadata; none for anything malformed.
std::optional<SizeKeys> parseSizeKeys(std::string_view metadata) {
  SizeKeys keys;
  if (metadata.empty()) return keys;
  // A trailing colon is refused here; an empty item between two colons fails the length test in
  // the loop.
  if (metadata.back() == ':') return std::nullopt;
  TextCursor cursor{metadata.size(), metadata.data()};
  while (!cursor.empty()) {
    const std::string_view item = nextField(cursor, ':');
    // The shortest item is a key, "=" and one digit, as in "s=2".
    if (item.size() < 3 || item[1] != '=') return std::nullopt;
    const auto* rule = std::find_if(std::begin(kKeyRules), std::end(kKeyRules), [&](const KeyRule& r) { return r.key == item[0]; });
    // A field that no longer holds -1 was already given, so "s=2:s=3" is refused as a whole and
    // neither value wins.
    if (rule == std::end(kKeyRules) || keys.*(rule->field) != -1) return std::nullopt;
    const std::string_view value = item.substr(2);
    // The length and the 65535 bound keep the sum below far inside int32_t; the key's own range is
    // tested after it. Leading zeros are allowed within the length, so "c=01024" is read as 1024.
    if (value.size() > (rule->key == 'c' ? 5u : 3u) || !isDecimalAtMost(value.size(), value.data(), 65535)) return std::nullopt;
    int32_t number = 0;
    for (char ch : value) number = number * 10 + (ch - '0');
    if (number < rule->low || number > rule->high) return std::nullopt;
    keys.*(rule->field) = number;
  }
  const int32_t d = std::max(keys.d, 0);
  const int32_t n = std::max(keys.n, 0);
  // Without a denominator the numerator must be zero too, and with one the fraction must stay
  // below 1: n=1:d=2 passes, n=2:d=2 does not.
  if (d == 0 ? n != 0 : n >= d) return std::nullopt;
  const bool whole = keys.p == 1;
  if (keys.h == 3 && !whole) return std::nullopt;
  if (whole) {
    // These are compared with -1 and not with 0, so even an explicit "w=0" is refused beside p=1.
    if (keys.d != -1 || keys.n != -1 || keys.v != -1 || keys.w != -1) return std::nullopt;
    if (keys.q == 1) {
      // A query measures the columns itself, so a width sent with it is overwritten. A placement
      // has to bring its own c.
      keys.c = 0;
    } else if (keys.c == -1) {
      return std::nullopt;
    }
  } else if (keys.c != -1 || keys.i != -1 || keys.q != -1) {
    return std::nullopt;
  }
  return keys;
}

// Malformed sequences become U+FFFD.
std::vector<uint32_t> decodeText(std::string_view text) {
  std::vector<uint32_t> out;
  out.reserve(text.size());
  Utf8Decoder decoder;
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    const auto byte = static_cast<uint8_t>(text[i]);
    // Read before feed(), which may change the expected count. In the bytes C3 41 the 41 breaks
    // the sequence: U+FFFD is pushed, the index stays, and the next round decodes 41 as "A".
    const bool midSequence = decoder.expected != 0;
    const int result = decoder.feed(byte, cp);
    if (result == Utf8Decoder::kCodePoint) out.push_back(cp);
    if (result == Utf8Decoder::kMalformed) {
      out.push_back(0xFFFD);
      // A byte that broke a sequence begins the next character.
      if (midSequence && (byte & 0xC0) != 0x80) continue;
    }
    ++i;
  }
  // Text that ends inside a sequence still yields one U+FFFD for it.
  if (decoder.expected != 0) out.push_back(0xFFFD);
  return out;
}


bool isKeycapBase(uint32_t cp) { return cp == '#' || cp == '*' || (cp >= '0' && cp <= '9'); }
bool mayTakeEmoji(uint32_t cp) { return (codePointProperty(cp) & kPropertyPictographic) != 0; }

bool holds(const uint32_t* codePoints, int32_t count, uint32_t wanted) {
  return std::find(codePoints, codePoints + count, wanted) != codePoints + count;
}

// Cluster lengths, in order, of the decoded text.
std::vector<int32_t> clusterLengths(const std::vector<uint32_t>& codePoints) {
  // The lengths add up to the number of code points, which oscTextSize relies on when it steps
  // through the same array. "a", U+0301, "b" gives 2 and 1.
  std::vector<int32_t> lengths;
  GraphemeState state;
  for (size_t k = 0; k < codePoints.size(); ++k) {
    if (k == 0 || !joinsGraphemeCluster(state, codePoints[k - 1], codePoints[k])) {
      // Called for its effect on the state alone: the first code point has no predecessor to be
      // joined to, yet the next comparison needs its class.
      if (k == 0) graphemeBreakClass(state, codePoints[k]);
      lengths.push_back(1);
    } else {
      ++lengths.back();
    }
  }
  return lengths;
}

// Writes the clusters of one OSC 66 command at its scaled size.
struct SizedTextRun {
  Terminal& terminal;
  TextSizeSpec spec;

  void printPlainly(const uint32_t* codePoints, int32_t count) const {
    for (int32_t k = 0; k < count; ++k) terminal.printChar(codePoints[k]);
  }

  // Cells per scale unit; 0 prints the cluster plainly.
  int32_t unitWidth(const uint32_t* codePoints, int32_t count) const {
    // An explicit width overrides whatever the characters would take, so such a cluster never
    // counts as zero wide.
    if (spec.w != 0) return spec.w;
    const uint32_t first = codePoints[0];
    const uint8_t cls = charWidthClass(first);
    // The low two bits of the class are the width, except for the ambiguous class, where the
    // terminal's mode decides. Below 0xA1 the next line replaces the result: 0 under 0x20,
    // otherwise 1.
    int32_t width = cls == kWidthAmbiguous ? terminal.modes.ambiguousWidth : (cls & 3);
    if (first < 0xA1) width = first < 0x20 ? 0 : 1;
    if (width == 0) return 0;
    // An emoji selector or a keycap mark widens the cluster to two cells: "1" followed by U+20E3
    // goes from 1 to 2.
    if ((mayTakeEmoji(first) && holds(codePoints, count, kVariationEmoji)) ||
        (isKeycapBase(first) && count > 1 && codePoints[1] == kKeycap)) {
      width = 2;
    }
    return width;
  }

  // Writes the first code point at the cursor at the run's size; the block, or
  // nothing written.
  SizedTextWrite place(uint32_t first, int32_t characterWidth, bool emoji, int slot) const {
    Terminal& t = terminal;
    CursorState& c = *t.activeCursor;
    // The write works on a copy of the cursor, copied back only on success. After a refusal the
    // caller can therefore print plainly from the old position.
    SizedTextCursor cursor{c.row, c.column, c.wrapPending != 0};
    SizedTextBounds bounds{c.topMargin, c.bottomMargin, c.leftMargin, c.rightMargin, t.modes.leftRightMarginMode != 0,
                           t.modes.autowrap != 0};
    // Slots are numbered from 1 here, with 0 meaning none, while writeSizedText gets an index from
    // 0; hence the "slot - 1".
    const SizedTextWrite write = writeSizedText(*t.grid, cursor, bounds, c.pen, t.currentLinkId,
                                                SizedCharacter{first, characterWidth, emoji}, spec, slot - 1);
    if (write.written) {
      c.row = cursor.row;
      c.column = cursor.column;
      c.wrapPending = cursor.wrapPending ? 1 : 0;
    }
    return write;
  }

  // Gives the first cell of the block on each of its rows the reference,
  // repairs the runs it cut and records the cluster as the last printed one.
  void finish(const SizedTextWrite& write, const uint32_t* codePoints, int32_t count, const Cell& model) const {
    Terminal& t = terminal;
    const int32_t last = std::min(write.row + write.height - 1, t.rows - 1);
    for (int32_t row = write.row; row <= last; ++row) {
      // Each row's cell is read back and only the text reference, combining mark and emoji flag
      // are replaced, so whatever else the write stored for that row survives.
      Cell cell = t.grid->readCell(row, write.column).cell;
      cell.extraRef = model.extraRef;
      cell.combining = model.combining;
      cell.flags = static_cast<uint16_t>((cell.flags & ~CellFlag::EmojiPresentation) |
                                         (model.flags & CellFlag::EmojiPresentation));
      t.grid->setCell(row, write.column, cell);
    }
    t.repairSizedTextRuns(t.activeBuffer, write.row, last);
    t.recordCluster(write.row, write.column, codePoints[0]);
    LastCluster& record = t.sequence.lastCluster;
    // recordCluster knows only the first code point. Replaying the joins brings the record's break
    // state to the end of the cluster, so that a code point arriving later is judged against the
    // whole of it.
    for (int32_t k = 1; k < count; ++k) {
      (void)joinsGraphemeCluster(record.state, codePoints[k - 1], codePoints[k]);
      record.lastCodePoint = codePoints[k];
    }
    // When the cluster is longer than the record, its last code points are kept and not its first.
    const int32_t kept = std::min<int32_t>(count, kLastClusterCodePoints);
    std::copy(codePoints + count - kept, codePoints + count, record.codePoints);
    record.count = kept;
  }

  void writeCluster(const uint32_t* codePoints, int32_t count) {
    Terminal& t = terminal;
    const int32_t width = unitWidth(codePoints, count);
    // A cluster two cells wide at s=3 needs 6 columns and 3 rows; on a smaller screen it is
    // printed at normal size. A zero width has no block to scale either.
    if (width == 0 || !t.grid || t.rows < spec.s || t.columns < width * spec.s) {
      printPlainly(codePoints, count);
      return;
    }
    const int slot = assignTextSizeSlot(t.textSizeSlots, spec, textSizeSources(t));
    if (slot == 0) {
      printPlainly(codePoints, count);
      return;
    }
    const uint32_t first = codePoints[0];
    const bool emojiCapable = mayTakeEmoji(first);
    // Three ways lead to emoji form: an emoji selector, a keycap, or a first character that is
    // emoji by default. A text selector cancels only the last, and only where the character can
    // take either form.
    const bool emoji = (emojiCapable && holds(codePoints, count, kVariationEmoji)) ||
                       (isKeycapBase(first) && count > 1 && codePoints[1] == kKeycap) ||
                       (charWidthClass(first) & kWidthEmojiBit && !(emojiCapable && holds(codePoints, count, kVariationText)));
    const SizedTextWrite write = place(first, width, emoji, slot);
    if (!write.written) {
      printPlainly(codePoints, count);
      return;
    }
    Cell model = t.grid->readCell(write.row, write.column).cell;
    // A second code point fits into the cell itself. Longer clusters go to the cluster table and
    // the cell holds their id; if the table returns 0, the reference stays empty and the block
    // shows its first character alone.
    if (count == 2) {
      model.combining = codePoints[1];
      model.extraRef = CellBits::HasCombining;
    } else if (count > 2) {
      model.extraRef = 0;
      const uint16_t id = t.clusterTable.intern(codePoints, static_cast<size_t>(std::min(count, kLastClusterCodePoints)));
      if (id != 0) model.setExtraId(id);
    }
    if (emoji) {
      model.flags |= CellFlag::EmojiPresentation;
    } else {
      model.flags = static_cast<uint16_t>(model.flags & ~CellFlag::EmojiPresentation);
    }
    finish(write, codePoints, count, model);
  }

  // A text of several clusters with an explicit width, as one block. The
  // text is one cluster of the cluster store: a cell's reference names a
  // sized string only under a whole-text slot, and every reader takes it so.
  void writeUnit(const uint32_t* codePoints, int32_t count) {
    Terminal& t = terminal;
    if (t.rows < spec.s || t.columns < spec.w * spec.s) return;
    // Failures fall through in a chain: no grid gives slot 0, slot 0 gives id 0, and id 0 gives an
    // unwritten result. The one test after place() thus catches them all and prints the text
    // plainly.
    const int slot = t.grid ? assignTextSizeSlot(t.textSizeSlots, spec, textSizeSources(t)) : 0;
    const uint16_t id =
        slot == 0 ? 0
                  : t.clusterTable.intern(codePoints, static_cast<size_t>(std::min(count, kClusterMaxCodePoints)));
    const SizedTextWrite write = id == 0 ? SizedTextWrite{} : place(codePoints[0], spec.w, false, slot);
    if (!write.written) {
      printPlainly(codePoints, count);
      return;
    }
    Cell model = t.grid->readCell(write.row, write.column).cell;
    model.combining = 0;
    model.extraRef = 0;
    model.setExtraId(id);
    finish(write, codePoints, count, model);
  }
};

// Places a whole text as one block of `c` columns per scale unit; false when
// it cannot be placed and should be printed plainly.
bool placeWholeText(Terminal& t, const SizeKeys& keys, const uint32_t* codePoints, int32_t count) {
  if (!t.grid) return false;
  TextSizeSpec spec = kDefaultTextSizeSpec;
  // With sized text switched off the scale key is ignored and the text is still placed, at scale
  // 1.
  spec.s = static_cast<uint8_t>(t.sizedTextEnabled && keys.s != -1 ? keys.s : 1);
  spec.h = static_cast<uint8_t>(std::max(keys.h, 0));
  spec.p = 1;
  spec.c = static_cast<uint16_t>(keys.c);
  const int slot = assignTextSizeSlot(t.textSizeSlots, spec, textSizeSources(t));
  if (slot == 0) return false;
  CursorState& c = *t.activeCursor;
  int32_t left = 0;
  int32_t right = t.columns - 1;
  if (t.modes.leftRightMarginMode) {
    left = std::max(c.leftMargin, 0);
    right = std::min(c.rightMargin, t.columns - 1);
  }
  // c counts columns at scale 1, so s=2 with c=10 takes 20 columns and 2 rows. The block must fit
  // between the margins as a whole.
  const int32_t width = spec.s * spec.c;
  const int32_t height = spec.s;
  if (width == 0 || width > right - left + 1) return false;
  int32_t column = std::max(c.column, left);
  int32_t row = c.row;
  // A block that does not fit to the right moves to the start of the next row. On 80 columns,
  // width 20 at column 65 would end at 84, past 79, so it goes to column 0 one row down.
  if (column + width - 1 > right) {
    column = left;
    ++row;
  }
  // The row the unit starts on decides which bottom holds it.
  const bool insideRegion = row >= c.topMargin && row <= c.bottomMargin;
  const int32_t bottom = insideRegion ? std::min(c.bottomMargin, t.rows - 1) : t.rows - 1;
  // Nothing is scrolled to make room. Row and column are still local at this point, so the cursor
  // has not moved when the caller falls back to plain printing.
  if (row + height - 1 > bottom) return false;
  // Stored only after the geometry checks, so a block that does not fit takes up no room in the
  // string store.
  const uint16_t id = storeSizedString(t.codepointStrings, codePoints, static_cast<uint64_t>(count),
                                       [&t] { t.reclaimSizedStrings(); });
  if (id == 0) return false;
  const Cell erase = penEraseCell(c.pen);
  Cell first = c.pen;
  first.codePoint = codePoints[0];
  first.flags = static_cast<uint16_t>(first.flags & ~(CellFlag::WideLead | CellFlag::WideTail));
  first.linkId = t.currentLinkId;
  first.setTextSizeSlot(slot);
  first.fontBits = static_cast<uint8_t>(first.fontBits & ~CellBits::SizedRowMask);
  first.combining = 0;
  first.extraRef = 0;
  // Width 1 means s=1 and c=1: a single ordinary cell, written directly without the block writer.
  if (width == 1) {
    t.grid->prepareSpan(row, column, column, erase);
    t.grid->setCell(row, column, first);
  } else {
    t.grid->putSizedCells(row, column, width, height, codePoints[0], first, slot - 1, erase, t.currentLinkId);
  }
  // The string's id goes into the first cell of every row of the block, on top of what the block
  // writer left there.
  for (int32_t k = 0; k < height; ++k) {
    Cell cell = t.grid->readCell(row + k, column).cell;
    cell.combining = 0;
    cell.extraRef = 0;
    cell.setExtraId(id);
    t.grid->setCell(row + k, column, cell);
  }
  t.repairSizedTextRuns(t.activeBuffer, row, row + height - 1);
  for (int32_t k = 0; k < height; ++k) t.grid->rowMeta(t.activeBuffer, row + k)->rowFlags |= RowFlag::HasSized;
  c.row = row;
  // The cursor stops at the right edge. With right at 79 and width 20, a start at column 59 leaves
  // it on 79 with no wrap pending, while a start at 60 leaves it on 79 with the wrap pending.
  c.column = std::min(column + width, right);
  c.wrapPending = column + width > right ? 1 : 0;
  return true;
}

}  // namespace

int32_t Terminal::measureTextColumns(const uint32_t* codePoints, int32_t count) const {
  return plainTextColumns(codePoints, count, modes.ambiguousWidth);
}

void Terminal::oscTextSize(int64_t length, const char* text) {
  const std::string_view all(text, static_cast<size_t>(std::max<int64_t>(length, 0)));
  // Only the first semicolon separates keys from text, so the text may contain more of them.
  const size_t split = all.find(';');
  if (split == std::string_view::npos) return;
  const std::string_view part = all.substr(split + 1);
  // Text over the limit is dropped whole and not cut.
  if (part.size() > kTextPartLimit) return;
  const std::optional<SizeKeys> keys = parseSizeKeys(all.substr(0, split));
  if (!keys) return;
  const std::vector<uint32_t> codePoints = decodeText(part);
  const auto printPlainly = [&] {
    for (uint32_t cp : codePoints) printChar(cp);
  };
  if (keys->p == 1) {
    if (codePoints.size() > kSizedCodePointLimit || codePoints.empty()) return;
    // A query prints nothing and moves nothing. It is answered only while sized strings are
    // enabled, and a request without an id gets i=0 back.
    if (keys->q == 1) {
      if (!sizedStringsEnabled) return;
      const int32_t columns = measureTextColumns(codePoints.data(), static_cast<int32_t>(codePoints.size()));
      const Terminator end = oscTerminator();
      char reply[64];
      const int n = std::snprintf(reply, sizeof reply, "\x1b]66;i=%d:c=%d%.*s", std::max(keys->i, 0), columns,
                                  static_cast<int>(end.length), end.bytes);
      // snprintf returns the length it needed, so a reply that would have been cut short is not
      // sent.
      if (n > 0 && static_cast<size_t>(n) < sizeof reply) {
        writeReply(capabilityKind(TerminalCapability::MeasureText), reply, static_cast<size_t>(n));
      }
      return;
    }
  }
  if (codePoints.empty()) return;
  const auto count = static_cast<int32_t>(codePoints.size());
  if (keys->p == 1) {
    if (!sizedStringsEnabled || !placeWholeText(*this, *keys, codePoints.data(), count)) printPlainly();
    return;
  }
  TextSizeSpec spec = kDefaultTextSizeSpec;
  spec.s = static_cast<uint8_t>(keys->s == -1 ? 1 : keys->s);
  spec.w = static_cast<uint8_t>(std::max(keys->w, 0));
  spec.n = static_cast<uint8_t>(std::max(keys->n, 0));
  spec.d = static_cast<uint8_t>(std::max(keys->d, 0));
  spec.v = static_cast<uint8_t>(std::max(keys->v, 0));
  spec.h = static_cast<uint8_t>(std::max(keys->h, 0));
  // Scale 1 without a fraction is normal size and needs no slot.
  if (!sizedTextEnabled || (spec.s == 1 && spec.d == 0)) {
    printPlainly();
    return;
  }
  const std::vector<int32_t> lengths = clusterLengths(codePoints);
  // With an explicit width, several clusters share one block. Otherwise each cluster gets its own
  // block and the cursor left by one is the start of the next.
  if (spec.w != 0 && lengths.size() > 1) {
    SizedTextRun{*this, spec}.writeUnit(codePoints.data(), count);
    return;
  }
  SizedTextRun run{*this, spec};
  int32_t start = 0;
  for (int32_t length : lengths) {
    run.writeCluster(codePoints.data() + start, length);
    start += length;
  }
}

}  // namespace talvenrik
