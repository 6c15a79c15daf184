#pragma once

// Test helper: a heap copy of some bytes with no slack after them, so that
// AddressSanitizer reports any read past the end of the input.

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace talvenrik::testing {

class ExactBuffer {
 public:
  explicit ExactBuffer(std::span<const uint8_t> bytes)
      : size_(bytes.size()), data_(new uint8_t[bytes.size()]) {
    if (size_ != 0) std::memcpy(data_.get(), bytes.data(), size_);
  }
  ExactBuffer(std::initializer_list<uint8_t> bytes)
      : ExactBuffer(std::span<const uint8_t>(bytes.begin(), bytes.size())) {}

  [[nodiscard]] std::span<const uint8_t> span() const { return {data_.get(), size_}; }

 private:
  size_t size_;
  std::unique_ptr<uint8_t[]> data_;
};

}  // namespace talvenrik::testing
