#include "core/trigger_compiler.h"

#include <cstring>

namespace talvenrik {

namespace {

constexpr bool isRepeat(uint8_t c) { return c == '*' || c == '+' || c == '?'; }

constexpr uint8_t repeatCode(uint8_t c) {
  return c == '*' ? kRepeatZeroOrMore : c == '+' ? kRepeatOneOrMore : kRepeatZeroOrOne;
}

void addRange(PatternNode& node, uint8_t a, uint8_t b) {
  const unsigned lo = a < b ? a : b;
  const unsigned hi = a < b ? b : a;
  for (unsigned c = lo; c <= hi; ++c) node.classBits[c >> 3] |= static_cast<uint8_t>(1u << (c & 7));
}

// Reads one set member at `i` (a '\' takes the byte after it). A '\' that
// ends the text is itself the member; the set is then unclosed anyway.
uint8_t readMember(const uint8_t* text, size_t length, size_t& i) {
  if (text[i] == '\\' && i + 1 < length) {
    i += 2;
    return text[i - 1];
  }
  return text[i++];
}

// Parses the set whose '[' is at `i` into `node`; on success `i` is past the
// closing ']'.
[[nodiscard]] bool compileSet(const uint8_t* text, size_t length, size_t& i, PatternNode& node) {
  size_t j = i + 1;
  node.type = kPatternInSet;
  if (j < length && text[j] == '^') {
    node.type = kPatternNotInSet;
    ++j;
  }
  bool first = true;
  for (;;) {
    if (j >= length) return false;  // not closed
    if (text[j] == ']' && !first) {
      i = j + 1;
      return true;
    }
    first = false;
    const uint8_t low = readMember(text, length, j);
    if (j + 1 < length && text[j] == '-' && text[j + 1] != ']') {
      ++j;
      addRange(node, low, readMember(text, length, j));
    } else {
      addRange(node, low, low);
    }
  }
}

}  // namespace

bool compileBytePattern(const char* source, BytePattern* pattern) noexcept {
  if (pattern == nullptr) return false;
  std::memset(static_cast<void*>(pattern), 0, sizeof(*pattern));
  if (source == nullptr) return false;

  const auto* text = reinterpret_cast<const uint8_t*>(source);
  const size_t length = std::strlen(source);
  BytePattern& p = *pattern;
  size_t i = 0;
  int32_t count = 0;

  if (length > 0 && text[0] == '^') {
    p.anchoredStart = 1;
    i = 1;
  }
  while (i < length) {
    const uint8_t c = text[i];
    // A '$' that ends the text is the end anchor, not an element, so it is
    // taken before the element limit: 127 elements and a '$' still compile.
    if (c == '$' && i + 1 == length) {
      p.anchoredEnd = 1;
      break;
    }
    if (isRepeat(c) || count == kMaxPatternElements) {
      std::memset(static_cast<void*>(pattern), 0, sizeof(*pattern));
      return false;
    }
    PatternNode& node = p.nodes[count];
    if (c == '.') {
      node.type = kPatternAnyByte;
      ++i;
    } else if (c == '[') {
      if (!compileSet(text, length, i, node)) {
        std::memset(static_cast<void*>(pattern), 0, sizeof(*pattern));
        return false;
      }
    } else {
      node.type = kPatternLiteral;
      node.character = readMember(text, length, i);
    }
    if (i < length && isRepeat(text[i])) node.quantifier = repeatCode(text[i++]);
    ++count;
  }
  // nodes[count] is still zero: the end node.
  p.nodeCount = count;
  p.valid = 1;
  return true;
}

}  // namespace talvenrik
