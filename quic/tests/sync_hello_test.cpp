/*
 * Exercises the sync hello code from outside: what collectSyncHello accepts, refuses or waits for,
 * that splitting a stream into chunks changes neither the hello nor where it ends, that a resume
 * hello survives encoding and decoding, and that syncResumeProof and sameSecretText tell differing
 * inputs apart. The tests share no state; tokenHello builds input for the first two.
 */
#include <gtest/gtest.h>

#include <vector>

#include "quic/sync_hello.h"

namespace talvenrik {
namespace {

// Fills the token with 1, 2, 3 and so on, so a dropped or moved byte shows up in a comparison.
std::vector<uint8_t> tokenHello(std::size_t length) {
  std::vector<uint8_t> token(length);
  for (std::size_t i = 0; i < length; ++i) token[i] = static_cast<uint8_t>(i + 1);
  return encodeSyncTokenHello(token);
}

// The two flags give three outcomes: complete, refused, or neither, which means more bytes are
// needed. {1, 5, 1, 2} announces five token bytes and brings two, so it is neither, while {1, 65}
// is refused on its length alone.
TEST(SyncHello, KindsAndLengthsDecideAcceptance) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool complete;
    bool refused;
  };
  std::vector<uint8_t> resume = encodeSyncResumeHello({{1, 2}, {}});
  const std::vector<Case> cases = {
      {"kind 0", {0, 1, 2}, false, true},
      {"kind 3", {3}, false, true},
      {"token length 0", {1, 0, 9}, false, true},
      {"token length 65", {1, 65}, false, true},
      {"token length 1", tokenHello(1), true, false},
      {"token length 64", tokenHello(64), true, false},
      {"token cut short", {1, 5, 1, 2}, false, false},
      {"resume proof", resume, true, false},
      {"resume proof one byte short", std::vector<uint8_t>(resume.begin(), resume.end() - 1), false, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    std::vector<uint8_t> gathered;
    const SyncHelloProgress progress = collectSyncHello(gathered, test.bytes);
    EXPECT_EQ(progress.complete, test.complete);
    EXPECT_EQ(progress.refused, test.refused);
  }
}

// A hello split down to one byte per chunk is collected exactly as one chunk
// would be, and the bytes that follow it stay with the chunk.
TEST(SyncHello, ChunkingDoesNotChangeTheHello) {
  for (const std::vector<uint8_t>& hello : {tokenHello(32), encodeSyncResumeHello({{7, 9}, {}})}) {
    std::vector<uint8_t> stream = hello;
    stream.insert(stream.end(), {0xAA, 0xBB, 0xCC});
    for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{5}, stream.size()}) {
      SCOPED_TRACE(piece);
      std::vector<uint8_t> gathered;
      std::size_t at = 0;
      SyncHelloProgress progress;
      while (at < stream.size()) {
        const std::size_t take = std::min(piece, stream.size() - at);
        progress = collectSyncHello(gathered, {stream.data() + at, take});
        ASSERT_FALSE(progress.refused);
        if (progress.complete) {
          // In the finishing chunk only the hello's own bytes count. A 34-byte hello in pieces of
          // 5 has 30 bytes gathered when its last chunk comes, so consumed must be 4 and at ends
          // on 34.
          at += progress.consumed;
          break;
        }
        EXPECT_EQ(progress.consumed, take);
        at += take;
      }
      ASSERT_TRUE(progress.complete);
      EXPECT_EQ(gathered, hello);
      EXPECT_EQ(at, hello.size()) << "the bytes after the hello are left for the reader";
    }
  }
}

TEST(SyncHello, ResumeHelloRoundTripsAndTheProofBindsEveryInput) {
  SyncResumeHello hello{{0x0102030405060708ULL, 0x1112131415161718ULL}, {}};
  // A non-zero proof byte, so that a proof lost on the way would fail the comparison.
  hello.proof[0] = 0x42;
  const std::vector<uint8_t> bytes = encodeSyncResumeHello(hello);
  ASSERT_EQ(bytes.size(), kSyncResumeHelloLength);
  EXPECT_EQ(bytes[1], 0x08) << "the low half first, little-endian";
  const SyncResumeHello back = decodeSyncResumeHello(bytes);
  EXPECT_EQ(back.attachment, hello.attachment);
  EXPECT_EQ(back.proof, hello.proof);

  std::array<uint8_t, 32> exported{};
  std::array<uint8_t, 16> key{};
  exported[3] = 1;
  key[5] = 2;
  const U128 attachment{3, 4};
  const U128 host{5, 6};
  const auto proof = syncResumeProof(exported, key, attachment, host);
  EXPECT_EQ(proof, syncResumeProof(exported, key, attachment, host));
  auto otherExport = exported;
  otherExport[0] ^= 1;
  auto otherKey = key;
  otherKey[15] ^= 1;
  EXPECT_NE(proof, syncResumeProof(otherExport, key, attachment, host));
  EXPECT_NE(proof, syncResumeProof(exported, otherKey, attachment, host));
  // Only the high half differs here; the next line swaps the halves of host, which a proof blind
  // to their order would miss.
  EXPECT_NE(proof, syncResumeProof(exported, key, {3, 5}, host));
  EXPECT_NE(proof, syncResumeProof(exported, key, attachment, {6, 5}));
}

TEST(SyncHello, SecretComparisons) {
  EXPECT_TRUE(sameSecretText("abc", "abc"));
  EXPECT_FALSE(sameSecretText("abc", "abd"));
  // A shared prefix is not enough: the lengths must match too.
  EXPECT_FALSE(sameSecretText("abc", "abcd"));
  EXPECT_FALSE(sameSecretText("", "a"));
  EXPECT_TRUE(sameSecretText("", ""));
}

}  // namespace
}  // namespace talvenrik
