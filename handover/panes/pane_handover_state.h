#pragma once

// A pane's client-facing state as it travels to a successor host: the head
// record (identity, generations, line index and published images) and the
// client record (input receipts, viewers, client items, published metadata
// and status reports, focus and the effect log). Both are state records; the
// writers read a live `PaneState`, the readers fill a `PaneHandoverState`,
// and `rebuildPaneChannel` turns that into the successor's `PaneState`.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/byte_codec.h"
#include "handover/records/state_writer.h"
#include "handover/terminal/terminal_record.h"
#include "protocol/frames/protocol_value.h"
#include "protocol/panes/pane_state.h"

namespace talvenrik {

class Terminal;

struct ChannelStyleEntry {
  std::array<uint8_t, 20> bytes{};
  bool operator==(const ChannelStyleEntry&) const = default;
};

struct ChannelTextEntry {
  uint16_t key = 0;  // never 0
  std::string first;
  std::string second;
  bool operator==(const ChannelTextEntry&) const = default;
};

// The head: what a pane's channel has shown its clients, and the checkpoint
// tables of the terminal it hands over (the row digests of both screens, the
// table counts, the styles and the links), by which the successor tells that
// it rebuilt that terminal. Members the pane does not keep (the checkpoint
// marks and reals) travel empty in their full layout.
struct PaneChannelCapture {
  static constexpr uint32_t kLayoutWord = 1;
  static constexpr size_t kHeadValues = 12;

  U128 paneIdentity;
  uint64_t frameGeneration = 0;   // never 0 once published
  uint64_t lastFull = 0;          // not above frameGeneration
  uint64_t latestGeneration = 0;  // not below frameGeneration
  uint32_t metadataVersion = 0;
  uint64_t publications = 0;
  uint8_t reason = 0;  // at most 4
  std::array<uint64_t, PaneState::kGenerationTimes> generationTimes{};
  uint32_t rows = 0;  // the terminal the channel was published from
  uint32_t columns = 0;
  uint8_t alternateScreen = 0;
  uint32_t layoutWord = kLayoutWord;
  std::array<uint64_t, 3> marks{};
  std::array<double, 7> reals{};
  std::vector<uint64_t> primaryRows;    // one per row
  std::vector<uint64_t> alternateRows;  // one per row
  // The checkpoint's history tag, its style and link counts, the values'.
  std::array<uint32_t, 4> counts{};
  std::vector<ChannelStyleEntry> styles;
  std::vector<ChannelTextEntry> links;
  // The pane's own scalars in a fixed order (see the writer): current,
  // published, statusPublished, stateByte, hintGeneration,
  // inputEchoGeneration, the 16 mode bytes as two words, the status values'
  // two words, its flag and optional bytes as one word and its four presence
  // bytes as another.
  std::vector<uint64_t> values;
  // The line index.
  uint32_t epoch = 0;  // never 0
  uint64_t firstLine = 0;
  uint64_t endLine = 0;
  uint64_t resetLine = 0;
  uint64_t journalSerial = 0;
  uint64_t regionStart = 0;
  uint64_t historyGeneration = 0;  // the terminal's clear counter, 1..INT32_MAX
  std::vector<LineIndexEntry> journal;
  std::vector<uint16_t> usedLinks;
  // The published images; absent before the first publication.
  std::unique_ptr<ImageStoreSnapshot> images;
};

// The pane's input controls as clients were last shown them.
struct TerminalModeSnapshot {
  bool echoOff = false;
  bool atPrompt = false;
  std::optional<uint8_t> interruptChar = 3;
  std::optional<uint8_t> quitChar = 28;
  std::optional<uint8_t> suspendChar = 26;
  uint32_t value = 0;
  std::optional<uint8_t> eraseChar = 127;

  bool operator==(const TerminalModeSnapshot&) const = default;
};

// The snapshot of a published 16-byte input-controls summary: echo off, at
// prompt, the interrupt, quit and suspend characters each with its defined
// byte, the session's word (little-endian) and the erase character with its
// defined byte.
[[nodiscard]] TerminalModeSnapshot modeSnapshotOfSummary(const std::array<uint8_t, 16>& summary);

// What a successor decodes of one pane beside its terminal. The client part
// is decoded straight into a fresh `PaneState` whose terminal is not set.
struct PaneHandoverState {
  PaneChannelCapture capture;
  std::unique_ptr<PaneState> client;
  TerminalModeSnapshot modes;
  uint8_t layoutGeneration = 0;
};

// Captures the terminal into `snapshot` and fills the checkpoint tables of
// `into` from it (the row lists, the first three counts, styles and links).
// False when the terminal cannot be captured.
[[nodiscard]] bool captureCheckpointTables(TerminalSnapshot& snapshot, Terminal& terminal, PaneChannelCapture& into);

// The head of a live pane: nothing when the pane was never published, has
// no line index yet, or its terminal is gone or cannot be captured.
[[nodiscard]] std::optional<PaneChannelCapture> capturePaneChannel(const PaneState& pane);

// Section 1: the head record's body.
void writeHandoverHead(StateWriter& writer, const PaneChannelCapture& capture,
                       std::span<const uint8_t> imageBytes);
// Reads and checks a head record under `limits` (the handover's are
// kHandoverLimits.headLimits); with a target, fills it on success only.
// 256 when done, else the status: 0 newer, 1 malformed, 2 over a limit,
// 3 digest mismatch.
[[nodiscard]] uint16_t decodePaneChannelRecord(std::span<const uint8_t> record, const PaneChannelLimits& limits,
                                               PaneChannelCapture* target);

// Section 2: the client record's body, from the pane and its encoded
// metadata.
void writeHandoverClient(StateWriter& writer, const PaneState& pane, std::span<const uint8_t> metadata);
struct DecodedClientState {
  std::unique_ptr<PaneState> client;
  TerminalModeSnapshot modes;
  uint8_t status = 0;  // when no client: 0 newer, 1 malformed, 2 too long, 3 digest, 4 memory
};
[[nodiscard]] DecodedClientState decodePaneClientState(std::span<const uint8_t> record);

// The effect log of a pane against the handover's bounds: its slots, sizes,
// payloads (each must decode as an effect of its type) and readers.
[[nodiscard]] bool checkEffectBatches(const EffectLog& log, U128 paneIdentity);
// The client part of a pane as a whole: receipts, viewers, client items,
// status reports and the effect log.
[[nodiscard]] bool checkPaneHandoverState(const PaneState& pane);

// The viewer set as the record carries it, and back.
[[nodiscard]] ViewerRecord viewerRecordOf(const PaneViewerSet& viewers);
[[nodiscard]] PaneViewerSet viewerSetOf(const ViewerRecord& record);

// Builds the successor's pane from a decoded state and the rebuilt terminal
// (which it does not own); nothing when they do not agree. Takes the state's
// client part on success.
[[nodiscard]] std::unique_ptr<PaneState> rebuildPaneChannel(Terminal& terminal, PaneHandoverState& state);
// The line index and published images of the capture, checked against the
// new terminal and installed into the pane.
[[nodiscard]] bool restoreCheckpointBaseline(PaneState& pane, PaneChannelCapture& capture);

}  // namespace talvenrik
