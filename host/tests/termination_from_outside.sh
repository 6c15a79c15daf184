#!/bin/bash
# Ending sessions from outside: the person's app ends a session at once; an
# agent asking to end the person's session waits while the person, attached
# through the real executable's --attach relay, is asked and answers; a
# person who attaches while the question is open is asked it too.
#
# usage: termination_from_outside.sh HOST_EXECUTABLE HOST_CLIENT
set -u

host=$1
client=$2
. "$(dirname "$0")/outside_common.sh"
private_home termination
export TALVENRIK_REQUIRE_TOKEN=1

end_with_test

"$host" --ensure-daemon --quic-port -1 >/dev/null 2>&1 || { echo "FAIL: the daemon did not start"; exit 1; }
[ -n "$(daemon_pid)" ] || { echo "FAIL: no pid file"; exit 1; }
log=$(ls "$TALVENRIK_HOME"/host-*.log | head -n 1)

# issue ARGS...: a new token in $token.
issue() {
  token=$("$host" token issue "$@" 2>"$work/issue.err") || fail "token issue $*: $(cat "$work/issue.err")"
}

# person NAME LINES: the person's app attached to a new session, running the
# script lines; its output in $work/NAME.out. Waits until it is attached and
# sets $session.
person() {
  local name=$1 lines=$2
  printf '%s\n' "$lines" | "$client" --via-attach "$host" --timeout "$stay" script >"$work/$name.out" 2>&1 &
  attached() {
    session=$(sed -n 's/^welcome .* session=\([0-9]*\) .*/\1/p' "$work/$name.out" | head -n 1)
    [ -n "$session" ] && grep -q '^pane-bound' "$work/$name.out"
  }
  wait_for "the person $name to be attached" attached || echo "$(cat "$work/$name.out")"
}
stay=$((wait_deadline * 1000))
# A person stays until the file $work/NAME.done exists (or its host says
# farewell): the test makes it once it saw what it waits for.
stays() { printf '@until %s %s' "$stay" "$work/$1.done"; }

# terminate ID SESSION: a session.terminate request line.
terminate() { printf '{"jsonrpc":"2.0","id":%s,"method":"session.terminate","params":{"session":%s}}' "$1" "$2"; }

# ---- the person ends a session at once

issue --scope observe,drive,new --label maker
"$client" --timeout "$((wait_deadline * 1000))" greet --token "$token" >"$work/made.out" 2>&1
other=$(sed -n 's/^welcome .* session=\([0-9]*\) .*/\1/p' "$work/made.out")
[ -n "$other" ] || fail "no session made: $(cat "$work/made.out")"
touch_when_logged "$work/direct.out" "^event \\{\"sequence\":[0-9]+,\"kind\":2,.*\"session\":$other[,}]" "$work/direct.done" &
person direct "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"events.subscribe\",\"params\":{\"after\":\"0\",\"fromLatest\":false}}
$(terminate 2 "$other")
$(stays direct)"
wait
grep -q "^reply {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"session\":$other,\"outcome\":\"terminated\"}}$" "$work/direct.out" ||
  fail "the person's termination: $(cat "$work/direct.out")"
grep -qE "^event \{\"sequence\":[0-9]+,\"kind\":2,.*\"session\":$other[,}]" "$work/direct.out" ||
  fail "no end event for session $other: $(grep '^event' "$work/direct.out")"
grep -q "^question" "$work/direct.out" && fail "the person was asked about their own termination"

# ---- an agent asks to end the person's session

issue --scope observe,control --label ender

# "deny": the session goes on; a second request while the first waits is
# refused at once. The person answers only once that refusal came: an
# answer before the second request was read would leave nothing waiting
# (on a loaded machine the first was answered before the second arrived).
person deny "$(printf '@until %s %s' "$stay" "$work/second-refused")
@answer deny 20000
$(stays deny)"
touch_when_logged "$work/agent-deny.out" '^reply \{"jsonrpc":"2.0","id":2,' "$work/second-refused" &
touch_when_logged "$work/agent-deny.out" '^reply \{"jsonrpc":"2.0","id":1,' "$work/agent-deny.done" &
printf '@send %s\n%s\n@until %s %s\n' "$(terminate 1 "$session")" "$(terminate 2 "$session")" "$stay" "$work/agent-deny.done" |
  "$client" --timeout "$stay" script --target control --token "$token" >"$work/agent-deny.out" 2>&1
