// The offer of a host's tables and its taking by a fresh second host, on
// daemons whose workspaces are made as tree steps make them, with their
// stores in a private control directory that both share.

#include <gtest/gtest.h>
#include <xxhash.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "daemon/daemon.h"
#include "daemon/handover/handover_offer.h"
#include "daemon/handover/handover_tables.h"
#include "daemon/handover/tests/handover_scene.h"
#include "daemon/access/store_files.h"
#include "handover/host_tables/settings_fields.h"
#include "handover/host_tables/workspace_tables.h"

namespace talvenrik {
namespace {

using namespace handover_scene;

// Encodes the tables of one daemon into a byte container and hands it to a second, empty daemon,
// which either returns staged tables to compare with the source or a status and a rule saying what
// it refused. Each scene supplies the predecessor, the successor and the socket path that ties
// their stores together. Refusals are reached by spoiling a daemon before encoding, by altering
// finished bytes, or by rebuilding the container around a forged blob with a matching digest.
// Taking leaves the successor empty, so several tests offer to the same one repeatedly.
HostTablesTake takeOffer(Daemon& successor, std::span<const uint8_t> offer, std::string_view path) {
  return takeHandoverTables(successor, offer, kOldHost, kNowMicros, kWallSeconds, path);
}

// The scene is a base class, so a test reaches predecessor, successor and socket as its own
// members, built anew for each test. Loops that spoil a daemon construct a further OfferScene per
// case, because a pending start or an extra client left behind would decide the next case too.
struct HandoverOffer : testing::Test, OfferScene {};

TEST_F(HandoverOffer, WorkspacesTravelWholeToAFreshHost) {
  const HandoverOfferResult offer = encodeHandoverOffer(predecessor, kNowMicros);
  ASSERT_TRUE(offer.ok) << int(offer.code);
  ASSERT_GE(offer.size, kOfferFixedBytes);
  // The header is a 16-bit version, low byte first, then four letters: 1, 0 reads as version 1.
  // The byte-change test relies on this layout when it expects one status for bytes 0 and 1 and
  // another for bytes 2 to 5.
  EXPECT_EQ(std::vector<uint8_t>(offer.data.get(), offer.data.get() + 6), (std::vector<uint8_t>{1, 0, 'H', 'B', 'T', 'T'}));
  // 38 fixed bytes and the four blobs, each after its length.
  uint64_t at = 6;
  uint64_t blobs = 0;
  // Each pass reads a length and steps over it and its blob. The fixed part is 6 header bytes,
  // four lengths of 4 and a 16-byte digest, 6 + 16 + 16 = 38, so blobs of 10, 20, 30 and 40 bytes
  // would make an offer of 138.
  for (int i = 0; i < 4; ++i) {
    uint32_t length = 0;
    std::memcpy(&length, offer.data.get() + at, 4);
    at += 4 + length;
    blobs += length;
  }
  EXPECT_EQ(offer.size, kOfferFixedBytes + blobs);

  HostTablesTake taken = takeOffer(successor, offer.bytes(), socket);
  ASSERT_TRUE(taken.ok) << int(taken.status);
  expectSameWorkspaces(taken.tables->workspaces, predecessor);
  // This looks at the source, not the copy: if the scene had no zoomed pane, the value would be
  // zero on both sides and the comparison above could not show that a zoom travels.
  EXPECT_NE(predecessor.workspaceTable.workspaces[0]->arrangement.windows[0].zoomedPane, 0u);
  // Nothing of the successor itself changed.
  EXPECT_TRUE(successor.workspaceTable.workspaces.empty());
  // The allocator is compared with a newly built one, since a take that drew window or tab numbers
  // from the successor would move it even while the workspace list stayed empty. What was taken
  // lives in taken.tables until something adopts it.
  EXPECT_EQ(successor.workspaceTable.idAllocator->next, IdAllocator{}.next);
}

// A restarted host takes in the records it kept, numbered by the run that
// made them, before it made a session of its own: the counter moves past
// them, so the offer carries them and the successor keeps them as they
// were, to be restored by name.
TEST_F(HandoverOffer, RecordsKeptOverARestartTravel) {
  // Read before the records are added, because addKeptRecords moves the counter and the
  // expectations below are offsets from the old value. With a counter of 10, the record numbered
  // 40 keeps its number, the two others draw 41 and 42, and the counter ends at 43.
  const uint32_t counter = predecessor.sessionTable.nextSessionId;
  WorkspaceRecord numbered = predecessor.workspaceTable.keptRecords[0].record;
  numbered.name = "from before";
  numbered.workspaceID = counter + 30;
  WorkspaceRecord unnumbered = numbered;
  unnumbered.name = "unnumbered";
  unnumbered.workspaceID = 0;
  WorkspaceRecord last = numbered;
  last.name = "last";
  // The largest number cannot be kept: a 32-bit counter moved one past it would wrap to zero. The
  // record therefore gets a new number, as the one numbered zero does.
  last.workspaceID = UINT32_MAX;
  predecessor.addKeptRecords({numbered, unnumbered, last});
  // The scene starts with one kept record, and the three added here make four.
  ASSERT_EQ(predecessor.workspaceTable.keptRecords.size(), 4u);
  EXPECT_EQ(predecessor.sessionTable.nextSessionId, counter + 33);
  std::vector<uint32_t> numbers;
  for (const KeptWorkspaceRecord& kept : predecessor.workspaceTable.keptRecords) numbers.push_back(kept.workspaceID);
  // Kept as numbered; the unnumbered one and the one with the last number
  // draw the next ones.
  std::sort(numbers.begin(), numbers.end());
  // Sorting makes the check independent of which of the two renumbered records drew first. The
  // first expected entry is the scene's own record, whose number has to be below counter + 30 to
  // sort ahead of the others.
  EXPECT_EQ(numbers, (std::vector<uint32_t>{predecessor.workspaceTable.keptRecords[0].workspaceID, counter + 30,
                                             counter + 31, counter + 32}));

  const HandoverOfferResult offer = encodeHandoverOffer(predecessor, kNowMicros);
  ASSERT_TRUE(offer.ok) << int(offer.code) << " " << offer.blob << ": " << offer.rule;
  HostTablesTake taken = takeOffer(successor, offer.bytes(), socket);
  ASSERT_TRUE(taken.ok) << int(taken.status);
  EXPECT_EQ(taken.tables->workspaces.keptRecords, predecessor.workspaceTable.keptRecords);
  // The counter has to travel with the records: a successor that started counting lower could give
  // a new session a number that a kept record already holds.
  EXPECT_EQ(taken.tables->workspaces.nextSession, counter + 33);
}

TEST_F(HandoverOffer, AHostNotReadyOffersNothing) {
  struct Case {
    const char* name;
    void (*spoil)(Daemon&);
  };
  // Each entry puts one kind of unfinished work into an otherwise ready daemon. The five share one
  // refusal code, so the case name in the failure text is what tells them apart.
  const Case cases[] = {
      {"a pending start", [](Daemon& d) { d.sessionTable.pendingStartCount = 1; }},
      {"an administration request", [](Daemon& d) { d.questionTables.approvals.emplace(1, AdministrationQuestion{}); }},
      {"a capability question",
       [](Daemon& d) { d.questionTables.capabilityQuestions.emplace(1, CapabilityQuestion{}); }},
      {"a client with undelivered output", [](Daemon& d) { d.clientTable.clients.emplace_back().answerDeadline = 1; }},
      {"a pending operation",
       [](Daemon& d) {
         // The table has to be created before an operation in it can be marked as in use; the mark
         // on its first entry is what stands for the pending operation.
         d.clientTable.pendingOps = PendingOpTable::create(1, 4, 4);
         d.clientTable.pendingOps->operations()[0].inUse = true;
       }},
  };
  for (const Case& c : cases) {
    OfferScene scene;
    c.spoil(scene.predecessor);
    const HandoverOfferResult offer = encodeHandoverOffer(scene.predecessor, kNowMicros);
    EXPECT_FALSE(offer.ok) << c.name;
    EXPECT_EQ(offer.code, kStateRecordCannotCarry) << c.name;
    // A refused offer carries no bytes at all, so a caller that overlooks the code has no
    // half-written container to send.
    EXPECT_EQ(offer.data, nullptr) << c.name;
  }
}

TEST_F(HandoverOffer, TheSuccessorTakesOnlyWhereItCan) {
  // One offer serves the whole case table. What varies is the daemon that takes it and the socket
  // path it is asked at, so a refusal here comes from the successor's side and not from the bytes.
  const HandoverOfferResult offer = encodeHandoverOffer(predecessor, kNowMicros);
  ASSERT_TRUE(offer.ok);
  struct Case {
    const char* name;
    void (*spoil)(OfferScene&);
    std::string path;
    uint8_t status;
  };
  const std::string socketPath = socket;
  std::string oneByteOff = socketPath;
  // Flipping the lowest bit keeps the length and changes one character, for example 'k' to 'j'.
  // The path stays absolute, so it gets past the check that gives status 5 and fails with status
  // 1, as a path that does not match the offer's stores.
  oneByteOff.back() ^= 1;
  // Two statuses are told apart: 5 when the successor is not empty or its socket path is not
  // absolute, 1 when the path or the token store does not match what the offer names. The relative
  // and the empty path belong to the first group.
  const Case cases[] = {
      {"a client already here", [](OfferScene& s) { s.successor.clientTable.clients.emplace_back(); }, socketPath, 5},
      {"a session already here", [](OfferScene& s) { s.successor.sessionTable.sessions.push_back(nullptr); },
       socketPath, 5},
      {"a workspace already here",
       [](OfferScene& s) {
         s.successor.workspaceTable.workspaces.push_back(
             std::make_unique<Workspace>(s.successor.workspaceTable.idAllocator, 0, 0, 0));
       },
       socketPath, 5},
      {"a relative socket path", [](OfferScene&) {}, "host.sock", 5},
      {"an empty socket path", [](OfferScene&) {}, "", 5},
      {"a socket path one byte off", [](OfferScene&) {}, oneByteOff, 1},
      {"a token store elsewhere", [](OfferScene& s) { s.successor.tokenState.tokenStorePath += "x"; }, socketPath, 1},
  };
  for (const Case& c : cases) {
    OfferScene scene;
    // A scene built alike, over the stores of the offer's host.
    scene.successor.tokenState.tokenStorePath = successor.tokenState.tokenStorePath;
    // The spoiling comes after the token store path is set, since the last case appends a
    // character to that very path and a later assignment would undo it. Without the assignment,
    // the token store of this separate scene could differ from the offer's and mask what the case
    // is about.
    c.spoil(scene);
    const HostTablesTake taken =
        takeHandoverTables(scene.successor, offer.bytes(), kOldHost, kNowMicros, kWallSeconds, c.path);
    EXPECT_FALSE(taken.ok) << c.name;
    EXPECT_EQ(taken.status, c.status) << c.name;
    EXPECT_EQ(taken.tables, nullptr) << c.name;
    // One case puts a null pointer into the session list. It is removed before the scene is
    // destroyed at the end of this pass, so the daemon's teardown finds no empty entry there.
    if (!scene.successor.sessionTable.sessions.empty()) scene.successor.sessionTable.sessions.clear();
  }
  // A socket directly under the root keeps its token store at "/tokens".
  OfferScene rooted;
  // The offer's stores are named after the socket: the socket path plus ".layouts" and
  // ".background-events", with "tokens" beside it. Both sides are moved to the root here, since a
  // mismatch in either would be refused.
  rooted.predecessor.stateFile.layoutsPath = "/h.sock.layouts";
  rooted.predecessor.eventRecords.journalPath = "/h.sock.background-events";
  rooted.successor.tokenState.tokenStorePath = "/tokens";
  const HandoverOfferResult rootedOffer = encodeHandoverOffer(rooted.predecessor, kNowMicros);
  ASSERT_TRUE(rootedOffer.ok);
  EXPECT_TRUE(takeOffer(rooted.successor, rootedOffer.bytes(), "/h.sock").ok);
  // Cutting "/h.sock" at its last slash leaves an empty directory, and adding "/tokens" to that
  // gives "/tokens". Joining "/" and "/tokens" would give "//tokens", which names the same place
  // but is a different string, and the comparison refuses it.
  rooted.successor.tokenState.tokenStorePath = "//tokens";
  EXPECT_EQ(takeOffer(rooted.successor, rootedOffer.bytes(), "/h.sock").status, 1);

  // A host that took over keeps its predecessor's stores: asked at its own
  // socket, it offers the stores of the socket it adopted beside it; not
  // those of another directory.
  OfferScene again;
  again.successor.tokenState.tokenStorePath = successor.tokenState.tokenStorePath;
  const std::string directory = socketPath.substr(0, socketPath.rfind('/'));
  // The name differs from the offered socket by far more than one byte and is still taken, because
  // it has the form "host-", sixteen hex digits, ".sock" and lies in the same directory. The path
  // one byte off above lacks that form and gets status 1.
  EXPECT_TRUE(takeOffer(again.successor, offer.bytes(), directory + "/host-fedcba9876543210.sock").ok);
  OfferScene moved;
  // Here the successor's token path and its socket agree with each other, both under "/x". The
  // offer names stores one directory higher, and that alone makes the refusal.
  moved.successor.tokenState.tokenStorePath = directory + "/x/tokens";
  EXPECT_EQ(takeOffer(moved.successor, offer.bytes(), directory + "/x/host-fedcba9876543210.sock").status, 1);
}

// The container of `offer` with its blob `index` replaced by `blob`.
std::vector<uint8_t> withBlob(std::span<const uint8_t> offer, std::size_t index, std::span<const uint8_t> blob) {
  // The header is copied, the four blobs are written again with their lengths, and a new digest is
  // put at the end; the old digest is not carried over. The offer must be well formed, as its
  // lengths are followed without a check. Blob 1 is HBTW and blob 2 is HBTC, which is how the
  // callers pick the index.
  std::vector<uint8_t> out(offer.begin(), offer.begin() + 6);
  std::size_t at = 6;
  for (std::size_t i = 0; i < 4; ++i) {
    uint32_t length = 0;
    std::memcpy(&length, offer.data() + at, 4);
    std::span<const uint8_t> part = offer.subspan(at + 4, length);
    if (i == index) part = blob;
    const auto size = static_cast<uint32_t>(part.size());
    out.insert(out.end(), reinterpret_cast<const uint8_t*>(&size), reinterpret_cast<const uint8_t*>(&size) + 4);
    out.insert(out.end(), part.begin(), part.end());
    // The reading position moves by the old length even when the blob was replaced. With an old
    // blob of 100 bytes and a replacement of 40, reading advances by 104 and the output grows by
    // 44; using the new size here would misread every later length.
    at += 4 + length;
  }
  // The digest covers everything before it, header and lengths included, and is stored low word
  // first, each word low byte first. It has to be made anew, or the container would be refused
  // with status 3 before the replaced blob is looked at.
  const XXH128_hash_t digest = XXH3_128bits(out.data(), out.size());
  for (const uint64_t word : {digest.low64, digest.high64}) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(word >> (8 * i)));
  }
  return out;
}

