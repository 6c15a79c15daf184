// The length-prefixed and counted reads that charge a budget: what they
// accept, what sets the over-limit flag and what is merely malformed.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/byte_codec.h"
#include "core/tests/exact_buffer.h"

namespace talvenrik {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::ExactBuffer;

// Little-endian fields built by the test, in order.
struct Fields {
  Bytes out;
  Fields& u32(uint32_t v) {
    // The temporary writer appends to the vector it is given, so each call adds its field behind
    // the earlier ones.
    ByteWriter{out}.putU32(v);
    return *this;
  }
  Fields& u64(uint64_t v) {
    ByteWriter{out}.putU64(v);
    return *this;
  }
  Fields& text(const std::string& t) {
    // The prefix counts bytes, not characters, and no NUL follows the text.
    u32(static_cast<uint32_t>(t.size()));
    out.insert(out.end(), t.begin(), t.end());
    return *this;
  }
};

// What a read did: whether it succeeded, the over-limit flag, and the ok
// flag's hold on later reads.
struct Outcome {
  bool ok;
  // Set when a budget, cap or count limit refuses the read. Malformed or short input fails with
  // this still false, so callers can tell the two apart.
  bool overLimit;
};

TEST(ByteReaderBudget, Bytes64TakesExactlyWhatIsLeft) {
  // The chain ends in a reference into a temporary that dies with this statement, so the bytes are
  // copied out of it.
  const Bytes exact = Fields{}.u64(3).out;
  Bytes withBytes = exact;
  withBytes.insert(withBytes.end(), {1, 2, 3});
  const ExactBuffer buffer(withBytes);
  ByteReader r(buffer.span());
  EXPECT_EQ(r.readBytes64(3).size(), 3u);
  EXPECT_TRUE(r.ok);

  struct Case {
    uint64_t length;
    uint64_t maximum;
    bool ok;
  };
  // Three bytes follow each length. The first row asks for four, the second passes its maximum of
  // 2, and the third would wrap an end computed as position plus length: 8 + UINT64_MAX gives 7.
  for (const Case c : {Case{4, 10, false}, Case{3, 2, false}, Case{UINT64_MAX, UINT64_MAX, false}}) {
    Bytes bytes = Fields{}.u64(c.length).out;
    bytes.insert(bytes.end(), {1, 2, 3});
    const ExactBuffer b(bytes);
    ByteReader reader(b.span());
    EXPECT_TRUE(reader.readBytes64(c.maximum).empty());
    EXPECT_EQ(reader.ok, c.ok);
  }
}

TEST(ByteReaderBudget, SizedAndCappedBytesChargeTheBudget) {
  struct Case {
    const char* name;
    uint32_t length;
    uint64_t available;  // bytes after the length
    uint64_t budget;
    uint64_t cap;
    Outcome outcome;
    uint64_t budgetAfter;
  };
  // The budget shrinks only when the read succeeds, so 3 bytes from 10 leave 7, while a refused
  // read leaves it as it was. A length past the input is malformed rather than over the limit,
  // because the budget of 10 would have covered its 6 bytes.
  const Case cases[] = {
      {"fits", 3, 3, 10, UINT64_MAX, {true, false}, 7},
      {"exactly the budget", 3, 5, 3, UINT64_MAX, {true, false}, 0},
      {"over the budget", 4, 5, 3, UINT64_MAX, {false, true}, 3},
      {"over the cap", 4, 5, 10, 3, {false, true}, 10},
      {"past the input", 6, 5, 10, UINT64_MAX, {false, false}, 10},
      {"empty", 0, 0, 0, 0, {true, false}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = Fields{}.u32(c.length).out;
    bytes.resize(bytes.size() + c.available, 0x5A);
    const ExactBuffer buffer(bytes);
    ByteReader r(buffer.span());
    ReadBudget budget{.remaining = c.budget};
    // A cap of UINT64_MAX marks the rows that use the read without a cap. The others, including
    // the empty one with its cap of 0, go through the capped read.
    const auto span = c.cap == UINT64_MAX ? r.readSizedBytes(budget) : r.readCappedBytes(budget, c.cap);
    EXPECT_EQ(r.ok, c.outcome.ok);
    EXPECT_EQ(budget.overLimit, c.outcome.overLimit);
    EXPECT_EQ(budget.remaining, c.budgetAfter);
    EXPECT_EQ(span.size(), c.outcome.ok ? c.length : 0u);
  }
}

TEST(ByteReaderBudget, CountChecksTheCounterAndTheBytesLeft) {
  struct Case {
    const char* name;
    uint32_t count;
    uint64_t available;
    uint64_t elementSize;
    uint64_t counter;
    Outcome outcome;
  };
  // The count must fit both the counter and the bytes left. Three elements of 8 bytes need 24, so
  // 23 are too few. The last row has a counter that cannot refuse anything, so only the check
  // against the 8 bytes left stops it, before a caller could reserve room for four billion
  // elements.
  const Case cases[] = {
      {"zero charges nothing", 0, 0, 8, 5, {true, false}},
      {"fits", 2, 16, 8, 5, {true, false}},
      {"over the counter", 6, 48, 8, 5, {false, true}},
      {"more than the bytes hold", 3, 23, 8, 5, {false, false}},
      {"hostile count", 0xFFFFFFFF, 8, 8, UINT64_MAX, {false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = Fields{}.u32(c.count).out;
    bytes.resize(bytes.size() + c.available);
    const ExactBuffer buffer(bytes);
    ByteReader r(buffer.span());
    uint64_t counter = c.counter;
    bool overLimit = false;
    const uint32_t count = r.readCount(counter, c.elementSize, overLimit);
    EXPECT_EQ(r.ok, c.outcome.ok);
    EXPECT_EQ(overLimit, c.outcome.overLimit);
    // A refused count comes back as 0, so a loop over it does nothing.
    EXPECT_EQ(count, c.outcome.ok ? c.count : 0u);
    EXPECT_EQ(counter, c.outcome.ok ? c.counter - c.count : c.counter);
  }
}

TEST(ByteReaderBudget, StringListsChargeTheStringBytes) {
  struct Case {
    const char* name;
    Bytes bytes;
    uint32_t bound;
    uint64_t stringBytes;
    Outcome outcome;
    // What the output holds after the read, even a failed one.
    std::vector<std::string> texts;
  };
  // With 3 string bytes, "ab" leaves 1 and "cd" needs 2, so the read fails with "ab" already in
  // the output. A failed list must therefore not be used. A count of 2 with only six bytes behind
  // it is refused before any text is stored, since two length prefixes alone take eight.
  const Case cases[] = {
      {"two texts", Fields{}.u32(2).text("ab").text("").out, 4, 10, {true, false}, {"ab", ""}},
      {"over the bound", Fields{}.u32(3).text("a").text("b").text("c").out, 2, 10, {false, true}, {}},
      {"over the string bytes", Fields{}.u32(2).text("ab").text("cd").out, 4, 3, {false, true}, {"ab"}},
      {"count past the input", Fields{}.u32(2).text("ab").out, 4, 10, {false, false}, {}},
      {"text past the input", Fields{}.u32(1).u32(9).u32(0).out, 4, 10, {false, false}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ExactBuffer buffer(c.bytes);
    ByteReader r(buffer.span());
    BlobReadBudget budget{.stringBytesLeft = c.stringBytes};
    std::vector<std::string> texts;
    EXPECT_EQ(r.readStringList(budget, &texts, c.bound), c.outcome.ok);
    EXPECT_EQ(r.ok, c.outcome.ok);
    EXPECT_EQ(budget.overLimit, c.outcome.overLimit);
    EXPECT_EQ(texts, c.texts);
    // A checking read without an output agrees.
    ByteReader again(buffer.span());
    // A fresh budget, because the first read has already spent from the other one.
    BlobReadBudget budgetAgain{.stringBytesLeft = c.stringBytes};
    EXPECT_EQ(again.readStringList(budgetAgain, nullptr, c.bound), c.outcome.ok);
  }

  // Lists of short lists: each inner list holds at most 16 texts.
  Fields nested;
  nested.u32(2).u32(1).text("x").u32(0);
  {
    const ExactBuffer buffer(nested.out);
    ByteReader r(buffer.span());
    BlobReadBudget budget{.stringBytesLeft = 100};
    std::vector<std::vector<std::string>> lists;
    ASSERT_TRUE(r.readStringLists(budget, &lists, 2));
    EXPECT_EQ(lists, (std::vector<std::vector<std::string>>{{"x"}, {}}));
    // Only the one byte of "x" is charged. The counts and the length prefixes cost nothing.
    EXPECT_EQ(budget.stringBytesLeft, 99u);
  }
  Fields longInner;
  longInner.u32(1).u32(17);
  // All 17 texts are present and empty, so neither short input nor the string bytes can cause the
  // refusal. Only the inner limit of 16 is left.
  for (int i = 0; i < 17; ++i) longInner.text("");
  {
    const ExactBuffer buffer(longInner.out);
    ByteReader r(buffer.span());
    BlobReadBudget budget{.stringBytesLeft = 100};
    EXPECT_FALSE(r.readStringLists(budget, nullptr, 4));
    EXPECT_TRUE(budget.overLimit);
  }
}

TEST(ByteReaderBudget, BoundedBytesChargeTheBlobBytes) {
  const Bytes bytes = Fields{}.text("abcd").text("ef").out;
  const ExactBuffer buffer(bytes);
  ByteReader r(buffer.span());
  // The four bytes of "abcd" leave 1 of 5, so "ef" is over the limit although its bytes are
  // present.
  BlobReadBudget budget{.blobBytesLeft = 5};
  EXPECT_EQ(r.readBoundedBytes(budget).size(), 4u);
  EXPECT_EQ(budget.blobBytesLeft, 1u);
  EXPECT_TRUE(r.readBoundedBytes(budget).empty());
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(budget.overLimit);
}

TEST(ByteReaderBudget, SmallU64VectorRefusesZeroRepeatsAndMoreThanFour) {
  struct Case {
    const char* name;
    Bytes bytes;
    // Values in the output before the read. They count when repeats are looked for.
    std::vector<uint64_t> before;
    Outcome outcome;
  };
  // Only the fifth value is a matter of limits. A zero, a repeat or a short list makes the input
  // malformed and leaves the flag false.
  const Case cases[] = {
      {"four distinct", Fields{}.u32(4).u64(1).u64(2).u64(3).u64(4).out, {}, {true, false}},
      {"five", Fields{}.u32(5).u64(1).u64(2).u64(3).u64(4).u64(5).out, {}, {false, true}},
      {"a zero", Fields{}.u32(2).u64(1).u64(0).out, {}, {false, false}},
      {"a repeat", Fields{}.u32(2).u64(7).u64(7).out, {}, {false, false}},
      {"already held", Fields{}.u32(1).u64(7).out, {7}, {false, false}},
      {"count past the input", Fields{}.u32(2).u64(7).out, {}, {false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ExactBuffer buffer(c.bytes);
    ByteReader r(buffer.span());
    BlobReadBudget budget;
    // A copy, because the read may add to the vector and the cases are const.
    std::vector<uint64_t> values = c.before;
    EXPECT_EQ(r.readSmallU64Vector(budget, &values), c.outcome.ok);
    EXPECT_EQ(budget.overLimit, c.outcome.overLimit);
  }
  // Without an output, repeats within the list are still refused.
  const Bytes repeated = Fields{}.u32(2).u64(7).u64(7).out;
  ByteReader r(repeated);
  BlobReadBudget budget;
  EXPECT_FALSE(r.readSmallU64Vector(budget, nullptr));
}

TEST(ByteReaderBudget, AFailedReadVoidsEveryLaterRead) {
  const Bytes bytes = Fields{}.u32(9).u32(1).u32(2).out;
  ByteReader r(bytes);
  // The length of 9 fails against this budget. Eight bytes still lie behind it, enough for the u32
  // and u16 reads below, so their zeros come from the failed state and not from the end of the
  // input.
  ReadBudget budget{.remaining = 2};
  EXPECT_TRUE(r.readSizedBytes(budget).empty());
  EXPECT_EQ(r.readU32(), 0u);
  EXPECT_EQ(r.readU16(), 0u);
  EXPECT_EQ(r.readU128(), U128{});
  // U128 with only 8 to 15 bytes left fails.
  const Bytes twelve(12, 1);
  ByteReader shortRead(twelve);
  EXPECT_EQ(shortRead.readU128(), U128{});
  EXPECT_FALSE(shortRead.ok);
}

}  // namespace
}  // namespace talvenrik
