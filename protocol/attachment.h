#pragma once

// The host side of one client connection: where it stands in its life, the
// role it was granted, the panes it bound, the frames it queues for the
// client, input held behind unserved calls, the calls it owes answers to, and
// the hooks through which it reaches the daemon.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/byte_codec.h"
#include "protocol/attachment_records.h"
#include "protocol/greeting/client_facts.h"
#include "protocol/frames/client_payloads.h"
#include "protocol/frames/frame.h"
#include "protocol/greeting/greet.h"
#include "protocol/frames/outbound_queue.h"
#include "protocol/panes/pane_state.h"
#include "protocol/frames/rich_text_measure.h"
#include "protocol/frames/ack_window.h"
#include "protocol/pane_updates/wanted_line_ranges.h"
#include "protocol/greeting/welcome.h"

namespace talvenrik {

enum class AttachmentState : uint8_t {
  New = 0,
  AwaitingConsent = 1,
  ConsentAsked = 2,
  Attached = 3,
  Lost = 4,  // the client stayed silent while the host awaited its answer
  Closing = 5,
};

// Owner 0, driver 1, viewer 2, agent 3: a larger number is a weaker role.
using AttachmentRole = ClientRole;

enum class ReceiveState : uint8_t { Open = 0, Stopped = 1, Failed = 2 };

enum class AssemblyFault : uint8_t {
  None = 0,
  HeaderRefused = 1,
  HeaderTooLong = 2,
  PayloadTooLong = 3,
  NoBuffer = 4,
};

// Cuts one connection's byte stream into frames. The payload buffer is kept
// from frame to frame and only grows to the largest payload admitted.
struct FrameAssembler {
  uint64_t maxPayload = kMaxFramePayload;
  uint8_t header[kMaxFrameHeader]{};
  uint64_t headerLength = 0;
  std::unique_ptr<uint8_t[]> payload;
  uint64_t capacity = 0;
  uint64_t received = 0;
  uint64_t expected = 0;
  uint8_t inPayload = 0;
  ReceiveState receiveState = ReceiveState::Open;
  AssemblyFault failCause = AssemblyFault::None;
  uint8_t receiving = 0;

