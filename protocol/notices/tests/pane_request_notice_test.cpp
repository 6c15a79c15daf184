/*
 * Pins down the pane request notice from both ends. Requests of six kinds are encoded, compared
 * byte by byte at the front and decoded again; a table of requests with one bad value each must
 * not encode; and a good payload damaged in five ways must not decode. The requests start from
 * default fields with only the kind chosen, so a test sets just what it is about.
 */
#include "protocol/notices/pane_request_notice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace talvenrik {
namespace {

PaneRequest requestOf(PaneRequestKind kind) {
  PaneRequest request;
  request.kind = kind;
  return request;
}

TEST(PaneRequestNotice, EachKindReadsBackAsItWasSent) {
  // Several values here sit on the edge of what is accepted: scale 64, colour 0xFFFFFF and a name
  // of full length. The refusal table below goes one past each of them.
  PaneRequest attention = requestOf(PaneRequestKind::Attention);
  attention.mode = 2;
  PaneRequest preset = requestOf(PaneRequestKind::ColourPreset);
  preset.name = "Solarized Dark \xc3\xa9";
  PaneRequest fit = requestOf(PaneRequestKind::BackgroundFit);
  fit.fit = 1;
  fit.aspectWidth = 16;
  fit.aspectHeight = 9;
  fit.scale = 64;
  fit.fillPassThrough = 1;
  fit.fillColour = 0xFFFFFF;
  PaneRequest font = requestOf(PaneRequestKind::Font);
  font.name = std::string(kPaneRequestNameLimit, 'm');
  // Both sizes have exact binary forms, so the comparison after decoding can ask for equality.
  font.size = 13.5;
  font.sizeChange = -1.25;
  const PaneRequest cases[] = {attention, requestOf(PaneRequestKind::Focus), preset, fit, font,
                               requestOf(PaneRequestKind::FontSizeReset)};
  for (const PaneRequest& request : cases) {
    const std::optional<std::vector<uint8_t>> payload = encodePaneRequestNotice(0x01020304, request);
    // The assertion stops the test before an empty result is dereferenced; the size check below
    // does the same for the indexing.
    ASSERT_TRUE(payload) << int(request.kind);
    // The type, then the binding number little-endian, then the kind.
    ASSERT_GE(payload->size(), 6u);
    EXPECT_EQ((*payload)[0], 8);
    EXPECT_EQ((*payload)[1], 0x04);
    EXPECT_EQ((*payload)[4], 0x01);
    EXPECT_EQ((*payload)[5], static_cast<uint8_t>(request.kind));
    const std::optional<PaneRequestNotice> back = decodePaneRequestNotice(*payload);
    ASSERT_TRUE(back) << int(request.kind);
    EXPECT_EQ(back->pane, 0x01020304u);
    EXPECT_EQ(back->request, request) << int(request.kind);
  }
  // A fit is eleven bytes after the kind; a font's sizes are doubles.
  EXPECT_EQ(encodePaneRequestNotice(1, fit)->size(), 6u + 11u);
  // Six bytes up to the kind, two for the name's length, the name itself and two doubles of eight
  // bytes.
  EXPECT_EQ(encodePaneRequestNotice(1, font)->size(), 6u + 2u + kPaneRequestNameLimit + 16u);
}

TEST(PaneRequestNotice, RequestsOutOfRangeAreNotSent) {
  struct Case {
    const char* name;
    uint32_t pane;
    std::function<void(PaneRequest&)> make;
  };
  const Case cases[] = {
      {"binding 0", 0, [](PaneRequest& r) { r.kind = PaneRequestKind::Focus; }},
      {"attention mode 3", 1, [](PaneRequest& r) { r.kind = PaneRequestKind::Attention, r.mode = 3; }},
      {"a preset name of 257 bytes", 1,
       [](PaneRequest& r) { r.kind = PaneRequestKind::ColourPreset, r.name.assign(kPaneRequestNameLimit + 1, 'p'); }},
      {"a preset name that is not text", 1,
       [](PaneRequest& r) { r.kind = PaneRequestKind::ColourPreset, r.name = "bad\xff"; }},
      {"fit 4", 1, [](PaneRequest& r) { r.kind = PaneRequestKind::BackgroundFit, r.fit = 4; }},
      {"scale 65", 1, [](PaneRequest& r) { r.kind = PaneRequestKind::BackgroundFit, r.scale = 65; }},
      {"a fill beyond 24 bits", 1,
       [](PaneRequest& r) { r.kind = PaneRequestKind::BackgroundFit, r.fillColour = 0x1000000; }},
      {"a negative size", 1, [](PaneRequest& r) { r.kind = PaneRequestKind::Font, r.size = -1; }},
      {"an endless size change", 1,
       [](PaneRequest& r) { r.kind = PaneRequestKind::Font, r.sizeChange = std::numeric_limits<double>::infinity(); }},
      {"a size that is no number", 1,
       [](PaneRequest& r) { r.kind = PaneRequestKind::Font, r.size = std::nan(""); }},
  };
  for (const Case& c : cases) {
    // A new request for each case keeps one case's bad value from causing the next one's refusal.
    PaneRequest request;
    c.make(request);
    EXPECT_FALSE(encodePaneRequestNotice(c.pane, request)) << c.name;
  }
}

TEST(PaneRequestNotice, OnlyAWholeNoticeDecodes) {
  PaneRequest attention = requestOf(PaneRequestKind::Attention);
  // An attention notice is seven bytes: type at 0, binding number at 1 to 4, kind at 5 and mode at
  // 6. The damaged copies below rely on these positions.
  const std::vector<uint8_t> good = *encodePaneRequestNotice(3, attention);
  // Shows that the undamaged payload decodes, so the refusals below come from the damage.
  ASSERT_TRUE(decodePaneRequestNotice(good));
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  std::vector<uint8_t> shorter = good;
  shorter.pop_back();
  std::vector<uint8_t> unknownKind = good;
  unknownKind[5] = 7;
  std::vector<uint8_t> otherType = good;
  otherType[0] = 7;
  std::vector<uint8_t> badMode = good;
  badMode[6] = 3;
  for (const std::vector<uint8_t>& payload : {longer, shorter, unknownKind, otherType, badMode}) {
    EXPECT_FALSE(decodePaneRequestNotice(payload));
  }
}

}  // namespace
}  // namespace talvenrik
