#pragma once

#include <poll.h>
#include <sys/stat.h>

#include <array>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "config/settings.h"
#include "core/byte_budget.h"
#include "core/host_helpers.h"
#include "core/pending_ops.h"
#include "core/unique_fd.h"
#include "daemon/clients/client.h"
#include "daemon/access/consent_stores.h"
#include "daemon/calls/control_requests.h"
#include "daemon/handover/handover_drain.h"
#include "daemon/handover/handover_staging.h"
#include "handover/host_tables/consent_blob.h"
#include "handover/host_tables/general_blob.h"
#include "handover/records/handover_writer.h"
#include "handover/conversation/host_lease.h"
#include "daemon/sessions/pane_output.h"
#include "daemon/sessions/session.h"
#include "daemon/workspaces/tree_operations.h"
#include "daemon/loop/wake_pipe.h"
#include "pty/input_event.h"
#include "pty/process_record.h"
#include "rpc/call_authorization.h"
#include "rpc/event_log.h"
#include "rpc/json_rpc.h"
#include "rpc/management_results.h"
#include "rpc/operation_catalogue.h"
#include "pty/pty_input_sink.h"
#include "quic/quic_listener.h"
#include "workspace/arrangement.h"
#include "workspace/attention_inbox.h"
#include "workspace/layout_record.h"
#include "workspace/object_identity.h"
#include "workspace/workspace.h"
#include "workspace/workspace_description.h"

