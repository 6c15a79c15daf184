/*
 * Tests single bytes against compiled pattern nodes and checks patterns and whole tables for sound
 * structure. The table check bounds its counts first, then applies the pattern check to each slot
 * in use; slots beyond the counts are not looked at.
 */
#include "core/trigger_patterns.h"

#include <cstring>

namespace talvenrik {

namespace {

constexpr uint8_t foldAsciiUpper(uint8_t b) { return b >= 'A' && b <= 'Z' ? static_cast<uint8_t>(b + 0x20) : b; }

// Byte 'a' (97) sits in bits[12], bit 1: 97 >> 3 is 12 and 97 & 7 is 1.
constexpr bool setHolds(const uint8_t (&bits)[32], uint8_t b) { return (bits[b >> 3] >> (b & 7)) & 1; }

bool terminatedWithin(const char* field, size_t size) { return std::memchr(field, 0, size) != nullptr; }

}  // namespace

bool BytePattern::matchesByte(int32_t node, uint8_t byte) const noexcept {
  if (node < 0 || node >= kPatternNodeSlots) return false;
  const PatternNode& n = nodes[node];
  // Only the tested byte is folded, not the node, so with caseFolding set a literal matches a
  // letter only when stored in lowercase.
  if (caseFolding) byte = foldAsciiUpper(byte);
  switch (n.type) {
    case kPatternLiteral: return byte == n.character;
    case kPatternAnyByte: return true;
    case kPatternInSet: return setHolds(n.classBits, byte);
    case kPatternNotInSet: return !setHolds(n.classBits, byte);
    default: return false;
  }
}

bool BytePattern::isValid() const noexcept {
  // nodeCount must be in range before it serves as an index on the next line.
  if (!valid || nodeCount < 0 || nodeCount >= kPatternNodeSlots) return false;
  if (nodes[nodeCount].type != kPatternEnd) return false;
  for (int32_t i = 0; i < nodeCount; ++i) {
    const PatternNode& n = nodes[i];
    if (n.type < kPatternLiteral || n.type > kPatternNotInSet) return false;
    if (n.quantifier > kRepeatZeroOrOne) return false;
  }
  return true;
}

void TriggerTable::clear() noexcept { std::memset(static_cast<void*>(this), 0, sizeof(*this)); }

bool TriggerTable::isValid() const noexcept {
  if (triggerCount < 0 || triggerCount > kMaxTriggers) return false;
  if (classCount < 0 || classCount > kMaxCharacterClasses) return false;
  for (int32_t i = 0; i < triggerCount; ++i) {
    if (triggers[i].kind > kMaxTriggerKind) return false;
    if (!terminatedWithin(triggers[i].text, sizeof(triggers[i].text))) return false;
    if (!triggerPatterns[i].isValid()) return false;
  }
  for (int32_t i = 0; i < classCount; ++i) {
    if (!terminatedWithin(classNames[i], sizeof(classNames[i]))) return false;
    if (!classPatterns[i].isValid()) return false;
  }
  return true;
}

}  // namespace talvenrik
