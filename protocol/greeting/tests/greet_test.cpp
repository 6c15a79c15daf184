/*
 * Checks that a Greet survives encoding and decoding and that field limits hold. sampleGreet gives
 * a small valid record, which tests alter before encoding or, for values the encoder would refuse,
 * by patching the encoded bytes. Those patches rely on exact field order and widths, so a change
 * of layout breaks their offsets. The last tests cover the target rules and the frame writer,
 * which sends a Farewell when the Greet does not fit.
 */
#include "protocol/greeting/greet.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/tests/exact_buffer.h"
#include "protocol/greeting/welcome.h"

namespace talvenrik {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::ExactBuffer;

Greet sampleGreet() {
  Greet greet;
  greet.version = "0.2.0";
  greet.buildIdentity = hostBuildIdentity();
  greet.clientIdentity = {1, 2};
  greet.target.clientName = "tests";
  greet.facts.rows = 24;
  greet.facts.columns = 80;
  return greet;
}

// Random values stay within what encodeGreet accepts, since the round-trip test requires every
// record to encode. Kind 2 is left out because it cannot carry a resume.
Greet randomGreet(std::mt19937_64& rng) {
  Greet greet = sampleGreet();
  greet.clientIdentity = {rng(), rng()};
  greet.clientKind = static_cast<uint8_t>(rng() % 3);
  greet.requestedRole = static_cast<uint8_t>(rng() % 4);
  greet.target.kind = static_cast<uint8_t>(rng() % 2);
  if (rng() % 2) {
    // The low bit keeps the session non-zero, and a non-zero session needs existingOnly to be
    // valid. A workspace beside it is valid for kind 1 and not for kind 0.
    greet.target.session = static_cast<uint32_t>(rng()) | 1;
    greet.target.existingOnly = true;
    if (greet.target.kind == 1) greet.target.workspace = static_cast<uint32_t>(rng());
  }
  greet.target.daemonInstance = rng();
  greet.target.workspaceName = std::string(rng() % 20, 'w');
  greet.target.clipboardServing = rng() % 2;
  if (rng() % 2) greet.accessToken = std::string(1 + rng() % 256, 't');
  greet.facts.batchIntervalMicros = static_cast<uint32_t>(rng());
  greet.facts.visibility = static_cast<uint8_t>(rng() % 3);
  greet.historyLineLimit = static_cast<uint32_t>(rng());
  greet.capabilities = static_cast<uint32_t>(rng() % 32);
  if (rng() % 2) {
    GreetResume& resume = greet.resume.emplace();
    resume.attachment = {rng(), rng()};
    if (rng() % 2) resume.resumeKey = U128{rng(), rng()};
    for (size_t i = rng() % 4; i > 0; --i) {
      GreetPaneEntry entry;
      entry.paneIdentity = {rng(), rng()};
      entry.stateSequence = rng();
      entry.epoch = static_cast<uint32_t>(rng());
      uint64_t at = rng() % 100;
      // Ranges exclude their end and must ascend without overlap. Starting at 10, a first range
      // may run from 10 to 19 and the next then starts at 19 or 20, so touching ranges and gaps
      // can both occur.
      for (size_t r = rng() % 4; r > 0; --r) {
        entry.ranges.push_back({at, at + 1 + rng() % 9});
        at = entry.ranges.back().end + rng() % 2;
      }
      entry.resumeState = static_cast<uint8_t>(rng() % 3);
      entry.effectCursor = rng();
      resume.panes.push_back(entry);
    }
  }
  return greet;
}

// Compares a selection of the fields. The ASSERTs guard the reads of resume and panes below them,
// but they end this helper alone, not the calling test.
void expectSame(const Greet& a, const Greet& b) {
  EXPECT_EQ(a.clientIdentity, b.clientIdentity);
  EXPECT_EQ(a.clientKind, b.clientKind);
  EXPECT_EQ(a.requestedRole, b.requestedRole);
  EXPECT_EQ(a.target.session, b.target.session);
  EXPECT_EQ(a.target.workspaceName, b.target.workspaceName);
  EXPECT_EQ(a.accessToken, b.accessToken);
  EXPECT_EQ(a.facts, b.facts);
  EXPECT_EQ(a.capabilities, b.capabilities);
  ASSERT_EQ(a.resume.has_value(), b.resume.has_value());
  if (a.resume) {
    EXPECT_EQ(a.resume->resumeKey, b.resume->resumeKey);
    ASSERT_EQ(a.resume->panes.size(), b.resume->panes.size());
    for (size_t i = 0; i < a.resume->panes.size(); ++i) {
      EXPECT_EQ(a.resume->panes[i].ranges, b.resume->panes[i].ranges);
      EXPECT_EQ(a.resume->panes[i].effectCursor, b.resume->panes[i].effectCursor);
    }
  }
}

TEST(Greet, RandomRoundTripsAndEveryCutIsRefused) {
  std::mt19937_64 rng(0x9107);
  for (int round = 0; round < 200; ++round) {
    const Greet greet = randomGreet(rng);
    const auto bytes = encodeGreet(greet);
    ASSERT_TRUE(bytes.has_value());
    const Greet back = decodeGreet(ExactBuffer(*bytes).span());
    ASSERT_TRUE(back.ok);
    expectSame(greet, back);
    for (size_t cut = 0; cut < bytes->size(); ++cut) {
      ASSERT_FALSE(decodeGreet(ExactBuffer(std::span<const uint8_t>(bytes->data(), cut)).span()).ok) << cut;
    }
    Bytes longer = *bytes;
    longer.push_back(0);
    EXPECT_FALSE(decodeGreet(longer).ok);
  }
}

// Patches a field of an encoded Greet by re-encoding with a raw writer.
Bytes greetWithVersion(const std::string& version) {
  Greet greet = sampleGreet();
  const auto bytes = encodeGreet(greet);
  Bytes out;
  ByteWriter writer{out};
  writer.putU16(1);
  writer.putString(version);
  // Two protocol bytes, one length byte and the five characters of "0.2.0" make 8; the rest, from
  // the build identity on, is copied unchanged.
  const size_t oldVersionEnd = 2 + 1 + greet.version.size();
  out.insert(out.end(), bytes->begin() + static_cast<long>(oldVersionEnd), bytes->end());
  return out;
}

TEST(Greet, VersionTextInPrefixAndFullRead) {
  EXPECT_TRUE(decodeGreetPrefix(greetWithVersion(std::string(32, 'v'))).ok);
  EXPECT_TRUE(decodeGreet(greetWithVersion(std::string(32, 'v'))).ok);
  EXPECT_FALSE(decodeGreetPrefix(greetWithVersion(std::string(33, 'v'))).ok);
  // The explicit length keeps the NUL, at which a plain literal would end.
  const Bytes nul = greetWithVersion(std::string("0.2\0", 4));
  EXPECT_TRUE(decodeGreetPrefix(nul).ok);
  EXPECT_FALSE(decodeGreet(nul).ok);
  // Ending inside the build identity.
  Bytes cut = greetWithVersion("x");
  cut.resize(2 + 2 + 31);
  EXPECT_FALSE(decodeGreetPrefix(cut).ok);
}

TEST(Greet, FieldBounds) {
  struct Case {
    const char* name;
    void (*change)(Greet&);
    bool readable;
  };
  const Case cases[] = {
      {"token 256", [](Greet& g) { g.accessToken = std::string(256, 't'); }, true},
      {"capabilities 31", [](Greet& g) { g.capabilities = 31; }, true},
      {"empty resume", [](Greet& g) { g.resume.emplace(); }, true},
      {"touching ranges",
       [](Greet& g) {
         g.resume.emplace().panes.push_back({});
         // The second range starts on the first one's excluded end, which is not an overlap.
         g.resume->panes[0].ranges = {{1, 5}, {5, 9}};
       },
       true},
  };
  for (const Case& c : cases) {
    Greet greet = sampleGreet();
    c.change(greet);
    const auto bytes = encodeGreet(greet);
    ASSERT_TRUE(bytes.has_value()) << c.name;
    EXPECT_EQ(decodeGreet(*bytes).ok, c.readable) << c.name;
  }
}

// The refusals are checked on bytes a hostile client writes: the encoder
// would refuse the same records.
TEST(Greet, UnreadableFields) {
  Greet greet = sampleGreet();
  greet.accessToken = "x";
  greet.capabilities = 30;
  const Bytes good = *encodeGreet(greet);
  ASSERT_TRUE(decodeGreet(good).ok);
  // Locate the token: it is the only 'x' byte after its length byte 1.
  size_t tokenAt = 0;
  for (size_t i = 1; i < good.size(); ++i) {
    // tokenAt is the index of the length byte; requiring another 1 ahead of it narrows the match.
    if (good[i] == 'x' && good[i - 1] == 1 && good[i - 2] == 1) tokenAt = i - 1;
  }
  ASSERT_NE(tokenAt, 0u);
  Bytes emptyToken = good;
  // Setting the length to 0 and dropping the character keeps the later fields aligned, so the
  // empty token is the sole fault.
  emptyToken[tokenAt] = 0;
  emptyToken.erase(emptyToken.begin() + static_cast<long>(tokenAt) + 1);
  EXPECT_FALSE(decodeGreet(emptyToken).ok);
  Bytes longToken(good.begin(), good.begin() + static_cast<long>(tokenAt));
  ByteWriter{longToken}.putString(std::string(257, 't'));
  longToken.insert(longToken.end(), good.begin() + static_cast<long>(tokenAt) + 2, good.end());
  EXPECT_FALSE(decodeGreet(longToken).ok);
  // Capabilities 30 sits two bytes before the end (then the resume byte 0).
  Bytes caps = good;
  ASSERT_EQ(caps[caps.size() - 2], 30);
  caps[caps.size() - 2] = 32;
  EXPECT_FALSE(decodeGreet(caps).ok);

  Greet overlapping = sampleGreet();
  overlapping.resume.emplace().panes.push_back({});
  overlapping.resume->panes[0].ranges = {{1, 5}, {6, 9}};
  Bytes ranges = *encodeGreet(overlapping);
  EXPECT_TRUE(decodeGreet(ranges).ok);
  // Rewrite the second start from 6 to 4 (overlap) and then the first end to 1 (empty).
  const size_t secondStart = ranges.size() - 8 - 1 - 8 - 16;
  ASSERT_EQ(ranges[secondStart], 6);
  ranges[secondStart] = 4;
  EXPECT_FALSE(decodeGreet(ranges).ok);
  ranges[secondStart] = 6;
  // Eight bytes before the second start lies the first range's end; with 1 there, the range runs
  // from 1 to 1.
  ranges[secondStart - 8] = 1;
  EXPECT_FALSE(decodeGreet(ranges).ok);

  Greet control = sampleGreet();
  control.target.kind = 2;
  control.resume.emplace();
  EXPECT_FALSE(encodeGreet(control).has_value());
}

TEST(Greet, ClientNameClamp) {
  std::string twoByte;
  // 150 characters of two bytes are 300 bytes, so the clamp keeps 128 of them, exactly 256 bytes.
  for (int i = 0; i < 150; ++i) twoByte += "\xc3\xa9";
  Greet greet = sampleGreet();
  greet.target.clientName = twoByte;
  const Greet back = decodeGreet(*encodeGreet(greet));
  ASSERT_TRUE(back.ok);
  EXPECT_EQ(back.target.clientName.size(), 256u);
  // The last character would end at byte 257, so it is dropped whole and 254 bytes remain.
  std::string threeByte = std::string(254, 'a') + "\xe2\x82\xac";
  EXPECT_EQ(clampUtf8Prefix(threeByte.size(), reinterpret_cast<const uint8_t*>(threeByte.data())), 254u);
  // A surrogate encoded in three bytes is not valid UTF-8, so the prefix stops after "ab".
  const std::string bad = "ab\xed\xa0\x80";
  EXPECT_EQ(clampUtf8Prefix(bad.size(), reinterpret_cast<const uint8_t*>(bad.data())), 2u);
}

// Paired cases change one field to show which rule decides: session 5 with workspace 3 fails for
// kind 0 and passes for kind 1, and the same SSH destination fails for kind 3 and passes for kind
// 0.
TEST(GreetTarget, Validity) {
  auto target = [](uint8_t kind, uint32_t session, uint32_t workspace, bool existingOnly) {
    GreetTarget t;
    t.kind = kind;
    t.session = session;
    t.workspace = workspace;
    t.existingOnly = existingOnly;
    return t;
  };
  EXPECT_FALSE(target(0, 5, 3, true).isValid());
  EXPECT_TRUE(target(1, 5, 3, true).isValid());
  EXPECT_TRUE(target(0, 5, 0, true).isValid());
  EXPECT_FALSE(target(0, 5, 0, false).isValid());
  EXPECT_TRUE(target(2, 0, 0, false).isValid());
  GreetTarget start = target(2, 0, 0, false);
  start.startOption = true;
  EXPECT_FALSE(start.isValid());
  GreetTarget ssh = target(3, 0, 0, false);
  ssh.sshDestination = "host";
  EXPECT_FALSE(ssh.isValid());
  ssh.kind = 0;
  EXPECT_TRUE(ssh.isValid());
  GreetTarget nul = target(0, 0, 0, false);
  nul.workspaceName = std::string("a\0b", 3);
  EXPECT_FALSE(nul.isValid());
}

TEST(WriteGreetFrame, OversizedGreetBecomesAFarewell) {
  Greet greet = sampleGreet();
  GreetResume& resume = greet.resume.emplace();
  // 256 panes of 16 ranges at 16 bytes each are 65536 bytes, one more than a payload may hold,
  // while both counts stay within their own limits.
  for (int i = 0; i < 256; ++i) {
    GreetPaneEntry entry;
    for (uint64_t r = 0; r < 16; ++r) entry.ranges.push_back({r * 2, r * 2 + 1});
    resume.panes.push_back(entry);
  }
  Bytes out;
  // A false result still leaves a frame in out: the Farewell that replaces the Greet.
  EXPECT_FALSE(writeGreetFrame(out, greet, {1, 1, "0.2.0", "here"}));
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out[0], 10);
  // Skips the three-byte frame header, whose first byte is the frame type.
  const DecodedFarewell farewell = decodeFarewell(std::span<const uint8_t>(out).subspan(3));
  ASSERT_TRUE(farewell.ok);
  EXPECT_EQ(farewell.farewell.code, 2);
  EXPECT_EQ(farewell.farewell.reason, "the complete Greet cannot be encoded");

  out.clear();
  EXPECT_TRUE(writeGreetFrame(out, sampleGreet(), {}));
  EXPECT_EQ(out[0], 1);
}

}  // namespace
}  // namespace talvenrik
