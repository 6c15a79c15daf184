#!/bin/bash
# Take-overs of a quiet pane that holds what a handover cannot carry and
# waiting does not end, seen from outside with the real executables.
#
# A pane with a placed block (OSC 7404) or in printer controller mode
# (CSI 5 i) is refused at the first try, never called busy: the newer build
# names the pane, what holds it and what ends it, and exits 1; doing that in
# the pane lets the next take-over through. So is a pane with a block on a
# full-screen program's screen, or on the main screen behind it, with words
# for each; a block on the alternate screen its program left holds nothing.
# A clipboard read waiting for the person's answer is refused at once,
# naming its pane and that answering ends it. A pane with program logging
# (CSI ? 46 h) and auto print (CSI ? 5 i) on holds nothing: it is taken over
# and logging is still on after it.
#
# usage: upgrade_held_panes.sh HOST_EXECUTABLE HOST_CLIENT
set -u
unset TALVENRIK_CLIPBOARD_SOCKET TALVENRIK_CLIPBOARD_TOOLS TALVENRIK_CLIPBOARD_NATIVE_PATH XDG_CONFIG_HOME

built=$1
client=$2
here=$(dirname "$0")
. "$here/outside_common.sh"
private_home upgrade-held

install_program "$built" "$work/pids/*"
stay=$((wait_deadline * 1000))
start_host "the host"

has_text() { grep -qF -- "$2" "$1" 2>/dev/null; }

named_workspace held

# hold_with NAME BYTES: a program that notes its pid, prints BYTES (printf
# escapes) and then waits quietly, reading its input.
hold_with() {
  cat >"$work/$1" <<EOF
#!/bin/sh
echo \$\$ >$work/program-$1
printf '$2'
exec cat >/dev/null
EOF
  chmod +x "$work/$1"
}

# ends_with NAME BYTES: a command that prints BYTES and notes that it ran.
ends_with() {
  cat >"$work/end-$1" <<EOF
#!/bin/sh
printf '$2'
: >$work/ended-$1
EOF
  chmod +x "$work/end-$1"
}

# Each held kind: what holds the pane, and what ends it as the refusal
# says; `clear` and the ending bytes are what a person would type.
# The block is placed with a reply asked for, which the program notes in
# $work/placed-answer ("ok" when the pane holds the block).
cp "$here/pane_answers.py" "$work/"
cat >"$work/placed" <<PY
#!/usr/bin/env python3
import os, sys, termios
sys.path.insert(0, "$work")
from pane_answers import start, take
cooked = termios.tcgetattr(0)
start($wait_deadline)
os.write(1, b"\\033]7404;a=p:i=7:w=10:h=2:e=1;{\\\\rtf1 Held}\\033\\\\")
answer = take(rb"\\033\\]7404;a=e:i=7:v=3:s=([a-z]+)")
with open("$work/placed-answer", "w") as f:
    f.write(answer + "\\n")
# The terminal as the shell left it, so that Ctrl-C ends what follows.
termios.tcsetattr(0, termios.TCSANOW, cooked)
with open("$work/program-placed", "w") as f:
    f.write("%d\\n" % os.getpid())
os.execvp("cat", ["cat"])
PY
chmod +x "$work/placed"
hold_with printer 'printing\033[5i'
ends_with printer '\033[4i'
cat >"$work/end-placed" <<EOF
#!/bin/sh
clear
: >$work/ended-placed
EOF
chmod +x "$work/end-placed"
kinds=(
  "placed|holds a placed block (OSC 7404), which a handover cannot record|delete the block, or clear the screen (\`clear\` in that pane)"
  "printer|is in printer controller mode (CSI 5 i), which passes its output to a printer, not the screen|end it with CSI 4 i (\`printf '\\033[4i'\` in that pane)"
)
for entry in "${kinds[@]}"; do
  IFS='|' read -r kind holds ends <<<"$entry"
  type_in "hold-$kind" "$work/$kind\\n" "$work/program-$kind"
  [ "$kind" != placed ] || [ "$(cat "$work/placed-answer")" = ok ] ||
    fail "the block was not placed: $(cat "$work/placed-answer")"
  refused_upgrade "$work/refused-$kind.err" "$kind"
  line_in "$work/refused-$kind.err" "^talvenrik-host: pane 1 of workspace 1 \"held\" \(session [0-9]+, running cat\) " ||
    fail "$kind: the refusal did not name the pane: $(cat "$work/refused-$kind.err")"
  has_text "$work/refused-$kind.err" "$holds, and waiting does not end it, so it was not asked again; $ends, then start the take-over again" ||
    fail "$kind: the refusal did not say what holds the pane and what ends it: $(cat "$work/refused-$kind.err")"
  # Asked once, and nothing said of the pane being busy.
  ! has_text "$work/refused-$kind.err" "asking again" || fail "$kind: the newer build asked again"
  ! has_text "$work/refused-$kind.err" "busy" || fail "$kind: the refusal called the pane busy"
  has_text "$host_log" "handover to process $successor: pane 1 of workspace 1 \"held\"" &&
    has_text "$host_log" "running cat) $holds; $ends" ||
    fail "$kind: the older host's log did not say what holds the pane: $(tail -5 "$host_log")"
  alive "$host_pid" || fail "$kind: the older host ended"
  # What the refusal says ends it lets the next take-over through.
  interrupt_program "$kind"
  type_in "end-$kind" "$work/end-$kind\\n" "$work/ended-$kind"
  take_over_hop "$kind"
done

