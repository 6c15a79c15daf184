// Image lists and image sources: a bound client learns the pane's images
// from the store its terminal keeps, gets their pixels once it wants them
// and the budgets hold them, and loses the transfers of images that left.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/base64.h"
#include "protocol/attachment.h"
#include "protocol/frames/client_payloads.h"
#include "protocol/pane_updates/tests/pane_test_support.h"

namespace talvenrik {
namespace {

using namespace pane_test;

// A kitty graphics command that stores an RGB image of side × side pixels,
// every byte `fill`, and shows it at the top left corner without moving the
// cursor.
std::string drawImage(uint32_t id, int side, uint8_t fill, bool place = true) {
  // Three bytes per pixel: side 2 gives 12 bytes, side 160 gives 76800.
  const std::vector<uint8_t> pixels(static_cast<size_t>(side * side * 3), fill);
  std::string text(base64EncodedLength(pixels.size()), '\0');
  EXPECT_GT(base64Encode(pixels.data(), pixels.size(), text.data(), text.size()), 0);
  // The cursor is sent home first, so that successive images land on the same cell. Action T
  // stores and shows the image, t just stores it.
  std::string out = "\x1b[H\x1b_Ga=" + std::string(place ? "T" : "t") + ",f=24,s=" + std::to_string(side) +
                    ",v=" + std::to_string(side) + ",i=" + std::to_string(id) + ",C=1,q=2";
  // Large images go in chunks of 4096 characters, as programs send them.
  for (size_t at = 0; at < text.size(); at += 4096) {
    // The first piece carries the full set of keys and later ones little more than m, which is 1
    // while more follows. Side 160 makes 102400 characters, exactly 25 pieces; the comparison with
    // >= marks the 25th as last instead of leaving an empty one to come.
    const bool last = at + 4096 >= text.size();
    if (at != 0) out += "\x1b_Gq=2";
    out += ",m=" + std::string(last ? "0" : "1") + ";" + text.substr(at, 4096) + "\x1b\\";
  }
  return out;
}

std::string deleteImage(uint32_t id) { return "\x1b_Ga=d,d=I,i=" + std::to_string(id) + ",q=2\x1b\\"; }

// The decoded payload of an ImageSource frame. A transfer of 0 means a header without pixels.
struct SourceHead {
  U128 id;
  uint8_t bits = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t transfer = 0;
};

// Reads the fields in wire order, 8 + 8 + 1 + 4 + 4 + 4 = 29 bytes, and fails the test if the
// payload is shorter or longer.
SourceHead headOf(const PassFrame& frame) {
  ByteReader r(frame.payload);
  SourceHead head;
  head.id.low = r.readU64();
  head.id.high = r.readU64();
  head.bits = r.readU8();
  head.width = r.readU32();
  head.height = r.readU32();
  head.transfer = r.readU32();
  EXPECT_TRUE(r.ok && r.remaining() == 0);
  return head;
}

// Keeps the order in which the frames left, so tests can match heads by position.
std::vector<SourceHead> headsIn(const std::vector<PassFrame>& frames) {
  std::vector<SourceHead> heads;
  for (const PassFrame& f : frames) {
    if (f.kind == kind(FrameKind::ImageSource)) heads.push_back(headOf(f));
  }
  return heads;
}

// The bytes of one transfer, gathered from its chunks.
std::vector<uint8_t> transferBytes(const std::vector<PassFrame>& frames, uint32_t id) {
  std::vector<uint8_t> bytes;
  for (const PassFrame& f : frames) {
    if (f.kind != kind(FrameKind::BulkChunk)) continue;
    // Chunks of other transfers are passed over, and the rest are joined in order of arrival,
    // which has to be the order of the pixels.
    const ClientBulkChunk chunk = decodeBulkChunk(f.payload);
    if (chunk.ok && chunk.transferId == id) bytes.insert(bytes.end(), chunk.data.begin(), chunk.data.end());
  }
  return bytes;
}

// Gives the attachment roomy budgets of two sorts: counters, which decide whether pixels fit, and
// charges, which are taken when a transfer is queued. A test lowers one of them to provoke a wait
// or a refusal.
struct ImageSources : UpdatePass {
  BudgetCounter clientCounter{1u << 30, 0};
  BudgetCounter globalCounter{1u << 30, 0};
  std::shared_ptr<ByteBudget> clientCharge = std::make_shared<ByteBudget>(ByteBudget{1u << 30, 0});
  std::shared_ptr<ByteBudget> globalCharge = std::make_shared<ByteBudget>(ByteBudget{1u << 30, 0});
  LivePane pane{1};

