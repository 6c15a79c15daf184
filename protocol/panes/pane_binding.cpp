/*
 * Encodes and decodes the pane-bound and roster messages, keeps the effect cursor slots of a
 * pane's readers, and decides which size the pane should have. A reader claims a slot, may be
 * detached and come back to it, and can lose it when its token expires or another claim needs the
 * place. For sizes, pickDriver selects the viewer that counts, wantedSize applies the overrides,
 * and chooseSize limits how often a change goes out. The roster's encodedSize both validates and
 * measures, and encoding and decoding rely on it.
 */
#include "protocol/panes/pane_binding.h"

#include <algorithm>
#include <string_view>

#include "config/config_text.h"
#include "protocol/frames/frame.h"

namespace talvenrik {

namespace {

constexpr uint64_t kMaxRosterText = 65535;
constexpr uint64_t kMaxRosterName = 256;


}  // namespace

void encodePaneBound(std::vector<uint8_t>& out, uint32_t number, U128 paneIdentity) {
  ByteWriter writer{out};
  writer.putVarint(number);
  writer.putU128(paneIdentity);
}

PaneBound decodePaneBound(std::span<const uint8_t> payload) {
  PaneBound bound;
  ByteReader reader(payload);
  const uint64_t number = reader.readVarint();
  bound.paneIdentity = reader.readU128();
  if (!reader.ok || reader.remaining() != 0 || number == 0 || number > UINT32_MAX) return {};
  bound.number = static_cast<uint32_t>(number);
  bound.ok = true;
  return bound;
}

// Looking up also frees: slots whose token has expired are released first, so such a reader is not
// found even by its own holder. Freed slots keep their old holder, which is why the match also
// tests the state.
EffectCursorSlot* EffectCursorSlots::find(U128 holder) {
  for (EffectCursorSlot& slot : slots) {
    if (slot.tokenTied && slot.token.expired()) {
      slot.state = static_cast<uint8_t>(EffectCursorSlot::State::Free);
      slot.tokenTied = false;
    }
  }
  for (EffectCursorSlot& slot : slots) {
    if (slot.holder == holder && slot.state != static_cast<uint8_t>(EffectCursorSlot::State::Free)) return &slot;
  }
  return nullptr;
}

// Takes the first free slot, or failing that the one detached longest ago. A holder that still has
// a slot, even a detached one, is refused here; comeback serves that case. The call to find also
// frees expired slots, which the search below can then take.
ClaimResult EffectCursorSlots::claim(U128 holder, U128 stream, uint64_t position, std::shared_ptr<const void> token) {
  if (holder.isZero() || stream.isZero() || find(holder) != nullptr) return ClaimResult::Refused;
  if (position < oldest || position > latest) return ClaimResult::OutOfRange;
  for (EffectCursorSlot& slot : slots) {
    if (slot.state != static_cast<uint8_t>(EffectCursorSlot::State::Free)) continue;
    slot = EffectCursorSlot{};
    slot.holder = holder;
    slot.stream = stream;
    slot.state = static_cast<uint8_t>(EffectCursorSlot::State::Active);
    slot.first = position;
    slot.last = position;
    slot.tokenTied = token != nullptr;
    slot.token = token;
    return ClaimResult::Claimed;
  }
  // Full: the reader whose connection ended longest ago gives up its slot,
  // as its time limit would later, rather than leave a connected client
  // unable to bind the pane while only departed ones hold it.
  EffectCursorSlot* oldestDetached = nullptr;
  for (EffectCursorSlot& slot : slots) {
    if (slot.state != static_cast<uint8_t>(EffectCursorSlot::State::Detached)) continue;
    if (oldestDetached == nullptr || slot.detachedAt < oldestDetached->detachedAt) oldestDetached = &slot;
  }
  if (oldestDetached == nullptr) return ClaimResult::NoFreeSlot;
  oldestDetached->state = static_cast<uint8_t>(EffectCursorSlot::State::Free);
  // This recurses once at most, since a free slot now exists for the same arguments.
  return claim(holder, stream, position, std::move(token));
}

// Only reports where the reader would go on; it does not reactivate the slot. With first 5 and
// last 9, cursor 3 resumes at 5 and cursor 7 at 7, while cursor 12 is past what was emitted and is
// returned as given.
Comeback EffectCursorSlots::comeback(U128 holder, U128 stream, uint64_t cursor) {
  EffectCursorSlot* place = find(holder);
  if (place == nullptr || stream.isZero() || place->stream != stream) return {};
  if (cursor > place->last) return {Comeback::Terms::PastEmitted, cursor, place};
  return {Comeback::Terms::ItsPlace, std::max(cursor, place->first), place};
}

void EffectCursorSlots::letGoAll(uint64_t now) {
  for (EffectCursorSlot& slot : slots) {
    if (slot.state == static_cast<uint8_t>(EffectCursorSlot::State::Free)) continue;
    // A reader already detached at a known time keeps that time, so its time limit does not start
    // over.
    if (slot.state == static_cast<uint8_t>(EffectCursorSlot::State::Active) || slot.detachedAt == kLetGoUnknown) {
      slot.detachedAt = now;
    }
    slot.state = static_cast<uint8_t>(EffectCursorSlot::State::Detached);
  }
}

// Finds or adds the viewer and sets only passive and lastSeen; a known viewer's sizes and focus
// stay as they were. A later call may erase the entry, so the reference must not be kept across
// updates.
ViewerEntry& PaneViewerSet::update(U128 identity, bool passive, uint64_t time) {
  for (ViewerEntry& entry : viewers) {
    if (entry.identity == identity) {
      entry.passive = passive;
      entry.lastSeen = time;
      return entry;
    }
  }
  if (viewers.size() >= kMaxViewers) {
    // The driver is spared even if it was seen least recently, because dropping it could change
    // the pane's size.
    const ViewerEntry* driver = pickDriver();
    auto oldest = viewers.end();
    for (auto it = viewers.begin(); it != viewers.end(); ++it) {
      if (&*it == driver) continue;
      if (oldest == viewers.end() || it->lastSeen < oldest->lastSeen) oldest = it;
    }
    if (oldest != viewers.end()) viewers.erase(oldest);
  }
  ViewerEntry entry;
  entry.identity = identity;
  entry.passive = passive;
  entry.lastSeen = time;
  viewers.push_back(entry);
  return viewers.back();
}

// Considers viewers that are not passive and have a usable size; with sharesTab set, window sizes
// do not count. The most recently focused one wins, and without one the latest size report does. A
// focused viewer whose size came at time 10 beats an unfocused one at 50. Equal times keep the
// earlier entry.
const ViewerEntry* PaneViewerSet::pickDriver() const {
  const ViewerEntry* focused = nullptr;
  const ViewerEntry* newest = nullptr;
  uint64_t newestKey = 0;
  for (const ViewerEntry& entry : viewers) {
    if (entry.passive) continue;
    uint64_t key;
    if (!sharesTab && entry.hasWindowSize) {
      key = entry.windowSizeTime;
      if (entry.hasViewportSize && entry.viewportSizeTime > key) key = entry.viewportSizeTime;
    } else if (entry.hasViewportSize) {
      key = entry.viewportSizeTime;
    } else {
      continue;
    }
    if (entry.focused && (focused == nullptr || entry.focusTime > focused->focusTime)) focused = &entry;
    if (newest == nullptr || key > newestKey) {
      newest = &entry;
      newestKey = key;
    }
  }
  return focused != nullptr ? focused : newest;
}

// A fixed size comes before an explicit one, and both before a viewer's.
std::optional<ChosenSize> PaneViewerSet::wantedSize() const {
  if (hasFixedSize) return ChosenSize{fixedSize, fixedSecondFlag, false};
  if (hasExplicitSize) return ChosenSize{explicitSize, false, true};
  const ViewerEntry* driver = pickDriver();
  if (driver == nullptr) return std::nullopt;
  // The newer of the driver's two sizes wins; at equal times it is the viewport size.
  const bool windowWins = !sharesTab && driver->hasWindowSize &&
                          !(driver->hasViewportSize && driver->viewportSizeTime >= driver->windowSizeTime);
  if (windowWins) return ChosenSize{driver->windowSize, false, false};
  if (driver->hasViewportSize) return ChosenSize{driver->viewportSize, false, false};
  return std::nullopt;
}

// Returns a size only when it differs from the last one returned and minimumInterval has passed.
// With a last change at 100 and an interval of 50, a call at 149 gives nothing and one at 150 goes
// through. A size held back leaves the state untouched, so a later call can still choose it.
std::optional<ChosenSize> PaneViewerSet::chooseSize(uint64_t now) {
  const std::optional<ChosenSize> chosen = wantedSize();
  if (!chosen) return std::nullopt;
  if (hasLastSize && chosen->size == lastSize) return std::nullopt;
  if (hasChanged && now < lastChange + minimumInterval) return std::nullopt;
  lastSize = chosen->size;
  hasLastSize = true;
  lastSecondFlag = chosen->secondFlag;
  lastChange = now;
  hasChanged = true;
  return chosen;
}

// Compares with the size the caller has applied, not with the last one chosen. 0 means at once, as
// there is no earlier change to wait for; the sum stops at UINT64_MAX instead of wrapping.
std::optional<uint64_t> PaneViewerSet::resizeDeadline(uint32_t applied) const {
  const std::optional<ChosenSize> wanted = wantedSize();
  if (!wanted || wanted->size == applied) return std::nullopt;
  if (!hasChanged) return 0;
  return lastChange > UINT64_MAX - minimumInterval ? UINT64_MAX : lastChange + minimumInterval;
}

// A value of 0 leaves nothing to report. Otherwise the item is pending unless the binding has
// already reported this same key and value.
bool clientItemsPending(std::span<const ClientItemRecord> paneRecords, U128 identity,
                        const ReportedClientItems& binding, bool bindingHasPane) {
  if (!bindingHasPane) return false;
  const auto record = std::find_if(paneRecords.begin(), paneRecords.end(),
                                   [&](const ClientItemRecord& r) { return r.identity == identity; });
  if (record == paneRecords.end() || record->value == 0) return false;
  if (!binding.reported) return true;
  if (record->key == binding.key) return record->value != binding.value;
  return true;
}

// Must count exactly what encodeRosterNotice writes for an entry. The 24 are the 16-byte identity,
// the flag and further bytes, and one byte each for primary, label present and detail present; the
// 9 are two 32-bit fields and a byte. One pane without label or detail gives 24 + 1 + 16 = 41.
uint64_t rosterEntrySize(const RosterEntry& e) {
  uint64_t size = 24 + varintSize(e.paneIdentities.size()) + 16 * e.paneIdentities.size();
  if (e.label) size += textSize(e.label->size());
  if (e.detail) {
    const RosterDetail& d = *e.detail;
    size += 9 + textSize(d.text1.size()) + textSize(d.text2.size()) + textSize(d.text3.size()) +
            varintSize(d.panes.size()) + 17 * d.panes.size();
  }
  return size;
}

// Checks the rules and adds up the size in one pass; an early return of an empty Size means the
// roster is invalid. An entry without panes is allowed only if it is primary, and at most one
// entry may be.
AttachmentRoster::Size AttachmentRoster::encodedSize() const {
  if (entries.size() > kMaxRosterEntries) return {};
  uint64_t size = 1 + 8 + varintSize(entries.size());
  int primaries = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const RosterEntry& e = entries[i];
    if (e.identity.isZero() || e.flags[0] > 1 || e.flags[1] > 2 || e.flags[2] > 1) return {};
    if (e.paneIdentities.size() > kMaxRosterPanes || (e.paneIdentities.empty() && !e.primary)) return {};
    if (e.primary && ++primaries > 1) return {};
    for (size_t j = 0; j < i; ++j) {
      if (entries[j].identity == e.identity) return {};
    }
    for (size_t p = 0; p < e.paneIdentities.size(); ++p) {
      if (e.paneIdentities[p].isZero()) return {};
      for (size_t q = 0; q < p; ++q) {
        if (e.paneIdentities[q] == e.paneIdentities[p]) return {};
      }
    }
    if (e.label && !isNulFreeUtf8(kMaxRosterText, *e.label)) return {};
    size += rosterEntrySize(e);
    if (e.detail) {
      const RosterDetail& d = *e.detail;
      if (e.flags[2] != 0 || d.first == 0 || !isNulFreeUtf8(kMaxRosterText, d.text1) ||
          (d.second == 0 && !d.text1.empty()) || d.text2.size() > kMaxRosterName ||
          d.text3.size() > kMaxRosterText || d.panes.size() != e.paneIdentities.size()) {
        return {};
      }
      // Every pane identity named by exactly one pane entry: with equal counts
      // and distinct identities, each entry must name a different one.
      for (size_t p = 0; p < d.panes.size(); ++p) {
        if (d.panes[p].value > 2 ||
            std::find(e.paneIdentities.begin(), e.paneIdentities.end(), d.panes[p].paneIdentity) ==
                e.paneIdentities.end()) {
          return {};
        }
        for (size_t q = 0; q < p; ++q) {
          if (d.panes[q].paneIdentity == d.panes[p].paneIdentity) return {};
        }
      }
    }
    if (size > kMaxFramePayload) return {};
  }
  return {size, true};
}

