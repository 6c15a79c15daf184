#pragma once

// The host side of one client connection: its state, the assembler that cuts
// the byte stream into frames, the frames it queues for the client, and the
// Farewell that ends it. Greet handling and the pane senders fill it in.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/byte_codec.h"
#include "protocol/attachment_records.h"
#include "protocol/frame.h"
#include "protocol/outbound_queue.h"

namespace talvenrik {

enum class AttachmentState : uint8_t {
  BeforeGreet = 0,
  AwaitingConsent = 1,
  AwaitingConsentAnswer = 2,
  Attached = 3,
  Silent = 4,  // the host awaited an answer and the connection stayed silent
  Closing = 5,
};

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

// The settings every new attachment is made with, in this order.
struct AttachmentSettings {
  uint64_t pacerWindow = 262144;
  uint64_t firstRateStep = 2000000;
  uint64_t estimateLifetimeMicros = 10000000;
  uint64_t pacerValue4 = 10000000;
  uint64_t pacerValue5 = 20000;
  uint64_t topRateStep = 30000000;
  uint64_t pacerValue7 = 30000000;
  uint32_t value8 = 250;
  uint64_t datagramPayloadLimit = 0;  // 1100 on a QUIC connection that carries datagrams
  uint64_t value10 = 134217728;
  uint16_t callLimit = 32;
  uint32_t configLimit = 16777216;
  uint16_t rangeLimit = 64;
  uint32_t value14 = 256;
  uint64_t value15 = 4194304;
  uint64_t value16 = 16777216;
  uint64_t value17 = 50000;
  uint64_t value18 = 20000;
  uint32_t announcedLimit = 262144;
  uint64_t value20 = 1048576;
  uint64_t value21 = 50000;
};

// What an attachment says about its host in a Welcome or a Farewell.
struct HostDescription {
  uint16_t protocolNumber = 1;
  std::string version = "0.2.0";
  std::array<uint8_t, 32> buildIdentity{};
  std::string hostName;
  std::array<uint8_t, 16> tableIdentity{};
};

struct AttachmentFrame {
  uint8_t kind = 0;
  uint32_t paneReference = 0;
  const uint8_t* payload = nullptr;
  uint64_t length = 0;
};

// Calls back into the daemon. Each refuses (false) when it is not installed.
struct AttachmentHooks {
  std::function<bool(const AttachmentFrame&)> greet;
  // Given the payload buffer size a frame needs: whether it may be held.
  std::function<bool(uint64_t)> frameAdmission;
};

struct PaneState;

// The attachment's entry for one bound pane, named on the wire by its
// number, the 1-based pane reference of pane-level frames.
struct PaneBinding {
  PaneState* pane = nullptr;  // none once the pane is gone; the number stays taken
  uint32_t number = 0;
};

class Attachment {
 public:
  Attachment(const AttachmentSettings& settings, HostDescription host, AttachmentHooks hooks, uint32_t clientId);

  // Hands one complete frame to its handler; may leave the attachment in any
  // state, closing included.
  void dispatchFrame(const AttachmentFrame& frame, bool datagram, uint64_t receiveMicros);
  // Ends the connection: the queues are cleared and a Farewell with the code
  // and text (none when empty) is queued as a kind-10 frame.
  void fail(uint8_t code, std::string_view text);
  // Feeds input held behind unserved calls; none is held yet.
  void replayHeldInput() {}
  // Gives up the queued bulk transfers (the ordinary frames stay).
  void abandonQueuedTransfers() { queue.clear(); }

  // Bytes queued for the client and not yet handed to its connection.
  [[nodiscard]] uint64_t queuedBytes() const { return queue.queuedBytes(); }
  [[nodiscard]] uint64_t outboundBytes() const { return queue.queuedBytes(); }
  // Bytes of unfinished inbound frames the attachment holds.
  [[nodiscard]] uint64_t inboundBytes() const { return assembler.headerLength + assembler.received; }
  // Interactive input held over its limit makes the daemon stop reading; no
  // input is held yet.
  [[nodiscard]] bool inputHeld() const { return false; }

  AttachmentState state = AttachmentState::BeforeGreet;
  uint8_t farewellCode = 0;
  bool farewellCodeSet = false;
  AttachmentSettings settings;
  HostDescription host;
  AttachmentHooks hooks;
  uint32_t clientId = 0;
  FrameAssembler assembler;
  uint64_t lastReceiveMicros = 0;
  OutboundQueue queue;

  // ---- client input
  // Takes one input frame for a bound pane; a refusal fails the connection.
  void handleInput(const AttachmentFrame& frame, bool inDatagram, uint64_t nowMicros);
  // Whom panes charge this connection's input to: the record's identity
  // once one is linked.
  [[nodiscard]] U128 attachmentIdentity() const {
    return attachmentRecord != nullptr ? attachmentRecord->identity : fallbackIdentity;
  }
  uint8_t role = 2;  // viewer until a Greet is admitted
  uint8_t clientKind = 0;
  uint8_t mayDrive = 0;
  uint8_t isAgent = 0;
  std::vector<PaneBinding> paneBindings;
  U128 fallbackIdentity;
  AttachmentRecord* attachmentRecord = nullptr;
  U128 clientIdentity;  // from the Greet; panes number this client's input by it
  uint64_t duplicateInputs = 0;
  uint64_t lastInputMicros = 0;
  uint64_t probesSinceInput = 0;
};

}  // namespace talvenrik
