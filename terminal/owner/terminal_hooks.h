#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "terminal/osc/effect_stream.h"

namespace talvenrik {

class Terminal;
struct SoundEvent;

// The owner's hooks. Each hook object is the owner's (a session embeds its own
// in the session record): a table of operations, then a reference count. A
// terminal holds a plain pointer and only raises and lowers the count; it never
// destroys a hook, and the owner keeps the object alive while any terminal
// refers to it. The count never goes below zero.
class TerminalHookBase {
 public:
  uint32_t refCount = 0;

  virtual ~TerminalHookBase() = default;

  void retain() noexcept { ++refCount; }
  void release() noexcept {
    if (refCount > 0) --refCount;
  }
};

// The installer of every hook member: the count moves only when the hook
// changes, so installing the same hook twice holds one reference.
template <typename Hook>
void exchangeHook(Hook*& slot, Hook* hook) noexcept {
  if (slot == hook) return;
  if (slot != nullptr) slot->release();
  slot = hook;
  if (hook != nullptr) hook->retain();
}

// Releases the reference a terminal holds and forgets the hook.
template <typename Hook>
void dropHook(Hook*& slot) noexcept {
  if (slot != nullptr) slot->release();
  slot = nullptr;
}

struct ClipboardEntry {
  const char* mediaType;
  const uint8_t* data;
  size_t length;
};

// A clipboard read the owner is asked to answer later: the selection, the
// OSC 52 selection text or the OSC 5522 request's id and media types.
struct ClipboardReadRequest {
  int32_t selection = 0;
  const char* selectionText = nullptr;  // OSC 52's Pc; null for OSC 5522
  size_t selectionTextLength = 0;
  const char* id = nullptr;
  size_t idLength = 0;
  const char* mediaTypes = nullptr;  // space-separated
  size_t mediaTypesLength = 0;
  uint8_t ask = 1;  // 0 when the read is allowed and the owner only defers it
};

// The owner's clipboard. Every operation has a default that does nothing,
// gives no data, lists nothing and declines.
class TerminalClipboardHook : public TerminalHookBase {
 public:
  // 1: sets the clipboard of a selection to the listed entries; false when
  // the owner did not take them, so that the program is not told they were
  // written.
  virtual bool setClipboard(int32_t selection, const ClipboardEntry* entries, int32_t count) {
    (void)selection, (void)entries, (void)count;
    return false;
  }
  // 2: plain text, as one "text/plain" entry through operation 1.
  virtual void setClipboardText(int32_t selection, const uint8_t* bytes, size_t length) {
    const ClipboardEntry entry{"text/plain", bytes, length};
    (void)setClipboard(selection, &entry, 1);
  }
  // 3: the selection's text; its length, or negative on failure.
  virtual int64_t readClipboardText(int32_t selection, uint8_t* buffer, size_t capacity) {
    (void)selection, (void)buffer, (void)capacity;
    return 0;
  }
  // 4: the media types on offer, space-separated; negative when the owner
  // keeps no listing.
  virtual int64_t listClipboardTypes(int32_t selection, char* buffer, size_t capacity) {
    (void)selection, (void)buffer, (void)capacity;
    return -1;
  }
  // 5: the data of one media type; negative when the owner reads no types
  // (then only text/plain is read, through operation 3).
  virtual int64_t readClipboardType(int32_t selection, const char* mediaType, uint8_t* buffer, size_t capacity) {
    (void)selection, (void)mediaType, (void)buffer, (void)capacity;
    return -1;
  }
  // 6: whether reads that the session allows are still put to the owner as
  // requests.
  virtual bool defersDirectRead() { return false; }
  // 7: a read for the owner to answer later; true when it will.
  virtual bool requestClipboardRead(const ClipboardReadRequest& request) {
    (void)request;
    return false;
  }
};

class TerminalBellHook : public TerminalHookBase {
 public:
  virtual void ring() {}
};

// Supplies the terminal's tick of 1/60 s.
class TerminalValueHook : public TerminalHookBase {
 public:
  virtual uint32_t value() { return 0; }
};

// A desktop notification as a program asked for it; the texts are the
// terminal's and live until the call returns.
struct NotificationRecord {
  const char* title = nullptr;
  size_t titleLength = 0;
  const char* body = nullptr;
  size_t bodyLength = 0;
  const char* identifier = nullptr;
  size_t identifierLength = 0;
  uint8_t occasion = 0;  // 0 always, 1 only unfocused, 2 only invisible
};

class TerminalNotifyHook : public TerminalHookBase {
 public:
  virtual void notifyChanged() {}
  virtual void notify(const char* title, size_t titleLength, const char* body, size_t bodyLength) {
    (void)title, (void)titleLength, (void)body, (void)bodyLength;
  }
  virtual void notifyRecord(const NotificationRecord& record) {
    notify(record.title, record.titleLength, record.body, record.bodyLength);
  }
  // The published working directory changed.
  virtual void directoryChanged(size_t length, const char* text) { (void)length, (void)text; }
};

// Receives the OSC 72 stream's events; true when the event was queued.
class TerminalImageHook : public TerminalHookBase {
 public:
  virtual bool post(const EffectEvent& event) {
    (void)event;
    return false;
  }
};

class TerminalPolicyHook : public TerminalHookBase {
 public:
  // Whether a privileged action of a capability kind may proceed: 1 allows.
  virtual int32_t allow(uint16_t kind, uint8_t policyLevel, int32_t argument, const void* data) {
    (void)kind, (void)policyLevel, (void)argument, (void)data;
    return 0;
  }
  // A clipboard write the hook took over by answering 2: the hook copies
  // what it keeps before returning.
  virtual void deferClipboardWrite(uint8_t policyLevel, const int32_t* selections, int32_t count, const uint8_t* data,
                                   size_t length) {
    (void)policyLevel, (void)selections, (void)count, (void)data, (void)length;
  }
  // A reply to the program the hook answered 2 for: the hook may keep a copy
  // and have the owner write it once a person allowed it.
  virtual void deferReply(uint16_t kind, uint8_t policyLevel, const uint8_t* bytes, size_t length) {
    (void)kind, (void)policyLevel, (void)bytes, (void)length;
  }
};

// Told that a control request cleared the terminal's screen or history (the
// clears a client asks of a pane), so that the owner has whoever mirrors
// them take them afresh.
class TerminalClearHook : public TerminalHookBase {
 public:
  virtual void cleared() {}
};

// Where a byte stream the terminal sends out goes: the printer port (media
// copy, auto print, the printer controller) and the session log. The owner
// keeps the file behind it; the terminal itself writes nothing.
class TerminalOutputSink : public TerminalHookBase {
 public:
  virtual void write(const uint8_t* bytes, size_t length) { (void)bytes, (void)length; }
};

// Hooks whose operations belong to the OSC commands, the graphics transports
// and the output triggers; those subsystems give them their operations.
// Told of an OSC number that passed the gates but has no handler; the text is
// NUL-terminated after `length` bytes.
class TerminalOscFallbackHook : public TerminalHookBase {
 public:
  virtual void unhandledOsc(int32_t number, size_t length, const char* text) { (void)number, (void)length, (void)text; }
};
// The owner's reading of files and shared-memory objects a graphics command
// names. The terminal has checked and normalised the path or name and asked
// its policy before any call; each read fills at most `capacity` bytes and
// answers how many, or a negative value on failure.
class TerminalFileAccess : public TerminalHookBase {
 public:
  virtual int64_t readFile(const char* path, bool removeAfterRead, uint8_t* buffer, size_t capacity) {
    (void)path, (void)removeAfterRead, (void)buffer, (void)capacity;
    return -1;
  }
  virtual int64_t readSharedMemory(const char* name, bool unlinkAfterRead, uint8_t* buffer, size_t capacity) {
    (void)name, (void)unlinkAfterRead, (void)buffer, (void)capacity;
    return -1;
  }
  virtual bool sharedMemoryAvailable() { return false; }
  virtual bool temporaryFilesAvailable() { return false; }
};
class TerminalTriggerHook : public TerminalHookBase {
 public:
  virtual void triggerMatched(uint8_t kind, size_t textLength, const char* text, size_t matchLength,
                              const char* rowText, int32_t startColumn, int32_t endColumn) {
    (void)kind, (void)textLength, (void)text, (void)matchLength, (void)rowText, (void)startColumn,
        (void)endColumn;
  }
};

// The owner's main interface: the requests a terminal passes to its session.
// The operations keep their order; the colours-changed notification is the
// fifteenth.
class TerminalHost : public TerminalHookBase {
 public:
  // 1: attention (0 once, 1 on, 2 off).
  virtual void requestAttention(int32_t mode) { (void)mode; }
  // 2
  virtual void stealFocus() {}
  // 3
  virtual void pointerShapeChanged(int32_t shape) { (void)shape; }
  // 4
  virtual void applyColorPreset(size_t length, const char* name) { (void)length, (void)name; }
  // 5
  virtual void backgroundFitChanged(const void* fit) { (void)fit; }
  // 6
  virtual void reportProgress(int32_t state, int32_t value) { (void)state, (void)value; }
  // 7
  virtual void statusChanged() {}
  // 8: a window operation with its two arguments (-1 when not given).
  virtual void windowOperation(int32_t operation, int32_t first, int32_t second) {
    (void)operation, (void)first, (void)second;
  }
  // 9: a resize request (-1 when not given).
  virtual void resizeRequest(int32_t rows, int32_t columns) { (void)rows, (void)columns; }
  // 10: the keyboard flags now in force.
  virtual void keyboardFlagsChanged(uint16_t flags) { (void)flags; }
  // 11: the secret-prompt state.
  virtual void secretPromptChanged(int32_t state) { (void)state; }
  // 12: the screen was unblanked.
  virtual void unblank(int32_t value) { (void)value; }
  // 13: DECCOLM.
  virtual void columnModeChanged(int32_t value) { (void)value; }
  // 14: the owner's text-area size is preferred (mode 7402).
  virtual void ownerTextAreaModeChanged(int32_t value) { (void)value; }
  // 15: the colours changed.
  virtual void coloursChanged() {}
  // 16: a font change; true when accepted.
  virtual bool fontChange(size_t nameLength, const char* name, double size, double sizeChange) {
    (void)nameLength, (void)name, (void)size, (void)sizeChange;
    return false;
  }
  // 17
  virtual void fontSizeReset() {}
  // The process's services, which the owner passes on: the terminal itself
  // reads no clock and plays no sound.
  // 18: the monotonic clock in ticks of 1/60 s, the terminal's time while no
  // value hook is installed; none when the process has no clock to offer.
  virtual std::optional<uint32_t> clock() { return std::nullopt; }
  // 19: plays a sound event; a full reset plays the silent one.
  virtual void playSound(const SoundEvent& event) { (void)event; }
  // 20: the terminal's audio state as three bytes, left 0 when unknown.
  virtual void audioState(const Terminal& terminal, uint8_t out[3]) { (void)terminal, (void)out; }
  // 21: the bytes the owner's key encoder sends for a key press (the key's
  // functional code of the progressive keyboard protocol, 57350 Left to
  // 57364 F1 and on, and its modifier bits) under the terminal's modes,
  // for the key capabilities of XTGETTCAP under another keyboard type; -1
  // when the owner has no encoder.
  virtual int32_t encodeKey(const Terminal& terminal, uint32_t key, uint32_t modifiers, char* out,
                            int64_t capacity) {
    (void)terminal, (void)key, (void)modifiers, (void)out, (void)capacity;
    return -1;
  }
};

}  // namespace talvenrik
