/*
 * Checks the clipboard list, payload and request codecs, then the effect bodies and packets, and
 * last the delivery verdict. Many fixed cases sit at a limit or one past it, and error code 1
 * marks an oversized input. The random tests encode a value, decode it and compare, then expect
 * shortened and lengthened forms of the same bytes to be refused. Their seeds are fixed, so a
 * failing round comes back on the next run.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/tests/exact_buffer.h"
#include "protocol/clipboard/clipboard_items.h"
#include "protocol/effects/effect.h"

namespace talvenrik {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::ExactBuffer;

// Neither the number of items nor their content is checked, so that tests can hand bad lists to
// the encoder. The items are views, so the caller's bytes must outlive the list.
ClipboardItems itemsOf(std::initializer_list<std::pair<std::string_view, std::span<const uint8_t>>> list) {
  ClipboardItems items;
  for (const auto& [type, data] : list) items.items[items.count++] = {type, data};
  return items;
}

TEST(ClipboardItems, EmptyListIsOneByte) {
  const auto bytes = encodeClipboardList({}, kClipboardDataBoundSmall);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, Bytes{0});
  const DecodedClipboardItems decoded = decodeClipboardItems(*bytes, kClipboardDataBoundSmall);
  EXPECT_TRUE(decoded.ok);
  EXPECT_EQ(decoded.items.count, 0);
}

TEST(ClipboardItems, Rules) {
  const Bytes data(10, 'd');
  EXPECT_FALSE(encodeClipboardList(itemsOf({{"text/plain", data}, {"text/plain", data}}), kClipboardDataBoundSmall));
  EXPECT_TRUE(encodeClipboardList(itemsOf({{"text/plain", data}, {"image/png", data}}), kClipboardDataBoundSmall));
  // The length is given because a plain C string would end at the NUL and leave the valid type
  // "a".
  EXPECT_FALSE(encodeClipboardList(itemsOf({{std::string_view("a\0b", 3), data}}), kClipboardDataBoundSmall));
  EXPECT_FALSE(encodeClipboardList(itemsOf({{"", data}}), kClipboardDataBoundSmall));
  // One byte past the small bound: the first 1048576 bytes encode, the whole is refused.
  const Bytes big(1048577, 1);
  EXPECT_FALSE(encodeClipboardList(itemsOf({{"a", std::span(big).first(1048576)}}), kClipboardDataBoundSmall) ==
               std::nullopt);
  EXPECT_EQ(encodeClipboardList(itemsOf({{"a", big}}), kClipboardDataBoundSmall), std::nullopt);
  // Measuring does not object to a repeated type, though the encoder does. The size below is one
  // count byte, a length byte each for type and data, one type byte and 10 data bytes: 14.
  EXPECT_EQ(clipboardItemsSize(itemsOf({{"a", data}, {"a", data}})).error, 0);
  EXPECT_EQ(clipboardItemsSize(itemsOf({{"a", data}})).size, 1u + 2 + 1 + 10);

  // Refused by the decoder too: a NUL type, 33 items, over the data bound, too long.
  Bytes nulType = {1, 3, 'a', 0, 'b', 0};
  EXPECT_FALSE(decodeClipboardItems(nulType, kClipboardDataBoundSmall).ok);
  // The types count up from 'A' and all differ, so a repeated type cannot be the reason for the
  // refusal.
  Bytes many = {33};
  for (int i = 0; i < 33; ++i) many.insert(many.end(), {1, static_cast<uint8_t>('A' + i), 0});
  EXPECT_FALSE(decodeClipboardItems(many, kClipboardDataBoundSmall).ok);
  Bytes overBound = {1, 1, 'a'};
  // The data length is a varint. The same bytes pass under the large bound, so this limit comes
  // from the caller's argument and not from the format.
  ByteWriter{overBound}.putVarint(1048577);
  overBound.resize(overBound.size() + 1048577);
  EXPECT_FALSE(decodeClipboardItems(overBound, kClipboardDataBoundSmall).ok);
  EXPECT_TRUE(decodeClipboardItems(overBound, kClipboardDataBoundLarge).ok);
  const Bytes tooLong(3145922, 0);
  const DecodedClipboardItems refused = decodeClipboardItems(tooLong, kClipboardDataBoundSmall);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, 1);
}

TEST(ClipboardItems, RandomListsRoundTrip) {
  std::mt19937_64 rng(0x9111);
  std::vector<std::string> types;
  for (int i = 0; i < 32; ++i) types.push_back("type/" + std::to_string(i));
  Bytes pool(4000);
  for (uint8_t& b : pool) b = static_cast<uint8_t>(rng());
  for (int round = 0; round < 200; ++round) {
    ClipboardItems items;
    items.count = static_cast<uint8_t>(rng() % 5);
    for (uint8_t i = 0; i < items.count; ++i) {
      // Item i draws its type from three names of its own, 0 to 2 for the first and 9 to 11 for
      // the fourth, so a list has no repeated type, which the encoder would refuse.
      items.items[i] = {types[i * 3 + rng() % 3], std::span(pool).subspan(rng() % 2000, rng() % 300)};
    }
    const auto bytes = encodeClipboardList(items, kClipboardDataBoundSmall);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(clipboardItemsSize(items).size, bytes->size());
    const ExactBuffer input(*bytes);
    const DecodedClipboardItems back = decodeClipboardItems(input.span(), kClipboardDataBoundSmall);
    ASSERT_TRUE(back.ok);
    ASSERT_EQ(back.items.count, items.count);
    for (uint8_t i = 0; i < items.count; ++i) {
      EXPECT_EQ(back.items.items[i].type, items.items[i].type);
      EXPECT_TRUE(std::equal(back.items.items[i].data.begin(), back.items.items[i].data.end(),
                             items.items[i].data.begin(), items.items[i].data.end()));
    }
    // No proper prefix may decode, and neither may the list with one byte added: the decoder has
    // to use up its input exactly.
    for (size_t cut = 0; cut < bytes->size(); ++cut) {
      EXPECT_FALSE(decodeClipboardItems(ExactBuffer(std::span(*bytes).first(cut)).span(), kClipboardDataBoundSmall).ok);
    }
    Bytes longer = *bytes;
    longer.push_back(0);
    EXPECT_FALSE(decodeClipboardItems(longer, kClipboardDataBoundSmall).ok);
  }
}

TEST(ClipboardPayload, Check) {
  // The fields are transfer id, size and inline bytes. 0 means valid, 256 a broken rule, such as
  // size 0 or inline bytes beside a transfer id, and 257 a size over the limit.
  EXPECT_EQ((ClipboardPayload{7, 100, {}}).check(kClipboardDataBoundSmall), 0);
  EXPECT_EQ((ClipboardPayload{7, 0, {}}).check(kClipboardDataBoundSmall), 256);
  EXPECT_EQ((ClipboardPayload{7, 3145922, {}}).check(kClipboardDataBoundSmall), 257);
  const Bytes three = {1, 2, 3};
  EXPECT_EQ((ClipboardPayload{1, 3, three}).check(kClipboardDataBoundSmall), 256);
  const auto list = *encodeClipboardList(itemsOf({{"text/plain", three}}), kClipboardDataBoundSmall);
  EXPECT_EQ((ClipboardPayload{0, static_cast<uint32_t>(list.size()), list}).check(kClipboardDataBoundSmall), 0);
  const Bytes junk(list.size(), 0xff);
  EXPECT_EQ((ClipboardPayload{0, static_cast<uint32_t>(junk.size()), junk}).check(kClipboardDataBoundSmall), 256);
}

TEST(ClipboardRequest, Rules) {
  auto request = [](uint32_t id, uint8_t operation, bool hasType, std::string_view type) {
    ClipboardRequest r;
    r.requestId = id;
    r.operation = operation;
    r.hasType = hasType;
    r.type = type;
    return r;
  };
  const auto good = encodeClipboardRequest(request(5, 0, true, "text/plain"));
  ASSERT_TRUE(good.has_value());
  const ClipboardRequest back = decodeClipboardRequest(*good);
  EXPECT_TRUE(back.ok);
  EXPECT_EQ(back.type, "text/plain");
  // Hostile bytes: has type with no type, a type without has type, operation 12, id 0.
  const Bytes cases[] = {
      {5, 0, 0, 0, 0, 1, 0},
      {5, 0, 0, 0, 0, 0, 1, 'x'},
      {5, 0, 0, 0, 12, 0, 0},
      {0, 0, 0, 0, 0, 0, 0},
  };
  for (const Bytes& c : cases) EXPECT_FALSE(decodeClipboardRequest(c).ok) << ::testing::PrintToString(c);
  // The shortest form: four id bytes, the operation, the has-type flag and a type length of 0. It
  // differs from the last refused case only in its id.
  EXPECT_TRUE(decodeClipboardRequest(Bytes{5, 0, 0, 0, 0, 0, 0}).ok);
  EXPECT_EQ(decodeClipboardRequest(Bytes(65536, 0)).error, 1);
}

// The pane identity stays unset because the packet does not carry it; decodeEffectPacket gets it
// as an argument. The entry views the bytes of body, so body must live through both the measuring
// and the writing pass.
Bytes packetOf(const Effect& effect, uint32_t count) {
  const EffectBytes body = encodeEffectBytes(effect);
  EXPECT_TRUE(body.ok);
  EffectEntry entry;
  entry.epoch = 3;
  entry.sequence = 9;
  entry.target = {1, 2};
  entry.type = effectType(effect);
  entry.count = count;
  entry.body = {body.bytes.get(), body.length};
  BoundedWriter sizing{65535};
  encodeEffectPacket(sizing, entry);
  Bytes out(sizing.length);
  BoundedWriter writer{sizing.length, out.data()};
  encodeEffectPacket(writer, entry);
  EXPECT_EQ(writer.status, 0);
  return out;
}

TEST(Effects, FixedShapes) {
  const Bytes bell = packetOf(BellEffect{}, 4);
  // A bell has no body, so this is the bare head: epoch 8, sequence 8, target 16, type 1 and count
  // 4 bytes.
  EXPECT_EQ(bell.size(), 37u);
  const DecodedEffectPacket decoded = decodeEffectPacket({5, 5}, bell);
  ASSERT_TRUE(decoded.ok);
  EXPECT_EQ(decoded.entry.count, 4u);

  CommandEffect command;
  command.status = -1;
  const EffectBytes body = encodeEffectBytes(command);
  ASSERT_TRUE(body.ok);
  // Zigzag turns status -1 into 1, a single varint byte. The time takes a fixed 8 bytes and the
  // two empty texts one length byte each, 11 in all.
  EXPECT_EQ(body.bytes[0], 0x01);
  EXPECT_EQ(body.length, 1 + 8 + 1 + 1u);

  NotificationEffect longTitle;
  const std::string title(256, 't');
  longTitle.title = title;
  EXPECT_EQ(encodeEffectBytes(longTitle).error, 1);
  NotificationEffect badCondition;
  badCondition.condition = 3;
  EXPECT_EQ(encodeEffectBytes(badCondition).error, 0);
  NotificationEffect loneContinuation;
  // A UTF-8 continuation byte with no lead byte is invalid text, not oversized text, hence error
  // 0.
  loneContinuation.title = "\x80";
  EXPECT_FALSE(encodeEffectBytes(loneContinuation).ok);
  EXPECT_EQ(encodeEffectBytes(loneContinuation).error, 0);

  // A zigzag value of 2147483648 is no i32 status.
  Bytes wide;
  ByteWriter{wide}.putVarint(uint64_t{2147483648} << 1);
  wide.resize(wide.size() + 8 + 2);
  EXPECT_FALSE(decodeEffect(2, wide).ok);
  EXPECT_FALSE(decodeEffect(4, Bytes{0}).ok);
  EXPECT_TRUE(decodeEffect(4, {}).ok);
  EXPECT_FALSE(decodeEffect(6, {}).ok);
  EXPECT_EQ(decodeEffect(1, Bytes(65499, 0)).error, 1);
  // One byte short of the head. Error 0 also stands beside a success, so ok has to be tested as
  // well.
  EXPECT_EQ(decodeEffectPacket({1, 1}, Bytes(36, 0)).error, 0);
  EXPECT_FALSE(decodeEffectPacket({1, 1}, Bytes(36, 0)).ok);
  EXPECT_EQ(decodeEffectPacket({1, 1}, Bytes(65536, 0)).error, 1);

  Bytes zeroSequence = bell;
  // Bytes 8 to 15 hold the sequence and 33 to 36 the count. Both must be nonzero, as must the pane
  // identity given by the caller.
  std::fill(zeroSequence.begin() + 8, zeroSequence.begin() + 16, 0);
  EXPECT_FALSE(decodeEffectPacket({1, 1}, zeroSequence).ok);
  Bytes zeroCount = bell;
  std::fill(zeroCount.begin() + 33, zeroCount.begin() + 37, 0);
  EXPECT_FALSE(decodeEffectPacket({1, 1}, zeroCount).ok);
  EXPECT_FALSE(decodeEffectPacket({0, 0}, bell).ok);
}

TEST(Effects, Sounds) {
  SoundEffect sampled;
  sampled.kind = SoundEffect::kSampled;
  sampled.sampleHead.sampleCount = 441000;
  sampled.sampleHead.digest[0] = 1;
  sampled.parameterH = 1;
  EXPECT_TRUE(encodeEffectBytes(sampled).ok);
  sampled.sampleHead.sampleCount = 441001;
  EXPECT_FALSE(encodeEffectBytes(sampled).ok);
  sampled.sampleHead.sampleCount = 0;
  EXPECT_FALSE(encodeEffectBytes(sampled).ok);

  SoundEffect steps;
  steps.stepCount = 3;
  const EffectBytes three = encodeEffectBytes(steps);
  ASSERT_TRUE(three.ok);
  // 29 fixed bytes and 7 for each step: a 4-byte value and one byte each from stepA, stepB and
  // stepC.
  EXPECT_EQ(three.length, 29u + 21);
  steps.stepCount = 17;
  EXPECT_FALSE(encodeEffectBytes(steps).ok);
  Bytes seventeen(three.bytes.get(), three.bytes.get() + three.length);
  // Byte 28 is the step count. The body gets the full 29 + 119 = 148 bytes for 17 steps, so it is
  // refused for the count and not for its length.
  seventeen[28] = 17;
  seventeen.resize(29 + 17 * 7);
  EXPECT_FALSE(decodeEffect(3, seventeen).ok);
}

TEST(Effects, ClipboardBodies) {
  ClipboardEffect byTransfer{0, {1, 100, {}}};
  EXPECT_TRUE(encodeEffectBytes(byTransfer).ok);
  const Bytes three = {1, 2, 3};
  ClipboardEffect stray{0, {1, 3, three}};
  EXPECT_FALSE(encodeEffectBytes(stray).ok);
  const Bytes data(3, 'x');
  const auto list = *encodeClipboardList(itemsOf({{"text/plain", data}}), kClipboardDataBoundSmall);
  ClipboardEffect inlineList{2, {0, static_cast<uint32_t>(list.size()), list}};
  EXPECT_TRUE(encodeEffectBytes(inlineList).ok);
  const Bytes junk(list.size(), 0x7f);
  ClipboardEffect inlineJunk{2, {0, static_cast<uint32_t>(junk.size()), junk}};
  EXPECT_FALSE(encodeEffectBytes(inlineJunk).ok);
  ClipboardEffect badOperation{12, {1, 100, {}}};
  EXPECT_FALSE(encodeEffectBytes(badOperation).ok);
}

TEST(Effects, RandomRoundTrips) {
  std::mt19937_64 rng(0x9112);
  const std::string pool(9000, 'p');
  for (int round = 0; round < 300; ++round) {
    Effect effect;
    switch (rng() % 6) {
      case 0: effect = BellEffect{}; break;
      case 1: {
        NotificationEffect n;
        n.title = std::string_view(pool).substr(0, rng() % 256);
        n.body = std::string_view(pool).substr(0, rng() % 256);
        n.identifier = std::string_view(pool).substr(0, rng() % 33);
        n.condition = static_cast<uint8_t>(rng() % 3);
        effect = n;
        break;
      }
      case 2: {
        CommandEffect c;
        c.status = static_cast<int32_t>(rng());
        c.time = rng();
        c.text = std::string_view(pool).substr(0, rng() % 4097);
        c.detail = std::string_view(pool).substr(0, rng() % 8193);
        effect = c;
        break;
      }
      case 3: {
        SoundEffect s;
        s.parameterA = static_cast<uint8_t>(rng() % 8);
        s.kind = static_cast<uint8_t>(rng() % 7);
        s.stepCount = static_cast<uint32_t>(rng() % 17);
        for (uint32_t i = 0; i < s.stepCount; ++i) {
          s.stepValues[i] = static_cast<uint32_t>(rng());
          s.stepA[i] = static_cast<uint8_t>(rng() % 8);
          s.stepB[i] = static_cast<uint8_t>(rng() % 16);
        }
        // The sampled sounds that skip this branch keep a zero count and a zero digest, a pair
        // that is valid too.
        if (s.kind == SoundEffect::kSampled && rng() % 2) {
          s.sampleHead.sampleCount = 1 + static_cast<uint32_t>(rng() % kMaxSoundSamples);
          s.sampleHead.digest[5] = 9;
          s.parameterH = 1 + static_cast<uint8_t>(rng() % 25);
        }
        effect = s;
        break;
      }
      case 4: effect = EmptyEffect{}; break;
      default: effect = ClipboardEffect{static_cast<uint8_t>(rng() % 12), {1, 1 + static_cast<uint32_t>(rng() % 1000), {}}};
    }
    const EffectBytes body = encodeEffectBytes(effect);
    ASSERT_TRUE(body.ok) << effect.index();
    const Bytes bytes(body.bytes.get(), body.bytes.get() + body.length);
    // Named so that its bytes outlive back, whose texts are views and are read again when it is
    // re-encoded.
    const ExactBuffer input(bytes);
    const DecodedEffect back = decodeEffect(effectType(effect), input.span());
    ASSERT_TRUE(back.ok) << effect.index();
    ASSERT_EQ(back.effect.index(), effect.index());
    // Re-encoding the decoded record gives the same bytes.
    const EffectBytes again = encodeEffectBytes(back.effect);
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(Bytes(again.bytes.get(), again.bytes.get() + again.length), bytes);
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
      EXPECT_FALSE(decodeEffect(effectType(effect), ExactBuffer(std::span(bytes).first(cut)).span()).ok);
    }
    Bytes longer = bytes;
    longer.push_back(0);
    EXPECT_FALSE(decodeEffect(effectType(effect), longer).ok);

    const Bytes packet = packetOf(effect, 1);
    const DecodedEffectPacket decoded = decodeEffectPacket({1, 9}, ExactBuffer(packet).span());
    ASSERT_TRUE(decoded.ok);
    EXPECT_EQ(decoded.entry.body.size(), bytes.size());
  }
}

TEST(Effects, DeliveryVerdict) {
  EffectEntry clipboard;
  clipboard.type = 5;
  clipboard.target = {4, 4};
  EffectEntry note = clipboard;
  note.type = 1;
  // The arguments after the entry are identity, principal kind and role. With another client's
  // target a clipboard write is refused, while a notification is merely not for it. Role 3, and
  // principal kind 1 with role 0, are refused the notification even though the target matches.
  EXPECT_EQ(effectAudience(clipboard, {4, 4}, 0, 1), EffectVerdict::Deliver);
  EXPECT_EQ(effectAudience(clipboard, {4, 5}, 0, 1), EffectVerdict::Refuse);
  EXPECT_EQ(effectAudience(note, {4, 5}, 0, 1), EffectVerdict::NotForIt);
  EXPECT_EQ(effectAudience(note, {4, 4}, 0, 2), EffectVerdict::NotForIt);
  EXPECT_EQ(effectAudience(note, {4, 4}, 1, 0), EffectVerdict::Refuse);
  EXPECT_EQ(effectAudience(note, {4, 4}, 0, 3), EffectVerdict::Refuse);
}

}  // namespace
}  // namespace talvenrik
