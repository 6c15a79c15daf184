/*
 * Splits a graphics control string in place into a command record and a payload.
 * parseGraphicsCommand cuts at the first semicolon and hands each key=value item to applyKey,
 * which writes the matching field, so a later valid repeat of a key wins. The payload is not
 * copied: it points into the caller's text, which must outlive the result.
 */
#include "terminal/graphics/graphics_command.h"

#include <cstring>

namespace talvenrik {
namespace {

constexpr int32_t kSaturated = 2147483647;

// The value's number when it is decimal digits only (saturating).
bool readNumber(const char* value, int32_t& number) {
  if (*value == '\0') return false;
  int64_t n = 0;
  for (const char* p = value; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    n = n * 10 + (*p - '0');
    // Capping after each digit keeps n small enough that the next n * 10 fits in 64 bits.
    if (n > kSaturated) n = kSaturated;
  }
  number = static_cast<int32_t>(n);
  return true;
}

void applyKey(ParsedGraphicsString& parsed, char key, const char* value) {
  GraphicsCommand& c = parsed.command;
  int32_t number = 0;
  const bool isNumber = readNumber(value, number);
  const uint8_t letter = static_cast<uint8_t>(value[0]);
  switch (key) {
    case 'a':
      c.action = letter;
      c.hasAction = true;
      break;
    case 'd': c.deleteSpec = letter; break;
    case 'o': c.compression = letter; break;
    case 't': c.medium = letter; break;
    // A value that is not a number becomes -1 here rather than the default, so that the range
    // checks on format and geometry refuse the command instead of running it with values the
    // sender did not mean.
    case 'f': c.format = isNumber ? number : -1; break;
    case 's': c.width = isNumber ? number : -1; break;
    case 'v': c.height = isNumber ? number : -1; break;
    case 'm': c.more = isNumber ? number : -1; break;
    case 'q': c.quiet = isNumber ? number : 1; break;
    case 'S': c.size = isNumber ? number : 0; break;
    case 'i':
      if (isNumber) c.imageId = static_cast<uint32_t>(number), c.hasImageId = true;
      break;
    case 'I':
      if (isNumber) c.imageNumber = number, c.hasImageNumber = true;
      break;
    case 'p':
      if (isNumber) c.placementId = number, c.hasPlacementId = true;
      break;
    case 'z': {
      const bool negative = value[0] == '-';
      int32_t magnitude = 0;
      // The magnitude stops at 2147483647, so negating it cannot overflow. A lone minus sign
      // leaves an empty number, and the z-index stays unset.
      if (readNumber(value + (negative ? 1 : 0), magnitude)) {
        c.zIndex = negative ? -magnitude : magnitude;
        c.hasZIndex = true;
      }
      break;
    }
    default: {
      // Keys taking a number and ignoring a letter value.
      struct NumberKey {
        char key;
        int32_t GraphicsCommand::*field;
      };
      static constexpr NumberKey kNumberKeys[] = {
          {'c', &GraphicsCommand::columns},     {'r', &GraphicsCommand::rows},
          {'X', &GraphicsCommand::cellOffsetX}, {'Y', &GraphicsCommand::cellOffsetY},
          {'x', &GraphicsCommand::sourceX},     {'y', &GraphicsCommand::sourceY},
          {'w', &GraphicsCommand::sourceWidth}, {'h', &GraphicsCommand::sourceHeight},
          {'C', &GraphicsCommand::cursorPolicy}, {'U', &GraphicsCommand::virtualPlacement},
      };
      for (const NumberKey& k : kNumberKeys) {
        if (k.key == key && isNumber) c.*k.field = number;
      }
      break;
    }
  }
  if (std::strchr("fostvS", key) != nullptr) parsed.transmissionKeysGiven = true;
}

}  // namespace

ParsedGraphicsString parseGraphicsCommand(char* text, size_t length) noexcept {
  ParsedGraphicsString parsed;
  char* end = text + length;
  char* separator = static_cast<char*>(std::memchr(text, ';', length));
  char* controlEnd = end;
  if (separator != nullptr) {
    parsed.hasSeparator = true;
    *separator = '\0';
    controlEnd = separator;
    parsed.payload = separator + 1;
    parsed.payloadLength = static_cast<size_t>(end - (separator + 1));
  }
  char* item = text;
  while (item < controlEnd) {
    char* comma = static_cast<char*>(std::memchr(item, ',', static_cast<size_t>(controlEnd - item)));
    char* itemEnd = comma != nullptr ? comma : controlEnd;
    *itemEnd = '\0';
    char* equals = static_cast<char*>(std::memchr(item, '=', static_cast<size_t>(itemEnd - item)));
    // Items such as "a", "=5" and "a=" are skipped, so applyKey can rely on a value of at least
    // one character.
    if (equals != nullptr && equals != item && equals + 1 < itemEnd) applyKey(parsed, item[0], equals + 1);
    item = itemEnd + 1;
  }
  return parsed;
}

void GraphicsTransfer::releaseChunks() noexcept {
  if (chunks.capacity > 65536) {
    chunks = ByteBuffer{};
  } else {
    // The length and the leading NUL are reset together, so the kept storage reads as empty either
    // way.
    chunks.length = 0;
    if (chunks.data != nullptr) chunks.data[0] = '\0';
  }
}

}  // namespace talvenrik
