#pragma once

#include <cstdint>
#include <memory>

#include "core/utf8.h"
#include "terminal/decoding/legacy_charset_decoder.h"
#include "terminal/parser/print_records.h"
#include "terminal/parser/print_transaction.h"

namespace talvenrik {

// Where the parser stands in the byte stream: the state machine, the sequence
// it collects, the decoders of the input and what it printed last. The
// terminal frees `stringBuffer`; a full reset starts the record afresh but
// keeps the input's encoding.
struct SequenceState {
  int32_t parserState = 0;
  int32_t csiParamCount = 0;
  int32_t csiPrivateMarker = 0;
  int32_t csiIntermediate = 0;
  int32_t csiParams[30] = {};
  uint8_t csiSubParamFlags[30] = {};
  uint32_t csiDefaultMask = 0xFFFFFFFFu;
  uint8_t csiOverflow = 0;
  LastSequence lastSequence;
  uint8_t* stringBuffer = nullptr;  // malloc'd; OSC and non-streaming DCS text
  int32_t stringLength = 0;
  int32_t stringCapacity = 0;
  uint8_t oscEndedWithBel = 0;
  int32_t designationTarget = 0;
  uint8_t designation96 = 0;
  uint8_t designationIntermediate = 0;
  Utf8Decoder utf8;
  uint8_t pendingByteKind = 0;
  uint8_t pendingByte = 0;
  // The decoder of a program's legacy-encoded output, kind 0 for UTF-8; its
  // open sequence carries over between reads and is dropped by DOCS.
  LegacyCharsetDecoder legacyDecoder;
  // Set while the bytes fed are UTF-8 (program output without a legacy
  // encoding, or a decoder's output).
  uint8_t transcodedInput = 0;
  LastCluster lastCluster;
  std::unique_ptr<PrintTransaction> printTransaction;
};

}  // namespace talvenrik
