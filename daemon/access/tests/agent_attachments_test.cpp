// The agents' attachment table and the live approvals it holds, released by
// client, session and principal as the paths that end them do.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon/daemon.h"
#include "daemon/sessions/session.h"

namespace talvenrik {
namespace agent_attachment_tests {

CapabilityKey approvalOf(const AgentAttachmentEntry& entry) {
  return CapabilityKey{.code = entry.approvalCode, .level = entry.approvalOrigin, .principal = entry.principal};
}

// Sessions 1 and 2; on session 1 the agent "token:a" holds attachment 10
// through clients 3 and 4, and attachment 11 through client 3 alone; "token:b"
// holds attachment 20 on session 2 through clients 5 and 6.
struct AgentTable {
  AgentTable() {
    for (uint32_t id : {1u, 2u}) {
      auto session = std::make_unique<Session>();
      session->id = id;
      daemon.sessionTable.sessions.push_back(std::move(session));
    }
    // The approval keys are (11, 1, token:a), (12, 1, token:a) and (11, 2, token:b), so code 11
    // occurs under two principals. The list at the end of a row names the sessions whose panes the
    // attachment covers; in the second and third rows that is not the session it is held on.
    daemon.consentState.agentAttachments = {
        {10, 11, 1, "token:a", 1, 3, 4, {1}},
        {11, 12, 1, "token:a", 1, 3, 0, {2}},
        {20, 11, 2, "token:b", 2, 5, 6, {3}},
    };
    for (const AgentAttachmentEntry& entry : daemon.consentState.agentAttachments)
      daemon.consentState.liveApprovals.insert(approvalOf(entry));
    // Session 1 carries attachment 10 from the table. Session 2 carries 99, which is in no row, so
    // releasing 20 must not touch it.
    daemon.sessionTable.sessions[0]->agentAttachment = {10, true, "helper"};
    daemon.sessionTable.sessions[1]->agentAttachment = {99, true, "other"};
  }
  // The sessions go while the rest of the daemon still stands.
  ~AgentTable() { daemon.sessionTable.sessions.clear(); }

  std::vector<uint64_t> left() const {
    std::vector<uint64_t> ids;
    for (const AgentAttachmentEntry& entry : daemon.consentState.agentAttachments) ids.push_back(entry.attachmentId);
    return ids;
  }
  bool approvalLive(uint16_t code, uint8_t origin, const std::string& principal) const {
    return daemon.consentState.liveApprovals.contains(CapabilityKey{code, origin, principal});
  }

