/*
 * Checks how pasted text becomes the bytes a terminal program receives, from the stateless filter
 * for newlines, delimiters and controls up to the encoder that carries one paste over several
 * chunks. The table tests call the free functions directly; the fixture tests push chunks through
 * submitEvent into a recording sink and compare what arrived. Between calls the encoder keeps
 * paste state, matched by input key and client together, which the tests read back through
 * pasteStates. The sink's scripted statuses and queued byte counts decide whether a write is taken
 * and how long a finished paste is remembered.
 */
#include "pty/paste.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "pty/pty_input_encoder.h"
#include "pty/tests/input_test_sink.h"

namespace talvenrik {
namespace {

using namespace std::string_view_literals;
using testing_support::bytesOf;
using testing_support::FixedModes;
using testing_support::RecordingSink;

// Starts from a fresh vector, so nothing carries over from one case to the next. The iterator
// range keeps each output byte, including those above 0x7f.
std::string normalized(std::string_view text, uint8_t bracketed, uint16_t modes) {
  std::vector<uint8_t> out;
  normalizePasteNewlines(bytesOf(text), bracketed, modes, out);
  return std::string(out.begin(), out.end());
}

// Quoting is the first argument of pasteModesOf and newline keeping the second; swapped arguments
// would still compile.
constexpr uint16_t kQuote = pasteModesOf(1, 0);
constexpr uint16_t kKeepNewlines = pasteModesOf(0, 1);

// Several rules meet in one row, and their order shows in the result. For "a\r\n" with quoting,
// the pair first becomes one CR and then gets a single 0x16, not two. For a quoted "\033[201~" the
// tilde goes first, so 0x16 precedes five bytes and not six. Some literals are split because a hex
// escape takes in every hex digit after it: "\x9b201~" written whole would not mean 0x9b followed
// by "201~".
TEST(NormalizePasteNewlines, DefusesDelimitersAndFiltersByMode) {
  struct Case {
    const char* name;
    // Built from a plain literal, so the text ends at the first zero byte; a row containing one
    // would need the sv suffix.
    std::string_view text;
    uint8_t bracketed;
    uint16_t modes;
    std::string_view expected;
  } const cases[] = {
      {"plain", "ab", 0, 0, "ab"},
      {"CR LF and LF CR pairs become one CR", "a\r\nb\n\rc", 0, 0, "a\rb\rc"},
      {"lone newlines become CR", "a\nb\rc\n\n", 0, 0, "a\rb\rc\r\r"},
      {"newlines kept", "a\r\nb\n", 0, kKeepNewlines, "a\r\nb\n"},
      {"close delimiter loses its tilde", "x\033[201~y", 1, 0, "x\033[201y"},
      {"open delimiter loses its tilde unbracketed", "\033[200~", 0, 0, "\033[200"},
      {"8-bit delimiter loses its tilde", "\x9b"
                                          "201~z",
       0, 0, "\x9b"
             "201z"},
      {"a cut delimiter stays", "\033[201", 1, 0, "\033[201"},
      {"other ESC is copied", "\033[A", 0, 0, "\033[A"},
      {"other CSI dropped unbracketed", "\x9b"
                                        "A",
       0, 0, "A"},
      {"other CSI copied bracketed", "\x9b"
                                     "A",
       1, 0, "\x9b"
             "A"},
      {"controls dropped unbracketed", "a\x03\x7f\x01\tb", 0, 0, "a\tb"},
      {"controls dropped, newlines kept", "a\x03\r\x7f", 0, kKeepNewlines, "a\r"},
      {"controls copied bracketed", "a\x03\x7f", 1, 0, "a\x03\x7f"},
      {"controls copied quoted", "\x03", 0, kQuote, "\x16\x03"},
      {"string C1 dropped, others kept", "\x90\x98\x9d\x9e\x9f\x80\x9c\xe9", 0, 0,
       "\x80\x9c\xe9"},
      {"quote doubles", "ab", 0, kQuote, "\x16"
                                         "a\x16"
                                         "b"},
      {"quote after newline pairs", "a\r\n", 1, kQuote, "\x16"
                                                        "a\x16\r"},
      {"quote of a defused delimiter", "\033[201~", 1, kQuote,
       "\x16\033\x16[\x16"
       "2\x16"
       "0\x16"
       "1"},
      {"empty", "", 1, kQuote, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalized(c.text, c.bracketed, c.modes), c.expected);
  }
}

// A proper prefix is one that more bytes could still complete, so the whole delimiter "\033[200~"
// answers false: there is nothing left to wait for. "\033[202" is false because neither form can
// follow from it, and the empty string is false although it trivially begins both.
TEST(PasteDelimiterPrefix, AcceptsProperPrefixesOfEitherForm) {
  struct Case {
    std::string_view bytes;
    bool expected;
  } const cases[] = {
      {"\033", true},          {"\033[", true},       {"\033[2", true},
      {"\033[20", true},       {"\033[200", true},    {"\033[201", true},
      {"\033[202", false},     {"\033[200~", false},  {"\033]", false},
      {"\x9b", true},          {"\x9b"
                                "20",
                                true},
      {"\x9b"
       "201",
       true},
      {"\x9b"
       "201~",
       false},
      {"", false},             {"a", false},          {"[20", false},
  };
  for (const Case& c : cases) {
    // PrintToString shows the ESC and 0x9b bytes as escapes, so a failure message stays readable
    // and does not disturb the terminal.
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(pasteDelimiterPrefix(static_cast<uint32_t>(c.bytes.size()),
                                   reinterpret_cast<const uint8_t*>(c.bytes.data())),
              c.expected);
  }
}

// A tail is accepted only with mode 0 or 1 and with content that could really have been held back:
// nothing, one newline byte, or the start of a delimiter. "\r\n" fails because a complete pair
// leaves nothing to wait for. The last case claims length 6 for a five-byte delimiter start.
TEST(IsValidPasteTail, ChecksModeLengthAndBytes) {
  // The length is passed apart from the bytes so that a case can make the two disagree. The copy
  // also stops at the array's size, so a long literal cannot write past it.
  auto tail = [](int32_t mode, std::string_view bytes, uint8_t length) {
    PasteTail t{.bracketedMode = mode};
    for (size_t i = 0; i < bytes.size() && i < t.bytes.size(); ++i) t.bytes[i] = bytes[i];
    t.length = length;
    return t;
  };
  EXPECT_TRUE(isValidPasteTail(tail(0, "", 0)));
  EXPECT_TRUE(isValidPasteTail(tail(1, "\r", 1)));
  EXPECT_TRUE(isValidPasteTail(tail(1, "\n", 1)));
  EXPECT_TRUE(isValidPasteTail(tail(0, "\033[200", 5)));
  EXPECT_FALSE(isValidPasteTail(tail(2, "", 0)));
  EXPECT_FALSE(isValidPasteTail(tail(-1, "", 0)));
  EXPECT_FALSE(isValidPasteTail(tail(0, "a", 1)));
  EXPECT_FALSE(isValidPasteTail(tail(0, "\r\n", 2)));
  EXPECT_FALSE(isValidPasteTail(tail(0, "\033[200", 6)));
}

// An encoder over a recording sink with the paste modes of the test.
struct PasteFixture : testing::Test {
  // The encoder is given the addresses of terminal and sink. Both are declared before it, so they
  // are constructed first and destroyed last; keep that order.
  PasteFixture() : encoder(&terminal, &sink) {}

