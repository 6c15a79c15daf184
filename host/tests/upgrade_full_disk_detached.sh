#!/bin/bash
# The detached take-over (--ensure-daemon --take-over) on a control
# directory whose file system is truly full: the newer host can write
# neither its pid file nor its log, yet the command that started it prints
# why nothing was taken: the running host could not write its handover
# lease there, the disk being full. The running host, whose log lies
# outside, says the same and keeps serving.
# The full file system is a small tmpfs, mounted in a mount namespace of
# the test's own; where no namespace or tmpfs can be had the test is
# skipped (exit 77).
#
# usage: upgrade_full_disk_detached.sh HOST_EXECUTABLE HOST_CLIENT
set -u

built=$1
client=$2
if [ -z "${FULL_DISK_NAMESPACE:-}" ]; then
  own=--map-root-user
  [ "$(id -u)" = 0 ] && own=
  FULL_DISK_NAMESPACE=1 exec unshare --mount --propagation private $own bash "$0" "$@"
  echo "SKIP: no mount namespace could be made for the full file system"
  exit 77
fi

here=$(dirname "$0")
. "$here/outside_common.sh"
private_home upgrade-full-detached
install_program "$built" "$work/pids/*"
stay=$((wait_deadline * 1000))

mount -t tmpfs -o size=512k,mode=0700 tmpfs "$TALVENRIK_HOME" ||
  { echo "SKIP: no tmpfs could be mounted"; rm -rf "$work"; exit 77; }
trap 'upgrade_cleanup_full' EXIT
upgrade_cleanup_full() {
  for pid in "${started[@]}" $(cat "$TALVENRIK_HOME"/host-*.pid 2>/dev/null) $(daemons_left); do
    stop_process "$pid"
  done
  for pid in $(cat "$work"/pids/* 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
  umount "$TALVENRIK_HOME"
  rm -rf "$work"
}

# The running host in the foreground, its log outside the full disk.
setsid "$program" --daemon --quic-port -1 >/dev/null 2>"$work/old.err" &
started+=("$!")
wait_for "one host to serve" serving_host || { echo "FAIL: no host serves: $(cat "$work/old.err")"; exit 1; }
older=$host_pid
named_workspace kept
shell_pid=$(cat "$work/pids/shell")
home=$(printf '%s' "$TALVENRIK_HOME" | sed 's/[][\.*^$(){}+?|/]/\\&/g')

# fill: the file system holds no free block any more.
head -c 1M /dev/zero >"$TALVENRIK_HOME/filler" 2>/dev/null
newer_build
"$program" --ensure-daemon --take-over --quic-port -1 >/dev/null 2>"$work/take.err"
status=$?
say "detached take-over on a full disk ($status): $(tr '\n' '|' <"$work/take.err")"
[ "$status" -eq 1 ] || fail "the detached take-over exited with $status: $(cat "$work/take.err")"
line_in "$work/take.err" "^talvenrik-host: process $older kept its sessions \(a full disk\): it could not write its handover lease in $home, whose file system is full \(No space left on device\); free some room there, then start the take-over again$" ||
  fail "the detached take-over did not print why: $(cat "$work/take.err")"
line_in "$work/take.err" "^talvenrik-host: the new daemon took no session and exited" ||
  fail "the detached take-over did not say it took nothing: $(cat "$work/take.err")"
line_in "$work/old.err" "^talvenrik-host: handover to process [0-9]+: refused by the lease \(it could not be made in the control directory $home: its record could not be written: No space left on device\)$" ||
  fail "the running host did not name the lease and the full disk: $(grep talvenrik-host: "$work/old.err" | tail -5)"
line_in "$work/old.err" "^talvenrik-host: handover to process [0-9]+ refused \(a full disk\); this host keeps serving$" ||
  fail "the running host did not say it refused: $(grep talvenrik-host: "$work/old.err" | tail -5)"
alive "$older" || fail "the running host ended"
rm -f "$TALVENRIK_HOME/filler"
reaches_shell full kept "$host_socket"

host_log=$work/old.err
end_test "detached upgrade on a full disk"
