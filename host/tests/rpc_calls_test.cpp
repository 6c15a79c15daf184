// Calls to the real executable from outside: `talvenrik-host --daemon` on a
// private control directory that asks no token of local programs, called by
// the built host-client, directly (an agent) and through
// `talvenrik-host --attach` (the person's own app).

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/base64.h"
#include "core/byte_codec.h"
#include "core/json_value.h"
#include "core/tests/program_run.h"
#include "core/tests/scratch_directory.h"
#include "host/tests/foreground_daemon.h"

namespace talvenrik {
namespace {

using test_support::ForegroundDaemon;
using test_support::ProgramRun;
using test_support::runProgram;
using test_support::ScratchDirectory;

class RpcCalls : public testing::Test {
 protected:
  // host-client with `args`, the lines on its standard input, against the
  // daemon's control directory.
  ProgramRun client(const std::vector<std::string>& args, const std::string& lines = "") {
    test_support::ProgramLaunch launch;
    // Each answer is waited for as long as any wait of a test may take: a
    // loaded machine was slower than the client's own 5 s to connect
    // through --attach.
    launch.args = {"--timeout", std::to_string(test_support::kWaitDeadline.count() * 1000)};
    launch.args.insert(launch.args.end(), args.begin(), args.end());
    launch.input = lines;
    launch.env = {{"TALVENRIK_HOME", home_}};
    return runProgram(HOST_CLIENT_PATH, launch);
  }

  // The reply lines of a script run, one per call.
  static std::vector<std::string> replies(const std::string& out) {
    std::vector<std::string> found;
    std::size_t start = 0;
    for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = out.substr(start, end - start);
      if (line.starts_with("reply ")) found.push_back(line.substr(6));
    }
    return found;
  }

  ScratchDirectory scratch_;
  std::string home_ = scratch_.file("control");
  std::vector<std::pair<std::string, std::string>> open_ = {{"TALVENRIK_REQUIRE_TOKEN", "0"}, {"SHELL", "/bin/sh"}};
};

std::string errorHead(int code, const std::string& message, const std::string& id) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":)" + std::to_string(code) + R"(,"message":")" +
         message + "\"";
}

TEST_F(RpcCalls, AnAgentGetsTheExactErrorForEachFaultAndStaysConnected) {
  ForegroundDaemon daemon(home_, "1500", open_);
  struct Case {
    std::string call;
    std::string reply;  // the start of the reply
  };
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  const Case cases[] = {
      {R"({"id":1})", errorHead(-32600, "invalid request: no method", "1")},
      {R"({"id":2,"method":"host.describe","params":[1]})", errorHead(-32602, "params must be an object", "2")},
      {R"({"id":3,"method":"ping"})", errorHead(-32601, "the host serves no such method", "3")},
      {R"({"id":4,"method":"file.read","params":{"pane":1,"path":"/etc/passwd"}})",
       errorHead(-32002, "file.read needs the file scope, which the caller's credential does not carry", "4")},
      {R"({"id":5,"method":"host.refresh"})",
       errorHead(-32002, "host.refresh is not open to a caller attached as agent", "5")},
      {R"({"id":6,"method":"pane.search","params":{"pane":1,"pattern":")" + std::string(200, 'x') + "\"}}",
       errorHead(-32602, "pane.search: /pattern 'pattern' must be at most 127 bytes long, and this one is 200.", "6")},
      {R"({"id":7,"method":"ping","params":{"a":)" + deep + "}}", errorHead(-32700, "parse error", "null")},
      {"[", errorHead(-32700, "parse error", "null")},
      {R"({"id":9,"method":"pane.search","params":{"pane":9,"pattern":"x"}})",
       errorHead(-32003, "no pane is bound to that handle", "9")},
      {R"({"id":10,"method":"host.describe"})",
       R"({"jsonrpc":"2.0","id":10,"result":{"wireVersion":1,"appVersion":"0.2.0"}})"},
  };
  std::string lines;
  for (const Case& c : cases) lines += c.call + "\n";
  const ProgramRun run = client({"script", "--target", "control"}, lines);
  EXPECT_EQ(run.status, 5) << run.out;  // replies were errors
  const std::vector<std::string> got = replies(run.out);
  ASSERT_EQ(got.size(), std::size(cases)) << run.out;
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i].starts_with(cases[i].reply)) << got[i];
  // No log line carries a call's or a reply's text.
  const std::string log = daemon.takeLog();
  EXPECT_EQ(log.find("/etc/passwd"), std::string::npos) << log;
  EXPECT_EQ(log.find("wireVersion"), std::string::npos) << log;
}

