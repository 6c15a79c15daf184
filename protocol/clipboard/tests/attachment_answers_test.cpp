// What a client answers for a pane (clipboard answers, rich-text
// measurements), the OSC 72 commands it is sent, and the presence notice of
// who else holds its panes.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol/frames/rich_text_measure.h"
#include "protocol/pane_updates/tests/pane_test_support.h"

namespace talvenrik {
namespace {

using pane_test::drainAll;
using pane_test::LivePane;
using Octets = std::vector<uint8_t>;

// ------------------------------------------------------------ measurements

// A line of the answer: code points [start, end), its top and height (each
// line's top the sum of the heights before it), baseline, width and left.
struct Line {
  uint32_t start, end, top, height, baseline, width, left;
};
// A cluster: code points [start, end) on a line, from one position to another.
struct Cluster {
  uint32_t start, end, line, from, to;
};

// An answer: values 1..6, sizes, values 7..9, flags, offsets, line and
// cluster tables.
struct MeasureBuilder {
  // The defaults form an acceptable answer without lines, so a case need change only the field it
  // is about. Here 5 lies under the limit of 4096, size 1 is not zero, and flags of 4 set bit 2,
  // which an answer with lines needs.
  uint64_t value3 = 5;
  uint64_t size1 = 10;
  uint8_t flags = 4;
  std::vector<uint64_t> offsets;
  std::vector<Line> lines;
  std::vector<Cluster> clusters;
  Octets tail;  // the trailer, as bytes

  // Writes the fields in the order decodeRichTextMeasure reads them and checks none of them, so
  // that broken answers can be built as well.
  Octets bytes() const {
    Octets out;
    ByteWriter w{out};
    for (uint64_t v : {uint64_t{1}, uint64_t{2}, value3, uint64_t{4}, uint64_t{5}, uint64_t{6}}) w.putVarint(v);
    for (uint64_t s : {size1, uint64_t{12}, uint64_t{0}, uint64_t{0}}) w.putVarint(s);
    for (uint64_t v : {7, 8, 9}) w.putVarint(v);
    w.putU8(flags);
    // The offsets carry their own count, separate from the number of lines, which lets a case give
    // fewer offsets than lines.
    w.putVarint(offsets.size());
    for (uint64_t o : offsets) w.putVarint(o);
    putTables(w, lines, clusters);
    w.putRaw(tail);
    return out;
  }
  // Static because a trailer holds a second pair of tables in the same layout and is built without
  // a MeasureBuilder.
  static void putTables(ByteWriter& w, const std::vector<Line>& lines, const std::vector<Cluster>& clusters) {
    w.putVarint(lines.size());
    for (const Line& l : lines) {
      for (uint32_t v : {l.start, l.end, l.top, l.height, l.baseline, l.width, l.left}) w.putU32(v);
    }
    w.putVarint(clusters.size());
    for (const Cluster& c : clusters) {
      for (uint32_t v : {c.start, c.end, c.line, c.from, c.to}) w.putU32(v);
    }
  }
};

// Five code points on two lines. The first covers [0, 3) at top 0 with height 4, so the second,
// covering [3, 5), has its top at 4. The offsets 3 and 5 are the lines' ends, and one cluster
// fills each line. The refused cases each break one of these relations.
MeasureBuilder twoLines() {
  MeasureBuilder b;
  b.offsets = {3, 5};
  b.lines = {{0, 3, 0, 4, 3, 100, 0}, {3, 5, 4, 2, 1, 50, 0}};
  b.clusters = {{0, 3, 0, 0, 100}, {3, 5, 1, 0, 50}};
  return b;
}

Octets trailer(uint8_t marker, uint64_t position, const std::vector<Line>& lines,
               const std::vector<Cluster>& clusters) {
  Octets out{marker};
  // Only marker 1 is followed by a position and tables; for 0 and 2 the other arguments are
  // ignored and the trailer is a single byte.
  if (marker != 1) return out;
  ByteWriter w{out};
  w.putVarint(position);
  MeasureBuilder::putTables(w, lines, clusters);
  return out;
}

TEST(RichTextMeasure, DecodesWhatKeepsItsBoundsAndTables) {
  struct Case {
    const char* name;
    MeasureBuilder answer;
    bool ok;
    // Says whether the decoder used up every byte. It is compared only for accepted answers,
    // because a refused one may stop anywhere.
    bool atEnd;
  };
  std::vector<Case> cases;
  cases.push_back({"no lines, no clusters", MeasureBuilder{}, true, true});
  cases.push_back({"two lines with their offsets", twoLines(), true, true});
  MeasureBuilder b = twoLines();
  b.flags = 0;
  cases.push_back({"lines with bit 2 clear", b, false, false});
  b = twoLines();
  b.offsets = {3, 3};
  cases.push_back({"offsets not rising", b, false, false});
  b = MeasureBuilder{};
  b.offsets = {0};
  cases.push_back({"an offset of 0", b, false, false});
  b = twoLines();
  b.offsets = {3, 6};
  cases.push_back({"an offset that is not its line's end", b, false, false});
  b = twoLines();
  b.offsets = {5};
  cases.push_back({"fewer offsets than lines", b, false, false});
  b = twoLines();
  // The first line's height of 4 makes 4 the only acceptable top here.
  b.lines[1].top = 99;
  cases.push_back({"a top that is not the heights above it", b, false, false});
  b = twoLines();
  // Starting at 4 leaves code point 3 on neither line, since the first line ends at 3.
  b.lines[1].start = 4;
  cases.push_back({"lines not contiguous", b, false, false});
  b = twoLines();
  b.clusters[1].line = 0;
  cases.push_back({"a cluster outside its line", b, false, false});
  b = twoLines();
  // The clusters stop at 3 while the lines run on to 5.
  b.clusters = {{0, 3, 0, 0, 100}};
  cases.push_back({"clusters ending before the lines", b, false, false});
  b = MeasureBuilder{};
  b.size1 = 0;
  cases.push_back({"size 1 of 0", b, false, false});
  b = MeasureBuilder{};
  b.flags = 8;
  cases.push_back({"flags above 7", b, false, false});
  b = MeasureBuilder{};
  b.value3 = 4097;
  cases.push_back({"value 3 above 4096", b, false, false});
  b = twoLines();
  b.tail = trailer(0, 0, {}, {});
  cases.push_back({"trailer marker 0", b, true, true});
  // The decoder still accepts the answer and leaves the extra byte unread. Whoever needs the whole
  // input consumed has to look at reader.remaining().
  b.tail.push_back(9);
  cases.push_back({"marker 0 and more bytes", b, true, false});
  b = twoLines();
  // Position 2 goes with a trailer line and cluster that both end at 3, one past it.
  b.tail = trailer(1, 2, {{0, 3, 0, 4, 3, 7, 0}}, {{0, 3, 0, 0, 7}});
  cases.push_back({"a trailer ending one past its position", b, true, true});
  // The text ends at 5, so position 5 would need a trailer ending at 6. The tables do end there,
  // which leaves the position itself as the only fault.
  b.tail = trailer(1, 5, {{0, 6, 0, 4, 3, 7, 0}}, {{0, 6, 0, 0, 7}});
  cases.push_back({"a trailer position past the text", b, false, false});
  b.tail = trailer(2, 0, {}, {});
  cases.push_back({"marker 2", b, false, false});

  for (const Case& c : cases) {
    const Octets bytes = c.answer.bytes();
    ByteReader reader(bytes);
    RichTextMeasure measure;
    EXPECT_EQ(decodeRichTextMeasure(reader, measure), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(reader.remaining() == 0, c.atEnd) << c.name;
    }
  }
  // A varint that is not in its shortest form is refused.
  Octets padded = MeasureBuilder{}.bytes();
  // The first value is 1, normally the single byte 0x01. The bytes 0x81 0x00 hold the same value
  // in two, so only the length of the encoding can cause the refusal.
  padded[0] = 0x81;
  padded.insert(padded.begin() + 1, 0x00);
  ByteReader reader(padded);
  RichTextMeasure measure;
  EXPECT_FALSE(decodeRichTextMeasure(reader, measure));
}

// The client names where its lines end; the measurement a program hears
// names where each begins.
TEST(RichTextMeasure, LineEndsBecomeLineStarts) {
  RichTextMeasure measure;
  measure.offsets = {3, 5, 9};
  // A 0 goes in front and the last end, 9, drops out, because no line begins there. Without
  // offsets the result is empty rather than a lone 0.
  EXPECT_EQ(blockMeasurementOf(measure).lineStarts, (std::vector<uint32_t>{0, 3, 5}));
  measure.offsets.clear();
  EXPECT_TRUE(blockMeasurementOf(measure).lineStarts.empty());
}

struct Answering : pane_test::UpdatePass {
  LivePane pane{1};
  uint32_t number = 0;

