/*
 * Checks the bytes that key, mouse, focus and text events turn into under given terminal modes,
 * and how those bytes reach a sink. The table tests go through the local encode helper, which
 * calls the static encodeEvent and needs neither terminal nor sink; an empty result means that
 * nothing is reported. The submit tests build an encoder on a FixedModes terminal and a
 * RecordingSink, then look at what the sink was given. Modes are plain fields, so a case starts
 * from a base set and changes just what it is about.
 */
#include "pty/pty_input_encoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "pty/key_forms.h"
#include "pty/tests/input_test_sink.h"
#include "pty/tests/test_keys.h"

namespace talvenrik {
namespace {

using namespace std::string_view_literals;
using testing_support::bytesOf;
using testing_support::FixedModes;
using testing_support::RecordingSink;

std::string encode(const PtyInputModes& modes, const InputEvent& event) {
  std::vector<uint8_t> out;
  // The encoder writes into a caller's vector; a fresh one for each call keeps one case's bytes
  // out of the next.
  PtyInputEncoder::encodeEvent(modes, event, out);
  return std::string(out.begin(), out.end());
}

// A character key as a client sends it.
KeyRecord character(uint32_t physical, int32_t unshifted, int32_t shifted,
                    uint16_t modifiers = 0, uint8_t action = KeyRecord::kPress,
                    std::string_view text = {}) {
  KeyRecord record{.physicalKey = physical,
                   .keyModifiers = modifiers,
                   .action = action,
                   .unshiftedCodePoint = unshifted,
                   .shiftedCodePoint = shifted};
  // The text is copied as raw bytes and may end inside a UTF-8 sequence, which one case below
  // relies on. It has to fit into record.text.
  if (!text.empty()) std::memcpy(record.text.data(), text.data(), text.size());
  record.textLength = static_cast<uint8_t>(text.size());
  return record;
}

// A key without characters: both code points keep their defaults, so the physical key alone
// decides the result.
KeyRecord special(uint32_t physical, uint16_t modifiers = 0, uint8_t action = KeyRecord::kPress) {
  return KeyRecord{.physicalKey = physical, .keyModifiers = modifiers, .action = action};
}

using test_support::kPhysicalUp;
constexpr uint32_t kPhysicalF1 = 16;
constexpr uint32_t kPhysicalKeypad5 = 33;
constexpr uint32_t kPhysicalLetterE = 264;

// The base for the key tests. Auto-repeat is on, since with it off a repeat would be dropped; two
// modifyKeys entries are 2, and entry 6, which governs the modifier keys themselves, stays 0 until
// a case sets it.
PtyInputModes xterm() {
  PtyInputModes modes;
  modes.autorepeat = 1;
  modes.modifyKeys = {0, 2, 2, 0, 0, 0, 0, 0};
  return modes;
}

struct KeyCase {
  const char* name;
  KeyRecord record;
  PtyInputModes modes;
  std::string_view expected;
};

// Takes the modes by value, so the base set is left alone and can be shared between cases. The
// change is a plain function pointer, so the lambdas passed in can't capture anything.
PtyInputModes with(PtyInputModes modes, void (*change)(PtyInputModes&)) {
  change(modes);
  return modes;
}

TEST(PtyInputEncoderKeys, RecordsBecomeTheBytesOfTheirModes) {
  const KeyRecord keypad5 = character(kPhysicalKeypad5, '5', '5');
  KeyRecord keypad5NumLock = keypad5;
  keypad5NumLock.keyModifiers = kModifierNumLock;
  // In this mode a keypad digit is sent as ESC O and a letter counted from 'p', so 5 becomes 'u'.
  const PtyInputModes numericKeypadApp = with(xterm(), [](PtyInputModes& m) {
    m.keypadApplication = 1;
  });

  // In the CSI forms the modifier parameter is 1 plus the modifier bits: Shift gives 2 and Ctrl 5.
  // The cut-off text E4 B8 lacks its third byte, so the bits present are joined: 4 * 64 + 0x38 =
  // 312. For the e acute key the shifted code point 0xC9 is sent even without Shift, as C3 89 in
  // UTF-8, and with no shifted code point nothing is sent.
  const KeyCase cases[] = {
      {"Enter", special(kPhysicalEnter), xterm(), "\r"},
      {"Backspace", special(4), xterm(), "\x7f"},
      {"Up", special(kPhysicalUp), xterm(), "\033[A"},
      {"Up, DECCKM", special(kPhysicalUp), with(xterm(), [](PtyInputModes& m) {
         // Application mode changes only the introducer, from ESC [ to ESC O; the final letter
         // stays A.
         m.cursorKeysApplication = 1;
       }), "\033OA"},
      {"Ctrl+Up", special(kPhysicalUp, kModifierCtrl), xterm(), "\033[1;5A"},
      {"F1", special(kPhysicalF1), xterm(), "\033OP"},
      {"a", character(kPhysicalLetterA, 'a', 'a'), xterm(), "a"},
      {"Shift+a", character(kPhysicalLetterA, 'a', 'A', kModifierShift), xterm(), "A"},
      {"Ctrl+a", character(kPhysicalLetterA, 'a', 'a', kModifierCtrl), xterm(), "\x01"},
      {"e acute, not ASCII: the shifted code point is the key",
       character(kPhysicalLetterE, 0xE9, 0xC9), xterm(), "\xc3\x89"},
      {"no shifted code point is dropped", character(kPhysicalLetterE, 0xE9, 0), xterm(), ""},
      {"keypad 5, DECNKM", keypad5, numericKeypadApp, "\033Ou"},
      {"keypad 5 release, DECNKM", character(kPhysicalKeypad5, '5', '5', 0, KeyRecord::kRelease),
       numericKeypadApp, ""},
      {"keypad Enter, DECNKM", special(kPhysicalKeypadEnter), numericKeypadApp, "\033OM"},
      {"keypad 5, DECNKM, exempt",
       [] {
         // Built in a lambda called on the spot, because character has no parameter for the exempt
         // flag. The exemption makes the key send its digit although the keypad is in application
         // mode.
         KeyRecord r = character(kPhysicalKeypad5, '5', '5');
         r.keypadExempt = 1;
         return r;
       }(),
       numericKeypadApp, "5"},
      {"keypad 5, DECNKM, 1035 and num lock", keypad5NumLock,
       with(numericKeypadApp, [](PtyInputModes& m) { m.numLockOverridesKeypad = 1; }), "5"},
      {"keypad 5, DECNKM, progressive flags: the keypad code",
       keypad5, with(numericKeypadApp, [](PtyInputModes& m) { m.progressiveFlags = 0x08; }),
       "\033[57404;1u"},
      {"keypad 5 numeric", keypad5, xterm(), "5"},
      {"repeat, autorepeat off", character(kPhysicalLetterA, 'a', 'a', 0, KeyRecord::kRepeat),
       with(xterm(), [](PtyInputModes& m) { m.autorepeat = 0; }), ""},
      {"repeat, autorepeat on: a press",
       special(kPhysicalUp, kModifierCtrl, KeyRecord::kRepeat), xterm(), "\033[1;5A"},
      {"repeat with event types, autorepeat off",
       special(kPhysicalUp, kModifierCtrl, KeyRecord::kRepeat),
       with(xterm(), [](PtyInputModes& m) {
         // Auto-repeat being off silences a repeat only while it would look like a press. With
         // event types on it can be told apart, by ":2" after the modifiers, and is sent; a
         // release has ":3".
         m.autorepeat = 0;
         m.progressiveFlags = 0x02;
       }), "\033[1;5:2A"},
      {"release with event types", special(kPhysicalUp, kModifierCtrl, KeyRecord::kRelease),
       with(xterm(), [](PtyInputModes& m) { m.progressiveFlags = 0x02; }), "\033[1;5:3A"},
      {"left shift, nothing asked", special(kPhysicalLeftShift, kModifierShift), xterm(), ""},
      {"left shift, all keys as escape codes", special(kPhysicalLeftShift, kModifierShift),
       with(xterm(), [](PtyInputModes& m) { m.progressiveFlags = 0x08; }), "\033[57441;2u"},
      {"left shift, modify modifier keys 4", special(kPhysicalLeftShift, kModifierShift),
       with(xterm(), [](PtyInputModes& m) { m.modifyKeys[6] = 4; }), "\033[27;2;58081~"},
      {"left shift repeat as type 2 needs all keys",
       special(kPhysicalLeftShift, kModifierShift, KeyRecord::kRepeat),
       with(xterm(), [](PtyInputModes& m) {
         // Entry 6 alone makes a press of Shift reportable, but once event types are requested as
         // well, its repeat stays silent without flag 0x08.
         m.modifyKeys[6] = 4;
         m.progressiveFlags = 0x02;
       }), ""},
      {"caps lock, all keys", special(kPhysicalCapsLock),
       with(xterm(), [](PtyInputModes& m) { m.progressiveFlags = 0x08; }), "\033[57358;1u"},
      {"text is reported",
       character(kPhysicalLetterA, 'a', 'a', 0, KeyRecord::kPress, "a"),
       with(xterm(), [](PtyInputModes& m) { m.progressiveFlags = 0x18; }), "\033[97;1;97u"},
      {"a cut-off text keeps its bits",
       character(kPhysicalLetterA, 'a', 'a', 0, KeyRecord::kPress, "\xe4\xb8"),
       with(xterm(), [](PtyInputModes& m) { m.progressiveFlags = 0x18; }), "\033[97;1;312u"},
      {"Enter, LNM", special(kPhysicalEnter),
       with(xterm(), [](PtyInputModes& m) { m.newLineMode = 1; }), "\r\n"},
  };
  for (const KeyCase& c : cases) {
    // The cases share one assertion, so the trace is what tells which of them failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode(c.modes, InputEvent::keys({c.record})), c.expected);
  }
}

TEST(PtyInputEncoderKeys, KeyPositionModeReportsPositions) {
  PtyInputModes modes = xterm();
  modes.keyPositionMode = 1;
  const KeyRecord shiftA = character(kPhysicalLetterA, 'a', 'A', kModifierShift);
  // The report is the key's position, C01, followed by the modifiers as two hex digits, here 01
  // for Shift. It is framed by ESC _ and ESC \.
  EXPECT_EQ(encode(modes, InputEvent::keys({shiftA})), "\033_:C0101\033\\");
  KeyRecord releaseA = shiftA;
  releaseA.action = KeyRecord::kRelease;
  // An ordinary key reports nothing on release in this mode, even though the same key was reported
  // when pressed.
  EXPECT_EQ(encode(modes, InputEvent::keys({releaseA})), "");

  // Ctrl+Alt+Up with caps lock; the omitted bits are taken out.
  const KeyRecord ctrlAltUp =
      special(kPhysicalUp, kModifierCtrl | kModifierAlt | kModifierCapsLock);
  EXPECT_EQ(encode(modes, InputEvent::keys({ctrlAltUp})), "\033_:C171C\033\\");
  // The mask is taken out of the modifier byte: 0x1C without 0x04 is 0x18, while the position C17
  // stays the same.
  modes.omittedModifierBits = 0x04;
  EXPECT_EQ(encode(modes, InputEvent::keys({ctrlAltUp})), "\033_:C1718\033\\");
  // Cleared again because the same modes object is used for the rest of the test.
  modes.omittedModifierBits = 0;

  // DEC modifier bits in the high byte are taken as they are.
  EXPECT_EQ(encode(modes, InputEvent::keys({special(kPhysicalF1, 0x2A00)})),
            "\033_:G002A\033\\");

  const KeyRecord leftShiftUp = special(kPhysicalLeftShift, 0, KeyRecord::kRelease);
  EXPECT_EQ(encode(modes, InputEvent::keys({leftShiftUp})), "");
  // Each modifier key has a bit of its own. With bit 0x01 set the left Shift is reported even when
  // released, with modifiers 00 since it is no longer held.
  modes.reportedModifierKeys = 0x01;
  EXPECT_EQ(encode(modes, InputEvent::keys({leftShiftUp})), "\033_:B9900\033\\");
  modes.reportedModifierKeys = 0x02;  // right shift only
  EXPECT_EQ(encode(modes, InputEvent::keys({leftShiftUp})), "");

  modes.eightBitControls = 1;
  EXPECT_EQ(encode(modes, InputEvent::keys({shiftA})), "\x9f:C0101\x9c");

  // A key without a position, and a repeat while autorepeat is off.
  EXPECT_EQ(encode(modes, InputEvent::keys({special(400)})), "");
  modes.autorepeat = 0;
  KeyRecord repeatA = shiftA;
  repeatA.action = KeyRecord::kRepeat;
  EXPECT_EQ(encode(modes, InputEvent::keys({repeatA})), "");
}

TEST(PtyInputEncoderKeys, RecordsOfOneEventAreEncodedInOrderSkippingSilentOnes) {
  const std::vector<KeyRecord> records = {
      character(kPhysicalLetterA, 'a', 'a'),
      special(kPhysicalLeftShift),  // not reported
      character(kPhysicalLetterA + 1, 'b', 'b'),
  };
  // The Shift record in the middle adds no bytes and does not stop the records after it.
  EXPECT_EQ(encode(xterm(), InputEvent::keys(records)), "ab");
}

struct MouseCase {
  const char* name;
  void (*setModes)(PtyInputModes&);
  MouseRecord record;
  std::string_view expected;
};

// Column and row count from 0, while reports count from 1. Modifiers are given as they are added
// to the button value, for example 4 or 16. Column comes before row here, unlike in the record.
MouseRecord mouse(uint8_t action, uint8_t button, uint16_t column, uint16_t row,
                  uint16_t modifiers = 0) {
  return MouseRecord{.action = action,
                     .button = button,
                     .mouseModifiers = modifiers,
                     .row = row,
                     .column = column};
}

TEST(PtyInputEncoderMouse, ReportsFollowTrackingModeAndEncoding) {
  constexpr uint8_t P = MouseRecord::kPress;
  constexpr uint8_t R = MouseRecord::kRelease;
  constexpr uint8_t M = MouseRecord::kMotion;
  constexpr uint8_t N = MouseRecord::kNoButton;
  auto normal = [](PtyInputModes& m) { m.mouseNormal = 1; };
  auto normalSgr = [](PtyInputModes& m) {
    m.mouseNormal = 1;
    m.mouseSgr = 1;
  };
  // Only x is known in pixels; y keeps its default, so it has to be worked out from the cell.
  MouseRecord pixels = mouse(P, 0, 2, 3);
  pixels.pixelX = 17;

  // The default encoding sends three bytes: button + 32, column + 33 and row + 33. Column 222
  // gives 255, the largest byte, so 223 sends nothing; button 200 with modifiers 28 gives 260 and
  // is dropped too. A release has button 3, so with modifier 4 it is 3 + 4 + 32 = 39, an
  // apostrophe. Motion adds 32 more: button 0 gives 64, '@', and no button gives 67, 'C'. SGR
  // keeps the real button on release and marks it by a final 'm' in place of 'M'.
  const MouseCase cases[] = {
      {"nothing without a mode", [](PtyInputModes&) {}, mouse(P, 0, 0, 0), ""},
      {"SGR press", normalSgr, mouse(P, 0, 0, 0), "\033[<0;1;1M"},
      {"SGR release", normalSgr, mouse(R, 0, 0, 0), "\033[<0;1;1m"},
      {"SGR ctrl+right press", normalSgr, mouse(P, 2, 9, 4, 16), "\033[<18;10;5M"},
      {"SGR wheel", normalSgr, mouse(P, 64, 0, 0), "\033[<64;1;1M"},
      {"default press", normal, mouse(P, 0, 0, 0), "\033[M !!"},
      {"default release is button 3", normal, mouse(R, 0, 0, 0), "\033[M#!!"},
      {"default release keeps modifiers", normal, mouse(R, 1, 0, 0, 4), "\033[M'!!"},
      {"default at column 222", normal, mouse(P, 0, 222, 0), "\033[M \xff!"},
      {"default past column 222", normal, mouse(P, 0, 223, 0), ""},
      {"default past row 222", normal, mouse(P, 0, 0, 223), ""},
      {"default button past 223", normal, mouse(P, 200, 0, 0, 28), ""},
      {"motion without button under 1000", normal, mouse(M, N, 0, 0), ""},
      {"motion with button under 1002", [](PtyInputModes& m) { m.mouseButtonMotion = 1; },
       mouse(M, 0, 1, 1), "\033[M@\"\""},
      {"motion without button under 1002", [](PtyInputModes& m) { m.mouseButtonMotion = 1; },
       mouse(M, N, 1, 1), ""},
      {"motion without button under 1003", [](PtyInputModes& m) { m.mouseAnyMotion = 1; },
       mouse(M, N, 1, 1), "\033[MC\"\""},
      {"motion under 7403 alone", [](PtyInputModes& m) { m.mouseReportAll = 1; },
       mouse(M, N, 1, 1), "\033[MC\"\""},
      {"motion under 1000 with 7403", [](PtyInputModes& m) {
         // Normal tracking alone would drop this motion, as an earlier case shows; the second mode
         // lets it through.
         m.mouseNormal = 1;
         m.mouseReportAll = 1;
       }, mouse(M, N, 1, 1), "\033[MC\"\""},
      {"X10 press without modifiers", [](PtyInputModes& m) { m.mouseX10 = 1; },
       mouse(P, 1, 0, 0, 16), "\033[M!!!"},
      {"X10 release", [](PtyInputModes& m) { m.mouseX10 = 1; }, mouse(R, 1, 0, 0), ""},
      {"X10 with 1001 stays X10", [](PtyInputModes& m) {
         // Highlight tracking does not lift the limits of X10 mode, so the release is still not
         // sent.
         m.mouseX10 = 1;
         m.mouseHighlight = 1;
       }, mouse(R, 1, 0, 0), ""},
      {"mode 9 under 1000 is normal tracking", [](PtyInputModes& m) {
         // Normal tracking wins over X10 when both are set, so the release is reported.
         m.mouseX10 = 1;
         m.mouseNormal = 1;
       }, mouse(R, 1, 0, 0), "\033[M#!!"},
      {"urxvt", [](PtyInputModes& m) {
         // The numbers are decimal, so column 299 fits and is sent as 300. The button keeps its
         // offset of 32, and a release is 3 + 32 = 35.
         m.mouseNormal = 1;
         m.mouseUrxvt = 1;
       }, mouse(P, 0, 299, 9), "\033[32;300;10M"},
      {"urxvt release", [](PtyInputModes& m) {
         m.mouseNormal = 1;
         m.mouseUrxvt = 1;
       }, mouse(R, 0, 0, 0), "\033[35;1;1M"},
      {"UTF-8 small", [](PtyInputModes& m) {
         m.mouseNormal = 1;
         m.mouseUtf8 = 1;
       }, mouse(P, 0, 0, 0), "\033[M !!"},
      {"UTF-8 past 94 is two bytes", [](PtyInputModes& m) {
         // Column 95 is sent as 95 + 33 = 128, the first value that needs two bytes in UTF-8, C2
         // 80. Column 94 gives 127 and still fits in one.
         m.mouseNormal = 1;
         m.mouseUtf8 = 1;
       }, mouse(P, 0, 95, 0), "\033[M \xc2\x80!"},
      {"UTF-8 clamped at 2014", [](PtyInputModes& m) {
         // Two UTF-8 bytes reach up to 2047, and 2014 + 33 is just that, DF BF. A column further
         // right is held at this value instead of being dropped.
         m.mouseNormal = 1;
         m.mouseUtf8 = 1;
       }, mouse(P, 0, 5000, 0), "\033[M \xdf\xbf!"},
      {"UTF-8 button value past two bytes", [](PtyInputModes& m) {
         // The button value is not clamped like a coordinate: 2100 + 32 is past 2047, so the whole
         // report is left out.
         m.mouseNormal = 1;
         m.mouseUtf8 = 1;
       }, mouse(P, 0, 0, 0, 2100), ""},
      {"SGR pixels from cells", [](PtyInputModes& m) {
         // Without a known pixel position the cell's first pixel is used, counted from 1: column 2
         // * 8 + 1 = 17 and row 3 * 16 + 1 = 49.
         m.mouseNormal = 1;
         m.mouseSgrPixels = 1;
         m.cellPixelWidth = 8;
         m.cellPixelHeight = 16;
       }, mouse(P, 0, 2, 3), "\033[<0;17;49M"},
      {"SGR pixels, cell size 0 counts as 1", [](PtyInputModes& m) {
         // The cell size was never set. Counting it as 1 gives 2 + 1 = 3 and 3 + 1 = 4 instead of
         // folding every cell onto pixel 1.
         m.mouseNormal = 1;
         m.mouseSgrPixels = 1;
       }, mouse(R, 0, 2, 3), "\033[<0;3;4m"},
      {"SGR pixels, known x", [](PtyInputModes& m) {
         // The known x of 17 is sent as it is, without adding 1, while y is still derived from the
         // row as 49.
         m.mouseNormal = 1;
         m.mouseSgrPixels = 1;
         m.cellPixelWidth = 8;
         m.cellPixelHeight = 16;
       }, pixels, "\033[<0;17;49M"},
      {"SGR pixels under 7403", [](PtyInputModes& m) {
         // Here pixel values are sent with 32768 added, so x is 17 + 32768 = 32785. The unknown y
         // is not derived from the row in this mode and comes out as 32767.
         m.mouseNormal = 1;
         m.mouseSgrPixels = 1;
         m.mouseReportAll = 1;
       }, pixels, "\033[<0;32785;32767M"},
  };
  for (const MouseCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from default modes rather than xterm(), so just the mouse fields a case sets are on.
    PtyInputModes modes;
    c.setModes(modes);
    EXPECT_EQ(encode(modes, InputEvent::mouse({c.record})), c.expected);
  }
}

TEST(PtyInputEncoderFocus, ReportedOnlyUnderMode1004) {
  PtyInputModes modes;
  EXPECT_EQ(encode(modes, InputEvent::focus(1)), "");
  EXPECT_EQ(encode(modes, InputEvent::focus(0)), "");
  modes.focusReporting = 1;
  EXPECT_EQ(encode(modes, InputEvent::focus(1)), "\033[I");
  EXPECT_EQ(encode(modes, InputEvent::focus(0)), "\033[O");
  // Only the value 1 means focus gained; any other number, such as 7, is reported as lost.
  EXPECT_EQ(encode(modes, InputEvent::focus(7)), "\033[O");
}

TEST(PtyInputEncoderSubmit, WritesThroughTheSinkUnderTheClientsKey) {
  FixedModes terminal;
  terminal.modes = xterm();
  RecordingSink sink;
  // The encoder is handed pointers, so terminal and sink are declared first and outlive it.
  PtyInputEncoder encoder(&terminal, &sink);
  const InputKey key{7, 0};
  const ClientIdentity client{3, 4};

  EXPECT_EQ(encoder.submitEvent(key, client, InputEvent::text(bytesOf("ls\r\x03"))), SinkStatus::Written);
  ASSERT_EQ(sink.writes.size(), 1u);
  EXPECT_EQ(sink.writes[0].bytes, "ls\r\x03");  // text goes unchanged
  EXPECT_EQ(sink.writes[0].key, key);
  EXPECT_EQ(sink.writes[0].client, client);
  EXPECT_FALSE(sink.writes[0].paste);

  // Nothing to send is status 0 without a write; the sink's statuses come
  // back unchanged.
  EXPECT_EQ(encoder.submitEvent(key, client, InputEvent::focus(1)), SinkStatus::Written);
  // Focus reporting is off in these modes, so the event has no bytes and the count must still be
  // 1.
  EXPECT_EQ(sink.writes.size(), 1u);
  for (SinkStatus status : {SinkStatus::NotNow, SinkStatus::Refused, SinkStatus::Failed}) {
    // One status is queued just before each submit. After the loop none is queued, and the unkeyed
    // submit has to report Written.
    sink.statuses.push_back(status);
    EXPECT_EQ(encoder.submitEvent(key, client, InputEvent::text(bytesOf("x"))), status);
  }
  EXPECT_EQ(encoder.submitEventUnkeyed(client, InputEvent::text(bytesOf("y"))), SinkStatus::Written);
  // An event without a key reaches the sink under the key {0, 0}.
  EXPECT_EQ(sink.writes.back().key, (InputKey{0, 0}));

  // Modes are read at each event.
  terminal.modes.cursorKeysApplication = 1;
  EXPECT_EQ(encoder.submitEvent(key, client, InputEvent::keys({special(kPhysicalUp)})), SinkStatus::Written);
  EXPECT_EQ(sink.writes.back().bytes, "\033OA");
}

TEST(PtyInputEncoderSubmit, SignalEffectAsksTheSinkAboutTheEncodedBytes) {
  FixedModes terminal;
  terminal.modes = xterm();
  RecordingSink sink;
  PtyInputEncoder encoder(&terminal, &sink);

  sink.signalAnswer = 2;
  // Ctrl+C is encoded to 0x03 first, and the sink is asked about that byte, not about the key. Its
  // answer, 2, is returned as it is.
  EXPECT_EQ(encoder.signalEffect(
                InputEvent::keys({character(kPhysicalLetterA + 2, 'c', 'c', kModifierCtrl)})),
            2u);
  ASSERT_EQ(sink.signalQueries.size(), 1u);
  EXPECT_EQ(sink.signalQueries[0], "\x03");
  // No bytes: no question, no signal; nothing is ever written.
  EXPECT_EQ(encoder.signalEffect(InputEvent::focus(1)), 0u);
  EXPECT_EQ(sink.signalQueries.size(), 1u);
  EXPECT_TRUE(sink.writes.empty());
}

TEST(PtyInputEncoderDeathTest, AnEventWithoutAValueStopsTheProcess) {
  // The threadsafe style runs the test program afresh for the dying child instead of continuing
  // from a bare fork, which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The second argument is matched against what the dying process writes to standard error, so
  // stopping for some other reason would fail the test.
  EXPECT_DEATH(encode(PtyInputModes{}, InputEvent{}), "without a value");
}

}  // namespace
}  // namespace talvenrik
