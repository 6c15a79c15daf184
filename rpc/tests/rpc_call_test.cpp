/*
 * Covers the path of a call from its text to its answer. Parsing either accepts a text, giving id,
 * method and params, or refuses it with a finished error reply. Later tests cover the busy answer
 * and the sending of an error for a held call through a sink that may have no room. Replies are
 * compared as whole texts, so a changed message or member order fails here.
 */
#include "rpc/rpc_call.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talvenrik {
namespace {

// `depth` must be at least 1, because 0 would turn the count of -1 into a huge size. nested(3)
// ends in "x":[[0]]. The tests use 127 as the deepest accepted value and 128 as the first refused.
std::string nested(int depth) {
  // A value at `depth`: `depth` enclosing arrays inside the root object.
  std::string text = R"({"id":1,"method":"m","params":{},"x":)";
  text.append(static_cast<std::size_t>(depth - 1), '[');
  text += '0';
  text.append(static_cast<std::size_t>(depth - 1), ']');
  text += '}';
  return text;
}

// The id is checked before the method and the method before the params, so a text without an id
// gets `missingId` even if its params are an array. Once the id is known, later refusals echo it.
// Empty text and blanks of space, tab and carriage return count as a missing id, but a lone line
// feed is a parse error.
TEST(ParseRpcCall, RefusedTextsGetTheirExactReply) {
  struct Case {
    std::string text;
    std::string reply;
  };
  const std::string missingId =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"a Call carries an id; a notification travels as Notify","data":{"kind":"invalid_request"}}})";
  const std::string parseError =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error","data":{"kind":"parse_error"}}})";
  // The bounds are 2^53 - 1 on either side. 9007199254740993 would round to its even neighbour as
  // a double, so its reply could not be matched to the call. 1e400 is beyond the range of a double
  // and already fails as a parse error.
  const std::string unholdableId =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"a numeric id must be a whole number between -9007199254740991 and 9007199254740991; send any other id as a string","data":{"kind":"invalid_request"}}})";
  const Case cases[] = {
      {"", missingId},
      {" \t\r ", missingId},
      {"\n", parseError},
      {"[]", parseError},
      {"5", parseError},
      {R"({"id":1,"method":"m"} x)", parseError},
      {"[", parseError},
      {nested(128), parseError},
      {R"({"method":"ping"})", missingId},
      {R"({"id":7})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"invalid request: no method","data":{"kind":"invalid_request"}}})"},
      {R"({"id":7,"method":5})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"invalid request: no method","data":{"kind":"invalid_request"}}})"},
      {R"({"id":"a","method":"ping","params":[]})",
       R"({"jsonrpc":"2.0","id":"a","error":{"code":-32602,"message":"params must be an object","data":{"kind":"bad_request"}}})"},
      {R"({"method":"ping","params":[]})", missingId},
      {R"({"params":null})", missingId},
      // Ids a double would round come back unmatched: refused with a null id.
      {R"({"id":18446744073709551616,"method":"ping"})", unholdableId},
      {R"({"id":9007199254740993,"method":"ping"})", unholdableId},
      {R"({"id":-9007199254740992,"method":"ping"})", unholdableId},
      {R"({"id":1.5,"method":"ping"})", unholdableId},
      {R"({"id":1e400,"method":"ping"})", parseError},
  };
  for (const Case& c : cases) {
    const ParsedCall call = parseRpcCall(c.text);
    EXPECT_EQ(call.outcome, kCallRefused) << c.text.substr(0, 60);
    EXPECT_EQ(call.reply.toJson(), c.reply) << c.text.substr(0, 60);
  }
}

