#pragma once

// One connection in the daemon's client table, addressed by its index (which
// moves when an earlier client is erased) and told apart by `clientId`.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/byte_budget.h"
#include "core/byte_codec.h"
#include "core/json_value.h"
#include "core/unique_fd.h"
#include "daemon/files/paste_upload.h"
#include "daemon/access/questions.h"
#include "daemon/sessions/session_records.h"
#include "handover/conversation/peer_identity.h"
#include "protocol/attachment.h"

namespace talvenrik {

struct QuicConnection;

// The sync hello of a QUIC connection: collecting, complete, refused.
enum class SyncHelloState : uint8_t { Collecting = 0, Complete = 1, Refused = 2 };

// A file by its identity, never by its path text.
struct BinaryIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const BinaryIdentity&) const = default;
};

// What the first bytes of a connection made of it.
enum class PreambleState : uint8_t {
  Undecided = 0,
  Protocol = 1,  // the client wire protocol; never left again
  Complete = 2,  // a local request preamble, not yet served
  Refused = 3,
  Served = 4,
};

inline constexpr std::size_t kMaxClients = 64;
// The last slots of the table are the person's own: a connection from one of
// the person's app binaries may take them, any other only the ones before.
inline constexpr std::size_t kSlotsKeptForApp = 4;
inline constexpr std::size_t kMaxOtherClients = kMaxClients - kSlotsKeptForApp;
inline constexpr uint64_t kGreetDeadlineMs = 5000;

// Budgets, in bytes unless named otherwise.
inline constexpr uint64_t kPerClientInboundCap = 6357168;
inline constexpr uint64_t kAggregateInboundCap = 63177408;
inline constexpr uint64_t kPerClientOutboundCap = 75563035;
inline constexpr uint64_t kAggregateOutboundCap = 4 * kPerClientOutboundCap;
inline constexpr uint64_t kOutboundGrowthThreshold = 37781518;
inline constexpr uint64_t kAttachmentAllowance = 131098;
inline constexpr uint64_t kStallStepMs = 5000;
inline constexpr uint64_t kStallProgress = 65536;
inline constexpr uint64_t kStallLimitMs = 60000;
inline constexpr uint64_t kDrainDeadlineMs = 2000;
// How long a session that ends when unattended waits for someone to come
// back.
inline constexpr uint64_t kUnattendedGraceMs = 120000;
inline constexpr uint64_t kNoticeLimit = 65545;
inline constexpr uint64_t kDrainPiece = 65535;
inline constexpr uint64_t kPumpRefillLimit = 65548;
inline constexpr uint64_t kCompactionCut = 262144;
inline constexpr std::size_t kReadSize = 8192;
inline constexpr std::size_t kReadCallLimit = 65535;

// The bytes a QUIC client's stream queue holds before the acknowledgements
// catch up; the rest waits in the outbound buffer.
inline constexpr uint64_t kQuicStreamQueueCap = 262144;

inline constexpr std::size_t kLocalPreambleLength = 16;
inline constexpr std::size_t kLocalRequestLength = 25;

// A viewer's reported geometry, copied (each value clamped to 0..65535) into
// the published state of the session the client is bound to. Zero until the
// client reports one, so nothing unset is ever copied.
struct ViewportReport {
  std::array<int32_t, 6> values{};
  uint8_t present = 0;
};

// What a client last reported of its window: the grid and pixel sizes of its
// pane area and its two palettes, which the terminal it drives takes as its
// colours in force and the defaults they return to. The generation grows
// with every change, so a session can tell whether it applied the latest
// view.
struct ClientView {
  std::array<uint32_t, 6> geometry{};  // rows, columns, pixel width, height, second pixel width, height
  bool hasGeometry = false;
  ColourSet paletteA{};
  ColourSet paletteB{};
  bool hasPalettes = false;
  uint64_t generation = 0;

  // Equal as the driver logic compares views: the generation is not looked at.
  [[nodiscard]] bool sameAs(const ClientView& other) const;
};

// Where the frame that holds the first unsent byte ends.
struct FrameEnd {
  uint64_t end = 0;
  bool ok = false;
};