namespace talvenrik {

// Where one event notice goes, and whether the client proved unable to take
// one at all.
struct EventNoticeSink {
  Client& client;
  bool failed = false;
};

// Set only by the SIGHUP and SIGUSR1 handlers; cleared by the service loop.
inline volatile std::sig_atomic_t reloadRequested = 0;
inline volatile std::sig_atomic_t diagnosticsRequested = 0;
// Set by SIGTERM and SIGINT to the signal's number: the loop ends and the
// daemon tears down.
inline volatile std::sig_atomic_t shutdownRequested = 0;
// The signals the loop holds outside its wait.
inline constexpr int kLoopSignals[] = {SIGHUP, SIGUSR1, SIGTERM, SIGINT};

// The size past which the daemon's log is moved aside to "<log>.1".
inline constexpr std::uint64_t kLogSizeLimit = 16u << 20;

// Why Daemon::setUp failed.
enum class SetUpResult : std::uint8_t {
  Ok = 0,
  PathTooLong = 1,      // the socket path is 108 bytes or longer
  LockBusy = 2,         // another process holds the lock and nobody answers yet
  SocketFailed = 3,
  AlreadyListening = 4, // a daemon answers on the path
  BindFailed = 5,
  ListenFailed = 6,
};

// What a session is made from.
struct SessionRequest {
  std::int32_t columns = 0;  // below 1: the daemon's size
  std::int32_t rows = 0;
  std::span<const std::string> program;  // empty: the default shell
  int adoptedDescriptor = -1;            // an adopted pseudo-terminal, owned from the call on
  std::int32_t leaderPid = 0;            // must lead the adopted terminal's session or be its ancestor
  bool numbersGiven = false;
  std::uint32_t windowId = 0;
  std::uint32_t tabId = 0;
  std::uint32_t paneId = 0;
  std::optional<std::string> creatorPrincipal;
  std::string workingDirectory;
  std::unique_ptr<Terminal> adoptedTerminal;  // taken over
  std::optional<PaneAdopter> adopter;         // the app that hands the terminal over
};

// Where a restored pane's session lives: its window, tab and pane.
struct PanePlacement {
  std::uint32_t window = 0;
  std::uint32_t tab = 0;
  std::uint32_t pane = 0;
  std::uint8_t present = 0;
};

// Sessions and pending starts together never exceed this.
inline constexpr std::uint32_t kSessionCapacity = 64;

// One file of the daemon's own executable, held open.
struct OwnExecutableFile {
  UniqueFd file;
  BinaryIdentity identity;
  struct stat status {};
};

// A client allowed to write input under one input key; the connection it
// was registered for (0 none) must still hold Drive.
struct InputGrant {
  ClientIdentity client;
  InputKey key;
  bool active = false;
  uint32_t connection = 0;  // the client record that bound a pane (0 none)
  // The connection has left while input it sent still waited in a pane:
  // the grant lets that input out, and goes once none waits.
  bool departed = false;
};

// A limit on one client identity's input: it writes only while the entry
// carries kRestrictionMayDrive and has not expired.
struct IdentityRestriction {
  ClientIdentity identity;
  uint8_t flags = 0;
  int64_t expiresUnixSeconds = 0;  // 0 never
};
inline constexpr uint8_t kRestrictionMayDrive = 0x02;

// Which of a client's two input queues bytes join: what it typed, or what
// it pasted. A paste is counted and repaired apart from the keys.
enum class InputStream : uint8_t { Keyed = 0, Pasted = 1 };
// The pane process's queue for a client's stream: twice the key's first
// word, plus one for pasted input. None for a key that names no client.
[[nodiscard]] std::optional<uint64_t> paneInputKey(InputKey key, InputStream stream);

// An agent's tree change held until a person approves it.
struct AdministrationQuestion {
  uint32_t number = 0;
  uint32_t requester = 0;  // connection number
  U128 requesterIdentity;
  uint8_t requesterRole = 0;
  std::string requesterPrincipal;
  uint32_t callId = 0;  // the requester's call every answer goes to
  uint32_t workspace = 0;
  uint64_t revision = 0;
  uint64_t deadline = 0;  // monotonic ms
  std::vector<QuestionRecipient> recipients;
  JsonRpcRequest request;
};

// A question put to persons on whether a session's program may use a
// capability; the operation it holds (a clipboard write or a reply) waits in
// the session under its number.
struct CapabilityQuestion {
  uint16_t code = 0;
  uint8_t level = 0;
  std::string principal;
  uint32_t session = 0;
  // The client whose clipboard a held write goes to, the only one asked
  // (0: any person attached to the session may answer).
  uint32_t addressedClient = 0;
  uint64_t deadline = 0;  // monotonic ms, 0 none
  std::vector<QuestionRecipient> recipients;
};
// The questions a host keeps, as many as its successor's reader takes.
inline constexpr std::size_t kCapabilityQuestionLimit = HbtcLimits::kQuestions;

// An agent attached to a session under a capability approval: released with
// its clients, its session or its principal.
struct AgentAttachmentEntry {
  uint64_t attachmentId = 0;
  // With the principal, the key of the live approval the attachment holds.
  uint16_t approvalCode = 0;
  uint8_t approvalOrigin = 0;
  std::string principal;
  uint32_t session = 0;       // 0 none
  uint32_t firstClient = 0;
  uint32_t secondClient = 0;  // 0 none
  std::vector<uint64_t> bindings;  // the sessions of the panes it covers
};

// What `Daemon::publishEvents` tells the clients concerned.
enum class PublishedEvent : uint8_t { AgentAttachmentReleased = 2 };

// Erases the principal's grants given for that session alone; its once and
// lasting grants, and those of other sessions, stay.
void eraseSessionCapabilityGrants(CapabilityGrants& grants, std::string_view principal, uint32_t session);

// Whether the client holds a binding to that session (watchers of every
// session hold none).
[[nodiscard]] bool holdsSessionBinding(const Client& client, uint32_t sessionId);
// Whether the client attends a pane of that session: it holds a binding it
// took itself (a greeting, a workspace it holds, a pane it took back), not
// only one that following every session's state gave it. A session that
// ends once nobody attends it is kept by attendance alone.
[[nodiscard]] bool attendsSession(const Client& client, uint32_t sessionId);
// The attachment record the client greeted with, while it is still this
// connection's.
[[nodiscard]] const AttachmentRecord* greetingRecordOf(const Client& client);
// How a viewer is named: its greeting record's identity, else its
// connection number in the low word.
[[nodiscard]] U128 viewerIdentityOf(const Client& client);
// The pane's input controls now: from its line discipline (the usual
// Ctrl-C, Ctrl-backslash, Ctrl-Z and DEL with echo on when it cannot be
// read) and the terminal's at-prompt flag.
[[nodiscard]] PaneInputControls paneInputControls(Session& session);
// Whether the program's synchronized update still holds the pane's frames
// back: until its hold is served, once per update.
[[nodiscard]] bool holdingFrames(const Session& session, const Terminal& terminal);
// The attachment's binding of the pane, if any.
[[nodiscard]] PaneBinding* bindingOfPane(Attachment& attachment, const PaneState* pane);

// A clipboard helper's reply: its request's serial, the host's instance,
// the status (0 items, 1 nothing or the native tools, 2 refused, 3 failed),
// whether the helper is to use the native tools, and the items.
struct ClipboardAnswer {
  uint64_t serial = 0;
  uint64_t instanceId = 0;
  uint8_t status = 2;
  bool fallback = false;
  std::span<const ClipboardItem> items;
};

// The farewell of a client that fell too far behind reading its output.
inline constexpr uint8_t kFellBehindCode = static_cast<uint8_t>(FarewellCode::ReadsTooSlowly);
inline constexpr std::string_view kFellBehind = "The client fell too far behind reading the host's output.";

// The per-user daemon: sessions, clients and what decides whose input
// reaches which program.
// The attachment table and the input each client was granted.
struct AttachmentBook {
  std::vector<InputGrant> inputGrants;
  std::vector<IdentityRestriction> identityRestrictions;
  AttachmentTable attachmentTable;
  // The instance each earlier host identity of the table ran as, in the
  // order of its earlier identities; a handover passes them on.
  std::vector<HostIdentityLink> earlierHostInstances;
};

// The refused QUIC clients of one kind since their last log line, and when
// that line was written (monotonic ms, 0 never).
struct RefusalLogRate {
  std::uint64_t count = 0;
  std::uint64_t loggedMs = 0;
};

// QUIC: the listener, its refusals and the resume entries of its clients.
struct QuicState {
  std::vector<ResumeEntry> resumeEntries;
  std::unique_ptr<QuicListener> quicListener;
  // The clients the listener turned away, by its reason, and those whose
  // sync hello was refused: each kind has its own log line a second.
  std::array<RefusalLogRate, kQuicRefusalKinds> quicListenerRefusals;
  RefusalLogRate quicHelloRefusals;
  // The UDP socket a predecessor released; the QUIC listener starts on it
  // instead of binding a new one.
  UniqueFd adoptedQuicSocket;
};

// Questions put to persons, and what waits for their answers.
struct QuestionTables {
  std::vector<QueuedTermination> queuedTerminations;
  std::map<uint32_t, CapabilityQuestion> capabilityQuestions;  // at most 256
  uint64_t capabilityWaitMs = 30000;
  std::map<uint32_t, AdministrationQuestion> approvals;  // at most 16, one per requester
  uint32_t nextApprovalNumber = 1;                       // 0 once the numbers are spent
  uint64_t approvalWaitMs = 30000;
  uint32_t nextRequestId = 1;  // shared with capability questions
};

// Standing consent, capability grants and the agents attached under them.
struct ConsentState {
  std::vector<AgentAttachmentEntry> agentAttachments;
  std::unordered_set<CapabilityKey, CapabilityKeyHash> liveApprovals;
  uint64_t consentWaitMs = kConsentWaitMs;
  std::vector<std::string> consentEntries;  // at most 256
  CapabilityGrants capabilityGrants;
  ConsentStore consentStore;
  CapabilityGrantStore grantStore;
};

// Tokens: the store, the identities watched for their tokens.
struct TokenState {
  std::vector<TokenWatchEntry> tokenWatch;
  // Set when the activity history could not be locked, read or written.
  bool managementMetadataFailed = false;
  std::string tokenStorePath;
  bool requireToken = true;
};

// The service loop: its clocks, poll set, wake pipe, signals and log.
struct LoopState {
  // The most the clients held together since the heap was last trimmed.
  std::uint64_t heldHighSinceTrim = 0;
  // The monotonic clock the loop reads, in µs; tests set their own.
  uint64_t (*monotonicClock)() = monotonicMicroseconds;
  // The same clock in ms, for the loop's …Ms marks: the one place its µs
  // become ms.
  [[nodiscard]] uint64_t monotonicMs() const { return monotonicClock() / 1000; }
  // Made when the first pane process takes an activity callback.
  std::shared_ptr<WakeNotifier> wakePipe;
  bool exitWhenIdle = false;
  // The poll set, rebuilt each pass without reallocating, and the session of
  // each pseudo-terminal entry in it.
  std::vector<pollfd> pollSet;
  std::vector<std::uint32_t> ptySessionIds;
  // The pseudo-terminal entries that came back ready in this pass, and the
  // session id whose turn comes first in the next read pass.
  std::vector<std::size_t> readyPtyEntries;
  std::uint32_t nextReadTurn = 0;
  // The wall clock in Unix milliseconds (signed); tests set their own.
  std::int64_t (*wallClock)() = wallClockMillis;
  SetUpResult setUpResult = SetUpResult::Ok;
  // What set-up has to tell whoever started the daemon though it serves
  // (its pid file could not be written), one line; empty when nothing.
  std::string startNote;
  // The daemon's log when standard error writes to it (a detached daemon),
  // kept under a size by moving it aside; empty otherwise.
  std::string logPath;
  std::uint64_t logCheckDueMs = 0;
  // The signals the loop serves arrive only while it waits in poll, so that
  // one arriving just before the wait is not left until the next wake-up.
  bool waitMaskSet = false;
  sigset_t waitMask{};
  // Set when this host took the sessions of another: a stop signal that
  // came while it took them, or up to a second after it committed, does
  // not end them (the person meant "don't", and the other host is gone);
  // it is said, and the host serves on. A monotonic time in ms (the
  // loop's clock), the largest value for a signal already held at the
  // commit; cleared by the first stop signal, spared or not, so any later
  // one stops the host. Who connects meanwhile changes nothing.
  std::uint64_t spareStopsUntilMs = 0;
  // A stop signal is seen only while the loop waits: one that came during
  // a pass is held until the next wait, and is taken to have come when
  // the wait before that pass returned (or at the commit), so a long pass
  // does not make a timely one late.
  std::uint64_t waitReturnedMs = 0;
  std::uint64_t stopCameAfterMs = 0;
};

// The scrollback compaction's turns.
struct CompactionTurns {
  // The scrollback compaction round robin: when the next block may be
  // compacted (monotonic ms), the session compacted last, and the blocks
  // compacted since the heap's free pages were last given back.
  std::uint64_t compactionDeadline = 0;
  std::uint32_t lastCompactedSession = 0;
  std::uint32_t compactedSinceTrim = 0;
  // The busy panes' turn: the one compacted last, and the panes of one pass
  // (kept to spare an allocation each pass).
  std::uint32_t lastBusyCompactedSession = 0;
  std::vector<Session*> busyCompactions;
};

// The host state file: the records kept and when they are written.
struct StateFile {
  std::uint64_t hostStateDeadline = 0;  // monotonic ms, 0 for none
  std::uint64_t hostStateHoldMark = 0;
  bool recordsEnabled = false;
  std::string layoutsPath;
  std::vector<std::uint8_t> hostStateBytes;  // the host state file as last written
  // Set by a host started to take over: the files of other hosts are taken
  // in only once it knows which stores it was handed, never before.
  bool othersTakenInLater = false;
};

// A handover in progress and the leases of those taken.
struct HandoverState {
  bool handoverActive = false;
  // Room for each pane blob a handover encodes; tests refuse it.
  bool (*reservePaneBlob)(std::vector<uint8_t>& bytes, uint64_t size) = reserveHandoverBytes;
  bool handoverAbandoned = false;
  // Why the last quiesce was abandoned, as abandonHandoverDrains noted it.
  uint32_t handoverStopSession = 0;
  const char* handoverStopRule = "";
  // What that pane's output stopped inside when no more output came to end
  // it (unfinishedSequenceText); none for every other cause.
  const char* handoverStopInside = nullptr;
  // What held that pane when no more time would end it, or when it stayed
  // quiet holding what only more output ends, or the question it waits to
  // have answered (the row says which); none otherwise.
  const PaneHold* handoverStopHold = nullptr;
  // One per session while a handover quiesces the panes.
  std::vector<HandoverDrain> handoverDrains;
  // The leases of the handovers this host claimed; each keeps its write lock
  // for the life of the process.
  std::vector<HostLease> leases;
  // The line in which this host's last take-over ended without the
  // sessions: start-up passes it to whoever started a detached host when
  // the log could not take it (its file system full).
  std::string takeOverOutcome;
};

// What this host is: its instance, name, home and executable.
struct HostFacts {
  std::uint64_t instanceId = 0;
  std::uint64_t instanceNonce = 0;
  std::uint64_t startedMicros = 0;
  std::uint16_t protocolNumber = 1;
  std::string hostName;
  std::string homeDirectory;
  std::string executablePath;
  std::optional<std::vector<OwnExecutableFile>> ownExecutableFiles;
};

// The sockets the host listens on, its lock and pid file.
struct ListenSockets {
  std::string socketPath;
  std::string pidPath;
  UniqueFd listenSocket;
  // The file the listening socket was bound to, to tell when its path was
  // removed or taken by another file.
  BinaryIdentity socketFile;
  // Set once the sessions and the listening sockets belong to a successor
  // host: the loop stops, and tear-down leaves the socket paths in place.
  bool socketHandedOver = false;
  // Listening sockets taken over from a predecessor host, served beside the
  // own one and passed on at the next handover.
  struct AdoptedListener {
    UniqueFd fd;
    std::string path;
  };
  std::vector<AdoptedListener> listeners;
  UniqueFd socketLock;
  UniqueFd spareDescriptor;
};

// The event log and the attention journal.
struct EventRecords {
  // Event entries delivered to all clients, gap entries included.
  std::uint64_t eventsDelivered = 0;
  AttentionInbox eventJournal;
  std::string journalPath;
  std::uint64_t journalPersistDeadline = 0;  // monotonic ms, 0 for none
  std::uint64_t journalPersistedRevision = 0;
  bool journalPersistEnabled = true;
  EventLog eventLog{kEventLogCapacity};
};

// What a new session is made with.
struct NewSessionSettings {
  Settings settings;
  // Per client class (local, agent, remote) five entries of a policy byte and
  // a given flag; start-up fills informational, host escaping and read
  // exfiltration.
  std::array<std::uint8_t, 30> sessionDefaults{};
  std::uint32_t sessionUmask = 0;
  bool sessionUmaskGiven = false;
  std::string shellPath;
  std::string integrationDirectory;
  std::uint32_t columns = 80;  // size of a new session that names none
  std::uint32_t rows = 24;
};

// Workspaces, their records, numbers, labels and tags.
struct WorkspaceTable {
  uint8_t structureChanged = 1;
  std::map<uint32_t, StructureRecordSlot> structureRecords;
  std::vector<uint32_t> workspacesToSettle;
  std::vector<std::unique_ptr<Workspace>> workspaces;  // in creation order
  std::vector<KeptWorkspaceRecord> keptRecords;
  // Numbers windows, tabs and panes across every workspace.
  std::shared_ptr<IdAllocator> idAllocator = std::make_shared<IdAllocator>();
  LabelRegistry labelRegistry;
  TagRegistry tagRegistry;
};

// The sessions.
struct SessionTable {
  bool pendingStart = false;
  std::uint64_t inventoryRevision = 0;
  std::vector<std::unique_ptr<Session>> sessions;  // in creation order
  std::uint32_t nextSessionId = 1;                 // 0 once numbers are spent
  std::uint32_t pendingStartCount = 0;
  bool sessionTableChanged = false;
  // Sessions handed back to the app that adopted them (pane.reclaim).
  std::uint64_t releasedSessions = 0;
  // No new session fits: those held and those still starting fill the
  // host's capacity.
  [[nodiscard]] bool full() const {
    return pendingStartCount >= kSessionCapacity || sessions.size() >= kSessionCapacity - pendingStartCount;
  }
  // New sessions refused for a full host since the last log line of it, and
  // when that line was written (monotonic ms, 0 never).
  std::uint64_t fullRefusals = 0;
  std::uint64_t fullRefusalLoggedMs = 0;
  // How the program of the session reaped last ended, for a caller that ran
  // one session to its end.
  ExitRecord lastReapedExit;
  // Reused by every process summary refresh: no list is allocated per
  // refresh once it exists.
  std::vector<ProcessEntry> processEntries;
};

// The clients, in order of arrival, and what admits and paces them.
struct ClientTable {
  // The identity the attested peers are compared with, when the daemon has
  // one, and how a peer's identity is read (tests put in their own).
  std::optional<PeerExecutable> identityReference;
  std::optional<PeerExecutable> (*readPeerIdentity)(int socket) = readPeerExecutable;
  std::uint32_t clipboardTransferCounter = 0;  // 0xFFFFFFFF once spent
  // The outbound counters an attachment's budget question is answered with;
  // filled anew for each question.
  struct {
    BudgetCounter client;
    BudgetCounter global;
  } budgetView;
  std::uint32_t nextConnectionId = 1;
  // Connections refused for a full client table since the last log line of
  // it, and when that line was written (monotonic ms, 0 never).
  std::uint64_t roomRefusals = 0;
  std::uint64_t roomRefusalLoggedMs = 0;
  std::shared_ptr<ByteBudget> outboundBudget;  // made by the first connection that needs it
  std::unique_ptr<PendingOpTable> pendingOps;
  std::vector<BinaryIdentity> trustedAppBinaries;  // only ever grown
  std::vector<Client> clients;                     // in order of arrival
};

class Daemon {
 public:
  // Writes a client's input into the session's pane process under its input
  // key; (0, 0) is the host's own input and is not gated. Answers the sink
  // statuses: 0 written, 1 not now, 2 refused by the input gate, 3 the
  // session has no pane process or its input has failed (a fatal write is
  // recorded on the session).
  // A writer known by its greeting becomes the session's driver, and the
  // session's size follows the driver's view.
  [[nodiscard]] SinkStatus writeRemoteInput(Session& session, InputKey key, ClientIdentity client,
                                          std::span<const uint8_t> bytes, InputStream stream = InputStream::Keyed);

