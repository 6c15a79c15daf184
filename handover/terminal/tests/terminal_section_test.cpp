/*
 * Encodes a terminal's state as one digest-sealed record, decodes it into a TerminalSectionBlock
 * and rebuilds another terminal from it, comparing bytes at each stage. Most tests start from
 * busyTerminal, then alter the bytes, the block or the terminal and expect a given status. A byte
 * change meant to reach the field checks needs refreshDigest afterwards, or the digest check would
 * answer first. Here 0 stands for a newer version, 1 for malformed content, 2 for a size over the
 * limit, 3 for a wrong digest and 5 for a terminal in flight, while capture and rebuild answer 256
 * on success.
 */
#include "handover/terminal/terminal_section.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/trigger_compiler.h"
#include "handover/records/tests/record_bytes.h"
#include "handover/terminal/terminal_record.h"
#include "terminal/codec/tests/codec_fixture.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

using codec_test::feed;
using codec_test::makeTerminal;

// 16777216 bytes, roomy enough that size plays no part; the cases about bounds pass good.size() -
// 1 instead.
constexpr uint64_t kLimit = 1 << 24;
// Where the fixed fields put the output-logging bool, and where they end.
constexpr size_t kLoggingOffset = 21;
// Both offsets count from the record's first byte, so they include the two-byte version word. The
// size sum for a new terminal starts here and adds what follows, down to the 16-byte digest.
constexpr size_t kFixedEnd = 663;

using record_test::bytesOf;
using record_test::refreshDigest;

// A section of an older version: the body that version has, its version
// word and a digest over both.
std::vector<uint8_t> sectionAs(const TerminalSectionBlock& record, uint16_t version) {
  // The frame carries the current version word around a body laid out for the older version, so
  // the word has to be replaced below.
  const StateRecordBytes framed = encodeStateRecord(
      kLimit, [&](StateWriter& writer) { writeTerminalModesAs(writer, record, nullptr, version); });
  std::vector<uint8_t> out = bytesOf(framed);
  // The version word is little-endian: version 30 becomes 1E 00.
  out[0] = static_cast<uint8_t>(version);
  out[1] = static_cast<uint8_t>(version >> 8);
  // Comes last because the digest covers the version word; sealed earlier, the section would be
  // refused for its digest and not read as an older version.
  refreshDigest(out);
  return out;
}

// A terminal whose section state is far from a new one's.
std::unique_ptr<Terminal> busyTerminal() {
  auto t = makeTerminal(80, 24);
  feed(*t, "\x1b]1337;SetUserVar=colour=Ymx1ZQ==\x07\x1b]1337;RemoteHost=me@far\x07");
  // One full shell-integration cycle: prompt, command, output, then the end of the command with
  // exit status 3, which the rebuild must bring back as commandStatus.
  feed(*t, "\x1b]133;A\x07$ \x1b]133;B\x07ls\r\n\x1b]133;C\x07out\r\n\x1b]133;D;3\x07");
  // The working directory, a progress report of state 1 at 40 percent, and the application id that
  // the round trip looks for.
  feed(*t, "\x1b]7;file://host/tmp/place\x07\x1b]9;4;1;40\x07\x1b]176;talvenrik.test\x07");
  // Hide, show, hide gives a cursorHideCount of 2 and leaves the cursor hidden; one synchronized
  // update begun and ended gives a syncOffCount of 1.
  feed(*t, "\x1b[?25l\x1b[?25h\x1b[?25l\x1b[?2026h\x1b[?2026l");
  t->policy.allowWindowOps = 0;
  t->cursorShape = 2;
  t->geometry.cellWidthPixels = 9;
  t->geometry.windowX = 40;
  // The two marks straddle the end of the ring: the oldest sits in slot 63 and the next wraps to
  // slot 0. A writer or reader that began at slot 0 and took two would lose the first one.
  t->triggerMarks.count = 2;
  t->triggerMarks.oldest = 63;
  // The last number is the last column and the middle one the first, so this match spans columns 1
  // to 4 of row 5. A later case sets the last column to 0 to make it end before it starts.
  t->triggerMarks.marks[63] = {5, 1, 4};
  t->triggerMarks.marks[0] = {6, 0, 2};
  // Each list is a count plus slots, and a slot means something only below its count, so both are
  // set together here.
  t->policy.oscPolicyLists.refusedCount = 1;
  t->policy.oscPolicyLists.refused[0] = 52;
  t->policy.apcAllowedKindCount = 1;
  t->policy.apcAllowedKinds[0] = 'G';
  t->triggerTable.reset(new TriggerTable);
  t->triggerTable->clear();
  t->triggerTable->triggerCount = 1;
  t->triggerTable->triggers[0].kind = 4;
  std::strcpy(t->triggerTable->triggers[0].text, "mark");
  // The pattern goes into the slot with the same index as its trigger. EXPECT_TRUE is used because
  // the ASSERT_ macros need a function returning void.
  EXPECT_TRUE(compileBytePattern("err[a-z]+$", &t->triggerTable->triggerPatterns[0]));
  t->hooks.effectStream = std::make_unique<EffectStream>();
  t->hooks.effectStream->accepting = 1;
  t->hooks.effectStream->requestCount = 7;
  t->hooks.effectStream->hasTargetId = 1;
  t->hooks.effectStream->targetId = 12;
  // 10 is the length of "text/plain" without its terminator.
  EXPECT_TRUE(assignEffectBuffer(t->hooks.effectStream->targetTypes, 10, "text/plain"));
  return t;
}