  ImageSources() {
    // The budget points at the fixture's own members, so a limit that a test changes later is seen
    // without installing the hook again.
    a.hooks.budgetSource = [this] {
      return OutboundBudget{&clientCounter, &globalCounter, 0, 0, clientCharge, globalCharge};
    };
  }
  // Runs the image sender until it has nothing more to send, and cuts what
  // it queued.
  std::vector<PassFrame> sendAll(PaneBinding& bound) {
    // The bound of 80 rounds makes a sender that stays pending fail a test rather than hang it.
    // Nothing is drained until the loop ends, so what it queues stays in the queue meanwhile.
    for (int i = 0; i < 80 && a.paneImagesPending(bound); ++i) (void)a.sendImageSource(bound, now);
    return drainAll(a);
  }
  U128 identityOf(uint32_t imageId) const { return identityIn(pane, imageId); }
  // Looks in the published snapshot, not in the terminal, so an identity has to be fetched while
  // its image is still published. A missing image is reported as a test failure.
  static U128 identityIn(const LivePane& live, uint32_t imageId) {
    for (uint64_t i = 0; i < live.state.images.snapshot.imageCount; ++i) {
      const SnapshotImage& image = live.state.images.snapshot.images[i];
      if (image.imageId == imageId) return imageIdentityOf(image.digest);
    }
    ADD_FAILURE() << "no image " << imageId;
    return {};
  }
  // Sends the 16-byte identity, low half first, through the same dispatch as a client's frame;
  // tests can then check that the attachment stayed attached.
  void want(PaneBinding& bound, U128 id) {
    std::vector<uint8_t> payload;
    ByteWriter w{payload};
    w.putU64(id.low);
    w.putU64(id.high);
    a.dispatchFrame({kind(FrameKind::ImageWant), bound.number, payload.data(), payload.size()}, false, now);
  }
  // The pointer leads into the binding's own slots, so values needed after a new publication must
  // be copied out first.
  const ImageSourceSlot* slotOf(const PaneBinding& bound, U128 id) const {
    for (const ImageSourceSlot& slot : bound.imageSlots) {
      if (slot.used && slot.imageId == id) return &slot;
    }
    return nullptr;
  }
};

// Covers both halves of the exchange: the list with bare headers on binding, then one transfer for
// the one image that was wanted.
TEST_F(ImageSources, TheFirstListBringsHeadersOnlyAndAWantBringsThePixels) {
  pane.publish(drawImage(1, 2, 0x11) + drawImage(2, 3, 0x22));
  PaneBinding& bound = bind(pane);
  std::vector<PassFrame> frames = sendAll(bound);
  EXPECT_EQ(countOf(frames, FrameKind::ImageList), 1u);
  std::vector<SourceHead> heads = headsIn(frames);
  ASSERT_EQ(heads.size(), 2u);
  for (const SourceHead& head : heads) EXPECT_EQ(head.transfer, 0u);
  EXPECT_EQ(heads[0].id, identityOf(1));
  EXPECT_EQ(heads[0].width, 2u);
  EXPECT_EQ(heads[1].height, 3u);
  EXPECT_EQ(heads[1].bits, 24);
  EXPECT_EQ(countOf(frames, FrameKind::BulkChunk), 0u);

  // The list carries the store as published.
  std::vector<uint8_t> listed;
  // Encoding the same snapshot here gives the exact bytes expected in the list frame.
  ImageStore::encode(listed, pane.state.images.snapshot);
  for (const PassFrame& f : frames) {
    if (f.kind == kind(FrameKind::ImageList)) {
      EXPECT_EQ(f.payload, listed);
    }
  }

  // Nothing more until the client asks.
  EXPECT_FALSE(a.paneImagesPending(bound));
  // Just image 2 is wanted, so the single head that follows also shows that image 1 was not sent
  // along.
  want(bound, identityOf(2));
  ASSERT_EQ(a.state, AttachmentState::Attached);
  frames = sendAll(bound);
  heads = headsIn(frames);
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].id, identityOf(2));
  ASSERT_NE(heads[0].transfer, 0u);
  // An image of 3 by 3 pixels has 27 bytes, each with the fill value.
  EXPECT_EQ(transferBytes(frames, heads[0].transfer), std::vector<uint8_t>(27, 0x22));
  EXPECT_EQ(a.imageSourcesSent, 1u);
  EXPECT_EQ(a.imageListsSent, 1u);
  // The charge went back with the transfer.
  EXPECT_EQ(clientCharge->used, 0u);
  // A want for an image the pane does not hold changes nothing.
  want(bound, {99, 99});
  EXPECT_FALSE(a.paneImagesPending(bound));
}

