#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"
#include "core/byte_codec.h"
#include "handover/conversation/peer_identity.h"
#include "handover/panes/settle_tracker.h"
#include "protocol/notices/pane_request_notice.h"
#include "protocol/panes/pane_state.h"
#include "pty/pane_process.h"
#include "pty/pty_input_encoder.h"
#include "rpc/capability_policy.h"
#include "terminal/owner/effect_event_queue.h"
#include "terminal/parser/terminal.h"
#include "terminal/owner/terminal_hooks.h"
#include "workspace/attention_inbox.h"

namespace talvenrik {

class Daemon;
class SessionInputSink;

// The app that handed an adopted terminal to the host: its process (id and
// start time, so that a reused id is never taken for it) and its verified
// executable. Only that process holds the terminal's other end, so only it
// may take the pane back.
struct PaneAdopter {
  std::int32_t pid = 0;
  std::uint64_t startTime = 0;
  PeerExecutable executable;
};

// A clipboard write or a desktop notification the program asked for, waiting
// to reach the client that drives the session.
struct SessionEvent {
  enum class Kind : std::uint8_t { ClipboardWrite = 0, Notification = 1, Empty = 255 };
  Kind kind = Kind::Empty;
  // ClipboardWrite: the selection (0..11) and the encoded items (count byte
  // first).
  std::uint8_t selection = 0;
  std::vector<std::uint8_t> items;
  // Notification: title (at most 192 bytes), body (2048), tag (32) and when
  // to show it (0 always, 1 unfocused, 2 invisible).
  std::string title;
  std::string body;
  std::string tag;
  std::uint8_t occasion = 0;
  // Both: the 128-bit stamp a delivery gives it once, and the client it is
  // bound to (0 unbound).
  std::uint64_t stampHigh = 0;
  std::uint64_t stampLow = 0;
  bool stamped = false;
  std::uint32_t boundClient = 0;
};

inline constexpr std::size_t kSessionEventLimit = 8;

// Told of every notification, with the notification; bound to the daemon,
// the pane's identity text and the session id.
using SessionChangeCallback = std::function<void(const SessionEvent&)>;

struct SessionEventQueue {
  SessionChangeCallback changeCallback;
  std::vector<SessionEvent> events;

  // At most eight wait: a ninth pushes the oldest out.
  void push(SessionEvent event);
};

// The hooks a session installs in its terminal; each has the hold count of
// its base, which must be 0 when the session destroys it.
class SessionBellHook final : public TerminalBellHook {
 public:
  ~SessionBellHook() override;
  void ring() override;
  std::uint32_t count = 0;  // stops at 0xFFFFFFFF
};

// A clear a client asked of the pane: the screen goes out with the next
// frame, and the clients that mirror the pane's history drop it and take it
// anew, since lines they hold may be gone or numbered again.
class SessionClearHook final : public TerminalClearHook {
 public:
  SessionClearHook(std::uint8_t& frameDue, const std::unique_ptr<PaneState>& paneState) noexcept
      : frameDue_(frameDue), paneState_(paneState) {}
  ~SessionClearHook() override;
  void cleared() override;

 private:
  std::uint8_t& frameDue_;
  const std::unique_ptr<PaneState>& paneState_;
};

class SessionValueHook final : public TerminalValueHook {
 public:
  ~SessionValueHook() override;
  std::uint32_t value() override { return frameTick; }
  std::uint32_t frameTick = 0;  // sixtieths of a second at the latest read
};

class SessionClipboardHook final : public TerminalClipboardHook {
 public:
  explicit SessionClipboardHook(SessionEventQueue& queue) noexcept : queue_(queue) {}
  ~SessionClipboardHook() override;
  // False when the write cannot be carried to a client: a selection above 11,
  // more than 32 entries, more than 1 MiB of data or entries that do not
  // encode (an empty or repeated type).
  bool setClipboard(std::int32_t selection, const ClipboardEntry* entries, std::int32_t count) override;
  // Empty text empties the clipboard: a list of no items.
  void setClipboardText(std::int32_t selection, const uint8_t* bytes, size_t length) override;

