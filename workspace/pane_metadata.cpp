/*
 * Gathers what a pane's terminal shows and what its session knows into one PaneMetadata, and
 * converts that to and from bytes. buildPaneMetadata copies from both sources and passes the
 * result through clamp, which cuts or drops what exceeds the limits. encodePaneMetadata writes the
 * fields as it finds them, so a value set after clamp may be refused by decode unless clamp runs
 * again. decode reads the same fields in the same order and leaves its output untouched on
 * failure. A field added to one of the two must be added to the other at the same place.
 */
#include "workspace/pane_metadata.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "core/utf8.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {

namespace {

// Clamps before narrowing: 70000 becomes 65535, where a bare cast would give 4464, and a negative
// count becomes 0.
std::uint16_t cellCount(std::int32_t value) { return static_cast<std::uint16_t>(std::clamp<std::int32_t>(value, 0, 65535)); }

// The user variables in order, the first of each key kept, within their caps.
std::vector<MetadataEntry> clampEntries(std::vector<MetadataEntry> entries) {
  std::vector<MetadataEntry> kept;
  kept.reserve(std::min(entries.size(), kMetadataEntryLimit));
  for (MetadataEntry& entry : entries) {
    if (kept.size() == kMetadataEntryLimit) break;
    // A long key is dropped rather than cut, because two keys cut to the same prefix would become
    // duplicates. Skipped entries do not count towards the limit.
    if (entry.key.empty() || entry.key.size() > kMetadataKeyLimit) continue;
    if (std::any_of(kept.begin(), kept.end(), [&](const MetadataEntry& k) { return k.key == entry.key; })) continue;
    clampText(entry.value, kMetadataValueLimit);
    kept.push_back(std::move(entry));
  }
  return kept;
}

// Bits of the flag bytes of the encoding.
constexpr std::uint8_t kExitedBit = 0x01, kStatusKnownBit = 0x02, kBySignalBit = 0x04;
// The bits of a flags byte run without gaps from 0x01, and decode relies on that: it compares the
// byte with the OR of its bits, here 0x1F, so a value with a higher bit set is larger and refused.
constexpr std::uint8_t kShellBit = 0x01, kIndicatorBit = 0x02, kTabColourBit = 0x04, kExitStatusBit = 0x08,
                       kLocalBit = 0x10;
constexpr std::uint8_t kSizeClientBit = 0x01, kPinnedBit = 0x02, kOverriddenBit = 0x04, kPinnedByBit = 0x08;
constexpr std::uint8_t kBellBit = 0x01, kNotificationBit = 0x02;

std::uint8_t bit(bool set, std::uint8_t value) { return set ? value : 0; }

}  // namespace

// Works on its own copy and returns it. The limits must equal those decode passes to its bounded
// reads, or a clamped record could fail to decode.
PaneMetadata PaneMetadata::clamp(PaneMetadata m) {
  for (std::string* text : {&m.title, &m.directory, &m.document}) clampText(*text, kMetadataTitleLimit);
  clampText(m.homeDirectory, kMetadataHomeLimit);
  clampText(m.processTitle, kMetadataHomeLimit);
  clampText(m.processTitleAlt, kMetadataTitleAltLimit);
  for (std::string* text : {&m.programName, &m.ttyName, &m.hostName, &m.foregroundName}) {
    clampText(*text, kMetadataNameLimit);
  }
  m.progressState = std::min(m.progressState, kMetadataProgressStateLimit);
  m.progressPercent = std::min(m.progressPercent, kMetadataProgressPercentLimit);
  if (m.indicator) clampText(m.indicator->indicatorStatus, kMetadataIndicatorLimit);
  clampText(m.badge, kMetadataBadgeLimit);
  m.userVariables = clampEntries(std::move(m.userVariables));
  // decode refuses a pinnedBy without geometryPinned, so a leftover one is dropped here.
  if (!m.geometryPinned) m.pinnedBy.reset();
  // Likewise, decode refuses notification text without its flag.
  if (!m.hasNotification) {
    m.notificationTitle.clear();
    m.notificationBody.clear();
  }
  clampText(m.notificationTitle, kMetadataNotificationLimit);
  clampText(m.notificationBody, kMetadataNotificationLimit);
  return m;
}

