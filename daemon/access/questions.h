#pragma once

// Questions put to persons through their apps, and the notice that takes a
// settled, lapsed or withdrawn question down at every recipient.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace talvenrik {

enum class QuestionKind : std::uint8_t { Attach = 0, Terminate = 1, Capability = 2, Structure = 3 };

// One person asked: the client's connection number and the session through
// which the person was asked. A recipient with session 0 is never told.
struct QuestionRecipient {
  std::uint32_t client = 0;
  std::uint32_t session = 0;
};

// A question-closed notice the client's attachment could not take yet.
struct PendingNotice {
  std::uint8_t kind = 0;
  std::uint32_t number = 0;
  std::uint32_t session = 0;

  bool operator==(const PendingNotice&) const = default;
};

// The size a held notice counts for. A client holding more than this many
// bytes of them (304 notices) is closed rather than made to hold another.
inline constexpr std::size_t kPendingNoticeBytes = 12;
inline constexpr std::size_t kHeldNoticeLimitBytes = 3636;

// The client's own attach or terminate question.
struct OwnQuestion {
  bool terminate = false;
  std::uint32_t number = 0;
  std::vector<QuestionRecipient> recipients;
};

inline constexpr std::size_t kQuestionClosedNoticeSize = 10;

// Notice type 6: the kind, the question's number and the recipient's own
// session, little-endian.
[[nodiscard]] constexpr std::array<std::uint8_t, kQuestionClosedNoticeSize> questionClosedNotice(
    const PendingNotice& notice) noexcept {
  std::array<std::uint8_t, kQuestionClosedNoticeSize> bytes{};
  bytes[0] = 6;
  bytes[1] = notice.kind;
  for (int i = 0; i < 4; ++i) {
    bytes[2 + i] = static_cast<std::uint8_t>(notice.number >> (8 * i));
    bytes[6 + i] = static_cast<std::uint8_t>(notice.session >> (8 * i));
  }
  return bytes;
}

}  // namespace talvenrik
