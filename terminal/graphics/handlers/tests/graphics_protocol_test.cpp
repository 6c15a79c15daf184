#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "terminal/graphics/tests/png_builder.h"
#include "terminal/graphics/handlers/graphics_actions.h"
#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

using namespace test_images;
using testing_support::feed;

// With separator false the ";" before the payload is left out, which the refusal of a command
// without one needs.
std::string apcG(const std::string& keys, const std::string& payload = "", bool separator = true) {
  return "\x1b_G" + keys + (separator ? ";" : "") + payload + "\x1b\\";
}

// The exact bytes of an answer. An empty address still leaves the ";" in place, as replies to
// commands without an id do.
std::string replyG(const std::string& address, const std::string& text) {
  return "\x1b_G" + address + ";" + text + "\x1b\\";
}

// Feeds and checks the store's invariants after the command.
std::string sendG(Terminal& t, const std::string& bytes) {
  // The replies are taken before the invariant check, so a broken store is reported along with the
  // command that caused it and the caller can still compare the answer.
  std::string replies = feed(t, bytes);
  EXPECT_TRUE(t.imageStore.checkInvariants()) << bytes.substr(0, 60);
  return replies;
}

// Counts stored images whether or not they are placed; placements are counted separately through
// placementCount.
int usedImageSlots(const Terminal& t) {
  int n = 0;
  for (const ImageSlot& s : t.imageStore.slots) n += s.used ? 1 : 0;
  return n;
}

// Twelve bytes are exactly a 2 by 2 image at 3 bytes per pixel, the valid payload for
// f=24,s=2,v=2.
const std::string kTwelveRgb = base64(pattern(12));

TEST(GraphicsProtocol, TransmitRepliesAndRefusals) {
  const std::vector<uint8_t> rgba = pattern(3 * 2 * 4);
  const std::string png = base64(makePng(rgba, 3, 2, true));
  // PNG defines filter types 0 to 4, so 9 makes a file that is well formed up to its pixel data
  // and fails in decoding.
  std::vector<uint8_t> corrupt = makePng(rgba, 3, 2, true, {.filter = 9});
  struct Case {
    std::string input;
    std::string replies;
    int images;
  };
  // The expected size is 2 * 2 * 3 = 12 bytes, so 11 is a mismatch and 13 is too large. With o=z
  // the same raw bytes are not a zlib stream and come back as a size mismatch.
  const Case cases[] = {
      {apcG("a=T,f=24,s=2,v=2,i=1", kTwelveRgb), replyG("i=1", "OK"), 1},
      {apcG("a=T,f=100,i=7", png), replyG("i=7", "OK"), 1},
      {apcG("a=T,f=100,i=7", base64(corrupt)), replyG("i=7", "EINVAL:png decode failed"), 0},
      {apcG("a=T,f=24,s=2,v=2,i=1", base64(pattern(11))), replyG("i=1", "EINVAL:payload size mismatch"), 0},
      {apcG("a=T,f=24,s=2,v=2,i=1", base64(pattern(13))), replyG("i=1", "EINVAL:payload too large"), 0},
      {apcG("a=T,f=24,s=2,v=2,i=1", "@@@@"), replyG("i=1", "EINVAL:invalid payload"), 0},
      {apcG("a=T,f=16,s=2,v=2,i=1", kTwelveRgb), replyG("i=1", "EINVAL:missing image geometry"), 0},
      {apcG("a=T,f=24,s=70000,v=1,i=1", kTwelveRgb), replyG("i=1", "EINVAL:image too large"), 0},
      // Wider than any stored image may be, though within what the command can say.
      {apcG("a=T,f=24,s=16385,v=1,i=1", kTwelveRgb), replyG("i=1", "EINVAL:image too large"), 0},
      {apcG("a=T,f=24,s=2,v=2,i=1,o=x", kTwelveRgb), replyG("i=1", "ENOTSUP:unsupported compression"), 0},
      {apcG("a=T,f=24,s=2,v=2,i=1,o=z", kTwelveRgb), replyG("i=1", "EINVAL:payload size mismatch"), 0},
      {apcG("a=T,f=24,s=2,v=2,i=1,t=f", base64({'/', 'e'})), replyG("i=1", "ENOTSUP:file transport unavailable"), 0},
      {apcG("a=T,f=24,s=2,v=2,i=1,t=t", base64({'/', 'e'})), replyG("i=1", "ENOTSUP:file transport unavailable"), 0},
      {apcG("a=T,f=24,s=2,v=2,i=1,t=s", base64({'/', 'e'})), replyG("i=1", "ENOTSUP:shared memory unavailable"), 0},
      {apcG("a=T,f=24,s=2,v=2,i=1,t=q", kTwelveRgb), replyG("i=1", "ENOTSUP:unsupported transport"), 0},
      {apcG("i=7,f=32", "", false), replyG("i=7", "EINVAL:missing payload separator"), 0},
      {apcG("a=x,i=3"), replyG("i=3", "ENOTSUP:unsupported action"), 0},
      {apcG("a=T,f=24,s=2,v=2", kTwelveRgb), "", 1},  // no id: stored, nothing to address
      {apcG("a=T,f=24,s=2,v=2,I=4", kTwelveRgb), replyG("", "OK"), 1},
  };
  for (const Case& c : cases) {
    // A new terminal per case keeps an image stored by one from being counted in the next.
    Terminal t;
    EXPECT_EQ(sendG(t, c.input), c.replies) << c.input.substr(0, 50);
    EXPECT_EQ(usedImageSlots(t), c.images) << c.input.substr(0, 50);
  }
}

