/*
 * Normalizes code point sequences in three passes: full decomposition into a new vector, ordering
 * of combining marks, then optional composition in place. Composition depends on the marks being
 * sorted already, so the passes cannot be swapped. Hangul is computed arithmetically, while other
 * mappings and the combining classes come from binary searches over tables that must stay sorted.
 */
#include "core/normalization.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "core/normalization_data.h"

namespace talvenrik {

namespace {

// Hangul syllables are the L × V × T grid laid out from U+AC00.
constexpr std::uint32_t kSyllableBase = 0xAC00;
constexpr std::uint32_t kLeadBase = 0x1100;
constexpr std::uint32_t kVowelBase = 0x1161;
constexpr std::uint32_t kTrailBase = 0x11A7;  // one below the first trailing consonant
constexpr std::uint32_t kLeadCount = 19;
constexpr std::uint32_t kVowelCount = 21;
constexpr std::uint32_t kTrailCount = 28;
constexpr std::uint32_t kSyllablesPerLead = kVowelCount * kTrailCount;  // 588
constexpr std::uint32_t kSyllableCount = kLeadCount * kSyllablesPerLead;  // 11172

// Runs of marks longer than this are ordered with a stable sort instead of an
// insertion sort, so that a long run of alternating classes costs n log n.
constexpr std::size_t kShortRun = 32;

// Finds the first range that starts after c; the one before it is then the only range that can
// contain c, provided the ranges are sorted and do not overlap. Code points in no range get class
// 0, which the passes below treat as a starter.
std::uint8_t combiningClass(std::uint32_t c) {
  if (c < kCombiningClassRanges[0].first) return 0;
  const auto* end = kCombiningClassRanges + kCombiningClassRangeCount;
  const auto* range = std::upper_bound(
      kCombiningClassRanges, end, c,
      [](std::uint32_t value, const CombiningClassRange& r) { return value < r.first; });
  if (range == kCombiningClassRanges) return 0;
  --range;
  return c <= range->last ? range->combiningClass : 0;
}

const DecompositionEntry* findDecomposition(std::uint32_t c) {
  if (c < kDecompositionTable[0].codePoint) return nullptr;
  const auto* end = kDecompositionTable + kDecompositionCount;
  const auto* entry = std::lower_bound(
      kDecompositionTable, end, c,
      [](const DecompositionEntry& e, std::uint32_t value) { return e.codePoint < value; });
  return entry != end && entry->codePoint == c ? entry : nullptr;
}

bool composePair(std::uint32_t first, std::uint32_t second, std::uint32_t& composite) {
  // The unsigned subtractions wrap for values below the base, so one comparison checks both ends
  // of each range.
  if (first - kLeadBase < kLeadCount && second - kVowelBase < kVowelCount) {
    // For U+1112 and U+1161 this is 0xAC00 + (18 * 21 + 0) * 28 = U+D558.
    composite = kSyllableBase +
                ((first - kLeadBase) * kVowelCount + (second - kVowelBase)) * kTrailCount;
    return true;
  }
  const std::uint32_t s = first - kSyllableBase;
  // A remainder of 0 means the syllable has no trailing consonant yet, so it can take one: U+D558
  // with U+11AB gives U+D55C. The test against kTrailBase is strict because offset 0 stands for no
  // trailing consonant.
  if (s < kSyllableCount && s % kTrailCount == 0 && second > kTrailBase &&
      second - kTrailBase < kTrailCount) {
    composite = first + (second - kTrailBase);
    return true;
  }
  const auto* end = kCompositionTable + kCompositionCount;
  // The search needs the table sorted by first, then by second.
  const auto* entry = std::lower_bound(
      kCompositionTable, end, std::pair{first, second},
      [](const CompositionEntry& e, const std::pair<std::uint32_t, std::uint32_t>& key) {
        return e.first < key.first || (e.first == key.first && e.second < key.second);
      });
  if (entry == end || entry->first != first || entry->second != second) return false;
  composite = entry->composite;
  return true;
}

// Orders one run of non-starters by combining class, keeping equal classes in
// their original order.
void orderRun(std::uint32_t* run, std::size_t n) {
  if (n <= kShortRun) {
    std::uint8_t classes[kShortRun];
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t c = run[i];
      const std::uint8_t cc = combiningClass(c);
      std::size_t j = i;
      // Only strictly greater classes move, which keeps marks of equal class in their original
      // order.
      for (; j > 0 && classes[j - 1] > cc; --j) {
        run[j] = run[j - 1];
        classes[j] = classes[j - 1];
      }
      run[j] = c;
      classes[j] = cc;
    }
    return;
  }
  std::vector<std::uint64_t> keyed(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The class sits in the upper 32 bits and the code point in the lower; the comparison reads
    // only the class, so the stable sort keeps equal classes in order.
    keyed[i] = (std::uint64_t{combiningClass(run[i])} << 32) | run[i];
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](std::uint64_t a, std::uint64_t b) { return (a >> 32) < (b >> 32); });
  for (std::size_t i = 0; i < n; ++i) run[i] = static_cast<std::uint32_t>(keyed[i]);
}

