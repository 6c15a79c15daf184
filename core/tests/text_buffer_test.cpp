/*
 * Pins down the text buffer's storage rules: size counts the closing NUL, storage grows to exactly
 * what is needed, and shrinking keeps it. Small helpers build buffers and view their text without
 * the NUL, and the tests compare data pointers to tell reused storage from new. Failed calls must
 * leave text and capacity as they were. Empty text has two forms, size 0 and a lone NUL of size 1,
 * which must compare equal.
 */
#include "core/text_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#ifdef __SANITIZE_ADDRESS__
// Let malloc report a refusal as null so that the refusal paths can be seen.
extern "C" __attribute__((weak)) const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}
#endif

namespace talvenrik {
namespace {

std::string_view textOf(const TextBuffer& b) {
  // Size 0 has to be handled first, since subtracting 1 from it would wrap around.
  return b.size == 0 ? std::string_view{} : std::string_view(b.data, b.size - 1);
}

TextBuffer bufferOf(std::string_view text) {
  TextBuffer b;
  // ASSERT macros work only in functions returning void, so the helpers that return a buffer use
  // EXPECT.
  EXPECT_TRUE(b.assign(text.size(), text.data()).ok);
  return b;
}

// The text with its NUL, so that "" gives size 1; nullptr gives size 0.
TextBuffer spelledOut(const char* text) {
  TextBuffer b;
  if (text != nullptr) {
    EXPECT_TRUE(b.resize(std::strlen(text) + 1).ok);
    // The size is strlen + 1 at this point, so the NUL is copied too.
    std::memcpy(b.data, text, b.size);
  }
  return b;
}

// A refused malloc can be observed only when the sanitizer lets malloc
// return null; skip otherwise.
bool refusalsObservable() {
#ifdef __SANITIZE_ADDRESS__
  // The definition above is weak, so another one in the program may take its place; the setting is
  // therefore read back, not assumed.
  return std::string_view(__asan_default_options()).find("allocator_may_return_null=1") !=
         std::string_view::npos;
#else
  return true;
#endif
}

TEST(TextBufferAssign, StoresTextWithNulCountedInSize) {
  TextBuffer b;
  const TextBufferResult r = b.assign(5, "hello");
  ASSERT_EQ(r.ok, 1);
  EXPECT_EQ(b.size, 6u);
  EXPECT_EQ(b.capacity, 6u);
  EXPECT_EQ(b.data[5], '\0');
  EXPECT_EQ(textOf(b), "hello");
}

TEST(TextBufferAssign, EmptyInputGivesSizeZeroAndKeepsStorage) {
  TextBuffer b = bufferOf("abc");
  char* storage = b.data;
  ASSERT_TRUE(b.assign(0, "x").ok);
  EXPECT_EQ(b.size, 0u);
  EXPECT_EQ(b.data, storage);
  // A null pointer counts as empty input even with a nonzero length.
  ASSERT_TRUE(b.assign(3, nullptr).ok);
  EXPECT_EQ(b.size, 0u);
}

TEST(TextBufferAssign, ShorterTextReusesStorage) {
  TextBuffer b = bufferOf("a longer text");
  char* storage = b.data;
  ASSERT_TRUE(b.assign(2, "hi").ok);
  EXPECT_EQ(b.data, storage);
  // The capacity is still that of "a longer text", 13 characters and a NUL.
  EXPECT_EQ(b.capacity, 14u);
  EXPECT_EQ(b.size, 3u);
  EXPECT_EQ(textOf(b), "hi");
  EXPECT_EQ(b.data[2], '\0');
}

TEST(TextBufferAssign, PartOfItsOwnTextInPlace) {
  TextBuffer b = bufferOf("hello world");
  // The source lies in the buffer's own storage, so it must not be freed or overwritten before it
  // is copied.
  ASSERT_TRUE(b.assign(5, b.data + 6).ok);
  EXPECT_EQ(textOf(b), "world");
  // Here source and destination are the same bytes; size - 1 leaves out the NUL.
  ASSERT_TRUE(b.assign(b.size - 1, b.data).ok);
  EXPECT_EQ(textOf(b), "world");
}

TEST(TextBufferAssign, LongerTextTakesNewExactStorage) {
  TextBuffer b = bufferOf("ab");
  const std::string big(100, 'q');
  ASSERT_TRUE(b.assign(big.size(), big.data()).ok);
  EXPECT_EQ(b.capacity, 101u);
  EXPECT_EQ(textOf(b), big);
  EXPECT_EQ(b.data[100], '\0');
}

TEST(TextBufferAssign, UnrepresentableLengthIsRefusedAndChangesNothing) {
  TextBuffer b = bufferOf("keep");
  // Adding 1 for the NUL to the largest 64-bit value would wrap to 0, so this length is refused
  // before any allocation.
  const TextBufferResult r = b.assign(std::numeric_limits<uint64_t>::max(), "x");
  EXPECT_EQ(r.ok, 0);
  EXPECT_EQ(r.error, kTextErrorUnrepresentable);
  EXPECT_EQ(textOf(b), "keep");
}

TEST(TextBufferAssign, RefusedAllocationIsReportedAndChangesNothing) {
  if (!refusalsObservable()) GTEST_SKIP() << "malloc refusals abort under this sanitizer setup";
  TextBuffer b = bufferOf("keep");
  char* storage = b.data;
  // One less than the maximum still leaves room to count the NUL, so the length is representable
  // and it is the allocation that fails.
  const TextBufferResult r = b.assign(std::numeric_limits<uint64_t>::max() - 1, "x");
  EXPECT_EQ(r.ok, 0);
  EXPECT_EQ(r.error, kTextErrorNoMemory);
  EXPECT_EQ(b.data, storage);
  EXPECT_EQ(b.capacity, 5u);
  EXPECT_EQ(textOf(b), "keep");
}

TEST(TextBufferEquals, BufferAgainstBuffer) {
  struct Case {
    const char* a;  // nullptr: the empty buffer of size 0
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {nullptr, nullptr, true}, {nullptr, "", true},  {"", nullptr, true},   {"", "", true},
      {"a", "a", true},         {"a", "b", false},    {"a", "ab", false},    {"ab", "a", false},
      {nullptr, "a", false},    {"a", nullptr, false}, {"", "a", false},     {"abc", "abd", false},
  };
  for (const Case& c : cases) {
    const TextBuffer a = spelledOut(c.a);
    const TextBuffer b = spelledOut(c.b);
    EXPECT_EQ(a.equals(b), c.equal) << (c.a ? c.a : "(none)") << " vs " << (c.b ? c.b : "(none)");
    // Both directions are checked because equality must be symmetric, also between the two empty
    // forms.
    EXPECT_EQ(b.equals(a), c.equal) << (c.b ? c.b : "(none)") << " vs " << (c.a ? c.a : "(none)");
  }
}

TEST(TextBufferEquals, BufferAgainstBytes) {
  TextBuffer empty;
  EXPECT_TRUE(empty.equals("", 0));
  EXPECT_FALSE(empty.equals("a", 1));

  TextBuffer nulOnly;
  ASSERT_TRUE(nulOnly.resize(1).ok);
  EXPECT_TRUE(nulOnly.equals(nullptr, 0));
  // One NUL byte given as text has length 1 and so differs from empty text, although the stored
  // byte is the same.
  EXPECT_FALSE(nulOnly.equals("\0", 1));

  const TextBuffer letter = bufferOf("a");
  EXPECT_TRUE(letter.equals("a", 1));
  // The stored bytes are also 'a' and NUL, but the last one is the terminator and not part of the
  // text.
  EXPECT_FALSE(letter.equals("a\0", 2));
  EXPECT_FALSE(letter.equals("b", 1));
  EXPECT_FALSE(letter.equals("", 0));
}

TEST(TextBufferCopy, CopyHoldsOwnTextAndStartsWithMarkerCleared) {
  TextBuffer source = bufferOf("title");
  source.marker = 1;
  TextBuffer copy(source);
  EXPECT_EQ(textOf(copy), "title");
  EXPECT_NE(copy.data, source.data);
  EXPECT_EQ(copy.marker, 0);

  TextBuffer target = bufferOf("old");
  // Both markers are set, so a 0 afterwards can only come from copyFrom clearing it.
  target.marker = 1;
  target.copyFrom(source);
  EXPECT_EQ(textOf(target), "title");
  EXPECT_EQ(target.marker, 0);

  const TextBuffer empty;
  // Copying an empty buffer must drop the old text, not leave it in place.
  target.copyFrom(empty);
  EXPECT_EQ(target.size, 0u);
}

TEST(TextBufferCopy, AssignmentCopiesTextAndIgnoresItself) {
  TextBuffer stack[3] = {bufferOf("one"), bufferOf("two"), bufferOf("a third title")};
  // Moving entries down, as a full title stack does.
  stack[0] = stack[1];
  // "two" needs 4 bytes and "a third title" 14, so this assignment also has to grow the storage.
  stack[1] = stack[2];
  stack[2] = TextBuffer{};
  EXPECT_EQ(textOf(stack[0]), "two");
  EXPECT_EQ(textOf(stack[1]), "a third title");
  EXPECT_EQ(stack[2].size, 0u);

  TextBuffer& self = stack[1];
  char* storage = self.data;
  // Both names mean the same object; releasing its storage before copying would destroy the text.
  self = stack[1];
  EXPECT_EQ(self.data, storage);
  EXPECT_EQ(textOf(self), "a third title");

  TextBuffer fromEmpty = bufferOf("x");
  fromEmpty = stack[2];
  EXPECT_EQ(fromEmpty.size, 0u);
}

TEST(TextBufferCopy, MoveTakesTheStorage) {
  TextBuffer source = bufferOf("moved");
  char* storage = source.data;
  TextBuffer moved(std::move(source));
  EXPECT_EQ(moved.data, storage);
  // The source must give up its pointer, or two buffers would hold the same storage.
  EXPECT_EQ(source.data, nullptr);
  EXPECT_EQ(source.size, 0u);
  TextBuffer target = bufferOf("replaced");
  target = std::move(moved);
  EXPECT_EQ(target.data, storage);
  EXPECT_EQ(textOf(target), "moved");
}

TEST(TextBufferResize, GrowsToExactCapacityAndZeroFills) {
  TextBuffer b;
  ASSERT_TRUE(b.resize(7).ok);
  EXPECT_EQ(b.size, 7u);
  EXPECT_EQ(b.capacity, 7u);
  for (uint64_t i = 0; i < b.size; ++i) EXPECT_EQ(b.data[i], '\0');

  std::memcpy(b.data, "abcdefg", 7);
  ASSERT_TRUE(b.resize(10).ok);
  EXPECT_EQ(b.capacity, 10u);
  EXPECT_EQ(std::string_view(b.data, 7), "abcdefg");
  // Growing from 7 to 10 keeps the first seven bytes and clears just the three new ones.
  EXPECT_EQ(std::string(b.data + 7, 3), std::string(3, '\0'));
}

TEST(TextBufferResize, ShrinkLowersSizeOnlyAndRegrowthZeroes) {
  TextBuffer b = bufferOf("abcdef");
  char* storage = b.data;
  const TextBufferResult r = b.resize(3);
  ASSERT_EQ(r.ok, 1);
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(b.size, 3u);
  // "abcdef" and its NUL took 7 bytes, and shrinking gives none of them back.
  EXPECT_EQ(b.capacity, 7u);
  EXPECT_EQ(b.data, storage);
  ASSERT_TRUE(b.resize(6).ok);
  EXPECT_EQ(b.data, storage);
  // The regrowth fits the old storage, where "def" once stood; without zeroing, those letters
  // could reappear.
  EXPECT_EQ(std::string(b.data, 6), std::string("abc\0\0\0", 6));
  ASSERT_TRUE(b.resize(0).ok);
  EXPECT_EQ(b.size, 0u);
}

TEST(TextBufferResize, RefusedAllocationLeavesBufferAsItWas) {
  if (!refusalsObservable()) GTEST_SKIP() << "malloc refusals abort under this sanitizer setup";
  TextBuffer b = bufferOf("keep");
  // resize takes the full size and adds no NUL, so the largest value does not overflow here and
  // fails as a lack of memory instead.
  const TextBufferResult r = b.resize(std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(r.ok, 0);
  EXPECT_EQ(r.error, kTextErrorNoMemory);
  EXPECT_EQ(b.size, 5u);
  EXPECT_EQ(b.capacity, 5u);
  EXPECT_EQ(textOf(b), "keep");
}

}  // namespace
}  // namespace talvenrik