// The revision, sizeClient and the geometry fields are not set here and keep the defaults of
// PaneMetadata.
PaneMetadata buildPaneMetadata(const Terminal& t, const PaneSessionFacts& facts) {
  PaneMetadata m;
  m.title = t.windowTitle.text();
  const std::string_view reported = t.shellIntegrationState.workingDirectory.text();
  // A directory reported through shell integration wins; the session's own is the fallback when
  // the report is empty.
  m.directory = reported.empty() ? facts.directory : std::string(reported);
  m.homeDirectory = facts.homeDirectory;
  m.document = t.documentText.text();
  m.processTitle = facts.processTitle;
  m.processTitleAlt = facts.processTitleAlt;
  m.programName = facts.programName;
  m.ttyName = facts.ttyName;
  m.hostName = facts.hostName;
  m.rows = cellCount(t.rows);
  m.columns = cellCount(t.columns);
  m.programExit = facts.programExit;
  m.foregroundProcessGroup = facts.foregroundProcessGroup;
  m.foregroundName = facts.foregroundName;
  m.processChangeCount = facts.processChangeCount;
  m.shellInForeground = facts.shellInForeground;
  m.progressState = t.notificationState.reportedState;
  m.progressPercent = t.notificationState.reportedValue;
  if (const StatusIndicator& i = t.statusIndicator; i.set != 0) {
    // The length is capped by the buffer's size and passed on explicitly, so the text needs no
    // terminator.
    const std::size_t length = std::min<std::size_t>(i.textLength, sizeof i.text);
    m.indicator = MetadataIndicator{i.red, i.green, i.blue, std::string(i.text, length)};
  }
  if (const TabAppearance& tab = t.tabAppearance; tab.colourSet != 0) {
    m.tabColour = MetadataColour{tab.red, tab.green, tab.blue};
  }
  // The badge and the user variables of OSC 1337, in slot order.
  m.badge = t.extendedCommands.badge;
  for (const UserVariable& variable : t.extendedCommands.userVariables) {
    // Names are taken as they are; clamp drops empty, overlong and repeated ones at the end.
    if (variable.inUse) m.userVariables.push_back(MetadataEntry{variable.name, variable.value});
  }
  // A negative status leaves the optional empty, which keeps "no status" apart from an exit status
  // of 0.
  if (t.shellIntegrationState.commandStatus >= 0) m.lastExitStatus = t.shellIntegrationState.commandStatus;
  m.cellWidth = facts.cellWidth;
  m.cellHeight = facts.cellHeight;
  m.reportedCellWidth = facts.reportedCellWidth;
  m.reportedCellHeight = facts.reportedCellHeight;
  m.activityStamp = facts.activityStamp;
  m.sessionStamp2 = facts.sessionStamp2;
  m.sessionStamp3 = facts.sessionStamp3;
  m.sessionLocal = facts.sessionLocal;
  m.bell = t.bellMark != 0;
  m.hasNotification = t.notificationPending != 0;
  if (m.hasNotification) {
    m.notificationTitle = t.notificationTitle.text();
    m.notificationBody = t.notificationBody.text();
  }
  return PaneMetadata::clamp(std::move(m));
}

