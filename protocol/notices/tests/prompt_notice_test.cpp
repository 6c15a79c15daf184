/*
 * Holds the prompt notice to exact bytes, to a faithful round trip and to its refusals. The tests
 * start from one valid attach question and change it, so a refusal can be laid to the change.
 * Decoding is tried on cut, lengthened and retyped payloads as well.
 */
#include "protocol/notices/prompt_notice.h"

#include <gtest/gtest.h>

#include <string>

namespace talvenrik {
namespace {

// A question that encodes as it stands; the refusal cases need that, or they would pass for the
// wrong reason.
PromptNotice attach() {
  PromptNotice n;
  n.number = 7;
  n.session = 3;
  n.requesterPid = 4242;
  n.requesterPath = "/usr/bin/agent";
  n.label = "helper";
  return n;
}

TEST(PromptNotice, EncodesTheQuestionAndReadsItBack) {
  const std::optional<std::vector<uint8_t>> bytes = encodePromptNotice(attach());
  ASSERT_TRUE(bytes);
  // Type 4 and kind 0 come first, then three little-endian numbers: 4242 is 0x1092, so it reads
  // 0x92, 0x10, 0, 0. The 14 and the 6 are the byte lengths of the path and the label.
  const std::vector<uint8_t> expected = {4, 0, 7, 0, 0, 0, 3, 0, 0, 0, 0x92, 0x10, 0, 0, 14, '/', 'u', 's', 'r',
                                         '/', 'b', 'i', 'n', '/', 'a', 'g', 'e', 'n', 't', 6, 'h', 'e', 'l', 'p',
                                         'e', 'r'};
  EXPECT_EQ(*bytes, expected);
  EXPECT_EQ(decodePromptNotice(*bytes), attach());

  PromptNotice capability = attach();
  capability.kind = PromptKind::Capability;
  capability.requesterPid = 0;
  capability.requesterPath.clear();
  capability.capability = 11;
  capability.level = 2;
  capability.toRequester = 1;
  const std::optional<std::vector<uint8_t>> asked = encodePromptNotice(capability);
  ASSERT_TRUE(asked);
  // Type, kind, three numbers of four bytes, the label with its length byte, then two bytes of
  // capability and one each for level and toRequester. With process id 0 no path is written, not
  // even an empty one.
  EXPECT_EQ(asked->size(), 1 + 1 + 12 + 7 + 4u);
  EXPECT_EQ(decodePromptNotice(*asked), capability);
}

TEST(PromptNotice, RefusesWhatNoPersonShouldBeShown) {
  struct Case {
    const char* what;
    void (*change)(PromptNotice&);
  } cases[] = {
      {"number 0", [](PromptNotice& n) { n.number = 0; }},
      {"session 0", [](PromptNotice& n) { n.session = 0; }},
      {"kind 3", [](PromptNotice& n) { n.kind = static_cast<PromptKind>(3); }},
      {"path without a process", [](PromptNotice& n) { n.requesterPid = 0; }},
      {"long label", [](PromptNotice& n) { n.label = std::string(257, 'a'); }},
      {"label not UTF-8", [](PromptNotice& n) { n.label = "\xff"; }},
      {"path not UTF-8", [](PromptNotice& n) { n.requesterPath = "/bin/\xc3"; }},
      {"long path", [](PromptNotice& n) { n.requesterPath = std::string(65536, 'p'); }},
      {"capability on attach", [](PromptNotice& n) { n.capability = 3; }},
      {"level on terminate", [](PromptNotice& n) { n.kind = PromptKind::Terminate; n.level = 1; }},
      {"capability 41", [](PromptNotice& n) { n.kind = PromptKind::Capability; n.capability = 41; }},
      {"level 3", [](PromptNotice& n) { n.kind = PromptKind::Capability; n.level = 3; }},
      {"whole over 65535", [](PromptNotice& n) { n.requesterPath = std::string(65535, 'p'); }},
  };
  for (const Case& c : cases) {
    // Each case changes a fresh copy, so the changes do not add up.
    PromptNotice n = attach();
    c.change(n);
    EXPECT_FALSE(encodePromptNotice(n)) << c.what;
  }
  PromptNotice edge = attach();
  // Exactly 256 bytes is still allowed; the table above refuses 257.
  edge.label = std::string(256, 'a');
  EXPECT_TRUE(encodePromptNotice(edge));

  std::vector<uint8_t> bytes = *encodePromptNotice(attach());
  // Tries each shorter prefix, from the empty payload to one that lacks just the last byte.
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    EXPECT_FALSE(decodePromptNotice({bytes.data(), cut})) << cut;
  }
  bytes.push_back(0);
  EXPECT_FALSE(decodePromptNotice(bytes));
  bytes.pop_back();
  bytes[0] = 3;
  EXPECT_FALSE(decodePromptNotice(bytes));
}

}  // namespace
}  // namespace talvenrik
