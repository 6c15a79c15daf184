/*
 * Checks the consent notice's bytes against a table: type 3, two little-endian numbers, then the
 * state.
 */
#include "protocol/notices/consent_notice.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace talvenrik {
namespace {

TEST(ConsentNotice, PayloadIsTypeNumbersAndState) {
  struct Case {
    ConsentNotice notice;
    std::optional<std::vector<uint8_t>> payload;
  };
  // 0x04030201 goes out as 01 02 03 04. States 0 and 3 encode while 4 does not, and a zero in
  // either number refuses the notice.
  const Case cases[] = {
      {{1, 2, 0}, std::vector<uint8_t>{0x03, 0x01, 0, 0, 0, 0x02, 0, 0, 0, 0x00}},
      {{0x04030201, 0xFFFFFFFF, 3}, std::vector<uint8_t>{0x03, 0x01, 0x02, 0x03, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0x03}},
      {{1, 2, 4}, std::nullopt},
      {{0, 2, 0}, std::nullopt},
      {{1, 0, 1}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encodeConsentNotice(c.notice), c.payload)
        << c.notice.request << " " << c.notice.secondRequest << " " << int{c.notice.state};
  }
}

}  // namespace
}  // namespace talvenrik