// A pane reclaim admitted during a pass, answered by the next one.
struct PendingReclaim {
  bool pending = false;
  uint32_t callId = 0;
  uint32_t paneHandle = 0;
  uint32_t session = 0;
  uint64_t daemonInstance = 0;
  U128 daemonIdentity;
  U128 attachmentAuthority;
  U128 paneIdentity;
  uint8_t role = 0;
  uint8_t scopes = 0;
  std::string principal;
  JsonValue requestId;
};

// The standing a person had when a change was put to them (or a pane
// reclaim admitted), checked again before the answer is acted on.
struct ApproverRecord {
  bool set = false;
  uint32_t question = 0;
  uint32_t binding = 0;  // the pane binding number
  uint32_t session = 0;
  uint64_t hostInstance = 0;
  U128 hostIdentity;
  U128 attachmentIdentity;
  U128 paneIdentity;
  uint8_t role = 0;
  uint8_t scopes = 0;
  std::string principal;
  std::string change;
};

// A person's answer to a client's consent request, written by
// consent.respond and checked by the requester's own service step.
struct ConsentAnswer {
  uint32_t requestId = 0;
  uint32_t sessionId = 0;
  uint8_t decision = 1;  // 2 for the session, 3 always, anything else once
  std::string principal;  // the requester's, as the person saw it
  U128 requesterIdentity;
  uint32_t approver = 0;
  U128 approverIdentity;
  std::string approverPrincipal;
};

// A session termination the client asked for, answered once its outcome is
// known, with the standing it asked under: the answer becomes "refused"
// when that standing or the session's published record changed meanwhile.
struct PendingAdministration {
  uint32_t callId = 0;
  uint32_t session = 0;
  U128 sessionIdentity;    // the session's published record's
  U128 authorityIdentity;  // the attachment record's
  uint8_t role = 0;
  uint8_t scope = 0;       // control for session.terminate, manage for host.session.terminate
  std::string principal;
  JsonValue requestId;
  bool hasRequestId = false;
};

inline constexpr uint8_t kConsentAttach = 0;
inline constexpr uint8_t kConsentTerminate = 1;
inline constexpr uint8_t kConsentOnce = 1;
inline constexpr uint8_t kConsentForSession = 2;
inline constexpr uint8_t kConsentAlways = 3;
inline constexpr uint8_t kConsentDenied = 2;
inline constexpr uint8_t kConsentTimedOut = 3;
inline constexpr uint64_t kConsentWaitMs = 30000;
inline constexpr std::size_t kConsentNotifiedLimit = 64;

// The reader of a descriptor stream's local frames.
struct LocalFrameReader {
  enum : uint8_t { Reading = 0, Done = 1, Failed = 2 };
  enum : uint8_t { Malformed = 1, TooLarge = 3, NoMemory = 4 };
  uint64_t limit = 37748813;
  std::array<uint8_t, 5> header{};
  uint8_t headerGathered = 0;
  std::vector<uint8_t> buffer;  // the whole frame, header first
  uint64_t total = 0;
  uint64_t gathered = 0;  // payload bytes in
  uint8_t type = 0;
  uint8_t state = Reading;
  uint8_t reason = 0;
};

// A successor host's request, read in place of ordinary client traffic
// from a connection whose first byte is 0xF8: the 16-byte prefix, the u32
// length 21 and the request message, whose descriptor (the successor's
// listening socket) rides with byte 16.
inline constexpr std::size_t kHandoverRequestBytes = 41;

struct HandoverIntake {
  enum State : uint8_t { Unknown = 0, Ordinary = 1, Complete = 2, Failed = 3, Taken = 4 };
  uint8_t state = Unknown;
  uint64_t gathered = 0;
  std::array<uint8_t, kHandoverRequestBytes> bytes{};
  UniqueFd descriptor;  // owned until the handover takes it
  // The decoded request.
  uint16_t version = 0;
  U128 successorIdentity;
  bool present = false;
};

