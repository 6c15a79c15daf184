#pragma once

// The session's queue of OSC 72 events, in the order the stream posted them,
// until the session hands them to its driving client. Newer events replace
// older ones that they make stale, so the queue holds what the client still
// needs to know.

#include <cstddef>
#include <cstdint>

#include "terminal/osc/effect_stream.h"
#include "terminal/owner/terminal_hooks.h"

namespace talvenrik {

inline constexpr uint64_t kEffectEventQueueLimit = 0x8000;
inline constexpr uint64_t kEffectEventByteLimit = 84017152;

// One queued event; the node owns the copy of its data.
struct EffectEventNode {
  EffectEventNode* next = nullptr;
  EffectEvent event;  // event.data points at the node's own bytes
};

class EffectEventQueue final : public TerminalImageHook {
 public:
  EffectEventNode* head = nullptr;
  EffectEventNode* tail = nullptr;
  uint64_t count = 0;
  uint64_t bytes = 0;
  // Told after each queued event, with the new count and byte total.
  void (*notify)(void* userData, uint64_t count, uint64_t bytes) = nullptr;
  void* notifyUserData = nullptr;

  EffectEventQueue() = default;
  EffectEventQueue(const EffectEventQueue&) = delete;
  EffectEventQueue& operator=(const EffectEventQueue&) = delete;
  ~EffectEventQueue() override;

  bool post(const EffectEvent& event) override;
  // Takes the whole chain out of the queue; the caller frees it with
  // freeEffectEventChain.
  [[nodiscard]] EffectEventNode* take() noexcept;
  // Frees the oldest event, once its receiver took it.
  void popFront() noexcept;
};

void clearEffectEvents(EffectEventQueue& queue) noexcept;
void freeEffectEventChain(EffectEventNode* node) noexcept;

}  // namespace talvenrik