TEST(GraphicsProtocol, StoredPixelsPlacementAndCursor) {
  Terminal t;
  const std::vector<uint8_t> rgb = pattern(12, 3);
  ASSERT_EQ(sendG(t, apcG("a=T,f=24,s=2,v=2,i=4", base64(rgb))), replyG("i=4", "OK"));
  // Slots fill in order here: image 4 takes slot 0 and image 5 takes slot 1, which the checks
  // below rely on.
  const ImageSlot& raw = t.imageStore.slots[0];
  EXPECT_EQ(raw.format, 24);
  EXPECT_EQ(std::memcmp(raw.pixels.get(), rgb.data(), 12), 0);
  EXPECT_EQ(t.activeCursor->column, 1);  // 2 pixels in an 8-pixel cell
  EXPECT_EQ(t.activeCursor->row, 0);
  EXPECT_EQ(t.imageStore.placements[0].imageId, 4u);
  EXPECT_TRUE(raw.shown);

  // The zlib form stores the same pixels.
  ASSERT_EQ(sendG(t, apcG("a=t,f=24,s=2,v=2,i=5,o=z", base64(zlibCompress(rgb)))), replyG("i=5", "OK"));
  EXPECT_EQ(std::memcmp(t.imageStore.slots[1].pixels.get(), rgb.data(), 12), 0);
  EXPECT_FALSE(t.imageStore.slots[1].shown);  // a=t does not show it
  EXPECT_EQ(t.activeCursor->column, 1);

  // Transmitting the same id again replaces the image and its placements.
  ASSERT_EQ(sendG(t, apcG("a=T,f=24,s=2,v=2,i=4", kTwelveRgb)), replyG("i=4", "OK"));
  EXPECT_EQ(usedImageSlots(t), 2);
  // Image 4 had one placement before and has one after: the old one went with the old pixels.
  EXPECT_EQ(t.imageStore.placementCount, 1);
  // The cursor stood at column 1 after the first image, so the replacement lands there and moves
  // it on to column 2.
  EXPECT_EQ(t.imageStore.placements[0].column, 1);

  // Sizes in cells, C=1 and U=1.
  ASSERT_EQ(sendG(t, apcG("a=p,i=5,c=3,r=2")), replyG("i=5", "OK"));
  // Three cells from column 2 end at 5, and two rows from row 0 leave the cursor on row 1, the
  // last row covered.
  EXPECT_EQ(t.activeCursor->column, 5);
  EXPECT_EQ(t.activeCursor->row, 1);
  // C=1 places the image but leaves the cursor alone, hence still column 5.
  ASSERT_EQ(sendG(t, apcG("a=p,i=5,C=1")), replyG("i=5", "OK"));
  EXPECT_EQ(t.activeCursor->column, 5);
  // U=1 records a virtual placement on the image itself, with its size in cells. The placement id
  // is echoed in the reply.
  ASSERT_EQ(sendG(t, apcG("a=p,i=5,U=1,c=4,p=9")), replyG("i=5,p=9", "OK"));
  EXPECT_TRUE(t.imageStore.slots[1].hasVirtualPlacement);
  EXPECT_EQ(t.imageStore.slots[1].virtualColumns, 4);
  EXPECT_EQ(sendG(t, apcG("a=p,i=77")), replyG("i=77", "ENOENT:image not found"));

  // A source rectangle past the image is kept inside it.
  ASSERT_EQ(sendG(t, apcG("a=p,i=5,x=9,y=9,w=40,h=40")), replyG("i=5", "OK"));
  const Placement& clamped = t.imageStore.placements[t.imageStore.placementCount - 1];
  // The image is 2 by 2, so x=9 is pulled back to the last column, 1, and the width of 40 shrinks
  // to the single pixel left.
  EXPECT_EQ(clamped.sourceX, 1);
  EXPECT_EQ(clamped.sourceWidth, 1);
}