 private:
  SessionEventQueue& queue_;
};

class SessionNotifyHook final : public TerminalNotifyHook {
 public:
  explicit SessionNotifyHook(SessionEventQueue& queue) noexcept : queue_(queue) {}
  ~SessionNotifyHook() override;
  void notify(const char* title, size_t titleLength, const char* body, size_t bodyLength) override;
  // A notification with its identifier and occasion: told to the change
  // callback, then queued for the driving client.
  void notifyRecord(const NotificationRecord& record) override;

 private:
  void queueNotification(std::string_view title, std::string_view body, std::string_view tag,
                         std::uint8_t occasion);

  SessionEventQueue& queue_;
};

// What the pane's program asked of the apps that show the pane, waiting for
// the frame of the output that asked it. A request of a kind already waiting
// replaces it, font changes excepted: they wait in order, at most eight.
struct PaneRequestQueue {
  std::vector<PaneRequest> requests;

  // False when the request cannot wait: a ninth font change.
  bool push(PaneRequest request);
};

inline constexpr std::size_t kPaneFontRequestLimit = 8;

// The request that tells an app how the pane's background image fits.
[[nodiscard]] PaneRequest backgroundFitRequest(const BackgroundFit& fit);

// The session as its terminal's owner. What a program sets that clients
// see beside the screen (the pointer shape, the colours and the keyboard
// flags in the state the frames carry; the progress, the status indicator
// and the badge in the pane's metadata) goes out with the pane's next frame
// and the catch-up after it, so a change asks for that frame. What it asks
// of the apps themselves (attention, focus, a colour preset, how the
// background image fits, a font) waits in the pane's request queue for the
// apps bound to the pane. Requests that would change the pane behind its
// viewers' backs (window operations, resizes, an unblank) are dropped.
class SessionTerminalHost final : public TerminalHost {
 public:
  SessionTerminalHost(std::uint8_t& frameDue, PaneRequestQueue& requests,
                      const std::unique_ptr<Terminal>& terminal) noexcept
      : frameDue_(frameDue), requests_(requests), terminal_(terminal) {}
  ~SessionTerminalHost() override;
  void requestAttention(std::int32_t mode) override;
  void stealFocus() override;
  void pointerShapeChanged(std::int32_t shape) override;
  void applyColorPreset(size_t length, const char* name) override;
  void backgroundFitChanged(const void* fit) override;
  void reportProgress(std::int32_t state, std::int32_t value) override;
  void statusChanged() override;
  void keyboardFlagsChanged(std::uint16_t flags) override;
  void ownerTextAreaModeChanged(std::int32_t value) override;
  void coloursChanged() override;
  // Accepted when the change can wait for the apps; the size it leaves in
  // force is the one the terminal reports to the program from then on.
  bool fontChange(size_t nameLength, const char* name, double size, double sizeChange) override;
  // The apps go back to their own size, which the host does not know.
  void fontSizeReset() override;

