#!/bin/bash
# Upgrading the host in place, seen from outside. Host A runs three shells
# in one workspace (two splits): each has seq output in its scrollback and a
# title set by OSC 2, and one runs a probe that asks its terminal for the
# cursor position, DEC modes, margins and pen. A client stays attached.
# B, the same program with one byte appended, is renamed over A's path and
# started with --daemon --take-over: it takes every session, A says goodbye
# to its client and exits, and a client of B finds the same shells, screens,
# scrollback, identities, titles and terminal state, greeting the workspace
# without A's instance, which B refuses. C over B does it again.
# Then requests that must be refused are sent from outside, each leaving
# the serving host as it was; and when the shells exit, C exits as an idle
# host does, leaving no program behind.
#
# usage: upgrade_in_place.sh HOST_EXECUTABLE HOST_CLIENT
set -u

built=$1
client=$2
here=$(dirname "$0")
. "$here/outside_common.sh"
private_home upgrade

# The shells note their pids in $work/pid-*.
install_program "$built" "$work/pid-*"

stay=$((wait_deadline * 1000))

# What each shell runs: seq output, then notes its shell's pid. The shell
# then sets its title by OSC 2 itself: a title belongs to the program in the
# foreground when it was set, and goes when another one takes its place.
cat >"$work/pane.sh" <<'EOF'
seq "$3" "$4"
echo "${5:-$PPID}" >"$1/pid-$2"
EOF
# The probe sets a terminal state (cursor keys, no autowrap, bracketed
# paste, margins 3 to 20, the cursor at 10,15 and a bold underlined red
# pen), and each time go-N appears asks the terminal for it: DSR 6,
# DECRQM 1, 7 and 2004, DECRQSS of the margins and the pen. The answers go
# to answers-N, so that the screen stays as the probe left it. Nothing
# typed into its pane is echoed, and what was typed is thrown away before
# it asks.
cat >"$work/probe.sh" <<'EOF'
sh "$1/pane.sh" "$1" three 5000 5100 "$PPID"
printf '\033]2;upgrade-three\007'
stty -echo
n=1
while [ ! -e "$1/stop" ]; do
  printf '\033[?1h\033[?7l\033[?2004h\033[3;20r\033[10;15H\033[0;1;4;31m'
  : >"$1/probe-ready-$n"
  while [ ! -e "$1/go-$n" ] && [ ! -e "$1/stop" ]; do sleep 0.05; done
  [ -e "$1/stop" ] && break
  stty -icanon min 0 time 0
  cat >/dev/null
  # Read until the answers about both settings, the last ones, came (each
  # ends in ESC and a backslash); ten seconds without a byte also end it.
  stty min 0 time 100
  printf '\033[6n\033[?1$p\033[?7$p\033[?2004$p\033P$qr\033\\\033P$qm\033\\'
  : >"$1/answers-$n.part"
  size=0
  while [ "$(tr -dc '\\' <"$1/answers-$n.part" | wc -c)" -lt 2 ] && [ "$size" -lt 512 ]; do
    dd bs=512 count=1 2>/dev/null >>"$1/answers-$n.part"
    grown=$(wc -c <"$1/answers-$n.part")
    [ "$grown" -gt "$size" ] || break
    size=$grown
  done
  stty icanon
  mv "$1/answers-$n.part" "$1/answers-$n"
  n=$((n + 1))
done
EOF

"$program" --ensure-daemon --quic-port -1 >/dev/null 2>&1 || { echo "FAIL: host A did not start"; exit 1; }
a_socket=$(ls "$TALVENRIK_HOME"/host-*.sock)
a_pid=$(cat "${a_socket%.sock}.pid")
a_log=${a_socket%.sock}.log
[ -n "$a_pid" ] || { echo "FAIL: no pid file for host A"; exit 1; }