TEST(GraphicsProtocol, PlacementsAtTheEdgesWrapAndScroll) {
  Terminal t;
  t.resize(3, 10, false);
  // Escape positions count from 1, so this is the last of 10 columns, index 9. A one-cell image
  // there pushes the cursor to the start of the next row.
  feed(t, "\x1b[1;10H");
  ASSERT_EQ(sendG(t, apcG("a=T,f=24,s=2,v=2,i=1", kTwelveRgb)), replyG("i=1", "OK"));
  EXPECT_EQ(t.activeCursor->column, 0);
  EXPECT_EQ(t.activeCursor->row, 1);
  feed(t, "\x1b[3;1H");
  // Three rows from row 2 would reach row 4 on a 3-row screen, so it scrolls by 2. The new
  // placement then starts at row 0 and the first one, from row 0, moves to -2.
  ASSERT_EQ(sendG(t, apcG("a=p,i=1,r=3,c=1")), replyG("i=1", "OK"));
  EXPECT_EQ(t.activeCursor->row, 2);  // scrolled by 2
  EXPECT_EQ(t.activeCursor->column, 1);
  EXPECT_EQ(t.imageStore.placements[1].row, 0);
  EXPECT_EQ(t.imageStore.placements[0].row, -2);
}

TEST(GraphicsProtocol, QuietLevelsAndReplyAddresses) {
  Terminal t;
  ASSERT_EQ(sendG(t, apcG("a=t,f=24,s=2,v=2,i=5", kTwelveRgb)), replyG("i=5", "OK"));
  // q=1 silences OK but still reports errors; q=2 silences both.
  EXPECT_EQ(sendG(t, apcG("a=q,i=5,q=2")), "");
  EXPECT_EQ(sendG(t, apcG("a=q,i=5,q=1")), "");
  EXPECT_EQ(sendG(t, apcG("a=q,i=6,q=1")), replyG("i=6", "ENOENT:image not found"));
  EXPECT_EQ(sendG(t, apcG("a=q,i=6,q=2")), "");
  EXPECT_EQ(sendG(t, apcG("a=q,i=9")), replyG("i=9", "ENOENT:image not found"));
  // A placement id without an image id gives no address, so the reply comes back with an empty
  // one.
  EXPECT_EQ(sendG(t, apcG("a=q,p=3")), replyG("", "ENOENT:image not found"));
  // A query that carries data is checked like a transmission, even though image 1 is not stored.
  EXPECT_EQ(sendG(t, apcG("a=q,i=1,f=24,s=2,v=2", kTwelveRgb)), replyG("i=1", "OK"));
  EXPECT_EQ(sendG(t, apcG("a=q,i=1,f=24,s=2,v=2", base64(pattern(11)))), replyG("i=1", "EINVAL:payload size mismatch"));
  EXPECT_EQ(sendG(t, apcG("a=q,i=1,f=100", kTwelveRgb)), replyG("i=1", "EINVAL:invalid image data"));
  EXPECT_EQ(usedImageSlots(t), 1);  // queries store nothing
  EXPECT_EQ(sendG(t, apcG("a=p,i=5,p=2147483647,q=0")), replyG("i=5,p=2147483647", "OK"));
  // "5x" is not taken as a number: image 5 exists, yet the lookup fails and the reply has no
  // address.
  EXPECT_EQ(sendG(t, apcG("i=5x,a=q")), replyG("", "ENOENT:image not found"));
}