# A full-screen program's blocks go with its screen: one that placed a
# block and left the alternate screen holds nothing. While it runs, a block
# on its screen, or one on the main screen behind it, holds the pane, and
# the refusal says what ends each: leaving the program (Ctrl-C here, on
# which it leaves its screen as full-screen programs do), and for a block
# behind it then clearing the screen.
cat >"$work/screens" <<PY
#!/usr/bin/env python3
import os, sys, termios
sys.path.insert(0, "$work")
from pane_answers import start, take
how = sys.argv[1]
cooked = termios.tcgetattr(0)
start($wait_deadline)
def place():
    os.write(1, b"\\033]7404;a=p:i=7:w=10:h=2:e=1;{\\\\rtf1 Held}\\033\\\\")
    answer = take(rb"\\033\\]7404;a=e:i=7:v=3:s=([a-z]+)")
    with open("$work/placed-answer-" + how, "w") as f:
        f.write(answer + "\\n")
if how == "behind":
    place()
os.write(1, b"\\033[?1049h")
if how != "behind":
    place()
if how == "left":
    os.write(1, b"\\033[?1049l")
termios.tcsetattr(0, termios.TCSANOW, cooked)
with open("$work/program-" + how, "w") as f:
    f.write("%d\\n" % os.getpid())
try:
    while os.read(0, 1024):
        pass
except KeyboardInterrupt:
    pass
os.write(1, b"\\033[?1049l")
PY
chmod +x "$work/screens"
type_in screens-left "$work/screens left\\n" "$work/program-left"
[ "$(cat "$work/placed-answer-left")" = ok ] || fail "left: the block was not placed: $(cat "$work/placed-answer-left")"
take_over_hop left-screen
interrupt_program left
screens=(
  "full-screen|holds a placed block (OSC 7404) on the screen of the full-screen program it runs, which a handover cannot record|leave that program, whose blocks go with its screen"
  "behind|holds a placed block (OSC 7404) on its main screen, behind the full-screen program it runs, which a handover cannot record|leave that program, then delete the block, or clear the screen (\`clear\` in that pane)"
)
for entry in "${screens[@]}"; do
  IFS='|' read -r how holds ends <<<"$entry"
  type_in "screens-$how" "$work/screens $how\\n" "$work/program-$how"
  [ "$(cat "$work/placed-answer-$how")" = ok ] || fail "$how: the block was not placed: $(cat "$work/placed-answer-$how")"
  refused_upgrade "$work/refused-$how.err" "$how"
  line_in "$work/refused-$how.err" "^talvenrik-host: pane 1 of workspace 1 \"held\" \(session [0-9]+, running [^)]+\) " ||
    fail "$how: the refusal did not name the pane: $(cat "$work/refused-$how.err")"
  has_text "$work/refused-$how.err" "$holds, and waiting does not end it, so it was not asked again; $ends, then start the take-over again" ||
    fail "$how: the refusal did not say what holds the pane and what ends it: $(cat "$work/refused-$how.err")"
  ! has_text "$work/refused-$how.err" "asking again" || fail "$how: the newer build asked again"
  alive "$host_pid" || fail "$how: the older host ended"
  interrupt_program "$how"
  [ "$how" != behind ] || type_in "clear-$how" "clear; : >$work/cleared-$how\\n" "$work/cleared-$how"
  take_over_hop "$how"
done

# A clipboard tool's read that waits for the person's answer holds the
# whole host: the take-over is refused at once, naming the pane and that
# answering ends it, never calling it busy; once the person answered, the
# next take-over goes through. The app attached to the pane answers only
# when told to.
cat >"$work/read.sh" <<SCRIPT
eval "\$("$program" clipboard-env)"
wl-paste >"$work/read.out" 2>"$work/read.err" </dev/null
: >"$work/read.done"
SCRIPT
{
  echo "@until-line $stay pane-bound 1"
  echo "@text 1 . $work/read.sh\\r"
  echo "@until $stay $work/answer-now"
  echo "@answer once $stay"
  echo "@until $stay $work/read.done"
  echo "@bye"
} >"$work/asker.in"
"$client" --via-attach "$program" --socket "$host_socket" --timeout $((stay * 3)) --clipboard text/plain=clip-App \
  script --target workspace --workspace-name held <"$work/asker.in" >"$work/asker.app" 2>&1 &
asker=$!
started+=("$asker")
wait_for_log_line "$work/asker.app" '^question capability request=[1-9][0-9]* session=[1-9][0-9]* code=37$'
refused_upgrade "$work/refused-question.err" question
line_in "$work/refused-question.err" "^talvenrik-host: pane 1 of workspace 1 \"held\" \(session [0-9]+, running [^)]+\) waits for a person to answer whether its program may read the clipboard, so it was not asked again; answer it in the app, then start the take-over again$" ||
  fail "question: the refusal did not name the pane and its question: $(cat "$work/refused-question.err")"
! has_text "$work/refused-question.err" "asking again" || fail "question: the newer build asked again"
! has_text "$work/refused-question.err" "busy" || fail "question: the refusal called the host busy"
alive "$host_pid" || fail "question: the older host ended"
: >"$work/answer-now"
wait_for_file "$work/read.done"
wait "$asker" || fail "question: the app ended badly: $(tail -3 "$work/asker.app")"
[ "$(cat "$work/read.out")" = clip-App ] || fail "question: the read printed '$(cat "$work/read.out")'"
take_over_hop question

# Logging and auto print hold nothing, and logging is still on after the
# take-over (DECRQM answers 1, set).
mode_asker "$work/ask46" 46
type_in logging "printf '\\\\033[?46h\\\\033[?5i'; : >$work/logging\\n" "$work/logging"
take_over_hop logging
type_in asked "$work/ask46 $work/mode46\\n" "$work/mode46"
[ "$(cat "$work/mode46")" = 1 ] || fail "logging read $(cat "$work/mode46") after the take-over"

end_test "held pane take-overs"