  Daemon daemon;
};

// The table is a base class, so a test can use the fixture's own copy or build fresh ones beside
// it.
struct AgentAttachments : testing::Test, AgentTable {};

TEST_F(AgentAttachments, ReleasesMatchTheirClientsSessionsAndPrincipals) {
  struct Case {
    const char* what;
    std::function<void(Daemon&)> release;
    std::vector<uint64_t> left;
    bool approvalOf10Live;
  };
  // The cases pin down what counts as a match. Client 3 or 4 alone is enough to end attachment 10.
  // "token:" matches nothing, as a prefix is not enough. "token:a on 2" finds nothing although
  // attachment 11 covers session 2's pane, since it is held on session 1.
  const Case cases[] = {
      // The entry of client 3 alone stays when client 3 goes.
      {"client 3", [](Daemon& d) { d.releaseAgentAttachmentsOfClient(3); }, {11, 20}, false},
      {"client 4", [](Daemon& d) { d.releaseAgentAttachmentsOfClient(4); }, {11, 20}, false},
      {"client 7", [](Daemon& d) { d.releaseAgentAttachmentsOfClient(7); }, {10, 11, 20}, true},
      {"session 1", [](Daemon& d) { d.releaseAgentAttachmentsOnSession(1); }, {20}, false},
      // Releases by principal leave the live approvals in place.
      {"token:a", [](Daemon& d) { d.releaseAgentAttachmentsOfPrincipal("token:a"); }, {20}, true},
      {"token:a on 2", [](Daemon& d) { d.releaseAgentAttachmentsOfPrincipalOnSession("token:a", 2); }, {10, 11, 20},
       true},
      {"token:a on 1", [](Daemon& d) { d.releaseAgentAttachmentsOfPrincipalOnSession("token:a", 1); }, {20}, true},
      {"token:", [](Daemon& d) { d.releaseAgentAttachmentsOfPrincipal("token:"); }, {10, 11, 20}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A release changes the table, so each case starts from a new one.
    AgentTable fresh;
    c.release(fresh.daemon);
    EXPECT_EQ(fresh.left(), c.left);
    EXPECT_EQ(fresh.approvalLive(11, 1, "token:a"), c.approvalOf10Live);
    // Session 1's current attachment goes with entry 10.
    const bool tenLeft = std::find(c.left.begin(), c.left.end(), 10u) != c.left.end();
    EXPECT_EQ(fresh.daemon.sessionTable.sessions[0]->agentAttachment.held, tenLeft);
    EXPECT_EQ(fresh.daemon.sessionTable.sessions[0]->agentAttachment.text.empty(), !tenLeft);
  }
}

TEST_F(AgentAttachments, ASessionCarryingAnotherAttachmentKeepsIt) {
  // Client 5 is one of two holders of attachment 20, which is enough to release it with its
  // approval. Session 2 carries 99, so what it shows stays.
  daemon.releaseAgentAttachmentsOfClient(5);
  EXPECT_EQ(left(), (std::vector<uint64_t>{10, 11}));
  EXPECT_FALSE(approvalLive(11, 2, "token:b"));
  EXPECT_TRUE(daemon.sessionTable.sessions[1]->agentAttachment.held);
  EXPECT_EQ(daemon.sessionTable.sessions[1]->agentAttachment.id, 99u);
  EXPECT_EQ(daemon.sessionTable.sessions[1]->agentAttachment.text, "other");
}

TEST_F(AgentAttachments, ASessionsEndReleasesItsAttachments) {
  // The end of a session must leave the same table as a release on it: attachments 10 and 11 go,
  // 20 stays.
  daemon.onSessionTerminated(1);
  EXPECT_EQ(left(), std::vector<uint64_t>{20});
  EXPECT_FALSE(approvalLive(12, 1, "token:a"));
  EXPECT_TRUE(approvalLive(11, 2, "token:b"));
}

TEST_F(AgentAttachments, AReleaseTellsTheClientsShowingItsPanes) {
  // Clients 30, 31 and 32 show the panes of sessions 1, 3 and 2.
  for (const auto& [id, session] : {std::pair{30u, 1u}, {31u, 3u}, {32u, 2u}}) {
    Client client;
    client.clientId = id;
    client.sessionBindings = {session};
    client.attachment = std::make_unique<Attachment>(AttachmentSettings{}, HostDescription{}, AttachmentHooks{}, id);
    // Cleared first, so that a flag found set later comes from a release.
    client.attachment->presencePending = false;
    daemon.clientTable.clients.push_back(std::move(client));
  }
  const auto told = [&] {
    std::vector<uint32_t> ids;
    for (const Client& client : daemon.clientTable.clients) {
      if (client.attachment->presencePending) ids.push_back(client.clientId);
    }
    return ids;
  };
  // Attachment 20 covers session 3's pane.
  daemon.releaseAgentAttachmentsOfPrincipal("token:b");
  // Client 31 is told and not 32: what counts is the pane covered, session 3's, and not session 2,
  // where attachment 20 is held.
  EXPECT_EQ(told(), std::vector<uint32_t>{31});
  // Attachments 10 and 11 cover sessions 1 and 2.
  daemon.releaseAgentAttachmentsOnSession(1);
  // The flags are not cleared in between, so 31 is left over from the first release; 30 and 32 are
  // new.
  EXPECT_EQ(told(), (std::vector<uint32_t>{30, 31, 32}));
}

TEST_F(AgentAttachments, RevokingAGrantForgetsThePrincipalsLiveApprovals) {
  daemon.consentState.capabilityGrants[CapabilityKey{11, 1, "token:a"}] = CapabilityGrant{kGrantSession, 1};
  // This approval belongs to no attachment in the table, so it goes only if the revocation clears
  // approvals by principal.
  daemon.consentState.liveApprovals.insert(CapabilityKey{5, 0, "token:a"});
  ManagementRequest request;
  request.method = static_cast<uint8_t>(ManagementMethod::RevokeGrant);
  // The grant's key as text: code 11, origin 1, then the principal, which holds a colon of its
  // own.
  request.identity = "capability:11:1:token:a";
  request.daemonInstance = daemon.hostFacts.instanceId;
  Client manager;
  manager.clientId = 40;
  ManagementFollowUp followUp;
  const ManagementResult result = daemon.manage(manager, request, followUp);
  EXPECT_EQ(result.status, static_cast<uint8_t>(ManagementStatus::Success)) << result.detail;
  // Revoking one grant ends more than its own key: all three approvals of token:a go, and both its
  // attachments, while token:b keeps its own.
  EXPECT_FALSE(approvalLive(11, 1, "token:a"));
  EXPECT_FALSE(approvalLive(12, 1, "token:a"));
  EXPECT_FALSE(approvalLive(5, 0, "token:a"));
  EXPECT_TRUE(approvalLive(11, 2, "token:b"));
  EXPECT_EQ(left(), std::vector<uint64_t>{20});
}

TEST_F(AgentAttachments, TheLastConnectionOfAPrincipalTakesItsLiveApprovalsAlong) {
  // Clients 50 and 51 connect as "token:a", client 52 as "token:b".
  for (const auto& [id, fingerprint] : {std::pair{50u, "a"}, {51u, "a"}, {52u, "b"}}) {
    Client client;
    client.clientId = id;
    client.hasToken = true;
    client.tokenFingerprint = fingerprint;
    daemon.clientTable.clients.push_back(std::move(client));
  }
  // removeClient takes a table index. The test counts on the slots staying where they are: after
  // this call index 1 is still client 51 and index 2 client 52.
  daemon.removeClient(0);
  // Client 51 is still connected as token:a, so the approvals stay until it goes too.
  EXPECT_TRUE(approvalLive(11, 1, "token:a"));
  EXPECT_TRUE(approvalLive(12, 1, "token:a"));
  daemon.removeClient(1);
  EXPECT_FALSE(approvalLive(11, 1, "token:a"));
  EXPECT_FALSE(approvalLive(12, 1, "token:a"));
  EXPECT_TRUE(approvalLive(11, 2, "token:b"));
  // A client already on its way out does not hold them.
  daemon.clientTable.clients[2].closing = true;
  Client again;
  again.clientId = 53;
  again.hasToken = true;
  again.tokenFingerprint = "b";
  daemon.clientTable.clients.push_back(std::move(again));
  // Index 3 is client 53. Client 52 has the same principal but is closing, so it does not keep the
  // approval alive.
  daemon.removeClient(3);
  EXPECT_FALSE(approvalLive(11, 2, "token:b"));
}

TEST(SessionCapabilityGrants, OnlyThePrincipalsGrantsForThatSessionGo) {
  CapabilityGrants grants;
  grants[CapabilityKey{11, 1, "token:a"}] = CapabilityGrant{kGrantSession, 1};
  grants[CapabilityKey{12, 1, "token:a"}] = CapabilityGrant{kGrantSession, 2};
  grants[CapabilityKey{13, 1, "token:a"}] = CapabilityGrant{kGrantLasting, 1};
  grants[CapabilityKey{14, 1, "token:a"}] = CapabilityGrant{kGrantOnce, 1};
  grants[CapabilityKey{11, 1, "token:b"}] = CapabilityGrant{kGrantSession, 1};
  // Only the first grant matches in kind, session and principal. The others each miss on one of
  // these: session 2, a lasting grant, a grant for once, and another principal. Four of the five
  // must therefore remain.
  eraseSessionCapabilityGrants(grants, "token:a", 1);
  EXPECT_FALSE(grants.contains(CapabilityKey{11, 1, "token:a"}));
  EXPECT_EQ(grants.size(), 4u);
}

TEST(ClientPrincipalText, ATokenWithoutAFingerprintFallsBackToTheStoredPrincipal) {
  struct Case {
    bool hasToken;
    std::string fingerprint;
    std::string expected;
  };
  // The "token:" form needs both the flag and a fingerprint. With either one missing the
  // executable path is used, so an empty fingerprint does not give a bare "token:".
  const Case cases[] = {
      {true, "ab12", "token:ab12"},
      {true, "", "/usr/bin/agent"},
      {false, "ab12", "/usr/bin/agent"},
  };
  for (const Case& c : cases) {
    Client client;
    client.hasToken = c.hasToken;
    client.tokenFingerprint = c.fingerprint;
    client.peerExecutablePath = "/usr/bin/agent";
    EXPECT_EQ(clientPrincipalText(client), c.expected) << c.fingerprint;
  }
}

}  // namespace agent_attachment_tests
}  // namespace talvenrik
