/*
 * Sends known amounts of data through a pipe to check that input is accepted only up to its limit,
 * and that both directions report a bad descriptor.
 */
#include "core/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace talvenrik {
namespace {

// Reads what a writer thread puts into a pipe, in pieces that cross the
// reader's 65536-byte pieces.
StandardInput readPipe(std::size_t size, uint64_t limit) {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  // The writer needs its own thread: a pipe holds a limited amount, so writing 200000 bytes before
  // reading would block for good. Closing its end is what lets the reader see the end of input.
  std::thread writer([&] {
    const std::vector<uint8_t> bytes(size, 'x');
    EXPECT_TRUE(writeAllStdout(bytes, ends[1]));
    ::close(ends[1]);
  });
  StandardInput input = readStandardInput(limit, ends[0]);
  writer.join();
  ::close(ends[0]);
  return input;
}

TEST(StandardStreams, InputIsReadToItsEndUnderTheLimit) {
  struct Case {
    std::size_t size;
    uint64_t limit;
    bool ok;
  };
  const Case cases[] = {
      {0, 0, true}, {10, 10, true}, {11, 10, false}, {200000, 200000, true}, {200001, 200000, false}, {65536, 65535, false},
  };
  for (const Case& c : cases) {
    const StandardInput input = readPipe(c.size, c.limit);
    EXPECT_EQ(input.ok, c.ok) << c.size << " of " << c.limit;
    if (c.ok) {
      EXPECT_EQ(input.bytes.size(), c.size);
    }
  }
}

TEST(StandardStreams, AWriteToAClosedDescriptorFails) {
  const std::vector<uint8_t> bytes{'a'};
  // Nothing has to be written, so even a bad descriptor succeeds.
  EXPECT_TRUE(writeAllStdout({}, -1));
  EXPECT_FALSE(writeAllStdout(bytes, -1));
  EXPECT_EQ(readStandardInput(10, -1).ok, false);
}

}  // namespace
}  // namespace talvenrik
