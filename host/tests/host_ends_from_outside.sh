#!/bin/bash
# How a host ends, seen from outside: an app attached when the host is
# stopped is told goodbye (Farewell 0) before its connection closes.
#
# usage: host_ends_from_outside.sh HOST_EXECUTABLE HOST_CLIENT
set -u

host=$1
client=$2
. "$(dirname "$0")/outside_common.sh"
private_home host-ends

end_with_test
stay=$((wait_deadline * 1000))

# start: a daemon of its own; sets pid, socket and log.
start() {
  "$host" --ensure-daemon --quic-port -1 >/dev/null 2>"$work/ensure.err" ||
    { echo "FAIL: the daemon did not start: $(cat "$work/ensure.err")"; exit 1; }
  pid=$(daemon_pid)
  socket=$(ls "$TALVENRIK_HOME"/host-*.sock)
  log=${socket%.sock}.log
}

# attach NAME LINES...: the person's app, through the --attach relay, on a
# new session, running the script LINES; its output in $work/NAME.out and
# its errors in $work/NAME.err, its pid in $app. Waits until its pane is
# bound.
attach() {
  local name=$1
  shift
  printf '%s\n' "$@" |
    "$client" --via-attach "$host" --timeout "$stay" script --target workspace >"$work/$name.out" 2>"$work/$name.err" &
  app=$!
  wait_for_log_line "$work/$name.out" '^pane-bound 1 '
}

# app_ended NAME: the app has ended; its exit status is in $status.
app_ended() {
  wait_for_exit "$app" "the app $1" || return 1
  wait "$app"
  status=$?
}

# ---- a stop signal: the attached app hears the Farewell before the close

for signal in TERM INT; do
  start
  attach "stopped-$signal" "@until $stay $work/never"
  kill -"$signal" "$pid"
  app_ended "stopped-$signal"
  [ "$status" = 1 ] || fail "SIG$signal: the app ended with $status, not as told farewell: $(cat "$work/stopped-$signal.err")"
  grep -q '^farewell code=0 ' "$work/stopped-$signal.out" ||
    fail "SIG$signal: the app got no Farewell 0: $(tail -3 "$work/stopped-$signal.out")"
  grep -qF 'host-client: the host said farewell: ' "$work/stopped-$signal.err" ||
    fail "SIG$signal: the app did not hear a farewell: $(cat "$work/stopped-$signal.err")"
  wait_for_exit "$pid" "the daemon, on SIG$signal"
done

if [ "$failures" -ne 0 ]; then
  echo "=== daemon log"
  tail -n 40 "$log" 2>/dev/null
  exit 1
fi
echo "host ends from outside: ok"
