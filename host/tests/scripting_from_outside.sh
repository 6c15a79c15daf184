#!/bin/bash
# The tools a person scripts the host with: host-client waits for each
# answer on its own, says why it fails and fails when a reply is an error;
# talvenrik-host answers --help on standard output and names what was wrong
# in a usage error; session-run ends with its program and with its status.
#
# usage: scripting_from_outside.sh HOST_EXECUTABLE HOST_CLIENT SESSION_RUN
set -u

host=$1
client=$2
session_run=$3
. "$(dirname "$0")/outside_common.sh"
private_home scripting

trap 'stop_process "$(daemon_pid)"; rm -rf "$work"' EXIT

# check NAME STATUS WANTED PATTERN: the last run ended with WANTED, and its
# standard error has a line matching PATTERN.
check() {
  [ "$2" = "$3" ] || fail "$1: status $2, not $3: $(cat "$work/err")"
  [ -z "$4" ] || grep -qE -- "$4" "$work/err" || fail "$1: no line of standard error matches $4: $(cat "$work/err")"
}

"$host" --ensure-daemon --quic-port -1 >/dev/null 2>&1 || { echo "FAIL: the daemon did not start"; exit 1; }

# Each wait has its own timeout: a call two seconds in, with a timeout of
# one and a half, is answered. (The @wait here is what is tested: the time a
# script waits on purpose does not count against the next answer.)
printf '%s\n' '@wait 2000' '{"jsonrpc":"2.0","id":1,"method":"host.describe"}' |
  "$client" --timeout 1500 script --target control >"$work/out" 2>"$work/err"
check per-wait $? 0 ''
grep -q '"id":1,"result":{"wireVersion"' "$work/out" || fail "per-wait: the call was not answered"

# The whole run has its deadline (a wait on purpose past it).
printf '%s\n' '@wait 3000' '{"jsonrpc":"2.0","id":1,"method":"host.describe"}' |
  "$client" --timeout 5000 --deadline 1000 script --target control >"$work/out" 2>"$work/err"
check deadline $? 6 "^host-client: the run's deadline passed while waiting for "

# An error reply makes the run fail, and says which.
printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"no.such.method"}' '{"jsonrpc":"2.0","id":2,"method":"host.describe"}' |
  "$client" --timeout 20000 script --target control >"$work/out" 2>"$work/err"
check error-reply $? 5 '^host-client: 1 reply was an error, the last: '
grep -q '"id":2,"result":' "$work/out" || fail "error-reply: the script stopped at the error"

# call takes the Greet options, and a farewell says why.
"$client" --timeout 20000 call host.describe --target control --kind agent >"$work/out" 2>"$work/err"
check call-options $? 0 ''
"$client" --timeout 20000 call host.describe --token not-a-token >"$work/out" 2>"$work/err"
check farewell $? 1 '^host-client: the host said farewell: .+'

# Usage: --help answers on standard output; errors say what was wrong.
"$client" --help >"$work/out" 2>"$work/err"
check client-help $? 0 ''
grep -q '^  script \[GREET\]  *each line of standard input is a raw JSON-RPC request' "$work/out" ||
  fail "client-help: the usage does not say what a script line is"
for line in '@text N TEXT' '@wait MS' '@send REQUEST' '@paste N MIME FILE'; do
  grep -qF -- "$line" "$work/out" || fail "client-help: the usage does not list $line"
done
"$client" --timeout soon call host.describe >"$work/out" 2>"$work/err"
check client-usage $? 2 '^host-client: --timeout takes milliseconds up to 3600000, not "soon"$'
"$host" --help >"$work/out" 2>"$work/err"
check host-help $? 0 ''
grep -q '^usage: ' "$work/out" || fail "host-help: no usage on standard output"
"$host" --bogus >"$work/out" 2>"$work/err"
check host-usage $? 2 '^talvenrik-host: "--bogus" is no option, and no mode was given'

# A pane's program sees TERM_PROGRAM_VERSION set and empty unless the
# settings name a version.
printf '%s\n' "@until-line $((wait_deadline * 1000)) pane-bound 1" \
  "@text 1 echo \"version=\$TERM_PROGRAM_VERSION.\"; sh $work/parsed.sh $work/version\\n" \
  "@until $((wait_deadline * 1000)) $work/version" \
  '{"jsonrpc":"2.0","id":1,"method":"pane.capture","params":{"pane":1,"source":"screen"}}' |
  "$client" --via-attach "$host" --timeout 20000 script --target workspace >"$work/out" 2>"$work/err"
grep -q 'version=\.' "$work/out" || fail "TERM_PROGRAM_VERSION is not empty: $(cat "$work/out")"

# session-run ends with its program and exits with its status.
stop_process "$(daemon_pid)"
for case in 'exit 3:3' 'kill -KILL $$:137' 'true:0'; do
  printf '%s\n' "${case%:*}" | timeout 20 "$session_run" >/dev/null 2>"$work/err"
  status=$?
  [ "$status" = "${case##*:}" ] || fail "session-run of '${case%:*}' ended with $status, not ${case##*:}"
done
printf 'exit 4\n' | timeout 20 "$session_run" -- /bin/sh >/dev/null 2>"$work/err"
status=$?
[ "$status" = 4 ] || fail "session-run -- /bin/sh ended with $status, not 4"

[ "$failures" = 0 ] && echo "scripting from outside: all checks passed"
exit "$failures"
