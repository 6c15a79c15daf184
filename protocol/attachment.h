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
#include "protocol/client_facts.h"
#include "protocol/client_payloads.h"
#include "protocol/frame.h"
#include "protocol/greet.h"
#include "protocol/outbound_queue.h"
#include "protocol/pane_state.h"
#include "protocol/welcome.h"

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
struct OutboundBudget {
  const BudgetCounter* client = nullptr;
  const BudgetCounter* global = nullptr;
  uint64_t clientUse = 0;
  uint64_t totalUse = 0;
};

// The calls through which an attachment reaches the daemon. One that is not
// installed is not asked; each section says what stands in for its answer.
struct AttachmentHooks {
  // Judges a Greet. Without it the values set at construction stay.
  std::function<AdmissionVerdict(const Greet&)> admission;
  // Given the payload buffer size a frame needs: whether it may be held.
  std::function<bool(uint64_t)> frameAdmission;
  // Whether the client may still answer this clipboard request of a binding.
  std::function<bool(uint32_t binding, uint32_t request)> clipboardAuthority;
  // Offered every client bulk chunk first: 0 not an upload's, 1 taken, 2 refused.
  std::function<uint8_t(const ClientBulkChunk&)> creditedUpload;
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
  bool done = false;
  bool present = false;
};

struct RichTextAssembly {
  uint32_t binding = 0;
  uint32_t measurementId = 0;
  uint64_t blockNumber = 0;
  uint64_t deadline = 0;
  uint32_t total = 0;
  std::vector<uint8_t> received;
};

struct NativeDragEntry {
  uint32_t binding = 0;
  std::vector<uint8_t> record;
};

struct PaneBinding {
  PaneState* pane = nullptr;  // none once the pane is gone; the number stays reserved
  uint32_t number = 0;
  U128 paneIdentity;
  uint8_t bindingState = 0;
  ClientFrameState* clientState = nullptr;
  std::unique_ptr<ClientFrameState> ownClientState;
  uint64_t effectCursor = 0;
  uint64_t unboundAt = 0;
  bool unboundSent = false;
  bool released = false;
  uint8_t focus = 0;
  uint8_t subscription = 0;
  bool effectsWanted = false;
  bool needsPaneState = false;
  std::array<uint32_t, 32> imageTransfers{};  // ids of the image pixel transfers under way (0: none)
};

struct WithdrawnPane {
  PaneState* pane = nullptr;
  uint32_t binding = 0;
  uint64_t generation = 0;
  uint64_t nextRetry = 0;
  uint32_t refusals = 0;
  bool rebound = false;
};

// The structure record of one workspace as queued for this client: the
// revision it stands at, the record waiting to be sent (shared with the
// daemon, never copied) and the revision last sent (0 none).
struct StructureSlot {
  uint64_t revision = 0;
  std::shared_ptr<const std::vector<uint8_t>> pending;
  uint64_t revisionSent = 0;
};

// A pane a client that follows every session sees under a reference the
// host announced with a session-bound frame.
struct FollowedPaneReference {
  int32_t reference = 0;
  const PaneState* pane = nullptr;
  uint8_t withoutObserve = 0;  // the client may not observe the pane's screen
};

// The pane answer of a resumed pane, handed on after the Welcome.
struct ResumeOutcome {
  PaneState* pane = nullptr;
  GreetPaneEntry entry;
  bool matched = false;
  uint64_t matchedGeneration = 0;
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
  void unbindPane(uint32_t number);
  [[nodiscard]] bool sendNotice(std::span<const uint8_t> payload);
  // Decision 0 asked, 2 refused, 3 timed out.
  [[nodiscard]] bool sendConsentNotice(uint32_t request, uint32_t secondRequest, uint8_t decision);
  void saveResumeCursors();
  void clearClipboardRequests();
  void noteFrameWritten(std::span<const uint8_t> buffer, uint64_t offset);

  [[nodiscard]] uint64_t queuedBytes() const;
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
  std::array<ClipboardRequestSlot, 8> clipboardSlots{};  // the current request first
  uint64_t creditedUploadBytes = 0;
  uint8_t clientKind = 0;
  std::vector<NativeDragEntry> nativeDragQueue;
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
  uint32_t clientCapabilities = 0;

  uint64_t bytesHandedToSend = 0;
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

  uint64_t transferCancels = 0;
  uint64_t duplicateInputs = 0;
  uint64_t resyncCount = 0;
  uint64_t lastResyncValue = 0;
  uint32_t resyncMismatchIndex = UINT32_MAX;
  uint64_t historyServed = 0;

 private:
  void dispatchKind(const AttachmentFrame& frame, bool inDatagram);
  void handleGreet(const AttachmentFrame& frame);
  void handleFacts(const AttachmentFrame& frame);
  void handleEcho(const AttachmentFrame& frame);
  void handleBulkChunk(const AttachmentFrame& frame);
  void handleClientFarewell(const AttachmentFrame& frame);
  void handleTypographyFacts(const AttachmentFrame& frame);
  void handlePaneMessage(const AttachmentFrame& frame);
  void handleFocus(const AttachmentFrame& frame, bool inDatagram);
  void handleRichTextChunk(const AttachmentFrame& frame);
  void handleNativeDrag(const AttachmentFrame& frame);
  void noteFocusClaim(PaneBinding& binding);
  void queueCallReply(std::string_view reply);
  void queuePaneUnbound(uint32_t number, uint8_t reason);
  [[nodiscard]] FarewellVersion hostVersionBlock() const;

  std::shared_ptr<const void> connectionToken_;
};

}  // namespace talvenrik
