#pragma once

#include <cstdint>
#include <memory>

namespace talvenrik {

// A byte budget shared (by reference count) between its owner and every
// charge against it.  The counts are plain numbers changed on the loop thread.
struct ByteBudget {
  std::uint64_t limit = 0;
  std::uint64_t used = 0;
};

// Bytes charged at once against two budgets (a client's and the aggregate).
// Move-only; the bytes go back when the charge is released or destroyed.
class BudgetCharge {
 public:
  BudgetCharge() noexcept = default;
  BudgetCharge(BudgetCharge&& other) noexcept;
  BudgetCharge& operator=(BudgetCharge&& other) noexcept;
  BudgetCharge(const BudgetCharge&) = delete;
  BudgetCharge& operator=(const BudgetCharge&) = delete;
  ~BudgetCharge();

  // Charges n bytes to both budgets when each keeps its reserve free:
  // limit >= reserve and limit - reserve - used >= n.  Refused for n = 0, a
  // missing budget, one budget given twice, or while this charge is held
  // (a second charge would lose track of the first).
  [[nodiscard]] bool charge(const std::shared_ptr<ByteBudget>& firstBudget, std::uint64_t firstReserve,
                            const std::shared_ptr<ByteBudget>& secondBudget, std::uint64_t secondReserve,
                            std::uint64_t n);

  // Gives the bytes back to both budgets and drops the references.
  void release() noexcept;

  [[nodiscard]] bool held() const noexcept { return held_; }
  [[nodiscard]] std::uint64_t amount() const noexcept { return amount_; }

 private:
  std::shared_ptr<ByteBudget> first_;
  std::shared_ptr<ByteBudget> second_;
  std::uint64_t amount_ = 0;
  bool held_ = false;
};

// Bytes charged against one budget; whoever makes the charge has already
// added amount to the budget's used count.  Move-only; the bytes go back when
// it is released or destroyed.
class SingleBudgetCharge {
 public:
  SingleBudgetCharge() noexcept = default;
  SingleBudgetCharge(std::shared_ptr<ByteBudget> budget, std::uint64_t amount) noexcept;
  SingleBudgetCharge(SingleBudgetCharge&& other) noexcept;
  SingleBudgetCharge& operator=(SingleBudgetCharge&& other) noexcept;
  SingleBudgetCharge(const SingleBudgetCharge&) = delete;
  SingleBudgetCharge& operator=(const SingleBudgetCharge&) = delete;
  ~SingleBudgetCharge();

  void release() noexcept;

  [[nodiscard]] std::uint64_t amount() const noexcept { return amount_; }

 private:
  std::shared_ptr<ByteBudget> budget_;
  std::uint64_t amount_ = 0;
};

}  // namespace talvenrik
