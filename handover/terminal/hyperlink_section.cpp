/*
 * Carries a terminal's hyperlink ring, pen link and link id bookkeeping through a bounded record.
 * The reader checks the layout and sizes only. The rules that tie entries, free ids and the next
 * fresh id to the ids in use are checked by the encoder before writing and by the apply before
 * installing, through the same helpers. The apply counts the ids in the terminal's present cells
 * and cursors, so those must be in place before it runs if their ids are to be checked.
 */
#include "handover/terminal/hyperlink_section.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "terminal/parser/terminal.h"

namespace talvenrik {

namespace {

// One less than the slot, which leaves a byte for the terminating NUL.
constexpr size_t kLinkIdTextMax = kHyperlinkIdTextSize - 1;
constexpr size_t kLinkUriMax = kHyperlinkUriSize - 1;

// The link ids in use: 65536 bits.
class LinkIdSet {
 public:
  LinkIdSet() : words_(65536 / 64, 0) {}
  // Id 130 is bit 2 of word 2, since 130 / 64 is 2 with 2 left over.
  void mark(uint16_t id) { words_[id / 64] |= uint64_t{1} << (id % 64); }
  [[nodiscard]] bool marked(uint16_t id) const { return (words_[id / 64] >> (id % 64) & 1) != 0; }
  // Whether any id from `from` to 65535 is marked.
  [[nodiscard]] bool anyFrom(uint16_t from) const {
    // The counter is 32 bits wide because a uint16_t could never pass 65535 and the loop would not
    // end.
    for (uint32_t id = from; id <= 65535; ++id) {
      if (marked(static_cast<uint16_t>(id))) return true;
    }
    return false;
  }

