#!/bin/bash
# A program in pane 1 asks a question (a blocked status record) and waits
# for an answer nobody gives. A newer build then takes the sessions over:
# the question still stands as it was, so the host that took it over does
# not raise it again. The app that catches up with host.refresh from where
# it was finds no new event, and the event log holds the status entry of
# the question once, from before the take-over.
#
# usage: question_after_take_over.sh HOST_EXECUTABLE HOST_CLIENT
set -u

built=$1
client=$2
. "$(dirname "$0")/outside_common.sh"
private_home question-take-over
install_program "$built" "$work/pid-*"
stay=$((wait_deadline * 1000))

# The program: asks once, then for each line typed sets the window title
# "sentinel-N" and shows step-N; the question stays unanswered throughout.
cat >"$work/ask.py" <<'PY'
import base64, os, sys

def b64(text):
    return base64.b64encode(text.encode()).decode()

os.write(1, ("\033]7501;state=blocked:kind=question:id=deploy:title=%s:msg=%s\033\\"
             % (b64("Deploy"), b64("Go on?"))).encode())
os.write(1, b"\r\nstep-asked\r\n")
step = 0
while sys.stdin.readline():
    step += 1
    os.write(1, ("\033]2;sentinel-%d\007\r\nstep-%d\r\n" % (step, step)).encode())
PY

# app NAME GREET...: the script on standard input as the person's app, its
# output in $work/NAME.out.
app() {
  local name=$1
  shift
  "$client" --via-attach "$program" --socket "$host_socket" --timeout 20000 --deadline 120000 script \
    "$@" >"$work/$name.out" 2>"$work/$name.err"
  local status=$?
  say "app $name ($status)"
  cat "$work/$name.out" >>"$work/log"
  [ $status -eq 0 ] || fail "$name: the script ended with status $status: $(tail -3 "$work/$name.err")"
}

start_host "the first host"
touch_when_logged "$work/before.out" '^reply \{"jsonrpc":"2.0","id":1,' "$work/before.done" &
app before --target workspace <<EOS
@until-line $stay pane-bound 1
@text 1 python3 $work/ask.py\r
@until-screen $stay 1 step-asked
{"jsonrpc":"2.0","id":1,"method":"host.refresh"}
@until $stay $work/before.done
@bye
EOS
wait

# field REPLY-FILE ID WHAT: from the reply to call ID, "cursor" or the
# sequences of the current question events of status "deploy".
field() {
  python3 - "$@" <<'PY'
import json, sys
path, ident, what = sys.argv[1], int(sys.argv[2]), sys.argv[3]
for line in open(path, encoding="utf-8"):
    word, _, rest = line.rstrip("\n").partition(" ")
    if word != "reply":
        continue
    reply = json.loads(rest)
    if reply.get("id") != ident:
        continue
    result = reply.get("result", {})
    if what == "cursor":
        print(result.get("cursor", ""))
    else:
        print(" ".join(e["sequence"] for e in result.get("events", []) if e.get("statusID") == "deploy"))
PY
}
cursor=$(field "$work/before.out" 1 cursor)
asked=$(field "$work/before.out" 1 questions)
say "before the take-over: cursor $cursor, question events $asked"
[ -n "$cursor" ] && [ -n "$asked" ] || fail "the question was not an event before the take-over: $(cat "$work/before.out")"

take_over_hop 1 || end_test "question after take-over"

# The catch-up from the cursor lists no event; the log, read from its start,
# is read through the title the program sets after it.
touch_when_logged "$work/after.out" '^event .*"kind":7,.*sentinel-1' "$work/after.done" &
app after --target session --session 1 <<EOS
@until-line $stay pane-bound 1
{"jsonrpc":"2.0","id":1,"method":"host.refresh","params":{"after":"$cursor"}}
{"jsonrpc":"2.0","id":2,"method":"events.subscribe","params":{"after":"0","fromLatest":false}}
{"jsonrpc":"2.0","id":3,"method":"host.refresh"}
@text 1 \r
@until-screen $stay 1 step-1
@until $stay $work/after.done
@bye
EOS
wait

[ "$(field "$work/after.out" 1 cursor)" = "$cursor" ] ||
  fail "host.refresh after $cursor moved to $(field "$work/after.out" 1 cursor): an event came with the take-over"
[ -z "$(field "$work/after.out" 1 questions)" ] ||
  fail "the question was raised again: events $(field "$work/after.out" 1 questions) after $cursor"
[ "$(field "$work/after.out" 3 questions)" = "$asked" ] ||
  fail "the standing question is events '$(field "$work/after.out" 3 questions)', not '$asked' as before"
statuses=$(grep -E '^event .*"kind":4,' "$work/after.out" | grep -c 'deploy')
[ "$statuses" -eq 1 ] || fail "the event log holds $statuses status entries of the question: $(grep -E '^event .*"kind":4,' "$work/after.out")"

end_test "question after take-over"