struct Client {
  uint32_t clientId = 0;
  UniqueFd connection;
  // The QUIC connection of a remote client (owned by the listener); null for
  // a local one. Cleared before the listener destroys the connection.
  QuicConnection* quicConnection = nullptr;
  // The reason code its QUIC close carries, when one was recorded.
  uint8_t quicCloseCode = 0;
  bool quicClosePending = false;
  // The sync hello: the bytes gathered so far and what came of them; once
  // ready, the stream carries the client protocol.
  bool syncReady = false;
  std::vector<uint8_t> syncHelloBytes;
  SyncHelloState syncHelloState = SyncHelloState::Collecting;
  uint8_t isLocal = 0;
  bool greeted = false;
  bool closing = false;
  // A write found the peer gone while bytes it sent before going waited
  // unread: they are still read, what it is owed is dropped, and it goes
  // once none is left.
  bool peerGone = false;
  // Told why it ends and left to drain under the stall rule; nothing ends
  // it a second time.
  bool disconnected = false;
  uint64_t connectedMonotonicMs = 0;
  // Whether the connection is a successor host's handover request; a
  // connection the handover took is no longer served as a client.
  HandoverIntake handoverIntake;
  bool takenByHandover = false;
  int64_t connectedUnixSeconds = 0;

  // Peer facts from the local accept path.
  int32_t peerPid = 0;
  uint64_t peerStartTime = 0;
  bool peerStartTimeKnown = false;
  bool peerReplaced = false;
  std::string peerExecutablePath;
  BinaryIdentity peerBinary;
  bool peerBinaryKnown = false;

  // Output: bytes at the front up to outSent are written.
  std::vector<uint8_t> outBuffer;
  uint64_t outSent = 0;
  uint64_t outFrameMark = 0;
  uint64_t outWrites = 0;
  std::shared_ptr<ByteBudget> outboundCharge;

  // Deadlines in monotonic milliseconds, 0 for none.
  uint64_t drainDeadline = 0;
  uint64_t stallDeadline = 0;
  uint64_t stallPending = 0;
  uint64_t stallSince = 0;
  uint64_t completionDeadline = 0;
  uint64_t answerDeadline = 0;

  // The connection reader.
  std::array<uint8_t, kLocalRequestLength> preambleBytes{};
  uint64_t preambleGathered = 0;
  uint64_t preambleConsumed = 0;
  PreambleState preambleState = PreambleState::Undecided;
  uint8_t preambleKind = 0;
  uint64_t preambleSerial = 0;
  bool receiving = false;
  uint64_t localChannel = 0;
  uint64_t helperKey = 0;
  UniqueFd passedDescriptor;
  std::unique_ptr<LocalFrameReader> frameReader;
  std::optional<PeerExecutable> peerIdentity;
  uint8_t adoptionAnswered = 0;

  // A clipboard helper's one request: its 7 header bytes, its text, how far
  // it got (0 collecting, 1 complete, 2 invalid, 3 served) and the checked
  // operation; the session whose pane it runs in; where it was routed (the
  // driver, or the client the fallback rule chose), the driver asked for an
  // answer under a transfer id, by when, and whose answer it is draining.
  std::array<uint8_t, 7> helperHeader{};
  uint8_t helperHeaderGathered = 0;
  std::vector<uint8_t> helperText;
  uint64_t helperTextGathered = 0;
  uint8_t helperRequestState = 0;
  uint8_t helperOperation = 0;
  uint32_t helperSessionId = 0;
  bool helperRequestTaken = false;
  uint32_t helperRoutedTo = 0;
  bool helperRoutedWithoutDriver = false;
  // A read held while the person is asked whether the pane may read.
  bool helperAwaitingConsent = false;
  uint32_t helperAnswerer = 0;
  uint32_t helperTransferId = 0;
  uint32_t helperAnsweredBy = 0;
  // On an app client: the helper transfers it was asked and still owes.
  std::vector<uint32_t> pendingHelperTransfers;

  std::unique_ptr<Attachment> attachment;
  std::vector<uint32_t> sessionBindings;
  // The count of the attachment's typography changes last given to its
  // sessions' terminals.
  uint64_t typographyApplied = 0;
  std::vector<uint32_t> typographySessions;  // the sessions given its typography facts
  bool bindsAllSessions = false;
  // A restricted client lets go only of the followed panes of sessions it
  // is itself bound to; nothing sets it yet.
  bool restricted = false;
  // The sessions a watcher of every session follows, each under the
  // reference its attachment announced.
  struct FollowedSession {
    uint32_t sessionId = 0;
    int32_t reference = 0;
  };
  std::vector<FollowedSession> paneBindings;
  LostSessions lostSessions;

