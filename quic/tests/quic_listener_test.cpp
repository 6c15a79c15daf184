#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/private_files.h"
#include "core/unique_fd.h"
#include "quic/quic_client.h"
#include "quic/quic_listener.h"

namespace talvenrik {
namespace {

// A private TALVENRIK_HOME for the certificate pair.
class QuicHome : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/talvenrik-quic-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    home_ = pattern;
    previous_ = std::getenv("TALVENRIK_HOME") ? std::getenv("TALVENRIK_HOME") : "";
    ::setenv("TALVENRIK_HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    if (previous_.empty()) {
      ::unsetenv("TALVENRIK_HOME");
    } else {
      ::setenv("TALVENRIK_HOME", previous_.c_str(), 1);
    }
    std::filesystem::remove_all(home_);
  }
  std::string certPath() const { return home_ + "/quic-cert.pem"; }
  std::string keyPath() const { return home_ + "/quic-key.pem"; }

  std::string home_;
  std::string previous_;
};

// Pumps listener and client in one thread until the condition holds.
template <typename Condition>
bool pump(QuicListener& listener, QuicClient& client, Condition done, int limitMs = 3000) {
  const std::uint64_t end = quicMonotonicNanoseconds() + static_cast<std::uint64_t>(limitMs) * 1'000'000ULL;
  while (!done()) {
    if (quicMonotonicNanoseconds() > end) return false;
    client.service(2);
    listener.onReadable();
  }
  return true;
}

QuicClientOptions loopbackOptions(const QuicListener& listener, const std::string& pin) {
  QuicClientOptions options;
  options.host = "127.0.0.1";
  options.port = listener.port;
  options.certificateSha256 = pin;
  return options;
}

TEST_F(QuicHome, StartRefusesSocketsItCannotServe) {
  auto udp = [] { return UniqueFd(::socket(AF_INET, SOCK_DGRAM, 0)); };
  auto connectedUdp = [] {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(9);
    (void)::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    return fd;
  };
  struct Case {
    const char* name;
    std::function<UniqueFd()> make;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"no descriptor", [] { return UniqueFd(); }, "QUIC socket must be a bound UDP socket"},
      {"TCP", [] { return UniqueFd(::socket(AF_INET, SOCK_STREAM, 0)); }, "QUIC socket must be a bound UDP socket"},
      {"unbound UDP (port 0)", udp, "QUIC socket must have a bound IPv4 or IPv6 port"},
      {"unix datagram", [] { return UniqueFd(::socket(AF_UNIX, SOCK_DGRAM, 0)); },
       "QUIC socket must have a bound IPv4 or IPv6 port"},
      {"connected UDP", connectedUdp, "QUIC listener socket must not be connected"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    QuicListener listener;
    UniqueFd socket = test.make();
    const int before = socket.get();
    EXPECT_FALSE(listener.start(socket));
    EXPECT_EQ(listener.lastError, test.error);
    EXPECT_EQ(socket.get(), before) << "the caller keeps its descriptor";
    EXPECT_TRUE(listener.stopped());
  }
}

