/*
 * Moves byte amounts in and out of shared budgets. charge checks both budgets and only then raises
 * both used counts; release lowers them again, and the destructors and move assignments go through
 * it. A moved-from charge keeps no amount, so the same bytes are not given back twice.
 */
#include "core/byte_budget.h"

#include <utility>

namespace talvenrik {

namespace {

// With limit 100, reserve 20 and used 50, n may be at most 30.
bool hasRoom(const ByteBudget& budget, std::uint64_t reserve, std::uint64_t n) {
  // In this order, so that no subtraction wraps.
  return budget.limit >= reserve && budget.limit - reserve >= budget.used && budget.limit - reserve - budget.used >= n;
}

// Stops at zero, since an unsigned count would wrap to a huge value.
void giveBack(ByteBudget& budget, std::uint64_t amount) {
  budget.used = budget.used >= amount ? budget.used - amount : 0;
}

}  // namespace

BudgetCharge::BudgetCharge(BudgetCharge&& other) noexcept
    : first_(std::move(other.first_)),
      second_(std::move(other.second_)),
      amount_(std::exchange(other.amount_, 0)),
      held_(std::exchange(other.held_, false)) {}

BudgetCharge& BudgetCharge::operator=(BudgetCharge&& other) noexcept {
  if (this != &other) {
    // The old charge goes back first; overwriting it would leave its bytes counted for good.
    release();
    first_ = std::move(other.first_);
    second_ = std::move(other.second_);
    amount_ = std::exchange(other.amount_, 0);
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

BudgetCharge::~BudgetCharge() { release(); }

bool BudgetCharge::charge(const std::shared_ptr<ByteBudget>& firstBudget, std::uint64_t firstReserve,
                          const std::shared_ptr<ByteBudget>& secondBudget, std::uint64_t secondReserve,
                          std::uint64_t n) {
  // One unused budget given twice would pass both checks yet pay double: with limit 100 and n 60
  // it would end at 120.
  if (held_ || n == 0 || !firstBudget || !secondBudget || firstBudget == secondBudget) return false;
  // Both checks come before either change, so a refusal leaves both budgets as they were.
  if (!hasRoom(*firstBudget, firstReserve, n) || !hasRoom(*secondBudget, secondReserve, n)) return false;
  firstBudget->used += n;
  secondBudget->used += n;
  first_ = firstBudget;
  second_ = secondBudget;
  amount_ = n;
  held_ = true;
  return true;
}

void BudgetCharge::release() noexcept {
  if (amount_ != 0) {
    if (first_) giveBack(*first_, amount_);
    if (second_) giveBack(*second_, amount_);
    // Makes a second release, such as the destructor's, give nothing back.
    amount_ = 0;
  }
  first_.reset();
  second_.reset();
  held_ = false;
}

SingleBudgetCharge::SingleBudgetCharge(std::shared_ptr<ByteBudget> budget, std::uint64_t amount) noexcept
    : budget_(std::move(budget)), amount_(amount) {}

SingleBudgetCharge::SingleBudgetCharge(SingleBudgetCharge&& other) noexcept
    : budget_(std::move(other.budget_)), amount_(std::exchange(other.amount_, 0)) {}

SingleBudgetCharge& SingleBudgetCharge::operator=(SingleBudgetCharge&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::move(other.budget_);
    amount_ = std::exchange(other.amount_, 0);
  }
  return *this;
}

SingleBudgetCharge::~SingleBudgetCharge() { release(); }

void SingleBudgetCharge::release() noexcept {
  if (amount_ != 0 && budget_) giveBack(*budget_, amount_);
  amount_ = 0;
  budget_.reset();
}

}  // namespace talvenrik