  // Builds the session's input sink and, when it has a terminal, a new input
  // encoder over the two, replacing any earlier one, and links the encoder
  // into the session's pane channel. False when memory is refused or the
  // session has no terminal or no pane channel.
  [[nodiscard]] bool installSessionInput(Session& session);

  // ---- Sessions: making, output, frames and their end ----

  // Makes a whole session or nothing: its terminal with the settings'
  // defaults (an adopted terminal keeps its own state), its pane channel,
  // hooks, input path and program. It is not entered in the table; the
  // caller adds it. Every failure closes an adopted descriptor.
  [[nodiscard]] std::unique_ptr<Session> makeSession(SessionRequest request);
  // Enters a made session in the table; from now on an idle daemon stops.
  Session& addSession(std::unique_ptr<Session> session);
  // A new program in a new session (numbers of 0 are allocated, an empty
  // program is the default shell), made, added and registered.
  [[nodiscard]] Session* createSession(std::int32_t columns, std::int32_t rows, std::uint32_t window,
                                       std::uint32_t tab, std::uint32_t pane, std::span<const std::string> program,
                                       std::string_view creatorPrincipal);
  // Binds the session's notification callback to this daemon's event journal.
  void installSessionCallback(Session& session);
  // A notification of the session's pane, recorded in the event journal.
  void recordNotification(const std::string& paneIdentity, std::uint32_t sessionId, const SessionEvent& event);

  // One read pass of the session's pseudo-terminal.
  PtyReadResult readPty(Session& session, std::int32_t budget);
  // The service point of a session: credentials, timers, then the terminal's
  // replies unless the session has ended.
  void tickSession(Session& session);
  // Hands queued clipboard writes and notifications to the driving client.
  void deliverSessionEvents(Session& session);
  // The OSC 72 stream follows the session's designated client: a new
  // receiver gets the program's settings afresh, the old one is told the
  // program withdrew, and queued events go to the receiver in order.
  void routeEffectStream(Session& session);
  void forwardEffectCommands(Session& session);
  // The client step's first part: the client's answers to forwarded OSC 72
  // commands, each applied when it comes from the stream's receiver for the
  // generation it was sent. Returns the ids of the sessions the answers
  // reached, in answer order.
  std::vector<uint32_t> applyEffectAnswers(uint32_t clientId);
  Session* applyEffectAnswer(uint32_t clientId, const EffectAnswer& answer);
  // The master took POLLOUT: queued input is written, then the tick.
  void writePtyInput(Session& session);
  // Client input held for want of room goes on in every pane whose own
  // queue has emptied meanwhile, whoever wrote it out: nothing else would
  // offer it again until more input came.
  void resumeHeldInput();
  // High byte 1 when a frame is published now, low byte its class.
  [[nodiscard]] std::uint16_t frameDecision(Session& session, std::uint64_t nowMicros);
  // Milliseconds until the session's next frame is due; none when none is.
  [[nodiscard]] std::optional<std::uint64_t> nextFrameTime(Session& session, std::uint64_t nowMicros);
  // Counts a published frame of the class and publishes it.
  void recordFrame(Session& session, std::uint8_t frameClass, std::uint64_t nowMicros);
  void publishFrame(Session& session, std::uint8_t frameClass);
  // Brings the session's published pane state up to date when a client or a
  // handover needs it now; otherwise notes that a publication is owed.
  void publishSessionState(Session& session, std::uint8_t reason);
  [[nodiscard]] bool paneStateNeeded(const Session& session) const;
  // The identities of the attachments bound to the session's pane, in
  // client table order: the list its status record tells each of them
  // another client is on the pane from.
  [[nodiscard]] std::vector<U128> clientsOnPane(const Session& session) const;
  // Whether those differ from the list the pane last published.
  [[nodiscard]] bool paneClientsMoved(const Session& session) const;
  // Raises the published revision of the session's pane when what the host
  // says about it beside its screen changed; true when it moved.
  bool updatePublishedState(Session& session);
  // Publishes every session whose changed flag is set, and clears it.
  void publishChangedSessions();
  // Tells the client who else holds its panes, when that changed.
  void sendPresenceNotice(Attachment& attachment);
  // Gives each client's attachment the session entry moves of its rebinds.
  void applyRebinds(std::size_t index);
  // Re-reads the foreground process of the pane, at most every 50 ms while
  // its group stays the same.
  void refreshForeground(Session& session);
  // Takes every trace of the session out of the clients and the tables and
  // destroys it.
  void onSessionTerminated(std::uint32_t sessionId);
  // What a session's end and a reclaim's release share: the terminations
  // waiting on the session are refused; a client whose last binding went
  // fails its stream with code 0 and has five seconds to drain and come
  // back; the session leaves the table with its announced pane references,
  // handed to the caller, whose choice it is what its end does to the
  // program.
  void refusePendingTerminations(std::uint32_t sessionId);
  void loseLastBinding(std::size_t index);
  std::unique_ptr<Session> takeSessionOut(std::uint32_t sessionId);
  // Reaps the sessions that have exited, logging each.
  void reapSessions();
  // Ends the sessions whose linger deadline has passed with nobody (or, when
  // they wait for a person, no person) attached; an attached watcher clears
  // the deadline for good.
  void endLingeringSessions(std::uint64_t nowMs);
  // The earliest linger deadline still set (monotonic ms); none when none is.
  [[nodiscard]] std::optional<std::uint64_t> nextLingerDeadline() const;
  // When the next exited session's grace ends (monotonic ms); none while no
  // session has exited.
  [[nodiscard]] std::optional<std::uint64_t> nextReapTime() const;
  // The pane number the session lives under (0 none).
  [[nodiscard]] std::uint32_t sessionPaneNumber(const Session& session) const;
  // Appends an event to the event log: the entry takes the next sequence
  // number and its texts are cut to 1024 bytes. A session's end also ends
  // its standing questions and notifications in the journal.
  void recordEvent(EventLogEntry entry);
  void recordEvent(std::uint8_t kind, std::uint32_t session, std::uint32_t pane, std::int32_t code,
                   std::string_view text);

  // After input was written: a line entered in a session of a recorded
  // workspace schedules the host state file within a second.
  void noteEnteredLine(const Session& session, std::span<const uint8_t> bytes);
  // Whether the host state file records the session: records are kept and
  // a workspace that is recorded lists it as a pane.
  [[nodiscard]] bool recordsSession(const Session& session) const;

  // Whether the client may write under the key: only under a key granted to
  // that client, and never under a key that names the host's own queue.
  [[nodiscard]] bool inputGate(InputKey key, ClientIdentity client) const;

  // Whether (kind, number) still names a live workspace, session, window,
  // tab, pane or client.
  [[nodiscard]] bool objectExists(ObjectKind kind, uint64_t number) const;

