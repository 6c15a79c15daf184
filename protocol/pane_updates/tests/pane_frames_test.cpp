// Pane frames: what a bound client gets after its checkpoint, read back
// record by record and applied to the hashes a client keeps, whose digest
// must match the one the frame closes with.

#include <gtest/gtest.h>
#include <xxhash.h>

#include <optional>
#include <string>
#include <vector>

#include "protocol/attachment.h"
#include "protocol/pane_updates/tests/pane_test_support.h"
#include "terminal/codec/snapshot_restore.h"
#include "terminal/codec/state_digests.h"
#include "terminal/blocks/tests/block_test_content.h"
#include "terminal/row_encoding/cell_rows.h"

namespace talvenrik {
namespace {

using namespace pane_test;

// Decodes PaneFrame payloads and replays them on a copy of the client's row and section hashes, so
// a test can check both which records were sent and whether they lead to the right state. The
// fixture binds a pane, takes its checkpoint and seeds the mirror from the host's summary of it.
// Each step then publishes output, runs a pass and drains the queue, and the resulting frame is
// decoded and applied to the mirror. The mirror carries state from frame to frame, so frames built
// on the last sent state must be applied once each and in order, or the next digest will not
// match. Tests that bind further panes or build on an acknowledged state use a mirror of their
// own.
struct CellRun {
  uint16_t first = 0;
  uint16_t count = 0;
  Octets cells;
};

// The type decides which fields are filled: 4 and 5 carry a whole encoded row in bytes, while 9
// carries the two hashes and the runs. The rest keep their defaults.
struct RowRecord {
  uint8_t type = 0;  // 4, 5 or 9
  // Set when the row belongs to the screen that is not showing. Types 4 and 5 imply it, type 9
  // sends it as a flag byte.
  bool other = false;
  uint64_t row = 0;
  Octets bytes;  // a whole row
  uint64_t heldHash = 0;
  uint64_t newHash = 0;
  std::vector<CellRun> runs;
};

// Both first and last are inside the scrolled range. After the scroll, row r shows what row r +
// offset showed before, so a positive offset moves content up.
struct ScrollRecord {
  uint16_t first = 0;
  uint16_t last = 0;
  int32_t offset = 0;
  Octets raw;  // the record as sent, type byte first
};

struct ReadFrame {
  // 1 when baseGeneration names a state the client has acknowledged, rather than one merely sent.
  uint8_t ackedBase = 0;
  uint64_t baseGeneration = 0;
  uint64_t generation = 0;
  uint64_t taken = 0;
  uint8_t alternate = 0;
  uint16_t rows = 0;
  uint16_t columns = 0;
  uint32_t styleGeneration = 0;
  // The type is noted before its record is parsed, so a record that stops the reading is still
  // listed here.
  std::vector<uint8_t> types;  // every record's type, in order
  std::vector<std::pair<uint8_t, Octets>> sections;
  std::optional<ScrollRecord> scroll;
  bool status = false;
  std::vector<RowRecord> rowRecords;
  std::vector<std::pair<uint64_t, BlockContent>> blocks;
  U128 digest;
  bool ok = false;
};

// Reads a PaneFrame payload the way a client does.
ReadFrame readFrame(const Octets& payload) {
  ReadFrame f;
  ByteReader r(payload);
  // Fields are read strictly in wire order. Those no test looks at are read and dropped, because
  // leaving one out would shift every field after it.
  f.ackedBase = r.readU8();
  f.baseGeneration = r.readU64();
  f.generation = r.readU64();
  (void)r.readU8();
  (void)r.readU64();
  (void)r.readVarint();
  f.taken = r.readU64();
  (void)r.readU64();
  (void)r.readU64();
  (void)r.readU64();
  f.alternate = r.readU8();
  f.rows = r.readU16();
  f.columns = r.readU16();
  f.styleGeneration = r.readU32();
  const uint64_t count = r.readVarint();
  // The reader's state is checked before each record, so a truncated payload ends the loop instead
  // of running through the claimed count.
  for (uint64_t i = 0; i < count && r.ok; ++i) {
    // The offset of the type byte, taken before it is read, so that the scroll case can copy its
    // record whole.
    const size_t at = payload.size() - r.remaining();
    const uint8_t type = r.readU8();
    f.types.push_back(type);
    switch (type) {
      case 11: {
        f.status = true;
        (void)r.readU32();
        (void)r.readU32();
        (void)r.readU8();
        const uint8_t presence = r.readU8();
        (void)r.readSpan(3);
        // The status record varies in length: bit 8 of the presence byte announces one more byte.
        // Missing it would make the next record start in the wrong place.
        if ((presence & 8) != 0) (void)r.readU8();
        break;
      }
      case 1:
        (void)r.readVarint();
        (void)r.readSpan(kCellStyleSize);
        break;
      case 2:
        (void)r.readU16();
        (void)r.readText(2048);
        (void)r.readText(2048);
        break;
      case 3: {
        (void)r.readVarint();
        const uint64_t n = r.readVarint();
        for (uint64_t k = 0; k < n; ++k) (void)r.readVarint();
        break;
      }
      case 6: {
        const uint8_t slot = r.readU8();
        const uint64_t n = r.readVarint();
        const auto bytes = r.readSpan(n);
        f.sections.emplace_back(slot, Octets(bytes.begin(), bytes.end()));
        break;
      }
      case 10: {
        ScrollRecord s;
        (void)r.readU8();
        s.first = r.readU16();
        s.last = r.readU16();
        s.offset = r.readZigzag32();
        // Taken after the record's last field, so at to end is exactly the record: 1 + 1 + 2 + 2 +
        // 1 = 7 bytes when the offset fits one varint byte.
        const size_t end = payload.size() - r.remaining();
        s.raw.assign(payload.begin() + static_cast<std::ptrdiff_t>(at), payload.begin() + static_cast<std::ptrdiff_t>(end));
        f.scroll = s;
        break;
      }
      case 4:
      case 5: {
        RowRecord row;
        row.type = type;
        row.other = type == 5;
        row.row = r.readVarint();
        // The inner call reads the length first, then the outer one takes that many bytes.
        const auto bytes = r.readSpan(r.readVarint());
        row.bytes.assign(bytes.begin(), bytes.end());
        f.rowRecords.push_back(std::move(row));
        break;
      }
      case 9: {
        RowRecord row;
        row.type = 9;
        row.other = r.readU8() != 0;
        row.row = r.readVarint();
        row.heldHash = r.readU64();
        row.newHash = r.readU64();
        const uint64_t runs = r.readVarint();
        for (uint64_t k = 0; k < runs && r.ok; ++k) {
          CellRun run;
          run.first = r.readU16();
          run.count = r.readU16();
          // Each run's cells have their own length and encoding, so a test can decode one run
          // without its neighbours.
          const auto cells = r.readSpan(r.readVarint());
          run.cells.assign(cells.begin(), cells.end());
          row.runs.push_back(std::move(run));
        }
        f.rowRecords.push_back(std::move(row));
        break;
      }
      case 8: {
        const uint64_t id = r.readVarint();
        BlockContent content;
        // Leaving here keeps ok false, so a block that cannot be read fails the whole frame.
        if (!BlockContent::read(r, content)) return f;
        f.blocks.emplace_back(id, std::move(content));
        break;
      }
      default:
        // Records carry no common length, so an unknown type cannot be skipped. Reading stops with
        // ok still false.
        return f;
    }
  }
  f.digest = r.readU128();
  // Bytes left over after the digest fail the frame just as a short payload does.
  f.ok = r.ok && r.remaining() == 0;
  return f;
}

// The hashes a client keeps of its copy, brought forward frame by frame.
struct HashMirror {
  SnapshotSummary held;

