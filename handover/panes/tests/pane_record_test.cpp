// A whole pane as its pane state record: written from a live pane, taken into
// an equal one, refused when damaged.

#include "handover/panes/pane_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string_view>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/byte_codec.h"
#include "handover/panes/tests/live_pane.h"
#include "handover/records/tests/record_bytes.h"
#include "terminal/codec/screen_checkpoint.h"
#include "terminal/codec/terminal_snapshot.h"
#include "terminal/history/scrollback.h"
#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

using handover_testing::kPane;
using handover_testing::LivePane;
using record_test::bytesOf;
using record_test::refreshDigest;

// Session and last full publication are read from the pane because encodePaneSnapshot refuses
// fields that disagree with it; PanesThatCannotTravel changes each of the two to show that. The
// session is the low 32 bits of the identity's low half.
PaneFieldsRecord fieldsFor(const PaneState& pane) {
  PaneFieldsRecord fields;
  fields.sessionId = static_cast<uint32_t>(pane.paneIdentity.low);
  fields.lastFullPublication = pane.lastFull;
  fields.windowId = 3;
  fields.foregroundName = "cat";
  fields.temporaryFiles = {"/tmp/upload"};
  return fields;
}

// All the bytes form one run under key 42. For empty input the run count is 0, because a run of
// length 0 is refused when the record is read.
InputQueueSnapshot typed(std::string_view bytes) {
  const PendingInputQueue::Segment runs[] = {{42, bytes.size()}};
  return makeInputQueueSnapshot(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), runs,
                                bytes.empty() ? 0 : 1);
}

// Stands for the content of a terminal when two of them are compared. It captures and encodes a
// full snapshot and returns the last 16 bytes of the stream, its digest.
U128 paneSnapshotDigest(Terminal& terminal) {
  TerminalSnapshot snapshot;
  SnapshotSummary summary;
  std::vector<uint8_t> stream;
  EXPECT_TRUE(snapshot.capture(terminal));
  EXPECT_TRUE(snapshot.encodeFor(terminal, 1, stream, summary));
  ByteReader reader({stream.data() + stream.size() - 16, 16});
  return reader.readU128();
}

// Where each of the five sections sits in a pane state record.
struct PaneCut {
  // Position of the section's first byte, just past its four-byte length. Subtract 4 to reach the
  // length itself, as the tests do when they move or replace whole sections.
  size_t offset[5] = {};
  uint32_t length[5] = {};
};
// Follows the chain of lengths from byte 18, after the two-byte version and the 16-byte identity.
// If section 0 is 100 bytes long, its offset is 22, the next length is at 122 and section 1 starts
// at 126. The lengths are taken as they stand, so the record must be a whole, undamaged one.
PaneCut paneCutOf(const std::vector<uint8_t>& record) {
  PaneCut cut;
  size_t at = 18;
  for (int i = 0; i < 5; ++i) {
    ByteReader reader({record.data() + at, 4});
    cut.length[i] = reader.readU32();
    cut.offset[i] = at + 4;
    at += 4 + cut.length[i];
  }
  return cut;
}