// Goes round twice: bytes to block to bytes, then bytes to terminal to bytes. The named fields
// show which value went astray, while the byte comparisons cover the fields not named.
TEST(TerminalSection, ABusyTerminalTravelsWholeAndRebuildsToTheSameSection) {
  auto t = busyTerminal();
  const StateRecordBytes encoded = encodeTerminalSection(*t, kLimit);
  ASSERT_TRUE(encoded.ok) << int(encoded.status);
  // Has to outlive the decoded record, which can point into these bytes instead of owning a copy,
  // as its print record does.
  const std::vector<uint8_t> bytes = bytesOf(encoded);

  const TerminalSectionResult decoded = decodeTerminalSection(bytes, kLimit);
  ASSERT_TRUE(decoded.valid) << int(decoded.status);
  const TerminalSectionBlock& r = decoded.record;
  EXPECT_EQ(r.cursorHideCount, 2u);
  EXPECT_EQ(r.syncOffCount, 1u);
  EXPECT_EQ(r.allowWindowOps, 0);
  EXPECT_EQ(r.cursorShape, 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.applicationId.data()), r.applicationIdLength),
            "talvenrik.test");
  EXPECT_EQ(r.ringCount, 2);
  EXPECT_EQ(r.ring[63].row, 5);
  EXPECT_EQ(r.ring[0].lastColumn, 2);
  EXPECT_TRUE(r.hasTriggers);
  EXPECT_TRUE(r.effects.present);
  EXPECT_EQ(r.effects.targetId, 12u);

  // The decoded record writes the same bytes again.
  const StateRecordBytes again = encodeStateRecord(
      kLimit, [&](StateWriter& writer) { writeTerminalModes(writer, r, t->triggerTable.get()); });
  // The block holds its triggers as encoded bytes, so the writer is handed the source terminal's
  // own table; equal bytes show that both describe the same triggers.
  EXPECT_EQ(bytesOf(again), bytes);

  // A new terminal rebuilt from it has the same section.
  auto fresh = makeTerminal(80, 24);
  // 256 is one more than a one-byte status can hold, so success can't be confused with a refusal.
  ASSERT_EQ(decodeTerminalState(bytes, *fresh, kLimit), 256);
  EXPECT_EQ(fresh->extendedCommands.userVariables[0].value, t->extendedCommands.userVariables[0].value);
  EXPECT_EQ(fresh->shellIntegrationState.commandStatus, t->shellIntegrationState.commandStatus);
  const StateRecordBytes rebuilt = encodeTerminalSection(*fresh, kLimit);
  ASSERT_TRUE(rebuilt.ok);
  // Encoding the rebuilt terminal catches a field that decodes well but is never applied to the
  // terminal.
  EXPECT_EQ(bytesOf(rebuilt), bytes);
}

