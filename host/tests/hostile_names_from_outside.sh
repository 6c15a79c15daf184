#!/bin/bash
# Names a pane, a program or a client chose reach no terminal as controls,
# seen from outside. A program in a pane names itself (prctl PR_SET_NAME)
# with ESC, BEL and a raw 0x9b, its workspace is named with ESC, BEL and
# U+009B, and it keeps printing, so that a newer build's take-over is
# refused as busy. That is done twice: with the older host detached (its
# lines go to its .log, which the newer build reads back) and with the
# older host in the foreground (its lines go to a pipe, as to the terminal
# it runs in). Neither host's lines nor the command line's output hold a
# raw ESC, BEL or C1 control (U+0080..U+009F in UTF-8, or a lone byte
# 0x80..0x9f), while each still names the pane and its program, escaped.
# A token label with C1 controls is listed the same way.
#
# usage: hostile_names_from_outside.sh HOST_EXECUTABLE HOST_CLIENT
set -u

built=$1
client=$2
here=$(dirname "$0")
. "$here/outside_common.sh"
private_home hostile-names

install_program "$built" "$work/pids/*"
mkdir -p "$work/pids"
stay=$((wait_deadline * 1000))

# raw_controls FILE: prints where FILE holds ESC, BEL or a C1 control,
# encoded or as a lone byte, and succeeds; fails when it holds none.
raw_controls() {
  python3 - "$1" <<'EOF'
import sys
data = open(sys.argv[1], "rb").read()
text = data.decode("utf-8", "surrogateescape")
found = [i for i, c in enumerate(text)
         if c in "\x1b\x07" or 0x80 <= ord(c) <= 0x9f or 0xdc80 <= ord(c) <= 0xdc9f]
for i in found[:5]:
    print("  at %d: %r" % (i, text[max(0, i - 30):i + 30]))
sys.exit(0 if found else 1)
EOF
}

# no_raw_controls WHAT FILE: counts a failure when FILE holds one.
no_raw_controls() {
  local where
  if where=$(raw_controls "$2"); then
    fail "$1 holds raw control characters:"$'\n'"$where"
  fi
}

# The program that keeps printing, under a name of ESC ] 2 ; P W N BEL,
# a raw 0x9b and "31m" (an OSC that sets a title, then a CSI). Each small
# write ends inside a control sequence that the next one ends, so that the
# pane is never at rest (see upgrade_busy_refusal.sh).
cat >"$work/printer.py" <<'EOF'
import ctypes, os, sys, time
open(os.path.join(sys.argv[1], "pids", str(os.getpid())), "w").write(str(os.getpid()))
if ctypes.CDLL(None, use_errno=True).prctl(15, b"\x1b]2;PWN\x07\x9b31m", 0, 0, 0) != 0:
    sys.exit("prctl failed")
out = sys.stdout.buffer
out.write(b"busy\x1b[")
out.flush()
marker = os.path.join(sys.argv[1], "printing-" + sys.argv[2])
with open(marker + ".new", "w") as note:
    note.write(str(os.getpid()))
os.replace(marker + ".new", marker)
while True:
    time.sleep(0.02)
    out.write(b"0mbusy\x1b[")
    out.flush()
EOF
program_name='\\x1b]2;PWN\\x07\\x9b31m'
workspace_name='w\\x1b\[31m\\xc2\\x9b31m\\x07x'

