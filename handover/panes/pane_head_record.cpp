// The head record of a pane's client-facing state: its identity, its
// generations, the checkpoint tables of its terminal, its line index and its
// published images.

#include <cstring>

#include "handover/panes/pane_handover_state.h"
#include "terminal/graphics/image_store_snapshot.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {

namespace {

// Both bounds apply to columns as well as rows: the decoder refuses a grid with either side under
// 2 or over 1024.
constexpr uint32_t kHeadMinRows = 2;
constexpr uint32_t kHeadMaxRows = 1024;
constexpr uint32_t kHeadMaxKeys = 65535;
constexpr uint64_t kStyleEntryBytes = 20;

uint64_t doubleBits(double value) {
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

double bitsDouble(uint64_t bits) {
  double value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Packs the sixteen mode bytes lowest first: modes[9] lands in words[1], shifted by 8. A byte is
// widened to 64 bits before the shift, because shifting a promoted int by 32 or more would be
// undefined.
std::array<uint64_t, 2> modeWords(const std::array<uint8_t, 16>& modes) {
  std::array<uint64_t, 2> words{};
  for (size_t i = 0; i < modes.size(); ++i) words[i / 8] |= uint64_t{modes[i]} << (8 * (i % 8));
  return words;
}

// Puts the two flags in bytes 0 and 1 and the four optional bytes in 2 to 5; the top two stay
// zero. With flags[1] and optional[0] at 1 and the rest 0, the word is 0x10100.
uint64_t statusFlagWord(const PaneStatusValues& status) {
  uint64_t word = 0;
  const uint8_t bytes[8] = {status.flags[0],    status.flags[1],    status.optional[0], status.optional[1],
                            status.optional[2], status.optional[3], 0,                  0};
  for (size_t i = 0; i < 8; ++i) word |= uint64_t{bytes[i]} << (8 * i);
  return word;
}

// A u32 count of items of at least `itemBytes` each that must fit the bytes
// left; above `bound` is status 2, beyond the bytes left malformed.
uint32_t readHeadCount(ByteReader& reader, uint64_t itemBytes, uint64_t bound, uint8_t& status) {
  const uint32_t count = reader.readU32();
  if (!reader.ok) return 0;
  // Tested before the bytes left, so a count over the bound reports too large even in a record
  // that is also too short. Clearing reader.ok lets the caller catch both refusals with one test.
  if (count > bound) {
    status = kStateRecordTooLarge;
    reader.ok = false;
    return 0;
  }
  // Keeps a caller's reserve within what the record can back: with 30 bytes left and 8-byte items,
  // 30 / 8 allows 3 and a count of 4 fails. The status is left alone, so the caller's starting
  // value stands.
  if (itemBytes != 0 && count > reader.remaining() / itemBytes) {
    reader.ok = false;
    return 0;
  }
  return count;
}

// Unlike in readHeadCount, a length over the bound is plain malformed here. A failure gives an
// empty string, which is also a valid text, so the caller has to look at reader.ok.
std::string readHeadText(ByteReader& reader, uint64_t bound) {
  const uint32_t length = reader.readU32();
  if (!reader.ok || length > bound) {
    reader.ok = false;
    return {};
  }
  const std::span<const uint8_t> bytes = reader.readSpan(length);
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Reads what ImageStore::encode wrote: the bytes used up exactly and the
// snapshot well-formed.
bool decodeImageStoreSnapshot(std::span<const uint8_t> bytes, ImageStoreSnapshot& out) noexcept {
  ByteReader reader(bytes);
  out.generation = reader.readU32();
  const uint64_t images = reader.readVarint();
  // The count is held to the slot limit before it is multiplied and before it indexes out.images,
  // so neither the product nor the loop runs on an unchecked number.
  if (!reader.ok || images > kImageSlots || images * kSnapshotImageBytes > reader.remaining()) return false;
  out.imageCount = images;
  for (uint64_t i = 0; i < images; ++i) {
    SnapshotImage& image = out.images[i];
    image = {};
    image.imageId = reader.readU32();
    image.imageNumber = reader.readU32();
    const std::span<const uint8_t> digest = reader.readSpan(image.digest.size());
    if (!reader.ok) return false;
    std::copy(digest.begin(), digest.end(), image.digest.begin());
    image.format = reader.readU8();
    image.width = reader.readU32();
    image.height = reader.readU32();
    image.slotByte = reader.readU8();
    image.slotWords[0] = reader.readU16();
    image.slotWords[1] = reader.readU16();
    image.slotValue = reader.readU32();
  }
  const uint64_t placements = reader.readVarint();
  // The placements must fill the rest exactly, not merely fit: one byte more or less refuses the
  // snapshot.
  if (!reader.ok || placements > kImagePlacements || placements * kSnapshotPlacementBytes != reader.remaining()) {
    return false;
  }
  out.placementCount = placements;
  for (uint64_t i = 0; i < placements; ++i) {
    SnapshotPlacement& placement = out.placements[i];
    placement = {};
    const std::span<const uint8_t> digest = reader.readSpan(placement.digest.size());
    if (!reader.ok) return false;
    std::copy(digest.begin(), digest.end(), placement.digest.begin());
    // Not in the encoding: being listed is what marks a placement as in use.
    placement.inUse = 1;
    placement.imageId = reader.readU32();
    placement.placementId = reader.readU32();
    placement.placementByte = reader.readU8();
    for (uint16_t& word : placement.placementWords) word = reader.readU16();
    placement.placementValue = reader.readU32();
    placement.flags[0] = reader.readU8();
    placement.flags[1] = reader.readU8();
  }
  return reader.ok && reader.remaining() == 0 && ImageStore::isWellFormed(out);
}

}  // namespace

// Takes the row hashes, styles, links and first three counts from one fresh snapshot, so they
// agree with each other. On false, `into` may be partly filled and must be dropped, as
// capturePaneChannel does.
bool captureCheckpointTables(TerminalSnapshot& snapshot, Terminal& terminal, PaneChannelCapture& into) {
  if (!snapshot.capture(terminal)) return false;
  const auto rows = static_cast<size_t>(snapshot.rows);
  std::vector<uint64_t>* lists[2] = {&into.primaryRows, &into.alternateRows};
  for (size_t screen = 0; screen < 2; ++screen) {
    const std::vector<SnapshotRow>& encoded = snapshot.screens[screen].rows;
    // The decoder wants both row lists exactly as long as the row count, so a screen of another
    // height ends the capture here.
    if (encoded.size() != rows) return false;
    lists[screen]->resize(rows);
    for (size_t r = 0; r < rows; ++r) (*lists[screen])[r] = encoded[r].hash;
  }
  const StyleTable& table = snapshot.styleTable;
  into.styles.resize(table.styles.size());
  for (size_t i = 0; i < table.styles.size(); ++i) {
    std::array<uint8_t, 20>& bytes = into.styles[i].bytes;
    std::memcpy(bytes.data(), table.styles[i].bytes, bytes.size());
    // As the record carries it: the attribute word's top bits cleared.
    bytes[7] = static_cast<uint8_t>(bytes[7] & (kStyleAttributeMask >> 8));
  }
  into.links.clear();
  into.links.reserve(table.links.size());
  for (const CheckpointLink& link : table.links) into.links.push_back({link.id, link.idText, link.uri});
  into.counts[0] = snapshot.historyTag;
  into.counts[1] = static_cast<uint32_t>(into.styles.size());
  into.counts[2] = static_cast<uint32_t>(into.links.size());
  return true;
}

std::optional<PaneChannelCapture> capturePaneChannel(const PaneState& pane) {
  Terminal* terminal = pane.terminal;
  if (terminal == nullptr || pane.published == 0 || pane.statusPublished == 0 || pane.frameGeneration == 0) {
    return std::nullopt;
  }
  const RegionSource& region = pane.region;
  if (!region.built || region.epoch == 0) return std::nullopt;
  // layoutWord, marks and reals are not set below and travel with the capture's own defaults. The
  // decoder refuses a zero layoutWord, so that default has to be nonzero for the record to read
  // back.
  PaneChannelCapture capture;
  capture.paneIdentity = pane.paneIdentity;
  capture.frameGeneration = pane.frameGeneration;
  capture.lastFull = pane.lastFull;
  capture.latestGeneration = pane.frameGeneration;
  capture.metadataVersion = pane.metadataVersion;
  capture.publications = pane.publications;
  capture.reason = pane.reason;
  capture.generationTimes = pane.generationTimes;
  capture.rows = static_cast<uint32_t>(terminal->rows);
  capture.columns = static_cast<uint32_t>(terminal->columns);
  capture.alternateScreen = terminal->activeBuffer != 0 ? 1 : 0;
  // The terminal as the successor must find it again once it has rebuilt
  // it from the terminal section, which is encoded from a capture as fresh.
  TerminalSnapshot checkpoint;
  if (!captureCheckpointTables(checkpoint, *terminal, capture)) return std::nullopt;
  // rows came from the terminal and the lists from the snapshot; the two must agree or the decoder
  // would refuse the record.
  if (capture.primaryRows.size() != capture.rows) return std::nullopt;
  const std::array<uint64_t, 2> modes = modeWords(pane.modes);
  // A positional list: the record carries no names, so a value moved or inserted in the middle
  // changes what its neighbours mean to a reader. The last one packs four presence bytes, lowest
  // first: present[0] and present[2] at 1, the others 0, give 0x10001.
  capture.values = {pane.current,
                    pane.published,
                    pane.statusPublished,
                    pane.stateByte,
                    pane.hintGeneration,
                    pane.inputEchoGeneration,
                    modes[0],
                    modes[1],
                    pane.status.first,
                    pane.status.second,
                    statusFlagWord(pane.status),
                    uint64_t{pane.status.present[0]} | uint64_t{pane.status.present[1]} << 8 |
                        uint64_t{pane.status.present[2]} << 16 | uint64_t{pane.status.present[3]} << 24};
  // Taken only now, as the value list has just been filled; captureCheckpointTables sets the other
  // three counts.
  capture.counts[3] = static_cast<uint32_t>(capture.values.size());
  capture.epoch = region.epoch;
  capture.firstLine = region.firstLine;
  capture.endLine = region.endLine;
  capture.resetLine = region.resetLine;
  capture.journalSerial = region.journalSerial;
  capture.regionStart = region.regionStart;
  // The terminal's clear counter as it stands: the command stack's entries
  // are stamped with it, and the successor takes it up so that they stay
  // current there (and the region needs no new numbering).
  capture.historyGeneration = static_cast<uint32_t>(terminal->clearGeneration);
  capture.journal.assign(region.journal.begin(), region.journal.end());
  capture.usedLinks = region.usedLinks;
  // Generation zero means there is no image snapshot to carry, and images stays null.
  if (pane.images.snapshot.generation != 0) {
    capture.images = std::make_unique<ImageStoreSnapshot>(pane.images.snapshot);
  }
  return capture;
}

// The order of the writes is the format, and decodePaneChannelRecord reads in the same order, so
// the two change together. The leading 16-bit word that the decoder skips is not written here. The
// images arrive already encoded by the caller.
void writeHandoverHead(StateWriter& writer, const PaneChannelCapture& c, std::span<const uint8_t> imageBytes) {
  writer.writeU128(c.paneIdentity);
  writer.writeU64(c.frameGeneration);
  writer.writeU64(c.lastFull);
  writer.writeU64(c.latestGeneration);
  writer.writeU32(c.metadataVersion);
  writer.writeU64(c.publications);
  writer.writeU8(c.reason);
  for (const uint64_t time : c.generationTimes) writer.writeU64(time);
  writer.writeU32(c.rows);
  writer.writeU32(c.columns);
  writer.writeU8(c.alternateScreen);
  writer.writeU32(c.layoutWord);
  for (const uint64_t mark : c.marks) writer.writeU64(mark);
  for (const double real : c.reals) writer.writeU64(doubleBits(real));
  for (const std::vector<uint64_t>* list : {&c.primaryRows, &c.alternateRows}) {
    writer.writeU32(static_cast<uint32_t>(list->size()));
    for (const uint64_t value : *list) writer.writeU64(value);
  }
  // counts[1] to counts[3] go out apart from the lengths of the style, link and value lists. A
  // capture has them equal, while the decoder also takes lists longer than their count.
  for (const uint32_t count : c.counts) writer.writeU32(count);
  writer.writeU32(static_cast<uint32_t>(c.styles.size()));
  for (const ChannelStyleEntry& style : c.styles) {
    std::array<uint8_t, 20> bytes = style.bytes;
    // The top three bits of the attribute word are never carried.
    const auto attributes = static_cast<uint16_t>((bytes[6] | bytes[7] << 8) & kStyleAttributeMask);
    bytes[6] = static_cast<uint8_t>(attributes);
    bytes[7] = static_cast<uint8_t>(attributes >> 8);
    writer.writeBytes(bytes.data(), bytes.size());
  }
  writer.writeU32(static_cast<uint32_t>(c.links.size()));
  for (const ChannelTextEntry& link : c.links) {
    writer.writeU16(link.key);
    writer.writeBlob(reinterpret_cast<const uint8_t*>(link.first.data()), link.first.size());
    writer.writeBlob(reinterpret_cast<const uint8_t*>(link.second.data()), link.second.size());
  }
  writer.writeU32(static_cast<uint32_t>(c.values.size()));
  for (const uint64_t value : c.values) writer.writeU64(value);
  writer.writeU32(c.epoch);
  for (const uint64_t mark : {c.firstLine, c.endLine, c.resetLine, c.journalSerial, c.regionStart}) {
    writer.writeU64(mark);
  }
  writer.writeU64(c.historyGeneration);
  writer.writeU32(static_cast<uint32_t>(c.journal.size()));
  for (const LineIndexEntry& entry : c.journal) {
    writer.writeU64(entry.line);
    writer.writeU64(entry.digest);
    writer.writeU64(entry.generation);
  }
  writer.writeU32(static_cast<uint32_t>(c.usedLinks.size()));
  for (const uint16_t key : c.usedLinks) writer.writeU16(key);
  // The decoder refuses bytes after this blob, so a new field has to go before it; a length of
  // zero stands for no images.
  writer.writeBlob(imageBytes.data(), imageBytes.size());
}

// Returns 256 for a good record and a status below 256 for a refusal; zero is a refusal too, so
// callers compare with 256. The fields go into a local capture that moves to `target` only at the
// end, so a refusal leaves the target untouched, and a null target makes this a pure check.
uint16_t decodePaneChannelRecord(std::span<const uint8_t> record, const PaneChannelLimits& limits,
                                 PaneChannelCapture* target) {
  const StateRecordView checked = checkStateRecord(record, limits.channelBytes);
  if (!checked.ok) return checked.status;
  ByteReader reader(checked.record);
  (void)reader.readU16();
  // Starts as malformed; readHeadCount changes it to too large when a count passes its limit, and
  // fail() returns whatever stands by then.
  uint8_t status = kStateRecordMalformed;
  PaneChannelCapture c;
  const auto fail = [&]() -> uint16_t { return status; };

  c.paneIdentity = reader.readU128();
  c.frameGeneration = reader.readU64();
  c.lastFull = reader.readU64();
  c.latestGeneration = reader.readU64();
  c.metadataVersion = reader.readU32();
  c.publications = reader.readU64();
  c.reason = reader.readU8();
  for (uint64_t& time : c.generationTimes) time = reader.readU64();
  c.rows = reader.readU32();
  c.columns = reader.readU32();
  c.alternateScreen = reader.readU8();
  c.layoutWord = reader.readU32();
  for (uint64_t& mark : c.marks) mark = reader.readU64();
  for (double& real : c.reals) real = bitsDouble(reader.readU64());
  // One test covers the whole fixed part, as a failed read leaves reader.ok false. The marks must
  // satisfy marks[2] <= marks[0] <= marks[1]: 5, 9, 5 passes and 5, 4, 5 does not.
  if (!reader.ok || c.paneIdentity.isZero() || c.frameGeneration == 0 || c.lastFull > c.frameGeneration ||
      c.latestGeneration < c.frameGeneration || c.reason > 4 || c.rows < kHeadMinRows || c.rows > kHeadMaxRows ||
      c.columns < kHeadMinRows || c.columns > kHeadMaxRows || c.alternateScreen > 1 || c.layoutWord == 0 ||
      c.marks[1] < c.marks[0] || c.marks[0] < c.marks[2]) {
    return fail();
  }
  for (std::vector<uint64_t>* list : {&c.primaryRows, &c.alternateRows}) {
    const uint32_t count = readHeadCount(reader, 8, kHeadMaxRows, status);
    // Does not use fail(): rows is already at most 1024, so a count over that bound is first of
    // all a mismatch with rows, and that is malformed.
    if (!reader.ok || count != c.rows) return kStateRecordMalformed;
    list->reserve(count);
    for (uint32_t i = 0; i < count; ++i) list->push_back(reader.readU64());
  }
  for (uint32_t& count : c.counts) count = reader.readU32();
  uint32_t count = readHeadCount(reader, kStyleEntryBytes, limits.maxStyles, status);
  // The list may be longer than its count but not shorter: with counts[1] at 3, five styles pass
  // and two are refused. Links and values follow the same rule.
  if (!reader.ok || count < c.counts[1]) return fail();
  c.styles.resize(count);
  for (ChannelStyleEntry& style : c.styles) {
    const std::span<const uint8_t> bytes = reader.readSpan(kStyleEntryBytes);
    if (!reader.ok) return fail();
    std::copy(bytes.begin(), bytes.end(), style.bytes.begin());
  }
  // Ten bytes is the smallest link: a 2-byte key and two 4-byte lengths with empty texts.
  count = readHeadCount(reader, 10, limits.maxTexts, status);
  if (!reader.ok || count < c.counts[2]) return fail();
  c.links.reserve(count);
  for (uint32_t i = 0; i < count && reader.ok; ++i) {
    ChannelTextEntry link;
    link.key = reader.readU16();
    // Clearing reader.ok ends the loop after this entry, and the next readHeadCount sees it, so
    // the entry is dropped with the whole capture.
    if (link.key == 0) reader.ok = false;
    link.first = readHeadText(reader, limits.channelBytes);
    link.second = readHeadText(reader, limits.channelBytes);
    c.links.push_back(std::move(link));
  }
  count = readHeadCount(reader, 8, limits.maxValues, status);
  if (!reader.ok || count < c.counts[3]) return fail();
  c.values.reserve(count);
  for (uint32_t i = 0; i < count; ++i) c.values.push_back(reader.readU64());
  c.epoch = reader.readU32();
  c.firstLine = reader.readU64();
  c.endLine = reader.readU64();
  c.resetLine = reader.readU64();
  c.journalSerial = reader.readU64();
  c.regionStart = reader.readU64();
  c.historyGeneration = reader.readU64();
  // The lines must run resetLine <= firstLine <= endLine. Equality is allowed, so 40 for all three
  // passes.
  if (!reader.ok || c.epoch == 0 || c.endLine < c.firstLine || c.firstLine < c.resetLine) return fail();
  count = readHeadCount(reader, 24, limits.maxTriples, status);
  if (!reader.ok) return fail();
  c.journal.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    LineIndexEntry entry;
    entry.line = reader.readU64();
    entry.digest = reader.readU64();
    entry.generation = reader.readU64();
    c.journal.push_back(entry);
  }
  count = readHeadCount(reader, 2, kHeadMaxKeys, status);
  // More than 65535 keys is malformed, not too large: that is as many nonzero 16-bit keys as there
  // are, not one of the limits passed in.
  if (!reader.ok) return kStateRecordMalformed;
  c.usedLinks.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint16_t key = reader.readU16();
    if (key == 0) reader.ok = false;
    c.usedLinks.push_back(key);
  }
  const uint32_t imageLength = reader.readU32();
  // This test also catches a zero key met in the loop above.
  if (!reader.ok || imageLength > limits.channelBytes) return kStateRecordMalformed;
  const std::span<const uint8_t> imageBytes = reader.readSpan(imageLength);
  if (!reader.ok || reader.remaining() != 0) return kStateRecordMalformed;
  if (!imageBytes.empty()) {
    c.images = std::make_unique<ImageStoreSnapshot>();
    if (!decodeImageStoreSnapshot(imageBytes, *c.images)) return kStateRecordMalformed;
  }
  if (target != nullptr) *target = std::move(c);
  return 256;
}

}  // namespace talvenrik
