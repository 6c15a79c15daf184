#!/bin/bash
# Quiet panes whose terminal was cleared or reset, or left with a Tektronix
# address half assembled past the drawing area, are taken over like any
# other: each case gets a workspace of its own, is left quiet with nothing
# written since, and a newer build takes the sessions over. The hop must go
# through; the successor's screen and rows must be the ones the predecessor
# had (pane.capture, asked of each host); the pane's program must go on:
# a shell takes a line, a Tektronix program completes its address and finds
# the beam where an unbroken terminal would have put it. The panes of the
# earlier cases ride along on every later hop.
#
# usage: cleared_panes_after_take_over.sh HOST_EXECUTABLE HOST_CLIENT
set -u

built=$1
client=$2
. "$(dirname "$0")/outside_common.sh"
private_home cleared-take-over

# The programs note their pids in $work/pid-*.
install_program "$built" "$work/pid-*"
stay=$((wait_deadline * 1000))

# The shell cases: what is typed at a shell with an empty prompt, then the
# parsed mark. `clear` is spelled out as what it writes for an xterm-like
# terminal (home, erase the screen, erase the history), so that the test
# does not rest on the terminfo entries the machine has. Typed as C
# escapes, so each backslash is doubled.
clear_bytes='\\033[H\\033[2J\\033[3J'
shell_cases=(
  "seq-then-clear|seq 100; printf '$clear_bytes'"
  "clear-then-sleep|seq 100; printf '$clear_bytes'; sh $work/parsed.sh $work/parsed-clear-then-sleep; sh -c 'echo \$\$ >$work/sleeper-clear-then-sleep; exec sleep 100000'"
  "ris-after-output|seq 100; printf '\\\\033c'"
  "history-erased|seq 100; printf '\\\\033[3J'"
  "alternate-screen-cleared|seq 100; printf '\\\\033[?1049h\\\\033[2J\\\\033[3Jon-alternate'"
)

# The Tektronix cases: NAME|BEFORE|AFTER|BEAM. The program writes BEFORE
# and asks for the beam (ESC ENQ) or, out of the mode, for the cursor
# (CSI 6n): the answer proves the host parsed it. After the hop it writes a
# NUL (which ends the pause a beam report starts and draws nothing) and
# AFTER, and asks for the beam, which must be BEAM: the report's six bytes
# in hexadecimal, where a terminal never handed over puts it.
tek_cases=(
  # GS, then a high Y byte ";" (Y 3456): low Y "`" and low X "A" complete
  # the address at (4, 3119), clamped only then.
  'high-y-past-the-screen|\033[?38h\035;|\140\101|202021382b0d'
  # An OSC in graph mode is a run of address bytes: "0" and ";" are high Y
  # bytes (Y 3456), "t" and "i" a low Y and the extra byte, BEL draws the
  # next vector from the beam; "@" completes it at (1, 3119).
  'osc-in-graph-mode|\033[?38h\035\033]0;title\007|\100|202020382b0d'
  # The same half address, then out of the mode and text on the screen;
  # back in the mode, a dark move to (128, 128).
  'left-with-text|\033[?38h\035;\033\003text-after-tek\r\n|\033[?38h\035!\140!\100|20212021200d'
)

# capture NAME WHEN: asks the serving host for the screen and the rows of
# pane 1 of workspace NAME; $work/NAME.WHEN holds the two results.
capture() {
  "$client" --via-attach "$program" --socket "$host_socket" --timeout "$stay" script --target workspace \
    --workspace-name "$1" >"$work/$1.$2.out" 2>&1 <<EOF
@until-line $stay pane-bound 1
{"jsonrpc":"2.0","id":1,"method":"pane.capture","params":{"pane":1}}
{"jsonrpc":"2.0","id":2,"method":"pane.capture","params":{"pane":1,"source":"rows","start":0,"end":100000}}
@bye
EOF
  grep -E '^reply \{"jsonrpc":"2.0","id":[12],' "$work/$1.$2.out" | sort >"$work/$1.$2"
  [ "$(grep -c '"result"' "$work/$1.$2")" -eq 2 ] ||
    fail "$1: the $2 captures did not come: $(tail -3 "$work/$1.$2.out")"
}

# same_capture NAME: the successor shows what the predecessor did.
same_capture() {
  cmp -s "$work/$1.before" "$work/$1.after" ||
    fail "$1: the successor's screen or rows differ: $(diff "$work/$1.before" "$work/$1.after" | head -6 | cut -c 1-300)"
}

