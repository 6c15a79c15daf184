/*
 * Checks that terminal state reaches the key encoder and the PtyInputModes snapshot. The key tests
 * change a Terminal, directly or by feeding it escape sequences, then press a key through a
 * PtyInputEncoder and compare the bytes in a RecordingSink. The last test sets members and reads
 * the snapshot back.
 */
#include <gtest/gtest.h>

#include <string>

#include "pty/pty_input_encoder.h"
#include "pty/tests/input_test_sink.h"
#include "terminal/parser/terminal.h"
#include "pty/tests/test_keys.h"
#include "terminal/parser/tests/terminal_fixture.h"

namespace talvenrik {
namespace {

using test_support::kPhysicalUp;

// Encoder and sink are new for each press, so the result holds the bytes of this press alone,
// encoded from the state t has now.
std::string pressUp(const Terminal& t) {
  testing_support::RecordingSink sink;
  PtyInputEncoder encoder(&t, &sink);
  const InputEvent event = InputEvent::keys({KeyRecord{.physicalKey = kPhysicalUp, .action = KeyRecord::kPress}});
  EXPECT_EQ(encoder.submitEvent(InputKey{}, ClientIdentity{}, event), SinkStatus::Written);
  return sink.written();
}

TEST(TerminalInputModes, CursorKeysFollowDeccmAtEachKey) {
  Terminal t;
  EXPECT_EQ(pressUp(t), "\033[A");
  t.modes.applicationCursorKeys = 1;
  EXPECT_EQ(pressUp(t), "\033OA");
  t.modes.applicationCursorKeys = 0;
  EXPECT_EQ(pressUp(t), "\033[A");
}

// The keys a program defines with DECUDK are what the client's key presses
// send, from the next key on; a modified key keeps its own form.
TEST(TerminalInputModes, UserDefinedKeysAreWhatTheKeysSend) {
  constexpr uint32_t kPhysicalF6 = 21;
  const auto press = [](const Terminal& t, uint16_t modifiers) {
    testing_support::RecordingSink sink;
    PtyInputEncoder encoder(&t, &sink);
    const InputEvent event = InputEvent::keys(
        {KeyRecord{.physicalKey = kPhysicalF6, .keyModifiers = modifiers, .action = KeyRecord::kPress}});
    EXPECT_EQ(encoder.submitEvent(InputKey{}, ClientIdentity{}, event), SinkStatus::Written);
    return sink.written();
  };
  Terminal t;
  EXPECT_EQ(press(t, 0), "\033[17~");
  (void)testing_support::feed(t, "\033P0;1|17/6C730D\033\\");  // F6 (DEC key 17) sends "ls\r"
  // The definition is in hex pairs: 6C, 73 and 0D are l, s and carriage return. Its second
  // parameter, 1, leaves the keys unlocked, so the later sequence can change them.
  EXPECT_EQ(press(t, 0), "ls\r");
  EXPECT_EQ(press(t, kModifierShift), "\033[17;2~");
  (void)testing_support::feed(t, "\033P1;1|17/\033\\");  // removed again
  // An empty definition for key 17 removes it, and the key's own sequence comes back.
  EXPECT_EQ(press(t, 0), "\033[17~");
}

TEST(TerminalInputModes, ModesComeFromTheirMembers) {
  Terminal t;
  PtyInputModes m = t.ptyInputModes();
  // A fresh terminal: the start values of its modes.
  EXPECT_EQ(m.autorepeat, 1);
  EXPECT_EQ(m.metaSendsEscape, 1);
  EXPECT_EQ(m.numLockOverridesKeypad, 1);
  EXPECT_EQ(m.modifyKeys[1], 2);
  EXPECT_EQ(m.cellPixelWidth, 8);
  EXPECT_EQ(m.cellPixelHeight, 16);
  EXPECT_EQ(m.reportedModifierKeys, 0x30);

  t.modifyKeys[4] = 255;  // disabled
  t.modes.functionKeyMode = 6;
  t.modes.termcapVariant = 1;
  // The two entries differ so that the 31 expected below proves the flags come from the active
  // buffer's entry; index 0 would give 1.
  t.keyboardFlags[0] = 1;
  t.keyboardFlags[1] = 31;
  t.activeBuffer = 1;
  t.modes.sgrMouse = 1;
  t.modes.mouseDrag = 1;
  t.modes.focusEvents = 1;
  t.modes.bracketedPaste = 1;
  t.modes.readlineQuoting = 1;
  t.modes.readlineNewline = 1;
  t.geometry.cellWidthPixels = 10;
  t.geometry.cellHeightPixels = 20;
  // The snapshot is a copy, so it has to be taken again to show the changes.
  m = t.ptyInputModes();
  // The stored 255 has to arrive as -1, the form in which the snapshot marks a disabled entry.
  EXPECT_EQ(m.modifyKeys[4], -1);
  EXPECT_EQ(m.keyboardType, KeyboardType::vt220);
  EXPECT_EQ(m.termcapLinux, 1);
  EXPECT_EQ(m.progressiveFlags, 31);
  EXPECT_EQ(m.mouseSgr, 1);
  EXPECT_EQ(m.mouseButtonMotion, 1);
  EXPECT_EQ(m.focusReporting, 1);
  EXPECT_EQ(m.bracketedPaste, 1);
  EXPECT_EQ(m.quotePaste, 1);
  EXPECT_EQ(m.keepPasteNewlines, 1);
  EXPECT_EQ(m.cellPixelWidth, 10);
  EXPECT_EQ(m.cellPixelHeight, 20);
  t.activeBuffer = 0;
}

}  // namespace
}  // namespace talvenrik
