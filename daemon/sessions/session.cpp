/*
 * Turns a terminal's callbacks into state a session can hand on: small hook objects append to an
 * event queue or a pane request queue, hold back a clipboard write or reply, or mark a frame as
 * due. The session owns the hooks, the terminal and the pane process, and attachHooks gives the
 * terminal the hooks' addresses. That sharing fixes the order of teardown: the terminal has to let
 * go before the hooks are destroyed, and the hook destructors abort the process if it has not.
 */
#include "daemon/sessions/session.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include "core/host_helpers.h"
#include "core/utf8.h"
#include "daemon/sessions/pane_output.h"
#include "daemon/sessions/session_input_sink.h"
#include "protocol/clipboard/clipboard_items.h"
#include "protocol/effects/effect.h"
#include "workspace/record_text.h"

namespace talvenrik {

namespace {

constexpr std::size_t kTitleLimit = 192;
constexpr std::size_t kBodyLimit = 2048;
constexpr std::size_t kTagLimit = 32;
// Highest selection number accepted, by direct and held clipboard writes alike. Numbers 0 to 11
// make twelve selections, which is why a held write takes at most 12.
constexpr std::int32_t kLastSelection = 11;
constexpr std::int32_t kClipboardEntryLimit = 32;
constexpr std::size_t kHeldWriteLimit = 0x100000;
constexpr std::size_t kHeldReplyLimit = 0x100000;

// A terminal that still holds a hook would call into freed memory: stop here
// rather than later.
void requireReleased(const TerminalHookBase& hook, const char* name) {
  // The hooks are members of Session, so their destructors run after the body of ~Session, which
  // has reset the terminal by then. A count above zero here means some other holder remains.
  if (hook.refCount == 0) return;
  std::fprintf(stderr, "daemon: the %s hook is destroyed while a terminal still holds it\n", name);
  std::abort();
}

}  // namespace

// Compares just the part before the first semicolon, ignoring ASCII case.
// "Text/Plain;charset=utf-8" matches; "text/plain ;x" does not, because the space makes the head
// 11 characters long instead of 10.
bool isPlainTextType(std::string_view type) noexcept {
  const std::size_t semicolon = type.find(';');
  const std::string_view head = type.substr(0, semicolon);
  constexpr std::string_view kPlain = "text/plain";
  if (head.size() != kPlain.size()) return false;
  for (std::size_t i = 0; i < head.size(); ++i) {
    char c = head[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPlain[i]) return false;
  }
  return true;
}

std::string paneIdentityText(std::uint64_t instanceId, std::uint32_t sessionId) {
  return formatHexId(instanceId, sessionId);
}

void SessionEventQueue::push(SessionEvent event) {
  // A full queue gives up its oldest event to make room, so pushing does not fail and the
  // remaining events keep their order.
  if (events.size() >= kSessionEventLimit) events.erase(events.begin());
  events.push_back(std::move(event));
}

SessionBellHook::~SessionBellHook() { requireReleased(*this, "bell"); }

void SessionBellHook::ring() {
  // Stays at the maximum instead of wrapping, since a wrap to 0 would read as if no bell had rung.
  if (count != 0xFFFFFFFFu) ++count;
}

SessionClearHook::~SessionClearHook() { requireReleased(*this, "clear"); }

void SessionClearHook::cleared() {
  frameDue_ = 1;
  if (paneState_) paneState_->region.built = false;
}

SessionValueHook::~SessionValueHook() { requireReleased(*this, "value"); }

SessionTerminalHost::~SessionTerminalHost() { requireReleased(*this, "owner"); }

// Font requests pile up to a limit because each may carry a relative size change, and dropping one
// would alter the final size. For the other kinds the newest replaces the earlier one and goes to
// the back: Focus, Attention, Focus leaves Attention, Focus. False is returned for a refused font
// request alone, so callers pushing other kinds can ignore the result.
bool PaneRequestQueue::push(PaneRequest request) {
  if (request.kind == PaneRequestKind::Font) {
    const auto fonts = std::count_if(requests.begin(), requests.end(),
                                     [](const PaneRequest& r) { return r.kind == PaneRequestKind::Font; });
    if (static_cast<std::size_t>(fonts) >= kPaneFontRequestLimit) return false;
  } else {
    std::erase_if(requests, [&](const PaneRequest& r) { return r.kind == request.kind; });
  }
  requests.push_back(std::move(request));
  return true;
}

void SessionTerminalHost::requestAttention(std::int32_t mode) {
  // Checked before the cast to eight bits, which would otherwise turn 256 into the valid mode 0.
  if (mode < 0 || mode > 2) return;
  PaneRequest request;
  request.kind = PaneRequestKind::Attention;
  request.mode = static_cast<std::uint8_t>(mode);
  (void)requests_.push(std::move(request));
}

void SessionTerminalHost::stealFocus() {
  PaneRequest request;
  request.kind = PaneRequestKind::Focus;
  (void)requests_.push(std::move(request));
}

void SessionTerminalHost::applyColorPreset(size_t length, const char* name) {
  // A preset is named, not described: a name that is cut or not text names
  // no preset an app has.
  if (length == 0 || length > kPaneRequestNameLimit || !isValidUtf8(reinterpret_cast<const uint8_t*>(name), length)) {
    return;
  }
  PaneRequest request;
  request.kind = PaneRequestKind::ColourPreset;
  request.name.assign(name, length);
  (void)requests_.push(std::move(request));
}

PaneRequest backgroundFitRequest(const BackgroundFit& fit) {
  PaneRequest request;
  request.kind = PaneRequestKind::BackgroundFit;
  request.fit = fit.fit;
  request.aspectWidth = fit.aspectWidth;
  request.aspectHeight = fit.aspectHeight;
  request.scale = fit.scale;
  request.fillPassThrough = fit.fillPassThrough;
  request.fillColour = fit.fillColour;
  return request;
}

void SessionTerminalHost::backgroundFitChanged(const void* fit) {
  // The pointer arrives untyped and must point to a BackgroundFit; null queues nothing.
  if (fit != nullptr) (void)requests_.push(backgroundFitRequest(*static_cast<const BackgroundFit*>(fit)));
}

// Checks everything before changing anything. A size of 0 means no absolute size was given, so
// sizeChange applies; an empty name is accepted.
bool SessionTerminalHost::fontChange(size_t nameLength, const char* name, double size, double sizeChange) {
  if (nameLength > kPaneRequestNameLimit || !std::isfinite(size) || size < 0 || !std::isfinite(sizeChange) ||
      (nameLength != 0 && !isValidUtf8(reinterpret_cast<const uint8_t*>(name), nameLength))) {
    return false;
  }
  PaneRequest request;
  request.kind = PaneRequestKind::Font;
  // A null name can come with length 0, and assign needs a real pointer even then.
  request.name.assign(name == nullptr ? "" : name, nameLength);
  request.size = size;
  request.sizeChange = sizeChange;
  // The size in force is touched after the queue accepts, so a refused request leaves the
  // terminal's reported size as it was.
  if (!requests_.push(std::move(request))) return false;
  if (terminal_) {
    double& inForce = terminal_->policy.fonts.reportedSize;
    // An absolute size wins over a change. With 12 in force, size 0 and change -2 give 10, while
    // change -12 gives 0. If the size in force is already 0, there is no base to add to and a
    // relative change leaves it 0.
    if (size > 0) {
      inForce = size;
    } else if (sizeChange != 0 && inForce > 0) {
      // A change that leaves no size at all leaves one the host cannot tell.
      inForce = inForce + sizeChange > 0 ? inForce + sizeChange : 0;
    }
  }
  return true;
}

void SessionTerminalHost::fontSizeReset() {
  PaneRequest request;
  request.kind = PaneRequestKind::FontSizeReset;
  (void)requests_.push(std::move(request));
  // Zero means the size is unknown, so relative changes have no effect on it until fontChange
  // brings an absolute size.
  if (terminal_) terminal_->policy.fonts.reportedSize = 0;
}

// This and the callbacks down to coloursChanged just raise the frame flag; the value passed in is
// not kept here.
void SessionTerminalHost::pointerShapeChanged(std::int32_t) { frameDue_ = 1; }

void SessionTerminalHost::reportProgress(std::int32_t, std::int32_t) { frameDue_ = 1; }

void SessionTerminalHost::statusChanged() { frameDue_ = 1; }

void SessionTerminalHost::keyboardFlagsChanged(std::uint16_t) { frameDue_ = 1; }

void SessionTerminalHost::ownerTextAreaModeChanged(std::int32_t) { frameDue_ = 1; }

void SessionTerminalHost::coloursChanged() { frameDue_ = 1; }

SessionClipboardHook::~SessionClipboardHook() { requireReleased(*this, "clipboard"); }

bool SessionClipboardHook::setClipboard(std::int32_t selection, const ClipboardEntry* entries, std::int32_t count) {
  // The count is bounded before the loop writes into the items array. A count of 0 is valid and
  // encodes an empty list.
  if (selection < 0 || selection > kLastSelection || count < 0 || count > kClipboardEntryLimit) return false;
  ClipboardItems items;
  for (std::int32_t i = 0; i < count; ++i) {
    items.items[static_cast<std::size_t>(i)] = {std::string_view(entries[i].mediaType),
                                                {entries[i].data, entries[i].length}};
  }
  items.count = static_cast<std::uint8_t>(count);
  // The encoded bytes belong to the event, so the caller's buffers need not outlive this call. If
  // encoding fails, nothing is queued.
  std::optional<std::vector<std::uint8_t>> encoded = encodeClipboardList(items, kClipboardDataBoundSmall);
  if (!encoded) return false;
  SessionEvent event;
  event.kind = SessionEvent::Kind::ClipboardWrite;
  event.selection = static_cast<std::uint8_t>(selection);
  event.items = std::move(*encoded);
  queue_.push(std::move(event));
  return true;
}

void SessionClipboardHook::setClipboardText(std::int32_t selection, const uint8_t* bytes, size_t length) {
  // Empty text is passed on as a count of 0, giving an empty list instead of one empty text/plain
  // entry.
  const ClipboardEntry entry{"text/plain", bytes, length};
  (void)setClipboard(selection, &entry, length == 0 ? 0 : 1);
}

SessionNotifyHook::~SessionNotifyHook() { requireReleased(*this, "notify"); }

void SessionNotifyHook::notify(const char* title, size_t titleLength, const char* body, size_t bodyLength) {
  queueNotification({title, titleLength}, {body, bodyLength}, {}, 0);
}

void SessionNotifyHook::notifyRecord(const NotificationRecord& record) {
  queueNotification({record.title, record.titleLength}, {record.body, record.bodyLength},
                    {record.identifier, record.identifierLength}, record.occasion);
}

// Both notification callbacks end here; the plain one supplies an empty tag and occasion 0.
void SessionNotifyHook::queueNotification(std::string_view title, std::string_view body, std::string_view tag,
                                          std::uint8_t occasion) {
  SessionEvent event;
  event.kind = SessionEvent::Kind::Notification;
  event.title = boundedRecordText(title, kTitleLimit);
  event.body = boundedRecordText(body, kBodyLimit);
  event.tag = boundedRecordText(tag, kTagLimit);
  event.occasion = occasion;
  // The callback has to come before the push, which moves the event's contents away.
  if (queue_.changeCallback) queue_.changeCallback(event);
  queue_.push(std::move(event));
}

bool queueCommandEffect(Terminal& terminal, const CommandExit& exit, std::string_view directory,
                        std::string_view commandLine) {
  constexpr std::size_t kCommandTextLimit = 4096;
  constexpr std::size_t kCommandDetailLimit = 8192;
  constexpr std::uint64_t kMicrosPerTick = 1000000;
  constexpr std::uint64_t kTicksPerSecond = 60;
  const std::string text = boundedRecordText(directory, kCommandTextLimit);
  const std::string detail = boundedRecordText(commandLine, kCommandDetailLimit);
  CommandEffect command;
  // Every negative status becomes the one minimum value: -1 is stored as the 32-bit minimum, while
  // 0 and 127 pass unchanged.
  command.status = exit.status < 0 ? std::numeric_limits<std::int32_t>::min() : exit.status;
  // Converts sixtieths of a second to microseconds, multiplying first to keep precision: 90
  // becomes 90,000,000 / 60 = 1,500,000. Dividing the constants first would give 16,666 per tick,
  // making 60 ticks 999,960.
  command.time = exit.duration < 0 ? 0 : static_cast<std::uint64_t>(exit.duration) * kMicrosPerTick / kTicksPerSecond;
  command.text = text;
  command.detail = detail;
  const EffectBytes body = encodeEffectBytes(command);
  if (!body.bytes) return false;
  // A ring entry is the effect's type byte, then its body.
  std::vector<std::uint8_t> entry;
  entry.reserve(body.length + 1);
  // The byte is the index Effect reports when it holds a command, so whatever reads the ring must
  // use the same numbering.
  entry.push_back(static_cast<std::uint8_t>(Effect(command).index()));
  entry.insert(entry.end(), body.bytes.get(), body.bytes.get() + body.length);
  return terminal.effectRing.push(std::move(entry));
}

SessionPolicyHook::~SessionPolicyHook() { requireReleased(*this, "policy"); }

std::int32_t SessionPolicyHook::allow(std::uint16_t kind, std::uint8_t policyLevel, std::int32_t, const void*) {
  return capabilityAllowed(capability, kind, policyLevel, principal);
}

void SessionPolicyHook::deferClipboardWrite(std::uint8_t policyLevel, const std::int32_t* selections,
                                            std::int32_t count, const std::uint8_t* data, std::size_t length) {
  std::array<std::uint8_t, 12> numbers{};
  // An unusable count is passed on as 0, which leaves the refusal to holdClipboardWrite.
  if (count <= 0 || count > 12) {
    holdClipboardWrite(policyLevel, numbers.data(), 0, data, length);
    return;
  }
  for (std::int32_t i = 0; i < count; ++i) {
    // Out-of-range numbers become 255, which is above kLastSelection and so gets refused. A bare
    // cast would turn 256 into selection 0.
    numbers[static_cast<std::size_t>(i)] =
        static_cast<std::uint8_t>(selections[i] < 0 || selections[i] > 255 ? 255 : selections[i]);
  }
  holdClipboardWrite(policyLevel, numbers.data(), static_cast<std::size_t>(count), data, length);
}

void SessionPolicyHook::deferReply(std::uint16_t kind, std::uint8_t policyLevel, const std::uint8_t* bytes,
                                   std::size_t length) {
  // The first reply held stays until it is cleared; later ones are dropped. Empty replies, those
  // over 1,048,576 bytes and those without a principal are dropped too, without setting a refused
  // flag as clipboard writes do.
  if (heldReply || principal.empty() || length == 0 || length > kHeldReplyLimit) return;
  heldReply = HeldReply{.code = kind, .level = policyLevel, .principal = principal,
                        .bytes = std::vector<std::uint8_t>(bytes, bytes + length), .requestNumber = 0};
}

void SessionPolicyHook::holdClipboardWrite(std::uint8_t level, const std::uint8_t* selections,
                                           std::size_t selectionCount, const std::uint8_t* data, std::size_t length) {
  // Tested before any refusal, so a second write changes neither the held one nor the refused
  // flag.
  if (held) return;
  const auto refuse = [this] { refused = true; };
  if (selectionCount == 0 || selectionCount > 12 || length > kHeldWriteLimit || principal.empty()) return refuse();
  // Built in a local and moved into place at the end, so a bad selection halfway through leaves no
  // partial write held.
  HeldClipboardWrite write;
  for (std::size_t i = 0; i < selectionCount; ++i) {
    if (selections[i] > kLastSelection) return refuse();
    write.selections.push_back(selections[i]);
  }
  write.data.assign(data, data + length);
  write.level = level;
  write.principal = principal;
  held = std::move(write);
  refused = false;
}

// Reads the 30 defaults as pairs: decision 3 takes bytes 6 and 7. The decisions array may
// therefore have at most 15 entries.
Session::Session(const std::array<std::uint8_t, 30>& sessionDefaults) {
  for (std::size_t i = 0; i < policyHook.capability.decisions.size(); ++i) {
    policyHook.capability.decisions[i] = {sessionDefaults[2 * i], sessionDefaults[2 * i + 1]};
  }
  // Stores the address of this session's own member, so a session must stay at one address for its
  // lifetime.
  policyHook.capability.pendingQuestions = &capabilityRequests;
}

Session::~Session() {
  if (removeTemporaryFiles) {
    for (const std::string& path : temporaryFiles) (void)::unlink(path.c_str());
  }
  temporaryFiles.clear();
  // Explicit resets fix the release order, whatever order the members are declared in.
  paneState.reset();
  inputEncoder.reset();
  inputSink.reset();
  // The terminal lets go of the hooks; the program is hung up after it.
  terminal.reset();
  paneProcess.reset();
}

void Session::end(std::string_view reason) {
  // The first reason wins: ending an already exited session keeps the earlier text.
  if (!exited) endReason = reason;
  exited = 1;
}

int64_t Session::flushReplies() {
  // A session without a terminal or process answers 0, the same as when both reply buffers were
  // emptied.
  if (!terminal || !paneProcess) return 0;
  return writeTerminalReplies(*terminal, *paneProcess);
}

// Acts on the terminal present now, so it must run after one is created, and again if that
// terminal is replaced.
void Session::attachHooks() {
  if (!terminal) return;
  terminal->installClipboardHook(&clipboardHook);
  terminal->installNotifyHook(&notifyHook);
  terminal->installBellHook(&bellHook);
  terminal->installValueHook(&valueHook);
  terminal->installImageHook(&effectEvents);
  terminal->installHost(&host);
  terminal->installClearHook(&clearHook);
}

}  // namespace talvenrik
