#!/bin/bash
# A shell that marks its prompts and commands (OSC 133) starts a nested
# shell, which runs a command of its own to its end; the screen's history
# was cleared before (CSI 3 J, as `clear` does). A newer build takes the
# sessions over while the outer command still runs, and then that command
# fails. The person's app finds the failure marked on the outer command's
# own prompt, as it would be had no take-over come between, and not on the
# inner shell's prompt nor nowhere.
#
# usage: failure_mark_after_take_over.sh HOST_EXECUTABLE HOST_CLIENT
set -u

built=$1
client=$2
. "$(dirname "$0")/outside_common.sh"
private_home failure-mark-take-over
install_program "$built" "$work/pid-*"
stay=$((wait_deadline * 1000))

# follow NAME: the script on standard input as the person's app on the
# workspace "marks", its output in $work/NAME.out.
follow() {
  "$client" --via-attach "$program" --socket "$host_socket" --timeout "$stay" script --target workspace \
    --workspace-name marks >"$work/$1.out" 2>"$work/$1.err"
  local status=$?
  [ $status -eq 0 ] || fail "$1: the script ended with status $status: $(tail -3 "$work/$1.err")"
}

start_host "the first host"
# The marks as the two shells would send them; the prompts are "outer>" and
# "inner>".
follow before <<EOF2
@until-line $stay pane-bound 1
@text 1 echo \$\$ >$work/pid-shell; printf '\\\\033[3J\\\\033]133;A;aid=outer\\\\007outer> \\\\033]133;B\\\\007sh\\\\r\\\\n\\\\033]133;C\\\\007\\\\033]133;A;aid=inner\\\\007inner> \\\\033]133;B\\\\007true\\\\r\\\\n\\\\033]133;C\\\\007\\\\033]133;D;0\\\\007'; sh $work/parsed.sh $work/parsed-before\n
@until $stay $work/parsed-before
@bye
EOF2

take_over_hop 1 || end_test "failure mark after take-over"
# The outer command fails; the output after it tells the app's copy that
# the pane has moved on past the mark.
follow after <<EOF2
@until-line $stay pane-bound 1
@text 1 printf '\\\\033]133;D;1\\\\007'; echo fail''ed-over\n
@until-screen $stay 1 failed-over
@screen 1
@marks 1
@bye
EOF2

verdict=$(python3 - "$work/after.out" <<'EOS'
import json
import sys

screen, marks = None, None
for line in open(sys.argv[1], encoding="utf-8"):
    word, _, rest = line.rstrip("\n").partition(" ")
    if word in ("screen", "marks"):
        _, _, body = rest.partition(" ")
        if word == "screen":
            screen = json.loads(body)
        else:
            marks = json.loads(body)
if screen is None or marks is None:
    print("FAIL: the app printed no screen or no marks")
    sys.exit()
rows = screen["text"].split("\n")
def row_of(prompt):
    return next((i for i, text in enumerate(rows) if text.startswith(prompt)), None)
outer, inner = row_of("outer>"), row_of("inner>")
failed = sorted(entry["row"] for entry in marks["rows"] if entry["marks"] & 0x20)
if outer is None or inner is None:
    print(f"FAIL: the screen shows no outer or inner prompt: {rows}")
elif failed != [outer]:
    print(f"FAIL: the failure is marked on rows {failed}, not on the outer prompt's row {outer} "
          f"(the inner prompt is on row {inner}): {marks['rows']}")
else:
    print(f"the failure is marked on row {outer}, the outer prompt's")
EOS
)
case $verdict in
  FAIL:*) fail "${verdict#FAIL: }" ;;
  *) say "$verdict" ;;
esac

end_test "failure mark after take-over"