  // Frees the payload buffer and forgets the frame under way.
  void reset();
  // Whether bytes of an unfinished frame are held.
  [[nodiscard]] bool holdsPartialFrame() const { return headerLength > 0 || inPayload != 0; }
};

// The limits and timings every new attachment is made with, in this order.
struct AttachmentSettings {
  uint64_t pacerWindow = 262144;
  uint64_t probeIntervalMicros = 2000000;
  uint64_t estimateLifetimeMicros = 10000000;
  uint64_t pacerValue4 = 10000000;
  uint64_t minLossTimeoutMicros = 20000;
  uint64_t probeIntervalCap = 30000000;
  uint64_t probeScheduleLimit = 30000000;
  uint64_t stallLimitMicros = 30000000;
  uint32_t value8 = 250;
  uint64_t datagramSize = 0;  // 1100 on a QUIC connection that carries datagrams
  uint64_t checkpointLimit = 134217728;
  uint16_t maxPendingCalls = 32;
  uint32_t bulkLimit = 16777216;
  uint16_t rangeLimit = 64;
  uint32_t regionChunkLines = 256;
  uint64_t regionChunkBytes = 4194304;
  uint64_t regionQueueCap = 16777216;
  uint64_t value17 = 50000;
  uint64_t receiptDelayMicros = 20000;
  uint32_t announcedLimit = 262144;
  uint64_t outboundCap = 1048576;
  uint64_t minFrameInterval = 50000;
};

// What an attachment says about its host in a Welcome or a Farewell.
struct HostDescription {
  uint16_t protocolNumber = kProtocolNumber;
  std::string version = "0.2.0";
  BuildIdentity buildIdentity{};
  std::string hostName;
  U128 tableIdentity;
};

struct AttachmentFrame {
  uint8_t kind = 0;
  uint32_t paneReference = 0;
  const uint8_t* payload = nullptr;
  uint64_t length = 0;
};

// A refusal a Farewell carries (code below 23, its text, and the host
// description when one goes with it).
struct FarewellRecord {
  uint8_t code = 0;
  std::string text;
  std::optional<FarewellVersion> host;
};
[[nodiscard]] FarewellRecord buildFarewellRecord(uint16_t protocol, std::string_view version,
                                                 std::string_view hostText, uint8_t code, std::string_view text);

// The daemon's judgement of a Greet's credentials.
struct AdmissionVerdict {
  bool admitted = false;
  FarewellRecord refusal;
  uint8_t mayDrive = 0;
  uint8_t isAgent = 0;
  uint8_t roleCeiling = 0;
  std::string principalLabel;
  GrantedSelection grantedTarget;
  std::array<uint32_t, 2> consentRequest{};
  bool pendingConsent = false;
};

struct BudgetCounter {
  uint64_t limit = 0;
  uint64_t held = 0;
};
// What is left of a counter once `use` bytes are queued: limit - use - held,
// and 0 when those two do not fit under the limit.
[[nodiscard]] inline uint64_t counterRoom(const BudgetCounter& counter, uint64_t use) noexcept {
  if (counter.limit < use || counter.limit - use < counter.held) return 0;
  return counter.limit - use - counter.held;
}
struct OutboundBudget {
  const BudgetCounter* client = nullptr;
  const BudgetCounter* global = nullptr;
  uint64_t clientUse = 0;
  uint64_t totalUse = 0;
  // The budgets a retained transfer (image pixels) is charged against:
  // the client's and the daemon's; none when the daemon keeps none.
  std::shared_ptr<ByteBudget> clientCharge;
  std::shared_ptr<ByteBudget> globalCharge;
};

// The calls through which an attachment reaches the daemon. One that is not
// installed is not asked; each section says what stands in for its answer.
// The attached person that holds an attachment identity, as the daemon
// describes another of the person's connections to an attachment: who it
// is, and its relation to each pane asked about (2 an agent with standing
// consent, 1 an agent that made the pane's session, 0 otherwise). Not
// engaged: no answer.
struct IdentityHolder {
  struct PaneRelation {
    U128 pane;
    uint8_t relation = 0;
  };
  uint32_t connection = 0;
  uint32_t peerPid = 0;
  std::string executablePath;  // only when the pid is known
  std::string tokenId;
  std::string principal;
  uint8_t overQuic = 0;
  std::vector<PaneRelation> panes;
  uint8_t engaged = 0;
};

struct AttachmentHooks {
  // Judges a Greet. Without it the values set at construction stay.
  std::function<AdmissionVerdict(const Greet&)> admission;
  // Given the payload buffer size a frame needs: whether it may be held.
  std::function<bool(uint64_t)> frameAdmission;
  // Whether the client may still answer this clipboard request of a binding.
  std::function<bool(uint32_t binding, uint32_t request)> clipboardAuthority;
  // Offered every client bulk chunk first: 0 not an upload's, 1 taken, 2 refused.
  std::function<uint8_t(const ClientBulkChunk&)> creditedUpload;
  // Whether a credited upload still holds this transfer id.
  std::function<bool(uint32_t transferId)> creditedUploadHolds;
  // Whether a native drag for this binding may be queued now.
  std::function<bool(uint32_t binding)> nativeDrag;
  // The live pane with this identity, or none.
  std::function<PaneState*(U128 paneIdentity)> paneLookup;
  // Given a request text: the reply that refuses it while the host is busy.
  std::function<std::string(std::string_view request)> busyReply;
  // Asked by hasOutboundRoom once the attachment's own budget allows.
  std::function<bool(uint64_t)> budget;
  std::function<OutboundBudget()> budgetSource;
  std::function<void()> overBudget;
  // Whether the client may drive the pane it binds under the handle; the
  // key is a session the client must be bound to. Not installed: it may not.
  std::function<bool(uint32_t paneHandle, uint32_t key)> paneDrive;
  // Whether the client drives the session it made, whose pane it binds under
  // the handle and which still carries the generation. Not installed: it
  // does not.
  std::function<bool(uint32_t paneHandle, uint32_t generation)> sessionDrive;
  // The description of a client live on the record, for the presence
  // notice; it names each of the shared panes once. Not installed: none.
  std::function<std::optional<RosterDetail>(const AttachmentRecord&, std::span<const U128> sharedPanes)> presence;
  // Which attached person holds the attachment identity: this client itself
  // when `self` is set, another one otherwise. Not installed: none.
  std::function<IdentityHolder(U128 identity, bool self, std::span<const U128> panes)> identityHolder;
  // A bound pane whose screen cannot be encoded, so the client gets none,
  // with the reason; told once until a screen of it goes out again. Not
  // installed: nobody hears of it.
  std::function<void(const PaneState& pane, uint32_t binding, std::string_view reason)> paneScreenUnsent;
  // A client that comes back to a pane without its place there, which it
  // lost to a newer client or to its time limit: it takes a new place and
  // gets the pane whole. Not installed: nobody hears of it.
  std::function<void(const PaneState& pane)> placeLost;
};

// Input that arrived while a call was unserved, replayed once it is served.
struct HeldInput {
  uint8_t kind = 0;
  uint32_t paneReference = 0;
  std::vector<uint8_t> payload;
};

struct PendingCall {
  uint32_t number = 0;
  std::string request;
  bool overLimit = false;
};

struct ClipboardRequestSlot {
  uint32_t binding = 0;
  uint32_t request = 0;
  std::vector<uint8_t> requestBytes;
  std::vector<uint8_t> answer;
  uint64_t expectedLength = 0;
  uint32_t transferId = 0;
  uint32_t nextSequence = 0;
  uint64_t received = 0;
  bool active = false;
  bool done = false;  // the answer is complete
  bool present = false;
  uint8_t status = 0;     // 0 items follow; 1..3 the client's refusal
  bool answered = false;
  bool ready = false;     // complete and not yet handed to the daemon
};

struct RichTextAssembly {
  uint32_t binding = 0;
  uint32_t measurementId = 0;
  uint64_t blockNumber = 0;
  uint64_t deadline = 0;
  uint32_t total = 0;
  uint32_t textLength = 0;  // of the measured text, in Unicode scalar values
  std::vector<uint8_t> received;
};

// A measurement the client answered whole, for the pane's placed blocks.
struct RichTextResult {
  uint32_t binding = 0;
  uint32_t measurementId = 0;
  uint64_t blockNumber = 0;
  RichTextMeasure measure;
};

// An OSC 72 command of a pane as the session hands it on.
struct Osc72Command {
  uint8_t code = 0;  // at most 11
  uint64_t first = 0;
  uint64_t second = 0;
  uint8_t byte = 0;
  char action = 0;  // the t key: one of "aAmMrRopPeEkqQ"
  // bit 0 x, 1 y, 2 X, 3 Y, 4 i, 5 o present; bit 6 t given, bit 7 m given,
  // bit 8 the value of m
  uint16_t bits = 0;
  int64_t x = 0;
  int64_t y = 0;
  int64_t bigX = 0;
  int64_t bigY = 0;
  uint32_t i = 0;
  uint32_t o = 0;
  std::vector<uint8_t> data;  // at most 32768 bytes
};

// A client's answer to a forwarded OSC 72 command, for the pane it is bound
// to under `paneHandle` and the stream generation (epoch) it answers.
struct EffectAnswer {
  uint32_t paneHandle = 0;
  uint64_t streamGeneration = 0;
  uint8_t kind = 0;
  uint64_t streamId = 0;
  uint64_t itemId = 0;
  int64_t x1 = 0;
  int64_t x2 = 0;
  int64_t x3 = 0;
  int64_t x4 = 0;
  int32_t n = 0;
  uint8_t errorCode = 0;
  uint8_t firstFlag = 0;
  uint8_t secondFlag = 0;
  std::vector<uint8_t> payload;
};

struct NativeDragEntry {
  uint32_t binding = 0;
  std::vector<uint8_t> record;
};

// A bulk transfer a binding waits on: its id and whether it is pending.
struct TransferMark {
  uint32_t id = 0;
  bool set = false;
};

// The pane status as a pane frame's record carries it.
struct PaneStatusRecord {
  bool valid = false;
  uint32_t first = 0;
  uint32_t second = 0;
  uint8_t bits = 0;
  uint8_t optional[4] = {};
  uint8_t present[4] = {};
  bool operator==(const PaneStatusRecord&) const = default;
};

struct ReportedPaste {
  uint64_t sequence = 0;
  uint64_t delivered = 0;
  bool present = false;
};

// A history chunk in flight on one side.
struct HistorySlot {
  uint32_t transferId = 0;
  uint64_t firstLine = 0;
  uint64_t endLine = 0;
  bool valid = false;
  // The fetch was kept for a later request and its range joined to what the
  // client wants; once it has gone, its lines leave that list again.
  bool joined = false;
};

// What a binding's client was told of one image of its pane: the image's
// identity and geometry, its single placement when it has exactly one, and
// how far its header and pixels went.
inline constexpr size_t kImageSourceSlots = 32;
struct ImageSourceSlot {
  U128 imageId;
  uint8_t bitsPerPixel = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  SnapshotPlacement placement;  // valid while placementKnown
  bool placementKnown = false;
  uint32_t transferId = 0;  // of the pixels; 0 when none was started
  bool headerSent = false;
  bool wanted = false;  // the client wants the pixels
  bool used = false;
};

struct PaneBinding {
  PaneState* pane = nullptr;  // none once the pane is gone; the number stays reserved
  uint32_t number = 0;
  U128 paneIdentity;
  uint8_t bindingState = 0;
  ClientFrameState* clientState = nullptr;
  std::unique_ptr<ClientFrameState> ownClientState;
  uint64_t effectCursor = 0;
  uint64_t unboundAt = 0;  // the stream position just past its PaneUnbound
  bool unboundSent = false;
  bool released = false;
  uint8_t focus = 0;
  uint8_t subscription = 0;
  bool effectsWanted = false;
  bool needsPaneState = false;
  bool screenUnsentTold = false;  // the owner heard that no screen could be encoded
  std::array<ImageSourceSlot, kImageSourceSlots> imageSlots{};
  uint32_t sentStoreVersion = 0;  // the image store version last listed
  bool initialList = true;  // the next image list goes out as a first list

