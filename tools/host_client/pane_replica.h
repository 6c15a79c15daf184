#pragma once

// host-client's copies of the panes it is bound to. Each binding's replica
// keeps the pane state as the host streams it: the tables, the seven state
// sections and every row's bytes and hash, taken whole from a checkpoint and
// changed by the records of each pane frame. Because it holds the very bytes
// the host hashed, each frame's closing StateDigest checks the replica
// exactly; a Terminal restored from the replica's state answers what the
// screen shows. Region frames fill a line history beside it.
//
// The replicas also say what the client has taken: Acks (frames applied,
// bytes received, the last send time as echo), Echoes to Probes and Resyncs
// after a mismatch go out through `outgoing`.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "protocol/frames/frame.h"
#include "terminal/codec/state_digests.h"
#include "terminal/parser/terminal.h"
#include "terminal/screen/cell_style.h"
#include "terminal/side_tables/hyperlink_registry.h"
#include "terminal/row_encoding/style_table.h"

namespace talvenrik {

class PaneReplica {
 public:
  enum class Applied { Taken, Mismatch, Waiting };

  PaneReplica();

  // A checkpoint's stream, inflated: restored into the terminal and taken
  // apart into the replica's tables and rows. False when it cannot be read.
  // The caller counts it among `checkpoints` when the host sent it.
  [[nodiscard]] bool takeCheckpoint(std::span<const uint8_t> stream);
  // A PaneFrame's payload on top of what the replica holds.
  [[nodiscard]] Applied applyFrame(std::span<const uint8_t> payload);
  // The replica's state as one snapshot stream, closed by its digest.
  [[nodiscard]] std::vector<uint8_t> stream() const;
  // Restores the terminal from `stream()`; false when that was refused.
  [[nodiscard]] bool refreshTerminal();

  // The StateDigest of what the replica holds.
  [[nodiscard]] U128 digest() const;
  [[nodiscard]] const std::vector<uint64_t>& activeRowHashes() const { return rowHashes_[alternate ? 1 : 0]; }
  // The state section that carries the titles, charsets and pointer stacks.
  [[nodiscard]] const std::vector<uint8_t>& settingsSection() const { return sections_[4]; }

  // Region frames: a reset, and decoded lines [first ...] of a patch or chunk.
  void resetRegion(uint32_t newEpoch, uint64_t endLine);
  void takeRegionLines(uint32_t regionEpoch, std::span<const uint8_t> body, uint64_t firstLine, uint64_t lineCount,
                       bool backward);
  // The history lines held below the host's end of history, oldest first.
  [[nodiscard]] std::vector<std::string> historyText() const;
  // The unfinished line at the end of the history, as the last region
  // update gave it; none before one came or once the history has passed it.
  [[nodiscard]] std::optional<std::string> tailText() const;

  bool held = false;  // a checkpoint was taken and no mismatch came since
  uint64_t generation = 0;
  uint8_t alternate = 0;
  uint16_t rows = 0;
  uint16_t columns = 0;
  std::unique_ptr<Terminal> terminal;

  uint32_t epoch = 0;
  uint64_t regionEndLine = 0;
  uint64_t linesThrough = 0;  // new history lines taken below this line

  // The status bits of the last pane status record a frame carried; -1
  // before the first.
  int32_t statusBits = -1;

  uint64_t frames = 0;
  uint64_t checkpoints = 0;
  uint64_t bytes = 0;
  uint64_t mismatches = 0;
  // Why the last frame or checkpoint was refused, for the mismatch line.
  std::string mismatchCause;

 private:
  [[nodiscard]] bool applyRecords(ByteReader& reader, uint64_t count);
  [[nodiscard]] bool applyCellRuns(ByteReader& reader);
  void applyScroll(int screen, int32_t first, int32_t last, int32_t offset);
  void setRow(int screen, size_t row, std::span<const uint8_t> bytes);
  // A style table whose indices are the replica's, for encoding rows again.
  StyleTable& encodingTable();