# The person's app: it arranges the workspace, starts the programs and
# stays attached until its host says goodbye.
"$client" --via-attach "$program" --socket "$a_socket" --timeout 20000 script --target workspace >"$work/attached" \
  2>"$work/attached.err" <<EOF &
{"jsonrpc":"2.0","id":1,"method":"workspace.rename","params":{"workspace":1,"name":"up"}}
{"jsonrpc":"2.0","id":2,"method":"workspace.split","params":{"pane":1,"orientation":"vertical","ratio":0.5}}
{"jsonrpc":"2.0","id":3,"method":"workspace.split","params":{"pane":2,"orientation":"horizontal","ratio":0.5}}
@screen 3
@text 1 sh $work/pane.sh $work one 1 200; printf '\\\\033]2;upgrade-one\\\\007'; : >$work/ready-one\n
@text 2 sh $work/pane.sh $work two 1000 1300; printf '\\\\033]2;upgrade-two\\\\007'; : >$work/ready-two\n
@text 3 sh $work/probe.sh $work; exit\n
@wait 120000
EOF
attached=$!
started+=("$attached")

ready() { file_exists "$work/ready-one" && file_exists "$work/ready-two" && file_exists "$work/probe-ready-1"; }
wait_for "the three panes to start" ready || { cat "$work/attached" "$work/attached.err"; exit 1; }
shell_pids=$(cat "$work/pid-one" "$work/pid-two" "$work/pid-three")
shell_runs=$(for pid in $shell_pids; do run_token "$pid"; done)

# snapshot NAME SOCKET: a new client of the workspace captures each pane's
# screen and its rows from the oldest retained one, and asks for
# host.refresh. NAME holds the replies by pane identity (pane handles are
# the client's own), NAME.refresh the refresh's panes with their sessions
# and titles.
snapshot() {
  local name=$1 socket=$2
  "$client" --via-attach "$program" --socket "$socket" --timeout 20000 script --target workspace \
    --workspace-name up >"$work/$name.out" 2>"$work/$name.err" <<'EOF'
@screen 3
{"jsonrpc":"2.0","id":1,"method":"pane.capture","params":{"pane":1}}
{"jsonrpc":"2.0","id":2,"method":"pane.capture","params":{"pane":1,"source":"rows","start":0,"end":100000}}
{"jsonrpc":"2.0","id":3,"method":"pane.capture","params":{"pane":2}}
{"jsonrpc":"2.0","id":4,"method":"pane.capture","params":{"pane":2,"source":"rows","start":0,"end":100000}}
{"jsonrpc":"2.0","id":5,"method":"pane.capture","params":{"pane":3}}
{"jsonrpc":"2.0","id":6,"method":"pane.capture","params":{"pane":3,"source":"rows","start":0,"end":100000}}
{"jsonrpc":"2.0","id":7,"method":"host.refresh"}
EOF
  local status=$?
  say "snapshot $name ($status)"
  cat "$work/$name.out" "$work/$name.err" >>"$work/log"
  [ "$status" -eq 0 ] || fail "$name: the client ended with $status"
  grep -q '^welcome .*admitted=yes kind=workspace' "$work/$name.out" || fail "$name: not welcomed"
  : >"$work/$name"
  local handle identity id
  while read -r _ handle identity; do
    for id in $((handle * 2 - 1)) $((handle * 2)); do
      grep -E "^reply \{\"jsonrpc\":\"2.0\",\"id\":$id," "$work/$name.out" |
        sed -E "s/^reply \{\"jsonrpc\":\"2.0\",\"id\":$id,/$identity $((id % 2)) /; s/\"pane\":$handle([,}])/\1/" \
          >>"$work/$name"
    done
  done < <(grep '^pane-bound ' "$work/$name.out")
  sort -o "$work/$name" "$work/$name"
  [ "$(grep -c '"result"' "$work/$name")" -eq 6 ] || fail "$name: not six captures"
  grep -E '^reply \{"jsonrpc":"2.0","id":7,' "$work/$name.out" |
    grep -oE '\{"paneID":"[0-9a-f]{32}","sessionID":[0-9]+,"facts":"[^"]*"' >"$work/$name.panes"
  sed -E 's/,"facts".*//' "$work/$name.panes" | sort >"$work/$name.refresh"
  [ "$(wc -l <"$work/$name.refresh")" -eq 3 ] || fail "$name: host.refresh lists not three panes"
  # Each pane's facts (base64) hold its title.
  sed -E 's/.*"facts":"([^"]*)"/\1/' "$work/$name.panes" | while read -r facts; do
    echo "$facts" | base64 -d | tr -c '[:print:]' '\n' | grep -oE 'upgrade-(one|two|three)'
  done | sort >"$work/$name.titles"
  [ "$(tr '\n' ' ' <"$work/$name.titles")" = "upgrade-one upgrade-three upgrade-two " ] ||
    fail "$name: the titles in host.refresh's facts are $(tr '\n' ' ' <"$work/$name.titles")"
}