// Two passes give an exact buffer: the first writer has no buffer and only counts, the second
// writes into as many bytes as were counted. Both must see the same tables. The 16 digest bytes
// come on top, so the result is sizing.length + 16 bytes, and the blob passes its own checksum
// whatever its contents.
std::vector<uint8_t> hbtwOf(const WorkspaceTables& tables) {
  HandoverWriter sizing{.limit = kHbtwLimit};
  encodeHbtw(sizing, tables);
  std::vector<uint8_t> bytes(sizing.length);
  HandoverWriter writing{.limit = sizing.length, .buffer = bytes.data(), .bufferSize = bytes.size()};
  encodeHbtw(writing, tables);
  const XXH128_hash_t digest = XXH3_128bits(bytes.data(), bytes.size());
  for (const uint64_t word : {digest.low64, digest.high64}) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(word >> (8 * i)));
  }
  return bytes;
}

// Contents the successor refuses: the offer refuses them first, and a blob
// that carries them anyway is refused by the taking.
TEST_F(HandoverOffer, NothingIsOfferedThatTheSuccessorRefuses) {
  // An unspoiled offer is needed as the carrier: three of its blobs stay as they are and the
  // forged HBTW blob goes between them, so what is wrong with the container is confined to that
  // one blob.
  const HandoverOfferResult good = encodeHandoverOffer(predecessor, kNowMicros);
  ASSERT_TRUE(good.ok);
  struct Case {
    const char* name;
    void (*spoil)(Daemon&);
    uint8_t offerCode;
    uint8_t takeStatus;
    const char* rule;  // what the offer's refusal names, in HBTW
  };
  // Code 1 stands for contents that break a rule and code 2 for a size past an allowance, which
  // the 70000-character tab name reaches. The kept record shows a strict bound: its number may not
  // even equal the session counter, so with a counter of 40 the highest number that can be kept is
  // 39.
  const Case cases[] = {
      {"a record's host instance twice",
       [](Daemon& d) {
         d.workspaceTable.workspaces[0]->record->daemonInstances = {12, 12};
       },
       1, 1, "its own reader"},
      {"a kept record's host instance twice",
       [](Daemon& d) {
         d.workspaceTable.keptRecords[0].record.daemonInstances = {3, 3};
       },
       1, 1, "its own reader"},
      {"a pane listed twice",
       [](Daemon& d) { d.workspaceTable.workspaces[0]->panes.push_back(d.workspaceTable.workspaces[0]->panes[0]); }, 1,
       1, "its windows, tabs, layouts or panes"},
      {"a pane listed with no session", [](Daemon& d) { d.workspaceTable.workspaces[1]->panes[0].sessionID = 0; }, 1,
       1, "session 0 of pane"},
      {"a kept record numbered past the counter",
       [](Daemon& d) { d.workspaceTable.keptRecords[0].workspaceID = d.sessionTable.nextSessionId; }, 1, 1, "kept record "},
      {"a label that reads as an identity",
       [](Daemon& d) {
         // The label is attached to pane 1 but spells "pane:3", so a lookup by text could mean
         // either the label or another pane's identity.
         d.workspaceTable.labelRegistry.entries.push_back(LabelEntry{ObjectKind::Pane, 1, "pane:3"});
       },
       1, 1, "the label of object"},
      {"two labels of one object",
       [](Daemon& d) { d.workspaceTable.labelRegistry.entries.push_back(d.workspaceTable.labelRegistry.entries[0]); },
       1, 1, "the label of object"},
      {"tags differing only in case",
       [](Daemon& d) {
         d.workspaceTable.tagRegistry.entries[0].tags = {"X", "x"};
       },
       1, 1, "the tags of object"},
      {"a split ratio beyond 0.95",
       [](Daemon& d) {
         LayoutTree& tree = d.workspaceTable.workspaces[2]->arrangement.windows[0].tabs[0].tree;
         // The root is an index into the node list. A ratio of 0.97 lies just past the bound, so
         // code that quietly clamped it to 0.95 would let the offer through and fail this case.
         tree.nodes[static_cast<std::size_t>(tree.root)].ratio = 0.97f;
       },
       1, 1, "its windows, tabs, layouts or panes"},
      {"a published record a revision behind",
       [](Daemon& d) { d.workspaceTable.structureRecords.begin()->second.revision += 1; }, 1, 1, "the structure record of workspace"},
      {"a tab name past the text allowance",
       [](Daemon& d) { d.workspaceTable.workspaces[0]->arrangement.windows[0].tabs[0].name.assign(70000, 'n'); }, 2, 2,
       "its allowance of the texts: "},
  };
  for (const Case& c : cases) {
    // The spoiled predecessor is used twice: first its own offer must refuse, then the same tables
    // are encoded without that check and sent to the successor. This keeps the two sets of rules
    // in step; a rule present on one side only fails one half of the pass.
    OfferScene scene;
    c.spoil(scene.predecessor);
    const HandoverOfferResult offer = encodeHandoverOffer(scene.predecessor, kNowMicros);
    EXPECT_FALSE(offer.ok) << c.name;
    EXPECT_EQ(offer.code, c.offerCode) << c.name;
    EXPECT_EQ(offer.blob, "HBTW") << c.name;
    EXPECT_NE(offer.rule.find(c.rule), std::string::npos) << c.name << ": " << offer.rule;
    // The same tables sent by a host that did not check them.
    const std::optional<WorkspaceTables> tables = copyWorkspaceTables(scene.predecessor);
    // The copy must succeed even for spoiled tables, as it gathers the contents without judging
    // them. A null result would leave nothing to forge the blob from.
    ASSERT_TRUE(tables.has_value());
    const std::vector<uint8_t> forced = withBlob(good.bytes(), 1, hbtwOf(*tables));
    const HostTablesTake taken = takeOffer(scene.successor, forced, scene.socket);
    EXPECT_FALSE(taken.ok) << c.name;
    EXPECT_EQ(taken.status, c.takeStatus) << c.name;
    // The taking names the blob.
    EXPECT_EQ(taken.rule.rfind("HBTW: ", 0), 0u) << c.name << ": " << taken.rule;
  }
}

