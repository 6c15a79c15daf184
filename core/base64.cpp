#include "core/base64.h"

#include <array>
#include <limits>

namespace talvenrik {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr uint8_t kInvalid = 0x80;

// Six-bit value of each alphabet byte; kInvalid for every other byte,
// '=' included: padding is handled apart, at the end only.
constexpr std::array<uint8_t, 256> kDecodeTable = [] {
  std::array<uint8_t, 256> table{};
  table.fill(kInvalid);
  for (uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}();

// The most input bytes whose encoding still has an int32 length.
constexpr size_t kMaxEncodable = static_cast<size_t>(std::numeric_limits<int32_t>::max() / 4) * 3;

}  // namespace

int32_t base64Decode(size_t length, const char* text, void* out, size_t capacity) noexcept {
  if (length > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return -1;
  if (length == 0) return 0;
  // A last group of two or three characters stands without its padding; a
  // lone character is no byte at all.
  const size_t tail = length % 4;
  if (tail == 1) return -1;
  const auto* in = reinterpret_cast<const unsigned char*>(text);
  auto* dst = static_cast<uint8_t*>(out);

  size_t padding = 0;
  if (tail == 0 && in[length - 1] == '=') padding = in[length - 2] == '=' ? 2 : 1;
  // The short last group, written or implied: its two or three characters.
  const size_t shortGroup = padding != 0 ? 4 - padding : tail;
  const size_t groups = length / 4 - (padding != 0);
  const size_t decoded = groups * 3 + (shortGroup == 0 ? 0 : shortGroup - 1);
  if (decoded > capacity) return -1;

  for (size_t g = 0; g < groups; ++g, in += 4, dst += 3) {
    const uint32_t a = kDecodeTable[in[0]];
    const uint32_t b = kDecodeTable[in[1]];
    const uint32_t c = kDecodeTable[in[2]];
    const uint32_t d = kDecodeTable[in[3]];
    if ((a | b | c | d) & kInvalid) return -1;
    const uint32_t v = a << 18 | b << 12 | c << 6 | d;
    dst[0] = static_cast<uint8_t>(v >> 16);
    dst[1] = static_cast<uint8_t>(v >> 8);
    dst[2] = static_cast<uint8_t>(v);
  }
  if (shortGroup != 0) {
    // "xy", "xyz", "xy==" or "xyz=": the characters before any padding must
    // all be from the alphabet, which also refuses a '=' out of place.
    const uint32_t a = kDecodeTable[in[0]];
    const uint32_t b = kDecodeTable[in[1]];
    const uint32_t c = shortGroup == 3 ? kDecodeTable[in[2]] : 0;
    if ((a | b | c) & kInvalid) return -1;
    const uint32_t v = a << 18 | b << 12 | c << 6;
    dst[0] = static_cast<uint8_t>(v >> 16);
    if (shortGroup == 3) dst[1] = static_cast<uint8_t>(v >> 8);
  }
  return static_cast<int32_t>(decoded);
}

int32_t base64Encode(const void* bytes, size_t count, char* out, size_t capacity) noexcept {
  if (count > kMaxEncodable) return -1;
  const size_t encoded = base64EncodedLength(count);
  if (capacity < encoded) return -1;
  const auto* in = static_cast<const uint8_t*>(bytes);

  const size_t whole = count / 3;
  for (size_t g = 0; g < whole; ++g, in += 3, out += 4) {
    const uint32_t v = uint32_t{in[0]} << 16 | uint32_t{in[1]} << 8 | in[2];
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = kAlphabet[(v >> 6) & 63];
    out[3] = kAlphabet[v & 63];
  }
  const size_t rest = count % 3;
  if (rest != 0) {
    const uint32_t v = uint32_t{in[0]} << 16 | (rest == 2 ? uint32_t{in[1]} << 8 : 0);
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[3] = '=';
  }
  return static_cast<int32_t>(encoded);
}

std::optional<std::string> base64Text(std::span<const uint8_t> bytes) {
  std::string text(base64EncodedLength(bytes.size()), '\0');
  if (base64Encode(bytes.data(), bytes.size(), text.data(), text.size()) < 0) return std::nullopt;
  return text;
}

}  // namespace talvenrik