  // Set an object's label or tags; a full registry, or one that would take
  // the carried texts past their allowance, is cleared of the entries of
  // objects that are gone, once, before the answer is final. The refusal
  // codes of the registries, or kLabelPastCarriedTexts / kTagsPastCarriedTexts.
  [[nodiscard]] uint8_t setLabel(ObjectKind kind, uint32_t number, std::string_view text);
  [[nodiscard]] uint8_t setTags(ObjectKind kind, uint32_t number, std::span<const std::string> tags);
  // A copy of the object's tags; none when it has none.
  [[nodiscard]] std::vector<std::string> tagsOf(ObjectKind kind, uint32_t number) const;
  // The texts every upgrade carries whatever else it leaves out: the names
  // of the workspaces and their tabs, the labels, the tags and the layouts
  // path. A client's name, label or tag that would take them past
  // kCarriedTextBytes is refused when it is stored.
  [[nodiscard]] uint64_t carriedTextBytes() const;
  // Whether `added` bytes in place of `removed` keep the carried texts within
  // their allowance, after dropping the labels and tags of objects gone when
  // they would not.
  [[nodiscard]] bool carriedTextsTake(uint64_t removed, uint64_t added);

  // ---- Workspace records: keeping, writing, taking in and restoring ----

  // The record of a held workspace as the host state file keeps it; none
  // when it holds more than 64 panes (logged) or its name is too long. A
  // record given refreshes the workspace's held time.
  [[nodiscard]] std::optional<WorkspaceRecord> recordWorkspaces(Workspace& workspace);
  // Orders the kept records newest first and cuts them to the room the
  // recordable held workspaces leave of 64, logging each one dropped.
  void trimKeptRecords();
  // A pane's session ended: the pane leaves its workspace; a workspace left
  // without panes goes, and stays restorable when a signal ended its last
  // program.
  void onLastPaneLost(std::uint32_t sessionId, bool bySignal);
  // Moves the unreadable records file out of the way (keeping up to four
  // such files), or turns recording off when it cannot.
  void setRecordFileAside(std::string_view reason);
  // At set-up: the host's own records file and those of hosts that are no
  // longer running become kept records.
  void takeInWorkspaceRecords();
  // The records files of the hosts of the control directory that neither
  // run nor are served by this host become kept records; each is removed
  // once this host's own file holds them.
  void takeInOtherHostsRecords();
  // The socket every later host of this one's chain of upgrades keeps
  // serving for as long as the chain lives: the first host's, whose path
  // the workspace stores are named after, else the oldest one taken over,
  // else the host's own. `chainListenerIndex` names it among the sockets
  // taken over, or is their count when it is the host's own.
  [[nodiscard]] std::size_t chainListenerIndex() const;
  [[nodiscard]] const std::string& chainSocketPath() const;
  // Keeps each record under a number nothing of this host uses and a name
  // no other kept record or held workspace bears: one whose name is taken
  // is kept as "NAME (earlier)" (logged), unless a kept record of that name
  // holds the very same arrangement. Then trims the list.
  void addKeptRecords(std::vector<WorkspaceRecord> records);
  // Whether this host listens at the socket path, its own or one it took
  // over.
  [[nodiscard]] bool servesSocketPath(std::string_view path) const;
  // Rebuilds the kept workspace of that number with new sessions; the
  // session to attach to, or none.
  [[nodiscard]] Session* restoreWorkspace(std::uint32_t workspaceID);
  // Makes a session for a placed pane and enters it in the table.
  [[nodiscard]] Session* launchSession(std::int32_t columns, std::int32_t rows, std::span<const std::string> program,
                                       std::unique_ptr<Terminal> terminal, const PanePlacement& placement,
                                       std::string_view workingDirectory);

  // The kept record bearing the name; an empty name never matches.
  [[nodiscard]] KeptWorkspaceRecord* keptRecordNamed(std::string_view name);
  // The session a name stands for: the first listed session of a held
  // workspace of that name, else a session no workspace holds with a pane
  // whose own workspace name it is. None for an empty name.
  [[nodiscard]] Session* sessionByName(std::string_view name);
  [[nodiscard]] Session* findSession(uint32_t id) const;

  // The workspace the session's pane lives in, made (with the session's
  // numbers) and entered into the table when there is none.
  [[nodiscard]] Workspace& workspaceOfSession(Session& session);

  // ---- Who drives a session ----

  // Makes the client the session's driver, and its designated driver when
  // it speaks for the person.
  void setDrivingClient(Session& session, uint32_t number);
  // The index of the client that drives the session, the client count when
  // none does.
  [[nodiscard]] std::size_t drivingClientIndex(uint32_t sessionId) const;
  // The index of the person's client that drives the session, the client
  // count when none does or two could.
  [[nodiscard]] std::size_t designatedClientIndex(const Session& session) const;
  [[nodiscard]] std::vector<AttachedClient> attachedClients(uint32_t sessionId) const;
  // The attached clients that attend a pane of the session: those whose
  // presence keeps a session that ends once nobody attends it.
  [[nodiscard]] std::vector<AttachedClient> attendingClients(uint32_t sessionId) const;
  // The client identity that the session's bells and effects are addressed
  // to: none while no attached client watches it, zero while none drives.
  [[nodiscard]] std::optional<U128> drivingClientIdentity(const Session& session) const;
  // The terminal's trust level from the clients that may drive the session.
  void takeDriverKind(Session& session);
  // The index of the client that greeted with the identity and is bound to
  // the session, the client count when none did.
  [[nodiscard]] std::size_t clientGreetedAs(const Session& session, ClientIdentity identity) const;
  void takeWriterAsDriver(Session& session, const Client& writer);
  // Whether the client at `index` may drive the pane it binds under
  // `paneHandle`: greeted, not closing or about to close, its token current,
  // bound to the session numbered `key`, and the designated driver of the
  // pane's session.
  [[nodiscard]] bool clientMayDrivePane(std::size_t index, uint32_t paneHandle, uint32_t key) const;
  // Whether the client at `index`, live on its own attachment, drives the
  // session it made and binds under `paneHandle`, the session still being
  // of `generation`.
  [[nodiscard]] bool clientDrivesOwnSession(std::size_t index, uint32_t paneHandle, uint32_t generation) const;

  // ---- The driving viewer and the session's size ----

  // A client's new view: stored with the next generation when it differs,
  // then each session it is bound to picks its driver again.
  void updateClientView(std::size_t index, const ClientView& view);
  void installClientTypography(std::size_t index);
  // Hands the terminals' pending block measurements the client can make to
  // it, freeing those whose holder let two seconds pass (block_measurements.cpp).
  void handOutBlockMeasurements(std::size_t index, uint64_t nowMicros);
  // Applies the measurements the client sent back and adds the sessions
  // they reached to `touched`.
  void applyBlockMeasurements(std::size_t index, std::vector<uint32_t>& touched);
  void takeClientViews(std::size_t index);
  // Chooses the session's driving viewer and applies its view when the
  // driver or its view changed.
  void syncSessionDriver(Session& session);
  // Settles the session's grid size and gives it to the terminal and the
  // pane process.
  void resizeSession(Session& session, U128 sender, bool fromInput);
  // After input: the session's size follows the view of the client that
  // wrote it (found) or of its driver.
  void applySessionGeometry(Session& session, U128 sender, bool found);

  // ---- Bells, effects and resume entries ----

  // Hands the terminal's pending bell to the driving client.
  void deliverPendingBell(Session& session);
  // Hands the terminal's queued effects to the driving client, in order,
  // until one is refused.
  void deliverQueuedEffects(Session& session);
  // Tells every app bound to the session's pane what its program asked of
  // them; with none bound the requests go.
  void deliverPaneRequests(Session& session);
  // Drops the resume entries whose expiry is at or before now.
  void pruneResumeEntries(uint64_t nowMs);
  // The loop's per-session upkeep once its frame is out.
  void serviceSessionUpkeep(Session& session);

  // ---- Tree operations: rearranging, creating and closing ----

  // Where an object of the host lies; creates nothing.
  [[nodiscard]] ObjectLocation locateObject(ObjectKind kind, uint64_t number);
  // Serves one tree operation for the client at `clientIndex`, acting for
  // the approving person's client when there is one; always one reply.
  JsonValue& applyTreeOperation(JsonValue& reply, std::size_t clientIndex, std::string_view method,
                                const JsonRpcRequest& request, std::optional<std::size_t> approver);
  // Creates or closes a window, tab or pane of the workspace, starting a
  // session for each pane it creates; undone whole when the session cannot
  // start.
  [[nodiscard]] bool applyTreeStep(std::size_t clientIndex, Workspace& workspace, Session* fallbackSource,
                                   const TreeStep& step, TreeStepResult& result);
  // Once per pass: answers pane reclaims, ends queued terminations, and ends
  // the sessions of panes the tree operations took out.
  void settlePendingChanges();
  // Answers every reclaim admitted since the last pass.
  void answerPendingReclaims();
  // Whether the client's pending reclaim still holds.
  [[nodiscard]] bool reclaimEligible(const Client& client) const;
  // pane.reclaim: checks the call and the pane and keeps the reclaim for the
  // next pass, which answers it; a reply only when it is refused here.
  [[nodiscard]] std::optional<JsonValue> admitPaneReclaim(std::size_t index, uint32_t callId,
                                                          const JsonRpcRequest& request);
  // Hands a reclaimed session back to the app that adopted it: its clients
  // lose the pane, the session leaves the host without its program being
  // touched.
  void releaseReclaimedSession(uint32_t reclaimerId, uint32_t sessionId);
  // pane.pinGeometry and pane.overrideGeometry for a bound session.
  JsonValue& pinPaneGeometry(JsonValue& reply, Client& client, Session& session, const JsonRpcRequest& request);
  JsonValue& overridePaneGeometry(JsonValue& reply, Client& client, Session& session, const JsonRpcRequest& request);
  // Sends the pane's state to its clients with the next frame.
  void publishPaneStateSoon(Session& session, uint64_t nowMs);

