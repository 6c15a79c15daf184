#!/bin/bash
# How a host ends, seen from outside: an app attached when the host is
# stopped is told goodbye (Farewell 0) before its connection closes; a
# notification a pane printed just before the host stopped, at its idle end
# or on a stop signal, is in its journal of background events.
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

# attach NAME: the person's app, through the --attach relay, on a new
# session, running the script lines of its standard input; its output in
# $work/NAME.out and its errors in $work/NAME.err, its pid in $app. Waits
# until its pane is bound.
attach() {
  local name=$1
  # Named as its input: a job in the background reads nothing otherwise.
  "$client" --via-attach "$host" --timeout "$stay" script --target workspace <&0 >"$work/$name.out" \
    2>"$work/$name.err" &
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
  attach "stopped-$signal" <<<"@until $stay $work/never"
  kill -"$signal" "$pid"
  app_ended "stopped-$signal"
  [ "$status" = 1 ] || fail "SIG$signal: the app ended with $status, not as told farewell: $(cat "$work/stopped-$signal.err")"
  grep -q '^farewell code=0 ' "$work/stopped-$signal.out" ||
    fail "SIG$signal: the app got no Farewell 0: $(tail -3 "$work/stopped-$signal.out")"
  grep -qF 'host-client: the host said farewell: ' "$work/stopped-$signal.err" ||
    fail "SIG$signal: the app did not hear a farewell: $(cat "$work/stopped-$signal.err")"
  wait_for_exit "$pid" "the daemon, on SIG$signal"
done

# ---- the journal keeps what came in the host's last moment

# journal_holds TEXT: the host's journal of background events holds TEXT.
journal_holds() { grep -qF -- "$1" "$socket.background-events" 2>/dev/null; }

# A pane whose program prints a notification and ends: the last session
# ended, so the host stops as an idle daemon at once.
printf '\033]9;printed-at-the-end\007' >"$work/last-words"
start
attach idle <<EOF
@until-line $stay pane-bound 1
@text 1 exec cat $work/last-words\n
@until $stay $work/never
EOF
wait_for_exit "$pid" "the daemon, once its last session ended"
app_ended idle
journal_holds printed-at-the-end || fail "the idle stop lost the notification printed just before it"

# A notification the host has read, and at once a stop signal.
printf '\033]9;printed-before-the-signal\007' >"$work/signal-words"
start
attach signalled <<EOF
@until-line $stay pane-bound 1
@text 1 cat $work/signal-words; sh $work/parsed.sh $work/parsed\n
@until $stay $work/never
EOF
wait_for_file "$work/parsed"
kill -TERM "$pid"
wait_for_exit "$pid" "the daemon, on SIGTERM after a notification"
app_ended signalled
journal_holds printed-before-the-signal || fail "SIGTERM lost the notification printed just before it"

if [ "$failures" -ne 0 ]; then
  echo "=== daemon log"
  tail -n 40 "$log" 2>/dev/null
  exit 1
fi
echo "host ends from outside: ok"
