// resume-record: what reading a resume record back costs (the work of
// `talvenrik-host resume-record read`: the record read and checked, replayed
// into terminals, greeted with and turned into the blob), each read in a
// fresh process of its own so that its peak resident size is its own. The
// records are built here: 256 panes of 80x24 snapshots of full
// screens, and one snapshot of the largest screen (1024x1024, past the
// per-snapshot cell limit, so the read refuses it before making anything)
// beside one of 1024x512, the largest a record may restore. For each: the
// record's size, the wall time of a read and the child's peak resident size.
//
//   resume-record [READS]
//   resume-record --read PATH   (one read, as the measured child runs it)

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>
#include <xxhash.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/budget_settings.h"
#include "core/durable_file.h"
#include "resume/record_file_store.h"
#include "resume/resume_record_file.h"
#include "resume/resume_record_read.h"
#include "terminal/codec/snapshot_restore.h"
#include "terminal/codec/terminal_snapshot.h"
#include "terminal/parser/parser.h"
#include "terminal/parser/terminal.h"

namespace talvenrik {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<uint8_t> fullScreenSnapshot(int32_t columns, int32_t rows, uint64_t seed) {
  Terminal terminal;
  terminal.resize(rows, columns, false);
  std::string text;
  for (int32_t row = 0; row < rows; ++row) {
    text += "\x1b[" + std::to_string(31 + (row + seed) % 7) + "m";
    for (int32_t column = 0; column + 1 < columns; ++column) {
      text.push_back(static_cast<char>('a' + (static_cast<uint64_t>(row) * 7 + static_cast<uint64_t>(column) + seed) % 26));
    }
    if (row + 1 < rows) text += "\r\n";
  }
  const auto* data = reinterpret_cast<const uint8_t*>(text.data());
  int32_t left = static_cast<int32_t>(text.size());
  while (left > 0) {
    const int32_t taken = Parser::feed(terminal, data, left);
    if (taken <= 0) break;
    data += taken;
    left -= taken;
  }
  TerminalSnapshot snapshot;
  std::vector<uint8_t> out;
  SnapshotSummary summary;
  if (!snapshot.capture(terminal) || !snapshot.encodeFor(terminal, seed, out, summary)) {
    std::fprintf(stderr, "resume-record: no snapshot of %dx%d\n", columns, rows);
    std::exit(1);
  }
  return out;
}

// A pane with the facts an unbounded restore of its snapshot reports.
ResumePaneEntry paneOf(uint64_t number, std::vector<uint8_t> snapshot) {
  ResumePaneEntry pane;
  pane.paneIdentity = {number, 0x5EED};
  pane.clientMark = number;
  pane.rangeEnd = number;
  Terminal trial;
  SnapshotBaseline baseline;
  const uint8_t restored = restoreTerminalFromSnapshot(trial, snapshot.data(), snapshot.size(), baseline,
                                                       uint64_t{1} << 40, uint64_t{1} << 40);
  if (restored != 0 || !(pane.facts = recordFactsOf(baseline))) {
    std::fprintf(stderr, "resume-record: the snapshot of pane %llu does not restore\n",
                 static_cast<unsigned long long>(number));
    std::exit(1);
  }
  const XXH128_hash_t digest = XXH3_128bits(snapshot.data(), snapshot.size());
  pane.snapshotDigest = {digest.low64, digest.high64};
  pane.snapshot = std::move(snapshot);
  return pane;
}

uint64_t store(const std::string& path, std::vector<ResumePaneEntry> panes) {
  ResumeRecord record;
  for (uint64_t i = 0; i < 4; ++i) record.identities[i] = {i + 1, 0xC11E};
  record.panes = std::move(panes);
  DurableFile file(path);
  RecordFileStore records(file, BudgetSettings{}.recordByteLimit, writeResumeRecordFile);
  if (records.writeAtomically(record) != 0) {
    std::fprintf(stderr, "resume-record: %s was not written\n", path.c_str());
    std::exit(1);
  }
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? static_cast<uint64_t>(status.st_size) : 0;
}

struct Read {
  double ms = 0;
  long peakKiB = 0;
  int status = -1;
  uint64_t blobBytes = 0;
};

Read readOnce(const std::string& path) {
  char blobPath[] = "/tmp/resume-record-blob-XXXXXX";
  const int blob = ::mkstemp(blobPath);
  const Clock::time_point start = Clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(blob, 1);
    execl("/proc/self/exe", "resume-record", "--read", path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  Read read;
  read.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  read.peakKiB = usage.ru_maxrss;
  read.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  struct stat info {};
  if (::fstat(blob, &info) == 0) read.blobBytes = static_cast<uint64_t>(info.st_size);
  ::close(blob);
  ::unlink(blobPath);
  return read;
}

void report(const char* name, const std::string& path, uint64_t size, int reads) {
  Read best;
  for (int i = 0; i < reads; ++i) {
    const Read read = readOnce(path);
    if (i == 0 || read.ms < best.ms) best = read;
  }
  std::printf("%-34s record %9.2f MiB  read exit %d  blob %9.2f MiB  best of %d %8.1f ms  peak RSS %7.1f MiB\n",
              name, static_cast<double>(size) / 1048576.0, best.status,
              static_cast<double>(best.blobBytes) / 1048576.0, reads, best.ms,
              static_cast<double>(best.peakKiB) / 1024.0);
}

}  // namespace
}  // namespace talvenrik

int main(int argc, char** argv) {
  using namespace talvenrik;
  if (argc == 3 && std::string(argv[1]) == "--read") {
    DurableFile file(argv[2]);
    RecordFileStore records(file, BudgetSettings{}.recordByteLimit, writeResumeRecordFile);
    const ResumeReadResult read = runResumeRecordRead(records);
    if (!read.ok) return 1;
    return ::write(1, read.blob.data(), read.blob.size()) == static_cast<ssize_t>(read.blob.size()) ? 0 : 2;
  }
  const int reads = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  char directory[] = "/tmp/resume-record-bench-XXXXXX";
  if (::mkdtemp(directory) == nullptr) return 1;
  const std::string dir = directory;

  std::vector<ResumePaneEntry> panes;
  for (uint64_t i = 1; i <= 256; ++i) panes.push_back(paneOf(i, fullScreenSnapshot(80, 24, i)));
  const uint64_t manySize = store(dir + "/many", std::move(panes));
  report("256 panes of 80x24", dir + "/many", manySize, reads);

  std::vector<ResumePaneEntry> tall;
  tall.push_back(paneOf(1, fullScreenSnapshot(512, 1024, 1)));
  const uint64_t tallSize = store(dir + "/tall", std::move(tall));
  report("one pane of 512x1024 (the limit)", dir + "/tall", tallSize, reads);

  std::vector<ResumePaneEntry> largest;
  largest.push_back(paneOf(1, fullScreenSnapshot(1024, 1024, 1)));
  const uint64_t largestSize = store(dir + "/largest", std::move(largest));
  report("one pane of 1024x1024 (refused)", dir + "/largest", largestSize, reads);

  for (const char* name : {"/many", "/tall", "/largest"}) ::unlink((dir + name).c_str());
  ::rmdir(directory);
  return 0;
}