 private:
  std::vector<uint64_t> words_;
};

// Every id the terminal's pen, cursors, screens and scrollback refer to.
void markTerminalLinkIds(Terminal& t, LinkIdSet& used) {
  used.mark(t.currentLinkId);
  used.mark(t.cursors[0].pen.linkId);
  used.mark(t.cursors[1].pen.linkId);
  if (t.grid) {
    // One row's worth of cells, refilled for each row of both buffers.
    std::vector<Cell> row(static_cast<size_t>(t.columns));
    for (int buffer = 0; buffer < 2; ++buffer) {
      for (int32_t r = 0; r < t.rows; ++r) {
        t.grid->copyRowOutOf(buffer, r, row.data());
        for (const Cell& cell : row) used.mark(cell.linkId);
      }
    }
  }
  if (t.scrollback) {
    for (int32_t i = 0; i < t.scrollback->lineCount; ++i) {
      const ScrollbackLine* line = t.scrollback->lineAt(i);
      // Tolerates a missing line and a line without cells; either is passed over.
      for (int32_t c = 0; line != nullptr && line->cells != nullptr && c < line->cellCount; ++c) {
        used.mark(line->cells[c].linkId);
      }
    }
    t.scrollback->releaseDecodeSlots();
  }
}

bool hasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// One entry's own rules. A text at its slot's maximum may have been cut when
// it was stored, after its hash was taken over the whole text.
bool linkEntryValid(const HyperlinkSectionEntry& e) {
  // Embedded NULs are refused because the slots are read back with strnlen, which would cut the
  // text at the first one.
  if (e.linkId == 0 || e.hash == 0 || e.idText.size() > kLinkIdTextMax || e.uri.empty() ||
      e.uri.size() > kLinkUriMax || hasNul(e.idText) || hasNul(e.uri)) {
    return false;
  }
  // The hash covers the id text when there is one, and the URI otherwise.
  const std::string_view key = e.idText.empty() ? e.uri : e.idText;
  const size_t keyMax = e.idText.empty() ? kLinkUriMax : kLinkIdTextMax;
  return key.size() == keyMax || hashLinkText(key.size(), key.data()) == e.hash;
}

// The entries and the id bookkeeping together, over the ids `used` already
// holds: no entry id twice, nothing in use at or above the next fresh id,
// free ids non-zero, unused and listed once.
bool linkBookkeepingValid(std::span<const HyperlinkSectionEntry> entries, uint16_t nextFreshId,
                          std::span<const uint16_t> freeIds, LinkIdSet& used) {
  // Kept apart from `used`, since an entry's id is normally also held by cells. Only a second
  // entry with the same id is an error.
  LinkIdSet entryIds;
  for (const HyperlinkSectionEntry& e : entries) {
    if (!linkEntryValid(e) || entryIds.marked(e.linkId)) return false;
    entryIds.mark(e.linkId);
    used.mark(e.linkId);
  }
  // With a next fresh id of 40, a cell holding 41 is refused, because that id would later be
  // handed out again. A value of 0 skips the test.
  if (nextFreshId != 0 && used.anyFrom(nextFreshId)) return false;
  for (uint16_t id : freeIds) {
    if (id == 0 || used.marked(id)) return false;
    // Marking the id makes a second listing fail the test above. It also means `used` no longer
    // holds just the ids in use once this returns.
    used.mark(id);
  }
  return true;
}

// A slot without a NUL gives its full size, one above the allowed maximum, so linkEntryValid
// refuses it.
std::string_view boundedText(const char* slot, size_t size) { return {slot, strnlen(slot, size)}; }

}  // namespace

// The texts and free ids in the result borrow the record's bytes. Success here does not cover the
// ring start, the skip count or the id rules, which applyHyperlinkSection checks.
HyperlinkSectionRead readHyperlinkSection(std::span<const uint8_t> section, uint64_t bound) {
  HyperlinkSectionRead result;
  const StateRecordView view = checkStateRecord(section, bound);
  if (!view.ok) {
    result.status = view.status;
    return result;
  }
  result.status = kStateRecordMalformed;
  ByteReader r(view.record);
  r.pos = 2;
  result.registryPresent = r.readU8();
  result.penLinkId = r.readU16();
  result.nextFreshId = r.readU16();
  result.ringStart = r.readU16();
  result.entryCount = r.readU16();
  // Bounding entryCount here keeps the loop below inside the fixed entries array.
  if (!r.ok || result.registryPresent > 1 || result.entryCount > kHyperlinkSlots) return result;
  result.freeCount = r.readU32();
  if (!r.ok || result.freeCount > kLinkFreeIdLimit) return result;
  // Widened to 64 bits before doubling, so the byte count cannot wrap.
  result.freeIds = r.readSpan(uint64_t{result.freeCount} * 2);
  for (uint16_t i = 0; i < result.entryCount && r.ok; ++i) {
    HyperlinkSectionEntry& e = result.entries[i];
    e.hash = r.readU32();
    e.linkId = r.readU16();
    const uint16_t idLength = r.readU16();
    // Bounds the length before the text is taken; an overlong id is malformed even if its bytes
    // are all there.
    if (idLength > kLinkIdTextMax) return result;
    const std::span<const uint8_t> idText = r.readSpan(idLength);
    const uint16_t uriLength = r.readU16();
    if (uriLength > kLinkUriMax) return result;
    const std::span<const uint8_t> uri = r.readSpan(uriLength);
    e.idText = {reinterpret_cast<const char*>(idText.data()), idText.size()};
    e.uri = {reinterpret_cast<const char*>(uri.data()), uri.size()};
  }
  result.skipCount = r.readU16();
  // The record must end exactly after the skip count.
  if (!r.ok || r.remaining() != 0) return result;
  result.status = 0;
  result.ok = true;
  return result;
}

// Takes the terminal by non-const reference because gathering the ids in use releases the
// scrollback's decode slots.
StateRecordBytes encodeHyperlinkSection(Terminal& terminal, uint64_t bound) {
  StateRecordBytes refused;
  refused.status = kStateRecordCannotCarry;
  if (terminal.stateFeatureMask() != 0) return refused;
  refused.status = kStateRecordMalformed;
  const LinkNumbers& numbers = terminal.linkNumbers;
  const HyperlinkRegistry* registry = terminal.hyperlinks.get();
  const int32_t entryCount = registry != nullptr ? terminal.linkRingCount : 0;
  // Free ids may exist only while the counter is 0. A ring count without a registry, or a free
  // count without a list, is refused before either is read.
  if (terminal.linkRingStart < 0 || terminal.linkRingStart >= kHyperlinkSlots || entryCount < 0 ||
      entryCount > kHyperlinkSlots || numbers.freeCount < 0 || numbers.freeCount > int32_t{kLinkFreeIdLimit} ||
      numbers.sweepBudget < 0 || numbers.sweepBudget > kLinkSkipLimit ||
      (registry == nullptr && terminal.linkRingCount != 0) || (numbers.freeCount > 0 && !numbers.freeList) ||
      (numbers.freeCount > 0 && numbers.counter != 0)) {
    return refused;
  }
  HyperlinkSectionEntry entries[kHyperlinkSlots];
  for (int32_t i = 0; i < entryCount; ++i) {
    // Entries are taken in ring order from the start, wrapping at the end: a start in the last
    // slot puts entry 0 there and entry 1 in slot 0.
    const int32_t slot = (terminal.linkRingStart + i) % kHyperlinkSlots;
    entries[i] = {registry->hashes[slot], registry->ids[slot],
                  boundedText(registry->idTexts[slot], kHyperlinkIdTextSize),
                  boundedText(registry->uris[slot], kHyperlinkUriSize)};
  }
  const std::span<const uint16_t> freeIds(numbers.freeList.get(), static_cast<size_t>(numbers.freeCount));
  LinkIdSet used;
  markTerminalLinkIds(terminal, used);
  if (!linkBookkeepingValid(std::span(entries, static_cast<size_t>(entryCount)), numbers.counter, freeIds, used)) {
    return refused;
  }
  return encodeStateRecord(bound, [&](StateWriter& w) {
    w.writeU8(registry != nullptr ? 1 : 0);
    w.writeU16(terminal.currentLinkId);
    w.writeU16(numbers.counter);
    w.writeU16(static_cast<uint16_t>(terminal.linkRingStart));
    w.writeU16(static_cast<uint16_t>(entryCount));
    w.writeU32(static_cast<uint32_t>(freeIds.size()));
    for (uint16_t id : freeIds) w.writeU16(id);
    for (int32_t i = 0; i < entryCount; ++i) {
      const HyperlinkSectionEntry& e = entries[i];
      w.writeU32(e.hash);
      w.writeU16(e.linkId);
      w.writeU16(static_cast<uint16_t>(e.idText.size()));
      w.writeBytes(reinterpret_cast<const uint8_t*>(e.idText.data()), e.idText.size());
      w.writeU16(static_cast<uint16_t>(e.uri.size()));
      w.writeBytes(reinterpret_cast<const uint8_t*>(e.uri.data()), e.uri.size());
    }
    w.writeU16(static_cast<uint16_t>(numbers.sweepBudget));
  });
}

// Builds the free list and registry aside and installs them last, so a refusal or a failed
// allocation leaves the link state unchanged.
uint16_t applyHyperlinkSection(Terminal& terminal, std::span<const uint8_t> section, uint64_t bound) {
  if (terminal.stateFeatureMask() != 0) return kStateRecordCannotCarry;
  const HyperlinkSectionRead read = readHyperlinkSection(section, bound);
  if (!read.ok) return read.status;
  // The reader lets these through. The ring start must be a real slot, and the other tests match
  // the encoder's own.
  if (read.ringStart >= kHyperlinkSlots || (read.registryPresent == 0 && read.entryCount != 0) ||
      (read.freeCount != 0 && read.nextFreshId != 0) || read.skipCount > kLinkSkipLimit) {
    return kStateRecordMalformed;
  }
  std::unique_ptr<uint16_t[]> freeList;
  if (read.freeCount > 0) {
    // The terminal's list always has room for every id.
    freeList.reset(new (std::nothrow) uint16_t[kLinkFreeIdLimit]);
    if (!freeList) return kStateRecordOutOfMemory;
    ByteReader ids(read.freeIds);
    for (uint32_t i = 0; i < read.freeCount; ++i) freeList[i] = ids.readU16();
  }
  LinkIdSet used;
  // The recorded pen link is not in the terminal yet, so it is marked by hand; otherwise a free
  // list naming it would pass.
  used.mark(read.penLinkId);
  markTerminalLinkIds(terminal, used);
  if (!linkBookkeepingValid(std::span(read.entries, read.entryCount), read.nextFreshId,
                            std::span<const uint16_t>(freeList.get(), read.freeCount), used)) {
    return kStateRecordMalformed;
  }
  std::unique_ptr<HyperlinkRegistry> registry;
  if (read.registryPresent == 1) {
    registry.reset(new (std::nothrow) HyperlinkRegistry);
    if (!registry) return kStateRecordOutOfMemory;
    registry->init();
    for (uint16_t i = 0; i < read.entryCount; ++i) {
      const HyperlinkSectionEntry& e = read.entries[i];
      // Puts each entry back in the slot it came from, since the record keeps both the ring start
      // and the ring order.
      const int32_t slot = (read.ringStart + i) % kHyperlinkSlots;
      registry->hashes[slot] = e.hash;
      registry->ids[slot] = e.linkId;
      copyBoundedText(e.idText.size(), e.idText.data(), registry->idTexts[slot], kHyperlinkIdTextSize);
      copyBoundedText(e.uri.size(), e.uri.data(), registry->uris[slot], kHyperlinkUriSize);
    }
  }
  // With no registry in the record this clears the terminal's own, and the entry count is then 0
  // by the check above.
  terminal.hyperlinks = std::move(registry);
  terminal.linkRingCount = read.entryCount;
  terminal.linkRingStart = read.ringStart;
  terminal.currentLinkId = read.penLinkId;
  LinkNumbers& numbers = terminal.linkNumbers;
  numbers.counter = read.nextFreshId;
  // Null when there are no free ids, which agrees with the zero freeCount set next.
  numbers.freeList = std::move(freeList);
  numbers.freeCount = static_cast<int32_t>(read.freeCount);
  numbers.sweepBudget = read.skipCount;
  return kStateRecordDone;
}

}  // namespace talvenrik
