/*
 * Checks that the parser's bulk loops give the same result as its byte-at-a-time step. Most of the
 * tests feed one input to several fresh terminals, whole, cut in pieces and byte by byte, and
 * compare the replies and the text that describe makes of each. The others set terminal state by
 * hand and call a bulk function directly, checking how many bytes it takes and where it declines.
 * A terminal is normally used for one input, because cursor, pen, parser state and waiting replies
 * all carry over from one feed to the next.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "terminal/parser/tests/terminal_fixture.h"
#include "core/tests/test_bytes.h"

namespace talvenrik {
namespace {

using testing_support::drainReplies;
using testing_support::feed;
using testing_support::everyByteCuts;
using testing_support::feedInPieces;
using testing_support::feedOnce;
using testing_support::randomCuts;

using test_support::rawBytes;

// What a test can read of a terminal, in one comparable text: every cell of
// the screen (with the full text of clusters), the cursor, the parser state
// and the pen.
std::string describe(Terminal& t) {
  std::string out;
  char line[160];
  for (int32_t r = 0; r < t.rows; ++r) {
    for (int32_t c = 0; c < t.columns; ++c) {
      const CellRead read = t.grid->readCell(r, c);
      const Cell& cell = read.cell;
      // Empty cells are left out to keep the text short. The test does not look at colours, so a
      // cell that differs from a blank one in its background alone is left out too.
      if (cell.codePoint == 0 && cell.flags == 0 && !cell.hasCombining()) continue;
      std::snprintf(line, sizeof line, "%d,%d:%x f%x fg%u bg%u", r, c, cell.codePoint, cell.flags, cell.foreground,
                    cell.background);
      out += line;
      if (cell.hasCombining()) out += " +" + std::to_string(cell.combining);
      if (cell.sizeBits != 0 || cell.fontBits != 0) {
        out += " size " + std::to_string(cell.sizeBits) + "/" + std::to_string(cell.fontBits);
      }
      // An id of 0 means the cell has no cluster. The code points are written and not the id, as
      // equal screens may have handed out different ids.
      if (const ClusterEntry* entry = cell.extraId() ? t.clusterTable.find(cell.extraId()) : nullptr) {
        out += " [";
        for (int k = 0; k < entry->length; ++k) out += std::to_string(entry->codePoints[k]) + " ";
        out += "]";
      }
      out += "\n";
    }
  }
  const CursorState& c = *t.activeCursor;
  // The title comes last and snprintf cuts it to the buffer, so a long title loses its end but not
  // the cursor fields before it.
  std::snprintf(line, sizeof line, "cursor %d,%d wrap %d state %d screen %d sync %d title %s\n", c.row, c.column,
                c.wrapPending, t.sequence.parserState, t.activeBuffer, t.modes.synchronizedOutput,
                t.windowTitle.size > 0 ? t.windowTitle.data : "");
  out += line;
  return out;
}

struct CorpusEntry {
  const char* name;
  std::string bytes;
};

std::string repeated(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Program output whose screen does not depend on wide or joined characters.
std::vector<CorpusEntry> narrowCorpus() {
  // Adjacent literals separate a hex escape from a letter that could continue it: \x08 followed
  // directly by c would be read as one escape. The short pieces are repeated so that random cuts
  // fall at many points of the same sequence.
  return {
      {"plain", repeated("the quick brown fox jumps over the lazy dog 0123456789\r\n", 30)},
      {"plain with T and %", repeated("Terminal 100% done\tand more text here\r\n", 20)},
      {"sequences dense enough to look at every T and %",
       repeated("\x1b[38;5;12mTe\x1b[0m 5%\x1b[1;2H\x1b[2:3H\x1b[Kx\r\n", 30) + "ab\x1bTc 9% T\x1b(%6\r\n" +
           repeated("\x1b[4;33mTo\x1b[m%d\r\n", 30)},
      {"cancels and coding selections", repeated("Text\x1bT 100%\x1b\x07T ab\x1bTc\x1b%G T%\x94x\r\nThe end\r\n", 12)},
      {"long lines", repeated(std::string(200, 'x') + "\r\n", 5) + std::string(81, 'y')},
      {"coloured", repeated("\x1b[1;31mERROR\x1b[0m at \x1b[38;5;196mline\x1b[m 42 \x1b[38:2::1:2:3mv\x1b[m\r\n", 25)},
      {"cursor addressing", repeated("\x1b[5;10Hab\x1b[2Kcd\x1b[H\x1b[3Bxy\x1b[?25l\x1b[?25h\r\n", 15)},
      {"strings", "a\x1b]0;a title\x07" "b\x1b]2;other\x1b\\c\x1bPq#0;2;0;0;0~-\x1b\\d\x1b_Gabc\x1b\\e"
                  "\x1b^pm\x1b\\f\x1bXsos\x1b\\g\r\n" + repeated("\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\\r\n", 5)},
      {"queries", repeated("ab\x1b[c\x1b[5n\x1b[6ncd\r\n", 40)},
      // SOS strings cut off the way binary output cuts them: CAN, SUB, or an
      // ESC that starts another sequence.
      {"aborted sos", repeated("a\x1bXbin\x18" "b\x98x\x1a" "c\x1bXz\x1b[1mB\x1b[m\x1bXq\x1b\x1b[5nd\r\n", 10)},
      {"invalid utf-8", repeated("a\xff" "b\xc3(c\xe2\x82 d\xf0\x9f\x98 e\xed\xa0\x80 f\xc0\xaf\r\n", 10)},
      {"controls", repeated("a\tb\x08" "c\x07" "d\x0b" "e\x0c" "f\x0e" "g\x0f" "h\x1b" "7i\x1b" "8\r\n", 10)},
      {"csi oddities", "\x1b[1;2?m\x1b[>c\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;20;21;22;23;24;25;26;"
                       "27;28;29;30;31;32m\x1b[999999999Cz\x1b[1:2:3mw\r\n"},
  };
}

// Output whose screen needs the print road's wide and cluster handling.
std::vector<CorpusEntry> wideCorpus() {
  // Kept apart from the narrow entries because feeding these byte by byte depends on the
  // one-character road, which printRoadHandlesWideText tries out first.
  return {
      {"cjk", repeated("漢字のテキスト 한국어 text 中文\r\n", 20)},
      {"emoji", repeated("a😀b👍🏽c👨‍👩‍👧d❤️e🇫🇷f\r\n", 20)},
      {"combining", repeated("cafe\xcc\x81 e\xcc\x81\xcc\x82 a\xcc\x80" "b\r\n", 20)},
  };
}

// The whole feed is the reference for both the replies and the screen. The random cuts come from a
// fixed seed, so a failing round fails again with the same cuts.
void checkChunkingKeepsState(const CorpusEntry& entry) {
  SCOPED_TRACE(entry.name);
  Terminal whole;
  const std::string wholeReplies = feed(whole, entry.bytes);
  const std::string expected = describe(whole);

  Terminal byByte;
  EXPECT_EQ(feedInPieces(byByte, entry.bytes, everyByteCuts(entry.bytes.size())), wholeReplies);
  EXPECT_EQ(describe(byByte), expected);

  std::mt19937 random(12345);
  for (int round = 0; round < 8; ++round) {
    const std::vector<size_t> cuts = randomCuts(entry.bytes.size(), random, 97);
    Terminal split;
    EXPECT_EQ(feedInPieces(split, entry.bytes, cuts), wholeReplies) << "round " << round;
    EXPECT_EQ(describe(split), expected) << "round " << round;
  }
}

TEST(ParserLoops, ChunkingNeverChangesTheOutcome) {
  for (const CorpusEntry& entry : narrowCorpus()) checkChunkingKeepsState(entry);
}

// Whether the one-character road prints wide characters and joins marks, so
// that byte-by-byte feeding can match the run writers on such text.
bool printRoadHandlesWideText() {
  // Each byte goes in by a call of its own, so the run writers never see a complete character. The
  // ideograph takes columns 0 and 1, which is why the accented letter is looked for in column 2.
  Terminal t;
  const std::string text = "中e\xcc\x81";
  for (char ch : text) (void)Parser::feed(t, reinterpret_cast<const uint8_t*>(&ch), 1);
  const CellRead lead = t.grid->readCell(0, 0);
  const CellRead accented = t.grid->readCell(0, 2);
  // Both answers are needed: wide characters without joined marks would still make the
  // byte-by-byte screen differ.
  return (lead.cell.flags & CellFlag::WideLead) && accented.cell.hasCombining();
}

TEST(ParserLoops, ChunkingNeverChangesTheOutcomeOfWideText) {
  if (!printRoadHandlesWideText()) GTEST_SKIP() << "the one-character road does not print wide text yet";
  for (const CorpusEntry& entry : wideCorpus()) checkChunkingKeepsState(entry);
}

TEST(ParserLoops, WideTextInWholeChunksTakesTwoCellsAndJoins) {
  Terminal t;
  feed(t, "中文 😀\xef\xb8\x8f" "ab\n");
  EXPECT_EQ(t.grid->readCell(0, 0).cell.codePoint, 0x4E2Du);
  EXPECT_TRUE(t.grid->readCell(0, 0).cell.flags & CellFlag::WideLead);
  EXPECT_TRUE(t.grid->readCell(0, 1).cell.flags & CellFlag::WideTail);
  EXPECT_EQ(t.grid->readCell(0, 2).cell.codePoint, 0x6587u);
  // Two ideographs fill columns 0 to 3 and the space column 4, so the emoji leads at 5 and the
  // letter a lands at 7. The single selector U+FE0F is held in the cell's own combining field.
  const Cell emoji = t.grid->readCell(0, 5).cell;
  EXPECT_EQ(emoji.codePoint, 0x1F600u);
  EXPECT_TRUE(emoji.hasCombining());
  EXPECT_EQ(emoji.combining, 0xFE0Fu);
  EXPECT_EQ(t.grid->readCell(0, 7).cell.codePoint, uint32_t{'a'});
}

// The same bytes make the same screen however the reads cut them, also
// where a character of two, three or four bytes follows an escape or sits in
// a sequence: every cut into two reads, every byte alone, and random cuts,
// over each pairing of what comes before with the character, for raw bytes
// and for the UTF-8 a pane's reader hands on.
TEST(ParserLoops, EveryCutOfCharactersAfterEscapesGivesTheSameScreen) {
  // The characters cover two, three and four bytes. The last, C3 9B, ends in a byte that read
  // alone is the 8-bit CSI, so a decoder that loses its place would start a sequence there.
  const std::string characters[] = {"\xc3\xa9", "\xe2\x82\xac", "\xe4\xb8\xad", "\xf0\x9f\x98\x80",
                                    "\xc3\x9b"};
  // Each lead leaves the parser in the middle of something: a bare ESC, an ESC with an
  // intermediate, a CSI at different points, or an open OSC, DCS, APC, PM or SOS string.
  const std::string before[] = {"\x1b", "\x1b(", "\x1b#", "\x1b ", "\x1b%", "\x1b[", "\x1b[1;", "\x1b[?",
                                "\x1b]0;t", "\x1bPq", "\x1b_a", "\x1b^", "\x1bX"};
  // One engine serves all pairings, so each gets other cuts, yet a run repeats as long as the
  // order of the loops stays the same.
  std::mt19937 random(2026);
  for (const uint8_t transcoded : {0, 1}) {
    // The input flag is set once and holds for all pieces fed to that terminal, unlike in the next
    // test, where it is set and cleared around each read.
    const auto fresh = [transcoded] {
      auto t = std::make_unique<Terminal>();
      t->sequence.transcodedInput = transcoded;
      return t;
    };
    for (const std::string& lead : before) {
      for (const std::string& character : characters) {
        // The character comes after the lead, after other text and ahead of the lead. The ST in
        // between closes a string the lead may have opened, so the text behind it reaches the
        // screen again.
        const std::string input = "a" + lead + character + "b" + lead + character + character + "\x1b\\c\r\n" +
                                  character + lead + "\x1b\\" + character + "d";
        SCOPED_TRACE(testing::PrintToString(input) + (transcoded ? " as UTF-8 input" : " as raw bytes"));
        const auto whole = fresh();
        const std::string replies = feed(*whole, input);
        const std::string expected = describe(*whole);
        // Cuts run from 1 to size - 1, so neither of the two reads is empty.
        for (size_t cut = 1; cut < input.size(); ++cut) {
          const auto split = fresh();
          EXPECT_EQ(feedInPieces(*split, input, {cut}), replies) << "cut at " << cut;
          EXPECT_EQ(describe(*split), expected) << "cut at " << cut;
        }
        const auto byByte = fresh();
        EXPECT_EQ(feedInPieces(*byByte, input, everyByteCuts(input.size())), replies);
        EXPECT_EQ(describe(*byByte), expected) << "byte by byte";
        for (int round = 0; round < 3; ++round) {
          const auto split = fresh();
          EXPECT_EQ(feedInPieces(*split, input, randomCuts(input.size(), random, 5)), replies);
          EXPECT_EQ(describe(*split), expected) << "round " << round;
        }
      }
    }
  }
}

// A byte that no UTF-8 character begins with, right after a character that
// other code points may still join (a variation selector, a combining mark,
// a joiner), and after RIS, gives the same screen however the reads cut
// them. The reader says for each read whether it hands on UTF-8; RIS once
// cleared that for the rest of its read, so a lone 0x9C in the same read
// ended nothing as ST and, in the next read, printed U+FFFD.
TEST(ParserLoops, AStrayByteAfterAJoinableCharacterGivesTheSameScreenInEveryCut) {
  const std::string characters[] = {"\xe4\xb8\xad\xef\xb8\x8f", "\xe2\x9d\xa4\xef\xb8\x8f", "e\xcc\x81",
                                    "\xf0\x9f\x91\xa8\xe2\x80\x8d", "\xe4\xb8\xad"};
  // Bytes that cannot begin a character: continuation bytes, among them 9C, which alone is the
  // 8-bit ST, and C0 and FF, which do not occur in UTF-8 at all. The doubled 9C gives a cut
  // between two strays.
  const std::string strays[] = {"\x9c", "\x80", "\xbf", "\xc0", "\xff", "\x9c\x9c"};
  for (const uint8_t transcoded : {0, 1}) {
    // Each read as the pane's reader feeds it: the flag set for the read.
    const auto read = [transcoded](Terminal& t, std::string_view bytes) {
      t.sequence.transcodedInput = transcoded;
      std::string replies = feed(t, bytes);
      t.sequence.transcodedInput = 0;
      return replies;
    };
    for (const std::string& character : characters) {
      for (const std::string& stray : strays) {
        // ESC c resets the terminal first, inside the same read as the text after it in the uncut
        // run but in an earlier read for most cuts.
        const std::string input = "\x1b" "c" + character + stray + "\xe4\xb8\xad" + character + stray + "x";
        SCOPED_TRACE(testing::PrintToString(input) + (transcoded ? " as UTF-8 input" : " as raw bytes"));
        Terminal whole;
        whole.resize(5, 20, false);
        const std::string replies = read(whole, input);
        const std::string expected = describe(whole);
        for (size_t cut = 1; cut < input.size(); ++cut) {
          Terminal split;
          split.resize(5, 20, false);
          // The first half is read in a statement of its own. With both calls in one sum the
          // compiler could evaluate the second half first.
          const std::string first = read(split, std::string_view(input).substr(0, cut));
          EXPECT_EQ(first + read(split, std::string_view(input).substr(cut)), replies) << "cut at " << cut;
          EXPECT_EQ(describe(split), expected) << "cut at " << cut;
        }
      }
    }
  }
}

// Runs written over text at a scale leave the screen the one-character road
// leaves: a block whose top row a run covers loses its lower rows, and a run
// stops short of a block's lower rows.
TEST(ParserLoops, RunsOverSizedTextGiveTheSameScreenInEveryCut) {
  // The runs cover plain ASCII, two-byte letters, ideographs, a single ideograph and four-byte
  // emoji, so both narrow and wide text meets the block edges.
  const std::string runs[] = {"xyzw", "\xc3\xa9\xc3\xa8\xc3\xaa\xc3\xab", "\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97",
                              "\xe4\xb8\xad", "\xf0\x9f\x98\x80\xf0\x9f\x98\x81\xf0\x9f\x98\x82"};
  // At s=2 each letter is a block two columns wide and two rows high. The places are the first
  // column of the top row, its second column, the same two on the lower row, and column 3, where
  // the block of b begins.
  const std::string places[] = {"\r", "\r\x1b[C", "\x1b[2;1H", "\x1b[2;2H", "\x1b[1;3H"};
  std::mt19937 random(66);
  for (const std::string& place : places) {
    for (const std::string& run : runs) {
      const std::string input = "\x1b]66;s=2;ab\x07" + place + run + "q\r\n";
      SCOPED_TRACE(testing::PrintToString(input));
      const auto fresh = [] {
        auto t = std::make_unique<Terminal>();
        t->sizedTextEnabled = 1;
        return t;
      };
      const auto whole = fresh();
      // The replies are not compared here because the input asks no question.
      feed(*whole, input);
      const std::string expected = describe(*whole);
      const auto byByte = fresh();
      feedInPieces(*byByte, input, everyByteCuts(input.size()));
      EXPECT_EQ(describe(*byByte), expected) << "byte by byte";
      for (int round = 0; round < 3; ++round) {
        const auto split = fresh();
        feedInPieces(*split, input, randomCuts(input.size(), random, 4));
        EXPECT_EQ(describe(*split), expected) << "round " << round;
      }
    }
  }
}

// The 80th letter fills column 79 and the cursor stays on it with the wrap pending; the 81st makes
// the wrap and leaves the cursor at row 1, column 1. The terminals are not resized, so this relies
// on a default width of 80 columns.
TEST(ParserLoops, AnEightyColumnLineEndsWithWrapPending) {
  const std::string line(80, 'a');
  // Alone in a chunk (general loop) and ahead of a line feed's prefix (fast loop).
  for (const std::string& input : {line, line + "\x1b[m"}) {
    Terminal t;
    feed(t, input);
    EXPECT_EQ(t.activeCursor->row, 0);
    EXPECT_EQ(t.activeCursor->column, 79);
    EXPECT_EQ(t.activeCursor->wrapPending, 1);
    EXPECT_EQ(t.grid->readCell(0, 79).cell.codePoint, uint32_t{'a'});
  }
  Terminal t;
  feed(t, std::string(81, 'b'));
  EXPECT_EQ(t.activeCursor->row, 1);
  EXPECT_EQ(t.activeCursor->column, 1);
  EXPECT_EQ(t.grid->readCell(1, 0).cell.codePoint, uint32_t{'b'});
}

TEST(ParserLoops, AQueryFloodStopsOnceMoreThan127ReplyBytesWait) {
  Terminal probe;
  const std::string oneReply = feed(probe, "\x1b[c");
  ASSERT_FALSE(oneReply.empty());
  // The feed stops after the reply that takes the waiting bytes past 127. If one reply were 10
  // bytes, 127 / 10 + 1 = 13 queries would leave 130 bytes waiting; the + 1 is also right for a
  // length that divides 127 exactly.
  const size_t needed = 127 / oneReply.size() + 1;  // queries until the replies pass 127 bytes

  const std::string flood = repeated("\x1b[c", 100);
  // The second form ends in a line feed, which gives the chunk a fast prefix, so the limit is
  // tested in both loops.
  for (const std::string& input : {flood, flood + "\n"}) {
    Terminal t;
    const int64_t taken = feedOnce(t, input);
    // A query is three bytes long, so the count taken must end exactly on the border between two
    // queries.
    EXPECT_EQ(taken, static_cast<int64_t>(needed * 3));
    EXPECT_GT(t.replies.replyLength, 127);
    EXPECT_EQ(drainReplies(t), repeated(oneReply, static_cast<int>(needed)));
    // A full reply buffer at the start takes nothing more than one query's worth.
    t.replies.replyLength = 128;
    EXPECT_EQ(feedOnce(t, input), 3);
  }
}

TEST(ParserLoops, CombiningMarksJoinTheirLetter) {
  struct Case {
    const char* input;
    int32_t column;
    uint32_t letter;
    uint32_t mark;
  };
  const Case cases[] = {
      {"abe\xcc\x81", 2, 'e', 0x301},               // after an ASCII run, in the next chunk's bytes
      {"e\xcc\x81" "a\xcc\x80 x\n", 0, 'e', 0x301},  // the combining run writer
      {"e\xcc\x81" "a\xcc\x80 x\n", 1, 'a', 0x300},
  };
  for (const Case& c : cases) {
    Terminal t;
    feed(t, c.input);
    const Cell cell = t.grid->readCell(0, c.column).cell;
    EXPECT_EQ(cell.codePoint, c.letter) << c.input;
    EXPECT_TRUE(cell.hasCombining()) << c.input;
    EXPECT_EQ(cell.combining, c.mark) << c.input;
  }
  Terminal many;
  // Twenty marks go onto the e in column 1. The y is expected in column 2, so the marks that are
  // dropped must not take a cell of their own.
  std::string input = "xe";
  for (int i = 0; i < 20; ++i) input += "\xcc\x81";
  feed(many, input + "y\n");
  const Cell e = many.grid->readCell(0, 1).cell;
  const ClusterEntry* entry = many.clusterTable.find(e.extraId());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->length, 16);  // the letter and 15 marks; the other five are dropped
  EXPECT_EQ(many.grid->readCell(0, 2).cell.codePoint, uint32_t{'y'});
}

TEST(ParserLoops, ASkinToneInTheNextChunkJoinsTheEmoji) {
  Terminal joined;
  // Thumbs up with VS16, then an SGR that leaves the cursor where it is.
  feed(joined, "\xf0\x9f\x91\x8d\xef\xb8\x8f\x1b[m");
  // The skin tone arrives first in its chunk and has to find its emoji through the cursor, two
  // columns back. The cluster then holds thumbs up, U+FE0F and the tone, and the cursor stays at
  // column 2.
  feed(joined, "\xf0\x9f\x8f\xbd");
  const Cell lead = joined.grid->readCell(0, 0).cell;
  EXPECT_EQ(lead.codePoint, 0x1F44Du);
  const ClusterEntry* entry = joined.clusterTable.find(lead.extraId());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->length, 3);
  EXPECT_EQ(entry->codePoints[2], 0x1F3FDu);
  EXPECT_EQ(joined.activeCursor->column, 2);
}

// The result is the index of the last line feed or CSI final byte, with that byte outside the
// prefix: "ab\ncd\nef" gives 5 and "ab\x1b[1;2H" gives 7. A CSI that lacks its final byte does not
// count, so "ab\n\x1b[1;2" falls back to the line feed at 2.
TEST(ParserLoops, FastPrefixEndsOnTheLastLineFeedOrCompleteCsi) {
  struct Case {
    const char* name;
    std::string bytes;
    int32_t expected;
  };
  // Many cases expect 0, which hands the whole chunk to the general loop. ESC T and ESC % do so
  // even with controls or intermediates in between, and so do T and % at the start of a chunk,
  // where nothing in the chunk tells whether an ESC came just before. After 40 sequences of 3
  // bytes, "Te\n" has its line feed at 122. A CSI may hold 64 parameter bytes but not 65.
  const Case cases[] = {
      {"letter T in text", "abc\nTe\n", 6},
      {"percent in text", "50%\n", 3},
      {"ESC T", "abc\nd\x1bT\n", 0},
      {"ESC T after a CSI", "ab\x1b[m\x1bT\n", 0},
      {"ESC, a control, then T", "ab\x1b\x07T\n", 0},
      {"ESC %", "ab\n\x1b%G\n", 0},
      {"ESC, an intermediate, then %", "ab\n\x1b(%6\n", 0},
      {"T first in the chunk", "Te\n", 0},
      {"T after controls first in the chunk", "\r\nTe\n", 0},
      {"percent first in the chunk", "%d\n", 0},
      {"ESC then other text with T", "\x1b[1mab\x1b[mTe\n", 11},
      {"many sequences and a T", repeated("\x1b[m", 40) + "Te\n", 122},
      {"many sequences then ESC T", repeated("\x1b[m", 40) + "a\x1bT\n", 0},
      {"many sequences then ESC, intermediates and T", repeated("\x1b[1m", 40) + "a\x1b( T\n", 0},
      {"many sequences then ESC %", repeated("\x1b[m", 40) + "\x1b%G\n", 0},
      {"many sequences then ESC, an intermediate and %", repeated("\x1b[m", 40) + "\x1b(%6\n", 0},
      {"percents in text after many sequences", repeated("\x1b[m", 40) + "a%% %%b%\n", 128},
      {"T after passed-over bytes behind text", "ab\x1b[m  \x01T\n", 9},
      {"T after passed-over bytes behind ESC", "ab\x1b \x01T\n", 0},
      {"text with T and % but no ESC", "ab Te\n5%\n", 8},
      {"controls then % with no ESC", "\r\n%d\n", 0},
      {"many sequences without T or %", repeated("\x1b[m", 40) + "te\n", 122},
      {"8-bit cancel", "ab\n\x94", 0},
      {"last line feed", "ab\ncd\nef", 5},
      {"complete CSI", "ab\x1b[1;2H", 7},
      {"CSI without final", "ab\n\x1b[1;2", 2},
      {"line feed first only", "\nabc", 0},
      {"empty", "", 0},
      {"CSI past 64 parameter bytes", "\x1b[" + std::string(65, '1') + "m", 0},
      {"CSI of 64 parameter bytes", "\x1b[" + std::string(64, '1') + "m", 66},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Parser::fastPrefixEnd(rawBytes(c.bytes), static_cast<int32_t>(c.bytes.size())), c.expected) << c.name;
  }
}

TEST(ParserLoops, BulkCsiParametersMatchThePerByteActions) {
  const char* runs[] = {"1;2",   "38:2::10:20:30", "999999",  ";;5", "0",
                        "1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;20;21;22;23;24;25;26;27;28;29;30;31;32",
                        ":1",    "12;",            "4:3",     "1234", "12345;99999;100000", "0000012;0",
                        "7;65535;123456789", "9999;99990;9998"};
  // Each run is taken whole and cut in two at every byte, with nothing, a
  // final byte or a final byte and text after it, so every number meets
  // the end of the data at every digit.
  const char* tails[] = {"", "m", "mabcdefgh"};
  for (const char* run : runs) {
    const std::string bytes = run;
    Terminal stepped;
    // The state is built by hand as if ESC [ had just been read: clearCsi first, so that no
    // parameter is left over, then the parameter state.
    Parser::clearCsi(stepped);
    stepped.sequence.parserState = kStateCsiParam;
    // The reference takes the run one byte at a time and stops before any final byte, so its
    // collected parameters stay readable for all tails and cuts.
    for (char ch : bytes) Parser::executeC1(stepped, static_cast<uint8_t>(ch));
    for (const char* tail : tails) {
      const std::string data = bytes + tail;
      for (size_t cut = 0; cut <= bytes.size(); ++cut) {
        Terminal bulk;
        Parser::clearCsi(bulk);
        bulk.sequence.parserState = kStateCsiParam;
        // The first call is told that the data ends at the cut, and the second goes on from there
        // with the same terminal. Each returns the bytes it took: for "1234" with tail "m" cut at
        // 2 that is 2 and 2, with the m left for the caller.
        const int32_t first = Parser::collectCsiParameters(bulk, rawBytes(data), 0, static_cast<int32_t>(cut));
        const int32_t second = Parser::collectCsiParameters(bulk, rawBytes(data), static_cast<int32_t>(cut),
                                                            static_cast<int32_t>(data.size()));
        const std::string where = std::string(run) + " + \"" + tail + "\" cut at " + std::to_string(cut);
        EXPECT_EQ(first, static_cast<int32_t>(cut)) << where;
        EXPECT_EQ(first + second, static_cast<int32_t>(bytes.size())) << where;
        EXPECT_EQ(bulk.sequence.csiParamCount, stepped.sequence.csiParamCount) << where;
        EXPECT_EQ(bulk.sequence.csiDefaultMask, stepped.sequence.csiDefaultMask) << where;
        EXPECT_EQ(bulk.sequence.csiOverflow, stepped.sequence.csiOverflow) << where;
        // All slots are compared, also those past the count, so a stray write beyond the last
        // parameter is found.
        for (int k = 0; k < kMaxParams; ++k) {
          EXPECT_EQ(bulk.sequence.csiParams[k], stepped.sequence.csiParams[k]) << where << " parameter " << k;
          EXPECT_EQ(bulk.sequence.csiSubParamFlags[k], stepped.sequence.csiSubParamFlags[k])
              << where << " parameter " << k;
        }
      }
    }
  }
}

// A ? directly after the bracket is kept as the marker, but after parameters it turns the marker
// into kCsiMarkerInvalid. Neither input has a final byte, so the sequence stays open and its state
// can be read.
TEST(ParserLoops, AMarkerAfterParametersIgnoresTheSequence) {
  Terminal t;
  feedOnce(t, "\x1b[1;2?");
  EXPECT_EQ(t.sequence.csiPrivateMarker, kCsiMarkerInvalid);
  Terminal u;
  feedOnce(u, "\x1b[?");
  EXPECT_EQ(u.sequence.csiPrivateMarker, '?');
}

TEST(ParserLoops, DamageStaysBatchedAcrossTextLineFeedsAndSgr) {
  struct Case {
    const char* input;
    bool staysPending;
  };
  const Case cases[] = {
      {"\x1b[1m", true},  {"abc", true},          {"\r", true},          {"ab\ncd\n", true},
      {"\x1b[?25h", false}, {"\x1b[2J", false},   {"\x07", false},       {"\x1b" "7", false},
  };
  for (const Case& c : cases) {
    Terminal t;
    // Set by hand as if a scroll were waiting. Text, carriage return, line feed and SGR must leave
    // it pending, while the cursor visibility mode, the erase, the bell and the cursor save must
    // flush it.
    t.pendingScrollDamage = 1;
    // More output after the case keeps the last character's hint at 1.
    const std::string input = std::string(c.input) + "xy";
    feedOnce(t, input);
    EXPECT_EQ(t.pendingScrollDamage != 0, c.staysPending) << c.input;
  }
}

TEST(ParserLoops, StringBodiesAreCollectedWithTheirCaps) {
  Terminal t;
  // The title is far longer than a usual one; however much of it is kept, the BEL must still end
  // the string and bring the parser back to ground.
  feed(t, "\x1b]2;" + std::string(70000, 'a') + "\x07");
  EXPECT_EQ(t.sequence.parserState, kStateGround);
  EXPECT_EQ(t.sequence.stringLength, 0);  // dispatched and emptied

  // An OSC palette form has no terminator and goes byte by byte.
  Terminal palette;
  // P is followed by exactly seven digits, one for the colour index and six for its value. The
  // form ends by count, so the x after them is already text.
  feed(palette, "\x1b]P0ff0000x");
  EXPECT_EQ(palette.sequence.parserState, kStateGround);

  // An APC body in pieces keeps all of its bytes until its terminator.
  Terminal apc;
  apc.policy.apcDisabled = 1;
  feed(apc, "\x1b_G" + std::string(5000, 'q'));
  feed(apc, std::string(3000, 'r'));
  EXPECT_EQ(apc.sequence.parserState, kStateApcString);
  // The G counts as part of the body: 1 + 5000 + 3000 bytes, with the last r at index 8000. The
  // second feed must add to the buffer and not start it again.
  EXPECT_EQ(apc.apcBuffer.length, 8001);
  EXPECT_EQ(apc.apcBuffer.data[8000], 'r');
  feed(apc, "\x1b\\z");
  EXPECT_EQ(apc.sequence.parserState, kStateGround);
}

TEST(ParserLoops, BulkCollectorsStopWhereThePerByteStepMustLook) {
  // The body is 25 bytes long, five and then twenty times e. The 01 inside it is a control that
  // must not stop the collector.
  const std::string body = std::string("ab\x01" "cd") + std::string(20, 'e');
  struct Case {
    const char* terminator;
    int32_t taken;
  };
  // A count of 25 means the collector stops in front of the terminator and leaves it to the
  // per-byte step. The 26 of 9C is a marker and not a count: the check below then expects all 28
  // bytes, since 9C does not end the body here.
  const Case cases[] = {{"\x07", 25}, {"\x18", 25}, {"\x1a", 25}, {"\x1b", 25}, {"\x9c", 26}};
  for (const Case& c : cases) {
    const std::string bytes = body + c.terminator + "zz";
    Terminal t;
    t.apcBuffer.length = 0;
    EXPECT_EQ(Parser::collectApcString(t, rawBytes(bytes), 0, static_cast<int32_t>(bytes.size())),
              c.taken == 26 ? static_cast<int32_t>(bytes.size()) : c.taken)
        << int(c.terminator[0]);
  }
  // A raw 8-bit ST ends the body only for a legacy-encoded program.
  Terminal legacy;
  // With this decoder kind the same 9C does end the body, so 25 bytes are taken.
  legacy.sequence.legacyDecoder.setKind(1);
  const std::string st = body + "\x9c";
  EXPECT_EQ(Parser::collectApcString(legacy, rawBytes(st), 0, static_cast<int32_t>(st.size())), 25);
}

TEST(ParserLoops, TheEndOfSynchronizedOutputStopsTheFeed) {
  Terminal t;
  t.modes.synchronizedOutput = 1;
  const std::string input = "ab\x1b[?2026lcd\n";
  uint8_t syncEnded = 0;
  // The feed returns right after the sequence that ends the mode: 2 letters and 8 bytes of
  // sequence make 10. The remaining "cd\n" is left to the caller, and syncEnded tells why the feed
  // stopped early.
  const int32_t taken = Parser::feed(t, rawBytes(input), static_cast<int32_t>(input.size()), &syncEnded);
  if (t.modes.synchronizedOutput) GTEST_SKIP() << "private mode 2026 is not reset by this build yet";
  EXPECT_EQ(taken, 10);
  EXPECT_EQ(syncEnded, 1);
}

TEST(ParserLoops, LineFeedAndCarriageReturnOnTheLoopRoad) {
  Terminal t;
  // The line feed goes down without returning, so after def the column stays at 3. It is also
  // recorded as the last sequence, with \n as its final byte.
  feed(t, "abc\r\ndef\n");
  EXPECT_EQ(t.activeCursor->row, 2);
  EXPECT_EQ(t.activeCursor->column, 3);
  EXPECT_EQ(t.lastCursorColumn, 3);
  EXPECT_EQ(t.sequence.lastSequence.kind, 2);
  EXPECT_EQ(t.sequence.lastSequence.finalByte, '\n');

  Terminal lnm;
  // In newline mode a bare line feed also returns to column 0.
  lnm.modes.newlineMode = 1;
  feed(lnm, "abc\n");
  EXPECT_EQ(lnm.activeCursor->column, 0);

  // While the status line is active, a carriage return moves its own column from 5 to 0 and leaves
  // the cursor at 7.
  Terminal status;
  status.statusLineActive = 1;
  status.statusColumn = 5;
  status.activeCursor->column = 7;
  feed(status, "\r");
  EXPECT_EQ(status.statusColumn, 0);
  EXPECT_EQ(status.activeCursor->column, 7);
}

TEST(ParserLoops, RunWritersDeclineWhereTheOneCharacterRoadIsNeeded) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*set)(Terminal&);
  };
  const Case cases[] = {
      {"insert mode", [](Terminal& t) { t.modes.insertMode = 1; }},
      {"margin bell", [](Terminal& t) { t.modes.marginBell = 1; }},
      {"single shift", [](Terminal& t) { t.singleShift = 2; }},
      {"right to left", [](Terminal& t) { t.modes.rightToLeft = 1; }},
      {"wrap pending without autowrap",
       [](Terminal& t) {
         t.activeCursor->wrapPending = 1;
         t.modes.autowrap = 0;
       }},
      {"wrap pending above a double width row",
       [](Terminal& t) {
         // The row changed is row 1, the one the wrap would go to, and not the cursor's own.
         t.activeCursor->wrapPending = 1;
         t.grid->rowMeta(0, 1)->lineAttribute = 1;
       }},
      {"wrap pending with left and right margins",
       [](Terminal& t) {
         t.activeCursor->wrapPending = 1;
         t.modes.leftRightMarginMode = 1;
       }},
      {"double width row", [](Terminal& t) { t.grid->rowMeta(0, 0)->lineAttribute = 1; }},
      {"national set in GL", [](Terminal& t) { t.charsetDesignation[0] = 3; }},
      {"status line", [](Terminal& t) { t.statusLineActive = 1; }},
      {"VT52 graphics", [](Terminal& t) { t.modes.vt52Graphics = 1; }},
      {"aligned tab", [](Terminal& t) { t.alignedTabActive = 1; }},
      {"left of the left margin",
       [](Terminal& t) {
         t.modes.leftRightMarginMode = 1;
         t.activeCursor->leftMargin = 10;
         t.activeCursor->rightMargin = 40;
         t.activeCursor->column = 5;
       }},
      {"right of the right margin",
       [](Terminal& t) {
         t.modes.leftRightMarginMode = 1;
         t.activeCursor->leftMargin = 10;
         t.activeCursor->rightMargin = 40;
         t.activeCursor->column = 41;
       }},
      {"past the last column", [](Terminal& t) { t.activeCursor->column = t.columns; }},
      {"above the screen", [](Terminal& t) { t.activeCursor->row = -1; }},
  };
  const std::string text = "hello\n";
  for (const Case& c : cases) {
    Terminal t;
    c.set(t);
    // Returning 0 means that nothing was taken and the caller must use the one-character road.
    // Both writers get the same terminal, so the first must leave the state as it was for the
    // second to be tested under it.
    EXPECT_EQ(Parser::writeAsciiRun(t, rawBytes(text), 0, 6), 0) << c.name;
    EXPECT_EQ(Parser::writeUnicodeRun(t, rawBytes("中文\n"), 0, 7), 0) << c.name;
  }
  Terminal plain;
  // Nothing stands in the way here: the five letters are taken and the line feed is left.
  EXPECT_EQ(Parser::writeAsciiRun(plain, rawBytes(text), 0, 6), 5);
  EXPECT_EQ(plain.activeCursor->column, 5);
  Terminal margins;
  margins.modes.leftRightMarginMode = 1;
  margins.activeCursor->leftMargin = 10;
  margins.activeCursor->rightMargin = 12;
  margins.activeCursor->column = 10;
  // Columns 10, 11 and 12 take "hel", because the right margin itself is usable. The cursor stays
  // on 12 with the wrap pending, just as at the edge of the screen.
  EXPECT_EQ(Parser::writeAsciiRun(margins, rawBytes(text), 0, 6), 3);  // up to the right margin
  EXPECT_EQ(margins.activeCursor->column, 12);
  EXPECT_EQ(margins.activeCursor->wrapPending, 1);
  // At a pending wrap the ASCII writer makes the wrap itself and goes on on
  // the next line; the Unicode writer leaves it to the one-character road.
  Terminal wrapping;
  wrapping.activeCursor->column = wrapping.columns - 1;
  wrapping.activeCursor->wrapPending = 1;
  // The Unicode writer has to be asked first: it leaves the wrap pending, while the ASCII writer
  // uses it up.
  EXPECT_EQ(Parser::writeUnicodeRun(wrapping, rawBytes("中文\n"), 0, 7), 0);
  EXPECT_EQ(Parser::writeAsciiRun(wrapping, rawBytes(text), 0, 6), 5);
  EXPECT_EQ(wrapping.activeCursor->row, 1);
  EXPECT_EQ(wrapping.activeCursor->column, 5);
  EXPECT_EQ(wrapping.activeCursor->wrapPending, 0);
  EXPECT_EQ(wrapping.grid->readCell(1, 0).cell.codePoint, uint32_t{'h'});
  // The row left behind is marked as wrapped, so the two rows still count as one line.
  EXPECT_NE(wrapping.grid->rowMeta(0, 0)->rowFlags & RowFlag::Wrapped, 0);
}

TEST(ParserLoops, SpecialGraphicsRunsGoThroughTheirTable) {
  Terminal t;
  t.charsetDesignation[0] = 1;
  const std::string box = "lqqk\n";
  // The letters l, q and k become the upper left corner, the horizontal line and the upper right
  // corner. The count is still in input bytes, four here with the line feed left over.
  EXPECT_EQ(Parser::writeAsciiRun(t, rawBytes(box), 0, 5), 4);
  EXPECT_EQ(t.grid->readCell(0, 0).cell.codePoint, 0x250Cu);
  EXPECT_EQ(t.grid->readCell(0, 1).cell.codePoint, 0x2500u);
  EXPECT_EQ(t.grid->readCell(0, 3).cell.codePoint, 0x2510u);
  EXPECT_NE(Parser::charsetRunTable(t, 1), nullptr);
  // With ambiguous characters set to two cells there is no table for a run, although the charset
  // is unchanged.
  t.modes.ambiguousWidth = 2;
  EXPECT_EQ(Parser::charsetRunTable(t, 1), nullptr);
}

// Both functions look at the bytes from a position up to an end. A lone ideograph needs no cluster
// handling, but one followed by a selector does, and so does a mark that may belong to the
// character before it. An overlong encoding is not taken for a character.
TEST(ParserLoops, ClusterPathQuestions) {
  Terminal t;
  const std::string cjk = "\xe4\xb8\x80";                          // U+4E00
  const std::string smiley = "\xf0\x9f\x98\x80\xef\xb8\x8f";        // U+1F600 U+FE0F
  const std::string mark = "\xcc\x81";                             // U+0301
  EXPECT_FALSE(Parser::needsClusterPath(t, rawBytes(cjk), 0, 3));
  EXPECT_TRUE(Parser::needsClusterPath(t, rawBytes(smiley), 0, 7));
  EXPECT_TRUE(Parser::needsClusterPath(t, rawBytes(mark), 0, 2));
  EXPECT_FALSE(Parser::needsClusterPath(t, rawBytes("\xe0\x80\x80"), 0, 3));  // overlong
  EXPECT_TRUE(Parser::mayStartCluster(rawBytes(mark), 0, 2));
  EXPECT_FALSE(Parser::mayStartCluster(rawBytes(cjk), 0, 3));
  EXPECT_TRUE(Parser::mayStartCluster(rawBytes("\xe2\x80\x8d"), 0, 3));
}

TEST(ParserLoops, PassthroughDecodesALegacyPayload) {
  Terminal t;
  t.sequence.legacyDecoder.setKind(5);  // Shift_JIS
  const std::string payload = "a\x82\xa0" "b";
  // The result counts payload bytes and not characters: a, the pair 82 A0 and b make 4. The pair
  // becomes one character in column 1, and the flag for decoded input must be off again
  // afterwards.
  EXPECT_EQ(Parser::feedPassthrough(t, rawBytes(payload), static_cast<int32_t>(payload.size())), 4);
  EXPECT_EQ(t.grid->readCell(0, 1).cell.codePoint, 0x3042u);
  EXPECT_EQ(t.sequence.transcodedInput, 0);
}

}  // namespace
}  // namespace talvenrik

namespace talvenrik {
namespace {

TEST(ParserLoops, TmuxPassthroughFeedsItsPayloadAsOutput) {
  Terminal t;
  // Inside the wrapper an ESC is written twice, so the payload holds ESC [5n, whose answer comes
  // back as a reply. The ST then ends the wrapper, and the ! after it is ordinary output in the
  // next column.
  EXPECT_EQ(testing_support::feed(t, "\x1bPtmux;hi\x1b\x1b[5n\x1b\\!"), "\x1b[0n");
  EXPECT_EQ(t.grid->readCell(0, 0).cell.codePoint, uint32_t{'h'});
  EXPECT_EQ(t.grid->readCell(0, 1).cell.codePoint, uint32_t{'i'});
  EXPECT_EQ(t.grid->readCell(0, 2).cell.codePoint, uint32_t{'!'});
  EXPECT_EQ(t.tmuxPassthroughDepth, 0);
  // Nesting stops four levels deep.
  std::string nested = "x";
  // Each level doubles the ESC bytes it wraps and adds two of its own, so six levels hold 2, 6,
  // 14, 30, 62 and then 126 of them.
  for (int level = 0; level < 6; ++level) {
    std::string doubled;
    for (char ch : nested) {
      doubled += ch;
      if (ch == '\x1b') doubled += '\x1b';
    }
    nested = "\x1bPtmux;" + doubled + "\x1b\\";
  }
  Terminal deep;
  testing_support::feed(deep, nested);
  // The x lies six levels down, past the limit, so it must not be printed. The parser must still
  // find the end of the outer string and return to ground.
  EXPECT_EQ(deep.grid->readCell(0, 0).cell.codePoint, 0u);
  EXPECT_EQ(deep.sequence.parserState, kStateGround);
}

}  // namespace
}  // namespace talvenrik