TEST_F(HandoverOffer, EveryCutAndEveryChangedByteOfTheContainerIsRefused) {
  const HandoverOfferResult offer = encodeHandoverOffer(predecessor, kNowMicros);
  ASSERT_TRUE(offer.ok);
  const std::span<const uint8_t> bytes = offer.bytes();
  // The untouched bytes have to be accepted first, or every refusal below could come from
  // something other than the cut or the changed byte. The successor is still empty afterwards and
  // can be offered to again.
  ASSERT_TRUE(takeOffer(successor, bytes, socket).ok);
  // The cuts run from no bytes at all to one byte short of the whole. Each gives status 1, not the
  // digest's status 3, so a short container is recognised from its lengths before the digest is
  // compared.
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    const HostTablesTake taken = takeOffer(successor, bytes.first(cut), socket);
    ASSERT_FALSE(taken.ok) << cut;
    ASSERT_EQ(taken.status, 1) << cut;
  }
  // The lengths' offsets: each blob follows its length.
  std::vector<std::size_t> lengths;
  std::size_t at = 6;
  for (int i = 0; i < 4; ++i) {
    lengths.push_back(at);
    uint32_t length = 0;
    std::memcpy(&length, bytes.data() + at, 4);
    at += 4 + length;
  }
  // Every byte of a small offer; of a larger one the front, the lengths and
  // a stride through the blobs and the digest.
  const std::size_t stride = std::max<std::size_t>(1, bytes.size() / 1500);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The window reaches from 8 bytes before a length to 11 bytes after its start. The 8 is added
    // to the index instead of taken from the offset because the offsets are unsigned: for the
    // first length, at 6, a subtraction would wrap to a huge number and the window would match
    // nothing.
    const bool nearLength = std::any_of(lengths.begin(), lengths.end(), [&](std::size_t l) { return i + 8 >= l && i < l + 12; });
    // A byte is skipped only when it is outside the first 64, away from the lengths, not among the
    // last 16, which hold the digest, and not on the stride.
    if (i >= 64 && !nearLength && i + 16 < bytes.size() && i % stride != 0) continue;
    std::vector<uint8_t> changed(bytes.begin(), bytes.end());
    changed[i] ^= 0x80;
    const HostTablesTake taken = takeOffer(successor, changed, socket);
    ASSERT_FALSE(taken.ok) << i;
    const bool inLength = std::any_of(lengths.begin(), lengths.end(), [&](std::size_t l) { return i >= l && i < l + 4; });
    // The statuses follow the order of the checks: version, letters, lengths, digest. Flipping the
    // top bit turns version 1 into 129 or 32769, both too new. In a length, the highest byte adds
    // 2^31 and passes the cap, status 2, while a low byte shifts it by 128 so that the parts no
    // longer add up, status 1. Whatever is left is caught by the digest.
    if (i == 0 || i == 1) {
      ASSERT_EQ(taken.status, 0) << i;  // a version above 1
    } else if (i < 6) {
      ASSERT_EQ(taken.status, 1) << i;
    } else if (inLength) {
      ASSERT_TRUE(taken.status == 1 || taken.status == 2) << i << " " << int(taken.status);
    } else {
      ASSERT_EQ(taken.status, 3) << i;
    }
  }
  // A length over its blob's cap is refused before anything after it.
  std::vector<uint8_t> tooLong(bytes.begin(), bytes.begin() + 10);
  const uint32_t over = 0x400001;
  std::memcpy(tooLong.data() + 6, &over, 4);
  EXPECT_EQ(takeOffer(successor, tooLong, socket).status, 2);
  std::vector<uint8_t> extra(bytes.begin(), bytes.end());
  // The zero goes between the last blob and the digest, where no length accounts for it. Status 1
  // instead of 3 means the sum of the lengths is checked before the digest.
  extra.insert(extra.end() - 16, 0);
  EXPECT_EQ(takeOffer(successor, extra, socket).status, 1);
  // Filled with ones, the buffer would read as version 257 and get status 0. It gets 2, so the
  // total size is judged before the header is read.
  EXPECT_EQ(takeOffer(successor, std::vector<uint8_t>(kOfferLimit + 1, 1), socket).status, 2);
}