 private:
  std::uint8_t& frameDue_;
  PaneRequestQueue& requests_;
  const std::unique_ptr<Terminal>& terminal_;
};

// A clipboard write held until a person decides on it.
struct HeldClipboardWrite {
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> selections;  // 1 to 12, each 0..11
  std::uint8_t level = 0;
  std::string principal;
  std::uint32_t requestNumber = 0;  // 0 until its prompt is numbered
};

// A reply to the program held until a person decides on the capability it
// needs: written when the answer allows it, dropped otherwise.
struct HeldReply {
  std::uint16_t code = 0;
  std::uint8_t level = 0;
  std::string principal;
  std::vector<std::uint8_t> bytes;
  std::uint32_t requestNumber = 0;  // 0 until its question is numbered
};

class SessionPolicyHook final : public TerminalPolicyHook {
 public:
  ~SessionPolicyHook() override;
  // Decided by the session's capability policy under the current principal;
  // an ask records the question for the next read pass to put.
  std::int32_t allow(std::uint16_t kind, std::uint8_t policyLevel, std::int32_t argument, const void* data) override;
  void deferClipboardWrite(std::uint8_t policyLevel, const std::int32_t* selections, std::int32_t count,
                           const std::uint8_t* data, std::size_t length) override;
  // Keeps one reply (at most 1 MiB) under the current principal until the
  // person's answer; a second one while one waits is dropped.
  void deferReply(std::uint16_t kind, std::uint8_t policyLevel, const std::uint8_t* bytes,
                  std::size_t length) override;
  // Keeps the write until the person's answer; refuses (the refused flag)
  // when there is no principal to ask about or the write is out of bounds.
  void holdClipboardWrite(std::uint8_t level, const std::uint8_t* selections, std::size_t selectionCount,
                          const std::uint8_t* data, std::size_t length);

  // Per caller level (0..2) five capability classes of a decision and a
  // byte that says it is set; the daemon links the grants and the session's
  // open questions.
  CapabilityPolicy capability;
  // The principal of the client whose input the terminal is processing.
  std::string principal;
  std::optional<HeldClipboardWrite> held;
  std::optional<HeldReply> heldReply;
  bool refused = false;  // one-shot: the next read pass drops clipboard requests
};

// The frame counters of a session, kept by the publishing step.
struct FrameStats {
  std::array<std::uint64_t, 5> classes{};  // boundary, settled, flood, forced, structural
  std::uint64_t insideRedraw = 0;
  std::uint64_t held = 0;
  std::array<std::uint64_t, 16> holdHistogram{};
  std::uint64_t longestHold = 0;  // µs
  std::uint64_t geometryChanges = 0;
};

// The control characters a pane's program takes now, and whether it echoes
// input and waits at a prompt: the session's summary of its pane's modes,
// which a publication copies to the published state (16 bytes) and a
// handover carries.
struct PaneInputControls {
  uint8_t echoOff = 0;
  uint8_t atPrompt = 0;
  uint8_t interruptChar = 3;  // Ctrl-C
  uint8_t hasInterrupt = 1;
  uint8_t quitChar = 28;  // Ctrl-backslash
  uint8_t hasQuit = 1;
  uint8_t suspendChar = 26;  // Ctrl-Z
  uint8_t hasSuspend = 1;
  std::uint32_t sessionWord = 0;  // the session's own value, carried through
  uint8_t eraseChar = 127;  // DEL
  uint8_t hasErase = 1;

  bool operator==(const PaneInputControls&) const = default;
  // The 16-byte summary in field order, the word little-endian at byte 8,
  // the last two bytes 0.
  [[nodiscard]] std::array<uint8_t, 16> summary() const;
};

// The end of a session's program, as the reap settles it.
struct ExitRecord {
  bool exited = false;
  bool statusKnown = false;
  bool bySignal = false;
  std::int32_t code = 0;
};

// One pane's program and what the daemon keeps about it.
struct Session {
  explicit Session(const std::array<std::uint8_t, 30>& sessionDefaults);
  Session() : Session(std::array<std::uint8_t, 30>{}) {}
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Ends the session for good: replies and input are no longer written and
  // the loop reaps it. The first reason stays.
  void end(std::string_view reason);

  // Writes the terminal's short and then its long reply buffer to the pane
  // process; a negative write result stops and is returned, else 0.
  [[nodiscard]] int64_t flushReplies();

  // Installs the clipboard, notify, image, bell and value hooks and the
  // session's owner interface in the terminal.
  void attachHooks();

  // Brings the published process summary up to date, listing the pane's
  // processes again only when something suggests the answer changed.
  void refreshProcessSummary(Daemon& daemon);

