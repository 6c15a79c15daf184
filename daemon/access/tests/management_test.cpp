// The management calls on a daemon in memory: the token store, its
// activity history and the permission stores in a temporary directory,
// clients without connections.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "core/sha256.h"
#include "core/tests/scratch_directory.h"
#include "daemon/daemon.h"
#include "daemon/access/store_files.h"
#include "daemon/control/tests/listening_socket.h"

namespace talvenrik {
namespace {

using test_support::readText;
using test_support::ScopedEnv;
using test_support::ScratchDirectory;
using test_support::writeText;

// The instance number the daemon and the requests share. A request with another number is taken to
// be meant for an earlier run of the host.
constexpr uint64_t kManagedInstance = 77;

// Records in the store's activity history that "tester" granted the key.
bool recordGrantHistory(const std::string& storePath, const std::string& key) {
  // Reads the history from its path before recording, so that the new activity joins what is
  // already there.
  ManagementMetadata history;
  readManagementMetadata(history, storePath);
  return recordManagementActivity(history, key, static_cast<uint64_t>(::time(nullptr)), "tester");
}

// A daemon with one managing client. Tests send their calls through run and then look at the
// result, the follow-up, the daemon's memory and the store files.
struct ManagedDaemon : testing::Test {
  ManagedDaemon() {
    daemon.hostFacts.instanceId = kManagedInstance;
    daemon.tokenState.tokenStorePath = scratch.file("tokens");
    daemon.consentState.consentStore = ConsentStore(scratch.file("consent"));
    daemon.consentState.grantStore = CapabilityGrantStore(scratch.file("capability_grants"));
    // Comes last, when the stores are in place. The manager is thereby the first client in the
    // table, and clients added by a test come after it.
    manager = addClient("");
  }

  // Adds a local client and returns its index. An empty fingerprint leaves it without a token; any
  // other gives it one with scopes 0x03.
  std::size_t addClient(const std::string& fingerprint) {
    Client client;
    client.clientId = daemon.clientTable.nextConnectionId++;
    client.greeted = true;
    client.isLocal = 1;
    client.peerExecutablePath = "/usr/bin/agent";
    if (!fingerprint.empty()) {
      client.hasToken = true;
      client.tokenFingerprint = fingerprint;
      client.tokenScopes = 0x03;
    }
    daemon.clientTable.clients.push_back(std::move(client));
    return daemon.clientTable.clients.size() - 1;
  }

  // Sets the method and the instance first and calls fill afterwards, so a test can override
  // either of them.
  ManagementResult run(ManagementMethod method, auto fill) {
    ManagementRequest request;
    request.method = static_cast<uint8_t>(method);
    request.daemonInstance = kManagedInstance;
    fill(request);
    // Cleared before the call, so what a test finds in followUp belongs to the latest call and not
    // to an earlier one.
    followUp = {};
    return daemon.manage(daemon.clientTable.clients[manager], request, followUp);
  }
  ManagementResult list() {
    return run(ManagementMethod::List, [](ManagementRequest&) {});
  }
  ManagementResult issue(std::string label, uint8_t scopes, uint64_t expiry) {
    return run(ManagementMethod::IssueToken, [&](ManagementRequest& r) {
      r.label = label;
      r.scopes = scopes;
      r.expiryUnix = expiry;
    });
  }
  // Serves both kinds of revocation: identity is a fingerprint for RevokeToken and a grant's
  // identifier for RevokeGrant.
  ManagementResult revoke(ManagementMethod method, const std::string& identity) {
    return run(method, [&](ManagementRequest& r) { r.identity = identity; });
  }

  // Static, so that lambdas without a capture can call it too.
  static uint64_t now() { return static_cast<uint64_t>(::time(nullptr)); }