  uint32_t styleGeneration_ = 0;
  std::array<std::vector<uint8_t>, kStatePartCount> sections_;
  std::vector<CellStyle> styles_;
  std::vector<CheckpointLink> links_;
  std::vector<std::vector<uint32_t>> clusters_;  // by id - 1
  std::vector<uint8_t> strings_;                 // the strings table as the checkpoint carried it
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> blocks_;
  std::vector<std::vector<uint8_t>> rows_[2];  // primary, alternate
  std::vector<uint64_t> rowHashes_[2];
  uint32_t historyTag_ = 0;
  uint64_t nextAbsoluteLine_ = 0;
  std::vector<uint8_t> parserBlock_;
  StyleTable encodingTable_;
  bool encodingTableValid_ = false;
  std::map<uint64_t, std::string> history_;
  std::optional<std::pair<uint64_t, std::string>> tail_;  // line number, text
  std::string recordsRead_;  // the types of the current frame's records so far
};

class PaneReplicas {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes the frames the replicas keep: checkpoints, pane frames, region
  // frames, the bulk chunks and cancels of their transfers, and Probes.
  // False for any other frame (the caller prints it).
  [[nodiscard]] bool take(const FrameHeader& header, std::span<const uint8_t> payload);
  // Frames to send now: Echoes, Resyncs and, while acknowledging, an Ack:
  // at once when a pane's picture changed, else once bytes have waited
  // kAckDelay for one (well within the host's stall limit, and without an
  // Ack after every reply).
  void collectOutgoing(uint64_t receivedBytes, std::vector<uint8_t>& out);
  // When collectOutgoing next has an Ack to send: min() at once, max() for
  // never.
  [[nodiscard]] Clock::time_point ackDue(uint64_t receivedBytes) const;

  static constexpr std::chrono::milliseconds kAckDelay{1000};
  // Effects of binding N taken through sequence `through`: acknowledged at
  // once, with the frames.
  void noteEffects(uint32_t binding, uint64_t through);
  // Binding N was released: its replica, transfers, effect position and
  // what was told of it go, and no Ack names it any more.
  void forget(uint32_t binding);
  // Asks for a fresh checkpoint of binding N, sending its row hashes.
  void requestResync(uint32_t binding, uint8_t reason);
  // Binding N of a resumed pane starts from the snapshot stream the app kept
  // (no checkpoint is counted); one that does not read asks for a fresh
  // checkpoint instead and gives false.
  bool resumeFrom(uint32_t binding, std::span<const uint8_t> stream);

  [[nodiscard]] PaneReplica* find(uint32_t binding);
  // "screen N {...}" and "history N {...}" as host-client prints them;
  // empty when there is no replica of that binding.
  [[nodiscard]] std::string screenLine(uint32_t binding);
  // The shell-integration marks of the replica's screen rows, as an app
  // that draws them beside its rows would find them.
  [[nodiscard]] std::string marksLine(uint32_t binding);
  [[nodiscard]] std::string historyLine(uint32_t binding);
  [[nodiscard]] std::string statsLine(uint32_t binding);
  // "pointer N SHAPE" for each pane whose pointer shape (the top of its
  // active screen's pointer stack, 0 when empty) changed since the last
  // call, and "status N bits=B" for each whose pane status bits did: the
  // lines are handed over once.
  [[nodiscard]] std::vector<std::string> takeNotes();

  bool acknowledging = true;
  // Acknowledges again, the next Ack due at once.
  void acknowledgeAll() {
    acknowledging = true;
    changed_ = true;
  }

 private:
  struct Transfer {
    uint32_t binding = 0;
    uint8_t kind = 0;
    uint64_t generation = 0;
    uint32_t epoch = 0;
    uint64_t line = 0;
    uint16_t count = 0;
    uint8_t direction = 0;
    uint32_t nextSequence = 0;
    std::vector<uint8_t> body;
  };

  PaneReplica& replica(uint32_t binding);
  void finishTransfer(Transfer& transfer, bool compressed, uint32_t size);
  void takeFrame(uint32_t binding, std::span<const uint8_t> payload);
  void mismatch(uint32_t binding, PaneReplica& pane, uint64_t generation);

  std::map<uint32_t, PaneReplica> replicas_;
  // Per binding, the settings section last looked at and the pointer shape
  // last told.
  struct PointerSeen {
    std::vector<uint8_t> settings;
    int32_t shape = -1;
  };
  std::map<uint32_t, PointerSeen> pointers_;
  std::map<uint32_t, int32_t> statusTold_;
  std::map<uint32_t, uint64_t> effects_;
  std::map<uint32_t, Transfer> transfers_;
  std::vector<uint8_t> pending_;  // frames waiting to be sent
  uint64_t echoTime_ = 0;
  Clock::time_point echoReceived_{};
  uint64_t ackedBytes_ = 0;
  // Since when received bytes wait for an Ack; noted by collectOutgoing.
  mutable uint64_t waitingBytes_ = 0;
  mutable Clock::time_point waitingSince_{};
  bool changed_ = false;
};

}  // namespace talvenrik