  // Token standing.
  bool hasToken = false;
  std::string tokenFingerprint;
  int64_t tokenExpiry = 0;  // unix seconds, 0 = never
  uint8_t tokenScopes = 0;
  bool resumedConnection = false;
  bool actsForPerson = false;
  // The standing came from a sync token or a resume proof, which the token
  // store does not hold: re-reading the store neither checks nor records it.
  bool tokenStoreExempt = false;

  // What the greeting made of the client: the name it declared as an agent
  // (at most 256 bytes), bit 0 workspace mode, bit 1 clipboard serving, bit 2
  // management; the session and workspace it is bound to (0 none).
  std::string agentText;
  uint8_t greetingFlags = 0;
  uint32_t boundSession = 0;
  uint32_t boundWorkspace = 0;
  // Its connection ended with code 0: its attachment record goes with it.
  bool endedForGood = false;
  // The sessions it leaves, when they end unattended, end at once rather
  // than after the grace time.
  bool leaveNow = false;
  // What it last reported of its window, which drives a session it leads.
  ClientView view;
  // The display facts its view last took a size from.
  std::optional<DisplayFacts> viewFacts;

  ViewportReport viewportReport;
  PendingReclaim reclaim;
  ApproverRecord approver;
  // Its session termination awaiting its outcome; while a person is asked
  // about it, the consent members below hold the question (kind terminate).
  std::optional<PendingAdministration> pendingAdministration;

  // file.read calls answered on this connection; never lowered.
  uint32_t fileReads = 0;
  // The paste upload in progress, the transfer id the next one may take (0
  // once spent), and the pastes landed on this connection.
  std::optional<PasteUpload> pasteUpload;
  uint32_t nextTransferId = 1;
  uint32_t landedPastes = 0;

  // Its consent request while a person is asked: kind, number, session, when
  // it lapses, the pane it was about, the persons told ((session << 32) |
  // their client number), the answer and how it ended.
  bool consentPending = false;
  uint8_t consentKind = kConsentAttach;
  uint32_t consentRequestId = 0;
  uint32_t consentSessionId = 0;
  uint64_t consentDeadline = 0;  // monotonic ms
  U128 consentPaneIdentity;
  std::vector<uint64_t> consentNotified;
  std::optional<ConsentAnswer> consentAnswer;
  uint8_t consentOutcome = 0;
  bool consentAnswered = false;

  // Question-closed notices waiting for room in the attachment, in order.
  std::vector<PendingNotice> heldQuestionNotices;
  OwnQuestion ownQuestion;

  // Following the event log: the last entry sent (or the position it
  // subscribed at), and the gap entry a new subscription owes.
  bool eventsSubscribed = false;
  bool eventGapPending = false;
  uint64_t lastEventSequence = 0;

  // Following the sessions' state, and the panes bound through that.
  bool subscribed = false;
  std::vector<uint32_t> subscriptionPanes;

  // An estimate of the memory the client makes the daemon hold for its input.
  [[nodiscard]] uint64_t heldBytes() const;
  // The held bytes less the replies and frames queued for it: what the
  // inbound caps weigh, so that output a client has not read yet never
  // counts against what it or anyone else may send.
  [[nodiscard]] uint64_t retainedInboundBytes() const;
  [[nodiscard]] FrameEnd frameEndAfterSent();
  [[nodiscard]] uint64_t unsentBytes() const { return outBuffer.size() > outSent ? outBuffer.size() - outSent : 0; }
  // The bytes handed to the QUIC connection and not yet acknowledged (with
  // its queued datagrams); 0 for a local client.
  [[nodiscard]] uint64_t quicBacklog() const;
  [[nodiscard]] bool boundTo(uint32_t sessionId) const;
  // Binds the client to a session of a workspace it holds. One it followed
  // until now only through its sessions subscription is attended from then
  // on. True when the binding is new.
  bool attend(uint32_t sessionId);
  // Called once the client's binding to the session is released.
  void rememberSession(uint32_t sessionId) { lostSessions.remember(sessionId); }
};

// Whether the client's token carries an expiry that the wall clock reached.
[[nodiscard]] bool tokenExpiredNow(const Client& client);

}  // namespace talvenrik