  // Brings held forward by one frame and returns whether the digest matches, with the cause in why
  // if not. Hashes changed before a late failure stay changed, so a mirror that failed is of no
  // use for later frames.
  bool apply(const ReadFrame& f, std::string& why) {
    // Checked before anything is changed: a new style generation or width does not come as a frame
    // on the old hashes but needs a new checkpoint.
    if (f.styleGeneration != held.styleGeneration || f.columns != held.columns) {
      why = "geometry";
      return false;
    }
    held.alternate = f.alternate;
    // Index 0 is the primary screen and 1 the alternate. With alternate 1, active is the alternate
    // list and other the primary one.
    std::vector<uint64_t>* screens[2] = {&held.primaryRowHashes, &held.alternateRowHashes};
    std::vector<uint64_t>& active = *screens[f.alternate];
    std::vector<uint64_t>& other = *screens[1 - f.alternate];
    // Slots the frame does not mention keep the hash they had, and that hash still counts in the
    // digest.
    for (const auto& [slot, bytes] : f.sections) held.sectionHashes[slot] = XXH3_64bits(bytes.data(), bytes.size());
    if (f.scroll) {
      const ScrollRecord& s = *f.scroll;
      // The old list is copied because rows are overwritten in rising order. With offset -1, row 1
      // would otherwise read row 0 after it had already been replaced.
      std::vector<uint64_t> before = active;
      for (int32_t r = s.first; r <= s.last; ++r) {
        const int32_t source = r + s.offset;
        // Rows whose source lies outside the range get 0 until a row record fills them. For rows 0
        // to 22 and offset 1, row 22 would come from row 23, so it becomes 0 and its content must
        // follow as a record.
        active[static_cast<size_t>(r)] = source >= s.first && source <= s.last ? before[static_cast<size_t>(source)] : 0;
      }
    }
    // Row records come after the scroll because their row numbers, and the held hashes of type 9,
    // refer to the screen as already scrolled.
    for (const RowRecord& row : f.rowRecords) {
      std::vector<uint64_t>& list = row.other ? other : active;
      if (row.row >= list.size()) {
        why = "row out of range";
        return false;
      }
      if (row.type == 9) {
        // Runs replace only some cells, so the result is right only if the client holds exactly
        // the row they were cut against.
        if (list[row.row] != row.heldHash) {
          why = "runs on a row the client does not hold";
          return false;
        }
        // The mirror keeps no cells and cannot compute the hash of the patched row, so it takes
        // the one sent. The digest below then covers it.
        list[row.row] = row.newHash;
      } else {
        list[row.row] = XXH3_64bits(row.bytes.data(), row.bytes.size());
      }
    }
    // The active screen's list goes in ahead of the sections and the other screen's list, so a
    // switch of screens changes the digest even when no row did.
    const U128 digest = snapshotSummaryDigest(f.alternate, f.rows, f.columns, active, held.sectionHashes, other);
    if (!(digest == f.digest)) {
      why = "digest";
      return false;
    }
    return true;
  }
};

struct PaneFrames : UpdatePass {
  LivePane pane{1, 24, 80};
  PaneBinding* bound = nullptr;
  HashMirror mirror;

