// The seven state parts as the snapshot reader takes them: the contexts
// part case by case, the bounds of the other parts, and every older layout
// (versions 1 to 18) built by the test from a terminal's current parts.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/byte_codec.h"
#include "terminal/codec/snapshot_reader.h"
#include "terminal/codec/terminal_state.h"
#include "terminal/codec/tests/codec_fixture.h"
#include "terminal/osc/context_record.h"
#include "terminal/parser/terminal.h"
#include "terminal/row_encoding/style_table.h"

namespace talvenrik {
namespace {

using Bytes = std::vector<uint8_t>;
using codec_test::feed;
using codec_test::makeTerminal;

// --- the contexts part ---

void putContext(ByteWriter& w, const std::string& id, const std::vector<std::pair<int, std::string>>& fields = {}) {
  // The id goes first, then one string for each key index from 0 to kContextKeyCount - 1 in order,
  // so the key's number is not written. A key missing from fields goes out as an empty string; if
  // an index is listed twice, the later text wins.
  w.putString(id);
  for (int i = 0; i < kContextKeyCount; ++i) {
    std::string value;
    for (const auto& [index, text] : fields) {
      if (index == i) value = text;
    }
    w.putString(value);
  }
}

// Field order matters, as nothing in the bytes names a field: id, two texts left empty here,
// message, the state byte, a byte left 0, then the progress in zigzag form so that -1 can be
// written.
void putStatus(ByteWriter& w, const std::string& id, uint8_t state, int32_t progress, const std::string& message = "") {
  w.putString(id);
  w.putString("");
  w.putString("");
  w.putString(message);
  w.putU8(state);
  w.putU8(0);
  w.putZigzag(progress);
}

// One payload for part 5. The write function appends the whole payload, and wellFormed is the
// verdict expected from both the storing and the measuring read.
struct ContextCase {
  const char* name;
  std::function<void(ByteWriter&)> write;
  bool wellFormed;
};

// With a null measure the read stores into target; with a measure it only counts. The other
// context fields keep their defaults, so this helper suits part 5 and not the parts that need
// styles or scratch buffers.
uint16_t readContexts(const Bytes& bytes, Terminal& target, SnapshotMeasure* measure = nullptr) {
  SnapshotSectionContext context;
  context.rows = 24;
  context.columns = 80;
  context.measure = measure;
  return readSnapshotSection(5, bytes, target, context);
}

// Most refused cases sit beside an accepted one that differs in a single respect, such as 64 and
// 65 contexts, so a wrong verdict points at one rule.
TEST(ContextSection, Cases) {
  constexpr int kExit = 15;
  const ContextCase cases[] = {
      {"a zero count alone", [](ByteWriter& w) { w.putVarint(0); }, true},
      {"ending after the open contexts", [](ByteWriter& w) {
         // The part may stop right after the open contexts: neither the ended flag nor the status
         // count has to follow.
         w.putVarint(1);
         putContext(w, "a");
       }, true},
      {"an ended flag of 2", [](ByteWriter& w) {
         w.putVarint(0);
         w.putU8(2);
       }, false},
      {"64 open contexts", [](ByteWriter& w) {
         w.putVarint(64);
         for (int i = 0; i < 64; ++i) putContext(w, "c" + std::to_string(i));
       }, true},
      {"65 open contexts", [](ByteWriter& w) {
         w.putVarint(65);
         // The ids are all different, so the count is what gets refused here and not a repeated
         // id.
         for (int i = 0; i < 65; ++i) putContext(w, "c" + std::to_string(i));
       }, false},
      {"an id of 64 bytes", [](ByteWriter& w) {
         w.putVarint(1);
         putContext(w, std::string(64, 'i'));
       }, true},
      {"an id of 65 bytes", [](ByteWriter& w) {
         w.putVarint(1);
         putContext(w, std::string(65, 'i'));
       }, false},
      {"an empty id", [](ByteWriter& w) {
         w.putVarint(1);
         putContext(w, "");
       }, false},
      {"an id with 0x7f", [](ByteWriter& w) {
         w.putVarint(1);
         putContext(w, "a\x7f");
       }, false},
      {"an open context with an exit", [&](ByteWriter& w) {
         w.putVarint(1);
         // The same key and text are accepted below for the ended context, so the refusal comes
         // from the context still being open.
         putContext(w, "a", {{kExit, "success"}});
       }, false},
      {"the ended context with an exit", [&](ByteWriter& w) {
         w.putVarint(0);
         w.putU8(1);
         putContext(w, "a", {{kExit, "success"}});
       }, true},
      {"the ended context with a bad exit", [&](ByteWriter& w) {
         w.putVarint(0);
         w.putU8(1);
         putContext(w, "a", {{kExit, "maybe"}});
       }, false},
      {"two open contexts with one id", [](ByteWriter& w) {
         w.putVarint(2);
         putContext(w, "same");
         putContext(w, "same");
       }, false},
      {"256 status records", [](ByteWriter& w) {
         w.putVarint(0);
         w.putU8(0);
         w.putVarint(256);
         for (int i = 0; i < 256; ++i) putStatus(w, "s" + std::to_string(i), 1, -1);
       }, true},
      {"257 status records", [](ByteWriter& w) {
         w.putVarint(0);
         w.putU8(0);
         w.putVarint(257);
         // Distinct ids again, and the state and progress are those of the accepted 256 records,
         // which leaves the count as the one thing wrong.
         for (int i = 0; i < 257; ++i) putStatus(w, "s" + std::to_string(i), 1, -1);
       }, false},
      {"two status records with one id", [](ByteWriter& w) {
         w.putVarint(0);
         w.putU8(0);
         w.putVarint(2);
         putStatus(w, "job", 1, -1);
         putStatus(w, "job", 1, -1);
       }, false},
      {"working at 100", [](ByteWriter& w) {
         w.putVarint(0);
         w.putU8(0);
         w.putVarint(1);
         putStatus(w, "job", 2, 100);
       }, true},
      {"working at 101", [](ByteWriter& w) {
         w.putVarint(0);
         w.putU8(0);
         w.putVarint(1);
         putStatus(w, "job", 2, 101);
       }, false},
      {"a progress past the i32 range", [](ByteWriter& w) {
         w.putVarint(0);
         w.putU8(0);
         w.putVarint(1);
         // Written field by field because putStatus takes an int32_t, which cannot hold 2^31 =
         // 2147483648, one past the largest 32-bit value.
         w.putString("job");
         for (int i = 0; i < 3; ++i) w.putString("");
         w.putU8(2);
         w.putU8(0);
         w.putZigzag(int64_t{1} << 31);
       }, false},
      {"a message of 2049 bytes", [](ByteWriter& w) {
         w.putVarint(0);
         w.putU8(0);
         w.putVarint(1);
         putStatus(w, "job", 1, -1, std::string(2049, 'm'));
       }, false},
      {"a byte after the status records", [](ByteWriter& w) {
         w.putVarint(0);
         w.putU8(0);
         w.putVarint(0);
         // The status count of 0 already ends the part, so this extra byte has no field to belong
         // to. The reader must account for the whole span and not just stop when it has what it
         // needs.
         w.putU8(0);
       }, false},
  };
  // Each payload is read twice, each time into a new terminal, so no earlier case can affect a
  // verdict. The measuring pass must refuse just what the storing pass refuses, or sizes could be
  // counted for a part that later fails to read.
  for (const ContextCase& c : cases) {
    Bytes bytes;
    ByteWriter w{bytes};
    c.write(w);
    Terminal target(1);
    EXPECT_EQ(readContexts(bytes, target), c.wellFormed ? kSectionRead : kSnapshotMalformed) << c.name;
    SnapshotMeasure measure;
    Terminal measured(1);
    EXPECT_EQ(readContexts(bytes, measured, &measure), c.wellFormed ? kSectionRead : kSnapshotMalformed) << c.name;
  }
}

// The same bytes go through a storing and a measuring read, and the totals of the second are
// checked against the texts the first one kept.
TEST(ContextSection, TheReadPassKeepsWhatTheMeasureCounts) {
  Bytes bytes;
  ByteWriter w{bytes};
  w.putVarint(2);
  putContext(w, "outer", {{0, "shell"}, {8, "/tmp"}});
  putContext(w, "inner", {{0, "command"}});
  w.putU8(1);
  putContext(w, "done", {{15, "success"}});
  w.putVarint(1);
  putStatus(w, "job", 2, 40, "building");
  Terminal target(1);
  ASSERT_EQ(readContexts(bytes, target), kSectionRead);
  EXPECT_EQ(target.contextList.count, 2);
  EXPECT_EQ(target.contextList.contexts[0].identifier.text(), "outer");
  EXPECT_EQ(target.contextList.contexts[0].keys[8].text(), "/tmp");
  EXPECT_EQ(target.contextList.hasLastEnded, 1);
  EXPECT_EQ(target.contextList.lastEnded.keys[15].text(), "success");
  ASSERT_EQ(target.statusList.count, 1);
  EXPECT_EQ(target.statusList.records[0].message.text(), "building");
  EXPECT_EQ(target.statusList.records[0].progress, 40);

  SnapshotMeasure measure;
  Terminal measured(1);
  ASSERT_EQ(readContexts(bytes, measured, &measure), kSectionRead);
  // The two open contexts are counted here; the ended one is reported apart, in endedContext,
  // though its texts join the shared totals below.
  EXPECT_EQ(measure.contextRecords, 2u);
  EXPECT_EQ(measure.endedContext, 1);
  EXPECT_EQ(measure.statusRecords, 1u);
  // outer shell /tmp inner command done success job building
  EXPECT_EQ(measure.contextTexts, 9u);
  // The lengths follow the order of the texts listed above and add up to 48. The many keys written
  // as empty strings add nothing to either total.
  EXPECT_EQ(measure.contextTextBytes, 5u + 5 + 4 + 5 + 7 + 4 + 7 + 3 + 8);
  EXPECT_EQ(measured.contextList.count, 0);  // a measure pass keeps nothing
}

// --- the other parts ---

struct SectionSet {
  TerminalStateParts parts;
};

// Encodes a terminal's state into its separate parts, indexed by part number, so that a test can
// read or alter one part alone. The failure check has to be EXPECT, since ASSERT returns without a
// value and this function returns one.
SectionSet sectionsOf(const Terminal& t) {
  SectionSet set;
  StyleTable styles;
  EXPECT_TRUE(encodeState(t, styles, set.parts));
  return set;
}

// Reads one part with a context filled in far enough for any part the tests pass. Version 0 means
// the current layout and 1 to 18 the older ones; alternate picks the screen whose cursor part 0
// sets, and rows and columns are the bounds that positions are checked against.
uint16_t readSection(int32_t section, const Bytes& bytes, Terminal& target, uint32_t version = 0,
                     uint8_t alternate = 0, int32_t rows = 24, int32_t columns = 80) {
  // The static buffers and the named ids are shared by all calls and keep their contents from one
  // to the next. No result may therefore depend on them being fresh.
  static LineDecodeScratch scratch;
  static Cell row[kStatusLineCells];
  static std::unique_ptr<Cell[]> work;
  static const CellStyle kBlank = CellStyle::of(defaultBlankCell);
  SnapshotSectionContext context;
  context.alternate = alternate;
  context.rows = rows;
  context.columns = columns;
  context.styles = {&kBlank, 1};
  static NamedExtraIds named;
  context.named = &named;
  context.workBuffer = &work;
  context.scratchRow = row;
  context.rowScratch = &scratch;
  context.version = version;
  return readSnapshotSection(section, bytes, target, context);
}

TEST(SnapshotSections, AFreshTerminalsPartsReadBack) {
  auto t = makeTerminal(80, 24);
  const SectionSet set = sectionsOf(*t);
  Terminal target(1);
  // All six parts go into one target, as a real restore would do, and not each into its own.
  for (const int32_t section : {1, 2, 3, 0, 4, 5}) {
    EXPECT_EQ(readSection(section, set.parts.parts[section], target), kSectionRead) << section;
  }
  // Part 6 is refused when read through this context, although the encoder has just produced it.
  EXPECT_EQ(readSection(6, set.parts.parts[6], target), kSnapshotMalformed);
  // 18 is the highest numbered older layout, so 19 must be refused even though the bytes
  // themselves are good.
  EXPECT_EQ(readSection(0, set.parts.parts[0], target, 19), kSnapshotMalformed);
  // No tab stops at all is the single byte 0 and reads back.
  feed(*t, "\x1b[3g");
  // The target has already read part 4 from before the clear, so an empty set afterwards shows
  // that reading replaces the stops and does not add to them.
  const SectionSet cleared = sectionsOf(*t);
  ASSERT_EQ(readSection(4, cleared.parts.parts[4], target), kSectionRead);
  EXPECT_EQ(target.tabStops, PositionSet{});
}

// Positions count from 0, so an 80 by 24 screen allows columns 0 to 79 and rows 0 to 23. The first
// case takes each field at its highest accepted value; each of the others breaks exactly one
// field.
TEST(SnapshotSections, CursorBounds) {
  struct Case {
    int32_t column;
    int32_t row;
    uint8_t wrap;
    uint64_t style;
    uint16_t code;
  } cases[] = {
      {79, 23, 1, 6, kSectionRead}, {80, 0, 0, 0, kSnapshotMalformed}, {0, 24, 0, 0, kSnapshotMalformed},
      {-1, 0, 0, 0, kSnapshotMalformed}, {0, 0, 2, 0, kSnapshotMalformed}, {0, 0, 0, 7, kSnapshotMalformed},
  };
  for (const Case& c : cases) {
    Bytes bytes;
    ByteWriter w{bytes};
    w.putZigzag(c.column);
    w.putZigzag(c.row);
    w.putU8(c.wrap);
    w.putVarint(c.style);
    Terminal target(1);
    // The last argument selects the alternate screen, which is why the position is looked for in
    // cursors[1].
    EXPECT_EQ(readSection(0, bytes, target, 0, 1), c.code) << c.column << "," << c.row;
    if (c.code == kSectionRead) {
      EXPECT_EQ(target.cursors[1].column, c.column);
      EXPECT_EQ(target.cursorStyle, c.style);
    }
  }
}

// The settings part with its window title's length field rewritten.
Bytes withTitleLength(Bytes settings, uint64_t length) {
  // Reading past the seven zigzag values and one varint leaves the reader on the title's length.
  // That offset is kept before the length is read, because the length is itself a varint and may
  // change its size: 4096 takes two bytes where a short title takes one.
  ByteReader r(settings);
  for (int i = 0; i < 7; ++i) (void)r.readZigzag32();
  (void)r.readVarint();
  const size_t at = r.pos;
  const uint64_t old = r.readVarint();
  Bytes head(settings.begin(), settings.begin() + static_cast<std::ptrdiff_t>(at));
  ByteWriter w{head};
  w.putVarint(length);
  head.insert(head.end(), length, 't');
  // After the old length was read, r.pos stands on the old title's first byte, so adding old skips
  // the title and the remaining fields follow unchanged.
  head.insert(head.end(), settings.begin() + static_cast<std::ptrdiff_t>(r.pos + old), settings.end());
  return head;
}

TEST(SnapshotSections, SettingsBounds) {
  auto t = makeTerminal(80, 24);
  const Bytes settings = sectionsOf(*t).parts.parts[4];
  Terminal target(1);
  EXPECT_EQ(readSection(4, withTitleLength(settings, 4096), target), kSectionRead);
  EXPECT_EQ(target.windowTitle.text().size(), 4096u);
  EXPECT_EQ(readSection(4, withTitleLength(settings, 4097), target), kSnapshotMalformed);

  // A pointer-shape entry of 29 reads, 30 is refused: the primary stack's
  // first entry follows the titles, the depth and the two masks.
  ByteReader r(settings);
  for (int i = 0; i < 7; ++i) (void)r.readZigzag32();
  (void)r.readVarint();
  // The 22 texts are the two current titles and two stacks of ten, each a length followed by its
  // bytes.
  for (int i = 0; i < 22; ++i) (void)r.readSpan(r.readVarint());
  for (int i = 0; i < 3; ++i) (void)r.readVarint();
  Bytes shapes = settings;
  // Both 29 and 30 fit in one varint byte, so the entry can be overwritten in place without moving
  // the fields behind it.
  shapes[r.pos] = 29;
  EXPECT_EQ(readSection(4, shapes, target), kSectionRead);
  shapes[r.pos] = 30;
  EXPECT_EQ(readSection(4, shapes, target), kSnapshotMalformed);

  Bytes longer = settings;
  longer.push_back(0);
  EXPECT_EQ(readSection(4, longer, target), kSnapshotMalformed);
}

TEST(SnapshotSections, SavedColourMasks) {
  auto t = makeTerminal(80, 24);
  // Colour 1 has a different value at each of the two saves, so a mix-up between a saved set and
  // the current colours would show.
  feed(*t, "\x1b]4;1;rgb:10/20/30\x07\x1b[#P\x1b]4;1;rgb:40/50/60\x07\x1b[3#P");
  const Bytes colours = sectionsOf(*t).parts.parts[2];
  Terminal target(1);
  ASSERT_EQ(readSection(2, colours, target), kSectionRead);
  EXPECT_EQ(target.colourStackUsed, t->colourStackUsed);
  EXPECT_EQ(target.colourStack[0].colours, t->colourStack[0].colours);
  EXPECT_EQ(target.colours, t->colours);

  // The mask follows the two colour sets and 29 dynamic values.
  auto plain = makeTerminal(80, 24);
  Bytes none = sectionsOf(*plain).parts.parts[2];
  ASSERT_EQ(none.size() >= 3, true);
  // With nothing saved, the mask and the two values after it take one byte each and end the part,
  // so the mask is the third byte from the end. The size check above keeps this unsigned
  // subtraction from wrapping.
  const size_t maskAt = none.size() - 3;
  ASSERT_EQ(readSection(2, none, target), kSectionRead);
  // The target still held a stack from the read before; an empty mask must drop it.
  EXPECT_EQ(target.colourStack, nullptr);
  Bytes big = none;
  big.erase(big.begin() + static_cast<std::ptrdiff_t>(maskAt));
  // As a varint these bytes give 0 + (8 << 7) = 1024, which is bit 10. The ten saved sets use bits
  // 0 to 9, so this is the first bit with no set to stand for.
  const Bytes mask1024 = {0x80, 0x08};
  big.insert(big.begin() + static_cast<std::ptrdiff_t>(maskAt), mask1024.begin(), mask1024.end());
  EXPECT_EQ(readSection(2, big, target), kSnapshotMalformed);
}

TEST(SnapshotSections, CursorStatesAreCheckedAgainstTheScreen) {
  auto t = makeTerminal(80, 24);
  // Rows 5 to 20 and columns 3 to 60 become 4 to 19 and 2 to 59 counted from 0. The cursor is
  // saved at 9,9, which lies inside the smaller screens tried below too, so the margins are what
  // those reads refuse.
  feed(*t, "\x1b[5;20r\x1b[?69h\x1b[3;60s\x1b[10;10H\x1b" "7");
  const Bytes states = sectionsOf(*t).parts.parts[3];
  Terminal target(1);
  EXPECT_EQ(readSection(3, states, target), kSectionRead);
  EXPECT_EQ(target.cursors[0].topMargin, 4);
  EXPECT_EQ(target.cursors[0].rightMargin, 59);
  // The same margins on a screen of 19 rows or 59 columns are refused.
  EXPECT_EQ(readSection(3, states, target, 0, 0, 19, 80), kSnapshotMalformed);
  EXPECT_EQ(readSection(3, states, target, 0, 0, 24, 59), kSnapshotMalformed);
}

// --- the older layouts ---

// The byte ranges of a part's items, found by walking its fields.
struct Walker {
  // The reader's position is the end of the current range and mark its start. The skipping methods
  // move only the position; take copies the range and closes it.
  ByteReader r;
  size_t mark = 0;
  explicit Walker(const Bytes& bytes) : r(bytes) {}
  void varints(int n) {
    for (int i = 0; i < n; ++i) (void)r.readVarint();
  }
  void bytes(int n) { (void)r.readSpan(static_cast<uint64_t>(n)); }
  void texts(int n) {
    for (int i = 0; i < n; ++i) (void)r.readSpan(r.readVarint());
  }
  // A sparse list is a count followed by that many pairs of a varint and a value, which is a
  // single byte or another varint depending on the list.
  void sparse(bool byteValues) {
    for (uint64_t n = r.readVarint(); n > 0; --n) {
      (void)r.readVarint();
      if (byteValues) {
        (void)r.readU8();
      } else {
        (void)r.readVarint();
      }
    }
  }
  // The argument must be the same buffer the walker was built on, since only offsets are kept.
  // Moving mark up to the position makes successive ranges meet without a gap or an overlap.
  Bytes take(const Bytes& all) {
    Bytes out(all.begin() + static_cast<std::ptrdiff_t>(mark), all.begin() + static_cast<std::ptrdiff_t>(r.pos));
    mark = r.pos;
    return out;
  }
};

// Pieces are joined in the order given. A layout that lacks an item passes an empty piece in its
// place, so one list describes every version.
Bytes joined(std::initializer_list<const Bytes*> pieces) {
  Bytes out;
  for (const Bytes* piece : pieces) out.insert(out.end(), piece->begin(), piece->end());
  return out;
}

// State part 1 in the layout of a version, from the current layout.
Bytes modesIn(const Bytes& v0, uint32_t v) {
  // Cuts the current part into items and joins again those the asked version had. The walk must
  // match the encoder field for field; a field added there has to be added here and given a first
  // version.
  Walker w(v0);
  w.bytes(57);
  w.varints(7);
  w.bytes(1);
  w.bytes(21);
  w.varints(4);
  const Bytes head = w.take(v0);
  w.bytes(1);
  const Bytes item5 = w.take(v0);
  w.varints(2 + 16 + 2 + 16);
  const Bytes item6 = w.take(v0);
  w.bytes(1);
  w.varints(2);
  const Bytes item7 = w.take(v0);
  w.varints(32);
  w.bytes(32);
  w.varints(1);
  const Bytes item8 = w.take(v0);
  w.varints(10);
  w.bytes(200);
  w.varints(1);
  const Bytes item9head = w.take(v0);
  w.varints(2);
  const Bytes item9tail = w.take(v0);
  w.varints(16);
  const Bytes item10 = w.take(v0);
  w.bytes(12);
  const Bytes flagsA = w.take(v0);
  w.bytes(1);
  w.varints(2);
  const Bytes groupBC = w.take(v0);
  w.bytes(3);
  const Bytes groupD = w.take(v0);
  // The walk must end exactly at the last byte. A wrong width anywhere above would otherwise shift
  // every later cut and spoil the layouts built from them.
  EXPECT_TRUE(w.r.ok && w.r.remaining() == 0);

  // How many bytes of the first flag group each version wrote, indexed by version. Version 13
  // wrote 7, so it is the first with A7, and version 16 wrote all 12, so it is the first with A12.
  static constexpr uint8_t kFlagsA[19] = {12, 0, 0, 0, 0, 0, 2, 2, 4, 4, 4, 5, 6, 7, 8, 9, 12, 12, 12};
  const Bytes skipped = {0, 0};
  // Version 1 has no head for item 9: its tail comes first and two further bytes follow it.
  const Bytes item9v1 = joined({&item9tail, &skipped});
  const Bytes a(flagsA.begin(), flagsA.begin() + kFlagsA[v]);
  const Bytes none;
  return joined({&head, v == 0 || v >= 3 ? &item5 : &none, &item6, v == 0 || v >= 4 ? &item7 : &none, &item8,
                 v == 1 ? &item9v1 : &item9head, v == 1 ? &none : &item9tail, &item10, &a,
                 v == 0 || v >= 17 ? &groupBC : &none, v == 0 ? &groupD : &none});
}

TEST(SnapshotSections, ModesOfEveryLayout) {
  auto t = makeTerminal(80, 24);
  // The values set here are meant to be told apart from those of a fresh terminal, so that each
  // check can see whether a layout carried a field or the target kept its default.
  t->modes.useOwnerTextAreaPixels = 1;  // 7402, position 50
  t->modes.graphemeClusterMode = 0;     // A7, and position 40
  t->modes.fastScroll = 0;              // A12, 1 by default
  t->modes.functionKeyMode = 3;
  t->modes.highlightFunction = 1;
  t->checksumFlags = 9;
  t->sgrStackDepth = 2;
  t->marginBellColumn = 33;
  t->eraseAll = 1;
  t->glassState = 1;
  t->emulation = 5;
  t->protectionFlags = 2;
  t->modes.ambiguousWidth = 2;
  Bytes v0 = sectionsOf(*t).parts.parts[1];
  // Position 40 saying otherwise than A7: a layout without A7 takes it from
  // there.
  v0[39] = 1;
  for (uint32_t v = 0; v <= 18; ++v) {
    SCOPED_TRACE("version " + std::to_string(v));
    // A new target for each version, since a field the layout lacks would otherwise still show the
    // value read by the previous one.
    Terminal target(1);
    ASSERT_EQ(readSection(1, modesIn(v0, v), target, v), kSectionRead);
    const bool hasA7 = v == 0 || v >= 13;
    // The two sources disagree on purpose: A7 says 0 and position 40 says 1. A result of 1 before
    // version 13 proves the fallback, and 0 from then on proves that A7 wins.
    EXPECT_EQ(target.modes.graphemeClusterMode, hasA7 ? 0 : 1);
    EXPECT_EQ(target.modes.useOwnerTextAreaPixels, 1);
    EXPECT_EQ(target.modes.fastScroll, v == 0 || v >= 16 ? 0 : 1);
    EXPECT_EQ(target.modes.functionKeyMode, v == 0 || v >= 4 ? 3 : 0);
    // Item 5 holds the XTCHECKSUM flags; whether a highlight function is
    // set travels in the flag tail.
    EXPECT_EQ(target.checksumFlags, v == 0 || v >= 3 ? 9 : 22);
    EXPECT_EQ(target.modes.highlightFunction, v == 0 || v >= 17 ? 1 : 0);
    // The saved depth belongs to the head of item 9, which version 1 does not have.
    EXPECT_EQ(target.sgrStackDepth, v == 1 ? 0 : 2);
    EXPECT_EQ(target.marginBellColumn, 33);
    EXPECT_EQ(target.glassState, v == 0 || v >= 17 ? 1 : 0);
    EXPECT_EQ(target.eraseAll, v == 0 ? 1 : 0);
    // The bounded bytes of item 4 are in every layout; where the ambiguous
    // width itself is not, the 1021 report state says it.
    EXPECT_EQ(target.emulation, 5);
    EXPECT_EQ(target.protectionFlags, 2);
    EXPECT_EQ(target.modes.ambiguousWidth, 2);
    // Another version's reader does not take this layout whole.
    const uint32_t other = v == 0 ? 1 : v - 1;
    // Some neighbouring versions lay this part out alike, such as 4 and 5, and there the wrong
    // reader rightly succeeds, so the check is skipped.
    if (modesIn(v0, other) != modesIn(v0, v)) {
      Terminal wrong(1);
      EXPECT_EQ(readSection(1, modesIn(v0, v), wrong, other), kSnapshotMalformed);
    }
  }
}

// State part 2 in the layout of a version.
Bytes coloursIn(const Bytes& v0, uint32_t v) {
  // The two colour sets are stored as differences from the built-in colours, so their length
  // depends on their content. Decoding them into a scratch set is how their end is found; the
  // decoded colours are not used.
  ByteReader r(v0);
  ColourSet scratch;
  ColourSet::readDifference(r, scratch, builtInColourSet());
  ColourSet::readDifference(r, scratch, builtInColourSet());
  Walker w(v0);
  w.r.pos = r.pos;
  w.varints(21);
  w.bytes(7);
  const Bytes sets = Bytes(v0.begin(), v0.begin() + static_cast<std::ptrdiff_t>(w.r.pos));
  // The walker was moved here by hand and its mark is still 0, so the mark is set to the position
  // before the next take.
  w.mark = w.r.pos;
  w.varints(3);
  w.bytes(1);
  const Bytes cursorText = w.take(v0);
  const uint64_t mask = w.r.readVarint();
  w.varints(2);
  // This range starts at the mask, which was read after the last take, and so holds the mask and
  // the two values behind it. The saved sets are appended to it below.
  Bytes saved = w.take(v0);
  for (int k = 0; k < 10; ++k) {
    // Only slots whose bit is set have bytes in the stream, in rising order of the slot.
    if (!(mask & (1u << k))) continue;
    ByteReader setReader(v0);
    setReader.pos = w.r.pos;
    ColourSet::readDifference(setReader, scratch, builtInColourSet());
    w.r.pos = setReader.pos;
    w.varints(21);
    w.bytes(7);
    const Bytes set = w.take(v0);
    saved.insert(saved.end(), set.begin(), set.end());
    w.varints(3);
    w.bytes(1);
    // Taken even for versions that leave it out, because the take also moves the mark past these
    // bytes; without it they would end up at the front of the next saved set.
    const Bytes text = w.take(v0);
    if (v == 0 || v == 18) saved.insert(saved.end(), text.begin(), text.end());
  }
  EXPECT_TRUE(w.r.ok && w.r.remaining() == 0);
  const Bytes none;
  // Versions 1 and 2 end after the dynamic colours, with no mask and no saved sets.
  if (v == 1 || v == 2) return sets;
  return joined({&sets, v == 0 || v == 18 ? &cursorText : &none, &saved});
}

TEST(SnapshotSections, ColoursOfEveryLayout) {
  auto t = makeTerminal(80, 24);
  // The push comes last, so saved set 0 holds the same colours and the same cursor text as the
  // current state, and both places can be checked against one expectation.
  feed(*t, "\x1b]4;7;rgb:01/02/03\x07\x1b]17;rgb:11/22/33\x07\x1b]21;cursor_text=#102030\x07\x1b[#P");
  const Bytes v0 = sectionsOf(*t).parts.parts[2];
  for (uint32_t v = 0; v <= 18; ++v) {
    SCOPED_TRACE("version " + std::to_string(v));
    Terminal target(1);
    ASSERT_EQ(readSection(2, coloursIn(v0, v), target, v), kSectionRead);
    EXPECT_EQ(target.colours, t->colours);
    EXPECT_EQ(target.programColours.at(DynamicSlot::HighlightBackground),
              t->programColours.at(DynamicSlot::HighlightBackground));
    const bool cursorText = v == 0 || v == 18;
    EXPECT_EQ(target.programColours.flag(DynamicSlot::CursorText), cursorText ? 1 : 0);
    EXPECT_EQ(target.colourStackUsed, v == 1 || v == 2 ? 0 : t->colourStackUsed);
    if (v != 1 && v != 2) {
      // Asserted, not just expected, because the lines after it index the stack.
      ASSERT_NE(target.colourStack, nullptr);
      EXPECT_EQ(target.colourStack[0].colours, t->colourStack[0].colours);
      EXPECT_EQ(target.colourStack[0].slots.flag(DynamicSlot::CursorText), cursorText ? 1 : 0);
    }
  }
}

// State part 4 in the layout of a version.
Bytes settingsIn(const Bytes& v0, uint32_t v) {
  Walker w(v0);
  // The seven zigzag values and the varint are skipped alike, as only their byte length matters
  // here.
  w.varints(8);
  w.texts(2);
  const Bytes head = w.take(v0);
  // Each title stack is cut into its first eight entries and its last two, because version 1 kept
  // eight entries where the others keep ten.
  w.texts(8);
  const Bytes titles8 = w.take(v0);
  w.texts(2);
  const Bytes titles2 = w.take(v0);
  w.texts(8);
  const Bytes icons8 = w.take(v0);
  w.texts(2);
  const Bytes icons2 = w.take(v0);
  w.varints(3 + 17);
  const Bytes stack = w.take(v0);
  w.varints(17);
  w.bytes(1);
  const Bytes alternatePointers = w.take(v0);
  w.varints(1);
  const Bytes lineHome = w.take(v0);
  w.sparse(false);
  w.sparse(true);
  const Bytes sixelAndTabs = w.take(v0);
  w.sparse(false);
  w.sparse(false);
  const Bytes characterTables = w.take(v0);
  w.sparse(true);
  const Bytes lineTabs = w.take(v0);
  // What remains is in every layout, so it is copied whole and its fields are not walked.
  const Bytes rest(v0.begin() + static_cast<std::ptrdiff_t>(w.mark), v0.end());
  const Bytes none;
  const bool ten = v != 1;
  return joined({&head, &titles8, ten ? &titles2 : &none, &icons8, ten ? &icons2 : &none, &stack,
                 v == 0 || v >= 10 ? &alternatePointers : &none, v == 0 || v >= 7 ? &lineHome : &none,
                 &sixelAndTabs, v == 0 || v >= 9 ? &characterTables : &none, v == 0 || v >= 5 ? &lineTabs : &none,
                 &rest});
}

TEST(SnapshotSections, SettingsOfEveryLayout) {
  auto t = makeTerminal(80, 24);
  feed(*t, "\x1b]2;one\x07\x1b[22;0t\x1b]2;two\x07\x1b[22;0t\x1b[?1049h\x1b]22;pointer\x07\x1b[?1049l"
           "\x1b[1;9H\x1b[2 a\x1b[3;1H\x1bJ\x1b[5 U\x1bP1;1|17/6162\x1b\\");
  // Set directly after the feed, so that the alternate screen's pointer stack has a known depth
  // and shape whatever the sequences above left there.
  t->pointerStacks.depth[1] = 1;
  t->pointerStacks.shapes[1][0] = 3;
  t->lineHomePosition = 4;
  // Both tables get 1024 entries, and a single kind that is not 0 is enough to make the table
  // worth writing. Versions before 9 must leave the target's table empty.
  t->tabKinds.assign(1024, 0);
  t->tabKinds[8] = 2;
  t->tabCharacters.assign(1024, 0);
  t->verticalTabStops.set(2);
  const Bytes v0 = sectionsOf(*t).parts.parts[4];
  for (uint32_t v = 0; v <= 18; ++v) {
    SCOPED_TRACE("version " + std::to_string(v));
    Terminal target(1);
    ASSERT_EQ(readSection(4, settingsIn(v0, v), target, v), kSectionRead);
    // Two titles are pushed, which fits the eight entries of version 1 as well, so the depth and
    // the first title are the same in every layout.
    EXPECT_EQ(target.titleStackDepth, t->titleStackDepth);
    EXPECT_EQ(target.titleStackTitles[0].text(), t->titleStackTitles[0].text());
    EXPECT_EQ(target.pointerStacks.depth[1], v == 0 || v >= 10 ? 1 : 0);
    EXPECT_EQ(target.lineHomePosition, v == 0 || v >= 7 ? 4 : 0);
    EXPECT_EQ(target.tabKinds.empty(), !(v == 0 || v >= 9));
    EXPECT_EQ(target.verticalTabStops.test(2), v == 0 || v >= 5);
    ASSERT_NE(target.userKeys, nullptr);
    EXPECT_EQ(target.userKeys->count, 1);
  }
}

}  // namespace
}  // namespace talvenrik
