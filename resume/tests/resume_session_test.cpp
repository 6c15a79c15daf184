#include "resume/resume_session.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "protocol/frame.h"
#include "protocol/welcome.h"

namespace talvenrik {
namespace {

using Bytes = std::vector<uint8_t>;

struct Frame {
  uint8_t kind = 0;
  Bytes payload;
};

// The one whole frame `bytes` must hold.
Frame onlyFrame(const Bytes& bytes) {
  FrameHeader header;
  HeaderFault fault = HeaderFault::None;
  EXPECT_EQ(parseFrameHeader(bytes.data(), bytes.size(), header, fault), HeaderResult::Complete);
  EXPECT_EQ(bytes.size(), header.headerSize + header.payloadLength);
  return {header.kind, Bytes(bytes.begin() + header.headerSize, bytes.end())};
}

Greet plainGreet() {
  Greet greet;
  greet.version = "0.2.0";
  greet.buildIdentity = hostBuildIdentity();
  greet.clientIdentity = {7, 9};
  greet.target.clientName = "resume";
  greet.facts.rows = 24;
  greet.facts.columns = 80;
  greet.capabilities = 31;
  return greet;
}

// A Greet whose payload is exactly `size` bytes (65500 to 65536): sixty
// panes of 64 ranges each, the rest made up by the workspace name.
Greet greetOfSize(uint64_t size) {
  Greet greet = plainGreet();
  GreetResume& resume = greet.resume.emplace();
  resume.attachment = {1, 2};
  for (uint64_t p = 0; p < 60; ++p) {
    GreetPaneEntry& entry = resume.panes.emplace_back();
    entry.paneIdentity = {p, p};
    for (uint64_t r = 0; r < kMaxPaneRanges; ++r) entry.ranges.push_back({r * 10, r * 10 + 5});
  }
  greet.target.workspaceName.assign(128, 'w');  // a two-byte length from here on
  greet.target.workspaceName.append(size - encodeGreet(greet)->size(), 'w');
  return greet;
}

// A session holding one pane with an incoming transfer, a mark and queued
// items, as the refusal must release them.
ResumeSession sessionWithAPane(Greet greet) {
  ResumeSession session(std::move(greet), "0.2.0", "laptop");
  SessionBinding& binding = session.bindings.emplace_back();
  binding.number = 3;
  binding.items.push_back({3, session.transferIds.take(), Bytes(10, 1)});
  session.transferSlots[0] = {true, 3, session.transferIds.take(), Bytes(5, 2)};
  session.transferMarks[0] = {true, 3};
  session.queuedItems.push_back({3, session.transferIds.take(), Bytes(7, 3)});
  session.queuedItems.push_back({4, session.transferIds.take(), Bytes(2, 4)});
  session.queuedBytes = 9;
  session.outgoingTransfers[0] = Bytes(100, 5);
  return session;
}

TEST(ResumeSession, GreetsWithItsFieldsAsOneFrame) {
  for (const uint64_t size : {uint64_t{65500}, kMaxFramePayload}) {
    ResumeSession session = sessionWithAPane(greetOfSize(size));
    session.encodeGreet();
    const Frame frame = onlyFrame(session.outbound);
    EXPECT_EQ(frame.kind, kind(FrameKind::Greet));
    EXPECT_EQ(frame.payload.size(), size);
    const Greet back = decodeGreet(frame.payload);
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(back.target.workspaceName, session.greet.target.workspaceName);
    EXPECT_EQ(back.resume->panes.size(), 60u);
    EXPECT_TRUE(session.greeted);
    EXPECT_EQ(session.state, ResumeSessionState::New);
    EXPECT_EQ(session.bindings.size(), 1u);  // a Greet that went out keeps the panes
    EXPECT_EQ(session.transferIds.inUse(), 4u);
  }
}

TEST(ResumeSession, AGreetThatCannotBeEncodedBecomesAFarewellAndReleasesThePanes) {
  Greet badVisibility = plainGreet();
  badVisibility.facts.visibility = 3;
  Greet resumedControl = plainGreet();
  resumedControl.target.kind = static_cast<uint8_t>(TargetKind::Control);
  resumedControl.resume.emplace();
  for (Greet greet : {greetOfSize(kMaxFramePayload + 1), badVisibility, resumedControl}) {
    ResumeSession session = sessionWithAPane(std::move(greet));
    session.encodeGreet();
    const Frame frame = onlyFrame(session.outbound);
    ASSERT_EQ(frame.kind, kind(FrameKind::Farewell));
    const DecodedFarewell farewell = decodeFarewell(frame.payload);
    ASSERT_TRUE(farewell.ok);
    EXPECT_EQ(farewell.farewell.code, 2);
    EXPECT_EQ(farewell.farewell.reason, "the complete Greet cannot be encoded");
    ASSERT_TRUE(farewell.farewell.versionBlock.has_value());
    EXPECT_EQ(farewell.farewell.versionBlock->protocol, kProtocolNumber);
    EXPECT_EQ(farewell.farewell.versionBlock->version, "0.2.0");
    EXPECT_EQ(farewell.farewell.versionBlock->hostName, "laptop");

    EXPECT_FALSE(session.greeted);
    EXPECT_EQ(session.state, ResumeSessionState::Closing);
    EXPECT_EQ(session.closingReason, 2);
    EXPECT_TRUE(session.farewellSent);
    EXPECT_TRUE(session.bindings.empty());
    EXPECT_FALSE(session.transferSlots[0].active);
    EXPECT_FALSE(session.transferMarks[0].active);
    EXPECT_TRUE(session.outgoingTransfers[0].empty());
    // Only the item queued for another binding number stays, with its id.
    ASSERT_EQ(session.queuedItems.size(), 1u);
    EXPECT_EQ(session.queuedItems[0].bindingNumber, 4u);
    EXPECT_EQ(session.queuedBytes, 2u);
    EXPECT_EQ(session.transferIds.inUse(), 1u);
  }
}

TEST(ResumeSession, DroppingANumberWithoutABindingStillEmptiesItsQueue) {
  ResumeSession session = sessionWithAPane(plainGreet());
  session.dropPane(4);
  ASSERT_EQ(session.queuedItems.size(), 1u);
  EXPECT_EQ(session.queuedItems[0].bindingNumber, 3u);
  EXPECT_EQ(session.queuedBytes, 7u);
  EXPECT_EQ(session.transferIds.inUse(), 3u);
  EXPECT_EQ(session.transferIds.take(), 4u);  // the given-back id comes first
}

}  // namespace
}  // namespace talvenrik
