// The two passes over a terminal snapshot's stream: header, the seven state
// parts, the tables, both screens' rows, the tail and the closing digest.

#include "terminal/codec/snapshot_reader.h"

#include <xxhash.h>

#include <bitset>
#include <new>
#include <vector>

#include "terminal/codec/placed_block_records.h"
#include "terminal/codec/state_digests.h"
#include "terminal/codec/terminal_snapshot.h"
#include "terminal/blocks/placed_block_table.h"
#include "terminal/parser/terminal.h"
#include "terminal/row_encoding/cell_rows.h"
#include "terminal/screen/cell_style.h"
#include "terminal/screen/grid.h"

namespace talvenrik {
namespace {

// Decodes a serialized terminal snapshot into a separate restore terminal by running one parser,
// runPass, twice over the same bytes. The first run only counts what the content will take;
// decodeTerminalSnapshot compares that sum with the budget before the second run builds the
// tables, grids and placements. Sections are kept as spans and parsed late, because they need the
// styles and are checked against the clusters and strings that follow them in the stream. The
// digest is compared last, so a decoded result counts only once runPass has returned 0.
// readTerminalSnapshot turns allocation failures into a refusal and drops half-built results.
constexpr uint64_t kBlockContentBytes = 912;
constexpr uint64_t kPlacementBytes = 968;
constexpr uint64_t kClusterEntryBytes = 84;
constexpr uint64_t kWorkBufferBytes = kStatusLineCells * sizeof(Cell);
// And they are read into the restore terminal in this one.
constexpr int32_t kSectionReadOrder[6] = {1, 2, 3, 0, 4, 5};

// The fixed scratch of one pass, made once for it.
struct PassScratch {
  // One bit for each possible 16-bit link number, so a number read from the stream indexes it
  // directly and a repeat shows as a bit already set.
  std::bitset<65536> linkNumbers;
  SnapshotPresence clusters;
  SnapshotPresence strings;
  NamedExtraIds named;
  // Indexed in stream order: 0 is the active screen and 1 the other, whichever of them is the
  // alternate one. The digest takes the rows in this order.
  uint64_t rowHashes[2][kSnapshotMaxSide] = {};
  // A measuring pass decodes row after row into this one buffer, so it checks both screens without
  // allocating their grids.
  Cell row[kSnapshotMaxSide];
  Cell statusRow[kStatusLineCells];
  // Shared by the cluster and the string loops, which fill it from index 0 for each entry. It must
  // hold at least kClusterMaxCodePoints values as well, since the cluster loop checks its count
  // against that limit and not against this size.
  uint32_t codePoints[kSnapshotStringCodePoints] = {};
  LineDecodeScratch rowScratch;
};

// A varint that must not pass `max`; anything else is malformed.
bool boundedVarint(ByteReader& r, uint64_t max, uint64_t& value) {
  value = r.readVarint();
  if (!r.ok || value > max) {
    // Clearing the reader's flag makes the failure stick: a caller that tests r.ok later sees it
    // too. `value` has already been overwritten by then, so it means nothing after a false return.
    r.ok = false;
    return false;
  }
  return true;
}

// A text of at most `max` bytes without a NUL byte, as a view.
bool linkText(ByteReader& r, uint64_t max, std::string_view& text) {
  uint64_t length = 0;
  if (!boundedVarint(r, max, length) || length > r.remaining()) return false;
  const std::span<const uint8_t> bytes = r.readSpan(length);
  text = {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  // The view points into the snapshot's bytes and lives no longer than they do. An empty text
  // passes. A NUL byte gives false but leaves r.ok true, so callers have to test the return value.
  return text.find('\0') == std::string_view::npos;
}

// The buckets a cluster table of n entries is counted with: the smallest
// power of two of at least 8 whose 14-fold reaches 10 × n.
uint64_t clusterBuckets(uint64_t n) {
  // For 11 entries 14 × 8 = 112 reaches 110 and 8 buckets do; for 12 entries 112 falls short of
  // 120 and the count doubles to 16.
  uint64_t buckets = 8;
  while (14 * buckets < 10 * n) buckets *= 2;
  return buckets;
}

// Adds count × size to the total and returns false on overflow. The total may then hold a wrapped
// value, so the caller has to discard it.
bool addProduct(uint64_t& total, uint64_t count, uint64_t size) {
  uint64_t product = 0;
  return !__builtin_mul_overflow(count, size, &product) && !__builtin_add_overflow(total, product, &total);
}

// The input and mode of one run. Exactly one of `measureOut` and `measure` is set, which
// readTerminalSnapshot checks: the first makes it a measuring pass, the second hands a building
// pass the earlier counts.
struct Pass {
  const uint8_t* bytes = nullptr;
  uint64_t length = 0;
  uint64_t cellAreaLimit = 0;
  SnapshotMeasure* measureOut = nullptr;
  const SnapshotMeasure* measure = nullptr;
  uint32_t version = 0;
  bool measuring() const { return measureOut != nullptr; }
};

// Returns 0 or a snapshot status code. On failure `d` may be partly filled and std::bad_alloc may
// escape from calls without a handler of their own; readTerminalSnapshot deals with both.
uint8_t runPass(const Pass& pass, DecodedSnapshot& d, PassScratch& scratch) {
  ByteReader r({pass.bytes, pass.length});
  SnapshotMeasure* m = pass.measureOut;

  // Header.
  d.revision = r.readU64();
  d.styleGeneration = r.readU32();
  const uint16_t rows = r.readU16();
  const uint16_t columns = r.readU16();
  const uint8_t alternate = r.readU8();
  if (!r.ok || rows < 1 || rows > kSnapshotMaxSide || columns < 1 || columns > kSnapshotMaxSide || alternate > 1) {
    return kSnapshotMalformed;
  }
  // Widened before multiplying, so the product is formed in 64 bits. A grid of 24 rows and 80
  // columns gives 24 × 80 × 64 = 122880, the same figure SnapshotHeader::cellAreaBytes computes
  // from the raw header.
  const uint64_t cellArea = uint64_t{rows} * columns * 64;
  if (cellArea > pass.cellAreaLimit) return kSnapshotRefused;
  d.rows = rows;
  d.columns = columns;
  d.alternate = alternate;
  if (m != nullptr) {
    m->rows = rows;
    m->columns = columns;
    m->cellBytes = cellArea;
    // Two screens with 3 attribute bytes per row, as the building pass allocates them: 24 rows
    // give 144 bytes.
    m->rowAttributeBytes = uint64_t{rows} * 6;
    m->rowDigestBytes = uint64_t{rows} * 16;
  }

  // The seven sections.
  for (const int32_t section : kSnapshotSectionOrder) {
    const uint64_t size = r.readVarint();
    if (!r.ok || size > r.remaining()) return kSnapshotMalformed;
    // The stream's order comes from kSnapshotSectionOrder, but each span is filed under its
    // section number. That lets the parts be parsed later in kSectionReadOrder and hashed in
    // numeric order.
    d.sections[section] = r.readSpan(size);
  }

  // Styles: checked now, kept as a span and decoded for good with the rows.
  const uint64_t styleCount = r.readVarint();
  // Dividing the remaining bytes avoids overflow in count × size, and it bounds the allocation
  // below by what the stream can really hold. The link, cluster, string and block content counts
  // are tested the same way.
  if (!r.ok || styleCount > UINT32_MAX || styleCount > r.remaining() / kCellStyleSize) return kSnapshotMalformed;
  const std::span<const uint8_t> styleBytes = r.readSpan(styleCount * kCellStyleSize);
  // Filled in a measuring pass only, where rows and sections need the decoded styles before any
  // lasting table exists. A building pass decodes into one throwaway style here, just to check the
  // bytes, and again into d.styles before the rows.
  std::vector<CellStyle> measuredStyles;
  {
    ByteReader styleReader(styleBytes);
    if (pass.measuring()) {
      try {
        measuredStyles.resize(styleCount);
      } catch (const std::bad_alloc&) {
        return kSnapshotRefused;
      }
    }
    CellStyle style{};
    for (uint64_t i = 0; i < styleCount; ++i) {
      CellStyle::decode(pass.measuring() ? measuredStyles[i] : style, styleReader);
    }
    if (!styleReader.ok) return kSnapshotMalformed;
  }
  if (m != nullptr) {
    m->styleCount = styleCount;
    m->decodedStylesBytes = styleCount * kCellStyleSize + uint64_t{rows} * 16 + 72;
  }

  // Links.
  const uint64_t linkCount = r.readVarint();
  if (!r.ok || linkCount > kSnapshotLinkLimit || linkCount > r.remaining() / kSnapshotLinkMinBytes) return kSnapshotMalformed;
  // Without links no registry is made and d.links stays null, which agrees with the 0 bytes the
  // measuring pass counts for it.
  if (!pass.measuring() && linkCount > 0) {
    d.links.reset(new (std::nothrow) HyperlinkRegistry);
    if (!d.links) return kSnapshotRefused;
    d.links->init();
  }
  uint32_t highestLink = 0;
  scratch.linkNumbers.reset();
  for (uint64_t i = 0; i < linkCount; ++i) {
    const uint16_t number = r.readU16();
    if (!r.ok || number == 0 || scratch.linkNumbers.test(number)) return kSnapshotMalformed;
    scratch.linkNumbers.set(number);
    std::string_view id;
    std::string_view uri;
    if (!linkText(r, kSnapshotLinkIdLimit, id) || !linkText(r, kSnapshotLinkUriLimit, uri)) return kSnapshotMalformed;
    highestLink = std::max<uint32_t>(highestLink, number);
    if (m != nullptr) {
      m->linkTextBytes += id.size() + uri.size();
      // Has to come before the registry is touched: a measuring pass has allocated none, and
      // d.links is null there.
      continue;
    }
    HyperlinkRegistry& links = *d.links;
    links.ids[i] = number;
    copyBoundedText(id.size(), id.data(), links.idTexts[i], kHyperlinkIdTextSize);
    copyBoundedText(uri.size(), uri.data(), links.uris[i], kHyperlinkUriSize);
    // A link with an id is hashed by the id alone, so two links sharing an id hash alike even when
    // their URIs differ. Without an id the URI is hashed.
    links.hashes[i] = id.empty() ? hashLinkText(uri.size(), uri.data()) : hashLinkText(id.size(), id.data());
  }
  d.linkCount = static_cast<uint32_t>(linkCount);
  // Links numbered 3 and 7 make the next number 8, and a snapshot without links starts at 1. After
  // 65535 the cast wraps to 0.
  d.nextLinkNumber = static_cast<uint16_t>(highestLink + 1);  // 0 once the numbers ran out
  if (m != nullptr) {
    m->linkCount = linkCount;
    m->linkRegistryBytes = linkCount != 0 ? kLinkRegistryBytes : 0;
  }

  // Clusters. An entry without code points is one a sweep emptied: it keeps
  // its place, and no row may name it.
  const uint64_t clusterCount = r.readVarint();
  if (!r.ok || clusterCount > kClusterLimit || clusterCount > r.remaining() / kSnapshotClusterMinBytes) return kSnapshotMalformed;
  if (!pass.measuring() && clusterCount > 0 && d.clusters.reserve(clusterCount) != kClusterReserveOk) {
    return kSnapshotRefused;
  }
  scratch.clusters = SnapshotPresence{};
  scratch.strings = SnapshotPresence{};
  scratch.named = NamedExtraIds{};
  uint64_t clusterCodePoints = 0;
  // The stream carries no cluster numbers: the k-th entry is cluster k, counted from 1. Skipping
  // an empty entry would shift the numbers of those behind it.
  for (uint64_t k = 1; k <= clusterCount; ++k) {
    uint64_t n = 0;
    if (!boundedVarint(r, kClusterMaxCodePoints, n) || n > r.remaining()) return kSnapshotMalformed;
    for (uint64_t i = 0; i < n; ++i) {
      uint64_t value = 0;
      if (!boundedVarint(r, UINT32_MAX, value)) return kSnapshotMalformed;
      scratch.codePoints[i] = static_cast<uint32_t>(value);
    }
    clusterCodePoints += n;
    if (!pass.measuring() && !d.clusters.addDecoded(static_cast<uint16_t>(k), scratch.codePoints, n)) {
      return kSnapshotMalformed;
    }
    // Emptied clusters stay out of the presence set, which the definedIn check compares with the
    // names gathered from rows and sections.
    if (n > 0) scratch.clusters.add(static_cast<uint16_t>(k));
  }
  if (m != nullptr) {
    m->clusterCount = clusterCount;
    m->clusterCodePoints = clusterCodePoints;
    m->clusterTableBytes = clusterCount == 0 ? 0 : kClusterEntryBytes * clusterCount + 8 * clusterBuckets(clusterCount);
  }

  // Code-point strings.
  const uint64_t stringCount = r.readVarint();
  if (!r.ok || stringCount > kCodepointStringLimit || stringCount > r.remaining() / kSnapshotStringMinBytes) return kSnapshotMalformed;
  uint64_t previousIndex = 0;
  uint64_t stringCodePoints = 0;
  for (uint64_t s = 0; s < stringCount; ++s) {
    uint64_t index = 0;
    uint64_t n = 0;
    // Indices must rise strictly from a start of 0, which refuses index 0 and duplicates in one
    // test. It also makes the last index the highest, as the measuring pass records it below.
    if (!boundedVarint(r, kCodepointStringLimit, index) || index <= previousIndex) return kSnapshotMalformed;
    if (!boundedVarint(r, kSnapshotStringCodePoints, n) || n == 0 || n > r.remaining()) return kSnapshotMalformed;
    for (uint64_t i = 0; i < n; ++i) {
      uint64_t value = 0;
      if (!boundedVarint(r, UINT32_MAX, value)) return kSnapshotMalformed;
      scratch.codePoints[i] = static_cast<uint32_t>(value);
    }
    stringCodePoints += n;
    if (stringCodePoints > kSnapshotStringTotalCodePoints) return kSnapshotMalformed;
    if (!pass.measuring()) {
      if (s == 0) {
        if (pass.measure->highestStringIndex > kCodepointStringLimit) return kSnapshotRefused;
        // The table is sized by the highest index, which is not known yet at the first string of
        // this pass and therefore comes from the measuring pass. A snapshot without strings
        // reserves nothing.
        const StringTableReserve reserved = d.strings.reserve(pass.measure->highestStringIndex);
        if (reserved == StringTableReserve::TooLarge || reserved == StringTableReserve::NoMemory) {
          return kSnapshotRefused;
        }
      }
      if (d.strings.add(static_cast<uint16_t>(index), scratch.codePoints, n) != kStringAdded) return kSnapshotRefused;
    }
    scratch.strings.add(static_cast<uint16_t>(index));
    previousIndex = index;
  }
  if (m != nullptr) {
    m->stringCount = stringCount;
    m->highestStringIndex = previousIndex;
    m->stringCodePoints = stringCodePoints;
  }

  // Block contents: kept only to join the placements of part 6.
  const uint64_t contentCount = r.readVarint();
  if (!r.ok || contentCount > kSnapshotBlockContentLimit || contentCount > r.remaining() / kSnapshotBlockContentMinBytes) return kSnapshotMalformed;
  std::vector<BlockContentEntry> contents;
  try {
    contents.resize(contentCount);
  } catch (const std::bad_alloc&) {
    return kSnapshotRefused;
  }
  uint64_t blockText = 0;
  uint64_t blockRuns = 0;
  for (BlockContentEntry& entry : contents) {
    uint64_t id = 0;
    if (!boundedVarint(r, UINT32_MAX, id)) return kSnapshotMalformed;
    entry.id = static_cast<uint32_t>(id);
    bool read = false;
    try {
      read = BlockContent::read(r, entry.content);
    } catch (const std::bad_alloc&) {
      // Running out of memory is reported as refused, while content that does not parse is
      // malformed, so the caller can tell the two apart.
      return kSnapshotRefused;
    }
    if (!read || !r.ok) return kSnapshotMalformed;
    blockText += entry.content.text.size();
    blockRuns += entry.content.runs.size();
  }
  if (m != nullptr) {
    m->blockContents = contentCount;
    m->blockTextCodePoints = blockText;
    m->blockRuns = blockRuns;
  }

  // Rows: the active screen's, then the other's.
  if (r.remaining() / kSnapshotRowMinBytes < 2 * uint64_t{rows}) return kSnapshotMalformed;
  const uint64_t screenCells = uint64_t{rows} * columns;
  std::span<const CellStyle> styles = measuredStyles;
  if (!pass.measuring()) {
    for (int32_t screen = 0; screen < 2; ++screen) {
      d.cells[screen].reset(new (std::nothrow) Cell[screenCells]);
      d.rowAttributes[screen].reset(new (std::nothrow) uint8_t[uint64_t{rows} * 3]());
      if (!d.cells[screen] || !d.rowAttributes[screen]) return kSnapshotRefused;
      std::fill(d.cells[screen].get(), d.cells[screen].get() + screenCells, defaultBlankCell);
    }
    SnapshotTables::Created created = SnapshotTables::create(styleCount, rows, rows, UINT64_MAX);
    if (!created.tables) return kSnapshotRefused;
    d.styles = DecodedStylesRef(std::move(created.tables));
    ByteReader styleReader(styleBytes);
    for (uint64_t i = 0; i < styleCount; ++i) CellStyle::decode(d.styles->styles[i], styleReader);
    styles = {d.styles->styles.get(), styleCount};
  }
  for (int32_t screen = 0; screen < 2; ++screen) {
    for (uint32_t row = 0; row < rows; ++row) {
      const uint64_t size = r.readVarint();
      // The size counts the three line bytes that precede the cells, so anything below 3 cannot be
      // a row.
      if (!r.ok || size > r.remaining() || size < 3) return kSnapshotMalformed;
      const std::span<const uint8_t> rowBytes = r.readSpan(size);
      ByteReader rowReader(rowBytes);
      const std::span<const uint8_t> lineBytes = rowReader.readSpan(3);
      if (lineBytes[1] > 1) return kSnapshotMalformed;
      Cell* cells = pass.measuring() ? scratch.row : d.cells[screen].get() + uint64_t{row} * columns;
      // The cells must use up the row's stated size exactly; leftover bytes make the snapshot
      // malformed. Cluster and string names found on the way gather in scratch.named for the check
      // after the sections.
      if (!decodeCellRow(rowReader, styles, cells, columns, scratch.rowScratch, &scratch.named) ||
          rowReader.remaining() != 0) {
        return kSnapshotMalformed;
      }
      // Covers the three line bytes and the encoded cells, but not the size in front of them.
      scratch.rowHashes[screen][row] = XXH3_64bits(rowBytes.data(), rowBytes.size());
      if (!pass.measuring()) {
        std::copy(lineBytes.begin(), lineBytes.end(), d.rowAttributes[screen].get() + uint64_t{row} * 3);
        // Turns stream order into buffer order. With `alternate` 1 the first screen read goes to
        // buffer 1 and the second to buffer 0; with 0 the order stays as it is.
        const int32_t buffer = screen == 0 ? alternate : 1 - alternate;
        d.styles->rowValues[buffer][row] = scratch.rowHashes[screen][row];
      }
    }
  }

  // Tail.
  d.historyTag = r.readU32();
  d.nextAbsoluteLine = r.readU64();
  uint64_t parserBytes = 0;
  if (!r.ok || !boundedVarint(r, kSnapshotParserBlockLimit, parserBytes) || parserBytes > r.remaining()) {
    return kSnapshotMalformed;
  }
  if (!readParserState(r.readSpan(parserBytes), d.parserState) || !LastActionRecord::isValid(d.parserState)) {
    return kSnapshotMalformed;
  }
  d.digest = r.readU128();
  if (!r.ok || r.remaining() != 0) return kSnapshotMalformed;

  // The restore terminal, into which the parts are read.
  try {
    // A measuring pass needs this terminal too, because the section readers write into one. The
    // nothrow form covers just the object's own memory; the handler catches what its constructor
    // may throw.
    d.restore.reset(new (std::nothrow) Terminal(1));
  } catch (const std::bad_alloc&) {
    return kSnapshotRefused;
  }
  if (!d.restore) return kSnapshotRefused;
  SnapshotSectionContext context;
  context.alternate = alternate;
  context.rows = rows;
  context.columns = columns;
  context.styles = styles;
  context.named = &scratch.named;
  context.workBuffer = &d.workBuffer;
  context.scratchRow = scratch.statusRow;
  context.rowScratch = &scratch.rowScratch;
  // Null in a building pass, where nothing is counted.
  context.measure = m;
  context.version = pass.version;
  // Handles sections 0 to 5. Section 6, the placed blocks, is read further down, because it also
  // needs the block contents.
  for (const int32_t section : kSectionReadOrder) {
    const uint16_t code = readSnapshotSection(section, d.sections[section], *d.restore, context);
    if (code != kSectionRead) return static_cast<uint8_t>(code);
  }
  // The writer names only clusters and strings it has, each of its own kind.
  if (!scratch.named.definedIn(d.restore->textSizeSlots, scratch.clusters, scratch.strings)) {
    return kSnapshotMalformed;
  }
  d.hasWorkBuffer = d.workBuffer != nullptr ? 1 : 0;
  const PlacedBlockRecords::Measure placed = PlacedBlockRecords::measure(d.sections[6], rows, columns, contents);
  if (!placed.ok) return kSnapshotMalformed;
  if (m != nullptr) {
    m->placements[0] = placed.counts[0];
    m->placements[1] = placed.counts[1];
    m->placementTextCodePoints = placed.textCodePoints;
    m->placementRuns = placed.runs;
    m->placementRectangles = placed.rectangles;
  } else {
    // Empty tables, so a placement's content can come only from the snapshot itself and not from
    // blocks some terminal already holds.
    static const PlacedBlockTable kNoFallback[2];
    uint32_t nextPlacement = 1;
    const PlacedBlockRecords::Decoded built = PlacedBlockRecords::decode(
        d.sections[6], rows, columns, contents, kNoFallback, d.restore->placedBlocks, nextPlacement);
    if (!built.success) return built.status;
    d.restore->blockPlacementState.nextId = nextPlacement;
  }

  // The digest over the row and section hashes.
  for (int32_t section = 0; section < 7; ++section) {
    d.sectionHashes[section] = XXH3_64bits(d.sections[section].data(), d.sections[section].size());
  }
  const U128 digest =
      snapshotSummaryDigest(alternate, rows, columns, {scratch.rowHashes[0], rows},
                            std::span<const uint64_t, kStatePartCount>(d.sectionHashes, 7), {scratch.rowHashes[1], rows});
  // Covers the alternate flag, the grid size and the hashes of rows and sections. A mismatch has
  // its own code, apart from malformed, because the stream did parse.
  if (digest != d.digest) return kSnapshotDigestMismatch;
  return 0;
}

}  // namespace

// Gives up one shared reference, and the owner that brings the count from 1 to 0 deletes the
// tables. The acquire-release order makes the other owners' earlier writes visible before the
// delete. Calling it again does nothing, since the pointer is null by then.
void DecodedStylesRef::reset() noexcept {
  if (styles_ == nullptr) return;
  if (std::atomic_ref<int32_t>(styles_->referenceCount).fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete styles_;
  }
  styles_ = nullptr;
}

DecodedSnapshot::DecodedSnapshot() = default;
DecodedSnapshot::DecodedSnapshot(DecodedSnapshot&&) noexcept = default;
DecodedSnapshot& DecodedSnapshot::operator=(DecodedSnapshot&&) noexcept = default;
DecodedSnapshot::~DecodedSnapshot() {
  // The restore terminal and the work buffer go first, then the tables.
  workBuffer.reset();
  restore.reset();
}

// Frees the decoded content but keeps the holder with its measured total and budget. Without a
// holder it does nothing.
void SnapshotRestore::release() noexcept {
  if (holder_) holder_->decoded = DecodedSnapshot{};
}

// Reads into a local record and copies it to `out` only after the last byte is used up, so a
// failure leaves `out` as it was.
bool readParserState(std::span<const uint8_t> bytes, LastActionRecord& out) {
  ByteReader r(bytes);
  LastActionRecord state;
  uint64_t value = 0;
  if (!boundedVarint(r, kSnapshotParserStates - 1, value)) return false;
  state.state = static_cast<int32_t>(value);
  for (uint32_t& number : state.numbers) {
    if (!boundedVarint(r, UINT32_MAX, value)) return false;
    number = static_cast<uint32_t>(value);
  }
  for (uint8_t& byte : state.bytes) {
    if (!boundedVarint(r, 0xFF, value)) return false;
    byte = static_cast<uint8_t>(value);
  }
  // The count is signed in the stream, hence the test for negative values. It does not shorten the
  // block: the loops below read a value for every parameter and flag slot, however many are in
  // use.
  state.parameterCount = r.readZigzag32();
  if (!r.ok || state.parameterCount < 0 || state.parameterCount > kParserStateParameters) return false;
  for (uint32_t& parameter : state.parameters) {
    if (!boundedVarint(r, UINT32_MAX, value)) return false;
    parameter = static_cast<uint32_t>(value);
  }
  for (uint8_t& flag : state.parameterFlags) {
    if (!boundedVarint(r, 0xFF, value)) return false;
    flag = static_cast<uint8_t>(value);
  }
  if (r.remaining() != 0) return false;
  out = state;
  return true;
}

// Reads the grid size straight from the header, before any pass runs. The offsets follow the order
// in runPass: 8 bytes of revision and 4 of style generation put the rows at 12, the columns at 14
// and the alternate flag at 16, so 17 bytes are the minimum. The header reads there and these
// offsets must change together.
SnapshotHeader::CellArea SnapshotHeader::cellAreaBytes(const uint8_t* bytes, uint64_t length) {
  if (bytes == nullptr || length <= 16) return {};
  const uint32_t rows = bytes[12] | (uint32_t{bytes[13]} << 8);
  const uint32_t columns = bytes[14] | (uint32_t{bytes[15]} << 8);
  if (rows < 1 || rows > kSnapshotMaxSide || columns < 1 || columns > kSnapshotMaxSide || bytes[16] > 1) return {};
  return {uint64_t{rows} * columns * 64, true};
}

bool SnapshotMeasure::sum() {
  uint64_t t = kSnapshotHolderBytes;
  bool ok = true;
  for (const uint64_t term : {cellBytes, rowAttributeBytes, decodedStylesBytes, linkRegistryBytes, clusterTableBytes,
                              userKeyBytes, characterTableBytes, savedColourBytes, terminalBytes, contextTextBytes,
                              contextTexts, workBuffer != 0 ? kWorkBufferBytes : 0}) {
    // Summing goes on after an overflow, but `ok` stays false and `total` is then left unwritten.
    ok &= addProduct(t, term, 1);
  }
  // Charged by the highest index and not by the number of strings, because the table is reserved
  // up to that index: one string at index 100 counts 2600 bytes here.
  ok &= addProduct(t, highestStringIndex, 26);
  ok &= addProduct(t, stringCodePoints, 4);
  ok &= addProduct(t, blockContents, kBlockContentBytes);
  ok &= addProduct(t, blockTextCodePoints, 4);
  ok &= addProduct(t, blockRuns, 32);
  ok &= addProduct(t, placements[0], kPlacementBytes);
  ok &= addProduct(t, placements[1], kPlacementBytes);
  ok &= addProduct(t, placementTextCodePoints, 4);
  ok &= addProduct(t, placementRuns, 32);
  ok &= addProduct(t, placementRectangles, 8);
  ok &= addProduct(t, contextRecords, 608);
  ok &= addProduct(t, statusRecords, 136);
  if (!ok) return false;
  total = t;
  return true;
}

// Adds the peak cost of sizing the live grid to the snapshot's rows and columns to the total from
// sum(), which must have succeeded first. A missing grid, a failed sizing or an overflow returns
// an empty result, and the caller tests its `ok`.
SnapshotMeasure::Bytes SnapshotMeasure::restoreBytes(const Terminal& live) const {
  if (!live.grid) return {};
  const GridSizing sizing = gridSizeFor(*live.grid, static_cast<int32_t>(rows), static_cast<int32_t>(columns));
  if (!sizing.ok) return {};
  uint64_t bytes = 0;
  if (__builtin_add_overflow(sizing.peakBytes, total, &bytes)) return {};
  return {bytes, true};
}

ReadResult readTerminalSnapshot(const uint8_t* bytes, uint64_t length, uint64_t cellAreaLimit,
                                SnapshotMeasure* measureOut, const SnapshotMeasure* measure, uint32_t version) {
  ReadResult result;
  // Both pointers set or both null leaves the mode undecided and is refused.
  if ((measureOut == nullptr) == (measure == nullptr) || bytes == nullptr) {
    result.code = kSnapshotRefused;
    return result;
  }
  // On the heap, which keeps the fixed arrays off the stack: the link bitset alone takes 8 KB.
  std::unique_ptr<PassScratch> scratch(new (std::nothrow) PassScratch);
  if (!scratch) {
    result.code = kSnapshotRefused;
    return result;
  }
  if (measureOut != nullptr) *measureOut = SnapshotMeasure{};
  const Pass pass{bytes, length, cellAreaLimit, measureOut, measure, version};
  uint8_t code = kSnapshotRefused;
  try {
    code = runPass(pass, result.decoded, *scratch);
  } catch (const std::bad_alloc&) {
    code = kSnapshotRefused;
  }
  if (code != 0) {
    result.decoded = DecodedSnapshot{};
    result.code = code;
    return result;
  }
  if (measureOut != nullptr) {
    // A measure pass keeps nothing but the counts.
    result.decoded = DecodedSnapshot{};
    // The counts are complete only after the whole pass, so they are added up here; a sum that
    // overflows is refused.
    if (!measureOut->sum()) {
      result.code = kSnapshotRefused;
      return result;
    }
  }
  result.decoded.ok = true;
  return result;
}

MeasureResult measureTerminalSnapshot(const uint8_t* bytes, uint64_t length, uint32_t version) {
  MeasureResult result;
  // Passes no real cell area limit, so a caller that has one must apply it beforehand, as
  // decodeTerminalSnapshot does.
  const ReadResult pass = readTerminalSnapshot(bytes, length, UINT64_MAX, &result.measure, nullptr, version);
  result.code = pass.code;
  return result;
}

DecodeResult decodeTerminalSnapshot(const uint8_t* bytes, uint64_t length, const Terminal& live,
                                    uint64_t cellAreaLimit, uint64_t budget, uint32_t version) {
  DecodeResult result;
  const SnapshotHeader::CellArea area = SnapshotHeader::cellAreaBytes(bytes, length);
  if (!area.valid) {
    result.code = kSnapshotMalformed;
    return result;
  }
  uint64_t least = 0;
  // A cheap early refusal from the header alone: the cells, the restore terminal and the holder
  // are the least a restore takes. It comes before the measuring pass, which already creates a
  // restore terminal.
  if (area.bytes > cellAreaLimit ||
      __builtin_add_overflow(area.bytes, kRestoreTerminalBytes + kSnapshotHolderBytes, &least) || budget < least) {
    result.code = kSnapshotRefused;
    return result;
  }
  const MeasureResult measured = measureTerminalSnapshot(bytes, length, version);
  if (measured.code != 0) {
    result.code = measured.code;
    return result;
  }
  const SnapshotMeasure::Bytes need = measured.measure.restoreBytes(live);
  // A need exactly equal to the budget is still accepted.
  if (!need.ok || need.bytes > budget) {
    result.code = kSnapshotRefused;
    return result;
  }
  // Must see the same bytes and version as the measuring pass, because the string table is
  // reserved from that pass's counts.
  ReadResult read = readTerminalSnapshot(bytes, length, cellAreaLimit, nullptr, &measured.measure, version);
  if (read.code != 0) {
    result.code = read.code;
    return result;
  }
  std::unique_ptr<SnapshotRestore::Holder> holder(new (std::nothrow) SnapshotRestore::Holder);
  if (!holder) {
    result.code = kSnapshotRefused;
    return result;
  }
  holder->decoded = std::move(read.decoded);
  holder->measuredTotal = measured.measure.total;
  holder->budget = budget;
  result.restore = SnapshotRestore(std::move(holder));
  result.ok = true;
  return result;
}

}  // namespace talvenrik
