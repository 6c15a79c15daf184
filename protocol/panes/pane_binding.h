#pragma once

// What binding a pane to a connection rests on: the PaneBound payload, the
// pane's 64 effect cursor slots, the set of attachments viewing a pane with
// the choice of the one whose size drives it, and the size rule of the
// attachment roster notice.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/byte_codec.h"

namespace talvenrik {

// ------------------------------------------------------------ PaneBound

void encodePaneBound(std::vector<uint8_t>& out, uint32_t number, U128 paneIdentity);

struct PaneBound {
  uint32_t number = 0;
  U128 paneIdentity;
  bool ok = false;
};
[[nodiscard]] PaneBound decodePaneBound(std::span<const uint8_t> payload);

// ------------------------------------------------------------ cursor slots

struct EffectCursorSlot {
  enum class State : uint8_t { Active = 0, Detached = 1, Free = 2 };
  U128 holder;
  U128 stream;
  uint8_t state = static_cast<uint8_t>(State::Free);
  uint64_t first = 0;
  uint64_t last = 0;
  uint64_t pending = 0;
  uint64_t detachedAt = 0;  // when a detached holder's connection ended (monotonic µs)
  bool tokenTied = false;
  // The connection token of an attachment without a table; the slot frees
  // itself once the token is gone.
  std::weak_ptr<const void> token;
};

enum class ClaimResult : uint16_t { Refused = 0, NoFreeSlot = 1, OutOfRange = 5, Claimed = 256 };

// A let-go time a record of an older build did not carry: the successor
// gives it the time it took the pane over.
inline constexpr uint64_t kLetGoUnknown = UINT64_MAX;

// What a client that comes back to a pane gets there. While it holds its
// place, its effects go on from its cursor: a cursor below the place's first
// kept effect names effects it acknowledged or that were made before it
// came, never ones it is owed, so it goes on from that first one. A cursor
// past what the place was sent names effects never emitted. Without its
// place (a newer client took it while the pane was full, or it waited past
// its time) it gets the pane whole and its effects from now on.
struct Comeback {
  enum class Terms : uint8_t { ItsPlace = 0, ThePaneWhole = 1, PastEmitted = 2 };
  Terms terms = Terms::ThePaneWhole;
  uint64_t cursor = 0;  // where its effects go on, with its place
  EffectCursorSlot* place = nullptr;
};

struct EffectCursorSlots {
  std::array<EffectCursorSlot, 64> slots{};
  uint64_t oldest = 0;  // the effect positions the pane can still serve
  uint64_t latest = 0;

  // Frees the slots whose token is gone, then the holder's slot, if any.
  [[nodiscard]] EffectCursorSlot* find(U128 holder);
  // A full pane gives a new holder the place let go of longest ago.
  [[nodiscard]] ClaimResult claim(U128 holder, U128 stream, uint64_t position,
                                  std::shared_ptr<const void> token = nullptr);
  // The terms of the holder (its stream the client's identity) coming back
  // with its effect cursor; the greeting answers by them and the binding
  // takes the place by them.
  [[nodiscard]] Comeback comeback(U128 holder, U128 stream, uint64_t cursor);
  // Every place still held is let go of at `now`; the places let go of
  // before keep their time, so that the pane's order of who left first
  // stays as it was (a handover's successor takes the readers so).
  void letGoAll(uint64_t now);
};

// ------------------------------------------------------------ viewer set

// rows in the low 16 bits, columns in the high 16 bits
[[nodiscard]] constexpr uint32_t packSize(uint16_t rows, uint16_t columns) {
  return rows | (static_cast<uint32_t>(columns) << 16);
}

struct ViewerEntry {
  U128 identity;
  bool passive = false;
  uint32_t viewportSize = 0;
  bool hasViewportSize = false;
  uint32_t windowSize = 0;
  bool hasWindowSize = false;
  uint64_t focusTime = 0;
  bool focused = false;
  uint64_t viewportSizeTime = 0;
  uint64_t windowSizeTime = 0;
  uint64_t lastSeen = 0;
};

struct ChosenSize {
  uint32_t size = 0;
  bool secondFlag = false;
  bool explicitSize = false;
};

struct PaneViewerSet {
  static constexpr size_t kMaxViewers = 64;
  uint64_t minimumInterval = 0;
  std::vector<ViewerEntry> viewers;
  uint32_t fixedSize = 0;
  bool hasFixedSize = false;
  bool fixedSecondFlag = false;
  // Who pinned the size, when the pin came from a known attachment.
  U128 fixedOwner;
  uint64_t fixedOwnerKnown = 0;
  uint32_t explicitSize = 0;
  bool hasExplicitSize = false;
  U128 explicitOwner;  // who set the explicit size
  uint32_t lastSize = 0;
  bool hasLastSize = false;
  bool lastSecondFlag = false;
  uint64_t lastChange = 0;
  bool hasChanged = false;
  bool sharesTab = false;
  // While set the pane keeps a size it holds; input that focuses a viewer clears it.
  uint8_t heldSizeMark = 0;