// Fills the text from the right, four bits at a time, over a string of zeros. It stops after 16
// digits because a shift by 64 bits would be undefined; wider texts keep zeros in front, so 0xABC0
// in 64 digits is sixty zeros and "abc0". With fewer digits than the number needs, the high ones
// are dropped.
std::string hexOf(uint64_t n, std::size_t digits) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text(digits, '0');
  for (std::size_t i = 0; i < 16 && i < digits; ++i) text[digits - 1 - i] = kDigits[(n >> (4 * i)) & 0xF];
  return text;
}

// Settings are compared by their encoded bytes, so any field that the record carries counts. The
// failure is noted with EXPECT because ASSERT returns without a value and cannot be used in a
// function that returns one.
std::vector<uint8_t> settingsRecordOf(const Settings& settings) {
  const VersionedRecordBytes record = encodeVersionedRecord(settings, RecordLimits{.maxRecordBytes = kHbtgSettingsRecordCap});
  EXPECT_TRUE(record.ok);
  return record.bytes;
}

// The whole host: besides the workspaces, 200 grants, two sync resume
// entries, a full journal of 100-byte texts, a full inbox and settings with
// themes, profiles and key bindings.
TEST_F(HandoverOffer, AHostInOrdinaryUseTravelsWhole) {
  // The capability runs from 2 to 40 and the level from 0 to 2, the ranges that the grant test
  // further down shows at their edges with 41 and 3. The principal makes each key distinct: i = 40
  // gives capability 3, level 1 and "token:00000028". Lasting and one-time grants alternate, 100
  // of each.
  for (uint32_t i = 0; i < 200; ++i) {
    const CapabilityKey key{static_cast<uint16_t>(2 + i % 39), static_cast<uint8_t>(i % 3), "token:" + hexOf(i, 8)};
    predecessor.consentState.capabilityGrants.emplace(
        key, CapabilityGrant{static_cast<uint8_t>(i % 2 == 0 ? kGrantLasting : kGrantOnce), 0});
  }
  for (uint32_t i = 0; i < 2; ++i) {
    ResumeEntry entry;
    entry.fingerprint = hexOf(0xABC0 + i, 64);
    entry.expiresAtMs = 123456 + i;
    // The clients are numbered 3 and 4. Both must be below the predecessor's next connection
    // number, as an entry equal to it is refused with status 1 in the consent test.
    entry.issuingClient = 3 + i;
    entry.scopes = 0x03;
    predecessor.quicState.resumeEntries.push_back(entry);
  }
  // Ten entries more than the capacity, so the log is compared in the state of one that has passed
  // its bound, where its head, count and next sequence number have to travel along with the slots.
  // The kinds start at 1 and end at kEventKindLast.
  for (uint32_t i = 0; i < kEventLogCapacity + 10; ++i) {
    EventLogEntry entry;
    entry.kind = static_cast<uint8_t>(1 + i % kEventKindLast);
    entry.session = 1 + i % 5;
    entry.pane = 1 + i % 3;
    entry.text.assign(100, static_cast<char>('a' + i % 26));
    entry.detail.assign(100, 'd');
    appendEventEntry(predecessor.eventRecords.eventLog, std::move(entry));
  }
  predecessor.eventRecords.eventJournal.epoch = 42;
  // 260 events go in and 256 stay, as asserted below, so four have been dropped and the inbox
  // carries a trace of that. Every second event has a status identity of its own and is current,
  // which makes both forms travel. The pane number starts at 1 to avoid an identity of zeros only.
  for (uint32_t i = 0; i < 260; ++i) {
    AttentionEvent event;
    event.createdUnixMilliseconds = 1700000000000 + i;
    event.paneID = hexOf(i + 1, 32);
    event.sessionID = 2;
    event.title = "build finished";
    event.body = std::string(200, 'b');
    if (i % 2 == 0) event.statusID = "s" + std::to_string(i);
    event.occasion = static_cast<uint8_t>(i % 3);
    event.current = i % 2 == 0;
    predecessor.eventRecords.eventJournal.insert(std::move(event));
  }
  ASSERT_EQ(predecessor.eventRecords.eventJournal.events.size(), 256u);
  ThemeEntry theme;
  theme.name = "dusk";
  theme.is_dark = true;
  predecessor.newSessions.settings.themes.push_back(theme);
  ProfileEntry profile;
  profile.name = "work";
  profile.font_size = 13.5;
  predecessor.newSessions.settings.profiles.push_back(profile);
  predecessor.newSessions.settings.keyBindings.push_back({"cmd+t", "new_tab"});

  const HandoverOfferResult offer = encodeHandoverOffer(predecessor, kNowMicros);
  ASSERT_TRUE(offer.ok) << int(offer.code);
  HostTablesTake taken = takeOffer(successor, offer.bytes(), socket);
  ASSERT_TRUE(taken.ok) << int(taken.status);
  const HostTables& tables = *taken.tables;
  expectSameWorkspaces(tables.workspaces, predecessor);
  EXPECT_EQ(tables.grants, predecessor.consentState.capabilityGrants);
  ASSERT_EQ(tables.consent.syncResumeEntries.size(), 2u);
  EXPECT_EQ(tables.consent.syncResumeEntries[1].fingerprint, predecessor.quicState.resumeEntries[1].fingerprint);
  EXPECT_EQ(tables.consent.syncResumeEntries[1].issuingClient, 4u);

  const EventLog& journal = tables.journal;
  ASSERT_EQ(journal.slots.size(), predecessor.eventRecords.eventLog.slots.size());
  // The position of the head is compared before the slots: the entries are matched by slot and not
  // by age, which means the same thing only if both logs start at the same place.
  EXPECT_EQ(std::tie(journal.head, journal.used, journal.nextSequence),
            std::tie(predecessor.eventRecords.eventLog.head, predecessor.eventRecords.eventLog.used,
                     predecessor.eventRecords.eventLog.nextSequence));
  for (std::size_t i = 0; i < journal.slots.size(); ++i) {
    const EventLogEntry& a = journal.slots[i];
    const EventLogEntry& b = predecessor.eventRecords.eventLog.slots[i];
    ASSERT_EQ(std::tie(a.sequence, a.kind, a.session, a.pane, a.code, a.state, a.flag, a.value, a.text, a.detail),
              std::tie(b.sequence, b.kind, b.session, b.pane, b.code, b.state, b.flag, b.value, b.text, b.detail))
        << i;
  }
  const AttentionInbox& inbox = tables.inbox;
  EXPECT_EQ(
      std::tie(inbox.epoch, inbox.latest, inbox.droppedThrough, inbox.changes),
      std::tie(predecessor.eventRecords.eventJournal.epoch, predecessor.eventRecords.eventJournal.latest,
               predecessor.eventRecords.eventJournal.droppedThrough, predecessor.eventRecords.eventJournal.changes));
  ASSERT_EQ(inbox.events.size(), 256u);
  for (std::size_t i = 0; i < inbox.events.size(); ++i) {
    const AttentionEvent& a = inbox.events[i];
    const AttentionEvent& b = predecessor.eventRecords.eventJournal.events[i];
    ASSERT_EQ(std::tie(a.sequence, a.createdUnixMilliseconds, a.paneID, a.sessionID, a.title, a.body, a.statusID,
                       a.notificationID, a.occasion, a.current),
              std::tie(b.sequence, b.createdUnixMilliseconds, b.paneID, b.sessionID, b.title, b.body, b.statusID,
                       b.notificationID, b.occasion, b.current))
        << i;
  }
  EXPECT_EQ(settingsRecordOf(tables.general.settings), settingsRecordOf(predecessor.newSessions.settings));
  EXPECT_EQ(tables.general.settings.themes, predecessor.newSessions.settings.themes);
  ASSERT_EQ(tables.identityChain.size(), 1u);
  EXPECT_EQ(tables.identityChain[0].instance, 77u);
}

