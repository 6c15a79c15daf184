// Standing consent, capability grants and token standing on a daemon in
// memory: the store files in a temporary directory, clients without
// connections.

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "core/sha256.h"
#include "core/tests/scratch_directory.h"
#include "daemon/access/consent_stores.h"
#include "daemon/daemon.h"
#include "daemon/access/store_files.h"

namespace talvenrik {
namespace {

using test_support::exists;
using test_support::permissionsOf;
using test_support::readText;
using test_support::ScratchDirectory;
using test_support::writeText;

// The first line a consent store must open with. Test texts are built by appending entries to it,
// so a case that fails to load does so because of its entries or permissions and not because of
// its header.
const std::string kHeader = "# talvenrik consent v1\n";
// Capability grants have a header of their own, with a version of its own. Its file shares the
// consent file's rule: a different version in this line makes the store refuse the whole file.
const std::string kGrantHeader = "# talvenrik capability-grants v1\n";

// Sets mode 0600 explicitly, because the mode writeText leaves depends on more than this test, and
// the stores refuse a file that others may write. ASSERT_EQ needs a function returning void, hence
// no result.
void writePrivate(const std::string& path, const std::string& text) {
  writeText(path, text);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
}

// Loads small files through fresh stores, then one with more entries than the limit, then writes
// through the last store. Lines with other principals are skipped without refusing the file, so
// the entries around them survive.
TEST(ConsentStore, KeepsOnlyTokenPrincipalsUpToTheLimit) {
  ScratchDirectory scratch;
  const std::string path = scratch.file("consent");
  // Pairs a whole file text with the entries a load must yield. The cases cover a carriage return
  // before the newline, which is dropped, a blank line, foreign principals, a last line without
  // newline, and a bare "token:", which the consent store does keep.
  struct Case {
    std::string text;
    std::vector<std::string> kept;
  } cases[] = {
      {kHeader, {}},
      {"# talvenrik consent v1\r\ntoken:a\r\n", {"token:a"}},
      {kHeader + "token:\nuid:1000\nconnection:3\n\ntoken:b", {"token:", "token:b"}},
      {kHeader + "token:c\n", {"token:c"}},
  };
  for (const Case& c : cases) {
    writePrivate(path, c.text);
    ConsentStore store(path);
    std::vector<std::string> entries;
    store.load(entries);
    EXPECT_EQ(entries, c.kept) << c.text;
    // Skipped lines must not count as a refusal. If they did, the store would no longer accept
    // writes.
    EXPECT_FALSE(store.file().refused);
  }
  std::string many = kHeader;
  // The loop writes token:0 to token:299, more than the limit, so the load has to stop early
  // rather than fail.
  for (int i = 0; i < 300; ++i) many += "token:" + std::to_string(i) + "\n";
  writePrivate(path, many);
  ConsentStore store(path);
  std::vector<std::string> entries;
  store.load(entries);
  ASSERT_EQ(entries.size(), kConsentEntryLimit);
  // Entries are kept from the front of the file: with token:0 first and token:255 last, 256 of the
  // 300 lines remain and the tail is dropped.
  EXPECT_EQ(entries.back(), "token:255");

  // Rewritten whole: header, entries in order, private.
  entries = {"token:x", "token:y"};
  // The 256 loaded entries are replaced by two, so leftovers of the longer file would show up in
  // the comparison below.
  ASSERT_TRUE(store.write(entries));
  EXPECT_EQ(readText(path), kHeader + "token:x\ntoken:y\n");
  EXPECT_EQ(permissionsOf(path), 0600u);
  // Nothing may remain beside the store under this name once the write has returned.
  EXPECT_FALSE(exists(path + ".tmp"));
}

// Follows a refusal through both halves of the store: load leaves the caller's entries alone and
// sets refused, and write then fails and leaves the file as it was. Without the second half, a
// daemon would replace a file of a newer layout with its own.
TEST(ConsentStore, ARefusedFileIsNeverWrittenOver) {
  ScratchDirectory scratch;
  const std::string path = scratch.file("consent");
  const std::string newer = "# talvenrik consent v2\ntoken:future\n";
  const std::string cases[] = {newer, "", "token:no-header\n"};
  for (const std::string& text : cases) {
    writePrivate(path, text);
    ConsentStore store(path);
    // Filled beforehand, so that the check after the load can tell "left untouched" from
    // "cleared".
    std::vector<std::string> entries = {"token:kept"};
    // The refusal is reported on stderr. Capturing it keeps the test output quiet and lets the
    // message be compared word for word, path included.
    testing::internal::CaptureStderr();
    store.load(entries);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "daemon: " + path + " does not open with this host's header — refusing it whole\n");
    EXPECT_EQ(entries, std::vector<std::string>{"token:kept"});
    EXPECT_TRUE(store.file().refused);
    // The caller passes perfectly good entries here; the write fails because of what the earlier
    // load found in the file.
    EXPECT_FALSE(store.write(entries));
    EXPECT_EQ(readText(path), text);
  }
  // Once the file is repaired, a load takes it and writes go through again.
  writePrivate(path, kHeader);
  // A new store object on the same path, now holding nothing but a good header.
  ConsentStore store(path);
  std::vector<std::string> entries;
  // The captured text is dropped, but it still has to be fetched: gtest allows one stderr capture
  // at a time, and fetching ends it.
  testing::internal::CaptureStderr();
  store.load(entries);
  (void)testing::internal::GetCapturedStderr();
  EXPECT_TRUE(store.write(std::vector<std::string>{"token:a"}));

