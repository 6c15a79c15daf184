#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace talvenrik {

// The alternative function-key sets of DEC private modes 1050-1053, 1060, 1061.
enum class KeyboardType : uint8_t {
  standard = 0,
  termcap = 1,
  sun = 2,
  hp = 3,
  sco = 4,
  legacy = 5,
  vt220 = 6,
};

// One string that DECUDK defined; only the first `length` bytes of `text`
// (at most 64) belong to it.
struct UserKeyEntry {
  uint16_t decKeyNumber = 0;
  uint16_t length = 0;
  std::array<char, 64> text{};
};

// The terminal's user-defined keys as the encoder reads them; the terminal
// owns the entries. Empty when no key is defined.
struct UserKeyTable {
  std::span<const UserKeyEntry> entries;
};

// The terminal's own store of the keys DECUDK defined, and its lock.
struct UserKeyDefinitions {
  static constexpr int32_t kCapacity = 64;

  std::array<UserKeyEntry, kCapacity> keys{};
  int32_t count = 0;
  uint8_t locked = 0;

  [[nodiscard]] UserKeyTable table() const { return UserKeyTable{{keys.data(), static_cast<size_t>(count)}}; }
};

// The terminal modes that decide how client input is encoded for the pane's
// program, read at the moment each event is encoded. Zero-initialised it is
// a terminal with every mode reset (levels then read as 0, not unset).
struct PtyInputModes {
  // Keyboard.
  uint8_t cursorKeysApplication = 0;                   // DECCKM, private mode 1
  uint8_t keypadApplication = 0;                       // DECNKM, mode 66
  uint8_t autorepeat = 0;                              // DECARM, mode 8
  uint8_t keyPositionMode = 0;                         // DECKPM, mode 81
  uint8_t vt52Mode = 0;                                // DECANM reset
  uint8_t newLineMode = 0;                             // LNM
  uint8_t eightBitInput = 0;                           // private mode 1034
  uint8_t numLockOverridesKeypad = 0;                  // private mode 1035
  uint8_t metaSendsEscape = 0;                         // private mode 1036
  uint8_t deleteSendsDel = 0;                          // private mode 1037
  uint8_t altSendsEscape = 0;                          // private mode 1039
  KeyboardType keyboardType = KeyboardType::standard;  // private modes 1050..1053, 1060, 1061
  uint8_t termcapLinux = 0;
  std::array<int8_t, 8> modifyKeys{};   // XTMODKEYS levels 0..7, -1 unset
  std::array<uint8_t, 8> formatKeys{};  // XTFMTKEYS formats 0..7
  uint16_t progressiveFlags = 0;        // of the screen in use
  uint8_t eightBitControls = 0;         // S8C1T
  uint8_t reportedModifierKeys = 0;     // DECSMKR: modifier keys reported as keys
  uint8_t omittedModifierBits = 0;      // DECSMKR: bits left out of key-position reports
  UserKeyTable userKeys;                // DECUDK; refers to the terminal's table

  // Mouse and focus.
  uint8_t mouseX10 = 0;           // private mode 9
  uint8_t mouseNormal = 0;        // 1000
  uint8_t mouseHighlight = 0;     // 1001
  uint8_t mouseButtonMotion = 0;  // 1002
  uint8_t mouseAnyMotion = 0;     // 1003
  uint8_t mouseUtf8 = 0;          // 1005
  uint8_t mouseSgr = 0;           // 1006
  uint8_t mouseUrxvt = 0;         // 1015
  uint8_t mouseSgrPixels = 0;     // 1016
  uint8_t mouseReportAll = 0;     // private mode 7403
  uint8_t focusReporting = 0;     // 1004
  uint16_t cellPixelWidth = 0;
  uint16_t cellPixelHeight = 0;

  // Pastes, read when a paste begins.
  uint8_t bracketedPaste = 0;     // 2004
  uint8_t quotePaste = 0;         // 2005
  uint8_t keepPasteNewlines = 0;  // 2006
};

// What the input encoder needs of a terminal: its input modes as they are
// now. The terminal answers from its own mode state.
class PtyInputModeSource {
 public:
  virtual ~PtyInputModeSource() = default;
  [[nodiscard]] virtual PtyInputModes ptyInputModes() const = 0;
};

}  // namespace talvenrik
