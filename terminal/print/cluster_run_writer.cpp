/*
 * Turns UTF-8 output into ready-made cells for characters and grapheme clusters that take two
 * columns. Collection decodes bytes into code points until one cannot belong to such a run;
 * building then groups them into clusters and stamps a lead and a tail cell for each. The result
 * also carries the byte and code point totals and a description of the last cluster, which has to
 * stay in step when that cluster is left out again.
 */
#include "terminal/print/cluster_run_writer.h"

#include <algorithm>

#include "core/char_width.h"
#include "core/grapheme.h"
#include "terminal/screen/cell_halves.h"
#include "terminal/print/unicode_run_writer.h"
#include "terminal/decoding/utf8_run.h"

namespace talvenrik {

namespace {

constexpr uint8_t kEmojiPresentationBit = 0x04;
// The width uses the two low property bits and emoji presentation the third, so a value below 8
// has no higher bit set and ends collection.
constexpr uint8_t kClusterPropertyFloor = 8;
constexpr uint32_t kTextPresentation = 0xFE0E;
constexpr uint32_t kEmojiPresentation = 0xFE0F;

bool startsCluster(const uint32_t* codePoints, int32_t i, int32_t count, int ambiguousWidth) {
  const uint8_t property = codePointProperty(codePoints[i]);
  // The selector makes a pictographic character start a two-cell cluster even when its own width
  // is narrow.
  if ((property & kPropertyPictographic) && i + 1 < count && codePoints[i + 1] == kEmojiPresentation) return true;
  const int width = property & 3;
  return width == kWidthWide || (width == kWidthAmbiguous && ambiguousWidth == 2);
}

// The records' view of the last cluster: its code points (up to 16) and its
// variation selector.
void describeLastCluster(ClusterCells& built, const uint32_t* codePoints) {
  // The cluster is taken to reach up to built.codePoints, so that total and lastStart must be
  // current before this runs.
  built.lastCount = 0;
  built.variationSelector = 0;
  if (built.lastStart < 0) return;
  const int32_t n = std::min(built.codePoints - built.lastStart, kClusterMaxCodePoints);
  std::copy(codePoints + built.lastStart, codePoints + built.lastStart + n, built.lastCodePoints);
  built.lastCount = n;
  const uint32_t second = n >= 2 ? codePoints[built.lastStart + 1] : 0;
  if (second == kTextPresentation || second == kEmojiPresentation) built.variationSelector = second;
}

}  // namespace

// Takes one cluster off the totals: two clusters of one three-byte character each go from 4 cells
// and 6 bytes to 2 and 3. The start before the previous one is not kept, so leftOut turns a second
// call into a no-op.
void leaveOutLastCluster(ClusterCells& built, const uint32_t* codePoints) noexcept {
  if (built.clusters == 0 || built.lastStart < 0 || built.leftOut) return;
  built.leftOut = true;
  built.cells -= 2;
  built.bytes -= built.lastBytes;
  built.codePoints = built.lastStart;
  --built.clusters;
  built.lastStart = built.clusters > 0 ? built.previousStart : -1;
  built.previousStart = -1;
  built.lastBytes = 0;
  describeLastCluster(built, codePoints);
  if (built.lastStart >= 0) {
    // The earlier cluster's byte count was not saved, so it is summed again from its code points.
    for (int32_t i = built.lastStart; i < built.codePoints; ++i) built.lastBytes += utf8Length(codePoints[i]);
  }
}

ClusterCodePoints collectClusterCodePoints(const uint8_t* bytes, int32_t position, int32_t end,
                                           uint32_t* codePoints) noexcept {
  ClusterCodePoints run;
  if (!bytes || !codePoints || position < 0 || position >= end) return run;
  int32_t at = position;
  // One character at a time: the run usually ends after a few.
  while (run.count < kMaxRunCodePoints && at < end) {
    uint32_t cp = 0;
    const int32_t used = decodeUtf8Character(bytes + at, end - at, &cp);
    if (used == 0) break;
    if (cp > 0x10FFFF || codePointProperty(cp) < kClusterPropertyFloor) {
      // Stays false when the run ends for undecodable bytes, a full buffer or the end of the data.
      run.stoppedAtC1 = cp >= 0x80 && cp <= 0x9F;
      break;
    }
    codePoints[run.count++] = cp;
    at += used;
  }
  run.bytes = at - position;
  return run;
}

ClusterCells buildClusterCells(const uint32_t* codePoints, int32_t count, bool stoppedAtC1, int32_t column,
                               int32_t rightEdge, const Cell& style, int ambiguousWidth, ClusterTable& clusters,
                               Cell* cellsOut) {
  ClusterCells built;
  if (!codePoints || !cellsOut) return built;
  // Cells are stamped from halves held in registers: a base cell patched
  // field by field and then copied whole stalls on every call. A tail keeps
  // the pattern's code point, as a copy of the base did.
  const CellHalves base = characterBaseHalves(style);
  const CellHalf head = base.first & kCellWithoutCodePoint;
  int32_t i = 0;
  int32_t lastStart = -1;
  int32_t previousStart = -1;
  int32_t lastBytes = 0;
  // Lead and tail must both fit: from column 77 with right edge 79, one cluster fills 77 and 78,
  // and column 79 is left unwritten.
  while (i < count && column + built.cells + 1 <= rightEdge) {
    if (!startsCluster(codePoints, i, count, ambiguousWidth)) break;
    const int32_t start = i;
    GraphemeState state;
    graphemeBreakClass(state, codePoints[i]);
    bool emoji = (codePointProperty(codePoints[i]) & kEmojiPresentationBit) != 0;
    int32_t bytes = utf8Length(codePoints[i]);
    ++i;
    while (i < count && joinsGraphemeCluster(state, codePoints[i - 1], codePoints[i])) {
      // The last selector in the cluster decides the flag; a text selector clears it but the
      // cluster still takes two cells.
      if (codePoints[i] == kEmojiPresentation) emoji = true;
      if (codePoints[i] == kTextPresentation) emoji = false;
      bytes += utf8Length(codePoints[i]);
      ++i;
    }
    const int32_t length = i - start;
    const auto leadFlags = static_cast<uint16_t>(CellFlag::WideLead | (emoji ? CellFlag::EmojiPresentation : 0));
    CellHalf leadSecond = base.second;
    if (length >= 2) {
      // The second code point inline, with HasCombining and, past two, the
      // cluster's id in extraRef.
      uint16_t extraRef = CellBits::HasCombining;
      if (length >= 3) {
        // Only the first 16 code points are interned, while a longer cluster is still consumed
        // whole and counted in bytes.
        const uint16_t id =
            clusters.intern(codePoints + start, static_cast<size_t>(std::min<int32_t>(length, kClusterMaxCodePoints)));
        extraRef = static_cast<uint16_t>(extraRef | (id << CellBits::ExtraIdShift));
      }
      // The second code point fills the low 32 bits of the upper word and extraRef its top 16,
      // leaving the link id between them alone. OR-ing works only while the base has those bits
      // clear.
      leadSecond |= CellHalf{0, uint64_t{codePoints[start + 1]} | (uint64_t{extraRef} << 48)};
    }
    storeCellHalves(cellsOut + built.cells, head | codePointHalf(codePoints[start]) | flagsHalf(leadFlags),
                    leadSecond);
    storeCellHalves(cellsOut + built.cells + 1, base.first | flagsHalf(CellFlag::WideTail), base.second);
    built.cells += 2;
    built.codePoints = i;
    built.bytes += bytes;
    ++built.clusters;
    previousStart = lastStart;
    lastStart = start;
    lastBytes = bytes;
  }
  built.lastStart = lastStart;
  built.previousStart = previousStart;
  built.lastBytes = lastBytes;
  describeLastCluster(built, codePoints);
  // Runs last because it reads the totals and both cluster starts stored above.
  if (stoppedAtC1) leaveOutLastCluster(built, codePoints);
  return built;
}

}  // namespace talvenrik