TEST_F(HandoverOffer, LostClientsPastWhatTheSuccessorTakesLeaveTheLongestWaitingBehind) {
  // An app lost 60 times, each time bound to 20 panes, the last lost first
  // in the table; and one client still connected.
  AttachmentTable& table = predecessor.attachmentBook.attachmentTable;
  table.gracePeriod = 600000000;
  // A live record has a nonzero serial and no waiting time; a lost one has serial 0 and the moment
  // it was lost. The number goes into the identity, the secret and the client identity, so that
  // the records can be told apart after the take.
  const auto record = [&](uint64_t number, bool live, uint64_t since) {
    auto made = std::make_unique<AttachmentRecord>();
    made->identity = {number, kOldHost.low};
    made->issuingHost = kOldHost;
    made->secret.fill(static_cast<uint8_t>(number));
    made->principal = "uid:1000";
    made->clientIdentity = {number, 9};
    made->admitted = made->resumable = true;
    made->linkState = live ? AttachmentRecord::LinkState::Live : AttachmentRecord::LinkState::Awaiting;
    made->liveSerial = live ? 3 : 0;
    made->awaitingSince = since;
    for (uint64_t pane = 1; pane <= 20; ++pane) {
      // The state is retained and has no cursor, so it travels even though the scene need not have
      // panes 1 to 20. With a cursor on a pane that does not exist it would be left behind, and
      // the record would count fewer panes.
      auto state = std::make_unique<ClientFrameState>();
      state->paneIdentity = {pane, 0xAB};
      state->retained = true;
      made->retainedPanes.push_back(std::move(state));
    }
    table.records.push_back(std::move(made));
  };
  record(100, true, 0);
  // Counting down puts the latest loss first: number 60 has waited one second and number 1 sixty.
  // Order in the table and length of waiting thus run together, and the connected client was added
  // before them all, so it is at index 0.
  for (uint64_t i = 60; i >= 1; --i) record(i, false, kNowMicros - 1000000 * (61 - i));

  const HandoverOfferResult offer = encodeHandoverOffer(predecessor, kNowMicros);
  ASSERT_TRUE(offer.ok) << offer.blob << ": " << offer.rule;
  // With 20 panes each, 51 records bind 1020 panes and a 52nd would bring them to 1040. Of the 61
  // records, ten therefore stay behind, and the result says how many.
  EXPECT_EQ(offer.recordsLeftBehind, 10u) << "51 records of 20 panes fit";
  EXPECT_EQ(table.records.size(), 61u) << "the daemon's own table is only read";
  const HostTablesTake taken = takeOffer(successor, offer.bytes(), socket);
  ASSERT_TRUE(taken.ok) << int(taken.status);
  const AttachmentTable& carried = *taken.tables->access.attachments;
  ASSERT_EQ(carried.records.size(), 51u);
  EXPECT_EQ(carried.records[0]->identity, (U128{100, kOldHost.low})) << "the connected client stays";
  // Index i holds number 61 - i, lost i seconds before the offer: index 1 is number 60, index 50
  // is number 11. A wrong choice or a changed order shows up in either value.
  for (std::size_t i = 1; i < carried.records.size(); ++i) {
    // Numbers 60 down to 11: the ten lost first (1 to 10) stayed behind.
    EXPECT_EQ(carried.records[i]->identity, (U128{61 - i, kOldHost.low})) << i;
    EXPECT_EQ(carried.records[i]->awaitingSince, kNowMicros - 1000000 * i) << "it keeps its time";
  }
}

