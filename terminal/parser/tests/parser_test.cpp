/*
 * Checks the terminal's input parser at two levels: the bare function that maps a state and a byte
 * to a next state and an action, and a whole Terminal fed raw bytes. Whole-terminal tests use
 * feed, which returns the replies to all the input, or feedOnce, which makes one pass, can stop
 * early and returns the count of bytes taken. Results are then read from the replies, the grid,
 * the cursor and the parser's own fields. Since parser state lives in the Terminal between feeds,
 * tests can stop mid-sequence to inspect it, and a case that must start clean builds a new
 * Terminal.
 */
#include <gtest/gtest.h>

#include <string>

#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

using testing_support::feed;
using testing_support::feedOnce;

// A failed read gives 0xFFFFFFFF, which is no Unicode code point, so it can't pass for a character
// or for the 0 that an untouched cell holds.
uint32_t cellAt(Terminal& t, int32_t row, int32_t column) {
  const CellRead read = t.grid->readCell(row, column);
  return read.ok ? read.cell.codePoint : 0xFFFFFFFFu;
}

// Calls the transition function without a Terminal, so a failure here lies in the state table and
// not in the code that carries out the actions.
TEST(ParserTransition, SelectedRows) {
  struct Row {
    int32_t state;
    uint8_t byte;
    int32_t next;
    ParserAction action;
  };
  using A = ParserAction;
  // One byte can mean different things by state: 0x07 ends an OSC, rings in DCS data and PM
  // strings, and does nothing in APC and SOS strings. 0x1A is an ordinary row byte for the VT52
  // address but a cancel in the string states. The last two rows pass state numbers outside the
  // table and expect a quiet return to ground.
  const Row rows[] = {
      {kStateGround, 'a', kStateGround, A::print},
      {kStateGround, 0xA0, kStateGround, A::print},
      {kStateGround, 0x05, kStateGround, A::enquiry},
      {kStateGround, 0x18, kStateGround, A::none},
      {kStateGround, 0x1A, kStateGround, A::substitute},
      {kStateGround, 0x7F, kStateGround, A::none},
      {kStateGround, 0x94, kStateGround, A::escDispatch},
      {kStateGround, 0x9B, kStateCsiParam, A::csiStart8Bit},
      {kStateGround, 0x9C, kStateGround, A::none},
      {kStateGround, 0x98, kStateSosString, A::ignoredStringStart},
      {kStateEscape, '[', kStateCsiParam, A::csiStart},
      {kStateEscape, 0x7F, kStateEscape, A::none},
      {kStateEscape, 0x05, kStateEscape, A::none},
      {kStateEscape, 0x07, kStateEscape, A::bell},
      {kStateEscape, 0x18, kStateGround, A::none},
      {kStateEscape, 0x1B, kStateEscape, A::escape},
      {kStateEscape, 'c', kStateGround, A::escDispatch},
      {kStateEscape, 0xC0, kStateGround, A::escDispatch},
      {kStateEscape, '-', kStateDesignate, A::designateG1Of96},
      {kStateEscape, '!', kStateEscapeIgnore, A::none},
      {kStateEscapeSpace, 'G', kStateGround, A::controlTransmission},
      {kStateEscapeSpace, '!', kStateEscapeIgnore, A::none},
      {kStateEscapeIgnore, '!', kStateEscapeIgnore, A::none},
      {kStateEscapeIgnore, 'x', kStateGround, A::none},
      {kStateDesignate, '"', kStateDesignateIntermediate, A::designationIntermediate},
      {kStateDesignateIntermediate, '4', kStateGround, A::designateCharset},
      {kStateEscapePercent, 'G', kStateGround, A::selectEncoding},
      {kStateEscapeHash, '8', kStateGround, A::escHash},
      {kStateCsiParam, '5', kStateCsiParam, A::csiDigit},
      {kStateCsiParam, ';', kStateCsiParam, A::csiSeparator},
      {kStateCsiParam, ':', kStateCsiParam, A::csiSubSeparator},
      {kStateCsiParam, '?', kStateCsiParam, A::csiMarker},
      {kStateCsiParam, '$', kStateCsiParam, A::csiIntermediate},
      {kStateCsiParam, 'm', kStateGround, A::csiDispatch},
      {kStateCsiParam, 0x85, kStateGround, A::none},
      {kStateCsiParam, 0x0A, kStateCsiParam, A::lineFeed},
      {kStateOscString, 0x07, kStateGround, A::oscEndByBel},
      {kStateOscString, 0x9C, kStateOscString, A::oscByte},
      {kStateOscString, 0x01, kStateOscString, A::oscByte},
      {kStateOscEscape, '\\', kStateGround, A::oscEndBySt},
      {kStateOscEscape, 'x', kStateEscape, A::oscEndByEscape},
      {kStateDcsParam, '>', kStateDcsParam, A::dcsCollect},
      {kStateDcsParam, 0x80, kStateDcsParam, A::none},
      {kStateDcsParam, 'q', kStateDcsData, A::dcsHook},
      {kStateDcsData, 0x07, kStateDcsData, A::stringBell},
      {kStateDcsData, 0x9C, kStateDcsData, A::dcsData},
      {kStateDcsEscape, 0x1B, kStateDcsData, A::dcsEscape},
      {kStateDcsEscape, 'x', kStateEscape, A::dcsEscape},
      {kStateApcString, 0x07, kStateApcString, A::none},
      {kStateApcEscape, 'x', kStateEscape, A::apcEndByEscape},
      {kStatePmString, 0x07, kStatePmString, A::stringBell},
      {kStatePmEscape, '\\', kStateGround, A::none},
      {kStatePmEscape, 'x', kStateEscape, A::executeAfterEscape},
      {kStatePmString, 0x18, kStateGround, A::none},
      {kStatePmEscape, 0x1A, kStateGround, A::substitute},
      {kStateSosString, 0x18, kStateGround, A::none},
      {kStateSosString, 0x1A, kStateGround, A::substitute},
      {kStateSosString, 0x07, kStateSosString, A::none},
      {kStateSosString, 0x1B, kStateSosEscape, A::none},
      {kStateSosEscape, '\\', kStateGround, A::none},
      {kStateSosEscape, 0x18, kStateGround, A::none},
      {kStateSosEscape, 0x1A, kStateGround, A::substitute},
      {kStateSosEscape, 0x1B, kStateEscape, A::executeAfterEscape},
      {kStateSosEscape, 'x', kStateEscape, A::executeAfterEscape},
      {kStateVt52Row, 0x00, kStateVt52Column, A::vt52Row},
      {kStateVt52Row, 0x18, kStateVt52Ground, A::none},
      {kStateVt52Row, 0x1A, kStateVt52Column, A::vt52Row},
      {kStateVt52Column, 0xFF, kStateVt52Ground, A::vt52Column},
      {kStateVt52Column, 0x18, kStateVt52Ground, A::none},
      {kStateVt52Ground, 0x80, kStateVt52Ground, A::print},
      {kStateVt52Ground, 0x18, kStateVt52Ground, A::none},
      {kStateVt52Ground, 0x1B, kStateVt52Escape, A::escape},
      {kStateVt52Escape, 'Z', kStateVt52Ground, A::vt52Command},
      {24, 'a', kStateGround, A::none},
      {-1, 'a', kStateGround, A::none},
  };
  for (const auto& r : rows) {
    const ParserStep step = Parser::transition(r.state, r.byte);
    // The byte is cast to int because a uint8_t would be streamed as a raw character, often an
    // unprintable one.
    EXPECT_EQ(step.state, r.next) << "state " << r.state << " byte " << int(r.byte);
    EXPECT_EQ(int(step.action), int(r.action)) << "state " << r.state << " byte " << int(r.byte);
  }
}

