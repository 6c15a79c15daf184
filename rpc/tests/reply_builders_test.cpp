/*
 * Checks the exact JSON text of replies, so the order of members counts as much as their values.
 * The builders for errors and results take a pointer to the id, where null gives "id":null, while
 * the request-based ones take the id from the request. An error's data opens with a kind word
 * derived from its code, and extra data can only add to it. The last test covers how wide integers
 * are written as strings.
 */
#include "rpc/reply_builders.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json_writer.h"
#include "rpc/json_rpc.h"

namespace talvenrik {
namespace {

JsonValue numberValue(double n) {
  JsonValue v{.kind = JsonKind::Number};
  v.number = n;
  return v;
}

TEST(RpcErrorReply, KindWordFollowsTheCode) {
  struct Case {
    int32_t code;
    std::string_view kind;
  };
  // Codes without a word of their own, here -32000 and 0, fall back to "internal", the word that
  // -32603 has by right.
  const Case cases[] = {
      {-32700, "parse_error"}, {-32600, "invalid_request"}, {-32601, "method_not_found"},
      {-32602, "bad_request"}, {-32001, "unauthorized"},    {-32002, "forbidden"},
      {-32003, "not_found"},   {-32004, "ambiguous"},       {-32005, "busy"},
      {-32603, "internal"},    {-32000, "internal"},        {0, "internal"},
  };
  const JsonValue empty{.kind = JsonKind::Object};
  for (const Case& c : cases) {
    JsonValue reply = rpcErrorReply(nullptr, c.code, "m", empty);
    EXPECT_EQ(reply.toJson(), R"({"jsonrpc":"2.0","id":null,"error":{"code":)" + std::to_string(c.code) +
                                  R"(,"message":"m","data":{"kind":")" + std::string(c.kind) + R"("}}})");
  }
}

// Both "kind" entries, one before and one after "path", are dropped, and the remaining members
// keep their order behind the derived word.
TEST(RpcErrorReply, ExtraDataFollowsTheKindWordWhichItCannotReplace) {
  JsonValue data{.kind = JsonKind::Object};
  data.addString("kind", "x");
  data.addString("path", "/a");
  data.addString("kind", "y");
  data.addNumber("limit", 3);
  JsonValue id{.kind = JsonKind::String};
  id.string = "call-1";
  JsonValue reply = rpcErrorReply(&id, -32002, "no \"access\"", data);
  EXPECT_EQ(reply.toJson(),
            R"({"jsonrpc":"2.0","id":"call-1","error":{"code":-32002,"message":"no \"access\"",)"
            R"("data":{"kind":"forbidden","path":"/a","limit":3}}})");
}

TEST(RpcResultReply, EchoesTheIdOrNull) {
  JsonValue result{.kind = JsonKind::Object};
  result.addString("pane", "pane:4");
  JsonValue id = numberValue(9);
  EXPECT_EQ(rpcResultReply(&id, result).toJson(), R"({"jsonrpc":"2.0","id":9,"result":{"pane":"pane:4"}})");
  EXPECT_EQ(rpcResultReply(nullptr, JsonValue{}).toJson(), R"({"jsonrpc":"2.0","id":null,"result":null})");
}

TEST(MakeErrorReply, UsesTheRequestIdOnlyWhenItHasOne) {
  JsonRpcRequest request;
  EXPECT_EQ(request.params.kind, JsonKind::Object);
  request.id = numberValue(5);  // Present but not flagged: no id.
  JsonValue out;
  // The reply object is filled beforehand to show that the builder replaces what it is handed:
  // "stale" must not survive into the text.
  out.addString("stale", "member");
  makeErrorReply(out, request, -32602, "source requires only its own range parameters");
  EXPECT_EQ(out.toJson(),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32602,)"
            R"("message":"source requires only its own range parameters","data":{"kind":"bad_request"}}})");
  const JsonValue* data = out.find("error")->find("data");
  ASSERT_NE(data, nullptr);
  // Without extra data the kind word is the only member.
  ASSERT_EQ(data->members.size(), 1u);
  EXPECT_EQ(data->members[0].key, "kind");

  request.hasId = true;
  makeErrorReply(out, request, -32003, "gone");
  EXPECT_EQ(out.toJson(),
            R"({"jsonrpc":"2.0","id":5,"error":{"code":-32003,"message":"gone","data":{"kind":"not_found"}}})");

  // "id": null is an id too.
  request.id = JsonValue{};
  // `out` still holds id 5 from the call before, so a null here shows that the id was written
  // anew.
  makeErrorReply(out, request, -32002, "no");
  EXPECT_EQ(out.find("id")->kind, JsonKind::Null);
}

TEST(FormatObjectIdentity, AvailableBesideTheReplyBuilders) {
  EXPECT_EQ(formatObjectIdentity(3, 12), "tab:12");
}

}  // namespace
}  // namespace talvenrik

namespace talvenrik {
namespace {

// The 64-bit instance is written as a decimal string, since a JSON number read into a double is
// exact only up to 2^53. The host is 2^64 + 2, so its 32 hex digits show 1 in the upper half and 2
// in the lower, which catches swapped halves. An attachment of 0 becomes an empty string, not
// zeros, and "outcome" is added by the builder because the record has no such field.
TEST(PaneReclaimResult, ListsTheReleasedClaimInOrder) {
  JsonRpcRequest call;
  call.id = JsonValue{.kind = JsonKind::Number, .number = 3};
  call.hasId = true;
  PaneReclaimRecord record{.pane = 7, .session = 2, .daemonInstance = UINT64_MAX,
                           .host = (static_cast<unsigned __int128>(1) << 64) | 2,
                           .attachment = 0, .paneIdentity = 0xabc};
  EXPECT_EQ(paneReclaimResult(call, record).toJson(),
            R"({"jsonrpc":"2.0","id":3,"result":{"pane":7,"session":2,)"
            R"("daemonInstance":"18446744073709551615",)"
            R"("host":"00000000000000010000000000000002","attachment":"",)"
            R"("paneIdentity":"00000000000000000000000000000abc","outcome":"released"}})");
}

}  // namespace
}  // namespace talvenrik
