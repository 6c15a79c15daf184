#!/bin/bash
# An upgrade where the file system takes no locks (an NFS home without a
# lock daemon), seen from outside: every flock and fcntl lock of both hosts
# fails with ENOLCK (a preloaded library). The newer build takes the
# sessions all the same, the very shell goes on under it, and both logs
# say that the lease was unlocked.
#
# usage: upgrade_no_locks.sh HOST_EXECUTABLE HOST_CLIENT FLOCK_REFUSAL_LIBRARY
set -u

built=$1
client=$2
shim=$3
here=$(dirname "$0")
. "$here/outside_common.sh"
private_home upgrade-no-locks

stay=$((wait_deadline * 1000))

# Only the hosts run with it.
start_preloaded_host "$built" "$shim" unlocked

newer_build
LD_PRELOAD=$preload "$program" --ensure-daemon --take-over --quic-port -1 >/dev/null 2>"$work/take.err"
status=$?
say "take-over ($status): $(tr '\n' '|' <"$work/take.err")"
[ "$status" -eq 0 ] || fail "the take-over without locks exited with $status: $(cat "$work/take.err")"
wait_for_exit "$older" "the older host"
wait_for "one host to serve after the take-over" serving_host "$older" || { end_test "upgrade without locks"; exit 1; }
line_in "$host_log" "^talvenrik-host: took 1 session from process $older in [0-9]+ ms$" ||
  fail "no took line: $(tail -5 "$host_log")"
line_in "$old_log" "^talvenrik-host: handover to process $host_pid: the control directory's file system takes no locks, so the lease is unlocked; its record alone says which host holds the sessions$" ||
  fail "the older host did not say that the lease was unlocked: $(grep talvenrik-host: "$old_log" | tail -5)"
line_in "$host_log" "^talvenrik-host: the control directory's file system takes no locks, so the lease from process $older is unlocked; its record alone says which host holds the sessions$" ||
  fail "the newer host did not say that the lease was unlocked: $(grep talvenrik-host: "$host_log" | tail -5)"
reaches_shell after unlocked "$host_socket"

end_test "upgrade without locks"
