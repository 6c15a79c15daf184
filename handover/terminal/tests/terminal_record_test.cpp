/*
 * Checks the record that carries a whole terminal: recordTerminalState turns a terminal into
 * bytes, and decodePaneState checks them and rebuilds a terminal from them. The round-trip tests
 * compare the two terminals by snapshot digest, by section bytes, by single fields and by how they
 * act on further output. Others damage a good record in one place and expect a particular status,
 * finding that place with cutOf. The remaining ones cover the record's size, a terminal that is
 * not at rest, the memory budget and the table of snapshot layouts.
 */
#include "handover/terminal/terminal_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/byte_codec.h"
#include "handover/records/tests/record_bytes.h"
#include "terminal/codec/terminal_snapshot.h"
#include "terminal/codec/tests/codec_fixture.h"
#include "terminal/parser/terminal.h"
#include "terminal/parser/tests/output_corpus.h"
#include "terminal/parser/tests/screen_text.h"

namespace talvenrik {
namespace {

using codec_test::feed;
using codec_test::makeTerminal;

using record_test::bytesOf;
using record_test::refreshDigest;

// The digest that closes the terminal's snapshot stream.
U128 snapshotDigest(Terminal& t) {
  // The terminal is captured first and the stream then encoded from that capture. The digest is
  // the stream's last 16 bytes, so two terminals can be compared without comparing their streams.
  TerminalSnapshot snapshot;
  SnapshotSummary summary;
  std::vector<uint8_t> stream;
  EXPECT_TRUE(snapshot.capture(t));
  EXPECT_TRUE(snapshot.encodeFor(t, 1, stream, summary));
  ByteReader reader({stream.data() + stream.size() - 16, 16});
  return reader.readU128();
}

// The sections of a record: offset and length of each.
struct Cut {
  // The offset is that of a section's first byte, past its length field. The length field itself
  // is at offset - 4, which the damage cases rely on.
  size_t offset[kTerminalSections] = {};
  uint32_t length[kTerminalSections] = {};
};
// Walks the length fields from the front, without checking them, so the record must be a good one.
// With a first section of 100 bytes, its length is at 6, its bytes start at 10 and the next length
// is at 110.
Cut cutOf(const std::vector<uint8_t>& record) {
  Cut cut;
  // The version takes two bytes and the placed-block number four.
  size_t at = 6;
  for (int32_t i = 0; i < kTerminalSections; ++i) {
    ByteReader reader({record.data() + at, 4});
    cut.length[i] = reader.readU32();
    cut.offset[i] = at + 4;
    at += 4 + cut.length[i];
  }
  return cut;
}

// Feeds 40 lines whose kinds the seed picks, and for even seeds a redrawn frame as well. The same
// closing sequences follow for each seed.
std::unique_ptr<Terminal> corpusTerminal(uint32_t seed) {
  corpus_test::CorpusMaker maker(seed);
  auto t = makeTerminal(80, 24);
  for (int i = 0; i < 40; ++i) {
    const int kind = maker.between(0, 3);
    feed(*t, kind == 0   ? maker.plainLine()
             : kind == 1 ? maker.colouredLine()
             : kind == 2 ? maker.unicodeLine()
                         : maker.overwrittenLine());
  }
  if (seed % 2 == 0) feed(*t, maker.redrawFrame());
  // Adds a hyperlink, scroll margins at rows 5 and 20, and a switch to the alternate screen with
  // text on it, so the record has to carry both screens and the margins.
  feed(*t, "\x1b]8;;https://example.org/\x1b\\link\x1b]8;;\x1b\\\x1b[5;20r\x1b[?1049h\x1b[3;4Hon alt");
  return t;
}

TEST(TerminalStateRecord, RandomTerminalsRebuildToTheSameSnapshotAndSections) {
  for (const uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    SCOPED_TRACE(seed);
    auto t = corpusTerminal(seed);
    const StateRecordBytes recorded = recordTerminalState(*t, kHandoverLimits);
    ASSERT_TRUE(recorded.ok) << int(recorded.status);
    const std::vector<uint8_t> bytes = bytesOf(recorded);

    // The frame read back and written again is the same record.
    TerminalSections framed;
    const Cut cut = cutOf(bytes);
    // The recorded terminal has 1 here as well, otherwise the comparison of the bytes below would
    // fail.
    framed.nextBlockNumber = 1;
    for (int32_t i = 0; i < kTerminalSections; ++i) {
      framed.sections[i].data = allocateStateRecord(cut.length[i]);
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(cut.offset[i]), cut.length[i],
                  framed.sections[i].data.get());
      framed.sections[i].size = cut.length[i];
    }
    // The sections are copied out with the offsets from cutOf and framed anew, so this checks the
    // frame without the code that fills the sections.
    EXPECT_EQ(bytesOf(encodeTerminalStateRecord(framed, kHandoverLimits.recordBytes)), bytes);

    DecodedPaneState decoded = decodePaneState(bytes, kHandoverLimits, nullptr);
    ASSERT_TRUE(decoded.ok) << int(decoded.status);
    EXPECT_EQ(decoded.snapshotLead, 1u);
    // No budget was passed to the decoder, so nothing is charged.
    EXPECT_EQ(decoded.charge.amount(), 0u);
    EXPECT_EQ(snapshotDigest(*decoded.terminal), snapshotDigest(*t));
    const StateRecordBytes again = recordTerminalState(*decoded.terminal, kHandoverLimits);
    ASSERT_TRUE(again.ok);
    const std::vector<uint8_t> rewritten = bytesOf(again);
    const Cut first = cutOf(bytes);
    const Cut second = cutOf(rewritten);
    // The snapshot stream numbers its styles afresh; its digest (above) is
    // what must agree. Every other section is written again byte for byte.
    for (int32_t i = 1; i < kTerminalSections; ++i) {
      EXPECT_TRUE(std::equal(bytes.begin() + first.offset[i], bytes.begin() + first.offset[i] + first.length[i],
                             rewritten.begin() + second.offset[i],
                             rewritten.begin() + second.offset[i] + second.length[i]))
          << "section " << i;
    }
  }
}

// CCH after a handover takes back the last printed character as it would
// have before: the record of the last print travels with the terminal.
TEST(TerminalStateRecord, TheLastPrintCanBeTakenBackAfterARebuild) {
  struct Case {
    const char* name;
    std::string output;
    std::string rowBefore;  // the cursor's row once CCH took the character back
    // Counted from 0: row 23 is the last of the 24.
    int32_t row;
  };
  const Case cases[] = {
      {"a plain character", "first\r\nab", "a", 1},
      {"a wide character", "first\r\na\xe4\xb8\xad", "a", 1},
      // The last column of the last row: the next print wrapped and scrolled
      // the screen, pushing the first line into the scrollback.
      {"a wrap that scrolled", "top\x1b[24;1H" + std::string(79, 'x') + "yz", std::string(79, 'x') + "y", 23},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = makeTerminal(80, 24);
    feed(*t, c.output);
    const std::vector<uint8_t> bytes = bytesOf(recordTerminalState(*t, kHandoverLimits));
    DecodedPaneState decoded = decodePaneState(bytes, kHandoverLimits, nullptr);
    ASSERT_TRUE(decoded.ok) << int(decoded.status);
    Terminal& rebuilt = *decoded.terminal;
    // ESC T is CCH. Both terminals get it after the record was made, so the rebuilt one depends on
    // what the record told it about the last print.
    feed(*t, "\x1bT");
    feed(rebuilt, "\x1bT");
    // In the wrap case the 79 x and the y fill the last row, and the z scrolls them up to row 22.
    // Finding them at row 23 again shows that the scroll was undone along with the print.
    EXPECT_EQ(testing_support::rowText(rebuilt, c.row), c.rowBefore);
    EXPECT_EQ(snapshotDigest(rebuilt), snapshotDigest(*t));
    EXPECT_EQ(rebuilt.activeCursor->row, t->activeCursor->row);
    EXPECT_EQ(rebuilt.activeCursor->column, t->activeCursor->column);
  }
}

// Each case changes one thing a new terminal would not have; the terminal
// rebuilt from its record must hold it again. A value written as its
// default, or read and never installed, shows here as the new terminal's.
TEST(TerminalStateRecord, EveryCarriedValueReachesTheRebuiltTerminal) {
  struct Case {
    const char* name;
    // Change puts the value into a terminal; check runs on that terminal and again on the rebuilt
    // one.
    std::function<void(Terminal&)> change;
    std::function<void(const Terminal&)> check;
  };
  const Case cases[] = {
      {"the bell style from the settings", [](Terminal& t) { t.displayDefaults.bellMode = 2; },
       [](const Terminal& t) { EXPECT_EQ(t.displayDefaults.bellMode, 2); }},
      {"the cursor linger", [](Terminal& t) { t.displayDefaults.cursorLinger = 7; },
       [](const Terminal& t) { EXPECT_EQ(t.displayDefaults.cursorLinger, 7); }},
      {"a cursor linger below zero", [](Terminal& t) { t.displayDefaults.cursorLinger = -3; },
       [](const Terminal& t) { EXPECT_EQ(t.displayDefaults.cursorLinger, -3); }},
      {"the cursor blink rate", [](Terminal& t) { t.displayDefaults.cursorBlinkRate = 530; },
       [](const Terminal& t) { EXPECT_EQ(t.displayDefaults.cursorBlinkRate, 530); }},
      {"the cursor motion", [](Terminal& t) { t.displayDefaults.cursorMotion = 3; },
       [](const Terminal& t) { EXPECT_EQ(t.displayDefaults.cursorMotion, 3); }},
      {"the cursor motion duration", [](Terminal& t) { t.displayDefaults.cursorMotionDuration = 250; },
       [](const Terminal& t) { EXPECT_EQ(t.displayDefaults.cursorMotionDuration, 250); }},
      {"the owner's switch turned off", [](Terminal& t) { t.ownerByteB = 0; },
       [](const Terminal& t) { EXPECT_EQ(t.ownerByteB, 0); }},
      {"the process group that set the title",
       [](Terminal& t) {
         feed(t, "\x1b]2;editing\x07");
         // Assigned after the title was fed, so 4242 is the group in place when the record is
         // made.
         t.titleOwnerGroup = 4242;
       },
       [](const Terminal& t) { EXPECT_EQ(t.titleOwnerGroup, 4242u); }},
      {"the automatic-title state", [](Terminal& t) { t.automaticTitleState = 9; },
       [](const Terminal& t) { EXPECT_EQ(t.automaticTitleState, 9u); }},
      {"the cursor's look from the settings, and the one a program chose",
       [](Terminal& t) {
         // The first two fields stand for the settings, and the sequence then chooses style 4. The
         // check wants all three, so a program's choice must not be written over the settings.
         t.cursorShape = 1;
         t.cursorBlinkDefault = 0;
         feed(t, "\x1b[4 q");
       },
       [](const Terminal& t) {
         EXPECT_EQ(t.cursorShape, 1);
         EXPECT_EQ(t.cursorBlinkDefault, 0);
         EXPECT_EQ(t.cursorStyle, 4);
       }},
      {"the bell's marks", [](Terminal& t) { feed(t, "\x07"); },
       [](const Terminal& t) {
         EXPECT_EQ(t.bellMark, 1);
         EXPECT_EQ(t.bellPending, 1);
       }},
      {"the Tektronix drawing and its beam",
       [](Terminal& t) {
         // Into Tektronix mode; a vector drawn; the page erased (the list
         // becomes the second list); another vector, the beam left at its end.
         feed(t, "\x1b[?38h\x1d!`!@\"`\"@\x1b\x0c\x1d!`!@#`#@");
       },
       [](const Terminal& t) {
         EXPECT_EQ(t.tektronixMode, 1);
         ASSERT_GT(t.tektronixCount, 0);
         ASSERT_TRUE(t.tektronixList);
         // The erase turned the first drawing into the previous list, so both lists have to
         // travel.
         EXPECT_GT(t.tektronixPreviousCount, 0);
         EXPECT_EQ(t.tektronixGraphMode, 1);
         // The last address is "#`#@". The low five bits of "#" are 3 and those of the low bytes
         // are 0, and the high five bits of a 12-bit coordinate start at bit 7, so both X and Y
         // are 3 << 7, or 384.
         EXPECT_EQ(t.tektronixPosition[0], 3 << 7);
         EXPECT_EQ(t.tektronixPosition[1], 3 << 7);
       }},
      {"the soft font",
       [](Terminal& t) { feed(t, "\x1bP1;1;1;10;0;2;20;0{ @?\?~~~~?\?/?\?~~~~?\?;~~~~~~~~/~~~~~~~~\x1b\\"); },
       [](const Terminal& t) {
         ASSERT_TRUE(t.softCharset);
         EXPECT_EQ(t.softCharset->loaded, 1);
         EXPECT_EQ(t.softCharset->final, '@');
       }},
      {"the XTCHECKSUM flags", [](Terminal& t) { feed(t, "\x1b[9#y"); },
       [](const Terminal& t) { EXPECT_EQ(t.checksumFlags, 9); }},
      {"the protection a program used", [](Terminal& t) { feed(t, "\x1b[1\"q\x1bVa\x1bW\x1b[0\"q"); },
       [](const Terminal& t) { EXPECT_EQ(t.protectionFlags, 3); }},
      {"a glass-terminal emulation", [](Terminal& t) { t.emulation = 4; },
       [](const Terminal& t) { EXPECT_EQ(t.emulation, 4); }},
      {"wide ambiguous characters", [](Terminal& t) { t.modes.ambiguousWidth = 2; },
       [](const Terminal& t) { EXPECT_EQ(t.modes.ambiguousWidth, 2); }},
      {"a queued sound", [](Terminal& t) { feed(t, "\x1b[5;8;13,~"); },
       [](const Terminal& t) {
         ASSERT_TRUE(t.soundQueue);
         ASSERT_GE(t.soundQueue->count, 1);
         // The first queued sound is looked up through start, as the queue may begin at any slot.
         EXPECT_EQ(t.soundQueue->slots[t.soundQueue->start].event.volume, 5);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = makeTerminal(80, 24);
    c.change(*t);
    // Checked before recording too. If the change had no effect the case would fail here, and not
    // be mistaken for a value lost on the way.
    c.check(*t);
    ASSERT_EQ(t->stateFeatureMask(), 0u);
    const StateRecordBytes recorded = recordTerminalState(*t, kHandoverLimits);
    ASSERT_TRUE(recorded.ok) << int(recorded.status);
    DecodedPaneState decoded = decodePaneState(bytesOf(recorded), kHandoverLimits, nullptr);
    ASSERT_TRUE(decoded.ok) << int(decoded.status);
    c.check(*decoded.terminal);
  }
}

// What a program sees after a take-over: output acts on the rebuilt terminal
// as it acted on the one recorded.
TEST(TerminalStateRecord, TheRebuiltTerminalActsOnOutputAsTheRecordedOne) {
  struct Case {
    const char* name;
    std::function<void(Terminal&)> change;
    std::string after;
    // The row to read after the output, counted from 0.
    int32_t row;
    std::string rowAfter;
    // What the terminal sends back to the program; empty where the output asks for no answer.
    std::string reply;
  };
  // In the glass terminal's address "#" is 0x23 and "%" is 0x25. Less 0x20 these give row 3 and
  // column 5, hence five spaces before the X. A VT terminal would take ESC = as a keypad mode and
  // print the rest.
  const Case cases[] = {
      {"ISO-protected text outlives an erase of the screen", [](Terminal& t) { feed(t, "\x1bVkept\x1bW gone"); },
       "\x1b[2J", 0, "kept", ""},
      {"a glass terminal takes its own cursor address", [](Terminal& t) { t.emulation = 3; }, "\x1b=#%X", 3,
       "     X", ""},
      {"mode 1021 reports set while ambiguous characters are wide",
       [](Terminal& t) { t.modes.ambiguousWidth = 2; }, "\x1b[?1021$p", 0, "", "\x1b[?1021;1$y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = makeTerminal(80, 24);
    c.change(*t);
    ASSERT_EQ(t->stateFeatureMask(), 0u);
    const StateRecordBytes recorded = recordTerminalState(*t, kHandoverLimits);
    ASSERT_TRUE(recorded.ok) << int(recorded.status);
    DecodedPaneState decoded = decodePaneState(bytesOf(recorded), kHandoverLimits, nullptr);
    ASSERT_TRUE(decoded.ok) << int(decoded.status);
    // The recorded terminal runs through the same expectations, so a wrong expectation shows there
    // and a loss in the record shows on the rebuilt one alone.
    for (Terminal* terminal : {t.get(), decoded.terminal.get()}) {
      SCOPED_TRACE(terminal == t.get() ? "recorded" : "rebuilt");
      EXPECT_EQ(testing_support::feed(*terminal, c.after), c.reply);
      EXPECT_EQ(testing_support::rowText(*terminal, c.row), c.rowAfter);
    }
  }
}

// The 62 bytes are the version (2), the placed-block number (4), ten section lengths of four bytes
// each (40) and the closing digest (16).
TEST(TerminalStateRecord, IsSixtyTwoBytesAroundItsSections) {
  auto t = makeTerminal(80, 24);
  const std::vector<uint8_t> bytes = bytesOf(recordTerminalState(*t, kHandoverLimits));
  const Cut cut = cutOf(bytes);
  uint64_t sections = 0;
  for (const uint32_t length : cut.length) sections += length;
  EXPECT_EQ(bytes.size(), kTerminalRecordFixedBytes + sections);

  // Sections that come to exactly the cap less 62 are framed; one byte more
  // is refused with 2.
  TerminalSections exact;
  // One section of 1000 bytes is filled and the others stay empty. Empty sections still have their
  // length fields, so the record needs 1062 bytes.
  exact.sections[0].data = allocateStateRecord(1000);
  exact.sections[0].size = 1000;
  EXPECT_TRUE(encodeTerminalStateRecord(exact, 1062).ok);
  const StateRecordBytes over = encodeTerminalStateRecord(exact, 1061);
  EXPECT_FALSE(over.ok);
  EXPECT_EQ(over.status, 2);
  // Section 4 is the parser's and section 9 the last. The damage cases use both by number, so a
  // change in the order of sections has to be made there too.
  EXPECT_EQ(cut.length[4], kParserStateRecordBytes);
  EXPECT_EQ(cut.length[9], 118u);
}

TEST(TerminalStateRecord, DamagedRecordsAreRefusedWithTheirStatus) {
  auto t = corpusTerminal(7);
  const std::vector<uint8_t> good = bytesOf(recordTerminalState(*t, kHandoverLimits));
  const Cut cut = cutOf(good);
  // Writes the value with its lowest byte first, the order in which cutOf reads the lengths.
  const auto putU32 = [](std::vector<uint8_t>& b, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(value >> (8 * i));
  };
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>()> make;
    // 0 is a version not known, 1 a malformed record, 2 a size over its bound, 3 a digest that
    // does not match, 4 a budget without room and 5 a terminal not at rest.
    uint8_t status;
  };
  const Case cases[] = {
      {"a byte changed before the digest",
       [&] {
         auto b = good;
         // The digest is left as it was, so it no longer matches. Cases that aim at a later check
         // refresh it, or they would end with 3 as well.
         b[b.size() / 2] ^= 0x40;
         return b;
       },
       3},
      {"a newer version",
       [&] {
         auto b = good;
         // The digest is stale here too, yet the expected status is 0: the version is judged
         // before the digest.
         b[0] = kStateRecordVersion + 1;
         return b;
       },
       0},
      {"17 bytes", [&] { return std::vector<uint8_t>(good.begin(), good.begin() + 17); }, 1},
      {"placed-block number 0",
       [&] {
         auto b = good;
         putU32(b, 2, 0);
         refreshDigest(b);
         return b;
       },
       1},
      {"a byte left after the sections",
       [&] {
         auto b = good;
         // Inserted ahead of the digest, so the byte counts as content that belongs to no section.
         b.insert(b.end() - 16, 0);
         refreshDigest(b);
         return b;
       },
       1},
      {"the parser section over its bound",
       [&] {
         auto b = good;
         // The length field is four bytes ahead of the section. The expected 2, not 1, shows that
         // the section's own bound decides here.
         putU32(b, cut.offset[4] - 4, 4097);
         refreshDigest(b);
         return b;
       },
       2},
      {"a section longer than the bytes left",
       [&] {
         auto b = good;
         // Section 9 is the last and has 118 bytes, so a length of 4000 runs past the end of the
         // record.
         putU32(b, cut.offset[9] - 4, 4000);
         refreshDigest(b);
         return b;
       },
       1},
      {"a section digest broken",
       [&] {
         auto b = good;
         // Refreshing the outer digest alone lets the record pass as a whole, and the section's
         // own digest then fails.
         b[cut.offset[8] + 40] ^= 1;
         refreshDigest(b);
         return b;
       },
       3},
      {"sections 4 and 9 swapped",
       [&] {
         std::vector<uint8_t> b(good.begin(), good.begin() + 6);
         for (int32_t i = 0; i < kTerminalSections; ++i) {
           // Takes section 9 at place 4 and section 4 at place 9. Each moves with its length and
           // its own digest intact, so neither digest gives the swap away.
           const int32_t from = i == 4 ? 9 : i == 9 ? 4 : i;
           std::vector<uint8_t> length(4);
           putU32(length, 0, cut.length[from]);
           b.insert(b.end(), length.begin(), length.end());
           b.insert(b.end(), good.begin() + static_cast<std::ptrdiff_t>(cut.offset[from]),
                    good.begin() + static_cast<std::ptrdiff_t>(cut.offset[from] + cut.length[from]));
         }
         // Makes room for the closing digest, which refreshDigest then fills in.
         b.resize(b.size() + 16);
         refreshDigest(b);
         return b;
       },
       1},
      // The parser record passes its own checks, but the terminal it leaves
      // holds the lead byte of a character: rebuilt, it is not at rest.
      {"a character half decoded in the parser section",
       [&] {
         auto b = good;
         std::vector<uint8_t> parser(b.begin() + static_cast<std::ptrdiff_t>(cut.offset[4]),
                                     b.begin() + static_cast<std::ptrdiff_t>(cut.offset[4] + cut.length[4]));
         constexpr size_t kDecoderLeadAt = 9;  // version, parser state and three bytes
         // 0xC3 opens a two-byte character in UTF-8. The digest of the section and that of the
         // record are both refreshed, so the bytes pass and the rebuilt terminal itself is
         // refused.
         parser[kDecoderLeadAt] = 0xC3;
         refreshDigest(parser);
         std::copy(parser.begin(), parser.end(), b.begin() + static_cast<std::ptrdiff_t>(cut.offset[4]));
         refreshDigest(b);
         return b;
       },
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodedPaneState decoded = decodePaneState(c.make(), kHandoverLimits, nullptr);
    EXPECT_FALSE(decoded.ok);
    EXPECT_EQ(decoded.status, c.status);
    // A refused record hands out no terminal, not even a partly filled one.
    EXPECT_EQ(decoded.terminal, nullptr);
  }
  // Every strict prefix is refused with a status.
  for (size_t length = 0; length < good.size(); length += 97) {
    const std::vector<uint8_t> prefix(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(length));
    const DecodedPaneState decoded = decodePaneState(prefix, kHandoverLimits, nullptr);
    EXPECT_FALSE(decoded.ok);
    // Statuses above 3 belong to the budget and to the rebuilt terminal, which a cut record must
    // not get as far as.
    EXPECT_LE(decoded.status, 3);
  }
}

TEST(TerminalStateRecord, ATerminalInsideASequenceCannotBeRecorded) {
  auto t = makeTerminal(80, 24);
  // The sequence is opened and never finished, so the parser is still waiting for its end. Status
  // 5 is also what the decoder gives for a rebuilt terminal that is not at rest.
  feed(*t, "\x1b[");
  const StateRecordBytes recorded = recordTerminalState(*t, kHandoverLimits);
  EXPECT_FALSE(recorded.ok);
  EXPECT_EQ(recorded.status, 5);
}

TEST(TerminalStateRecord, TheBudgetIsChargedBeforeTheRestore) {
  auto t = corpusTerminal(8);
  const std::vector<uint8_t> bytes = bytesOf(recordTerminalState(*t, kHandoverLimits));
  // The first number is the limit and the second what is already used, so this budget has no room
  // left.
  auto full = std::make_shared<ByteBudget>(ByteBudget{1 << 30, 1 << 30});
  const DecodedPaneState refused = decodePaneState(bytes, kHandoverLimits, full);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.status, 4);
  // A refusal leaves the budget's count as it was.
  EXPECT_EQ(full->used, uint64_t{1} << 30);

  auto room = std::make_shared<ByteBudget>(ByteBudget{1 << 30, 0});
  {
    DecodedPaneState decoded = decodePaneState(bytes, kHandoverLimits, room);
    ASSERT_TRUE(decoded.ok) << int(decoded.status);
    EXPECT_GT(decoded.charge.amount(), 0u);
    // The decoded state holds the charge. It has to live as long as the memory it accounts for,
    // and leaving the block gives the amount back.
    EXPECT_EQ(room->used, decoded.charge.amount());
  }
  EXPECT_EQ(room->used, 0u);
}

TEST(TerminalStateRecord, VersionsMapToTheirSnapshotLayouts) {
  // Several versions can share a layout, as 20 and 21 share 15. Versions 29 and 30 give 0, which
  // is no layout number.
  const std::pair<uint16_t, uint32_t> cases[] = {{1, 1},   {2, 1},   {3, 2},   {7, 4},   {9, 6},   {11, 7},
                                                 {15, 10}, {20, 15}, {21, 15}, {23, 16}, {27, 17}, {28, 18},
                                                 {29, 0},  {30, 0}};
  for (const auto& [version, layout] : cases) EXPECT_EQ(snapshotLayoutForVersion(version), layout) << version;
}

}  // namespace
}  // namespace talvenrik
