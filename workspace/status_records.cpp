/*
 * Copies the terminal's status records, trims them to what may be published and writes them out in
 * chunks. A sender starts at index 0 and passes each returned index to the next call until it
 * reaches the list's size. Each chunk repeats the list's revision and total, so the list must not
 * change in between.
 */
#include "workspace/status_records.h"

#include <algorithm>
#include <utility>

#include "core/byte_codec.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {

StatusRecordList buildStatusRecordList(const Terminal& terminal) {
  const StatusList& kept = terminal.statusList;
  StatusRecordList list;
  if (kept.records && kept.count > 0) {
    list.records.reserve(static_cast<std::size_t>(kept.count));
    for (int32_t i = 0; i < kept.count; ++i) list.records.push_back(kept.records[i]);
  }
  return filterStatusRecords(std::move(list));
}

StatusRecordList filterStatusRecords(StatusRecordList list) {
  // Invalid records go first, so they take no place among the 256; of 300 valid ones the first 44
  // are then dropped.
  std::erase_if(list.records, [](const StatusRecord& record) { return !record.isValid(); });
  if (list.records.size() > kPublishedStatusLimit) {
    list.records.erase(list.records.begin(),
                       list.records.begin() + static_cast<std::ptrdiff_t>(list.records.size() - kPublishedStatusLimit));
  }
  return list;
}

bool sameStatusRecords(const StatusRecordList& a, const StatusRecordList& b) {
  return std::equal(a.records.begin(), a.records.end(), b.records.begin(), b.records.end(),
                    [](const StatusRecord& x, const StatusRecord& y) { return x.view() == y.view(); });
}

std::size_t encodeStatusChunk(std::vector<std::uint8_t>& bytes, const StatusRecordList& list, std::size_t start) {
  const std::size_t headerStart = bytes.size();
  ByteWriter w{bytes};
  w.putU32(list.revision);
  w.putVarint(list.records.size());
  w.putVarint(start);
  // With 256 records and start 0 the header takes 4 + 2 + 1 = 7 bytes, leaving 65523 for records.
  const std::size_t budget = kStatusChunkBudget - (bytes.size() - headerStart);
  // Records go to a scratch buffer because their count precedes them and is known only once they
  // are fitted.
  std::vector<std::uint8_t> scratch;
  ByteWriter records{scratch};
  std::size_t end = start;
  for (; end < list.records.size(); ++end) {
    const std::size_t before = scratch.size();
    StatusRecord::encode(records, list.records[end]);
    if (scratch.size() > budget) {
      scratch.resize(before);
      break;
    }
  }
  const std::size_t count = end > start ? end - start : 0;
  w.putVarint(count);
  w.putRaw(scratch);
  return start + count;
}

}  // namespace talvenrik
