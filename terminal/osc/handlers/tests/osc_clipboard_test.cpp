// OSC 52 and OSC 5522 against a recording clipboard hook: what reaches the
// owner's clipboard and what the program is answered.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base64.h"
#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

using testing_support::feed;

struct ClipboardRecorder : TerminalClipboardHook {
  // One write: the selection and its entries (media type, data).
  using Write = std::pair<int32_t, std::vector<std::pair<std::string, std::string>>>;
  std::vector<Write> writes;
  std::string text = "hello";
  bool acceptRequests = false;
  bool acceptWrites = true;
  int32_t requests = 0;
  bool setClipboard(int32_t selection, const ClipboardEntry* entries, int32_t count) override {
    Write w{selection, {}};
    for (int32_t i = 0; i < count; ++i) {
      w.second.emplace_back(entries[i].mediaType,
                            std::string(reinterpret_cast<const char*>(entries[i].data), entries[i].length));
    }
    writes.push_back(std::move(w));
    return acceptWrites;
  }
  int64_t readClipboardText(int32_t, uint8_t* buffer, size_t capacity) override {
    const size_t n = std::min(capacity, text.size());
    std::copy_n(text.data(), n, buffer);
    return static_cast<int64_t>(n);
  }
  bool requestClipboardRead(const ClipboardReadRequest&) override {
    ++requests;
    return acceptRequests;
  }
};

struct DeferringPolicy : TerminalPolicyHook {
  int32_t answer = 2;
  std::vector<int32_t> deferredSelections;
  std::string deferredData;
  int32_t allow(uint16_t, uint8_t, int32_t, const void*) override { return answer; }
  void deferClipboardWrite(uint8_t, const int32_t* selections, int32_t count, const uint8_t* data,
                           size_t length) override {
    deferredSelections.assign(selections, selections + count);
    deferredData.assign(reinterpret_cast<const char*>(data), length);
  }
};

using Writes = std::vector<ClipboardRecorder::Write>;
ClipboardRecorder::Write plain(int32_t selection, std::string data) { return {selection, {{"text/plain", std::move(data)}}}; }

TEST(OscClipboard, Writes) {
  const struct {
    std::vector<const char*> oscs;
    Writes expected;
  } cases[] = {
      {{"52;c;aGVsbG8="}, {plain(0, "hello")}},
      {{"52;c;aGk"}, {plain(0, "hi")}},
      {{"52;c;aGVsbG8"}, {plain(0, "hello")}},
      {{"52;c;aGVsb"}, {plain(0, "")}},
      {{"52;;aGk="}, {plain(3, "hi"), plain(4, "hi")}},
      {{"52;cx;aGk="}, {}},
      {{"52;cc;aGk="}, {plain(0, "hi")}},
      {{"52; \tc;aGk="}, {plain(0, "hi")}},
      {{"52;c;aGVs!", "52;c;bG8="}, {plain(0, "hello")}},
      {{"52;c;aGVs!", "52;p;bG8="}, {plain(1, "lo")}},
      {{"52;c;aGVs!", "52;c;?", "52;c;bG8="}, {plain(0, "lo")}},
      {{"52;c;!!"}, {plain(0, "")}},
      {{"52;c;not base64"}, {plain(0, "")}},
      {{"52"}, {}},
  };
  for (const auto& c : cases) {
    Terminal t;
    ClipboardRecorder clipboard;
    t.installClipboardHook(&clipboard);
    for (const char* osc : c.oscs) feed(t, std::string("\x1b]") + osc + "\x07");
    EXPECT_EQ(clipboard.writes, c.expected) << c.oscs.back();
    t.installClipboardHook(nullptr);
  }
}

