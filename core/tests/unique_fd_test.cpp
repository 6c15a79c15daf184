/*
 * Checks who owns a file descriptor by opening /dev/null and asking the kernel whether the raw
 * number is still open. The holder's view and the kernel's are compared after destruction, moves,
 * release and close.
 */
#include "core/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <utility>

namespace talvenrik {
namespace {

// F_GETFD changes nothing and fails on a closed number. The answer is meaningful only while
// nothing else opens a descriptor, since the kernel reuses the lowest free number.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int openNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFdTest, ClosesOnDestructionAndMovesOwnership) {
  const int raw = openNull();
  ASSERT_GE(raw, 0);
  {
    UniqueFd holder(raw);
    EXPECT_TRUE(holder.valid());
    UniqueFd moved(std::move(holder));
    EXPECT_FALSE(holder.valid());
    EXPECT_EQ(holder.get(), -1);
    EXPECT_EQ(moved.get(), raw);
    EXPECT_TRUE(isOpen(raw));
  }
  EXPECT_FALSE(isOpen(raw));
}

TEST(UniqueFdTest, MoveAssignmentClosesTheOldDescriptorUnlessItIsTheSame) {
  const int first = openNull();
  const int second = openNull();
  UniqueFd a(first);
  UniqueFd b(second);
  a = std::move(b);
  EXPECT_FALSE(isOpen(first));
  EXPECT_EQ(a.get(), second);
  EXPECT_EQ(b.get(), -1);

  // Two holders of one number: the assignment must not close it.
  UniqueFd twin(second);
  a = std::move(twin);
  EXPECT_TRUE(isOpen(second));
  EXPECT_EQ(a.get(), second);
}

TEST(UniqueFdTest, ReleaseAndCloseLeaveMinusOne) {
  const int raw = openNull();
  UniqueFd holder(raw);
  EXPECT_EQ(holder.release(), raw);
  EXPECT_FALSE(holder.valid());
  EXPECT_TRUE(isOpen(raw));

  // After release no holder owns raw, so a second one adopts it, which also gets it closed.
  UniqueFd again(raw);
  EXPECT_EQ(again.close(), 0);
  EXPECT_EQ(again.get(), -1);
  EXPECT_FALSE(isOpen(raw));
  EXPECT_EQ(again.close(), -1);  // nothing held: the held value comes back
  EXPECT_FALSE(UniqueFd(-5).valid());
  EXPECT_EQ(UniqueFd(-5).close(), -5);
}

}  // namespace
}  // namespace talvenrik