  // Finds or adds the viewer (evicting the least recently seen non-driver
  // when full) and sets its passive mark and time.
  ViewerEntry& update(U128 identity, bool passive, uint64_t time);
  [[nodiscard]] const ViewerEntry* pickDriver() const;
  // The size the pane should take now, reported once per change and not
  // within the minimum interval of the last one.
  [[nodiscard]] std::optional<ChosenSize> chooseSize(uint64_t now);
  // The size the viewers ask of the pane: the pinned size, else the
  // override, else the driving viewer's; none without one.
  [[nodiscard]] std::optional<ChosenSize> wantedSize() const;
  // When the pane, last given the size `applied`, must take the size its
  // viewers ask for: none while that is the same size (or there is none),
  // else the end of the minimum interval after the last change, or 0 (at
  // once) before the first change.
  [[nodiscard]] std::optional<uint64_t> resizeDeadline(uint32_t applied) const;
};

// ------------------------------------------------------------ client items

// A pane's record of client items for one attachment.
struct ClientItemRecord {
  U128 identity;
  uint64_t key = 0;
  uint64_t value = 0;
};

// What a binding last reported of that record.
struct ReportedClientItems {
  bool reported = false;
  uint64_t key = 0;
  uint64_t value = 0;
};

[[nodiscard]] bool clientItemsPending(std::span<const ClientItemRecord> paneRecords, U128 identity,
                                      const ReportedClientItems& binding, bool bindingHasPane);

// ------------------------------------------------------------ roster

inline constexpr size_t kMaxRosterEntries = 1024;
inline constexpr size_t kMaxRosterPanes = 256;

struct RosterPane {
  U128 paneIdentity;
  uint8_t value = 0;  // at most 2
  bool operator==(const RosterPane&) const = default;
};

struct RosterDetail {
  uint32_t first = 0;  // nonzero
  uint32_t second = 0;
  std::string text1;  // empty when `second` is 0
  std::string text2;  // at most 256 bytes
  std::string text3;
  uint8_t byte = 0;
  std::vector<RosterPane> panes;
  bool operator==(const RosterDetail&) const = default;
};

struct RosterEntry {
  U128 identity;
  uint8_t flags[3] = {};  // at most 1, 2, 1
  uint8_t further[2] = {};
  bool primary = false;
  std::vector<U128> paneIdentities;
  std::optional<std::string> label;
  std::optional<RosterDetail> detail;  // only when flags[2] is 0
  bool operator==(const RosterEntry&) const = default;
};

// Also the presence notice an attachment builds for its client: in an
// entry the flags are mayDrive, clientKind and linkState, the further bytes
// sizesMyPane and drivesMyPane, primary isSelf, the label the principal and
// the detail the client's description.
struct AttachmentRoster {
  static constexpr uint64_t kNoticeType = 1;
  std::vector<RosterEntry> entries;
  uint64_t serial = 0;
  bool ready = false;  // the notice is built and waits to be sent

  struct Size {
    uint64_t size = 0;
    bool ok = false;
  };
  [[nodiscard]] Size encodedSize() const;
};
// The bytes one entry takes in the notice, whether or not it keeps the rules.
[[nodiscard]] uint64_t rosterEntrySize(const RosterEntry& entry);
using PresenceNotice = AttachmentRoster;
using PresenceEntry = RosterEntry;

// The notice payload (type 1); false, with nothing written, when the roster
// breaks a rule.
[[nodiscard]] bool encodeRosterNotice(std::vector<uint8_t>& out, const AttachmentRoster& roster);
// Reads a type-1 notice payload back; nothing when it breaks a rule.
[[nodiscard]] std::optional<AttachmentRoster> decodeRosterNotice(std::span<const uint8_t> payload);

}  // namespace talvenrik
