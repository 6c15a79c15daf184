/*
 * Pins the byte layout of an encoded tree change question and the input that the encoder turns
 * down. The tests start from the valid pane.zoom question built by zoom() and alter a copy of it,
 * so a refusal can be traced to the altered field. The last test probes the params size limit from
 * both sides.
 */
#include "rpc/tree_change_question.h"

#include <gtest/gtest.h>

#include <string>

namespace talvenrik {
namespace {

TreeChangeQuestion zoom() {
  TreeChangeQuestion q;
  q.request = 1;
  q.recipient = 2;
  q.workspace = 3;
  q.revision = 4;
  q.method = "pane.zoom";
  q.params = R"({"pane":3,"state":"zoomed","expectedRevision":"4"})";
  return q;
}

TEST(TreeChangeQuestion, TheSmallestQuestionCarriesItsFieldsInOrder) {
  const std::optional<std::vector<uint8_t>> bytes = encodeTreeChangeQuestion(zoom());
  ASSERT_TRUE(bytes);
  const std::string params = zoom().params;
  // Integers are little-endian: type 5 in one byte, three u32 numbers, then the u64 revision 4.
  // The 0 after them is the length of the empty workspace name, and 9 is the length of
  // "pane.zoom".
  std::vector<uint8_t> expected = {5, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  for (const char c : std::string("pane.zoom")) expected.push_back(static_cast<uint8_t>(c));
  // The params are 50 bytes long, so their length fits in one byte here.
  expected.push_back(static_cast<uint8_t>(params.size()));
  expected.insert(expected.end(), params.begin(), params.end());
  // Two zero lengths for the empty requester name and path, then process number 0 as four bytes.
  expected.insert(expected.end(), {0, 0, 0, 0, 0, 0});
  EXPECT_EQ(*bytes, expected);

  // Spaces and member order are carried byte for byte.
  TreeChangeQuestion spaced = zoom();
  spaced.params = R"({ "state" : "zoomed", "expectedRevision":"4", "pane": 3 })";
  const std::optional<std::vector<uint8_t>> carried = encodeTreeChangeQuestion(spaced);
  ASSERT_TRUE(carried);
  EXPECT_NE(std::string(carried->begin(), carried->end()).find(spaced.params), std::string::npos);
}

TEST(TreeChangeQuestion, RefusesAQuestionTheHostCouldNotCarryOut) {
  struct Case {
    const char* what;
    void (*change)(TreeChangeQuestion&);
  } cases[] = {
      {"request 0", [](TreeChangeQuestion& q) { q.request = 0; }},
      {"recipient 0", [](TreeChangeQuestion& q) { q.recipient = 0; }},
      {"workspace 0", [](TreeChangeQuestion& q) { q.workspace = 0; }},
      {"revision 0", [](TreeChangeQuestion& q) { q.revision = 0; }},
      {"not a tree operation", [](TreeChangeQuestion& q) { q.method = "workspace.share"; }},
      {"unknown method", [](TreeChangeQuestion& q) { q.method = "pane.nothing"; }},
      {"params an array", [](TreeChangeQuestion& q) { q.params = "[]"; }},
      {"params not JSON", [](TreeChangeQuestion& q) { q.params = "{pane:3"; }},
      {"a required member missing", [](TreeChangeQuestion& q) { q.params = R"({"pane":3,"expectedRevision":"4"})"; }},
      {"an unknown member", [](TreeChangeQuestion& q) {
         q.params = R"({"pane":3,"state":"zoomed","expectedRevision":"4","extra":1})";
       }},
      {"a path without a process", [](TreeChangeQuestion& q) { q.requesterPath = "/usr/bin/agent"; }},
      {"a NUL in the name", [](TreeChangeQuestion& q) { q.workspaceName = std::string("a\0b", 3); }},
      {"a name too long", [](TreeChangeQuestion& q) { q.workspaceName = std::string(4097, 'w'); }},
      {"a requester name too long", [](TreeChangeQuestion& q) { q.requesterName = std::string(257, 'r'); }},
      {"a path too long", [](TreeChangeQuestion& q) {
         // A path without a process is refused by itself, so one is set here to leave the length,
         // one byte over 1024, as the only reason.
         q.requesterProcess = 7;
         q.requesterPath = std::string(1025, 'p');
       }},
      {"a name not UTF-8", [](TreeChangeQuestion& q) { q.requesterName = "\xc3"; }},
  };
  for (const Case& c : cases) {
    TreeChangeQuestion q = zoom();
    c.change(q);
    EXPECT_FALSE(encodeTreeChangeQuestion(q)) << c.what;
  }
  // The counterpart of "a path without a process": the same path passes once a process number goes
  // with it.
  TreeChangeQuestion known = zoom();
  known.requesterProcess = 7;
  known.requesterPath = "/usr/bin/agent";
  EXPECT_TRUE(encodeTreeChangeQuestion(known));
}

TEST(TreeChangeQuestion, ParamsHoldAtMost32768Bytes) {
  TreeChangeQuestion q = zoom();
  const std::string head = R"({"pane":3,"state":"zoomed","expectedRevision":"4")";
  // The head is 49 bytes, so 32718 spaces and the closing brace bring the text to exactly 32768.
  q.params = head + std::string(32768 - head.size() - 1, ' ') + "}";
  ASSERT_EQ(q.params.size(), 32768u);
  EXPECT_TRUE(encodeTreeChangeQuestion(q));
  // The extra space goes before the closing brace, so the JSON stays valid and only its size,
  // 32769, can cause the refusal.
  q.params.insert(head.size(), " ");
  EXPECT_FALSE(encodeTreeChangeQuestion(q));
}

}  // namespace
}  // namespace talvenrik
