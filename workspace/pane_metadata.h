#pragma once

// What a client shows around a pane's screen: its titles, directories,
// programs, progress, colours, variables, size and one-shot alerts, built
// from the session's terminal and the facts the daemon gathered, cut to
// fixed caps and encoded in one fixed little-endian layout. The same bytes
// go to attached clients, into host.refresh and into a handover, so the
// field order and widths below never change.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/byte_codec.h"

namespace talvenrik {

class Terminal;

// Byte caps of the published texts and lists.
inline constexpr std::size_t kMetadataTitleLimit = 4096;       // title, directory, document
inline constexpr std::size_t kMetadataHomeLimit = 1024;        // homeDirectory, processTitle
inline constexpr std::size_t kMetadataTitleAltLimit = 2048;    // processTitleAlt
inline constexpr std::size_t kMetadataNameLimit = 255;         // program, tty, host and foreground names
inline constexpr std::size_t kMetadataIndicatorLimit = 48;
inline constexpr std::size_t kMetadataBadgeLimit = 256;
inline constexpr std::size_t kMetadataEntryLimit = 32;
inline constexpr std::size_t kMetadataKeyLimit = 128;
inline constexpr std::size_t kMetadataValueLimit = 1024;
inline constexpr std::size_t kMetadataNotificationLimit = 255;
inline constexpr std::uint8_t kMetadataProgressStateLimit = 4;
inline constexpr std::uint8_t kMetadataProgressPercentLimit = 100;

// One user variable a program set (key 1..128 bytes, value at most 1024).
struct MetadataEntry {
  std::string key;
  std::string value;

  bool operator==(const MetadataEntry&) const = default;
};

// The indicator colour and status text a program set.
struct MetadataIndicator {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::string indicatorStatus;

  bool operator==(const MetadataIndicator&) const = default;
};

struct MetadataColour {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;

  bool operator==(const MetadataColour&) const = default;
};

// How the pane's program ended, as the session recorded it; copied whole.
struct ProgramExit {
  std::uint8_t exited = 0;
  std::uint8_t exitStatusKnown = 0;
  std::uint8_t exitBySignal = 0;
  std::int32_t exitCode = 0;  // the signal number when exitBySignal

  bool operator==(const ProgramExit&) const = default;
};

// What the daemon knows of a live pane beside its terminal: its own home
// and host name, the session's directory and process summary, how its
// program ended, its foreground, its cell sizes and its stamps.
struct PaneSessionFacts {
  std::string homeDirectory;
  std::string hostName;
  std::string directory;  // the foreground's working directory
  std::string processTitle;
  std::string processTitleAlt;
  std::string programName;
  std::string ttyName;
  std::string foregroundName;
  ProgramExit programExit;
  std::uint32_t foregroundProcessGroup = 0;
  std::uint32_t processChangeCount = 0;
  bool shellInForeground = false;
  std::uint16_t cellWidth = 0;
  std::uint16_t cellHeight = 0;
  std::uint16_t reportedCellWidth = 0;
  std::uint16_t reportedCellHeight = 0;
  std::uint64_t activityStamp = 0;
  std::uint64_t sessionStamp2 = 0;
  std::uint64_t sessionStamp3 = 0;
  bool sessionLocal = false;
};

// A pane's published metadata. Absent optional members hold nothing; the
// record owns its texts and is copied and moved as a value.
struct PaneMetadata {
  std::uint32_t revision = 0;  // kept by whoever publishes the record
  std::string title;
  std::string directory;
  std::string homeDirectory;
  std::string document;
  std::string processTitle;
  std::string processTitleAlt;
  std::string programName;
  std::string ttyName;
  std::string hostName;
  std::uint16_t rows = 0;
  std::uint16_t columns = 0;
  ProgramExit programExit;
  std::uint32_t foregroundProcessGroup = 0;
  std::string foregroundName;
  std::uint32_t processChangeCount = 0;
  bool shellInForeground = false;
  std::uint8_t progressState = 0;
  std::uint8_t progressPercent = 0;
  std::optional<MetadataIndicator> indicator;
  std::optional<MetadataColour> tabColour;
  std::string badge;
  std::vector<MetadataEntry> userVariables;
  std::optional<std::int32_t> lastExitStatus;
  std::uint16_t cellWidth = 0;
  std::uint16_t cellHeight = 0;
  std::uint16_t reportedCellWidth = 0;
  std::uint16_t reportedCellHeight = 0;
  std::optional<U128> sizeClient;
  bool geometryPinned = false;
  bool geometryOverridden = false;
  std::optional<U128> pinnedBy;
  std::uint64_t activityStamp = 0;
  std::uint64_t sessionStamp2 = 0;
  std::uint64_t sessionStamp3 = 0;
  bool sessionLocal = false;
  bool bell = false;
  bool hasNotification = false;
  std::string notificationTitle;
  std::string notificationBody;

  // The record with every cap, range and consistency rule applied.
  [[nodiscard]] static PaneMetadata clamp(PaneMetadata metadata);
  // Reads what encodePaneMetadata wrote, every cap and flag checked and the
  // input used up exactly. False, with `out` untouched, when it is not such
  // a record.
  [[nodiscard]] static bool decode(PaneMetadata& out, std::span<const std::uint8_t> bytes);

  bool operator==(const PaneMetadata&) const = default;
};

// The record of a live pane, clamped. The geometry members and the revision
// stay empty: the publisher fills them.
[[nodiscard]] PaneMetadata buildPaneMetadata(const Terminal& terminal, const PaneSessionFacts& facts);

// Appends the record's encoding.
void encodePaneMetadata(std::vector<std::uint8_t>& bytes, const PaneMetadata& metadata);

}  // namespace talvenrik
