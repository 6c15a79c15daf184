#!/bin/bash
# An upgrade while the control directory's file system is full, seen from
# outside: a preloaded library makes every write under the control
# directory fail while a flag file says so, with ENOSPC or EDQUOT. The
# running host cannot write its handover lease: it refuses, names the full
# disk (or quota) and the lease in its log and keeps serving the very
# shell; the newer build prints the refusal with the same cause and exits 1.
# With room again the newer build takes the shell.
#
# usage: upgrade_full_disk.sh HOST_EXECUTABLE HOST_CLIENT FULL_DISK_LIBRARY
set -u

built=$1
client=$2
shim=$3
here=$(dirname "$0")
. "$here/outside_common.sh"
private_home upgrade-full-disk

stay=$((wait_deadline * 1000))

# Only the hosts run with it.
export FULL_DISK_UNDER=$TALVENRIK_HOME FULL_DISK_WHILE=$work/full
start_preloaded_host "$built" "$shim" kept
home=$(printf '%s' "$TALVENRIK_HOME" | sed 's/[][\.*^$(){}+?|/]/\\&/g')

# errno, its words, the refusal's words, and where it leaves the room.
cases=(
  "28|No space left on device|a full disk|whose file system is full \(No space left on device\)"
  "122|Disk quota exceeded|a full disk quota|where this user's disk quota is used up \(Disk quota exceeded\)"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r error said words place <<<"$entry"
  echo "$error" >"$work/full"
  newer_build
  LD_PRELOAD=$preload setsid "$program" --daemon --take-over --quic-port -1 >/dev/null 2>"$work/take-$error.err" &
  successor=$!
  started+=("$successor")
  wait_for "the newer build to give up ($words)" has_ended "$successor"
  wait "$successor"
  status=$?
  say "take-over on $words ($status): $(tr '\n' '|' <"$work/take-$error.err")"
  [ "$status" -eq 1 ] || fail "$words: the newer build exited with $status: $(cat "$work/take-$error.err")"
  line_in "$work/take-$error.err" "^talvenrik-host: process $older kept its sessions \($words\): it could not write its handover lease in $home, $place; free some room there, then start the take-over again$" ||
    fail "$words: the newer build did not print the cause: $(cat "$work/take-$error.err")"
  wait_for "the older host's refusal ($words)" line_in "$old_log" "^talvenrik-host: handover to process $successor refused \($words\); this host keeps serving$" ||
    fail "$words: the older host did not say it refused: $(grep talvenrik-host: "$old_log" | tail -5)"
  line_in "$old_log" "^talvenrik-host: handover to process $successor: refused by the lease \(it could not be made in the control directory $home: its record could not be written: $said\)$" ||
    fail "$words: the older host did not name the lease and the full disk: $(grep talvenrik-host: "$old_log" | tail -5)"
  alive "$older" || fail "$words: the older host ended"
  reaches_shell "$error" kept "$host_socket"
done

# With room again the newer build takes the very shell.
rm -f "$work/full"
newer_build
LD_PRELOAD=$preload "$program" --ensure-daemon --take-over --quic-port -1 >/dev/null 2>"$work/take.err"
status=$?
say "take-over with room ($status): $(tr '\n' '|' <"$work/take.err")"
[ "$status" -eq 0 ] || fail "with room again the take-over exited with $status: $(cat "$work/take.err")"
wait_for_exit "$older" "the older host"
wait_for "one host to serve after the take-over" serving_host "$older" || { end_test "upgrade on a full disk"; exit 1; }
reaches_shell room kept "$host_socket"

end_test "upgrade on a full disk"
