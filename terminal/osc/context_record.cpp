/*
 * Writes status reports and contexts into a snapshot's byte form and reads contexts back, checking
 * them on the way. Fields carry no tags, so their order is the format, and ContextRecord::read
 * must follow the order its encode writes. A fault is passed on through the reader's ok flag.
 */
#include "terminal/osc/context_record.h"

#include <algorithm>

#include "core/byte_codec.h"
#include "terminal/osc/osc_validators.h"

namespace talvenrik {
namespace {

// Checks the length against both limits before taking the bytes. The result points into the
// reader's input, which must outlive it.
std::string_view readView(ByteReader& reader, uint64_t maxLength) {
  const uint64_t length = reader.readVarint();
  if (!reader.ok || length > maxLength || length > reader.remaining()) {
    reader.ok = false;
    return {};
  }
  const std::span<const uint8_t> bytes = reader.readSpan(length);
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

void StatusRecord::encode(ByteWriter& writer, const StatusRecord& record) {
  const StatusRecordView v = record.view();
  for (const std::string_view text : {v.id, v.app, v.title, v.message}) writer.putString(text);
  writer.putU8(v.state);
  writer.putU8(v.reason);
  writer.putZigzag(v.progress);
}

void ContextRecord::encode(ByteWriter& writer, const OscContext& context) {
  writer.putString(context.identifier.text());
  for (const TextBuffer& field : context.keys) writer.putString(field.text());
}

ContextRecord ContextRecord::read(ByteReader& reader, bool ended) {
  ContextRecord record;
  const std::string_view id = readView(reader, kMaxContextIdBytes);
  if (!reader.ok || id.empty() || !std::all_of(id.begin(), id.end(), [](char c) { return c >= 32 && c <= 126; })) {
    reader.ok = false;
    return record;
  }
  record.id = id;
  for (int32_t i = 0; i < kContextKeyCount; ++i) {
    const std::string_view field = readView(reader, kMaxContextFieldBytes);
    if (!reader.ok) return record;
    // "exit", "status" and "signal": only a context that has ended has them.
    if (!field.empty() && ((!ended && i >= kFirstEndKey) || !isValidContextField(i, field.size(), field.data()))) {
      reader.ok = false;
      return record;
    }
    record.fields[i] = field;
  }
  return record;
}

}  // namespace talvenrik
