#pragma once

// Helpers of the section tests: terminals fed with program output, records
// re-closed after a deliberate change so that it reaches the field checks,
// and exact-size copies so that a read past the end is caught.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "handover/records/state_writer.h"
#include "handover/records/tests/record_bytes.h"
#include "terminal/parser/parser.h"
#include "terminal/parser/terminal.h"

namespace talvenrik::section_test {

using Bytes = std::vector<uint8_t>;

inline void feedOutput(Terminal& t, std::string_view bytes) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  int32_t offset = 0;
  const auto size = static_cast<int32_t>(bytes.size());
  while (offset < size) {
    const int32_t taken = Parser::feed(t, data + offset, size - offset);
    t.replies.replyLength = 0;
    if (taken == 0) break;
    offset += taken;
  }
}

// One helper for a record's bytes and its digest made again, shared with
// the record tests.
using record_test::bytesOf;
using record_test::refreshDigest;

// A heap copy with nothing after it: AddressSanitizer catches any read past
// the end.
class ExactCopy {
 public:
  explicit ExactCopy(std::span<const uint8_t> bytes) : size_(bytes.size()), data_(new uint8_t[bytes.size()]) {
    if (size_ != 0) std::memcpy(data_.get(), bytes.data(), size_);
  }
  [[nodiscard]] std::span<const uint8_t> span() const { return {data_.get(), size_}; }

 private:
  size_t size_;
  std::unique_ptr<uint8_t[]> data_;
};

// Runs `read` on every strict prefix and every one-byte change of `record`
// and expects each refused; `read` returns the status or kStateRecordDone.
template <typename Read>
void expectEveryDamageRefused(const Bytes& record, Read read) {
  for (size_t length = 0; length < record.size(); ++length) {
    const ExactCopy prefix(std::span<const uint8_t>(record.data(), length));
    const uint16_t status = read(prefix.span());
    ASSERT_NE(status, kStateRecordDone) << "prefix " << length;
    ASSERT_TRUE(status == kStateRecordMalformed || status == kStateRecordDigestMismatch) << "prefix " << length;
  }
  for (size_t at = 0; at < record.size(); ++at) {
    Bytes changed = record;
    changed[at] ^= 0x5A;
    const ExactCopy copy(changed);
    const uint16_t status = read(copy.span());
    ASSERT_NE(status, kStateRecordDone) << "byte " << at;
    if (at >= 2) {
      ASSERT_EQ(status, kStateRecordDigestMismatch) << "byte " << at;
    }
  }
}

}  // namespace talvenrik::section_test
