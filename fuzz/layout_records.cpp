// Fuzz target for the host's workspace record file ("<socket>.layouts"), as
// a damaged file or another host's leftover presents it: bytes must be
// refused or read without touching memory outside the input, a file that is
// read must encode back to the same bytes (the host compares the two to
// skip a rewrite), and each record's plan is built as a restore builds it.
//
// Input layout: the file's bytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "workspace/arrangement.h"
#include "workspace/layout_record.h"

namespace {

using namespace talvenrik;

void require(bool holds) {
  if (!holds) __builtin_trap();
}

void countLeaf(void* context, uint32_t, const PaneLeafData&) { ++*static_cast<std::size_t*>(context); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kRecordFileLimit + 1) return 0;
  // The reader gets its own copy, exactly as long as its input, so that a
  // read past the end is a read past an allocation.
  const std::vector<uint8_t> input(data, data + size);
  const LayoutRecordFileResult read = readLayoutRecordFile(input);
  require(read.verdict == LayoutFileVerdict::Read || read.records.empty());
  require(layoutRecordDiagnostic(read).empty() == (read.verdict == LayoutFileVerdict::Read));
  if (read.verdict != LayoutFileVerdict::Read) return 0;
  require(encodeLayoutRecordFile(read.records) == input);
  for (const WorkspaceRecord& record : read.records) {
    Arrangement arrangement;
    std::size_t leaves = 0;
    if (arrangement.build(record.plan(), countLeaf, &leaves, kBuildFresh)) require(leaves == record.panes.size());
  }
  return 0;
}