TEST(GraphicsProtocol, AReplyPast95BytesIsNotSent) {
  Terminal t;
  GraphicsCommand c;
  c.hasImageId = true;
  c.imageId = 2147483647;
  c.hasPlacementId = true;
  c.placementId = 2147483647;
  // The frame around the text takes 31 bytes with both ids at ten digits, leaving 64 for the text
  // to reach exactly 95.
  const std::string fits(95 - std::string("\x1b_Gi=2147483647,p=2147483647;\x1b\\").size(), 'x');
  replyGraphics(t, c, fits.c_str());
  EXPECT_EQ(testing_support::drainReplies(t), replyG("i=2147483647,p=2147483647", fits));
  // One more byte makes 96, and nothing is sent at all rather than a shortened reply.
  replyGraphics(t, c, (fits + "x").c_str());
  EXPECT_EQ(testing_support::drainReplies(t), "");
}

TEST(GraphicsProtocol, ChunkedTransfers) {
  Terminal t;
  // Four bytes encode to 8 characters, so the first two chunks carry 4 each and the last one has
  // an empty payload that just ends the transfer.
  const std::string payload = base64(pattern(4));  // 1 × 1 RGBA
  // First chunk's keys, a middle chunk, a last chunk with q=1: stored silently.
  EXPECT_EQ(sendG(t, apcG("a=T,i=1,f=32,s=1,v=1,m=1", payload.substr(0, 4)) + apcG("m=1", payload.substr(4, 4)) +
                        apcG("m=0,q=1", payload.substr(8))),
            "");
  ASSERT_EQ(usedImageSlots(t), 1);
  EXPECT_FALSE(t.graphicsTransfer.active);
  EXPECT_EQ(std::memcmp(t.imageStore.slots[0].pixels.get(), pattern(4).data(), 4), 0);

  // A chunk carrying transmission keys abandons the transfer and is a new command.
  EXPECT_EQ(sendG(t, apcG("a=t,i=2,f=32,s=1,v=1,m=1", "AAAA") + apcG("a=t,i=3,f=24,s=1,v=1", base64({1, 2, 3}))),
            replyG("i=3", "OK"));
  EXPECT_FALSE(t.graphicsTransfer.active);
  // A negative index means not found: the abandoned image 2 left nothing in the store.
  EXPECT_LT(t.imageStore.findImage(2), 0);

  // The last chunk's id addresses the merged command.
  EXPECT_EQ(sendG(t, apcG("a=t,f=32,s=1,v=1,m=1", payload.substr(0, 4)) + apcG("m=0,i=8", payload.substr(4))),
            replyG("i=8", "OK"));

  // A refused APC ends the transfer.
  sendG(t, apcG("a=t,i=4,f=32,s=1,v=1,m=1", "AAAA"));
  EXPECT_TRUE(t.graphicsTransfer.active);
  // Refusing the kind "G" by policy stops the next chunk before it is handled as graphics, and the
  // open transfer must not survive that.
  t.policy.apcRefusedKinds[0] = 'G';
  t.policy.apcRefusedKindCount = 1;
  sendG(t, apcG("m=0", "AAAA"));
  EXPECT_FALSE(t.graphicsTransfer.active);
}

TEST(GraphicsProtocol, AJoinedPayloadPastItsLimitIsRefused) {
  Terminal t;
  // One piece is 40 MiB of base64 and is accepted; the second brings the total to 80 MiB and
  // passes the limit.
  const std::string piece(40 << 20, 'A');
  // The refusal is addressed by the chunk that passed the limit.
  EXPECT_EQ(sendG(t, apcG("a=t,i=1,f=32,s=1,v=1,m=1", piece) + apcG("m=1,i=1", piece)),
            replyG("i=1", "EINVAL:chunk too large"));
  EXPECT_FALSE(t.graphicsTransfer.active);
  // The collected chunks are released on refusal, not merely marked as unused.
  EXPECT_EQ(t.graphicsTransfer.chunks.data, nullptr);
  EXPECT_EQ(usedImageSlots(t), 0);
}