  // A link or a file others may write is not read, and not replaced.
  const std::string target = scratch.file("target");
  // The target has a good header, a good entry and private permissions, so the link itself is the
  // one reason left for not reading it.
  writePrivate(target, kHeader + "token:planted\n");
  // symlink fails when its name already exists, so the regular file has to go first.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  ConsentStore linked(path);
  entries.clear();
  linked.load(entries);
  EXPECT_TRUE(entries.empty());
  // The write must neither follow the link nor put a file in its place; the target's text is
  // compared next to show the first.
  EXPECT_FALSE(linked.write(std::vector<std::string>{"token:b"}));
  EXPECT_EQ(readText(target), kHeader + "token:planted\n");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  writeText(path, kHeader + "token:shared\n");
  // Mode 0622 lets group and others write. The owner could still read the file, so the refusal
  // comes from the store's own check and not from the system.
  ASSERT_EQ(::chmod(path.c_str(), 0622), 0);
  ConsentStore shared(path);
  shared.load(entries);
  EXPECT_TRUE(entries.empty());
  // Even an empty list is not written, since writing it would wipe the entries the store declined
  // to read.
  EXPECT_FALSE(shared.write(std::vector<std::string>{}));

  // A missing file is no refusal: the first write makes it.
  ConsentStore fresh(scratch.file("none"));
  fresh.load(entries);
  EXPECT_TRUE(fresh.write(std::vector<std::string>{"token:z"}));
  EXPECT_EQ(readText(scratch.file("none")), kHeader + "token:z\n");
}

// Puts the grant store through load, write and load again, then through the line limit and a
// refused header. A line consists of capability, level and principal, separated by tabs; a
// malformed line is skipped and its neighbours are still taken.
TEST(CapabilityGrantStore, TakesWellFormedGrantsOfTokenHolders) {
  ScratchDirectory scratch;
  const std::string path = scratch.file("capability_grants");
  // The values sit on both sides of the bounds: capability 40 is taken and 41 is not, level 2 is
  // taken and 3 is not. Unlike the consent store, this one drops a "token:" with nothing after it.
  writePrivate(path, kGrantHeader +
                         "3\t1\ttoken:abc\n"
                         "41\t1\ttoken:too-high\n"
                         "3\t3\ttoken:level-too-high\n"
                         "6\t0\tuid:1000\n"
                         "6\t0\ttoken:\n"
                         "7\t2\n"
                         "not a line\n"
                         "40\t2\ttoken:edge\r\n");
  CapabilityGrantStore store(path);
  CapabilityGrants grants;
  store.load(grants);
  ASSERT_EQ(grants.size(), 2u);
  // A line has no field for the lifetime, so whatever comes from the file counts as lasting.
  EXPECT_EQ(grants.at(CapabilityKey{3, 1, "token:abc"}).lifetime, kGrantLasting);
  EXPECT_EQ(grants.at(CapabilityKey{40, 2, "token:edge"}).lifetime, kGrantLasting);

  // Only lasting grants are written back.
  grants[CapabilityKey{5, 0, "token:once"}] = CapabilityGrant{kGrantOnce};
  // With this the map holds four grants, two from the file and two with shorter lifetimes. Writing
  // and loading them again must bring back two; otherwise a grant for one use would come back as a
  // lasting one.
  grants[CapabilityKey{5, 1, "token:session"}] = CapabilityGrant{kGrantSession, 1};
  ASSERT_TRUE(store.write(grants));
  CapabilityGrants back;
  CapabilityGrantStore(path).load(back);
  EXPECT_EQ(back.size(), 2u);
  EXPECT_EQ(back.count(CapabilityKey{3, 1, "token:abc"}), 1u);
  // rfind with position 0 matches at the start alone, so the result 0 means that the text begins
  // with the header.
  EXPECT_EQ(readText(path)->rfind(kGrantHeader, 0), 0u);

  std::string many = kGrantHeader;
  // Each line names a different principal. Equal keys would fall together in the map, and its size
  // would no longer show how many lines were taken.
  for (int i = 0; i < 300; ++i) many += "2\t0\ttoken:" + std::to_string(i) + "\n";
  writePrivate(path, many);
  grants.clear();
  // The map is cleared before this load, so the count below comes from this file alone.
  CapabilityGrantStore(path).load(grants);
  EXPECT_EQ(grants.size(), kGrantLineLimit);

  const std::string newer = "# talvenrik capability-grants v2\n2\t0\ttoken:new\n";
  writePrivate(path, newer);
  CapabilityGrantStore refused(path);
  grants.clear();
  testing::internal::CaptureStderr();
  refused.load(grants);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(path + " does not open with this host's header"),
            std::string::npos);
  EXPECT_TRUE(grants.empty());
  // A lasting grant, which a write would normally store, so the failure below cannot come from
  // having nothing to write.
  grants[CapabilityKey{2, 0, "token:mine"}] = CapabilityGrant{kGrantLasting};
  EXPECT_FALSE(refused.write(grants));
  EXPECT_EQ(readText(path), newer);
}

