#pragma once

// Bytes as a peer receives them, cut into frames: how the attachment's and
// the daemon's tests read back what was sent.

#include <cstdint>
#include <vector>

#include "protocol/frames/frame.h"

namespace talvenrik::test_support {

struct WireFrame {
  uint8_t kind = 0;
  uint32_t paneReference = 0;
  std::vector<uint8_t> payload;
};

// Every whole frame of `wire`, in order; a cut-off or malformed tail ends
// the list.
inline std::vector<WireFrame> cutFrames(const std::vector<uint8_t>& wire) {
  std::vector<WireFrame> frames;
  uint64_t at = 0;
  while (at < wire.size()) {
    FrameHeader header;
    HeaderFault fault = HeaderFault::None;
    if (parseFrameHeader(wire.data() + at, wire.size() - at, header, fault) != HeaderResult::Complete) break;
    const uint8_t* payload = wire.data() + at + header.headerSize;
    frames.push_back({header.kind, header.paneReference,
                      std::vector<uint8_t>(payload, payload + header.payloadLength)});
    at += header.headerSize + header.payloadLength;
  }
  return frames;
}

}  // namespace talvenrik::test_support