// Three images: 1 placed at columns 0-1 and 4, 2 at column 2 row 1 with z=5.
void setUpDeletes(Terminal& t) {
  for (int id = 1; id <= 3; ++id) {
    // Images are sent with a=t, so they are stored unplaced. Image 3 also gets number 1, which the
    // d=N case looks up, and is not placed below.
    sendG(t, apcG("a=t,f=24,s=2,v=2,q=2,i=" + std::to_string(id) + (id == 3 ? ",I=1" : ""), kTwelveRgb));
  }
  sendG(t, apcG("a=p,i=1,c=2,r=1,q=2"));
  // Row 2, column 3 on the wire is row 1, column 2 in the store. The placement gets id 4 for the
  // cases that name p=4 or p=9.
  sendG(t, "\x1b[2;3H" + apcG("a=p,i=2,z=5,q=2,p=4"));
  sendG(t, "\x1b[1;5H" + apcG("a=p,i=1,q=2"));
  // The cursor goes back to the first cell, under image 1's first placement, because d=c deletes
  // what lies at the cursor.
  sendG(t, "\x1b[1;1H");
}

TEST(GraphicsProtocol, DeleteSpecs) {
  struct Case {
    const char* keys;
    int placements;
    int images;
    // The commands start with i=1, so that is the usual address; a case that gives its own i
    // overrides it, and the reply follows.
    const char* address = "i=1";
  };
  // A lower-case letter removes placements and keeps the images; the upper-case form also frees an
  // image left without any. So d=x,x=3 ends with 3 images and d=X,x=3 with 2. A filter that
  // matches nothing, such as p=9, is still answered OK.
  const Case cases[] = {
      {"d=x,x=1", 2, 3},
      {"d=X,x=5", 2, 3},  // image 1 keeps its other placement
      {"d=x,x=3", 2, 3},
      {"d=X,x=3", 2, 2},
      {"d=y,y=2", 2, 3},
      {"d=p,x=2,y=1", 2, 3},
      {"d=z", 3, 3},  // no z: nothing matches
      {"d=z,z=5", 2, 3},
      {"d=q,x=3,y=2,z=4", 3, 3},
      {"d=c", 2, 3},
      {"d=I", 1, 2},
      {"d=i", 1, 3},
      {"d=I,i=2,p=9", 3, 3, "i=2,p=9"},
      {"d=I,i=2,p=4", 2, 2, "i=2,p=4"},
      {"d=r,x=1,y=2", 0, 3},
      {"d=R,x=2", 2, 2},
      {"d=a", 0, 3},
      {"", 0, 3},
      {"d=A", 0, 0},
      {"d=N,I=1", 3, 2},  // image 3 by its number, never placed
  };
  for (const Case& c : cases) {
    Terminal t;
    setUpDeletes(t);
    // Stops the test if the set-up failed, since the expected counts below start from three
    // placements.
    ASSERT_EQ(t.imageStore.placementCount, 3);
    EXPECT_EQ(sendG(t, apcG(std::string("a=d,i=1,") + c.keys)), replyG(c.address, "OK")) << c.keys;
    EXPECT_EQ(t.imageStore.placementCount, c.placements) << c.keys;
    EXPECT_EQ(usedImageSlots(t), c.images) << c.keys;
  }
  Terminal t;
  setUpDeletes(t);
  // An unknown image id is an error, unlike a known image with no matching placement.
  EXPECT_EQ(sendG(t, apcG("a=d,d=I,i=9")), replyG("i=9", "ENOENT:image not found"));
  EXPECT_EQ(sendG(t, apcG("a=d,d=I,i=3")), replyG("i=3", "OK"));  // unplaced: freed
  EXPECT_EQ(usedImageSlots(t), 2);
}

