#pragma once

// Notice type 4: a question put to a person, whether a requester may attach
// to a session or end it, or whether a program may use a capability.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace talvenrik {

enum class PromptKind : uint8_t { Attach = 0, Terminate = 1, Capability = 2 };

inline constexpr uint64_t kPromptNoticeType = 4;
inline constexpr std::size_t kPromptPathLimit = 65535;
inline constexpr std::size_t kPromptLabelLimit = 256;
inline constexpr uint16_t kPromptHighestCapability = 40;

struct PromptNotice {
  PromptKind kind = PromptKind::Attach;
  uint32_t number = 0;
  uint32_t session = 0;
  uint32_t requesterPid = 0;     // 0 when the requester is no local process
  std::string requesterPath;     // only with a process id
  std::string label;             // the requester's agent text
  uint16_t capability = 0;       // capability questions only
  uint8_t level = 0;
  uint8_t toRequester = 0;
  bool operator==(const PromptNotice&) const = default;
};

// The payload of a kind-15 notice; none when the notice breaks a rule (a
// zero number or session, a path without a process, a text over its limit
// or not UTF-8, capability fields on an attach or terminate question).
[[nodiscard]] std::optional<std::vector<uint8_t>> encodePromptNotice(const PromptNotice& notice);
// The notice back from a payload; none when it is not a well-formed one.
[[nodiscard]] std::optional<PromptNotice> decodePromptNotice(std::span<const uint8_t> payload);

}  // namespace talvenrik