TEST(ParserTransition, EveryStepStaysInRange) {
  for (int32_t state = 0; state < kParserStateCount; ++state) {
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int b = 0; b < 256; ++b) {
      const ParserStep step = Parser::transition(state, static_cast<uint8_t>(b));
      // The assertions are fatal, so one bad table entry stops the sweep instead of repeating the
      // failure for many bytes.
      ASSERT_LT(step.state, kParserStateCount);
      ASSERT_LT(static_cast<int32_t>(step.action), kParserActionCount);
    }
  }
}

// Sequences that reach DSR 5 (which answers) or are dropped silently.
TEST(ParserSequences, MalformedSequencesAreDroppedSilently) {
  struct Case {
    const char* name;
    std::string input;
    // An empty reply means the query must not run. The malformed cases end in the final byte of a
    // real query, so a sequence that is wrongly dispatched shows up as an unexpected answer.
    std::string reply;
  };
  const Case cases[] = {
      {"plain", "\x1b[5n", "\x1b[0n"},
      {"8-bit CSI", "\x9b" "5n", "\x1b[0n"},
      {"marker after a parameter", "\x1b[5?n", ""},
      {"second marker", "\x1b[??5n", ""},
      {"digit after an intermediate", "\x1b[$5n", ""},
      {"separator after an intermediate", "\x1b[5$;n", ""},
      {"second intermediate", "\x1b[5$$n", ""},
      {"colon outside SGR", "\x1b[5:1n", ""},
      {"8-bit byte inside", "\x1b[5\x85n", ""},
      {"CAN inside", "\x1b[5\x18n", ""},
      {"SUB inside", "\x1b[5\x1an", ""},
      {"ESC restarts", "\x1b[5\x1b[6n", "\x1b[1;1R"},
      {"BEL inside runs and the sequence goes on", "\x1b[\x07" "5n", "\x1b[0n"},
      {"DEL inside is ignored", "\x1b[5\x7fn", "\x1b[0n"},
      {"31 parameters still dispatch", "\x1b[5" + std::string(";1").append("").append(std::string(60, ';')) + "n",
       "\x1b[0n"},
      {"OSC abandoned by ESC then the sequence runs", "\x1b]0;title\x1b[5n", "\x1b[0n"},
      {"CAN ends an OSC", "\x1b]0;x\x18\x1b[5n", "\x1b[0n"},
      {"SOS ends at ST", "\x1bXabc\x1b\\\x1b[5n", "\x1b[0n"},
      {"SOS left by the escape after it", "\x1bXabc\x1b[5n\x1b\\\x1b[5n", "\x1b[0n\x1b[0n"},
      {"PM ends at ST", "\x1b^abc\x1b\\\x1b[5n", "\x1b[0n"},
      {"unknown escape ignored", "\x1bx\x1b[5n", "\x1b[0n"},
      {"intermediates then final ignored", "\x1b!!x\x1b[5n", "\x1b[0n"},
  };
  for (const auto& c : cases) {
    // A new Terminal for each case keeps a half-finished sequence from changing the result of the
    // next one.
    Terminal t;
    EXPECT_EQ(feed(t, c.input), c.reply) << c.name;
  }
}

