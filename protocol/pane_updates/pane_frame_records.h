#pragma once

#include <cstdint>

namespace talvenrik::pane_frame_records {

// Record types of a pane frame's body: the host writes them, a client that
// keeps a copy of the pane reads them.
inline constexpr uint8_t kStyleRecord = 1;
inline constexpr uint8_t kLinkRecord = 2;
inline constexpr uint8_t kClusterRecord = 3;
inline constexpr uint8_t kActiveRowRecord = 4;
inline constexpr uint8_t kOtherRowRecord = 5;
inline constexpr uint8_t kSectionRecord = 6;
inline constexpr uint8_t kBlockRecord = 8;
inline constexpr uint8_t kCellRunRecord = 9;
inline constexpr uint8_t kScrollRecord = 10;
inline constexpr uint8_t kStatusRecord = 11;

}  // namespace talvenrik::pane_frame_records
