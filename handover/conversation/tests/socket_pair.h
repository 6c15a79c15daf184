#pragma once

// A connected pair of unix stream sockets for the conversation's tests.

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "core/unique_fd.h"

namespace talvenrik::test_support {

struct StreamPair {
  UniqueFd a;
  UniqueFd b;
  StreamPair() {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    a = UniqueFd(ends[0]);
    b = UniqueFd(ends[1]);
  }
};

}  // namespace talvenrik::test_support