  // The order of the members matters: the environment variable needs the directory's path, and the
  // daemon is built when both are in place. Destruction runs the other way round.
  ScratchDirectory scratch;
  // The listing walks the control directory: keep it inside the scratch.
  ScopedEnv home{"TALVENRIK_HOME", scratch.path().c_str()};
  Daemon daemon;
  std::size_t manager = 0;
  ManagementFollowUp followUp;
};

// Apart from its instance the request is fit to issue a token, so the instance is the one thing
// that can make it fail.
TEST_F(ManagedDaemon, AnOlderInstanceChangesNothing) {
  const ManagementResult result = run(ManagementMethod::IssueToken, [](ManagementRequest& r) {
    // Replaces the number run has filled in: 76 against the daemon's 77.
    r.daemonInstance = kManagedInstance - 1;
    r.label = "mg";
    r.scopes = 1;
    r.expiryUnix = now() + 60;
  });
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.detail, "The host restarted; refresh before making changes");
  // The answer carries the current instance, which a client needs for its next attempt.
  EXPECT_EQ(result.daemonInstance, kManagedInstance);
  EXPECT_TRUE(readTokenStore(daemon.tokenState.tokenStorePath).empty());
  // The method set by run is overwritten with 6, because run itself accepts nothing but named
  // methods.
  const ManagementResult unknown = run(ManagementMethod::List, [](ManagementRequest& r) { r.method = 6; });
  EXPECT_EQ(unknown.detail, "Unknown management operation");
  const ManagementResult terminate = run(ManagementMethod::TerminateSession, [](ManagementRequest&) {});
  EXPECT_EQ(terminate.status, 1);
}

TEST_F(ManagedDaemon, TheListingProbesEveryOtherHostOfTheControlDirectory) {
  ASSERT_EQ(::chmod(scratch.path().c_str(), 0700), 0);
  // These sockets listen but nothing ever answers on them. A connection to a listening Unix socket
  // succeeds without an accept, so the listing has to finish without waiting for a reply.
  UniqueFd first = test_support::listeningSocket(scratch.file("host-00000000000000aa.sock"));
  UniqueFd second = test_support::listeningSocket(scratch.file("host-00000000000000bb.sock"));
  ASSERT_TRUE(first.valid() && second.valid());
  EXPECT_EQ(list().status, 0);
  // Each host saw a connection of this user; none was asked for anything.
  for (const UniqueFd* host : {&first, &second}) {
    ASSERT_EQ(::fcntl(host->get(), F_SETFL, O_NONBLOCK), 0);  // no connection must fail, not hang
    // The connection waits in the socket's queue until it is accepted, so it can still be picked
    // up here after the listing has ended.
    UniqueFd seen(::accept4(host->get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    EXPECT_TRUE(seen.valid());
  }
}

// Disconnecting is reported in followUp.disconnect and not carried out by the call itself, so the
// table stays the same from case to case.
TEST_F(ManagedDaemon, DisconnectNamesAnotherLiveClient) {
  const std::size_t agent = addClient(std::string(64, 'a'));
  const uint32_t agentId = daemon.clientTable.clients[agent].clientId;
  struct Case {
    uint32_t client;
    uint8_t status;
    std::string_view detail;
    std::vector<uint32_t> disconnect;
  };
  // One case for each outcome: the caller's own id is refused with 3, an id nobody has gives 2,
  // and another client's id gives 0 and appears in the follow-up.
  const Case cases[] = {
      {daemon.clientTable.clients[manager].clientId, 3, "The management connection cannot disconnect itself", {}},
      {999, 2, "This client is no longer attached", {}},
      {agentId, 0, "", {agentId}},
  };
  for (const Case& c : cases) {
    const ManagementResult result =
        run(ManagementMethod::DisconnectClient, [&](ManagementRequest& r) { r.client = c.client; });
    EXPECT_EQ(result.status, c.status) << c.client;
    EXPECT_EQ(result.detail, c.detail) << c.client;
    EXPECT_EQ(followUp.disconnect, c.disconnect) << c.client;
  }
  // A client on its way out counts as gone: the id that gave status 0 a moment ago now gives 2,
  // although its entry is still in the table.
  daemon.clientTable.clients[agent].closing = true;
  EXPECT_EQ(run(ManagementMethod::DisconnectClient, [&](ManagementRequest& r) { r.client = agentId; }).status, 2);
}

// Follows a token from being issued, through its line in the store, to the listing, where the
// token and the client using it are tied together by the fingerprint.
TEST_F(ManagedDaemon, IssuedTokenIsStoredByItsFingerprintAndListed) {
  const uint64_t expiry = now() + 3600;
  const ManagementResult result = issue("mg", 23, expiry);
  ASSERT_EQ(result.status, 0) << result.detail;
  // The token is 64 lower-case hexadecimal digits, the same form as its fingerprint, so the two
  // cannot be told apart by looks.
  ASSERT_EQ(result.issuedToken.size(), 64u);
  EXPECT_EQ(result.issuedToken.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The store gets the hash of the token's text. The token itself appears in the result alone and
  // cannot be recovered from the file.
  const std::string fingerprint = sha256Hex(result.issuedToken);
  // Compares the whole file, which fixes the layout of a line: fingerprint, scopes in decimal,
  // expiry and label, separated by single spaces.
  EXPECT_EQ(readText(daemon.tokenState.tokenStorePath), fingerprint + " 23 " + std::to_string(expiry) + " mg\n");

  const std::size_t agent = addClient(fingerprint);
  const ManagementResult listing = list();
  ASSERT_EQ(listing.tokens.size(), 1u);
  EXPECT_EQ(listing.tokens[0].fingerprint, fingerprint);
  EXPECT_EQ(listing.tokens[0].scopes, 23);
  // The line checked above has no creation time, so this value is kept elsewhere. Five seconds
  // allow for a slow run.
  EXPECT_GE(listing.tokens[0].createdUnix, now() - 5);
  // The management connection itself is never listed.
  ASSERT_EQ(listing.clients.size(), 1u);
  EXPECT_EQ(listing.clients[0].client, daemon.clientTable.clients[agent].clientId);
  EXPECT_EQ(listing.clients[0].identity, "token:" + fingerprint);
  EXPECT_EQ(listing.clients[0].principal, "Agent");
  EXPECT_EQ(listing.clients[0].transport, "AF_UNIX");
}

TEST_F(ManagedDaemon, IssueRefusesAnUnfitRequest) {
  struct Case {
    std::string label;
    uint8_t scopes;
    uint64_t expiry;
  };
  // The times are taken when the table is built. The clock only moves on from there, so an expiry
  // of now() is still not in the future when its case runs. A label of 129 characters is too long,
  // and a tab is not allowed in one.
  const Case cases[] = {
      {std::string(129, 'x'), 1, now() + 60}, {"a\tb", 1, now() + 60}, {"", 1, now() + 60},
      {"mg", 0, now() + 60},                 {"mg", 1, now()},        {"mg", 1, now() - 1},
  };
  for (const Case& c : cases) {
    const ManagementResult result = issue(c.label, c.scopes, c.expiry);
    EXPECT_EQ(result.status, 3) << c.label;
    EXPECT_EQ(result.detail, "Choose a label, explicit scopes, and a future expiry") << c.label;
    EXPECT_TRUE(result.issuedToken.empty());
  }
  // No refused request may leave a line behind, whichever of its fields was at fault.
  EXPECT_TRUE(readTokenStore(daemon.tokenState.tokenStorePath).empty());
}

TEST_F(ManagedDaemon, TheStoreHoldsAtMost1024Tokens) {
  std::vector<TokenStoreEntry> entries;
  // Hashing the numbers gives 1023 different fingerprints, one short of the limit. The next token
  // is the 1024th and fits; the one after it does not.
  for (int i = 0; i < 1023; ++i) entries.push_back({sha256Hex(std::to_string(i)), 1, 0, "t"});
  ASSERT_EQ(writeTokenStoreFile(daemon.tokenState.tokenStorePath, entries), StoreWrite::Durable);
  EXPECT_EQ(issue("last", 1, now() + 60).status, 0);
  // Read after the store has become full, to show below that the refused request changed nothing,
  // not even the order of the lines.
  const std::string full = readText(daemon.tokenState.tokenStorePath).value_or("");
  const ManagementResult refused = issue("over", 1, now() + 60);
  EXPECT_EQ(refused.status, 3);
  EXPECT_EQ(refused.detail, "Revoke an unused token before issuing another");
  EXPECT_EQ(readText(daemon.tokenState.tokenStorePath), full);
}

// A store that is there but must not be read is neither trusted as empty nor
// written over: every token in it would be lost.
TEST_F(ManagedDaemon, AnUnreadableStoreIsLeftAsItIs) {
  const std::string kept(64, 'k');
  ASSERT_EQ(writeTokenStoreFile(daemon.tokenState.tokenStorePath, std::vector<TokenStoreEntry>{{kept, 3, 0, "kept"}}),
            StoreWrite::Durable);
  // Mode 0666 still lets the daemon open the file, so the failure comes from the check on who may
  // write it.
  ASSERT_EQ(::chmod(daemon.tokenState.tokenStorePath.c_str(), 0666), 0);
  const std::string before = readText(daemon.tokenState.tokenStorePath).value_or("");
  const ManagementResult issued = issue("new", 1, now() + 60);
  const ManagementResult revoked = revoke(ManagementMethod::RevokeToken, kept);
  for (const ManagementResult& result : {issued, revoked}) {
    EXPECT_EQ(result.status, 4);
    EXPECT_EQ(result.detail, "The token store is busy or inaccessible; retry");
    EXPECT_TRUE(result.issuedToken.empty());
  }
  // This is the follow-up of the revocation, the later of the two calls. Nothing was revoked, so
  // no clients may be ended because of it.
  EXPECT_FALSE(followUp.tokenRevoked);
  EXPECT_EQ(readText(daemon.tokenState.tokenStorePath), before);
}

// The fingerprint stands on the first and the third line. If one of them were left, the token
// would go on working after its revocation.
TEST_F(ManagedDaemon, RevokeRemovesEveryLineOfTheFingerprint) {
  const std::string twice(64, 'a');
  const std::string other(64, 'b');
  ASSERT_EQ(
      writeTokenStoreFile(daemon.tokenState.tokenStorePath,
                          std::vector<TokenStoreEntry>{{twice, 1, 0, "x"}, {other, 1, 0, "y"}, {twice, 3, 0, "z"}}),
      StoreWrite::Durable);
  const ManagementResult first = revoke(ManagementMethod::RevokeToken, twice);
  EXPECT_EQ(first.status, 0);
  EXPECT_TRUE(followUp.tokenRevoked);
  EXPECT_EQ(readText(daemon.tokenState.tokenStorePath), other + " 1 0 y\n");
  // Repeating the call finds nothing and reports 2, and the follow-up stays unset, so the caller
  // has nothing to act upon.
  const ManagementResult second = revoke(ManagementMethod::RevokeToken, twice);
  EXPECT_EQ(second.status, 2);
  EXPECT_EQ(second.detail, "This token no longer exists");
  EXPECT_FALSE(followUp.tokenRevoked);
}

TEST_F(ManagedDaemon, CapabilityGrantsAreListedAndRevoked) {
  const std::string principal = "token:" + std::string(64, 'c');
  // Put straight into memory without writing the store. The listing therefore shows the daemon's
  // own map and not the file.
  daemon.consentState.capabilityGrants[{11, 1, principal}] = {kGrantLasting, 0};
  const ManagementResult listing = list();
  ASSERT_EQ(listing.grants.size(), 1u);
  const ManagedGrant& grant = listing.grants[0];
  // The identifier joins the fields of the key with colons. The principal has a colon of its own,
  // so everything after the third colon belongs to it when a revocation takes the identifier
  // apart.
  EXPECT_EQ(grant.identifier, "capability:11:1:" + principal);
  EXPECT_EQ(grant.capability, "write to your clipboard");
  EXPECT_EQ(grant.origin, "Agent");
  EXPECT_EQ(grant.lifetime, "Always");

  EXPECT_EQ(revoke(ManagementMethod::RevokeGrant, grant.identifier).status, 0);
  EXPECT_TRUE(daemon.consentState.capabilityGrants.empty());
  // The store is rewritten even when its last grant goes, and a file with the bare header remains.
  EXPECT_EQ(readText(scratch.file("capability_grants")), "# talvenrik capability-grants v1\n");
  const ManagementResult again = revoke(ManagementMethod::RevokeGrant, grant.identifier);
  EXPECT_EQ(again.status, 2);
  EXPECT_EQ(again.detail, "This grant no longer exists");
}

// Only a lasting grant lives in the store, so only its revocation needs the
// store written.
TEST_F(ManagedDaemon, AnUnwritableGrantStoreKeepsOnlyLastingGrants) {
  // The directory "missing" is never created, so every write through this store fails.
  daemon.consentState.grantStore = CapabilityGrantStore(scratch.file("missing/capability_grants"));
  daemon.consentState.capabilityGrants[{2, 1, "token:once"}] = {kGrantOnce, 0};
  daemon.consentState.capabilityGrants[{2, 1, "token:always"}] = {kGrantLasting, 0};
  EXPECT_EQ(revoke(ManagementMethod::RevokeGrant, "capability:2:1:token:once").status, 0);
  const ManagementResult lasting = revoke(ManagementMethod::RevokeGrant, "capability:2:1:token:always");
  // The grant has to stay in memory when the file cannot be written. Otherwise the revocation
  // would seem to have worked until the next load brought the grant back.
  EXPECT_EQ(lasting.status, 4);
  EXPECT_EQ(lasting.detail, "Could not commit the permission store");
  const ManagementResult listing = list();
  ASSERT_EQ(listing.grants.size(), 1u);
  EXPECT_EQ(listing.grants[0].identity, "token:always");
}

// Consent to attach is listed as a grant too. Revoking it touches the entries in memory, the
// consent file and, through the follow-up, the connected clients of that principal.
TEST_F(ManagedDaemon, AttachGrantRevocationDisconnectsItsAgents) {
  const std::string fingerprint(64, 'd');
  const std::string principal = "token:" + fingerprint;
  const std::size_t agent = addClient(fingerprint);
  // A client with another token, there to show that the revocation does not reach beyond its own
  // principal.
  addClient(std::string(64, 'e'));
  daemon.consentState.consentEntries = {"token:other", principal};
  ASSERT_TRUE(daemon.consentState.consentStore.write(daemon.consentState.consentEntries));
  // The key in the history is "grant:" followed by the identifier the listing gives, which is how
  // the two are matched.
  ASSERT_TRUE(recordGrantHistory(daemon.tokenState.tokenStorePath, "grant:attach:" + principal));

  const ManagementResult listing = list();
  ASSERT_EQ(listing.grants.size(), 2u);
  // Attach grants follow the order of the consent entries, where "token:other" stands first, so
  // the one in question has index 1.
  const ManagedGrant& grant = listing.grants[1];
  EXPECT_EQ(grant.identifier, "attach:" + principal);
  EXPECT_EQ(grant.capability, "Attach to sessions");
  EXPECT_EQ(grant.lifetime, "Always");
  EXPECT_EQ(grant.grantedBy, "tester");
  EXPECT_NE(grant.grantedUnix, 0u);

  const ManagementResult result = revoke(ManagementMethod::RevokeGrant, grant.identifier);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(daemon.consentState.consentEntries, std::vector<std::string>{"token:other"});
  EXPECT_EQ(readText(scratch.file("consent")), "# talvenrik consent v1\ntoken:other\n");
  EXPECT_EQ(followUp.disconnect, std::vector<uint32_t>{daemon.clientTable.clients[agent].clientId});

  // A consent store that cannot be replaced keeps the grant.
  daemon.consentState.consentStore = ConsentStore(scratch.file("missing/consent"));
  const ManagementResult failed = revoke(ManagementMethod::RevokeGrant, "attach:token:other");
  EXPECT_EQ(failed.status, 4);
  // The entry is still there after the failed write, so memory and file do not drift apart.
  EXPECT_EQ(daemon.consentState.consentEntries, std::vector<std::string>{"token:other"});
}

}  // namespace
}  // namespace talvenrik
