/*
 * Moves a terminal's side sections in and out of its state record by handing each to its own codec
 * with its share of the pane's limits. On the writing side encodeSideSections fills the record's
 * sections and leaves the scrollback as a draft. On the reading side checkSideSections runs first
 * and keeps the scrollback, hyperlink and cluster reads in SideSectionSummaries. The size
 * estimate, the snapshot comparison and the table comparison work from those summaries.
 * applySideSections rebuilds the scrollback from its summary but parses the other sections again
 * from their bytes.
 */
#include "handover/terminal/terminal_side_sections.h"

#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "core/byte_codec.h"
#include "handover/terminal/cluster_section.h"
#include "handover/terminal/hyperlink_section.h"
#include "handover/terminal/image_section.h"
#include "handover/terminal/scrollback_section.h"
#include "handover/terminal/soft_font_section.h"
#include "handover/terminal/sound_section.h"
#include "handover/terminal/terminal_record.h"
#include "terminal/codec/snapshot_reader.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {

namespace {

ScrollbackLimits scrollbackLimitsOf(const PaneStateLimits& limits) {
  return {limits.scrollback.bytes, limits.scrollback.maxLines, limits.scrollback.maxLineCount,
          limits.scrollback.maxCells};
}
ClusterLimits clusterLimitsOf(const PaneStateLimits& limits) {
  return {limits.clusters.bytes, limits.clusters.maxClusters, limits.clusters.maxStrings,
          limits.clusters.maxCodePoints};
}
ImageLimits imageLimitsOf(const PaneStateLimits& limits) { return {limits.images.bytes, limits.images.pixelBudget}; }
// The item count is clamped before it is narrowed to 32 bits. A plain cast would turn 0x100000001
// into 1 and refuse nearly everything, while the clamp gives UINT32_MAX.
TekLimits tekLimitsOf(const PaneStateLimits& limits) {
  return {limits.tek.bytes, static_cast<uint32_t>(std::min<uint64_t>(limits.tek.maxItems, UINT32_MAX))};
}
SoundLimits soundLimitsOf(const PaneStateLimits& limits) { return {limits.sound.bytes, limits.sound.sampleBytes}; }

// The summary is overwritten before its ok flag is looked at, so after a failure it holds a failed
// read and must not be used. Images, soft fonts and sounds leave nothing in the summaries.
uint16_t checkSideSection(int32_t index, std::span<const uint8_t> section, const PaneStateLimits& limits,
                          SideSectionSummaries& summaries) {
  switch (index) {
    case 1: {
      summaries.scrollback = readScrollbackSection(section, scrollbackLimitsOf(limits));
      return summaries.scrollback.ok ? kStateRecordDone : summaries.scrollback.status;
    }
    case 2: {
      summaries.hyperlinks = readHyperlinkSection(section, limits.hyperlinkBytes);
      return summaries.hyperlinks.ok ? kStateRecordDone : summaries.hyperlinks.status;
    }
    case 3: {
      summaries.clusters = readClusterSection(section, clusterLimitsOf(limits));
      return summaries.clusters.ok ? kStateRecordDone : summaries.clusters.status;
    }
    case 5: {
      // A scratch store whose pixels are views into the section; nothing kept.
      auto scratch = std::unique_ptr<ImageSectionRecord>(new (std::nothrow) ImageSectionRecord());
      // The nothrow allocation turns a lack of memory into a status the caller can pass on,
      // instead of an exception.
      if (!scratch) return kStateRecordOutOfMemory;
      const ImageSectionRead read = readImageSection(section, imageLimitsOf(limits), *scratch);
      return read.ok ? kStateRecordDone : read.status;
    }
    case 6:
      return readSoftFontSection(section, tekLimitsOf(limits));
    case 7:
      return readSoundSection(section, soundLimitsOf(limits));
    // Number 4 ends here as well, so a single range of 1 to 7 would fail at 4. That is why callers
    // check 1 to 3 and 5 to 7 separately.
    default:
      return kStateRecordMalformed;
  }
}

// Compares a text with a fixed-size buffer that ends at its first zero byte, or fills all `size`
// bytes when it has none. A buffer of 8 holding "ab", a zero and leftovers counts as "ab". An
// expected text with a zero byte inside can never match.
bool sameText(std::string_view expected, const char* held, size_t size) {
  const void* end = std::memchr(held, 0, size);
  const size_t length = end == nullptr ? size : static_cast<size_t>(static_cast<const char*>(end) - held);
  return expected == std::string_view(held, length);
}

}  // namespace

uint16_t encodeSideSections(Terminal& terminal, const PaneStateLimits& limits, TerminalSections& out) {
  out.scrollback = draftScrollbackSection(terminal, scrollbackLimitsOf(limits));
  if (!out.scrollback.ok) return out.scrollback.status;
  out.sections[2] = encodeHyperlinkSection(terminal, limits.hyperlinkBytes);
  out.sections[3] = encodeClusterSection(terminal, clusterLimitsOf(limits));
  out.sections[5] = encodeImageSection(terminal, imageLimitsOf(limits));
  out.sections[6] = encodeSoftFontSection(terminal, tekLimitsOf(limits));
  out.sections[7] = encodeSoundSection(terminal, soundLimitsOf(limits));
  // All five are encoded before any status is looked at, so when several fail the lowest-numbered
  // one is reported. On failure `out` still holds whatever was encoded.
  for (const int32_t i : {2, 3, 5, 6, 7}) {
    if (!out.sections[i].ok) return out.sections[i].status;
  }
  return kStateRecordDone;
}