// A line is read whole: the daemon takes the consent lines the command line
// reads, a line too long for a store is no entry, and no piece of a long
// line is taken for a line of its own (once a 4095-byte read cut them, and
// the rest of a line came back as a consent or a grant of its own).
TEST(ConsentStore, LongLinesAreReadWholeOrNotAtAll) {
  ScratchDirectory scratch;
  const std::string consent = scratch.file("consent");
  // The prefix and the 4089 letters make 6 + 4089 = 4095 bytes, so "token:planted" starts exactly
  // where a read of 4095 bytes would have cut the line.
  const std::string longPrincipal = "token:" + std::string(4089, 'a') + "token:planted";
  // Longer than either reader accepts. It must vanish as a whole, and the entry on the next line
  // must still be found.
  const std::string overlong = "token:" + std::string(70000, 'b');
  // The length is given because a plain literal would end at the NUL: six bytes of prefix, then c,
  // NUL and d make 9. Consent entries may contain a NUL, while the grant lines further down may
  // not.
  const std::string withNul = std::string("token:c\0d", 9);
  writePrivate(consent, kHeader + longPrincipal + "\n" + overlong + "\ntoken:after\n" + withNul + "\n");
  ConsentStore store(consent);
  std::vector<std::string> entries;
  store.load(entries);
  EXPECT_EQ(entries, (std::vector<std::string>{longPrincipal, "token:after", withNul}));
  // The same file without the overlong line, which readConsentLines would report through its
  // overlong flag. The command line and the daemon have to agree on the rest.
  writePrivate(consent, kHeader + longPrincipal + "\ntoken:after\n" + withNul + "\n");
  EXPECT_EQ(readConsentLines(consent).lines, (std::vector<std::string>{longPrincipal, "token:after", withNul}));

  const std::string grantsPath = scratch.file("capability_grants");
  const struct {
    std::string line;
    bool taken;
  } lines[] = {
      {"3\t1\ttoken:" + std::string(4089, 'a') + "2\t0\ttoken:planted", false},
      {"4\t1\ttoken:" + std::string(70000, 'e'), false},
      {std::string("5\t1\ttoken:f\0g", 13), false},
      {"6\t1\ttoken:" + std::string(4000, 'h'), true},
      {"7\t2\ttoken:i", true},
  };
  std::string text = kGrantHeader;
  for (const auto& line : lines) text += line.line + "\n";
  writePrivate(grantsPath, text);
  CapabilityGrants grants;
  CapabilityGrantStore(grantsPath).load(grants);
  EXPECT_EQ(grants.size(), 2u);
  for (const auto& line : lines) {
    const std::size_t principal = line.line.find("token:");
    // Rebuilds the key from the text. Both numbers have one digit, so they stand at offsets 0 and
    // 2, and the principal runs from the first "token:" to the end: "7\t2\ttoken:i" gives {7, 2,
    // "token:i"}.
    const CapabilityKey key{static_cast<std::uint16_t>(line.line[0] - '0'),
                            static_cast<std::uint8_t>(line.line[2] - '0'), line.line.substr(principal)};
    EXPECT_EQ(grants.count(key), line.taken ? 1u : 0u) << line.line.substr(0, 20);
  }
  EXPECT_EQ(grants.count(CapabilityKey{2, 0, "token:planted"}), 0u);
}