TEST(GraphicsProtocol, FramesAndAnimation) {
  Terminal t;
  sendG(t, apcG("a=t,f=24,s=2,v=2,i=1", kTwelveRgb));
  EXPECT_EQ(sendG(t, apcG("a=f", kTwelveRgb)), "");  // no id: nothing to address
  EXPECT_EQ(sendG(t, apcG("a=f,i=2", kTwelveRgb)), replyG("i=2", "ENOENT:image not found"));
  // A frame must fill the 2 by 2 image, 12 bytes, so 11 are refused and no frame is added.
  EXPECT_EQ(sendG(t, apcG("a=f,i=1", base64(pattern(11)))), replyG("i=1", "EINVAL:frame size mismatch"));
  EXPECT_EQ(sendG(t, apcG("a=f,i=1,z=-40", base64(pattern(12, 9)))), replyG("i=1", "OK"));
  const ImageSlot& image = t.imageStore.slots[0];
  // The original pixels count as the first frame, so one added frame makes two.
  EXPECT_EQ(image.frameCount, 2);
  EXPECT_TRUE(image.frames[1].negativeGap);
  // The negative gap is kept as a flag with the gap itself at 0, not as -40.
  EXPECT_EQ(image.frames[1].gap, 0);
  // r counts from 1: r=2 makes index 1 current and gives it the gap of 70. The state checked below
  // is one less than c.
  EXPECT_EQ(sendG(t, apcG("a=a,i=1,c=3,r=2,z=70")), replyG("i=1", "OK"));
  EXPECT_EQ(image.currentFrame, 1);
  EXPECT_EQ(image.animationState, 2);
  EXPECT_EQ(image.frames[1].gap, 70);
  // There is no frame 5, so the current frame stays where it was while c=1 still changes the
  // state.
  EXPECT_EQ(sendG(t, apcG("a=a,i=1,r=5,c=1")), replyG("i=1", "OK"));
  EXPECT_EQ(image.currentFrame, 1);
  EXPECT_EQ(image.animationState, 0);
  EXPECT_EQ(sendG(t, apcG("a=a,I=1")), replyG("", "EINVAL:animation requires image id"));
  // Fourteen more frames on top of two reach 16, the most an image holds; the next one is refused.
  for (int k = 2; k < 16; ++k) sendG(t, apcG("a=f,i=1,q=2", kTwelveRgb));
  EXPECT_EQ(image.frameCount, 16);
  EXPECT_EQ(sendG(t, apcG("a=f,i=1", kTwelveRgb)), replyG("i=1", "ENOSPC:too many frames"));
  // Deleting frames leaves the first one, and the current frame returns to it.
  EXPECT_EQ(sendG(t, apcG("a=d,d=f,i=1")), replyG("i=1", "OK"));
  EXPECT_EQ(image.frameCount, 1);
  EXPECT_EQ(image.currentFrame, 0);
}

TEST(GraphicsProtocol, SlotsRunOutOnlyWhenEveryImageIsVisible) {
  Terminal t;
  // Going home before each image keeps them all on screen. A visible image may not be evicted, so
  // 32 of them fill the store.
  for (int id = 1; id <= 32; ++id) sendG(t, "\x1b[H" + apcG("a=T,f=24,s=2,v=2,q=1,i=" + std::to_string(id), kTwelveRgb));
  EXPECT_EQ(sendG(t, apcG("a=T,f=24,s=2,v=2,i=40", kTwelveRgb)), replyG("i=40", "ENOSPC:no image slot"));
  EXPECT_EQ(usedImageSlots(t), 32);
  // One hidden image makes room: it is evicted.
  sendG(t, apcG("a=d,d=i,i=7,q=2"));
  EXPECT_EQ(sendG(t, apcG("a=T,f=24,s=2,v=2,i=40", kTwelveRgb)), replyG("i=40", "OK"));
  EXPECT_LT(t.imageStore.findImage(7), 0);
}

TEST(GraphicsProtocol, JobsOfAnEarlierGenerationAreDroppedUnanswered) {
  Terminal t;
  // Builds a finished decode job by hand so that a reset can be put between its posting and its
  // collection.
  auto job = std::make_unique<ImageJob>();
  job->kind = ImageJob::Kind::Zlib;
  job->terminal = &t;
  job->generation = t.jobGeneration;
  job->command.hasImageId = true;
  job->command.imageId = 3;
  job->command.format = 24;
  job->command.width = 1;
  job->command.height = 1;
  // One pixel of 3 bytes, consistent with the command and marked ok, so the generation is the one
  // thing that can get the job dropped.
  job->expectedSize = 3;
  job->byteSize = 3;
  job->pixels = allocatePixels(3);
  job->ok = true;
  t.imageDecodeQueues[1] = std::make_unique<JobQueue>();
  (void)t.imageDecodeQueues[1]->runAndPost([](void*) {}, job.release());
  // The reset has to fall after the job is posted and before it is collected, or its generation
  // would still match.
  t.fullReset();
  collectImageJobs(t);
  EXPECT_EQ(testing_support::drainReplies(t), "");
  EXPECT_EQ(usedImageSlots(t), 0);
}