  void SetUp() override {
    pane.publish("x");
    number = bind(pane).number;
  }
  // The payload goes straight to dispatchFrame under the bound pane's number, so these tests do
  // not cover the reading of frame headers.
  void send(FrameKind k, const Octets& payload) {
    a.dispatchFrame({kind(k), number, payload.data(), payload.size()}, false, now);
  }
  // Gives the reason of the first farewell among the drained frames, or an empty string when there
  // is none. An unexpected empty string in a failure therefore means that no farewell was sent.
  std::string farewellText() {
    for (const pane_test::PassFrame& f : drainAll(a)) {
      if (f.kind == kind(FrameKind::Farewell)) return decodeFarewell(f.payload).farewell.reason;
    }
    return {};
  }
};

// The data carries no length of its own: whatever follows the three numbers belongs to the chunk.
// `total` is the size of the whole answer and `offset` is where this piece starts in it.
Octets chunk(uint32_t id, uint32_t total, uint32_t offset, std::span<const uint8_t> data) {
  Octets out;
  ByteWriter w{out};
  w.putU32(id);
  w.putU32(total);
  w.putU32(offset);
  w.putRaw(data);
  return out;
}

TEST_F(Answering, AMeasurementIsDecodedOnceItsLastChunkCame) {
  // The outstanding request has id 7 and block number 99. The 5 is its text length, which the last
  // offset of twoLines() has to equal for the answer to be taken.
  a.richTextAssemblies.push_back({number, 7, 99, now + 2000000, 0, 5, {}});
  const Octets whole = twoLines().bytes();
  // The answer is 115 bytes, so this is 38 and the pieces are 38, 38 and 39 bytes long. The last
  // one runs to the end and takes up the remainder.
  const size_t third = whole.size() / 3;
  const auto piece = [&](size_t from, size_t to) { return std::span<const uint8_t>(whole).subspan(from, to - from); };
  send(FrameKind::RichTextMeasurement, chunk(8, whole.size(), 0, piece(0, third)));  // not outstanding: ignored
  // Nor does a lapsed request's chunk end the connection when it is cut
  // short after its id, or holds no whole id at all.
  send(FrameKind::RichTextMeasurement, Octets{8, 0, 0, 0, 1});
  send(FrameKind::RichTextMeasurement, Octets{8, 0});
  ASSERT_EQ(a.state, AttachmentState::Attached);
  send(FrameKind::RichTextMeasurement, chunk(7, whole.size(), 0, piece(0, third)));
  send(FrameKind::RichTextMeasurement, chunk(7, whole.size(), third, piece(third, 2 * third)));
  // Two pieces of three give no measurement yet; decoding waits for the last byte.
  EXPECT_TRUE(a.richTextMeasurements.empty());
  send(FrameKind::RichTextMeasurement, chunk(7, whole.size(), 2 * third, piece(2 * third, whole.size())));
  ASSERT_EQ(a.state, AttachmentState::Attached);
  ASSERT_EQ(a.richTextMeasurements.size(), 1u);
  EXPECT_EQ(a.richTextMeasurements[0].blockNumber, 99u);
  EXPECT_EQ(a.richTextMeasurements[0].measure.offsets.back(), 5u);
  // A finished request leaves the list of outstanding ones, so a further chunk with id 7 would be
  // treated like the chunks for id 8 above.
  EXPECT_TRUE(a.richTextAssemblies.empty());
}

TEST_F(Answering, MeasurementFaultsEndTheConnection) {
  const Octets whole = twoLines().bytes();
  const uint32_t size = static_cast<uint32_t>(whole.size());
  const std::span<const uint8_t> all(whole);
  struct Case {
    const char* name;
    uint32_t textLength;
    std::vector<Octets> chunks;
    const char* text;
  };
  // The first total is one byte over 512 KiB (524288). The last case is well formed in every
  // chunk, but its offsets end at 5 while the request is for a text of 6, which shows only after
  // the whole answer has been put together. That is why it has a different reason.
  const Case cases[] = {
      {"a total above 512 KiB", 5, {chunk(7, 524289, 0, all)}, "invalid rich-text measurement chunk"},
      {"a total of 0", 5, {chunk(7, 0, 0, all)}, "invalid rich-text measurement chunk"},
      {"a chunk cut short after its id", 5, {Octets{7, 0, 0, 0, 1, 0}}, "invalid rich-text measurement chunk"},
      {"an offset that skips bytes", 5, {chunk(7, size, 1, all.subspan(1))}, "invalid rich-text measurement chunk"},
      {"a second chunk with another total", 5,
       {chunk(7, size, 0, all.first(2)), chunk(7, size + 1, 2, all.subspan(2))},
       "invalid rich-text measurement chunk"},
      {"a last offset other than the text's length", 6, {chunk(7, size, 0, all)},
       "invalid rich-text measurement geometry"},
  };
  for (const Case& c : cases) {
    // A fault closes the connection for good, so each case gets an attachment of its own with one
    // outstanding request.
    Attachment other{AttachmentSettings{}, HostDescription{}, AttachmentHooks{}, 2};
    other.state = AttachmentState::Attached;
    other.clientIdentity = {8, 8};
    other.fallbackIdentity = {8, 9};
    const uint32_t bound = other.bindPane(pane.state);
    ASSERT_NE(bound, 0u);
    other.richTextAssemblies.push_back({bound, 7, 1, now + 2000000, 0, c.textLength, {}});
    for (const Octets& payload : c.chunks) {
      other.dispatchFrame({kind(FrameKind::RichTextMeasurement), bound, payload.data(), payload.size()}, false, now);
    }
    EXPECT_EQ(other.state, AttachmentState::Closing) << c.name;
    std::string text;
    for (const pane_test::PassFrame& f : drainAll(other)) {
      if (f.kind == kind(FrameKind::Farewell)) text = decodeFarewell(f.payload).farewell.reason;
    }
    // The state alone would not tell a chunk fault from a geometry fault; the farewell's reason
    // does.
    EXPECT_EQ(text, c.text) << c.name;
  }
}

// ------------------------------------------------------------ native drag input

// A drag event: its fixed fields, then its payload as a length and bytes.
Octets dragEvent(uint8_t event, uint64_t source, int64_t coordinate, uint8_t small, uint8_t flags,
                 const Octets& payloadField) {
  Octets out;
  ByteWriter w{out};
  w.putU64(1);
  w.putU8(event);
  w.putU64(source);
  w.putU64(0);
  // One value serves for all four coordinates, so a case with a bad coordinate makes all four bad
  // and does not show which one was refused.
  for (int i = 0; i < 4; ++i) w.putU64(static_cast<uint64_t>(coordinate));
  w.putU32(0);
  w.putU8(small);
  w.putU8(flags);
  // The payload field comes with its length already written, which allows a case to state a wrong
  // length, pad it or leave the field out.
  w.putRaw(payloadField);
  return out;
}

Octets lengthAndBytes(uint64_t length) {
  Octets out;
  ByteWriter w{out};
  w.putVarint(length);
  out.resize(out.size() + length, 'd');
  return out;
}

TEST_F(Answering, ADragEventIsReadFieldByFieldWithItsPayloadEndingTheFrame) {
  Octets trailing = lengthAndBytes(4);
  // The length still says 4 although five bytes now follow it; shortPayload is the opposite, with
  // 4 announced and three present.
  trailing.push_back(0);
  Octets shortPayload = lengthAndBytes(4);
  shortPayload.pop_back();
  const Octets padded{0x80, 0x00};  // a zero length in two bytes
  struct Case {
    const char* name;
    Octets payload;
    bool accepted;
  };
  // Several cases come in pairs around a limit. 3073 bytes are taken for event 13 but not for
  // event 14. A source of 0 is taken for event 16 but not for event 3. The coordinate 4294967295
  // is the highest unsigned 32-bit value and passes, while -2147483649 lies one below the lowest
  // signed one and fails.
  const Case cases[] = {
      {"an empty payload", dragEvent(3, 7, -5, 7, 3, lengthAndBytes(0)), true},
      {"event 13 with 3073 bytes", dragEvent(13, 7, 0, 0, 0, lengthAndBytes(3073)), true},
      {"event 16 from no source", dragEvent(16, 0, 4294967295LL, 0, 0, lengthAndBytes(1)), true},
      {"event 14 with 3073 bytes", dragEvent(14, 7, 0, 0, 0, lengthAndBytes(3073)), false},
      {"32769 bytes", dragEvent(3, 7, 0, 0, 0, lengthAndBytes(32769)), false},
      {"event 17", dragEvent(17, 7, 0, 0, 0, lengthAndBytes(0)), false},
      {"no source for event 3", dragEvent(3, 0, 0, 0, 0, lengthAndBytes(0)), false},
      {"a coordinate below the 32-bit range", dragEvent(3, 7, -2147483649LL, 0, 0, lengthAndBytes(0)), false},
      {"value 8 of 8", dragEvent(3, 7, 0, 8, 0, lengthAndBytes(0)), false},
      {"flags of 4", dragEvent(3, 7, 0, 0, 4, lengthAndBytes(0)), false},
      {"no payload field", dragEvent(3, 7, 0, 0, 0, {}), false},
      {"a byte after the payload", dragEvent(3, 7, 0, 0, 0, trailing), false},
      {"a payload shorter than its length", dragEvent(3, 7, 0, 0, 0, shortPayload), false},
      {"a length not in its shortest form", dragEvent(3, 7, 0, 0, 0, padded), false},
  };
  for (const Case& c : cases) {
    // A refused event closes the connection, so no case may share its attachment with the next
    // one.
    Attachment other{AttachmentSettings{}, HostDescription{}, AttachmentHooks{}, 2};
    other.state = AttachmentState::Attached;
    other.clientIdentity = {8, 8};
    other.fallbackIdentity = {8, 9};
    other.role = static_cast<uint8_t>(AttachmentRole::Driver);
    const uint32_t bound = other.bindPane(pane.state);
    ASSERT_NE(bound, 0u);
    other.dispatchFrame({kind(FrameKind::NativeDragInput), bound, c.payload.data(), c.payload.size()}, false, now);
    EXPECT_EQ(other.state == AttachmentState::Attached, c.accepted) << c.name;
    // An accepted event sends no farewell, so there is no reason to compare.
    if (c.accepted) continue;
    std::string text;
    for (const pane_test::PassFrame& f : drainAll(other)) {
      if (f.kind == kind(FrameKind::Farewell)) text = decodeFarewell(f.payload).farewell.reason;
    }
    EXPECT_EQ(text, "invalid native drag input") << c.name;
  }
}

// ------------------------------------------------------------ clipboard answers

Octets answer(uint32_t request, uint8_t status, uint32_t transferId = 0, const Octets& items = {}) {
  Octets out;
  ByteWriter w{out};
  w.putU32(request);
  w.putU8(status);
  if (status == 0) {
    w.putU32(transferId);
    w.putU32(static_cast<uint32_t>(items.size()));
    // An answer by transfer states the size of its list but leaves the bytes out; they would
    // follow in chunks. The items passed to such a case therefore matter only through their
    // encoded length.
    if (transferId == 0) w.putRaw(items);
  }
  return out;
}

Octets itemsOf(std::initializer_list<std::pair<const char*, const char*>> list) {
  ClipboardItems items;
  for (const auto& [type, data] : list) {
    // The items are views into the string literals, and strlen ends the data at the first NUL.
    // Types and data given here must not contain one.
    items.items[items.count++] = {type, {reinterpret_cast<const uint8_t*>(data), std::strlen(data)}};
  }
  // The result is dereferenced unchecked, so lists passed here have to be encodable: no empty or
  // repeated types.
  return *encodeClipboardList(items, kClipboardDataBoundLarge);
}

struct ClipboardAnswers : Answering {
  // The request the host put to the client for this binding.
  void ask(size_t slot, uint32_t request, uint8_t operation, const char* type) {
    ClipboardRequest asked;
    asked.requestId = request;
    asked.operation = operation;
    // The flag has to agree with the presence of a type, or encodeClipboardRequest returns nothing
    // and the dereference below has no value to read.
    asked.hasType = type != nullptr;
    if (type != nullptr) asked.type = type;
    ClipboardRequestSlot& s = a.clipboardSlots[slot];
    // The slot is reset first, so that no answer, transfer id or done flag from an earlier request
    // carries over into the next.
    s = ClipboardRequestSlot{};
    s.binding = number;
    s.request = request;
    s.requestBytes = *encodeClipboardRequest(asked);
    s.present = true;
    s.active = true;
  }
};

TEST_F(ClipboardAnswers, AnswersAreCheckedAgainstTheirRequest) {
  struct Case {
    const char* name;
    Octets payload;
    const char* failure;  // nullptr: taken
  };
  // The request asks for one type, "text/plain". Case and parameters are ignored when types are
  // compared, so "TEXT/Plain;charset=utf-8" matches, while two items or "image/png" do not. Status
  // 4 is one above the highest allowed. The answer by transfer is taken on its size alone, because
  // its items are not in the frame.
  const Case cases[] = {
      {"a refusal", answer(5, 2), nullptr},
      {"a refusal with a byte after it", [] { Octets p = answer(5, 2); p.push_back(0); return p; }(),
       "a clipboard answer without its authorized request"},
      {"status 4", answer(5, 4), "a clipboard answer without its authorized request"},
      {"request 0", answer(0, 1), "a clipboard answer without its authorized request"},
      {"another request", answer(6, 1), "a clipboard answer without its authorized request"},
      {"the type in other case, with a parameter", answer(5, 0, 0, itemsOf({{"TEXT/Plain;charset=utf-8", "hi"}})),
       nullptr},
      {"two items", answer(5, 0, 0, itemsOf({{"text/plain", "hi"}, {"text/html", "<b>"}})),
       "a clipboard answer for a different operation"},
      {"another type", answer(5, 0, 0, itemsOf({{"image/png", "x"}})), "a clipboard answer for a different operation"},
      {"by transfer", answer(5, 0, 3, itemsOf({{"text/plain", "hi"}})), nullptr},
  };
  for (const Case& c : cases) {
    // A failed case leaves the state Closing and a farewell in the queue. Without both resets the
    // next case would start on a closing connection or read the previous reason.
    a.state = AttachmentState::Attached;
    a.queue = OutboundQueue{};
    ask(0, 5, 1, "text/plain");
    send(FrameKind::ClipboardAnswer, c.payload);
    if (c.failure == nullptr) {
      EXPECT_EQ(a.state, AttachmentState::Attached) << c.name;
      // A refusal counts as answered too, so this holds for every accepted case, whichever its
      // status.
      EXPECT_TRUE(a.clipboardSlots[0].answered) << c.name;
    } else {
      EXPECT_EQ(a.state, AttachmentState::Closing) << c.name;
      EXPECT_EQ(farewellText(), c.failure) << c.name;
    }
  }
  // An inline answer is complete and ready for the daemon; one by transfer
  // waits for its chunks.
  a.state = AttachmentState::Attached;
  ask(0, 5, 1, "text/plain");
  send(FrameKind::ClipboardAnswer, answer(5, 0, 0, itemsOf({{"text/plain", "hi"}})));
  EXPECT_TRUE(a.clipboardSlots[0].done);
  EXPECT_TRUE(a.clipboardSlots[0].ready);
  // Asking again resets slot 0. That matters because this slot takes an answer only while it is
  // active and has no transfer id.
  ask(0, 5, 1, "text/plain");
  send(FrameKind::ClipboardAnswer, answer(5, 0, 3, itemsOf({{"text/plain", "hi"}})));
  EXPECT_FALSE(a.clipboardSlots[0].done);
  EXPECT_EQ(a.clipboardSlots[0].transferId, 3u);
}

TEST_F(ClipboardAnswers, ATransferIdStillAwaitedCannotBeReused) {
  // Slots other than 0 are found by binding and request, so two requests of one pane can be
  // outstanding here at the same time.
  ask(1, 5, 0, nullptr);
  ask(2, 6, 0, nullptr);
  send(FrameKind::ClipboardAnswer, answer(5, 0, 3, itemsOf({{"text/plain", ""}})));
  ASSERT_EQ(a.state, AttachmentState::Attached);
  // The first answer left slot 1 active with id 3 and not done. Taking the same id for request 6
  // would make it unclear which slot the chunks belong to.
  send(FrameKind::ClipboardAnswer, answer(6, 0, 3, itemsOf({{"text/plain", ""}})));
  EXPECT_EQ(farewellText(), "a clipboard transfer ID reused before completion");
}

TEST_F(ClipboardAnswers, ATransferIdAnUploadHoldsCannotBeClaimed) {
  // Id 7 is held by an upload and appears in no slot, so only this hook can reveal the conflict.
  // Id 3 passes both checks and is taken.
  a.hooks.creditedUploadHolds = [](uint32_t transferId) { return transferId == 7; };
  ask(1, 5, 0, nullptr);
  ask(2, 6, 0, nullptr);
  send(FrameKind::ClipboardAnswer, answer(5, 0, 3, itemsOf({{"text/plain", ""}})));
  ASSERT_EQ(a.state, AttachmentState::Attached);
  EXPECT_EQ(a.clipboardSlots[1].transferId, 3u);
  send(FrameKind::ClipboardAnswer, answer(6, 0, 7, itemsOf({{"text/plain", ""}})));
  EXPECT_EQ(farewellText(), "a clipboard transfer ID reused before completion");
}

TEST_F(ClipboardAnswers, AWithdrawnAuthorityRefusesTheAnswer) {
  // The request is present and the refusal well formed, so the hook alone causes the failure. The
  // client hears the same reason as for a request that does not exist.
  a.hooks.clipboardAuthority = [](uint32_t, uint32_t) { return false; };
  ask(0, 5, 0, nullptr);
  send(FrameKind::ClipboardAnswer, answer(5, 1));
  EXPECT_EQ(farewellText(), "a clipboard answer without its authorized request");
}

// ------------------------------------------------------------ OSC 72

TEST_F(Answering, Osc72CommandsGoOnlyToADrivingAppThatDeclaredThem) {
  Osc72Command command;
  command.code = 3;
  command.action = 'm';
  // Bit 0 sends x and nothing else from the optional fields. Bit 6 adds no field and must merely
  // come through unchanged.
  command.bits = 1 | (1u << 6);
  command.x = -5;
  command.data = {1, 2, 3};
  struct Case {
    const char* name;
    uint8_t kind;
    uint8_t role;
    uint32_t capabilities;
    bool sent;
  };
  // The capability 0x10 is bit 4. The agent and the viewer declare it and fail by kind or role;
  // the last case has an accepted kind and role and lacks only the capability.
  const Case cases[] = {
      {"a driving app that declared it", 0, 1, 0x10, true},
      {"an agent", 1, 1, 0x10, false},
      {"a viewer", 0, 2, 0x10, false},
      {"without the capability", 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    a.clientKind = c.kind;
    a.role = c.role;
    a.clientCapabilities = c.capabilities;
    EXPECT_EQ(a.sendOsc72Command(number, 9, command), c.sent) << c.name;
  }
  a.clientKind = 0;
  a.role = 0;
  a.clientCapabilities = 0x10;
  Osc72Command far = command;
  // One above the highest key allowed, 4294967295. It is checked because bit 0 is set; with the
  // bit clear the value would not matter.
  far.x = 4294967296LL;
  EXPECT_FALSE(a.sendOsc72Command(number, 9, far));
  far = command;
  far.action = 'z';
  EXPECT_FALSE(a.sendOsc72Command(number, 9, far));
  EXPECT_FALSE(a.sendOsc72Command(number, 0, command));
  const std::vector<pane_test::PassFrame> frames = drainAll(a);
  // Of all the attempts above only the first case may have queued a frame; a refused command
  // leaves nothing behind.
  ASSERT_EQ(pane_test::countOf(frames, FrameKind::Osc72Command), 1u);
  for (const pane_test::PassFrame& f : frames) {
    if (f.kind != kind(FrameKind::Osc72Command)) continue;
    ByteReader r(f.payload);
    EXPECT_EQ(r.readVarint(), 9u);
    EXPECT_EQ(r.readU8(), 3u);
    (void)r.readVarint();
    (void)r.readVarint();
    (void)r.readU8();
    EXPECT_EQ(r.readU8(), 'm');
    EXPECT_EQ(r.readU16(), command.bits);
    // Bits 1 to 5 are clear, so x is the only optional field and the data follows it directly. The
    // data has its length in front, which is why it reads back as a bounded string.
    EXPECT_EQ(static_cast<int64_t>(r.readU64()), -5);
    EXPECT_EQ(r.readBoundedString(32768), std::string("\x01\x02\x03"));
    EXPECT_EQ(r.remaining(), 0u);
  }
}

// ------------------------------------------------------------ presence

struct Presence : ::testing::Test {
  // Declared before the attachments, so it is destroyed after them. They hold plain pointers to
  // the table and to records it owns.
  AttachmentTable table;
  LivePane pane{1};
  std::vector<std::unique_ptr<Attachment>> attachments;
  uint64_t now = 1'000'000;

  Attachment& join(uint8_t role, const char* principal) {
    auto a = std::make_unique<Attachment>(AttachmentSettings{}, HostDescription{}, AttachmentHooks{},
                                          static_cast<uint32_t>(attachments.size() + 1));
    a->state = AttachmentState::Attached;
    a->role = role;
    a->mayDrive = 1;
    // The number of the new attachment serves as its client identity and its connection serial, so
    // the second to join gets 2 for both and no two share a record.
    a->clientIdentity = {attachments.size() + 1, 1};
    a->attachmentTable = &table;
    a->connectionSerial = attachments.size() + 1;
    a->attachmentRecord = table.createRecord(a->clientIdentity, 0, principal, {1, 0}, a->connectionSerial, now, true);
    EXPECT_NE(a->attachmentRecord, nullptr);
    EXPECT_NE(a->bindPane(pane.state), 0u);
    (void)drainAll(*a);
    attachments.push_back(std::move(a));
    // The vector holds pointers, so this reference stays good when later joins make it grow.
    return *attachments.back();
  }
  // Builds a notice and notes it as sent, as a sender would. Without the second step the same
  // situation would be offered again, which the test of a lone attachment relies on not happening.
  static std::optional<PresenceNotice> build(Attachment& a) {
    PresenceNotice notice = a.buildPresenceNotice();
    if (!notice.ready) return std::nullopt;
    a.notePresenceSent(notice);
    return notice;
  }
};

TEST_F(Presence, AloneAnAttachmentSeesItself) {
  Attachment& a = join(0, "me");
  const std::optional<PresenceNotice> notice = build(a);
  ASSERT_TRUE(notice);
  ASSERT_EQ(notice->entries.size(), 1u);
  // The primary entry is that of the attachment the notice is built for.
  EXPECT_TRUE(notice->entries[0].primary);
  EXPECT_EQ(notice->entries[0].paneIdentities, std::vector<U128>{pane.state.paneIdentity});
  // The same situation again gives no second notice.
  EXPECT_FALSE(build(a));
  // The notice reads back as it was built.
  Octets payload;
  ASSERT_TRUE(encodeRosterNotice(payload, *notice));
  const std::optional<AttachmentRoster> back = decodeRosterNotice(payload);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->serial, notice->serial);
  EXPECT_EQ(back->entries, notice->entries);
}

TEST_F(Presence, OnlyAnOwnerSeesPrincipals) {
  Attachment& owner = join(0, "alice");
  Attachment& viewer = join(2, "bob");
  const std::optional<PresenceNotice> seenByOwner = build(owner);
  const std::optional<PresenceNotice> seenByViewer = build(viewer);
  ASSERT_TRUE(seenByOwner && seenByViewer);
  ASSERT_EQ(seenByOwner->entries.size(), 2u);
  ASSERT_EQ(seenByViewer->entries.size(), 2u);
  // Both notices list the same two sharers. The labels, which carry the principals, are present in
  // the one for role 0 and absent from the one for role 2.
  for (const PresenceEntry& entry : seenByOwner->entries) EXPECT_TRUE(entry.label.has_value());
  for (const PresenceEntry& entry : seenByViewer->entries) EXPECT_FALSE(entry.label.has_value());
  EXPECT_EQ(std::count_if(seenByViewer->entries.begin(), seenByViewer->entries.end(),
                          [](const PresenceEntry& e) { return e.primary; }),
            1);
}

TEST_F(Presence, AnAwaitingDriverFallsToTheLatestFocusedLiveViewer) {
  // The focus times are 30, 10 and 20, so the first attachment drives while it is live. Once it is
  // waiting, the latest focus among the live ones is the third's 20, not the second's 10.
  Attachment& first = join(0, "a");
  Attachment& second = join(1, "b");
  Attachment& third = join(1, "c");
  PaneViewerSet& viewers = pane.state.viewers;
  for (const auto& [attachment, focusTime] : {std::pair<Attachment*, uint64_t>{&first, 30}, {&second, 10}, {&third, 20}}) {
    ViewerEntry& entry = viewers.update(attachment->attachmentIdentity(), false, now);
    entry.focused = true;
    entry.focusTime = focusTime;
    entry.hasViewportSize = true;
    entry.viewportSize = packSize(24, 80);
  }
  ASSERT_EQ(viewers.pickDriver()->identity, first.attachmentIdentity());
  std::optional<PresenceNotice> notice = build(second);
  ASSERT_TRUE(notice);
  EXPECT_EQ(second.paneBindings[0].driverSent, first.attachmentIdentity());

  first.attachmentRecord->linkState = AttachmentRecord::LinkState::Awaiting;
  // The state is set by hand here, so the count that detachRecord would raise has to be raised by
  // hand as well.
  ++table.changeCount;
  notice = build(second);
  ASSERT_TRUE(notice);
  EXPECT_EQ(second.paneBindings[0].driverSent, third.attachmentIdentity());
  for (const PresenceEntry& entry : notice->entries) {
    // The flag must be set on the third attachment's entry and clear on every other one, the
    // waiting first included.
    EXPECT_EQ(entry.further[1] != 0, entry.identity == third.attachmentIdentity());
  }
}

// Many connections of one app on a workspace of many panes, most of them
// lost and waiting for a resume: more than one notice frame can list.
struct CrowdedPresence : ::testing::Test {
  static constexpr uint64_t kPanes = 62;
  // Must come before the attachments, whose pointers into the table and its records have to stay
  // valid until they are gone.
  AttachmentTable table;
  std::vector<std::unique_ptr<LivePane>> panes;
  std::vector<std::unique_ptr<Attachment>> attachments;
  uint64_t now = 1'000'000;