TEST(ParserSequences, AnEightBitByteAbortsTheCsiWithoutRunningIt) {
  Terminal t;
  feed(t, "\x1b[1;2\x85n");
  // NEL would have moved to the next row; the aborted CSI leaves the 'n' as text.
  EXPECT_EQ(t.activeCursor->row, 0);
  EXPECT_EQ(cellAt(t, 0, 0), uint32_t{'n'});
  EXPECT_EQ(t.sequence.parserState, kStateGround);
}

TEST(ParserSequences, ParametersAreClampedAndCounted) {
  Terminal t;
  // No final byte is sent, so the sequence stays open and its parameters can be read before a
  // dispatch. 100000 is held at 99999, and the colon opens a third parameter instead of extending
  // the second, which gives a count of 3.
  feedOnce(t, "\x1b[100000;7:1234567");
  EXPECT_EQ(t.sequence.csiParamCount, 3);
  EXPECT_EQ(t.sequence.csiParams[0], 99999);
  EXPECT_EQ(t.sequence.csiParams[1], 7);
  EXPECT_EQ(t.sequence.csiParams[2], 99999);
  EXPECT_EQ(t.sequence.csiSubParamFlags[1], 0);
  // The flag sits on the value after the colon, not on the one before it, so 1234567 is marked as
  // belonging to the 7.
  EXPECT_EQ(t.sequence.csiSubParamFlags[2], 1);
  // The mask has one bit for each parameter. 7u covers the first three, which were all given
  // digits, so none may still be marked as defaulted.
  EXPECT_EQ(t.sequence.csiDefaultMask & 7u, 0u);

  Terminal empty;
  feedOnce(empty, "\x1b[;5");
  EXPECT_EQ(empty.sequence.csiParamCount, 2);
  // An omitted parameter reads as 0, so only the mask tells it from a 0 that was typed.
  EXPECT_EQ(empty.sequence.csiParams[0], 0);
  EXPECT_NE(empty.sequence.csiDefaultMask & 1u, 0u);  // the empty first one stays defaulted
  EXPECT_EQ(empty.sequence.csiParams[1], 5);

  Terminal many;
  std::string input = "\x1b[";
  // Each value is its position plus one, so the check on slot 29 also shows that parameters past
  // the thirtieth are dropped and not written over the last slot.
  for (int i = 0; i < 40; ++i) input += std::to_string(i + 1) + ";";
  feedOnce(many, input);
  EXPECT_EQ(many.sequence.csiParamCount, 30);
  EXPECT_EQ(many.sequence.csiOverflow, 1);
  EXPECT_EQ(many.sequence.csiParams[29], 30);

  Terminal dcs;
  // DCS parameters have a lower ceiling than CSI ones: 70000 becomes 65535, while 65535 itself is
  // kept as sent.
  feedOnce(dcs, "\x1bP70000;65535;12");
  EXPECT_EQ(dcs.dcsParamCount, 3);
  EXPECT_EQ(dcs.dcsParams[0], 65535);
  EXPECT_EQ(dcs.dcsParams[1], 65535);
  EXPECT_EQ(dcs.dcsParams[2], 12);

  Terminal dcsMany;
  std::string dcsInput = "\x1bP";
  // The count stops at 30 as for a CSI, and a separate DCS flag records that more arrived.
  for (int i = 0; i < 35; ++i) dcsInput += "1;";
  feedOnce(dcsMany, dcsInput);
  EXPECT_EQ(dcsMany.dcsParamCount, 30);
  EXPECT_EQ(dcsMany.dcsParamOverflow, 1);
}

TEST(ParserSequences, SubstituteGlyphDependsOnTheLevel) {
  Terminal t;
  feed(t, "\x1a");
  EXPECT_EQ(cellAt(t, 0, 0), 0x2426u);
  Terminal vt100;
  vt100.conformanceLevel = 61;
  // SUB does two things inside a string: it ends the OSC and draws the glyph. The glyph lands in
  // the first cell because none of the title text was printed.
  feed(vt100, "\x1b]0;abc\x1a");
  EXPECT_EQ(cellAt(vt100, 0, 0), 0x2592u);
  EXPECT_EQ(vt100.sequence.parserState, kStateGround);
}

