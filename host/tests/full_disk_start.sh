#!/bin/bash
# A daemon started where its control directory's file system is full: it
# cannot write its pid file (nor its log), yet it serves, and says in one
# line to the command that started it that the pid file could not be
# written; no empty pid file stands for it. A start that fails there says
# why, names no empty log and leaves no empty log or lock file behind.
# With room again it starts as ever.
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

mount -t tmpfs -o size=256k,mode=0700 tmpfs "$TALVENRIK_HOME" ||
  { echo "FAIL: no tmpfs could be mounted"; exit 1; }
trap 'for left in $(daemons_left); do stop_process "$left"; done; umount "$TALVENRIK_HOME"; rm -rf "$work"' EXIT

# fill: the file system holds no free block any more.
fill() { head -c 1M /dev/zero >"$TALVENRIK_HOME/filler" 2>/dev/null; }

# ---- full: each way of starting serves and says the pid file was not written

fill
said="^daemon: cannot write the pid file $TALVENRIK_HOME/host-[^ ]+\\.pid: No space left on device; the daemon serves without it$"
# serves: a second start finds the daemon listening and starts none.
serves() { "$host" --ensure-daemon --quic-port -1 >/dev/null 2>"$work/again.err" </dev/null; }
for way in --ensure-daemon --daemon; do
  rm -f "$work/start.err"
  "$host" "$way" --quic-port -1 >/dev/null 2>"$work/start.err" </dev/null &
  starter=$!
  if [ "$way" = --ensure-daemon ]; then
    wait_for_exit "$starter" "$way on a full file system" || { kill "$starter"; continue; }
    wait "$starter"
    status=$?
    [ "$status" = 0 ] || fail "$way on a full file system ended with $status: $(cat "$work/start.err")"
    [ "$(grep -cE "$said" "$work/start.err")" = 1 ] ||
      fail "$way on a full file system did not say once that the pid file was not written: $(cat "$work/start.err")"
  else
    wait_for "$way on a full file system to say the pid file was not written" line_in "$work/start.err" "$said" ||
      { kill "$starter"; continue; }
  fi
  serves || fail "$way on a full file system does not serve: $(cat "$work/again.err")"
  [ "$(daemons_left | wc -w)" = 1 ] || fail "$way on a full file system: daemons running: $(daemons_left | tr '\n' ' ')"
  ls "$TALVENRIK_HOME"/host-*.pid >/dev/null 2>&1 && fail "$way on a full file system left a pid file not written"
  for left in $(daemons_left); do stop_process "$left"; done
done

# ---- full: a start that fails leaves nothing empty behind

# The socket's name is a directory: the daemon cannot bind it, and its log,
# on the full file system, cannot take why.
stem=$(ls "$TALVENRIK_HOME"/host-*.lock | head -n 1)
stem=${stem%.sock.lock}
rm -f "$TALVENRIK_HOME"/host-*
mkdir "$stem.sock"
fill
"$host" --ensure-daemon --quic-port -1 >/dev/null 2>"$work/start.err" </dev/null &
starter=$!
if wait_for_exit "$starter" "a failing start on a full file system"; then
  wait "$starter"
  status=$?
  [ "$status" = 1 ] || fail "a failing start ended with $status: $(cat "$work/start.err")"
  line_in "$work/start.err" "^talvenrik-host: daemon start failed: could not bind the socket$" ||
    fail "a failing start did not say why: $(cat "$work/start.err")"
  [ "$(tail -n 1 "$work/start.err")" = "talvenrik-host: daemon exited before it listened" ] ||
    fail "a failing start's last line is not that it exited, naming no log: $(cat "$work/start.err")"
  for left in "$stem.log" "$stem.sock.lock" "$stem.pid"; do
    [ -e "$left" ] && fail "a failing start left $left ($(wc -c <"$left") bytes)"
  done
  [ -z "$(daemons_left)" ] || fail "a failing start left a daemon running"
fi
rmdir "$stem.sock"

# ---- with room again, it starts

rm -f "$TALVENRIK_HOME/filler"
"$host" --ensure-daemon --quic-port -1 >/dev/null 2>"$work/start.err" ||
  fail "with room again the daemon did not start: $(cat "$work/start.err")"
[ -n "$(daemon_pid)" ] || fail "with room again no pid was written"

[ "$failures" = 0 ] || exit 1
echo "full disk start: ok"
