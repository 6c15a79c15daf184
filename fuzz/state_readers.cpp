// Fuzz target for the checked readers of terminal state bytes: hostile bytes
// must be refused or read without touching memory outside the input, and
// whatever a reader accepts must encode back to what it claims.
//
// Input layout: one byte choosing the reader (its value modulo the number of
// modes), then the reader's input. Each mode is one row of the table below,
// so readers join by adding a row at its end (saved inputs keep their mode).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "core/byte_codec.h"
#include "terminal/codec/placed_block_records.h"
#include "terminal/codec/screen_checkpoint.h"
#include "terminal/osc/context_record.h"
#include "terminal/screen/cell_style.h"
#include "terminal/side_tables/text_size.h"
#include "terminal/state/colour_set.h"
#include "workspace/pane_metadata.h"

namespace {

using namespace talvenrik;
using Bytes = std::vector<uint8_t>;

constexpr size_t kMaxInput = 1 << 20;

// An accepted line re-encodes to its stored digest.
void checkLines(const std::vector<CheckpointLine>& lines) {
  for (const CheckpointLine& line : lines) {
    CheckpointTables tables(DecodedLineTables{line.links, line.clusterCodePoints, line.clusterNumbers});
    const LineDigest digest = ScreenCheckpoint::recordLineDigest(line.cells.data(), line.cells.size(),
                                                                 line.rowAttributes, tables);
    if (!digest.ok || digest.digest != line.digest) __builtin_trap();
  }
}

void readBlob(const uint8_t* data, size_t size) {
  ScreenReplica replica;
  // The identity words the fuzzer must reproduce: all zero.
  replica.maxRecords = 64;
  replica.maxBytes = 1 << 24;
  if (!ScreenCheckpoint::read(replica, data, size, 1 << 20, 1 << 24)) return;
  if (replica.hasLive) checkLines({replica.live});
  for (const auto& [key, line] : replica.history) checkLines({line});
}

void readBlock(const uint8_t* data, size_t size) {
  std::vector<CheckpointLine> lines;
  if (ScreenCheckpoint::decodeCells(data, size, 1000, true, {64, 0x4000, 1 << 20}, lines)) checkLines(lines);
}

void readRegion(const uint8_t* data, size_t size) {
  std::vector<CheckpointLine> lines;
  if (ScreenCheckpoint::decodeCells(data, size, 0, false, {65535, 0x4000, 65535}, lines)) checkLines(lines);
}

void readStyle(const uint8_t* data, size_t size) {
  ByteReader reader(std::span<const uint8_t>(data, size));
  CellStyle style;
  CellStyle::decode(style, reader);
  if (!reader.ok) return;
  std::vector<uint8_t> again;
  ByteWriter writer{again};
  CellStyle::encode(writer, style);
  if (std::memcmp(again.data(), data, kCellStyleSize) != 0) __builtin_trap();
}

void readIdentities(const uint8_t* data, size_t size) {
  ByteReader reader(std::span<const uint8_t>(data, size));
  std::vector<U128> identities;
  if (reader.readIdentityList(identities) && identities.size() > 64) __builtin_trap();
}

void require(bool holds) {
  if (!holds) __builtin_trap();
}

void placementPart(std::span<const uint8_t> input) {
  // Contents for placement ids 1 to 8, the last with some text.
  std::vector<talvenrik::BlockContentEntry> contents(8);
  for (uint32_t i = 0; i < contents.size(); ++i) contents[i].id = i + 1;
  contents.back().content.text = {'a', 'b'};
  static const talvenrik::PlacedBlockTable kNone[2];
  talvenrik::PlacedBlockTable target[2];
  uint32_t nextId = 0;
  const auto decoded = talvenrik::PlacedBlockRecords::decode(input, 24, 80, contents, kNone, target, nextId);
  if (!decoded.success) {
    require(target[0].empty() && target[1].empty() && nextId == 0);
    return;
  }
  Bytes again;
  ByteWriter writer{again};
  talvenrik::PlacedBlockRecords::encode(writer, target);
  // Records are written primary screen first, so only an input in that
  // order comes back byte for byte; its measure always agrees.
  const auto measure = talvenrik::PlacedBlockRecords::measure(again, 24, 80, contents);
  require(measure.ok && measure.counts[0] == target[0].size() && measure.counts[1] == target[1].size());
}

void blockContent(std::span<const uint8_t> input) {
  ByteReader reader(input);
  talvenrik::BlockContent content;
  if (!talvenrik::BlockContent::read(reader, content) || !reader.ok || reader.remaining() != 0) return;
  Bytes again;
  ByteWriter writer{again};
  talvenrik::BlockContent::encode(writer, content);
  require(again == Bytes(input.begin(), input.end()));
}

void colourSet(std::span<const uint8_t> input) {
  ByteReader reader(input);
  talvenrik::ColourSet set{};
  talvenrik::ColourSet::readDifference(reader, set, talvenrik::builtInColourSet());
  if (!reader.ok || reader.remaining() != 0) return;
  // A listed entry equal to the reference is not written again, so only the
  // read set is compared.
  Bytes again;
  ByteWriter writer{again};
  talvenrik::ColourSet::encodeDifference(writer, set, talvenrik::builtInColourSet());
  ByteReader second(again);
  talvenrik::ColourSet back{};
  talvenrik::ColourSet::readDifference(second, back, talvenrik::builtInColourSet());
  require(second.ok && second.remaining() == 0 && back == set);
}

void textSizeSlots(std::span<const uint8_t> input) {
  ByteReader reader(input);
  talvenrik::TextSizeSlots slots;
  talvenrik::TextSizeSlots::read(reader, slots);
  if (!reader.ok || reader.remaining() != 0) return;
  Bytes again;
  ByteWriter writer{again};
  talvenrik::TextSizeSlots::encode(writer, slots);
  require(again == Bytes(input.begin(), input.end()));
}

void context(std::span<const uint8_t> input, bool ended) {
  ByteReader reader(input);
  const talvenrik::ContextRecord record = talvenrik::ContextRecord::read(reader, ended);
  if (!reader.ok || reader.remaining() != 0) return;
  Bytes again;
  ByteWriter writer{again};
  writer.putString(record.id);
  for (const std::string_view field : record.fields) writer.putString(field);
  require(again == Bytes(input.begin(), input.end()));
}

void paneMetadata(std::span<const uint8_t> input) {
  talvenrik::PaneMetadata metadata;
  if (!talvenrik::PaneMetadata::decode(metadata, input)) return;
  Bytes again;
  talvenrik::encodePaneMetadata(again, metadata);
  require(again == Bytes(input.begin(), input.end()));
}

using Mode = void (*)(std::span<const uint8_t>);
constexpr Mode kModes[] = {
    [](std::span<const uint8_t> input) { readBlob(input.data(), input.size()); },
    [](std::span<const uint8_t> input) { readBlock(input.data(), input.size()); },
    [](std::span<const uint8_t> input) { readRegion(input.data(), input.size()); },
    [](std::span<const uint8_t> input) { readStyle(input.data(), input.size()); },
    [](std::span<const uint8_t> input) { readIdentities(input.data(), input.size()); },
    placementPart,
    blockContent,
    colourSet,
    textSizeSlots,
    [](std::span<const uint8_t> input) { context(input, false); },
    [](std::span<const uint8_t> input) { context(input, true); },
    paneMetadata,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  const Mode mode = kModes[data[0] % std::size(kModes)];
  // The reader gets its own copy, exactly as long as its input, so that a
  // read past the end is a read past an allocation.
  const std::vector<uint8_t> input(data + 1, data + size);
  mode(input);
  return 0;
}