  // ---- what the pane senders owe and sent ----
  uint64_t servedBytes = 0;  // the fairness measure of the update pass
  bool refreshNeeded = false;  // a frame was presumed lost
  uint32_t sentMetadataVersion = 0;
  uint32_t sentInventoryVersion = 0;
  uint32_t inventoryInProgress = 0;
  uint64_t nextInventoryEntry = 0;
  uint64_t hintedGeneration = 0;
  bool hintTransferWaiting = false;
  PaneStatusRecord statusSent;
  uint64_t reportedTaken = 0;
  uint64_t reportedFloor = 0;
  ReportedPaste reportedPaste;
  uint64_t reportedFlushSerial = 0;
  uint64_t effectsEmitted = 0;  // the highest effect sequence emitted
  uint64_t ackedSequence = 0;
  bool coalesceEffects = false;
  bool announceCursor = false;  // send an empty batch that moves the client's cursor
  EffectBatch effectBatch;
  std::array<SampleSlot, kSampleSlots> sampleSlots{};
  uint64_t awaitedAck = 0;
  AwaitedTransfer awaitedTransfer;
  // Who sized and who drove the pane when the presence notice was last built.
  std::optional<U128> sizeOwnerSent;
  std::optional<U128> driverSent;

  // ---- checkpoints ----
  TransferMark stateTransfer;
  uint64_t checkpointGeneration = 0;
  bool checkpointAwaited = false;  // the client has not acknowledged the last checkpoint
  bool frameSent = false;
  uint64_t lastFrameMicros = 0;
  U128 checkpointDigest;
  bool checkpointDigestValid = false;
  U128 resyncDigest;
  bool resyncDigestValid = false;
  uint32_t resyncRepeats = 0;
  uint64_t withheldGeneration = 0;
  bool withheld = false;