  uint32_t id = 0;  // never 0 for a session in the table
  int64_t createdUnixSeconds = 0;
  // The window, tab and pane the session was made for (0: none).
  uint32_t windowId = 0;
  uint32_t tabId = 0;
  uint32_t paneId = 0;
  // The connection that had the session made (0: none did, as for a restored
  // or handed-over session) and the generation it was made in. A client's
  // claim to drive a session it made names both, so a claim cannot carry
  // over to a session it did not make. Nothing renews a session, so the
  // generation stays the one it was made with.
  uint32_t creatorClientId = 0;
  uint32_t generation = 1;
  uint32_t drivingClientId = 0;
  uint32_t designatedDriverId = 0;
  int64_t lastOutput = 0;  // wall-clock ms of the latest output
  uint8_t driverKind = 0;
  uint8_t highestDriverKind = 0;

  // ---- The driving viewer: whose view sets the grid size and palettes ----
  bool driverKnown = false;
  U128 driverIdentity;
  uint64_t driverGeneration = 0;
  uint64_t driverChangedAt = 0;  // monotonic µs
  bool switchPending = false;
  uint64_t switchDue = 0;  // monotonic µs
  U128 preferredIdentity;
  bool hasPreferred = false;
  uint32_t columns = 0;  // the size settled for the grid, at most 1024 each
  uint32_t rows = 0;
  bool sizeWanted = false;
  bool geometryChanged = false;
  uint64_t resizeCount = 0;
  bool changed = false;  // the published state must be refreshed for clients
  // Publication: whether one is due, the earliest output a skipped one
  // left uncovered, the output that made it due, and the last full one
  // passed on to the clients.
  uint8_t publicationDue = 0;
  uint64_t owedSince = 0;
  bool owedSinceKnown = false;
  uint64_t outputSince = 0;
  bool outputSinceKnown = false;
  uint64_t lastFullPublication = 0;
  // What the pane's published revision was last counted from.
  std::vector<uint8_t> publishedFacts;
  // The driver's geometry as last applied: rows, columns, pixel width and
  // height, second pixel width and height, each at most 65535.
  std::array<uint32_t, 6> viewGeometry{};
  // The working directory the terminal last reported, as the publication
  // last saw it.
  std::string knownLocation;
  // The pane's input controls as they were last published, once they were.
  bool paneModesTracked = false;
  PaneInputControls paneModes;

  // The capability questions this session's program raised that are not
  // yet put, or put and not yet settled: each (code, level, principal) once.
  PendingCapabilityQuestions capabilityRequests;
  // The hooks, declared before the terminal so that the terminal, which
  // holds them, goes first.
  SessionPolicyHook policyHook;
  SessionEventQueue eventQueue;
  SessionClipboardHook clipboardHook{eventQueue};
  SessionNotifyHook notifyHook{eventQueue};
  SessionBellHook bellHook;
  SessionValueHook valueHook;
  PaneRequestQueue paneRequests;
  SessionTerminalHost host{frameDue, paneRequests, terminal};
  SessionClearHook clearHook{frameDue, paneState};
  // The OSC 72 events waiting for the client that receives the stream; the
  // queue is also the terminal's image hook.
  EffectEventQueue effectEvents;
  // Raised each time the stream passes to another receiver, so answers to
  // an older receiver's commands are told apart; UINT64_MAX once spent.
  uint64_t effectEpoch = 0;
  uint32_t effectReceiverId = 0;  // 0: none

  Settings settings;
  std::string workspaceName;  // the name of the workspace it asked for
  std::string sshDestination;  // set when it runs ssh to that destination
  uint8_t origin = 0;         // copied to and from its workspace
  // Destroyed after the terminal: the program gets its hang-up last.
  std::unique_ptr<PaneProcess> paneProcess;  // may be absent
  std::unique_ptr<Terminal> terminal;        // may be absent

