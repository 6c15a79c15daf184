#!/bin/bash
# A daemon started where its control directory's file system is full: it
# cannot write its pid file (nor its log), so it says why to the command
# that started it and does not run; with room again it starts as ever.
# The full file system is a small tmpfs, mounted in a mount namespace of
# the test's own, so that nothing outside sees it and it goes with the test.
#
# usage: full_disk_start.sh HOST_EXECUTABLE
set -u

host=$1
if [ -z "${FULL_DISK_NAMESPACE:-}" ]; then
  # Root mounts in a namespace of its own; anyone else as the root of a
  # user namespace of their own.
  own=--map-root-user
  [ "$(id -u)" = 0 ] && own=
  FULL_DISK_NAMESPACE=1 exec unshare --mount --propagation private $own bash "$0" "$@"
  echo "FAIL: no mount namespace could be made for the full file system"
  exit 1
fi

. "$(dirname "$0")/outside_common.sh"
private_home full-disk

# daemons_left: the pid of each daemon this test started that still runs
# (on a full file system its pid file may be empty).
daemons_left() {
  local pid
  for pid in $(carrying_token "$TALVENRIK_TEST_RUN"); do
    case $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) in
      *--daemon*) echo "$pid" ;;
    esac
  done
}

mount -t tmpfs -o size=256k,mode=0700 tmpfs "$TALVENRIK_HOME" ||
  { echo "FAIL: no tmpfs could be mounted"; exit 1; }
trap 'for left in $(daemons_left); do stop_process "$left"; done; umount "$TALVENRIK_HOME"; rm -rf "$work"' EXIT

# fill: the file system holds no free block any more.
fill() { head -c 1M /dev/zero >"$TALVENRIK_HOME/filler" 2>/dev/null; }

# ---- full: each way of starting says why and leaves no daemon

fill
full="^talvenrik-host: daemon start failed: could not write the pid file $TALVENRIK_HOME/host-[^ ]+\\.pid: No space left on device$"
for way in --ensure-daemon --daemon; do
  "$host" "$way" --quic-port -1 >/dev/null 2>"$work/start.err" </dev/null &
  starter=$!
  wait_for_exit "$starter" "$way on a full file system" || { kill "$starter"; continue; }
  wait "$starter"
  status=$?
  [ "$status" = 1 ] || fail "$way on a full file system ended with $status: $(cat "$work/start.err")"
  line_in "$work/start.err" "$full" || fail "$way on a full file system did not say why: $(cat "$work/start.err")"
  if [ "$way" = --ensure-daemon ]; then
    line_in "$work/start.err" "^talvenrik-host: daemon exited before it listened " ||
      fail "--ensure-daemon did not say the daemon exited: $(cat "$work/start.err")"
  fi
  # Nothing runs blind: no daemon process, no socket, no pid file.
  for left in $(daemons_left); do
    fail "$way on a full file system left daemon $left running"
    stop_process "$left"
  done
  ls "$TALVENRIK_HOME"/host-*.sock >/dev/null 2>&1 && fail "$way on a full file system left its socket"
  ls "$TALVENRIK_HOME"/host-*.pid >/dev/null 2>&1 && fail "$way on a full file system left its pid file"
done

# ---- with room again, it starts

rm -f "$TALVENRIK_HOME/filler"
"$host" --ensure-daemon --quic-port -1 >/dev/null 2>"$work/start.err" ||
  fail "with room again the daemon did not start: $(cat "$work/start.err")"
[ -n "$(daemon_pid)" ] || fail "with room again no pid was written"

[ "$failures" = 0 ] || exit 1
echo "full disk start: ok"
