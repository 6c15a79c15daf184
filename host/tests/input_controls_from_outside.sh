#!/bin/bash
# A program that turns its terminal's echo off prints nothing, so no output
# tells the app. The app follows the pane; once the program has gone quiet
# with echo off, a key the app types (which the program never echoes) still
# brings a new frame, showing the pane with its new input controls.
#
# usage: input_controls_from_outside.sh HOST_EXECUTABLE HOST_CLIENT
set -u

program=$1
client=$2
. "$(dirname "$0")/outside_common.sh"
private_home controls
end_with_test
: >"$work/log"
stay=$((wait_deadline * 1000))

start_host "the daemon"

# The app reads its script a line at a time from a FIFO, so that each step
# can wait for what the one before brought.
mkfifo "$work/script"
"$client" --via-attach "$program" --timeout 20000 script --target workspace <"$work/script" >"$work/app" 2>&1 &
app=$!
exec 3>"$work/script"
# An app that ended early fails the waits below, not the script itself.
trap '' PIPE
tell() { printf '%s\n' "$*" >&3 2>/dev/null; }

# The app's counts of frames for pane binding 1, one line per "@stats 1":
# stats_seen is how many came, latest_frames the newest count.
asked=0
stats_seen() { grep -c '^stats 1 frames=' "$work/app"; }
latest_frames() { sed -n 's/^stats 1 frames=\([0-9]*\) .*/\1/p' "$work/app" | tail -n 1; }
ask_stats() {
  asked=$((asked + 1))
  tell "@stats 1"
}
# answered: every count asked for came.
answered() { [ "$(stats_seen)" -ge "$asked" ]; }
# frames_above N: once the last count asked for came, it is above N, else
# the app looks again after what arrives in a tenth of a second.
frames_above() {
  answered || return 1
  [ "$(latest_frames)" -gt "$1" ] && return 0
  tell "@wait 100"
  ask_stats
  return 1
}

tell "@until-line $stay pane-bound 1"
# A plain sh, so that its waits stay in one process group: the shell says
# ready, waits for the word, turns echo off without a word and reads on.
tell "@text 1 exec sh -c 'printf \"%s\\\\n\" re\"\"ady; until [ -e $work/go ]; do sleep 0.1; done; stty -echo; : >$work/quiet; exec cat >/dev/null'\\r"
tell "@until-screen $stay 1 ready"
ask_stats
wait_for "the program to say it is ready" answered
: >"$work/go"
tell "@until $stay $work/quiet"
ask_stats
wait_for "the program to turn echo off" answered
before=$(latest_frames)
say "frames before the key: $before"
tell "@text 1 x"
wait_for "a frame after the key the program does not echo" frames_above "$before"
say "frames after the key: $(latest_frames)"
tell "@bye"
exec 3>&-
wait_for_exit "$app" "the app"
cat "$work/app" >>"$work/log"
grep -q 'mirror-mismatch' "$work/app" && fail "the app's replica went wrong: $(grep mirror-mismatch "$work/app")"

end_test input_controls_from_outside
