#pragma once

// Block contents for the tests, read from RTF, and placed blocks.

#include <gtest/gtest.h>

#include <string>

#include "terminal/blocks/placed_block_table.h"
#include "terminal/blocks/rich_text_reader.h"

namespace talvenrik {

inline BlockContent contentOf(const std::string& rtf) {
  BlockContent content;
  EXPECT_EQ(readRtf(content, reinterpret_cast<const uint8_t*>(rtf.data()), rtf.size()), kRtfRead) << rtf;
  return content;
}

// One block per screen under the same program id 7, told apart by their
// serials 41 (primary) and 42 (alternate) and their texts "hi" and "Hi", at
// row 1 with the column and size given.
inline void addKeyedBlocks(PlacedBlockTable (&tables)[2], int32_t column, int32_t width, int32_t height) {
  BlockContent content;
  content.text = {'h', 'i'};
  BlockStyleRun run;
  run.length = 2;
  content.runs = {run};
  ASSERT_TRUE(content.isWellFormed());
  for (const int screen : {0, 1}) {
    PlacedBlock block;
    block.id = 7;  // the program's id repeats; the serial does not
    block.serial = 41 + static_cast<uint32_t>(screen);
    block.row = 1;
    block.column = column;
    block.widthColumns = width;
    block.heightRows = height;
    block.content = content;
    block.content.text[0] = screen == 0 ? 'h' : 'H';
    tables[screen].records.push_back(block);
  }
}

}  // namespace talvenrik