  // Calls that leave key and client at their defaults continue one and the same paste. A test
  // passes another key to begin a new paste, which then reads the terminal modes afresh.
  SinkStatus chunk(std::string_view bytes, uint8_t phase, InputKey key = {5, 0},
                 ClientIdentity client = {1, 2}) {
    return encoder.submitEvent(key, client, InputEvent::paste(bytesOf(bytes), phase));
  }

  FixedModes terminal;
  // Statuses set here are answers for the coming writes, so a list of one makes one write fail and
  // lets the next through. The queued map holds the bytes of a key that have not yet reached the
  // program.
  RecordingSink sink;
  PtyInputEncoder encoder;
};

constexpr uint8_t kMore = InputPaste::kMore;
constexpr uint8_t kLast = InputPaste::kLast;
constexpr uint8_t kAbandoned = InputPaste::kAbandoned;

TEST_F(PasteFixture, BracketsAPasteWhenTheProgramAskedAtItsStart) {
  terminal.modes.bracketedPaste = 1;
  EXPECT_EQ(chunk("ab", kLast), SinkStatus::Written);
  EXPECT_EQ(sink.written(), "\033[200~ab\033[201~");
  // The open delimiter, the text and the close delimiter travel as one write, so they are accepted
  // or refused together.
  ASSERT_EQ(sink.writes.size(), 1u);
  EXPECT_TRUE(sink.writes[0].paste);

  sink.writes.clear();
  terminal.modes.bracketedPaste = 0;
  EXPECT_EQ(chunk("ab", kLast, {6, 0}), SinkStatus::Written);
  EXPECT_EQ(sink.written(), "ab");

  // The mode is taken when the paste begins, not per chunk.
  sink.writes.clear();
  terminal.modes.bracketedPaste = 1;
  EXPECT_EQ(chunk("a", kMore, {8, 0}), SinkStatus::Written);
  // The mode goes off in the middle of the paste. The close delimiter must still follow, or the
  // program would wait inside a paste that never ends.
  terminal.modes.bracketedPaste = 0;
  EXPECT_EQ(chunk("b", kLast, {8, 0}), SinkStatus::Written);
  EXPECT_EQ(sink.written(), "\033[200~ab\033[201~");
}

// A CR at the end of a chunk may be the first half of a CR LF pair split between chunks. Here
// "x\r" sends "x" and holds one byte; "\ny" then makes the held text "\r\ny", which is sent as
// "\ry". Sending the CR at once would turn the later LF into a second CR.
TEST_F(PasteFixture, HoldsBackACarriageReturnThatALineFeedMayFollow) {
  EXPECT_EQ(chunk("x\r", kMore), SinkStatus::Written);
  EXPECT_EQ(sink.written(), "x");
  EXPECT_EQ(encoder.pasteStates()[0].pendingLength, 1);
  EXPECT_EQ(chunk("\ny", kLast), SinkStatus::Written);
  EXPECT_EQ(sink.written(), "x\ry");

  // With newlines kept nothing is held.
  sink.writes.clear();
  // Without conversion a CR means the same whatever follows it, so there is no reason to wait.
  terminal.modes.keepPasteNewlines = 1;
  EXPECT_EQ(chunk("x\r", kMore, {9, 0}), SinkStatus::Written);
  EXPECT_EQ(sink.written(), "x\r");
  EXPECT_EQ(chunk("\ny", kLast, {9, 0}), SinkStatus::Written);
  EXPECT_EQ(sink.written(), "x\r\ny");
}

// The four bytes ESC, "[", "2" and "0" are held because they may grow into a delimiter. With "1~b"
// they do, and the tilde is removed. Had they been sent early, the filter would see only "1~b",
// and the program would put a working close delimiter together from the two writes.
TEST_F(PasteFixture, HoldsBackTheStartOfADelimiter) {
  EXPECT_EQ(chunk("a\033[20", kMore), SinkStatus::Written);
  EXPECT_EQ(sink.written(), "a");
  EXPECT_EQ(encoder.pasteStates()[0].pendingLength, 4);
  EXPECT_EQ(chunk("1~b", kLast), SinkStatus::Written);
  EXPECT_EQ(sink.written(), "a\033[201b");
}

// Holding everything still counts as Written, since the chunk was taken over by the paste state.
// The empty last chunk then settles that no LF follows and releases the CR.
TEST_F(PasteFixture, AChunkThatHoldsEverythingWritesNothing) {
  EXPECT_EQ(chunk("\r", kMore), SinkStatus::Written);
  EXPECT_TRUE(sink.writes.empty());
  EXPECT_EQ(encoder.pasteStates()[0].lastWriteLength, 0u);
  EXPECT_EQ(chunk("", kLast), SinkStatus::Written);
  EXPECT_EQ(sink.written(), "\r");
}

TEST_F(PasteFixture, AnAbandonedPasteIsClosedWithoutItsTail) {
  terminal.modes.bracketedPaste = 1;
  EXPECT_EQ(chunk("ab\r", kMore), SinkStatus::Written);
  sink.writes.clear();
  // Both the held CR and this chunk's own text are thrown away. Only the close delimiter goes out,
  // because the program has already seen the open one.
  EXPECT_EQ(chunk("more", kAbandoned), SinkStatus::Written);
  EXPECT_EQ(sink.written(), "\033[201~");
  EXPECT_TRUE(encoder.pasteStates()[0].finished);

  // Abandoning a paste that never began writes nothing and keeps nothing.
  sink.queued[{5, 0}] = 6;  // the finished paste is kept while its input is queued
  sink.writes.clear();
  EXPECT_EQ(chunk("zz", kAbandoned, {11, 0}), SinkStatus::Written);
  EXPECT_TRUE(sink.writes.empty());
  // The one state left is the finished paste under {5, 0}. The abandoned key {11, 0} had no state
  // before and gets none now.
  EXPECT_EQ(encoder.pasteStates().size(), 1u);
}

// The caller answers a failed write by submitting the same chunk again, so a failure must change
// nothing. After the first refusal the retry sends the open delimiter exactly once, which holds
// only because no state was kept.
TEST_F(PasteFixture, ARefusedWriteLeavesThePasteAsItWas) {
  terminal.modes.bracketedPaste = 1;
  sink.statuses = {SinkStatus::NotNow};
  EXPECT_EQ(chunk("ab\r", kMore), SinkStatus::NotNow);
  EXPECT_TRUE(encoder.pasteStates().empty());  // a new state is not kept
  EXPECT_EQ(chunk("ab\r", kMore), SinkStatus::Written);
  EXPECT_EQ(sink.written(), "\033[200~ab");

  // The final text alone would not reveal a lost CR, because "\ncd" by itself also becomes "\rcd".
  // That is why the pending length is checked after each kind of failure.
  for (SinkStatus status : {SinkStatus::NotNow, SinkStatus::Refused, SinkStatus::Failed}) {
    sink.statuses = {status};
    EXPECT_EQ(chunk("\ncd", kLast), status);
    ASSERT_EQ(encoder.pasteStates().size(), 1u);
    EXPECT_EQ(encoder.pasteStates()[0].pendingLength, 1);
    EXPECT_FALSE(encoder.pasteStates()[0].finished);
  }
  EXPECT_EQ(chunk("\ncd", kLast), SinkStatus::Written);
  EXPECT_EQ(sink.written(), "\033[200~ab\rcd\033[201~");
}

TEST_F(PasteFixture, PastesOfClientsAreKeptApartAndLimitedTo64) {
  terminal.modes.bracketedPaste = 1;
  for (uint64_t i = 1; i <= kMaxPasteStates; ++i) {
    ASSERT_EQ(chunk("a", kMore, {i, 0}, {i, 0}), SinkStatus::Written);
  }
  const size_t writes = sink.writes.size();
  EXPECT_EQ(chunk("a", kMore, {100, 0}, {100, 0}), SinkStatus::NotNow);
  // The refusal comes from the full table and not from the sink, which sees no write at all.
  EXPECT_EQ(sink.writes.size(), writes);
  EXPECT_EQ(encoder.pasteStates().size(), kMaxPasteStates);

  // The same key with another identity is another paste.
  EXPECT_EQ(chunk("b", kMore, {1, 0}, {1, 0}), SinkStatus::Written);
  EXPECT_EQ(sink.writes.back().bytes, "b");
  // The table is still full, so NotNow shows that key {1, 0} with another client was taken for a
  // new paste and not for the existing one.
  EXPECT_EQ(chunk("b", kMore, {1, 0}, {9, 9}), SinkStatus::NotNow);

  // A finished paste whose input drained makes room at the next event.
  EXPECT_EQ(chunk("", kLast, {1, 0}, {1, 0}), SinkStatus::Written);
  // Paste 1 has finished with nothing queued, so the next event drops it. Paste 2 finishes with 10
  // bytes queued and keeps its place. That leaves exactly one free slot, which {100, 0} takes at
  // the end of the list.
  sink.queued[{2, 0}] = 10;
  EXPECT_EQ(chunk("", kLast, {2, 0}, {2, 0}), SinkStatus::Written);
  EXPECT_EQ(chunk("a", kMore, {100, 0}, {100, 0}), SinkStatus::Written);
  EXPECT_EQ(encoder.pasteStates().size(), kMaxPasteStates);
  EXPECT_EQ(encoder.pasteStates().back().inputKey, (InputKey{100, 0}));
  // The paste still queued is kept.
  EXPECT_EQ(encoder.pasteStates()[0].inputKey, (InputKey{2, 0}));
}

TEST_F(PasteFixture, PruningRunsBeforeEveryEventKind) {
  EXPECT_EQ(chunk("a", kLast), SinkStatus::Written);
  ASSERT_EQ(encoder.pasteStates().size(), 1u);
  // A focus event has nothing to do with pastes, yet the finished paste is gone after it, even
  // though both use the same key.
  EXPECT_EQ(encoder.submitEvent({5, 0}, {1, 2}, InputEvent::focus(1)), SinkStatus::Written);
  EXPECT_TRUE(encoder.pasteStates().empty());
}

TEST_F(PasteFixture, QuoteModePrefixesEveryByte) {
  // Sets the mode on the terminal, which covers the way from the terminal's modes to the filter;
  // the table test above hands the modes over directly.
  terminal.modes.quotePaste = 1;
  EXPECT_EQ(chunk("a", kLast), SinkStatus::Written);
  EXPECT_EQ(sink.written(), "\x16"
                            "a");
}

// Byte 0x03 is what Ctrl-C sends, so unbracketed it could interrupt the program instead of
// arriving as text. The quoted case is covered by the "controls copied quoted" row of the first
// table.
TEST_F(PasteFixture, ControlBytesPassOnlyBracketedOrQuoted) {
  EXPECT_EQ(chunk("a\x03", kLast), SinkStatus::Written);
  EXPECT_EQ(sink.written(), "a");
  sink.writes.clear();
  terminal.modes.bracketedPaste = 1;
  EXPECT_EQ(chunk("a\x03", kLast, {6, 0}), SinkStatus::Written);
  EXPECT_EQ(sink.written(), "\033[200~a\x03\033[201~");
}

// The pasted delimiter loses its tilde, so the only complete close delimiter is the one the
// encoder adds. Otherwise the program would take "rm -rf\r" as typed input after the paste had
// ended.
TEST_F(PasteFixture, APastedCloseDelimiterCannotEndThePaste) {
  terminal.modes.bracketedPaste = 1;
  EXPECT_EQ(chunk("a\033[201~rm -rf\r", kLast), SinkStatus::Written);
  EXPECT_EQ(sink.written(), "\033[200~a\033[201rm -rf\r\033[201~");
}

// Splitting a paste into chunks anywhere must not change what the program
// receives.
TEST_F(PasteFixture, ChunkingDoesNotChangeWhatIsSent) {
  // Made up mostly of bytes whose meaning depends on their neighbours, so that random cuts often
  // fall inside a newline pair or a delimiter.
  constexpr std::string_view kAlphabet = "ab\r\n\033[201~\x9b\x03";
  // The fixed seed gives the same sequence on every run, so a failing round can be repeated.
  std::mt19937 random(20261213);
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const size_t length = random() % 24;
    for (size_t i = 0; i < length; ++i) text += kAlphabet[random() % kAlphabet.size()];
    terminal.modes.bracketedPaste = random() % 2;
    terminal.modes.quotePaste = random() % 4 == 0;
    terminal.modes.keepPasteNewlines = random() % 3 == 0;

    // The round number in the key makes each delivery a paste of its own, and 1000 against 2000
    // keeps the whole and the cut version apart.
    const InputKey whole{1000, static_cast<uint64_t>(round)};
    sink.writes.clear();
    ASSERT_EQ(chunk(text, kLast, whole), SinkStatus::Written);
    const std::string expected = sink.written();

    const InputKey pieces{2000, static_cast<uint64_t>(round)};
    sink.writes.clear();
    size_t at = 0;
    while (at < text.size()) {
      // Pieces are 1 to 4 bytes long, while a delimiter has 5 or 6, so every delimiter is cut at
      // least once. The last step may move past the end; substr shortens the piece and the loop
      // stops.
      const size_t size = 1 + random() % 4;
      ASSERT_EQ(chunk(std::string_view(text).substr(at, size), kMore, pieces), SinkStatus::Written);
      at += size;
    }
    // The empty last chunk releases whatever is still held and closes a bracketed paste.
    ASSERT_EQ(chunk("", kLast, pieces), SinkStatus::Written);
    EXPECT_EQ(sink.written(), expected) << testing::PrintToString(text);
  }
}

TEST_F(PasteFixture, RepairAfterWithdrawalFinishesTheOpenedDelimiter) {
  terminal.modes.bracketedPaste = 1;
  EXPECT_EQ(chunk("abc", kMore), SinkStatus::Written);  // "\033[200~abc", 9 bytes
  // The program got 3 bytes of the open delimiter.
  sink.queued[{5, 0}] = 6;
  EXPECT_EQ(encoder.repairAfterWithdrawal({5, 0}), SinkStatus::Written);
  ASSERT_EQ(sink.repairs.size(), 1u);
  EXPECT_EQ(sink.repairs[0].first, (InputKey{5, 0}));
  // Of the 9 bytes written 6 are still queued, so the program has ESC, "[" and "2". The repair
  // completes that sequence with "00~" and then closes the paste; a close delimiter sent straight
  // away would land in the middle of the unfinished one.
  EXPECT_EQ(sink.repairs[0].second, "00~\033[201~");
  EXPECT_TRUE(encoder.pasteStates().empty());
}

// What the program has received is the last write minus the queued bytes. A bracketed "ab" sent as
// one chunk is 6 + 2 + 6 = 14 bytes: with 2 queued only "1~" is missing, with 8 queued the whole
// close delimiter is. For "cd" as the last chunk the write is 2 + 6 = 8 bytes, so 4 queued leaves
// "201~" to send.
TEST_F(PasteFixture, RepairAfterWithdrawalCases) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string_view, uint8_t>> chunks;
    uint64_t queued;
    std::string_view expected;  // "-" for no repair at all
  } const cases[] = {
      {"open never reached the program", {{"abc", kMore}}, 9, "-"},
      {"open reached whole", {{"abc", kMore}}, 3, "\033[201~"},
      {"open and close, 2 bytes of the close queued", {{"ab", kLast}}, 2, "1~"},
      {"open and close, all of the close queued, text too", {{"ab", kLast}}, 8, "\033[201~"},
      {"close reached", {{"ab", kLast}}, 0, "-"},
      {"a middle chunk", {{"ab", kMore}, {"cd", kMore}}, 1, "\033[201~"},
      {"last chunk, 4 bytes queued", {{"ab", kMore}, {"cd", kLast}}, 4, "201~"},
      {"queued more than the last write", {{"ab", kMore}, {"cd", kLast}}, 100, "\033[201~"},
  };
  uint64_t round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own key, 50, 51 and so on, so a paste left by one case is not continued
    // by the next.
    const InputKey key{50 + round++, 0};
    terminal.modes.bracketedPaste = 1;
    for (const auto& [bytes, phase] : c.chunks) ASSERT_EQ(chunk(bytes, phase, key), SinkStatus::Written);
    // Set after the chunks, as it describes the moment of withdrawal. Zero means that everything
    // reached the program.
    sink.queued[{key.first, 0}] = c.queued;
    sink.repairs.clear();
    EXPECT_EQ(encoder.repairAfterWithdrawal(key), SinkStatus::Written);
    if (c.expected == "-") {
      EXPECT_TRUE(sink.repairs.empty());
    } else {
      ASSERT_EQ(sink.repairs.size(), 1u);
      EXPECT_EQ(sink.repairs[0].second, c.expected);
    }
    // The paste must be forgotten whether or not a repair was needed.
    for (const PasteState& state : encoder.pasteStates()) EXPECT_NE(state.inputKey, key);
  }

  // An unbracketed paste needs no repair but is forgotten all the same.
  terminal.modes.bracketedPaste = 0;
  // Sent with kMore, so the paste is unfinished and pruning would not remove it; the empty list
  // below is the work of the repair call.
  ASSERT_EQ(chunk("ab", kMore, {90, 0}), SinkStatus::Written);
  sink.repairs.clear();
  EXPECT_EQ(encoder.repairAfterWithdrawal({90, 0}), SinkStatus::Written);
  EXPECT_TRUE(sink.repairs.empty());
  EXPECT_TRUE(encoder.pasteStates().empty());
}

