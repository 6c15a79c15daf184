#!/bin/bash
# A bell and a desktop notification a program sends reach the app in its
# pane's metadata, each once: the driving app takes the bell as an effect
# too, and the metadata still says a bell rang; the record after the one
# that told it says so no more.
#
# usage: one_shot_notices_from_outside.sh HOST_EXECUTABLE HOST_CLIENT
set -u

host=$(realpath "$1")
client=$(realpath "$2")
. "$(dirname "$0")/outside_common.sh"
private_home notices

end_with_test

"$host" --ensure-daemon --quic-port -1 >/dev/null 2>&1 || { echo "FAIL: the daemon did not start"; exit 1; }
stay=$((wait_deadline * 1000))

{
  echo "@until-line $stay pane-bound 1"
  printf '%s\n' "@text 1 printf '\\\\a'\\r"
  echo "@until-line $stay \"bell\":1"
  printf '%s\n' "@text 1 printf '\\\\033]777;notify;Built;all done\\\\033\\\\\\\\'\\r"
  echo "@until-line $stay \"bell\":0,\"notification\":\"Built\""
  printf '%s\n' "@text 1 echo quiet\\r"
  echo "@until-line $stay \"bell\":0,\"notification\":\"\""
  echo '@bye'
} | "$client" --via-attach "$host" --timeout "$stay" script --target workspace >"$work/app.out" 2>"$work/app.err"
status=$?
[ "$status" -eq 0 ] || fail "the app ended with status $status: $(cat "$work/app.err")"
grep -q '^effect 1 .*"type":0' "$work/app.out" || fail "the driving app was not sent the bell as an effect"

if [ "$failures" -ne 0 ]; then
  grep -E '^(metadata|effect|pane-bound)' "$work/app.out" | tail -n 20
  tail -n 40 "$TALVENRIK_HOME"/host-*.log 2>/dev/null
  echo "one-shot notices from outside: $failures failure(s)"
  exit 1
fi
echo "one-shot notices from outside: all checks passed"