  // ---- the region stream ----
  uint32_t regionEpoch = 0;  // 0 before the first restart
  // The client holds lines of the numbering `regionEpoch` names even while
  // it is 0 (a resumed client's kept snapshot carries epoch 0), so a pane
  // that numbers its lines otherwise restarts the stream rather than
  // waiting for a checkpoint to align it.
  bool regionHeld = false;
  uint64_t linesThrough = 0;
  uint64_t linesThroughAtReset = 0;
  uint64_t journalSerialSent = 0;
  uint64_t regionAckedLine = 0;
  std::vector<uint32_t> regionChunkIds;
  WantedLineRanges historyWanted;
  std::array<HistorySlot, 3> historySlots{};
  ScreenIdentity screenSent;
  TransferMark pendingScreenChunk;

  // Whether the next pass restarts the region stream: the client's lines
  // are numbered otherwise than the pane's.
  [[nodiscard]] bool regionStale(uint32_t sourceEpoch) const {
    return (regionEpoch != 0 || regionHeld) && regionEpoch != sourceEpoch;
  }
};

struct WithdrawnPane {
  PaneState* pane = nullptr;
  uint32_t binding = 0;
  uint64_t refusedGeneration = 0;
  uint64_t retryAt = 0;
  uint32_t refusals = 0;
  bool rebound = false;
};

// A pane bound again after its withdrawal: the daemon moves its session
// entries from the old number to the new one.
struct Rebind {
  uint32_t oldNumber = 0;
  uint32_t newNumber = 0;
};

// What a pane sender did: the bytes it queued and whether the client can
// take no more now.
struct SendResult {
  uint64_t bytes = 0;
  bool stop = false;
};

struct ReceiptDue {
  uint64_t time = 0;
  bool due = false;
};

// A viewport a client reported for a binding, rows and columns clamped.
struct RecordedViewport {
  uint32_t binding = 0;
  std::array<uint16_t, 8> values{};
};

// The bookkeeping of metadata and inventory sent for one pane.
struct MetadataBookkeeping {
  uint32_t& sentMetadataVersion;
  uint32_t& sentInventoryVersion;
  uint32_t& inventoryInProgress;
  uint64_t& nextInventoryEntry;
};

// A region update built for one binding, sent whole or dropped.
struct RegionUpdate {
  struct Chunk {
    uint64_t firstLine = 0;
    uint16_t lineCount = 0;
    uint8_t direction = 0;
    std::vector<uint8_t> bytes;
    bool final = false;
  };
  std::vector<std::vector<uint8_t>> patches;
  std::vector<Chunk> chunks;
  uint64_t frameBytes = 0;
  uint64_t lines = 0;
  uint64_t linesThrough = 0;
  ScreenIdentity screen;
};

// The structure record of one workspace as queued for this client: the
// revision it stands at, the record waiting to be sent (shared with the
// daemon, never copied) and the revision last sent (0 none).
struct StructureSlot {
  uint64_t revision = 0;
  std::shared_ptr<const std::vector<uint8_t>> pending;
  uint64_t revisionSent = 0;
  uint32_t transferId = 0;  // the bulk transfer of the last send, 0 inline
};

// A pane a client that follows every session sees under a reference the
// host announced with a session-bound frame.
struct FollowedPaneReference {
  int32_t reference = 0;
  const PaneState* pane = nullptr;
  uint8_t withoutObserve = 0;  // the client may not observe the pane's screen
  // The metadata and inventory the client has of the pane, and when they
  // were last served.
  uint32_t sentMetadataVersion = 0;
  uint32_t sentInventoryVersion = 0;
  uint32_t inventoryInProgress = 0;
  uint64_t nextInventoryEntry = 0;
  uint64_t servedAt = 0;
  bool served = false;
};

// The pane answer of a resumed pane, handed on after the Welcome.
struct ResumeOutcome {
  PaneState* pane = nullptr;
  GreetPaneEntry entry;
  bool matched = false;
  uint64_t matchedGeneration = 0;
  bool placeLost = false;  // the pane goes to it whole, whatever frame it names
};

// A call that ran always gets its reply, so no answer says "no room".
enum class CallReplyResult : uint8_t { Sent = 0, NotPending = 2 };

class Attachment {
 public:
  static constexpr uint64_t kMaxHeldInputs = 4096;
  static constexpr uint64_t kMaxHeldInputBytes = 0x400000;
  static constexpr uint64_t kClipboardBudget = 75497477;

