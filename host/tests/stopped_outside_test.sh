#!/bin/bash
# An outside test stopped in the middle leaves no process behind: the main
# road is started, and once its detached daemon serves a pane the script
# alone is killed, with SIGTERM as a person would and with SIGKILL as
# ctest's time limit does. Every process of that run (the daemon, its
# panes, the clients the script had started) is gone within the deadline,
# and so is the run's temporary directory.
#
# usage: stopped_outside_test.sh HOST_EXECUTABLE HOST_CLIENT CATALOGUE_DUMP
set -u

here=$(dirname "$0")
. "$here/outside_common.sh"
private_home stopped-outside
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT

# variable_of PID NAME: the value of NAME in the environment PID started with.
variable_of() { tr '\0' '\n' <"/proc/$1/environ" 2>/dev/null | sed -n "s/^$2=//p"; }

# serving_daemon TOKEN: prints the pid of the run's daemon once its pid file
# names it and it has started a pane.
serving_daemon() {
  local pid home
  for pid in $(carrying_token "$1"); do
    home=$(variable_of "$pid" TALVENRIK_HOME)
    [ -n "$home" ] || continue
    [ "$(cat "$home"/host-*.pid 2>/dev/null)" = "$pid" ] || continue
    [ -n "$(cat /proc/"$pid"/task/*/children 2>/dev/null)" ] || continue
    printf '%s\n' "$pid"
    return 0
  done
  return 1
}

nothing_of() { [ -z "$(carrying_token "$1")" ]; }
gone() { [ ! -e "$1" ]; }

for signal in TERM KILL; do
  bash "$here/main_road.sh" "$@" >"$work/victim-$signal.out" 2>&1 &
  victim=$!
  token=$(run_token "$victim")
  wait_for "the run's daemon to serve a pane" serving_daemon "$token" || continue
  daemon=$(serving_daemon "$token")
  daemon_run=$(run_token "$daemon")
  victim_work=$(dirname "$(variable_of "$daemon" TALVENRIK_HOME)")
  alive "$victim" || { fail "SIG$signal: the main road ended before it was stopped"; continue; }
  kill -s "$signal" "$victim"
  wait "$victim"
  wait_for "every process of the run stopped by SIG$signal to end" nothing_of "$token" ||
    ps -o pid,ppid,sid,args -p "$(carrying_token "$token" | paste -sd,)"
  ! runs_on "$daemon_run" || fail "SIG$signal: the daemon $daemon runs on"
  wait_for "the directory of the run stopped by SIG$signal to be removed" gone "$victim_work"
done

[ "$failures" -eq 0 ] && echo "PASS" || echo "FAILURES: $failures"
exit "$failures"
