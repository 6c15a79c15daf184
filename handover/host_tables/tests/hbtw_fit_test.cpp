// The workspace blob's allowances as the offer measures them, against the
// reader that applies them, at and just past every one; and what the offer
// leaves out so that tables a host may legally keep always read back.

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "handover/host_tables/tests/hbtw_fixture.h"
#include "handover/host_tables/workspace_tables.h"

// A named namespace: the unity build joins this file with the blob's tests.
namespace talvenrik::hbtw_fit_cases {

using namespace hbtw_fixture;

// The two answers that matter here: 256 when the blob reads whole, and 2 when some allowance is
// passed.
constexpr uint16_t kRead = 256;
constexpr uint16_t kOverLimit = 2;

// Uses the checking pass alone. The expectation on the bytes separates a blob that could not be
// sealed from one that the reader refuses.
uint16_t readStatus(const WorkspaceTables& tables) {
  const std::vector<uint8_t> bytes = sealHbtw(tables);
  EXPECT_FALSE(bytes.empty());
  return decodeHbtw(bytes, nullptr).value;
}

// A kept record of one workspace: `windows` windows of `tabs` tabs, each tab
// one pane, whose title carries `titleBytes`.
WorkspaceRecord recordOf(uint32_t number, std::size_t windows, std::size_t tabs, std::size_t titleBytes) {
  WorkspaceRecord record;
  // The name is built from the number because the refusal text is later searched for it, as in
  // "kept 100".
  record.name = "kept " + std::to_string(number);
  record.workspaceID = number;
  for (std::size_t w = 0; w < windows; ++w) {
    PlanWindow& window = record.windows.emplace_back();
    for (std::size_t t = 0; t < tabs; ++t) window.tabs.push_back(PlanTab{"", leafSpec(std::string(titleBytes, 't'), ""), 0});
  }
  // One pane entry for each leaf, since each tab made above has a single pane. The reader refuses
  // more entries than leaves.
  record.panes.resize(windows * tabs);
  return record;
}

// Tables of one small workspace and nothing else, with room in the counters
// for every number the cases below use.
WorkspaceTables smallTables() {
  WorkspaceTables tables;
  tables.idCounters = {1, 1, 5000, 5000, 5000, 1};
  tables.nextSession = 5000;
  tables.nextClient = 5000;
  tables.workspaces = {workspaceOf(1, {windowOf(2, {tabOf(3, treeOf({4}))})}, 1)};
  // The path is text and is charged as such, so the text allowance is already partly used. The
  // fills measure what is used before they add the rest.
  tables.layoutsPath = "/run/talvenrik/host.sock.layouts";
  return tables;
}

// Fills the tables to `count` of one allowance with what a host keeps.
struct AllowanceCase {
  const char* name;
  // Taken from the limits themselves and not repeated as a number, so the cases follow when an
  // allowance changes.
  uint64_t limit;
  std::function<void(WorkspaceTables&, uint64_t count)> fill;
  bool sheddable;  // whether the offer can leave the filling out
  // A kept record that the refusal names when the filling cannot be left out.
  const char* namedRecord = nullptr;
};

// Brings the text charge to exactly the total by growing the live workspace's name, one byte per
// letter. The assertion guards the unsigned subtraction, which would wrap to a huge length if more
// than the total were already used.
void padTexts(WorkspaceTables& tables, uint64_t total) {
  const uint64_t used = hbtwChargesOf(tables).texts;
  ASSERT_LE(used, total);
  tables.workspaces[0].name.append(total - used, 'n');
}

// Each fill starts from smallTables and has to land on the count exactly, because the tests ask
// for the limit and for one more. It should also stay within the other allowances, or the answer
// at the limit would come from one of those.
std::vector<AllowanceCase> allowanceCases() {
  return {
      {"texts of kept records", HbtwLimits::kTextBytes,
       [](WorkspaceTables& t, uint64_t count) {
         // Forty titles of 1024 bytes make 40960, and the last record's name takes up what is
         // missing. One byte over is then cured by leaving out a title.
         for (uint32_t i = 0; i < 40; ++i) t.keptRecords.push_back({100 + i, recordOf(100 + i, 1, 1, 1024)});
         const uint64_t used = hbtwChargesOf(t).texts;
         ASSERT_LE(used, count);
         t.keptRecords.back().record.name.append(count - used, 'k');
       },
       true},
      {"texts of a live workspace's record", HbtwLimits::kTextBytes,
       [](WorkspaceTables& t, uint64_t count) {
         // The working directory takes the remaining bytes. In a kept record such text has to
         // stay, but the record of a workspace that is still live can be left out.
         t.workspaces[0].record = recordOf(1, 1, 1, 0);
         const uint64_t used = hbtwChargesOf(t).texts;
         t.workspaces[0].record->windows[0].tabs[0].layout.workingDirectory.assign(count - used, 'd');
       },
       true},
      {"texts of live names", HbtwLimits::kTextBytes, [](WorkspaceTables& t, uint64_t count) { padTexts(t, count); }, false},
      {"byte strings of the host state file", HbtwLimits::kByteStringBytes,
       [](WorkspaceTables& t, uint64_t count) {
         // The structure record is added first so that its bytes are already charged when the host
         // state is sized to fill the rest.
         t.structureRecords = {structureEntry(1, 3)};
         t.hostStateBytes.assign(count - hbtwChargesOf(t).byteStrings, 1);
       },
       true},
      {"byte strings of structure records", HbtwLimits::kByteStringBytes,
       [](WorkspaceTables& t, uint64_t count) {
         // A published record grown with its copy; an odd byte in the host
         // state file.
         t.structureRecords = {structureEntry(1, 3)};
         // Body and copy are both charged and must match after the revision, so they grow by the
         // same half. An odd byte goes elsewhere: a rest of 101 becomes 50, 50 and 1.
         const uint64_t rest = count - hbtwChargesOf(t).byteStrings;
         StructureRecordSlot& slot = t.structureRecords[0].slot;
         auto copy = std::make_shared<std::vector<uint8_t>>(*slot.published);
         copy->insert(copy->end(), rest / 2, 0);
         slot.body.insert(slot.body.end(), rest / 2, 0);
         slot.published = copy;
         t.hostStateBytes.assign(rest % 2, 1);
       },
       true},
      {"withdrawn structure records", HbtwLimits::kStructureRecords,
       [](WorkspaceTables& t, uint64_t count) {
         // The loop starts at 1 because the published record already counts as one. The added ones
         // have a revision but neither body nor copy, so they use up entries and no byte strings.
         t.structureRecords = {structureEntry(1, 3)};
         for (uint32_t i = 1; i < count; ++i) t.structureRecords.push_back(StructureRecordEntry{1000 + i, {2, {}, nullptr}});
       },
       true},
      {"kept records", HbtwLimits::kKeptRecords,
       [](WorkspaceTables& t, uint64_t count) {
         for (uint32_t i = 0; i < count; ++i) t.keptRecords.push_back({100 + i, recordOf(100 + i, 1, 1, 0)});
       },
       false, "kept 100"},
      {"windows of kept records", HbtwLimits::kWindows,
       [](WorkspaceTables& t, uint64_t count) {
         // Starts at 1 for the live workspace's own window. A record takes at most 16, the most
         // the reader accepts for one, so a count of 512 becomes 31 records of 16 and one of 15.
         uint64_t windows = 1;
         for (uint32_t i = 0; windows < count; ++i) {
           const uint64_t these = std::min<uint64_t>(16, count - windows);
           t.keptRecords.push_back({100 + i, recordOf(100 + i, these, 1, 0)});
           windows += these;
         }
       },
       false, "kept 100"},
      {"tabs of kept records", HbtwLimits::kTabs,
       [](WorkspaceTables& t, uint64_t count) {
         // The live tab counts as the first. With at most 32 tabs in a window, a count of 100
         // becomes three records of 32 and one of 3.
         uint64_t tabs = 1;
         for (uint32_t i = 0; tabs < count; ++i) {
           const uint64_t these = std::min<uint64_t>(32, count - tabs);
           t.keptRecords.push_back({100 + i, recordOf(100 + i, 1, these, 0)});
           tabs += these;
         }
       },
       false, "kept 100"},
      {"labels of objects gone", HbtwLimits::kRegistryEntries,
       [](WorkspaceTables& t, uint64_t count) {
         // The label of the live pane goes in first, because the shedding test looks for it at the
         // front afterwards. The sessions that follow are gone as far as firstWorkspaceLives is
         // concerned.
         t.labels.push_back(LabelEntry{ObjectKind::Pane, 4, "live"});
         for (uint64_t i = 1; i < count; ++i) t.labels.push_back(LabelEntry{ObjectKind::Session, i, "l"});
       },
       true},
      {"tags of objects gone", HbtwLimits::kRegistryEntries,
       [](WorkspaceTables& t, uint64_t count) {
         // Built like the labels: one live entry at the front, then entries for sessions that may
         // be dropped.
         t.tags.push_back(TagEntry{ObjectKind::Pane, 4, {"live"}});
         for (uint64_t i = 1; i < count; ++i) t.tags.push_back(TagEntry{ObjectKind::Session, i, {"t"}});
       },
       true},
      {"live layout leaves", HbtwLimits::kLayoutLeaves,
       [](WorkspaceTables& t, uint64_t count) {
         // The pane of the small workspace is the first leaf. A tree holds at most 64, so a count
         // of 1024 becomes 15 trees of 64 and one of 63.
         uint64_t leaves = 1;
         uint32_t number = 10;
         while (leaves < count) {
           const auto these = static_cast<int32_t>(std::min<uint64_t>(64, count - leaves));
           const uint32_t workspace = number;
           const uint32_t window = number + 1;
           const uint32_t tab = number + 2;
           t.workspaces.push_back(
               workspaceOf(workspace, {windowOf(window, {tabOf(tab, wideTree(static_cast<int32_t>(number), these))})},
                           number));
           // Steps by 100 so that the workspace, window, tab and pane numbers of one round stay
           // clear of the next round's, a tree having at most 64 panes.
           number += 100;
           leaves += static_cast<uint64_t>(these);
         }
       },
       false},
  };
}

// Only the first workspace's objects and pane 4 live.
bool firstWorkspaceLives(const void*, ObjectKind kind, uint64_t number) {
  // Answers true for workspace 1 itself and for pane 4, and false for any other number or kind,
  // window 2 and tab 3 included. The first argument is not used, which is why the tests pass null
  // for it.
  return (kind == ObjectKind::Pane && number == 4) || (kind == ObjectKind::Workspace && number == 1);
}

// The writer's side measures without sealing, and the reader counts while it decodes. If the two
// disagreed by a single unit, tables would be offered that the other side refuses, or held back
// although they fit.
TEST(HbtwFit, TheMeasureAgreesWithTheReaderAtAndJustPastEveryAllowance) {
  for (const AllowanceCase& allowance : allowanceCases()) {
    for (const uint64_t count : {allowance.limit, allowance.limit + 1}) {
      SCOPED_TRACE(std::string(allowance.name) + " at " + std::to_string(count));
      WorkspaceTables tables = smallTables();
      allowance.fill(tables, count);
      const bool over = count > allowance.limit;
      // overAllowance returns a text that is empty when everything fits, so it serves both as the
      // test and as the failure message.
      EXPECT_EQ(hbtwChargesOf(tables).overAllowance().empty(), !over) << hbtwChargesOf(tables).overAllowance();
      EXPECT_EQ(readStatus(tables), over ? kOverLimit : kRead);
    }
  }
}

// Runs the same fills through fitHbtwAllowances, which changes the tables in place. Three outcomes
// are told apart: nothing to do at the limit, something left out, and a refusal that keeps the
// tables' content and says what is in the way.
TEST(HbtwFit, WhatCanBeMadeAgainIsLeftOutAndAKeptRecordIsNamedNeverLost) {
  for (const AllowanceCase& allowance : allowanceCases()) {
    for (const uint64_t count : {allowance.limit, allowance.limit + 1}) {
      SCOPED_TRACE(std::string(allowance.name) + " at " + std::to_string(count));
      WorkspaceTables tables = smallTables();
      allowance.fill(tables, count);
      // The fit works on the tables themselves, so a copy is needed to show what it kept.
      const WorkspaceTables before = tables;
      const BlobShedding shedding = fitHbtwAllowances(tables, firstWorkspaceLives, nullptr);
      if (count == allowance.limit) {
        // At the limit nothing is left out.
        EXPECT_TRUE(shedding.notes.empty());
        EXPECT_TRUE(shedding.stillOver.empty());
        EXPECT_EQ(tables.keptRecords, before.keptRecords);
        EXPECT_EQ(tables.hostStateBytes, before.hostStateBytes);
        EXPECT_EQ(tables.labels.size(), before.labels.size());
        continue;
      }
      if (!allowance.sheddable) {
        // Live names and arrangements, and kept records, are never left
        // out: the refusal names the kept record that greeting frees.
        EXPECT_FALSE(shedding.stillOver.empty());
        EXPECT_EQ(tables.keptRecords, before.keptRecords);
        if (allowance.namedRecord != nullptr) {
          EXPECT_NE(shedding.stillOver.find(std::string("the kept record of workspace \"") + allowance.namedRecord +
                                            "\""),
                    std::string::npos)
              << shedding.stillOver;
          EXPECT_NE(shedding.stillOver.find("greet that workspace to restore it"), std::string::npos)
              << shedding.stillOver;
        } else {
          // With no kept record at fault, the text must not mention one, or it would send the user
          // to greet a workspace in vain.
          EXPECT_EQ(shedding.stillOver.find("kept record"), std::string::npos) << shedding.stillOver;
        }
        continue;
      }
      EXPECT_TRUE(shedding.stillOver.empty()) << shedding.stillOver;
      EXPECT_FALSE(shedding.notes.empty());
      // The fit's own verdict is not enough: the reader has to accept what is left.
      EXPECT_EQ(readStatus(tables), kRead);
      // The live workspace, its label and tags stay.
      EXPECT_EQ(tables.workspaces.size(), before.workspaces.size());
      EXPECT_EQ(tables.workspaces[0].name, before.workspaces[0].name);
      if (!before.labels.empty()) {
        // The fill put the live label first, so finding it at the front shows that the fit dropped
        // entries around it and not the entry itself. The check for emptiness matters because
        // front needs an element.
        EXPECT_EQ(tables.labels.front().label, "live");
      }
      if (!before.tags.empty()) {
        EXPECT_EQ(tables.tags.front().tags, std::vector<std::string>{"live"});
      }
    }
  }
}

// Kept records as the daemon orders them, the most recently held first.
void keepNewestFirst(WorkspaceTables& tables, uint32_t count, std::size_t titleBytes) {
  for (uint32_t i = 0; i < count; ++i) {
    WorkspaceRecord record = recordOf(100 + i, 1, 1, titleBytes);
    // Times fall as the index rises, so the last record is the one held longest ago and the first
    // to lose its titles.
    record.recordedUnixSeconds = 1'900'000'000 - i;
    tables.keptRecords.push_back({100 + i, std::move(record)});
  }
}

TEST(HbtwFit, KeptRecordsTravelWholeWithTheOldestTitlesLeftOutFirst) {
  WorkspaceTables tables = smallTables();
  // 64 titles of 1024 bytes are 65536 bytes, the whole text allowance, before any name or path is
  // counted. The tables are therefore sure to be over.
  keepNewestFirst(tables, 64, 1024);
  tables.keptRecords.back().record.name = "old\x1b[31m";
  // Far past the 65536 bytes allowed for byte strings, so a second allowance is exceeded in the
  // same fit.
  tables.hostStateBytes.assign(1048576, 7);
  const WorkspaceTables before = tables;
  const BlobShedding shedding = fitHbtwAllowances(tables, firstWorkspaceLives, nullptr);
  ASSERT_TRUE(shedding.stillOver.empty()) << shedding.stillOver;
  EXPECT_EQ(readStatus(tables), kRead);
  EXPECT_TRUE(tables.hostStateBytes.empty());
  // Every record travels; 64 KiB of text holds 63 titles of 1 KiB beside
  // the rest, so the least recently held record's title alone goes.
  ASSERT_EQ(tables.keptRecords.size(), before.keptRecords.size());
  for (std::size_t i = 0; i < tables.keptRecords.size(); ++i) {
    SCOPED_TRACE(i);
    const KeptWorkspaceRecord& kept = tables.keptRecords[i];
    EXPECT_EQ(kept.workspaceID, before.keptRecords[i].workspaceID);
    EXPECT_EQ(kept.record.windows[0].tabs[0].layout.title.size(), i + 1 == tables.keptRecords.size() ? 0u : 1024u);
  }
  // One note for each thing left out, in the order in which the checks below index them: the host
  // state first, the titles second.
  ASSERT_EQ(shedding.notes.size(), 2u);
  EXPECT_NE(shedding.notes[0].find("1048576 bytes"), std::string::npos) << shedding.notes[0];
  EXPECT_NE(shedding.notes[1].find("the titles of 1 panes of kept workspace records (1024 bytes"), std::string::npos)
      << shedding.notes[1];
}

TEST(HbtwFit, AKeptRecordThatCannotTravelIsNamedWithItsControlsEscaped) {
  WorkspaceTables tables = smallTables();
  // No titles at all, so there is nothing in these records that the fit could leave out.
  keepNewestFirst(tables, 20, 0);
  // Working directories make the layout: they are never left out.
  for (std::size_t i = 0; i < tables.keptRecords.size(); ++i) {
    // 19 directories of 3300 bytes and one of 4096 make 66796, past 65536 without any names.
    // Record 7 takes the most and stands in the middle, so it can be picked for its size and not
    // for its place.
    tables.keptRecords[i].record.windows[0].tabs[0].layout.workingDirectory.assign(i == 7 ? 4096 : 3300, 'd');
  }
  // The name is nine bytes long: four letters, one escape character and four more. With the
  // directory of 4096 that gives the 4105 bytes expected in the message.
  tables.keptRecords[7].record.name = "beta\x1b[31m";
  const WorkspaceTables before = tables;
  const BlobShedding shedding = fitHbtwAllowances(tables, firstWorkspaceLives, nullptr);
  EXPECT_EQ(tables.keptRecords, before.keptRecords);
  EXPECT_NE(shedding.stillOver.find("the texts: "), std::string::npos) << shedding.stillOver;
  // The doubled backslash expects the escape character spelled out as text, so that a terminal
  // showing the message does not act on it.
  EXPECT_NE(shedding.stillOver.find("of which the kept record of workspace \"beta\\x1b[31m\" (1 panes) takes 4105 "
                                    "bytes; a kept record is not left out: greet that workspace to restore it "
                                    "(closing its panes then discards it), then upgrade again"),
            std::string::npos)
      << shedding.stillOver;
}

TEST(HbtwFit, StructureRecordsKeepTheirRevisionsAndAreMarkedForRepublishing) {
  WorkspaceTables tables = smallTables();
  tables.structureRecords = {structureEntry(1, 41)};
  auto grown = std::make_shared<std::vector<uint8_t>>(*tables.structureRecords[0].slot.published);
  grown->insert(grown->end(), 40000, 0);
  // Body and copy grow alike, as the reader demands. Together they come to over 80000 bytes, past
  // the allowance of 65536.
  tables.structureRecords[0].slot.body.insert(tables.structureRecords[0].slot.body.end(), 40000, 0);
  tables.structureRecords[0].slot.published = grown;
  // Cleared beforehand, so that the 1 checked below must have been set by the fit.
  tables.recordsNeedUpkeep = 0;
  // No function for what lives is given; these tables have no labels or tags for it to judge.
  const BlobShedding shedding = fitHbtwAllowances(tables, nullptr, nullptr);
  ASSERT_TRUE(shedding.stillOver.empty());
  ASSERT_EQ(tables.structureRecords.size(), 1u);
  // The body is dropped but the number stays, so the count of revisions is not started over.
  EXPECT_EQ(tables.structureRecords[0].slot.revision, 41u);
  EXPECT_TRUE(tables.structureRecords[0].slot.body.empty());
  EXPECT_EQ(tables.recordsNeedUpkeep, 1);
  WorkspaceTables back;
  // The emptied record also has to pass the reader, which accepts a missing copy as long as there
  // are no body bytes, and the revision must survive the trip.
  EXPECT_EQ(decodeHbtw(sealHbtw(tables), &back).value, kRead);
  EXPECT_EQ(back.structureRecords[0].slot.revision, 41u);
}

// Tables a long-lived host reaches: kept records with long titles and
// directories, a large host state file, many labels and tags of objects
// gone and of live ones. Whatever the mix, the fitted tables read back with
// every kept record, or the fit names the kept record that holds it back.
TEST(HbtwFit, GeneratedKeptStateReadsBackWholeOrNamesAKeptRecord) {
  // The seed is fixed so that a failing round can be run again; the trace names the round.
  std::mt19937_64 random(2027);
  // Gives a number from 0 to below - 1, and 0 when there is nothing to choose from, which avoids a
  // division by zero.
  const auto pick = [&](uint64_t below) { return below == 0 ? 0 : random() % below; };
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    WorkspaceTables tables = smallTables();
    // From 0 to 64 records, so their number stays within its allowance, while their windows, tabs
    // and texts may well go past theirs.
    const uint64_t kept = pick(65);
    for (uint32_t i = 0; i < kept; ++i) {
      WorkspaceRecord record = recordOf(100 + i, 1 + pick(16), 1 + pick(4), pick(1025));
      record.windows[0].tabs[0].layout.workingDirectory.assign(pick(4097), 'd');
      record.label = std::string(pick(65), 'l');
      tables.keptRecords.push_back({100 + i, std::move(record)});
    }
    if (pick(2) == 0) tables.workspaces[0].record = recordOf(1, 1 + pick(16), 1 + pick(32), pick(1025));
    // Half of the rounds draw up to 1 MiB and half stay under 1 KiB, so that some rounds have to
    // shed the host state and others do not.
    tables.hostStateBytes.assign(pick(2) == 0 ? pick(1048577) : pick(1024), 1);
    for (uint64_t i = 1, n = pick(4097); i < n; ++i) {
      // Lengths from 1 to 64, the range the reader accepts; an empty or longer label would be
      // refused for itself and hide what the round is about.
      tables.labels.push_back(LabelEntry{ObjectKind::Session, i, std::string(1 + pick(64), 'x')});
    }
    for (uint64_t i = 1, n = pick(600); i < n; ++i) {
      tables.tags.push_back(TagEntry{ObjectKind::Tab, i, {std::string(1 + pick(64), 'a'), "b"}});
    }
    // Measured before the fit changes the tables. The fit may stay silent exactly when nothing was
    // over to begin with.
    const bool fitted = hbtwChargesOf(tables).overAllowance().empty();
    const std::vector<KeptWorkspaceRecord> before = tables.keptRecords;
    const BlobShedding shedding = fitHbtwAllowances(tables, firstWorkspaceLives, nullptr);
    EXPECT_EQ(shedding.notes.empty() && shedding.stillOver.empty(), fitted);
    // Every kept record stays, at most without its titles.
    ASSERT_EQ(tables.keptRecords.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
      EXPECT_EQ(tables.keptRecords[i].record.windows.size(), before[i].record.windows.size());
      EXPECT_EQ(tables.keptRecords[i].record.windows[0].tabs[0].layout.workingDirectory,
                before[i].record.windows[0].tabs[0].layout.workingDirectory);
    }
    if (shedding.stillOver.empty()) {
      ASSERT_EQ(readStatus(tables), kRead);
    } else {
      EXPECT_NE(shedding.stillOver.find("the kept record of"), std::string::npos) << shedding.stillOver;
      // A refusal has to be a true one: the tables it leaves behind really are past an allowance
      // for the reader.
      EXPECT_EQ(readStatus(tables), kOverLimit);
    }
  }
}

}  // namespace talvenrik::hbtw_fit_cases
