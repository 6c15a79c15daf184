#pragma once

// The writer of handover and resume state records: bounded by a limit, with
// a sizing pass (no buffer: it only counts) and a sticky status.

#include <cstdint>
#include <vector>

namespace talvenrik {

struct StateWriter {
  static constexpr uint16_t kOutOfRoom = 258;

  uint64_t limit = 0;
  std::vector<uint8_t>* buffer = nullptr;  // absent in a sizing pass
  uint64_t length = 0;
  uint16_t status = 0;  // below 256 ok; 256 or more stops all writing

  [[nodiscard]] bool failed() const { return status >= 256; }

  // A u32 little-endian length, then the bytes. Fewer than 4 bytes of room
  // writes nothing; bytes that do not fit after the length leave the length
  // written. Either sets kOutOfRoom.
  void writeBlob32(const uint8_t* bytes, uint32_t count);
};

}  // namespace talvenrik