TEST(OscClipboard, LimitsSwitchesAndPolicy) {
  Terminal t;
  ClipboardRecorder clipboard;
  t.installClipboardHook(&clipboard);
  feed(t, "\x1b]52;c;" + std::string(1048577, 'A') + "\x07");
  EXPECT_TRUE(clipboard.writes.empty());
  t.clipboardSwitches.writeMode = 1;
  feed(t, "\x1b]52;c;aGk=\x07");
  t.clipboardSwitches.writeMode = 0;
  t.hooks.policyLevel = 1;
  feed(t, "\x1b]52;c;aGk=\x07");
  EXPECT_TRUE(clipboard.writes.empty());
  // A policy answering 2 takes the write over.
  DeferringPolicy policy;
  t.installPolicyHook(&policy);
  feed(t, "\x1b]52;pc;aGk=\x07");
  EXPECT_TRUE(clipboard.writes.empty());
  EXPECT_EQ(policy.deferredSelections, (std::vector<int32_t>{1, 0}));
  EXPECT_EQ(policy.deferredData, "hi");
  policy.answer = 1;
  feed(t, "\x1b]52;c;aGk=\x07");
  EXPECT_EQ(clipboard.writes.size(), 1u);
  t.installPolicyHook(nullptr);
  t.installClipboardHook(nullptr);
}

TEST(OscClipboard, Reads) {
  Terminal t;
  ClipboardRecorder clipboard;
  EXPECT_EQ(feed(t, "\x1b]52;c;?\x07"), "");  // no hook: no answer
  t.installClipboardHook(&clipboard);
  t.clipboardSwitches.readMode = 2;
  EXPECT_EQ(feed(t, "\x1b]52;c;?\x07"), "\x1b]52;c;\x07");
  EXPECT_EQ(feed(t, "\x1b]52;c;?\x1b\\"), "\x1b]52;c;\x1b\\");
  t.clipboardSwitches.readMode = 0;
  EXPECT_EQ(feed(t, "\x1b]52;p;?\x07"), "\x1b]52;p;\x07");
  clipboard.acceptRequests = true;
  EXPECT_EQ(feed(t, "\x1b]52;c;?\x07"), "");
  EXPECT_EQ(t.clipboardRead.pending, 1);
  t.clipboardRead.pending = 0;
  t.clipboardSwitches.readMode = 1;
  EXPECT_EQ(feed(t, "\x1b]52;c;?\x07"), "\x1b]52;c;aGVsbG8=\x07");
  t.hooks.policyLevel = 1;  // the reply itself is refused: nothing is typed back
  EXPECT_EQ(feed(t, "\x1b]52;c;?\x07"), "");
  t.installClipboardHook(nullptr);
}

std::string osc5522(const std::string& body) { return "\x1b]5522;" + body + "\x1b\\"; }
std::string status(const std::string& type, const std::string& word, const std::string& id = "") {
  return "\x1b]5522;type=" + type + ":status=" + word + (id.empty() ? "" : ":id=" + id) + "\x1b\\";
}

