#pragma once

#include <cstdint>

namespace talvenrik {

// The kind of every reply to the program and of every other privileged action
// of a terminal. The owner's policy, its consent questions and its capability
// grants use the same numbers, so they are fixed.
enum class TerminalCapability : uint16_t {
  RunCommand = 0,
  RemapKeys = 1,
  SetTitle = 2,
  SetWorkingDirectory = 3,
  ReportEditedFile = 4,
  AddHyperlinks = 5,
  SetSessionVariable = 6,
  SetHostName = 7,
  SetCursorShape = 8,
  SetColours = 9,
  SetFont = 10,
  WriteClipboard = 11,
  DisplayImages = 12,
  PostNotification = 13,
  ShowProgress = 14,
  DemandAttention = 15,
  TakeFocus = 16,
  ManipulateWindow = 17,
  SetColoursSecond = 18,
  BlankDisplay = 19,
  PlaySound = 20,
  ReadIdentity = 21,
  ReadStatus = 22,
  ReadCursor = 23,
  ReadSize = 24,
  ReadWindowPosition = 25,
  ReadTitle = 26,
  ReadColours = 27,
  ReadScreenText = 28,
  ReadModes = 29,
  ReadGraphicsSupport = 30,
  ReadCapabilities = 31,
  MeasureText = 32,
  ReadPointer = 33,
  ReceivePointerActivity = 34,
  SendAnswerback = 35,
  ReadTektronixCursor = 36,
  ReadClipboard = 37,
  ReadFiles = 38,
  DisplayTextBlocks = 39,
  SendAcknowledgement = 40,
};

inline constexpr uint16_t kTerminalCapabilityCount = 41;

constexpr uint16_t capabilityKind(TerminalCapability kind) { return static_cast<uint16_t>(kind); }

}  // namespace talvenrik