# same BEFORE AFTER: two snapshots agree.
same() {
  cmp -s "$work/$1" "$work/$2" || { fail "$2: the captures differ from $1"; diff "$work/$1" "$work/$2" | head -20; }
  cmp -s "$work/$1.refresh" "$work/$2.refresh" ||
    { fail "$2: host.refresh differs from $1"; diff "$work/$1.refresh" "$work/$2.refresh" | head -20; }
}

# probe N: the probe's answers, asked for now.
probe() {
  : >"$work/go-$1"
  wait_for "probe $1's answers" file_exists "$work/answers-$1"
  wait_for "probe $1 to come back" file_exists "$work/probe-ready-$(($1 + 1))"
}

# shells_alive WHAT: every shell still runs.
shells_alive() {
  local pid
  for pid in $shell_pids; do alive "$pid" || fail "$1: shell $pid ended"; done
}

snapshot first "$a_socket"
probe 1
grep -qF "$(printf '\033[10;15R')" "$work/answers-1" || fail "probe: no cursor position 10,15 in $(od -c "$work/answers-1")"
for answer in '[?1;1$y' '[?7;2$y' '[?2004;1$y' 'P1$r3;20r' 'P1$r0;1;4;31m'; do
  grep -qF "$answer" "$work/answers-1" || fail "probe: no answer $answer in $(od -c "$work/answers-1")"
done

# A to B.
say "upgrade A to B"
upgrade "$work/b.err"
b_pid=$successor
wait_for_exit "$a_pid" "A" || echo "A said: $(tail -5 "$a_log") / B: $(tail -5 "$work/b.err")"
wait "$attached"
[ $? -eq 1 ] || fail "the attached client did not end with a farewell"
grep -qx 'farewell code=10 reason=This host is handing its sessions to a newer host.' "$work/attached" ||
  fail "the attached client got no farewell 10: $(tail -3 "$work/attached")"
wait_for_log_line "$work/b.err" "^talvenrik-host: took 3 sessions from process $a_pid in [0-9]+ ms$" ||
  echo "B said: $(cat "$work/b.err")"
line_in "$a_log" "^talvenrik-host: handover requested by process $b_pid$" || fail "A: no requested line"
line_in "$a_log" "^talvenrik-host: handed 3 sessions to process $b_pid; panes were held [0-9]+ ms \(quiesce [0-9]+ ms\); this host exits$" ||
  fail "A: no handed line: $(tail -5 "$a_log")"
[ -e "${a_socket%.sock}.pid" ] && fail "A left its pid file"
[ -S "$a_socket" ] || fail "A's socket path is gone"
alive "$b_pid" || fail "B is not running"
b_socket=$(ls "$TALVENRIK_HOME"/host-*.sock | grep -vxF "$a_socket")
[ "$(echo "$b_socket" | wc -l)" -eq 1 ] || fail "not one socket of B: $b_socket"
shells_alive "A to B"

