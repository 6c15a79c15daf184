#pragma once

// What outlives a session or comes before it: the sessions a client lost,
// and a session start that has not completed yet.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_set>

#include "core/byte_budget.h"

namespace talvenrik {

class Daemon;
struct Session;
class Workspace;

// The sessions whose binding a client lost, so that later requests naming
// them can be told apart from requests naming nothing; the oldest go first.
struct LostSessions {
  static constexpr std::size_t kLimit = 32768;
  std::unordered_set<std::uint32_t> ids;
  std::deque<std::uint32_t> order;

  void remember(std::uint32_t sessionId);
  [[nodiscard]] bool contains(std::uint32_t sessionId) const { return ids.contains(sessionId); }
};

struct PendingSessionKey {
  std::uint32_t sessionId = 0;
  std::array<std::uint8_t, 16> paneIdentity{};
};

// A session start under way: it counts against the daemon's session
// capacity and holds its inbound charge until it completes or is given up.
class PendingSessionStart {
 public:
  explicit PendingSessionStart(Daemon& daemon) noexcept;
  virtual ~PendingSessionStart();
  PendingSessionStart(const PendingSessionStart&) = delete;
  PendingSessionStart& operator=(const PendingSessionStart&) = delete;

  [[nodiscard]] virtual PendingSessionKey key() const { return {sessionId, paneIdentity}; }

  Daemon& daemon;
  std::uint32_t sessionId = 0;
  std::array<std::uint8_t, 16> paneIdentity{};
  std::uint32_t requestWord = 0;
  std::array<std::uint8_t, 32> requestBytes{};
  std::unique_ptr<Session> session;
  std::unique_ptr<Workspace> workspace;
  std::shared_ptr<ByteBudget> budget;
  std::uint64_t charged = 0;
};

// A pane as a person finds it: its number and
// workspace as the structure records list them, its session, and the
// program in its foreground ("pane 3 of workspace 1 "dev" (session 3,
// running yes)"), the names escaped (escapeLogText); empty when the
// session is gone.
[[nodiscard]] std::string busyPaneText(const Daemon& daemon, uint32_t sessionId);

}  // namespace talvenrik
