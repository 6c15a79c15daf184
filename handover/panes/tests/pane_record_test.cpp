// A whole pane as its pane state record: written from a live pane, taken into
// an equal one, refused when damaged.

#include "handover/panes/pane_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/byte_codec.h"
#include "handover/panes/tests/live_pane.h"
#include "handover/records/tests/record_bytes.h"
#include "terminal/codec/terminal_snapshot.h"
#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

using handover_testing::kPane;
using handover_testing::LivePane;
using record_test::bytesOf;
using record_test::refreshDigest;

PaneFieldsRecord fieldsFor(const PaneState& pane) {
  PaneFieldsRecord fields;
  fields.sessionId = static_cast<uint32_t>(pane.paneIdentity.low);
  fields.lastFullPublication = pane.lastFull;
  fields.windowId = 3;
  fields.foregroundName = "cat";
  fields.temporaryFiles = {"/tmp/upload"};
  return fields;
}

InputQueueSnapshot typed(std::string_view bytes) {
  const PendingInputQueue::Segment runs[] = {{42, bytes.size()}};
  return makeInputQueueSnapshot(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), runs,
                                bytes.empty() ? 0 : 1);
}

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
  size_t offset[5] = {};
  uint32_t length[5] = {};
};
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
  EXPECT_EQ(cut.length[4], 24u + 12 + 3);
  EXPECT_EQ(cut.offset[4] + cut.length[4] + 16, bytes.size());

  TakenPane taken = takeHandoverPane(bytes, nullptr);
  ASSERT_TRUE(taken.ok) << int(taken.status);
  EXPECT_EQ(taken.layoutGeneration, 0);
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
  const PaneCut cut = paneCutOf(good);
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> change;
    bool refreshed;
    uint8_t status;
  };
  const Case cases[] = {
      {"version 31", [](std::vector<uint8_t>& r) { r[0] = 31; }, true, 0},
      {"a changed byte", [](std::vector<uint8_t>& r) { r[40] ^= 1; }, false, 3},
      {"17 bytes", [](std::vector<uint8_t>& r) { r.resize(17); }, false, 1},
      {"zero identity", [](std::vector<uint8_t>& r) { std::fill(r.begin() + 2, r.begin() + 18, 0); }, true, 1},
      {"another identity", [](std::vector<uint8_t>& r) { r[2] ^= 1; }, true, 1},
      {"a byte after section 4", [](std::vector<uint8_t>& r) { r.insert(r.end() - 16, 0); }, true, 1},
      {"head and client swapped", [cut](std::vector<uint8_t>& r) {
         std::vector<uint8_t> swapped(r.begin(), r.begin() + static_cast<ptrdiff_t>(cut.offset[1] - 4));
         for (const int i : {2, 1}) {
           const auto from = r.begin() + static_cast<ptrdiff_t>(cut.offset[i] - 4);
           swapped.insert(swapped.end(), from, from + 4 + cut.length[i]);
         }
         swapped.insert(swapped.end(), r.begin() + static_cast<ptrdiff_t>(cut.offset[3] - 4), r.end());
         r = swapped;
       }, true, 1},
      {"a damaged section", [cut](std::vector<uint8_t>& r) { r[cut.offset[3] + 5] ^= 1; }, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> record = good;
    c.change(record);
    if (c.refreshed) refreshDigest(record);
    const TakenPane taken = takeHandoverPane(record, nullptr);
    EXPECT_FALSE(taken.ok);
    EXPECT_EQ(taken.status, c.status);
  }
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
  ASSERT_EQ(cut.length[0], laterCut.length[0]);
  std::vector<uint8_t> mixed = good;
  std::copy(later.begin() + static_cast<ptrdiff_t>(laterCut.offset[0]),
            later.begin() + static_cast<ptrdiff_t>(laterCut.offset[0] + laterCut.length[0]),
            mixed.begin() + static_cast<ptrdiff_t>(cut.offset[0]));
  refreshDigest(mixed);
  const TakenPane taken = takeHandoverPane(mixed, nullptr);
  EXPECT_FALSE(taken.ok);
  EXPECT_EQ(taken.status, 1);

  // A host of an earlier build opened every snapshot with the fixed lead,
  // whatever its head said: such a pane is taken.
  ASSERT_NE(live.pane->frameGeneration, kTerminalSnapshotLead);
  const StateRecordBytes fixedLead = recordTerminalState(*live.pane->terminal, kHandoverLimits);
  ASSERT_TRUE(fixedLead.ok);
  ASSERT_EQ(fixedLead.size, laterCut.length[0]);
  std::vector<uint8_t> earlier = later;
  std::copy(fixedLead.bytes().begin(), fixedLead.bytes().end(),
            earlier.begin() + static_cast<ptrdiff_t>(laterCut.offset[0]));
  refreshDigest(earlier);
  EXPECT_TRUE(takeHandoverPane(earlier, nullptr).ok);
}

TEST(PaneStateRecord, LayoutGenerationsByVersion) {
  const std::pair<uint16_t, uint8_t> cases[] = {{1, 1},   {2, 1},   {3, 2},   {5, 4},   {7, 4},   {11, 7},
                                                {15, 10}, {21, 15}, {27, 17}, {28, 18}, {29, 0},  {30, 0}};
  for (const auto& [version, generation] : cases) EXPECT_EQ(paneLayoutGeneration(version), generation) << version;
}

}  // namespace
}  // namespace talvenrik
