#!/bin/bash
# The app's colours become the pane's: a program that asks for the default
# foreground and background (OSC 10, OSC 11) and the colour scheme
# (DSR ?996) reads the host's own colours until the app that drives the
# pane sends its palettes, and the app's colours after; a program that asked
# for colour-scheme reports (mode 2031) is told when the scheme changed.
#
# usage: app_colours_from_outside.sh HOST_EXECUTABLE HOST_CLIENT
set -u

program=$1
client=$2
. "$(dirname "$0")/outside_common.sh"
private_home colours
end_with_test
: >"$work/log"
stay=$((wait_deadline * 1000))

# The program in the pane: asks for the colours, writes what the terminal
# answered to OUT.before, waits for an unsolicited colour-scheme report,
# asks again and writes both to OUT.after.
cp "$(dirname "$0")/pane_answers.py" "$work/"
cat >"$work/colours.py" <<'EOF'
import os, sys
from pane_answers import start, take
out = sys.argv[1]
start(float(sys.argv[2]))

def colours():
    os.write(1, b"\033]10;?\033\\\033]11;?\033\\\033[?996n")
    return "fg %s bg %s scheme %s" % (take(rb"\033\]10;(rgb:[0-9a-f/]+)"), take(rb"\033\]11;(rgb:[0-9a-f/]+)"),
                                      take(rb"\033\[\?997;(\d)n"))

def note(name, text):
    with open(out + ".tmp", "w") as f:
        f.write(text + "\n")
    os.rename(out + ".tmp", out + "." + name)

os.write(1, b"\033[?2031h")
note("before", colours())
report = take(rb"\033\[\?997;(\d)n")
note("after", "report %s %s" % (report, colours()))
EOF

start_host "the daemon"

"$client" --via-attach "$program" --timeout 20000 script --target workspace >"$work/app" 2>&1 <<EOF
@until-line $stay pane-bound 1
@text 1 python3 $work/colours.py $work/colours $wait_deadline\r
@until $stay $work/colours.before
@palettes 102030 abcdef
@until $stay $work/colours.after
@bye
EOF
status=$?
say "the app ($status)"
cat "$work/app" >>"$work/log"
[ "$status" -eq 0 ] || fail "the app ended with status $status: $(tail -3 "$work/app")"

before=$(cat "$work/colours.before" 2>/dev/null)
after=$(cat "$work/colours.after" 2>/dev/null)
say "before: $before"
say "after: $after"
# The host's own theme is dark: its background is 21, 23, 28.
[[ "$before" == *"bg rgb:1515/1717/1c1c scheme 1" ]] || fail "before the app's palettes: $before"
[ "$after" = "report 2 fg rgb:1010/2020/3030 bg rgb:abab/cdcd/efef scheme 2" ] ||
  fail "after the app's palettes: $after"

end_test app_colours_from_outside