snapshot second "$a_socket"
same first second

# An app that comes back after the Farewell greets its workspace as it is:
# B is another instance, and a greeting that names A's instance for a
# workspace, not for a session its place there held, is refused.
read -r first_workspace first_instance < <(sed -n 's/^welcome .* workspace=\([0-9]*\) .*instance=\([0-9]*\).*/\1 \2/p' "$work/first.out")
"$client" --via-attach "$program" --socket "$a_socket" --timeout 20000 script --target workspace \
  --workspace "${first_workspace:-0}" --instance "${first_instance:-0}" </dev/null >"$work/old-instance" 2>&1
grep -qx 'farewell code=19 reason=The requested session is not held by this attachment.' "$work/old-instance" ||
  fail "a greeting naming A's instance was not refused: $(head -3 "$work/old-instance")"
"$client" --via-attach "$program" --socket "$a_socket" --timeout 20000 script --target workspace \
  --workspace "${first_workspace:-0}" </dev/null >"$work/same-workspace" 2>&1 ||
  fail "the workspace without A's instance: $(head -3 "$work/same-workspace")"
grep -q "^welcome .*admitted=yes kind=workspace .*workspace=$first_workspace " "$work/same-workspace" ||
  fail "the workspace without A's instance was not greeted: $(head -3 "$work/same-workspace")"
probe 2
cmp -s "$work/answers-1" "$work/answers-2" || fail "probe: B's answers differ from A's"

# Typed text reaches the old shells: they write their own pid.
grep '^pane-bound ' "$work/second.out" >"$work/handles"
"$client" --via-attach "$program" --socket "$b_socket" --timeout 20000 script --target workspace \
  --workspace-name up >"$work/typed" 2>&1 <<EOF &
@screen 3
@text 1 echo \$\$ >$work/typed-1\n
@text 2 echo \$\$ >$work/typed-2\n
@text 3 echo \$\$ >$work/typed-3\n
@until $stay $work/typed-seen
EOF
typist=$!
# Binding 3 of this client may be the probe's pane, which takes no
# commands: two typed pids of the three shells are enough.
two_typed() { [ "$(ls "$work"/typed-? 2>/dev/null | wc -l)" -ge 2 ]; }
wait_for "two shells to write what was typed" two_typed
: >"$work/typed-seen"
wait "$typist"
typed=0
for n in 1 2 3; do
  file_exists "$work/typed-$n" || continue
  grep -qxF "$(cat "$work/typed-$n")" <(echo "$shell_pids" | tr ' ' '\n') && typed=$((typed + 1))
done
[ "$typed" -ge 2 ] || fail "typed text reached $typed old shells"

# B to C: both listening sockets pass on. The shells' prompts after the
# typed commands come when they come: the screens are at rest once two
# snapshots in a row agree.
at_rest() {
  snapshot third.before "$a_socket"
  snapshot third "$a_socket"
  cmp -s "$work/third.before" "$work/third" && cmp -s "$work/third.before.refresh" "$work/third.refresh"
}
wait_for "the screens to come to rest after the typed commands" at_rest
say "upgrade B to C"
upgrade "$work/c.err"
c_pid=$successor
wait_for_exit "$b_pid" "B" || echo "B said: $(tail -5 "$work/b.err") / C: $(tail -5 "$work/c.err")"
wait "$b_pid"
b_status=$?
[ "$b_status" -eq 0 ] || fail "B exited with $b_status"
wait_for_log_line "$work/c.err" "^talvenrik-host: took 3 sessions from process $b_pid in [0-9]+ ms$" ||
  echo "C said: $(cat "$work/c.err")"
line_in "$work/b.err" "^talvenrik-host: handed 3 sessions to process $c_pid; panes were held [0-9]+ ms \(quiesce [0-9]+ ms\); this host exits$" ||
  fail "B: no handed line: $(tail -5 "$work/b.err")"