// Stops at the first section that fails, leaving later summaries untouched. Both ends must be
// valid indexes into the ten spans; a range with first above last checks nothing and succeeds.
uint16_t checkSideSections(const std::span<const uint8_t> (&sections)[10], const PaneStateLimits& limits,
                           SideSectionSummaries& summaries, int32_t first, int32_t last) {
  for (int32_t i = first; i <= last; ++i) {
    const uint16_t status = checkSideSection(i, sections[i], limits, summaries);
    if (status != kStateRecordDone) return status;
  }
  return kStateRecordDone;
}

// Reads the plan made by the check of section 1, so that check must have succeeded first.
uint64_t sideSectionStorage(const SideSectionSummaries& summaries) { return summaries.scrollback.plan.totalBytes; }

bool sideSectionsMatchSnapshot(const SideSectionSummaries& summaries, const DecodedSnapshot& snapshot) {
  const ScrollbackHeader& header = summaries.scrollback.header;
  // Without scrollback the numbering still goes on from carriedLine: if that is 120, the
  // snapshot's next line must be 120 too.
  const uint64_t nextLine = header.hasScrollback ? header.nextLine : header.carriedLine;
  return snapshot.historyTag == header.epoch && snapshot.nextAbsoluteLine == nextLine;
}

bool restoredTablesMatch(const Terminal& terminal, const SideSectionSummaries& summaries) {
  const ClusterSectionRead& clusters = summaries.clusters;
  const HyperlinkSectionRead& links = summaries.hyperlinks;
  const ClusterTable& table = terminal.clusterTable;
  const CodepointStringTable& strings = terminal.codepointStrings;
  const HyperlinkRegistry* registry = terminal.hyperlinks.get();
  // A terminal without a registry counts as having no links, so it matches only a section that
  // lists none.
  const int32_t linkCount = registry != nullptr ? terminal.linkRingCount : 0;
  // Cluster and link counts must be equal, but the section may list more strings than the terminal
  // holds; the string loop below accepts the surplus only if it is empty.
  if (clusters.clusterCount != table.count || clusters.stringCount < strings.count ||
      links.entryCount != linkCount || links.penLinkId != terminal.currentLinkId) {
    return false;
  }

  // The clusters in id order; once the section's run out, the terminal's
  // must be empty.
  ByteReader clusterBytes(clusters.clusters);
  for (uint64_t i = 0; i < table.count; ++i) {
    const ClusterEntry& entry = table.entries[i];
    if (clusterBytes.remaining() == 0) {
      if (entry.length != 0) return false;
      continue;
    }
    // Each cluster is a length byte followed by that many 32-bit code points, so "e" with U+0301
    // is a 2 and two values. Comparing the length first keeps reader and entry in step.
    if (clusterBytes.readU8() != entry.length) return false;
    for (uint8_t k = 0; k < entry.length; ++k) {
      if (clusterBytes.readU32() != entry.codePoints[k]) return false;
    }
  }

  // The strings: the terminal's first, then only empty ones.
  ByteReader stringBytes(clusters.strings);
  for (uint64_t j = 0; j < clusters.stringCount; ++j) {
    const uint32_t length = stringBytes.readU32();
    // With 2 strings in the terminal and 4 in the section, the third and fourth must have length
    // 0.
    if (j >= strings.count) {
      if (length != 0) return false;
      continue;
    }
    const CodepointString& held = strings.entries[j];
    if (length != held.count) return false;
    for (uint32_t k = 0; k < length; ++k) {
      if (stringBytes.readU32() != held.codePoints[k]) return false;
    }
  }

  for (int32_t i = 0; i < links.entryCount; ++i) {
    if (registry == nullptr) return false;
    // Section entries follow the ring from its start, not slot order. If the ring starts at the
    // last slot, entry 0 is compared with that slot and entry 1 with slot 0.
    const int32_t slot = (i + terminal.linkRingStart) % kHyperlinkSlots;
    const HyperlinkSectionEntry& entry = links.entries[i];
    if (entry.linkId != registry->ids[slot] ||
        !sameText(entry.idText, registry->idTexts[slot], kHyperlinkIdTextSize) ||
        !sameText(entry.uri, registry->uris[slot], kHyperlinkUriSize)) {
      return false;
    }
  }
  // The loops compare values without looking at the readers' ok flags, so both are judged here,
  // and leftover bytes count as a mismatch.
  return clusterBytes.ok && clusterBytes.remaining() == 0 && stringBytes.ok && stringBytes.remaining() == 0;
}

// Nothing is undone on failure: if the images fail, the scrollback, links and clusters already
// applied stay in the terminal, so the caller must not go on using it as restored. The feature
// mask is tested again after the scrollback, the links and the soft fonts, and a nonzero mask
// stops the sequence before the next section is applied.
uint16_t applySideSections(Terminal& terminal, const std::span<const uint8_t> (&sections)[10],
                           const SideSectionSummaries& summaries, const PaneStateLimits& limits) {
  uint16_t status = applyScrollbackSection(terminal, summaries.scrollback);
  if (status != kStateRecordDone) return status;
  if (terminal.stateFeatureMask() != 0) return kStateRecordCannotCarry;
  status = applyHyperlinkSection(terminal, sections[2], limits.hyperlinkBytes);
  if (status != kStateRecordDone) return status;
  if (terminal.stateFeatureMask() != 0) return kStateRecordCannotCarry;
  status = applyClusterSection(terminal, sections[3], clusterLimitsOf(limits));
  if (status != kStateRecordDone) return status;
  status = applyImageSection(terminal, sections[5], imageLimitsOf(limits));
  if (status != kStateRecordDone) return status;
  status = applySoftFontSection(terminal, sections[6], tekLimitsOf(limits));
  if (status != kStateRecordDone) return status;
  if (terminal.stateFeatureMask() != 0) return kStateRecordCannotCarry;
  return applySoundSection(terminal, sections[7], soundLimitsOf(limits));
}

}  // namespace talvenrik