// Sorts each stretch of non-starters separately. Starters never move, so no mark crosses one.
void orderCanonically(std::vector<std::uint32_t>& cps) {
  const std::size_t n = cps.size();
  std::size_t i = 0;
  while (i < n) {
    if (combiningClass(cps[i]) == 0) {
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < n && combiningClass(cps[end]) != 0) ++end;
    if (end - i > 1) orderRun(cps.data() + i, end - i);
    i = end;
  }
}

void composeCanonically(std::vector<std::uint32_t>& cps) {
  constexpr std::size_t kNoStarter = static_cast<std::size_t>(-1);
  std::size_t starter = kNoStarter;
  // Class of the last code point kept after the starter; 0 while nothing is
  // kept after it, since a kept class-0 code point becomes the starter itself.
  std::uint8_t lastClass = 0;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const std::uint32_t c = cps[i];
    const std::uint8_t cc = combiningClass(c);
    // A code point may join the starter only if nothing kept stands between them, or if the last
    // kept mark has a lower class. With marks of classes 220 and 230, the second can still combine
    // when the first did not; with 230 and 230 it is blocked. A later starter has class 0, so any
    // kept mark blocks it.
    if (starter != kNoStarter && (lastClass == 0 || lastClass < cc)) {
      std::uint32_t composite;
      if (composePair(cps[starter], c, composite)) {
        // The composite replaces the starter and lastClass stays as it was, since the absorbed
        // code point is not kept and blocks nothing after it.
        cps[starter] = composite;
        continue;
      }
    }
    if (cc == 0) {
      starter = kept;
      lastClass = 0;
    } else {
      lastClass = cc;
    }
    // kept never exceeds i, so writing in place does not overwrite unread input.
    cps[kept++] = c;
  }
  cps.resize(kept);
}

}  // namespace

void decomposeCodePoint(std::uint32_t codePoint, bool compatibility,
                        std::vector<std::uint32_t>& out) {
  // Wraps to a large value below U+AC00, so one comparison covers both ends. U+D55C gives 10588:
  // lead 10588 / 588 = 18, vowel 4 / 28 = 0, trail 4, hence U+1112, U+1161, U+11AB.
  const std::uint32_t s = codePoint - kSyllableBase;
  if (s < kSyllableCount) {
    out.push_back(kLeadBase + s / kSyllablesPerLead);
    out.push_back(kVowelBase + (s % kSyllablesPerLead) / kTrailCount);
    if (s % kTrailCount != 0) out.push_back(kTrailBase + s % kTrailCount);
    return;
  }
  const DecompositionEntry* entry = findDecomposition(codePoint);
  if (entry == nullptr || (entry->compatibility != 0 && !compatibility)) {
    out.push_back(codePoint);
    return;
  }
  // The table generator refuses cyclic or deeply nested mappings, so this
  // recursion is bounded.
  const std::uint32_t* mapped = kDecompositionCodePoints + entry->firstIndex;
  // Mapped code points may have mappings of their own, so each is decomposed again under the same
  // compatibility setting.
  for (std::uint16_t i = 0; i < entry->count; ++i) {
    decomposeCodePoint(mapped[i], compatibility, out);
  }
}

void normalizeCodePoints(std::vector<std::uint32_t>& codePoints, NormalizationForm form) {
  bool compatibility = false;
  bool compose = false;
  switch (form) {
    case NormalizationForm::Nfc: compose = true; break;
    case NormalizationForm::Nfd: break;
    case NormalizationForm::Nfkc: compatibility = compose = true; break;
    case NormalizationForm::Nfkd: compatibility = true; break;
    default: return;
  }
  // ASCII is the same in all four forms, so such input returns without an allocation.
  if (std::all_of(codePoints.begin(), codePoints.end(),
                  [](std::uint32_t c) { return c < 0x80; })) {
    return;
  }

  std::vector<std::uint32_t> result;
  result.reserve(codePoints.size() * 2);
  for (std::uint32_t c : codePoints) decomposeCodePoint(c, compatibility, result);
  if (result.size() >= 2) {
    orderCanonically(result);
    if (compose) composeCanonically(result);
  }
  // The input is replaced only here, so an allocation failure in an earlier pass leaves it intact.
  codePoints = std::move(result);
}

}  // namespace talvenrik