void encodePaneMetadata(std::vector<std::uint8_t>& bytes, const PaneMetadata& m) {
  ByteWriter w{bytes};
  w.putU32(m.revision);
  // The texts array in decode shares this order; a swap on one side alone could put texts in the
  // wrong fields without any failure.
  for (const std::string* text : {&m.title, &m.directory, &m.homeDirectory, &m.document, &m.processTitle,
                                  &m.processTitleAlt, &m.programName, &m.ttyName, &m.hostName}) {
    w.putString(*text);
  }
  w.putU16(m.rows);
  w.putU16(m.columns);
  const ProgramExit& exit = m.programExit;
  w.putU8(bit(exit.exited != 0, kExitedBit) | bit(exit.exitStatusKnown != 0, kStatusKnownBit) |
          bit(exit.exitBySignal != 0, kBySignalBit));
  // Zigzag maps small negative codes to small numbers, so -1 is written as 1 and 1 as 2.
  w.putZigzag(exit.exitCode);
  w.putU32(m.foregroundProcessGroup);
  w.putString(m.foregroundName);
  w.putU32(m.processChangeCount);
  // Three of these bits tell decode which optional parts follow. The indicator and tab colour come
  // right after the two progress bytes, the exit status only after the user variables.
  w.putU8(bit(m.shellInForeground, kShellBit) | bit(m.indicator.has_value(), kIndicatorBit) |
          bit(m.tabColour.has_value(), kTabColourBit) | bit(m.lastExitStatus.has_value(), kExitStatusBit) |
          bit(m.sessionLocal, kLocalBit));
  w.putU8(m.progressState);
  w.putU8(m.progressPercent);
  if (m.indicator) {
    w.putU8(m.indicator->red);
    w.putU8(m.indicator->green);
    w.putU8(m.indicator->blue);
    w.putString(m.indicator->indicatorStatus);
  }
  if (m.tabColour) {
    w.putU8(m.tabColour->red);
    w.putU8(m.tabColour->green);
    w.putU8(m.tabColour->blue);
  }
  w.putString(m.badge);
  w.putVarint(m.userVariables.size());
  for (const MetadataEntry& entry : m.userVariables) {
    w.putString(entry.key);
    w.putString(entry.value);
  }
  if (m.lastExitStatus) w.putZigzag(*m.lastExitStatus);
  for (const std::uint16_t size : {m.cellWidth, m.cellHeight, m.reportedCellWidth, m.reportedCellHeight}) w.putU16(size);
  // The flags precede the identities so that decode knows whether to read them; with both present,
  // sizeClient comes first.
  w.putU8(bit(m.sizeClient.has_value(), kSizeClientBit) | bit(m.geometryPinned, kPinnedBit) |
          bit(m.geometryOverridden, kOverriddenBit) | bit(m.pinnedBy.has_value(), kPinnedByBit));
  if (m.sizeClient) w.putU128(*m.sizeClient);
  if (m.pinnedBy) w.putU128(*m.pinnedBy);
  w.putU64(m.activityStamp);
  w.putU64(m.sessionStamp2);
  w.putU64(m.sessionStamp3);
  w.putU8(bit(m.bell, kBellBit) | bit(m.hasNotification, kNotificationBit));
  // Both texts are written even without a notification, since no presence bit covers them; after
  // clamp they are then empty.
  w.putString(m.notificationTitle);
  w.putString(m.notificationBody);
}

