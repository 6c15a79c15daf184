#pragma once

// Notice type 8: something a pane's program asked of the app that shows the
// pane beyond its screen and metadata: attention, focus, a colour preset, how
// the background image fits, a font or font size.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace talvenrik {

inline constexpr uint64_t kPaneRequestNoticeType = 8;
// The longest colour preset or font name a request carries.
inline constexpr size_t kPaneRequestNameLimit = 256;

enum class PaneRequestKind : uint8_t {
  Attention = 1,      // mode: 0 once, 1 on, 2 off
  Focus = 2,          // nothing more
  ColourPreset = 3,   // name
  BackgroundFit = 4,  // the fit record
  Font = 5,           // name (empty for a size alone), size and size change
  FontSizeReset = 6,  // nothing more
};

struct PaneRequest {
  PaneRequestKind kind = PaneRequestKind::Focus;
  uint8_t mode = 0;
  std::string name;  // well-formed UTF-8, at most 256 bytes
  // How the background image fits: 0 contain, 1 stretch, 2 native, 3 scale;
  // the aspect ratio (0 when not given), the scale (1..64, 0 when not
  // given), whether the fill passes through, and the fill colour 0xRRGGBB.
  uint8_t fit = 0;
  uint16_t aspectWidth = 0;
  uint16_t aspectHeight = 0;
  uint8_t scale = 0;
  uint8_t fillPassThrough = 0;
  uint32_t fillColour = 0;
  // The size asked for (0 unchanged) and the change asked for (0 none).
  double size = 0;
  double sizeChange = 0;

  bool operator==(const PaneRequest&) const = default;
};

// The notice's payload: the type as a varint, the pane's binding number on
// the receiving connection (u32), the kind (u8), then what the kind carries:
// attention its mode (u8); a preset its name (varint length and bytes); a fit
// u8 fit, u16 aspect width, u16 aspect height, u8 scale, u8 pass-through,
// u32 fill colour; a font its name, then the size and the change as
// little-endian IEEE doubles. None for binding 0 or a value out of range.
[[nodiscard]] std::optional<std::vector<uint8_t>> encodePaneRequestNotice(uint32_t pane, const PaneRequest& request);

struct PaneRequestNotice {
  uint32_t pane = 0;
  PaneRequest request;
};
// None unless the payload is exactly one such notice.
[[nodiscard]] std::optional<PaneRequestNotice> decodePaneRequestNotice(std::span<const uint8_t> payload);

}  // namespace talvenrik
