/*
 * Checks the Welcome, with its granted selection and rate steps, and the Farewell. The encoders
 * report a refusal by leaving an empty output empty, so tests clear the buffer after a success and
 * can go on without clearing after a refusal. Random records are also read back, cut at every
 * length and extended by one byte.
 */
#include "protocol/greeting/welcome.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/tests/exact_buffer.h"

namespace talvenrik {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::ExactBuffer;

GrantedSelection selection(uint8_t kind, uint32_t session, uint32_t workspace) {
  GrantedSelection s;
  s.kind = kind;
  s.session = session;
  s.workspace = workspace;
  s.daemonInstance = 77;
  s.socketName = "host-0123456789abcdef.sock";
  s.hostName = "box";
  return s;
}

// A record encodeWelcome accepts, granting session 3; the consent cases below depend on that
// number.
Welcome sampleWelcome() {
  Welcome w;
  w.version = "0.2.0";
  w.buildIdentity = hostBuildIdentity();
  w.selection = selection(0, 3, 0);
  w.principal = "uid:1000";
  w.rateSteps = welcomeRateSteps(2'000'000, 30'000'000, 30'000'000);
  return w;
}

TEST(GrantedSelection, Validity) {
  EXPECT_FALSE(selection(1, 5, 0).isValid());
  EXPECT_TRUE(selection(0, 5, 9).isValid());
  EXPECT_FALSE(selection(2, 5, 0).isValid());
  EXPECT_TRUE(selection(2, 0, 0).isValid());
  GrantedSelection slash = selection(0, 5, 0);
  slash.socketName = "a/b";
  EXPECT_FALSE(slash.isValid());
  slash.socketName = "a b";
  EXPECT_FALSE(slash.isValid());
  GrantedSelection previous = selection(1, 5, 6);
  // 77 is the daemonInstance that selection() sets; the previous one must differ from it.
  previous.previousDaemonInstance = 77;
  EXPECT_FALSE(previous.isValid());
  previous.previousDaemonInstance = 76;
  EXPECT_TRUE(previous.isValid());
}

TEST(Welcome, RateSteps) {
  // Doubling from 2,000,000 reaches 16,000,000; the next step would be 32,000,000, so 30,000,000
  // ends the list.
  EXPECT_EQ(welcomeRateSteps(2'000'000, 30'000'000, 30'000'000),
            (std::vector<uint32_t>{2'000'000, 4'000'000, 8'000'000, 16'000'000, 30'000'000}));
  EXPECT_EQ(welcomeRateSteps(5, 3, 100).size(), 8u);
  // A rate above 32 bits becomes the largest uint32_t instead of wrapping; 5,000,000,000 would
  // wrap to 705,032,704.
  EXPECT_EQ(welcomeRateSteps(5'000'000'000, 6'000'000'000, 1)[0], UINT32_MAX);
}

TEST(Welcome, Refusals) {
  Bytes out;
  Welcome w = sampleWelcome();
  // Nine steps are refused; the eight below are the most accepted.
  w.rateSteps.assign(9, 1);
  encodeWelcome(out, w);
  EXPECT_TRUE(out.empty());
  w.rateSteps.assign(8, 1);
  encodeWelcome(out, w);
  EXPECT_FALSE(out.empty());

  Welcome waiting = sampleWelcome();
  waiting.admitted = false;
  waiting.consentRequest = 4;
  // Equal to the session in the selection, as a Welcome waiting for consent requires.
  waiting.consentSession = 3;
  out.clear();
  encodeWelcome(out, waiting);
  EXPECT_FALSE(out.empty());
  // A Welcome that is not admitted may not list resumed panes.
  waiting.resumedPanes.push_back({});
  out.clear();
  encodeWelcome(out, waiting);
  EXPECT_TRUE(out.empty());
  // Clearing the panes leaves the session mismatch, 2 against 3, as the one fault.
  waiting.resumedPanes.clear();
  waiting.consentSession = 2;
  encodeWelcome(out, waiting);
  EXPECT_TRUE(out.empty());
}

TEST(Welcome, RandomRoundTripsThroughTheClientReader) {
  std::mt19937_64 rng(0x9108);
  for (int round = 0; round < 200; ++round) {
    Welcome w = sampleWelcome();
    w.hostIdentity = {rng(), rng()};
    w.attachmentIdentity = {rng(), rng()};
    w.resumeKey = {rng(), rng()};
    w.role = static_cast<uint8_t>(rng() % 4);
    w.principal = "token:" + std::to_string(rng());
    w.greetTime = rng();
    if (rng() % 2) w.previousHostIdentity = U128{rng(), rng()};
    for (size_t i = rng() % 4; i > 0; --i) {
      // Braced lists evaluate left to right, so the seed gives the same panes on each run.
      ResumedPane pane{{rng(), rng()}, static_cast<uint8_t>(rng() % 3), std::nullopt};
      if (rng() % 2) pane.clientItemPosition = rng();
      w.resumedPanes.push_back(pane);
    }
    Bytes bytes;
    encodeWelcome(bytes, w);
    ASSERT_FALSE(bytes.empty());
    const DecodedWelcome back = decodeWelcome(ExactBuffer(bytes).span());
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(back.welcome.attachmentIdentity, w.attachmentIdentity);
    EXPECT_EQ(back.welcome.principal, w.principal);
    EXPECT_EQ(back.welcome.rateSteps, w.rateSteps);
    EXPECT_EQ(back.welcome.previousHostIdentity, w.previousHostIdentity);
    ASSERT_EQ(back.welcome.resumedPanes.size(), w.resumedPanes.size());
    for (size_t i = 0; i < w.resumedPanes.size(); ++i) {
      EXPECT_EQ(back.welcome.resumedPanes[i].clientItemPosition, w.resumedPanes[i].clientItemPosition);
    }
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
      ASSERT_FALSE(decodeWelcome(ExactBuffer(std::span<const uint8_t>(bytes.data(), cut)).span()).ok);
    }
    bytes.push_back(0);
    EXPECT_FALSE(decodeWelcome(bytes).ok);
  }
}

