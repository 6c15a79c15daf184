#pragma once

// The per-session record that attachments bind to and serve from: the
// pane's terminal and identity, the generations that tell clients what
// changed, its metadata and inventory, the pane status, the line index that
// numbers its history for region streams, and its client input.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "core/byte_codec.h"
#include "protocol/panes/effect_log.h"
#include "protocol/panes/pane_binding.h"
#include "protocol/panes/pane_input.h"
#include "terminal/codec/image_store_keeper.h"
#include "terminal/codec/screen_checkpoint.h"
#include "terminal/codec/snapshot_restore.h"
#include "terminal/codec/terminal_snapshot.h"
#include "workspace/pane_metadata.h"
#include "workspace/status_records.h"

namespace talvenrik {

class PtyInputEncoder;
class Terminal;

// One indexed history line: its absolute number, the digest of its
// logical line and the publication pass that last saw it change (0 when it
// was first indexed).
struct LineIndexEntry {
  uint64_t line = 0;
  uint64_t digest = 0;
  uint64_t generation = 0;
};

// Which screen region a client holds: the line it starts at and the digests
// that tell its content apart.
struct ScreenIdentity {
  uint64_t top = 0;
  uint64_t second = 0;
  uint64_t third = 0;
  bool present = false;

  bool operator==(const ScreenIdentity&) const = default;
};

// The pane's history as region streams number it. The epoch changes (never
// to 0) whenever the numbering restarts; the journal lists the indexed lines
// in ascending order with the pass that last changed each.
struct RegionSource {
  static constexpr uint64_t kIndexedLines = 1024;

  uint32_t epoch = 0;
  uint64_t resetLine = 0;
  uint64_t firstLine = 0;
  uint64_t endLine = 0;
  std::deque<LineIndexEntry> journal;
  uint64_t journalSerial = 0;  // the last pass number given to a changed line
  ScreenIdentity screen;
  // The last published region of 1..256 new lines, and the encoder's cache.
  RegionEncodeCache cache;

  // What the last indexing pass saw.
  bool built = false;
  int32_t historyGeneration = 0;
  uint64_t regionStart = 0;  // the new lines of the last pass: regionStart..endLine-1
  std::vector<uint16_t> usedLinks;
  TailLineDigestCache tail;
};

// The pane's status as clients see it in frames: two values, two flag
// bytes, four optional bytes and the clients that drive it.
struct PaneStatusValues {
  uint32_t first = 0;
  uint32_t second = 0;
  uint8_t flags[2] = {};
  uint8_t optional[4] = {};
  uint8_t present[4] = {};
  std::vector<U128> clients;
};

// An image's current pixels as the pane's pixel table gives them.
struct PanePixels {
  const uint8_t* bytes = nullptr;  // none when the image is missing or changed since publication
  uint64_t size = 0;
  uint8_t bitsPerPixel = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

// The identity clients know an image by: its content digest as two u64.
[[nodiscard]] U128 imageIdentityOf(const ImageDigest& digest);

// Frees a terminal a pane owns; the terminal is a complete type only where
// it is freed.
struct OwnedTerminalDeleter {
  void operator()(Terminal* terminal) const noexcept;
};
using OwnedTerminal = std::unique_ptr<Terminal, OwnedTerminalDeleter>;

// The per-client input floor a publication recorded.
struct InputFloor {
  U128 clientIdentity;
  uint64_t floor = 0;
};

struct PaneState {
  static constexpr uint64_t kSettleWindowMicros = 50000;
  static constexpr size_t kGenerationTimes = 64;

  Terminal* terminal = nullptr;  // the session's; none once it is gone
  U128 paneIdentity;
  EffectLog effectLog;  // its readers are the pane's effect cursor slots
  InputReceiptTable receipts;
  uint64_t flushSerial = 0;  // one more for every flush of queued input
  PaneViewerSet viewers;
  ClientItemQueue queue;
  // Installed by the session once the program takes input; until then items
  // only wait.
  PtyInputEncoder* encoder = nullptr;
  std::vector<U128> focusOwners;
  std::vector<U128> activeFocusOwners;  // the non-passive ones
  uint64_t focusGrants = 0;
  uint64_t latestInputMicros = 0;
  uint64_t settleWindowMicros = kSettleWindowMicros;
  uint64_t lastReadMicros = 0;  // the latest read that drained the master

