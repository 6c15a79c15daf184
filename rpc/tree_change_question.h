#pragma once

// Notice type 5: the exact tree change an agent asked for, put to a person
// attached to the workspace for approval.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace talvenrik {

struct TreeChangeQuestion {
  uint32_t request = 0;    // the approval's number, answered by consent.respond
  uint32_t recipient = 0;  // the session through which the person is asked
  uint32_t workspace = 0;
  uint64_t revision = 0;   // the workspace's structure revision
  std::string workspaceName;
  std::string method;
  std::string params;      // the held call's params, carried byte for byte
  std::string requesterName;
  std::string requesterPath;  // empty unless the process is known
  uint32_t requesterProcess = 0;
};

inline constexpr uint64_t kTreeChangeNoticeType = 5;

// The notice payload; none when the question is incomplete, its method is no
// tree operation, a text is over its limit or not NUL-free UTF-8, or the
// params are no object that passes the method's parameter schema: a person
// is only ever asked about a call the host could carry out.
[[nodiscard]] std::optional<std::vector<uint8_t>> encodeTreeChangeQuestion(const TreeChangeQuestion& question);

}  // namespace talvenrik
