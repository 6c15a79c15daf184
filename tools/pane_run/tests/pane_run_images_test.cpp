// End-to-end: a program in a real pane sends images (graphics commands, OSC
// 1337 files, sixels) and reads the terminal's answers; pane-run --images
// reports what the terminal stored.

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tools/test_support/tool_run.h"

namespace {

// Checks what pane-run --images reports against what a client program inside the pane saw. Each
// test names a scenario to runScenario, which runs the Python client under pane-run, cuts the
// report off the printed output and reads the client's answers and computed values back from a
// file. The tests then compare answers as raw bytes, mostly built with reply(), and look for
// image, placement and store lines in the report. Pixel checksums come from the client through the
// expect map. Every test stops first on a status other than 0, because the rest means nothing
// then.
struct ImagesRun {
  int status = -1;
  std::string report;                        // the lines after the screen, from "cursor" on
  std::vector<std::string> replies;          // one per command, as bytes
  std::map<std::string, std::string> expect;  // values the program computed
};

// Takes two digits at a time, so "1b5f" becomes ESC and an underscore. A last digit without a
// partner is dropped, and std::stoi throws on a pair without a hex digit.
std::string fromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Runs the scenario of graphics_client.py in a pane of pane-run --images.
// Only a guard against a scenario that never ends: the budget scenario
// stores and evicts over a thousand images, which under the sanitizers on a
// loaded machine took more than a minute.
constexpr int kScenarioLimitSeconds = 240;

// Without a private directory the result keeps status -1, which the callers' status check turns
// into a failure.
ImagesRun runScenario(const std::string& scenario, char* const* environment = environ) {
  char directory[] = "/tmp/pane-run-images-XXXXXX";
  ImagesRun run;
  if (::mkdtemp(directory) == nullptr) return run;
  const std::string replies = std::string(directory) + "/replies";
  const tool_test::ToolRun ran =
      tool_test::runTool(PANE_RUN_PATH,
                         {"--images", "--", "python3", std::string(PANE_RUN_DATA) + "/graphics_client.py", scenario,
                          replies, directory},
                         "", environment, directory, kScenarioLimitSeconds);
  run.status = ran.status;
  // The newline in the pattern ties the match to the start of a line, and the +1 then drops it, so
  // the report begins with "cursor". Without a match the report stays empty.
  const size_t cursor = ran.out.find("\ncursor ");
  if (cursor != std::string::npos) run.report = ran.out.substr(cursor + 1);
  std::istringstream lines(tool_test::slurp(replies));
  for (std::string line; std::getline(lines, line);) {
    // A line with nothing after the prefix still adds an empty string. Tests rely on that: a
    // command without an answer keeps its place, so indexes into replies match the order of the
    // commands.
    if (line.rfind("reply ", 0) == 0) run.replies.push_back(fromHex(line.substr(6)));
    if (line.rfind("expect ", 0) == 0) {
      // For "expect crc7=1a2b" the equals sign is at 11, so the key is the 4 characters from 7 on,
      // "crc7", and the value starts at 12.
      const size_t equals = line.find('=');
      run.expect[line.substr(7, equals - 7)] = line.substr(equals + 1);
    }
  }
  (void)std::system(("rm -rf " + std::string(directory)).c_str());
  return run;
}

// Frames a graphics answer as the terminal sends it: ESC _ G, the address, a semicolon, the text,
// ESC backslash.
std::string reply(const std::string& address, const std::string& text) {
  return "\x1b_G" + address + ";" + text + "\x1b\\";
}

TEST(PaneRunImages, APngIsStoredPlacedAndAnswered) {
  const ImagesRun run = runScenario("png");
  ASSERT_EQ(run.status, 0) << run.report;
  ASSERT_EQ(run.replies, (std::vector<std::string>{reply("i=7", "OK")}));
  // The whole report is compared, so a stray image or placement would fail too. Format 32 takes 4
  // bytes a pixel: 3 x 2 x 4 = 24.
  EXPECT_EQ(run.report, "cursor 1,0\n"
                        "image 7 number=0 3x2 format=32 frames=1 bytes=24 shown=1 crc=" +
                            run.expect.at("crc7") +
                            "\n"
                            "placement 7 at 0,0 cells 0x0 display=0x0 screen=0\n"
                            "store images=1 placements=1 bytes=24 budget=268435456\n");
}

TEST(PaneRunImages, RgbPngsBadChecksumsAndRawPixels) {
  const ImagesRun run = runScenario("formats");
  ASSERT_EQ(run.status, 0) << run.report;
  EXPECT_EQ(run.replies, (std::vector<std::string>{reply("i=1", "OK"), reply("i=2", "OK"), reply("i=3", "OK"),
                                                   reply("i=4", "OK")}));
  const std::string crc1 = run.expect.at("crc1");
  const std::string crc3 = run.expect.at("crc3");
  // Format 24 takes 3 bytes a pixel, so 4 x 2 gives 24 bytes. shown=0 means the image is stored
  // without a placement.
  EXPECT_NE(run.report.find("image 1 number=0 4x2 format=24 frames=1 bytes=24 shown=0 crc=" + crc1), std::string::npos)
      << run.report;
  // Held to crc1 as well: image 2 must decode to the same pixels as image 1.
  EXPECT_NE(run.report.find("image 2 number=0 4x2 format=24 frames=1 bytes=24 shown=0 crc=" + crc1), std::string::npos)
      << run.report;
  EXPECT_NE(run.report.find("image 3 number=0 2x2 format=24 frames=1 bytes=12 shown=1 crc=" + crc3), std::string::npos)
      << run.report;
  // The zlib form holds the same pixels, placed after the first.
  EXPECT_NE(run.report.find("image 4 number=0 2x2 format=24 frames=1 bytes=12 shown=1 crc=" + crc3), std::string::npos)
      << run.report;
  EXPECT_NE(run.report.find("placement 4 at 1,0 cells 0x0"), std::string::npos) << run.report;
  // Images 3 and 4 are 2 pixels wide and take one column each, at 0 and 1, which leaves the cursor
  // in column 2.
  EXPECT_NE(run.report.find("cursor 2,0\n"), std::string::npos) << run.report;
}

TEST(PaneRunImages, RefusalsAreExactAndLeaveTheStoreEmpty) {
  const ImagesRun run = runScenario("refusals");
  ASSERT_EQ(run.status, 0) << run.report;
  std::vector<std::string> expected = {
      reply("i=9", "ENOENT:image not found"),
      reply("i=10", "EINVAL:png decode failed"),
      reply("i=11", "EINVAL:png decode failed"),
      reply("i=12", "EINVAL:png decode failed"),
      reply("i=13", "EINVAL:png decode failed"),
      reply("i=14", "EINVAL:payload size mismatch"),
      reply("i=15", "EINVAL:image too large"),
      reply("i=16", "EINVAL:chunk too large"),
  };
  // Files, links, a FIFO (which would block whoever opened it), a device
  // and a path climbing out: nothing is opened.
  for (int i = 0; i < 10; ++i) expected.push_back(reply("i=17", "ENOTSUP:file transport unavailable"));
  expected.push_back(reply("i=18", "ENOTSUP:shared memory unavailable"));
  expected.push_back(reply("i=19", "ENOTSUP:unsupported transport"));
  expected.push_back("");  // q=1: the OK is dropped
  expected.push_back(reply("i=21", "ENOENT:image not found"));
  expected.push_back("");  // q=2: nothing
  // Compares order and number as well: 23 entries, so one answer missing or too many fails even if
  // the others are right.
  EXPECT_EQ(run.replies, expected);
  EXPECT_NE(run.report.find("store images=1 placements=0 bytes=12 budget=268435456"), std::string::npos)
      << run.report;  // only image 20, stored quietly
}

TEST(PaneRunImages, ReplacingDeletingAndRunningOutOfSlots) {
  const ImagesRun run = runScenario("store");
  ASSERT_EQ(run.status, 0) << run.report;
  // Four commands on images 5 and 3, then 31 that fill the store, then the one that finds no slot.
  ASSERT_EQ(run.replies.size(), 4u + 31u + 1u);
  EXPECT_EQ(run.replies[0], reply("i=5", "OK"));
  EXPECT_EQ(run.replies[1], reply("i=5", "OK"));
  EXPECT_EQ(run.replies[3], reply("i=3", "OK"));
  EXPECT_EQ(run.replies.back(), reply("i=200", "ENOSPC:no image slot"));
  // Image 5 once, shown by its second placement only.
  EXPECT_EQ(run.report.find("image 5 "), run.report.rfind("image 5 "));
  // Equal first and last positions rule out a second match, and the next check shows there is one.
  // The space after the number keeps "placement 50" from matching.
  EXPECT_EQ(run.report.find("placement 5 "), run.report.rfind("placement 5 "));
  EXPECT_NE(run.report.find("placement 5 at 1,0"), std::string::npos) << run.report;
  EXPECT_EQ(run.report.find("image 3 "), std::string::npos);
  // Image 5 and the 31 later ones make 32, and 384 bytes over 32 images is 12 each on average.
  // Image 3 must be gone, or the last of the 31 would have found no slot.
  EXPECT_NE(run.report.find("store images=32 placements=32 bytes=384 "), std::string::npos) << run.report;
}

TEST(PaneRunImages, TheBudgetKeepsTheNewestAndMemoryStaysBounded) {
  // The sanitizer's quarantine would keep freed images mapped; the bound is
  // about what the terminal keeps.
  std::vector<std::string> variables;
  bool sawAsan = false;
  for (char* const* e = environ; *e != nullptr; ++e) {
    std::string v = *e;
    if (v.rfind("ASAN_OPTIONS=", 0) == 0) {
      // Added at the end of the variable, because the sanitizer reads its options in order and a
      // later setting replaces an earlier one. The string is a copy, so the test's own environment
      // stays as it is.
      v += ":quarantine_size_mb=0";
      sawAsan = true;
    }
    variables.push_back(v);
  }
  if (!sawAsan) variables.push_back("ASAN_OPTIONS=quarantine_size_mb=0");
  std::vector<char*> environment;
  // These pointers lead into the strings of variables, so that vector must not change from here
  // until the run is over. The null pointer added next ends the list, as exec expects.
  for (std::string& v : variables) environment.push_back(v.data());
  environment.push_back(nullptr);

  const ImagesRun run = runScenario("budget", environment.data());
  ASSERT_EQ(run.status, 0) << run.report;
  // The store is exactly full: 16 images in 268435456 bytes are 16 MiB each on average.
  EXPECT_NE(run.report.find("store images=16 placements=0 bytes=268435456 budget=268435456"), std::string::npos)
      << run.report;
  EXPECT_EQ(run.report.find("image 1023 "), std::string::npos);
  // With 16 images left and 1039 the newest, 1024 is the oldest survivor and 1023 the last one
  // evicted.
  EXPECT_NE(run.report.find("image 1024 "), std::string::npos);
  EXPECT_NE(run.report.find("image 1039 "), std::string::npos);
  rusage usage{};
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &usage), 0);
  // For RUSAGE_CHILDREN this is the peak of the largest child waited for, not a sum, and it
  // includes children of tests run earlier in this process. The limit of 400 MiB leaves 144 MiB
  // above the image budget.
  EXPECT_LT(usage.ru_maxrss, 400 * 1024) << "peak RSS in KiB";
}