  // Publications: each raises frameGeneration (a pane sender may too, to
  // carry a status change) and notes when it was opened.
  uint64_t frameGeneration = 0;
  std::array<uint64_t, kGenerationTimes> generationTimes{};
  // The revision of what the host says about the pane beside its screen
  // (its identity, size, title, directory, foreground program, status
  // reports, labels, tags and clients), 0 before the first count. Frames
  // leave it alone, so a structural change decided on it is not refused
  // because a pane printed.
  uint64_t publishedRevision = 0;
  uint64_t publications = 0;  // publications and skipped ones
  uint8_t current = 0;        // 1 after a publication, 0 after a skipped one
  uint8_t reason = 0;         // the caller's reason, at most 4
  uint64_t lastFull = 0;      // the last publication of reason 4
  // The generation that first shows the effect of delivered input; the
  // sender serves bindings that have not seen it first.
  uint64_t inputEchoGeneration = 0;
  uint64_t hintGeneration = 0;
  uint8_t published = 0;
  uint8_t statusPublished = 0;  // the last capture succeeded: frames may be built
  uint8_t stateByte = 0;        // see PaneCondition
  std::array<uint8_t, 16> modes{};
  PaneStatusValues status;
  std::vector<InputFloor> inputFloors;

  // The metadata and status reports (the inventory) as last published;
  // their versions count the publications, 0 before the first.
  uint32_t metadataVersion = 0;
  uint32_t inventoryVersion = 0;
  PaneMetadata metadata;
  StatusRecordList inventory;

  RegionSource region;
  // The images and placements as last published (their version is the
  // snapshot's generation, 0 before the first) and what it remembers of
  // each image's pixels.
  ImageStoreKeeper images;
  // The terminal as last captured, from which frames and checkpoints are built.
  TerminalSnapshot snapshot;

  // A pane a resume replay brought back: the terminal made for it (then
  // `terminal` points at it; a lent terminal is only pointed at), the facts
  // its record kept of its snapshot, and whether that snapshot was restored.
  OwnedTerminal ownedTerminal;
  SnapshotBaseline facts;
  bool restored = false;

  void raiseInputTime(uint64_t nowMicros) {
    if (nowMicros > latestInputMicros) latestInputMicros = nowMicros;
  }
  void drainInput(uint64_t nowMicros);
  [[nodiscard]] uint32_t imageStoreVersion() const { return images.snapshot.generation; }
  // Brings the published images up to date with the terminal's store.
  void publishImages();
  // The current pixels of a published image; none when the terminal no
  // longer shows exactly what was published.
  [[nodiscard]] PanePixels imagePixels(U128 imageId) const;
  void setInputFocus(U128 attachmentIdentity, bool focused, bool passive);
  [[nodiscard]] uint64_t inputFloorOf(U128 clientIdentity) const {
    for (const InputFloor& each : inputFloors) {
      if (each.clientIdentity == clientIdentity) return each.floor;
    }
    return 0;
  }
};

// The pane's condition in stateByte, from the session's foreground facts
// and exit record.
enum class PaneCondition : uint8_t {
  Idle = 0,            // the shell waits at its prompt
  Running = 1,         // a foreground program runs
  Exited = 2,          // the program exited with status 0
  ExitedFailing = 3,   // with another status
  Killed = 4,          // a signal ended it
};

[[nodiscard]] InputVerdict applyClientInput(PaneState& pane, U128 clientIdentity, uint64_t sequence,
                                            ProtocolValue&& event, uint64_t nowMicros, U128 attachmentIdentity);
// A client gave up its paste: what is queued of it goes, and the program
// sees the paste closed. Never fails.
void abortPaste(PaneState& pane, U128 clientIdentity, U128 attachmentIdentity, uint64_t sequence,
                uint64_t nowMicros);

}  // namespace talvenrik
