// Clipboard requests of the helper that a program in a pane runs under a
// clipboard tool's name: the one request read behind its local preamble,
// the session found from the helper's process, the request routed to the
// app client that drives the session, and the one answer written back.

#include <unistd.h>

#include <algorithm>
#include <new>
#include <vector>

#include "core/host_helpers.h"
#include "core/utf8.h"
#include "daemon/clients/client_connections.h"
#include "daemon/daemon.h"
#include "daemon/clients/local_request.h"
#include "protocol/frames/frame.h"
#include "terminal/osc/terminal_capability.h"

namespace talvenrik {

namespace {

// Four bytes of declared length, one of operation and two of text length.
constexpr std::size_t kHelperHeaderLength = 7;
// Entries looked at per session; a larger reported count is cut to this, so a process listed
// beyond it is not found.
constexpr std::size_t kHelperProcessListLimit = 256;
// Transfers one app client may owe at a time; a further request is refused with status 2.
constexpr std::size_t kHelperTransferLimit = 8;
// At this value the next increment would wrap the 32-bit counter to 0 and begin to repeat ids, so
// requests are refused instead.
constexpr uint32_t kTransfersExhausted = 0xFFFFFFFF;
constexpr uint64_t kHelperAnswerWaitMs = 10000;
constexpr uint64_t kHelperDrainMs = 1000;
constexpr uint8_t kReplyKind = 0x84;
constexpr uint16_t kReadClipboardCode = capabilityKind(TerminalCapability::ReadClipboard);
constexpr uint8_t kClipboardReadAllow = 1;
constexpr uint8_t kClipboardReadDeny = 2;

// Input is gathered only in kCollecting. A complete request becomes kServed before it is routed,
// and bytes that arrive in any state but the first turn it into kInvalid, which ends the
// connection.
enum : uint8_t { kCollecting = 0, kComplete = 1, kInvalid = 2, kServed = 3 };

bool helperStandingHolds(const Daemon& daemon, const Client& client) {
  const LocalStanding standing = isLocalConnection(daemon, client);
  return standing.localOpen && !standing.greeted && !standing.holdsPassedDescriptor;
}

// Operation 0..2; a read names one type, a type list and a probe name none.
bool helperTextValid(uint8_t operation, std::span<const uint8_t> text) {
  if (operation > 2) return false;
  if (operation != 1) return text.empty();
  // The upper bound matches the two-byte length field of the header, whose largest value is 65535.
  return !text.empty() && text.size() < 65536 && std::find(text.begin(), text.end(), 0) == text.end() &&
         isValidUtf8(text.data(), text.size());
}

// The lowest byte comes first: the bytes 0x34 0x12 read with width 2 give 0x1234, or 4660.
uint64_t readHelperLittleEndian(const uint8_t* bytes, int width) {
  uint64_t value = 0;
  for (int i = 0; i < width; ++i) value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return value;
}

}  // namespace

// Finds the one session whose pane process lists the connecting process, and records it in
// helperSessionId only on success. Process ids can be reused, so the start time is read before and
// after the listing, and both readings must agree.
bool Daemon::peerInSession(std::size_t index) {
  if (index >= clientTable.clients.size()) return false;
  Client& client = clientTable.clients[index];
  if (!helperStandingHolds(*this, client) || client.peerReplaced || client.helperRequestTaken || client.peerPid == 0) {
    return false;
  }
  const auto pid = static_cast<uint32_t>(client.peerPid);
  const std::optional<uint64_t> first = processStartTime(pid);
  // A start time kept from an earlier call must still hold; a different one means that the pid now
  // belongs to another process.
  if (client.peerStartTimeKnown && (!first || *first != client.peerStartTime)) return false;
  uint32_t owner = 0;
  sessionTable.processEntries.resize(kHelperProcessListLimit);
  for (const std::unique_ptr<Session>& session : sessionTable.sessions) {
    if (!session->paneProcess) continue;
    const int32_t count =
        session->paneProcess->listProcesses(sessionTable.processEntries.data(), sessionTable.processEntries.size());
    // A negative count becomes an empty list, and a count above the buffer's size is cut to what
    // the buffer holds.
    const std::span<const ProcessEntry> listed(
        sessionTable.processEntries.data(),
        std::min<std::size_t>(std::max(count, 0), sessionTable.processEntries.size()));
    if (std::none_of(listed.begin(), listed.end(), [&](const ProcessEntry& e) { return e.pid == client.peerPid; })) {
      continue;
    }
    // A process that two panes report belongs to neither.
    if (owner != 0) return false;
    owner = session->id;
  }
  // getpgid fails for a process that no longer exists, so a peer that has exited is refused even
  // when no start time could be read.
  if (owner == 0 || ::getpgid(client.peerPid) < 0) return false;
  if (first) {
    const std::optional<uint64_t> second = processStartTime(pid);
    if (!second || *second != *first) return false;
    client.peerStartTime = *second;
    client.peerStartTimeKnown = true;
  }
  client.helperSessionId = owner;
  return true;
}

// Gathers one request over any number of receives, with the progress kept in the client. Once it
// is complete and the peer still belongs to its session, the request is served; an invalid one
// ends in removal of the connection.
void Daemon::readClipboardRequest(std::size_t index, const uint8_t* bytes, std::size_t length) {
  if (index >= clientTable.clients.size()) return;
  if (!helperStandingHolds(*this, clientTable.clients[index])) {
    removeClient(index);
    return;
  }
  if (length == 0) return;
  Client& client = clientTable.clients[index];
  std::size_t at = 0;
  if (client.helperRequestState != kCollecting) client.helperRequestState = kInvalid;
  while (at < length && client.helperRequestState == kCollecting) {
    if (client.helperHeaderGathered < kHelperHeaderLength) {
      client.helperHeader[client.helperHeaderGathered++] = bytes[at++];
      if (client.helperHeaderGathered < kHelperHeaderLength) continue;
      const uint64_t declared = readHelperLittleEndian(client.helperHeader.data(), 4);
      const uint8_t operation = client.helperHeader[4];
      const auto textLength = static_cast<uint16_t>(readHelperLittleEndian(client.helperHeader.data() + 5, 2));
      // The declared length covers the operation byte, the two length bytes and the text: a read
      // of text/plain has 10 bytes of text and declares 13, making 17 bytes with the length field
      // itself. Only operation 1 may have text.
      if (declared != textLength + 3u || operation > 2 || (operation == 1) != (textLength != 0)) {
        client.helperRequestState = kInvalid;
        break;
      }
      client.helperOperation = operation;
      if (textLength != 0) {
        const uint64_t held = client.heldBytes();
        // The first test keeps the subtraction in the second from wrapping below zero. Room is
        // checked before the text is allocated, since its length comes from the peer.
        if (held > kPerClientInboundCap || textLength > kPerClientInboundCap - held ||
            !inboundFits(index, textLength)) {
          client.helperRequestState = kInvalid;
          break;
        }
        std::vector<uint8_t> text;
        // A failed allocation costs this helper its request and goes no further.
        try {
          text.resize(textLength);
        } catch (const std::bad_alloc&) {
          client.helperRequestState = kInvalid;
          break;
        }
        client.helperText = std::move(text);
      }
    } else {
      const std::size_t take = std::min<std::size_t>(length - at, client.helperText.size() - client.helperTextGathered);
      std::copy_n(bytes + at, take, client.helperText.begin() + static_cast<std::ptrdiff_t>(client.helperTextGathered));
      client.helperTextGathered += take;
      at += take;
    }
    // A request without text is complete at its seventh header byte. Bytes left over in this
    // receive make it invalid, because a connection carries exactly one request.
    if (client.helperHeaderGathered == kHelperHeaderLength && client.helperTextGathered == client.helperText.size()) {
      client.helperRequestState =
          at == length && helperTextValid(client.helperOperation, client.helperText) ? kComplete : kInvalid;
    }
  }
  armPartialInputDeadline(index);
  if (client.helperRequestState == kCollecting) return;
  if (client.helperRequestState == kComplete) {
    client.helperRequestState = kServed;
    // peerInSession overwrites helperSessionId, so the earlier value is saved to compare with. A
    // peer now found in another session is not served.
    const uint32_t sessionBefore = client.helperSessionId;
    if (peerInSession(index) && clientTable.clients[index].helperSessionId == sessionBefore) {
      serveClipboardRequest(index);
      return;
    }
  }
  removeClient(index);
}

// Picks the client a helper is pointed to when nobody drives the session; the client count as
// result means none. With a designated driver only that client is considered, otherwise the
// session's one open bound client: two of them give none.
std::size_t Daemon::clipboardFallbackIndex(const Session& session) const {
  const auto eligible = [&](const Client& c) {
    return c.greeted && !c.closing && c.stallDeadline == 0 && holdsSessionBinding(c, session.id) &&
           (c.attachment == nullptr || c.attachment->mayDrive == 0);
  };
  std::size_t chosen = clientTable.clients.size();
  if (session.designatedDriverId != 0) {
    for (std::size_t i = 0; i < clientTable.clients.size(); ++i) {
      if (clientTable.clients[i].clientId == session.designatedDriverId &&
          holdsSessionBinding(clientTable.clients[i], session.id))
        chosen = i;
    }
  } else {
    for (std::size_t i = 0; i < clientTable.clients.size(); ++i) {
      if (!holdsSessionBinding(clientTable.clients[i], session.id) || clientTable.clients[i].closing) continue;
      if (chosen != clientTable.clients.size()) return clientTable.clients.size();  // not the only one
      chosen = i;
    }
  }
  // Eligibility is tested after the choice, so an unsuitable designated driver leads to no
  // fallback and not to another client.
  return chosen != clientTable.clients.size() && eligible(clientTable.clients[chosen]) ? chosen
                                                                                       : clientTable.clients.size();
}

// Runs when the request is complete, and again from resumeHelpersAwaitingConsent after a wait for
// consent. It ends in an immediate reply, a wait for consent, or a request sent to the driver with
// a deadline for the answer.
void Daemon::serveClipboardRequest(std::size_t index) {
  Client& helper = clientTable.clients[index];
  const Session* session = findSession(helper.helperSessionId);
  helper.greeted = true;
  // From here on peerInSession refuses this connection.
  helper.helperRequestTaken = true;
  const std::size_t driver = session != nullptr ? drivingClientIndex(session->id) : clientTable.clients.size();
  if (driver == clientTable.clients.size()) {
    const std::size_t fallback = session != nullptr ? clipboardFallbackIndex(*session) : clientTable.clients.size();
    if (fallback == clientTable.clients.size()) {
      helper.helperRoutedTo = 0;
      answerHelper(index, 2, {});
      return;
    }
    // The chosen client and the flag are recorded so that helperAnswerMayBeWritten can work out
    // the fallback again and hold the reply back if it has changed.
    helper.helperRoutedTo = clientTable.clients[fallback].clientId;
    helper.helperRoutedWithoutDriver = true;
    if (!queueClipboardAnswer(index, {helper.helperKey, hostFacts.instanceId, 1, true, {}})) {
      removeClient(index);
      return;
    }
    clientTable.clients[index].stallDeadline = monotonicMilliseconds() + kHelperDrainMs;
    flushClientOutput(index);
    return;
  }
  helper.helperRoutedTo = clientTable.clients[driver].clientId;
  // A probe is answered from the existence of a driver alone: it reaches neither the read policy
  // nor the app.
  if (helper.helperOperation == 2) {
    answerHelper(index, 1, {});
    return;
  }
  // A read through a clipboard tool takes the app's clipboard as an OSC 52
  // read would: the same policy holds it.
  Session& readSession = *findSession(helper.helperSessionId);
  switch (helperReadDecision(readSession)) {
    case kCapabilityAllow: break;
    case kCapabilityAsk:
      promptCapabilityRequests(readSession);
      // The helper waits only if a question for this session and capability is really open.
      // Otherwise no answer could resume it, and it falls through to the refusal.
      if (std::any_of(questionTables.capabilityQuestions.begin(), questionTables.capabilityQuestions.end(),
                      [&](const auto& open) {
                        return open.second.session == readSession.id && open.second.code == kReadClipboardCode;
                      })) {
        clientTable.clients[index].helperAwaitingConsent = true;
        // Within the helper's own patience; a later answer still leaves its grant.
        clientTable.clients[index].answerDeadline = monotonicMilliseconds() + kHelperAnswerWaitMs;
        return;
      }
      [[fallthrough]];
    default:
      // Route 0 detaches the refusal from the driver, so that it may be written even if the driver
      // changes before then.
      clientTable.clients[index].helperRoutedTo = 0;
      answerHelper(index, 2, {});
      return;
  }
  Client& app = clientTable.clients[driver];
  helper.helperAnswerer = app.clientId;
  Attachment* attachment = app.attachment.get();
  const PaneBinding* bound = nullptr;
  if (attachment != nullptr && attachment->state == AttachmentState::Attached) {
    const auto found = std::find_if(attachment->paneBindings.begin(), attachment->paneBindings.end(),
                                    [&](const PaneBinding& b) { return b.pane != nullptr && b.pane == session->paneState.get(); });
    if (found != attachment->paneBindings.end()) bound = &*found;
  }
  ClipboardRequestSlot* slot = nullptr;
  if (bound != nullptr) {
    const auto free = std::find_if(attachment->clipboardSlots.begin(), attachment->clipboardSlots.end(),
                                   [](const ClipboardRequestSlot& s) { return !s.present; });
    if (free != attachment->clipboardSlots.end()) slot = &*free;
  }
  const std::span<const uint8_t> text = helper.helperText;
  std::optional<std::vector<uint8_t>> query;
  if (slot != nullptr) {
    // The operation travels in the query, so that the app can tell a read
    // of one type from a list of the types on offer.
    ClipboardRequest request;
    // The id is only previewed here and taken further down once all checks pass. With the counter
    // at 41 the query carries 42, and so does transferId; a refusal leaves the counter at 41.
    request.requestId = clientTable.clipboardTransferCounter + 1;
    request.operation = helper.helperOperation;
    request.hasType = !text.empty();
    request.type = std::string_view(reinterpret_cast<const char*>(text.data()), text.size());
    if (helperTextValid(helper.helperOperation, text)) query = encodeClipboardRequest(request);
  }
  // All grounds for refusal are tested before the slot, the counter or the app's list is touched.
  // The slot test must come before hasOutboundRoom, since a slot that was found also proves that
  // the attachment is not null.
  if (app.pendingHelperTransfers.size() >= kHelperTransferLimit ||
      clientTable.clipboardTransferCounter == kTransfersExhausted || slot == nullptr ||
      !attachment->hasOutboundRoom(kMaxFramePayload) || !query) {
    answerHelper(index, 2, {});
    return;
  }
  const uint32_t transferId = ++clientTable.clipboardTransferCounter;
  *slot = ClipboardRequestSlot{};
  slot->binding = bound->number;
  slot->request = transferId;
  // deliverClipboardAnswers decodes these bytes again to get the request id back when the app's
  // answer is complete.
  slot->requestBytes = *query;
  slot->present = true;
  slot->active = true;
  (void)attachment->sendFrame(kind(FrameKind::ClipboardRequest), bound->number, *query);
  // The same id goes to the app's list and to the helper, and acceptHelperAnswer requires both to
  // match.
  app.pendingHelperTransfers.push_back(transferId);
  helper.helperTransferId = transferId;
  helper.answerDeadline = monotonicMilliseconds() + kHelperAnswerWaitMs;
  drainAttachmentFrames(driver);
  flushClientOutput(driver);
}

// Combines the terminal's own read setting with the capability policy. Deny wins at once, allow
// leaves the decision to the policy, and any other value is treated as ask.
uint8_t Daemon::helperReadDecision(Session& session) {
  if (!session.terminal) return kCapabilityDeny;
  const uint8_t mode = session.terminal->clipboardSwitches.readMode;
  if (mode == kClipboardReadDeny) return kCapabilityDeny;
  CapabilityPolicy& policy = session.policyHook.capability;
  const uint8_t level = session.terminal->hooks.policyLevel;
  const std::string& principal = session.policyHook.principal;
  if (mode == kClipboardReadAllow) return capabilityAllowed(policy, kReadClipboardCode, level, principal);
  // The setting left to ask: the person is asked even where the capability
  // policy alone would allow, unless it denies outright. The first look
  // spends no grant and records no question.
  CapabilityPolicy looking = policy;
  looking.grants = nullptr;
  looking.pendingQuestions = nullptr;
  // The level is tested first because it also indexes the decision table below.
  if (level >= kCapabilityLevels || capabilityAllowed(looking, kReadClipboardCode, level, principal) == kCapabilityDeny) {
    return kCapabilityDeny;
  }
  CapabilityPolicy asking = policy;
  // The table holds one run of classes per level, so with 4 classes, level 2 and class 1 the entry
  // would be 4 * 2 + 1 = 9. Only the copy is changed; unlike the first look it keeps the grants
  // and pending questions, so an earlier grant can count.
  asking.decisions[kCapabilityClasses * level + capabilityClass(kReadClipboardCode)] = {kCapabilityAsk, 1};
  return capabilityAllowed(asking, kReadClipboardCode, level, principal);
}

void Daemon::resumeHelpersAwaitingConsent(uint32_t sessionId, bool denied) {
  // Answering or routing one helper may drop clients: the waiting ones are
  // named first and found again each.
  std::vector<uint32_t> waiting;
  for (const Client& helper : clientTable.clients) {
    if (helper.helperAwaitingConsent && helper.helperSessionId == sessionId && !helper.closing) {
      waiting.push_back(helper.clientId);
    }
  }
  for (const uint32_t id : waiting) {
    const auto found = std::find_if(clientTable.clients.begin(), clientTable.clients.end(),
                                    [id](const Client& c) { return c.clientId == id; });
    if (found == clientTable.clients.end() || !found->helperAwaitingConsent || found->closing) continue;
    const auto index = static_cast<std::size_t>(found - clientTable.clients.begin());
    // Cleared before serving, because serveClipboardRequest may find that a question is open again
    // and set the flag and a new deadline itself.
    found->helperAwaitingConsent = false;
    found->answerDeadline = 0;
    if (denied) {
      found->helperRoutedTo = 0;
      answerHelper(index, 2, {});
    } else {
      // Consent does not send the old request on as it was: the driver and the policy are looked
      // up anew.
      serveClipboardRequest(index);
    }
  }
}

// Writes the reply head, one fallback byte, a four-byte payload length and the payload. False
// means that the reply cannot go out, and answerHelper then tries an empty one.
bool Daemon::queueClipboardAnswer(std::size_t index, const ClipboardAnswer& answer) {
  // Items go only with status 0, and the fallback mark only with status 1 and no items; any other
  // combination is refused before a byte is built.
  const bool consistent = answer.status <= 3 && (!answer.fallback || (answer.status == 1 && answer.items.empty())) &&
                          (answer.items.empty() || (answer.status == 0 && !answer.fallback)) &&
                          answer.items.size() <= kMaxClipboardItems;
  if (!consistent || index >= clientTable.clients.size() || clientTable.clients[index].closing) return false;
  std::vector<uint8_t> payload;
  if (!answer.items.empty()) {
    ClipboardItems items;
    std::copy(answer.items.begin(), answer.items.end(), items.items.begin());
    items.count = static_cast<uint8_t>(answer.items.size());
    std::optional<std::vector<uint8_t>> encoded = encodeClipboardList(items, kClipboardDataBoundLarge);
    if (!encoded) return false;
    payload = std::move(*encoded);
  }
  std::vector<uint8_t> reply;
  LocalReply head;
  head.replyKind = kReplyKind;
  head.status = answer.status;
  head.requestSerial = answer.serial;
  head.daemonInstanceId = answer.instanceId;
  appendLocalReplyHead(reply, head);
  reply.push_back(answer.fallback ? 1 : 0);
  // The length goes out lowest byte first: a payload of 300 bytes is written as 44, 1, 0, 0.
  for (int i = 0; i < 4; ++i) reply.push_back(static_cast<uint8_t>(payload.size() >> (8 * i)));
  reply.insert(reply.end(), payload.begin(), payload.end());
  // Room is checked for the whole reply at once, so no partial reply is queued.
  if (!clientOutputFits(index, reply.size())) return false;
  queueClientOutput(index, reply.data(), reply.size());
  return index < clientTable.clients.size() && !clientTable.clients[index].closing;
}

// Judges the route as it stands now, not as it was when the answer was queued. The process must
// still be the one that asked, and the client recorded in helperRoutedTo must still be the driver,
// or the fallback if there was no driver.
bool Daemon::helperAnswerMayBeWritten(std::size_t index) {
  const Client& helper = clientTable.clients[index];
  if (helper.peerReplaced) return false;
  if (helper.peerStartTimeKnown) {
    const std::optional<uint64_t> now = processStartTime(static_cast<uint32_t>(helper.peerPid));
    if (!now || *now != helper.peerStartTime) return false;
  }
  // Route 0 marks a refusal tied to no client, which may be written whoever drives.
  if (helper.helperRoutedTo == 0) return !helper.helperRoutedWithoutDriver;
  if (!helper.helperRoutedWithoutDriver) {
    const std::size_t driver = drivingClientIndex(helper.helperSessionId);
    return driver < clientTable.clients.size() && clientTable.clients[driver].clientId == helper.helperRoutedTo;
  }
  const Session* session = findSession(helper.helperSessionId);
  const std::size_t fallback = session != nullptr ? clipboardFallbackIndex(*session) : clientTable.clients.size();
  return fallback < clientTable.clients.size() && clientTable.clients[fallback].clientId == helper.helperRoutedTo;
}

// Covers helpers waiting for the app and those waiting for consent, since both set answerDeadline;
// 0 means none is running. A request routed at 20000 is refused by the first pass at 30000 or
// later.
void Daemon::answerExpiredHelpers(uint64_t nowMs) {
  for (std::size_t i = 0; i < clientTable.clients.size(); ++i) {
    if (clientTable.clients[i].answerDeadline != 0 && clientTable.clients[i].answerDeadline <= nowMs &&
        !clientTable.clients[i].closing) {
      answerHelperWithItems(i, 2, {});
    }
  }
}

}  // namespace talvenrik
