/*
 * Test doubles for the two things an input encoder depends on: the sink it writes to and the
 * terminal whose modes it reads. A test sets statuses, queued, signalAnswer and modes beforehand,
 * drives the encoder, then inspects what was recorded. Both write calls go through take, so they
 * draw on one shared queue of statuses.
 */
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pty/paste.h"
#include "pty/pty_input_encoder.h"
#include "pty/pty_input_sink.h"

namespace talvenrik::testing_support {

// A sink that records what the encoder hands it and answers what the test
// sets up.
class RecordingSink final : public PtyInputSink {
 public:
  struct Write {
    InputKey key;
    ClientIdentity client;
    // A copy, because the span handed in may refer to a buffer that the encoder reuses for its
    // next event.
    std::string bytes;
    // True for writeText and false for writeKeyed, which is how a test tells the two paths apart.
    bool paste = false;
  };

  SinkStatus writeText(InputKey key, ClientIdentity client, const PasteState&,
                     std::span<const uint8_t> bytes) override {
    return take(key, client, bytes, true);
  }
  SinkStatus writeKeyed(InputKey key, ClientIdentity client,
                      std::span<const uint8_t> bytes) override {
    return take(key, client, bytes, false);
  }
  uint64_t queuedBytes(InputKey key) override {
    const auto found = queued.find({key.first, key.second});
    return found == queued.end() ? 0 : found->second;
  }
  void repairPasteDelimiter(InputKey key, std::span<const uint8_t> bytes) override {
    repairs.emplace_back(key, std::string(bytes.begin(), bytes.end()));
  }
  uint32_t signalEffect(std::span<const uint8_t> bytes) override {
    signalQueries.emplace_back(bytes.begin(), bytes.end());
    return signalAnswer;
  }

  // Everything written so far, in order.
  [[nodiscard]] std::string written() const {
    std::string all;
    for (const Write& write : writes) all += write.bytes;
    return all;
  }

  std::vector<Write> writes;
  std::deque<SinkStatus> statuses;  // answered in turn; Written once empty
  // A key that is not listed here counts as having zero bytes queued.
  std::map<std::pair<uint64_t, uint64_t>, uint64_t> queued;
  std::vector<std::pair<InputKey, std::string>> repairs;
  std::vector<std::string> signalQueries;
  uint32_t signalAnswer = 0;

 private:
  // A status is used up even when it refuses the write. With NotNow queued, the first call answers
  // NotNow and records nothing; the next one finds the queue empty, answers Written and is
  // recorded.
  SinkStatus take(InputKey key, ClientIdentity client, std::span<const uint8_t> bytes, bool paste) {
    SinkStatus status = SinkStatus::Written;
    if (!statuses.empty()) {
      status = statuses.front();
      statuses.pop_front();
    }
    if (status == SinkStatus::Written)
      writes.push_back({key, client, std::string(bytes.begin(), bytes.end()), paste});
    return status;
  }
};

// A terminal that answers the modes the test sets.
class FixedModes final : public PtyInputModeSource {
 public:
  PtyInputModes ptyInputModes() const override { return modes; }
  PtyInputModes modes;
};

// The span borrows the text's storage, so the text must outlive it.
inline std::span<const uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace talvenrik::testing_support