TEST(ParserSequences, Vt52Commands) {
  Terminal t;
  t.modes.vt52Mode = 1;
  // VT52 mode has a ground state of its own, so a test that sets the mode flag by hand must move
  // the parser there as well.
  t.sequence.parserState = kStateVt52Ground;
  EXPECT_EQ(feed(t, "\x1bZ"), "\x1b/Z");
  // Each address byte stands for its value minus 0x20. '~' is 0x7E and gives 94, which is clamped
  // to the last row, 23, and the last column, 79, of the 24 by 80 screen.
  feed(t, "\x1bY~~");
  EXPECT_EQ(t.activeCursor->row, 23);
  EXPECT_EQ(t.activeCursor->column, 79);
  feed(t, "\x1bY  ");
  EXPECT_EQ(t.activeCursor->row, 0);
  EXPECT_EQ(t.activeCursor->column, 0);
  feed(t, "\x1bY\x01\x01");  // below the space: clamped to 0
  EXPECT_EQ(t.activeCursor->row, 0);
  // From the home position this goes down twice, right once and up once, ending at row 1, column
  // 1. The letters are kept apart from the escapes because A, B and C are hex digits.
  feed(t, "\x1b" "B\x1b" "B\x1b" "C\x1b" "A");
  EXPECT_EQ(t.activeCursor->row, 1);
  EXPECT_EQ(t.activeCursor->column, 1);
  feed(t, "\x1b=");
  EXPECT_EQ(t.modes.applicationKeypad, 1);
  feed(t, "\x1b" "F");
  EXPECT_EQ(t.modes.vt52Graphics, 1);
  EXPECT_EQ(t.sequence.parserState, kStateVt52Ground);
  // Leaving VT52 mode must also drop its graphics set and move the parser to the ANSI ground
  // state. Otherwise the next escape would still be read by VT52 rules.
  feed(t, "\x1b<");
  EXPECT_EQ(t.modes.vt52Mode, 0);
  EXPECT_EQ(t.modes.vt52Graphics, 0);
  EXPECT_EQ(t.sequence.parserState, kStateGround);
  // Back in ANSI mode ESC Z is DECID again.
  EXPECT_EQ(feed(t, "\x1bZ"), "\x1b[?65;1;2;4;6;7;8;9;15;16;17;18;21;22;28;29c");
}

// CAN ends a VT52 direct address wherever it stands, as it ends every other
// sequence: the bytes after it are text again, not the address.
TEST(ParserSequences, Vt52AddressEndsAtCancel) {
  struct Case {
    const char* name;
    std::string bytes;
    int32_t row, column;        // the cursor after the bytes
    int32_t textColumn;         // where "X" was printed, on that row
  };
  // All cases start at row 5, column 10. The row takes effect as soon as its byte arrives: '&' is
  // 0x26 and gives row 6, and a CAN in place of the column leaves the cursor there with column 10
  // unchanged. A CAN in place of the row moves nothing, so X is printed at row 5, column 10.
  const Case cases[] = {
      {"CAN as the row byte", "\x1bY\x18X", 5, 11, 10},
      {"CAN as the column byte", "\x1bY&\x18X", 6, 11, 10},
      {"a whole address, for contrast", "\x1bY&*X", 6, 11, 10},
      {"CAN as the row byte, then a command", "\x1bY\x18\x1b" "AX", 4, 11, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Terminal t;
    t.modes.vt52Mode = 1;
    t.sequence.parserState = kStateVt52Ground;
    feed(t, "\x1bY%*");  // row 5, column 10
    // Fatal, because the expected positions below mean nothing unless the cursor starts here.
    ASSERT_EQ(t.activeCursor->row, 5);
    ASSERT_EQ(t.activeCursor->column, 10);
    feed(t, c.bytes);
    EXPECT_EQ(t.activeCursor->row, c.row);
    EXPECT_EQ(t.activeCursor->column, c.column);
    EXPECT_EQ(cellAt(t, c.row, c.textColumn), uint32_t{'X'});
    EXPECT_EQ(t.sequence.parserState, kStateVt52Ground);
  }
}

TEST(ParserSequences, AnswerbackAndBell) {
  Terminal t;
  // With no answerback set, ENQ sends nothing at all.
  EXPECT_EQ(feed(t, "\x05"), "");
  ASSERT_TRUE(t.answerback.assign(5, "hello").ok);
  EXPECT_EQ(feed(t, "\x05"), "hello");
  EXPECT_EQ(t.sequence.lastSequence.kind, 2);
  EXPECT_EQ(t.sequence.lastSequence.finalByte, 0x05);
  // ENQ is answered only in ground.
  EXPECT_EQ(feed(t, "\x1b[\x05" "5n"), "\x1b[0n");

  // Two of these bells ring in ground and the third inside DCS data. The state revision is still 1
  // afterwards, so repeated bells do not each raise it while one is pending.
  feed(t, "\x07\x07\x1bPq\x07");
  EXPECT_EQ(t.bellPending, 1);
  EXPECT_EQ(t.stateRevision, 1u);
  EXPECT_EQ(t.sequence.parserState, kStateDcsData);  // BEL does not end a DCS
  Terminal apc;
  feed(apc, "\x1b_Gab\x07" "cd");
  EXPECT_EQ(apc.sequence.parserState, kStateApcString);  // nor an APC, and it does not ring
  EXPECT_EQ(apc.bellPending, 0);
  // The BEL is left out of the collected bytes as well as being silent: the text on either side of
  // it is joined.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(apc.apcBuffer.data), static_cast<size_t>(apc.apcBuffer.length)),
            "Gabcd");
}