TEST(ParseRpcCall, AcceptedCallsKeepIdMethodAndParams) {
  struct Case {
    std::string text;
    std::string id;
    std::string method;
    std::string params;
  };
  // An id may be null or an object, the first of two ids wins, an empty method is accepted, and
  // neither unknown members nor another "jsonrpc" version matter. Absent params become an empty
  // object. A number too large for a numeric id passes when sent as a string.
  const Case cases[] = {
      {R"({"id":null,"method":"ping"})", "null", "ping", "{}"},
      {R"({"id":1,"id":2,"method":"","params":{"a":[1]}})", "1", "", R"({"a":[1]})"},
      {R"({"id":{"k":[true]},"method":"x","extra":1,"jsonrpc":"1.0"})", R"({"k":[true]})", "x", "{}"},
      {nested(127), "1", "m", "{}"},
      {R"({"id":9007199254740991,"method":"m"})", "9007199254740991", "m", "{}"},
      {R"({"id":-9007199254740991,"method":"m"})", "-9007199254740991", "m", "{}"},
      {R"({"id":"18446744073709551616","method":"m"})", R"("18446744073709551616")", "m", "{}"},
  };
  for (const Case& c : cases) {
    const ParsedCall call = parseRpcCall(c.text);
    ASSERT_EQ(call.outcome, kCallAccepted) << c.text.substr(0, 60);
    EXPECT_TRUE(call.request.hasId);
    EXPECT_EQ(call.request.id.toJson(), c.id);
    EXPECT_EQ(call.request.method, c.method);
    EXPECT_EQ(call.request.params.toJson(), c.params);
  }
}

// A well-formed call gets the busy error under its own id. A text that fails to parse keeps its
// parse error, so the caller can tell a bad text from one worth sending again.
TEST(RunRpcText, AnswersBusyForACallAndTheErrorForAnythingElse) {
  EXPECT_EQ(runRpcText(R"({"id":9,"method":"host.describe"})"),
            R"({"jsonrpc":"2.0","id":9,"error":{"code":-32005,"message":"the attachment holds as many calls as the host allows; call again once one is answered","data":{"kind":"busy"}}})");
  EXPECT_EQ(runRpcText("["),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error","data":{"kind":"parse_error"}}})");
  EXPECT_TRUE(busyCallLimitError(nullptr).starts_with(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32005,)"));
}

// Records what a connection was asked to send.
class RecordingSink final : public CallReplySink {
 public:
  // The given answer is returned for each `sendCallReply`, which lets a test choose how the sink
  // responds.
  explicit RecordingSink(uint8_t answer) : answer_(answer) {}
  uint8_t sendCallReply(uint32_t callNumber, std::string_view text) override {
    sent.push_back({callNumber, std::string(text), 0, false});
    return answer_;
  }
  void sendCallReplyText(uint32_t callNumber, std::string_view text, uint8_t busyCount) override {
    sent.push_back({callNumber, std::string(text), busyCount, true});
  }
  struct Sent {
    uint32_t callNumber;
    std::string text;
    uint8_t busyCount;
    bool forcedPath;
  };
  // Both send methods append here, so the index gives the order of the attempts and `forcedPath`
  // tells which method was used.
  std::vector<Sent> sent;

 private:
  uint8_t answer_;
};

TEST(SendErrorReply, RefusesTheHeldCallAndFallsBackToBusyWhenItDoesNotFit) {
  HeldCall held{.callNumber = 4, .id = JsonValue{.kind = JsonKind::String, .string = "q"}, .hasId = true};
  const std::string denied =
      R"({"jsonrpc":"2.0","id":"q","error":{"code":-32002,"message":"an attached person denied this exact tree change","data":{"kind":"forbidden"}}})";

  RecordingSink fits(0);
  sendErrorReply(fits, held, "an attached person denied this exact tree change");
  ASSERT_EQ(fits.sent.size(), 1U);
  EXPECT_EQ(fits.sent[0].callNumber, 4U);
  EXPECT_EQ(fits.sent[0].text, denied);

  // The sink reports no room for the first text, so a second entry must follow through the other
  // method: the busy error under the same id, with a busy count of 1.
  RecordingSink full(kCallReplyNoRoom);
  sendErrorReply(full, held, "an attached person denied this exact tree change");
  ASSERT_EQ(full.sent.size(), 2U);
  EXPECT_TRUE(full.sent[1].forcedPath);
  EXPECT_EQ(full.sent[1].busyCount, 1);
  EXPECT_EQ(full.sent[1].text, busyCallLimitError(&held.id));

  // A call that is no longer pending gets nothing more.
  RecordingSink gone(2);
  // The held id is still "q", but with the flag cleared the reply must carry null. The sink's
  // answer of 2 brings no second attempt, unlike the no-room answer above.
  held.hasId = false;
  sendErrorReply(gone, held, "x");
  ASSERT_EQ(gone.sent.size(), 1U);
  EXPECT_NE(gone.sent[0].text.find(R"("id":null)"), std::string::npos);
}

}  // namespace
}  // namespace talvenrik
