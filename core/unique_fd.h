#pragma once

#include <unistd.h>

#include <utility>

namespace talvenrik {

// Owns one file descriptor; -1 when it holds none.
class UniqueFd final {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}

  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

  // The target closes what it held unless that is the very descriptor it
  // receives (two holders of one number must not close it under the other).
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      const int incoming = std::exchange(other.fd_, -1);
      if (fd_ >= 0 && fd_ != incoming) ::close(fd_);
      fd_ = incoming;
    }
    return *this;
  }

  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }

  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  [[nodiscard]] int get() const noexcept { return fd_; }

  // Gives the descriptor up to the caller, leaving -1.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

  // Closes the descriptor and leaves -1.  Returns the result of close(), or
  // the negative value held when there was nothing to close.
  int close() noexcept {
    if (fd_ < 0) return fd_;
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_ = -1;
};

}  // namespace talvenrik