// What a long-lived host keeps legally (64 kept records with long titles
// and directories, a host state file of a megabyte, thousands of labels and
// tags of objects long gone) passes what one workspace blob carries. The
// offer leaves out what can be made again by its rule and says so; it is
// never refused, what lives travels whole, and so does every kept record's
// layout (only titles, which new programs set again, may stay behind).
TEST_F(HandoverOffer, KeptStatePastTheBlobsAllowancesIsLeftOutNotRefused) {
  const auto keptRecords = [](Daemon& daemon) {
    // The scene's first record serves as the model and is copied on each pass, so growing the list
    // cannot disturb the copy at hand. It is erased after the loop, not before, and leaves exactly
    // 64. Each number is drawn from the session counter, since one at or above the counter would
    // be refused.
    for (uint32_t i = 0; i < 64; ++i) {
      WorkspaceRecord record = daemon.workspaceTable.keptRecords[0].record;
      record.name = "crowd-" + std::to_string(i);
      record.workspaceID = daemon.sessionTable.nextSessionId++;
      record.windows[0].tabs[0].layout.title.assign(1024, 't');
      record.windows[0].tabs[0].layout.workingDirectory.assign(200, 'd');
      record.recordedUnixSeconds = 1'900'000'000 - i;  // the most recently held first, as the host orders them
      daemon.workspaceTable.keptRecords.push_back(KeptWorkspaceRecord{record.workspaceID, record});
    }
    daemon.workspaceTable.keptRecords.erase(daemon.workspaceTable.keptRecords.begin());
  };
  struct Case {
    const char* name;
    // A std::function and not a plain pointer, because the case that combines two kinds of growth
    // captures the keptRecords lambda.
    std::function<void(Daemon&)> keep;
    bool titlesShed;  // whether the oldest kept records' titles stay behind
    bool stateBytesTravel;
  };
  const Case cases[] = {
      {"64 kept records of long titles", keptRecords, true, true},
      {"a host state file of a megabyte",
       [](Daemon& daemon) { daemon.stateFile.hostStateBytes.assign(kRecordFileLimit, 7); }, false, false},
      {"both", [&](Daemon& daemon) {
         keptRecords(daemon);
         daemon.stateFile.hostStateBytes.assign(kRecordFileLimit, 7);
       }, true, false},
      {"labels and tags of 4000 sessions gone",
       [](Daemon& daemon) {
         // The counter is raised first, so that the 4000 numbers below it are valid ones that no
         // session holds. With a counter of 10 it becomes 4010, and the labels go to sessions 4009
         // down to 10.
         daemon.sessionTable.nextSessionId += 4000;
         for (uint32_t i = 0; i < 4000; ++i) {
           const uint32_t session = daemon.sessionTable.nextSessionId - 1 - i;
           ASSERT_EQ(daemon.workspaceTable.labelRegistry.set(ObjectKind::Session, session, "l" + std::string(60, 'x')), 0);
           ASSERT_EQ(daemon.workspaceTable.tagRegistry.set(ObjectKind::Session, session,
                                                           std::vector<std::string>{std::string(30, 'y')}),
                     0);
         }
       },
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OfferScene scene;
    // Gives the daemon a small host state before the case runs. Otherwise the bytes would be empty
    // in the cases that do not set them, and the check below could not tell bytes that travelled
    // from bytes left out.
    scene.predecessor.stateFile.hostStateBytes = {'T', 'V', 'K', 'N', 1, 0};
    c.keep(scene.predecessor);
    // Copies of the first six labels, taken before the offer is encoded; the registry must hold at
    // least that many. The list may include labels of objects that are gone, which the loop at the
    // end passes over, as those may be left out.
    const std::vector<LabelEntry> liveLabels(scene.predecessor.workspaceTable.labelRegistry.entries.begin(),
                                             scene.predecessor.workspaceTable.labelRegistry.entries.begin() + 6);
    const HandoverOfferResult offer = encodeHandoverOffer(scene.predecessor, kNowMicros);
    ASSERT_TRUE(offer.ok) << offer.blob << ": " << offer.rule;
    EXPECT_FALSE(offer.leftOut.empty());
    const HostTablesTake taken = takeOffer(scene.successor, offer.bytes(), scene.socket);
    ASSERT_TRUE(taken.ok) << int(taken.status) << " " << taken.rule;
    const StagedWorkspaces& staged = taken.tables->workspaces;
    ASSERT_EQ(staged.workspaces.size(), scene.predecessor.workspaceTable.workspaces.size());
    for (std::size_t i = 0; i < staged.workspaces.size(); ++i) {
      EXPECT_EQ(staged.workspaces[i]->name, scene.predecessor.workspaceTable.workspaces[i]->name);
      // A live workspace's record, made again from its panes, goes before
      // any kept record.
      if (c.titlesShed) {
        EXPECT_FALSE(staged.workspaces[i]->record.has_value());
      } else {
        EXPECT_EQ(staged.workspaces[i]->record, scene.predecessor.workspaceTable.workspaces[i]->record);
      }
    }
    // Every kept record stays, in order and with its layout; the titles of
    // the records held least recently (the last) go first.
    const auto& keptBefore = scene.predecessor.workspaceTable.keptRecords;
    ASSERT_EQ(staged.keptRecords.size(), keptBefore.size());
    std::size_t untitled = 0;
    for (std::size_t i = 0; i < keptBefore.size(); ++i) {
      SCOPED_TRACE(i);
      const LayoutSpec& layout = staged.keptRecords[i].record.windows[0].tabs[0].layout;
      WorkspaceRecord titled = staged.keptRecords[i].record;
      // Puts the original title back into a copy of the carried record. If the two are equal then,
      // the title was the only thing that could have been lost, and layout, directory and number
      // are as they were.
      titled.windows[0].tabs[0].layout.title = keptBefore[i].record.windows[0].tabs[0].layout.title;
      EXPECT_EQ(titled, keptBefore[i].record);
      if (layout.title.empty() && !keptBefore[i].record.windows[0].tabs[0].layout.title.empty()) {
        // Once one record has lost its title, each later one must have lost it too. Titles kept,
        // kept, lost, lost pass; kept, lost, kept fails at the third, because the count is already
        // 1 there.
        ++untitled;
      } else {
        EXPECT_EQ(untitled, 0u) << "a more recently held record lost its title before this one";
      }
    }
    EXPECT_EQ(untitled != 0, c.titlesShed);
    EXPECT_EQ(staged.hostStateBytes.empty(), !c.stateBytesTravel);
    // Every label of an object that lives travels.
    for (const LabelEntry& label : liveLabels) {
      if (!scene.predecessor.objectExists(label.kind, label.number)) continue;
      EXPECT_EQ(staged.labelRegistry.find(label.kind, label.number), label.label);
    }
  }
}

// Kept layouts whose working directories alone pass what travels: nothing
// of them can be left out, so the offer is refused naming the record that
// takes most and what frees it.
TEST_F(HandoverOffer, AKeptRecordThatCannotTravelRefusesTheOfferNamingIt) {
  OfferScene scene;
  Daemon& daemon = scene.predecessor;
  const WorkspaceRecord model = daemon.workspaceTable.keptRecords[0].record;
  daemon.workspaceTable.keptRecords.clear();
  // Nineteen directories of 3300 characters and one of 4000 make 66700 characters. The largest is
  // the record at index 12, in the middle of the list, so naming the first or the last record
  // would not satisfy the check for "beta".
  for (uint32_t i = 0; i < 20; ++i) {
    WorkspaceRecord record = model;
    record.name = i == 12 ? "beta" : "crowd-" + std::to_string(i);
    record.workspaceID = daemon.sessionTable.nextSessionId++;
    record.windows[0].tabs[0].layout.workingDirectory.assign(i == 12 ? 4000 : 3300, 'd');
    daemon.workspaceTable.keptRecords.push_back(KeptWorkspaceRecord{record.workspaceID, record});
  }
  const HandoverOfferResult offer = encodeHandoverOffer(daemon, kNowMicros);
  ASSERT_FALSE(offer.ok);
  EXPECT_EQ(offer.code, kStateRecordTooLarge);
  EXPECT_EQ(offer.blob, "HBTW");
  EXPECT_TRUE(offer.rule.starts_with("its allowance of the texts: ")) << offer.rule;
  EXPECT_NE(offer.rule.find(", of which the kept record of workspace \"beta\" ("), std::string::npos) << offer.rule;
  // The text must also tell what frees the space, since waiting or trying again would not: the
  // same records would be refused each time.
  EXPECT_NE(offer.rule.find("greet that workspace to restore it"), std::string::npos) << offer.rule;
  // Nothing of the daemon changed.
  EXPECT_EQ(daemon.workspaceTable.keptRecords.size(), 20u);
}

// Grants past what the successor's reader takes: one-time grants are left
// out, and the offer goes through; lasting grants are never left out, so a
// host holding more of them is refused with words that name what ends it.
TEST_F(HandoverOffer, GrantsPastWhatTravelsAreLeftOutOrRefused) {
  struct Case {
    const char* name;
    uint8_t lifetime;
    std::size_t count;
    bool ok;
  };
  // The bound is 256 grants, tested from both sides with lasting ones. The scene's own daemon must
  // hold no lasting grants for the middle case to pass, so adding one to OfferScene would push it
  // to 257.
  const Case cases[] = {
      {"300 one-time grants", kGrantOnce, 300, true},
      {"256 lasting grants", kGrantLasting, 256, true},
      {"257 lasting grants", kGrantLasting, 257, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OfferScene scene;
    for (std::size_t i = 0; i < c.count; ++i) {
      scene.predecessor.consentState.capabilityGrants[CapabilityKey{2, 1, "token:p" + std::to_string(i)}] =
          CapabilityGrant{c.lifetime, 0};
    }
    const HandoverOfferResult offer = encodeHandoverOffer(scene.predecessor, kNowMicros);
    ASSERT_EQ(offer.ok, c.ok) << offer.blob << ": " << offer.rule;
    if (!c.ok) {
      EXPECT_EQ(offer.blob, "HBTC");
      EXPECT_NE(offer.rule.find("host.grant.revoke"), std::string::npos) << offer.rule;
      // A refused offer has no bytes, so there is nothing to hand to the successor.
      continue;
    }
    // Something is reported as left out exactly in the case of one-time grants, where 300 exceed
    // the bound. With 256 lasting ones the whole table fits and the report must stay empty.
    EXPECT_EQ(offer.leftOut.empty(), c.lifetime == kGrantLasting);
    const HostTablesTake taken = takeOffer(scene.successor, offer.bytes(), scene.socket);
    EXPECT_TRUE(taken.ok) << int(taken.status) << " " << taken.rule;
  }
}

// A waiting app's saved states of panes that ended (its pane closed while
// it was bound, released and no longer retained; or closed after it left,
// its cursor still set) are left behind: the successor refuses both. A
// retained state without a cursor travels whether or not its pane does.
TEST_F(HandoverOffer, SavedStatesOfPanesThatEndedStayBehind) {
  struct Case {
    const char* name;
    bool retained;
    bool cursorSet;
    bool carried;
  };
  // These are the four combinations of the two flags. One is carried: retained and without a
  // cursor. A retained state with a cursor fails here because the cursor is on a pane that does
  // not live in the scene.
  const Case cases[] = {
      {"released when its pane closed", false, false, false},
      {"released, its cursor set", false, true, false},
      {"retained, its cursor on a pane that ended", true, true, false},
      {"retained without a cursor", true, false, true},
  };
  AttachmentTable& table = predecessor.attachmentBook.attachmentTable;
  table.gracePeriod = 600000000;
  auto made = std::make_unique<AttachmentRecord>();
  made->identity = {7, kOldHost.low};
  made->issuingHost = kOldHost;
  made->secret.fill(7);
  made->principal = "uid:1000";
  made->clientIdentity = {7, 9};
  made->admitted = made->resumable = true;
  made->linkState = AttachmentRecord::LinkState::Awaiting;
  made->awaitingSince = kNowMicros - 1000000;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto state = std::make_unique<ClientFrameState>();
    // The pane number is the case index plus one, which is how the search after the take finds the
    // state that belongs to a case once others have been removed from the list.
    state->paneIdentity = {i + 1, 0xAB};
    state->retained = cases[i].retained;
    state->hasCursor = cases[i].cursorSet;
    made->retainedPanes.push_back(std::move(state));
  }
  table.records.push_back(std::move(made));

  const HandoverOfferResult offer = encodeHandoverOffer(predecessor, kNowMicros);
  ASSERT_TRUE(offer.ok) << offer.blob << ": " << offer.rule;
  EXPECT_EQ(table.records[0]->retainedPanes.size(), std::size(cases)) << "the daemon's own table is only read";
  const HostTablesTake taken = takeOffer(successor, offer.bytes(), socket);
  ASSERT_TRUE(taken.ok) << int(taken.status) << ": " << taken.rule;
  ASSERT_EQ(taken.tables->access.attachments->records.size(), 1u);
  const AttachmentRecord& carried = *taken.tables->access.attachments->records[0];
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const bool found = std::any_of(carried.retainedPanes.begin(), carried.retainedPanes.end(),
                                   [&](const std::unique_ptr<ClientFrameState>& state) {
                                     return state->paneIdentity == U128{i + 1, 0xAB};
                                   });
    EXPECT_EQ(found, cases[i].carried) << cases[i].name;
  }
}