TEST_F(RpcCalls, HostMethodsListsWhatEachCallerMayCall) {
  ForegroundDaemon daemon(home_, "1500", open_);
  const std::string call = R"({"id":1,"method":"host.methods"})" "\n";
  const auto count = [](const std::string& reply) {
    std::size_t entries = 0;
    for (std::size_t at = 0; (at = reply.find(R"({"name":")", at)) != std::string::npos; ++at) ++entries;
    return entries;
  };
  const ProgramRun agent = client({"script", "--target", "control"}, call);
  ASSERT_EQ(replies(agent.out).size(), 1u) << agent.out;
  EXPECT_EQ(count(replies(agent.out)[0]), 41u);
  const ProgramRun person =
      client({"--via-attach", TALVENRIK_HOST_PATH, "script", "--target", "control"}, call);
  ASSERT_EQ(replies(person.out).size(), 1u) << person.out;
  // The host's own executable is the person's app: known by the user, not a connection.
  EXPECT_TRUE(person.out.starts_with("welcome role=driver admitted=yes kind=control")) << person.out;
  EXPECT_NE(person.out.find(" principal=uid:"), std::string::npos) << person.out;
  EXPECT_EQ(count(replies(person.out)[0]), 53u);  // every method the host serves
  EXPECT_TRUE(replies(person.out)[0].starts_with(R"({"jsonrpc":"2.0","id":1,"result":{"methods":[{"name":"pane.search",)"));
}

TEST_F(RpcCalls, RefusedGreetingsEndBeforeAnyCall) {
  ForegroundDaemon daemon(home_, "1500", open_);
  const std::string call = R"({"id":1,"method":"host.describe"})" "\n";
  const ProgramRun token = client({"script", "--token", "feedface"}, call);
  EXPECT_EQ(token.status, 1);
  EXPECT_EQ(token.out, "farewell code=12 reason=The access token was not accepted.\n");
  const ProgramRun workspace = client({"script", "--target", "workspace"}, call);
  EXPECT_EQ(workspace.status, 1);
  EXPECT_EQ(workspace.out, "farewell code=15 reason=This connection cannot open a workspace.\n");
}

TEST_F(RpcCalls, RefreshCarriesTheTitleAProgramSet) {
  ForegroundDaemon daemon(home_, "1500", open_);
  // The shell's own printf writes the title, so it stays the foreground's;
  // the call goes once the pane's metadata shows it.
  const std::string lines =
      "@text 1 printf '\\\\033]2;%s\\\\007' outside-title\\n\n"
      "@until-line 60000 \"title\":\"outside-title\"\n"
      R"({"id":1,"method":"host.refresh"})" "\n";
  const ProgramRun run = client({"--via-attach", TALVENRIK_HOST_PATH, "script", "--target", "workspace"}, lines);
  const std::vector<std::string> got = replies(run.out);
  ASSERT_EQ(got.size(), 1u) << run.out;
  const std::optional<JsonValue> reply = parseJson(got[0]);
  ASSERT_TRUE(reply.has_value()) << got[0];
  const JsonValue* panes = reply->find("result") != nullptr ? reply->find("result")->find("panes") : nullptr;
  ASSERT_NE(panes, nullptr) << got[0];
  ASSERT_EQ(panes->elements.size(), 1u) << got[0];
  const std::string& facts = panes->elements[0].find("facts")->string;
  std::vector<uint8_t> bytes(facts.size());
  const int32_t length = base64Decode(facts.size(), facts.data(), bytes.data(), bytes.size());
  ASSERT_GT(length, 4) << facts;
  bytes.resize(static_cast<std::size_t>(length));
  ByteReader reader{std::span<const uint8_t>(bytes)};
  EXPECT_GE(reader.readU32(), 1u);  // published at least once
  EXPECT_EQ(reader.readBoundedString(4096), "outside-title");
  EXPECT_TRUE(reader.ok);
}

}  // namespace
}  // namespace talvenrik