// Once the client has its first list, an image added later comes with its pixels at once. No want
// is sent here, and image 1 must not be repeated.
TEST_F(ImageSources, ALaterListAsksForTheNewImagesPixels) {
  pane.publish(drawImage(1, 2, 0x11));
  PaneBinding& bound = bind(pane);
  (void)sendAll(bound);
  pane.publish(drawImage(2, 2, 0x33));
  const std::vector<PassFrame> frames = sendAll(bound);
  EXPECT_EQ(countOf(frames, FrameKind::ImageList), 1u);
  const std::vector<SourceHead> heads = headsIn(frames);
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].id, identityOf(2));
  ASSERT_NE(heads[0].transfer, 0u);
  EXPECT_EQ(transferBytes(frames, heads[0].transfer), std::vector<uint8_t>(12, 0x33));
}

TEST_F(ImageSources, AnUnchangedVersionSendsNoListWhateverTheStoreHolds) {
  pane.publish(drawImage(1, 2, 0x11));
  PaneBinding& bound = bind(pane);
  (void)sendAll(bound);
  pane.publish();  // nothing changed: the version stays
  EXPECT_EQ(countOf(sendAll(bound), FrameKind::ImageList), 0u);
  // A store changed under the same version is not listed either.
  pane.state.images.snapshot.imageCount = 0;
  // The store now looks empty, yet its version has not moved, which shows that the version alone
  // decides whether a list is due.
  EXPECT_FALSE(a.paneImagesPending(bound));
  EXPECT_EQ(countOf(sendAll(bound), FrameKind::ImageList), 0u);
  EXPECT_EQ(a.imageListsSent, 1u);
}

TEST_F(ImageSources, PlacementIsKnownOnlyForAnImageShownOnce) {
  // The three images are shown once, twice and not at all: the extra command adds a second
  // placement to image 2, and image 3 is stored without being shown. Exactly one placement makes
  // the position known.
  pane.publish(drawImage(1, 2, 0x11) + drawImage(2, 2, 0x22) + "\x1b_Ga=p,i=2,p=7,q=2\x1b\\" +
               drawImage(3, 2, 0x33, false));
  PaneBinding& bound = bind(pane);
  (void)sendAll(bound);
  struct Case {
    uint32_t image;
    bool known;
  };
  for (const Case c : {Case{1, true}, Case{2, false}, Case{3, false}}) {
    const ImageSourceSlot* slot = slotOf(bound, identityOf(c.image));
    ASSERT_NE(slot, nullptr) << c.image;
    EXPECT_EQ(slot->placementKnown, c.known) << c.image;
  }
}