// Covers the flags readConsentLines returns beside the lines, by which a caller can tell a missing
// file, another layout, a line too long and a file it must not use from one another.
TEST(ConsentLines, TellWhatTheCommandLineMayRewrite) {
  ScratchDirectory scratch;
  const std::string path = scratch.file("consent");
  EXPECT_FALSE(readConsentLines(path).present);

  // Mixed endings: two lines close with a carriage return and newline, and the last one has no
  // newline at all. All must be read alike.
  writePrivate(path, "# talvenrik consent v1\r\ntoken:a\r\ntoken:b");
  ConsentLines lines = readConsentLines(path);
  EXPECT_TRUE(lines.present);
  EXPECT_TRUE(lines.headerOk);
  EXPECT_FALSE(lines.unknownLayout);
  EXPECT_EQ(lines.lines, (std::vector<std::string>{"token:a", "token:b"}));

  writePrivate(path, "# talvenrik consent v2\n");
  EXPECT_TRUE(readConsentLines(path).unknownLayout);
  writePrivate(path, kHeader + std::string(70000, 'x') + "\n");
  EXPECT_TRUE(readConsentLines(path).overlong);
  // Others may write the file now. It is then reported as not present as well, although it exists,
  // so a caller looking at present alone will not take its lines.
  ASSERT_EQ(::chmod(path.c_str(), 0602), 0);
  lines = readConsentLines(path);
  EXPECT_TRUE(lines.unsafe);
  EXPECT_FALSE(lines.present);
}

// A daemon whose store files lie in a temporary directory.
struct CredentialDaemon : testing::Test {
  // Runs after the members are built, so the scratch directory exists by now. No store file is
  // created here; a test writes the ones it needs.
  CredentialDaemon() {
    daemon.hostFacts.instanceId = 77;
    daemon.listenSockets.socketPath = scratch.file("host-0123456789abcdef.sock");
    daemon.tokenState.tokenStorePath = scratch.file("tokens");
    daemon.consentState.consentStore = ConsentStore(scratch.file("consent"));
  }

  // Adds a greeted client holding a token and returns its index, which stays right while further
  // clients are appended. An expiry of 0 means that the token does not lapse.
  std::size_t tokenClient(const std::string& fingerprint, uint64_t expiry = 0) {
    Client client;
    client.clientId = daemon.clientTable.nextConnectionId++;
    client.greeted = true;
    client.hasToken = true;
    client.tokenFingerprint = fingerprint;
    client.tokenExpiry = static_cast<int64_t>(expiry);
    client.tokenScopes = 0x03;
    daemon.clientTable.clients.push_back(std::move(client));
    return daemon.clientTable.clients.size() - 1;
  }

  // Demands a durable write, so that a test never reloads from a store that was not fully written.
  void store(std::vector<TokenStoreEntry> entries) {
    ASSERT_EQ(writeTokenStoreFile(daemon.tokenState.tokenStorePath, entries), StoreWrite::Durable);
  }

  // Whether the client was told why it ends.
  bool toldToGo(std::size_t index) const { return daemon.clientTable.clients.at(index).disconnected; }

  // Declared before the daemon and therefore destroyed after it: the directory outlives the daemon
  // whose paths lead into it.
  ScratchDirectory scratch;
  Daemon daemon;
};