  Attachment(const AttachmentSettings& settings, HostDescription host, AttachmentHooks hooks, uint32_t clientId);

  // The single entry for every frame the client sends. Applies the state,
  // direction, role, datagram and held-input rules in that order, then the
  // kind's handler; any refusal ends the connection with one Farewell.
  void dispatchFrame(const AttachmentFrame& frame, bool inDatagram, uint64_t nowMicros);
  // Feeds back, in order, the input held while calls were unserved, once the
  // daemon took them.
  void replayHeldInput();

  // The client's input for a bound pane (kinds 65..69).
  void handleInput(const AttachmentFrame& frame, bool inDatagram, uint64_t nowMicros);

  // ------------------------------------------------------------ admission
  // The bookkeeping of a Greet against the attachment table: 0 admitted, or
  // the Farewell code (sent without text).
  [[nodiscard]] uint8_t admitGreet(const Greet& greet, Welcome& welcome, std::vector<ResumeOutcome>& outcomes,
                                   uint64_t nowMicros);
  // Binds a resumed pane again and continues its effects from the cursor
  // the client names (after the Welcome, in the Greet's order).
  void resumeEffects(const ResumeOutcome& outcome);
  void resumeHistory(PaneBinding& binding, const GreetPaneEntry& entry, const ClientFrameState::FrameRecord& saved);

  // ------------------------------------------------------------ ending
  void fail(uint8_t code, std::string_view text);
  void sendFarewell(const FarewellRecord& record);
  // Ends the attachment without a word (its identity was withdrawn).
  void close();
  // The record went to another connection: the client states are kept and
  // the connection ends with code 7.
  void failSuperseded();
  void releaseBindings();
  void releaseBinding(uint32_t number, bool withdrawn);
  // Lets go of an announced pane or a followed session's reference and,
  // while attached, tells the client it is gone.
  void unbindPane(uint32_t number);
  [[nodiscard]] bool sendNotice(std::span<const uint8_t> payload);
  // Decision 0 asked, 2 refused, 3 timed out.
  [[nodiscard]] bool sendConsentNotice(uint32_t request, uint32_t secondRequest, uint8_t decision);
  void saveResumeCursors();
  void clearClipboardRequests();
  // The frame at `offset` and what follows it go to the connection: counted
  // as sent, and a binding's release noted at the stream position after it.
  void noteFrameWritten(std::span<const uint8_t> buffer, uint64_t offset);
  // Moves the next frame or bulk chunk into the daemon's send buffer while
  // ordinary frames wait, counting it as sent; false when nothing moved.
  [[nodiscard]] bool queueClientBulk(std::vector<uint8_t>& buffer);

  [[nodiscard]] uint64_t queuedBytes() const;
  // The queued bytes the pacer weighs: frames, not the bulk data behind them.
  [[nodiscard]] uint64_t pacedBytes() const { return queue.queuedBytes() - queue.specialBytes(); }
  // Bytes the attachment holds for clipboard answers and uploads.
  [[nodiscard]] uint64_t outboundBytes() const;
  [[nodiscard]] bool hasOutboundRoom(uint64_t n) const;
  // Bytes of unfinished inbound frames the attachment holds.
  [[nodiscard]] uint64_t inboundBytes() const { return assembler.headerLength + assembler.received; }
  // The daemon keeps reading while input is held: held input is replayed on
  // the next receive.
  [[nodiscard]] bool inputHeld() const { return false; }