TEST(PaneRunImages, InlineFilesAndExtendedReports) {
  const ImagesRun run = runScenario("inline");
  ASSERT_EQ(run.status, 0) << run.report;
  ASSERT_EQ(run.replies.size(), 9u);
  EXPECT_EQ(run.replies[4], "\x1b]1337;ReportCellSize=16;8\x1b\\");
  EXPECT_EQ(run.replies[5], "\x1b]1337;ReportVariable=MjQ=\x1b\\");
  EXPECT_EQ(run.replies[7], "\x1b]1337;ReportVariable=dGVhbA==\x1b\\");  // "teal"
  // Inline files bring no image id, and theirs count up from 2147483649, which is 2^31 + 1. The
  // cell size answered above is 16 high and 8 wide, so 2x2 cells display as 16x32.
  EXPECT_NE(run.report.find("placement 2147483649 at 0,0 cells 2x2 display=16x32 screen=0"), std::string::npos)
      << run.report;
  // 80 columns of 8 pixels make the width of 640. The height of 2 pixels still takes a whole row
  // of cells.
  EXPECT_NE(run.report.find("placement 2147483650 at 0,4 cells 80x1 display=640x2 screen=0"), std::string::npos)
      << run.report;
  EXPECT_NE(run.report.find("image 2147483651 number=0 5x3 format=32 frames=1 bytes=60 shown=1 crc=" +
                            run.expect.at("crctiff")),
            std::string::npos)
      << run.report;
  EXPECT_EQ(run.report.find("image 2147483652"), std::string::npos);  // the LZW one
  EXPECT_NE(run.report.find("store images=3 placements=3 "), std::string::npos) << run.report;
}

TEST(PaneRunImages, ASixelIsStoredAtTheStringsStart) {
  const ImagesRun run = runScenario("sixel");
  ASSERT_EQ(run.status, 0) << run.report;
  // The picture is 36 pixels high and rows are 16, so it reaches into the third row, and the
  // cursor ends there, in row 2. Its size is 3 x 36 x 4 = 432 bytes.
  EXPECT_EQ(run.report, "cursor 0,2\n"
                        "image 2147483649 number=0 3x36 format=32 frames=1 bytes=432 shown=1 crc=" +
                            run.expect.at("crcsixel") +
                            "\n"
                            "placement 2147483649 at 0,0 cells 0x0 display=0x0 screen=0\n"
                            "store images=1 placements=1 bytes=432 budget=268435456\n");
}

}  // namespace