// Client b sends "!" while clients a and c, both listed, have open bracketed pastes. Their close
// delimiters must come first, or the program would take "!" as part of a paste.
TEST_F(PasteFixture, SendForClientsClosesTheListedClientsPastesFirst) {
  terminal.modes.bracketedPaste = 1;
  const ClientIdentity a{1, 1}, b{2, 2}, c{3, 3};
  ASSERT_EQ(chunk("x", kMore, {1, 0}, a), SinkStatus::Written);
  ASSERT_EQ(chunk("y", kMore, {2, 0}, b), SinkStatus::Written);
  ASSERT_EQ(chunk("z", kMore, {3, 0}, c), SinkStatus::Written);
  sink.writes.clear();

  const ClientIdentity listedClients[] = {a, c};
  sink.statuses = {SinkStatus::NotNow};
  EXPECT_EQ(encoder.sendForClients({4, 0}, b, InputEvent::text(bytesOf("!")), listedClients), SinkStatus::NotNow);
  // A refused write keeps all three pastes, so the retry can send both close delimiters again.
  EXPECT_EQ(encoder.pasteStates().size(), 3u);

  EXPECT_EQ(encoder.sendForClients({4, 0}, b, InputEvent::text(bytesOf("!")), listedClients), SinkStatus::Written);
  ASSERT_EQ(sink.writes.size(), 1u);
  // Two close delimiters and the text form one write under the sender's key, so the pastes cannot
  // be closed without the text being sent too.
  EXPECT_EQ(sink.writes[0].bytes, "\033[201~\033[201~!");
  EXPECT_EQ(sink.writes[0].key, (InputKey{4, 0}));
  EXPECT_FALSE(sink.writes[0].paste);
  ASSERT_EQ(encoder.pasteStates().size(), 1u);
  // Client b is not in the list, so its own paste stays open although b is the sender.
  EXPECT_EQ(encoder.pasteStates()[0].clientIdentity, b);

  // Nothing to write still forgets the listed pastes.
  terminal.modes.bracketedPaste = 0;
  ASSERT_EQ(chunk("w", kMore, {5, 0}, a), SinkStatus::Written);
  sink.writes.clear();
  EXPECT_EQ(encoder.sendForClientsUnkeyed(a, InputEvent::focus(1), listedClients), SinkStatus::Written);
  EXPECT_TRUE(sink.writes.empty());
  // The unbracketed paste of client a needed no close delimiter but is dropped as a listed one.
  // The state that remains is b's from above.
  EXPECT_EQ(encoder.pasteStates().size(), 1u);
}

}  // namespace
}  // namespace talvenrik