// The roster is validated before the first write, so on false out is unchanged; on success the
// notice is appended to what out already holds.
bool encodeRosterNotice(std::vector<uint8_t>& out, const AttachmentRoster& roster) {
  const AttachmentRoster::Size size = roster.encodedSize();
  if (!size.ok) return false;
  out.reserve(out.size() + size.size);
  ByteWriter w{out};
  w.putVarint(AttachmentRoster::kNoticeType);
  w.putU64(roster.serial);
  w.putVarint(roster.entries.size());
  for (const RosterEntry& e : roster.entries) {
    w.putU128(e.identity);
    for (const uint8_t flag : e.flags) w.putU8(flag);
    for (const uint8_t further : e.further) w.putU8(further);
    w.putU8(e.primary ? 1 : 0);
    w.putVarint(e.paneIdentities.size());
    for (const U128& pane : e.paneIdentities) w.putU128(pane);
    w.putU8(e.label ? 1 : 0);
    if (e.label) w.putString(*e.label);
    w.putU8(e.detail ? 1 : 0);
    if (!e.detail) continue;
    const RosterDetail& d = *e.detail;
    w.putU32(d.first);
    w.putU32(d.second);
    w.putString(d.text1);
    w.putString(d.text2);
    w.putString(d.text3);
    w.putU8(d.byte);
    w.putVarint(d.panes.size());
    for (const RosterPane& pane : d.panes) {
      w.putU128(pane.paneIdentity);
      w.putU8(pane.value);
    }
  }
  return true;
}

