#include "host/command_line.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "core/version.h"

namespace talvenrik {
namespace {

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

std::string readAll(std::FILE* f) {
  std::rewind(f);
  std::string text;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  return text;
}

Outcome runHost(std::vector<const char*> args) {
  args.insert(args.begin(), "talvenrik-host");
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  Outcome r{runMain(static_cast<int>(args.size()), args.data(), out, err), "", ""};
  r.out = readAll(out);
  r.err = readAll(err);
  std::fclose(out);
  std::fclose(err);
  return r;
}

TEST(CommandLine, VersionPrintsVersionTextAndStopsTheScan) {
  Outcome r = runHost({"--version", "--daemon"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(versionText()) + "\n");
  EXPECT_TRUE(r.err.empty());
}

TEST(CommandLine, VersionTextShape) {
  std::string text(versionText());
  ASSERT_EQ(text.size(), 16u);
  EXPECT_EQ(text.substr(0, 7), "0.2.0 (");
  EXPECT_EQ(text.back(), ')');
  for (char c : text.substr(7, 8)) EXPECT_TRUE(std::isxdigit(c) && !std::isupper(c)) << text;
}

TEST(CommandLine, UsageGoesToStandardError) {
  struct Case {
    std::vector<const char*> args;
    int status;
  } cases[] = {
      {{}, 2},
      {{"--help"}, 0},
      {{"-h"}, 0},
      {{"--columns", "80"}, 2},
  };
  for (const Case& c : cases) {
    Outcome r = runHost(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(r.err.rfind("usage: talvenrik-host --daemon | --attach | --ensure-daemon", 0), 0u)
        << r.err;
  }
}

}  // namespace
}  // namespace talvenrik
