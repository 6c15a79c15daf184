#pragma once

// Notice type 3: how a consent request that an attachment waits on stands,
// sent when the request is raised and again when it is answered.

#include <cstdint>
#include <optional>
#include <vector>

namespace talvenrik {

inline constexpr uint64_t kConsentNoticeType = 3;

// The notice's state byte as an attachment sends it: the question is out,
// or how it ended without admitting the attachment (1, admitted, is told by
// the attachment's panes, not by this notice).
enum class ConsentDecision : uint8_t { Asked = 0, Refused = 2, TimedOut = 3 };

struct ConsentNotice {
  uint32_t request = 0;
  uint32_t secondRequest = 0;
  uint8_t state = 0;  // 0 waiting for an answer, 1 to 3 the outcome
};

// The ten bytes of a kind-15 notice's payload: the type as a varint, the two
// request numbers as u32 and the state. None for a zero request number or a
// state above 3.
[[nodiscard]] std::optional<std::vector<uint8_t>> encodeConsentNotice(const ConsentNotice& notice);

}  // namespace talvenrik