TEST(Farewell, FixedBytesAndLimits) {
  Bytes out;
  encodeFarewell(out, {22, "", std::nullopt});
  // The code, the length of the empty reason, and 0 for no version block.
  EXPECT_EQ(out, (Bytes{22, 0, 0}));
  out.clear();
  encodeFarewell(out, {23, "", std::nullopt});
  EXPECT_TRUE(out.empty());
  // One code byte, three for the length, 65530 of text and one presence byte make 65535; one more
  // character is refused.
  encodeFarewell(out, {2, std::string(65530, 'r'), std::nullopt});
  EXPECT_EQ(out.size(), 65535u);
  out.clear();
  encodeFarewell(out, {2, std::string(65531, 'r'), std::nullopt});
  EXPECT_TRUE(out.empty());
  const FarewellVersion host{1, 1, "0.2.0", ""};
  // The version block adds 9 bytes: 2 ahead of the texts, 6 for "0.2.0" with its length, and 1 for
  // the empty last text. So 1 + 3 + 65521 + 1 + 9 = 65535.
  encodeFarewell(out, {2, std::string(65521, 'r'), host});
  EXPECT_EQ(out.size(), 65535u);
  out.clear();
  encodeFarewell(out, {2, std::string(65522, 'r'), host});
  EXPECT_TRUE(out.empty());
  // A zero in the version block's second field is refused.
  encodeFarewell(out, {2, "", FarewellVersion{1, 0, "0.2.0", ""}});
  EXPECT_TRUE(out.empty());
  encodeFarewell(out, {2, std::string("a\0", 2), std::nullopt});
  EXPECT_TRUE(out.empty());
}

TEST(Farewell, RandomRoundTripsAndCuts) {
  std::mt19937_64 rng(0x10);
  for (int round = 0; round < 300; ++round) {
    // Codes run from 0 to 22, because the encoder refuses 23.
    Farewell f{static_cast<uint8_t>(rng() % 23), std::string(rng() % 200, 'q'), std::nullopt};
    if (rng() % 2) f.versionBlock = FarewellVersion{1, static_cast<uint16_t>(1 + rng() % 100), "0.2.0", "h"};
    Bytes bytes;
    encodeFarewell(bytes, f);
    const DecodedFarewell back = decodeFarewell(ExactBuffer(bytes).span());
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(back.farewell.code, f.code);
    EXPECT_EQ(back.farewell.reason, f.reason);
    EXPECT_EQ(back.farewell.versionBlock.has_value(), f.versionBlock.has_value());
    // Cuts before the presence byte fail; a Farewell may end after its text.
    const size_t textEnd = bytes.size() - 1 - (f.versionBlock ? 2 + 6 + 2 : 0);
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
      const bool ok = decodeFarewell(ExactBuffer(std::span<const uint8_t>(bytes.data(), cut)).span()).ok;
      EXPECT_EQ(ok, cut == textEnd) << cut;
    }
    bytes.push_back(0);
    EXPECT_FALSE(decodeFarewell(bytes).ok);
  }
  EXPECT_EQ(farewellMessage(7), "This workspace moved to another connection.");
  // A code with no message of its own gets the general text.
  EXPECT_EQ(farewellMessage(200), "The connection ended.");
}

}  // namespace
}  // namespace talvenrik
