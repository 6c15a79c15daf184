#!/bin/bash
# A program that asks the terminal questions and ends before it reads the
# answers (QUERIES: device attributes, window sizes and the version, over
# and over, ending in a lone ESC) leaves the host as it found it: each time,
# the pane's session is reaped, the host goes back to rest instead of
# writing the answers to the terminal again and again, and it answers
# host.describe; in the end SIGTERM stops it.
#
# usage: replies_from_outside.sh HOST_EXECUTABLE HOST_CLIENT QUERIES
set -u

host=$(realpath "$1")
client=$(realpath "$2")
queries=$(realpath "$3")
. "$(dirname "$0")/outside_common.sh"
private_home replies

end_with_test

"$host" --ensure-daemon --quic-port -1 >/dev/null 2>"$work/ensure.err" ||
  { echo "FAIL: the daemon did not start: $(cat "$work/ensure.err")"; exit 1; }
pid=$(daemon_pid)
log=$(ls "$TALVENRIK_HOME"/host-*.log)
stay=$((wait_deadline * 1000))

describe() {
  echo '{"jsonrpc":"2.0","id":7,"method":"host.describe"}' |
    "$client" --timeout "$stay" script --target control >"$work/describe" 2>&1
  grep -q '"id":7,"result":{"wireVersion"' "$work/describe"
}

# cpu_ticks: the host's user and system time so far, in clock ticks.
cpu_ticks() {
  local stat fields
  { IFS= read -r stat <"/proc/$pid/stat"; } 2>/dev/null || return 1
  stat=${stat##*) }
  read -ra fields <<<"$stat"
  echo $((fields[11] + fields[12]))
}

ticks_per_second=$(getconf CLK_TCK)

# A workspace whose shell stays, so that the host has a session to keep it
# going once the others have ended.
printf '%s\n' "@until-line $stay pane-bound 1" "@text 1 echo \$\$ >$work/shell.part; mv $work/shell.part $work/shell\\n" \
  "@until $stay $work/shell" | "$client" --via-attach "$host" --timeout "$stay" script --target workspace >/dev/null 2>&1
wait_for_file "$work/shell"
session_reaped() { line_in "$log" "^daemon: session $1 reaped"; }

for round in 1 2 3 4 5; do
  # A new workspace whose shell becomes `cat QUERIES`; the app stays until
  # the test has seen the session end.
  printf '%s\n' "@until-line $stay pane-bound 1" "@text 1 exec cat $queries\\n" "@until $stay $work/done.$round" |
    "$client" --via-attach "$host" --timeout "$stay" script --target workspace >"$work/app.$round" 2>&1 &
  app=$!
  wait_for "the app of round $round to be welcomed" line_in "$work/app.$round" '^welcome .* session=[0-9]+ ' ||
    break
  session=$(sed -n 's/^welcome .* session=\([0-9]*\) .*/\1/p' "$work/app.$round")
  wait_for "the session of round $round to be reaped" session_reaped "$session" || break
  # The app may have been told farewell already: its workspace ended too.
  : >"$work/done.$round"
  wait "$app"

  # At rest: over two seconds the host takes a small part of one (a host
  # writing the answers again for ever took all of a core).
  before=$(cpu_ticks)
  started=$SECONDS
  sleep 2
  used=$(($(cpu_ticks) - before))
  window=$(((SECONDS - started) * ticks_per_second))
  [ "$used" -le $((window / 5)) ] || fail "round $round: the host used $used of $window ticks at rest"
  describe || fail "round $round: host.describe was not answered: $(cat "$work/describe")"
done

kill -TERM "$pid"
wait_for_exit "$pid" "the host, on SIGTERM"
grep -qF "daemon: SIGTERM received; hanging up the sessions and stopping" "$log" || fail "no log line of SIGTERM"

if [ "$failures" -ne 0 ]; then
  echo "replies from outside: $failures failure(s)"
  tail -n 40 "$log" 2>/dev/null
  exit 1
fi
echo "replies from outside: all checks passed"