  // ------------------------------------------------------------ frames
  // Charges the frame to the send budget and queues it: bytes queued, 0 when refused.
  uint64_t sendFrame(uint8_t kind, uint32_t paneReference, std::span<const uint8_t> payload);
  void sendTransferCancel(uint32_t transferId);
  // Cancels every binding's queued image transfers.
  void abandonQueuedTransfers();
  void budgetAllows(uint64_t n);
  // Whether both budgets have room for n more bytes now (no source or a
  // missing counter: no budget is enforced).
  [[nodiscard]] bool budgetRoomFor(uint64_t n) const;

  // ------------------------------------------------------------ panes
  // Binds the pane: its binding number, 0 when its effect cursor slot cannot
  // be claimed (nothing is sent then).
  [[nodiscard]] uint32_t bindPane(PaneState& pane);
  ViewerEntry* noteViewer(PaneState& pane);
  [[nodiscard]] U128 attachmentIdentity() const;
  [[nodiscard]] uint8_t effectiveKind() const;
  [[nodiscard]] PaneBinding* binding(uint32_t number);
  // Whether the reference names a binding; a gone pane leaves it reserved.
  [[nodiscard]] bool namesBinding(uint32_t reference) const {
    return reference >= 1 && reference <= paneBindings.size();
  }

  // ------------------------------------------------------------ pane updates
  // One pass of what the host sends on its own initiative (pane_updates/pane_updates.cpp).
  void sendPaneUpdates(uint64_t now);
  SendResult runSenders(PaneBinding& binding, uint64_t now);
  [[nodiscard]] bool paneStatusChanged(const PaneBinding& binding) const;
  [[nodiscard]] PaneStatusRecord paneStatusFor(const PaneState& pane) const;
  [[nodiscard]] ReceiptDue inputReceiptDue(const PaneBinding& binding, uint64_t now) const;
  CancelResult cancelTransfer(uint32_t id);
  void abandonBindingTransfers(PaneBinding& binding);
  void handleAck(const Ack& ack, uint64_t now);
  // One effect packet (with the SampleHead its sound needs) of the binding's
  // batch (effects/effect_sender.cpp).
  SendResult sendEffect(PaneBinding& binding, uint64_t now);
  // Whether the binding has effects it could send.
  [[nodiscard]] bool effectsPending(const PaneBinding& binding) const;
  // Image lists and image sources (pane_updates/image_sources.cpp).
  [[nodiscard]] bool paneImagesPending(const PaneBinding& binding) const;
  [[nodiscard]] bool imageFits(const PaneBinding& binding, U128 imageId) const;
  SendResult sendImageSource(PaneBinding& binding, uint64_t now);
  // The ImageWant of a client: the first slot of that image whose pixels
  // are not on their way is wanted again.
  void wantImage(PaneBinding& binding, U128 imageId);
  [[nodiscard]] bool outputOutstanding() const;
  // The earliest time at which the pass has something to do on its own
  // time (the stall limit, frames presumed lost, an input receipt, the
  // Probe, a withdrawn pane's retry, an announced pane's metadata held
  // back); none when only the client or new pane output can give it work.
  [[nodiscard]] std::optional<uint64_t> nextSendTime(uint64_t now) const;
  // When the next host Probe is due, and how long an unacknowledged
  // datagram frame is given before it is presumed lost.
  [[nodiscard]] uint64_t probeDueAt() const;
  [[nodiscard]] uint64_t lossTimeout() const;
  // The metadata and inventory of one pane (pane_updates/pane_metadata_sender.cpp).
  SendResult sendPaneMetadata(uint32_t reference, const PaneState& pane, MetadataBookkeeping book, bool wantInventory,
                              bool substitute, uint64_t now);
  // Pane frames and checkpoints; a checkpoint re-bases the binding.
  SendResult sendPaneFrame(PaneBinding& binding, uint64_t now);
  void sendPaneState(PaneBinding& binding, uint64_t now);
  void retryWithdrawnPanes(uint64_t now);

  // Views, viewports, resyncs and history wants (pane_updates/pane_views.cpp).
  void handleViewport(const AttachmentFrame& frame, bool inDatagram, uint64_t now);
  void handleView(PaneBinding& binding, uint8_t mode);
  void handleResync(PaneBinding& binding);
  // Where the row hashes a client sent with its Resync first differ from
  // those of the frame it names (resyncMismatchIndex; -1 when not found).
  void noteResyncMismatch(const PaneBinding& binding, uint64_t generation, std::span<const uint64_t> hashes);
  void handleHistoryWant(PaneBinding& binding, bool onlyRefresh);

  // Region updates and history ranges (pane_updates/region_updates.cpp).
  [[nodiscard]] bool regionUpdateDue(const PaneBinding& binding) const;
  [[nodiscard]] RegionUpdate buildRegionUpdate(PaneBinding& binding);
  void sendRegionUpdate(PaneBinding& binding, RegionUpdate& update);
  void restartRegionStream(PaneBinding& binding);
  void serveHistoryRanges(PaneBinding& binding);
  void serveRegionUpdate(PaneBinding& binding, uint64_t now);

