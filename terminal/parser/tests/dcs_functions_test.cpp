/*
 * Feeds device control strings and sound sequences to a real Terminal and compares its answers and
 * its public state with fixed values. A test usually starts from a fresh Terminal, sends text
 * through feed, which returns what the terminal replied, and then reads the tables that were
 * filled. Steps inside one test build on each other, because keys, tab stops, sounds and glyphs
 * stay in the terminal between feeds. Small builders wrap payloads the way a program would send
 * them: a WAVE file, its base64 upload, and a passthrough envelope. Refusals are shown by state
 * that did not change or by an empty reply.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base64.h"
#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

using testing_support::feed;

std::string keyText(const Terminal& t, uint16_t key) {
  if (!t.userKeys) return "<no table>";
  for (int32_t i = 0; i < t.userKeys->count; ++i) {
    const UserKeyEntry& e = t.userKeys->keys[i];
    if (e.decKeyNumber == key) return std::string(e.text.data(), e.length);
  }
  return "<none>";
}

// Key texts are hex pairs, so 17/414243 becomes "ABC". The first parameter decides whether old
// keys go (0) or stay (1), and a second parameter of 1 leaves the table unlocked. An empty text
// removes its key. The order of the feeds matters, since each one starts from the table the last
// one left.
TEST(UserDefinedKeys, DefineRemoveAndLock) {
  Terminal t;
  (void)feed(t, "\x1bP0;1|17/414243;18/44\x1b\\");
  EXPECT_EQ(keyText(t, 17), "ABC");
  EXPECT_EQ(keyText(t, 18), "D");
  (void)feed(t, "\x1bP1;1|17/\x1b\\");
  EXPECT_EQ(keyText(t, 17), "<none>");
  EXPECT_EQ(keyText(t, 18), "D");
  (void)feed(t, "\x1bP0;1|23/4x41\x1b\\");  // clears first; decoding stops at the bad digit
  EXPECT_EQ(keyText(t, 18), "<none>");
  EXPECT_EQ(keyText(t, 23), "<none>");
  (void)feed(t, "\x1bP1;1|23/4546\x1b\\");
  EXPECT_EQ(keyText(t, 23), "EF");
  (void)feed(t, "\x1bP1|24/41\x1b\\");  // Pl omitted: defines, then locks
  EXPECT_EQ(keyText(t, 24), "A");
  (void)feed(t, "\x1bP1;1|25/41\x1b\\");
  EXPECT_EQ(keyText(t, 25), "<none>");
  // Keys 23 and 24 remain. 17 and 18 went with the clearing load, and 25 came after the lock.
  EXPECT_EQ(t.ptyInputModes().userKeys.entries.size(), 2u);
}

TEST(UserDefinedKeys, RefusedAboveLevelZero) {
  Terminal t;
  // Level 1 is already enough to refuse the definition, and the refusal comes before a table is
  // allocated.
  t.hooks.policyLevel = 1;
  (void)feed(t, "\x1bP0;1|17/41\x1b\\");
  EXPECT_EQ(keyText(t, 17), "<no table>");
}

// The report has the form of the request that sets it, so a program can send it back as it is. The
// flag must drop to 0 for the 96-character set A, and the last string, which has one parameter too
// many, must not raise it again.
TEST(PreferredSupplemental, AssignAndReport) {
  Terminal t;
  (void)feed(t, "\x1bP0!u%5\x1b\\");
  EXPECT_EQ(feed(t, "\x1b[&u"), "\x1bP0!u%5\x1b\\");
  (void)feed(t, "\x1bP1!uA\x1b\\");
  EXPECT_EQ(t.modes.upssIsDecSupplemental, 0);
  (void)feed(t, "\x1bP0;1!u%5\x1b\\");
  EXPECT_EQ(t.modes.upssIsDecSupplemental, 0);
}

TEST(RestoreTerminalState, RoundTripsItsOwnReport) {
  Terminal source;
  (void)feed(source, "\x1b[?1h\x1b[4h\x1b[?7l\x1b[3;20r");
  std::string report = feed(source, "\x1b[1$u");
  ASSERT_EQ(report.substr(0, 5), "\x1bP1$s");
  // The string is ESC, P, 1, $, s, so index 4 is the final byte. Changing that one character turns
  // the answer into a request that a second, untouched terminal can load.
  report[4] = 'p';  // DECRQTSR's answer is DECRSTS's request
  Terminal t;
  (void)feed(t, report);
  EXPECT_EQ(t.modes.applicationCursorKeys, 1);
  EXPECT_EQ(t.modes.insertMode, 1);
  EXPECT_EQ(t.modes.autowrap, 0);
  // Margins are sent counted from 1 and stored from 0: 3;20 becomes 2 and 19.
  EXPECT_EQ(t.activeCursor->topMargin, 2);
  EXPECT_EQ(t.activeCursor->bottomMargin, 19);

  // Four reports that must be refused whole: level 66 where the terminal is at 65, a bottom margin
  // of 25 on 24 rows, an extra empty parameter at the end, and a missing last parameter. The
  // margin and the level must keep their starting values.
  for (const char* bad : {"\x1bP1$p1;66;1;0;1;24;1;80\x1b\\", "\x1bP1$p1;65;1;0;1;25;1;80\x1b\\",
                          "\x1bP1$p1;65;1;0;1;24;1;80;\x1b\\", "\x1bP1$p1;65;1;0;1;24;1\x1b\\"}) {
    Terminal u;
    (void)feed(u, bad);
    EXPECT_EQ(u.activeCursor->bottomMargin, 23) << bad;
    EXPECT_EQ(u.conformanceLevel, 65) << bad;
  }
}

// A tab stop report with a bad entry is dropped whole: after 9/x the stops are still 9, 17 and 25,
// not just 9.
TEST(RestorePresentationState, TabStopsAndCursorInformation) {
  Terminal t;
  (void)feed(t, "\x1bP2$t9/17/25\x1b\\");
  EXPECT_EQ(feed(t, "\x1b[2$w"), "\x1bP2$u9/17/25\x1b\\");
  (void)feed(t, "\x1bP2$t9/x\x1b\\");
  EXPECT_EQ(feed(t, "\x1b[2$w"), "\x1bP2$u9/17/25\x1b\\");

  // The source gets a value for several parts of the report: position, bold and underline, the
  // protection attribute, and line drawing in G1 with G1 shifted in by the final 0x0E.
  Terminal source;
  (void)feed(source, "\x1b)0\x1b[5;7H\x1b[1;4m\x1b[1\"q\x0e");
  std::string report = feed(source, "\x1b[1$w");
  ASSERT_EQ(report.substr(0, 5), "\x1bP1$u");
  report[4] = 't';
  Terminal u;
  (void)feed(u, report);
  EXPECT_EQ(u.activeCursor->row, 4);
  EXPECT_EQ(u.activeCursor->column, 6);
  EXPECT_EQ(u.activeCursor->pen.flags & (CellFlag::Bold | CellFlag::Underline | CellFlag::Protected),
            CellFlag::Bold | CellFlag::Underline | CellFlag::Protected);
  EXPECT_EQ(u.charsetDesignation[1], 1);
  EXPECT_EQ(u.lockingShift, 1);
  // Comparing complete reports also covers the fields that were not checked one by one above.
  EXPECT_EQ(feed(u, "\x1b[1$w"), feed(source, "\x1b[1$w"));
}

TEST(SelectTermcap, LinuxAndOwnNames) {
  Terminal t;
  (void)feed(t, "\x1bP+p6C696E7578\x1b\\");  // linux
  EXPECT_EQ(t.modes.termcapVariant, 1);
  (void)feed(t, "\x1bP+p74616C76656E72696B\x1b\\");  // talvenrik
  EXPECT_EQ(t.modes.termcapVariant, 0);
  // Cleared first, so that the bell can be put down to the next request. Its name, hex 7878, is
  // "xx", which is not a known name.
  t.bellPending = 0;
  (void)feed(t, "\x1bP+p7878\x1b\\");
  EXPECT_EQ(t.bellPending, 1);
}

// A RIFF WAVE of PCM frames at the given rate, every sample 0.5.
std::string waveFile(uint32_t rate, uint32_t frames, uint32_t claimedDataBytes = 0, uint32_t channels = 2,
                     uint32_t bits = 24) {
  // Everything after the RIFF size field is collected here first, because that field has to hold
  // the length of what follows it.
  std::string body;
  // Appends the low n bytes of v, lowest first: le(16, 4) gives 10 00 00 00.
  auto le = [&body](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) body.push_back(static_cast<char>(v >> (8 * i)));
  };
  body += "WAVEfmt ";
  le(16, 4);
  const uint32_t frameBytes = channels * bits / 8;
  le(1, 2);
  le(channels, 2);
  le(rate, 4);
  le(rate * frameBytes, 4);
  le(frameBytes, 2);
  le(bits, 2);
  body += "data";
  // A nonzero claim replaces the true length, which makes a header that promises more data than
  // the file holds.
  le(claimedDataBytes != 0 ? claimedDataBytes : frames * frameBytes, 4);
  // One value per channel and frame. 8-bit samples are unsigned around 128, so 192 is (192 - 128)
  // / 128 = 0.5; 24-bit samples are signed, and 0x400000 / 0x800000 is 0.5 too. Other depths get a
  // header but no sample bytes.
  for (uint32_t i = 0; i < frames * channels; ++i) {
    if (bits == 8) le(192, 1);
    if (bits == 24) le(0x400000, 3);
  }
  std::string file = "RIFF";
  const auto size = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) file.push_back(static_cast<char>(size >> (8 * i)));
  return file + body;
}

// Builds the whole control string. The buffer gets the length the library computes and is then cut
// to the count the encoder returns. The parameters are slot, a second value and the sound's id;
// slot numbers count from 1, and 0 is answered as slot 1 here.
std::string upload(const std::string& parameters, const std::string& file) {
  std::string text(base64EncodedLength(file.size()), '\0');
  const int32_t n = base64Encode(file.data(), file.size(), text.data(), text.size());
  text.resize(static_cast<size_t>(n));
  return "\x1bP" + parameters + "+s" + text + "\x1b\\";
}

TEST(SoundUpload, BecomesMonoAt44100) {
  Terminal t;
  EXPECT_EQ(feed(t, upload("0;0;7", waveFile(48000, 4800))), "\x1bP1;0;7+s\x1b\\");
  ASSERT_TRUE(t.soundSamples);
  const std::vector<int16_t>& samples = t.soundSamples->slots[0];
  // 4800 frames at 48000 Hz last 0.1 s, which is 4410 samples at 44100 Hz. Both channels hold 0.5,
  // so mixing them keeps 0.5, or 16384 in 16 bits.
  EXPECT_EQ(samples.size(), 4410u);
  EXPECT_EQ(samples.front(), 16384);
  EXPECT_EQ(samples.back(), 16384);
  EXPECT_EQ(feed(t, "\x1b[?7411;7n"), "\x1b[?7411;7;1n");
  // The same id again replaces its slot.
  EXPECT_EQ(feed(t, upload("0;0;7", waveFile(8000, 80))), "\x1bP1;0;7+s\x1b\\");
  // 80 frames at 8000 Hz last 0.01 s, so the slot shrinks from 4410 to 441 samples instead of
  // being appended to.
  EXPECT_EQ(t.soundSamples->slots[0].size(), 441u);
}

// Ten frames are 60 bytes, but the first file claims 6000. The next has no chunks, the third
// upload has a second parameter of 1, and the fourth names slot 26. With id 0 these failures give
// no answer, while the policy refusal with id 9 is answered with slot 0.
TEST(SoundUpload, RefusesBrokenFiles) {
  Terminal t;
  EXPECT_EQ(feed(t, upload("2;0;0", waveFile(48000, 10, 6000))), "");
  EXPECT_EQ(feed(t, upload("2;0;0", "RIFF....WAVE")), "");
  EXPECT_EQ(feed(t, upload("2;1;0", waveFile(48000, 10))), "");
  EXPECT_EQ(feed(t, upload("26;0;0", waveFile(48000, 10))), "");
  EXPECT_FALSE(t.soundSamples && !t.soundSamples->slots[1].empty());
  t.hooks.policyLevel = 1;  // sounds refused, acknowledgements allowed
  EXPECT_EQ(feed(t, upload("0;0;9", waveFile(48000, 10))), "\x1bP0;0;9+s\x1b\\");
}

TEST(SoundUpload, CutsAtTenSeconds) {
  Terminal t;
  // 11 s of 8-bit mono at 1000 Hz: small enough for one control string.
  EXPECT_EQ(feed(t, upload("3;0;0", waveFile(1000, 11000, 0, 1, 8))), "\x1bP3;0;0+s\x1b\\");
  ASSERT_TRUE(t.soundSamples);
  // Eleven seconds would be 485100 samples; 10 * 44100 = 441000 are kept.
  EXPECT_EQ(t.soundSamples->slots[2].size(), 441000u);
  EXPECT_EQ(t.soundSamples->slots[2][1000], 16384);
}

// A sequence and the first queued event it should give. With queued at 0 the other numbers are not
// compared.
struct SoundCase {
  const char* input;
  int32_t queued;
  uint32_t durationMs;
  uint32_t firstFrequency;
  uint32_t notes;
};

TEST(Sound, QueuesParsedEvents) {
  // Durations count in 1/32 s: 8 gives 250 ms, and 300 is treated as 255, giving 7968 ms. Note 1
  // is 523 Hz, and note 49, four octaves higher, is 8372 Hz. Note 0 has frequency 0 but still
  // counts as a note. A volume and duration without a note queue nothing, while an entirely empty
  // sequence queues an empty event.
  const SoundCase cases[] = {
      {"\x1b[3;8;1,~", 1, 250, 523, 1},
      {"\x1b[3;8;49,~", 1, 250, 8372, 1},
      {"\x1b[0;8;1,~", 1, 250, 523, 1},
      {"\x1b[3;8,~", 0, 0, 0, 0},
      {"\x1b[3;300;1,~", 1, 7968, 523, 1},
      {"\x1b[3;8;0,~", 1, 250, 0, 1},
      {"\x1b[,~", 1, 0, 0, 0},
  };
  for (const auto& c : cases) {
    Terminal t;
    (void)feed(t, c.input);
    const int32_t queued = t.soundQueue ? t.soundQueue->count : 0;
    ASSERT_EQ(queued, c.queued) << c.input;
    if (queued == 0) continue;
    const SoundEvent& e = t.soundQueue->slots[0].event;
    EXPECT_EQ(e.durationMs, c.durationMs) << c.input;
    EXPECT_EQ(e.noteFrequencies[0], c.firstFrequency) << c.input;
    EXPECT_EQ(e.noteCount, c.notes) << c.input;
  }
}

// Colons add finer values to a parameter. The note's 9, 20 and 300 are too large and end up as 7,
// 15 and 255.
TEST(Sound, VoiceTimingAndNoteGroups) {
  Terminal t;
  (void)feed(t, "\x1b[3:0:9;8:12;1:9:20:300,~");
  ASSERT_TRUE(t.soundQueue);
  const SoundEvent& e = t.soundQueue->slots[0].event;
  EXPECT_EQ(e.waveform, 6);
  // 12 units of 1/32 s would be 375 ms; the value expected is 250 ms, the same as 8 units.
  EXPECT_EQ(e.secondTimeMs, 250u);
  EXPECT_EQ(e.noteVolumes[0], 7);
  EXPECT_EQ(e.noteSecond[0], 15);
  EXPECT_EQ(e.noteThird[0], 255);
  EXPECT_EQ(e.sampleIndex, 1);

  Terminal u;
  std::string notes;
  for (int i = 0; i < 20; ++i) {
    notes += ';';
    notes += std::to_string(i + 1);
  }
  (void)feed(u, "\x1b[3;8" + notes + ",~");
  ASSERT_TRUE(u.soundQueue);
  EXPECT_EQ(u.soundQueue->slots[0].event.noteCount, 16u);
  // Twenty notes are sent and 16 kept. The last kept is note 16, fifteen semitones above 523 Hz,
  // which rounds to 1245.
  EXPECT_EQ(u.soundQueue->slots[0].event.noteFrequencies[15], 1245u);
}

TEST(Sound, RefusedByPolicyAndBoundedQueue) {
  Terminal t;
  t.hooks.policyLevel = 3;
  (void)feed(t, "\x1b[3;8;1,~");
  EXPECT_FALSE(t.soundQueue && t.soundQueue->count > 0);

  Terminal u;
  for (int i = 0; i < 31; ++i) (void)feed(u, "\x1b[0;8;1,~");
  // With pending set, the next sound needs two places, a zero-length event and its own. 31 + 2
  // exceeds the 32 places, so neither is queued and the flag stays set; in the next block 30 + 2
  // just fits and the flag is cleared.
  u.soundQueue->pending = 1;
  (void)feed(u, "\x1b[0;8;1,~");
  EXPECT_EQ(u.soundQueue->count, 31);
  EXPECT_EQ(u.soundQueue->pending, 1);

  Terminal v;
  for (int i = 0; i < 30; ++i) (void)feed(v, "\x1b[0;8;1,~");
  v.soundQueue->pending = 1;
  (void)feed(v, "\x1b[0;8;1,~");
  EXPECT_EQ(v.soundQueue->count, 32);
  EXPECT_EQ(v.soundQueue->pending, 0);
  EXPECT_EQ(v.soundQueue->slots[30].event.durationMs, 0u);
  EXPECT_EQ(v.soundQueue->slots[31].event.durationMs, 250u);
}

}  // namespace
}  // namespace talvenrik

namespace talvenrik {
namespace {

// Each data character carries six vertical dots, its code less 0x3F: '~' sets all six and '?'
// none. A slash starts the next band of six rows and a semicolon the next glyph. Two '~' columns
// in two bands therefore give the value 3 in rows 0 to 11.
TEST(SoftCharset, LoadedGlyphsReachThePrintPath) {
  Terminal t;
  (void)feed(t, "\x1bP0;1;0;8;0;0;0;0{X~~/~~;?\x1b\\");
  ASSERT_TRUE(t.softCharset);
  const SoftCharset& set = *t.softCharset;
  EXPECT_EQ(set.loaded, 1);
  EXPECT_EQ(set.cellHeight, 12);
  EXPECT_NE(set.generation, 0u);
  EXPECT_EQ(set.glyphs[1][0], 3);
  EXPECT_EQ(set.glyphs[1][11], 3);
  EXPECT_EQ(set.glyphs[2][0], 0);
  // An empty glyph still counts as defined, so '"' must print as a soft glyph.
  EXPECT_EQ(set.defined[2], 1);
  (void)feed(t, "\x1b(X!\"#\x1b(B!");
  // Soft characters are stored as kSoftGlyphBase plus the byte. '#' has no glyph in the set and
  // stays an ordinary character, as does '!' once G0 is back to ASCII.
  EXPECT_EQ(t.grid->peekCell(0, 0)->codePoint, kSoftGlyphBase + '!');
  EXPECT_EQ(t.grid->peekCell(0, 1)->codePoint, kSoftGlyphBase + '"');
  EXPECT_EQ(t.grid->peekCell(0, 2)->codePoint, static_cast<uint32_t>('#'));
  EXPECT_EQ(t.grid->peekCell(0, 3)->codePoint, static_cast<uint32_t>('!'));

  // Refused in turn: a width of 17, a height of 25, and a set name that has just a space and no
  // final.
  Terminal u;
  (void)feed(u, "\x1bP0;1;0;17{X~~\x1b\\");
  EXPECT_FALSE(u.softCharset && u.softCharset->loaded);
  (void)feed(u, "\x1bP0;1;0;8;0;0;25;0{X~~\x1b\\");
  EXPECT_FALSE(u.softCharset && u.softCharset->loaded);
  (void)feed(u, "\x1bP0;1;0;8{ \x1b\\");  // no final
  EXPECT_FALSE(u.softCharset && u.softCharset->loaded);
}

// Where glyphs go, what a load keeps, the cell bounds and the permission.
TEST(SoftCharset, PositionsBoundsAndKeeping) {
  Terminal t;
  // Pcn 0 of a 94-character set starts at 0x21; Pe 0 clears what was there.
  (void)feed(t, "\x1bP0;0;0{X~\x1b\\");
  ASSERT_TRUE(t.softCharset);
  // This reference is read after several more loads, so a load has to update the existing set and
  // not allocate a new one.
  const SoftCharset& set = *t.softCharset;
  EXPECT_EQ(set.defined[1], 1);
  const uint32_t first = set.generation;
  // Pe 1 keeps the glyph at 0x21 beside the new one at 0x23.
  (void)feed(t, "\x1bP0;3;1{X~\x1b\\");
  EXPECT_EQ(set.defined[1], 1);
  EXPECT_EQ(set.defined[3], 1);
  EXPECT_NE(set.generation, first);
  (void)feed(t, "\x1bP0;3;0{X~\x1b\\");
  EXPECT_EQ(set.defined[1], 0);
  EXPECT_EQ(set.defined[3], 1);

  // A 96-character set starts at Pcn even when it is 0, with its
  // intermediate (the last one) and final.
  (void)feed(t, "\x1bP0;0;0;8;0;0;12;1{ !Y~;~\x1b\\");
  EXPECT_EQ(set.set96, 1);
  EXPECT_EQ(set.intermediate, '!');
  EXPECT_EQ(set.final, 'Y');
  EXPECT_EQ(set.defined[0], 1);
  EXPECT_EQ(set.defined[1], 1);

  // Positions past 95 are dropped; columns past the width and rows past the
  // height are not drawn.
  (void)feed(t, "\x1bP0;95;0;2;0;0;8{X~~~/~~;~\x1b\\");
  EXPECT_EQ(set.defined[95], 1);
  EXPECT_EQ(set.cellWidth, 2);
  EXPECT_EQ(set.cellHeight, 8);
  // Columns are bits from the lowest up: two give 3, and a third would have made it 7.
  EXPECT_EQ(set.glyphs[95][0], 3) << "the third column is beyond the width";
  EXPECT_EQ(set.glyphs[95][7], 3);
  EXPECT_EQ(set.glyphs[95][8], 0) << "the second band's lower rows are beyond the height";

  // Without a policy hook a load needs a policy level of at most 2.
  Terminal refused;
  refused.hooks.policyLevel = 3;
  (void)feed(refused, "\x1bP0;1{X~\x1b\\");
  EXPECT_FALSE(refused.softCharset);
  Terminal allowed;
  allowed.hooks.policyLevel = 2;
  (void)feed(allowed, "\x1bP0;1{X~\x1b\\");
  ASSERT_TRUE(allowed.softCharset);
  EXPECT_EQ(allowed.softCharset->loaded, 1);
}

}  // namespace
}  // namespace talvenrik

namespace talvenrik {
namespace {

std::string tmuxWrap(const std::string& payload) {
  std::string doubled;
  for (const char c : payload) {
    doubled.push_back(c);
    if (c == '\x1b') doubled.push_back('\x1b');
  }
  return "\x1bPtmux;" + doubled + "\x1b\\";
}

TEST(ControlStrings, PassthroughAndRefusedParameters) {
  Terminal t;
  (void)feed(t, tmuxWrap("\x1b[1m"));
  EXPECT_NE(t.activeCursor->pen.flags & CellFlag::Bold, 0);
  std::string nested = "\x1b[3m";
  // Four layers must still reach the terminal; the fifth, added for v, must have no effect.
  for (int i = 0; i < 4; ++i) nested = tmuxWrap(nested);
  Terminal u;
  (void)feed(u, nested);
  EXPECT_NE(u.activeCursor->pen.flags & CellFlag::Italic, 0);
  Terminal v;
  (void)feed(v, tmuxWrap(nested));
  EXPECT_EQ(v.activeCursor->pen.flags & CellFlag::Italic, 0);
  // The answer to a query inside a passthrough goes back as usual.
  Terminal w;
  EXPECT_EQ(feed(w, tmuxWrap("\x1b[5n")), "\x1b[0n");
  // A status request that carries a parameter gets no answer at all.
  EXPECT_EQ(feed(w, "\x1bP1$qm\x1b\\"), "");
}

// The session log: keeps what the terminal logged.
struct LogRecorder final : TerminalOutputSink {
  std::string text;
  void write(const uint8_t* bytes, size_t length) override {
    text.append(reinterpret_cast<const char*>(bytes), length);
  }
};

TEST(ControlStrings, PassthroughPayloadReachesTheLogOnlyWhileLogging) {
  struct Case {
    uint8_t loggingMode;
    uint8_t ownerSetting;
    const char* logged;
  };
  // Either the mode or the owner's setting is enough to log. With both off the log stays empty,
  // yet 'A' is still printed.
  const Case cases[] = {
      {0, 0, ""},
      {1, 0, "\x1b[1mA"},
      {0, 1, "\x1b[1mA"},
  };
  for (const Case& c : cases) {
    // Declared outside the block so that it outlives the terminal: the count is 1 while the log is
    // installed and must be 0 once the terminal is gone.
    LogRecorder log;
    {
      Terminal t;
      t.installLogSink(&log);
      t.modes.logging = c.loggingMode;
      t.logSetting = c.ownerSetting;
      (void)feed(t, tmuxWrap("\x1b[1mA"));
      // The payload is unescaped before it is logged and fed.
      EXPECT_EQ(log.text, c.logged);
      EXPECT_EQ(t.grid->readCell(0, 0).cell.codePoint, static_cast<uint32_t>('A'));
      EXPECT_EQ(log.refCount, 1u);
    }
    EXPECT_EQ(log.refCount, 0u);
  }
}

// The width is changed behind the terminal's back after mode 7700 is set. The next passthrough
// reports the new width once, and the one after it finds no change and says nothing.
TEST(ControlStrings, PassthroughReportsAChangedAmbiguousWidth) {
  Terminal t;
  (void)feed(t, "\x1b[?7700h");
  t.modes.ambiguousWidth = 2;
  EXPECT_EQ(feed(t, tmuxWrap("x")), "\x1b[2W");
  EXPECT_EQ(feed(t, tmuxWrap("y")), "");
}

}  // namespace
}  // namespace talvenrik
