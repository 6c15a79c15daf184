/*
 * Turns the bytes of a resume record into a ResumeRecord, or into a status and one line saying
 * which part broke which rule. decodeResumeRecord goes over the bytes three times: once to check
 * the structure, keeping little more than offsets, once to price the decoded form against a memory
 * budget, and once to build it. The same readers serve these passes, told apart by which of the
 * output and budget pointers are null. Failure travels in the reader's ok flag and the shared
 * trace, so a helper's empty or zero result means nothing until ok has been tested.
 */
#include "resume/resume_record.h"

#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "core/utf8_repair.h"
#include "terminal/screen/cell_style.h"

namespace talvenrik {
namespace {

constexpr uint8_t kMagic[4] = {'T', 'V', 'K', 'R'};
// Stands for a pane without a mode; building leaves paneMode unset for it.
constexpr uint8_t kNoPaneMode = 255;
// The smallest pane entry (identity, mark, mode, range, two empty strings)
// and the smallest value (identity, kind, one byte).
constexpr uint64_t kSmallestPane = 45;
constexpr uint64_t kSmallestValue = 18;
// The facts after the two column tables: seven u64, u32, two u64, u8, u16,
// u32, u8.
constexpr uint64_t kFactsTail = 84;
// What the decoded form costs beyond its byte strings.
constexpr uint64_t kRecordCost = 144;
constexpr uint64_t kPaneCost = 272;
constexpr uint64_t kValueCost = 64;
constexpr uint64_t kFactsCost = 72;
constexpr uint64_t kKeyItemCost = 56;
constexpr uint64_t kPointerItemCost = 12;
constexpr uint32_t kMaxItems = 64;
// What a snapshot begins with: serial, u32, columns, rows.
constexpr uint64_t kSnapshotHead = 16;

// The numbers are the kind bytes in the record, so they cannot be renumbered without changing the
// format.
enum class ValueKind : uint8_t { Bytes = 0, Keys = 1, Pointers = 2, Flag = 3, TextAt = 4 };

// The spans point into the record's bytes and own nothing; the bytes must outlive the head.
struct PaneHead {
  U128 identity;
  uint64_t clientMark = 0;
  uint8_t mode = 0;
  uint64_t rangeStart = 0;
  uint64_t rangeEnd = 0;
  std::span<const uint8_t> checkpoint;
  std::span<const uint8_t> snapshot;
};

// A u32 length and that many bytes: the length within `limit` and the
// bytes within the record.
std::span<const uint8_t> readString(ByteReader& reader, uint64_t limit, ResumeReadTrace& trace, const char* what) {
  // The length is checked against both bounds before readSpan, so that each failure gets its own
  // wording. When the four length bytes themselves are missing, no rule is noted and the trace
  // says the record ends there.
  const uint32_t length = reader.readU32();
  if (!reader.ok) return {};
  if (length > limit) {
    trace.breach(reader, std::string(what) + " is longer than the " + std::to_string(limit) + " bytes allowed");
    return {};
  }
  if (length > reader.remaining()) {
    trace.breach(reader, std::string(what) + " runs past the end of the record");
    return {};
  }
  return reader.readSpan(length);
}

// The fields of an entry up to its snapshot bytes; false (ok cleared) on
// anything out of range.
bool readPaneHead(ByteReader& reader, uint64_t lengthLimit, PaneHead& head, ResumeReadTrace& trace) {
  head.identity = reader.readU128();
  head.clientMark = reader.readU64();
  head.mode = reader.readU8();
  if (!reader.ok) return false;
  if (head.mode > 2 && head.mode != kNoPaneMode) return trace.breach(reader, "its mode byte is not 0, 1, 2 or 255");
  head.rangeStart = reader.readU64();
  head.rangeEnd = reader.readU64();
  // An empty range, with both ends equal, is allowed. The ok test keeps a cut-off record from
  // being reported as a backwards range.
  if (reader.ok && head.rangeEnd < head.rangeStart) return trace.breach(reader, "its range ends below its start");
  head.checkpoint = readString(reader, lengthLimit, trace, "its checkpoint");
  head.snapshot = readString(reader, lengthLimit, trace, "its snapshot");
  return reader.ok;
}

// XXH3 with 128 bits, its low half first as in U128. The digest is stored in the record, so
// another hash or another order would make existing records fail the check.
U128 digestOf(std::span<const uint8_t> bytes) {
  const XXH128_hash_t hash = XXH3_128bits(bytes.data(), bytes.size());
  return {hash.low64, hash.high64};
}

// Checks the facts that follow a snapshot's digest against the snapshot, as
// far as their counts go, and steps over them. The styles themselves are
// checked when the facts are decoded.
bool skipFacts(ByteReader& reader, std::span<const uint8_t> snapshot, ResumeReadTrace& trace) {
  if (snapshot.size() < kSnapshotHead) return trace.breach(reader, "the snapshot is too short for its head");
  // A reader of its own over the snapshot, so the record's reader stays at the facts.
  ByteReader head(snapshot);
  const uint64_t snapshotSerial = head.readU64();
  (void)head.readU32();
  const uint16_t columns = head.readU16();
  const uint16_t rows = head.readU16();

  const uint64_t serial = reader.readU64();
  (void)reader.readU32();
  const uint64_t capacity = reader.readU64();
  const uint32_t styles = reader.readU32();
  if (!reader.ok) return false;
  if (serial != snapshotSerial) return trace.breach(reader, "its serial is not the one its snapshot begins with");
  if (capacity < styles || capacity > kMaxResumeStyleCapacity) {
    return trace.breach(reader, "its style capacity is below its style count or past 0x10000FFFE");
  }
  // Widened to 64 bits before multiplying: a u32 count times the entry size could wrap and pass
  // the test.
  if (uint64_t{styles} * kCellStyleSize > reader.remaining()) {
    return trace.breach(reader, "its styles run past the end of the record");
  }
  (void)reader.readSpan(uint64_t{styles} * kCellStyleSize);
  if (columns < 1 || columns > kMaxResumeColumns || rows < 1 || rows > kMaxResumeColumns) {
    return trace.breach(reader, "its snapshot's columns or rows are not 1 to 1024");
  }
  for (int table = 0; table < 2; ++table) {
    const uint32_t count = reader.readU32();
    if (!reader.ok) return false;
    // The counts are tied to the snapshot's columns, so for 80 columns each table takes 4 + 640
    // bytes. decodeCheckpointSummary does not see the snapshot and holds the counts only to the
    // upper limit and the bytes left.
    if (count != columns) return trace.breach(reader, "a column table does not hold one entry per column");
    if (uint64_t{count} * 8 > reader.remaining()) {
      return trace.breach(reader, "a column table runs past the end of the record");
    }
    (void)reader.readSpan(uint64_t{count} * 8);
  }
  (void)reader.readSpan(kFactsTail);
  return reader.ok;
}

// Reads a u32 item count of 1..64 whose items of `itemSize` bytes at least
// are all there.
uint32_t readItemCount(ByteReader& reader, uint64_t itemSize, ResumeReadTrace& trace) {
  const uint32_t count = reader.readU32();
  if (!reader.ok) return 0;
  // The comma gives back 0 after the breach is noted. Since 0 is also what a cut-off count
  // returns, callers look at ok.
  if (count < 1 || count > kMaxItems) return trace.breach(reader, "its list does not hold 1 to 64 entries"), 0;
  if (count * itemSize > reader.remaining()) return trace.breach(reader, "its list runs past the end of the record"), 0;
  return count;
}

// The u32 count of the panes or the items: at most `most`, and no more than
// the rest of the record holds at `smallest` bytes each.
uint32_t readCount(ByteReader& reader, uint64_t most, uint64_t smallest, const char* what, ResumeReadTrace& trace) {
  const uint32_t count = reader.readU32();
  if (!reader.ok) return 0;
  const std::string counted = std::to_string(count) + " " + what + (count == 1 ? "" : "s");
  if (count > most) return trace.breach(reader, counted + ", more than " + std::to_string(most)), 0;
  // Dividing avoids a product. With 40 bytes left and items of at least 18, two can fit, and a
  // count of 3 is refused before anything loops over it or reserves for it.
  if (count > reader.remaining() / smallest) {
    return trace.breach(reader, counted + ", more than the rest of the record can hold"), 0;
  }
  return count;
}

bool wellFormed(std::span<const uint8_t> bytes) {
  return isWellFormedUtf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string textOf(std::span<const uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// One value after its pane identity. Charges the value budget (`spent`) and
// the memory budget; fills `out` when given.
void readValue(ByteReader& reader, uint64_t& spent, ResumeMemoryBudget* budget, ProtocolValue* out,
               ResumeReadTrace& trace) {
  // Two sums run side by side: cost counts against the limit all items share, memory against the
  // decoder's budget. Two keys with three bytes of text each cost 64 + 6 = 70, and take 112 + 8 =
  // 120 bytes of memory.
  const uint8_t kind = reader.readU8();
  if (!reader.ok) return;
  uint64_t cost = 0;
  uint64_t memory = 0;
  switch (static_cast<ValueKind>(kind)) {
    case ValueKind::Bytes: {
      // spent never passes the limit, because it grows only after the check at the end, so the
      // remainder cannot wrap. A string too long for it is refused before it is copied.
      const std::span<const uint8_t> bytes = readString(reader, kResumeValueBudget - spent, trace, "its byte string");
      // An empty string still costs 1, so no item is free.
      cost = std::max<uint64_t>(bytes.size(), 1);
      memory = bytes.size();
      if (out != nullptr && reader.ok) out->value.emplace<ProtocolValue::kText>(textOf(bytes));
      break;
    }
    case ValueKind::Keys: {
      const uint32_t count = readItemCount(reader, 24, trace);
      if (!reader.ok) return;
      // Returns with reader.ok still true; the caller sees the shortage through budget->exhausted.
      if (budget != nullptr && !budget->charge(kKeyItemCost * count)) return;
      std::vector<KeyRecord>* keys = nullptr;
      if (out != nullptr) {
        keys = &out->value.emplace<ProtocolValue::kKeys>();
        keys->reserve(count);
      }
      cost = 32 * uint64_t{count};
      for (uint32_t i = 0; i < count && reader.ok; ++i) {
        KeyRecord key;
        key.physicalKey = reader.readU32();
        key.keyModifiers = reader.readU16();
        key.action = reader.readU8();
        const std::span<const uint8_t> text = readString(reader, KeyRecord::kMaxText, trace, "a key's text");
        if (!reader.ok) return;
        if (key.physicalKey > 0xFFFF) return (void)trace.breach(reader, "a key code is above 0xFFFF");
        if (key.action > KeyRecord::kRelease) return (void)trace.breach(reader, "a key action is above 2");
        if (!wellFormed(text)) return (void)trace.breach(reader, "a key's text is not well-formed UTF-8");
        // The limit passed to readString is what bounds this copy into key.text.
        std::copy(text.begin(), text.end(), key.text.begin());
        key.textLength = static_cast<uint8_t>(text.size());
        key.unshiftedCodePoint = static_cast<int32_t>(reader.readU32());
        key.shiftedCodePoint = static_cast<int32_t>(reader.readU32());
        key.baseLayoutCodePoint = static_cast<int32_t>(reader.readU32());
        const uint8_t exempt = reader.readU8();
        if (reader.ok && exempt > 1) return (void)trace.breach(reader, "a key's keypad mark is not 0 or 1");
        key.keypadExempt = exempt;
        cost += text.size();
        memory += text.size() + 1;
        if (keys != nullptr && reader.ok) keys->push_back(key);
      }
      break;
    }
    case ValueKind::Pointers: {
      const uint32_t count = readItemCount(reader, 12, trace);
      if (!reader.ok) return;
      std::vector<MouseRecord>* pointers = nullptr;
      if (out != nullptr) {
        pointers = &out->value.emplace<ProtocolValue::kPointers>();
        pointers->reserve(count);
      }
      for (uint32_t i = 0; i < count; ++i) {
        MouseRecord pointer;
        // readItemCount has made sure of 12 bytes for each pointer, which is exactly the two bytes
        // and five u16 read here, so these reads cannot run short.
        pointer.action = reader.readU8();
        if (pointer.action > MouseRecord::kMotion) return (void)trace.breach(reader, "a pointer action is above 2");
        pointer.button = reader.readU8();
        pointer.mouseModifiers = reader.readU16();
        pointer.row = reader.readU16();
        pointer.column = reader.readU16();
        pointer.pixelX = reader.readU16();
        pointer.pixelY = reader.readU16();
        if (pointers != nullptr && reader.ok) pointers->push_back(pointer);
      }
      cost = 32 * uint64_t{count};
      memory = kPointerItemCost * count;
      break;
    }
    case ValueKind::Flag: {
      const uint8_t flag = reader.readU8();
      if (reader.ok && flag > 1) return (void)trace.breach(reader, "its flag is not 0 or 1");
      cost = 3;
      if (out != nullptr && reader.ok) out->value.emplace<ProtocolValue::kFocus>(flag);
      break;
    }
    case ValueKind::TextAt: {
      const uint64_t offset = reader.readU64();
      const uint8_t final = reader.readU8();
      if (reader.ok && final > 2) return (void)trace.breach(reader, "its final mark is above 2");
      const std::span<const uint8_t> text = readString(reader, kResumeValueBudget - spent, trace, "its text");
      if (!reader.ok) return;
      // The offset is compared first, so the subtraction cannot wrap. With the limit at 0x1000000,
      // offset 0xFFFFFE may carry two bytes and a third is refused.
      if (offset > kResumeTextOffsetLimit || text.size() > kResumeTextOffsetLimit - offset) {
        return (void)trace.breach(reader, "its text reaches past offset 0x1000000");
      }
      if (!wellFormed(text)) return (void)trace.breach(reader, "its text is not well-formed UTF-8");
      cost = text.size() + 12;
      memory = text.size();
      if (out != nullptr) out->value.emplace<ProtocolValue::kPaste>(PastePieceValue{textOf(text), offset, final});
      break;
    }
    default:
      return (void)trace.breach(reader, "its kind " + std::to_string(kind) + " is not 0 to 4");
  }
  if (!reader.ok) return;
  // Needed besides the length limits above, because fixed charges come on top: a text of 65530
  // bytes fits the 65536 but costs 65542 with its 12.
  if (cost > kResumeValueBudget - spent) {
    return (void)trace.breach(reader, "the items cost more than 65536 together");
  }
  spent += cost;
  if (budget != nullptr) (void)budget->charge(memory);
}

}  // namespace

// Called with neither output nor budget it only checks the items, with a budget it prices them,
// with an output it builds them. Each item must name one of paneIdentities, so a record without
// panes can hold no items. On a failure the output may end in a half-read item; the caller drops
// the record then.
void decodeResumeValues(ByteReader& reader, uint64_t count, std::span<const U128> paneIdentities,
                        std::vector<ResumePaneValue>* output, ResumeMemoryBudget* budget, ResumeReadTrace* trace) {
  ResumeReadTrace unused;
  ResumeReadTrace& noted = trace != nullptr ? *trace : unused;
  // Starts at zero on each call, so every pass holds the items to the shared limit anew.
  uint64_t spent = 0;
  for (uint64_t i = 0; i < count && reader.ok; ++i) {
    noted.at(ResumeRecordPart::Item, i + 1);
    const U128 pane = reader.readU128();
    if (!reader.ok) return;
    if (std::find(paneIdentities.begin(), paneIdentities.end(), pane) == paneIdentities.end()) {
      noted.breach(reader, "it names no pane of the record");
      return;
    }
    ResumePaneValue* value = nullptr;
    if (output != nullptr) {
      value = &output->emplace_back();
      value->paneIdentity = pane;
    }
    readValue(reader, spent, budget, value != nullptr ? &value->value : nullptr, noted);
    if (budget != nullptr && budget->exhausted) return;
  }
}

// Reads the facts of one snapshot completely before touching output. With a null output it stops
// after the checks and the charge, which is the pricing pass; with one it allocates the tables and
// decodes the styles a second time, into them. In a result whose ok is true the status carries no
// meaning.
SummaryResult decodeCheckpointSummary(ByteReader& reader, ResumeSnapshotFacts* output, ResumeMemoryBudget* budget,
                                      ResumeReadTrace* trace) {
  ResumeReadTrace unused;
  ResumeReadTrace& noted = trace != nullptr ? *trace : unused;
  const uint64_t serial = reader.readU64();
  const uint32_t factsWord = reader.readU32();
  const uint64_t capacity = reader.readU64();
  const uint32_t styleCount = reader.readU32();
  if (reader.ok && uint64_t{styleCount} * kCellStyleSize > reader.remaining()) {
    noted.breach(reader, "its styles run past the end of the record");
  }
  const std::span<const uint8_t> styleBytes = reader.readSpan(uint64_t{styleCount} * kCellStyleSize);
  // Confined to the style bytes, so a bad style cannot make the reader take bytes of the column
  // tables for styles.
  ByteReader styleReader(styleBytes);
  for (uint32_t i = 0; i < styleCount && styleReader.ok; ++i) {
    CellStyle style;
    CellStyle::decode(style, styleReader);
  }
  // Passes the failure on to the outer reader, which alone is tested from here on.
  if (reader.ok && !styleReader.ok) noted.breach(reader, "a style entry is not one a terminal can hold");

  std::span<const uint8_t> tables[2];
  for (std::span<const uint8_t>& table : tables) {
    const uint32_t count = reader.readU32();
    if (!reader.ok) break;
    if (count > kMaxResumeColumns || uint64_t{count} * 8 > reader.remaining()) {
      noted.breach(reader, "a column table is longer than 1024 entries or the record");
      break;
    }
    table = reader.readSpan(uint64_t{count} * 8);
  }

  ResumeSnapshotFacts facts;
  for (uint64_t& counter : facts.counters) counter = reader.readU64();
  facts.tailWord = reader.readU32();
  for (uint64_t& number : facts.tailNumbers) number = reader.readU64();
  facts.tailFirstByte = reader.readU8();
  facts.tailShort = reader.readU16();
  facts.tailLong = reader.readU32();
  facts.tailLastByte = reader.readU8();
  // One test covers styles, tables and tail together; it relies on a failed reader staying failed.
  if (!reader.ok) return {ResumeRecordStatus::Malformed, false};

  const uint64_t firstCount = tables[0].size() / 8;
  const uint64_t secondCount = tables[1].size() / 8;
  // Eight bytes per column entry: 80 columns and no styles come to 640 + 640 + 72 = 1352. A
  // shortage is TooLarge, which the pricing pass tells from Malformed in order to read on.
  if (budget != nullptr &&
      !budget->charge(kCellStyleSize * uint64_t{styleCount} + 8 * firstCount + 8 * secondCount + kFactsCost)) {
    noted.rule = "its tables pass the memory the record may take";
    return {ResumeRecordStatus::TooLarge, false};
  }
  if (output == nullptr) return {ResumeRecordStatus::Malformed, true};

  // Can still refuse after the pricing, for its own bounds or for want of memory, so the building
  // pass has to handle failure as well.
  SnapshotTables::Created made = SnapshotTables::create(styleCount, firstCount, secondCount, capacity);
  if (made.refusal == SnapshotTables::Refusal::bounds) {
    noted.rule = "its tables are larger than a terminal's";
    return {ResumeRecordStatus::TooLarge, false};
  }
  if (made.refusal == SnapshotTables::Refusal::memory) {
    noted.rule = "there is no memory for its tables";
    return {ResumeRecordStatus::NoMemory, false};
  }
  ByteReader again(styleBytes);
  // Results go unchecked because the first run over the same bytes already decoded each style.
  for (uint32_t i = 0; i < styleCount; ++i) CellStyle::decode(made.tables->styles[i], again);
  for (int table = 0; table < 2; ++table) {
    ByteReader numbers(tables[table]);
    for (uint32_t i = 0; i < made.tables->rowCounts[table]; ++i) made.tables->rowValues[table][i] = numbers.readU64();
  }
  facts.serial = serial;
  facts.factsWord = factsWord;
  facts.styleCapacity = capacity;
  facts.tables = std::move(made.tables);
  *output = std::move(facts);
  return {ResumeRecordStatus::Malformed, true};
}

// An empty rule means the bytes ran out: with part Pane and number 2 the line reads "pane 2: the
// record ends inside it".
std::string ResumeReadTrace::line() const {
  std::string where;
  switch (part) {
    case ResumeRecordPart::Record: where = "the record"; break;
    case ResumeRecordPart::Head: where = "head"; break;
    case ResumeRecordPart::Identities: where = "identities"; break;
    case ResumeRecordPart::Reserved: where = "reserved block"; break;
    case ResumeRecordPart::PaneCount: where = "pane count"; break;
    case ResumeRecordPart::Pane: where = "pane " + std::to_string(number); break;
    case ResumeRecordPart::SnapshotPart: where = "pane " + std::to_string(number) + " snapshot part"; break;
    case ResumeRecordPart::ItemCount: where = "item count"; break;
    case ResumeRecordPart::Item: where = "item " + std::to_string(number); break;
    case ResumeRecordPart::End: where = "after the last item"; break;
  }
  return where + ": " + (rule.empty() ? std::string("the record ends inside it") : rule);
}

// The panes and items are stored only after the structure and the memory price have both passed,
// which is why the passes come in this order. lengthLimit bounds the record and each pane string,
// memoryBudget the decoded form.
DecodedResumeRecord decodeResumeRecord(std::span<const uint8_t> bytes, uint64_t lengthLimit, uint64_t memoryBudget) {
  ResumeReadTrace trace;
  const auto refuse = [&trace](ResumeRecordStatus status) {
    return DecodedResumeRecord{std::nullopt, status, trace.line()};
  };
  const uint64_t longest = std::min<uint64_t>(lengthLimit, UINT32_MAX);
  if (bytes.size() > longest) {
    trace.at(ResumeRecordPart::Record);
    trace.rule = std::to_string(bytes.size()) + " bytes, more than the " + std::to_string(longest) + " a record may have";
    return refuse(ResumeRecordStatus::TooLarge);
  }

  // Structure: every field in range, nothing kept but where each snapshot's
  // facts lie.
  ByteReader reader(bytes);
  const std::span<const uint8_t> magic = reader.readSpan(sizeof kMagic);
  if (!reader.ok || std::memcmp(magic.data(), kMagic, sizeof kMagic) != 0) {
    trace.breach(reader, "it does not begin with TVKR");
    return refuse(ResumeRecordStatus::Malformed);
  }
  const uint16_t firstVersion = reader.readU16();
  const uint16_t secondVersion = reader.readU16();
  if (!reader.ok) return refuse(ResumeRecordStatus::Malformed);
  // The versions are judged before the rest is read, so a record of another version is reported as
  // such and not as malformed.
  if (firstVersion != 1 || secondVersion != 1) {
    trace.rule = "version " + std::to_string(firstVersion) + "." + std::to_string(secondVersion) +
                 ", where this host reads version 1.1";
    return refuse(ResumeRecordStatus::UnsupportedVersion);
  }
  trace.at(ResumeRecordPart::Identities);
  for (int i = 0; i < 4 && reader.ok; ++i) {
    // A read past the end must not count as a zero identity, hence the second ok test.
    if (reader.readU128().isZero() && reader.ok) trace.breach(reader, "identity " + std::to_string(i + 1) + " is zero");
  }
  if (!reader.ok) return refuse(ResumeRecordStatus::Malformed);
  trace.at(ResumeRecordPart::Reserved);
  (void)reader.readSpan(32);
  if (!reader.ok) return refuse(ResumeRecordStatus::Malformed);
  trace.at(ResumeRecordPart::PaneCount);
  const uint32_t paneCount = readCount(reader, kMaxResumeRecordPanes, kSmallestPane, "pane", trace);
  if (!reader.ok) return refuse(ResumeRecordStatus::Malformed);
  // Always 108: 8 bytes of magic and versions, 64 of identities, 32 reserved and 4 of count. The
  // building pass returns to it.
  const uint64_t panesStart = reader.pos;
  // What the pricing pass needs of a pane, so it need not read the pane heads again. 0 can mark a
  // missing snapshot because facts lie past the record's head.
  struct Extent {
    uint64_t stringBytes = 0;
    uint64_t factsStart = 0;
    uint64_t factsEnd = 0;  // 0: the entry has no snapshot
  };
  // Fixed arrays, so this pass needs no allocation sized by the record; readCount has kept
  // paneCount within them.
  std::array<Extent, kMaxResumeRecordPanes> extents{};
  std::array<U128, kMaxResumeRecordPanes> identities{};
  for (uint32_t p = 0; p < paneCount; ++p) {
    trace.at(ResumeRecordPart::Pane, p + 1);
    PaneHead head;
    if (!readPaneHead(reader, lengthLimit, head, trace)) return refuse(ResumeRecordStatus::Malformed);
    if (head.identity.isZero()) {
      trace.breach(reader, "its identity is zero");
      return refuse(ResumeRecordStatus::Malformed);
    }
    // Looks only at the p identities already seen; the slots after them are still zero. The
    // position is counted from 0 and pane numbers from 1, hence the + 1 below.
    const auto same = std::find(identities.begin(), identities.begin() + p, head.identity);
    if (same != identities.begin() + p) {
      trace.breach(reader, "its identity is that of pane " + std::to_string(same - identities.begin() + 1));
      return refuse(ResumeRecordStatus::Malformed);
    }
    identities[p] = head.identity;
    extents[p].stringBytes = head.checkpoint.size() + head.snapshot.size();
    // A pane without a snapshot has neither digest nor facts after it, so reading on would take
    // the next pane for them.
    if (head.snapshot.empty()) continue;
    trace.at(ResumeRecordPart::SnapshotPart, p + 1);
    const U128 digest = reader.readU128();
    if (!reader.ok) return refuse(ResumeRecordStatus::Malformed);
    if (digest != digestOf(head.snapshot)) {
      trace.breach(reader, "the snapshot does not match its digest");
      return refuse(ResumeRecordStatus::Malformed);
    }
    extents[p].factsStart = reader.pos;
    if (!skipFacts(reader, head.snapshot, trace)) return refuse(ResumeRecordStatus::Malformed);
    extents[p].factsEnd = reader.pos;
  }
  trace.at(ResumeRecordPart::ItemCount);
  const uint32_t valueCount = readCount(reader, kMaxResumeRecordValues, kSmallestValue, "item", trace);
  if (!reader.ok) return refuse(ResumeRecordStatus::Malformed);
  const std::span<const U128> paneIdentities(identities.data(), paneCount);
  const uint64_t valuesStart = reader.pos;
  decodeResumeValues(reader, valueCount, paneIdentities, nullptr, nullptr, &trace);
  if (!reader.ok) return refuse(ResumeRecordStatus::Malformed);
  // An exact end is required: leftover bytes are refused, not ignored.
  if (reader.pos != bytes.size()) {
    trace.at(ResumeRecordPart::End);
    const uint64_t left = bytes.size() - reader.pos;
    trace.rule = std::to_string(left) + (left == 1 ? " byte follows it" : " bytes follow it");
    return refuse(ResumeRecordStatus::Malformed);
  }

  // Memory: everything the decoded record will hold, priced before any of
  // it is allocated. A budget once exhausted stays so, but the facts are
  // still read through, so that a malformed one is reported as such.
  ResumeMemoryBudget budget{memoryBudget, false};
  (void)budget.charge(kRecordCost + kPaneCost * paneCount + kValueCost * valueCount);
  for (uint32_t p = 0; p < paneCount; ++p) {
    (void)budget.charge(extents[p].stringBytes);
    if (extents[p].factsEnd == 0) continue;
    trace.at(ResumeRecordPart::SnapshotPart, p + 1);
    // Cut to what skipFacts stepped over, so that bytes left here show the two readings disagree
    // about where the facts end.
    ByteReader facts(bytes.subspan(extents[p].factsStart, extents[p].factsEnd - extents[p].factsStart));
    const SummaryResult priced = decodeCheckpointSummary(facts, nullptr, &budget, &trace);
    // TooLarge goes on to the next pane; the exhausted budget is reported after the loop.
    if ((!priced.ok && priced.status == ResumeRecordStatus::Malformed) || facts.remaining() != 0) {
      return refuse(ResumeRecordStatus::Malformed);
    }
    trace.rule.clear();
  }
  if (!budget.exhausted) {
    ByteReader values(bytes.subspan(valuesStart));
    decodeResumeValues(values, valueCount, paneIdentities, nullptr, &budget, &trace);
    // Exhaustion is tested first because it ends the item loop early, with bytes left over that
    // are no fault of the record.
    if (!budget.exhausted && (!values.ok || values.remaining() != 0)) return refuse(ResumeRecordStatus::Malformed);
  }
  if (budget.exhausted) {
    trace.at(ResumeRecordPart::Record);
    trace.rule = "what it holds needs more than the " + std::to_string(memoryBudget) + " bytes of memory allowed";
    return refuse(ResumeRecordStatus::TooLarge);
  }

  // Building.
  DecodedResumeRecord decoded;
  ResumeRecord& record = decoded.record.emplace();
  ByteReader build(bytes);
  build.pos = 8;  // past the magic and the versions
  for (U128& identity : record.identities) identity = build.readU128();
  // The reserved bytes are kept as they are, with no rule about their content.
  const std::span<const uint8_t> reserved = build.readSpan(record.reserved.size());
  std::copy(reserved.begin(), reserved.end(), record.reserved.begin());
  build.pos = panesStart;
  record.panes.reserve(paneCount);
  for (uint32_t p = 0; p < paneCount; ++p) {
    PaneHead head;
    (void)readPaneHead(build, lengthLimit, head, trace);
    ResumePaneEntry& entry = record.panes.emplace_back();
    entry.paneIdentity = head.identity;
    entry.clientMark = head.clientMark;
    if (head.mode != kNoPaneMode) entry.paneMode = head.mode;
    entry.rangeStart = head.rangeStart;
    entry.rangeEnd = head.rangeEnd;
    entry.checkpoint.assign(head.checkpoint.begin(), head.checkpoint.end());
    entry.snapshot.assign(head.snapshot.begin(), head.snapshot.end());
    if (head.snapshot.empty()) continue;
    trace.at(ResumeRecordPart::SnapshotPart, p + 1);
    entry.snapshotDigest = build.readU128();
    // No budget is passed, as the pricing pass has charged for these tables already.
    const SummaryResult made = decodeCheckpointSummary(build, &entry.facts.emplace(), nullptr, &trace);
    if (!made.ok) {
      // Without the reset the caller would get a record whose last pane is half built.
      decoded.record.reset();
      decoded.status = made.status;
      decoded.refusal = trace.line();
      return decoded;
    }
  }
  (void)build.readU32();
  record.values.reserve(valueCount);
  decodeResumeValues(build, valueCount, paneIdentities, &record.values, nullptr, &trace);
  if (!build.ok) {
    decoded.record.reset();
    decoded.refusal = trace.line();
  }
  return decoded;
}

}  // namespace talvenrik
