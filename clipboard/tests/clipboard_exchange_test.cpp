/*
 * Tests the helper's side of the exchange at three levels: the bytes of a request, the check of a
 * reply's head, and whole exchanges over a unix socket. ReplySpec describes a reply, right or
 * wrong, and replyBytes turns it into bytes, which are either checked directly or sent by FakeHost
 * from its own thread. The outcome matters as much as the data: Reported is expected once a
 * request went out and no good reply came back, Silent when nothing could be sent.
 */
#include "clipboard/clipboard_exchange.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/tests/scratch_directory.h"
#include "core/unique_fd.h"

namespace talvenrik {
namespace {

using Bytes = std::vector<uint8_t>;

// Lowest byte first: the value 13 with width 4 gives 0D 00 00 00. The width may be at most 8, or
// the shift would exceed the value.
void putLittle(Bytes& out, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

struct ReplySpec {
  // Takes the six regular fields in wire order; the two that make a reply lie, announced and
  // trailing, are set afterwards.
  ReplySpec(uint8_t kind_, uint8_t status_, uint64_t request_, uint64_t instance_, uint8_t native_, Bytes payload_)
      : kind(kind_), status(status_), request(request_), instance(instance_), native(native_),
        payload(std::move(payload_)) {}
  uint8_t kind = 0x84;
  uint8_t status = 0;
  uint64_t request = 1;
  uint64_t instance = 7;
  uint8_t native = 0;
  Bytes payload;
  // SIZE_MAX means that the true payload size is written.
  std::size_t announced = SIZE_MAX;  // the payload length field, when it lies
  Bytes trailing;
};

// The head is 16 preamble bytes, then kind, status, two numbers of 8 bytes, the native flag and a
// 4-byte length: 16 + 1 + 1 + 8 + 8 + 1 + 4 = 39.
Bytes replyBytes(const ReplySpec& spec) {
  Bytes out(kClipboardLocalPreamble.begin(), kClipboardLocalPreamble.end());
  out.push_back(spec.kind);
  out.push_back(spec.status);
  putLittle(out, spec.request, 8);
  putLittle(out, spec.instance, 8);
  out.push_back(spec.native);
  putLittle(out, spec.announced == SIZE_MAX ? spec.payload.size() : spec.announced, 4);
  out.insert(out.end(), spec.payload.begin(), spec.payload.end());
  out.insert(out.end(), spec.trailing.begin(), spec.trailing.end());
  return out;
}

// One item list: count, then each type and data with LEB128 lengths.
Bytes itemList(std::initializer_list<std::pair<std::string, std::string>> items) {
  // One byte holds a LEB128 length only up to 127, so types and data must stay shorter than 128
  // bytes. The pair "text/plain" and "x" gives 1 + 1 + 10 + 1 + 1 = 14 bytes.
  Bytes out{static_cast<uint8_t>(items.size())};
  for (const auto& [type, data] : items) {
    out.push_back(static_cast<uint8_t>(type.size()));
    out.insert(out.end(), type.begin(), type.end());
    out.push_back(static_cast<uint8_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

// A host that takes one connection, reads the request and writes the reply
// (in pieces of `piece` bytes) or, given none, only closes.
class FakeHost {
 public:
  explicit FakeHost(std::optional<Bytes> reply, std::size_t piece = SIZE_MAX) {
    path_ = directory_.path() + "/host.sock";
    listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path longer than sun_path would be cut here, so the scratch directory's path has to be
    // short.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The socket listens before the thread starts, so a client can connect as soon as the
    // constructor returns, even if accept has not been reached.
    EXPECT_EQ(::listen(listener_.get(), 1), 0);
    thread_ = std::thread([this, reply = std::move(reply), piece] {
      UniqueFd peer(::accept(listener_.get(), nullptr, nullptr));
      uint8_t buffer[256];
      // 32 bytes are a request without text. A longer one, such as the 42 bytes for "text/plain",
      // is taken whole when it arrives in one read.
      while (received_.size() < 32) {
        const ssize_t got = ::read(peer.get(), buffer, sizeof buffer);
        if (got <= 0) return;
        received_.insert(received_.end(), buffer, buffer + got);
      }
      if (!reply) return;
      // With a piece of 7, a 60-byte reply goes out as eight writes of 7 and one of 4. With
      // SIZE_MAX the first step already passes the end, so there is one write.
      for (std::size_t at = 0; at < reply->size(); at += piece) {
        const std::size_t count = std::min(piece, reply->size() - at);
        if (::write(peer.get(), reply->data() + at, count) != static_cast<ssize_t>(count)) return;
        // The pause makes it likely that the client sees the pieces in separate reads.
        if (piece != SIZE_MAX) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  // The thread uses the members, so it must end before they are destroyed. It waits in accept
  // first, so a test that never connects would hang here.
  ~FakeHost() { thread_.join(); }
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] const Bytes& received() const { return received_; }

 private:
  test_support::ScratchDirectory directory_;
  std::string path_;
  UniqueFd listener_;
  std::thread thread_;
  Bytes received_;
};

TEST(ClipboardExchange, RequestsCarryThePreambleKindAndText) {
  const std::optional<Bytes> read = encodeClipboardHelperRequest(1, "text/plain");
  ASSERT_TRUE(read);
  Bytes expected(kClipboardLocalPreamble.begin(), kClipboardLocalPreamble.end());
  expected.push_back(4);
  putLittle(expected, 1, 8);
  // 13 is the length of what follows: one operation byte, two bytes of text length and ten of
  // text. With the 29 bytes before it, that makes 42.
  putLittle(expected, 13, 4);
  expected.push_back(1);
  putLittle(expected, 10, 2);
  for (const char c : std::string("text/plain")) expected.push_back(static_cast<uint8_t>(c));
  EXPECT_EQ(*read, expected);
  EXPECT_EQ(read->size(), 42u);

  const std::optional<Bytes> probe = encodeClipboardHelperRequest(2, "");
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->size(), 32u);
  // Byte 25 is the lowest byte of the length, 3 without text; byte 30 is the low byte of the text
  // length.
  EXPECT_EQ((*probe)[25], 3);
  EXPECT_EQ((*probe)[30], 0);
}

TEST(ClipboardExchange, TextsThatBreakTheRuleAreNeverSent) {
  // In order: a read without a type, a null byte inside (hence the explicit length 3), invalid
  // UTF-8, a text one byte too long for the 16-bit length, an unknown operation, and a type list
  // with a text.
  const std::pair<uint8_t, std::string> refused[] = {
      {1, ""}, {1, std::string("a\0b", 3)}, {1, "\xC0\xAF"}, {1, std::string(65536, 'a')}, {3, ""}, {0, "x"},
  };
  for (const auto& [operation, text] : refused) {
    EXPECT_FALSE(encodeClipboardHelperRequest(operation, text)) << int(operation) << " " << text.size();
  }
  EXPECT_TRUE(encodeClipboardHelperRequest(1, std::string(65535, 'a')));
}

TEST(ClipboardExchange, ReplyHeadsAreCheckedField_by_field) {
  struct Case {
    const char* name;
    ReplySpec spec;
    bool wellFormed;
  };
  // Status 0 needs a payload and the other statuses must have none; the native flag goes with
  // status 1 only. Each malformed case breaks one rule, so a failure names the rule.
  const Case cases[] = {
      {"status 1 with the native flag and no payload", {0x84, 1, 1, 7, 1, {}}, true},
      {"status 0 with items", {0x84, 0, 1, 7, 0, itemList({{"text/plain", "x"}})}, true},
      {"status 0 without payload", {0x84, 0, 1, 7, 0, {}}, false},
      {"status 2 with five payload bytes", {0x84, 2, 1, 7, 0, Bytes(5, 0)}, false},
      {"status 0 with the native flag", {0x84, 0, 1, 7, 1, itemList({{"text/plain", "x"}})}, false},
      {"status 2 with the native flag", {0x84, 2, 1, 7, 1, {}}, false},
      {"native flag 2", {0x84, 1, 1, 7, 2, {}}, false},
      {"request number 2", {0x84, 1, 2, 7, 0, {}}, false},
      {"instance 0", {0x84, 1, 1, 0, 0, {}}, false},
      {"kind 0x83", {0x83, 1, 1, 7, 0, {}}, false},
      {"status 4", {0x84, 4, 1, 7, 0, {}}, false},
  };
  for (const Case& c : cases) {
    const Bytes bytes = replyBytes(c.spec);
    EXPECT_EQ(checkClipboardReplyHead(std::span<const uint8_t, 39>(bytes.data(), 39)).has_value(), c.wellFormed)
        << c.name;
  }
  ReplySpec tooLong{0x84, 0, 1, 7, 0, {}};
  // Only the announced length is too large, one above the limit; the head must be refused before
  // any payload is read.
  tooLong.announced = kClipboardReplyPayloadLimit + 1;
  const Bytes head = replyBytes(tooLong);
  EXPECT_FALSE(checkClipboardReplyHead(std::span<const uint8_t, 39>(head.data(), 39)));
}

TEST(ClipboardExchange, AWellFormedReplyArrivesWholeOrInPieces) {
  // Pieces of 1 and 7 split both the head and the payload, so the client has to join short reads.
  for (const std::size_t piece : {SIZE_MAX, std::size_t{1}, std::size_t{7}}) {
    FakeHost host(replyBytes({0x84, 0, 1, 9, 0, itemList({{"text/plain", "clip-App"}})}), piece);
    const ClipboardReply reply = exchangeClipboardRequest(host.path(), 1, "text/plain");
    ASSERT_EQ(reply.outcome, ExchangeOutcome::Answered) << piece;
    EXPECT_EQ(reply.status, 0);
    ASSERT_EQ(reply.items.count, 1);
    EXPECT_EQ(reply.items.items[0].type, "text/plain");
    EXPECT_EQ(std::string(reply.items.items[0].data.begin(), reply.items.items[0].data.end()), "clip-App");
    // The host answers only after it has read the request, so the request has been received by the
    // time the reply is here.
    EXPECT_EQ(host.received(), *encodeClipboardHelperRequest(1, "text/plain"));
  }
  FakeHost native(replyBytes({0x84, 1, 1, 9, 1, {}}));
  const ClipboardReply fallback = exchangeClipboardRequest(native.path(), 2, "");
  EXPECT_EQ(fallback.outcome, ExchangeOutcome::Answered);
  EXPECT_TRUE(fallback.native);
  EXPECT_EQ(fallback.status, 1);
}

TEST(ClipboardExchange, MalformedOrMissingRepliesAreReportedFailures) {
  struct Case {
    const char* name;
    std::optional<Bytes> reply;
  };
  ReplySpec trailing{0x84, 1, 1, 9, 0, {}};
  trailing.trailing = {0};
  ReplySpec shortPayload{0x84, 0, 1, 9, 0, itemList({{"text/plain", "x"}})};
  // Announces 18 bytes but sends 14, and the host then closes the connection.
  shortPayload.announced = shortPayload.payload.size() + 4;
  const Case cases[] = {
      {"closed without a reply", std::nullopt},
      {"status 0 with P = 0", replyBytes({0x84, 0, 1, 9, 0, {}})},
      {"status 2 with P = 5", replyBytes({0x84, 2, 1, 9, 0, Bytes(5, 0)})},
      {"status 0 with the native flag", replyBytes({0x84, 0, 1, 9, 1, itemList({{"text/plain", "x"}})})},
      {"request number 2", replyBytes({0x84, 1, 2, 9, 0, {}})},
      {"a byte after the reply", replyBytes(trailing)},
      {"a payload cut short", replyBytes(shortPayload)},
      {"a payload that is no item list", replyBytes({0x84, 0, 1, 9, 0, {2, 1, 'a', 0}})},
      {"a head cut short", Bytes(20, 0xF9)},
  };
  for (const Case& c : cases) {
    FakeHost host(c.reply);
    EXPECT_EQ(exchangeClipboardRequest(host.path(), 2, "").outcome, ExchangeOutcome::Reported) << c.name;
  }
}

TEST(ClipboardExchange, NoHostAndARefusedTextFailSilently) {
  test_support::ScratchDirectory directory;
  EXPECT_EQ(exchangeClipboardRequest(directory.path() + "/none.sock", 2, "").outcome, ExchangeOutcome::Silent);
  FakeHost host(std::nullopt);
  // The host's destructor needs accept to return, so the exchange has to connect even though it
  // then refuses to send an empty type.
  EXPECT_EQ(exchangeClipboardRequest(host.path(), 1, "").outcome, ExchangeOutcome::Silent);
  EXPECT_TRUE(host.received().empty() || host.received().size() < 32);
}

TEST(ClipboardExchange, AHostThatNeverAnswersCostsTheTimeout) {
  test_support::ScratchDirectory directory;
  const std::string path = directory.path() + "/mute.sock";
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Nobody calls accept. The kernel completes the connection from the listen queue, so the client
  // can connect and send, and then waits in vain.
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(exchangeClipboardRequest(path, 2, "", 200000000).outcome, ExchangeOutcome::Reported);
  // The limit is 200 ms; the 10 ms of slack allow for differences between clocks and rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
}

}  // namespace
}  // namespace talvenrik