  // ---- Frame scheduler (µs unless noted) ----
  uint8_t frameDue = 0;
  uint8_t pacing = 0;
  uint64_t pacingSince = 0;
  uint64_t holdLimit = 33334;
  uint64_t quietInterval = 2000;
  uint64_t floodInterval = 16667;
  uint8_t frameSpacingOn = 1;
  uint8_t redrawLimitOn = 1;
  uint64_t lastOutputAt = 0;
  uint64_t lastFrameAt = 0;
  uint8_t redrawState = 0;
  uint64_t redrawSince = 0;
  uint32_t redrawCounter = 0;
  uint8_t redrawArmed = 0;
  uint32_t redrawStartCounter = 0;
  uint32_t boundaryCounter = 0;
  uint8_t boundaryWatch = 0;
  uint32_t boundaryWatchCounter = 0;
  int32_t sizeAtFrame[2] = {0, 0};  // rows, columns
  uint8_t sizeAtFrameKnown = 0;
  uint8_t boundaryMode = 0;
  uint8_t boundaryModeKind = 0;
  uint8_t forced = 0;
  uint8_t firstDirtyKnown = 0;
  uint64_t firstDirtyAt = 0;
  FrameStats frameStats;
  uint8_t lastFrameRecorded = 0;
  uint8_t cursorVisibleAtFrame = 0;
  uint32_t changeCounterAtFrame = 0;
  uint64_t framesPublished = 0;
  uint64_t lastFrameBytes = 0;
  // The start (in sixtieths) of the synchronized update whose frame hold was
  // served: that update no longer holds frames back; 0 none.
  uint32_t syncHoldServed = 0;
  // A handover's quiesce ended the program's synchronized update so that the
  // pane could travel; the count of updates ended at that moment tells
  // whether the program changed the mode since.
  uint8_t syncEndedForHandover = 0;
  uint32_t syncCountAtHandover = 0;

  // Declared after the pane process so that they go first: the encoder
  // writes through the sink, which writes into the pane process.
  std::unique_ptr<SessionInputSink> inputSink;
  std::unique_ptr<PtyInputEncoder> inputEncoder;
  // The pane as attachments bind it and queue their input into it; its
  // encoder is the session's, so it goes first.
  std::unique_ptr<PaneState> paneState;
  // Follows the pane's output until it settles; a handover carries it.
  SettleTracker settleTracker;
  // The most the service loop lets this pane's next read take (0: not
  // measured yet): learnt from how fast its last read parsed, so that output that
  // costs much per byte (wraps scrolling a huge region inside margins) is
  // taken a little at a time and the clients are served in between.
  uint32_t readShareCap = 0;
  // When one of the tracker's windows ends (monotonic µs): the loop wakes
  // for it and ticks the session though the pane stays silent.
  std::optional<uint64_t> dueTime;

  // ---- Foreground ----
  int32_t foregroundGroup = 0;
  uint64_t lastForegroundRefresh = 0;  // monotonic ms
  uint64_t refreshRequestedAt = 0;     // monotonic ms, 0 none
  // Output activity a pane process reports from another thread: the flag it
  // sets, whether it reports at all, and the first and last activity the
  // loop saw since the last refresh (monotonic ms, 0 none).
  std::shared_ptr<std::atomic<uint8_t>> activityFlag;
  uint8_t activityCapable = 0;
  uint64_t firstActivity = 0;
  uint64_t lastActivity = 0;
  uint8_t foregroundValid = 0;
  uint8_t foregroundRunning = 0;
  std::string foregroundName;
  std::string foregroundDirectory;
  uint8_t foregroundRunningShown = 0;
  std::string foregroundNameShown;
  uint32_t foregroundChanges = 0;
  // The published process summary.
  std::string summaryDirectory;
  std::string summaryTitle;
  std::string summaryTitleAlt;
  std::string summaryProgram;
  std::string summaryTty;
  std::string summaryProcessName;
  // The last process listing: when (monotonic ms), the foreground group then
  // (0 unknown) and how many listed processes were in the foreground.
  int64_t lastListingMillis = 0;
  int32_t lastListedGroup = 0;
  int32_t lastForegroundCount = 0;
  // Carried through the pane's input controls unchanged.
  uint32_t inputControlsWord = 0;

