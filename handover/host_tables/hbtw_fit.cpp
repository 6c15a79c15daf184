// The allowances of the workspace blob measured before it is written, and
// what a predecessor leaves out so that its successor's reader takes the
// rest: a host may keep more than one blob carries (64 records of up to a
// megabyte on disk, against 65536 bytes of text in the blob), and an
// upgrade must not be refused for what the host kept legally.

#include <algorithm>
#include <numeric>

#include "handover/host_tables/workspace_tables.h"

namespace talvenrik {

namespace {

uint64_t textsOf(std::span<const std::string> texts) {
  return std::accumulate(texts.begin(), texts.end(), uint64_t{0},
                         [](uint64_t sum, const std::string& text) { return sum + text.size(); });
}

uint64_t textsOf(const LayoutSpec& node) {
  uint64_t bytes = node.sshDestination.size() + node.title.size() + node.workingDirectory.size();
  for (const LayoutSpec& child : node.children) bytes += textsOf(child);
  return bytes;
}

HbtwCharges chargesOf(const WorkspaceEntry& entry) {
  HbtwCharges charges;
  charges.workspaces = 1;
  charges.texts = entry.name.size();
  charges.windows = entry.windows.size();
  for (const WindowEntry& window : entry.windows) {
    charges.tabs += window.tabs.size();
    for (const TabEntry& tab : window.tabs) {
      charges.texts += tab.name.size();
      charges.layoutLeaves += static_cast<uint64_t>(std::max(tab.tree.leafCount, 0));
    }
  }
  charges.panePairs = entry.paneSessions.size();
  if (entry.record) charges.add(hbtwChargesOf(*entry.record));
  return charges;
}

uint64_t bytesOf(const StructureRecordEntry& entry) {
  return entry.slot.body.size() + (entry.slot.published ? entry.slot.published->size() : 0);
}

// The allowances a step of the shedding can relieve: byte strings, or the
// texts and the counts that records and registry entries take.
bool byteStringsOver(const HbtwCharges& charges) { return charges.byteStrings > HbtwLimits::kByteStringBytes; }

bool textsOrRecordsOver(const HbtwCharges& charges) {
  return charges.texts > HbtwLimits::kTextBytes || charges.workspaces > HbtwLimits::kWorkspaces ||
         charges.keptRecords > HbtwLimits::kKeptRecords || charges.windows > HbtwLimits::kWindows ||
         charges.tabs > HbtwLimits::kTabs || charges.labels > HbtwLimits::kRegistryEntries ||
         charges.taggedObjects > HbtwLimits::kRegistryEntries;
}

}  // namespace

void HbtwCharges::add(const HbtwCharges& other, bool remove) {
  const auto apply = [remove](uint64_t& total, uint64_t part) { total = remove ? total - part : total + part; };
  apply(texts, other.texts);
  apply(byteStrings, other.byteStrings);
  apply(workspaces, other.workspaces);
  apply(keptRecords, other.keptRecords);
  apply(windows, other.windows);
  apply(tabs, other.tabs);
  apply(layoutLeaves, other.layoutLeaves);
  apply(panePairs, other.panePairs);
  apply(structureRecords, other.structureRecords);
  apply(labels, other.labels);
  apply(taggedObjects, other.taggedObjects);
}

namespace {

// Each allowance with the charge that goes against it, in the order the
// log names them.
struct Allowance {
  const char* name;
  uint64_t HbtwCharges::*charged;
  uint64_t allowed;
  const char* unit;
};

constexpr Allowance kAllowances[] = {
    {"the texts", &HbtwCharges::texts, HbtwLimits::kTextBytes, " bytes"},
    {"the byte strings", &HbtwCharges::byteStrings, HbtwLimits::kByteStringBytes, " bytes"},
    {"the workspaces and kept records", &HbtwCharges::workspaces, HbtwLimits::kWorkspaces, ""},
    {"the kept records", &HbtwCharges::keptRecords, HbtwLimits::kKeptRecords, ""},
    {"the windows", &HbtwCharges::windows, HbtwLimits::kWindows, ""},
    {"the tabs", &HbtwCharges::tabs, HbtwLimits::kTabs, ""},
    {"the layout leaves", &HbtwCharges::layoutLeaves, HbtwLimits::kLayoutLeaves, ""},
    {"the pane and session pairs", &HbtwCharges::panePairs, HbtwLimits::kPanePairs, ""},
    {"the structure records", &HbtwCharges::structureRecords, HbtwLimits::kStructureRecords, ""},
    {"the labelled objects", &HbtwCharges::labels, HbtwLimits::kRegistryEntries, ""},
    {"the tagged objects", &HbtwCharges::taggedObjects, HbtwLimits::kRegistryEntries, ""},
};

const Allowance* firstOver(const HbtwCharges& charges) {
  for (const Allowance& allowance : kAllowances) {
    if (charges.*allowance.charged > allowance.allowed) return &allowance;
  }
  return nullptr;
}

// What one kept record charges, itself counted among the workspaces.
HbtwCharges keptShare(const KeptWorkspaceRecord& kept) {
  HbtwCharges share = hbtwChargesOf(kept.record);
  share.workspaces = 1;
  share.keptRecords = 1;
  return share;
}

uint64_t titlesOf(const LayoutSpec& node) {
  uint64_t bytes = node.title.size();
  for (const LayoutSpec& child : node.children) bytes += titlesOf(child);
  return bytes;
}

// Empties the titles under `node`; the panes whose title went.
std::size_t dropTitles(LayoutSpec& node) {
  std::size_t dropped = node.title.empty() ? 0 : 1;
  node.title.clear();
  for (LayoutSpec& child : node.children) dropped += dropTitles(child);
  return dropped;
}

}  // namespace

std::string HbtwCharges::overAllowance() const {
  const Allowance* over = firstOver(*this);
  if (over == nullptr) return {};
  return std::string(over->name) + ": " + std::to_string(this->*over->charged) + over->unit + ", at most " +
         std::to_string(over->allowed);
}

HbtwCharges hbtwChargesOf(const WorkspaceRecord& record) {
  HbtwCharges charges;
  charges.texts = record.name.size() + record.label.size() + textsOf(record.tags) + textsOf(record.windowLabels) +
                  textsOf(record.tabLabels);
  charges.windows = record.windows.size();
  for (const PlanWindow& window : record.windows) {
    charges.tabs += window.tabs.size();
    for (const PlanTab& tab : window.tabs) charges.texts += tab.name.size() + textsOf(tab.layout);
  }
  for (const std::vector<std::string>& tags : record.windowTags) charges.texts += textsOf(tags);
  for (const std::vector<std::string>& tags : record.tabTags) charges.texts += textsOf(tags);
  for (const RecordedPaneInfo& pane : record.panes) {
    charges.texts += pane.label.size() + pane.sessionLabel.size() + textsOf(pane.tags) + textsOf(pane.sessionTags);
  }
  return charges;
}

HbtwCharges hbtwChargesOf(const WorkspaceTables& tables) {
  HbtwCharges charges;
  for (const WorkspaceEntry& entry : tables.workspaces) charges.add(chargesOf(entry));
  for (const KeptWorkspaceRecord& kept : tables.keptRecords) {
    charges.add(hbtwChargesOf(kept.record));
    ++charges.workspaces;
    ++charges.keptRecords;
  }
  charges.structureRecords = tables.structureRecords.size();
  for (const StructureRecordEntry& entry : tables.structureRecords) charges.byteStrings += bytesOf(entry);
  charges.labels = tables.labels.size();
  for (const LabelEntry& label : tables.labels) charges.texts += label.label.size();
  charges.taggedObjects = tables.tags.size();
  for (const TagEntry& tagged : tables.tags) charges.texts += textsOf(tagged.tags);
  charges.texts += tables.layoutsPath.size();
  charges.byteStrings += tables.hostStateBytes.size();
  return charges;
}

BlobShedding fitHbtwAllowances(WorkspaceTables& tables, HbtwObjectLives lives, const void* context) {
  BlobShedding shedding;
  HbtwCharges charges = hbtwChargesOf(tables);

  // A slot of a workspace that neither lives nor is kept only remembers the
  // revision of a record withdrawn; its number never comes back.
  if (charges.structureRecords > HbtwLimits::kStructureRecords) {
    const auto comesBack = [&tables](uint32_t number) {
      return std::any_of(tables.workspaces.begin(), tables.workspaces.end(),
                         [&](const WorkspaceEntry& entry) { return entry.number == number; }) ||
             std::any_of(tables.keptRecords.begin(), tables.keptRecords.end(),
                         [&](const KeptWorkspaceRecord& kept) { return kept.workspaceID == number; });
    };
    std::size_t shed = 0;
    std::erase_if(tables.structureRecords, [&](const StructureRecordEntry& entry) {
      if (charges.structureRecords - shed <= HbtwLimits::kStructureRecords || bytesOf(entry) != 0 ||
          comesBack(entry.workspaceID)) {
        return false;
      }
      ++shed;
      return true;
    });
    if (shed != 0) {
      charges.structureRecords -= shed;
      shedding.notes.push_back(std::to_string(shed) + " withdrawn structure records of workspaces gone");
    }
  }

  if (byteStringsOver(charges) && !tables.hostStateBytes.empty()) {
    shedding.notes.push_back("the last written copy of the host state file (" +
                             std::to_string(tables.hostStateBytes.size()) +
                             " bytes) stays on disk only; the successor writes the file anew");
    charges.byteStrings -= tables.hostStateBytes.size();
    tables.hostStateBytes.clear();
  }
  if (byteStringsOver(charges)) {
    std::vector<StructureRecordEntry*> largestFirst;
    for (StructureRecordEntry& entry : tables.structureRecords) {
      if (bytesOf(entry) != 0) largestFirst.push_back(&entry);
    }
    std::stable_sort(largestFirst.begin(), largestFirst.end(),
                     [](const StructureRecordEntry* a, const StructureRecordEntry* b) { return bytesOf(*a) > bytesOf(*b); });
    std::size_t shed = 0;
    uint64_t bytes = 0;
    for (StructureRecordEntry* entry : largestFirst) {
      if (!byteStringsOver(charges)) break;
      const uint64_t size = bytesOf(*entry);
      charges.byteStrings -= size;
      bytes += size;
      ++shed;
      // The revision travels, so that the one the successor publishes next
      // is newer than any a client holds.
      entry->slot.body.clear();
      entry->slot.published.reset();
    }
    if (shed != 0) {
      tables.recordsNeedUpkeep = 1;
      shedding.notes.push_back(std::to_string(shed) + " published structure records (" + std::to_string(bytes) +
                               " bytes) travel as their revisions alone; the successor publishes them again");
    }
  }

  if (textsOrRecordsOver(charges) && lives != nullptr) {
    std::size_t gone = 0;
    const auto dropGone = [&](auto& entries, auto textsOfEntry, uint64_t HbtwCharges::*count) {
      std::erase_if(entries, [&](const auto& entry) {
        if (lives(context, entry.kind, entry.number)) return false;
        charges.texts -= textsOfEntry(entry);
        --(charges.*count);
        ++gone;
        return true;
      });
    };
    dropGone(tables.labels, [](const LabelEntry& entry) { return entry.label.size(); }, &HbtwCharges::labels);
    dropGone(tables.tags, [](const TagEntry& entry) { return textsOf(entry.tags); }, &HbtwCharges::taggedObjects);
    if (gone != 0) {
      shedding.notes.push_back(std::to_string(gone) + " labels and tag lists of objects that no longer exist");
    }
  }

  // A live workspace's own record is made again from its panes at the
  // successor's next write of the host state file, so those go before the
  // titles of kept records; the record of a workspace without panes goes
  // last.
  const auto shedLiveRecords = [&](bool withPanes) {
    for (WorkspaceEntry& entry : tables.workspaces) {
      if (!textsOrRecordsOver(charges)) return;
      if (!entry.record || entry.paneSessions.empty() == withPanes) continue;
      charges.add(hbtwChargesOf(*entry.record), true);
      entry.record.reset();
      shedding.notes.push_back("the record of the live " + WorkspaceRecord::describe(entry.name, entry.number) +
                               (withPanes ? "; the successor records it again from its panes"
                                          : "; it cannot be restored after the upgrade"));
    }
  };
  shedLiveRecords(true);

  // A restore starts new programs, which set their own titles: those of
  // the least recently held records go first.
  if (charges.texts > HbtwLimits::kTextBytes) {
    // The host lists them the most recently held first, so a later entry
    // of the same time is the older.
    std::vector<KeptWorkspaceRecord*> oldestFirst;
    for (auto kept = tables.keptRecords.rbegin(); kept != tables.keptRecords.rend(); ++kept) oldestFirst.push_back(&*kept);
    std::stable_sort(oldestFirst.begin(), oldestFirst.end(), [](const KeptWorkspaceRecord* a, const KeptWorkspaceRecord* b) {
      return a->record.recordedUnixSeconds < b->record.recordedUnixSeconds;
    });
    std::size_t panes = 0;
    uint64_t bytes = 0;
    for (KeptWorkspaceRecord* kept : oldestFirst) {
      if (charges.texts <= HbtwLimits::kTextBytes) break;
      for (PlanWindow& window : kept->record.windows) {
        for (PlanTab& tab : window.tabs) {
          const uint64_t titles = titlesOf(tab.layout);
          charges.texts -= titles;
          bytes += titles;
          panes += dropTitles(tab.layout);
        }
      }
    }
    if (panes != 0) {
      shedding.notes.push_back("the titles of " + std::to_string(panes) + " panes of kept workspace records (" +
                               std::to_string(bytes) + " bytes; a restore starts new programs, which set their own)");
    }
  }

  shedLiveRecords(false);

  shedding.stillOver = charges.overAllowance();
  // What is still over is named by the kept record that takes most of it:
  // greeting that workspace makes it live, and a live workspace's record
  // is made again from its panes.
  const Allowance* over = firstOver(charges);
  const KeptWorkspaceRecord* largest = nullptr;
  uint64_t largestShare = 0;
  for (const KeptWorkspaceRecord& kept : tables.keptRecords) {
    if (over == nullptr) break;
    const uint64_t share = keptShare(kept).*over->charged;
    if (share > largestShare) {
      largest = &kept;
      largestShare = share;
    }
  }
  if (largest != nullptr) {
    shedding.stillOver += ", of which the kept record of " + largest->record.describe() + " (" +
                          std::to_string(largest->record.panes.size()) + " panes) takes " +
                          std::to_string(largestShare) + over->unit +
                          "; a kept record is not left out: greet that workspace to restore it (closing its panes "
                          "then discards it), then upgrade again";
  }
  return shedding;
}

}  // namespace talvenrik
