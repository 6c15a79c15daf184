#pragma once

// The pane that kept a running host from coming to rest, as a person finds
// it, handed to the newer host that asked for the sessions: the refusal on
// the wire carries only its code. It travels in a private file of the
// control directory named for that one take-over (by the newer host's
// identity), which the running host writes before it refuses and the newer
// host reads and removes; whatever the running host's standard error is.
//
// The other way round, what the newer host found wrong in what it was handed
// (the record and the rule it broke) travels to the running host's log the
// same way, in a refusal note the newer host writes before it refuses.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/byte_codec.h"

namespace talvenrik {

// What every note's file name begins with.
inline constexpr std::string_view kBusyPaneNotePrefix = "busy-pane-";
inline constexpr std::string_view kRefusalNotePrefix = "refusal-";

// The most of a note that is written or read.
inline constexpr std::size_t kMostBusyPaneNoteBytes = 1024;

// The note's file name in the control directory for the newer host of this
// identity.
[[nodiscard]] std::string busyPaneNoteName(U128 successor);

// The running host's side: the text (cut to the bound, at its first line
// feed) in a new file of mode 0600, in place of one an earlier try of the
// same take-over left. False when it could not be written.
[[nodiscard]] bool writeBusyPaneNote(const std::string& directory, U128 successor, std::string_view text);

// The newer host's side: the note written for it, read (at most the bound,
// up to its first line feed) and removed; empty when there is none or the
// file is not a private regular file of this user, which is left alone.
[[nodiscard]] std::string takeBusyPaneNote(const std::string& directory, U128 self);

// The newer host's refusal, named for the take-over by the newer host's
// identity as the busy pane's note is: written by the newer host before it
// refuses, read and removed by the running host once the refusal came. The
// same bounds and checks as the busy pane's note.
[[nodiscard]] std::string refusalNoteName(U128 successor);
[[nodiscard]] bool writeRefusalNote(const std::string& directory, U128 successor, std::string_view text);
[[nodiscard]] std::string takeRefusalNote(const std::string& directory, U128 successor);

}  // namespace talvenrik
