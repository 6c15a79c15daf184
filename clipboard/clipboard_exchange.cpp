/*
 * Carries out one clipboard request over the host's local socket and checks the answer strictly.
 * exchangeClipboardRequest connects, sends what encodeClipboardHelperRequest built, then gathers a
 * fixed-size head and the payload whose length it announces. checkClipboardReplyHead must accept
 * the head before its length is used to reserve memory or to end the loop. Failures up to the
 * sending of the request return a default reply without a message; later ones go through
 * reportedFailure.
 */
#include "clipboard/clipboard_exchange.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <new>

#include "core/fd_stream.h"
#include "core/host_helpers.h"
#include "core/utf8.h"

namespace talvenrik {

namespace {

constexpr std::size_t kExchangeReadPiece = 65536;

// The cast comes before the shift because a byte would otherwise be promoted to int, too narrow
// for the upper bytes of a width of 8. The bytes 01 02 read as 513.
uint64_t readLittleEndian(const uint8_t* bytes, int width) {
  uint64_t value = 0;
  for (int i = 0; i < width; ++i) value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return value;
}

// Only the low bytes that fit the width are written, so callers must bound the value first. 300 in
// two bytes becomes 2C 01.
void putLittleEndian(std::vector<uint8_t>& out, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The outcome is Reported even when the message is turned off; the flag decides only whether the
// line is printed.
ClipboardReply reportedFailure(bool report) {
  if (report) std::fprintf(stderr, "talvenrik-host: clipboard request did not complete\n");
  ClipboardReply reply;
  reply.outcome = ExchangeOutcome::Reported;
  return reply;
}

}  // namespace

std::optional<std::vector<uint8_t>> encodeClipboardHelperRequest(uint8_t operation, std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  // A read must name something: non-empty valid UTF-8 without a zero byte, and short enough for
  // the two-byte length field. The other operations must come with no text.
  const bool textFits = operation == static_cast<uint8_t>(ClipboardOperation::Read)
                            ? !text.empty() && text.size() < 65536 && isValidUtf8(bytes, text.size()) &&
                                  text.find('\0') == std::string_view::npos
                            : text.empty();
  if (operation > static_cast<uint8_t>(ClipboardOperation::Probe) || !textFits) return std::nullopt;
  std::vector<uint8_t> request(kClipboardLocalPreamble.begin(), kClipboardLocalPreamble.end());
  request.push_back(kClipboardRequestKind);
  putLittleEndian(request, 1, 8);  // one request per connection
  // The length covers the operation byte, the two-byte text length and the text, so a text of 10
  // bytes gives 13.
  putLittleEndian(request, text.size() + 3, 4);
  request.push_back(operation);
  putLittleEndian(request, text.size(), 2);
  request.insert(request.end(), bytes, bytes + text.size());
  return request;
}

std::optional<ClipboardReplyHead> checkClipboardReplyHead(std::span<const uint8_t, 39> head) {
  ClipboardReplyHead result;
  result.status = head[17];
  const uint8_t native = head[34];
  result.native = native == 1;
  result.payloadLength = static_cast<uint32_t>(readLittleEndian(head.data() + 35, 4));
  // The reply must carry request number 1, as sent, and a non-zero number in bytes 26 to 33. The
  // native flag may be set only with status 1, and a payload is present exactly when the status is
  // 0.
  const bool wellFormed =
      std::equal(kClipboardLocalPreamble.begin(), kClipboardLocalPreamble.end(), head.begin()) &&
      head[16] == kClipboardReplyKind && result.status <= 3 && native <= 1 && (native == 0 || result.status == 1) &&
      readLittleEndian(head.data() + 18, 8) == 1 && readLittleEndian(head.data() + 26, 8) != 0 &&
      result.payloadLength <= kClipboardReplyPayloadLimit && (result.payloadLength > 0) == (result.status == 0);
  if (!wellFormed) return std::nullopt;
  return result;
}

ClipboardReply exchangeClipboardRequest(std::string_view socketPath, uint8_t operation, std::string_view text,
                                        uint64_t timeoutNs, bool reportFailures) {
  ClipboardReply silent;
  std::unique_ptr<FdStream> stream = FdStream::connect(socketPath);
  // The peer's user is checked before any part of the request is written.
  if (!stream || !FdStream::peerIsSameUser(stream->descriptor())) return silent;
  const std::optional<std::vector<uint8_t>> request = encodeClipboardHelperRequest(operation, text);
  if (!request || stream->writeOrQueue(request->data(), request->size()) != 0) return silent;

  // One deadline covers the whole exchange, so a reply that trickles in does not extend it.
  const uint64_t deadline = monotonicNanoseconds() + timeoutNs;
  std::array<uint8_t, kClipboardReplyHead> head{};
  std::size_t headGathered = 0;
  std::optional<ClipboardReplyHead> checked;
  ClipboardReply reply;
  std::vector<uint8_t> piece(kExchangeReadPiece);
  for (;;) {
    const uint64_t now = monotonicNanoseconds();
    if (now >= deadline) return reportedFailure(reportFailures);
    // POLLOUT is asked for only while output is queued; a writable socket would otherwise wake
    // poll at once on each round.
    pollfd entry{stream->descriptor().get(), static_cast<short>(POLLIN | (stream->hasQueuedOutput() ? POLLOUT : 0)),
                 0};
    // The remaining time is rounded down to whole milliseconds, so 2.7 ms waits 2, and under 1 ms
    // polls without waiting.
    const int ready = ::poll(&entry, 1, static_cast<int>((deadline - now) / 1000000));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return reportedFailure(reportFailures);
    if ((entry.revents & POLLOUT) != 0) (void)stream->flushQueued();
    if ((entry.revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
    const int64_t got = stream->read(piece.data(), piece.size());
    if (got == kStreamTryLater) continue;
    // The loop ends as soon as the payload is complete, so a stream that closes or fails here has
    // cut the reply short.
    if (got <= 0) return reportedFailure(reportFailures);
    // A reply while the request is still partly unsent answers nothing we asked.
    if (stream->hasQueuedOutput()) return reportedFailure(reportFailures);
    std::size_t at = 0;
    const auto length = static_cast<std::size_t>(got);
    // The head may arrive in several reads, and the read that completes it may already hold
    // payload; at marks where that begins.
    if (headGathered < head.size()) {
      const std::size_t take = std::min(head.size() - headGathered, length);
      std::copy_n(piece.begin(), take, head.begin() + static_cast<std::ptrdiff_t>(headGathered));
      headGathered += take;
      at = take;
      if (headGathered < head.size()) continue;
      checked = checkClipboardReplyHead(head);
      if (!checked) return reportedFailure(reportFailures);
      try {
        reply.payload.reserve(checked->payloadLength);
      } catch (const std::bad_alloc&) {
        return reportedFailure(reportFailures);
      }
    }
    // The payload gathered so far is never longer than announced, so the subtraction cannot wrap.
    // Bytes beyond the announced length fail the exchange.
    if (length - at > checked->payloadLength - reply.payload.size()) return reportedFailure(reportFailures);
    reply.payload.insert(reply.payload.end(), piece.begin() + static_cast<std::ptrdiff_t>(at),
                         piece.begin() + static_cast<std::ptrdiff_t>(length));
    // A reply without payload ends here in the same round that completed its head.
    if (reply.payload.size() == checked->payloadLength) break;
  }
  // Only status 0 carries items to decode; the other statuses are answers too and are returned
  // with no items.
  if (checked->status == 0) {
    const DecodedClipboardItems decoded = decodeClipboardItems(reply.payload, kClipboardReplyDataBound);
    if (!decoded.ok) return reportedFailure(reportFailures);
    reply.items = decoded.items;
  }
  reply.outcome = ExchangeOutcome::Answered;
  reply.status = checked->status;
  reply.native = checked->native;
  return reply;
}

}  // namespace talvenrik
