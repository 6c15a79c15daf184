#!/bin/bash
# Capability questions seen from outside: a program in the person's session
# reads the clipboard (OSC 52) under a policy that asks first. The person's
# app, through the real executable's --attach relay, is asked; "once" lets
# the held reply reach the program, "deny" leaves the program unanswered,
# and either way the question closes at the person's app.
#
# usage: capability_from_outside.sh HOST_EXECUTABLE HOST_CLIENT
set -u

host=$1
client=$2
. "$(dirname "$0")/outside_common.sh"
private_home capability

end_with_test

# Reads of what the person sees are asked about, whoever drives.
mkdir -p "$HOME/.config/talvenrik"
cat >"$HOME/.config/talvenrik/config.toml" <<'TOML'
[capabilities.local]
read_exfiltration = "prompt"
TOML

# The program: asks for the clipboard and writes what came back (the reply
# without its ESC and BEL) to the file it is given, waiting SECONDS at most.
cat >"$work/reader.sh" <<'SCRIPT'
#!/bin/bash
stty raw -echo
printf '\033]52;c;?\007'
reply=
IFS= read -r -t "$2" -d $'\a' reply
stty sane
printf '%s' "$reply" | tr -d '\033' >"$1"
SCRIPT

"$host" --ensure-daemon --quic-port -1 >/dev/null 2>&1 || { echo "FAIL: the daemon did not start"; exit 1; }
[ -n "$(daemon_pid)" ] || { echo "FAIL: no pid file"; exit 1; }

# read_clipboard NAME DECISION SECONDS: the person's app runs the program in
# a new session and answers its question; the app's output in $work/NAME.out
# and the program's in $work/NAME.got.
# The app stays until the question closed at it and the program wrote what
# it got.
stay=$((wait_deadline * 1000))
read_clipboard() {
  local name=$1 decision=$2 seconds=$3
  printf '%s\n' "@screen 1" "@text 1 bash $work/reader.sh $work/$name.got $seconds\\r" \
    "@answer $decision 20000" "@until $stay $work/$name.seen" |
    "$client" --via-attach "$host" --timeout 30000 script >"$work/$name.out" 2>&1 &
  local app=$!
  wait_for_log_line "$work/$name.out" '^question-closed kind=capability request='
  wait_for_file "$work/$name.got"
  : >"$work/$name.seen"
  wait "$app"
}

# "once", with a second app of the person's watching the same session: both
# are asked, one answers, and the question closes at both.
# The program starts once the watching app is there; each app stays until
# the question closed at it.
printf '%s\n' "@until $stay $work/watching" "@text 1 bash $work/reader.sh $work/once.got 15\\r" "@answer once 20000" \
  "@until $stay $work/once.seen" |
  "$client" --via-attach "$host" --timeout 30000 script >"$work/once.out" 2>&1 &
answerer=$!
wait_for_log_line "$work/once.out" '^welcome .* session=[0-9]+ ' || fail "the person's app was not attached: $(cat "$work/once.out")"
session=$(sed -n 's/^welcome .* session=\([0-9]*\) .*/\1/p' "$work/once.out" | head -n 1)
printf '%s\n' "@until $stay $work/watched" | "$client" --via-attach "$host" --timeout 30000 script --session "$session" \
  >"$work/watcher.out" 2>&1 &
watcher=$!
wait_for_log_line "$work/watcher.out" '^welcome '
: >"$work/watching"
wait_for_log_line "$work/once.out" '^question-closed kind=capability request='
wait_for_file "$work/once.got"
: >"$work/once.seen"
wait_for_log_line "$work/watcher.out" '^question-closed kind=capability request='
: >"$work/watched"
wait "$answerer" "$watcher"
grep -q "^question capability request=[1-9][0-9]* session=$session code=37$" "$work/watcher.out" ||
  fail "the watching app was not asked: $(cat "$work/watcher.out")"
grep -q "^question-closed kind=capability request=" "$work/watcher.out" ||
  fail "the question stayed open at the watching app: $(cat "$work/watcher.out")"
grep -q "^question capability request=[1-9][0-9]* session=$session code=37$" "$work/once.out" ||
  fail "no capability question: $(cat "$work/once.out")"
grep -q '^reply {"jsonrpc":"2.0","id":[0-9]*,"result":{}}' "$work/once.out" || fail "the answer: $(cat "$work/once.out")"
grep -q "^question-closed kind=capability request=" "$work/once.out" || fail "the question stayed open: $(cat "$work/once.out")"
[ "$(cat "$work/once.got" 2>/dev/null)" = "]52;c;" ] || fail "the held reply after once: '$(cat "$work/once.got" 2>/dev/null)'"

read_clipboard deny deny 3
grep -q "^question capability request=[1-9][0-9]* session=[1-9][0-9]* code=37$" "$work/deny.out" ||
  fail "no capability question to deny: $(cat "$work/deny.out")"
grep -q "^question-closed kind=capability request=" "$work/deny.out" || fail "the denied question stayed open: $(cat "$work/deny.out")"
[ -e "$work/deny.got" ] && [ ! -s "$work/deny.got" ] || fail "a denied read was answered: '$(cat "$work/deny.got" 2>/dev/null)'"

# An answer to a question that is gone.
"$client" --via-attach "$host" --timeout 20000 call consent.respond '{"request":4000,"kind":"capability","decision":"once"}' \
  >"$work/late.out" 2>&1
grep -q '"code":-32003,"message":"that capability question is no longer pending"' "$work/late.out" ||
  fail "an answer to no question: $(cat "$work/late.out")"

[ "$failures" = 0 ] && echo "capability questions from outside: ok"
exit $((failures > 0))
