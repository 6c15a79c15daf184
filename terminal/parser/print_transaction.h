#pragma once

#include <cstdint>

namespace talvenrik {

// The record of what the current print changed, which CCH undoes. Any control
// function but CCH voids it by clearing its flags.
struct PrintTransaction {
  uint8_t valid = 0;
  uint8_t recording = 0;

  void voidRecord() noexcept {
    valid = 0;
    recording = 0;
  }
};

}  // namespace talvenrik
