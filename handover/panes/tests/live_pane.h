#pragma once

// A published pane with something in every table of its client-facing
// state, for the tests of the records that carry it.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "protocol/clipboard/clipboard_items.h"
#include "protocol/panes/effect_log.h"
#include "protocol/panes/pane_state.h"
#include "terminal/parser/terminal.h"

namespace talvenrik::handover_testing {

inline constexpr U128 kPane{7, 0xABCD};
inline constexpr U128 kTyping{21, 1};
inline constexpr U128 kViewer{22, 2};

inline void addStatus(PaneState& pane, std::string_view id, uint8_t state, int32_t progress) {
  StatusRecord record;
  ASSERT_TRUE(record.id.assign(id.size(), id.data()).ok);
  ASSERT_TRUE(record.app.assign(5, "build").ok);
  ASSERT_TRUE(record.title.assign(7, "compile").ok);
  record.state = state;
  record.progress = progress;
  pane.inventory.records.push_back(std::move(record));
}

// A published pane with something in every table that travels.
struct LivePane {
  std::unique_ptr<Terminal> terminal = std::make_unique<Terminal>();
  std::unique_ptr<PaneState> pane = std::make_unique<PaneState>();

  LivePane() {
    (void)terminal->resize(24, 80, false);
    PaneState& p = *pane;
    p.terminal = terminal.get();
    p.paneIdentity = kPane;
    p.effectLog.logIdentity = kPane;
    p.published = 1;
    p.statusPublished = 1;
    p.current = 1;
    p.frameGeneration = 9;
    p.lastFull = 4;
    p.publications = 12;
    p.reason = 2;
    p.hintGeneration = 3;
    p.inputEchoGeneration = 10;
    // Interrupt 3 and erase 127 defined, no quit or suspend, at a prompt;
    // the last byte is only carried by the head.
    p.modes[1] = 1;
    p.modes[2] = 3;
    p.modes[3] = 1;
    p.modes[12] = 127;
    p.modes[13] = 1;
    p.modes[15] = 7;
    p.status.first = 77;
    p.status.flags[1] = 1;
    p.status.present[2] = 1;
    p.status.optional[2] = 9;
    for (size_t i = 0; i < p.generationTimes.size(); ++i) p.generationTimes[i] = 1000 + i;
    p.metadata.title = "vim notes.txt";
    p.metadata.rows = 24;
    p.metadata.columns = 80;
    p.metadataVersion = 5;
    p.inventoryVersion = 2;
    addStatus(p, "tools/make", 2, 40);
    addStatus(p, "tools/test", 1, -1);
    p.focusOwners = {kTyping, kViewer};
    p.activeFocusOwners = {kTyping};
    p.status.clients = {kViewer};
    p.focusGrants = 3;
    p.latestInputMicros = 5000;
    p.lastReadMicros = 4000;

    // The line index of a terminal with no history yet.
    RegionSource& region = p.region;
    region.epoch = 1;
    region.firstLine = region.endLine = region.resetLine = terminal->firstAbsoluteLine;
    region.historyGeneration = terminal->clearGeneration;
    region.built = true;

    // Input: typing that waits for the program, and receipts.
    for (uint64_t sequence = 1; sequence <= 3; ++sequence) {
      ProtocolValue text;
      text.value = std::string("ls -l") + std::to_string(sequence);
      EXPECT_EQ(applyClientInput(p, kTyping, sequence, std::move(text), 100 + sequence, kTyping), InputVerdict::Taken);
    }
    ProtocolValue keys;
    KeyRecord key;
    key.physicalKey = 260;
    key.text[0] = 'a';
    key.textLength = 1;
    keys.value = std::vector<KeyRecord>{key};
    EXPECT_EQ(applyClientInput(p, kTyping, 4, std::move(keys), 110, kTyping), InputVerdict::Taken);
    ProtocolValue pointers;
    pointers.value = std::vector<MouseRecord>{MouseRecord{}};
    EXPECT_EQ(applyClientInput(p, kTyping, 5, std::move(pointers), 111, kTyping), InputVerdict::Taken);
    p.receipts.recordTaken(kViewer, 3, 90);
    p.receipts.receipt(kViewer).floor = 2;
    // As the last publication copied them from the receipts.
    p.inputFloors = {{kViewer, 2}};

    // Viewers.
    ViewerEntry& viewer = p.viewers.update(kViewer, false, 50);
    viewer.viewportSize = packSize(24, 80);
    viewer.hasViewportSize = true;
    viewer.viewportSizeTime = 40;

    // Effects: a bell and a clipboard write.
    EXPECT_TRUE(appendBell(p, 1, kViewer).ok);
    ClipboardItems items;
    const uint8_t data[] = {'h', 'i'};
    items.items[0] = {"text/plain", data};
    items.count = 1;
    const auto list = encodeClipboardList(items, kClipboardDataBoundSmall);
    EXPECT_TRUE(list.has_value());
    if (list) {
      EXPECT_TRUE(appendClipboardWrite(p, 0, *list, U128{}).ok);
    }
  }
};

}  // namespace talvenrik::handover_testing
