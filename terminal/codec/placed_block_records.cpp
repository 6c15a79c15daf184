/*
 * Writes the placed blocks of two screens as byte records and reads them back, with each block's
 * content looked up by its serial because the record does not carry it. One walk over the records
 * serves two passes: without tables it checks and counts, with tables it also fills them. Decoding
 * counts first, makes room, fills tables of its own and only then swaps them into the target, so a
 * failure leaves the target as it was. Malformed bytes end a walk at once, while a lack of
 * resources is noted and the walk goes on.
 */
#include "terminal/codec/placed_block_records.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "core/byte_codec.h"

namespace talvenrik {
namespace {

constexpr uint64_t kMaxRecords = 512;
constexpr uint64_t kMinRecordBytes = 17;
constexpr uint64_t kMaxJoinedText = 0x4000;
constexpr int64_t kLowestPrimaryRow = -1048576;
constexpr uint16_t kNoLeastCharacters = 0xFFFF;
constexpr uint16_t kMaxScrollLines = 4096;

// Where a record's content comes from.
const BlockContent* findContent(uint32_t id, std::span<const BlockContentEntry> contents,
                                const PlacedBlockTable (&fallback)[2]) {
  // The contents given with the call win over the blocks already held. The result points into the
  // caller's data, so that must stay unchanged while it is in use.
  for (const BlockContentEntry& entry : contents) {
    if (entry.id == id) return &entry.content;
  }
  for (const PlacedBlockTable& table : fallback) {
    for (const PlacedBlock& block : table) {
      if (block.serial == id) return &block.content;
    }
  }
  return nullptr;
}

struct Walk {
  std::span<const uint8_t> part;
  uint32_t rows = 0;
  uint32_t columns = 0;
  std::span<const BlockContentEntry> contents;
  const PlacedBlockTable (&fallback)[2];
  // Null in the counting pass.
  PlacedBlockTable* tables = nullptr;
  // Indexed by screen: 0 for the primary, 1 for the alternate.
  uint32_t counts[2] = {0, 0};
  uint32_t nextPlacementId = 1;
  // Kept apart from a false return, so that decode can tell a lack of room from a malformed part.
  bool resourceFailure = false;
  uint64_t runs = 0;
  uint64_t rectangles = 0;
  uint64_t textCodePoints = 0;
};

// Reads one record's fields; false when one is short or out of its bounds.
bool readFields(ByteReader& r, Walk& walk, uint8_t& screen, PlacedBlock& block) {
  // The order and width of these reads must match encodeRecord. The reads run on without checks;
  // r.ok is tested once after them, before a value is relied on.
  screen = r.readU8();
  const uint64_t serial = r.readVarint();
  block.id = r.readU16();
  const int64_t row = r.readZigzag32();
  block.column = r.readU16();
  block.widthColumns = r.readU16();
  block.heightRows = r.readU16();
  block.overflow = r.readU8();
  block.alignment = r.readU8();
  block.gridMetrics = r.readU8();
  block.flagM = r.readU8();
  block.kind = r.readU8();
  block.leastCharacters = r.readU16();
  block.scrollLines = r.readU16();
  for (uint8_t& side : block.padding) side = r.readU8();
  block.verticalAlignment = r.readU8();
  if (!r.ok || screen > 1 || serial == 0 || serial > 0xFFFFFFFFu || block.widthColumns == 0 ||
      block.heightRows == 0 || block.overflow > 2 || block.alignment < 1 || block.alignment > 3 ||
      block.gridMetrics > 1 || block.flagM > 1 || block.kind > 1 || block.scrollLines > kMaxScrollLines ||
      (block.scrollLines != 0 && block.gridMetrics == 0) || block.verticalAlignment > 2) {
    return false;
  }
  // Rows above the primary screen lie in its history; the alternate screen has none.
  if (row < (screen == 0 ? kLowestPrimaryRow : 0) || row + block.heightRows > int64_t{walk.rows} ||
      int64_t{block.column} + block.widthColumns > int64_t{walk.columns}) {
    return false;
  }
  block.serial = static_cast<uint32_t>(serial);
  block.row = static_cast<int32_t>(row);
  const uint64_t rectCount = r.readVarint();
  // A rectangle takes four 16-bit values, so 8 bytes. The first limit also keeps the loop inside
  // the fixed array below.
  if (!r.ok || rectCount > kMaxBlockRects || rectCount > r.remaining() / 8) return false;
  BlockRect rects[kMaxBlockRects];
  for (uint64_t i = 0; i < rectCount; ++i) {
    // Values in braces are evaluated from left to right, which keeps the reads in byte order.
    // Arguments of an ordinary call would not promise that.
    rects[i] = BlockRect{r.readU16(), r.readU16(), r.readU16(), r.readU16()};
  }
  // Rectangles lie inside their own block, not merely inside the screen.
  if (!r.ok || !validateBlockRects(rects, rectCount, static_cast<uint32_t>(block.heightRows),
                                    static_cast<uint32_t>(block.widthColumns))) {
    return false;
  }
  if (__builtin_add_overflow(walk.rectangles, rectCount, &walk.rectangles)) return false;
  if (walk.tables != nullptr) {
    try {
      block.rects.assign(rects, rects + rectCount);
    } catch (const std::bad_alloc&) {
      // A resource failure, not a malformed record: the walk goes on so that
      // a malformed part still reads as malformed.
      walk.resourceFailure = true;
    }
  }
  return true;
}

// Reads every record of part 6; in the filling pass each goes into the table
// of its screen. False when the part is malformed.
bool readRecords(Walk& walk) {
  ByteReader r(walk.part);
  const uint64_t count = r.readVarint();
  // Refuses a count the bytes cannot hold before any record is read: with 34 bytes left, at most 2
  // records are possible.
  if (!r.ok || count > kMaxRecords || count > r.remaining() / kMinRecordBytes) return false;
  std::unordered_set<uint32_t> seen;
  uint64_t joinedText = 0;
  for (uint64_t n = 0; n < count; ++n) {
    uint8_t screen = 0;
    PlacedBlock block;
    if (!readFields(r, walk, screen, block)) return false;
    // One set covers both screens, so a serial may appear only once in the whole part.
    if (!seen.insert(block.serial).second) return false;
    // The index is in range because readFields refuses a screen above 1.
    if (++walk.counts[screen] > kMaxPlacedBlocks) return false;
    const BlockContent* content = findContent(block.serial, walk.contents, walk.fallback);
    if (content == nullptr) return false;
    // 0xFFFF means that no least number is set. Otherwise a record asking for 5 characters of a
    // 4-character text is malformed.
    if (block.leastCharacters != kNoLeastCharacters && block.leastCharacters > content->text.size()) return false;
    joinedText += content->text.size();
    // The limit of 16384 applies to the texts of all records on both screens together.
    if (joinedText > kMaxJoinedText) return false;
    if (__builtin_add_overflow(walk.runs, content->runs.size(), &walk.runs)) return false;
    walk.textCodePoints = joinedText;
    if (block.serial >= walk.nextPlacementId) walk.nextPlacementId = block.serial + 1;
    // The counting pass ends here for a record, after the same checks and lookups the filling pass
    // makes.
    if (walk.tables == nullptr) continue;
    // Content over a block's own limits counts as a resource failure, so the walk goes on and can
    // still find a later record malformed.
    if (content->text.size() > kMaxBlockText || content->runs.size() > kMaxBlockRuns) {
      walk.resourceFailure = true;
      continue;
    }
    try {
      block.content = *content;
    } catch (const std::bad_alloc&) {
      walk.resourceFailure = true;
      continue;
    }
    if (walk.tables[screen].append(std::move(block)) != PlacedBlockTable::kAppended) walk.resourceFailure = true;
  }
  // Bytes left over after the last record make the part malformed as well.
  return r.ok && r.remaining() == 0;
}

}  // namespace

// The field order is the format that readFields expects, so the two must change together. The row
// is written in zigzag form because it can be negative.
void PlacedBlockRecords::encodeRecord(ByteWriter& writer, uint8_t screen, const PlacedBlock& block) {
  writer.putU8(screen);
  writer.putVarint(block.serial);
  writer.putU16(static_cast<uint16_t>(block.id));
  writer.putZigzag(block.row);
  writer.putU16(static_cast<uint16_t>(block.column));
  writer.putU16(static_cast<uint16_t>(block.widthColumns));
  writer.putU16(static_cast<uint16_t>(block.heightRows));
  for (const uint8_t byte : {block.overflow, block.alignment, block.gridMetrics, block.flagM, block.kind}) {
    writer.putU8(byte);
  }
  writer.putU16(block.leastCharacters);
  writer.putU16(block.scrollLines);
  for (const uint8_t side : block.padding) writer.putU8(side);
  writer.putU8(block.verticalAlignment);
  writer.putVarint(block.rects.size());
  for (const BlockRect& rect : block.rects) {
    for (const uint16_t value : {rect.column, rect.row, rect.width, rect.height}) writer.putU16(value);
  }
}

void PlacedBlockRecords::encode(ByteWriter& writer, const PlacedBlockTable (&tables)[2]) {
  // The count covers both screens and comes first; each record then names its own screen.
  writer.putVarint(tables[0].size() + tables[1].size());
  for (uint8_t screen = 0; screen < 2; ++screen) {
    for (const PlacedBlock& block : tables[screen]) encodeRecord(writer, screen, block);
  }
}

PlacedBlockRecords::Measure PlacedBlockRecords::measure(std::span<const uint8_t> part, uint32_t rows,
                                                        uint32_t columns,
                                                        std::span<const BlockContentEntry> contents) {
  // With empty fallback tables, every serial must be found in `contents`, or the part counts as
  // malformed.
  static const PlacedBlockTable kNone[2];
  Walk walk{part, rows, columns, contents, kNone};
  Measure result;
  result.ok = readRecords(walk);
  // The totals of a walk that stopped early are not passed on.
  if (result.ok) {
    std::copy(std::begin(walk.counts), std::end(walk.counts), std::begin(result.counts));
    result.textCodePoints = walk.textCodePoints;
    result.runs = walk.runs;
    result.rectangles = walk.rectangles;
  }
  return result;
}

PlacedBlockRecords::Decoded PlacedBlockRecords::decode(std::span<const uint8_t> part, uint32_t rows,
                                                       uint32_t columns,
                                                       std::span<const BlockContentEntry> contents,
                                                       const PlacedBlockTable (&fallback)[2],
                                                       PlacedBlockTable (&target)[2], uint32_t& nextPlacementId) {
  // The counting pass, with the same lookups as the filling pass.
  Walk counting{part, rows, columns, contents, fallback};
  // A malformed part is found here, before any table is grown for it.
  if (!readRecords(counting)) return {kMalformed, false};
  PlacedBlockTable built[2];
  for (int32_t screen = 0; screen < 2; ++screen) {
    // Grown to the counted number of records, so that the appends of the filling pass have their
    // room beforehand.
    if (built[screen].grow(counting.counts[screen]) != PlacedBlockTable::kDone) {
      return {kNoResources, false};
    }
  }
  Walk walk{part, rows, columns, contents, fallback, built};
  if (!readRecords(walk)) return {kMalformed, false};
  // Tested after the walk's own result, so a part that is both malformed and short of resources
  // reads as malformed.
  if (walk.resourceFailure) return {kNoResources, false};
  for (int32_t screen = 0; screen < 2; ++screen) {
    // The swap moves the old records into `built`, where they are released. As it comes after both
    // walks, `fallback` may be the same tables as `target` and is still read with its old blocks.
    std::swap(target[screen].records, built[screen].records);
    built[screen].release();
  }
  nextPlacementId = walk.nextPlacementId;
  return {0, true};
}

}  // namespace talvenrik
