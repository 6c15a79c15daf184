#!/bin/bash
# A shell that reports a new working directory, with nothing typed, has the
# host's records file say so within a few seconds: a pane restored from it
# would start there.
#
# usage: directory_record_from_outside.sh HOST_EXECUTABLE HOST_CLIENT
set -u

program=$1
client=$2
. "$(dirname "$0")/outside_common.sh"
private_home directory-record
end_with_test
: >"$work/log"
stay=$((wait_deadline * 1000))

start_host "the host"
mkdir -p "$work/elsewhere"

# The app starts a job in the pane that, once told, reports another working
# directory as a shell's prompt does (OSC 7), and leaves.
host_script typed --target workspace --workspace-name dir <<EOF
@until-line $stay pane-bound 1
@text 1 : >$work/armed; (until [ -e $work/go ]; do sleep 0.05; done; printf '\\\\033]7;file://%s%s\\\\007' "\$(hostname)" $work/elsewhere; : >$work/reported) &\n
@until $stay $work/armed
@bye
EOF
[ $? -eq 0 ] || fail "the app did not end well: $(tail -3 "$work/typed")"

records=$host_socket.layouts
recorded() { grep -qaF "$1" "$records" 2>/dev/null; }
wait_for "the workspace to be recorded" recorded dir
# settled: the records file was last written more than two seconds ago, so
# that the line typed above has had its write.
settled() { [ -n "$(find "$records" -not -newermt '-2 seconds' 2>/dev/null)" ]; }
wait_for "the records file to settle" settled
recorded "$work/elsewhere" && fail "the records file names the directory before it was reported"

: >"$work/go"
wait_for_file "$work/reported"
wait_for "the records file to name the reported directory" recorded "$work/elsewhere"

end_test "directory record from outside"
