#!/bin/bash
# A pane's questions and notifications as an app that catches up with
# host.refresh sees them: a question is shown always, whatever it waits for;
# asked again with another title it stands as a new question in place of the
# old one; and once the program clears its status records its questions are
# gone while its notification still stands.
#
# usage: attention_inbox_from_outside.sh HOST_EXECUTABLE HOST_CLIENT
set -u

program=$1
client=$2
. "$(dirname "$0")/outside_common.sh"
private_home inbox
end_with_test
: >"$work/log"
stay=$((wait_deadline * 1000))

# The program in the pane: asks for a sign-in and sends a notification, then
# after each line typed asks again with another title, then clears its
# status records. Each step ends with a mark on the screen.
cat >"$work/inbox.py" <<'PY'
import base64, os, sys

def b64(text):
    return base64.b64encode(text.encode()).decode()

def ask(title):
    os.write(1, ("\033]7501;state=blocked:kind=auth:id=deploy:title=%s:msg=%s\033\\" % (b64(title), b64("Go on?"))).encode())

def mark(word):
    os.write(1, ("\r\nstep-" + word + "\r\n").encode())

ask("Deploy")
os.write(1, b"\033]777;notify;Built;All done\033\\")
mark("asked")
sys.stdin.readline()
ask("Deploy now")
mark("retitled")
sys.stdin.readline()
os.write(1, b"\033]7501;state=clear\033\\")
mark("cleared")
sys.stdin.readline()
PY

start_host "the daemon"

"$client" --via-attach "$program" --timeout 20000 script --target workspace >"$work/app" 2>&1 <<APP
@until-line $stay pane-bound 1
@text 1 python3 $work/inbox.py\r
@until-screen $stay 1 step-asked
{"jsonrpc":"2.0","id":1,"method":"host.refresh"}
@text 1 \r
@until-screen $stay 1 step-retitled
{"jsonrpc":"2.0","id":2,"method":"host.refresh"}
@text 1 \r
@until-screen $stay 1 step-cleared
{"jsonrpc":"2.0","id":3,"method":"host.refresh"}
@text 1 \r
@bye
APP
status=$?
say "the app ($status)"
cat "$work/app" >>"$work/log"
[ "$status" -eq 0 ] || fail "the app ended with status $status: $(tail -3 "$work/app")"

# reply_holds ID PATTERN / reply_lacks ID PATTERN: the reply to call ID
# holds (or does not hold) a match of the extended PATTERN.
reply_holds() { grep -E "^reply \{\"jsonrpc\":\"2.0\",\"id\":$1," "$work/app" | grep -qE -- "$2" || fail "reply $1 lacks $2"; }
reply_lacks() { grep -E "^reply \{\"jsonrpc\":\"2.0\",\"id\":$1," "$work/app" | grep -qE -- "$2" && fail "reply $1 holds $2"; }

question='"kind":"question","title":"Deploy","body":"Go on\?","statusID":"deploy","notificationID":"","occasion":"always"'
retitled='"kind":"question","title":"Deploy now","body":"Go on\?","statusID":"deploy","notificationID":"","occasion":"always"'
notification='"kind":"notification","title":"Built","body":"All done"'
reply_holds 1 "$question"
reply_holds 1 "$notification"
reply_holds 2 "$retitled"
reply_lacks 2 "$question"
reply_holds 3 "$notification"
reply_lacks 3 '"kind":"question"'

end_test attention_inbox_from_outside