TEST(PaneStateRecord, ALivePaneIsTakenWhole) {
  LivePane live;
  (void)testing_support::feed(*live.terminal, "\x1b[1;31mred\x1b[0m and plain\r\nsecond line");
  const StateRecordBytes record = encodePaneSnapshot(*live.pane, fieldsFor(*live.pane), typed("abc"), kHandoverLimits);
  ASSERT_TRUE(record.ok) << int(record.status);
  const std::vector<uint8_t> bytes = bytesOf(record);
  const PaneCut cut = paneCutOf(bytes);
  // Section 4 is the pending input: 24 bytes of frame, one run of 12 and the three bytes of "abc".
  EXPECT_EQ(cut.length[4], 24u + 12 + 3);
  // Only the record's 16-byte digest may follow the last section.
  EXPECT_EQ(cut.offset[4] + cut.length[4] + 16, bytes.size());

  TakenPane taken = takeHandoverPane(bytes, nullptr);
  ASSERT_TRUE(taken.ok) << int(taken.status);
  EXPECT_EQ(taken.layoutGeneration, 0);
  // The pane points at the terminal that the result owns beside it, so the result has to outlive
  // any use of the pane's pointer.
  EXPECT_EQ(taken.pane->terminal, taken.terminal.get());
  EXPECT_EQ(taken.pane->paneIdentity, kPane);
  EXPECT_EQ(taken.pane->queue.items.size(), live.pane->queue.items.size());
  EXPECT_EQ(taken.fields.foregroundName, "cat");
  EXPECT_EQ(taken.fields.temporaryFiles, fieldsFor(*live.pane).temporaryFiles);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(taken.input.bytes.get()), taken.input.length), "abc");
  EXPECT_EQ(taken.input.segments[0].key, 42u);
  EXPECT_EQ(paneSnapshotDigest(*taken.terminal), paneSnapshotDigest(*live.terminal));

  // The taken pane writes the same record again, but for the snapshot
  // stream, which numbers its tables afresh.
  const StateRecordBytes again =
      encodePaneSnapshot(*taken.pane, taken.fields, typed("abc"), kHandoverLimits);
  ASSERT_TRUE(again.ok) << int(again.status);
  const std::vector<uint8_t> rewritten = bytesOf(again);
  const PaneCut second = paneCutOf(rewritten);
  // Starts at 1 because section 0 holds the snapshot stream, which may differ in its numbering;
  // the digest comparison above covers the terminal instead.
  for (int i = 1; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(std::equal(bytes.begin() + cut.offset[i], bytes.begin() + cut.offset[i] + cut.length[i],
                           rewritten.begin() + second.offset[i], rewritten.begin() + second.offset[i] + second.length[i]));
  }
}