  CrowdedPresence() {
    for (uint64_t i = 1; i <= kPanes; ++i) panes.push_back(std::make_unique<LivePane>(i, 4, 10));
  }
  // An owner's connection bound to the first `bound` panes.
  Attachment& join(uint64_t bound = kPanes) {
    const uint64_t serial = attachments.size() + 1;
    auto a = std::make_unique<Attachment>(AttachmentSettings{}, HostDescription{}, AttachmentHooks{},
                                          static_cast<uint32_t>(serial));
    a->state = AttachmentState::Attached;
    a->role = 0;
    a->mayDrive = 1;
    a->clientIdentity = {serial, 1};
    a->attachmentTable = &table;
    a->connectionSerial = serial;
    a->attachmentRecord = table.createRecord(a->clientIdentity, 0, "uid:1000 app on a long-named device", {1, 0}, serial, now, true);
    for (uint64_t i = 0; i < bound; ++i) EXPECT_NE(a->bindPane(panes[i]->state), 0u);
    (void)drainAll(*a);
    attachments.push_back(std::move(a));
    return *attachments.back();
  }
  // The connection is lost `after` microseconds from now and keeps its
  // places for a resume.
  void lose(Attachment& a, uint64_t after) {
    a.attachmentRecord->linkState = AttachmentRecord::LinkState::Awaiting;
    // The table's grace period is 0 here, so a record waiting since `now` or earlier would be
    // expired by the next join, because createRecord clears overdue records first. A time ahead of
    // `now` keeps it, so `after` must be at least 1. It also fixes the order in which connections
    // were lost.
    a.attachmentRecord->awaitingSince = now + after;
    ++table.changeCount;
  }
  // The number of sharers left out travels in the detail of the receiver's own entry; without such
  // a detail the answer is 0.
  static uint32_t unlisted(const PresenceNotice& notice) {
    for (const PresenceEntry& entry : notice.entries) {
      if (entry.primary) return entry.detail ? entry.detail->second : 0;
    }
    return 0;
  }
};

TEST_F(CrowdedPresence, ATooLongListIsCutToOneFrameAndSaysHowManyItLeftOut) {
  // 63 lost connections, the one lost last at 63, then the one that asks.
  for (uint64_t i = 1; i <= 63; ++i) lose(join(), i);
  // Joins last, so its list has to cover itself and 63 waiting records with 62 panes each.
  Attachment& fresh = join();
  const PresenceNotice notice = fresh.buildPresenceNotice();
  ASSERT_TRUE(notice.ready);
  EXPECT_EQ(fresh.state, AttachmentState::Attached);
  Octets payload;
  ASSERT_TRUE(encodeRosterNotice(payload, notice));
  EXPECT_LE(payload.size(), kMaxFramePayload);
  const std::optional<AttachmentRoster> back = decodeRosterNotice(payload);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->entries, notice.entries);
  // Every sharer is either listed or counted; the own entry is listed with
  // all its panes, and the kept lost ones are those lost last.
  EXPECT_GT(unlisted(notice), 0u);
  EXPECT_EQ(notice.entries.size() + unlisted(notice), 64u);
  uint64_t lostLast = UINT64_MAX;
  for (const PresenceEntry& entry : notice.entries) {
    // The list is shortened by whole entries; one that stays keeps all of its panes.
    EXPECT_EQ(entry.paneIdentities.size(), kPanes);
    if (entry.primary) {
      EXPECT_EQ(entry.identity, fresh.attachmentIdentity());
      continue;
    }
    const AttachmentRecord* record = table.findByIdentity(entry.identity);
    ASSERT_NE(record, nullptr);
    lostLast = std::min(lostLast, record->awaitingSince);
  }
  // With n entries, n - 1 are lost connections, and the earliest of them should be at 63 - (n -
  // 2). For 20 entries the 19 kept ones were lost at 45 to 63, and 63 - 18 is 45. An older one
  // kept in place of a newer one would lower the minimum.
  EXPECT_EQ(lostLast, now + 63 - (notice.entries.size() - 2));
}

TEST_F(CrowdedPresence, WhoSizesAPaneAndAnUnlikeLostOneAreKeptBeforeTheRepeats) {
  Attachment& driver = join();
  Attachment& few = join(3);  // lost first, on three panes only
  // `few` and, further down, `driver` are lost at 1 and 2, before the 61 others at 101 to 161.
  // Going by the time of loss alone they would be the first to be cut, so their presence in the
  // list shows that the other rules came first.
  lose(few, 1);
  for (uint64_t i = 1; i <= 61; ++i) lose(join(), 100 + i);
  Attachment& fresh = join();
  ViewerEntry& viewer = panes[0]->state.viewers.update(driver.attachmentIdentity(), false, now);
  viewer.focused = true;
  viewer.focusTime = 5;
  viewer.hasViewportSize = true;
  viewer.viewportSize = packSize(24, 80);
  // The connection whose size governs the first pane is lost too; its size
  // still governs.
  lose(driver, 2);
  // pickDriver still returns the lost connection, since only its record changed and the pane's
  // viewer entry did not.
  ASSERT_EQ(panes[0]->state.viewers.pickDriver()->identity, driver.attachmentIdentity());
  const PresenceNotice notice = fresh.buildPresenceNotice();
  ASSERT_TRUE(notice.ready);
  ASSERT_TRUE(notice.encodedSize().ok);
  EXPECT_GT(unlisted(notice), 0u);
  // The driver, the one with three panes, the 61 repeats and the asking connection make 64.
  EXPECT_EQ(notice.entries.size() + unlisted(notice), 64u);
  const auto listed = [&](const Attachment& a) {
    return std::any_of(notice.entries.begin(), notice.entries.end(),
                       [&](const PresenceEntry& e) { return e.identity == a.attachmentIdentity(); });
  };
  EXPECT_TRUE(listed(driver));
  EXPECT_TRUE(listed(few));
  EXPECT_TRUE(listed(fresh));
}

TEST_F(CrowdedPresence, AListThatFitsOnceDescriptionsGoIsSentWhole) {
  // Forty sharers with descriptions of 2000 bytes each do not fit; without
  // them they do, and nobody is left out.
  for (uint64_t i = 1; i <= 40; ++i) join(1);
  Attachment& fresh = join(1);
  for (const std::unique_ptr<Attachment>& a : attachments) {
    a->hooks.presence = [](const AttachmentRecord& record, std::span<const U128> shared) {
      RosterDetail detail;
      detail.first = static_cast<uint32_t>(record.liveSerial);
      // With 41 sharers the texts alone come to 82000 bytes, more than the 65535 a frame's payload
      // may hold.
      detail.text3.assign(2000, 'x');
      for (const U128 pane : shared) detail.panes.push_back({pane, 0});
      return std::optional<RosterDetail>(detail);
    };
  }
  const PresenceNotice notice = fresh.buildPresenceNotice();
  ASSERT_TRUE(notice.ready);
  ASSERT_TRUE(notice.encodedSize().ok);
  EXPECT_EQ(notice.entries.size(), 41u);
  EXPECT_EQ(unlisted(notice), 0u);
  // The descriptions of the others were dropped to make room, while the receiver's own entry keeps
  // its detail.
  for (const PresenceEntry& entry : notice.entries) EXPECT_EQ(entry.detail.has_value(), entry.primary);
}

}  // namespace
}  // namespace talvenrik