TEST_F(ImageSources, AnImageThatLeavesTheStoreLosesItsTransfer) {
  // Two chunks of pixels: the first goes, the second is cut off.
  pane.publish(drawImage(1, 160, 0x44));
  PaneBinding& bound = bind(pane);
  (void)sendAll(bound);
  const U128 id = identityOf(1);
  want(bound, id);
  (void)a.sendImageSource(bound, now);
  const ImageSourceSlot* slot = slotOf(bound, id);
  ASSERT_NE(slot, nullptr);
  // Copied now, because the slot behind the pointer is gone after the deletion is published.
  const uint32_t transfer = slot->transferId;
  ASSERT_NE(transfer, 0u);
  std::vector<uint8_t> wire;
  // Fills until the first piece of special traffic has gone out. That puts the transfer under way
  // with its rest still queued, the state in which a cancel has to reach the client.
  while (a.queue.fill(wire, true, 65535) != FillResult::Special) {
  }
  ASSERT_TRUE(a.queue.hasBulkTransfer(transfer));

  pane.publish(deleteImage(1));
  const std::vector<PassFrame> frames = sendAll(bound);
  EXPECT_FALSE(a.queue.hasBulkTransfer(transfer));
  EXPECT_EQ(slotOf(bound, id), nullptr);
  EXPECT_EQ(countOf(frames, FrameKind::ImageList), 1u);
  // One cancel is expected, naming the transfer that was cut off, and the charge for its pixels
  // must come back.
  ASSERT_EQ(countOf(frames, FrameKind::TransferCancel), 1u);
  for (const PassFrame& f : frames) {
    if (f.kind != kind(FrameKind::TransferCancel)) continue;
    ByteReader r(f.payload);
    EXPECT_EQ(r.readU32(), transfer);
  }
  EXPECT_EQ(clientCharge->used, 0u);
}

// Replacing a picture in place holds the new list back until the old pixels have left the queue.
TEST_F(ImageSources, AListWaitsWhileTheImageItReplacesInPlaceIsStillOnItsWay) {
  pane.publish(drawImage(1, 100, 0x44));
  PaneBinding& bound = bind(pane);
  (void)sendAll(bound);
  want(bound, identityOf(1));
  (void)a.sendImageSource(bound, now);
  const ImageSourceSlot* slot = slotOf(bound, identityOf(1));
  ASSERT_NE(slot, nullptr);
  ASSERT_TRUE(slot->placementKnown);
  const uint32_t transfer = slot->transferId;
  ASSERT_TRUE(a.queue.hasBulkTransfer(transfer));

  // The same place, a new picture of the same size.
  pane.publish(deleteImage(1) + drawImage(2, 100, 0x55));
  // The old transfer is still queued, so the sender reports nothing to do and a direct call sends
  // zero bytes.
  EXPECT_FALSE(a.paneImagesPending(bound));
  EXPECT_EQ(a.sendImageSource(bound, now).bytes, 0u);
  (void)drainAll(a);  // the old pixels leave the queue
  EXPECT_TRUE(a.paneImagesPending(bound));
  const std::vector<PassFrame> frames = sendAll(bound);
  EXPECT_EQ(countOf(frames, FrameKind::ImageList), 1u);
  // The old transfer ran to its end while the list waited, so there is nothing to cancel.
  EXPECT_EQ(countOf(frames, FrameKind::TransferCancel), 0u);

  // Replaced elsewhere, or by another size, the list does not wait.
  LivePane other{2};
  other.publish(drawImage(1, 100, 0x44));
  PaneBinding& second = bind(other);
  (void)sendAll(second);
  want(second, identityIn(other, 1));
  (void)a.sendImageSource(second, now);
  // The new picture has the same place but side 50 instead of 100, which is enough for the list to
  // go ahead.
  other.publish(deleteImage(1) + drawImage(2, 50, 0x55));
  EXPECT_TRUE(a.paneImagesPending(second));
}

