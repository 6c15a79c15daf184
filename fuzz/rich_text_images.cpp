// Fuzz target for the readers of rich text and images that a program in a
// pane reaches with a few bytes of output, each on its own so that the
// fuzzer spends its inputs inside them rather than on finding the escape
// that leads there: OSC 7404's rich text, the graphics command's keys, zlib
// inflation, PNG and TIFF decoding, and sixel data.
//
// Input layout: one byte choosing the reader (its value modulo the number of
// readers), then the reader's input. Readers join by adding a row at the end
// (saved inputs keep their reader).

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "core/byte_codec.h"
#include "terminal/blocks/rich_text_reader.h"
#include "terminal/graphics/graphics_command.h"
#include "terminal/graphics/image_decode.h"
#include "terminal/parser/parser.h"
#include "terminal/parser/terminal.h"

namespace {

using namespace talvenrik;
using Bytes = std::vector<uint8_t>;

constexpr size_t kMaxInput = 256 * 1024;
// What one inflation may give: enough for the fuzzer's streams, small enough
// to keep its runs fast.
constexpr int64_t kInflateLimit = 1 << 20;

void require(bool holds) {
  if (!holds) __builtin_trap();
}

// A document that reads is well formed and carries through the terminal
// state's encoding unchanged; one that does not leaves nothing behind.
void richText(std::span<const uint8_t> input) {
  BlockContent content;
  const int32_t status = readRtf(content, input.data(), input.size());
  if (status != kRtfRead) {
    require(content.text.empty() && content.runs.empty() && content.fontCount == 0 && content.colourCount == 0);
    return;
  }
  require(content.isWellFormed());
  Bytes written;
  ByteWriter writer{written};
  BlockContent::encode(writer, content);
  ByteReader reader(written);
  BlockContent back;
  require(BlockContent::read(reader, back) && reader.ok && reader.remaining() == 0);
  Bytes again;
  ByteWriter second{again};
  BlockContent::encode(second, back);
  require(again == written);
}

// The keys and the payload of one APC "G" string: the payload lies inside
// the string the parser was given.
void graphicsKeys(std::span<const uint8_t> input) {
  std::vector<char> text(input.begin(), input.end());
  text.push_back('\0');
  const ParsedGraphicsString parsed = parseGraphicsCommand(text.data(), input.size());
  if (parsed.payloadLength == 0) return;
  require(parsed.payload >= text.data() && parsed.payload + parsed.payloadLength <= text.data() + input.size());
}

// What inflates is exactly what zlib itself makes of the stream.
void inflation(std::span<const uint8_t> input) {
  const PayloadResult result = inflateImagePayload('z', input.data(), input.size(), kInflateLimit);
  if (!result.ok) return;
  require(result.length >= 0 && result.length <= kInflateLimit);
  Bytes expected(static_cast<size_t>(result.length) + 1);
  uLongf produced = expected.size();
  uLong consumed = input.size();
  require(uncompress2(expected.data(), &produced, input.data(), &consumed) == Z_OK);
  require(produced == static_cast<uLongf>(result.length));
  require(produced == 0 || std::memcmp(expected.data(), result.data.get(), produced) == 0);
}

// A decoded picture holds exactly its pixels, and the header check alone
// agrees with the decoding about its size.
void picture(std::span<const uint8_t> input) {
  const DecodedImage image = decodeImagePayload(input.data(), input.size());
  if (image.ok) {
    require(image.width > 0 && image.height > 0 && (image.format == 24 || image.format == 32));
    require(image.byteSize == uint64_t{static_cast<uint32_t>(image.width)} * static_cast<uint32_t>(image.height) *
                                  static_cast<uint32_t>(image.format / 8));
    const PngCheckResult header = decodePngChecked(input.data(), input.size(), nullptr, 0);
    require(header.status == PngStatus::Ok && header.width == image.width && header.height == image.height);
  }
  const DecodedImage inline_ = decodeInlineImage(input.data(), input.size());
  if (inline_.ok) {
    require(inline_.width > 0 && inline_.height > 0);
    require(inline_.byteSize ==
            uint64_t{static_cast<uint32_t>(inline_.width)} * static_cast<uint32_t>(inline_.height) * 4);
  }
}

// The owner drains replies after each feed; an undrained buffer would make
// the parser stop early.
void feedWhole(Terminal& t, const uint8_t* data, size_t size) {
  size_t fed = 0;
  int stalls = 0;
  while (fed < size) {
    const int32_t taken = Parser::feed(t, data + fed, static_cast<int32_t>(size - fed));
    t.replies.replyLength = 0;
    t.replies.longReply = ByteBuffer{};
    if (taken <= 0) {
      if (++stalls > 1) __builtin_trap();
      continue;
    }
    stalls = 0;
    fed += static_cast<size_t>(taken);
  }
}

// The input inside a string the terminal reads whole: `head` opens it, ST
// ends it, so every byte the fuzzer makes is the reader's.
void inTerminal(std::string_view head, std::span<const uint8_t> input) {
  Terminal t;
  t.resize(24, 80, false);
  feedWhole(t, reinterpret_cast<const uint8_t*>(head.data()), head.size());
  feedWhole(t, input.data(), input.size());
  feedWhole(t, reinterpret_cast<const uint8_t*>("\033\\"), 2);
  t.flushPendingScroll();
  t.flushPendingRowDamage();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  const std::span<const uint8_t> input(data + 1, size - 1);
  switch (data[0] % 8) {
    case 0: richText(input); break;
    case 1: graphicsKeys(input); break;
    case 2: inflation(input); break;
    case 3: picture(input); break;
    // OSC 7404 with its keys and payload from the input.
    case 4: inTerminal("\033]7404;", input); break;
    // A graphics command, keys and payload, as a program sends it.
    case 5: inTerminal("\033_G", input); break;
    // Sixel: the DCS parameters, "q" and the data from the input.
    case 6: inTerminal("\033P", input); break;
    // A sixel body after the usual opening.
    case 7: inTerminal("\033P0;1;0q", input); break;
  }
  return 0;
}