TEST(OscClipboardRequest, WriteTransfers) {
  Terminal t;
  ClipboardRecorder clipboard;
  t.installClipboardHook(&clipboard);
  // dGV4dC9wbGFpbg== is text/plain, aW1hZ2UvcG5n image/png.
  std::string replies = feed(t, osc5522("type=write:id=ab$c") + osc5522("type=wdata:mime=dGV4dC9wbGFpbg==;aGVs") +
                                    osc5522("type=wdata:mime=dGV4dC9wbGFpbg==;bG8=") + osc5522("type=wdata"));
  EXPECT_EQ(replies, status("write", "DONE", "abc"));
  EXPECT_EQ(clipboard.writes, (Writes{plain(0, "hello")}));

  // Aliases: the text also goes out under each alias, and a listing offers them.
  clipboard.writes.clear();
  replies = feed(t, osc5522("type=write:loc=primary") + osc5522("type=walias:mime=dGV4dC9wbGFpbg==;VVRGOF9TVFJJTkc=") +
                        osc5522("type=wdata:mime=dGV4dC9wbGFpbg==;aGk=") + osc5522("type=wdata"));
  EXPECT_EQ(replies, status("write", "DONE"));
  EXPECT_EQ(clipboard.writes, (Writes{{1, {{"text/plain", "hi"}, {"UTF8_STRING", "hi"}}}}));
  // Lg== is ".": OK, one DATA reply listing the types (base64 of
  // "text/plain UTF8_STRING"), DONE.
  EXPECT_EQ(feed(t, osc5522("type=read;Lg==")),
            status("read", "OK") + "\x1b]5522;type=read:status=DATA:mime=Lg==;dGV4dC9wbGFpbiBVVEY4X1NUUklORw==\x1b\\" +
                status("read", "DONE"));

  const struct {
    std::vector<std::string> commands;
    std::string reply;
  } failures[] = {
      // A carried character at the end.
      {{"type=write", "type=wdata:mime=dGV4dC9wbGFpbg==;aGVsb", "type=wdata"}, status("write", "EINVAL")},
      // Data after padding, and data without a type.
      {{"type=write", "type=wdata:mime=dGV4dC9wbGFpbg==;aGk=aGk="}, status("write", "EINVAL")},
      {{"type=write", "type=wdata;aGk="}, status("write", "EINVAL")},
      {{"type=write:name=abc"}, status("write", "EINVAL")},
      // A good value of one credential key does not cover a bad one of the
      // other, in either order.
      {{"type=write:name=abc:pw=YQ=="}, status("write", "EINVAL")},
      {{"type=write:pw=abc:name=YQ=="}, status("write", "EINVAL")},
      // A later value of the same key replaces the earlier one.
      {{"type=write:id=k:name=abc:name=YQ==", "type=walias:pw=a;", "type=wdata"}, status("write", "EINVAL", "k")},
  };
  for (const auto& f : failures) {
    std::string all;
    for (const std::string& c : f.commands) all += osc5522(c);
    EXPECT_EQ(feed(t, all), f.reply) << f.commands.back();
  }
  t.installClipboardHook(nullptr);
}

// The policy is asked about a typed write with the selection list, the
// count and the numbers, as for OSC 52; its refusal answers EPERM.
TEST(OscClipboardRequest, PolicySeesTheSelectionOfAWrite) {
  struct SelectionPolicy : TerminalPolicyHook {
    int32_t answer = 1;
    std::vector<std::vector<int32_t>> asked;
    int32_t allow(uint16_t kind, uint8_t, int32_t count, const void* data) override {
      // Replies carry no selections; they are let through.
      if (kind != capabilityKind(TerminalCapability::WriteClipboard) || (count == 0 && data == nullptr)) return 1;
      std::vector<int32_t> selections;
      if (count > 0 && data != nullptr) {
        const auto* numbers = static_cast<const int32_t*>(data);
        selections.assign(numbers, numbers + count);
      }
      EXPECT_TRUE(count == 0 || data != nullptr) << "a count without its selections";
      asked.push_back(std::move(selections));
      return answer;
    }
  };
  Terminal t;
  ClipboardRecorder clipboard;
  SelectionPolicy policy;
  t.installClipboardHook(&clipboard);
  t.installPolicyHook(&policy);
  const std::string transfer = osc5522("type=wdata:mime=dGV4dC9wbGFpbg==;aGk=") + osc5522("type=wdata");
  EXPECT_EQ(feed(t, osc5522("type=write:loc=primary") + transfer), status("write", "DONE"));
  EXPECT_EQ(clipboard.writes, (Writes{plain(1, "hi")}));
  policy.answer = 0;
  EXPECT_EQ(feed(t, osc5522("type=write") + transfer), status("write", "EPERM"));
  EXPECT_EQ(clipboard.writes.size(), 1u);
  EXPECT_EQ(policy.asked, (std::vector<std::vector<int32_t>>{{1}, {0}}));
  t.installPolicyHook(nullptr);
  t.installClipboardHook(nullptr);
}