TEST_F(QuicHome, BindsAnEphemeralPortAndRefusesASecondStart) {
  QuicListener listener;
  ASSERT_TRUE(listener.bindUdp(0)) << listener.lastError;
  EXPECT_GT(listener.port, 0);
  EXPECT_EQ(listener.certificatePath, certPath());
  UniqueFd another(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(another.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const int held = another.get();
  EXPECT_FALSE(listener.start(another));
  EXPECT_EQ(listener.lastError, "QUIC listener is not stopped");
  EXPECT_EQ(another.get(), held);
  EXPECT_FALSE(listener.bindUdp(0));

  // Both files private; kept while both exist, remade when the key is gone.
  struct stat info {};
  ASSERT_EQ(::stat(certPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(keyPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string first = certificateSha256(certPath());
  ASSERT_EQ(first.size(), 64u);
  listener.closeAll();
  EXPECT_TRUE(listener.stopped());
  ASSERT_TRUE(listener.start(another)) << listener.lastError;
  EXPECT_EQ(another.get(), -1) << "the listener took the descriptor";
  EXPECT_EQ(certificateSha256(certPath()), first);
  listener.closeAll();
  ASSERT_EQ(::unlink(keyPath().c_str()), 0);
  ASSERT_TRUE(listener.bindUdp(0)) << listener.lastError;
  EXPECT_NE(certificateSha256(certPath()), first);
  EXPECT_EQ(::stat(keyPath().c_str(), &info), 0);
}

TEST_F(QuicHome, HandshakeAfterRetryCarriesTheStreamBothWays) {
  QuicListener listener;
  ASSERT_TRUE(listener.bindUdp(0)) << listener.lastError;
  std::vector<std::uint8_t> serverGot;
  listener.onStreamData = [&](QuicConnection& c, std::span<const std::uint8_t> bytes) {
    serverGot.insert(serverGot.end(), bytes.begin(), bytes.end());
    c.adopted = true;
    c.appendStreamBytes(bytes);  // echo
  };
  QuicClient client;
  ASSERT_TRUE(client.start(loopbackOptions(listener, certificateSha256(certPath())))) << client.error();
  ASSERT_TRUE(pump(listener, client, [&] { return client.handshakeCompleted(); })) << client.error();
  EXPECT_TRUE(client.retried()) << "every new client is sent a Retry first";
  ASSERT_EQ(listener.connections.size(), 1u);
  // The client announced a DATAGRAM frame size; a connection not yet
  // through its handshake has heard nothing.
  EXPECT_TRUE(pump(listener, client, [&] { return listener.connections[0]->peerTakesDatagrams(); }));
  EXPECT_FALSE(QuicConnection{}.peerTakesDatagrams());

  // More than the chunk size, so the echo crosses chunks and is acknowledged
  // in pieces.
  std::vector<std::uint8_t> message(150000);
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 31 + 7);
  ASSERT_TRUE(client.send(message));
  ASSERT_TRUE(pump(listener, client, [&] { return client.received.size() >= message.size(); })) << client.error();
  EXPECT_EQ(serverGot, message);
  EXPECT_EQ(client.received, message);
  QuicConnection& served = *listener.connections[0];
  EXPECT_TRUE(pump(listener, client, [&] { return served.ackedOffset == served.endOffset; }));
  EXPECT_TRUE(served.sendChunks.empty());
  EXPECT_NE(served.spareChunk, nullptr);

  // The close the daemon sends carries its code and reason.
  const std::string reason = "The access token for this host has expired.";
  listener.closeConnection(served, {0x5456520D, reason});
  listener.removeConnection(0);
  ASSERT_TRUE(pump(listener, client, [&] { return client.closed(); }));
  EXPECT_TRUE(client.peerClosed());
  EXPECT_EQ(client.closeCode(), 0x5456520Du);
  EXPECT_EQ(client.closeReason(), reason);
  EXPECT_EQ(reason.size(), 43u);
}

TEST_F(QuicHome, AWrongPinFailsTheHandshake) {
  QuicListener listener;
  ASSERT_TRUE(listener.bindUdp(0)) << listener.lastError;
  std::string pin = certificateSha256(certPath());
  pin[10] = pin[10] == '0' ? '1' : '0';
  QuicClient client;
  ASSERT_TRUE(client.start(loopbackOptions(listener, pin)));
  EXPECT_FALSE(pump(listener, client, [&] { return client.handshakeCompleted(); }, 1500));
  EXPECT_FALSE(client.handshakeCompleted());
}

TEST_F(QuicHome, AnExpiredRetryTokenIsIgnored) {
  QuicListener listener;
  std::uint64_t shift = 0;
  listener.clock = [&] { return quicMonotonicNanoseconds() + shift; };
  ASSERT_TRUE(listener.bindUdp(0)) << listener.lastError;
  QuicClient client;
  ASSERT_TRUE(client.start(loopbackOptions(listener, certificateSha256(certPath()))));
  listener.onReadable();  // the first Initial: a Retry goes back
  for (int i = 0; i < 100 && !client.retried(); ++i) client.service(10);
  ASSERT_TRUE(client.retried());
  shift = 10'500'000'000ULL;  // the token is now older than 10 s
  EXPECT_FALSE(pump(listener, client, [&] { return client.handshakeCompleted(); }, 600));
  EXPECT_TRUE(listener.connections.empty());
}

TEST_F(QuicHome, AnUnadoptedConnectionIsDroppedTenSecondsAfterItsHandshake) {
  QuicListener listener;
  ASSERT_TRUE(listener.bindUdp(0)) << listener.lastError;
  std::vector<QuicConnection*> closed;
  listener.onConnectionClosed = [&](QuicConnection* c) { closed.push_back(c); };
  QuicClient client;
  ASSERT_TRUE(client.start(loopbackOptions(listener, certificateSha256(certPath()))));
  ASSERT_TRUE(pump(listener, client, [&] {
    return client.handshakeCompleted() && !listener.connections.empty() && listener.connections[0]->handshakeCompleted;
  }));
  QuicConnection* served = listener.connections[0].get();
  listener.onReadable();
  EXPECT_EQ(listener.connections.size(), 1u) << "not yet";
  served->handshakeCompletedAtMs -= 10001;
  listener.onReadable();
  EXPECT_TRUE(listener.connections.empty());
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0], served);
}

// A flood of datagrams is taken a share at a time, so that the service loop
// around the listener gets its turn between shares; nothing is lost by it.
TEST_F(QuicHome, AFloodIsReadAShareAtATime) {
  QuicListener listener;
  ASSERT_TRUE(listener.bindUdp(0)) << listener.lastError;
  UniqueFd sender(::socket(AF_INET, SOCK_DGRAM, 0));
  ASSERT_TRUE(sender.valid());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(listener.port);
  // Short headers for no connection: each is read and dropped.
  const std::uint8_t junk[24] = {0x40, 1, 2, 3, 4, 5, 6, 7, 8};
  constexpr std::size_t kSent = 3 * kQuicDatagramsPerTurn;
  for (std::size_t i = 0; i < kSent; ++i) {
    ASSERT_EQ(::sendto(sender.get(), junk, sizeof junk, 0, reinterpret_cast<sockaddr*>(&address), sizeof address),
              static_cast<ssize_t>(sizeof junk));
  }
  auto queued = [&] {
    std::uint8_t byte = 0;
    return ::recv(listener.udpSocket.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
  };
  ASSERT_TRUE(queued());
  listener.onReadable();
  EXPECT_TRUE(queued()) << "one turn read the whole flood";
  std::size_t turns = 1;
  while (queued() && turns < 10 * kSent) {
    listener.onReadable();
    ++turns;
  }
  EXPECT_FALSE(queued());
  EXPECT_GE(turns, kSent / kQuicDatagramsPerTurn);
}

TEST_F(QuicHome, WriteFileAtomicallyLeavesAPrivateFileAndNoTemporary) {
  const std::string path = home_ + "/file";
  const std::uint8_t bytes[] = {1, 2, 3};
  ASSERT_TRUE(writeFileAtomically(path, bytes));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 3);
  EXPECT_FALSE(writeFileAtomically(home_ + "/missing/file", bytes));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(home_)) ++entries;
  EXPECT_EQ(entries, 1u);
}

QuicAddress addressOf(const char* text) {
  QuicAddress address;
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  if (::inet_pton(AF_INET, text, &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    std::memcpy(address.storage.data(), &v4, sizeof v4);
    address.length = sizeof v4;
  } else if (::inet_pton(AF_INET6, text, &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    std::memcpy(address.storage.data(), &v6, sizeof v6);
    address.length = sizeof v6;
  }
  return address;
}

// One source is an IPv4 address, however it arrives, or an IPv6 /64.
TEST(QuicSource, AddressesThatCountAsOne) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"127.0.0.1", "::ffff:127.0.0.1", true},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.2", false},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"::1", "::ffff:0.0.0.1", false},
      {"::1", "::2", true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(std::string(test.a) + " / " + test.b);
    EXPECT_EQ(sameQuicSource(addressOf(test.a), addressOf(test.b)), test.same);
    EXPECT_EQ(sameQuicSource(addressOf(test.b), addressOf(test.a)), test.same);
  }
  EXPECT_FALSE(sameQuicSource(QuicAddress{}, QuicAddress{})) << "an address of no family is no source";
  EXPECT_EQ(quicAddressText(addressOf("::ffff:192.0.2.7")), "192.0.2.7");
  EXPECT_EQ(quicAddressText(addressOf("2001:db8::1")), "2001:db8::1");
}

// Whether a connection that has not proven a token may give its place to a
// newcomer: in its handshake after its grace; through it, after a round
// trip of its own (within a floor and the grace) for its hello to come;
// never once its hello proved a token.
TEST(QuicPlace, ItGivesWayOnlyOnceItHadItsTime) {
  constexpr std::uint64_t ms = 1'000'000ULL;
  constexpr std::uint64_t now = 60'000 * ms;
  struct Case {
    const char* name;
    bool helloSeen;
    bool handshakeCompleted;
    std::uint64_t ageMs;  // since accepted, or since the handshake completed
    std::uint64_t roundTripMs;
    bool mayGo;
  };
  const std::vector<Case> cases = {
      {"in its handshake, well within its grace", false, false, 10, 1, false},
      {"in its handshake, just within its grace", false, false, 999, 1, false},
      {"in its handshake, its grace over", false, false, 1000, 1, true},
      {"in its handshake on a slow link: the grace alone counts", false, false, 1000, 800, true},
      {"just through it, a fast link", false, true, 0, 1, false},
      {"a fast link, within the floor", false, true, 99, 1, false},
      {"a fast link, the floor over", false, true, 100, 1, true},
      {"no sample of the link yet", false, true, 99, 0, false},
      {"a slow link, past the floor, within its round trip", false, true, 150, 300, false},
      {"a slow link, its round trip over", false, true, 300, 300, true},
      {"a link of several seconds: the grace bounds the wait", false, true, 999, 5000, false},
      {"a link of several seconds, its grace over", false, true, 1000, 5000, true},
      {"its hello seen, long after its handshake", true, true, 30000, 1, false},
      {"its hello seen, in its handshake long ago", true, false, 30000, 1, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    QuicPlaceHolder held;
    held.helloSeen = test.helloSeen;
    held.handshakeCompleted = test.handshakeCompleted;
    held.acceptedNs = now - test.ageMs * ms - (test.handshakeCompleted ? 40 * ms : 0);
    held.handshakeCompletedNs = test.handshakeCompleted ? now - test.ageMs * ms : 0;
    held.roundTripNs = test.roundTripMs * ms;
    EXPECT_EQ(quicPlaceMayGo(held, now), test.mayGo);
  }
  // A moment after `now` (a clock read before the connection's) is no age.
  QuicPlaceHolder ahead;
  ahead.handshakeCompleted = true;
  ahead.handshakeCompletedNs = now + ms;
  EXPECT_FALSE(quicPlaceMayGo(ahead, now));
  EXPECT_EQ(quicHelloWaitNs(0), kQuicHelloWaitFloorNs);
  EXPECT_EQ(quicHelloWaitNs(250 * ms), 250 * ms);
  EXPECT_EQ(quicHelloWaitNs(UINT64_MAX), kQuicHandshakeGraceNs);
}

// Strangers with a few addresses, each one address's handful of connections
// that never prove a token, and the newcomers they must make room for.
class QuicCrowd : public QuicHome {
 protected:
  void SetUp() override {
    QuicHome::SetUp();
    ASSERT_TRUE(listener_.bindUdp(0)) << listener_.lastError;
    pin_ = certificateSha256(certPath());
    listener_.onRefused = [this](QuicRefusal reason, const QuicAddress& peer) {
      refusals_.emplace_back(reason, quicAddressText(peer));
    };
    listener_.onConnectionClosed = [this](QuicConnection* c) { closed_.push_back(c); };
  }

  // A client sending from the address; pumped with the others from now on.
  QuicClient& join(const char* source) {
    QuicClientOptions options = loopbackOptions(listener_, pin_);
    options.sourceHost = source;
    clients_.push_back(std::make_unique<QuicClient>());
    EXPECT_TRUE(clients_.back()->start(options)) << clients_.back()->error();
    return *clients_.back();
  }

  // Pumps the listener and every client until the condition holds.
  template <typename Condition>
  bool pumpAll(Condition done, int limitMs = 20000) {
    const std::uint64_t end = quicMonotonicNanoseconds() + static_cast<std::uint64_t>(limitMs) * 1'000'000ULL;
    while (!done()) {
      if (quicMonotonicNanoseconds() > end) return false;
      for (const auto& client : clients_) client->service(0);
      // However slow the machine, no stranger reaches the 10 s a connection
      // is given for its hello, and each has had the wait after its
      // handshake in which it may not yet give way: both have tests of
      // their own. Alike, they go in the order they came.
      const std::uint64_t nowNs = quicMonotonicNanoseconds();
      for (const QuicConnectionPtr& c : listener_.connections) {
        c->handshakeCompletedAtMs = nowNs / 1'000'000ULL;
        c->handshakeCompletedNs = nowNs - kQuicHandshakeGraceNs;
      }
      listener_.onReadable();
    }
    return true;
  }

  // `count` connections from each address, in order, each address's all
  // through their handshake before the next one's start.
  void fill(std::initializer_list<const char*> sources, std::size_t count) {
    for (const char* source : sources) {
      const std::size_t before = listener_.connections.size();
      for (std::size_t i = 0; i < count; ++i) join(source);
      ASSERT_TRUE(pumpAll([&] {
        if (listener_.connections.size() != before + count) return false;
        for (const QuicConnectionPtr& c : listener_.connections) {
          if (!c->handshakeCompleted) return false;
        }
        return true;
      })) << source;
    }
  }

  std::size_t heldFrom(const char* source) const {
    std::size_t held = 0;
    for (const QuicConnectionPtr& c : listener_.connections) held += quicAddressText(c->peerAddress) == source;
    return held;
  }

  QuicListener listener_;
  std::string pin_;
  std::vector<std::unique_ptr<QuicClient>> clients_;
  std::vector<std::pair<QuicRefusal, std::string>> refusals_;
  std::vector<QuicConnection*> closed_;
};

TEST_F(QuicCrowd, StrangersGiveUpTheirPlacesToNewcomersFromAddressesHoldingFewer) {
  // Four addresses of 8 fill the share of the connections without a token.
  fill({"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}, 8);
  ASSERT_EQ(listener_.connections.size(), kQuicUnprovenShare);
  EXPECT_TRUE(refusals_.empty());
  // A newcomer from an address that holds as many as any gets no place.
  QuicClient& crowded = join("127.0.0.5");
  ASSERT_TRUE(pumpAll([&] { return !refusals_.empty(); }));
  EXPECT_EQ(refusals_[0], std::make_pair(QuicRefusal::UnprovenFull, std::string("127.0.0.5")));
  EXPECT_FALSE(crowded.handshakeCompleted());
  EXPECT_TRUE(closed_.empty());
  clients_.pop_back();

  // A token holder's connection is proven by the daemon's sync hello; the
  // oldest of them all is such a holder's and is never displaced. The place
  // it no longer takes from the strangers' share goes to one more.
  listener_.connections[0]->adopted = true;
  const QuicConnection* holder = listener_.connections[0].get();
  join("127.0.0.6");
  ASSERT_TRUE(pumpAll([&] { return heldFrom("127.0.0.6") == 1; }));

  // Each newcomer from an address holding fewer takes the place of the
  // oldest stranger of an address holding the most (127.0.0.2 holds only 7
  // beside its holder): 127.0.0.3's, then 127.0.0.4's, then, from 127.0.0.3
  // itself now down to 7, 127.0.0.5's.
  const struct {
    const char* newcomer;
    const char* displaced;
  } rounds[] = {{"127.0.0.7", "127.0.0.3"}, {"127.0.0.7", "127.0.0.4"}, {"127.0.0.3", "127.0.0.5"}};
  for (const auto& round : rounds) {
    SCOPED_TRACE(std::string(round.newcomer) + " displacing " + round.displaced);
    refusals_.clear();
    closed_.clear();
    const std::size_t before = heldFrom(round.displaced);
    QuicClient& newcomer = join(round.newcomer);
    ASSERT_TRUE(pumpAll([&] { return newcomer.handshakeCompleted(); })) << newcomer.error();
    EXPECT_EQ(listener_.connections.size(), kQuicUnprovenShare + 1);
    ASSERT_EQ(refusals_.size(), 1u);
    EXPECT_EQ(refusals_[0], std::make_pair(QuicRefusal::Displaced, std::string(round.displaced)));
    EXPECT_EQ(closed_.size(), 1u);
    EXPECT_EQ(heldFrom(round.displaced), before - 1);
    EXPECT_EQ(listener_.connections[0].get(), holder);
  }
  EXPECT_EQ(heldFrom("127.0.0.7"), 2u);

  // The displaced client is told at once that its connection was refused.
  std::size_t told = 0;
  ASSERT_TRUE(pumpAll([&] {
    told = 0;
    for (const auto& client : clients_) {
      if (client->peerClosed() && client->closeCode() == NGTCP2_CONNECTION_REFUSED) ++told;
    }
    return told == 3;
  }));
}

TEST_F(QuicCrowd, ANewcomerFromAFullAddressTakesThePlaceOfItsOldestStranger) {
  // The person's app shares its address with a stranger who holds the
  // rest of the address's places; the oldest connection is a holder's.
  fill({"127.0.0.2"}, kQuicConnectionsPerSource);
  listener_.connections[0]->adopted = true;
  const QuicConnection* holder = listener_.connections[0].get();
  const QuicConnection* oldestStranger = listener_.connections[1].get();
  QuicClient& newcomer = join("127.0.0.2");
  ASSERT_TRUE(pumpAll([&] { return newcomer.handshakeCompleted(); })) << newcomer.error();
  EXPECT_EQ(listener_.connections.size(), kQuicConnectionsPerSource);
  ASSERT_EQ(refusals_.size(), 1u);
  EXPECT_EQ(refusals_[0], std::make_pair(QuicRefusal::Displaced, std::string("127.0.0.2")));
  ASSERT_EQ(closed_.size(), 1u);
  EXPECT_EQ(closed_[0], oldestStranger);
  EXPECT_EQ(listener_.connections[0].get(), holder);

  // An address whose every place has shown a token turns a newcomer away.
  for (const QuicConnectionPtr& c : listener_.connections) c->adopted = true;
  refusals_.clear();
  closed_.clear();
  QuicClient& turnedAway = join("127.0.0.2");
  ASSERT_TRUE(pumpAll([&] { return !refusals_.empty(); }));
  EXPECT_EQ(refusals_[0], std::make_pair(QuicRefusal::SourceFull, std::string("127.0.0.2")));
  EXPECT_FALSE(turnedAway.handshakeCompleted());
  EXPECT_TRUE(closed_.empty());
  EXPECT_EQ(listener_.connections.size(), kQuicConnectionsPerSource);
}

TEST_F(QuicCrowd, ANewcomerFromAFullAddressPushesOutAnIdleStrangerBeforeAConnectionInItsHandshake) {
  // A stranger holds 15 places of the address, each through its handshake
  // and silent since; the person's app, from the same address, takes the
  // last place, and its handshake is under way (its client reads nothing
  // yet, as over a slow link).
  fill({"127.0.0.2"}, kQuicConnectionsPerSource - 1);
  QuicClientOptions options = loopbackOptions(listener_, pin_);
  options.sourceHost = "127.0.0.2";
  QuicClient holder;
  ASSERT_TRUE(holder.start(options)) << holder.error();
  ASSERT_TRUE(pump(listener_, holder, [&] { return listener_.connections.size() == kQuicConnectionsPerSource; }));
  const QuicConnection* holderConnection = listener_.connections.back().get();
  ASSERT_FALSE(holderConnection->handshakeCompleted);

  // The stranger renews its connections, more of them than the address
  // holds: each newcomer takes the place of the oldest of those that
  // finished their handshake and said nothing, never the holder's.
  for (std::size_t i = 0; i < kQuicConnectionsPerSource + 4; ++i) {
    SCOPED_TRACE("renewal " + std::to_string(i + 1));
    refusals_.clear();
    closed_.clear();
    std::vector<const QuicConnection*> idle;
    for (const QuicConnectionPtr& c : listener_.connections) {
      if (c->handshakeCompleted) idle.push_back(c.get());
    }
    ASSERT_FALSE(idle.empty());
    QuicClient& newcomer = join("127.0.0.2");
    ASSERT_TRUE(pumpAll([&] { return newcomer.handshakeCompleted(); })) << newcomer.error();
    ASSERT_EQ(closed_.size(), 1u);
    EXPECT_EQ(closed_[0], idle.front());
    EXPECT_EQ(refusals_[0], std::make_pair(QuicRefusal::Displaced, std::string("127.0.0.2")));
    ASSERT_LT(listener_.positionOf(holderConnection), listener_.connections.size());
  }
  // The holder's handshake goes on where it was.
  ASSERT_TRUE(pump(listener_, holder, [&] { return holder.handshakeCompleted(); })) << holder.error();
  EXPECT_TRUE(holderConnection->handshakeCompleted);
}

TEST_F(QuicCrowd, AConnectionJustThroughItsHandshakeKeepsItsPlaceForItsHello) {
  // An address of 16 connections through their handshakes, none of which
  // said a hello yet; each finished it at this very moment, as the
  // holder's has whose hello is on its way. The listener's clock stands
  // still from here, so that the moment lasts however slow the machine.
  fill({"127.0.0.2"}, kQuicConnectionsPerSource);
  const std::uint64_t moment = quicMonotonicNanoseconds();
  listener_.clock = [moment] { return moment; };
  for (const QuicConnectionPtr& c : listener_.connections) c->handshakeCompletedNs = moment;
  QuicClientOptions options = loopbackOptions(listener_, pin_);
  options.sourceHost = "127.0.0.2";
  QuicClient turnedAway;
  ASSERT_TRUE(turnedAway.start(options)) << turnedAway.error();
  ASSERT_TRUE(pump(listener_, turnedAway, [&] { return !refusals_.empty(); }));
  EXPECT_EQ(refusals_[0], std::make_pair(QuicRefusal::SourceBusy, std::string("127.0.0.2")));
  EXPECT_TRUE(closed_.empty());

  // The one whose wait is over (as long ago as its round trip, over the
  // floor) is the one that gives way; the others keep theirs.
  QuicConnection* waited = listener_.connections[5].get();
  ngtcp2_conn_stat stat{};
  ngtcp2_conn_get_conn_stat(waited->conn, &stat);
  waited->handshakeCompletedNs = moment - quicHelloWaitNs(stat.smoothed_rtt);
  refusals_.clear();
  QuicClient newcomer;
  ASSERT_TRUE(newcomer.start(options)) << newcomer.error();
  ASSERT_TRUE(pump(listener_, newcomer, [&] { return newcomer.handshakeCompleted(); }, 5000)) << newcomer.error();
  ASSERT_EQ(closed_.size(), 1u);
  EXPECT_EQ(closed_[0], waited);
  EXPECT_EQ(refusals_[0], std::make_pair(QuicRefusal::Displaced, std::string("127.0.0.2")));
}

TEST_F(QuicCrowd, TimeANewcomerWaitedInTheSocketIsNotCountedAgainstThePlacesItWants) {
  // An address of 16 connections through their handshakes, none of which
  // said a hello yet. A newcomer from the address comes back with its Retry
  // token, and its Initial waits in the socket while the listener is busy
  // elsewhere.
  fill({"127.0.0.2"}, kQuicConnectionsPerSource);
  QuicClientOptions options = loopbackOptions(listener_, pin_);
  options.sourceHost = "127.0.0.2";
  QuicClient queued;
  ASSERT_TRUE(queued.start(options)) << queued.error();
  listener_.onReadable();
  const std::uint64_t end = quicMonotonicNanoseconds() + 3'000'000'000ULL;
  while (!queued.retried() && quicMonotonicNanoseconds() < end) ASSERT_TRUE(queued.service(50)) << queued.error();
  ASSERT_TRUE(queued.retried());

  // The 16 finished their handshakes after it came, as the person's app
  // does whose last flight and hello are still in the socket behind it.
  // However long the listener takes to read it, more than any connection's
  // wait for its hello, none of them has had its time when it came.
  const std::uint64_t finished = quicMonotonicNanoseconds();
  for (const QuicConnectionPtr& c : listener_.connections) c->handshakeCompletedNs = finished;
  std::this_thread::sleep_for(std::chrono::nanoseconds(kQuicHandshakeGraceNs + 200'000'000ULL));
  listener_.onReadable();
  ASSERT_EQ(refusals_.size(), 1u);
  EXPECT_EQ(refusals_[0], std::make_pair(QuicRefusal::SourceBusy, std::string("127.0.0.2")));
  EXPECT_TRUE(closed_.empty());
  EXPECT_EQ(listener_.connections.size(), kQuicConnectionsPerSource);

  // A newcomer that comes now finds them past their wait, and one gives way.
  refusals_.clear();
  QuicClient& newcomer = join("127.0.0.2");
  ASSERT_TRUE(pumpAll([&] { return newcomer.handshakeCompleted(); })) << newcomer.error();
  ASSERT_EQ(closed_.size(), 1u);
  EXPECT_EQ(refusals_[0], std::make_pair(QuicRefusal::Displaced, std::string("127.0.0.2")));
}

TEST_F(QuicCrowd, AnAddressOfFreshHandshakesTurnsANewcomerAwayUntilTheOldestHadItsGrace) {
  // 16 clients of one address whose handshakes are under way: each has its
  // place, and none reads the host's answer.
  std::vector<std::unique_ptr<QuicClient>> slow;
  QuicClientOptions options = loopbackOptions(listener_, pin_);
  options.sourceHost = "127.0.0.2";
  for (std::size_t i = 0; i < kQuicConnectionsPerSource; ++i) {
    slow.push_back(std::make_unique<QuicClient>());
    ASSERT_TRUE(slow.back()->start(options)) << slow.back()->error();
    ASSERT_TRUE(pump(listener_, *slow.back(), [&] { return listener_.connections.size() == i + 1; }));
  }
  const QuicConnection* oldest = listener_.connections[0].get();

  // Within their grace, a newcomer from the address gets no place. They
  // were accepted a moment before each turn of the listener: however long
  // a busy machine took to start the 16, none has had its second yet.
  join("127.0.0.2");
  ASSERT_TRUE(pumpAll([&] {
    const std::uint64_t now = quicMonotonicNanoseconds();
    for (const QuicConnectionPtr& c : listener_.connections) c->acceptedNs = now;
    return !refusals_.empty();
  }));
  EXPECT_EQ(refusals_[0], std::make_pair(QuicRefusal::SourceBusy, std::string("127.0.0.2")));
  EXPECT_TRUE(closed_.empty());
  EXPECT_EQ(listener_.connections.size(), kQuicConnectionsPerSource);
  clients_.pop_back();

  // Past it, the oldest gives up its place.
  for (const QuicConnectionPtr& c : listener_.connections) c->acceptedNs -= kQuicHandshakeGraceNs;
  refusals_.clear();
  QuicClient& newcomer = join("127.0.0.2");
  ASSERT_TRUE(pumpAll([&] { return newcomer.handshakeCompleted(); })) << newcomer.error();
  ASSERT_EQ(closed_.size(), 1u);
  EXPECT_EQ(closed_[0], oldest);
  EXPECT_EQ(refusals_[0], std::make_pair(QuicRefusal::Displaced, std::string("127.0.0.2")));
}

}  // namespace
}  // namespace talvenrik
