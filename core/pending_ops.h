#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace talvenrik {

// Result codes of PendingOpTable operations that are not ok.  Any other code
// is a start handler's own refusal.
inline constexpr std::uint8_t kPendingBadRequest = 0;         // the request's first field is below 1
inline constexpr std::uint8_t kPendingNoSlot = 3;             // no free request slot
inline constexpr std::uint8_t kPendingStale = 4;              // stale or foreign handle
inline constexpr std::uint8_t kPendingConflict = 6;           // another request or operation holds the key
inline constexpr std::uint8_t kPendingBusy = 7;               // re-entered
inline constexpr std::uint8_t kPendingClockBackwards = 9;     // expiry time before the last pass
inline constexpr std::uint8_t kPendingGenerationsSpent = 10;  // every generation has been issued

// Operation states the table itself sets; the others belong to the owners.
inline constexpr std::uint8_t kPendingWaiting = 1;
inline constexpr std::uint8_t kPendingExpired = 4;

struct PendingStatus {
  std::uint8_t code = 0;
  std::uint8_t ok = 0;
};

// The 56-byte request of a pending operation.  Its first three fields are
// its key; what the rest means belongs to the subsystem that files it.
struct PendingRequest {
  std::int32_t first = 0;
  std::uint32_t padding = 0;  // explicit, so that equality covers all 56 bytes
  std::uint64_t second = 0;
  std::uint64_t third = 0;
  std::array<std::uint8_t, 32> rest{};

  [[nodiscard]] bool sameKey(const PendingRequest& other) const noexcept {
    return first == other.first && second == other.second && third == other.third;
  }
  bool operator==(const PendingRequest&) const = default;
};
static_assert(sizeof(PendingRequest) == 56);

struct PendingRequestSlot {
  PendingRequest request;
  std::uint64_t generation = 0;  // 0: free
};
static_assert(sizeof(PendingRequestSlot) == 64);

struct PendingKey {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  bool operator==(const PendingKey&) const = default;
};

struct PendingHandle {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::uint64_t owner = 0;
  bool operator==(const PendingHandle&) const = default;
};

// What an operation does when its deadline passes.
class PendingCompletion {
 public:
  virtual ~PendingCompletion() = default;
  virtual void expire(std::uint64_t now) = 0;
};

struct PendingOperation {
  PendingKey key;
  PendingHandle handle;
  std::uint8_t state = 0;
  std::unique_ptr<PendingCompletion> completion;
  std::uint64_t deadline = 0;
  bool inUse = false;
};

// Starts the work of a request once the table has a place for it.
class PendingStartHandler {
 public:
  virtual ~PendingStartHandler() = default;
  [[nodiscard]] virtual PendingStatus start(const PendingRequest& request) = 0;
};

// Finishes the work of a request; the result is ok when its high byte is
// set, else its low byte is the code.  It may free the slot (generation 0).
class PendingCompleteHandler {
 public:
  virtual ~PendingCompleteHandler() = default;
  [[nodiscard]] virtual std::uint16_t complete(PendingRequestSlot& slot) = 0;
};

struct PendingAdded {
  PendingStatus status;
  std::uint32_t index = 0;
  std::uint64_t generation = 0;
};

struct PendingFound {
  PendingStatus status;
  PendingOperation* operation = nullptr;  // none when ok and nothing matched
};

// The generation-checked table of pending operations.  Handles carry the
// owner's identity and a generation, so a handle to a freed or reused slot
// is refused.  Not locked: re-entry from a handler is refused instead.
class PendingOpTable {
 public:
  // None when memory is refused.
  [[nodiscard]] static std::unique_ptr<PendingOpTable> create(std::uint64_t owner, std::size_t requestSlots,
                                                              std::size_t operationSlots);

  // Files a request.  An identical request already filed answers with its
  // slot; the start handler runs only for a new request that has a slot and
  // a generation, so nothing is started that the table then refuses.
  [[nodiscard]] PendingAdded add(const PendingRequest& request, PendingStartHandler& start);

  // Runs the handler on the request slot the index and generation name.
  [[nodiscard]] PendingStatus complete(std::uint32_t index, std::uint64_t generation, PendingCompleteHandler& handler);

  // The in-use operation with the handle, when the key matches.
  [[nodiscard]] PendingFound find(const PendingHandle& handle, const PendingKey& key);

  // Expires the waiting operations whose deadline is at or before now.
  [[nodiscard]] PendingStatus expire(std::uint64_t now);

  [[nodiscard]] std::uint64_t owner() const noexcept { return owner_; }
  [[nodiscard]] std::span<const PendingRequestSlot> requests() const noexcept { return {requests_.get(), requestCount_}; }
  // The owners fill and clear the operation slots.
  [[nodiscard]] std::span<PendingOperation> operations() noexcept { return {operations_.get(), operationCount_}; }

 private:
  PendingOpTable() = default;

  std::uint64_t owner_ = 0;
  std::size_t requestCount_ = 0;
  std::size_t operationCount_ = 0;
  std::unique_ptr<PendingRequestSlot[]> requests_;
  std::unique_ptr<PendingOperation[]> operations_;
  std::uint64_t nextGeneration_ = 1;  // 0: exhausted
  std::uint64_t lastExpiry_ = 0;
  bool busy_ = false;
};

}  // namespace talvenrik