TEST(HandedOverGrants, AdoptionKeepsItsBoundsAndLeavesRefusalsEmpty) {
  const auto key = [](uint32_t i) {
    return CapabilityKey{static_cast<uint16_t>(2 + i % 39), static_cast<uint8_t>(i % 3), "p" + std::to_string(i)};
  };
  const auto keys = [&](uint32_t from, uint32_t count) {
    std::vector<CapabilityKey> out;
    for (uint32_t i = 0; i < count; ++i) out.push_back(key(from + i));
    return out;
  };
  const auto grants = [&](uint32_t count) {
    std::vector<CapabilityGrantEntry> out;
    for (uint32_t i = 0; i < count; ++i) out.emplace_back(key(i), CapabilityGrant{kGrantLasting, 0});
    return out;
  };
  struct Case {
    const char* name;
    std::vector<CapabilityGrantEntry> grants;
    std::vector<CapabilityKey> set;
    std::vector<CapabilityKey> queue;
    bool adopted;
  };
  std::vector<CapabilityKey> repeatedQueue = keys(0, 2);
  repeatedQueue.push_back(repeatedQueue[0]);
  std::vector<CapabilityKey> repeatedSet = keys(0, 2);
  repeatedSet.push_back(repeatedSet[0]);
  std::vector<CapabilityGrantEntry> repeatedGrant = grants(2);
  repeatedGrant.push_back(repeatedGrant[0]);
  // Set and queue share one bound of 256: 128 and 128 fill it exactly, 200 and 200 do not fit. A
  // key may stand twice in the queue but not in the set or among the grants. Capability 41, level
  // 3 and an empty principal are each just outside what is accepted.
  const Case cases[] = {
      {"128 and 128 requests", grants(200), keys(0, 128), keys(500, 128), true},
      {"200 and 200 requests", grants(1), keys(0, 200), keys(500, 200), false},
      {"257 in the set", {}, keys(0, 257), {}, false},
      {"a key twice in the queue", {}, keys(10, 3), repeatedQueue, true},
      {"a key twice in the set", {}, repeatedSet, {}, false},
      {"a grant twice", repeatedGrant, {}, {}, false},
      {"capability 41", {}, {CapabilityKey{41, 0, "p"}}, {}, false},
      {"level 3", {}, {}, {CapabilityKey{2, 3, "p"}}, false},
      {"an empty principal", {{CapabilityKey{2, 0, ""}, CapabilityGrant{}}}, {}, {}, false},
  };
  for (const Case& c : cases) {
    HostTables tables;
    const std::size_t grantCount = c.grants.size();
    EXPECT_EQ(tables.adoptGrants(c.grants, c.set, c.queue, 256), c.adopted) << c.name;
    if (c.adopted) {
      EXPECT_EQ(tables.grants.size(), grantCount) << c.name;
      // The queue is compared by its full length, so the repeated key must still be there: three
      // entries go in and three are expected, not two.
      EXPECT_EQ(tables.requests.list.size(), c.queue.size()) << c.name;
      EXPECT_EQ(tables.requests.set.size(), c.set.size()) << c.name;
    } else {
      // A refusal leaves nothing behind, not even the entries that came before the bad one. A
      // caller therefore never has half of a list to undo.
      EXPECT_TRUE(tables.grants.empty() && tables.requests.set.empty() && tables.requests.list.empty()) << c.name;
    }
  }
  HostTables held;
  ASSERT_TRUE(held.adoptGrants(grants(1), {}, {}, 256));
  // Adoption needs an empty table. The second call offers a single valid request, so what refuses
  // it is the grant from the first call.
  EXPECT_FALSE(held.adoptGrants({}, keys(0, 1), {}, 256)) << "a table that holds a grant";
}