# hop NAME: a newer build takes the sessions over, and is not refused.
hops=0
hop() {
  hops=$((hops + 1))
  take_over_hop "$hops" || end_test "cleared panes after take-over"
  grep -q 'malformed\|breaks\|refused' "$work/take-$hops.err" &&
    fail "$1: the hop was refused: $(cat "$work/take-$hops.err")"
}

start_host "the first host"

for entry in "${shell_cases[@]}"; do
  name=${entry%%|*}
  command=${entry#*|}
  mark="sh $work/parsed.sh $work/parsed-$name"
  case $command in *parsed-*) mark=: ;; esac
  "$client" --via-attach "$program" --socket "$host_socket" --timeout "$stay" script --target workspace \
    --workspace-name "$name" >"$work/$name.setup" 2>&1 <<EOF
@until-line $stay pane-bound 1
@text 1 echo \$\$ >$work/pid-$name; $command; $mark\n
@until $stay $work/parsed-$name
@bye
EOF
  [ $? -eq 0 ] || fail "$name: the pane was not set up: $(tail -3 "$work/$name.setup")"
  capture "$name" before
  hop "$name"
  capture "$name" after
  same_capture "$name"
  # The shell takes a line on the successor. A case that left a program in
  # the foreground stops it first (Ctrl-C), and types only once it ended:
  # the interrupt throws away what was typed before the shell had it.
  if [ -e "$work/sleeper-$name" ]; then
    "$client" --via-attach "$program" --socket "$host_socket" --timeout "$stay" script --target workspace \
      --workspace-name "$name" >"$work/$name.interrupt" 2>&1 <<EOF
@until-line $stay pane-bound 1
@text 1 \x03
@bye
EOF
    wait_for_exit "$(cat "$work/sleeper-$name")" "$name: the program in the foreground"
  fi
  "$client" --via-attach "$program" --socket "$host_socket" --timeout "$stay" script --target workspace \
    --workspace-name "$name" >"$work/$name.alive" 2>&1 <<EOF
@until-line $stay pane-bound 1
@text 1 echo al''ive-$name\n
@until-screen $stay 1 alive-$name
@bye
EOF
  [ $? -eq 0 ] || fail "$name: the shell did not answer after the hop: $(tail -3 "$work/$name.alive")"
done

for entry in "${tek_cases[@]}"; do
  IFS='|' read -r name before after beam <<<"$entry"
  beam=${beam// /}
  cat >"$work/$name.sh" <<EOF
#!/bin/bash
echo \$\$ >$work/pid-$name
stty raw -echo
# beam OUT: the beam report's six bytes, in hexadecimal, in OUT (whole once
# it is there).
beam() {
  printf '\\033\\005'
  timeout --foreground $wait_deadline dd bs=1 count=6 2>/dev/null | od -An -tx1 | tr -d ' \\n' >"\$1.part"
  mv "\$1.part" "\$1"
}
printf '$before'
case '$name' in
  left-with-text) printf '\\033[6n'; IFS= read -r -d R -t $wait_deadline x; : >$work/parsed-$name ;;
  *) beam $work/parsed-$name ;;
esac
read -r x <$work/go-$name
printf '\\000$after'
beam $work/beam-after-$name
exec sleep 100000
EOF
  chmod +x "$work/$name.sh"
  mkfifo "$work/go-$name"
  "$client" --via-attach "$program" --socket "$host_socket" --timeout "$stay" script --target workspace \
    --workspace-name "$name" >"$work/$name.setup" 2>&1 <<EOF
@until-line $stay pane-bound 1
@text 1 exec $work/$name.sh\n
@until $stay $work/parsed-$name
@bye
EOF
  [ $? -eq 0 ] || fail "$name: the program did not draw: $(tail -3 "$work/$name.setup")"
  capture "$name" before
  hop "$name"
  capture "$name" after
  same_capture "$name"
  echo go >"$work/go-$name"
  wait_for_file "$work/beam-after-$name"
  [ "$(cat "$work/beam-after-$name" 2>/dev/null)" = "$beam" ] ||
    fail "$name: after the hop the beam report is $(cat "$work/beam-after-$name" 2>/dev/null), not $beam"
done

end_test "cleared panes after take-over"
