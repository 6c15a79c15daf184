#!/bin/bash
# What a program asks of the app that shows its pane reaches that app: a
# request for attention, for focus, a colour preset, how the background image
# fits, a font and a font size; and the program's font queries answer the
# font name it set and the size in force. An app that comes later learns
# the background fit in force.
#
# usage: pane_requests_from_outside.sh HOST_EXECUTABLE HOST_CLIENT
set -u

program=$1
client=$2
. "$(dirname "$0")/outside_common.sh"
private_home requests
end_with_test
: >"$work/log"
stay=$((wait_deadline * 1000))

# The program in the pane: asks the app for each thing, then asks which font
# and size are in use and writes the answers to OUT.answers.
cp "$(dirname "$0")/pane_answers.py" "$work/"
cat >"$work/asks.py" <<'PY'
import os, sys
from pane_answers import start, take
out = sys.argv[1]
start(float(sys.argv[2]))

os.write(1, b"\033]1337;RequestAttention=once\a"
            b"\033]1337;StealFocus\a"
            b"\033]1337;SetColors=preset=Ocean Deep\a"
            b"\033]7402;fit=stretch;ar=16:9;fill=0a0b0c\a"
            b"\033]50;Monospace:size=14\a"
            b"\033]7770;+2\a"
            b"\033]50;?\a\033]7777;?\033\\")
name = take(rb"\033\]50;([^\a]*)\a")
size = take(rb"\033\]7777;([0-9.]*)\033\\")
with open(out + ".tmp", "w") as f:
    f.write("name %s size %s\n" % (name, size))
os.rename(out + ".tmp", out + ".answers")
PY

start_host "the daemon"

"$client" --via-attach "$program" --timeout 20000 script --target workspace >"$work/app" 2>&1 <<APP
@until-line $stay pane-bound 1
@text 1 python3 $work/asks.py $work/asks $wait_deadline\r
@until-line $stay request 1 attention mode=0
@until-line $stay request 1 focus
@until-line $stay request 1 colour-preset name=Ocean Deep
@until-line $stay request 1 background-fit fit=1 ar=16:9 scale=0 fill-pass=0 fill=0a0b0c
@until-line $stay request 1 font name=Monospace size=14 change=0
@until-line $stay request 1 font name= size=0 change=2
@until $stay $work/asks.answers
@bye
APP
status=$?
say "the app ($status)"
cat "$work/app" >>"$work/log"
[ "$status" -eq 0 ] || fail "the app ended with status $status: $(tail -3 "$work/app")"

# An app that binds the pane later learns the fit in force, which stands
# until the program changes it; the requests of a moment are not told again.
"$client" --via-attach "$program" --timeout 20000 script --target workspace --workspace 1 >"$work/later" 2>&1 <<APP
@until-line $stay request 1 background-fit fit=1 ar=16:9 scale=0 fill-pass=0 fill=0a0b0c
@bye
APP
status=$?
say "the later app ($status)"
cat "$work/later" >>"$work/log"
[ "$status" -eq 0 ] || fail "the later app ended with status $status: $(tail -3 "$work/later")"
grep -E "^request 1 (attention|focus|colour-preset|font)" "$work/later" &&
  fail "the later app was told again what the program asked before it came"

answers=$(cat "$work/asks.answers" 2>/dev/null)
say "answers: $answers"
[ "$answers" = "name Monospace size 16" ] || fail "the font queries answered: $answers"

end_test pane_requests_from_outside