TEST(OscClipboardRequest, CarryNinthTypeAndSizeLimit) {
  Terminal t;
  ClipboardRecorder clipboard;
  t.installClipboardHook(&clipboard);
  // Five characters carry one into the next command; then `others` more
  // types a/0, a/1, ...: eight types in all are written whole, a ninth
  // makes the whole write EIO, never a DONE for the first eight.
  const struct {
    int others;
    const char* status;
  } cases[] = {{7, "DONE"}, {8, "EIO"}, {31, "EIO"}, {32, "EIO"}};
  for (const auto& c : cases) {
    clipboard.writes.clear();
    std::string all = osc5522("type=write") + osc5522("type=wdata:mime=dGV4dC9wbGFpbg==;aGVsb") +
                      osc5522("type=wdata:mime=dGV4dC9wbGFpbg==;G8=");
    for (int i = 0; i < c.others; ++i) {
      const std::string name = "a/" + std::to_string(i);
      const std::optional<std::string> encoded =
          base64Text({reinterpret_cast<const uint8_t*>(name.data()), name.size()});
      ASSERT_TRUE(encoded.has_value());
      all += osc5522("type=wdata:mime=" + *encoded + ";eA==");
    }
    EXPECT_EQ(feed(t, all + osc5522("type=wdata")), status("write", c.status)) << c.others;
    if (std::string(c.status) == "EIO") {
      EXPECT_TRUE(clipboard.writes.empty()) << c.others;
      continue;
    }
    ASSERT_EQ(clipboard.writes.size(), 1u);
    ASSERT_EQ(clipboard.writes[0].second.size(), 8u);
    EXPECT_EQ(clipboard.writes[0].second[0], (std::pair<std::string, std::string>{"text/plain", "hello"}));
    EXPECT_EQ(clipboard.writes[0].second[7].first, "a/6");
  }
  // A write after a refused one starts afresh.
  clipboard.writes.clear();
  EXPECT_EQ(feed(t, osc5522("type=write") + osc5522("type=wdata:mime=dGV4dC9wbGFpbg==;aGk=") + osc5522("type=wdata")),
            status("write", "DONE"));
  ASSERT_EQ(clipboard.writes.size(), 1u);

  // More than 8 MiB decoded ends with EIO (each command stays below the
  // parser's 64 KiB bound for OSC strings).
  std::string all = osc5522("type=write");
  const std::string chunk = osc5522("type=wdata:mime=dGV4dC9wbGFpbg==;" + std::string(64000, 'A'));
  for (int i = 0; i < 176; ++i) all += chunk;
  EXPECT_EQ(feed(t, all + osc5522("type=wdata")), status("write", "EIO"));
  EXPECT_EQ(clipboard.writes.size(), 1u);
  // The same with a character carried into the piece that ran out of room.
  all = osc5522("type=write") + osc5522("type=wdata:mime=dGV4dC9wbGFpbg==;AAAAA");
  for (int i = 0; i < 176; ++i) all += chunk;
  EXPECT_EQ(feed(t, all + osc5522("type=wdata")), status("write", "EIO"));
  EXPECT_EQ(clipboard.writes.size(), 1u);
  t.installClipboardHook(nullptr);
}