  // Rebuilds every workspace's structure record from the published
  // description, raising the revision of each whose bytes changed, and
  // queues new revisions for the attached clients that may see them.
  void workspaceRecordUpkeep();
  // A watcher of every session follows each session that has a pane:
  // announced once under a reference, dropped when the session goes.
  void followAllSessions(std::size_t index);
  // Marks the session viewed while a client is bound to its pane.
  void noteSessionViewers(Session& session);
  // The records are rebuilt once the structure changed and someone attached
  // may read them.
  void refreshAttachedClients();
  // The clients following the whole workspace see its panes as they now are.
  void detachClientsFromWorkspace(Workspace& workspace);
  // The host state file is written within a second (the second form only
  // while records are kept).
  void armHostStateWrite();
  void armHostStateWriteIfKept();

  // ---- Greeting, principals and the panes attached clients bind ----

  // Authenticates a Greet and decides what its connection opens: the
  // admission, or the refusal's code and sentence.
  [[nodiscard]] bool predecessorHoldsSession(const Client& client, const Greet& greet, U128 predecessor) const;
  [[nodiscard]] AdmissionVerdict greetClient(uint32_t clientId, const Greet& greet);
  // "token:" and the fingerprint, "uid:" and the user for the person's own
  // app, else "connection:" and the client's number.
  [[nodiscard]] std::string principalOf(const Client& client) const;
  // 0 the person's own app, 1 another local program, 2 a remote or unknown
  // peer.
  [[nodiscard]] uint8_t clientPersonKind(const Client& client) const;
  [[nodiscard]] bool clientIsAgent(const Client& client) const;
  [[nodiscard]] bool clientHoldsScopes(const Client& client, uint8_t scopes) const;
  // Records the client's standing now, as the person asked about `change`
  // on the pane it binds under `binding`; false (nothing recorded) when it
  // binds no such pane.
  [[nodiscard]] bool recordApproverStanding(Client& client, uint32_t question, uint32_t binding,
                                            std::string_view change);
  // Whether the standing recorded in the client still holds: the same local
  // person's app on this host, the same pane still bound under the same
  // number, the same credential, still attached.
  [[nodiscard]] bool approverStanding(const Client& client) const;
  // Whether the client is a person attached to and watching the session.
  [[nodiscard]] bool personAttachedToSession(const Client& client, uint32_t sessionId) const;
  [[nodiscard]] bool sessionWatchedByPerson(uint32_t sessionId) const;
  [[nodiscard]] bool agentMayChangeSession(const Client& client, const Session& session) const;
  // Why the client may not change the workspace; none when it may.
  [[nodiscard]] std::optional<std::string> workspaceChangeRefusal(const Client& client,
                                                                  const Workspace& workspace) const;
  // Whether the session's pane shares its tab with other panes.
  [[nodiscard]] bool paneSharesTab(uint32_t sessionId) const;
  // A sized attach to a session nobody else shows takes the client's size.
  void resizeForGreet(Session& session, const DisplayFacts& facts);

  // Which attached person holds the attachment identity (the requester
  // itself exactly when `self`), told only to a verified attached person
  // and only about panes both are bound to; not engaged otherwise.
  [[nodiscard]] IdentityHolder describeIdentityHolder(uint32_t requester, U128 identity, bool self,
                                                      std::span<const U128> panes) const;
  // A verified person on this very connection: attached, not an agent, its
  // token current, holding observe.
  [[nodiscard]] bool clientIsAttachedPerson(const Client& client) const;
  // Whether the client numbered `clientNumber` no longer speaks for the
  // person of the asking client's requested session (true when it is gone).
  [[nodiscard]] bool clientCannotActFor(const Client& asking, uint32_t clientNumber) const;
  // Lets the client's attachment go of the pane it follows under
  // `reference`; false, with nothing changed, when a restricted client would
  // let go of a live session it is not bound to.
  bool unbindPaneOfClient(Client& client, uint32_t sessionId, int32_t reference);

  // Binds the client to the session (and, in workspace mode, to every
  // session of its workspace) and brings its panes up to date.
  void attachClientToSession(std::size_t index, Session& session);
  void holdWorkspaceSessions(Client& client, const Workspace& workspace);
  void syncClientBindings(std::size_t index);
  // Binds the panes of the client's sessions that its attachment does not
  // show yet; each binding lets the client's input into the pane. A
  // person's app gets a pane only after the workspace record that lists it.
  void syncPaneBindings(std::size_t index);
  // A pane of the client waits for its binding while the record that lists
  // it has gone out.
  [[nodiscard]] bool awaitsDeliveredRecord(std::size_t index) const;
  // The complete clipboard answers of a client's attachment, handed in order
  // to the clients waiting for them (clipboard_answers.cpp).
  void deliverClipboardAnswers(std::size_t index);
  // Whether the app client at `index` may answer the helper transfer on
  // that binding: it was asked, still owes it, drives the binding's session,
  // and a helper still waits for it.
  [[nodiscard]] bool acceptHelperAnswer(std::size_t index, uint32_t binding, uint32_t transferId) const;
  // Passes an admitted answer (the app's status, and its items when the
  // status is 0) to the helper waiting for it; true while the answering
  // client is still open.
  [[nodiscard]] bool deliverClipboardAnswer(std::size_t index, uint32_t binding, uint32_t request, uint8_t status,
                                            const ClipboardItems& items);
  // The helper's answer from the app's: more than 32 items fail.
  void answerHelperWithItems(std::size_t helper, uint8_t status, std::span<const ClipboardItem> items);
  // Answers the helper once, with the status its request and the items
  // allow, releases the app's transfer and gives the helper a second to
  // take the answer.
  void answerHelper(std::size_t helper, uint8_t status, std::span<const ClipboardItem> items);
  // Whether a pane's program may read the app's clipboard: the session's
  // clipboard_read setting, then its capability policy for clipboard reads,
  // as for an OSC 52 read. Asking records the question.
  [[nodiscard]] uint8_t helperReadDecision(Session& session);
  // The person answered a clipboard-read question of the session: held
  // reads go on, or are refused when the answer was deny.
  void resumeHelpersAwaitingConsent(uint32_t sessionId, bool denied);
  // Ends the requests routed to a client that no longer drives (session 0:
  // any session).
  void cancelHelperRequestsOf(uint32_t formerDriver, uint32_t sessionId);

  // ---- Descriptor streams: local frames of the person's own app ----

  // Whether the stream's peer is still the one attested at its set-up; never
  // on a platform that attests no peer identity.
  [[nodiscard]] bool verifyClientSocket(const Client& client);
  // A descriptor stream preamble: the frame reader set up and the stream
  // answered, or the client removed.
  void openDescriptorStream(std::size_t index, std::size_t chunkLength);
  // One chunk of local frames.
  void readLocalFrames(std::size_t index, const uint8_t* bytes, std::size_t length);
  // A complete frame, header included.
  void takeFrame(std::size_t index, uint8_t type, std::span<const uint8_t> frame);

  // ---- Clipboard helpers: a pane program's request over the local socket ----

  // True when the helper's process is one process inside exactly one
  // session's pane; notes that session.
  [[nodiscard]] bool peerInSession(std::size_t index);
  // Gathers and checks the request's header and text; serves it once
  // complete, removes the helper when it is malformed.
  void readClipboardRequest(std::size_t index, const uint8_t* bytes, std::size_t length);
  // Routes the complete request to the session's driver, or answers it now.
  void serveClipboardRequest(std::size_t index);
  // The client the fallback rule chooses when nobody drives the session:
  // its designated client, else its only client, when it watches without
  // driving; the table size when none.
  [[nodiscard]] std::size_t clipboardFallbackIndex(const Session& session) const;
  // Queues the helper's reply (LocalReply 0x84); false when refused.
  [[nodiscard]] bool queueClipboardAnswer(std::size_t index, const ClipboardAnswer& answer);
  // The checks a helper's answer passes before it is written: the same
  // process, and the routing it was answered under still holds.
  [[nodiscard]] bool helperAnswerMayBeWritten(std::size_t index);
  // Answers status 2 to every helper whose answer deadline has passed.
  void answerExpiredHelpers(uint64_t nowMs);

  // After a chunk was received: the tables follow what the frames changed.
  void followUpReceive(std::size_t index, AttachmentState stateBefore, uint64_t resyncsBefore);
  void adoptAttachmentIdentity(std::size_t index);
  void markOwnedSessionsChanged(std::size_t index);
  // Every attachment lets go of the session's pane before it goes away.
  void releaseSessionPane(Session& session);
  // The client's input keys go from the input gate.
  void withdrawInputGrants(const Client& client);
  // A leaving client's input keys go from the input gate, but for those
  // whose input still waits in a pane: they stay, departed, until it went.
  void retireInputGrants(const Client& client);
  // Departed grants whose input has all gone out go.
  void pruneDepartedInputGrants();
  // Before a pane is handed over: the input of owners the gate refuses now
  // goes, as the pane's next drain would drop it; what is left the
  // predecessor would have let out.
  void withdrawRefusedInput(Session& session);
  // After a take-over: the connections that sent the input waiting in the
  // taken panes stayed with the predecessor. Each owner gets a departed
  // grant, as a client that left has, so that its input goes out in order
  // and the grant goes once none waits.
  void resumeHandedInput();
  // The daemon's answers to an attachment's questions, bound to a client id.
  void installAttachmentHooks(AttachmentHooks& hooks, uint32_t clientId);
  // Links a new attachment to the daemon's attachment table.
  void prepareAttachment(Client& client);
  // A leaving client's grants go, and its record waits for a resume (or
  // goes, after a goodbye).
  void leaveAttachment(Client& client);
  // Ends the connections whose attachment record another one took over.
  void closeDisplacedConnections();
  // Panes forget the attachment records the table dropped.
  void forgetRemovedAttachments();
  void forgetIdentityInPanes(U128 identity, uint64_t nowMicros);
  // After a read: input taken long enough ago is forgotten.
  void settlePaneInput(Session& session);
  // When the next pane's taken input settles (monotonic microseconds), so
  // the loop wakes for it even while the program prints nothing.
  [[nodiscard]] std::optional<std::uint64_t> nextInputSettleDeadline() const;
  // Settles the input of every pane whose settle time has come.
  void settleDueInput(std::uint64_t nowMicros);