// Consent contents only the successor can judge, carried in an HBTC blob of
// their own inside an otherwise good offer.
TEST_F(HandoverOffer, TheSuccessorRefusesConsentItCannotTakeOver) {
  const HandoverOfferResult good = encodeHandoverOffer(predecessor, kNowMicros);
  ASSERT_TRUE(good.ok);
  const auto syncEntry = [](uint32_t connection) {
    ResumeEntry entry;
    entry.fingerprint = std::string(64, 'a');
    entry.expiresAtMs = 5;
    entry.issuingClient = connection;
    entry.scopes = 1;
    return entry;
  };
  struct Case {
    const char* name;
    void (*change)(ConsentTables&);
    uint8_t status;  // kTaken: taken
  };
  // Marks the cases that are to be accepted. It is compared with the case's own field only and is
  // not a status that a take is expected to return.
  constexpr uint8_t kTaken = 0xFF;
  const Case cases[] = {
      {"as copied", [](ConsentTables&) {}, kTaken},
      {"a pending question",
       [](ConsentTables& t) {
         // The next number is set above the question's own number 1, which keeps the tables
         // consistent. The refusal with status 5 is then due to a question being open at all.
         t.nextQuestionNumber = 2;
         t.questions.push_back(CapabilityQuestionEntry{1, CapabilityKey{2, 0, "p"}, 3, 0, 0});
       },
       5},
      {"a sync entry of the next connection number", [](ConsentTables&) {}, 1},
      {"a sync entry below it", [](ConsentTables&) {}, kTaken},
      // The blob's own allowance of 256 requests refuses these before the
      // request table's bound is reached.
      {"257 requests in the set and the queue",
       [](ConsentTables& t) {
         // 129 and 128 make 257 requests, one over the blob's allowance, so status 2 comes up. The
         // set gets distinct principals because it may not repeat a key, while the queue may hold
         // the same one 128 times.
         for (uint16_t i = 0; i < 129; ++i) t.requestSet.push_back(CapabilityKey{2, 0, "s" + std::to_string(i)});
         for (uint16_t i = 0; i < 128; ++i) t.requestQueue.push_back(CapabilityKey{2, 0, "p"});
       },
       2},
      // Requests waiting for their question are refused as the questions
      // are, however few.
      {"256 requests",
       [](ConsentTables& t) {
         // One request fewer than the case above, 256 in all, fits the allowance. The refusal
         // changes from 2 to 5, which shows that the size is judged before the question whether
         // requests may be taken over.
         for (uint16_t i = 0; i < 128; ++i) t.requestSet.push_back(CapabilityKey{2, 0, "s" + std::to_string(i)});
         for (uint16_t i = 0; i < 128; ++i) t.requestQueue.push_back(CapabilityKey{2, 0, "p"});
       },
       5},
      {"one request in the set", [](ConsentTables& t) { t.requestSet.push_back(CapabilityKey{2, 0, "p"}); }, 5},
      {"one request in the queue", [](ConsentTables& t) { t.requestQueue.push_back(CapabilityKey{2, 0, "p"}); }, 5},
  };
  for (const Case& c : cases) {
    ConsentTables consent = copyConsentTables(predecessor);
    c.change(consent);
    // The two sync cases are filled in here by name, as their functions cannot capture the
    // predecessor's connection counter. Renaming a case in the table needs the same change here,
    // or it would run as a plain copy. With a next number of 5, an entry of client 5 is refused
    // and one of client 4 is taken.
    if (std::string_view(c.name) == "a sync entry of the next connection number") {
      consent.syncResumeEntries.push_back(syncEntry(predecessor.clientTable.nextConnectionId));
    }
    if (std::string_view(c.name) == "a sync entry below it") {
      consent.syncResumeEntries.push_back(syncEntry(predecessor.clientTable.nextConnectionId - 1));
    }
    // Neither callback looks at the consent tables, so the blob is written whatever it holds and
    // the verdict is left to the successor. The assertion below makes sure that a writing failure
    // is not mistaken for a refusal.
    const HandoverBlobBytes blob = writeHandoverBlob(
        kHbtcCap,
        [&](HandoverWriter& writer) {
          encodeHbtc(writer, consent);
          return true;
        },
        [] { return true; });
    ASSERT_TRUE(blob.ok) << c.name;
    const HostTablesTake taken = takeOffer(successor, withBlob(good.bytes(), 2, blob.bytes()), socket);
    EXPECT_EQ(taken.ok, c.status == kTaken) << c.name;
    if (c.status != kTaken) {
      EXPECT_EQ(taken.status, c.status) << c.name;
    }
  }
}

}  // namespace
}  // namespace talvenrik