// Checks the exact edge of the room needed: a limit equal to the need fits, one byte less on
// either counter does not.
TEST_F(ImageSources, PixelsWaitForRoomAndForCalls) {
  pane.publish(drawImage(1, 10, 0x66));
  PaneBinding& bound = bind(pane);
  (void)sendAll(bound);
  const U128 id = identityOf(1);
  want(bound, id);
  // The 300 is the pixels, 10 by 10 at three bytes each, and the 29 is the payload that headOf
  // reads.
  const uint64_t need = 300 + 0x20070 + frameSize(bound.number, 29) + 4;
  struct Case {
    const char* name;
    uint64_t clientLimit;
    uint64_t globalLimit;
    bool openCall;
    bool fits;
  };
  const Case cases[] = {
      {"room on both", need, need, false, true},
      {"client short by one", need - 1, need, false, false},
      {"global short by one", need, need - 1, false, false},
      {"a call is open", need, need, true, false},
  };
  for (const Case& c : cases) {
    clientCounter.limit = c.clientLimit;
    globalCounter.limit = c.globalLimit;
    a.openCalls.clear();
    // An open call holds the pixels back even when both counters have room.
    if (c.openCall) a.openCalls.insert(4);
    EXPECT_EQ(a.imageFits(bound, id), c.fits) << c.name;
  }
  // Short budgets: the header is there already, the pixels wait.
  clientCounter.limit = need - 1;
  // Waiting for room does not count as pending work; otherwise sendAll would keep calling a sender
  // that can send nothing.
  EXPECT_FALSE(a.paneImagesPending(bound));
  clientCounter.limit = need;
  // The last case left a call open, which would go on blocking the pixels.
  a.openCalls.clear();
  const std::vector<PassFrame> frames = sendAll(bound);
  const std::vector<SourceHead> heads = headsIn(frames);
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_NE(heads[0].transfer, 0u);
}

// A failed charge is treated unlike a lack of room: the counters had already agreed, so the
// connection closes with TransferRefused instead of waiting. The 12 bytes of pixels alone exceed
// the limit of 10.
TEST_F(ImageSources, PixelsThatCannotBeChargedEndTheConnection) {
  pane.publish(drawImage(1, 2, 0x11));
  PaneBinding& bound = bind(pane);
  (void)sendAll(bound);
  want(bound, identityOf(1));
  clientCharge->limit = 10;  // the counters say yes, the charge says no
  (void)a.sendImageSource(bound, now);
  EXPECT_EQ(a.state, AttachmentState::Closing);
  EXPECT_EQ(a.farewellCode, codeOf(FarewellCode::TransferRefused));
}

TEST_F(ImageSources, PixelsTheTerminalReplacedSinceThePublicationWait) {
  pane.publish(drawImage(1, 2, 0x11));
  PaneBinding& bound = bind(pane);
  (void)sendAll(bound);
  const U128 id = identityOf(1);
  want(bound, id);
  // The program sends new pixels under the same id; nothing is published yet.
  (void)testing_support::feed(*pane.terminal, drawImage(1, 2, 0x77));
  // The terminal's pixels no longer match the published image, so sending them under the old
  // identity would be wrong. The want stays unserved without ending the connection.
  EXPECT_FALSE(a.imageFits(bound, id));
  EXPECT_EQ(a.state, AttachmentState::Attached);
  // Publishing gives image 1 a new identity, made from its new digest. It is then listed as a new
  // image and its pixels follow without another want.
  pane.publish();
  const std::vector<PassFrame> frames = sendAll(bound);
  EXPECT_EQ(countOf(frames, FrameKind::ImageList), 1u);
  const std::vector<SourceHead> heads = headsIn(frames);
  ASSERT_EQ(heads.size(), 1u);
  ASSERT_NE(heads[0].transfer, 0u);
  EXPECT_EQ(transferBytes(frames, heads[0].transfer), std::vector<uint8_t>(12, 0x77));
}

TEST_F(ImageSources, TheUpdatePassRunsTheImageSenderLast) {
  pane.publish(drawImage(1, 2, 0x11));
  PaneBinding& bound = bind(pane);
  a.sendPaneUpdates(now);
  const std::vector<PassFrame> frames = drainAll(a);
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(countOf(frames, FrameKind::ImageList), 1u);
  // Either form of pane state will do here; what matters is that one was sent in the same pass.
  EXPECT_NE(countOf(frames, FrameKind::PaneCheckpoint) + countOf(frames, FrameKind::PaneFrame), 0u);
  // Image traffic comes after the pane state, so the source header closes the pass.
  EXPECT_EQ(frames.back().kind, kind(FrameKind::ImageSource));
  // A binding that asked for change hints only gets no images.
  bound.subscription = 1;
  pane.publish(drawImage(2, 2, 0x22));
  EXPECT_FALSE(a.paneImagesPending(bound));
}

}  // namespace
}  // namespace talvenrik