  // ---- Clients: accept, reading, output, removal ----

  // Accepts every pending connection on a listening socket.
  void acceptClients(int listeningDescriptor);
  // Whether the program at the other end of a local connection is one of the
  // person's app binaries, by file identity.
  [[nodiscard]] bool isAppBinary(const Client& client) const;
  // Appends a QUIC client's record; the caller checked the table's room and
  // the id counter. The index of the new record.
  [[nodiscard]] std::size_t addClient(QuicConnection* connection = nullptr);

  // ---- QUIC: the listener's hooks and the sync hello ----

  // Starts the QUIC listener on the port (-1 none); prints the two failure
  // lines and goes on without it when it cannot start.
  void startQuic(int32_t port);
  // Every chunk of stream bytes of every QUIC connection.
  void onSyncConnectionFrame(QuicConnection& connection, const uint8_t* bytes, std::size_t length);
  // The listener drops a connection it found dead: its client lets go first.
  void onQuicConnectionClosed(QuicConnection* connection);
  void onQuicDatagram(QuicConnection& connection, std::span<const uint8_t> payload);
  // The loop's QUIC steps after each poll: expiries, then every connection
  // writes what it can.
  void serviceQuic();
  // A fresh sync token for a local bootstrap request; false when none can be
  // granted.
  [[nodiscard]] bool grantSyncToken(uint32_t clientId, std::array<uint8_t, 32>& token);
  [[nodiscard]] std::optional<std::size_t> clientOfConnection(const QuicConnection* connection) const;
  void acceptSyncToken(std::size_t index, const std::vector<uint8_t>& hello, std::span<const uint8_t> rest);
  void acceptResumeProof(std::size_t index, const std::vector<uint8_t>& hello, std::span<const uint8_t> rest);
  void finishSyncHello(std::size_t index, std::span<const uint8_t> rest);
  // Ends a QUIC client whose sync hello was refused: its connection is closed
  // at once, and the log says why.
  void refuseSyncHello(std::size_t index, std::string_view reason);
  // One log line for a refused QUIC client, at most once a second with the
  // refusals since the last line.
  void logQuicRefusal(RefusalLogRate& rate, const std::string& peer, std::string_view reason);

  // One chunk read from a client's connection.
  void readClient(std::size_t index, const uint8_t* bytes, std::size_t length);
  // One chunk of a protocol connection, cut into frames for its attachment.
  void receiveClientData(std::size_t index, const uint8_t* bytes, std::size_t length);
  void armPartialInputDeadline(std::size_t index);
  // Reads a readable connection within bounds and hands the bytes on.
  void readClientInput(std::size_t index);

  void queueClientOutput(std::size_t index, const uint8_t* bytes, std::size_t length);
  [[nodiscard]] bool clientOutputFits(std::size_t index, uint64_t length);
  [[nodiscard]] bool inboundFits(std::size_t index, uint64_t length) const;
  void drainAttachmentFrames(std::size_t index);
  void flushClientOutput(std::size_t index);
  void closeClientWithNotice(std::size_t index, uint8_t code, std::string_view text);
  void pumpClientOutput(std::size_t index, uint64_t nowMicros);
  void serviceClient(std::size_t index, uint64_t nowMicros);
  [[nodiscard]] uint64_t clientQueuedBytes(std::size_t index) const;
  [[nodiscard]] uint64_t clientOutboundBytes(std::size_t index) const;
  [[nodiscard]] uint64_t clientRetainedBytes(const Client& client) const;

  // Releases what the client holds and marks it closing; the loop erases it.
  void removeClient(std::size_t index);
  // Ends the client for good and erases its record.
  void closeClient(std::size_t index);
  // Gives the sessions a client left, among `left`, that end when nobody
  // attends them the time after which they end.
  void armUnattendedDeadlines(std::span<const uint32_t> left, bool agentLeft, bool leaveNow);
  // Tells the client why it ends and lets its output drain under the stall
  // rule.
  void disconnectClient(std::size_t index, uint8_t code);
  // ---- Tokens, standing consent and capability grants ----

  // Ends what the clock alone has ended: clients and watched attachment
  // identities of expired tokens.
  void expireCredentials();
  // The consent file and the token store read again (a credential reload
  // request or SIGHUP).
  void reloadCredentialsAndConsent();
  // The token half: clients and watched identities of tokens revoked,
  // expired or narrowed end.
  void reloadCredentials();
  // Watches the identity of a token client's attachment once it is served.
  void watchTokenAttachment(const Client& client);
  // Forgets a client identity everywhere: pane states, attachment records,
  // the clients linked to it and its watch entry.
  void forgetAttachmentIdentity(U128 identity);
  // Ends a client's attachment but keeps its connection.
  void restartClientStream(std::size_t index, std::string_view farewellText = {});
  // Cuts the client loose from the attachment table.
  void releaseClientAttachment(std::size_t index);
  // Records a token's use at its greeting in the activity history.
  void recordTokenUse(const Client& client);

  // ---- Consent requests ----

  // Opens the client's attach request for the session and tells the persons
  // watching it; the refusal text when too many requests are open.
  [[nodiscard]] std::optional<std::string_view> openConsentRequest(std::size_t index, Session& session);
  // Asks the person `clientId`, newly attached, every open attach or
  // terminate request on a session it watches that has not asked it yet.
  void announcePendingRequests(uint32_t clientId);
  // Tells the persons watching the request's session (or only the one at
  // `person`) of the client's request, journalling it when all are told.
  void noteAttachOrTerminate(std::size_t index, std::size_t person, bool onlyThatPerson);
  // The service step of a waiting attach request: tells newcomers, checks
  // and applies an answer, ends a lapsed or refused request.
  void serveConsentRequest(std::size_t index);
  // Ends the client's open request: 3 timed out, anything else denied.
  void expireConsentRequests(std::size_t index, uint8_t outcome);
  // Records in the activity history who granted the key, and when.
  void recordGrantActivity(std::string_view key, const Client& granter);
  [[nodiscard]] bool consentAnswerHolds(const Client& client, const ConsentAnswer& answer) const;
  void finishConsentRequest(std::size_t index);
  // consent.respond for an attach or terminate question: the caller, a
  // person told of it, stores its answer in the asking client.
  JsonValue& answerConsentRequest(JsonValue& reply, Client& caller, const JsonRpcRequest& request, uint32_t number,
                                  uint8_t kind, uint8_t decision);

  // ---- Session termination ----

  // session.terminate and host.session.terminate. A person's request, or an
  // agent's for a session it uses or may change, is carried out at once;
  // another agent's waits for a person attached to the session. The reply
  // when the request is refused or only forgets a remembered workspace;
  // none when the outcome follows.
  [[nodiscard]] std::optional<JsonValue> requestSessionTermination(std::size_t index, uint32_t callId,
                                                                   const JsonRpcRequest& request);
  // Answers the client's termination with the outcome ("terminated",
  // "denied", "timed-out" or "refused"); "refused" whatever was decided once
  // its standing or the session changed. A "terminated" answer that was
  // queued ends the session in the next pass.
  void deliverAdministrationOutcome(std::size_t index, std::string_view outcome);
  [[nodiscard]] bool administrationStandingHolds(const Client& client, const PendingAdministration& record) const;
  // Ends the termination questions nobody answered in time.
  void expireTerminationQuestions(uint64_t nowMs);

  // ---- Capability questions ----

  // After a read pass: puts the session's new capability questions to the
  // persons attached to it and numbers the operations they hold; those
  // nobody can be asked about are dropped.
  void promptCapabilityRequests(Session& session);
  // consent.respond for a capability question: the grant it gives, and the
  // held operation written or dropped.
  JsonValue& answerCapabilityQuestion(JsonValue& reply, Client& caller, const JsonRpcRequest& request,
                                      uint32_t number, uint8_t decision);
  // Closes the question at its recipients and forgets it with the operation
  // it holds.
  void withdrawCapabilityQuestion(uint32_t number);
  // Withdraws the questions about the identity (of that session only).
  void dropCapabilityQuestions(std::string_view identity, std::optional<uint32_t> session = std::nullopt);
  // A leaving client no longer answers; a question left with nobody to
  // answer it is withdrawn, so that the request can be asked again.
  void forgetCapabilityRecipient(uint32_t clientId);
  // A session ends: its questions and the grants given for it alone go.
  void dropSessionCapabilityState(uint32_t sessionId);
  void forgetOpenCapabilityQuestion(PendingCapabilityQuestions& open, uint16_t code, uint8_t level,
                                    std::string_view principal);
  void dropHeldOperation(Session& session, uint32_t number);
  void expireCapabilityQuestions(uint64_t nowMs);
  [[nodiscard]] std::optional<uint64_t> nextCapabilityDeadline() const;
  void addCapabilityGrant(uint16_t code, uint8_t level, std::string_view principal, uint8_t lifetime,
                          uint32_t session);
  // Whether the session's clipboard takes its program's writes, the client
  // at `designated` may receive them and the client driving the session
  // speaks under `principal`.
  [[nodiscard]] bool requesterIsSessionDriver(const Session& session, std::size_t designated,
                                              std::string_view principal) const;
  // Whether that client still drives the session for the person.
  [[nodiscard]] bool confirmClipboardRequester(const Session& session, uint32_t clientId) const;

  // ---- Agent attachments and the live approvals they hold ----