bool PaneMetadata::decode(PaneMetadata& out, std::span<const std::uint8_t> bytes) {
  ByteReader r(bytes);
  PaneMetadata m;
  // A flags byte above its highest meaningful value is refused.
  auto flags = [&](std::uint8_t highest) {
    const std::uint8_t value = r.readU8();
    // Clearing ok rather than returning lets the parse run on until the final test refuses the
    // record. The progress values use the same check as a plain upper bound.
    if (value > highest) r.ok = false;
    return value;
  };
  m.revision = r.readU32();
  const std::size_t textLimits[] = {kMetadataTitleLimit, kMetadataTitleLimit, kMetadataHomeLimit,
                                    kMetadataTitleLimit, kMetadataHomeLimit,  kMetadataTitleAltLimit,
                                    kMetadataNameLimit,  kMetadataNameLimit,  kMetadataNameLimit};
  // Entry i is read under textLimits[i], so both arrays must change together.
  std::string* const texts[] = {&m.title,        &m.directory,       &m.homeDirectory, &m.document, &m.processTitle,
                                &m.processTitleAlt, &m.programName, &m.ttyName,        &m.hostName};
  for (std::size_t i = 0; i < std::size(texts); ++i) *texts[i] = r.readBoundedString(textLimits[i]);
  m.rows = r.readU16();
  m.columns = r.readU16();
  const std::uint8_t exit = flags(kExitedBit | kStatusKnownBit | kBySignalBit);
  m.programExit.exited = (exit & kExitedBit) != 0;
  m.programExit.exitStatusKnown = (exit & kStatusKnownBit) != 0;
  m.programExit.exitBySignal = (exit & kBySignalBit) != 0;
  m.programExit.exitCode = r.readZigzag32();
  m.foregroundProcessGroup = r.readU32();
  m.foregroundName = r.readBoundedString(kMetadataNameLimit);
  m.processChangeCount = r.readU32();
  const std::uint8_t second = flags(kShellBit | kIndicatorBit | kTabColourBit | kExitStatusBit | kLocalBit);
  m.shellInForeground = (second & kShellBit) != 0;
  m.sessionLocal = (second & kLocalBit) != 0;
  m.progressState = flags(kMetadataProgressStateLimit);
  m.progressPercent = flags(kMetadataProgressPercentLimit);
  if (second & kIndicatorBit) {
    MetadataIndicator& indicator = m.indicator.emplace();
    indicator.red = r.readU8();
    indicator.green = r.readU8();
    indicator.blue = r.readU8();
    indicator.indicatorStatus = r.readBoundedString(kMetadataIndicatorLimit);
  }
  if (second & kTabColourBit) {
    MetadataColour& colour = m.tabColour.emplace();
    colour.red = r.readU8();
    colour.green = r.readU8();
    colour.blue = r.readU8();
  }
  m.badge = r.readBoundedString(kMetadataBadgeLimit);
  const std::uint64_t entries = r.readVarint();
  // An entry needs at least three bytes, a key length, one key byte and a value length, so 10
  // remaining bytes allow at most 3 entries. A larger count is refused before the loop begins.
  if (entries > kMetadataEntryLimit || entries > r.remaining() / 3) r.ok = false;
  for (std::uint64_t i = 0; r.ok && i < entries; ++i) {
    MetadataEntry entry;
    entry.key = r.readBoundedString(kMetadataKeyLimit);
    entry.value = r.readBoundedString(kMetadataValueLimit);
    const bool repeated = std::any_of(m.userVariables.begin(), m.userVariables.end(),
                                      [&](const MetadataEntry& kept) { return kept.key == entry.key; });
    // Stricter than clampEntries, which drops empty and repeated keys: here one of them fails the
    // whole record.
    if (entry.key.empty() || repeated) r.ok = false;
    if (r.ok) m.userVariables.push_back(std::move(entry));
  }
  if (second & kExitStatusBit) m.lastExitStatus = r.readZigzag32();
  for (std::uint16_t* size : {&m.cellWidth, &m.cellHeight, &m.reportedCellWidth, &m.reportedCellHeight}) {
    *size = r.readU16();
  }
  const std::uint8_t third = flags(kSizeClientBit | kPinnedBit | kOverriddenBit | kPinnedByBit);
  m.geometryPinned = (third & kPinnedBit) != 0;
  m.geometryOverridden = (third & kOverriddenBit) != 0;
  // Only a pinned geometry names who pinned it.
  if ((third & kPinnedByBit) && !m.geometryPinned) r.ok = false;
  if (third & kSizeClientBit) m.sizeClient = r.readU128();
  if (third & kPinnedByBit) m.pinnedBy = r.readU128();
  m.activityStamp = r.readU64();
  m.sessionStamp2 = r.readU64();
  m.sessionStamp3 = r.readU64();
  const std::uint8_t fourth = flags(kBellBit | kNotificationBit);
  m.bell = (fourth & kBellBit) != 0;
  m.hasNotification = (fourth & kNotificationBit) != 0;
  m.notificationTitle = r.readBoundedString(kMetadataNotificationLimit);
  m.notificationBody = r.readBoundedString(kMetadataNotificationLimit);
  if (!m.hasNotification && (!m.notificationTitle.empty() || !m.notificationBody.empty())) r.ok = false;
  // Leftover bytes are refused too, so the record must fill the span exactly.
  if (!r.ok || r.remaining() != 0) return false;
  out = std::move(m);
  return true;
}

}  // namespace talvenrik
