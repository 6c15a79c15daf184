#pragma once

// The OSC 3008 contexts and OSC 7501 status reports as a terminal snapshot
// carries them.

#include <cstdint>
#include <string_view>

#include "terminal/osc/osc_state.h"
#include "terminal/osc/osc_validators.h"

namespace talvenrik {

struct ByteReader;
struct ByteWriter;

inline constexpr uint64_t kMaxContextIdBytes = 64;
inline constexpr uint64_t kMaxContextFieldBytes = 255;

// One context as read: views into the input of its id and of its 18 fields
// in the order of the OSC 3008 keys ("type" ... "signal"), empty when absent.
struct ContextRecord {
  std::string_view id;
  std::string_view fields[kContextKeyCount];

  // Writes the id and the 18 fields as texts.
  static void encode(ByteWriter& writer, const OscContext& context);
  // Reads one context: an id of 1 to 64 printable ASCII bytes, fields of at
  // most 255 bytes that each pass their key's check, and "exit", "status"
  // and "signal" only for the last ended context. A fault clears the
  // reader's ok flag; the views read so far stay, the rest are empty.
  [[nodiscard]] static ContextRecord read(ByteReader& reader, bool ended);
};

}  // namespace talvenrik