  // Releases the attachments the client belongs to as second client (or as
  // first client beside one), with their live approvals.
  void releaseAgentAttachmentsOfClient(uint32_t clientId);
  // Releases the attachments on the session, with their live approvals.
  void releaseAgentAttachmentsOnSession(uint32_t session);
  // Release the principal's attachments (on that session only); the live
  // approvals stay.
  void releaseAgentAttachmentsOfPrincipal(std::string_view principal);
  void releaseAgentAttachmentsOfPrincipalOnSession(std::string_view principal, uint32_t session);
  // Releases every entry `matches` accepts, in table order.
  void releaseAgentAttachments(const std::function<bool(const AgentAttachmentEntry&)>& matches, bool withApproval);
  // Tells the clients that show the panes of `bindings` that the standing of
  // attachment `attachmentId` over them changed.
  void publishEvents(PublishedEvent code, uint64_t attachmentId, std::span<const uint64_t> bindings);
  // Forgets every live capability approval held under `principal`: what
  // was approved for as long as its agent stays connected.
  void forgetIdentityEntries(std::string_view principal);

  // consent.revoke: a person on a session takes back what agents hold over
  // it; the reply.
  JsonValue& revokeConsent(JsonValue& reply, Client& caller, const JsonRpcRequest& request);

  // ---- Management from the person's app ----

  // Carries out one management call for the connection that asked (never
  // disconnected by its own call, and left out of the listing); what must
  // wait for the answer is left in `followUp`.
  [[nodiscard]] ManagementResult manage(const Client& manager, const ManagementRequest& request,
                                        ManagementFollowUp& followUp);
  // The host management calls (selector 0 to 4): checked, carried out and
  // answered here; none, since the answer was sent.
  [[nodiscard]] std::optional<JsonValue> serveHostManagement(std::size_t index, DeferredClientActions& deferred,
                                                             uint32_t callId, const JsonRpcRequest& request,
                                                             uint8_t selector);
  // Connected, greeted and not on its way out: what the listing shows and a
  // disconnect may name.
  [[nodiscard]] bool managedClientListed(const Client& client) const;
  void listManagedState(const Client& manager, ManagementResult& result) const;
  void revokeManagedGrant(const std::string& identifier, ManagementResult& result, ManagementFollowUp& followUp);
  void issueManagedToken(const Client& manager, const ManagementRequest& request, ManagementResult& result);
  void revokeManagedToken(const std::string& fingerprint, ManagementResult& result, ManagementFollowUp& followUp);

  // workspace.share: gathers the listed adopted sessions of the person's app
  // into one workspace laid out as the app's window; the reply.
  JsonValue& shareWindow(JsonValue& reply, Client& client, const JsonRpcRequest& request);

  // ---- Taking over from an older host ----

  // Checks the old host's attachment table and token bindings against this
  // fresh host and its token store, and builds this host's table from them.
  [[nodiscard]] HandedOverAccess takeInHandedOverState(HandedOverState& tables, U128 oldHostIdentity,
                                                     HandoverClock clock);

  // ---- Tree-change approvals ----

  // Opens the approval of an agent's tree change on the workspace and asks
  // the persons attached to it; the refusal when it cannot be opened.
  [[nodiscard]] std::optional<RpcError> openTreeChangeApproval(std::size_t index, uint32_t callId,
                                                               const JsonRpcRequest& request, Workspace& workspace);
  // Refuses the held calls whose time ran out or whose standing went; ends
  // silently those whose requester left.
  void expireTreeChangeApprovals(uint64_t nowMs);
  // consent.respond for a structure question: 1 approves, 0 denies.
  JsonValue& answerTreeChangeApproval(JsonValue& reply, Client& answerer, const JsonRpcRequest& request,
                                      uint8_t decision);
  // A leaving requester's approvals end without a reply.
  void dropApprovalsOf(uint32_t requester);
  [[nodiscard]] std::optional<uint64_t> nextApprovalDeadline() const;
  [[nodiscard]] bool anyApproverFor(const Workspace& workspace) const;
  [[nodiscard]] bool approvalStillAuthorised(const AdministrationQuestion& approval, const Client& requester);
  [[nodiscard]] bool requesterStandingHolds(const AdministrationQuestion& approval, const Client& requester) const;
  void replyToRequester(const AdministrationQuestion& approval, const JsonValue& reply);

  void fireDueTimers(uint64_t nowMicros);
  [[nodiscard]] std::optional<uint64_t> nextServiceDeadline(uint64_t nowMicros) const;
  // Ticks the sessions whose own due time has come.
  void tickDueSessions(uint64_t nowMicros);
  [[nodiscard]] bool idleForExit() const;
  [[nodiscard]] bool hasUndeliveredWork() const;

  // ---- Handover readiness ----
  // True while a handover is active and every session is drained, published
  // quiet and unchanged since, with no client or request work in flight.
  [[nodiscard]] bool readyForHandover() const;
  // One pass of quiescing (the loop calls it instead of its normal work
  // while a handover is active); gives the handover up as soon as a quiet
  // hand-off becomes impossible.
  void advanceHandover(uint64_t nowMicros);
  // Ends the quiesce: no handover, no drains, every session's frame due.
  void endHandover();
  // One step of a quiesce, shared by the loop and the handover's own wait:
  // the drains advance, and while the quiesce goes on the thread rests a
  // millisecond (not once it is ready, unless `restWhenReady`). True while
  // the quiesce is still in progress.
  bool stepHandoverQuiesce(uint64_t nowMicros, bool restWhenReady);
  // Ends the quiesce, noting the session whose drain ended it (0 for none)
  // and the rule, for the refusal's log line.
  void abandonHandoverDrains(uint32_t sessionId = 0, const char* rule = "the daemon became busy");
  // Abandons for a drain that failed, noting what its pane stopped inside.
  void abandonFailedDrain(const HandoverDrain& drain, const Terminal& terminal);
  // Something is half done that a handover cannot carry: a session
  // starting, an operation, administration request, approval or capability
  // question waiting for its answer, a client with output or input in flight.
  [[nodiscard]] bool handoverBlocked() const;
  // Every drain (or only the ready ones) still holds: session there and
  // running, drain ready, published quiet at the generation recorded.
  [[nodiscard]] bool handoverDrainsHold(bool readyOnly) const;
  [[nodiscard]] bool writeHostStateIfDue();
  void writeDiagnostics() const;

  // The loop's budget steps, one pass each.
  void applyInboundBudget();
  void applyOutboundBudget();
  // Gives the heap's free pages back once the clients hold far less than
  // they did.
  void trimAfterLargeRelease();
  // Whether the stall rule keeps the client (its deadline is extended).
  [[nodiscard]] bool stallExtends(std::size_t index, uint64_t nowMs);
  void sweepClients();
  // The poll timeout in milliseconds, -1 for none.
  [[nodiscard]] int pollTimeout();
  // The monotonic ms at which the session's foreground is next looked at;
  // 0 when it is not due.
  [[nodiscard]] uint64_t foregroundRefreshDue(const Session& session) const;
  // Offers each new pane process the activity callback, making the wake
  // pipe the first time one takes it.
  void setUpActivityCallbacks();
  // Empties the wake pipe and notes which sessions were active.
  void drainWakePipe();
  // The foreground refreshes that came due: those a rate limit put off and
  // those the activity or watch rule asks for.
  void runForegroundRefreshes(uint64_t nowMs);
  // The screen saver of private mode 97, on the loop's clock in sixtieths
  // of a second: client input that reached a session restarts its timer and
  // unblanks its screen, then every terminal's timer ticks; a session whose
  // screen went blank or came back is marked changed. The time until the
  // next terminal blanks bounds the sleep.
  [[nodiscard]] uint32_t screenSaverTicks() const;
  void tickScreenSavers();
  [[nodiscard]] std::optional<uint64_t> nextScreenSaverMs() const;
  // Scrollback compaction, one session a pass in round robin by id: whether
  // a session's scrollback has blocks left to compact while its program is
  // quiet, the first such session's deadline term for the timeout, and the
  // pass's step.
  [[nodiscard]] bool compactionDue(const Session& session) const;
  [[nodiscard]] bool anyCompactionDue() const;
  void compactScrollbackStep();
  // The same for the panes whose program is still writing (output waits or
  // came a moment ago): their older blocks are compacted as the output
  // comes, one block a pane in turn by id until the pass's time budget is
  // spent, so a burst never holds its whole history as cells.
  void compactBusyScrollbacks();
  // Whether the session's pseudo-terminal has output waiting to be read.
  [[nodiscard]] static bool ptyOutputWaiting(const Session& session);
  // Waits on the poll set; the loop's signals interrupt only this wait.
  int waitFor(int timeoutMs);

  // Reads the ready pseudo-terminals of this pass within the pass's byte
  // budget, in turn by session id.
  void readReadyPtys(std::size_t firstPty, std::size_t firstClient);
  // Whether a client has input waiting now (its poll entries refreshed).
  [[nodiscard]] bool clientWaiting(std::size_t firstClient);

  // ---- The event log and the attention journal ----

  // The pane that shows the session: the first nonzero pane a workspace
  // lists for it, else the session's own pane number.
  [[nodiscard]] std::uint32_t paneOfSession(const Session& session) const;
  // Records the changes of the session's status entries since the last
  // call, in the journal and as events.
  void recordSessionEvents(Session& session);
  // Records the commands finished and started since the last call (the last
  // eight of each at most), then the status changes.
  void recordSessionState(Session& session);
  void recordCommandStarts(Session& session, std::uint32_t target);
  // Arms the journal's write a second ahead when the journal changed since
  // its last write and no write is armed yet.
  void armJournalDeadline();
  // Writes the journal when it changed; false when persisting is off or the
  // write failed.
  [[nodiscard]] bool persistJournalIfDue();
  // Queues one entry as an event notice to the sink's client; a refusal the
  // client can never get past sets the sink's failure flag.
  [[nodiscard]] bool sendEventNotice(EventNoticeSink& sink, const EventLogEntry& entry);

  // ---- Pane methods on a bound pane's session ----

  // file.read within the working directory of the pane's foreground program.
  JsonValue& serveFileRead(JsonValue& reply, Client& client, Session& session, uint32_t pane,
                           const JsonRpcRequest& request);
  // pane.clear; the cleared terminal goes to the attached clients with the
  // next frame.
  JsonValue& servePaneClear(JsonValue& reply, Session& session, uint32_t pane, const JsonRpcRequest& request);
  JsonValue& servePaneCapture(JsonValue& reply, Session& session, uint32_t pane, const JsonRpcRequest& request);

