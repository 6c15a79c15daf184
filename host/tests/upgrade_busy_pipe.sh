#!/bin/bash
# An upgrade refused because a pane keeps printing, with the older host in
# the foreground writing its log to a pipe (no log file to read): a host
# whose workspace "busy" has two panes, the second running a program that
# never stops printing, is asked by a newer build with --take-over. It
# asks six times, then exits 1 naming the pane (its number, its workspace
# and the program in its foreground) as the older host told it, leaving no
# note of it behind; the older host keeps serving both panes.
#
# usage: upgrade_busy_pipe.sh HOST_EXECUTABLE HOST_CLIENT
set -u

built=$1
client=$2
here=$(dirname "$0")
. "$here/outside_common.sh"
private_home upgrade-busy-pipe

install_program "$built" "$work/pids/*"
stay=$((wait_deadline * 1000))

# The older host in the foreground of a session of its own, its standard
# error a pipe whose reader keeps what it says.
setsid "$program" --daemon --quic-port -1 >/dev/null 2> >(cat >"$work/older.err") &
started+=("$!")
wait_for "the older host to serve" serving_host || exit 1
[ "$host_pid" = "${started[0]}" ] || { echo "FAIL: process $host_pid serves, not ${started[0]}"; exit 1; }
[ -p "/proc/$host_pid/fd/2" ] || { echo "FAIL: the older host's standard error is no pipe"; exit 1; }
host_log=$work/older.err

busy_printer_in_split
refused_as_busy
ls "$TALVENRIK_HOME" | grep -q '^busy-pane-' && fail "a note of the busy pane is left: $(ls "$TALVENRIK_HOME")"
grep -q 'the log of process' "$work/busy.err" && fail "the newer build pointed to a log: $(cat "$work/busy.err")"
for pid in $shells; do alive "$pid" || fail "program $pid ended"; done

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "busy refusal, the older host writing to a pipe: ok"
