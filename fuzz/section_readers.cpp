// Fuzz target for the readers of the terminal's side sections of a pane's
// state record: hostile bytes are refused with a status, never read past
// their end, and a section that is accepted and applied to a fresh terminal
// encodes back to the same body.
//
// Input layout: one byte choosing the mode, then the section. The mode's
// value modulo the number of sections picks the reader; an odd value of
// mode / sections first rewrites the section's digest, so that changed
// bytes reach the field checks instead of stopping at the digest.

#include <xxhash.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "handover/terminal/cluster_section.h"
#include "handover/terminal/hyperlink_section.h"
#include "handover/terminal/image_section.h"
#include "handover/terminal/scrollback_section.h"
#include "handover/terminal/soft_font_section.h"
#include "handover/terminal/sound_section.h"
#include "terminal/parser/terminal.h"

namespace {

using namespace talvenrik;
using Bytes = std::vector<uint8_t>;

constexpr size_t kMaxInput = 1 << 20;
// The handover's own bounds, with the byte bounds at the input's size.
constexpr ScrollbackLimits kScrollback{kMaxInput, 1000000, 1000000, 0x1000000};
constexpr uint64_t kLinkBytes = 0x100000;
constexpr ClusterLimits kClusters{kMaxInput, 0x7FFF, 0x7FFF, 0x100000};
constexpr ImageLimits kImages{kMaxInput, 0x10000000};
constexpr TekLimits kTek{0x40000, 4096};
constexpr SoundLimits kSound{kMaxInput, 0x1C00000};

void require(bool condition) {
  if (!condition) __builtin_trap();
}

// Applies an accepted section to a fresh terminal and encodes it again.
template <typename Apply, typename Encode>
void roundTrip(std::span<const uint8_t> input, bool accepted, Apply apply, Encode encode) {
  if (!accepted) return;
  auto terminal = std::make_unique<Terminal>();
  if (apply(*terminal, input) != kStateRecordDone) return;
  const StateRecordBytes again = encode(*terminal);
  // Writers write the current version; readers take the older ones too, so
  // the bodies are compared.
  require(again.ok && again.size == input.size());
  require(Bytes(again.data.get() + 2, again.data.get() + again.size - 16) ==
          Bytes(input.begin() + 2, input.end() - 16));
}

void scrollback(std::span<const uint8_t> input) {
  roundTrip(
      input, readScrollbackSection(input, kScrollback).ok,
      [](Terminal& t, std::span<const uint8_t> s) { return applyScrollbackSection(t, s, kScrollback); },
      [](Terminal& t) { return encodeScrollbackSection(t, kScrollback); });
}

void hyperlinks(std::span<const uint8_t> input) {
  roundTrip(
      input, readHyperlinkSection(input, kLinkBytes).ok,
      [](Terminal& t, std::span<const uint8_t> s) { return applyHyperlinkSection(t, s, kLinkBytes); },
      [](Terminal& t) { return encodeHyperlinkSection(t, kLinkBytes); });
}

void clusters(std::span<const uint8_t> input) {
  roundTrip(
      input, readClusterSection(input, kClusters).ok,
      [](Terminal& t, std::span<const uint8_t> s) { return applyClusterSection(t, s, kClusters); },
      [](Terminal& t) { return encodeClusterSection(t, kClusters); });
}

void images(std::span<const uint8_t> input) {
  auto record = std::make_unique<ImageSectionRecord>();
  roundTrip(
      input, readImageSection(input, kImages, *record).ok,
      [](Terminal& t, std::span<const uint8_t> s) { return applyImageSection(t, s, kImages); },
      [](Terminal& t) { return encodeImageSection(t, kImages); });
}

void softFont(std::span<const uint8_t> input) {
  roundTrip(
      input, readSoftFontSection(input, kTek) == kStateRecordDone,
      [](Terminal& t, std::span<const uint8_t> s) { return applySoftFontSection(t, s, kTek); },
      [](Terminal& t) { return encodeSoftFontSection(t, kTek); });
}

void sounds(std::span<const uint8_t> input) {
  roundTrip(
      input, readSoundSection(input, kSound) == kStateRecordDone,
      [](Terminal& t, std::span<const uint8_t> s) { return applySoundSection(t, s, kSound); },
      [](Terminal& t) { return encodeSoundSection(t, kSound); });
}

using Mode = void (*)(std::span<const uint8_t>);
constexpr Mode kModes[] = {scrollback, hyperlinks, clusters, images, softFont, sounds};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  constexpr size_t kModeCount = std::size(kModes);
  const Mode mode = kModes[data[0] % kModeCount];
  std::vector<uint8_t> input(data + 1, data + size);
  if ((data[0] / kModeCount) % 2 == 1 && input.size() >= 18) {
    const size_t body = input.size() - 16;
    const XXH128_hash_t digest = XXH3_128bits(input.data(), body);
    for (int i = 0; i < 8; ++i) {
      input[body + i] = static_cast<uint8_t>(digest.low64 >> (8 * i));
      input[body + 8 + i] = static_cast<uint8_t>(digest.high64 >> (8 * i));
    }
  }
  // The reader gets its own copy, exactly as long as its input.
  mode(input);
  return 0;
}
