#!/bin/bash
# An upgrade refused because a pane keeps printing, seen from outside: a
# host whose workspace "busy" has two panes, the second running a program
# that never stops printing, is asked by a newer build in the foreground
# with --take-over. It asks six times, then exits 1 naming the pane (its
# number, its workspace and the program in its foreground) and saying what
# to do; the older host keeps serving both panes.
#
# usage: upgrade_busy_refusal.sh HOST_EXECUTABLE HOST_CLIENT
set -u

built=$1
client=$2
here=$(dirname "$0")
. "$here/outside_common.sh"
private_home upgrade-busy

install_program "$built" "$work/pids/*"
stay=$((wait_deadline * 1000))

"$program" --ensure-daemon --quic-port -1 >/dev/null 2>"$work/start.err" ||
  { echo "FAIL: the host did not start: $(cat "$work/start.err")"; exit 1; }
host_socket=$(ls "$TALVENRIK_HOME"/host-*.sock)
host_pid=$(cat "${host_socket%.sock}.pid")
host_log=${host_socket%.sock}.log

busy_printer_in_split
refused_as_busy
for pid in $shells; do alive "$pid" || fail "program $pid ended"; done

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "busy refusal: ok"