// A file access hook that records what it was asked and answers with
// fixed bytes.
struct RecordingAccess : TerminalFileAccess {
  std::vector<std::string> calls;
  bool shm = true;
  bool temporary = true;
  // Matches a 2 by 2 image at 3 bytes per pixel, so a read that gets through is answered with OK.
  std::vector<uint8_t> content = pattern(12);
  int64_t readFile(const char* path, bool remove, uint8_t* buffer, size_t capacity) override {
    // Logs the path exactly as passed in and whether removal was asked for; nothing on disk is
    // touched.
    calls.push_back(std::string("file ") + path + (remove ? " remove" : ""));
    const size_t n = std::min(capacity, content.size());
    std::memcpy(buffer, content.data(), n);
    return static_cast<int64_t>(n);
  }
  int64_t readSharedMemory(const char* name, bool unlink, uint8_t* buffer, size_t capacity) override {
    calls.push_back(std::string("shm ") + name + (unlink ? " unlink" : ""));
    const size_t n = std::min(capacity, content.size());
    std::memcpy(buffer, content.data(), n);
    return static_cast<int64_t>(n);
  }
  bool sharedMemoryAvailable() override { return shm; }
  bool temporaryFilesAvailable() override { return temporary; }
};

// Refuses file reads and allows other capabilities, keeping the path it was shown.
struct DenyFiles : TerminalPolicyHook {
  std::vector<std::string> asked;
  int32_t allow(uint16_t kind, uint8_t, int32_t, const void* data) override {
    if (kind == static_cast<uint16_t>(TerminalCapability::ReadFiles)) {
      // The hook's data is read as a null-terminated path for this capability, and copied since it
      // is kept past the call.
      asked.emplace_back(static_cast<const char*>(data));
      return 0;
    }
    return 1;
  }
};

// Encodes the path without its terminating null, as a client sends it.
std::string path64(const char* path) {
  return base64(std::vector<uint8_t>(path, path + std::strlen(path)));
}