  // Binds the pane with `capabilities` and takes its checkpoint.
  void start(uint32_t capabilities, std::string_view output = "ready\r\n") {
    // The capabilities must be set before the first pass, since they decide which records the host
    // may use.
    a.clientCapabilities = capabilities;
    pane.publish(output);
    bound = &bind(pane);
    a.sendPaneUpdates(now);
    const auto frames = drainAll(a);
    ASSERT_EQ(countOf(frames, FrameKind::PaneCheckpoint), 1u);
    // Seeded from the host's own summary instead of a decoded checkpoint, so a later mismatch
    // points to the frames. The copy is taken before another pass can move sentSummary on.
    mirror.held = bound->clientState->sentSummary;
  }
  // Publishes `output` and runs a pass a frame interval later.
  std::vector<PassFrame> step(std::string_view output) {
    pane.publish(output);
    now += 100000;
    a.sendPaneUpdates(now);
    // Returns stream frames only. A frame sent as a datagram waits in datagramOut and does not
    // show up here.
    return drainAll(a);
  }
  // The one PaneFrame among `frames`, read and applied to the mirror.
  ReadFrame onlyFrame(const std::vector<PassFrame>& frames) {
    EXPECT_EQ(countOf(frames, FrameKind::PaneCheckpoint), 0u);
    EXPECT_EQ(countOf(frames, FrameKind::PaneFrame), 1u);
    for (const PassFrame& each : frames) {
      if (each.kind != kind(FrameKind::PaneFrame)) continue;
      ReadFrame f = readFrame(each.payload);
      EXPECT_TRUE(f.ok);
      std::string why;
      // Applying moves the mirror forward, so every frame sent in a chain has to pass through
      // here, even when the test ignores the result.
      EXPECT_TRUE(mirror.apply(f, why)) << why;
      return f;
    }
    return {};
  }
};

// Leaves out bit 8, which tests add when they want status records. Without it a frame holds only
// what changed in the pane.
constexpr uint32_t kRunsAndScrolls = 2 | 4;

TEST_F(PaneFrames, NothingNewSendsNothingAndAStatusChangeSendsOnlyTheStatus) {
  start(kRunsAndScrolls | 8);
  // The checkpoint carried no status: the first pass sends it alone.
  a.sendPaneUpdates(now += 100000);
  ReadFrame f = onlyFrame(drainAll(a));
  EXPECT_EQ(f.types, std::vector<uint8_t>{11});
  a.sendPaneUpdates(now += 100000);
  EXPECT_TRUE(drainAll(a).empty());

  const uint64_t generation = pane.state.frameGeneration;
  // Changed directly, without publish, so neither the snapshot nor the generation moves
  // beforehand. The pass itself must notice the status and raise the generation by one.
  pane.state.status.first = 42;
  a.sendPaneUpdates(now += 100000);
  f = onlyFrame(drainAll(a));
  EXPECT_EQ(f.types, std::vector<uint8_t>{11});
  EXPECT_TRUE(f.rowRecords.empty());
  EXPECT_EQ(f.generation, generation + 1);
  EXPECT_EQ(pane.state.frameGeneration, generation + 1);
  a.sendPaneUpdates(now += 100000);
  EXPECT_TRUE(drainAll(a).empty());
}

TEST_F(PaneFrames, AScrollByOneSendsTheScrollAndTheNewRowOnly) {
  std::string lines;
  for (int i = 1; i <= 23; ++i) lines += "line " + std::to_string(i) + "\r\n";
  start(kRunsAndScrolls, lines);
  const ReadFrame f = onlyFrame(step("line 24\r\n"));
  ASSERT_TRUE(f.scroll.has_value());
  EXPECT_EQ(f.scroll->offset, 1);
  // type, flag 0, first row 0, last row 22, zigzag 2.
  EXPECT_EQ(f.scroll->raw, (Octets{10, 0, 0, 0, 22, 0, 2}));
  ASSERT_EQ(f.rowRecords.size(), 1u);
  EXPECT_EQ(f.rowRecords[0].row, 22u);
  EXPECT_EQ(f.rowRecords[0].type, 4);
  EXPECT_EQ(a.scrollsSent, 1u);

  // Without the scroll capability every moved row goes.
  LivePane plain(2);
  plain.publish(lines);
  a.clientCapabilities = 0;
  PaneBinding& other = bind(plain);
  a.sendPaneUpdates(now += 100000);
  (void)drainAll(a);
  plain.publish("line 24\r\n");
  a.sendPaneUpdates(now += 100000);
  const auto frames = drainAll(a);
  for (const PassFrame& each : frames) {
    // The fixture's first pane is still bound to the same attachment, so frames are told apart by
    // binding number.
    if (each.kind != kind(FrameKind::PaneFrame) || each.paneReference != other.number) continue;
    const ReadFrame g = readFrame(each.payload);
    EXPECT_FALSE(g.scroll.has_value());
    // Rows 0 to 22 now each show a different line than before, which makes 23. Row 23 was empty
    // and stays so.
    EXPECT_EQ(g.rowRecords.size(), 23u);
  }
}

TEST_F(PaneFrames, ChangedCellsGoAsRuns) {
  const std::string row(70, 'a');
  struct Case {
    const char* name;
    std::string before;  // the first row's text
    std::string change;  // what is written over it
    std::vector<std::pair<uint16_t, uint16_t>> runs;
  };
  // Cursor columns count from 1 and cells from 0, so column 3 is cell 2. X in cell 2 and Y in cell
  // 9 leave six unchanged cells between them and go as one run of 8; with Y in cell 11 there are
  // eight between, and two runs go. A wide character takes two cells, hence {2, 2}.
  const Case cases[] = {
      {"one cell", row, "\x1b[1;3HX", {{2, 1}}},
      {"one wide character", "\xe4\xb8\xad\xe6\x96\x87" + row, "\x1b[1;3H\xe5\xad\x97", {{2, 2}}},
      {"near cells join", row, "\x1b[1;3HX\x1b[1;10HY", {{2, 8}}},
      {"eight unchanged cells part them", row, "\x1b[1;3HX\x1b[1;12HY", {{2, 1}, {11, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LivePane subject(10);
    a.clientCapabilities = kRunsAndScrolls;
    subject.publish(c.before);
    PaneBinding& b = bind(subject);
    a.sendPaneUpdates(now += 100000);
    (void)drainAll(a);
    // A mirror for this pane alone, starting from the checkpoint just sent. The fixture's mirror
    // belongs to another pane.
    HashMirror held{b.clientState->sentSummary};
    subject.publish(c.change);
    a.sendPaneUpdates(now += 100000);
    // Without this flag a pass that sent no frame for the pane would skip every check in the loop
    // and still succeed.
    bool seen = false;
    for (const PassFrame& each : drainAll(a)) {
      if (each.kind != kind(FrameKind::PaneFrame) || each.paneReference != b.number) continue;
      seen = true;
      const ReadFrame f = readFrame(each.payload);
      ASSERT_TRUE(f.ok);
      std::string why;
      EXPECT_TRUE(held.apply(f, why)) << why;
      ASSERT_EQ(f.rowRecords.size(), 1u);
      const RowRecord& record = f.rowRecords[0];
      ASSERT_EQ(record.type, 9);
      std::vector<std::pair<uint16_t, uint16_t>> runs;
      for (const CellRun& run : record.runs) runs.emplace_back(run.first, run.count);
      EXPECT_EQ(runs, c.runs);
      // Each run reads back to the cells the pane shows now.
      const SnapshotRow& now0 = subject.state.snapshot.screens[0].rows[0];
      for (const CellRun& run : record.runs) {
        // Sized to the run, not the row: the decoder is asked for run.count cells, and cell k of
        // the result belongs at column run.first + k.
        std::vector<Cell> cells(run.count);
        LineDecodeScratch scratch;
        ByteReader reader(run.cells);
        ASSERT_TRUE(decodeCellRow(reader, subject.state.snapshot.styleTable.styles, cells.data(), run.count, scratch));
        for (uint16_t k = 0; k < run.count; ++k) {
          EXPECT_EQ(cells[k].codePoint, now0.cells[run.first + k].codePoint) << k;
          EXPECT_EQ(cells[k].flags, now0.cells[run.first + k].flags) << k;
        }
      }
    }
    EXPECT_TRUE(seen);
    // The subject is destroyed at the end of this iteration, so its binding must go before it.
    a.unbindPane(b.number);
    (void)drainAll(a);
  }
  // Counts rows, not runs: the last case sends two runs but adds only one.
  EXPECT_EQ(a.rowsSentAsRuns, std::size(cases));
}

TEST_F(PaneFrames, ANewWidthMakesTheNextSendACheckpoint) {
  start(kRunsAndScrolls);
  (void)pane.terminal->resize(24, 100, false);
  // onlyFrame cannot be used here, as it expects no checkpoint, and the mirror would refuse the
  // new width anyway.
  const auto frames = step("wider\r\n");
  EXPECT_EQ(countOf(frames, FrameKind::PaneCheckpoint), 1u);
  EXPECT_EQ(countOf(frames, FrameKind::PaneFrame), 0u);
  EXPECT_EQ(bound->clientState->sentSummary.columns, 100u);
}

TEST_F(PaneFrames, SwitchingScreensResendsAllSevenSections) {
  start(kRunsAndScrolls);
  // Mode 1049 switches to the alternate screen, and its reset below switches back. Both directions
  // must resend every section.
  ReadFrame f = onlyFrame(step("\x1b[?1049h"));
  EXPECT_EQ(f.alternate, 1);
  EXPECT_EQ(f.sections.size(), 7u);
  f = onlyFrame(step("on the alternate screen"));
  // The contrast that gives the 7 its meaning: a frame without a switch sends fewer sections.
  EXPECT_LT(f.sections.size(), 7u);
  f = onlyFrame(step("\x1b[?1049l"));
  EXPECT_EQ(f.alternate, 0);
  EXPECT_EQ(f.sections.size(), 7u);
}

TEST_F(PaneFrames, AChainOfFramesKeepsTheClientsDigestRight) {
  start(kRunsAndScrolls);
  const char* outputs[] = {
      "plain text\r\n",
      "\x1b[31mred\x1b[0m \x1b[1;4mbold\x1b[0m\r\n",
      "\xe4\xb8\xad\xe6\x96\x87 e\xcc\x81 combining\r\n",
      "\x1b]8;;https://example.com\x1b\\link\x1b]8;;\x1b\\\r\n",
      "\x1b[2J\x1b[H",
      "\x1b[?1049h\x1b[5;5Hinside",
      "\x1b[?1049l",
      "\x1b[10;1H\x1b[2K",
      "\x1b[3S",
      "\x1b[2T",
  };
  // The mirror is not reset between rounds, so each round starts from whatever screen, colours and
  // history the last one left, and an early error would surface in a later digest.
  for (int round = 0; round < 3; ++round) {
    for (const char* output : outputs) {
      SCOPED_TRACE(output);
      (void)onlyFrame(step(output));
    }
    std::string many;
    // Forty lines are more than the 24 rows, so the whole screen is replaced in one step.
    // Multiplying the round by 100 keeps the numbers distinct: 0 to 39, then 100 to 139.
    for (int i = 0; i < 40; ++i) many += std::to_string(round * 100 + i) + "\r\n";
    (void)onlyFrame(step(many));
  }
  // Makes sure the chain really used both kinds of record, since matching digests alone would not
  // show that.
  EXPECT_GT(a.scrollsSent, 0u);
  EXPECT_GT(a.rowsSent, 0u);
}

TEST_F(PaneFrames, FramesOnTheAcknowledgedBaseTravelAsDatagramsUnlessTheyCarryStatus) {
  a.sendConfig.datagramSize = 1100;
  start(kRunsAndScrolls);
  const uint64_t checkpoint = bound->clientState->sentGeneration;
  // Acknowledges all bytes handed over and names the checkpoint's generation for this pane, which
  // gives the host an acknowledged state to build frames on.
  a.handleAck({0, 0, a.pacer.handedBytes, {{bound->number, checkpoint, 0, 0}}, true}, now);
  ASSERT_TRUE(bound->clientState->acked.has_value());
  ASSERT_FALSE(bound->checkpointAwaited);

  EXPECT_TRUE(step("small change").empty());
  ASSERT_EQ(a.datagramOut.size(), 1u);
  EXPECT_EQ(a.datagramFramesSent, 1u);
  FrameHeader header;
  HeaderFault fault = HeaderFault::None;
  const Octets& datagram = a.datagramOut.front();
  ASSERT_EQ(parseFrameHeader(datagram.data(), datagram.size(), header, fault), HeaderResult::Complete);
  EXPECT_EQ(header.kind, kind(FrameKind::PaneFrame));
  // drainAll cuts only the stream into frames, so here the header is parsed by hand and the
  // payload starts right after it.
  const Octets payload(datagram.begin() + header.headerSize, datagram.end());
  const ReadFrame f = readFrame(payload);
  EXPECT_TRUE(f.ok);
  EXPECT_EQ(f.ackedBase, 1);
  EXPECT_EQ(f.baseGeneration, checkpoint);
  EXPECT_EQ(a.ackWindow.records.size(), 1u);
  // The whole datagram counts as awaiting, header included.
  EXPECT_EQ(a.pacer.datagramBytesAwaiting, datagram.size());

  // The next frame is built on the acknowledged base again: the change it
  // carries includes the one in flight.
  a.clientCapabilities |= 8;
  const auto frames = step(" and more");
  EXPECT_EQ(a.datagramOut.size(), 1u);
  ASSERT_EQ(countOf(frames, FrameKind::PaneFrame), 1u);
  const ReadFrame g = readFrame(frames[0].payload);
  EXPECT_TRUE(g.status);
  EXPECT_EQ(g.ackedBase, 1);
  EXPECT_EQ(g.baseGeneration, checkpoint);
  // Starts from the acknowledged checkpoint and skips the datagram. The digest can match only if
  // this frame carries both changes by itself.
  HashMirror fromAcked{bound->clientState->acked->summary};
  std::string why;
  EXPECT_TRUE(fromAcked.apply(g, why)) << why;
  EXPECT_EQ(a.framesOnAckedBase, 1u);
}

TEST_F(PaneFrames, AnAcknowledgedBatchDatagramCountsAsDeliveredBytes) {
  a.sendConfig.datagramSize = 1100;
  start(kRunsAndScrolls);
  const uint64_t checkpoint = bound->clientState->sentGeneration;
  a.handleAck({0, 0, a.pacer.handedBytes, {{bound->number, checkpoint, 0, 0}}, true}, now);
  ASSERT_TRUE(bound->clientState->acked.has_value());
  EXPECT_TRUE(step("small change").empty());
  ASSERT_EQ(a.datagramOut.size(), 1u);
  const uint64_t size = a.datagramOut.front().size();
  ASSERT_EQ(a.pacer.datagramBytesAwaiting, size);
  // Compared with the count afterwards, so samples from the earlier Ack do not matter.
  const size_t samples = a.pacer.rateSamples.size();

  // No stream byte more, only the datagram: the sample is its bytes over
  // the time since the last Ack.
  const uint64_t lastAck = a.pacer.lastAckMicros;
  const uint64_t later = now + 500000;
  a.handleAck({0, 0, a.pacer.acknowledgedBytes, {{bound->number, bound->clientState->sentGeneration, 0, 0}}, true},
              later);
  EXPECT_EQ(a.pacer.datagramBytesAwaiting, 0u);
  ASSERT_EQ(a.pacer.rateSamples.size(), samples + 1);
  // The earlier Ack came 100000 µs before the step and this one 500000 µs after it, so the span is
  // 600000 µs. A datagram of 60 bytes would give 100 bytes per second.
  EXPECT_EQ(a.pacer.rateSamples.back().bytesPerSecond, size * 1000000 / (later - lastAck));
  // The same bytes are not counted again by the next Ack.
  a.handleAck({0, 0, a.pacer.acknowledgedBytes, {}, true}, later + 500000);
  EXPECT_EQ(a.pacer.rateSamples.size(), samples + 1);
}

TEST_F(PaneFrames, AResyncNamesTheFirstRowTheClientHoldsWrong) {
  start(kRunsAndScrolls);
  (void)onlyFrame(step("one\r\ntwo\r\n"));
  const SnapshotSummary held = bound->clientState->sentSummary;
  const uint64_t generation = bound->clientState->sentGeneration;
  struct Case {
    const char* name;
    uint64_t generation;
    int wrongRow;  // -1: the client's hashes are right
    size_t count;
    uint32_t index;
  };
  // UINT32_MAX means no mismatch was found. In the third case the wrong row 20 lies beyond the 10
  // hashes sent; in the last one row 0 is wrong, but the host has no state of that generation to
  // compare it with.
  const Case cases[] = {
      {"row 5 differs", generation, 5, 24, 5},
      {"all agree", generation, -1, 24, UINT32_MAX},
      {"a shorter list is compared as far as it goes", generation, 20, 10, UINT32_MAX},
      {"an unknown generation", generation + 7, 0, 24, UINT32_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The Resync restarts the stream: the frame is in flight again each time.
    bound->clientState->framesInFlight.push_back({generation, {}, 0, 0, 0, held});
    Octets resync;
    ByteWriter w{resync};
    w.putU8(1);
    w.putU64(c.generation);
    w.putVarint(c.count);
    for (size_t i = 0; i < c.count; ++i) {
      // Inverting all bits gives a value sure to differ from the real hash, whatever that is.
      const uint64_t hash = held.primaryRowHashes[i];
      w.putU64(static_cast<int>(i) == c.wrongRow ? ~hash : hash);
    }
    a.dispatchFrame({kind(FrameKind::Resync), bound->number, resync.data(), resync.size()}, false, now);
    // A Resync is not a protocol fault, not even for an unknown generation, so the connection goes
    // on.
    EXPECT_EQ(a.state, AttachmentState::Attached);
    EXPECT_EQ(a.resyncMismatchIndex, c.index);
    EXPECT_EQ(a.lastResyncValue, c.generation);
    // Expected in every case: the pane is due to be sent anew even when all the hashes agree.
    EXPECT_TRUE(bound->needsPaneState);
  }
}

// The host keeps each checkpoint and frame it sent under the digest a
// client that holds that state names it by when it comes back: the lists
// of row and section hashes of what it holds, the primary screen first.
// That is not the digest a frame closes with, which leads with the active
// screen and its geometry.
TEST_F(PaneFrames, SentStatesAreKeptUnderTheDigestAResumingClientNames) {
  // Does the work of start by hand, because start throws away the checkpoint's bytes. Bit 1 is not
  // set, so the body arrives undeflated and can be restored directly.
  a.clientCapabilities = kRunsAndScrolls;
  pane.publish("\x1b[1;32mready\x1b[0m\r\n");
  bound = &bind(pane);
  a.sendPaneUpdates(now);
  Octets checkpoint;
  for (const PassFrame& f : drainAll(a)) {
    if (f.kind != kind(FrameKind::BulkChunk)) continue;
    ByteReader r(f.payload);
    // Chunks of other transfers may share the queue. Only those of the binding's state transfer
    // are joined, in the order they arrive.
    if (r.readU32() != bound->stateTransfer.id) continue;
    (void)r.readU32();
    (void)r.readU8();
    const auto data = r.readSpan(r.readVarint());
    checkpoint.insert(checkpoint.end(), data.begin(), data.end());
  }
  // The client restores what it got and names it by the restored lists.
  Terminal restored(0);
  SnapshotBaseline baseline;
  ASSERT_EQ(restoreTerminalFromSnapshot(restored, checkpoint.data(), checkpoint.size(), baseline, UINT64_MAX,
                                        UINT64_MAX),
            0);
  ASSERT_TRUE(baseline.styles);
  const auto named = [](std::span<const uint64_t> primary, std::span<const uint64_t> alternate,
                        std::span<const uint64_t, kStatePartCount> sections) {
    return hashRecordLists(primary, alternate, sections);
  };
  const ClientFrameState& held = *bound->clientState;
  ASSERT_EQ(held.framesInFlight.size(), 1u);
  // The right side comes only from what the client restored, so host and client reach the same
  // name independently.
  EXPECT_EQ(held.framesInFlight[0].digest,
            named({baseline.styles->rowValues[0].get(), baseline.styles->rowCounts[0]},
                  {baseline.styles->rowValues[1].get(), baseline.styles->rowCounts[1]},
                  std::span<const uint64_t, kStatePartCount>(baseline.sectionHashes)));
  EXPECT_NE(held.framesInFlight[0].digest, baseline.digest);

  mirror.held = held.sentSummary;
  // The second output leaves the alternate screen active, which shows that the name still lists
  // the primary screen first.
  for (const char* output : {"one\r\ntwo\r\n", "\x1b[?1049h\x1b[5;5Hinside", "\x1b[?1049l\x1b[31mback"}) {
    SCOPED_TRACE(output);
    const ReadFrame f = onlyFrame(step(output));
    // held refers to the live client state, so back() is the frame just sent. The generation check
    // below confirms it.
    const U128 kept = held.framesInFlight.back().digest;
    EXPECT_EQ(held.framesInFlight.back().generation, f.generation);
    EXPECT_EQ(kept, named(mirror.held.primaryRowHashes, mirror.held.alternateRowHashes, mirror.held.sectionHashes));
    EXPECT_NE(kept, f.digest);
  }
}

TEST_F(PaneFrames, NewBlocksGoOnceKeyedByTheirPlacement) {
  start(kRunsAndScrolls);
  // Added straight to the terminal, so the blocks first reach the host with the publish in the
  // next step.
  addKeyedBlocks(pane.terminal->placedBlocks, 0, 4, 1);
  ReadFrame f = onlyFrame(step("x"));
  ASSERT_EQ(f.blocks.size(), 2u);
  EXPECT_EQ(f.blocks[0].first, 41u);
  EXPECT_EQ(f.blocks[0].second, pane.terminal->placedBlocks[0][0].content);
  EXPECT_EQ(f.blocks[1].first, 42u);
  EXPECT_EQ(f.blocks[1].second, pane.terminal->placedBlocks[1][0].content);
  f = onlyFrame(step("y"));
  // This frame's text changed but its blocks did not, and blocks already sent are not repeated.
  EXPECT_TRUE(f.blocks.empty());
}

}  // namespace
}  // namespace talvenrik
