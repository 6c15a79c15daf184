#pragma once

// Test helpers over finished state records: their bytes, and a digest made
// again after a record was changed on purpose.

#include <xxhash.h>

#include <cstdint>
#include <vector>

#include "handover/records/state_writer.h"

namespace talvenrik::record_test {

inline std::vector<uint8_t> bytesOf(const StateRecordBytes& record) {
  return std::vector<uint8_t>(record.data.get(), record.data.get() + record.size);
}

inline void refreshDigest(std::vector<uint8_t>& record) {
  const XXH128_hash_t digest = XXH3_128bits(record.data(), record.size() - 16);
  for (int i = 0; i < 8; ++i) {
    record[record.size() - 16 + i] = static_cast<uint8_t>(digest.low64 >> (8 * i));
    record[record.size() - 8 + i] = static_cast<uint8_t>(digest.high64 >> (8 * i));
  }
}

}  // namespace talvenrik::record_test