# prepare CASE: the serving host's workspace 1 is renamed with controls and
# its pane 1 runs the printer; the command line's output is in
# $work/setup-CASE.
prepare() {
  "$client" --via-attach "$program" --socket "$host_socket" --timeout 20000 script --target workspace \
    >"$work/setup-$1" 2>&1 <<EOF
{"jsonrpc":"2.0","id":1,"method":"workspace.rename","params":{"workspace":1,"name":"w\u001b[31m\u009b31m\u0007x"}}
@until-line $stay pane-bound 1
@text 1 python3 $work/printer.py $work $1\n
@until $stay $work/printing-$1
EOF
  [ $? -eq 0 ] || { echo "FAIL: the printer did not start ($1): $(tail -3 "$work/setup-$1")"; exit 1; }
  # The names did go in: the program's name as the kernel keeps it, and
  # the workspace's as the reply gives it back.
  local pid
  pid=$(cat "$work/printing-$1")
  LC_ALL=C grep -qF $'\x1b]2;PWN\x07\x9b31m' "/proc/$pid/comm" || fail "the printer's name did not take ($1)"
  line_in "$work/setup-$1" '^reply .*"id":1,"result":\{.*"name":"w\\u001b\[31m\\u009b31m\\u0007x"' ||
    fail "the rename's reply did not come back escaped ($1): $(grep '^reply' "$work/setup-$1")"
  no_raw_controls "the command line's output ($1)" "$work/setup-$1"
}

# --- the older host detached: its lines in its .log -----------------------
start_host "the detached host"
detached_log=$host_log
detached_pid=$host_pid
prepare detached

refused_upgrade "$work/detached.err" detached
# The older host named the pane in its log, escaped; the newer build read
# that line back and shows it as it stands.
line_in "$detached_log" "^talvenrik-host: handover to process $successor: the busy pane is pane 1 of workspace 1 \"$workspace_name\" \(session [0-9]+, running $program_name\)$" ||
  fail "the older host's log did not name the busy pane escaped: $(grep 'busy pane' "$detached_log")"
line_in "$work/detached.err" "^talvenrik-host: pane 1 of workspace 1 \"$workspace_name\" \(session [0-9]+, running $program_name\) was still busy at each of 6 tries" ||
  fail "the newer build did not name the busy pane escaped: $(grep 'still busy at' "$work/detached.err")"
no_raw_controls "the older host's log" "$detached_log"
no_raw_controls "the newer build's standard error (detached)" "$work/detached.err"
alive "$detached_pid" || fail "the detached host ended"

# A token label is a client's text too (host.token.issue); here the
# command line issues one and lists it.
label=$(printf 'x\302\23331m\302\235y')
"$program" token issue --label "$label" --scope observe >"$work/token.out" 2>"$work/token.err" ||
  fail "the token was not issued: $(cat "$work/token.err")"
"$program" token list >"$work/tokens" 2>&1 || fail "the tokens were not listed: $(cat "$work/tokens")"
line_in "$work/tokens" ' x\\xc2\\x9b31m\\xc2\\x9dy$' || fail "the token list did not show the label escaped: $(cat "$work/tokens")"
line_in "$work/token.err" '^issued token "x\\xc2\\x9b31m\\xc2\\x9dy"' ||
  fail "the issue did not name the label escaped: $(cat "$work/token.err")"
no_raw_controls "the token list" "$work/tokens"
no_raw_controls "the token issue's messages" "$work/token.err"

# --- the older host in the foreground: its lines to a pipe ---------------
export TALVENRIK_HOME=$work/control-foreground
mkdir -p "$TALVENRIK_HOME"
newer_build
setsid "$program" --daemon --quic-port -1 2>&1 </dev/null | cat >"$work/foreground.out" &
wait_for "the foreground host to serve" serving_host || exit 1
foreground_pid=$host_pid
prepare foreground

refused_upgrade "$work/foreground.err" foreground
wait_for_log_line "$work/foreground.out" "^talvenrik-host: handover to process $successor: the busy pane is pane 1 of workspace 1 \"$workspace_name\" \(session [0-9]+, running $program_name\)$"
line_in "$work/foreground.err" "^talvenrik-host: pane 1 of workspace 1 \"$workspace_name\" \(session [0-9]+, running $program_name\) was still busy at each of 6 tries" ||
  fail "the newer build did not name the busy pane escaped: $(tail -3 "$work/foreground.err")"
no_raw_controls "the foreground host's output" "$work/foreground.out"
no_raw_controls "the newer build's standard error (foreground)" "$work/foreground.err"
alive "$foreground_pid" || fail "the foreground host ended"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "hostile names: ok"
