/*
 * Mirrors panes of a host from checkpoints and incremental frames, and answers with
 * acknowledgements, echoes and resync requests. A checkpoint is cut into encoded pieces such as
 * rows, sections and tables; frames patch those pieces, and a digest over rows and sections must
 * match before the new generation is taken. A Terminal is rebuilt from the pieces when screen
 * text, marks or the pointer shape are wanted. PaneReplicas routes incoming frames by pane
 * binding, gathers chunked transfers and queues replies until collectOutgoing hands them over. A
 * replica applies frames only while held is set: a mismatch clears it, and a good checkpoint sets
 * it again.
 */
#include "tools/host_client/pane_replica.h"

#include <xxhash.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>

#include "core/json_value.h"
#include "core/sha256.h"
#include "protocol/frames/client_payloads.h"
#include "protocol/pane_updates/pane_frame_records.h"
#include "rpc/pane_capture.h"
#include "terminal/codec/screen_checkpoint.h"
#include "terminal/codec/snapshot_restore.h"
#include "terminal/codec/terminal_snapshot.h"
#include "terminal/blocks/placed_block_table.h"
#include "terminal/row_encoding/cell_rows.h"

namespace talvenrik {

namespace {

using namespace pane_frame_records;

// 67108864 is 2^26, the area of 8192 rows by 8192 columns. Both restores in this class pass the
// same two limits, so a state accepted from a checkpoint is judged by the same measure when it is
// rebuilt.
constexpr uint64_t kCellAreaLimit = 67108864;
constexpr uint64_t kRestoreBudget = uint64_t{1} << 30;
// Larger inflated checkpoints are refused before anything is allocated.
constexpr uint32_t kInflatedLimit = 64u << 20;
constexpr uint64_t kMaxLinks = 64;
constexpr uint64_t kMaxBlocks = 512;

// Must stay the same hash the host uses: cell run records carry row hashes made with it, and the
// frame digest is built from it.
uint64_t hashOf(std::span<const uint8_t> bytes) { return XXH3_64bits(bytes.data(), bytes.size()); }

// A varint length, then that many bytes.
std::span<const uint8_t> readBytes(ByteReader& reader, uint64_t bound) {
  const uint64_t length = reader.readVarint();
  // Failure is reported through reader.ok, since an empty span is also what a valid length of zero
  // gives. The span points into the reader's own buffer, so callers that keep the bytes copy them.
  if (!reader.ok || length > bound || length > reader.remaining()) {
    reader.ok = false;
    return {};
  }
  return reader.readSpan(length);
}

std::vector<uint8_t> copyOf(std::span<const uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// The text of one decoded history line, as a capture writes a row: wide
// characters once, clusters and sized text whole, trailing blanks cut.
std::string lineText(const CheckpointLine& line) {
  std::string text;
  // Index of the next sized run not yet passed. It moves forward only, which relies on the runs
  // being sorted by column.
  size_t sized = 0;
  for (size_t c = 0; c < line.cells.size(); ++c) {
    const Cell& cell = line.cells[c];
    while (sized < line.sizedTextRuns.size() && line.sizedTextRuns[sized].column < c) ++sized;
    // The run's text is written once, at its first column, in place of that cell's own code point.
    if (sized < line.sizedTextRuns.size() && line.sizedTextRuns[sized].column == c) {
      for (const uint32_t cp : line.sizedTextRuns[sized].codePoints) appendUtf8ToString(text, cp);
      continue;
    }
    // The cell before it has already written the wide character.
    if ((cell.flags & CellFlag::WideTail) != 0) continue;
    // An empty cell still takes a column, so it becomes a space and later text keeps its place.
    // Those at the end of the line are cut below.
    if (cell.codePoint == 0) {
      text += ' ';
      continue;
    }
    // Cluster ids count from 1, so id 1 is entry 0, and 0 means the cell has none. An id beyond
    // the line's list falls through to the cell's own code point.
    const uint16_t cluster = cell.extraId();
    if (cluster != 0 && cluster <= line.clusterCodePoints.size()) {
      for (const uint32_t cp : line.clusterCodePoints[cluster - 1]) appendUtf8ToString(text, cp);
      continue;
    }
    appendUtf8ToString(text, cell.codePoint);
    if (cell.hasCombining()) appendUtf8ToString(text, cell.combining);
  }
  // For "ab" followed by two spaces the last kept index is 1 and the size becomes 2. A line of
  // blanks finds nothing and becomes empty.
  const size_t kept = text.find_last_not_of(' ');
  text.resize(kept == std::string::npos ? 0 : kept + 1);
  return text;
}

// Values pass through a double, so integers are exact up to 2^53.
JsonValue number(double value) { return JsonValue{.kind = JsonKind::Number, .number = value}; }

}  // namespace

PaneReplica::PaneReplica() : terminal(std::make_unique<Terminal>()) {}

// Restores the stream into a fresh terminal first, which also validates it, then walks the same
// bytes again to keep the encoded pieces that frames will patch. The walk must read fields in the
// order stream() writes them.
bool PaneReplica::takeCheckpoint(std::span<const uint8_t> stream) {
  // Cleared before anything is read: the fields below are overwritten as the walk goes on, so
  // after a failure frames have to wait for another checkpoint.
  held = false;
  auto restored = std::make_unique<Terminal>();
  restored->resize(24, 80, false);
  restored->sizedTextEnabled = 1;
  restored->sizedStringsEnabled = 1;
  SnapshotBaseline baseline;
  // Zero is success. A failure here leaves the previous terminal and pieces in place, though no
  // longer held.
  if (restoreTerminalFromSnapshot(*restored, stream.data(), stream.size(), baseline, kCellAreaLimit, kRestoreBudget) !=
      0) {
    return false;
  }
  // The reader checked every bound; here the pieces are only taken apart.
  ByteReader r(stream);
  generation = r.readU64();
  styleGeneration_ = r.readU32();
  rows = r.readU16();
  columns = r.readU16();
  alternate = r.readU8();
  // The stream lists sections in kSnapshotSectionOrder, but they are stored by type, which is also
  // the slot a section record names.
  for (const int32_t type : kSnapshotSectionOrder) sections_[static_cast<size_t>(type)] = copyOf(readBytes(r, r.remaining()));
  styles_.assign(r.readVarint(), CellStyle{});
  for (CellStyle& style : styles_) CellStyle::decode(style, r);
  links_.assign(r.readVarint(), CheckpointLink{});
  for (CheckpointLink& link : links_) {
    link.id = r.readU16();
    link.idText = r.readBoundedString(kSnapshotLinkIdLimit);
    link.uri = r.readBoundedString(kSnapshotLinkUriLimit);
  }
  clusters_.assign(r.readVarint(), {});
  for (std::vector<uint32_t>& cluster : clusters_) {
    cluster.resize(r.readVarint());
    for (uint32_t& cp : cluster) cp = static_cast<uint32_t>(r.readVarint());
  }
  // Taken before the count is read, so the kept bytes include it. The loop decodes the strings
  // just to find where they end; stream() later writes the block back raw, without a count of its
  // own.
  const uint64_t stringsAt = r.pos;
  const uint64_t stringCount = r.readVarint();
  for (uint64_t s = 0; s < stringCount && r.ok; ++s) {
    (void)r.readVarint();
    const uint64_t n = r.readVarint();
    for (uint64_t i = 0; i < n && r.ok; ++i) (void)r.readVarint();
  }
  strings_.assign(stream.begin() + static_cast<long>(stringsAt), stream.begin() + static_cast<long>(r.pos));
  blocks_.assign(r.readVarint(), {});
  for (auto& [serial, body] : blocks_) {
    serial = static_cast<uint32_t>(r.readVarint());
    // The body starts after the serial, which is kept apart so that a block record can find and
    // replace the block. BlockContent is read only to learn where the body ends.
    const uint64_t at = r.pos;
    BlockContent content;
    if (!BlockContent::read(r, content)) return false;
    body.assign(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(r.pos));
  }
  // Index 0 is the main screen and 1 the alternate one. The stream puts the showing screen first,
  // so with alternate set the rows are read for 1 and then for 0.
  const int active = alternate != 0 ? 1 : 0;
  for (const int screen : {active, 1 - active}) {
    rows_[screen].clear();
    rowHashes_[screen].clear();
    for (uint16_t row = 0; row < rows; ++row) {
      rows_[screen].push_back(copyOf(readBytes(r, r.remaining())));
      rowHashes_[screen].push_back(hashOf(rows_[screen].back()));
    }
  }
  historyTag_ = r.readU32();
  nextAbsoluteLine_ = r.readU64();
  parserBlock_ = copyOf(readBytes(r, kSnapshotParserBlockLimit));
  (void)r.readU128();
  // Bytes left over mean the walk and the format disagree, so the state is not taken even though
  // the restore succeeded.
  if (!r.ok || r.remaining() != 0) return false;
  terminal = std::move(restored);
  // The new styles may equal the old ones in number, which the size test in encodingTable() would
  // not notice.
  encodingTableValid_ = false;
  // The scrollback's end is where the history ends until a frame says more.
  regionEndLine = nextAbsoluteLine_;
  held = true;
  return true;
}

// Writes the held pieces back in the checkpoint format, field for field as takeCheckpoint() reads
// them, with the digest computed anew from the current rows and sections.
std::vector<uint8_t> PaneReplica::stream() const {
  std::vector<uint8_t> out;
  ByteWriter w{out};
  w.putU64(generation);
  w.putU32(styleGeneration_);
  w.putU16(rows);
  w.putU16(columns);
  w.putU8(alternate);
  for (const int32_t type : kSnapshotSectionOrder) w.putBytes(sections_[static_cast<size_t>(type)]);
  w.putVarint(styles_.size());
  for (const CellStyle& style : styles_) CellStyle::encode(w, style);
  // The newest link under each number, at most as many as a terminal keeps.
  std::vector<const CheckpointLink*> links;
  // Newer links stand later in links_, so the walk runs backward and the first hit for a number
  // wins. Numbers 4, 9, 4 keep the last 4 and the 9; the second reversed loop then writes 9, 4,
  // oldest first again.
  for (auto it = links_.rbegin(); it != links_.rend() && links.size() < kMaxLinks; ++it) {
    if (std::none_of(links.begin(), links.end(), [&](const CheckpointLink* l) { return l->id == it->id; })) {
      links.push_back(&*it);
    }
  }
  w.putVarint(links.size());
  for (auto it = links.rbegin(); it != links.rend(); ++it) {
    w.putU16((*it)->id);
    w.putString((*it)->idText);
    w.putString((*it)->uri);
  }
  w.putVarint(clusters_.size());
  for (const std::vector<uint32_t>& cluster : clusters_) {
    w.putVarint(cluster.size());
    for (const uint32_t cp : cluster) w.putVarint(cp);
  }
  // Already holds its own count, as cut out by takeCheckpoint().
  w.putRaw(strings_);
  w.putVarint(blocks_.size());
  for (const auto& [serial, body] : blocks_) {
    w.putVarint(serial);
    w.putRaw(body);
  }
  // Same screen order as in takeCheckpoint(): the showing one first.
  const int active = alternate != 0 ? 1 : 0;
  for (const int screen : {active, 1 - active}) {
    for (const std::vector<uint8_t>& row : rows_[screen]) w.putBytes(row);
  }
  w.putU32(historyTag_);
  w.putU64(nextAbsoluteLine_);
  w.putBytes(parserBlock_);
  w.putU128(digest());
  return out;
}

// Covers the alternate flag, the size, both screens' rows and the sections. Rows come in through
// their stored hashes, so code that changes a row must update its hash too. The showing screen's
// hashes go before the sections and the other screen's after them.
U128 PaneReplica::digest() const {
  std::array<uint64_t, kStatePartCount> sectionHashes{};
  for (size_t i = 0; i < kStatePartCount; ++i) sectionHashes[i] = hashOf(sections_[i]);
  const int active = alternate != 0 ? 1 : 0;
  return snapshotSummaryDigest(alternate, rows, columns, rowHashes_[active], sectionHashes, rowHashes_[1 - active]);
}

// Frames change the encoded pieces, not the terminal's screen, so the terminal is rebuilt from
// stream() before it is read. On failure the old terminal stays. On success it is a new object,
// and pointers into the old one no longer hold.
bool PaneReplica::refreshTerminal() {
  if (!held) return false;
  const std::vector<uint8_t> bytes = stream();
  auto restored = std::make_unique<Terminal>();
  // The same starting setup as in takeCheckpoint(); the two must be kept in step, or a stream
  // could restore in one place and not in the other.
  restored->resize(24, 80, false);
  restored->sizedTextEnabled = 1;
  restored->sizedStringsEnabled = 1;
  SnapshotBaseline baseline;
  if (restoreTerminalFromSnapshot(*restored, bytes.data(), bytes.size(), baseline, kCellAreaLimit, kRestoreBudget) !=
      0) {
    return false;
  }
  terminal = std::move(restored);
  return true;
}

// Bytes and hash change together, because the digest and the base check of cell runs look only at
// the hash.
void PaneReplica::setRow(int screen, size_t row, std::span<const uint8_t> bytes) {
  rows_[screen][row] = copyOf(bytes);
  rowHashes_[screen][row] = hashOf(bytes);
}

// Rebuilt lazily. An appended style changes the count, which the size test sees; a style replaced
// in place does not, so that path clears the flag itself.
StyleTable& PaneReplica::encodingTable() {
  if (!encodingTableValid_ || encodingTable_.styles.size() != styles_.size()) {
    // Registered in the replica's order, each style gets the index the host
    // gave it.
    encodingTable_.reset();
    // styleIndex() takes a cell, so each style is put on a blank cell to register it.
    for (const CellStyle& style : styles_) {
      Cell cell{};
      style.applyTo(cell);
      (void)encodingTable_.styleIndex(cell);
    }
    encodingTableValid_ = true;
  }
  return encodingTable_;
}

// Fills rows first to last, both included, from the row offset further down. With rows 2 to 5 and
// offset 1, row 2 takes row 3, 3 takes 4, 4 takes 5, and row 5 is emptied because row 6 lies
// outside the range.
void PaneReplica::applyScroll(int screen, int32_t first, int32_t last, int32_t offset) {
  const auto take = [&](int32_t r) {
    const int32_t source = r + offset;
    const auto at = static_cast<size_t>(r);
    if (source >= first && source <= last) {
      rows_[screen][at] = rows_[screen][static_cast<size_t>(source)];
      rowHashes_[screen][at] = rowHashes_[screen][static_cast<size_t>(source)];
    } else {
      // A row the frame sends whole; until then it matches nothing.
      rows_[screen][at].clear();
      // Empty bytes also fail the size test in applyCellRuns(), so a run cannot patch this row
      // before its full content arrives.
      rowHashes_[screen][at] = 0;
    }
  };
  // The order keeps a source row from being overwritten before it is copied. Sources below the
  // target need an ascending walk, sources above it a descending one: with offset -1, row 5 must
  // take row 4 before row 4 takes row 3.
  if (offset > 0) {
    for (int32_t r = first; r <= last; ++r) take(r);
  } else {
    for (int32_t r = last; r >= first; --r) take(r);
  }
}

// Patches a held row: decodes it to cells, overwrites the cells the runs cover, and encodes the
// whole row again. The result must be byte for byte what the host has, which the second hash
// proves.
bool PaneReplica::applyCellRuns(ByteReader& reader) {
  const uint8_t which = reader.readU8();
  const uint64_t row = reader.readVarint();
  const uint64_t before = reader.readU64();
  const uint64_t after = reader.readU64();
  const uint64_t runCount = reader.readVarint();
  if (!reader.ok || which > 1 || row >= rows || runCount == 0 || runCount > columns) return false;
  // The record names screens by role, 0 for the showing one and 1 for the other, while rows_ is
  // indexed by main and alternate. With alternate set, 0 becomes index 1.
  const int screen = which == 0 ? (alternate != 0 ? 1 : 0) : (alternate != 0 ? 0 : 1);
  // Runs carry only changed cells, so they make sense on exactly the row the host compared
  // against. The note added to recordsRead_ ends up in the mismatch message.
  if (rowHashes_[screen][row] != before || rows_[screen][row].size() < kSnapshotLineBytes) {
    recordsRead_ += "(base hash)";
    return false;
  }
  std::vector<Cell> cells(columns);
  LineDecodeScratch scratch;
  ByteReader rowReader(rows_[screen][row]);
  // The fixed prefix of the row is passed on unchanged to the encoder; runs replace cells, not
  // this part.
  const std::span<const uint8_t> line = rowReader.readSpan(kSnapshotLineBytes);
  if (!decodeCellRow(rowReader, styles_, cells.data(), columns, scratch)) {
    recordsRead_ += "(held row)";
    return false;
  }
  for (uint64_t i = 0; i < runCount; ++i) {
    const uint16_t first = reader.readU16();
    const uint16_t count = reader.readU16();
    ByteReader runReader(readBytes(reader, reader.remaining()));
    // A run must cover at least one cell and end inside the row. With 80 columns, first 70 and
    // count 10 just fits, while first 71 and count 10 is refused.
    if (!reader.ok || count == 0 || uint32_t{first} + count > columns) return false;
    if (!decodeCellRow(runReader, styles_, cells.data() + first, count, scratch) || runReader.remaining() != 0) {
      recordsRead_ += "(run)";
      return false;
    }
  }
  // The encoder looks up clusters, text sizes, strings and links in the terminal's tables, so new
  // clusters have to be added there before a run that uses them. Styles come from encodingTable(),
  // so that indexes match the host's.
  CellRowContext context{&terminal->clusterTable, &terminal->textSizeSlots, &terminal->codepointStrings,
                         terminal->linkRing(), &encodingTable(), true, {}};
  std::vector<uint8_t> bytes;
  if (!appendTaggedRow(context, cells.data(), columns, line.data(), bytes)) {
    recordsRead_ += "(encode)";
    return false;
  }
  // The row is stored before the result is compared. A wrong hash therefore leaves it changed, and
  // the caller has to treat the failure as a mismatch.
  setRow(screen, row, bytes);
  if (rowHashes_[screen][row] != after) recordsRead_ += "(new hash)";
  return rowHashes_[screen][row] == after;
}

// Applies records in the order sent, since later ones may depend on earlier ones, as rows do on
// new styles. Nothing is rolled back on failure: the replica may be half patched and needs a new
// checkpoint.
bool PaneReplica::applyRecords(ByteReader& r, uint64_t count) {
  // Relies on applyFrame() having already stored the frame's alternate flag.
  const int active = alternate != 0 ? 1 : 0;
  for (uint64_t i = 0; i < count && r.ok; ++i) {
    const uint8_t type = r.readU8();
    if (!recordsRead_.empty()) recordsRead_ += ' ';
    recordsRead_ += std::to_string(type);
    switch (type) {
      case kStyleRecord: {
        const uint64_t index = r.readVarint();
        CellStyle style{};
        CellStyle::decode(style, r);
        // An index equal to the size appends and a smaller one replaces. A larger one would leave
        // a gap, so it is refused: with 3 styles held, 3 is the highest index accepted.
        if (!r.ok || index > styles_.size()) return false;
        if (index == styles_.size()) {
          styles_.push_back(style);
        } else {
          styles_[index] = style;
          encodingTableValid_ = false;
        }
        break;
      }
      case kLinkRecord: {
        CheckpointLink link;
        link.id = r.readU16();
        link.idText = r.readBoundedString(kSnapshotLinkIdLimit);
        link.uri = r.readBoundedString(kSnapshotLinkUriLimit);
        // The old link under this number goes and the new one is put last, keeping links_ ordered
        // from oldest to newest as stream() expects.
        std::erase_if(links_, [&](const CheckpointLink& l) { return l.id == link.id; });
        links_.push_back(std::move(link));
        break;
      }
      case kClusterRecord: {
        const uint64_t id = r.readVarint();
        const uint64_t n = r.readVarint();
        // Id 0 marks a cell without a cluster, so it cannot name one. The bounds are checked
        // before the vector is sized from n.
        if (!r.ok || id == 0 || id > kClusterLimit || n > kClusterMaxCodePoints) return false;
        std::vector<uint32_t> codePoints(n);
        for (uint32_t& cp : codePoints) cp = static_cast<uint32_t>(r.readVarint());
        // A restored table has room for exactly the clusters it was given:
        // a new one needs room first, or the rows naming it cannot be
        // encoded again. An id held already came with a frame that was in
        // flight when this one was built on an older base.
        ClusterTable& table = terminal->clusterTable;
        if (id > table.count) {
          // Doubling keeps a series of new clusters from growing the table each time. With
          // capacity 4 and id 5 it asks for 8, unless kClusterLimit is lower.
          const uint64_t room = std::min<uint64_t>(kClusterLimit, std::max<uint64_t>(id, 2 * table.capacity));
          if (table.reserve(room) != kClusterReserveOk ||
              !table.addDecoded(static_cast<uint16_t>(id), codePoints.data(), n)) {
            return false;
          }
        }
        // The encoded copy is kept alongside the terminal's table, because stream() writes
        // clusters from here.
        if (clusters_.size() < id) clusters_.resize(id);
        clusters_[id - 1] = codePoints;
        break;
      }
      case kActiveRowRecord:
      case kOtherRowRecord: {
        const uint64_t row = r.readVarint();
        const std::span<const uint8_t> bytes = readBytes(r, r.remaining());
        if (!r.ok || row >= rows) return false;
        setRow(type == kActiveRowRecord ? active : 1 - active, row, bytes);
        break;
      }
      case kSectionRecord: {
        const uint8_t slot = r.readU8();
        const std::span<const uint8_t> bytes = readBytes(r, r.remaining());
        if (!r.ok || slot >= kStatePartCount) return false;
        sections_[slot] = copyOf(bytes);
        break;
      }
      case kBlockRecord: {
        const auto serial = static_cast<uint32_t>(r.readVarint());
        // As in takeCheckpoint(), the content is decoded to find its end and the raw bytes are
        // what is kept.
        const uint64_t at = r.pos;
        BlockContent content;
        if (!BlockContent::read(r, content)) return false;
        std::vector<uint8_t> body(r.data + at, r.data + r.pos);
        // A repeated serial replaces its block and moves it to the end. It is removed before the
        // limit is tested, so replacing one of 512 blocks does not push out another; a new serial
        // drops the front one.
        std::erase_if(blocks_, [&](const auto& block) { return block.first == serial; });
        if (blocks_.size() >= kMaxBlocks) blocks_.erase(blocks_.begin());
        blocks_.emplace_back(serial, std::move(body));
        break;
      }
      case kCellRunRecord:
        if (!applyCellRuns(r)) return false;
        break;
      case kScrollRecord: {
        const uint8_t which = r.readU8();
        const int32_t first = r.readU16();
        const int32_t last = r.readU16();
        const int64_t offset = r.readZigzag();
        // Only the showing screen scrolls. The offset must be nonzero and smaller than the screen
        // height either way: with 24 rows, -23 to 23.
        if (!r.ok || which != 0 || first > last || last >= rows || offset == 0 || offset >= rows || -offset >= rows) {
          return false;
        }
        applyScroll(active, first, last, static_cast<int32_t>(offset));
        break;
      }
      case kStatusRecord: {
        (void)r.readU32();
        (void)r.readU32();
        // The unused fields still have to be read, as the next record follows directly. The body
        // is 13 bytes, or 14 when presence has the bit of value 8.
        const uint8_t bits = r.readU8();
        const uint8_t presence = r.readU8();
        if (r.ok) statusBits = bits;
        for (int k = 0; k < 3; ++k) (void)r.readU8();
        if ((presence & 8) != 0) (void)r.readU8();
        break;
      }
      // Records carry no overall length, so an unknown type cannot be skipped and the frame is
      // given up.
      default:
        return false;
    }
  }
  return r.ok;
}

// Takes the replica from one generation to the next. Waiting means no state is held and the frame
// is ignored. After Mismatch the rows may be partly changed while generation stays the old one, so
// the caller must ask for a resync.
PaneReplica::Applied PaneReplica::applyFrame(std::span<const uint8_t> payload) {
  if (!held) return Applied::Waiting;
  const PaneFrameHeader head = decodePaneFrameHeader(payload);
  const auto refuse = [&](std::string cause) {
    mismatchCause = std::move(cause);
    return Applied::Mismatch;
  };
  if (!head.ok) return refuse("unreadable header");
  // Frames form a chain, each built on one exact generation. With 7 held, a frame based on 8 or on
  // 6 is refused.
  if (head.baseGeneration != generation) {
    return refuse("base " + std::to_string(head.baseGeneration) + ", held " + std::to_string(generation));
  }
  ByteReader r(payload);
  r.pos = head.bodyOffset;
  const uint8_t frameAlternate = r.readU8();
  const uint16_t frameRows = r.readU16();
  const uint16_t frameColumns = r.readU16();
  const uint32_t frameStyles = r.readU32();
  const uint64_t count = r.readVarint();
  // No record changes the size or the style generation, so a frame that differs in either cannot
  // be applied to this state.
  if (!r.ok || frameAlternate > 1 || frameRows != rows || frameColumns != columns || frameStyles != styleGeneration_) {
    return refuse("shape " + std::to_string(frameRows) + "x" + std::to_string(frameColumns) + " styles " +
                  std::to_string(frameStyles) + ", held " + std::to_string(rows) + "x" + std::to_string(columns) +
                  " styles " + std::to_string(styleGeneration_));
  }
  // Set before the records, which name screens as showing or other, and before digest(), which
  // includes it.
  alternate = frameAlternate;
  recordsRead_.clear();
  if (!applyRecords(r, count)) return refuse("record refused after [" + recordsRead_ + "]");
  const U128 expected = r.readU128();
  if (!r.ok || r.remaining() != 0) return refuse("trailing bytes after [" + recordsRead_ + "]");
  if (!(expected == digest())) return refuse("digest differs after [" + recordsRead_ + "]");
  // Taken over only after the digest matched, so generation names a state that was checked against
  // the host's.
  generation = head.frameGeneration;
  regionEndLine = head.regionEndLine;
  ++frames;
  return Applied::Taken;
}

// Starts the history again under a new epoch. Line numbers of the old epoch mean nothing in the
// new one, so the stored lines, the tail and the progress mark all go.
void PaneReplica::resetRegion(uint32_t newEpoch, uint64_t endLine) {
  epoch = newEpoch;
  regionEndLine = endLine;
  linesThrough = 0;
  history_.clear();
  tail_.reset();
}

// Decodes history lines and files them by number, so a line sent again replaces its earlier text.
// Lines of another epoch, or a body that does not decode, are dropped without a report.
void PaneReplica::takeRegionLines(uint32_t regionEpoch, std::span<const uint8_t> body, uint64_t firstLine,
                                  uint64_t lineCount, bool backward) {
  // A stream that never restarted begins on the epoch its first lines name.
  if (regionEpoch != epoch) {
    // Zero stands for no epoch yet and takes the one offered; otherwise the lines belong to a
    // history that is not the one held.
    if (epoch != 0) return;
    epoch = regionEpoch;
  }
  std::vector<CheckpointLine> lines;
  const CheckpointLimits limits{lineCount, kLogicalLineCells, body.size() + 1};
  if (!ScreenCheckpoint::decodeCells(body.data(), body.size(), firstLine, backward, limits, lines)) return;
  for (const CheckpointLine& line : lines) {
    // The unfinished line that goes on onto the screen is no history line
    // yet: it comes again, whole, once it has ended.
    if ((line.flags & kLineContinues) != 0) {
      tail_ = {line.lineNumber, lineText(line)};
    } else {
      history_[line.lineNumber] = lineText(line);
    }
    if (!backward) linesThrough = std::max(linesThrough, line.lineNumber + 1);
  }
}

std::optional<std::string> PaneReplica::tailText() const {
  if (!tail_ || tail_->first < regionEndLine) return std::nullopt;
  return tail_->second;
}

std::vector<std::string> PaneReplica::historyText() const {
  std::vector<std::string> out;
  for (const auto& [number, text] : history_) {
    // Stopping at the first such line relies on history_ being ordered by line number.
    if (number >= regionEndLine) break;
    out.push_back(text);
  }
  return out;
}

// ------------------------------------------------------------ the replicas

PaneReplica& PaneReplicas::replica(uint32_t binding) { return replicas_[binding]; }

// Loads a saved stream into a separate replica, so the current one is replaced only by a state
// that reads. The replacement is complete: counters and history start over with it.
bool PaneReplicas::resumeFrom(uint32_t binding, std::span<const uint8_t> stream) {
  PaneReplica fresh;
  if (!fresh.takeCheckpoint(stream)) {
    // What the app kept does not read: the host is asked for the whole state.
    requestResync(binding, 0);
    return false;
  }
  replica(binding) = std::move(fresh);
  // Makes the next acknowledgement due at once, which tells the host the generation resumed from.
  changed_ = true;
  return true;
}

PaneReplica* PaneReplicas::find(uint32_t binding) {
  const auto it = replicas_.find(binding);
  return it == replicas_.end() ? nullptr : &it->second;
}

// Counts and reports the failure, then asks for the full state. The line on stdout is flushed
// right away so a program reading the output sees it without delay; the cause goes to stderr.
void PaneReplicas::mismatch(uint32_t binding, PaneReplica& pane, uint64_t generation) {
  ++pane.mismatches;
  std::printf("mirror-mismatch %u %llu\n", binding, static_cast<unsigned long long>(generation));
  std::fflush(stdout);
  std::fprintf(stderr, "host-client: pane %u, generation %llu: %s\n", binding,
               static_cast<unsigned long long>(generation), pane.mismatchCause.c_str());
  pane.mismatchCause.clear();
  requestResync(binding, 3);
}

// Queues a request with the held generation and up to 1024 hashes of the showing screen's rows,
// then marks the replica as not held. It is only queued: collectOutgoing() hands it over.
void PaneReplicas::requestResync(uint32_t binding, uint8_t reason) {
  PaneReplica& pane = replica(binding);
  std::vector<uint8_t> payload;
  ByteWriter w{payload};
  w.putU8(reason);
  w.putU64(pane.generation);
  const std::vector<uint64_t>& hashes = pane.activeRowHashes();
  const size_t count = std::min<size_t>(hashes.size(), 1024);
  w.putVarint(count);
  for (size_t i = 0; i < count; ++i) w.putU64(hashes[i]);
  // Frames already on their way are skipped until the checkpoint comes.
  pane.held = false;
  (void)writeFrame(pending_, kind(FrameKind::Resync), binding, payload.data(), payload.size());
}

void PaneReplicas::takeFrame(uint32_t binding, std::span<const uint8_t> payload) {
  PaneReplica& pane = replica(binding);
  // Counted before the outcome is known, so skipped and refused frames are included.
  pane.bytes += payload.size();
  const PaneFrameHeader head = decodePaneFrameHeader(payload);
  // The send time is remembered even if the frame is then refused or skipped, since the
  // acknowledgement echoes it for timing and not for content.
  if (head.ok) {
    echoTime_ = head.sendTime;
    echoReceived_ = Clock::now();
  }
  switch (pane.applyFrame(payload)) {
    case PaneReplica::Applied::Taken: changed_ = true; break;
    case PaneReplica::Applied::Mismatch: mismatch(binding, pane, head.frameGeneration); break;
    case PaneReplica::Applied::Waiting: break;
  }
}

// Handles a transfer whose chunks have all arrived and whose checksum matched. The size is the
// inflated length the sender stated.
void PaneReplicas::finishTransfer(Transfer& transfer, bool compressed, uint32_t size) {
  PaneReplica& pane = replica(transfer.binding);
  pane.bytes += transfer.body.size();
  std::vector<uint8_t> inflated;
  std::span<const uint8_t> body = transfer.body;
  if (compressed) {
    uLongf length = size;
    if (size <= kInflatedLimit) inflated.resize(size);
    // The size test comes first, so an oversized claim never reaches uncompress(). That call
    // writes the real length back into length, and a shorter result is refused as well.
    if (size > kInflatedLimit ||
        ::uncompress(inflated.data(), &length, transfer.body.data(), transfer.body.size()) != Z_OK || length != size) {
      pane.mismatchCause = "checkpoint does not inflate to its size";
      return mismatch(transfer.binding, pane, transfer.generation);
    }
    body = inflated;
  }
  if (transfer.kind == kind(FrameKind::PaneCheckpoint)) {
    if (!pane.takeCheckpoint(body)) {
      pane.mismatchCause = "checkpoint refused";
      return mismatch(transfer.binding, pane, transfer.generation);
    }
    // The checkpoint reads well but is not the one announced. takeCheckpoint() has already set
    // held, and mismatch() clears it again through the resync.
    if (pane.generation != transfer.generation) {
      pane.mismatchCause = "checkpoint of generation " + std::to_string(pane.generation);
      return mismatch(transfer.binding, pane, transfer.generation);
    }
    ++pane.checkpoints;
    changed_ = true;
    return;
  }
  // Checkpoints have returned above; what remains are the history lines of a region chunk, where
  // direction 1 means a page read backward.
  pane.takeRegionLines(transfer.epoch, body, transfer.line, transfer.count, transfer.direction == 1);
  changed_ = true;
}

// Handles one incoming frame. False means it could not be read, has a kind not handled here, or
// names a transfer that is not open. A failed state or checksum still returns true, because the
// resync request has dealt with it.
bool PaneReplicas::take(const FrameHeader& header, std::span<const uint8_t> payload) {
  const uint32_t binding = header.paneReference;
  ByteReader r(payload);
  switch (static_cast<FrameKind>(header.kind)) {
    case FrameKind::Probe: {
      const uint64_t value = r.readU64();
      if (!r.ok || r.remaining() != 0) return false;
      std::vector<uint8_t> echo;
      ByteWriter{echo}.putEcho(value, 0);
      (void)writeFrame(pending_, kind(FrameKind::Echo), 0, echo.data(), echo.size());
      return true;
    }
    case FrameKind::PaneFrame:
      if (binding == 0) return false;
      takeFrame(binding, payload);
      return true;
    case FrameKind::PaneCheckpoint: {
      const uint64_t generation = r.readU64();
      const uint32_t id = r.readU32();
      if (!r.ok || binding == 0) return false;
      // Only opens the transfer; the body follows in BulkChunk frames that carry the same id.
      // Opening an id again replaces what was gathered under it.
      Transfer transfer;
      transfer.binding = binding;
      transfer.kind = header.kind;
      transfer.generation = generation;
      transfers_[id] = std::move(transfer);
      return true;
    }
    case FrameKind::RegionChunk: {
      Transfer transfer;
      transfer.binding = binding;
      transfer.kind = header.kind;
      const uint32_t id = r.readU32();
      transfer.epoch = r.readU32();
      transfer.line = r.readU64();
      transfer.count = r.readU16();
      transfer.direction = r.readU8();
      if (!r.ok || binding == 0) return false;
      transfers_[id] = std::move(transfer);
      return true;
    }
    case FrameKind::RegionPatch: {
      const uint32_t epoch = r.readU32();
      const uint64_t line = r.readU64();
      if (!r.ok || binding == 0) return false;
      PaneReplica& pane = replica(binding);
      pane.bytes += payload.size();
      // The lines stand directly in the payload after the 12 bytes just read, with no transfer. No
      // count is sent, so kRegionMaxLines bounds the decoding.
      pane.takeRegionLines(epoch, payload.subspan(r.pos), line, kRegionMaxLines, false);
      changed_ = true;
      return true;
    }
    case FrameKind::RegionReset: {
      const uint32_t epoch = r.readU32();
      (void)r.readU64();
      const uint64_t endLine = r.readU64();
      if (!r.ok || binding == 0) return false;
      replica(binding).resetRegion(epoch, endLine);
      // Chunks still being gathered belong to the old history. A checkpoint transfer for the same
      // pane is left to finish.
      std::erase_if(transfers_, [&](const auto& t) {
        return t.second.binding == binding && t.second.kind == kind(FrameKind::RegionChunk);
      });
      changed_ = true;
      return true;
    }
    case FrameKind::TransferCancel: {
      const uint32_t id = r.readU32();
      return r.ok && transfers_.erase(id) != 0;
    }
    case FrameKind::BulkChunk: {
      const ClientBulkChunk chunk = decodeBulkChunk(payload);
      if (!chunk.ok) return false;
      const auto it = transfers_.find(chunk.transferId);
      if (it == transfers_.end()) return false;
      Transfer& transfer = it->second;
      // Chunks must arrive in sequence, as they are simply appended. The counter advances with the
      // comparison.
      if (chunk.sequence != transfer.nextSequence++) {
        PaneReplica& pane = replica(transfer.binding);
        // Copied out first, because erasing the entry destroys the object that transfer refers to.
        const uint64_t generation = transfer.generation;
        const uint32_t owner = transfer.binding;
        transfers_.erase(it);
        mismatch(owner, pane, generation);
        return true;
      }
      transfer.body.insert(transfer.body.end(), chunk.data.begin(), chunk.data.end());
      if (!chunk.final) return true;
      // Moved out and removed from the table before the work starts, so the id is free again
      // whatever the result.
      Transfer done = std::move(transfer);
      transfers_.erase(it);
      // The checksum covers the body as sent, so it is tested before inflating.
      if (sha256(done.body) != chunk.digest) {
        mismatch(done.binding, replica(done.binding), done.generation);
        return true;
      }
      const bool compressed = chunk.hasExtra;
      finishTransfer(done, compressed, chunk.extraValue);
      return true;
    }
    default:
      return false;
  }
}

void PaneReplicas::noteEffects(uint32_t binding, uint64_t through) {
  uint64_t& held = effects_[binding];
  // The mark only moves up. A repeated or older value changes nothing and does not trigger an
  // acknowledgement.
  if (through <= held) return;
  held = through;
  changed_ = true;
}

// Drops what is stored under the binding, including transfers still open, which would otherwise
// create the replica anew when they finish.
void PaneReplicas::forget(uint32_t binding) {
  replicas_.erase(binding);
  pointers_.erase(binding);
  statusTold_.erase(binding);
  effects_.erase(binding);
  std::erase_if(transfers_, [&](const auto& t) { return t.second.binding == binding; });
}

// The time of the next acknowledgement: min() is at once, because state changed, and max() is not
// at all, because acknowledging is off or no new bytes came.
PaneReplicas::Clock::time_point PaneReplicas::ackDue(uint64_t receivedBytes) const {
  if (!acknowledging) return Clock::time_point::max();
  if (changed_) return Clock::time_point::min();
  if (receivedBytes == ackedBytes_) return Clock::time_point::max();
  // Equal marks mean no wait is running, so one starts now. With 100 bytes acknowledged and 150
  // received, the mark becomes 150; at 180 it still differs from 100 and the start time stays, so
  // steady traffic cannot keep pushing the deadline back.
  if (waitingBytes_ == ackedBytes_) {
    waitingBytes_ = receivedBytes;
    waitingSince_ = Clock::now();
  }
  return waitingSince_ + kAckDelay;
}

void PaneReplicas::collectOutgoing(uint64_t receivedBytes, std::vector<uint8_t>& out) {
  // Queued replies go out on each call, ahead of the acknowledgement and whether or not one is
  // due.
  out.insert(out.end(), pending_.begin(), pending_.end());
  pending_.clear();
  if (ackDue(receivedBytes) > Clock::now()) return;
  Ack ack;
  ack.echoTime = echoTime_;
  if (echoTime_ != 0) {
    // The time the echoed stamp was held here, in microseconds, so that the receiver can subtract
    // it from the round trip. It is clamped to 32 bits, about 71 minutes.
    const auto held = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - echoReceived_).count();
    ack.holdTime = static_cast<uint32_t>(std::clamp<int64_t>(held, 0, UINT32_MAX));
  }
  ack.receivedBytes = receivedBytes;
  for (const auto& [binding, pane] : replicas_) {
    if (ack.entries.size() >= kMaxAckEntries) break;
    const auto effects = effects_.find(binding);
    ack.entries.push_back({binding, pane.generation, pane.linesThrough, effects == effects_.end() ? 0 : effects->second});
  }
  std::vector<uint8_t> payload;
  encodeAck(payload, ack);
  if (writeFrame(out, kind(FrameKind::Ack), 0, payload.data(), payload.size())) {
    // Both marks move together, which ends the wait. If writing fails they stay, and changed_ with
    // them, so a later call tries again.
    ackedBytes_ = waitingBytes_ = receivedBytes;
    changed_ = false;
  }
}

// Needs a rebuilt terminal, as the capture reads the terminal and not the encoded rows. The result
// is empty when the pane is unknown or its state cannot be restored.
std::string PaneReplicas::screenLine(uint32_t binding) {
  PaneReplica* pane = find(binding);
  if (pane == nullptr || !pane->refreshTerminal()) return {};
  const JsonValue layout = buildPaneCaptureLayout(*pane->terminal, binding);
  const JsonValue* text = layout.find("text");
  JsonValue line{.kind = JsonKind::Object};
  line.members.push_back({"generation", number(static_cast<double>(pane->generation))});
  line.members.push_back({"rows", number(pane->rows)});
  line.members.push_back({"columns", number(pane->columns)});
  line.members.push_back({"alternate", JsonValue{.kind = JsonKind::Bool, .boolean = pane->alternate != 0}});
  (void)line.addString("text", text != nullptr ? text->string : std::string());
  return "screen " + std::to_string(binding) + " " + line.toJson();
}

std::string PaneReplicas::marksLine(uint32_t binding) {
  PaneReplica* pane = find(binding);
  if (pane == nullptr || !pane->refreshTerminal() || !pane->terminal->grid) return {};
  const Terminal& t = *pane->terminal;
  JsonValue rows{.kind = JsonKind::Array};
  for (int32_t r = 0; r < t.rows; ++r) {
    const uint8_t marks = t.grid->rowMeta(t.activeBuffer, r)->promptMarks;
    // Rows without marks are left out, so each entry carries its own row number.
    if (marks == 0) continue;
    JsonValue row{.kind = JsonKind::Object};
    row.members.push_back({"row", number(r)});
    row.members.push_back({"marks", number(marks)});
    rows.elements.push_back(std::move(row));
  }
  JsonValue line{.kind = JsonKind::Object};
  line.members.push_back({"rows", std::move(rows)});
  return "marks " + std::to_string(binding) + " " + line.toJson();
}

// Reports changes since the last call: a status or pointer shape already told is not repeated. A
// negative statusBits means no status is known yet.
std::vector<std::string> PaneReplicas::takeNotes() {
  std::vector<std::string> notes;
  for (auto& [binding, pane] : replicas_) {
    if (pane.statusBits >= 0) {
      const auto told = statusTold_.find(binding);
      if (told == statusTold_.end() || told->second != pane.statusBits) {
        statusTold_[binding] = pane.statusBits;
        notes.push_back("status " + std::to_string(binding) + " bits=" + std::to_string(pane.statusBits));
      }
    }
    PointerSeen& seen = pointers_[binding];
    // Rebuilding the terminal is the costly step, so the encoded settings are compared first and
    // an unchanged section ends the check here.
    if (!pane.held || pane.settingsSection() == seen.settings) continue;
    // Stored before the rebuild, so a state that does not restore is not tried again on each call
    // until the section changes.
    seen.settings = pane.settingsSection();
    if (!pane.refreshTerminal()) continue;
    const Terminal& t = *pane.terminal;
    const int screen = t.activeBuffer == 1 ? 1 : 0;
    const uint8_t depth = t.pointerStacks.depth[screen];
    // The top of the showing screen's stack: at depth 2 that is index 1. An empty stack counts as
    // shape 0.
    const int32_t shape = depth > 0 ? t.pointerStacks.shapes[screen][depth - 1] : 0;
    if (shape == seen.shape) continue;
    seen.shape = shape;
    notes.push_back("pointer " + std::to_string(binding) + " " + std::to_string(shape));
  }
  return notes;
}

std::string PaneReplicas::historyLine(uint32_t binding) {
  PaneReplica* pane = find(binding);
  if (pane == nullptr) return {};
  JsonValue line{.kind = JsonKind::Object};
  line.members.push_back({"epoch", number(pane->epoch)});
  JsonValue lines{.kind = JsonKind::Array};
  // historyText() returns a list of its own, so the strings can be moved out without touching the
  // stored history.
  for (std::string& text : pane->historyText()) {
    lines.elements.push_back(JsonValue{.kind = JsonKind::String, .string = std::move(text)});
  }
  line.members.push_back({"lines", std::move(lines)});
  std::optional<std::string> tail = pane->tailText();
  line.members.push_back({"tail", tail ? JsonValue{.kind = JsonKind::String, .string = std::move(*tail)} : JsonValue{}});
  return "history " + std::to_string(binding) + " " + line.toJson();
}

std::string PaneReplicas::statsLine(uint32_t binding) {
  const PaneReplica* pane = find(binding);
  if (pane == nullptr) return {};
  // With 32-bit and 64-bit values at their longest, 10 and 20 digits, the line has 136 characters
  // plus the terminator, so it fits.
  char text[160];
  std::snprintf(text, sizeof text, "stats %u frames=%llu checkpoints=%llu bytes=%llu mismatches=%llu", binding,
                static_cast<unsigned long long>(pane->frames), static_cast<unsigned long long>(pane->checkpoints),
                static_cast<unsigned long long>(pane->bytes), static_cast<unsigned long long>(pane->mismatches));
  return text;
}

}  // namespace talvenrik