  // Set while a client is bound to the pane; its first setting is an event.
  uint8_t viewedMark = 0;

  // ---- End ----
  uint8_t exited = 0;
  std::string endReason;
  ExitRecord exitRecord;
  int64_t reportingOwnerState = 0;
  std::optional<std::string> creatorPrincipal;
  // Set when a person let an agent have this session (decision "session"):
  // `creatorPrincipal` then names that agent, and consent.revoke may take it
  // back.
  bool grantHeld = false;
  // The agent attachment the session carries now, while `held`.
  struct CurrentAgentAttachment {
    uint64_t id = 0;
    bool held = false;
    std::string text;
  } agentAttachment;
  uint8_t adopted = 0;
  // Who handed the terminal over, for an adopted session that recorded it;
  // without it no one may take the pane back.
  std::optional<PaneAdopter> adopter;
  // Once the person's app shared the window this adopted terminal is in: the
  // SHA-256 of that call's params, and the shared workspace's name. The same
  // call again finds the same workspace; nothing else may move it.
  std::string shareDigest;
  std::string sharedWorkspaceName;
  uint64_t reapGraceDeadline = 0;  // monotonic ms
  uint64_t lingerDeadline = 0;     // monotonic ms
  uint8_t lingerForPersons = 0;
  // Started for a Greet that asked it to end once nobody attends it; a
  // session started any other way stays until its program ends.
  uint8_t endWhenUnattended = 0;
  std::vector<std::string> temporaryFiles;
  uint8_t removeTemporaryFiles = 1;

  // ---- Catching clients up with the pane's metadata and status reports ----
  uint64_t catchUpAt = 0;          // monotonic ms of the last catch-up, 0 none
  uint64_t catchUpDeferredTo = 0;  // monotonic ms a held-back catch-up runs, 0 none
  // Monotonic ms at which a change of the two volatile stamps alone was last
  // published.
  uint64_t metadataStampAt = 0;
  // The terminal's status generation the published inventory was built from,
  // once known.
  uint32_t inventoryResetCount = 0;
  uint8_t inventoryKnown = 0;
  uint64_t viewerCounter = 0;   // the published viewer counter last seen
  uint64_t generationSeen = 0;  // the pane channel's generation the loop last followed
  // The latest client input time of the pane channel the screen saver has
  // seen: a later one restarts the saver's timer.
  uint64_t saverInputSeen = 0;

  // ---- What the event log has recorded of the terminal so far ----
  std::vector<AttentionStatusEntry> recordedStatuses;
  uint32_t recordedStatusGeneration = 0;
  uint32_t recordedCommandStarts = 0;
  uint32_t recordedCommandsFinished = 0;
  uint32_t recordedCommandLineChanges = 0;
};

// Queues a finished command in the terminal's effect ring as a command
// effect for the client that drives the pane: its exit status (the smallest
// int32 when it had none), its run time from the owner's 60-per-second clock
// (0 when unknown), the working directory and the command line the shell
// reported (empty but for the newest command). False when the ring is full
// or the effect does not encode.
bool queueCommandEffect(Terminal& terminal, const CommandExit& exit, std::string_view directory,
                        std::string_view commandLine);

// Indexes the terminal's newest history lines into the pane's region
// source: digests, the pass that last changed each, the screen identity and
// the encoded region of the new lines.
void indexPaneLines(RegionSource& region, Terminal& terminal);
// Captures the terminal into the pane's snapshot: whether it succeeded.
[[nodiscard]] bool capturePane(PaneState& pane, Terminal& terminal);

// The 32-digit text of a pane's identity: the daemon's instance in the high
// half, the session number in the low one.
[[nodiscard]] std::string paneIdentityText(std::uint64_t instanceId, std::uint32_t sessionId);

// Whether a media type names plain text: "text/plain", any case, before an
// optional ';' and its parameters.
[[nodiscard]] bool isPlainTextType(std::string_view type) noexcept;

}  // namespace talvenrik