// A reload compares the connected clients with the store. One token is listed, one is missing, and
// one is listed but expired a second ago; the client without a token is outside the comparison.
TEST_F(CredentialDaemon, AReloadEndsTheClientsOfTokensNoLongerValid) {
  const uint64_t now = static_cast<uint64_t>(::time(nullptr));
  const std::string kept(64, 'a');
  const std::string revoked(64, 'b');
  const std::string lapsed(64, 'c');
  store({{kept, 3, 0, "kept"}, {lapsed, 3, now - 1, "lapsed"}});
  const std::size_t a = tokenClient(kept);
  const std::size_t b = tokenClient(revoked);
  const std::size_t c = tokenClient(lapsed);
  Client person;
  person.clientId = daemon.clientTable.nextConnectionId++;
  daemon.clientTable.clients.push_back(std::move(person));

  daemon.reloadCredentials();
  EXPECT_FALSE(toldToGo(a));
  EXPECT_TRUE(toldToGo(b));
  EXPECT_TRUE(toldToGo(c));
  EXPECT_FALSE(toldToGo(3));
  // The Farewell names the reason: the frame's payload opens with code 14.
  const std::vector<uint8_t>& out = daemon.clientTable.clients[b].outBuffer;
  ASSERT_GE(out.size(), 4u);
  EXPECT_NE(std::find(out.begin(), out.end(), uint8_t{14}), out.end());

  // A store the daemon must not read holds no token at all.
  ASSERT_EQ(::chmod(daemon.tokenState.tokenStorePath.c_str(), 0622), 0);
  daemon.reloadCredentials();
  EXPECT_TRUE(toldToGo(a));
}

// No token store is written here, so the outcome rests on the expiries held in memory by the
// clients and the watch list.
TEST_F(CredentialDaemon, ExpiryEndsClientsAndWatchedIdentitiesWithoutAReload) {
  const uint64_t now = static_cast<uint64_t>(::time(nullptr));
  const std::size_t lasting = tokenClient(std::string(64, 'a'), now + 3600);
  // The boundary case: an expiry equal to the current second already counts as over, with no
  // grace.
  const std::size_t gone = tokenClient(std::string(64, 'b'), now);
  daemon.tokenState.tokenWatch.push_back({U128{1, 1}, 3, std::string(64, 'a'), now + 3600, false});
  daemon.tokenState.tokenWatch.push_back({U128{2, 2}, 3, std::string(64, 'b'), now, false});
  daemon.expireCredentials();
  EXPECT_FALSE(toldToGo(lasting));
  EXPECT_TRUE(toldToGo(gone));
  ASSERT_EQ(daemon.tokenState.tokenWatch.size(), 1u);
  EXPECT_EQ(daemon.tokenState.tokenWatch[0].identity, (U128{1, 1}));
}

