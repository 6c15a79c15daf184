#pragma once

// Block contents for the tests, read from RTF.

#include <gtest/gtest.h>

#include <string>

#include "terminal/graphics/rich_text_reader.h"

namespace talvenrik {

inline BlockContent contentOf(const std::string& rtf) {
  BlockContent content;
  EXPECT_EQ(readRtf(content, reinterpret_cast<const uint8_t*>(rtf.data()), rtf.size()), kRtfRead) << rtf;
  return content;
}

}  // namespace talvenrik
