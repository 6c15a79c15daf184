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
  if (length % 4 != 0) return -1;
  if (length == 0) return 0;
  const auto* in = reinterpret_cast<const unsigned char*>(text);
  auto* dst = static_cast<uint8_t*>(out);

  size_t padding = 0;
  if (in[length - 1] == '=') padding = in[length - 2] == '=' ? 2 : 1;
  const size_t decoded = length / 4 * 3 - padding;
  if (decoded > capacity) return -1;

  // Whole groups first; a padded last group is decoded apart.
  const size_t groups = length / 4 - (padding != 0);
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
  if (padding != 0) {
    // "xy==" or "xyz=": the characters before the padding must all be from
    // the alphabet, which also refuses a third '='.
    const uint32_t a = kDecodeTable[in[0]];
    const uint32_t b = kDecodeTable[in[1]];
    const uint32_t c = padding == 1 ? kDecodeTable[in[2]] : 0;
    if ((a | b | c) & kInvalid) return -1;
    const uint32_t v = a << 18 | b << 12 | c << 6;
    dst[0] = static_cast<uint8_t>(v >> 16);
    if (padding == 1) dst[1] = static_cast<uint8_t>(v >> 8);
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