TEST(ParserSequences, EightBitStringTerminatorNeedsAnEightBitCharset) {
  Terminal utf8;
  // In UTF-8 the byte 0x9C can be part of a character, as in U+201C, which is E2 80 9C. Ending the
  // string on it would cut such titles short.
  feed(utf8, "\x1b]0;t\x9c");
  EXPECT_EQ(utf8.sequence.parserState, kStateOscString);
  EXPECT_EQ(utf8.sequence.stringLength, 4);  // the 0x9C is text of the OSC

  Terminal legacy;
  // With decoder kind 1 the same byte ends the string. The transition table takes only a state and
  // a byte and treats 0x9C as text in OSC and DCS data, so this choice is made outside the table.
  legacy.sequence.legacyDecoder.setKind(1);
  feed(legacy, "\x1b]0;t\x9c");
  EXPECT_EQ(legacy.sequence.parserState, kStateGround);
  feed(legacy, "\x1bPq#0\x9c");
  EXPECT_EQ(legacy.sequence.parserState, kStateGround);
  EXPECT_EQ(legacy.dcsStreaming, 0);
}

TEST(ParserSequences, StringLimits) {
  Terminal t;
  // The string has 70002 bytes counting "2;", of which the first 65536 are kept. The parser stays
  // in the OSC until the terminator, so the excess is not printed as text.
  std::string title = "\x1b]2;" + std::string(70000, 'a');
  feed(t, title);
  EXPECT_EQ(t.sequence.stringLength, 0x10000);  // the rest is dropped silently
  feed(t, "\x07");
  EXPECT_EQ(t.sequence.parserState, kStateGround);
  EXPECT_LE(t.sequence.stringCapacity, 0x10000);  // shrunk back after the dispatch

  Terminal clip;
  // OSC 52 is allowed past the 65536 bytes that cap the title above: the 5 bytes of "52;c;" and
  // all 100000 after them are kept.
  feed(clip, "\x1b]52;c;" + std::string(100000, 'Q'));
  EXPECT_EQ(clip.sequence.stringLength, 100000 + 5);

  Terminal dcs;
  feed(dcs, "\x1bP" "1$r" + std::string(70000, 'x'));
  EXPECT_EQ(dcs.sequence.stringLength, 0x10000);
  // A DCS has the same cap as a title but also records the loss in a flag.
  EXPECT_EQ(dcs.dcsDataOverflow, 1);

  Terminal sixel;
  feed(sixel, "\x1bPq" + std::string(1000, '~'));
  EXPECT_EQ(sixel.dcsStreaming, 1);
  // Sixel data goes to the stream buffer and leaves the string buffer empty. The q that selects it
  // is not counted, so 1000 data bytes give exactly 1000.
  EXPECT_EQ(sixel.dcsStream.length, 1000);
  EXPECT_EQ(sixel.sequence.stringLength, 0);
}

TEST(ParserSequences, DcsEscapeHandling) {
  Terminal t;
  // The t is the final byte of this DCS, yet it is kept as the start of the text, unlike the q of
  // a status request. Both bytes of the doubled ESC are kept too, and the parser stays in the
  // string.
  feed(t, "\x1bPtmux;\x1b\x1b[1m");
  EXPECT_EQ(t.sequence.parserState, kStateDcsData);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(t.sequence.stringBuffer), static_cast<size_t>(t.sequence.stringLength)),
            "tmux;\x1b\x1b[1m");
  // ESC plus another byte abandons the DCS and runs the byte as an escape.
  EXPECT_EQ(feed(t, "\x1b[5n"), "\x1b[0n");
  EXPECT_EQ(t.dcsHooked, 0);
  // Parameters on $ q make the key invalid; the string is dropped at its end.
  feed(t, "\x1bP1$qm\x1b\\");
  EXPECT_EQ(t.sequence.parserState, kStateGround);
  // The '$' is cleared with the string, so it can't be taken as part of the next DCS.
  EXPECT_EQ(t.dcsIntermediate, 0);
}

