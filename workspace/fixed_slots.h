#pragma once

#include <cstddef>
#include <new>
#include <utility>

namespace talvenrik {

// Up to N values held in place, in order. Slots past the end are raw storage
// that is never written, so a workspace of one window and one tab touches the
// memory of one window and one tab, not of 16 × 32.
template <typename T, std::size_t N>
class FixedSlots {
 public:
  // User-provided so that value-initialising an owner does not zero the
  // whole storage.
  FixedSlots() noexcept {}
  FixedSlots(const FixedSlots& other) {
    for (const T& value : other) emplaceBack(value);
  }
  FixedSlots& operator=(const FixedSlots& other) {
    if (this != &other) {
      clear();
      for (const T& value : other) emplaceBack(value);
    }
    return *this;
  }
  FixedSlots(FixedSlots&& other) noexcept {
    for (T& value : other) emplaceBack(std::move(value));
  }
  FixedSlots& operator=(FixedSlots&& other) noexcept {
    if (this != &other) {
      clear();
      for (T& value : other) emplaceBack(std::move(value));
    }
    return *this;
  }
  ~FixedSlots() { clear(); }

  [[nodiscard]] std::size_t size() const { return count_; }
  [[nodiscard]] bool full() const { return count_ == N; }
  [[nodiscard]] T& operator[](std::size_t index) { return slot(index); }
  [[nodiscard]] const T& operator[](std::size_t index) const { return slot(index); }
  [[nodiscard]] T* begin() { return count_ == 0 ? nullptr : &slot(0); }
  [[nodiscard]] T* end() { return begin() + count_; }
  [[nodiscard]] const T* begin() const { return count_ == 0 ? nullptr : &slot(0); }
  [[nodiscard]] const T* end() const { return begin() + count_; }

  // The caller checks that the slots are not full.
  template <typename... Args>
  T& emplaceBack(Args&&... args) {
    T* value = ::new (static_cast<void*>(storage_ + count_ * sizeof(T))) T(std::forward<Args>(args)...);
    ++count_;
    return *value;
  }
  // Inserts at `index` (at most size()), shifting the later values up.
  void insert(std::size_t index, T value) {
    emplaceBack(std::move(value));
    for (std::size_t i = count_ - 1; i > index; --i) std::swap(slot(i), slot(i - 1));
  }
  // Removes the value at `index`, shifting the later values down.
  void erase(std::size_t index) {
    for (std::size_t i = index; i + 1 < count_; ++i) slot(i) = std::move(slot(i + 1));
    slot(--count_).~T();
  }
  void clear() {
    while (count_ > 0) slot(--count_).~T();
  }

 private:
  T& slot(std::size_t index) { return *std::launder(reinterpret_cast<T*>(storage_ + index * sizeof(T))); }
  const T& slot(std::size_t index) const {
    return *std::launder(reinterpret_cast<const T*>(storage_ + index * sizeof(T)));
  }

  alignas(T) unsigned char storage_[N * sizeof(T)];
  std::size_t count_ = 0;
};

}  // namespace talvenrik