// A write the owner does not take is answered EIO, never DONE, and its
// aliases are not offered afterwards. Data under an empty type is dropped
// and the named entries still go out.
TEST(OscClipboardRequest, WritesTheOwnerRefusesAndEmptyTypes) {
  Terminal t;
  ClipboardRecorder clipboard;
  t.installClipboardHook(&clipboard);
  // VVRGOF9TVFJJTkc= is UTF8_STRING, U1RSSU5H STRING.
  const std::string listing = osc5522("type=read;Lg==");
  const auto listed = [&](const std::string& base64) {
    return status("read", "OK") + "\x1b]5522;type=read:status=DATA:mime=Lg==;" + base64 + "\x1b\\" + status("read", "DONE");
  };
  EXPECT_EQ(feed(t, osc5522("type=write:id=a") + osc5522("type=walias:mime=dGV4dC9wbGFpbg==;VVRGOF9TVFJJTkc=") +
                        osc5522("type=wdata:mime=dGV4dC9wbGFpbg==;aGk=") + osc5522("type=wdata")),
            status("write", "DONE", "a"));
  clipboard.acceptWrites = false;
  EXPECT_EQ(feed(t, osc5522("type=write:id=b") + osc5522("type=walias:mime=dGV4dC9wbGFpbg==;U1RSSU5H") +
                        osc5522("type=wdata:mime=dGV4dC9wbGFpbg==;aGk=") + osc5522("type=wdata")),
            status("write", "EIO", "b"));
  EXPECT_EQ(clipboard.writes.size(), 2u);  // it was offered, and refused
  // "text/plain UTF8_STRING": the refused write's STRING is not listed.
  EXPECT_EQ(feed(t, listing), listed("dGV4dC9wbGFpbiBVVEY4X1NUUklORw=="));

  clipboard.acceptWrites = true;
  clipboard.writes.clear();
  const struct {
    std::vector<std::string> commands;
    Writes expected;
  } cases[] = {
      // An empty type before, between and after the named ones; its padding
      // and carry still count.
      {{"type=wdata:mime=;eA==", "type=wdata:mime=dGV4dC9wbGFpbg==;aGk="}, {plain(0, "hi")}},
      {{"type=wdata:mime=dGV4dC9wbGFpbg==;aGk=", "type=wdata:mime=;eHh4", "type=wdata:mime=aW1hZ2UvcG5n;AQI="},
       {{0, {{"text/plain", "hi"}, {"image/png", std::string("\x01\x02")}}}}},
      {{"type=wdata:mime=dGV4dC9wbGFpbg==;aGk=", "type=wdata:mime=;eHh4"}, {plain(0, "hi")}},
      // Nothing named: an empty list, as for a write without data.
      {{"type=wdata:mime=;eA=="}, {{0, {}}}},
  };
  for (const auto& c : cases) {
    clipboard.writes.clear();
    std::string all = osc5522("type=write");
    for (const std::string& command : c.commands) all += osc5522(command);
    EXPECT_EQ(feed(t, all + osc5522("type=wdata")), status("write", "DONE")) << c.commands.front();
    EXPECT_EQ(clipboard.writes, c.expected) << c.commands.front();
  }
  // Mixing an empty type with a carried character still aborts.
  EXPECT_EQ(feed(t, osc5522("type=write") + osc5522("type=wdata:mime=dGV4dC9wbGFpbg==;aGVsb") +
                        osc5522("type=wdata:mime=;eA==")),
            status("write", "EINVAL"));
  t.installClipboardHook(nullptr);
}

TEST(OscClipboardRequest, Reads) {
  Terminal t;
  EXPECT_EQ(feed(t, osc5522("type=read:id=x;")), status("read", "ENOSYS", "x"));
  ClipboardRecorder clipboard;
  t.installClipboardHook(&clipboard);
  t.clipboardSwitches.readMode = 2;
  EXPECT_EQ(feed(t, osc5522("type=read;")), status("read", "EPERM"));
  t.clipboardSwitches.readMode = 0;
  EXPECT_EQ(feed(t, osc5522("type=read;")), status("read", "EPERM"));
  EXPECT_EQ(clipboard.requests, 1);
  t.clipboardSwitches.readMode = 1;
  EXPECT_EQ(feed(t, osc5522("type=read:id=r;dGV4dC9wbGFpbg==")),
            status("read", "OK", "r") + "\x1b]5522;type=read:status=DATA:mime=dGV4dC9wbGFpbg==:id=r;aGVsbG8=\x1b\\" +
                status("read", "DONE", "r"));
  EXPECT_EQ(feed(t, osc5522("type=read;abc")), "");  // the type list is no base64
  EXPECT_EQ(feed(t, osc5522("type=read:name=abc:pw=YQ==;")), "");  // invalid metadata: ignored
  t.installClipboardHook(nullptr);
}

}  // namespace
}  // namespace talvenrik
