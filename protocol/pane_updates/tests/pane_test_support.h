#pragma once

// An attachment in the Attached state with real terminals behind its
// panes, and the frames it queued cut apart: what the update-pass and
// pane-frame tests share.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/attachment.h"
#include "protocol/frames/tests/wire_frames.h"
#include "terminal/parser/terminal.h"
#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik::pane_test {

using Octets = std::vector<uint8_t>;

using PassFrame = test_support::WireFrame;

// Moves everything queued (bulk chunks too) and cuts it into frames.
inline std::vector<PassFrame> drainAll(Attachment& a) {
  Octets wire;
  while (a.queue.fill(wire, true, 65535) != FillResult::Nothing) {
  }
  a.pacer.noteSent(wire.size());
  return test_support::cutFrames(wire);
}

inline size_t countOf(const std::vector<PassFrame>& frames, FrameKind k) {
  size_t n = 0;
  for (const PassFrame& f : frames) n += f.kind == kind(k) ? 1 : 0;
  return n;
}

// A pane with a real terminal, published as a session publishes it.
struct LivePane {
  std::unique_ptr<Terminal> terminal = std::make_unique<Terminal>();
  PaneState state;

  explicit LivePane(uint64_t id, int rows = 24, int columns = 80) {
    terminal->scrollbackLimit = 10000;
    (void)terminal->resize(rows, columns, false);
    state.terminal = terminal.get();
    state.paneIdentity = {id, 9};
    state.effectLog.logIdentity = state.paneIdentity;
  }
  void publish(std::string_view output = {}) {
    if (!output.empty()) (void)testing_support::feed(*terminal, output);
    ++state.frameGeneration;
    state.statusPublished = state.snapshot.capture(*terminal) ? 1 : 0;
    state.published = 1;
    ++state.hintGeneration;
    state.publishImages();
  }
  // Publishes the lines "1" to "count" and opens region epoch 1 over the
  // history they leave.
  RegionSource& publishNumberedLines(int count) {
    std::string output;
    for (int i = 1; i <= count; ++i) output += std::to_string(i) + "\r\n";
    publish(output);
    RegionSource& region = state.region;
    region.epoch = 1;
    region.firstLine = terminal->scrollback->firstAbsoluteLine;
    region.endLine = terminal->scrollback->nextAbsoluteLine;
    return region;
  }
};

struct UpdatePass : ::testing::Test {
  Attachment a{AttachmentSettings{}, HostDescription{}, AttachmentHooks{}, 1};
  uint64_t now = 1'000'000;

  UpdatePass() {
    a.state = AttachmentState::Attached;
    a.role = 0;
    a.mayDrive = 1;
    a.clientIdentity = {5, 5};
    a.fallbackIdentity = {7, 7};
  }
  PaneBinding& bind(LivePane& pane) {
    const uint32_t number = a.bindPane(pane.state);
    EXPECT_NE(number, 0u);
    (void)drainAll(a);
    return *a.binding(number);
  }
};

}  // namespace talvenrik::pane_test