TEST(PaneStateRecord, PanesThatCannotTravel) {
  struct Case {
    const char* name;
    std::function<void(LivePane&, PaneFieldsRecord&, PaneStateLimits&)> change;
    uint8_t status;
  };
  // The status tells the kinds of refusal apart: 5 for a pane that cannot be captured at this
  // moment, 1 for contents that break a rule or contradict the pane, 2 for a size over its cap.
  // The cap of 2 bytes on pending input is one short of the "abc" that each case sends.
  const Case cases[] = {
      {"never published", [](LivePane& l, PaneFieldsRecord&, PaneStateLimits&) { l.pane->published = 0; }, 5},
      {"inside a sequence",
       [](LivePane& l, PaneFieldsRecord&, PaneStateLimits&) { (void)testing_support::feed(*l.terminal, "\x1b["); }, 5},
      {"another session's fields", [](LivePane&, PaneFieldsRecord& f, PaneStateLimits&) { f.sessionId = 8; }, 1},
      {"fields ahead of the pane",
       [](LivePane&, PaneFieldsRecord& f, PaneStateLimits&) { f.lastFullPublication = 5; }, 1},
      {"a relative path", [](LivePane&, PaneFieldsRecord& f, PaneStateLimits&) { f.temporaryFiles = {"x"}; }, 1},
      {"input over its cap", [](LivePane&, PaneFieldsRecord&, PaneStateLimits& l) { l.pendingInputBytes = 2; }, 2},
      {"terminal cap below 62", [](LivePane&, PaneFieldsRecord&, PaneStateLimits& l) { l.recordBytes = 61; }, 2},
      {"pane cap too small", [](LivePane&, PaneFieldsRecord&, PaneStateLimits& l) { l.paneRecordBytes = 1000; }, 2},
      {"two status reports with one id",
       [](LivePane& l, PaneFieldsRecord&, PaneStateLimits&) { handover_testing::addStatus(*l.pane, "tools/make", 1, -1); },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pane, new fields and a new copy of the limits for each case, so that no change reaches
    // the next one.
    LivePane live;
    PaneFieldsRecord fields = fieldsFor(*live.pane);
    PaneStateLimits limits = kHandoverLimits;
    c.change(live, fields, limits);
    const StateRecordBytes record = encodePaneSnapshot(*live.pane, fields, typed("abc"), limits);
    EXPECT_FALSE(record.ok);
    EXPECT_EQ(record.status, c.status);
  }
}

TEST(PaneStateRecord, DamagedRecordsAreRefused) {
  LivePane live;
  const std::vector<uint8_t> good =
      bytesOf(encodePaneSnapshot(*live.pane, fieldsFor(*live.pane), typed("abc"), kHandoverLimits));
  ASSERT_FALSE(good.empty());
  // The cut is taken from the good record and captured by value in the cases, which use it before
  // they have changed anything.
  const PaneCut cut = paneCutOf(good);
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> change;
    // With the digest made again, the record gets past the digest check, and the status shows
    // which later check refused it. Without that, a changed byte is reported as status 3.
    bool refreshed;
    uint8_t status;
  };
  const Case cases[] = {
      {"a newer version", [](std::vector<uint8_t>& r) { r[0] = kStateRecordVersion + 1; }, true, 0},
      {"a changed byte", [](std::vector<uint8_t>& r) { r[40] ^= 1; }, false, 3},
      {"17 bytes", [](std::vector<uint8_t>& r) { r.resize(17); }, false, 1},
      {"zero identity", [](std::vector<uint8_t>& r) { std::fill(r.begin() + 2, r.begin() + 18, 0); }, true, 1},
      {"another identity", [](std::vector<uint8_t>& r) { r[2] ^= 1; }, true, 1},
      {"a byte after section 4", [](std::vector<uint8_t>& r) { r.insert(r.end() - 16, 0); }, true, 1},
      {"head and client swapped", [cut](std::vector<uint8_t>& r) {
         // Copies everything before the length of section 1, then section 2 and section 1 with
         // their lengths, then the rest. Each section stays intact and the total size is the same,
         // so only the order is wrong.
         std::vector<uint8_t> swapped(r.begin(), r.begin() + static_cast<ptrdiff_t>(cut.offset[1] - 4));
         for (const int i : {2, 1}) {
           const auto from = r.begin() + static_cast<ptrdiff_t>(cut.offset[i] - 4);
           swapped.insert(swapped.end(), from, from + 4 + cut.length[i]);
         }
         swapped.insert(swapped.end(), r.begin() + static_cast<ptrdiff_t>(cut.offset[3] - 4), r.end());
         // Assigned last, since the iterators used above point into r.
         r = swapped;
       }, true, 1},
      {"a damaged section", [cut](std::vector<uint8_t>& r) { r[cut.offset[3] + 5] ^= 1; }, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> record = good;
    c.change(record);
    // The damaged section still gives status 3 after this, because a section carries a digest of
    // its own that is not made again here.
    if (c.refreshed) refreshDigest(record);
    const TakenPane taken = takeHandoverPane(record, nullptr);
    EXPECT_FALSE(taken.ok);
    EXPECT_EQ(taken.status, c.status);
  }
  // Tries cut-off records from the empty one upwards, in steps of 97 bytes. The length stays below
  // the full size, so the whole record is never among them.
  for (size_t length = 0; length < good.size(); length += 97) {
    const std::vector<uint8_t> prefix(good.begin(), good.begin() + static_cast<ptrdiff_t>(length));
    EXPECT_FALSE(takeHandoverPane(prefix, nullptr).ok);
  }
}

TEST(PaneStateRecord, TheTerminalMustBeTheOneTheHeadNames) {
  LivePane live;
  const std::vector<uint8_t> good =
      bytesOf(encodePaneSnapshot(*live.pane, fieldsFor(*live.pane), typed("abc"), kHandoverLimits));
  ASSERT_FALSE(good.empty());
  // The same pane a frame later: its terminal's snapshot opens with the new
  // generation, as its head does.
  ++live.pane->frameGeneration;
  const std::vector<uint8_t> later =
      bytesOf(encodePaneSnapshot(*live.pane, fieldsFor(*live.pane), typed("abc"), kHandoverLimits));
  ASSERT_FALSE(later.empty());
  EXPECT_TRUE(takeHandoverPane(later, nullptr).ok);

  // The later terminal under the earlier head is refused.
  const PaneCut cut = paneCutOf(good);
  const PaneCut laterCut = paneCutOf(later);
  // Equal lengths let the section be overwritten in place: its length field and the offsets of the
  // other sections stay right.
  ASSERT_EQ(cut.length[0], laterCut.length[0]);
  std::vector<uint8_t> mixed = good;
  std::copy(later.begin() + static_cast<ptrdiff_t>(laterCut.offset[0]),
            later.begin() + static_cast<ptrdiff_t>(laterCut.offset[0] + laterCut.length[0]),
            mixed.begin() + static_cast<ptrdiff_t>(cut.offset[0]));
  // The later section is intact and the outer digest now matches, so what is left to refuse is the
  // disagreement between terminal and head, status 1.
  refreshDigest(mixed);
  const TakenPane taken = takeHandoverPane(mixed, nullptr);
  EXPECT_FALSE(taken.ok);
  EXPECT_EQ(taken.status, 1);

  // A host of an earlier build opened every snapshot with the fixed lead,
  // whatever its head said: such a pane is taken.
  ASSERT_NE(live.pane->frameGeneration, kTerminalSnapshotLead);
  // recordTerminalState is given no generation, so its snapshot opens with the fixed lead. The
  // head it is placed under is the later one, which names another generation.
  const StateRecordBytes fixedLead = recordTerminalState(*live.pane->terminal, kHandoverLimits);
  ASSERT_TRUE(fixedLead.ok);
  ASSERT_EQ(fixedLead.size, laterCut.length[0]);
  std::vector<uint8_t> earlier = later;
  std::copy(fixedLead.bytes().begin(), fixedLead.bytes().end(),
            earlier.begin() + static_cast<ptrdiff_t>(laterCut.offset[0]));
  refreshDigest(earlier);
  EXPECT_TRUE(takeHandoverPane(earlier, nullptr).ok);
}

// The record with section `index` replaced by `bytes`, its digest made again.
std::vector<uint8_t> withSection(const std::vector<uint8_t>& record, int index, std::span<const uint8_t> bytes) {
  const PaneCut cut = paneCutOf(record);
  // Stops before the old section's length, which is written anew below because the replacement may
  // be longer or shorter.
  std::vector<uint8_t> out(record.begin(), record.begin() + static_cast<ptrdiff_t>(cut.offset[index] - 4));
  // The length goes in as four bytes, lowest first: 300 becomes 44, 1, 0, 0.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(bytes.size() >> (8 * i)));
  out.insert(out.end(), bytes.begin(), bytes.end());
  // Brings along the old digest as well, which refreshDigest then overwrites.
  out.insert(out.end(), record.begin() + static_cast<ptrdiff_t>(cut.offset[index] + cut.length[index]), record.end());
  refreshDigest(out);
  return out;
}

// The span points into the record, which must stay alive and unchanged while the span is used.
std::span<const uint8_t> sectionOf(const std::vector<uint8_t>& record, int index) {
  const PaneCut cut = paneCutOf(record);
  return {record.data() + cut.offset[index], cut.length[index]};
}

// Encodes a head that a test has edited. The head becomes a state record with a fresh digest of
// its own, so an edited table is not taken for damage and reaches the comparison with the
// terminal. Images are encoded first, as the writer takes them as bytes.
std::vector<uint8_t> headBytes(const PaneChannelCapture& capture) {
  std::vector<uint8_t> images;
  if (capture.images) ImageStore::encode(images, *capture.images);
  return bytesOf(encodeStateRecord(kHandoverLimits.headLimits.channelBytes,
                                   [&](StateWriter& writer) { writeHandoverHead(writer, capture, images); }));
}

// One row with a word in bold red, a word that is a hyperlink (OSC 8), and plain text. The
// variants further down change one of these at a time.
constexpr std::string_view kShown = "\x1b[1;31mred\x1b[0m \x1b]8;;https://a.example/\x07link\x1b]8;;\x07 alpha";

TEST(PaneStateRecord, TheRebuiltTerminalMustBeTheCapturedOne) {
  LivePane live;
  (void)testing_support::feed(*live.terminal, kShown);
  const std::vector<uint8_t> good =
      bytesOf(encodePaneSnapshot(*live.pane, fieldsFor(*live.pane), typed("abc"), kHandoverLimits));
  ASSERT_FALSE(good.empty());
  PaneChannelCapture head;
  // A head that was read successfully gives 256, a value beyond the uint8_t that the other
  // statuses in these tests are kept in.
  ASSERT_EQ(decodePaneChannelRecord(sectionOf(good, 1), kHandoverLimits.headLimits, &head), 256);
  // The head carries the terminal's checkpoint tables: a row digest for each
  // row of both screens, the bold red and the link among the styles and links.
  ASSERT_EQ(head.primaryRows.size(), 24u);
  // Row 0 has the text and row 1 is blank, so equal digests would mean that the rows were not
  // really hashed.
  EXPECT_NE(head.primaryRows[0], head.primaryRows[1]);
  EXPECT_GE(head.styles.size(), 2u);
  // The counts go with the tables: entry 1 is the number of styles, entry 2 the number of links,
  // and entry 0 the history tag. A case that changes the length of a table changes its count too.
  EXPECT_EQ(head.counts[1], head.styles.size());
  ASSERT_EQ(head.links.size(), 1u);
  EXPECT_EQ(head.links[0].second, "https://a.example/");
  ASSERT_TRUE(takeHandoverPane(good, nullptr).ok);

  // A terminal section of another screen under the head: each differs from
  // what the head captured in one way only.
  const std::string_view others[] = {
      "\x1b[1;31mred\x1b[0m \x1b]8;;https://a.example/\x07link\x1b]8;;\x07 bravo",  // a row's text
      "\x1b[1;32mred\x1b[0m \x1b]8;;https://a.example/\x07link\x1b]8;;\x07 alpha",  // a style
      "\x1b[1;31mred\x1b[0m \x1b]8;;https://b.example/\x07link\x1b]8;;\x07 alpha",  // a link
      "\x1b[1;31mred\x1b[0m \x1b]8;;https://a.example/\x07link\x1b]8;;\x07 alpha\x1b[?1049h\x1b[?1049l",
  };
  for (const std::string_view shown : others) {
    SCOPED_TRACE(shown);
    LivePane other;
    (void)testing_support::feed(*other.terminal, shown);
    const std::vector<uint8_t> record =
        bytesOf(encodePaneSnapshot(*other.pane, fieldsFor(*other.pane), typed("abc"), kHandoverLimits));
    ASSERT_FALSE(record.empty());
    // The head of the good pane stays in place and only the terminal section is exchanged, so the
    // rebuilt terminal is compared with a head made from another screen.
    const TakenPane taken = takeHandoverPane(withSection(good, 0, sectionOf(record, 0)), nullptr);
    if (shown.ends_with("1049l")) {
      // Through the alternate screen and back: the same screens.
      EXPECT_TRUE(taken.ok) << int(taken.status);
      continue;
    }
    EXPECT_FALSE(taken.ok);
    EXPECT_EQ(taken.status, 1);
  }

  // A head whose tables were changed, over the good terminal.
  struct Case {
    const char* name;
    std::function<void(PaneChannelCapture&)> change;
    bool taken;
  };
  const Case cases[] = {
      {"a primary row digest", [](PaneChannelCapture& c) { c.primaryRows[0] ^= 1; }, false},
      {"an alternate row digest", [](PaneChannelCapture& c) { c.alternateRows[23] ^= 1; }, false},
      {"a style", [](PaneChannelCapture& c) { c.styles.back().bytes[2] ^= 1; }, false},
      {"a style twice", [](PaneChannelCapture& c) {
         c.styles.push_back(c.styles.front());
         // The count follows the table, so that the refusal is due to the doubled style and not to
         // a count that is off by one.
         c.counts[1] += 1;
       }, false},
      {"a style short", [](PaneChannelCapture& c) {
         c.styles.pop_back();
         c.counts[1] -= 1;
       }, false},
      {"a link's target", [](PaneChannelCapture& c) { c.links[0].second = "https://b.example/"; }, false},
      {"no link", [](PaneChannelCapture& c) {
         c.links.clear();
         c.counts[2] = 0;
       }, false},
      {"another history tag", [](PaneChannelCapture& c) { c.counts[0] += 1; }, false},
      // A host built before the head carried the tables wrote them empty.
      {"no tables", [](PaneChannelCapture& c) {
         c.styles.clear();
         c.links.clear();
         c.counts = {0, 0, 0, c.counts[3]};
         // The row digests are set to zero, not removed: the number of rows stays as it was. Only
         // with styles, links and rows all empty is the comparison left out; the next case empties
         // the styles alone and is refused.
         std::fill(c.primaryRows.begin(), c.primaryRows.end(), 0);
         std::fill(c.alternateRows.begin(), c.alternateRows.end(), 0);
       }, true},
      {"links without styles", [](PaneChannelCapture& c) {
         c.styles.clear();
         c.counts[1] = 0;
       }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PaneChannelCapture changed;
    // Each case decodes the good head again, so that the edits do not add up.
    ASSERT_EQ(decodePaneChannelRecord(sectionOf(good, 1), kHandoverLimits.headLimits, &changed), 256);
    c.change(changed);
    const std::vector<uint8_t> bytes = headBytes(changed);
    ASSERT_FALSE(bytes.empty());
    const TakenPane taken = takeHandoverPane(withSection(good, 1, bytes), nullptr);
    EXPECT_EQ(taken.ok, c.taken) << int(taken.status);
    if (!c.taken) {
      EXPECT_EQ(taken.status, 1);
    }
  }
}

// Indexes the pane's history as a publication does: one entry per logical
// line the scrollback holds, with its digest.
void indexHistory(PaneState& pane, Terminal& terminal) {
  RegionSource& region = pane.region;
  if (!terminal.scrollback) {
    // Without a scrollback the history is an empty range: all four bounds meet at the terminal's
    // first line, and the journal has no entries.
    region.firstLine = region.endLine = region.resetLine = region.regionStart = terminal.firstAbsoluteLine;
    region.historyGeneration = terminal.clearGeneration;
    region.journal.clear();
    return;
  }
  const Scrollback& held = *terminal.scrollback;
  // If the oldest held row continues a line whose beginning was dropped, that line cannot be
  // digested whole and is passed over. With a first line of 28 and a continued head, the index
  // starts at 29.
  region.firstLine = held.firstAbsoluteLine + (held.headContinues != 0 ? 1 : 0);
  // One past the last line held, as the loop below uses it.
  region.endLine = held.nextAbsoluteLine;
  region.resetLine = region.firstLine;
  region.regionStart = region.endLine;
  region.historyGeneration = terminal.clearGeneration;
  region.journal.clear();
  LogicalLine logical;
  for (uint64_t line = region.firstLine; line < region.endLine; ++line) {
    // A wrapped line takes several rows. The span gives its first row and the number of rows,
    // which are joined into one logical line before the digest is made.
    const LineSpan span = held.indexOfAbsoluteLine(line);
    ASSERT_TRUE(span.found());
    ScreenCheckpoint::collectLogicalLine(terminal, span.index, span.count, logical);
    const LineDigest digest = logicalLineDigest(terminal, logical);
    ASSERT_TRUE(digest.ok);
    // Entries go in line order without gaps, so entry i belongs to line firstLine + i.
    region.journal.push_back({line, digest.digest, 0});
  }
}

TEST(PaneStateRecord, TheHistoryMustReadAsIndexed) {
  LivePane live;
  // A short history: the oldest lines are dropped.
  live.terminal->scrollbackLimit = 12;
  for (int line = 0; line < 40; ++line) (void)testing_support::feed(*live.terminal, "line " + std::to_string(line) + "\r\n");
  indexHistory(*live.pane, *live.terminal);
  // The swap case below uses entries 3 and 4.
  ASSERT_GE(live.pane->region.journal.size(), 5u);
  // The dropped-line case uses firstLine - 1, which would wrap around if the first line were 0.
  ASSERT_GT(live.pane->region.firstLine, 0u);
  const std::vector<uint8_t> good =
      bytesOf(encodePaneSnapshot(*live.pane, fieldsFor(*live.pane), typed("abc"), kHandoverLimits));
  ASSERT_FALSE(good.empty());
  ASSERT_TRUE(takeHandoverPane(good, nullptr).ok);

  struct Case {
    const char* name;
    std::function<void(PaneChannelCapture&)> change;
    bool taken;
  };
  const Case cases[] = {
      {"the first held line's digest", [](PaneChannelCapture& c) { c.journal.front().digest ^= 1; }, false},
      {"the last line's digest", [](PaneChannelCapture& c) { c.journal.back().digest ^= 1; }, false},
      {"two lines' digests swapped", [](PaneChannelCapture& c) {
         // The same digests are all still present, so this is refused only if each one is compared
         // with its own line.
         std::swap(c.journal[3].digest, c.journal[4].digest);
       }, false},
      // A line the history dropped after it was indexed is not asked for.
      {"a dropped line", [](PaneChannelCapture& c) {
         // Moves the start of the journal one line back, before the first line the terminal still
         // holds. The digest 12345 is made up: the terminal has no such line to compare it with,
         // so the pane is still taken.
         c.resetLine = c.firstLine - 1;
         c.journal.insert(c.journal.begin(), {c.firstLine - 1, 12345, 0});
       }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PaneChannelCapture changed;
    ASSERT_EQ(decodePaneChannelRecord(sectionOf(good, 1), kHandoverLimits.headLimits, &changed), 256);
    c.change(changed);
    const TakenPane taken = takeHandoverPane(withSection(good, 1, headBytes(changed)), nullptr);
    EXPECT_EQ(taken.ok, c.taken) << int(taken.status);
  }
}

// A screen left blank, after a history of lines: a clear (as `clear`
// writes it), a reset, an erased screen over a kept history, a blank
// alternate screen. A blank screen has no style in its table; the head
// still carries its row digests and history tag, and the successor takes
// the pane and compares them.
TEST(PaneStateRecord, ABlankScreenAfterHistoryIsTakenAndCompared) {
  std::string lines;
  // A hundred lines are more than the 24 rows of the screen, so there is a history before the
  // blanking.
  for (int line = 1; line <= 100; ++line) lines += std::to_string(line) + "\r\n";
  // CSI 2 J erases the screen, CSI 3 J the history, ESC c resets the terminal, and mode 1049
  // switches to the alternate screen. The reset is written as two literals because c is a hex
  // digit and would otherwise become part of the \x escape.
  const std::string_view blanking[] = {
      "\x1b[H\x1b[2J\x1b[3J",
      "\x1b" "c",
      "\x1b[H\x1b[2J",
      "\x1b[3J",
      "\x1b[?1049h\x1b[2J\x1b[3J",
  };
  for (const std::string_view blank : blanking) {
    SCOPED_TRACE(testing::PrintToString(std::string(blank)));
    LivePane live;
    (void)testing_support::feed(*live.terminal, lines);
    (void)testing_support::feed(*live.terminal, blank);
    // Indexed after the blanking, so that the bounds and the journal describe the history that is
    // left, which may be none.
    indexHistory(*live.pane, *live.terminal);
    const std::vector<uint8_t> record =
        bytesOf(encodePaneSnapshot(*live.pane, fieldsFor(*live.pane), typed(""), kHandoverLimits));
    ASSERT_FALSE(record.empty());
    TakenPane taken = takeHandoverPane(record, nullptr);
    ASSERT_TRUE(taken.ok) << int(taken.status);
    EXPECT_EQ(paneSnapshotDigest(*taken.terminal), paneSnapshotDigest(*live.terminal));
    EXPECT_EQ(taken.terminal->scrollbackCount, live.terminal->scrollbackCount);

    // The blank screen's head over a terminal that shows text is refused:
    // its rows were compared, not skipped.
    LivePane other;
    (void)testing_support::feed(*other.terminal, "text");
    const std::vector<uint8_t> shown =
        bytesOf(encodePaneSnapshot(*other.pane, fieldsFor(*other.pane), typed(""), kHandoverLimits));
    ASSERT_FALSE(shown.empty());
    PaneChannelCapture head;
    ASSERT_EQ(decodePaneChannelRecord(sectionOf(record, 1), kHandoverLimits.headLimits, &head), 256);
    // Gives the head the other terminal's first line and an empty history, so that the pane is not
    // refused over its line range before the rows are compared.
    head.firstLine = head.endLine = head.resetLine = head.regionStart = other.terminal->firstAbsoluteLine;
    head.journal.clear();
    const TakenPane refused =
        takeHandoverPane(withSection(shown, 1, headBytes(head)), nullptr);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.status, 1);
  }
}

// A shell runs a nested shell that has finished a command of its own when
// the host hands over; the outer command then fails. The clear counter the
// command stack was stamped with, and the revision clients were told of,
// go on in the successor.
TEST(PaneStateRecord, TheClearCounterAndThePaneRevisionTravel) {
  // OSC 133 marks the stages of a shell command: A starts the prompt, B the typed command, C its
  // output, and D ends it with an exit status. The outer command has no D, so it is still running
  // at the handover, while the inner one has ended with 0.
  constexpr std::string_view kOuter = "\x1b]133;A;aid=outer\x07outer$ \x1b]133;B\x07sh\r\n\x1b]133;C\x07";
  constexpr std::string_view kInner =
      "\x1b]133;A;aid=inner\x07inner$ \x1b]133;B\x07true\r\n\x1b]133;C\x07\x1b]133;D;0\x07";
  struct Case {
    const char* name;
    int clears;  // CSI 3 J before the prompts
    uint64_t revision;
    // The revision expected in the successor. It is capped at 32 bits, not cut to them: UINT32_MAX
    // + 5 arrives as UINT32_MAX, where dropping the high bits would give 4.
    uint64_t carried;
  };
  const Case cases[] = {
      {"never cleared, never counted", 0, 0, 0},
      {"cleared once", 1, 1, 1},
      {"cleared three times", 3, 41, 41},
      {"a revision beyond 32 bits", 2, uint64_t{UINT32_MAX} + 5, UINT32_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LivePane live;
    for (int i = 0; i < c.clears; ++i) (void)testing_support::feed(*live.terminal, "\x1b[3J");
    (void)testing_support::feed(*live.terminal, std::string(kOuter) + std::string(kInner));
    // The head carries the clear counter as the pane's history generation, and the successor's
    // terminal gets its counter from there, so the two must agree before the pane is written.
    live.pane->region.historyGeneration = live.terminal->clearGeneration;
    live.pane->publishedRevision = c.revision;
    const std::vector<uint8_t> record =
        bytesOf(encodePaneSnapshot(*live.pane, fieldsFor(*live.pane), typed(""), kHandoverLimits));
    ASSERT_FALSE(record.empty());
    TakenPane taken = takeHandoverPane(record, nullptr);
    ASSERT_TRUE(taken.ok) << int(taken.status);
    EXPECT_EQ(taken.terminal->clearGeneration, live.terminal->clearGeneration);
    EXPECT_EQ(taken.pane->region.historyGeneration, live.terminal->clearGeneration);
    EXPECT_EQ(taken.pane->publishedRevision, c.carried);

    // The outer command fails: its own prompt, on the first row, is marked,
    // as it is on a terminal that was never handed over.
    for (Terminal* terminal : {live.terminal.get(), taken.terminal.get()}) {
      SCOPED_TRACE(terminal == live.terminal.get() ? "kept" : "taken");
      (void)testing_support::feed(*terminal, "\x1b]133;D;1\x07");
      // Rows are counted from the oldest history row, so scrollbackCount is the first row on the
      // screen, where the outer prompt stands. The inner prompt is on the row after it.
      const uint8_t* outer = terminal->promptMarksOf(int64_t{terminal->scrollbackCount});
      const uint8_t* inner = terminal->promptMarksOf(int64_t{terminal->scrollbackCount} + 1);
      ASSERT_NE(outer, nullptr);
      ASSERT_NE(inner, nullptr);
      // The inner command is already closed, so the failing D belongs to the outer one. A command
      // stack lost in the handover would leave this mark unset.
      EXPECT_NE(*outer & PromptMark::CommandFailed, 0);
      EXPECT_EQ(*inner & PromptMark::CommandFailed, 0);
    }
  }

  // A clear counter the terminal cannot hold is refused.
  LivePane live;
  const std::vector<uint8_t> good =
      bytesOf(encodePaneSnapshot(*live.pane, fieldsFor(*live.pane), typed(""), kHandoverLimits));
  ASSERT_FALSE(good.empty());
  // Both ends of the range are tried: 0 and one more than INT32_MAX. The uncleared pane above is
  // taken with its own counter, so a terminal's count does not start at 0.
  for (const uint64_t counter : {uint64_t{0}, uint64_t{INT32_MAX} + 1}) {
    SCOPED_TRACE(counter);
    PaneChannelCapture changed;
    ASSERT_EQ(decodePaneChannelRecord(sectionOf(good, 1), kHandoverLimits.headLimits, &changed), 256);
    changed.historyGeneration = counter;
    const TakenPane taken = takeHandoverPane(withSection(good, 1, headBytes(changed)), nullptr);
    EXPECT_FALSE(taken.ok);
    EXPECT_EQ(taken.status, 1);
  }
}

TEST(PaneStateRecord, LayoutGenerationsByVersion) {
  // Neighbouring versions can share a generation, as 5 and 7 share 4. From version 29 on the
  // result is 0, the value that a pane written by the current version also has when it is taken.
  const std::pair<uint16_t, uint8_t> cases[] = {{1, 1},   {2, 1},   {3, 2},   {5, 4},   {7, 4},   {11, 7},
                                                {15, 10}, {21, 15}, {27, 17}, {28, 18}, {29, 0},  {30, 0},  {31, 0}};
  for (const auto& [version, generation] : cases) EXPECT_EQ(paneLayoutGeneration(version), generation) << version;
}

}  // namespace
}  // namespace talvenrik
