/*
 * Decodes a table of runs and then a table of spans from one ByteReader, whose ok flag carries the
 * failures. readBounded limits single values, while readMeasuredRuns checks how the values fit
 * together. A refusal returns whatever was decoded before it, so callers must test reader.ok
 * before using the tables.
 */
#include "workspace/measured_runs.h"

namespace talvenrik {

namespace {

// A varint of at most `max`; a larger one clears the reader's flag.
uint32_t readBounded(ByteReader& reader, uint64_t max) {
  const uint64_t value = reader.readVarint();
  if (!reader.ok || value > max) {
    reader.ok = false;
    return 0;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

MeasuredRuns readMeasuredRuns(ByteReader& reader) {
  MeasuredRuns tables;
  const uint32_t runs = readBounded(reader, kMaxMeasuredRuns);
  // Each run takes at least four bytes: a count beyond what is left is
  // refused before anything is reserved.
  if (!reader.ok || runs > reader.remaining() / 4) {
    reader.ok = false;
    return tables;
  }
  tables.runs.reserve(runs);
  uint32_t position = 0;
  uint64_t widths = 0;
  for (uint32_t i = 0; i < runs && reader.ok; ++i) {
    MeasuredRun run;
    run.start = readBounded(reader, kMaxMeasuredOffset);
    run.end = readBounded(reader, kMaxMeasuredOffset);
    run.widthBefore = reader.readVarint();
    run.width = readBounded(reader, kMaxMeasuredWidth);
    // Runs must tile the text without gaps: after a run 0..5 of width 40, the next must start at 5
    // with widthBefore 40.
    if (!reader.ok || run.start != position || run.end <= run.start || run.widthBefore != widths || run.width == 0) {
      reader.ok = false;
      break;
    }
    position = run.end;
    widths += run.width;
    tables.runs.push_back(run);
  }
  const uint32_t spans = readBounded(reader, kMaxMeasuredRuns);
  if (!reader.ok || spans > reader.remaining() / 3) {
    reader.ok = false;
    return tables;
  }
  tables.spans.reserve(spans);
  for (uint32_t i = 0; i < spans && reader.ok; ++i) {
    MeasuredSpan span;
    span.run = readBounded(reader, kMaxMeasuredRuns);
    span.start = readBounded(reader, kMaxMeasuredOffset);
    span.end = readBounded(reader, kMaxMeasuredOffset);
    // The index test comes first because the later tests look up that run. An empty span, start
    // equal to end, passes.
    if (!reader.ok || span.run >= tables.runs.size() || span.start < tables.runs[span.run].start ||
        span.end > tables.runs[span.run].end || span.start > span.end) {
      reader.ok = false;
      break;
    }
    tables.spans.push_back(span);
  }
  return tables;
}

}  // namespace talvenrik
