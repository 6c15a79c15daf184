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
bool byteStringsOver(const HbtwCharges& charges) { return charges.byteStrings > kHbtwByteStringBytes; }

bool textsOrRecordsOver(const HbtwCharges& charges) {
  return charges.texts > kHbtwTextBytes || charges.workspaces > kHbtwWorkspaceLimit ||
         charges.keptRecords > kHbtwKeptRecordLimit || charges.windows > kHbtwWindowLimit ||
         charges.tabs > kHbtwTabLimit || charges.labels > kHbtwRegistryLimit ||
         charges.taggedObjects > kHbtwRegistryLimit;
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

std::string HbtwCharges::overAllowance() const {
  struct Allowance {
    const char* name;
    uint64_t charged;
    uint64_t allowed;
    const char* unit;
  };
  const Allowance allowances[] = {
      {"the texts", texts, kHbtwTextBytes, " bytes"},
      {"the byte strings", byteStrings, kHbtwByteStringBytes, " bytes"},
      {"the workspaces and kept records", workspaces, kHbtwWorkspaceLimit, ""},
      {"the kept records", keptRecords, kHbtwKeptRecordLimit, ""},
      {"the windows", windows, kHbtwWindowLimit, ""},
      {"the tabs", tabs, kHbtwTabLimit, ""},
      {"the layout leaves", layoutLeaves, kHbtwLayoutLeafLimit, ""},
      {"the pane and session pairs", panePairs, kHbtwPanePairLimit, ""},
      {"the structure records", structureRecords, kHbtwStructureRecordLimit, ""},
      {"the labelled objects", labels, kHbtwRegistryLimit, ""},
      {"the tagged objects", taggedObjects, kHbtwRegistryLimit, ""},
  };
  for (const Allowance& allowance : allowances) {
    if (allowance.charged <= allowance.allowed) continue;
    return std::string(allowance.name) + ": " + std::to_string(allowance.charged) + allowance.unit + ", at most " +
           std::to_string(allowance.allowed);
  }
  return {};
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
  if (charges.structureRecords > kHbtwStructureRecordLimit) {
    const auto comesBack = [&tables](uint32_t number) {
      return std::any_of(tables.workspaces.begin(), tables.workspaces.end(),
                         [&](const WorkspaceEntry& entry) { return entry.number == number; }) ||
             std::any_of(tables.keptRecords.begin(), tables.keptRecords.end(),
                         [&](const KeptWorkspaceRecord& kept) { return kept.workspaceID == number; });
    };
    std::size_t shed = 0;
    std::erase_if(tables.structureRecords, [&](const StructureRecordEntry& entry) {
      if (charges.structureRecords - shed <= kHbtwStructureRecordLimit || bytesOf(entry) != 0 ||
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
  // successor's next write of the host state file, so those go before any
  // kept record; the record of a workspace without panes goes last.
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

  std::size_t keptShed = 0;
  while (textsOrRecordsOver(charges) && keptShed < tables.keptRecords.size()) {
    const KeptWorkspaceRecord& oldest = tables.keptRecords[keptShed];
    HbtwCharges share = hbtwChargesOf(oldest.record);
    share.workspaces = 1;
    share.keptRecords = 1;
    charges.add(share, true);
    shedding.notes.push_back("the kept record of " + oldest.record.describe() +
                             " (the oldest kept first); it cannot be restored after the upgrade");
    ++keptShed;
  }
  tables.keptRecords.erase(tables.keptRecords.begin(), tables.keptRecords.begin() + static_cast<std::ptrdiff_t>(keptShed));

  shedLiveRecords(false);

  shedding.stillOver = charges.overAllowance();
  return shedding;
}

}  // namespace talvenrik