// ESC X in binary output starts an SOS string; what ends a PM string ends it
// too, so the text after it shows and queries are answered.
TEST(ParserSequences, AnSosStringEndsAsAPmStringDoes) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string reply;
    int32_t column;  // where the A lands
  };
  // SUB draws its glyph in column 0, so the A moves to column 1. With two escapes the first arms
  // the end of the string and the second leaves it, so the '[' opens a CSI. A DCS treats the same
  // pair as data.
  const Case cases[] = {
      {"can", "\x1bXbinary\x18" "A", "", 0},
      {"sub, after its substitute glyph", "\x98" "binary\x1a" "A", "", 1},
      {"string terminator", "\x1bXbinary\x1b\\A", "", 0},
      {"another escape", "\x1bXbinary\x1b[5nA", "\x1b[0n", 0},
      {"two escapes", "\x1bXbinary\x1b\x1b[5nA", "\x1b[0n", 0},
  };
  for (const Case& c : cases) {
    Terminal t;
    EXPECT_EQ(feed(t, c.bytes), c.reply) << c.name;
    EXPECT_EQ(t.sequence.parserState, kStateGround) << c.name;
    EXPECT_EQ(cellAt(t, 0, c.column), static_cast<uint32_t>('A')) << c.name;
  }
}

// A sixel cut short by CAN leaves no streaming state behind: the next DCS
// collects its text into the string buffer, where its function reads it.
TEST(ParserSequences, CancelledSixelDoesNotCaptureTheNextDcs) {
  Terminal t;
  feed(t, "\x1bPq#0;2;100;0;0\x18");
  EXPECT_EQ(t.sequence.parserState, kStateGround);
  feed(t, "\x1bP$qm");
  // If the streaming flag had survived the CAN, the 'm' would have gone to the stream buffer and
  // the string length would be 0.
  EXPECT_EQ(t.dcsStreaming, 0);
  EXPECT_EQ(t.sequence.stringLength, 1);
  EXPECT_EQ(t.sequence.stringBuffer[0], 'm');
  EXPECT_EQ(t.dcsStream.length, 0);
}

// CAN and SUB end a string in each of its states: the parser is at ground
// with nothing of the string left that would keep the terminal in flight,
// SUB shows its substitute glyph, and the next string starts clean.
TEST(ParserSequences, CanAndSubEndEveryStringState) {
  struct Case {
    const char* name;
    std::string started;
    int32_t state;  // where the started string leaves the parser
  };
  // The run of sixel characters leaves data in the stream, so the later check for an empty stream
  // has something to clear.
  const std::string sixel = "\x1bPq#0;2;100;0;0#0" + std::string(300, '~');
  const Case cases[] = {
      {"OSC", "\x1b]2;a title", kStateOscString},
      {"OSC after its ESC", "\x1b]2;a title\x1b", kStateOscEscape},
      {"OSC, 8-bit introducer", "\x9d" "2;a title", kStateOscString},
      {"DCS parameters", "\x1bP1;2", kStateDcsParam},
      {"DCS text", "\x1bP$qm", kStateDcsData},
      {"DCS text past its limit", "\x1bP1$r" + std::string(70000, 'x'), kStateDcsData},
      {"sixel", sixel, kStateDcsData},
      {"sixel after its ESC", sixel + "\x1b", kStateDcsEscape},
      {"tmux passthrough", "\x1bPtmux;\x1b\x1b[1m", kStateDcsData},
      {"DCS, 8-bit introducer", "\x90q~~", kStateDcsData},
      {"APC", "\x1b_Gf=100;AAAA", kStateApcString},
      {"APC after its ESC", "\x1b_Ga=T\x1b", kStateApcEscape},
      {"PM", "\x1b^private", kStatePmString},
      {"PM after its ESC", "\x1b^private\x1b", kStatePmEscape},
      {"SOS", "\x1bXbinary", kStateSosString},
      {"SOS after its ESC", "\x1bXbinary\x1b", kStateSosEscape},
  };
  for (const Case& c : cases) {
    for (const uint8_t cancel : {uint8_t{0x18}, uint8_t{0x1A}}) {
      SCOPED_TRACE(std::string(c.name) + (cancel == 0x18 ? " cut by CAN" : " cut by SUB"));
      Terminal t;
      feed(t, c.started);
      // Fatal, so the cancel byte is known to strike the state named in the case and not some
      // earlier one.
      ASSERT_EQ(t.sequence.parserState, c.state);
      // The mask must be nonzero while the string is open; without this, the zero expected after
      // the cancel would prove nothing.
      ASSERT_NE(t.stateFeatureMask(), 0u);
      feed(t, std::string(1, static_cast<char>(cancel)));
      EXPECT_EQ(t.sequence.parserState, kStateGround);
      EXPECT_EQ(t.stateFeatureMask(), 0u);
      EXPECT_EQ(t.dcsHooked, 0);
      EXPECT_EQ(t.dcsStreaming, 0);
      EXPECT_EQ(t.dcsDataOverflow, 0);
      EXPECT_EQ(t.dcsStream.length, 0);
      EXPECT_EQ(t.apcBuffer.length, 0);
      // CAN must leave the cell untouched at 0. This also shows that no byte of the string was
      // printed.
      EXPECT_EQ(cellAt(t, 0, 0), cancel == 0x1A ? 0x2426u : 0u);
      // The strings after it are whole: a status request is answered and a
      // title is taken as it stands.
      EXPECT_EQ(feed(t, "\x1bP$qr\x1b\\"), "\x1bP1$r1;24r\x1b\\");
      feed(t, "\x1b]2;after\x07");
      EXPECT_EQ(t.windowTitle.text(), "after");
      EXPECT_EQ(t.stateFeatureMask(), 0u);
    }
  }
}