TEST(TerminalSection, ANewTerminalWritesItsTablesEmptyAndWhole) {
  auto t = makeTerminal(80, 24);
  const StateRecordBytes encoded = encodeTerminalSection(*t, kLimit);
  ASSERT_TRUE(encoded.ok);
  // Fixed fields; twelve empty texts; 32 unused user-variable slots; three
  // empty buffers; six gate lists with all their slots and three switches;
  // an empty ring; an empty font request with its serials and subscription;
  // no facts, no triggers; the control-mode fields; no prompts, no print
  // record, no subscription; the digest.
  const size_t expected = kFixedEnd + 12 * 4 + 32 * 9 + 3 * 4 + (4 + 256) * 2 + (4 + 8) * 2 + (4 + 16) * 2 + 3 +
                          2 + (4 + 8 + 24 + 4 + 2) + 1 + 1 + (3 + 4 + 4) + 1 + 1 + 1 + 16;
  // The sum is 1674 bytes. A gate list writes its 4-byte count and then all its slots, 256, 8 or
  // 16 of them, so its size stays the same however many entries are in use. An unused variable
  // slot still takes 9 bytes.
  EXPECT_EQ(encoded.size, expected);
}

// Writes one block in several older layouts and checks, field by field, whether the value
// travelled or a default took its place. A new version that adds a field needs a value here that
// differs from its default, and a version in the loop on each side of the change.
TEST(TerminalSection, OlderVersionsReadWithTheirDefaults) {
  auto t = busyTerminal();
  TerminalSectionBlock source;
  ASSERT_EQ(captureTerminalSection(*t, source), 256);
  // The two text-sizing values differ on purpose: below version 7 the second isn't stored and
  // reads as 1, so a stored 0 can be told from the default.
  source.textSizing = 1;
  source.textSizing2 = 0;
  // The plain and the reported progress differ as well. Below version 11 the reported pair is
  // taken from the plain one, giving 3 and 40 in place of 2 and 50.
  source.progressState = 3;
  source.progressPercent = 40;
  source.reportedProgressState = 2;
  source.reportedProgressPercent = 50;
  // Assigns 1 to 4, so index 3, the one checked below, holds 4 when it travels.
  for (uint16_t i = 0; i < 4; ++i) source.colourAssignments[i] = i + 1;
  for (auto& pair : source.attributeColours) pair[0] = pair[1] = 5;
  source.lineLimit = 80;
  source.answerbackConcealed = 1;
  source.promptCount = 1;
  // The aid points at a string literal, which lives for the whole program, so the block can be
  // encoded repeatedly without owning the text.
  source.prompts[0].aid = {reinterpret_cast<const uint8_t*>("x"), 1};
  source.screenSaverRunning = 1;

  // Neighbouring versions enclose the changes tested below: 6 and 10 lie around version 7, 10 and
  // 14 around 11, 14 and 20 around 15, and 20 and 24 around 22 and 23.
  for (const uint16_t version : {6, 10, 14, 20, 24, 25, 28, 30}) {
    SCOPED_TRACE(version);
    const std::vector<uint8_t> bytes = sectionAs(source, version);
    const TerminalSectionResult decoded = decodeTerminalSection(bytes, kLimit);
    ASSERT_TRUE(decoded.valid) << int(decoded.status);
    const TerminalSectionBlock& r = decoded.record;
    // The block reports the version it was read from, not the current one, so a caller can tell
    // defaults from stored values.
    EXPECT_EQ(r.version, version);
    EXPECT_EQ(r.textSizing2, version < 7 ? 1 : 0);
    EXPECT_EQ(r.reportedProgressState, version < 11 ? 3 : 2);
    EXPECT_EQ(r.reportedProgressPercent, version < 11 ? 40 : 50);
    EXPECT_EQ(r.screenSaverRunning, version < 22 ? 0 : 1);
    EXPECT_EQ(r.answerbackConcealed, version < 23 ? 0 : 1);
    EXPECT_EQ(r.colourAssignments[3], version < 26 ? kSectionUnassigned : 4);
    EXPECT_EQ(r.lineLimit, version < 27 ? 0u : 80u);
    EXPECT_EQ(r.applicationIdLength, version < 28 ? 0 : source.applicationIdLength);
    EXPECT_EQ(r.attributeColours[15][1], version < 29 ? kSectionUnassigned : 5);
    EXPECT_EQ(r.promptCount, version < 15 ? 0 : 1);
    EXPECT_EQ(r.effects.present, version < 25 ? 0 : 1);
  }
  // Version 26 brought the two DECAC foreground indexes; the background
  // indexes were in the sections before it, and are read as not assigned.
  EXPECT_EQ(sectionAs(source, 26).size() - sectionAs(source, 25).size(), 4u);

  // Progress state 0 in a section without the reported fields: none reported.
  source.progressState = 0;
  // Version 10 predates the reported fields, so the 2 and 50 in the source are not written and -1
  // is derived from state 0. Only numbers are read from the result, as the decoded bytes are a
  // temporary that is gone after this statement.
  const TerminalSectionResult idle = decodeTerminalSection(sectionAs(source, 10), kLimit);
  ASSERT_TRUE(idle.valid);
  EXPECT_EQ(idle.record.reportedProgressState, -1);
  EXPECT_EQ(idle.record.reportedProgressPercent, -1);
}

