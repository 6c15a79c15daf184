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
# $work/placed-answer ("ok" when the pane holds the block). `placed KIND`
# places it on the main screen (placed), on the alternate screen of a
# full-screen program (full-screen), on the main screen behind one
# (behind), or on the alternate screen that it leaves in the same write
# (left); a full-screen program leaves its screen as it ends, as
# end-full-screen and end-behind print.
cp "$here/pane_answers.py" "$work/"
cat >"$work/placed" <<PY
#!/usr/bin/env python3
import os, sys, termios
sys.path.insert(0, "$work")
from pane_answers import start, take
kind = sys.argv[1] if len(sys.argv) > 1 else "placed"
cooked = termios.tcgetattr(0)
start($wait_deadline)
block = b"\\033]7404;a=p:i=7:w=10:h=2:e=1;{\\\\rtf1 Held}\\033\\\\"
before, after = {"placed": (b"", b""), "full-screen": (b"\\033[?1049h", b""),
                 "behind": (b"", b"\\033[?1049h"), "left": (b"\\033[?1049h", b"\\033[?1049l")}[kind]
os.write(1, before)
os.write(1, block + after)
answer = take(rb"\\033\\]7404;a=e:i=7:v=3:s=([a-z]+)")
with open("$work/placed-answer", "w") as f:
    f.write(answer + "\\n")
# The terminal as the shell left it, so that Ctrl-C ends what follows.
termios.tcsetattr(0, termios.TCSANOW, cooked)
with open("$work/program-" + kind, "w") as f:
    f.write("%d\\n" % os.getpid())
os.execvp("cat", ["cat"])
PY
chmod +x "$work/placed"
hold_with printer 'printing\033[5i'
ends_with printer '\033[4i'
ends_with full-screen '\033[?1049l'
cat >"$work/end-placed" <<EOF
#!/bin/sh
clear
: >$work/ended-placed
EOF
cat >"$work/end-behind" <<EOF
#!/bin/sh
printf '\\033[?1049l'
clear
: >$work/ended-behind
EOF
chmod +x "$work/end-placed" "$work/end-behind"
kinds=(
  "placed|holds a placed block (OSC 7404), which a handover cannot record|delete the block, or clear the screen (\`clear\` in that pane)"
  "printer|is in printer controller mode (CSI 5 i), which passes its output to a printer, not the screen|end it with CSI 4 i (\`printf '\\033[4i'\` in that pane)"
  "full-screen|holds a placed block (OSC 7404) on the screen of the full-screen program it runs, which a handover cannot record|leave that program, whose blocks go with its screen"
  "behind|holds a placed block (OSC 7404) on its main screen, behind the full-screen program it runs, which a handover cannot record|leave that program, then delete the block, or clear the screen (\`clear\` in that pane)"
)
for entry in "${kinds[@]}"; do
  IFS='|' read -r kind holds ends <<<"$entry"
  if [ "$kind" = printer ]; then
    type_in "hold-$kind" "$work/$kind\\n" "$work/program-$kind"
  else
    type_in "hold-$kind" "$work/placed $kind\\n" "$work/program-$kind"
    [ "$(cat "$work/placed-answer")" = ok ] || fail "$kind: the block was not placed: $(cat "$work/placed-answer")"
  fi
  # Asked once, and nothing said of the pane being busy.
  refused_quietly "$work/refused-$kind.err" "$kind" 1
  line_in "$work/refused-$kind.err" "^talvenrik-host: pane 1 of workspace 1 \"held\" \(session [0-9]+, running cat\) " ||
    fail "$kind: the refusal did not name the pane: $(cat "$work/refused-$kind.err")"
  has_text "$work/refused-$kind.err" "$holds, and waiting does not end it, so it was not asked again; $ends, then start the take-over again" ||
    fail "$kind: the refusal did not say what holds the pane and what ends it: $(cat "$work/refused-$kind.err")"
  has_text "$host_log" "handover to process $successor: pane 1 of workspace 1 \"held\"" &&
    has_text "$host_log" "running cat) $holds; $ends" ||
    fail "$kind: the older host's log did not say what holds the pane: $(tail -5 "$host_log")"
  # What the refusal says ends it lets the next take-over through.
  interrupt_program "$kind"
  type_in "end-$kind" "$work/end-$kind\\n" "$work/ended-$kind"
  take_over_hop "$kind"
done

# A block on the alternate screen goes when its program leaves that
# screen: the pane holds nothing.
type_in hold-left "$work/placed left\\n" "$work/program-left"
[ "$(cat "$work/placed-answer")" = ok ] || fail "left: the block was not placed: $(cat "$work/placed-answer")"
take_over_hop left
interrupt_program left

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
refused_quietly "$work/refused-question.err" question 1
line_in "$work/refused-question.err" "^talvenrik-host: pane 1 of workspace 1 \"held\" \(session [0-9]+, running [^)]+\) waits for a person to answer whether its program may read the clipboard, so it was not asked again; answer it in the app, then start the take-over again$" ||
  fail "question: the refusal did not name the pane and its question: $(cat "$work/refused-question.err")"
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