TEST(ParserSequences, CutUtf8SequenceFollowsThePendingByteKind) {
  Terminal replace;
  // E2 82 is the first two bytes of the three-byte U+20AC. The pair gives one replacement
  // character, not two, and the A that cuts it short is still printed.
  feed(replace, "\xe2\x82" "A");
  EXPECT_EQ(cellAt(replace, 0, 0), 0xFFFDu);
  EXPECT_EQ(cellAt(replace, 0, 1), uint32_t{'A'});

  Terminal drop;
  // With this setting the cut bytes leave no cell behind, so the A takes the first column.
  drop.sequence.pendingByteKind = 1;
  feed(drop, "\xe2\x82" "A");
  EXPECT_EQ(cellAt(drop, 0, 0), uint32_t{'A'});

  Terminal whole;
  feed(whole, "\xe2\x82\xac");
  EXPECT_EQ(cellAt(whole, 0, 0), 0x20ACu);
  // Inside a sequence a C1-range byte is a continuation, never a control;
  // the decoded U+0085 is NEL and runs as one, printing nothing.
  Terminal c1;
  feed(c1, "x\xc2\x85");
  EXPECT_EQ(cellAt(c1, 0, 1), 0u);
  EXPECT_EQ(c1.activeCursor->row, 1);
  EXPECT_EQ(c1.activeCursor->column, 0);
}

TEST(ParserSequences, EncodingSelection) {
  Terminal t;
  feed(t, "\x1b%@");
  EXPECT_EQ(t.sequence.legacyDecoder.kind(), 1);
  EXPECT_EQ(t.sequence.lastSequence.kind, 3);
  EXPECT_EQ(t.sequence.lastSequence.intermediate1, '%');
  feed(t, "\x1b%G");
  EXPECT_EQ(t.sequence.legacyDecoder.kind(), 0);
  // Kind 1 is selected first so that an unknown final which reset the decoder to 0 would be
  // noticed.
  feed(t, "\x1b%@\x1b%Z");
  EXPECT_EQ(t.sequence.legacyDecoder.kind(), 1);  // other finals do nothing
  feed(t, "\x1b%8");
  EXPECT_EQ(t.sequence.legacyDecoder.kind(), 0);
}

TEST(ParserFeed, StopsOnceRepliesPassTheThreshold) {
  Terminal t;
  std::string queries;
  for (int i = 0; i < 40; ++i) queries += "\x1b[5n";
  // The result counts input bytes, while the check on the reply queue counts output. They match
  // only because the query and its reply are both four bytes long. The caller must send the
  // untaken rest again once the replies are drained.
  const int64_t taken = feedOnce(t, queries);
  // 32 four-byte replies make 128 queued bytes, the first count above 127.
  EXPECT_EQ(taken, 32 * 4);
  EXPECT_EQ(t.replies.replyLength, 128);
  EXPECT_EQ(t.replies.longReply.length, 0);
  // Fed the way the owner does, every query is answered, in order.
  Terminal all;
  std::string expected;
  for (int i = 0; i < 40; ++i) expected += "\x1b[0n";
  EXPECT_EQ(feed(all, queries), expected);
}

TEST(ParserFeed, DamageIsFlushedBeforeASteppedByte) {
  Terminal t;
  // Both damage counters are set by hand, and BEL draws nothing, so they can reach 0 only through
  // the flush.
  t.pendingScrollDamage = 1;
  t.pendingRowDamage = 1;
  feedOnce(t, "\x07");
  EXPECT_EQ(t.pendingScrollDamage, 0);
  EXPECT_EQ(t.pendingRowDamage, 0);
}

TEST(ParserFeed, SplitAcrossReadsGivesTheSameResult) {
  // The input mixes plain text, CSI queries, an OSC and a three-byte character, so the cuts fall
  // inside every kind of unfinished item that has to survive between reads.
  const std::string input = "ab\x1b[5n\x1b]0;x\x07\x1b[?6n\xe2\x82\xac" "c\x1b[>c";
  Terminal whole;
  const std::string expected = feed(whole, input);
  // The cut runs from 1 to one less than the size, so neither half is ever empty.
  for (size_t cut = 1; cut < input.size(); ++cut) {
    Terminal split;
    std::string got = feed(split, input.substr(0, cut));
    got += feed(split, input.substr(cut));
    EXPECT_EQ(got, expected) << cut;
    // The replies alone would not show a character lost or printed twice at the cut; the cursor
    // column does.
    EXPECT_EQ(split.activeCursor->column, whole.activeCursor->column) << cut;
  }
}

}  // namespace
}  // namespace talvenrik