// Damages a good section in one way per case and expects the matching status, then tries the
// bools, shortened input and the writer's own bound.
TEST(TerminalSection, DamagedSectionsAreRefusedWithTheirStatus) {
  auto t = busyTerminal();
  const std::vector<uint8_t> good = bytesOf(encodeTerminalSection(*t, kLimit));
  TerminalSectionBlock source;
  ASSERT_EQ(captureTerminalSection(*t, source), 256);
  struct Case {
    const char* name;
    // Builds the bytes when the case runs, from a copy, so that one case's damage can't reach the
    // next.
    std::function<std::vector<uint8_t>()> make;
    uint64_t limit;
    uint8_t status;
  };
  const Case cases[] = {
      {"bool holding 2",
       [&] {
         auto b = good;
         b[kLoggingOffset] = 2;
         // Without a new digest this case would be refused with 3, and the check of the bool would
         // not be tested at all.
         refreshDigest(b);
         return b;
       },
       kLimit, 1},
      {"one byte too many",
       [&] {
         auto b = good;
         // Inserted ahead of the 16 digest bytes, so the extra byte counts as body: the fields end
         // but the body goes on.
         b.insert(b.end() - 16, 0);
         refreshDigest(b);
         return b;
       },
       kLimit, 1},
      {"one byte short",
       [&] {
         auto b = good;
         // The byte 17 from the end is the last one of the body; the digest behind it stays whole
         // and is then renewed.
         b.erase(b.end() - 17);
         refreshDigest(b);
         return b;
       },
       kLimit, 1},
      {"version 14 with bytes after its last group",
       [&] {
         auto b = sectionAs(source, 14);
         // An older layout has to end exactly where its version ends. Extra bytes are not taken
         // for the start of a group that a later version added.
         b.insert(b.end() - 16, 0);
         refreshDigest(b);
         return b;
       },
       kLimit, 1},
      {"changed without a new digest",
       [&] {
         auto b = good;
         // Offset 30 is one of the bools, so the flip turns 0 into 1 or back and the field stays
         // well formed. Only the digest can give the change away.
         b[30] ^= 1;
         return b;
       },
       kLimit, 3},
      {"a newer version",
       [&] {
         auto b = good;
         // The digest is valid for the new word, so status 0 comes from the version alone.
         b[0] = kStateRecordVersion + 1;
         refreshDigest(b);
         return b;
       },
       kLimit, 0},
      {"one byte over the bound", [&] { return good; }, good.size() - 1, 2},
      {"17 bytes", [&] { return std::vector<uint8_t>(good.begin(), good.begin() + 17); }, kLimit, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TerminalSectionResult decoded = decodeTerminalSection(c.make(), c.limit);
    EXPECT_FALSE(decoded.valid);
    EXPECT_EQ(decoded.status, c.status);
  }
  // The limit is inclusive: a section of exactly the allowed size passes, while one byte less in
  // the table above gives 2.
  EXPECT_TRUE(decodeTerminalSection(good, good.size()).valid);
  // Every bool of the fixed fields, by its offset: 2 there is malformed.
  for (const size_t offset : {6, 7, 8, 21, 23, 24, 25, 26, 27, 28, 29, 30, 32, 33, 35, 38, 52, 65, 84, 93, 106, 107}) {
    SCOPED_TRACE(offset);
    auto b = good;
    // Bools are strictly 0 or 1. Taking any nonzero byte as true would let a section decode and
    // then encode to different bytes.
    b[offset] = 2;
    refreshDigest(b);
    const TerminalSectionResult decoded = decodeTerminalSection(b, kLimit);
    EXPECT_FALSE(decoded.valid);
    EXPECT_EQ(decoded.status, 1);
  }
  // Every strict prefix is refused, none read past its end.
  for (size_t length = 0; length < good.size(); length += 37) {
    // Tries lengths 0, 37, 74 and so on, beginning with empty input. Each prefix is a copy of its
    // own, since a span over the good bytes would hide a read past the end.
    std::vector<uint8_t> prefix(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_FALSE(decodeTerminalSection(prefix, kLimit).valid);
  }
  // The writer: one byte under the size refuses with 2.
  const StateRecordBytes tight = encodeTerminalSection(*t, good.size() - 1);
  EXPECT_FALSE(tight.ok);
  // The writer and the reader share the bound and its status, so what one side may write under a
  // limit the other may read under it.
  EXPECT_EQ(tight.status, 2);
}

// The record of the last print, once a wrap scrolled a line into the
// scrollback: taken as it is, refused when it claims the alternate screen
// (which pushes no lines).
TEST(TerminalSection, APrintRecordThatPushedALineBelongsToThePrimaryScreen) {
  auto t = makeTerminal(80, 24);
  // After "top" the cursor goes to row 24, where 79 x and the y fill the 80 columns. The z then
  // wraps, and with no row below, the screen scrolls and "top" moves into the scrollback.
  feed(*t, "top\x1b[24;1H" + std::string(79, 'x') + "yz");
  const std::vector<uint8_t> good = bytesOf(encodeTerminalSection(*t, kLimit));
  const TerminalSectionResult decoded = decodeTerminalSection(good, kLimit);
  ASSERT_TRUE(decoded.valid) << int(decoded.status);
  ASSERT_TRUE(decoded.record.hasPrintCheckpoint);
  // The record's first byte: the alternate screen in use.
  const size_t at = static_cast<size_t>(decoded.record.printCheckpointBytes.data - good.data());
  ASSERT_EQ(good[at], 0);
  auto alternate = good;
  alternate[at] = 1;
  // With the digest renewed, 1 is a proper value for that byte. The refusal comes from combining
  // it with a pushed line.
  refreshDigest(alternate);
  const TerminalSectionResult refused = decodeTerminalSection(alternate, kLimit);
  EXPECT_FALSE(refused.valid);
  EXPECT_EQ(refused.status, 1);
}

// Calls the check on the block itself, without encoding, so rules can be tested with values a
// terminal might not reach. The valid cases mark where each rule stops.
TEST(TerminalSection, TheWholeRecordCheckHoldsItsRules) {
  auto t = busyTerminal();
  TerminalSectionBlock base;
  ASSERT_EQ(captureTerminalSection(*t, base), 256);
  // Makes a view over a literal, without its terminator; nothing is copied.
  const auto text = [](const char* s) { return SectionText{reinterpret_cast<const uint8_t*>(s),
                                                           static_cast<uint32_t>(std::strlen(s))}; };
  struct Case {
    const char* name;
    std::function<void(TerminalSectionBlock&)> change;
    bool valid;
  };
  const Case cases[] = {
      {"set variable without a value", [&](auto& r) { r.userVariables[5] = {1, text("v"), {}}; }, false},
      {"two set variables named alike",
       [&](auto& r) {
         r.userVariables[4] = {1, text("a"), text("1")};
         r.userVariables[5] = {1, text("a"), text("2")};
       },
       false},
      {"a set and an unset variable named alike",
       [&](auto& r) {
         r.userVariables[4] = {1, text("a"), text("1")};
         // The leading 0 marks the slot as unset, and names must be unique only among the set
         // ones, so this pair passes where the one before it fails.
         r.userVariables[5] = {0, text("a"), text("2")};
       },
       true},
      {"font size without a name", [&](auto& r) { r.fontSize = 12.0; }, false},
      {"font name of size 0",
       [&](auto& r) {
         r.fontRequest = text("Mono");
         // A name and a positive size belong together: either without the other is refused, and 0
         // counts as no size.
         r.fontSize = 0;
       },
       false},
      {"font name with a size",
       [&](auto& r) {
         r.fontRequest = text("Mono");
         r.fontSize = 12.0;
       },
       true},
      {"font size not a number",
       [&](auto& r) {
         r.fontRequest = text("Mono");
         // Comparisons with NaN are false, so a check written as "refuse when size <= 0" alone
         // would let it through.
         r.fontSize = std::nan("");
       },
       false},
      {"APC list holding a space",
       [&](auto& r) {
         r.apcAllowCount = 2;
         r.apcAllow[0] = 'G';
         r.apcAllow[1] = ' ';
       },
       false},
      {"space beyond the APC count",
       [&](auto& r) {
         r.apcAllowCount = 1;
         // Slots at or past the count are leftovers and are not checked; the same space at index 1
         // fails above, where the count is 2.
         r.apcAllow[1] = ' ';
       },
       true},
      {"17 prompts", [&](auto& r) { r.promptCount = 17; }, false},
      {"prompt aid with a control", [&](auto& r) {
         r.promptCount = 1;
         r.prompts[0].aid = text("a\tb");
       }, false},
      {"ring match ending before it starts", [&](auto& r) { r.ring[63].lastColumn = 0; }, false},
      {"reported progress 0", [&](auto& r) { r.reportedProgressState = 0; }, false},
      {"line limit 1025", [&](auto& r) { r.lineLimit = 1025; }, false},
      {"control target 16777215", [&](auto& r) { r.controlTarget = 16777215; }, true},
      {"control target 16777216", [&](auto& r) { r.controlTarget = 16777216; }, false},
  };
  // The last two cases sit on either side of 2^24: a control target of 16777215 is accepted and
  // 16777216 refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy of the base per case keeps the changes from adding up.
    auto record = std::make_unique<TerminalSectionBlock>(base);
    c.change(*record);
    EXPECT_EQ(checkTerminalSectionBlock(*record), c.valid);
  }
}

// The encoder refuses a live terminal it can't describe: 5 where something is still in flight, and
// 1 where a value breaks a rule of the section.
TEST(TerminalSection, StatesTheSectionCannotHoldAreRefusedAtTheSource) {
  struct Case {
    const char* name;
    std::function<void(Terminal&)> change;
    uint8_t status;
  };
  const Case cases[] = {
      {"inside an escape sequence", [](Terminal& t) { feed(t, "\x1b["); }, 5},
      {"a font request in flight", [](Terminal& t) { t.policy.fonts.requestPending = 1; }, 5},
      {"two variables named alike",
       [](Terminal& t) {
         // In the terminal the set flag comes last, whereas a variable slot of the section has it
         // first.
         t.extendedCommands.userVariables[0] = {"a", "1", 1};
         t.extendedCommands.userVariables[1] = {"a", "2", 1};
       },
       1},
      {"an application id of 256 bytes",
       [](Terminal& t) { ASSERT_TRUE(t.applicationId.assign(256, std::string(256, 'a').data()).ok); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = makeTerminal(80, 24);
    c.change(*t);
    const StateRecordBytes encoded = encodeTerminalSection(*t, kLimit);
    EXPECT_FALSE(encoded.ok);
    EXPECT_EQ(encoded.status, c.status);
  }
}

// Checks that a refused rebuild leaves its target alone and that a successful one replaces what
// the target held.
TEST(TerminalSection, TheRebuildIsAllOrNothing) {
  auto t = busyTerminal();
  const std::vector<uint8_t> bytes = bytesOf(encodeTerminalSection(*t, kLimit));

  // A terminal in flight refuses before anything changes.
  auto busy = makeTerminal(80, 24);
  // Leaves the parser in the middle of an escape sequence, which is enough to refuse the rebuild
  // with 5.
  feed(*busy, "\x1b[");
  EXPECT_EQ(decodeTerminalState(bytes, *busy, kLimit), 5);
  // The section carries an application id, so a text still empty shows that the refusal came
  // before it was applied.
  EXPECT_EQ(busy->applicationId.text(), "");

  // A damaged trigger table refuses with 1 and leaves the terminal as it was.
  const TerminalSectionResult decoded = decodeTerminalSection(bytes, kLimit);
  ASSERT_TRUE(decoded.valid);
  std::vector<uint8_t> triggers(decoded.record.triggerBytes.data,
                                decoded.record.triggerBytes.data + decoded.record.triggerBytes.length);
  triggers.push_back(0);
  // With a null table the bytes are only checked. One byte beyond the table's end is enough to
  // refuse them.
  EXPECT_FALSE(readSectionTriggerTable(triggers, nullptr));
  triggers.pop_back();
  TriggerTable table;
  ASSERT_TRUE(readSectionTriggerTable(triggers, &table));
  // Compares the compiled pattern as raw bytes, so the table read back must match the source's
  // beyond the pattern's visible behaviour.
  EXPECT_EQ(std::memcmp(&table.triggerPatterns[0], &t->triggerTable->triggerPatterns[0], sizeof(BytePattern)), 0);

  // Replies owed: exactly the section's, whatever the terminal held.
  auto fresh = makeTerminal(80, 24);
  // Plants four bytes of pending reply in the target. They have to be replaced, not kept or added
  // to, or the program in the terminal would get a reply it never asked for.
  std::memcpy(fresh->replies.replyBuffer, "junk", 4);
  fresh->replies.replyLength = 4;
  ASSERT_EQ(decodeTerminalState(bytes, *fresh, kLimit), 256);
  EXPECT_EQ(fresh->replies.replyLength, t->replies.replyLength);
  EXPECT_EQ(fresh->alternateTextColours, nullptr);

  // A stream that has accepted nothing yet travels as it is.
  auto quiet = makeTerminal(80, 24);
  quiet->hooks.effectStream = std::make_unique<EffectStream>();
  // The stream isn't accepting, yet its existence and its count of 3 have to survive; treating it
  // as absent would lose the count.
  quiet->hooks.effectStream->requestCount = 3;
  const std::vector<uint8_t> quietBytes = bytesOf(encodeTerminalSection(*quiet, kLimit));
  auto rebuilt = makeTerminal(80, 24);
  ASSERT_EQ(decodeTerminalState(quietBytes, *rebuilt, kLimit), 256);
  ASSERT_NE(rebuilt->hooks.effectStream, nullptr);
  EXPECT_EQ(rebuilt->hooks.effectStream->requestCount, 3u);
}

TEST(ParserStateRecord, IsOneHundredTwentyEightBytesAndRefusesWhatTheParserCannotHold) {
  auto t = makeTerminal(80, 24);
  // An e followed by the combining acute accent: two code points in one cluster, hence the count
  // of 2 below.
  feed(*t, "e\xcc\x81");
  const ParserStateRecord source = parserStateRecordOf(*t);
  ASSERT_TRUE(source.lastPrint.valid);
  // Seals whatever record it is given, so the changed records below arrive with a valid digest and
  // are refused for their content.
  const auto encode = [](const ParserStateRecord& record) {
    return bytesOf(encodeStateRecord(4096, [&](StateWriter& w) { writeParserStateFields(w, record); }));
  };
  const std::vector<uint8_t> bytes = encode(source);
  ASSERT_EQ(bytes.size(), kParserStateRecordBytes);
  const ParserStateResult decoded = decodeParserState(bytes, 4096);
  ASSERT_TRUE(decoded.ok);
  EXPECT_EQ(encode(decoded.record), bytes);
  EXPECT_EQ(decoded.record.lastPrint.count, 2);

  struct Case {
    const char* name;
    std::function<void(ParserStateRecord&)> change;
  };
  const Case cases[] = {
      {"cluster without code points", [](auto& r) { r.lastPrint.count = 0; }},
      {"a surrogate", [](auto& r) { r.lastPrint.lastCodePoint = 0xD800; }},
      {"17 code points", [](auto& r) { r.lastPrint.count = 17; }},
      {"inside a sequence", [](auto& r) { r.parserState = 1; }},
      {"a pending decoder byte", [](auto& r) { r.decoderPending = 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParserStateRecord changed = source;
    c.change(changed);
    // The rule is tested on the struct and again through the decoder, which must apply it too and
    // answer 1.
    EXPECT_FALSE(isValidParserStateRecord(changed));
    const ParserStateResult refused = decodeParserState(encode(changed), 4096);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.status, 1);
  }
  std::vector<uint8_t> longer = bytes;
  longer.insert(longer.end() - 16, 0);
  refreshDigest(longer);
  EXPECT_EQ(decodeParserState(longer, 4096).status, 1);
}

// Of the 118 bytes, 2 are the version word and 16 the digest, which leaves 100 for the lengths of
// 24 rows.
TEST(RowLengthsRecord, OfTwentyFourRowsIs118Bytes) {
  auto t = makeTerminal(80, 24);
  const StateRecordBytes record =
      encodeStateRecord(kRowLengthsRecordCap, [&](StateWriter& w) { writeRowLengthsFields(w, *t); });
  ASSERT_TRUE(record.ok);
  EXPECT_EQ(record.size, 118u);
}

}  // namespace
}  // namespace talvenrik
