/*
 * Checks the life of a Terminal: the defaults it is built with, the references it holds on its
 * hooks, what a reset keeps, clears or counts up, and the freeing of queued jobs. The tests mostly
 * set fields directly, send bytes through feed and read the fields back. Since feed drains replies
 * as it goes, the test of queued replies uses feedOnce and queued instead. Hooks and counters are
 * declared before the terminals that refer to them, because a terminal's destructor still touches
 * them.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

using testing_support::feed;
using testing_support::feedOnce;
using testing_support::queued;

// Counts the two notifications that one reset is expected to send once each. The refCount the
// tests read is inherited from the hook's base.
class CountingHost : public TerminalHost {
 public:
  int coloursChangedCalls = 0;
  int keyboardFlagCalls = 0;
  void coloursChanged() override { ++coloursChangedCalls; }
  void keyboardFlagsChanged(uint16_t) override { ++keyboardFlagCalls; }
};

// Returns 1 whatever the arguments, so its answer does not depend on what the terminal asks.
class AllowingPolicy : public TerminalPolicyHook {
 public:
  int32_t allow(uint16_t, uint8_t, int32_t, const void*) override { return 1; }
};

// Margins are inclusive and count from zero, so a full 24 by 80 screen gives 0 to 23 and 0 to 79.
TEST(TerminalObject, NewTerminalDefaults) {
  Terminal t;
  ASSERT_NE(t.grid, nullptr);
  EXPECT_EQ(t.grid->rows, 24);
  EXPECT_EQ(t.grid->columns, 80);
  EXPECT_EQ(t.rows, 24);
  EXPECT_EQ(t.columns, 80);
  EXPECT_EQ(t.activeCursor, &t.cursors[0]);
  for (const CursorState& c : t.cursors) {
    EXPECT_EQ(c.row, 0);
    EXPECT_EQ(c.column, 0);
    EXPECT_EQ(c.topMargin, 0);
    EXPECT_EQ(c.bottomMargin, 23);
    EXPECT_EQ(c.leftMargin, 0);
    EXPECT_EQ(c.rightMargin, 79);
    EXPECT_EQ(c.pen.foreground, ColorDefault);
    EXPECT_EQ(c.pen.background, ColorDefault);
    // The field is masked first because only the bits under the mask are the underline colour.
    EXPECT_EQ(c.pen.underlineColor & CellBits::UnderlineColorMask, ColorDefault);
  }
  // The cursors carry row accessors bound to the terminal's grid and to a buffer number; cursor 1
  // must look at buffer 1.
  EXPECT_EQ(t.cursors[0].lineAttributeRows.grid, t.grid.get());
  EXPECT_EQ(t.cursors[1].promptMarkRows.buffer, 1);
  EXPECT_EQ(t.conformanceLevel, 65);
  EXPECT_EQ(t.eightBitControls, 0);
  EXPECT_EQ(t.replies.replyLength, 0);
  EXPECT_EQ(t.sequence.stringCapacity, 256);
  EXPECT_EQ(t.sequence.parserState, kStateGround);
  EXPECT_EQ(t.marginBellColumn, 70);
  EXPECT_EQ(t.scrollbackLimit, 800);
  EXPECT_EQ(t.imageStore.byteBudget, 268435456u);
  EXPECT_EQ(t.hooks.policyLevel, 0);
  EXPECT_EQ(t.promptMarkRow, -1);
  EXPECT_EQ(t.clearGeneration, 1);
  EXPECT_EQ(t.triggerRow, -1);
  EXPECT_EQ(t.notificationState.progressState, -1);
  const uint8_t modifyKeys[8] = {0, 2, 2, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(t.modifyKeys, modifyKeys, 8), 0);
  // The loop runs past the screen to the largest side allowed: 8, 16 and so on to 72 are stops,
  // while 0 and 80 are not, although both are multiples of 8.
  for (int column = 0; column < kMaxScreenSide; ++column) {
    EXPECT_EQ(t.tabStops.test(column), column > 0 && column < 80 && column % 8 == 0) << column;
  }
  ColourSet palette{};
  buildDefaultPalette256(palette);
  EXPECT_EQ(t.colours, palette);
  EXPECT_EQ(t.defaultColours, palette);
  EXPECT_EQ(t.sixelPalette.entries[2][0], 0xCC);

  // The modes that start set; the inverted ones (DECANM, DECVCCM, DECPCCM,
  // DECNCSM) are stored so that they read set, set, set and reset.
  const uint8_t setModes[] = {t.modes.cursorVisible,    t.modes.autowrap,
                              t.modes.altScreenAllowed, t.modes.scrollOnKey,
                              t.modes.sendReceive,      t.modes.clearOnColumnChange,
                              t.modes.autoRepeat,       t.modes.metaSendsEscape,
                              t.modes.numLockModifiers, t.modes.privateSixelColours,
                              t.modes.mode7723,         t.modes.mode77096,
                              t.modes.fastScroll,       t.modes.keepSelection,
                              t.modes.ignoreNul,        t.scrollbarShown,
                              t.cursorBlinkDefault};
  for (uint8_t mode : setModes) EXPECT_EQ(mode, 1);
  const uint8_t clearModes[] = {
      t.modes.vt52Mode,   t.modes.verticalCouplingOff, t.modes.pageCouplingOff,     t.modes.originMode,
      t.modes.insertMode, t.modes.reverseVideo,        t.modes.leftRightMarginMode, t.modes.bracketedPaste};
  for (uint8_t mode : clearModes) EXPECT_EQ(mode, 0);
}

// Built with 1, a terminal owns neither grid nor string buffer, and its row accessors hold a null
// grid. The OSC 0 title needs a buffer and the status request needs a reply, so one feed tries
// both.
TEST(TerminalObject, BareTerminalHasNoGridAndNoStringBuffer) {
  Terminal t(1);
  EXPECT_EQ(t.grid, nullptr);
  EXPECT_EQ(t.sequence.stringBuffer, nullptr);
  EXPECT_EQ(t.sequence.stringCapacity, 0);
  EXPECT_EQ(t.cursors[0].lineAttributeRows.grid, nullptr);
  // It still parses: strings grow their buffer on first use.
  EXPECT_EQ(feed(t, "\x1b]0;x\x07\x1b[5n"), "\x1b[0n");
  EXPECT_GT(t.sequence.stringCapacity, 0);
  // A reset makes it a working terminal.
  feed(t, "\x1b" "c");
  ASSERT_NE(t.grid, nullptr);
  EXPECT_EQ(t.grid->rows, 24);
  EXPECT_EQ(t.cursors[0].lineAttributeRows.grid, t.grid.get());
}

// The count lives in the hook, and each terminal holds at most one reference to it. Two terminals
// sharing host make 2; replacing it in one leaves 1, and destroying the other leaves 0.
TEST(TerminalHooks, CountedReferencesInAnyOrder) {
  CountingHost host;
  CountingHost other;
  TerminalBellHook bell;
  TerminalPolicyHook policy;
  {
    Terminal first;
    auto second = std::make_unique<Terminal>();
    first.installHost(&host);
    first.installHost(&host);  // the same hook again holds one reference
    EXPECT_EQ(host.refCount, 1u);
    second->installHost(&host);
    EXPECT_EQ(host.refCount, 2u);
    first.installHost(&other);  // replacing releases the old one
    EXPECT_EQ(host.refCount, 1u);
    EXPECT_EQ(other.refCount, 1u);
    first.installBellHook(&bell);
    second->installBellHook(&bell);
    second->installPolicyHook(&policy);
    EXPECT_EQ(bell.refCount, 2u);
    second.reset();  // destroying releases every hook it held, once
    EXPECT_EQ(host.refCount, 0u);
    EXPECT_EQ(bell.refCount, 1u);
    EXPECT_EQ(policy.refCount, 0u);
    first.installBellHook(nullptr);
    EXPECT_EQ(bell.refCount, 0u);
    first.installBellHook(nullptr);
    EXPECT_EQ(bell.refCount, 0u);  // never below zero
  }
  // first still held other when the block closed, so its destructor makes this 0. host had already
  // lost both references and must not be released again.
  EXPECT_EQ(other.refCount, 0u);
  EXPECT_EQ(host.refCount, 0u);
}

// Gives many fields a value unlike their default, sends one RIS and sorts them by fate: kept, such
// as hooks, geometry and policy; returned to default, such as modes and title; clamped; or counted
// up by one.
TEST(TerminalReset, KeepsTheOwnerHooksSizeAndGrid) {
  CountingHost host;
  TerminalBellHook bell;
  TerminalValueHook tick;
  AllowingPolicy policy;
  Terminal t;
  t.installHost(&host);
  t.installBellHook(&bell);
  t.installValueHook(&tick);
  t.installPolicyHook(&policy);
  t.hooks.policyLevel = 2;
  t.hooks.repliesMuted = 0;
  // The address shows later that the reset reuses the grid object instead of making a new one. The
  // generation is noted before the resize, so the later check spans the resize and the reset
  // together.
  Grid* gridBefore = t.grid.get();
  const int32_t generationBefore = t.grid->generation;
  t.resize(30, 100, false);

  // Settings that survive, and state that does not.
  ASSERT_TRUE(t.answerback.assign(3, "abc").ok);
  t.answerbackConcealed = 1;
  t.geometry.cellWidthPixels = 9;
  t.geometry.cellHeightPixels = 17;
  t.geometry.textAreaPixels = PixelSize{900, 510};
  t.geometry.windowX = 12;
  t.policy.allowWindowOps = 0;
  t.policy.allowPasteControls = 0;
  t.policy.dcsDisabled = 1;
  t.policy.apcRefusedKinds[0] = 'G';
  t.policy.apcRefusedKindCount = 1;
  t.displayDefaults.bellMode = 2;
  t.displayDefaults.cursorMotion = 3;
  t.ownerByteB = 0;
  t.sizedTextEnabled = 1;
  t.sequence.legacyDecoder.setKind(1);
  t.sequence.pendingByteKind = 2;
  t.emulation = 0;
  t.scrollbackLimit = 5;
  t.stateRevision = 41;
  t.cursorShape = 2;
  t.cursorStyle = 4;
  t.savedModeNumbers[0] = 1049;
  t.imageStore.byteBudget = 1234;
  t.colours.palette[1] = RgbColour{1, 2, 3};
  t.colours.dynamicColours.background = RgbColour{0xFFFF, 0, 0};
  t.programColours.set[0] = 1;
  t.modes.insertMode = 1;
  t.modes.originMode = 1;
  t.charsetDesignation[1] = 3;
  t.activeCursor->row = 10;
  t.activeCursor->column = 20;
  t.activeCursor->topMargin = 3;
  t.tabStops.set(3);
  t.conformanceLevel = 62;
  t.jobGeneration = 5;
  t.colourRevision = 8;
  t.clearGeneration = 4;
  ASSERT_TRUE(t.windowTitle.assign(5, "title").ok);

  // The literal is split because c is a hex digit: joined, the escape would swallow it and be read
  // as one number too large for a char, not as ESC followed by c.
  feed(t, "\x1b" "c");

  EXPECT_EQ(t.hooks.host, &host);
  EXPECT_EQ(t.hooks.bellHook, &bell);
  EXPECT_EQ(t.hooks.valueHook, &tick);
  EXPECT_EQ(t.hooks.policyHook, &policy);
  EXPECT_EQ(host.refCount, 1u);
  EXPECT_EQ(bell.refCount, 1u);
  EXPECT_EQ(tick.refCount, 1u);
  EXPECT_EQ(policy.refCount, 1u);
  EXPECT_EQ(t.hooks.policyLevel, 2);
  // Counting began when the host was installed, so a 1 here also means that the resize and the
  // setup above sent no call of their own.
  EXPECT_EQ(host.coloursChangedCalls, 1);
  EXPECT_EQ(host.keyboardFlagCalls, 1);

  EXPECT_EQ(t.grid.get(), gridBefore);
  EXPECT_GT(t.grid->generation, generationBefore);
  EXPECT_EQ(t.rows, 30);
  EXPECT_EQ(t.columns, 100);
  EXPECT_EQ(t.grid->rows, 30);
  EXPECT_EQ(t.grid->columns, 100);
  // The accessors hold the grid's address, so after the reset those of both cursors have to point
  // at the grid that was kept.
  EXPECT_EQ(t.cursors[0].lineAttributeRows.grid, gridBefore);
  EXPECT_EQ(t.cursors[1].rowFlagRows.grid, gridBefore);

  EXPECT_TRUE(t.answerback.equals("abc", 3));
  EXPECT_EQ(t.answerbackConcealed, 1);
  EXPECT_EQ(t.geometry.cellWidthPixels, 9);
  EXPECT_EQ(t.geometry.cellHeightPixels, 17);
  EXPECT_EQ(t.geometry.textAreaPixels.width, 900);
  EXPECT_EQ(t.geometry.windowX, 12);
  EXPECT_EQ(t.policy.allowWindowOps, 0);
  EXPECT_EQ(t.policy.allowPasteControls, 0);
  EXPECT_EQ(t.policy.allowTitleOps, 1);
  EXPECT_EQ(t.policy.dcsDisabled, 1);
  EXPECT_EQ(t.policy.apcRefusedKindCount, 1);
  EXPECT_EQ(t.displayDefaults.bellMode, 2);
  EXPECT_EQ(t.displayDefaults.cursorMotion, 3);
  EXPECT_EQ(t.ownerByteB, 0);
  EXPECT_EQ(t.sizedTextEnabled, 1);
  EXPECT_EQ(t.sequence.legacyDecoder.kind(), 1);
  EXPECT_EQ(t.sequence.pendingByteKind, 2);
  // The 5 comes back as 24 although the screen has 30 rows, so the lower bound is not the current
  // height.
  EXPECT_EQ(t.scrollbackLimit, 24);  // clamped
  EXPECT_EQ(t.stateRevision, 41u);
  EXPECT_EQ(t.cursorShape, 2);
  EXPECT_EQ(t.cursorStyle, 0);
  EXPECT_EQ(t.savedModeNumbers[0], 1049);
  EXPECT_EQ(t.imageStore.byteBudget, 1234u);
  // These three go up by one with the reset, 5 to 6, 8 to 9 and 4 to 5, so a value remembered from
  // before no longer matches. stateRevision above keeps its 41.
  EXPECT_EQ(t.jobGeneration, 6u);
  EXPECT_EQ(t.colourRevision, 9u);
  EXPECT_EQ(t.clearGeneration, 5);

  // The palette returns to the default; OSC 10/11 colours and keyed colours stay.
  ColourSet palette{};
  buildDefaultPalette256(palette);
  EXPECT_EQ(t.colours.palette[1], palette.palette[1]);
  EXPECT_EQ(t.colours.dynamicColours.background, (RgbColour{0xFFFF, 0, 0}));
  EXPECT_EQ(t.programColours.set[0], 1);

  // Everything else starts again.
  EXPECT_EQ(t.activeCursor, &t.cursors[0]);
  EXPECT_EQ(t.activeCursor->row, 0);
  EXPECT_EQ(t.activeCursor->column, 0);
  EXPECT_EQ(t.activeCursor->topMargin, 0);
  // The margins are rebuilt from the size that was kept, 30 by 100, not from the default 24 by 80.
  EXPECT_EQ(t.activeCursor->bottomMargin, 29);
  EXPECT_EQ(t.activeCursor->rightMargin, 99);
  EXPECT_EQ(t.modes.insertMode, 0);
  EXPECT_EQ(t.modes.originMode, 0);
  EXPECT_EQ(t.charsetDesignation[1], 0);
  EXPECT_EQ(t.conformanceLevel, 65);
  EXPECT_EQ(t.windowTitle.size, 0u);
  EXPECT_EQ(t.sequence.parserState, kStateGround);
  // The stop set at column 3 is gone, and the regular ones now go on past 80, to 88 and 96, since
  // the screen is 100 wide.
  for (int column = 1; column < 100; ++column) EXPECT_EQ(t.tabStops.test(column), column % 8 == 0) << column;
}

// The width alone does not decide: 132 columns go back to 80 because columnMode132 is set, while
// 100 columns that came from a resize stay.
TEST(TerminalReset, ColumnsReturnTo80OnlyFrom132ColumnMode) {
  Terminal wide;
  wide.resize(24, 132, false);
  wide.modes.columnMode132 = 1;
  feed(wide, "\x1b" "c");
  EXPECT_EQ(wide.columns, 80);
  EXPECT_EQ(wide.grid->columns, 80);
  EXPECT_EQ(wide.modes.columnMode132, 0);

  Terminal owner;
  owner.resize(24, 100, false);
  feed(owner, "\x1b" "c");
  EXPECT_EQ(owner.columns, 100);
}

// The reset drops the scrollback, so numbering has to go on where it ended: the first line becomes
// 250, not 100, and the epoch moves from 3 to 4. Otherwise a number could name two different
// lines.
TEST(TerminalReset, AbsoluteLineNumbersNeverGoBackwards) {
  Terminal t;
  t.firstAbsoluteLine = 100;
  t.historyEpoch = 3;
  t.scrollback = std::make_unique<Scrollback>();
  t.scrollback->nextAbsoluteLine = 250;
  feed(t, "\x1b" "c");
  EXPECT_EQ(t.scrollback, nullptr);
  EXPECT_EQ(t.firstAbsoluteLine, 250u);
  EXPECT_EQ(t.historyEpoch, 4u);

  // Without a scrollback no history is lost, so neither the first line nor the epoch moves.
  Terminal fresh;
  fresh.firstAbsoluteLine = 100;
  fresh.historyEpoch = 3;
  feed(fresh, "\x1b" "c");
  EXPECT_EQ(fresh.firstAbsoluteLine, 100u);
  EXPECT_EQ(fresh.historyEpoch, 3u);
}

// RIS starts every mode afresh, the ones a program sets by DECSET and SM,
// those with the owner's leave and those stored inverted alike.
TEST(TerminalReset, EveryModeStartsAfresh) {
  const Terminal fresh;
  Terminal t;
  std::string set = "\x1b[4;20h\x1b[?1;4;5;6;7;8;12;18;19;25;34;35;40;41;44;45;46;47;66;67;69;80;81;95;96;102;117h";
  set += "\x1b[?1000;1002;1003;1004;1006;1007;1010;1011;1034;1035;1036;1037;1039;1042;1043;1070;2004;2026h";
  // Autowrap and the visible cursor start set, so setting them above changes nothing; they must be
  // turned off to differ from a fresh terminal.
  set += "\x1b[?7l\x1b[?25l\x1b[?1014l";
  feed(t, set);
  // If the sequences had changed nothing, the comparison after the reset would pass without
  // proving anything.
  ASSERT_FALSE(t.modes == fresh.modes);
  t.modes.scrollOnKey = 0;  // an owner's switch
  feed(t,
       "\x1b"
       "c");
  EXPECT_TRUE(t.modes == fresh.modes);
  EXPECT_EQ(t.modes.autowrap, 1);
  EXPECT_EQ(t.modes.cursorVisible, 1);
  EXPECT_EQ(t.modes.originMode, 0);
  EXPECT_EQ(t.modes.mouseDrag, 0);
  EXPECT_EQ(t.modes.synchronizedOutput, 0);
}

// A program that asks and resets in one write still gets its answer: the
// replies queued before the reset are not the reset terminal's to drop.
TEST(TerminalReset, RepliesQueuedBeforeTheResetSurviveIt) {
  Terminal t;
  // Question and reset arrive in one chunk, and feedOnce leaves the answer queued; feed would
  // drain it and leave nothing for queued to read.
  feedOnce(t, "\x1b[c\x1b" "c");
  EXPECT_EQ(queued(t), "\x1b[?65;1;2;4;6;7;8;9;15;16;17;18;21;22;28;29c");

  Terminal longQueued;
  // Here 300 bytes already wait when the status answer is added. Both must outlast the reset and
  // keep their order.
  const std::string big(300, 'q');
  longQueued.writeReply(capabilityKind(TerminalCapability::ReadStatus), big.data(), big.size());
  feedOnce(longQueued, "\x1b[5n\x1b" "c");
  EXPECT_EQ(queued(longQueued), big + "\x1b[0n");
}

// One waiting event at volume 5 stands for sound in progress. The reset must call playSound once
// with a silent event, and the queue must still exist afterwards with one pending entry.
TEST(TerminalReset, SilenceGoesToTheSoundFunctionAndTheQueue) {
  struct SoundHost : TerminalHost {
    int calls = 0;
    bool silent = false;
    void playSound(const SoundEvent& event) override {
      ++calls;
      silent = event.silent();
    }
  };
  SoundHost host;
  Terminal t;
  t.installHost(&host);
  t.soundQueue = std::make_unique<SoundQueue>();
  t.soundQueue->count = 1;
  t.soundQueue->slots[0].event.volume = 5;
  feed(t, "\x1b" "c");
  t.installHost(nullptr);
  EXPECT_EQ(host.calls, 1);
  EXPECT_TRUE(host.silent);
  ASSERT_NE(t.soundQueue, nullptr);
  EXPECT_EQ(t.soundQueue->pending, 1);
  EXPECT_EQ(t.soundQueue->count, 1);
}

// The owner's switches that live beside a program's state in the same
// record outlast the reset; so does the depth guard of a passthrough whose
// payload holds the reset.
TEST(TerminalReset, OwnerSwitchesBesideProgramStateStay) {
  Terminal t;
  t.clipboardTransfer.enabled = 1;
  t.clipboardTransfer.maximumBytes = 4096;
  ASSERT_TRUE(t.policy.fontName.assign(4, "mono").ok);
  feed(t, "\x1bPtmux;\x1b\x1b" "c\x1b\\");
  EXPECT_EQ(t.tmuxPassthroughDepth, 0);
  EXPECT_EQ(t.clipboardTransfer.enabled, 1);
  EXPECT_EQ(t.clipboardTransfer.maximumBytes, 4096u);
  EXPECT_EQ(t.clipboardTransfer.buffer, nullptr);
  EXPECT_TRUE(t.policy.fontName.equals("mono", 4));
  // A passthrough after the reset still reaches the terminal.
  feed(t, "\x1bPtmux;\x1b\x1b[1m\x1b\\");
  // A bold pen shows that the inner CSI 1 m was carried out and not just swallowed.
  EXPECT_NE(t.activeCursor->pen.flags & CellFlag::Bold, 0);
  EXPECT_EQ(t.tmuxPassthroughDepth, 0);
}

// A bare terminal, as a snapshot reader decodes into, comes out of a reset as
// a working one: a string buffer, a grid its cursors refer to, no row table.
TEST(TerminalReset, ABareTerminalComesOutWhole) {
  Terminal bare(1);
  ASSERT_EQ(bare.grid, nullptr);
  bare.fullReset();
  ASSERT_NE(bare.grid, nullptr);
  EXPECT_EQ(bare.grid->rows, kDefaultRows);
  EXPECT_EQ(bare.grid->columns, kDefaultColumns);
  EXPECT_NE(bare.sequence.stringBuffer, nullptr);
  EXPECT_EQ(bare.rowFlagTable, nullptr);
  EXPECT_EQ(bare.cursors[0].lineAttributeRows.grid, bare.grid.get());
  // The title needs the string buffer and the text needs the grid, so one feed tries both. The i
  // is the second character and lands in column 1.
  feed(bare, "\x1b]2;name\x07hi");
  EXPECT_TRUE(bare.windowTitle.equals("name", 4));
  EXPECT_EQ(bare.grid->readCell(0, 1).cell.codePoint, static_cast<uint32_t>('i'));
}

TEST(TerminalReset, ScratchTerminalsAndRepeatedResetsLeakNothing) {
  TerminalBellHook bell;
  Terminal t;
  t.installBellHook(&bell);
  // The scratch terminal is a full Terminal owned by t and holds its own reference to the bell: 2
  // while it lives, 1 once a reset has freed it.
  t.alignedTabScratch = std::make_unique<Terminal>();
  t.alignedTabScratch->installBellHook(&bell);
  EXPECT_EQ(bell.refCount, 2u);
  // Each round sends a title, an APC and a sixel string before the reset, and the later rounds
  // reset a terminal that was reset before. One release too many or too few would show in the
  // final count.
  for (int i = 0; i < 3; ++i) {
    feed(t, "\x1b]0;title\x07\x1b_Gx\x1b\\\x1bPqabc\x1b\\\x1b" "c");
  }
  EXPECT_EQ(t.alignedTabScratch, nullptr);
  EXPECT_EQ(bell.refCount, 1u);
}

}  // namespace
}  // namespace talvenrik

namespace talvenrik {
namespace {

// Owns a 4096-byte buffer and adds one to the caller's counter when destroyed, so a test can count
// the jobs freed. The counter must outlive every queue that holds such a job.
struct BufferJob : TerminalJob {
  explicit BufferJob(int* freed) : freed(freed), data(new uint8_t[4096]) {}
  ~BufferJob() override {
    delete[] data;
    ++*freed;
  }
  int* freed;
  uint8_t* data;
};

// Finished jobs the terminal never applied are freed with it, and with a
// reset, from every queue; the pending counts drop with them.
TEST(TerminalLifecycle, UnappliedJobsAreFreedWithTheirBuffers) {
  int freed = 0;
  {
    Terminal t;
    t.jobQueue = std::make_unique<JobQueue>();
    t.imageDecodeQueues[1] = std::make_unique<JobQueue>();
    (void)t.jobQueue->runAndPost([](void*) {}, new BufferJob(&freed));
    (void)t.jobQueue->runAndPost([](void*) {}, new BufferJob(&freed));
    (void)t.imageDecodeQueues[1]->runAndPost([](void*) {}, new BufferJob(&freed));
    // Two jobs wait in jobQueue and one in an image decode queue, so the reset has to free three.
    t.fullReset();
    EXPECT_EQ(freed, 3);
    EXPECT_EQ(t.jobQueue, nullptr);
    // The reset took the old queue away, so a new one is made. Its job is left for the destructor,
    // which brings the count from 3 to 4.
    t.jobQueue = std::make_unique<JobQueue>();
    (void)t.jobQueue->runAndPost([](void*) {}, new BufferJob(&freed));
  }
  EXPECT_EQ(freed, 4);
}

}  // namespace
}  // namespace talvenrik
