#pragma once

// The client side of one wire-protocol connection as the resume-record
// client keeps it: the Greet it sends, the panes the host bound for it, the
// transfers it holds per pane, and the encoded frames meant for the host. No
// connection is ever opened: the bytes are taken back from `outbound`.

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "core/byte_codec.h"
#include "protocol/greeting/greet.h"
#include "resume/replay_registry.h"

namespace talvenrik {

enum class ResumeSessionState : uint8_t { New = 0, Attached = 3, Closing = 5 };

// One item the client queued for a pane (an outgoing transfer in the making).
struct QueuedClientItem {
  uint32_t bindingNumber = 0;
  uint32_t transferId = 0;
  std::vector<uint8_t> bytes;
};

struct SessionBinding {
  uint32_t number = 0;  // the pane reference of its frames
  U128 paneIdentity;
  Terminal* terminal = nullptr;  // the pane's terminal, not owned
  SnapshotBaseline facts;        // what the pane's terminal now holds
  std::vector<QueuedClientItem> items;  // the pane's queued client items
  uint64_t inputBytesSent = 0;
};

// Input waiting to go to a pane as kind-67 frames.
struct QueuedInput {
  uint32_t bindingNumber = 0;
  uint64_t itemId = 0;
  std::vector<uint8_t> bytes;
  uint64_t sent = 0;
  uint64_t acknowledged = 0;
};

inline constexpr uint8_t kInputFrameKind = 67;
inline constexpr uint32_t kInputChunkLimit = 8192;

struct ListedPane {
  U128 paneIdentity;
  uint32_t bindingNumber = 0;
};

// A pane as the session's pane table holds it for the replay's callbacks.
struct SessionPaneEntry {
  uint32_t paneNumber = 0;  // 0 while the host has given it none
  ReplayPaneKey key;
  uint64_t value = 0;
};

// A state update of the host that the replay has not applied yet: the
// panes that left the session.
struct SessionStateUpdate {
  std::vector<U128> retiredPanes;
};

// An incoming transfer the session is collecting for a binding.
struct TransferSlot {
  bool active = false;
  uint32_t bindingNumber = 0;
  uint32_t transferId = 0;
  std::vector<uint8_t> buffer;
};

struct TransferMark {
  bool active = false;
  uint32_t bindingNumber = 0;
};

// Hands out transfer identifiers and takes them back; a given-back one is
// handed out again before new ones.
class TransferIdPool {
 public:
  [[nodiscard]] uint32_t take();
  void giveBack(uint32_t id);
  [[nodiscard]] std::size_t inUse() const { return inUse_; }

 private:
  std::vector<uint32_t> free_;
  uint32_t next_ = 1;
  std::size_t inUse_ = 0;
};

inline constexpr std::size_t kTransferSlots = 32;
inline constexpr std::size_t kOutgoingTransfers = 8;

class ResumeSession {
 public:
  // Greets from `greet`; `farewellVersion` and `hostName` are the texts of
  // the version block of a Farewell this side sends.
  ResumeSession(Greet greet, std::string farewellVersion, std::string hostName);

  // Appends the Greet as a kind-1 frame to `outbound`. When the complete
  // Greet cannot be encoded, releases every transfer and binding, appends a
  // code-2 Farewell instead and starts closing.
  void encodeGreet();
  // Ends the incoming transfers and marks of a binding.
  void unlinkPane(uint32_t bindingNumber);
  // Drops a binding's queued items and every queued item of its number.
  void dropPane(uint32_t bindingNumber);
  // Sends queued input once attached and allowed to: one chunk of at most
  // the announced size (8192 at most) per pass for a long item, never
  // ending inside a UTF-8 character, within the input window.
  void encodeInputFrames();
  // Copies each binding's current facts to the registry's pane of the same
  // identity and terminal.
  void syncRegistry();
  [[nodiscard]] std::vector<ListedPane> listPanes() const;
  // The keys of the pane table, in its order.
  [[nodiscard]] std::vector<ReplayPaneKey> listPaneKeys() const;
  // Releases everything the session holds, after a last sync.
  void clear();

  // The replay context's: events of the panes go to the three listeners.
  PaneEventListener* paneEvents = nullptr;
  PaneBatchListener* batchEvents = nullptr;
  PaneCheckListener* checkEvents = nullptr;
  ReplayRegistry* registry = nullptr;

  Greet greet;
  std::string farewellVersion;
  std::string hostName;
  std::vector<uint8_t> outbound;
  bool greeted = false;
  ResumeSessionState state = ResumeSessionState::New;
  uint8_t closingReason = 0;
  bool farewellSent = false;
  // Set by the host's frames once attached: both flags before any input
  // goes, the chunk size and the window it announced.
  bool inputPermitted[2] = {false, false};
  uint32_t inputChunkSize = 0;
  uint32_t inputWindow = 0;

  std::vector<SessionBinding> bindings;
  std::array<TransferSlot, kTransferSlots> transferSlots{};
  std::array<TransferMark, kTransferSlots> transferMarks{};
  std::array<std::vector<uint8_t>, kOutgoingTransfers> outgoingTransfers{};
  std::deque<QueuedClientItem> queuedItems;
  uint64_t queuedBytes = 0;
  TransferIdPool transferIds;
  std::deque<QueuedInput> queuedInput;

  // What the replay's callbacks read: the pane table, whether the session
  // is ready for batches, and the state update waiting for the first one.
  std::vector<SessionPaneEntry> paneTable;
  bool ready = false;
  std::optional<SessionStateUpdate> pendingUpdate;
};

}  // namespace talvenrik