// Reads the fields in the order encodeRosterNotice writes them. Counts are checked against their
// limits before the loops that append, so a short payload with a huge count cannot make the
// vectors grow without bound.
std::optional<AttachmentRoster> decodeRosterNotice(std::span<const uint8_t> payload) {
  ByteReader r(payload);
  if (r.readVarint() != AttachmentRoster::kNoticeType || !r.ok) return std::nullopt;
  AttachmentRoster roster;
  roster.serial = r.readU64();
  const uint64_t count = r.readVarint();
  if (!r.ok || count > kMaxRosterEntries) return std::nullopt;
  const auto text = [&r](uint64_t bound) -> std::optional<std::string> {
    std::string value = r.readBoundedString(bound);
    if (!r.ok) return std::nullopt;
    return value;
  };
  for (uint64_t i = 0; i < count && r.ok; ++i) {
    RosterEntry e;
    e.identity = r.readU128();
    for (uint8_t& flag : e.flags) flag = r.readU8();
    for (uint8_t& further : e.further) further = r.readU8();
    e.primary = r.readU8() != 0;
    const uint64_t panes = r.readVarint();
    if (!r.ok || panes > kMaxRosterPanes) return std::nullopt;
    for (uint64_t p = 0; p < panes; ++p) e.paneIdentities.push_back(r.readU128());
    if (r.readU8() != 0) {
      e.label = text(kMaxRosterText);
      if (!e.label) return std::nullopt;
    }
    if (r.readU8() != 0) {
      RosterDetail d;
      d.first = r.readU32();
      d.second = r.readU32();
      std::optional<std::string> t1 = text(kMaxRosterText);
      std::optional<std::string> t2 = text(kMaxRosterName);
      std::optional<std::string> t3 = text(kMaxRosterText);
      if (!t1 || !t2 || !t3) return std::nullopt;
      d.text1 = std::move(*t1);
      d.text2 = std::move(*t2);
      d.text3 = std::move(*t3);
      d.byte = r.readU8();
      const uint64_t entries = r.readVarint();
      if (!r.ok || entries > kMaxRosterPanes) return std::nullopt;
      for (uint64_t p = 0; p < entries; ++p) {
        RosterPane pane;
        pane.paneIdentity = r.readU128();
        pane.value = r.readU8();
        d.panes.push_back(pane);
      }
      e.detail = std::move(d);
    }
    roster.entries.push_back(std::move(e));
  }
  // encodedSize runs on the result, so a decoded roster meets the same rules as one that can be
  // encoded.
  if (!r.ok || r.remaining() != 0 || !roster.encodedSize().ok) return std::nullopt;
  return roster;
}

}  // namespace talvenrik
