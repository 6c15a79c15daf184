// Everything the daemon sends a client passes through its outbound buffer:
// kept under the per-client cap, written without blocking, and closed with a
// notice when the client falls too far behind.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "core/host_helpers.h"
#include "daemon/daemon.h"
#include "protocol/greeting/welcome.h"

namespace talvenrik {

namespace {

constexpr uint8_t kWaitedInVainCode = static_cast<uint8_t>(FarewellCode::WaitedInVain);
// What a bulk chunk's frame adds to its data, at most.
constexpr uint64_t kBulkChunkOverhead = 58;
constexpr std::string_view kWaitedInVain = "The host heard nothing from this connection while it awaited an answer.";
// A client closed for falling behind is, by that very fact, not reading
// now: the socket is full, and its notice can only follow once the client
// reads what is already there. It gets as long as a slow reader's stall may
// last; what it holds meanwhile is the bounded notice alone.
constexpr uint64_t kFellBehindDrainMs = kStallLimitMs;

void logHighWater(std::size_t index, uint64_t pending, uint64_t adding) {
  std::fprintf(stderr,
               "daemon: outbound buffer dropped client %zu — per-client high water (pending %llu, adding %llu, cap "
               "%llu)\n",
               index, static_cast<unsigned long long>(pending), static_cast<unsigned long long>(adding),
               static_cast<unsigned long long>(kPerClientOutboundCap));
}

// A snapshot of the outbound budget for one client; the room it shows.
struct Room {
  uint64_t client = 0;
  uint64_t aggregate = 0;
  bool clientCounter = false;
  bool aggregateCounter = false;
  [[nodiscard]] uint64_t smaller() const { return std::min(client, aggregate); }
};

Room outboundRoom(const Daemon& daemon, const Client& client) {
  uint64_t total = 0;
  for (const Client& each : daemon.clientTable.clients) total += daemon.clientRetainedBytes(each);
  const uint64_t retained = daemon.clientRetainedBytes(client);
  Room room;
  room.clientCounter = client.outboundCharge != nullptr;
  room.aggregateCounter = daemon.clientTable.outboundBudget != nullptr;
  if (const ByteBudget* counter = client.outboundCharge.get()) {
    room.client = counter->limit >= retained + counter->used ? counter->limit - retained - counter->used : 0;
  } else {
    room.client = kPerClientOutboundCap - std::min(retained, kPerClientOutboundCap);
  }
  if (const ByteBudget* counter = daemon.clientTable.outboundBudget.get()) {
    room.aggregate = counter->limit >= total + counter->used ? counter->limit - total - counter->used : 0;
  } else {
    room.aggregate = kAggregateOutboundCap - std::min(total, kAggregateOutboundCap);
  }
  return room;
}

// Gone: the peer has closed its end (or stopped reading); what it sent
// before that may still wait to be read.
enum class Written : uint8_t { All, Blocked, Failed, Gone };

// Writes a unix-socket client's unsent bytes until the socket stops taking
// them, without waiting.
Written writeUnsent(Client& client) {
  while (client.outSent < client.outBuffer.size()) {
    const uint8_t* from = client.outBuffer.data() + client.outSent;
    const std::size_t count = client.outBuffer.size() - client.outSent;
    ssize_t wrote = ::send(client.connection.get(), from, count, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (wrote < 0 && errno == ENOTSOCK) wrote = ::write(client.connection.get(), from, count);
    if (wrote > 0) {
      client.outSent += static_cast<uint64_t>(wrote);
      ++client.outWrites;
      continue;
    }
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Written::Blocked;
    if (wrote < 0 && (errno == EPIPE || errno == ECONNRESET)) return Written::Gone;
    return Written::Failed;
  }
  return Written::All;
}

// Whether bytes the peer sent wait unread on the connection.
bool bytesWaiting(const Client& client) {
  uint8_t byte = 0;
  return ::recv(client.connection.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

void shedBulkTransfers(Daemon& daemon) {
  for (Client& each : daemon.clientTable.clients) {
    if (each.attachment) each.attachment->abandonQueuedTransfers();
  }
}

// Cuts the written front of a client's outbound buffer (up to the end of
// its last whole frame) only once it is large, so that a slow reader does
// not cause a copy on every write.
void cutWrittenFront(Client& client) {
  uint64_t cut = client.outSent;
  if (client.attachment) {
    if (const FrameEnd end = client.frameEndAfterSent(); end.ok) cut = std::min(client.outSent, client.outFrameMark);
  }
  if (cut >= kCompactionCut && cut * 2 >= client.outBuffer.size()) {
    client.outBuffer.erase(client.outBuffer.begin(), client.outBuffer.begin() + static_cast<std::ptrdiff_t>(cut));
    client.outSent -= cut;
    client.outFrameMark = client.outFrameMark > cut ? client.outFrameMark - cut : 0;
  }
}

}  // namespace

uint64_t Client::quicBacklog() const { return quicConnection != nullptr ? quicConnection->backlogBytes() : 0; }

uint64_t Client::heldBytes() const {
  uint64_t held = 0;
  if (attachment) held += attachment->assembler.capacity + attachment->assembler.headerLength + attachment->queuedBytes();
  if (pasteUpload) held += pasteUpload->heldBytes();
  held += helperText.capacity();
  return held;
}

uint64_t Client::retainedInboundBytes() const {
  const uint64_t held = heldBytes();
  const uint64_t queued = attachment ? attachment->queuedBytes() : 0;
  return held > queued ? held - queued : 0;
}

bool Client::boundTo(uint32_t sessionId) const {
  return bindsAllSessions || std::find(sessionBindings.begin(), sessionBindings.end(), sessionId) != sessionBindings.end();
}

bool Client::attend(uint32_t sessionId) {
  std::erase(subscriptionPanes, sessionId);
  if (boundTo(sessionId)) return false;
  sessionBindings.push_back(sessionId);
  return true;
}

FrameEnd Client::frameEndAfterSent() {
  while (outFrameMark < outSent) {
    FrameHeader header;
    HeaderFault fault = HeaderFault::None;
    if (parseFrameHeader(outBuffer.data() + outFrameMark, outBuffer.size() - outFrameMark, header, fault) !=
        HeaderResult::Complete) {
      return {};
    }
    const uint64_t size = header.headerSize + header.payloadLength;
    if (outBuffer.size() - outFrameMark < size) return {};
    const uint64_t end = outFrameMark + size;
    if (end > outSent) return {end, true};
    outFrameMark = end;
  }
  return {outFrameMark, true};
}

uint64_t Daemon::clientQueuedBytes(std::size_t index) const {
  if (index >= clientTable.clients.size()) return 0;
  // What a QUIC stream still holds until the client acknowledges it is owed
  // as much as what waits in the buffer.
  const Client& client = clientTable.clients[index];
  return client.unsentBytes() + (quicState.quicListener ? client.quicBacklog() : 0);
}

uint64_t Daemon::clientOutboundBytes(std::size_t index) const { return clientQueuedBytes(index); }

uint64_t Daemon::clientRetainedBytes(const Client& client) const {
  uint64_t retained = client.outBuffer.capacity();
  if (client.attachment) retained += client.attachment->queue.heldBytes() + kAttachmentAllowance;
  if (quicState.quicListener && client.quicConnection != nullptr) retained += client.quicConnection->retainedBytes();
  return retained;
}

void Daemon::queueClientOutput(std::size_t index, const uint8_t* bytes, std::size_t length) {
  if (index >= clientTable.clients.size() || length == 0 || clientTable.clients[index].closing) return;
  const uint64_t pending = clientOutboundBytes(index);
  if (pending > kPerClientOutboundCap - 1 || kPerClientOutboundCap - pending < length) {
    logHighWater(index, pending, length);
    closeClientWithNotice(index, kFellBehindCode, kFellBehind);
    return;
  }
  Client& client = clientTable.clients[index];
  std::vector<uint8_t>& buffer = client.outBuffer;
  if (buffer.capacity() - buffer.size() < length) {
    uint64_t capacity = buffer.capacity() < kOutboundGrowthThreshold ? buffer.capacity() * 2 : kPerClientOutboundCap;
    capacity = std::max<uint64_t>(capacity, buffer.size() + length);
    const Room room = outboundRoom(*this, client);
    // A shortage of shared room never refuses growth: the bulk transfers go.
    if (room.clientCounter && room.aggregateCounter && (room.client < capacity || room.aggregate < capacity)) {
      shedBulkTransfers(*this);
    }
    buffer.reserve(capacity);
  }
  buffer.insert(buffer.end(), bytes, bytes + length);
}

bool Daemon::clientOutputFits(std::size_t index, uint64_t length) {
  if (length < 1 || length > kPerClientOutboundCap || index >= clientTable.clients.size() ||
      clientTable.clients[index].closing)
    return false;
  Client& client = clientTable.clients[index];
  const uint64_t pending = clientOutboundBytes(index);
  if (pending > kPerClientOutboundCap - 1 || kPerClientOutboundCap - pending < length ||
      kPerClientOutboundCap - length < client.outBuffer.size()) {
    return false;
  }
  const uint64_t wanted = client.outBuffer.size() + length;
  if (client.outBuffer.capacity() >= wanted) return true;
  const Room room = outboundRoom(*this, client);
  if (room.clientCounter && room.client == 0 && !room.aggregateCounter) return false;
  // A question touches nothing: an answer of no leaves the buffer and the
  // client as they were.
  if (room.smaller() < wanted) return false;
  client.outBuffer.reserve(wanted);
  return true;
}

bool Daemon::inboundFits(std::size_t index, uint64_t length) const {
  if (index >= clientTable.clients.size() || clientTable.clients[index].closing) return false;
  uint64_t left = kAggregateInboundCap;
  for (const Client& client : clientTable.clients) {
    const uint64_t held = client.retainedInboundBytes();
    if (held > left) return false;
    left -= held;
  }
  return left >= length;
}

void Daemon::drainAttachmentFrames(std::size_t index) {
  if (index >= clientTable.clients.size() || !clientTable.clients[index].attachment) return;
  std::vector<uint8_t> scratch;
  scratch.reserve(kDrainPiece + 9);
  while (index < clientTable.clients.size() && !clientTable.clients[index].closing) {
    scratch.clear();
    if (!clientTable.clients[index].attachment->queueClientBulk(scratch)) break;
    queueClientOutput(index, scratch.data(), scratch.size());
  }
}

void Daemon::flushClientOutput(std::size_t index) {
  if (index >= clientTable.clients.size()) return;
  if (clientTable.clients[index].helperKey != 0 && !clientTable.clients[index].closing &&
      clientTable.clients[index].unsentBytes() > 0 && !helperAnswerMayBeWritten(index)) {
    // The answer was meant for a process, and a routing, that no longer are.
    clientTable.clients[index].outBuffer.clear();
    clientTable.clients[index].outSent = 0;
    clientTable.clients[index].outFrameMark = 0;
    removeClient(index);
    return;
  }
  Client& client = clientTable.clients[index];
  if (client.quicConnection != nullptr) {
    // The stream queue holds at most kQuicStreamQueueCap bytes not yet
    // acknowledged; what does not fit stays here for the next flush, since
    // bytes cut out of a reliable stream would corrupt every later frame.
    const uint64_t backlog = client.quicConnection->backlogBytes();
    const uint64_t room = backlog < kQuicStreamQueueCap ? kQuicStreamQueueCap - backlog : 0;
    const uint64_t move = std::min(room, client.unsentBytes());
    if (move > 0) {
      client.quicConnection->appendStreamBytes({client.outBuffer.data() + client.outSent, static_cast<std::size_t>(move)});
      client.outSent += move;
      ++client.outWrites;
    }
    if (client.outSent < client.outBuffer.size()) {
      cutWrittenFront(client);
      return;
    }
    client.outBuffer.clear();
    client.outSent = 0;
    client.outFrameMark = 0;
    return;
  }
  const Written written = writeUnsent(client);
  if (written == Written::Blocked) {
    cutWrittenFront(client);
    return;
  }
  if (written == Written::Gone && !client.closing && bytesWaiting(client)) {
    // A client that sends its last input and closes at once (a script that
    // types Ctrl-C and ends) is found gone by the write of whatever the host
    // still owed it, while that input waits unread: it is still read, by the
    // loop as ever, and the client goes once nothing of it is left. What it
    // is owed is dropped.
    client.peerGone = true;
    client.outBuffer.clear();
    client.outSent = 0;
    client.outFrameMark = 0;
    return;
  }
  if (written == Written::Failed || written == Written::Gone) {
    client.drainDeadline = 0;
    removeClient(index);
    return;
  }
  client.outBuffer.clear();
  client.outSent = 0;
  client.outFrameMark = 0;
}

void Daemon::closeClientWithNotice(std::size_t index, uint8_t code, std::string_view text) {
  if (index >= clientTable.clients.size()) return;
  Client& client = clientTable.clients[index];
  client.closing = true;
  // Nothing a client that fell behind sends is read again. Shutting the
  // reading down tells it so at once (its next send fails), so that it
  // turns to reading its Farewell within the drain window instead of
  // waiting, blocked, for room the host will never make.
  if (code == kFellBehindCode && client.connection.valid()) (void)::shutdown(client.connection.get(), SHUT_RD);
  if (client.quicConnection != nullptr) {
    client.quicCloseCode = code;
    client.quicClosePending = true;
  }
  if (client.connection.valid() && client.attachment && client.attachment->state != AttachmentState::Closing) {
    const FrameEnd end = client.frameEndAfterSent();
    std::vector<uint8_t> kept;
    if (end.ok && end.end > client.outSent) {
      kept.assign(client.outBuffer.begin() + static_cast<std::ptrdiff_t>(client.outSent),
                  client.outBuffer.begin() + static_cast<std::ptrdiff_t>(end.end));
    }
    Attachment& attachment = *client.attachment;
    attachment.fail(code, text);
    std::vector<uint8_t> notice;
    while (notice.size() < kNoticeLimit && attachment.queueClientBulk(notice)) {
    }
    if (notice.size() < kNoticeLimit) {
      // The notice follows the rest of the frame the peer has partly read.
      kept.insert(kept.end(), notice.begin(), notice.end());
      client.outBuffer = std::move(kept);
      client.outSent = 0;
      client.outFrameMark = 0;
      client.drainDeadline = monotonicMilliseconds() + (code == kFellBehindCode ? kFellBehindDrainMs : kDrainDeadlineMs);
      // Written at once, as far as the socket takes it; the rest waits for
      // the drain. A connection already gone ends the drain.
      const Written written = writeUnsent(client);
      if (written == Written::Failed || written == Written::Gone) client.drainDeadline = 0;
      return;
    }
  }
  client.outBuffer = {};
  client.outSent = 0;
  client.outFrameMark = 0;
}

void Daemon::pumpClientOutput(std::size_t index, uint64_t nowMicros) {
  if (index >= clientTable.clients.size() || !clientTable.clients[index].attachment ||
      clientTable.clients[index].closing)
    return;
  std::vector<uint8_t> scratch;
  scratch.reserve(kDrainPiece + 9);
  // Refill only while about one frame is pending, so a slow reader costs
  // little memory.
  while (index < clientTable.clients.size() && !clientTable.clients[index].closing &&
         clientTable.clients[index].unsentBytes() <= kPumpRefillLimit) {
    scratch.clear();
    Attachment& attachment = *clientTable.clients[index].attachment;
    // A bulk chunk moves only within the pacing window; with nothing in
    // flight a whole chunk may go.
    const uint64_t queued = attachment.pacedBytes();
    const SendPacer& pacer = attachment.pacer;
    const uint64_t inFlight = pacer.unacknowledgedBytes() + pacer.datagramBytesAwaiting;
    uint64_t room = kDrainPiece;
    bool bulk = true;
    if (inFlight != 0) {
      bulk = pacer.hasRoom(nowMicros, 0);
      const uint64_t window = std::max(pacer.window, inFlight);
      room = std::min<uint64_t>(window - inFlight, kDrainPiece);
      if (room <= kBulkChunkOverhead) bulk = false;
      room = room > kBulkChunkOverhead ? room - kBulkChunkOverhead : 0;
    }
    const uint64_t chunk = bulk ? attachment.queue.nextSpecialSize(std::max<uint64_t>(room, 1)) : 0;
    if (chunk != 0 && !pacer.allows(chunk, nowMicros, queued)) bulk = false;
    if (attachment.queue.fill(scratch, bulk && room != 0, bulk && room != 0 ? room : kDrainPiece) ==
            FillResult::Nothing ||
        scratch.empty()) {
      break;
    }
    attachment.noteFrameWritten(scratch, 0);
    queueClientOutput(index, scratch.data(), scratch.size());
  }
  if (index >= clientTable.clients.size() || clientTable.clients[index].closing) return;
  Client& client = clientTable.clients[index];
  const Attachment& attachment = *client.attachment;
  if (attachment.state == AttachmentState::Lost) {
    // Calls and typing do not count: only acknowledgements and answers to
    // the host's probes show that the client still reads what it is sent.
    std::fprintf(stderr,
                 "daemon: client %u dropped — for %llu s it acknowledged none of the host's output and answered "
                 "none of its probes\n",
                 client.clientId, static_cast<unsigned long long>(attachment.sendConfig.stallLimitMicros / 1000000));
    closeClientWithNotice(index, kWaitedInVainCode, kWaitedInVain);
  } else if (attachment.state == AttachmentState::Closing && attachment.queue.empty()) {
    flushClientOutput(index);
    if (index >= clientTable.clients.size() || clientTable.clients[index].closing) return;
    if (clientQueuedBytes(index) == 0) {
      removeClient(index);
    } else if (clientTable.clients[index].stallDeadline == 0) {
      const uint64_t nowMs = nowMicros / 1000;
      clientTable.clients[index].stallSince = nowMs;
      clientTable.clients[index].stallDeadline = nowMs + kStallStepMs;
      clientTable.clients[index].stallPending = clientQueuedBytes(index);
    }
  }
}

}  // namespace talvenrik
