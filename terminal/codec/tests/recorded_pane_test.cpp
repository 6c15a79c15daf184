// The replay's claims on recorded panes: who may have which pane's terminal.

#include <gtest/gtest.h>

#include <set>

#include "terminal/codec/snapshot_restore.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

// Passed both as the claims' own key and as the caller's key; 8 and 99 in the tests below act as
// the keys of other owners.
constexpr uint64_t kOwnKey = 7;

// A host that holds one terminal for every pane number and knows which
// panes have gone.
class HostWithPanes final : public RecordedPaneSource {
 public:
  Terminal terminal{1};
  std::set<uint32_t> gone;

  bool paneGone(uint32_t pane, uint64_t) const override { return gone.count(pane) != 0; }
  // The same pointer comes back for any number, so these tests tell a grant from a refusal but not
  // which pane was served.
  Terminal* hostTerminal(uint32_t) override { return &terminal; }
};

// 4294967296 is 2^32, which would wrap to 0 if it were narrowed to 32 bits. The count of 1 shows
// that the two refusals left no claim behind.
TEST(RecordedPanes, NumbersOutsideTheRangeGiveNone) {
  HostWithPanes host;
  RecordedPaneClaims claims(host, kOwnKey);
  EXPECT_EQ(claims.terminalForRecordedPane(0, kOwnKey), nullptr);
  EXPECT_EQ(claims.terminalForRecordedPane(4294967296ull, kOwnKey), nullptr);
  EXPECT_EQ(claims.terminalForRecordedPane(4294967295ull, kOwnKey), &host.terminal);
  EXPECT_EQ(claims.claimCount(), 1u);
}

TEST(RecordedPanes, TheDefaultSourceHasNoTerminal) {
  RecordedPaneSource none;
  RecordedPaneClaims claims(none, kOwnKey);
  EXPECT_EQ(claims.terminalForRecordedPane(3, kOwnKey), nullptr);
  Terminal own(1);
  // A pin answers for its own pane number without the source having a terminal, so pane 3 is
  // served and pane 4 still is not.
  claims.pin(&own, 3);
  EXPECT_EQ(claims.terminalForRecordedPane(3, kOwnKey), &own);
  EXPECT_EQ(claims.terminalForRecordedPane(4, kOwnKey), nullptr);
}

TEST(RecordedPanes, ASinglePaneReplayGivesItsTerminalOnce) {
  RecordedPaneSource none;
  RecordedPaneClaims claims(none, kOwnKey);
  Terminal own(1);
  claims.serveSinglePane(&own);
  // The single terminal goes to the first request, even under a key that is not the replay's.
  // After that the same pane and key get nothing.
  EXPECT_EQ(claims.terminalForRecordedPane(9, 99), &own);
  EXPECT_EQ(claims.terminalForRecordedPane(9, 99), nullptr);
  EXPECT_EQ(claims.terminalForRecordedPane(10, kOwnKey), nullptr);
}

TEST(RecordedPanes, AClaimBelongsToItsOwner) {
  HostWithPanes host;
  RecordedPaneClaims claims(host, kOwnKey);
  EXPECT_EQ(claims.terminalForRecordedPane(5, 8), nullptr);  // a new claim needs the replay's own key
  EXPECT_EQ(claims.terminalForRecordedPane(5, kOwnKey), &host.terminal);
  EXPECT_EQ(claims.terminalForRecordedPane(5, kOwnKey), &host.terminal);
  EXPECT_EQ(claims.terminalForRecordedPane(5, 8), nullptr);
}

TEST(RecordedPanes, AtMost256ClaimsUntilPanesGo) {
  HostWithPanes host;
  RecordedPaneClaims claims(host, kOwnKey);
  for (uint64_t pane = 1; pane <= 256; ++pane) ASSERT_NE(claims.terminalForRecordedPane(pane, kOwnKey), nullptr);
  EXPECT_EQ(claims.terminalForRecordedPane(257, kOwnKey), nullptr);
  EXPECT_EQ(claims.terminalForRecordedPane(200, kOwnKey), &host.terminal);  // claimed already
  // The table is full, so pane 257 gets in only because pane 17 has gone. One claim leaves and one
  // enters, which keeps the count at 256.
  host.gone.insert(17);
  EXPECT_EQ(claims.terminalForRecordedPane(257, kOwnKey), &host.terminal);
  EXPECT_EQ(claims.claimCount(), 256u);
}

}  // namespace
}  // namespace talvenrik