// Builds a client that holds everything a client can leave behind in this test: an attachment
// record, an input grant, a pending consent request and an open question. Expiry must release them
// at once, while the connection stays to deliver its last output.
TEST_F(CredentialDaemon, AClientSentAwayLetsGoOfItsPlaceAndItsQuestionAtOnce) {
  const uint64_t now = static_cast<uint64_t>(::time(nullptr));
  const std::size_t gone = tokenClient(std::string(64, 'b'), now);
  // A person asked about the client's consent request.
  Client person;
  person.clientId = daemon.clientTable.nextConnectionId++;
  daemon.clientTable.clients.push_back(std::move(person));
  AttachmentTable& table = daemon.attachmentBook.attachmentTable;
  // Taken after the last push_back, since adding a client may move the others and leave the
  // reference dangling.
  Client& client = daemon.clientTable.clients[gone];
  int ends[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
  client.connection = UniqueFd(ends[0]);
  // Keeps the far end open until the test ends, so the client does not see its peer hang up.
  const UniqueFd peer(ends[1]);
  client.attachment =
      std::make_unique<Attachment>(AttachmentSettings{}, HostDescription{}, AttachmentHooks{}, client.clientId);
  daemon.prepareAttachment(client);
  AttachmentRecord* record =
      table.createRecord(U128{5, 5}, 0, "token:b", {1, 0}, client.clientId, monotonicMicroseconds(), true);
  ASSERT_NE(record, nullptr);
  // Copied while the record is still there. Expiry removes the record, so later checks look it up
  // by identity and do not touch the pointer.
  const U128 identity = record->identity;
  client.attachment->attachmentRecord = record;
  client.attachment->state = AttachmentState::Attached;
  daemon.attachmentBook.inputGrants.push_back(
      {ClientIdentity{5, 5}, InputKey{identity.low, identity.high}, true, client.clientId});
  client.consentPending = true;
  client.consentAnswer.emplace();
  client.consentAnswered = true;
  // Packs two numbers into 64 bits: 1 in the upper half and the person's client id in the lower.
  // For client id 2 that makes 4294967298.
  client.consentNotified = {(uint64_t{1} << 32) | daemon.clientTable.clients[gone + 1].clientId};
  client.ownQuestion = OwnQuestion{false, 4, {{daemon.clientTable.clients[gone + 1].clientId, 1}}};

  daemon.expireCredentials();
  const Client& after = daemon.clientTable.clients[gone];
  EXPECT_TRUE(after.disconnected);
  EXPECT_FALSE(after.closing) << "its last output drains first";
  // Not when it is removed, up to the stall time later: now.
  EXPECT_EQ(table.findByIdentity(identity), nullptr) << "no place waits for a resume";
  EXPECT_TRUE(daemon.attachmentBook.inputGrants.empty());
  EXPECT_EQ(after.attachment->attachmentRecord, nullptr);
  EXPECT_FALSE(after.consentPending);
  EXPECT_FALSE(after.consentAnswer.has_value());
  EXPECT_FALSE(after.consentAnswered);
  EXPECT_TRUE(after.consentNotified.empty());
  EXPECT_TRUE(after.ownQuestion.recipients.empty()) << "the person was told the question closed";

  // Its removal once drained finds nothing more to let go of.
  daemon.removeClient(gone);
  EXPECT_TRUE(daemon.clientTable.clients[gone].closing);
  EXPECT_EQ(table.findByIdentity(identity), nullptr);
}

// A reload also goes through the watch list: entries take over the expiry from the store, or are
// dropped when their token is gone or has too few scopes.
TEST_F(CredentialDaemon, WatchedIdentitiesFollowTheStore) {
  const uint64_t now = static_cast<uint64_t>(::time(nullptr));
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  const std::string c(64, 'c');
  const std::string d(64, 'd');
  store({{a, 3, now + 100, "shorter now"}, {b, 1, 0, "narrowed"}, {d, 3, 0, "sync"}});
  daemon.tokenState.tokenWatch = {
      {U128{1, 1}, 3, a, 0, false},
      {U128{2, 2}, 3, b, 0, false},                    // needs drive, which the token lost
      {U128{3, 3}, 3, c, 0, false},                    // revoked
      {U128{4, 4}, 3, std::string(64, 'e'), 0, true},  // a sync connection is left alone
  };
  daemon.reloadCredentials();
  ASSERT_EQ(daemon.tokenState.tokenWatch.size(), 2u);
  EXPECT_EQ(daemon.tokenState.tokenWatch[0].identity, (U128{1, 1}));
  // The watch started with 0, no expiry, and now carries the stored one, so a later expiry pass
  // can end it without another reload.
  EXPECT_EQ(daemon.tokenState.tokenWatch[0].expiry, now + 100);
  EXPECT_EQ(daemon.tokenState.tokenWatch[1].identity, (U128{4, 4}));
}

TEST_F(CredentialDaemon, AReloadReadsTheConsentFileAgain) {
  writePrivate(scratch.file("consent"), kHeader + "token:one\n");
  // An entry the file does not have. It must disappear, which shows that the reload replaces the
  // list and does not merge into it.
  daemon.consentState.consentEntries = {"token:stale"};
  daemon.reloadCredentialsAndConsent();
  EXPECT_EQ(daemon.consentState.consentEntries, std::vector<std::string>{"token:one"});
}

// The history lies next to the token store, under the store's path with ".metadata" added, and its
// keys are the principal text. It is kept even though no token store was written here.
TEST_F(CredentialDaemon, ATokensUseIsRecordedInTheHistory) {
  const std::size_t index = tokenClient(std::string(64, 'f'));
  daemon.clientTable.clients[index].peerExecutablePath = "/usr/bin/agent";
  daemon.recordTokenUse(daemon.clientTable.clients[index]);
  EXPECT_FALSE(daemon.tokenState.managementMetadataFailed);
  ManagementMetadata history;
  readManagementMetadata(history, daemon.tokenState.tokenStorePath);
  ASSERT_EQ(history.entries.size(), 1u);
  EXPECT_EQ(history.entries[0].key, "token:" + std::string(64, 'f'));
  EXPECT_EQ(history.entries[0].usedBy, "/usr/bin/agent");
  EXPECT_NE(history.entries[0].usedAt, 0u);

  // A damaged history is left alone and the failure noted.
  writePrivate(daemon.tokenState.tokenStorePath + ".metadata", "garbage\n");
  daemon.clientTable.clients[index].peerExecutablePath.clear();
  // Recording has no result to check; the failure shows in managementMetadataFailed, and the
  // unreadable history is not replaced by a new one.
  daemon.recordTokenUse(daemon.clientTable.clients[index]);
  EXPECT_TRUE(daemon.tokenState.managementMetadataFailed);
  EXPECT_EQ(readText(daemon.tokenState.tokenStorePath + ".metadata"), "garbage\n");
}

}  // namespace
}  // namespace talvenrik
