/*
 * Checks how a stored resume record is replayed into a ResumeReplayHandler, and how that handler
 * then answers output and batch callbacks from a session. The replay tests build records in
 * memory, hand them over through a MemoryRecordStore and read the outcome from the handler's
 * paneTable, registry, range table and refusal text. Refusals are tried on a handler that has
 * already replayed a good record, so what survives can be compared with what was there. The
 * callback tests share a fixture that attaches a session with chosen pane numbers; the batch tests
 * run the replay first, because they look at the removed marks on paneTable rows.
 */
#include "resume/resume_replay.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "resume/tests/replay_fixture.h"
#include "terminal/codec/state_digests.h"
#include "terminal/parser/terminal.h"

namespace talvenrik::replay_test {
namespace {

// One identity for each outcome a pane can have in threePanes(): restored, passed over for its
// digest, and recorded without a snapshot. Record order fixes the indexes used below: kShown is
// paneTable[0], kStale is [1] and kBlank is [2].
constexpr U128 kShown{1, 1};
constexpr U128 kStale{2, 2};
constexpr U128 kBlank{3, 3};

// Reads a row back as plain text for comparison. A cell outside printable ASCII, an empty one
// included, becomes a space, and trailing spaces are cut.
std::string rowText(const Terminal& t, int32_t row) {
  std::string text;
  for (int32_t column = 0; column < t.columns; ++column) {
    const uint32_t code = t.grid->readCell(row, column).cell.codePoint;
    text.push_back(code >= 0x20 && code < 0x7F ? static_cast<char>(code) : ' ');
  }
  // For a row of spaces find_last_not_of gives npos, and npos + 1 wraps to 0, so the result is the
  // empty string.
  return text.substr(0, text.find_last_not_of(' ') + 1);
}

ResumeRecord threePanes() {
  std::vector<ResumePaneEntry> panes;
  panes.push_back(paneWithSnapshot(kShown, snapshotShowing("resume-text\r\nsecond", 40, 10)));
  ResumePaneEntry stale = paneWithSnapshot(kStale, snapshotShowing("stale", 20, 5));
  // Flipping one bit of the recorded digest is enough for a mismatch; the snapshot bytes
  // themselves stay well formed, so nothing but the digest can keep this pane from being restored.
  stale.snapshotDigest.high ^= 1;
  panes.push_back(std::move(stale));
  // This pane has a mode and a range but no snapshot, which shows that those two are carried over
  // without a restored terminal.
  ResumePaneEntry blank;
  blank.paneIdentity = kBlank;
  blank.paneMode = 2;
  blank.rangeStart = 5;
  blank.rangeEnd = 9;
  panes.push_back(std::move(blank));
  return recordOf(std::move(panes));
}

TEST(ResumeReplay, RestoresIntactSnapshotsAndSkipsOnesThatDoNotMatch) {
  MemoryRecordStore store([] { return threePanes(); });
  ResumeReplayHandler context(Greet{}, BudgetSettings{}, &store);
  ASSERT_TRUE(ResumeReplay::run(context));
  EXPECT_TRUE(context.loaded);
  EXPECT_EQ(context.greetTemplate.clientIdentity, (U128{0x101, 0x201}));
  EXPECT_EQ(context.recordIdentities[0], (U128{0x100, 0x200}));
  EXPECT_EQ(context.recordIdentities[2], (U128{0x103, 0x203}));

  // A pane that could not be restored still keeps its row, so the table has three rows while the
  // registry below has one entry. Whether a row was restored shows in stateDigestPresent.
  ASSERT_EQ(context.paneTable.size(), 3u);
  EXPECT_TRUE(context.paneTable[0].stateDigestPresent);
  EXPECT_FALSE(context.paneTable[1].stateDigestPresent);
  EXPECT_FALSE(context.paneTable[2].stateDigestPresent);
  EXPECT_EQ(context.paneTable[2].paneMode, std::optional<uint8_t>(2));
  EXPECT_EQ(context.paneTable[0].clientMark, 10u);

  ASSERT_EQ(context.registry.size(), 1u);
  const PaneState* shown = context.registry.find(kShown);
  ASSERT_NE(shown, nullptr);
  EXPECT_TRUE(shown->restored);
  ASSERT_NE(shown->terminal, nullptr);
  // A restored terminal belongs to its registry entry: the plain pointer is the owned one, not a
  // borrowed terminal.
  EXPECT_EQ(shown->terminal, shown->ownedTerminal.get());
  EXPECT_EQ(shown->terminal->columns, 40);
  EXPECT_EQ(shown->terminal->rows, 10);
  EXPECT_EQ(rowText(*shown->terminal, 0), "resume-text");
  EXPECT_EQ(rowText(*shown->terminal, 1), "second");
  // The recorded facts are kept; the digest is of what the restore made,
  // which for an honest record is the same lists.
  EXPECT_EQ(shown->facts.revision, 9u);
  ASSERT_TRUE(shown->facts.styles);
  // The expected digest is worked out again from the two row lists and the section hashes held in
  // the registry, which ties the table row to the facts kept beside the terminal.
  EXPECT_EQ(context.paneTable[0].stateDigest,
            hashRecordLists({shown->facts.styles->rowValues[0].get(), shown->facts.styles->rowCounts[0]},
                            {shown->facts.styles->rowValues[1].get(), shown->facts.styles->rowCounts[1]},
                            shown->facts.sectionHashes));
  EXPECT_EQ(context.registry.find(kStale), nullptr);

  // The range is stored apart from the registry, so a pane without a terminal still has one.
  const ReplayRangeTable::Entry* range = context.registry.rangeTable.find(kBlank);
  ASSERT_NE(range, nullptr);
  EXPECT_EQ(range->start, 5u);
  EXPECT_EQ(range->end, 9u);
}

// One record the replay must refuse, with the exact text expected in the handler's refusal. A case
// that leaves out totalCellArea runs with the default of BudgetSettings.
struct Refusal {
  const char* name;
  std::function<std::optional<ResumeRecord>()> make;
  const char* refusal;  // the line that names the pane or limit and the rule
  uint64_t totalCellArea = BudgetSettings{}.totalCellArea;
};

// One pane whose snapshot is sound but whose kept facts `change` altered.
ResumeRecord factsChanged(const std::function<void(ResumeSnapshotFacts&)>& change) {
  std::vector<ResumePaneEntry> panes;
  // The bold run matters to the case that alters styles[0], which needs a style in the tables.
  panes.push_back(paneWithSnapshot(kShown, snapshotShowing("\033[1mbold\033[0m text", 30, 6)));
  // Only the facts are touched here, after the pane is complete. The snapshot and its digest still
  // agree, so the refusal has to come from comparing the facts.
  change(*panes[0].facts);
  return recordOf(std::move(panes));
}

// A snapshot header alone asking for rows x columns cells.
std::vector<uint8_t> headerAsking(uint16_t rows, uint16_t columns) {
  // Rows lie in bytes 12 and 13 and columns in 14 and 15, low byte first. For 1024 x 512 that
  // gives 0, 4 and then 0, 2. The other bytes stay zero and no cell data follows.
  std::vector<uint8_t> bytes(17, 0);
  bytes[12] = static_cast<uint8_t>(rows);
  bytes[13] = static_cast<uint8_t>(rows >> 8);
  bytes[14] = static_cast<uint8_t>(columns);
  bytes[15] = static_cast<uint8_t>(columns >> 8);
  return bytes;
}

// Builds `count` panes that each ask for 1024 x 512 = 524288 cells. At 64 bytes a cell that is
// 33554432 bytes, exactly the limit for one snapshot, so these panes can fail only on the total.
ResumeRecord cellAreas(size_t count) {
  std::vector<ResumePaneEntry> panes;
  for (size_t i = 0; i < count; ++i) {
    ResumePaneEntry& pane = panes.emplace_back();
    // Counting from 1 keeps the identities distinct and nonzero; a zero or repeated identity would
    // be refused before the cell areas mattered.
    pane.paneIdentity = {i + 1, 0};
    pane.snapshot = headerAsking(1024, 512);  // 32 MiB of cells
    // The digest must match, or the pane would count as stale instead of reaching the check under
    // test.
    pane.snapshotDigest = digestOf(pane.snapshot);
  }
  return recordOf(std::move(panes));
}

TEST(ResumeReplay, RefusalsKeepTheEarlierTables) {
  // Pane numbers in the expected texts count from 1. For the totals, two areas make 64 MiB against
  // a limit of 48 MiB, and with the default of 134217728 bytes four areas fit exactly, so the
  // fifth is the one named.
  const std::vector<Refusal> cases = {
      {"no record", [] { return std::nullopt; }, ""},
      {"257 panes",
       [] {
         // One pane more than the 256 allowed. The identities are valid, so the count is the only
         // rule broken.
         std::vector<ResumePaneEntry> panes(257);
         for (uint64_t i = 0; i < panes.size(); ++i) panes[i].paneIdentity = {i + 1, 0};
         return recordOf(std::move(panes));
       },
       "pane count: more than 256 panes"},
      {"repeated pane, no snapshots",
       [] {
         std::vector<ResumePaneEntry> panes(2);
         // Neither pane has a snapshot, so the repeat must be found from the identities alone.
         panes[0].paneIdentity = panes[1].paneIdentity = {7, 7};
         return recordOf(std::move(panes));
       },
       "pane 2: its identity is that of pane 1"},
      {"zero pane", [] { return recordOf(std::vector<ResumePaneEntry>(1)); }, "pane 1: its identity is zero"},
      {"range backwards",
       [] {
         std::vector<ResumePaneEntry> panes(1);
         panes[0].paneIdentity = {7, 7};
         panes[0].rangeStart = 3;
         panes[0].rangeEnd = 2;
         return recordOf(std::move(panes));
       },
       "pane 1: its range ends below its start"},
      // Header-only snapshots: had the replay gone past the cell areas, they
      // would only have failed their measure and left the panes unrestored.
      {"two 32 MiB cell areas over the total", [] { return cellAreas(2); },
       "pane 2: the snapshots' cells pass the 50331648 bytes all may take", 48 << 20},
      {"five 32 MiB cell areas", [] { return cellAreas(5); },
       "pane 5: the snapshots' cells pass the 134217728 bytes all may take"},
      {"one cell area past the snapshot limit",
       [] {
         // Starts from a pane that is just within the limit and doubles its columns: 1024 x 1024
         // cells take 64 MiB. The digest has to be made again for the new header.
         ResumeRecord record = cellAreas(1);
         record.panes[0].snapshot = headerAsking(1024, 1024);
         record.panes[0].snapshotDigest = digestOf(record.panes[0].snapshot);
         return record;
       },
       "pane 1: its snapshot's cells pass the 33554432 bytes one snapshot may take"},
      // The digest covers the snapshot; the facts kept beside it, which the
      // resume Greet hands on, must be what restoring it reports.
      {"another history tag", [] { return factsChanged([](ResumeSnapshotFacts& f) { f.tailWord ^= 1; }); },
       "pane 1 snapshot part: its facts are not what restoring its snapshot reports"},
      {"another row digest",
       [] { return factsChanged([](ResumeSnapshotFacts& f) { f.tables->rowValues[1][2] ^= 1; }); },
       "pane 1 snapshot part: its facts are not what restoring its snapshot reports"},
      {"another style", [] { return factsChanged([](ResumeSnapshotFacts& f) { f.tables->styles[0].bytes[0] ^= 1; }); },
       "pane 1 snapshot part: its facts are not what restoring its snapshot reports"},
      {"another section hash", [] { return factsChanged([](ResumeSnapshotFacts& f) { f.counters[6] ^= 1; }); },
       "pane 1 snapshot part: its facts are not what restoring its snapshot reports"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryRecordStore store([] { return threePanes(); });
    ResumeReplayHandler context(Greet{}, BudgetSettings{}, &store);
    // This first replay must succeed, since it fills the tables that the refused one has to leave
    // alone.
    ASSERT_TRUE(ResumeReplay::run(context));
    // The address is kept because an equal address afterwards shows that the entry was neither
    // replaced nor restored anew.
    const Terminal* before = context.registry.find(kShown)->terminal;
    store.set(c.make);
    // The limit is changed on the handler after the good replay, so it bears on the second run
    // alone.
    context.limits.totalCellArea = c.totalCellArea;
    EXPECT_FALSE(ResumeReplay::run(context));
    EXPECT_EQ(context.refusal, c.refusal);
    ASSERT_EQ(context.paneTable.size(), 3u);
    EXPECT_EQ(context.paneTable[0].paneIdentity, kShown);
    ASSERT_NE(context.registry.find(kShown), nullptr);
    EXPECT_EQ(context.registry.find(kShown)->terminal, before);
  }
  // Without a store there is nothing to replay.
  ResumeReplayHandler orphan(Greet{}, BudgetSettings{}, nullptr);
  EXPECT_FALSE(ResumeReplay::run(orphan));
}

// The count limit is inclusive: 256 panes replay, where 257 are refused above. Each pane gets a
// range entry, while only the one with a snapshot enters the registry.
TEST(ResumeReplay, TwoHundredFiftySixPanesReplay) {
  MemoryRecordStore store([] {
    std::vector<ResumePaneEntry> panes(256);
    for (uint64_t i = 0; i < panes.size(); ++i) panes[i].paneIdentity = {i + 1, 0};
    panes[0] = paneWithSnapshot({1, 0}, snapshotShowing("x", 10, 3));
    return recordOf(std::move(panes));
  });
  ResumeReplayHandler context(Greet{}, BudgetSettings{}, &store);
  ASSERT_TRUE(ResumeReplay::run(context));
  EXPECT_EQ(context.paneTable.size(), 256u);
  EXPECT_EQ(context.registry.size(), 1u);
  EXPECT_EQ(context.registry.rangeTable.entries().size(), 256u);
}

// Neither end of a pane's range may go back. After 3 to 5, the range 2 to 6 fails on its start and
// 3 to 4 on its end, while 4 to 7 moves both forward. A zero identity and an end below its start
// are refused outright.
TEST(ReplayRangeTable, RangesOnlyMoveForward) {
  ReplayRangeTable table;
  EXPECT_FALSE(table.record({}, 1, 2));
  EXPECT_FALSE(table.record({1, 0}, 3, 2));
  EXPECT_TRUE(table.record({1, 0}, 3, 5));
  EXPECT_FALSE(table.record({1, 0}, 2, 6));
  EXPECT_FALSE(table.record({1, 0}, 3, 4));
  EXPECT_TRUE(table.record({1, 0}, 4, 7));
  EXPECT_EQ(table.find({1, 0})->start, 4u);
  // Identity {1, 0} is already present, so these 255 bring the table to 256 entries. A new
  // identity then fails, even with a range that is valid in itself.
  for (uint64_t i = 2; i <= 256; ++i) EXPECT_TRUE(table.record({i, 0}, 0, 0));
  EXPECT_FALSE(table.record({257, 0}, 0, 0));
  EXPECT_TRUE(table.record({256, 0}, 1, 1));  // a known pane still moves
}

// Borrowing and adopting share one slot per identity. The second call replaces the entry made by
// the first, so `first` must not be read after it.
TEST(ReplayRegistry, AddingAPaneReplacesItsEarlierEntry) {
  ReplayRegistry registry;
  Terminal lent;
  PaneState& first = registry.borrowTerminal({5, 5}, &lent);
  EXPECT_EQ(first.terminal, &lent);
  // A new entry starts with the highest possible threshold rather than zero.
  EXPECT_EQ(first.facts.styleThreshold, UINT64_MAX);
  PaneState& second = registry.adoptTerminal({5, 5}, OwnedTerminal(new Terminal));
  EXPECT_EQ(registry.size(), 1u);
  EXPECT_EQ(registry.find({5, 5}), &second);
  EXPECT_EQ(second.terminal, second.ownedTerminal.get());
  EXPECT_EQ(registry.terminals().size(), 1u);
}

// The callbacks through which a client session reports pane output and
// pane batches to the replay.
class RecordingSink : public ReplayOutputSink {
 public:
  explicit RecordingSink(bool takes) : takes_(takes) {}
  // Notes the pane and the values, then gives the answer fixed at construction, so a test can play
  // a sink that takes output or one that refuses it.
  bool takeOutput(const PaneOutputEvent& event, const std::array<uint64_t, 4>& values) override {
    panes.push_back(event.pane);
    lastValues = values;
    return takes_;
  }
  std::vector<ReplayPaneKey> panes;
  std::array<uint64_t, 4> lastValues{};

 private:
  bool takes_;
};

// Fixture for the callbacks. Its five keys share one terminal and differ only in their second
// field, so entries can be told apart only if the whole key is compared.
class ReplayCallbacks : public testing::Test {
 public:
  // A session numbering its panes 7, 7, 0 and 8.
  void attach(bool ready) {
    auto session = std::make_unique<ResumeSession>(Greet{}, "", "");
    // Each row holds a number, a key and a value. Panes a and b share number 7 with different
    // values, 70 and 71, to show which one a lookup by number finds; number 0 stands for no
    // number, whatever its value.
    session->paneTable = {{7, a, 70}, {7, b, 71}, {0, unnumbered, 99}, {8, c, 80}};
    session->ready = ready;
    // The update names kStale as the pane that has left; applying it marks that pane's row in
    // paneTable as removed.
    session->pendingUpdate = SessionStateUpdate{{kStale}};
    context.attachSession(std::move(session));
  }
  // The pointer leads into outputPanes, so it must not be kept across a call that may add entries.
  const ReplayOutputPane* pane(const ReplayPaneKey& key) const {
    for (const ReplayOutputPane& p : context.outputPanes) {
      if (p.key == key) return &p;
    }
    return nullptr;
  }

  // The store is declared before the handler that holds its address: members are built in this
  // order and destroyed in reverse.
  MemoryRecordStore store{[] { return threePanes(); }};
  ResumeReplayHandler context{Greet{}, BudgetSettings{}, &store};
  Terminal shown;
  const ReplayPaneKey a{&shown, 1}, b{&shown, 2}, unnumbered{&shown, 3}, c{&shown, 4}, unlisted{&shown, 5};
};

TEST_F(ReplayCallbacks, OutputGoesToTheSinkAndMarksItsPane) {
  struct Case {
    const char* name;
    bool sink;
    bool takes;
    bool session;
    // A pointer to member, because the keys belong to the fixture object. It also lets the table
    // name pane c, which the loop variable c hides further down.
    const ReplayPaneKey ReplayCallbacks::*key;
    uint8_t answer;
    bool marked;     // the pane has an entry with output
    uint64_t value;  // the entry's value
  };
  const Case cases[] = {
      {"no sink", false, false, true, &ReplayCallbacks::a, 0, false, 0},
      // The value of the first pane the session numbers alike.
      {"taken", true, true, true, &ReplayCallbacks::b, 1, true, 70},
      {"refused by the sink", true, false, true, &ReplayCallbacks::c, 0, true, 80},
      {"a pane without a number", true, true, true, &ReplayCallbacks::unnumbered, 1, true, 0},
      {"a pane the session does not list", true, true, true, &ReplayCallbacks::unlisted, 1, true, 0},
      {"no session", true, true, false, &ReplayCallbacks::b, 1, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    context.outputPanes.clear();
    context.currentSession.reset();
    if (c.session) attach(true);
    RecordingSink sink(c.takes);
    context.outputSink = c.sink ? &sink : nullptr;
    // Both flags start opposite to what a call to the sink leaves behind, so a case with a sink
    // must change both and the case without one must change neither.
    context.outputSeen = false;
    context.batchTaken = true;
    const ReplayPaneKey& key = this->*c.key;
    EXPECT_EQ(context.onPaneOutput(PaneOutputEvent{key, {}}, {1, 2, 3, 4}), c.answer);
    const ReplayOutputPane* entry = pane(key);
    ASSERT_EQ(entry != nullptr, c.marked);
    EXPECT_EQ(context.outputSeen, c.sink);
    EXPECT_EQ(context.batchTaken, !c.sink);
    // Without a sink there is no entry, and the checks below would read through a null pointer.
    if (!c.sink) continue;
    EXPECT_EQ(context.outputAccepted, c.takes);
    EXPECT_EQ(sink.panes, std::vector<ReplayPaneKey>{key});
    EXPECT_EQ(sink.lastValues, (std::array<uint64_t, 4>{1, 2, 3, 4}));
    EXPECT_TRUE(entry->hasOutput);
    // For b this is 70, not 71: its number 7 is looked up and a is the first row with that number.
    // An unnumbered or unlisted pane gets 0.
    EXPECT_EQ(entry->value, c.value);
  }
}

// Covers the ways a batch ends without effect. The answer differs, though: with no sink the batch
// counts as handled and gives 1, while a missing or unready session or an unnumbered pane gives 0.
TEST_F(ReplayCallbacks, BatchesAreTakenOnlyForPanesTheReadySessionNumbers) {
  ASSERT_TRUE(ResumeReplay::run(context));
  struct Case {
    const char* name;
    bool sink;
    bool session;
    bool ready;
    const ReplayPaneKey ReplayCallbacks::*key;
    uint8_t answer;
  };
  const Case cases[] = {
      {"no sink: handled", false, true, true, &ReplayCallbacks::a, 1},
      {"no session", true, false, true, &ReplayCallbacks::a, 0},
      {"a session not ready", true, true, false, &ReplayCallbacks::a, 0},
      {"a pane the session does not list", true, true, true, &ReplayCallbacks::unlisted, 0},
      {"a pane without a number", true, true, true, &ReplayCallbacks::unnumbered, 0},
  };
  RecordingSink sink(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    context.currentSession.reset();
    if (c.session) attach(c.ready);
    context.outputSink = c.sink ? &sink : nullptr;
    EXPECT_EQ(context.onPaneBatch(this->*c.key, 5, 6), c.answer);
    // Nothing was applied.
    EXPECT_FALSE(context.firstBatchApplied);
    EXPECT_EQ(context.phase, 0);
    EXPECT_TRUE(context.outputPanes.empty());
    // The attached session has an update pending that names this pane, so a mark here would mean
    // the update was applied too early.
    EXPECT_FALSE(context.paneTable[1].removed);
  }
  EXPECT_TRUE(sink.panes.empty());
}

TEST_F(ReplayCallbacks, OnlyTheFirstBatchAppliesTheStateUpdate) {
  ASSERT_TRUE(ResumeReplay::run(context));
  RecordingSink sink(true);
  context.outputSink = &sink;
  attach(true);
  // Output comes first so that outputSeen is set, and the batch below can be seen to clear it.
  EXPECT_EQ(context.onPaneOutput(PaneOutputEvent{b, {}}, {}), 1);
  ASSERT_TRUE(context.outputSeen);

  // Through the batch interface, as a session holds it.
  PaneBatchListener& batches = context;
  EXPECT_EQ(batches.onPaneBatch(b, 5, 6), 1);
  EXPECT_TRUE(context.firstBatchApplied);
  EXPECT_EQ(context.phase, 2);
  EXPECT_TRUE(context.batchTaken);
  EXPECT_FALSE(context.outputSeen);
  EXPECT_FALSE(context.currentSession->pendingUpdate.has_value());
  EXPECT_FALSE(context.paneTable[0].removed);
  EXPECT_TRUE(context.paneTable[1].removed);  // kStale left the session
  // Every pane the session lists has its entry; the batch is the pane's.
  for (const ReplayPaneKey& key : {a, b, unnumbered, c}) EXPECT_NE(pane(key), nullptr);
  EXPECT_EQ(pane(b)->batch[0], 5u);
  EXPECT_EQ(pane(b)->batch[1], 6u);
  EXPECT_EQ(pane(b)->batchesTaken, 1u);
  // Pane a shares its number with b but not its key, so b's batch is not counted for it.
  EXPECT_EQ(pane(a)->batchesTaken, 0u);

  // A later update waits: only the first batch applies one.
  context.currentSession->pendingUpdate = SessionStateUpdate{{kShown}};
  // The other interface of the handler leads to the same state: c's batch is counted, but the new
  // update stays pending and kShown keeps its row unmarked.
  PaneEventListener& events = context;
  EXPECT_EQ(events.onPaneBatch(c, 7, 8), 1);
  EXPECT_TRUE(context.currentSession->pendingUpdate.has_value());
  EXPECT_FALSE(context.paneTable[0].removed);
  EXPECT_EQ(pane(c)->batchesTaken, 1u);
}

}  // namespace
}  // namespace talvenrik::replay_test