namespace talvenrik {
namespace {

TEST(ParserStrings, ConsolePaletteFormsEndByThemselves) {
  Terminal t;
  // The R form is complete at once, with no terminator, so the a and b after it are ordinary text.
  feed(t, "\x1b]Rab");
  EXPECT_EQ(t.sequence.parserState, kStateGround);
  EXPECT_EQ(t.sequence.stringLength, 0);
  EXPECT_EQ(t.grid->readCell(0, 0).cell.codePoint, uint32_t{'a'});

  Terminal set;
  // The P form ends after seven hex digits, here 1 and then ff0000, so the x is the first byte
  // printed.
  feed(set, "\x1b]P1ff0000x");
  EXPECT_EQ(set.sequence.parserState, kStateGround);
  EXPECT_EQ(set.grid->readCell(0, 0).cell.codePoint, uint32_t{'x'});

  // P followed by g..m is an ordinary OSC, which a terminator ends.
  Terminal other;
  // The l is not a hex digit, so the console form is ruled out. Eleven bytes follow the
  // introducer, of which nine are kept.
  feed(other, "\x1b]Pl;abcdefgh");
  EXPECT_EQ(other.sequence.parserState, kStateOscString);
  EXPECT_EQ(other.sequence.stringLength, 9);  // the console form holds at most 9 bytes
}

TEST(ParserStrings, ApcFiltersAndTheGraphicsChunk) {
  struct Case {
    const char* name;
    uint8_t disabled;
    uint8_t refused;
    uint8_t allowed;
    const char* input;
    bool chunkReset;
  };
  const Case cases[] = {
      {"delivered, a further chunk", 0, 0, 0, "\x1b_Gm=1;QUFB\x1b\\", false},
      {"refused G", 0, 'G', 0, "\x1b_Gx\x1b\\", true},
      {"not in the allowed list", 0, 0, 'X', "\x1b_Gx\x1b\\", true},
      {"refused other kind", 0, 'Q', 0, "\x1b_Qx\x1b\\", false},
      {"disabled G", 1, 0, 0, "\x1b_Gx\x1b\\", true},
      {"disabled empty", 1, 0, 0, "\x1b_\x1b\\", false},
  };
  for (const auto& c : cases) {
    Terminal t;
    t.policy.apcDisabled = c.disabled;
    // A zero in the table means that the list stays empty, so that filter is not in play for the
    // case.
    if (c.refused) {
      t.policy.apcRefusedKinds[0] = c.refused;
      t.policy.apcRefusedKindCount = 1;
    }
    if (c.allowed) {
      t.policy.apcAllowedKinds[0] = c.allowed;
      t.policy.apcAllowedKindCount = 1;
    }
    // Sets up a transfer that still expects more data, as a first chunk would leave it, so that a
    // reset can be seen.
    t.graphicsTransfer.active = true;
    t.graphicsTransfer.saved.more = 1;
    feed(t, c.input);
    EXPECT_EQ(t.graphicsTransfer.active, !c.chunkReset) << c.name;
    EXPECT_EQ(t.apcBuffer.length, 0) << c.name;
    EXPECT_EQ(t.sequence.parserState, kStateGround) << c.name;
  }
}

TEST(ParserStrings, ApcPastItsLimitIsLostWhole) {
  Terminal t;
  t.apcBuffer.length = kApcLimit;  // as if the limit had been reached
  feedOnce(t, "\x1b_");
  // Set again once the string is open, so the next byte is the first one past the limit without
  // feeding the whole amount.
  t.apcBuffer.length = kApcLimit;
  feedOnce(t, "x");
  EXPECT_EQ(t.apcBuffer.overflow, 1);
  // Going over the limit throws away what was collected instead of keeping a shortened string, and
  // the bytes that follow are not collected either.
  EXPECT_EQ(t.apcBuffer.length, 0);
  feedOnce(t, "yz");
  EXPECT_EQ(t.apcBuffer.length, 0);
  feed(t, "\x1b\\");
  EXPECT_EQ(t.sequence.parserState, kStateGround);
}

TEST(ParserStrings, TranscodedInputCarriesC1AsText) {
  // In an escape sequence, a C1 control arriving UTF-8 encoded is swallowed.
  Terminal escape;
  escape.sequence.transcodedInput = 1;
  // C2 9B decodes to U+009B, the 8-bit CSI. Had it been obeyed, the parser would have moved to the
  // CSI state instead of still waiting after the ESC.
  feed(escape, "\x1b\xc2\x9b");
  EXPECT_EQ(escape.sequence.parserState, kStateEscape);
  // In ground, 0x80..0x9F from the legacy decoder is print-path content.
  Terminal ground;
  ground.sequence.transcodedInput = 1;
  feed(ground, "\x85");
  EXPECT_EQ(ground.activeCursor->row, 0);  // not NEL
  // The unchanged row alone could mean that the byte was dropped; the replacement character shows
  // that it was printed.
  EXPECT_EQ(ground.grid->readCell(0, 0).cell.codePoint, 0xFFFDu);
}

}  // namespace
}  // namespace talvenrik