  // events.subscribe: the client follows the event log from an exact cursor,
  // or from the newest entry with a gap entry first.
  JsonValue& subscribeEvents(JsonValue& reply, Client& client, const JsonRpcRequest& request);

  // ---- Questions put to persons ----

  // Takes the question down at every recipient that still speaks for a
  // person; a notice its attachment cannot take now is held, once. Nothing
  // happens for question 0.
  void closeQuestion(QuestionKind kind, std::uint32_t number, std::span<const QuestionRecipient> recipients);
  // Closes the client's own attach or terminate question and forgets its
  // recipients, so that a second close tells nobody.
  void closeClientQuestion(Client& client);
  // Offers the held notices again, in order; those taken leave the list.
  void offerHeldQuestionNotices(Client& client);

  // Whether a client that follows the event log may see the entry: gap
  // entries and the person's own app see everything, others only what
  // concerns a session they show or may change.
  [[nodiscard]] bool eventVisibleTo(const Client& client, const EventLogEntry& entry) const;
  // One step of a following client: at most 16 entries it has not seen,
  // after a gap entry when some are no longer held. False when the client
  // can never take an entry and is to be removed.
  [[nodiscard]] bool catchUpEvents(std::size_t index);

  // host.refresh: the standing attention events after the client's cursor
  // and the host's panes, 32 a page.
  JsonValue& refreshHost(JsonValue& reply, Client& client, const JsonRpcRequest& request);
  // host.sessions.subscribe (and, with `unsubscribe`, its end): the client
  // follows every session's pane, and learns the revisions it compares its
  // own copies with. `result` is the call's result object.
  JsonValue& subscribeSessions(JsonValue& result, std::size_t index, bool unsubscribe);
  // Binds a subscriber to every session's pane, or releases the panes its
  // subscription alone had bound.
  void syncSubscriptionPanes(std::size_t index);

  // ---- Catching clients up with a pane's metadata and status reports ----

  // Publishes the session's metadata when it changed (changes of its two
  // volatile stamps alone at most once a second) and its status reports when
  // the terminal's changed.
  void screenCatchUp(Session& session, uint64_t nowMs);
  // A catch-up for the clients that follow the session: now, or when the
  // interval since the last one is over (50 ms for a bound client, 1000 ms
  // when only all-session watchers follow it). Nobody following, nothing.
  void scheduleCatchUp(Session& session, uint64_t nowMs);
  // The loop's steps: a catch-up is scheduled for every session whose
  // published state moved on, and the held-back ones run once due.
  void followPublishedChanges(uint64_t nowMs);
  void runDeferredCatchUps(uint64_t nowMs);

  // ---- Control requests: a client's calls and who may make them ----

  // The attachment's part of a client step: consent, calls, held input, then
  // the output pump. Calls that change other clients leave their actions in
  // `deferred`.
  void serviceAttachment(std::size_t index, uint64_t nowMicros, DeferredClientActions& deferred);
  // The caller standing every method family checks: role, scopes and place.
  [[nodiscard]] RpcCaller rpcCallerOf(const Client& client) const;
  // Greeted, not closing, attached, and its authority record is live on this
  // very connection.
  [[nodiscard]] bool clientAuthorizationLive(const Client& client) const;
  // The first dispatcher of every call: the reply to send, or none when the
  // answer was sent here or comes later.
  [[nodiscard]] std::optional<JsonValue> handleAdministrationRequest(std::size_t index,
                                                                     DeferredClientActions& deferred,
                                                                     uint32_t callId, const JsonRpcRequest& request);
  // paste.push: none when the manifest became the client's upload (the
  // answer follows once it lands), else the reply that answers it now.
  [[nodiscard]] std::optional<JsonValue> servePastePush(std::size_t index, uint32_t callId,
                                                        const JsonRpcRequest& request);
  // The client's upload: ended when its authority or time ran out, landed
  // once complete, else offered credit; answered once the queue has room.
  void landPaste(std::size_t index, uint64_t nowMicros);
  // Whether the client still holds what its upload was admitted under.
  [[nodiscard]] bool pasteAuthorityHolds(const Client& client) const;
  // A client bulk chunk offered to its upload: 0 not the upload's, 1 taken,
  // 2 refused.
  [[nodiscard]] uint8_t acceptPasteChunk(std::size_t index, const ClientBulkChunk& chunk);
  // Whether the client's upload still takes chunks of that transfer id.
  [[nodiscard]] bool pasteUploadHolds(std::size_t index, uint32_t transferId) const;
  // The session whose pane the client's attachment binds under `handle`.
  [[nodiscard]] Session* sessionOfPaneHandle(const Client& client, uint32_t handle) const;
  // Calls checked against the catalogue and routed by their target; fills
  // `reply` and returns it.
  JsonValue& handleConnectionMethod(JsonValue& reply, Client& client, const JsonRpcRequest& request);
  // Calls addressed to the host, once the catalogue check passed.
  JsonValue& handleHostMethod(JsonValue& reply, Client& client, const Operation& operation,
                              const JsonRpcRequest& request);

  // ---- Start-up, set-up, the service loop and tear-down ----

  // Takes the lock, binds and listens on the socket, writes the pid file,
  // installs the signal flags and restores the event journal.  False with
  // `setUpResult` naming the reason; a set-up that failed before its socket
  // listened unlinks nothing.
  // `columns` and `rows` below 1 select 80 by 24.
  [[nodiscard]] bool setUp(std::string_view socketPath, std::string_view pidPath, const char* shell,
                           std::int32_t columns, std::int32_t rows);
  // Serves until the daemon stops; returns its exit status.
  [[nodiscard]] int runServiceLoop();
  // One pass of the loop; false when the loop is to end.
  [[nodiscard]] bool runServicePass();
  void tearDown();
  // Hangs every session up and waits, a bounded while, for the programs to end.
  void hangUpSessions();
  void shutdownConnections();
  void closeListeningSocket();
  // When the socket path no longer names the listening socket (the file was
  // removed), binds and listens on it again; the SIGHUP step.
  void listenAgainIfSocketLost();
  // Moves the log aside to "<log>.1" once it passed its size limit.
  void keepLogBounded(std::uint64_t nowMs);
  // Blocks the loop's signals outside its wait; called once by the daemon
  // process before its loop.
  void holdSignalsForTheWait();
  // Brings the host state file in line with the records the host keeps.
  [[nodiscard]] bool writeHostStateFile();
  // The file handling of writeHostStateFile: empty bytes remove the file,
  // bytes equal to the last written ones touch nothing, others replace it
  // through "<path>.tmp" with fsync, rename and a directory sync.
  [[nodiscard]] bool replaceHostStateFile(std::span<const std::uint8_t> encoded);

  // ---- The daemon's state, by concern ----

  // A listening socket taken over from a predecessor host.
  using AdoptedListener = ListenSockets::AdoptedListener;

  // In this order, so that the clients go first, then the sessions, and the
  // QUIC listener and the attachment table after both.
  AttachmentBook attachmentBook;
  QuicState quicState;
  QuestionTables questionTables;
  ConsentState consentState;
  TokenState tokenState;
  LoopState loopState;
  CompactionTurns compactionTurns;
  StateFile stateFile;
  HandoverState handoverState;
  HostFacts hostFacts;
  ListenSockets listenSockets;
  EventRecords eventRecords;
  NewSessionSettings newSessions;
  WorkspaceTable workspaceTable;
  SessionTable sessionTable;
  ClientTable clientTable;
};

// What the daemon knows of a live pane beside its terminal: its home and
// host name, and the session's directory, process summary, exit, foreground,
// cell sizes and stamps.
void gatherPaneSessionFacts(PaneSessionFacts& facts, const Daemon& daemon, const Session& session);

// A live tab's published layout from a node of its tree: a leaf per pane
// with its session's identity, size, labels, tags and attached clients,
// appended to `out` in leaf order.
[[nodiscard]] LayoutNodeDescription buildLiveTabLayout(const Daemon& daemon, const LayoutTree& tree, int32_t node,
                                                       uint32_t workspaceID, std::vector<PaneDescription>& out);

// Whether an answer of that size may join the attachment's queue now: it
// fits a call answer and what is queued leaves room for it.
[[nodiscard]] bool callAnswerFits(const Attachment& attachment, std::size_t answerSize);

// The compact answer to a pane reclaim: its result when the reclaim holds,
// else the refusal, both under the call's request id.
[[nodiscard]] std::string reclaimAnswer(const PendingReclaim& record, bool holds);

// The index of the client with that connection number, if it is still in
// the table.
[[nodiscard]] std::optional<std::size_t> indexOfClient(const Daemon& daemon, uint32_t clientId);

// The principal a client's sessions and consent are kept under: "token:"
// and the fingerprint for a token holder, else (also for a token whose
// fingerprint is unknown) its executable's path.
[[nodiscard]] std::string clientPrincipalText(const Client& client);

// The refusal of a name that would take the texts every upgrade carries
// past their allowance (Daemon::carriedTextBytes), with the figures.
[[nodiscard]] std::string carriedTextsRefusal(const Daemon& daemon, std::string_view before, std::string_view after);
// The name of a tab of the workspace; empty when it has none or there is no
// such tab.
[[nodiscard]] std::string tabNameOf(const Workspace& workspace, uint32_t window, uint32_t tab);

// Refuses a workspace name that is too long, that another workspace of this
// host or a kept record bears, or that would take the carried texts past
// their allowance; otherwise makes it the target's name.
[[nodiscard]] std::optional<std::string> workspaceNameRefusal(Daemon& daemon, Workspace& target,
                                                              std::string_view name);

}  // namespace talvenrik