[ -e "${b_socket%.sock}.pid" ] && fail "B left its pid file"
shells_alive "B to C"
snapshot fourth "$a_socket"
same third fourth
snapshot fifth "$b_socket"
same third fifth
probe 3
cmp -s "$work/answers-1" "$work/answers-3" || fail "probe: C's answers differ from A's"

# Refused requests from outside leave C serving, unchanged. python3 may be
# a version manager's shim, which runs a dozen processes at each start
# (seconds on a busy machine): the interpreter it starts is asked for once.
python=$(python3 -c 'import sys; print(sys.executable)' 2>/dev/null)
refused() {
  local case=$1 code=$2 answer
  answer=$("${python:-python3}" "$here/handover_request.py" "$a_socket" "$work/listener.sock" "$case" 2>&1)
  say "request $case: $answer"
  [ "$answer" = "02000000050$code" ] || fail "request $case: answered \"$answer\", not refusal $code"
}
refused version-29 2
refused zero-identity 4
refused stranger 1
refused fd-on-prefix 4
started_silence=$(date +%s%N)
refused silence 4
waited=$((($(date +%s%N) - started_silence) / 1000000))
[ "$waited" -ge 4900 ] || fail "silence was refused after $waited ms, before 5000 ms"

# A successor installed at another path is no successor.
mkdir -p "$work/elsewhere"
cp "$program" "$work/elsewhere/talvenrik-host"
printf '\n' >>"$work/elsewhere/talvenrik-host"
"$work/elsewhere/talvenrik-host" --daemon --take-over --quic-port -1 >/dev/null 2>"$work/elsewhere.err"
status=$?
[ "$status" -eq 1 ] || fail "a successor at another path exited with $status"
line_in "$work/elsewhere.err" "^talvenrik-host: process $c_pid kept its sessions \(not the successor\)$" ||
  fail "a successor at another path: $(cat "$work/elsewhere.err")"
line_in "$work/elsewhere.err" '^talvenrik-host: no host handed its sessions over; this host exits$' ||
  fail "a successor at another path did not say that none handed over"

alive "$c_pid" || fail "C is not running after the refusals"
shells_alive "refusals"
snapshot sixth "$a_socket"
same fourth sixth
line_in "$work/c.err" "handover requested" && fail "C accepted a refused request: $(cat "$work/c.err")"

# The shells end; C exits as an idle host does, and nothing is left.
: >"$work/stop"
"$client" --via-attach "$program" --socket "$a_socket" --timeout 20000 script --target workspace \
  --workspace-name up >"$work/exits" 2>&1 <<EOF
@text 1 exit\n
@text 2 exit\n
@text 3 exit\n
@until $stay $work/never
EOF
wait_for_exit "$c_pid" "C, once its shells ended"
for run in $shell_runs; do ! runs_on "$run" || fail "shell ${run%%.*} is left"; done
ls "$TALVENRIK_HOME"/*.pid >/dev/null 2>&1 && fail "a pid file is left: $(ls "$TALVENRIK_HOME")"
wait "$c_pid"
c_status=$?
[ "$c_status" -eq 0 ] || fail "C exited with $c_status"
# The shells C took over are not its children: their ends are ordinary, and
# its log says what happened to their exit statuses.
[ "$(grep -c "^daemon: session [0-9]* reaped — .*, child ended (taken over from an earlier host, it is not this host's child: its exit status went to its own parent); every client on it is sent an exit$" "$work/c.err")" -eq 3 ] ||
  fail "C did not say that each of the three shells it took over ended: $(grep ' reaped ' "$work/c.err")"

cat "$work/log"
if [ "$failures" -ne 0 ]; then
  echo "--- C's standard error"
  cat "$work/c.err"
  echo "$failures failure(s)"
  exit 1
fi
echo "upgrade in place: ok"
