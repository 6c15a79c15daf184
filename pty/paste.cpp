#include "pty/paste.h"
#include "core/control_bytes.h"

#include <cstddef>
#include <cstdint>

namespace talvenrik {
namespace {

// The length of a complete delimiter (7-bit or 8-bit form) at the position,
// 0 when none starts there.
size_t delimiterAt(std::span<const uint8_t> text, size_t i) {
  const size_t left = text.size() - i;
  if (text[i] == kEsc && left >= 6 && text[i + 1] == '[' && text[i + 2] == '2' &&
      text[i + 3] == '0' && (text[i + 4] == '0' || text[i + 4] == '1') && text[i + 5] == '~') {
    return 6;
  }
  if (text[i] == kCsi && left >= 5 && text[i + 1] == '2' && text[i + 2] == '0' &&
      (text[i + 3] == '0' || text[i + 3] == '1') && text[i + 4] == '~') {
    return 5;
  }
  return 0;
}

// The C1 controls that are never pasted unbracketed: DCS, SOS, OSC, PM, APC.
bool isDroppedC1(uint8_t byte) {
  return byte == 0x90 || byte == 0x98 || byte == 0x9D || byte == 0x9E || byte == 0x9F;
}

bool keptUnquoted(uint8_t byte) {
  if (byte == kTab) return true;
  if (byte < 0x20 || byte == 0x7F) return false;
  return !isDroppedC1(byte);
}

}  // namespace

void normalizePasteNewlines(std::span<const uint8_t> text, uint8_t bracketed, uint16_t pasteModes,
                            std::vector<uint8_t>& out) {
  const bool quote = (pasteModes & 0xFF) != 0;
  const bool keepNewlines = (pasteModes >> 8) != 0;
  const bool passAll = bracketed || quote;
  const size_t start = out.size();

  size_t i = 0;
  while (i < text.size()) {
    const uint8_t byte = text[i];
    if (const size_t delimiter = delimiterAt(text, i); delimiter != 0) {
      // Without its '~' the delimiter can neither open nor close a paste.
      out.insert(out.end(), text.begin() + i, text.begin() + i + delimiter - 1);
      i += delimiter;
      continue;
    }
    if (byte == kCr || byte == kLf) {
      if (keepNewlines) {
        out.push_back(byte);
        ++i;
        continue;
      }
      out.push_back(kCr);
      const bool pair = i + 1 < text.size() &&
                        ((byte == kCr && text[i + 1] == kLf) || (byte == kLf && text[i + 1] == kCr));
      i += pair ? 2 : 1;
      continue;
    }
    if (byte == kEsc) {
      out.push_back(byte);
    } else if (byte == kCsi) {
      if (passAll) out.push_back(byte);
    } else if (passAll || keptUnquoted(byte)) {
      out.push_back(byte);
    }
    ++i;
  }

  if (quote) {
    // Every byte behind a literal-next, worked from the end so that it is
    // done in place.
    const size_t count = out.size() - start;
    out.resize(start + 2 * count);
    for (size_t k = count; k-- > 0;) {
      const uint8_t byte = out[start + k];
      out[start + 2 * k] = kLiteralNext;
      out[start + 2 * k + 1] = byte;
    }
  }
}

bool pasteDelimiterPrefix(uint32_t length, const uint8_t* bytes) noexcept {
  if (length < 1 || length > 5) return false;
  static constexpr uint8_t kSeven[] = {kEsc, '[', '2', '0'};
  static constexpr uint8_t kEight[] = {kCsi, '2', '0'};
  auto matches = [&](const uint8_t* form, uint32_t formLength) {
    // The last byte of a prefix of full length may be '0' or '1'.
    for (uint32_t i = 0; i < length; ++i) {
      if (i < formLength) {
        if (bytes[i] != form[i]) return false;
      } else if (i == formLength) {
        if (bytes[i] != '0' && bytes[i] != '1') return false;
      }
    }
    return true;
  };
  if (matches(kSeven, 4)) return true;
  return length <= 4 && matches(kEight, 3);
}

bool isValidPasteTail(const PasteTail& tail) noexcept {
  if (static_cast<uint32_t>(tail.bracketedMode) > 1) return false;
  if (tail.length > kMaxPasteTail) return false;
  if (tail.length == 0) return true;
  if (tail.length == 1 && (tail.bytes[0] == kCr || tail.bytes[0] == kLf)) return true;
  return pasteDelimiterPrefix(tail.length, tail.bytes.data());
}

}  // namespace talvenrik