TEST(GraphicsTransports, FilesAndSharedMemoryAreConfinedBeforeTheOwnerIsAsked) {
  struct Case {
    std::string keys;
    const char* path;
    std::string reply;
    std::string call;  // what the hook saw; empty when never called
  };
  const std::string raw = "a=t,f=24,s=2,v=2,i=1,";
  // Paths are cleaned first, so "/tmp/x/../y/" reaches the hook as "/tmp/y", while one that climbs
  // above the root is refused unseen. Temporary files must carry the protocol's name and are
  // removed after reading, as shared memory is unlinked; a query does neither.
  const Case cases[] = {
      {raw + "t=f", "/tmp/./a//b", "OK", "file /tmp/a/b"},
      {raw + "t=f", "/tmp/x/../y/", "OK", "file /tmp/y"},
      {raw + "t=f", "/tmp/../../x", "EPERM:outside confinement", ""},
      {raw + "t=f", "/x/../../etc/shadow", "EPERM:outside confinement", ""},
      {raw + "t=f", "relative/path", "EPERM:outside confinement", ""},
      {raw + "t=t", "/tmp/x.png", "EPERM:outside confinement", ""},
      {raw + "t=t", "/tmp/tty-graphics-protocol-a", "OK", "file /tmp/tty-graphics-protocol-a remove"},
      {"a=q,f=24,s=2,v=2,i=1,t=t", "/tmp/tty-graphics-protocol-a", "OK", "file /tmp/tty-graphics-protocol-a"},
      {raw + "t=s", "/a/b", "EINVAL:invalid shared memory name", ""},
      {raw + "t=s", "/", "EINVAL:invalid shared memory name", ""},
      {raw + "t=s", "/name", "OK", "shm /name unlink"},
      {"a=q,f=24,s=2,v=2,i=1,t=s", "/name", "OK", "shm /name"},
  };
  for (const Case& c : cases) {
    Terminal t;
    RecordingAccess access;
    t.installFileAccess(&access);
    EXPECT_EQ(sendG(t, apcG(c.keys, path64(c.path))), replyG("i=1", c.reply)) << c.path;
    // A refused path must not reach the hook at all, and an accepted one reaches it exactly once.
    EXPECT_EQ(access.calls.size(), c.call.empty() ? 0u : 1u) << c.path;
    if (!c.call.empty() && !access.calls.empty()) {
      EXPECT_EQ(access.calls[0], c.call);
    }
    // The hook is declared after the terminal and so destroyed before it; detaching it keeps the
    // terminal from holding a dangling pointer.
    t.installFileAccess(nullptr);
  }

  Terminal t;
  RecordingAccess access;
  // The hook can report a transport as missing, which gives its own error instead of a read
  // attempt.
  access.shm = false;
  access.temporary = false;
  t.installFileAccess(&access);
  EXPECT_EQ(sendG(t, apcG(raw + "t=t", path64("/tmp/tty-graphics-protocol"))),
            replyG("i=1", "ENOTSUP:temporary file transport unavailable"));
  EXPECT_EQ(sendG(t, apcG(raw + "t=s", path64("/n"))), replyG("i=1", "ENOTSUP:shared memory unavailable"));
  DenyFiles deny;
  t.installPolicyHook(&deny);
  EXPECT_EQ(sendG(t, apcG(raw + "t=f", path64("/etc/./passwd"))), replyG("i=1", "EPERM:capability denied"));
  ASSERT_EQ(deny.asked.size(), 1u);
  // The policy hook is asked about the cleaned path, not the "/etc/./passwd" that was sent, so its
  // decision covers the file that would be opened.
  EXPECT_EQ(deny.asked[0], "/etc/passwd");
  EXPECT_TRUE(access.calls.empty());
  t.installPolicyHook(nullptr);
  t.installFileAccess(nullptr);
}

TEST(GraphicsTransports, PathNormalisation) {
  struct Case {
    std::string in;
    bool ok;
    const char* out;
  };
  // A ".." may cancel an earlier part but not go above the root. The explicit length of 4 keeps
  // the null byte inside the string, and such a path is refused.
  const Case cases[] = {
      {"/", true, "/"},           {"/a/b/..", true, "/a"},   {"/a/./b//c/", true, "/a/b/c"},
      {"/..", false, ""},         {"/a/../..", false, ""},   {"a/b", false, ""},
      {std::string("/a\0b", 4), false, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(normaliseTransportPath(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size(), out), c.ok) << c.in;
    // The output is compared on success alone; after a refusal its content is not relied on.
    if (c.ok) {
      EXPECT_EQ(out, c.out);
    }
  }
}

TEST(GraphicsProtocol, ScreenOperationsKeepTheStoreWhole) {
  Terminal t;
  t.resize(4, 10, false);
  sendG(t, apcG("a=T,f=24,s=2,v=2,i=1,q=2", kTwelveRgb));
  sendG(t, "\x1b[2J");
  EXPECT_EQ(t.imageStore.placementCount, 0);
  EXPECT_EQ(usedImageSlots(t), 0);  // its last placement took the image with it
  sendG(t, apcG("a=T,f=24,s=2,v=2,i=2,q=2", kTwelveRgb));
  // From row 0 of 4, three line feeds reach the bottom and the other two scroll, which moves the
  // placement to row -2 but does not remove it.
  sendG(t, "\n\n\n\n\n");
  EXPECT_TRUE(t.imageStore.checkInvariants());
  EXPECT_EQ(t.imageStore.placements[0].row, -2);
  // The budget is a setting rather than content, so a full reset empties the store but must keep
  // this value.
  const uint64_t budget = t.imageStore.byteBudget = 1 << 20;
  t.fullReset();
  EXPECT_EQ(t.imageStore.byteBudget, budget);
  EXPECT_EQ(usedImageSlots(t), 0);
  EXPECT_TRUE(t.imageStore.checkInvariants());
}

}  // namespace
}  // namespace talvenrik