  // ------------------------------------------------------------ clipboard and OSC 72
  // (clipboard/clipboard_answers.cpp)
  void handleClipboardAnswer(uint32_t binding, std::span<const uint8_t> payload);
  // Queues the command for the client that drives the pane; false when it
  // may not have it or it breaks a bound. Never fails the connection.
  // Whether this client takes a pane's OSC 72 commands: an app that may
  // drive and declared the capability.
  [[nodiscard]] bool receivesEffectCommands() const;
  [[nodiscard]] bool sendOsc72Command(uint32_t binding, uint64_t id, const Osc72Command& command);

  // ------------------------------------------------------------ presence
  // Who else holds this attachment's panes, when that changed
  // (notices/presence_notice.cpp); a notice not ready carries nothing to send.
  [[nodiscard]] PresenceNotice buildPresenceNotice();
  // The notice went out: it is what the client now knows.
  void notePresenceSent(const PresenceNotice& notice);

  // ------------------------------------------------------------ calls
  void handleCall(std::string request);
  // Whether a call may run now: a reply it makes will find room. The daemon
  // asks before running a call so that one that ran is always answered.
  [[nodiscard]] bool hasCallRoom() const;
  CallReplyResult sendCallReply(uint32_t number, std::string_view reply);
  void sendCallReplyText(uint32_t number, std::string_view reply, uint8_t busyCount);

  AttachmentSettings sendConfig;
  HostDescription host;
  AttachmentHooks hooks;
  uint32_t clientId = 0;

  // What the Greet's answer says of the host and what admission granted.
  U128 fallbackIdentity;
  Secret16 fallbackSecret{};
  uint8_t roleCeiling = 0;
  std::string principalLabel;
  uint8_t mayDrive = 0;
  uint8_t isAgent = 0;
  std::array<uint32_t, 2> consentRequest{};
  bool pendingConsent = false;
  GrantedSelection grantedTarget;

  AttachmentState state = AttachmentState::New;
  bool consentNoticeSent = false;
  uint8_t farewellCode = 0;
  bool farewellSent = false;

  DisplayFacts clientFacts;
  // The client's two palettes, from its latest Facts that carried them.
  ColourSet clientPalettes[2]{};
  uint8_t hasClientPalettes = 0;
  uint64_t greetedAtMicros = 0;
  std::shared_ptr<const TypographyFacts> typography;
  uint64_t typographyChanges = 0;

  FrameAssembler assembler;
  uint8_t dispatching = 0;
  uint64_t lastReceiveMicros = 0;

  OutboundQueue queue;
  bool abandoningTransfers = false;
  uint64_t abandonments = 0;

  uint64_t roundTripMicros = 0;
  bool hasRoundTrip = false;
  uint64_t roundTripAtMicros = 0;
  uint64_t lastInputMicros = 0;
  uint64_t lastEchoMicros = 0;
  uint64_t probesSinceInput = 0;
  uint64_t probeValue = 0;
  bool probeOutstanding = false;
  bool stallArmed = false;
  uint64_t clientProbeValue = 0;
  bool clientProbePending = false;
  uint64_t clientProbeAtMicros = 0;
  bool clientProbeByDatagram = false;

  std::vector<PaneBinding> paneBindings;
  // Structure records by workspace number, and the panes of every session
  // followed under announced references.
  std::map<uint32_t, StructureSlot> structureSlots;
  std::vector<FollowedPaneReference> paneRefs;
  int32_t nextPaneRef = 1;  // -1 once spent
  std::vector<RichTextAssembly> richTextAssemblies;
  std::vector<RichTextResult> richTextMeasurements;
  bool clipboardDelivering = false;  // the daemon hands on answers
  std::array<ClipboardRequestSlot, 8> clipboardSlots{};  // the current request first
  uint64_t creditedUploadBytes = 0;
  uint8_t clientKind = 0;
  std::vector<NativeDragEntry> nativeDragQueue;
  // Answers to the pane's OSC 72 commands, taken whole by the client step.
  // No frame carries them yet: they are put here directly.
  std::vector<EffectAnswer> effectAnswers;
  uint8_t role = static_cast<uint8_t>(AttachmentRole::Viewer);
  U128 clientIdentity;
  AttachmentTable* attachmentTable = nullptr;
  std::vector<uint32_t> announcedPanes;

  AttachmentRecord* attachmentRecord = nullptr;
  uint8_t resumeOutcome = 0;
  bool resumeRefused = false;
  bool firstFrameSeen = false;
  std::string principalName;
  std::array<uint8_t, 2> principalBytes{};
  uint64_t connectionSerial = 0;

  uint32_t historyLinesWanted = 0;
  uint32_t initialHistoryLines = 0;
  uint32_t clientCapabilities = 0;