wait_for_log_line "$work/deny.out" '^question-closed kind=terminate request='
: >"$work/deny.done"
grep -q "^reply {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"session\":$session,\"outcome\":\"denied\"}}$" "$work/agent-deny.out" ||
  fail "the denied termination: $(cat "$work/agent-deny.out")"
grep -q '^reply {"jsonrpc":"2.0","id":2,"error":{"code":-32005,"message":"this attachment is not available for another termination"' \
  "$work/agent-deny.out" || fail "a second termination while one waits: $(cat "$work/agent-deny.out")"
grep -q "^question terminate request=[1-9][0-9]* session=$session$" "$work/deny.out" ||
  fail "no termination question: $(cat "$work/deny.out")"
grep -q "^question-closed kind=terminate request=" "$work/deny.out" || fail "the question stayed open: $(cat "$work/deny.out")"
grep -q "^farewell" "$work/deny.out" && fail "a denied termination ended the session: $(cat "$work/deny.out")"
kill -0 "$(daemon_pid)" || fail "the daemon is gone"
wait

# "once": the session ends and its person's stream with it.
person once "@answer once 20000
$(stays once)"
printf '%s\n' "$(terminate 1 "$session")" |
  "$client" --timeout 20000 script --target control --token "$token" >"$work/agent-once.out" 2>&1
grep -q "^reply {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"session\":$session,\"outcome\":\"terminated\"}}$" "$work/agent-once.out" ||
  fail "the approved termination: $(cat "$work/agent-once.out")"
wait
grep -q "^question terminate request=[1-9][0-9]* session=$session$" "$work/once.out" ||
  fail "no termination question: $(cat "$work/once.out")"
grep -q "^farewell code=0" "$work/once.out" || fail "the ended session's person stayed attached: $(cat "$work/once.out")"

# A person who attaches while the question is open is asked it too, and
# that person's answer counts: the one attached when it was asked stays
# silent.
person silent "$(stays silent)"
printf '%s\n' "$(terminate 1 "$session")" |
  "$client" --timeout "$stay" script --target control --token "$token" >"$work/agent-late.out" 2>&1 &
wait_for_log_line "$work/silent.out" "^question terminate request=[1-9][0-9]* session=$session$"
printf '@answer once %s\n%s\n' "$stay" "$(stays late)" |
  "$client" --via-attach "$host" --timeout "$stay" script --session "$session" >"$work/late.out" 2>&1 &
wait_for_log_line "$work/agent-late.out" '^reply \{"jsonrpc":"2.0","id":1,'
grep -q "^reply {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"session\":$session,\"outcome\":\"terminated\"}}$" \
  "$work/agent-late.out" || fail "the termination a late person approved: $(cat "$work/agent-late.out")"
grep -q "^question terminate request=[1-9][0-9]* session=$session$" "$work/late.out" ||
  fail "the person who came later was not asked: $(cat "$work/late.out")"
: >"$work/silent.done"
: >"$work/late.done"
wait

# A session the host does not hold.
printf '%s\n' "$(terminate 1 999)" | "$client" --timeout "$((wait_deadline * 1000))" script --target control --token "$token" \
  >"$work/agent-gone.out" 2>&1
grep -q '^reply {"jsonrpc":"2.0","id":1,"error":{"code":-32003,"message":"the named session is no longer held"' \
  "$work/agent-gone.out" || fail "an unknown session: $(cat "$work/agent-gone.out")"

[ "$failures" = 0 ] || { echo "$failures failure(s); the daemon's log:"; tail -n 30 "$log"; exit 1; }
echo "all passed"
