#pragma once

// The tmux control-mode reader kept inside every terminal. tmux in control
// mode prints its panes' output and its notifications as lines; the reader
// cuts the lines, decodes the octal escapes of the output lines and hands
// the bytes to the terminal that shows each tmux pane. It is a plain value
// without pointers into its terminal, so a full reset keeps it.
//
// The pane's output passes through it only while one of the two enable flags
// is set; nothing in this system sets them, so the reader stays bypassed
// until an owner enables it.

#include <cstddef>
#include <cstdint>

namespace talvenrik {

class Terminal;

inline constexpr int32_t kTmuxLineLimit = 8191;
inline constexpr uint32_t kTmuxNumberLimit = 16777216;

// The owner's notification hooks; each is optional.
struct TmuxControlHooks {
  void (*onControlModeStart)(void* user) = nullptr;
  void* startUser = nullptr;
  void* user = nullptr;  // for every hook below
  void (*onWindowAdd)(void* user, uint32_t window) = nullptr;
  void (*onWindowClose)(void* user, uint32_t window) = nullptr;
  void (*onWindowRenamed)(void* user, uint32_t window, size_t length, const char* name) = nullptr;
  void (*onSessionRenamed)(void* user, size_t length, const char* name) = nullptr;
  void (*onSessionChanged)(void* user) = nullptr;
  void (*onControlModeExit)(void* user) = nullptr;
  void (*onBlockLine)(void* user, size_t length, const char* line) = nullptr;
  void (*onBlockEnd)(void* user) = nullptr;
  void (*onLayoutChange)(void* user, uint32_t window, size_t length, const char* layout) = nullptr;
  void (*onPause)(void* user, uint32_t pane) = nullptr;
  void (*onPaneModeChanged)(void* user, uint32_t pane) = nullptr;
};

inline constexpr size_t kTmuxBlockTagLimit = 48;
// Nesting past this depth is counted no further.
inline constexpr int32_t kTmuxBlockDepthLimit = 1024;

struct TmuxControlParser {
  uint8_t recognizeStart = 0;
  uint8_t recognizeStartAllowed = 0;
  uint32_t controlState = 0;  // 0 outside, 1 in control mode, 2 inside a %begin block
  char line[kTmuxLineLimit] = {};
  int32_t lineLength = 0;
  uint32_t outputPane = 0;
  int32_t blockDepth = 0;
  // The open block's own "time number" pair from its %begin line: only an
  // %end or %error that carries the same pair closes it, so a command's
  // output that looks like a block line cannot hold the block open.
  char blockTag[kTmuxBlockTagLimit] = {};
  uint8_t blockTagLength = 0;
  uint8_t dcsMatch = 0;
  uint8_t enteredByDcs = 0;
  uint8_t escapeHeld = 0;
  uint8_t beginMatch = 0;
  uint8_t atLineStart = 1;
  uint32_t lineState = 0;
  uint32_t paneNumber = 0;
  int32_t octalValue = 0;
  uint8_t extendedOutput = 0;
  TmuxControlHooks hooks;

  // Whether the parser loops must route the pane's output here.
  [[nodiscard]] bool routing() const noexcept { return (recognizeStart | recognizeStartAllowed) != 0; }

  void feedByte(uint8_t byte, Terminal& terminal);
  // Output data runs go to the terminal whole; everything else byte by byte.
  void feed(const uint8_t* bytes, size_t count, Terminal& terminal);
  static void deliverOutputByte(TmuxControlParser& parser, uint8_t byte, Terminal& terminal);
  static void notification(TmuxControlParser& parser);

 private:
  void passThrough(uint8_t byte, Terminal& terminal);
  void lineByte(uint8_t byte, Terminal& terminal);
  void endControlMode() noexcept;
  void emptyLine() noexcept { lineLength = 0; }
};

}  // namespace talvenrik