  // The PaneUnbound frames queued and not yet written, in their order: the
  // binding each one releases, or kNoBindingReleased.
  static constexpr uint32_t kNoBindingReleased = 0;
  std::deque<uint32_t> releasedBindingNumbers;
  std::vector<WithdrawnPane> withdrawnPanes;

  std::unordered_set<uint32_t> openCalls;
  std::unordered_set<uint32_t> overLimitCalls;
  std::vector<PendingCall> pendingCalls;
  uint32_t nextCallNumber = 0;
  uint64_t callsAccepted = 0;
  uint64_t busyReplies = 0;

  std::vector<HeldInput> heldInput;
  uint64_t heldInputBytes = 0;
  uint64_t nowMicros = 0;

  SendPacer pacer;
  AckWindow ackWindow;
  std::deque<std::vector<uint8_t>> datagramOut;  // encoded frames for the datagram carrier
  bool pacerBlocked = false;
  uint64_t pacerRefusals = 0;
  // Whether the client takes host Probes: no Facts field says so yet, so
  // the host sends none.
  uint8_t answersProbes = 0;
  uint64_t echoAwaitedSince = 0;
  uint64_t lastProbeMicros = 0;
  uint64_t nextServeIndex = 0;
  std::vector<Rebind> rebinds;
  std::vector<RecordedViewport> recordedViewports;
  // Viewports reported since the daemon last took them, in arrival order.
  std::vector<std::array<uint16_t, 8>> pendingViewports;
  uint64_t lostCount = 0;
  uint64_t lostFrames = 0;
  uint64_t echoesSent = 0;
  uint64_t inputReceiptsSent = 0;
  uint64_t pasteReportsSent = 0;
  uint64_t flushNoticesSent = 0;
  uint64_t workspaceRecordsSent = 0;
  uint64_t workspaceRecordTransfers = 0;
  uint64_t probesSent = 0;
  uint64_t metadataFramesSent = 0;
  uint64_t inventoriesSent = 0;
  uint64_t checkpointsSent = 0;
  uint64_t checkpointsWithheld = 0;
  uint64_t checkpointsRefused = 0;
  uint64_t checkpointsCompressed = 0;
  uint64_t panesRebound = 0;
  uint64_t withdrawnRetries = 0;
  uint64_t lastCheckpointBytes = 0;
  uint64_t lastCheckpointPayload = 0;
  uint64_t regionLinesSent = 0;
  uint64_t regionBytesSent = 0;
  uint64_t screenUpdatesSent = 0;
  uint64_t regionResets = 0;
  uint64_t framesSent = 0;          // pane frames by stream on the frame last sent
  uint64_t framesOnAckedBase = 0;   // by stream on the frame acknowledged
  uint64_t datagramFramesSent = 0;
  uint64_t statusRecordsSent = 0;
  uint64_t rowsSent = 0;
  uint64_t rowsSentAsRuns = 0;
  uint64_t scrollsSent = 0;
  uint64_t hintsSent = 0;
  uint64_t imageListsSent = 0;
  uint64_t imageSourcesSent = 0;

  uint64_t transferCancels = 0;
  uint64_t duplicateInputs = 0;
  uint64_t resyncCount = 0;
  uint64_t lastResyncValue = 0;
  uint32_t resyncMismatchIndex = UINT32_MAX;
  uint64_t historyServed = 0;

  bool presencePending = true;
  uint64_t presenceRevision = 0;
  std::optional<std::vector<PresenceEntry>> presenceSent;

 private:
  void dispatchKind(const AttachmentFrame& frame, bool inDatagram);
  void handleGreet(const AttachmentFrame& frame);
  void handleFacts(const AttachmentFrame& frame);
  void handleEcho(const AttachmentFrame& frame);
  void handleBulkChunk(const AttachmentFrame& frame);
  void handleClientFarewell(const AttachmentFrame& frame);
  void handleTypographyFacts(const AttachmentFrame& frame);
  void handlePaneMessage(const AttachmentFrame& frame);
  void takeHistoryWant(PaneBinding& binding, const HistoryWant& want);
  void handleFocus(const AttachmentFrame& frame, bool inDatagram);
  void handleRichTextChunk(const AttachmentFrame& frame);
  void handleNativeDrag(const AttachmentFrame& frame);
  void noteFocusClaim(PaneBinding& binding);
  void queueCallReply(std::string_view reply);
  // False when the frame could not be queued.
  bool queuePaneUnbound(uint32_t number, uint8_t reason);
  [[nodiscard]] FarewellVersion hostVersionBlock() const;

  std::shared_ptr<const void> connectionToken_;
};

// The region transfers of a binding in flight: chunks, the screen chunk,
// then the history slots of sides 0, 1 and 2.
[[nodiscard]] std::vector<uint32_t> collectRegionTransferIds(const PaneBinding& binding);

}  // namespace talvenrik
