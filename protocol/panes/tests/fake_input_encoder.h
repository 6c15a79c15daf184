/*
 * Stands in for the pty input encoder in tests. submitEvent and sendForClients both end in take,
 * which either returns a status the test has set or appends a Delivery and returns Written. Only
 * submitEvent obeys blockOrdinary, so a test can hold ordinary input back while priority input
 * still goes through. describe flattens an event to short text, which take stores, signalEffect
 * searches for interrupt bytes and delivered joins for comparison.
 */
#pragma once

// An input encoder that records what reaches it, as text a test can compare,
// and answers what the test tells it to.

#include <string>
#include <variant>
#include <vector>

#include "core/byte_codec.h"
#include "pty/pty_input_encoder.h"

namespace talvenrik::testing {

inline constexpr uint8_t kFlushingInterrupt = 0x03;  // ^C with the terminal flushing its input
inline constexpr uint8_t kKeepingInterrupt = 0x1C;   // ^\ with the terminal keeping it

inline U128 id(uint64_t n) { return U128{n, 0}; }

class FakeInputEncoder final : public PtyInputEncoder {
 public:
  struct Delivery {
    U128 attachment;
    U128 client;
    std::string what;
    bool priority = false;
    std::vector<ClientIdentity> targets;
  };

  // The base gets null for both arguments; the overrides below use nothing of it and work on this
  // object's own fields alone.
  FakeInputEncoder() : PtyInputEncoder(nullptr, nullptr) {}

  std::vector<Delivery> deliveries;
  std::vector<U128> repaired;
  SinkStatus answer = SinkStatus::Written;
  U128 refusedOwner;  // Refused for this owner's input, when nonzero
  bool blockOrdinary = false;  // NotNow for everything but interrupts
  uint64_t signalChecks = 0;

  // Built by appending: GCC 12 at -O3 misreads some string concatenations
  // as overlapping copies.
  static std::string describe(const InputEvent& event) {
    // Two keys with physicalKey 4 and 5 read "k4k5", and a last paste piece "ab" reads "p:ab|".
    // Mouse records are only counted, and an event of none of these kinds gives an empty string.
    std::string out;
    if (const auto* text = std::get_if<InputText>(&event.value)) {
      out.append(text->bytes.begin(), text->bytes.end());
    } else if (const auto* keys = std::get_if<std::vector<KeyRecord>>(&event.value)) {
      for (const KeyRecord& key : *keys) {
        out += 'k';
        out += std::to_string(key.physicalKey);
      }
    } else if (const auto* mice = std::get_if<std::vector<MouseRecord>>(&event.value)) {
      out += 'm';
      out += std::to_string(mice->size());
    } else if (const auto* focus = std::get_if<InputFocus>(&event.value)) {
      out += focus->gained == 1 ? "focus1" : "focus0";
    } else if (const auto* paste = std::get_if<InputPaste>(&event.value)) {
      out += "p:";
      out.append(paste->bytes.begin(), paste->bytes.end());
      if (paste->phase == InputPaste::kLast) out += '|';
      if (paste->phase == InputPaste::kAbandoned) out += '!';
    }
    return out;
  }

  uint32_t signalEffect(const InputEvent& event) override {
    ++signalChecks;
    const std::string what = describe(event);
    // The flushing byte is looked for first, so input holding both 0x03 and 0x1C is reported as
    // flushing.
    if (what.find(static_cast<char>(kFlushingInterrupt)) != std::string::npos) return kSignalFlushesInput;
    if (what.find(static_cast<char>(kKeepingInterrupt)) != std::string::npos) return kSignalKeepsInput;
    return kNoSignal;
  }

  SinkStatus submitEvent(InputKey key, ClientIdentity client, const InputEvent& event) override {
    // This returns before take, so a blocked event leaves no delivery and NotNow wins even for
    // refusedOwner.
    if (blockOrdinary) return SinkStatus::NotNow;
    return take(key, client, event, false, {});
  }

  SinkStatus sendForClients(InputKey key, ClientIdentity client, const InputEvent& event,
                            std::span<const ClientIdentity> clients) override {
    return take(key, client, event, true, clients);
  }

  SinkStatus repairAfterWithdrawal(InputKey key) override {
    // Repairs are kept apart from deliveries and succeed whatever `answer` says.
    repaired.push_back(U128{key.first, key.second});
    return SinkStatus::Written;
  }

  [[nodiscard]] std::string delivered() const {
    std::string out;
    for (const Delivery& d : deliveries) {
      if (!out.empty()) out += ' ';
      out += d.what;
    }
    return out;
  }

 private:
  SinkStatus take(InputKey key, ClientIdentity client, const InputEvent& event, bool priority,
                  std::span<const ClientIdentity> clients) {
    const U128 owner{key.first, key.second};
    // The refused owner is tested before the general answer: with `answer` at NotNow its input
    // still comes back Refused.
    if (!refusedOwner.isZero() && owner == refusedOwner) return SinkStatus::Refused;
    if (answer != SinkStatus::Written) return answer;
    // The targets are copied because a span owns nothing and the caller's list may be gone when
    // the test looks.
    deliveries.push_back({owner, U128{client.first, client.second}, describe(event), priority,
                          std::vector<ClientIdentity>(clients.begin(), clients.end())});
    return SinkStatus::Written;
  }
};

}  // namespace talvenrik::testing
