# What the tests that drive a real host from outside share: a private home,
# counting failures, waiting for a condition, stopping the daemon they
# started, and ending everything they started however they end.

failures=0

# run_token PID: names one run of a test script: its pid and the time it
# started (so a reused pid names another run).
run_token() {
  local stat
  { IFS= read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  stat=${stat##*) }
  local fields
  read -ra fields <<<"$stat"
  printf '%s.%s\n' "$1" "${fields[19]}"
}

# Every program this script starts carries the run's token in its
# environment, and so do the programs they start: detached daemons, the
# shells of their panes and those shells' jobs. A test stopped by its time
# limit cannot end them itself: ctest kills the script and every process
# under it at once with SIGKILL, which no trap sees, and a detached daemon
# (its own session, its parent gone) is no longer under it. So a guardian
# outside the script's tree waits for the script to end, however it ends,
# and then ends every process that carries the token (see private_home).
TALVENRIK_TEST_RUN=$(run_token $$)
export TALVENRIK_TEST_RUN

# carrying_token TOKEN: prints the pid of each process whose environment
# holds the run's token (a zombie's environment reads empty).
carrying_token() {
  local file
  for file in $(TALVENRIK_TEST_RUN= grep -lzxF "TALVENRIK_TEST_RUN=$1" /proc/[0-9]*/environ 2>/dev/null); do
    file=${file#/proc/}
    printf '%s\n' "${file%/environ}"
  done
}

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# How long any one wait may take, in seconds. A wait ends as soon as its
# condition holds, so a generous deadline costs nothing when all is well; it
# only bounds how long a test takes to fail on a machine that is busy.
wait_deadline=${TALVENRIK_TEST_WAIT_SECONDS:-60}

# wait_for WHAT COMMAND...: runs COMMAND until it succeeds. When it has not
# within the deadline, counts a failure that names WHAT was waited for and
# returns 1.
wait_for() {
  local what=$1
  shift
  local until=$((SECONDS + wait_deadline))
  until "$@"; do
    if [ "$SECONDS" -ge "$until" ]; then
      fail "waited ${wait_deadline} s for $what"
      return 1
    fi
    sleep 0.05
  done
}

file_exists() { [ -e "$1" ]; }
socket_exists() { [ -S "$1" ]; }
# line_in FILE REGEX: FILE holds a line matching the extended REGEX.
line_in() { grep -qE -- "$2" "$1" 2>/dev/null; }
# has_ended PID: the process is gone (a child of the shell that ended and
# was not yet waited for counts as gone). Read by the shell itself: a wait
# asks this every 50 ms, and two processes started for each asking were
# load of their own on a busy machine.
has_ended() {
  local stat
  { IFS= read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 0
  # The state follows the command name, which may itself hold ") ".
  stat=${stat##*) }
  [ "${stat:0:1}" = Z ]
}

# alive PID: the process runs (not ended, not a zombie).
alive() { ! has_ended "$1"; }

# runs_on TOKEN: the one process run_token named still runs. On a busy
# machine pids wrap within seconds: an ended process's pid may already be
# another's, which a check by pid alone would take for the process itself.
runs_on() { [ "$(run_token "${1%%.*}")" = "$1" ] && alive "${1%%.*}"; }

# wait_for_file PATH: PATH exists.
wait_for_file() { wait_for "the file $1" file_exists "$1"; }
# wait_for_socket PATH: a socket is at PATH.
wait_for_socket() { wait_for "the socket $1" socket_exists "$1"; }
# wait_for_log_line FILE REGEX: a line of FILE matches the extended REGEX.
wait_for_log_line() { wait_for "a line /$2/ in $1" line_in "$1" "$2"; }
# wait_for_exit PID [WHAT]: the process has ended.
wait_for_exit() { wait_for "${2:-process $1} to end" has_ended "$1"; }

# touch_when_logged FILE REGEX MARK: makes the file MARK once a line of FILE
# matches REGEX (run in the background, it lets a client that waits for a
# file wait for a line of its own output).
touch_when_logged() {
  local until=$((SECONDS + wait_deadline))
  until line_in "$1" "$2"; do
    [ "$SECONDS" -ge "$until" ] && return 1
    sleep 0.05
  done
  : >"$3"
}

# stop_process PID: asks the process to end, again each second while it
# runs, and makes it when it has not within the deadline. A host that took
# the sessions of another spares them on a stop signal that comes within a
# second of taking them; the next one stops it.
stop_process() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || return 0
  local until=$((SECONDS + wait_deadline)) again=$((SECONDS + 1))
  while ! has_ended "$pid"; do
    if [ "$SECONDS" -ge "$until" ]; then
      kill -9 "$pid" 2>/dev/null
      return 0
    fi
    if [ "$SECONDS" -ge "$again" ]; then
      kill "$pid" 2>/dev/null
      again=$((SECONDS + 1))
    fi
    sleep 0.05
  done
}

# private_home NAME: sets $work to a new temporary directory holding HOME and
# the control directory, with a plain shell that shows no prompt, and lets
# programs other than the person's app connect without a token.
private_home() {
  work=$(mktemp -d "/tmp/talvenrik-$1-XXXXXX")
  export HOME=$work/home
  export TALVENRIK_HOME=$work/control
  export SHELL=/bin/sh
  export ENV=/dev/null
  # No prompt: a line typed into a new pane before its shell printed the
  # first prompt is echoed first, and the prompt then starts the line of
  # the command's output ("# TK" where the test looks for "TK").
  export PS1=
  export TALVENRIK_REQUIRE_TOKEN=0
  mkdir -p "$HOME" "$TALVENRIK_HOME"
  write_parsed_mark "$work/parsed.sh"
  start_guardian
}

# allow_host_escaping: the configuration lets what reaches past the terminal
# (the clipboard) through unasked.
allow_host_escaping() {
  mkdir -p "$HOME/.config/talvenrik"
  printf '[capabilities.local]\nhost_escaping = "allow"\n' >"$HOME/.config/talvenrik/config.toml"
}

# start_guardian: starts the guardian of this run (in a session of its own,
# so nothing that kills the script's tree reaches it, and without the
# token, so it never counts itself). Once the script has ended it kills
# every process carrying the token and every host whose pid file lies under
# $work, until none is left (at most a minute), and removes $work unless
# KEEP is set. After a test that ended as it should it finds nothing.
start_guardian() {
  env -u TALVENRIK_TEST_RUN setsid -f bash -c "$(declare -f carrying_token)"'
    token=$2 work=$3 keep=$4
    tail --pid="$1" -s 0.2 -f /dev/null
    for round in $(seq 600); do
      pids=$(carrying_token "$token")
      for file in $(find "$work" -name "host-*.pid" 2>/dev/null); do
        pid=$(cat "$file" 2>/dev/null)
        case $(tr "\0" " " <"/proc/$pid/cmdline" 2>/dev/null) in
          *talvenrik-host*) pids="$pids $pid" ;;
        esac
      done
      [ -n "${pids// /}" ] || break
      kill -9 $pids 2>/dev/null
      sleep 0.1
    done
    [ -n "$keep" ] || rm -rf "$work"
  ' guardian "$$" "$TALVENRIK_TEST_RUN" "$work" "${KEEP:-}" </dev/null >/dev/null 2>&1
}

# start_json_eval: starts one Python that evaluates expressions over JSON
# for json_eval. A test that reads many fields of its replies asks this one
# process, since a new interpreter for each field costs half a second and
# more on a busy machine. It ends when the test's shell does (its pipe
# closes); children started later share the pipe but never use it.
start_json_eval() {
  mkfifo "$work/json-eval.in" "$work/json-eval.out"
  python3 -c '
import json, sys
for line in sys.stdin:
    expression, _, text = line.rstrip("\n").partition("\t")
    try:
        answer = str(eval(expression, {"r": json.loads(text)}))
    except Exception as error:
        answer = "json_eval: %s: %s" % (type(error).__name__, error)
    print(answer.replace("\n", " "), flush=True)
' <"$work/json-eval.in" >"$work/json-eval.out" &
  disown
  exec {json_eval_in}>"$work/json-eval.in" {json_eval_out}<"$work/json-eval.out"
}

# json_eval EXPRESSION JSON: prints the Python EXPRESSION over `r`, the
# parsed JSON text (one line), or "json_eval: ERROR" when it cannot be
# evaluated.
json_eval() {
  local answer
  printf '%s\t%s\n' "$1" "$2" >&"$json_eval_in"
  IFS= read -r answer <&"$json_eval_out"
  printf '%s\n' "$answer"
}

# write_parsed_mark SCRIPT: writes SCRIPT, which a pane runs as
# `sh SCRIPT FILE` after a command whose output the test reads back: it asks
# the terminal for the cursor position and makes FILE once the answer came.
# The host answers only once it has parsed all that was printed before the
# question, so FILE proves the output is on the host's screen; a program's
# own end does not, since the pseudo-terminal buffers what it printed.
write_parsed_mark() {
  cat >"$1" <<'EOF'
saved=$(stty -g)
stty -icanon -echo min 1 time 0
printf '\033[6n'
answer=
while [ "${answer%R}" = "$answer" ]; do
  byte=$(dd bs=1 count=1 2>/dev/null)
  [ -n "$byte" ] || break
  answer=$answer$byte
done
stty "$saved"
[ "${answer%R}" != "$answer" ] && : >"$1"
EOF
}

# pane_requests PANES: the calls, one a line, that take a workspace of one
# pane to PANES panes, two to a tab (a window holds 32 tabs): a split of
# each tab's pane, then a new tab. Pane P is host-wide pane P, and the
# attachment that sends them is bound to each new pane under the next
# number.
pane_requests() {
  local i
  for ((i = 1; i < $1; i++)); do
    if ((i % 2 == 1)); then
      echo "{\"jsonrpc\":\"2.0\",\"id\":$i,\"method\":\"workspace.split\",\"params\":{\"pane\":$i,\"orientation\":\"vertical\",\"ratio\":0.5}}"
    else
      echo "{\"jsonrpc\":\"2.0\",\"id\":$i,\"method\":\"workspace.addTab\",\"params\":{\"window\":1}}"
    fi
  done
}

# install_program BUILT NOTED: for the tests that upgrade a host in place.
# Copies BUILT to $work/bin/talvenrik-host, the path every build is
# installed at as a package manager would, and sets $program to it. On exit
# every process in the array `started` and every host whose pid file lies in
# a control directory under $work is stopped, the programs whose pids the
# test noted in the files NOTED (a glob under $work) are killed, and $work
# is removed.
install_program() {
  mkdir -p "$work/bin"
  program=$work/bin/talvenrik-host
  cp "$1" "$program"
  noted_pids=$2
  started=()
  trap upgrade_cleanup EXIT
}

# asan_preload BUILT SHIM: sets $preload, what LD_PRELOAD is to hold for
# SHIM in a program of BUILT: a build with AddressSanitizer wants its
# runtime first of all the libraries, the preloaded ones too.
asan_preload() {
  local asan
  asan=$(ldd "$1" | sed -n 's/^[[:space:]]*libasan[^ ]* => \([^ ]*\) .*/\1/p' | head -n 1)
  preload=${asan:+$asan:}$2
}

# start_preloaded_host BUILT SHIM WORKSPACE: installs BUILT, starts its
# detached daemon with SHIM preloaded (as $preload, which later hosts of the
# test take too) and a named workspace on it; sets older, old_log and
# shell_pid. Whatever the shim reads from the environment is exported first.
start_preloaded_host() {
  install_program "$1" "$work/pids/*"
  asan_preload "$1" "$2"
  LD_PRELOAD=$preload "$program" --ensure-daemon --quic-port -1 >/dev/null 2>"$work/start.err" ||
    { echo "FAIL: the host did not start: $(cat "$work/start.err")"; exit 1; }
  wait_for "one host to serve" serving_host || exit 1
  older=$host_pid
  old_log=$host_log
  named_workspace "$3"
  shell_pid=$(cat "$work/pids/shell")
}

upgrade_cleanup() {
  local pid
  for pid in "${started[@]}" $(cat "$work"/control*/host-*.pid 2>/dev/null); do stop_process "$pid"; done
  # The glob is expanded here, once the files exist.
  for pid in $(cat $noted_pids 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
  rm -rf "$work"
}

# newer_build: the program at the path gets one byte more (a new file and
# inode, so a new socket name), renamed over it as a package manager does.
newer_build() {
  cp "$program" "$work/bin/.next"
  printf '\n' >>"$work/bin/.next"
  mv "$work/bin/.next" "$program"
}

# daemon_pid: the pid of the one daemon in the control directory.
daemon_pid() { cat "$TALVENRIK_HOME"/host-*.pid 2>/dev/null | head -n 1; }

# daemons_left: the pid of each daemon this test started that still runs,
# found without its pid file (which it may not have written).
daemons_left() {
  local pid
  for pid in $(carrying_token "$TALVENRIK_TEST_RUN"); do
    case $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) in
      *--daemon*) echo "$pid" ;;
    esac
  done
}

# end_with_test: when the test ends, its jobs and its daemon end and $work
# is removed (kept with KEEP=1, to look into).
end_with_test() {
  trap 'kill $(jobs -p) 2>/dev/null; stop_process "$(daemon_pid)"; [ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
}

# serving_host [PID]: the one host whose pid file is in the control
# directory (besides the host of pid PID): sets host_pid, host_pidfile,
# host_socket and host_log.
serving_host() {
  local pids
  pids=$(cat "$TALVENRIK_HOME"/host-*.pid 2>/dev/null | grep -vx "${1:-none}")
  [ "$(echo "$pids" | wc -w)" -eq 1 ] || return 1
  host_pid=$pids
  host_pidfile=$(grep -lx "$host_pid" "$TALVENRIK_HOME"/host-*.pid)
  host_socket=${host_pidfile%.pid}.sock
  host_log=${host_pidfile%.pid}.log
}

# start_host WHAT [BESIDE]: $program --ensure-daemon, and the one host that
# serves (besides the host of pid BESIDE); the test ends when it does not.
start_host() {
  "$program" --ensure-daemon --quic-port -1 >/dev/null 2>"$work/start.err" ||
    { echo "FAIL: $1 did not start: $(cat "$work/start.err")"; exit 1; }
  wait_for "one host to serve ($1)" serving_host "${2:-}" || exit 1
}

# stop_host: SIGTERM to the serving host; its pid file goes with it.
stop_host() {
  stop_process "$host_pid"
  rm -f "$host_pidfile"
}

# host_script OUT GREET...: one script connection of $client to the serving
# host, its lines on standard input; what it printed is in $work/OUT and,
# after a line naming it, in $work/log.
host_script() {
  local out=$1
  shift
  "$client" --via-attach "$program" --socket "$host_socket" --timeout 20000 script "$@" >"$work/$out" 2>&1
  local status=$?
  echo "--- script $out $* ($status)" >>"$work/log"
  cat "$work/$out" >>"$work/log"
  return "$status"
}

# say TEXT...: a line of the test's own in $work/log, beside what its
# clients printed.
say() { echo "--- $*" >>"$work/log"; }

# start_answering, then answering PATH...: prints each PATH at whose unix
# socket something accepts a connection. One interpreter, started once,
# answers for the whole test (also in a pipe or a command substitution):
# each start of one cost seconds on a busy machine.
start_answering() {
  mkfifo "$work/answering.in" "$work/answering.out"
  python3 -c 'import socket, sys
for line in sys.stdin:
    for path in line.rstrip("\n").split("\t"):
        s = socket.socket(socket.AF_UNIX)
        try:
            s.connect(path)
            print(path)
        except OSError:
            pass
        s.close()
    print(flush=True)' <"$work/answering.in" >"$work/answering.out" 2>/dev/null &
  disown
  exec {answering_in}>"$work/answering.in" {answering_out}<"$work/answering.out"
}
answering() {
  local IFS=$'\t' path paths=()
  printf '%s\n' "$*" >&"$answering_in"
  # The whole answer is read before any of it is printed: a reader that
  # stops early (grep -q) must not leave lines for the next asking.
  while IFS= read -r path <&"$answering_out" && [ -n "$path" ]; do paths+=("$path"); done
  [ "${#paths[@]}" -eq 0 ] || printf '%s\n' "${paths[@]}"
}

# take_over_hop HOP [BESIDE]: a newer build (newer_build) takes the sessions
# over with --ensure-daemon --take-over; it must exit 0, the host before it
# ($older) end and one host serve again (besides the host of pid BESIDE).
# Its standard error is in $work/take-HOP.err and its line in $work/log;
# returns 1, with the failure counted, when a step did not come.
take_over_hop() {
  local hop=$1 status
  older=$host_pid
  newer_build
  "$program" --ensure-daemon --take-over --quic-port -1 >/dev/null 2>"$work/take-$hop.err"
  status=$?
  say "hop $hop ($status, at ${SECONDS} s): $(tr '\n' '|' <"$work/take-$hop.err")"
  [ "$status" -eq 0 ] || { fail "hop $hop: the take-over exited with $status: $(cat "$work/take-$hop.err")"; return 1; }
  wait_for_exit "$older" "the host before hop $hop" || return 1
  wait_for "one host to serve after hop $hop" serving_host "${2:-}"
}

# reaches_shell WHAT WORKSPACE SOCKET: typing into pane 1 of WORKSPACE
# through the host at SOCKET reaches the very shell $shell_pid; a failure
# named WHAT when it does not.
reaches_shell() {
  "$client" --via-attach "$program" --socket "$3" --timeout 20000 script --target workspace \
    --workspace-name "$2" >"$work/reach-$1" 2>&1 <<EOF
@until-line $stay pane-bound 1
@text 1 echo \$\$ >$work/reached-$1\n
@until $stay $work/reached-$1
EOF
  [ "$(cat "$work/reached-$1" 2>/dev/null)" = "$shell_pid" ] ||
    fail "$1: $3 does not reach shell $shell_pid: $(tail -3 "$work/reach-$1")"
}

# end_test NAME: the test's verdict: with failures, its own log, the
# serving host's log and their count, exit 1; else "NAME: ok".
end_test() {
  if [ "$failures" -ne 0 ]; then
    cat "$work/log"
    echo "--- the serving host's log"
    cat "$host_log"
    echo "$failures failure(s)"
    exit 1
  fi
  echo "$1: ok"
}

# upgrade ERR: a newer build (newer_build) starts with --daemon --take-over,
# its standard error in ERR; its pid is $successor.
# It starts in a session of its own, as the older host did and as the
# detached form (--ensure-daemon --take-over) starts it. Left in the test's
# session it shared the scheduler's group of that session (one per session
# where the kernel groups tasks automatically) with every other process of
# the test run: beside the soak's busy loops the newer host got a small
# share of the machine while the older one had a group to itself, and 64
# panes took it past the older host's 10 s. A script's background job leads
# no process group, so setsid runs the program in this very process and
# $! is its pid.
upgrade() {
  newer_build
  setsid "$program" --daemon --take-over --quic-port -1 >/dev/null 2>"$1" &
  successor=$!
  started+=("$successor")
}

# refused_upgrade ERR WHAT: a take-over by a newer build (upgrade, its
# standard error in ERR) that must give up: waits for it to end and fails,
# naming WHAT, unless it exits 1.
refused_upgrade() {
  local status
  upgrade "$1"
  wait_for "the newer build to give up ($2)" has_ended "$successor"
  wait "$successor"
  status=$?
  say "refused $2 ($status): $(tr '\n' '|' <"$1")"
  [ "$status" -eq 1 ] || fail "$2: the newer build exited with $status: $(tail -3 "$1")"
}

# refused_quietly ERR WHAT TRIES: a take-over refused for a quiet pane
# (refused_upgrade ERR WHAT): the newer build asked TRIES times (it says
# "asking again in" before each try after the first), never called the pane
# busy, and the older host serves on.
refused_quietly() {
  refused_upgrade "$1" "$2"
  [ "$(grep -c 'asking again in' "$1")" -eq $(($3 - 1)) ] ||
    fail "$2: the newer build did not ask $3 time(s): $(grep 'asking again' "$1")"
  ! grep -q 'busy' "$1" || fail "$2: the refusal called the pane busy"
  alive "$host_pid" || fail "$2: the older host ended"
}

# named_workspace NAME: names workspace 1 NAME, the workspace type_in types
# into, and waits for its pane's shell to note its pid in $work/pids/shell.
named_workspace() {
  typed_workspace=$1
  mkdir -p "$work/pids"
  host_script setup --target workspace <<EOF
{"jsonrpc":"2.0","id":1,"method":"workspace.rename","params":{"workspace":1,"name":"$1"}}
@until-line $stay pane-bound 1
@text 1 echo \$\$ >$work/pids/shell\n
@until $stay $work/pids/shell
EOF
  [ $? -eq 0 ] || { echo "FAIL: the pane was not set up: $(tail -3 "$work/setup")"; exit 1; }
}

# type_in WHAT TEXT [FILE]: types TEXT (C escapes) into pane 1 of the
# workspace of named_workspace and waits for FILE to appear when one is
# given.
type_in() {
  local what=$1 text=$2 file=${3:-}
  {
    echo "@until-line $stay pane-bound 1"
    echo "@text 1 $text"
    [ -z "$file" ] || echo "@until $stay $file"
  } | host_script "type-$what" --target workspace --workspace-name "$typed_workspace" ||
    fail "$what: the text was not typed: $(tail -3 "$work/type-$what")"
}

# interrupt_program WHAT: types Ctrl-C into that pane and waits for the
# program whose pid is in $work/program-WHAT to end.
interrupt_program() {
  type_in "ctrl-c-$1" '\x03'
  wait_for "the program to end at Ctrl-C ($1)" has_ended "$(cat "$work/program-$1")"
}

# mode_asker PATH MODE: a program at PATH that asks its terminal for the
# state of private mode MODE (DECRQM) and writes the answer (1 set, 2
# reset) to the file named by its argument.
mode_asker() {
  cat >"$1" <<EOF
#!/bin/bash
stty -echo -icanon
printf '\033[?$2\$p'
IFS= read -r -d y -t 20 reply
stty echo icanon
reply=\${reply#*;}
printf '%s\n' "\${reply%\\\$}" >"\$1"
EOF
  chmod +x "$1"
}

# take_over_stopped_early DELAY ERR [FROM]: starts $program --daemon
# --take-over in a session of its own, its standard error in ERR, and sends
# it SIGINT DELAY seconds after it began running code of its own: its stop
# signals blocked, or its executable open (it reads itself to name its
# socket), so that no signal lands while the loader and the sanitizers'
# runtime still start it, before any code of the program runs. With FROM
# "exec", DELAY seconds after its exec instead, wherever it then is. Sets
# early_pid to its pid and early_end to its exit status (negative: the
# signal that ended it), or to "serving" when it said it serves on.
take_over_stopped_early() {
  local answer
  answer=$(python3 - "$program" "$1" "$2" "$wait_deadline" "${3:-own}" <<'PY'
import os, signal, subprocess, sys, time
program, delay, err, wait, start = sys.argv[1], float(sys.argv[2]), sys.argv[3], float(sys.argv[4]), sys.argv[5]
# The child starts with the default action, as under a terminal.
signal.signal(signal.SIGINT, signal.SIG_DFL)
with open(err, "wb") as errors:
    # Popen returns once the exec succeeded (it waits for that word from
    # the child), so the delay counts from the program's start.
    child = subprocess.Popen([program, "--daemon", "--take-over", "--quic-port", "-1"], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=errors, start_new_session=True)
execed = time.monotonic()

def own_code_runs():
    if child.poll() is not None:
        return True
    try:
        with open("/proc/%d/status" % child.pid) as status:
            for line in status:
                if line.startswith("SigBlk:") and int(line.split()[1], 16) & (1 << (signal.SIGINT - 1)):
                    return True
        for fd in os.listdir("/proc/%d/fd" % child.pid):
            try:
                if os.path.samefile("/proc/%d/fd/%s" % (child.pid, fd), program):
                    return True
            except OSError:
                pass
    except OSError:
        return True
    return False

until = time.monotonic() + wait
if start == "exec":
    time.sleep(max(0.0, execed + delay - time.monotonic()))
else:
    while not own_code_runs() and time.monotonic() < until:
        time.sleep(0.0005)
    time.sleep(delay)
child.send_signal(signal.SIGINT)
end = None
while end is None and time.monotonic() < until:
    end = child.poll()
    if end is None and "serves on" in open(err, errors="replace").read():
        end = "serving"
    time.sleep(0.02)
print(child.pid, end)
PY
)
  read -r early_pid early_end <<<"$answer"
}

# busy_loops: with TALVENRIK_TEST_BUSY_LOOPS=N in the environment, starts N
# programs that only keep a processor busy, as jobs of the test that end
# with it (end_with_test, or the guardian), so that a test can be run beside
# a machine under full load: TALVENRIK_TEST_BUSY_LOOPS=$(nproc) for one a
# processor. None without it.
busy_loops() {
  local i
  for ((i = 0; i < ${TALVENRIK_TEST_BUSY_LOOPS:-0}; i++)); do
    yes >/dev/null &
  done
}

# busy_printer_in_split: in the host at $host_socket, names workspace 1
# "busy", splits its pane 1 and starts $work/printer (which touches
# $work/printing) in the split pane, found by the shell's own pane number;
# each shell writes its pid under $work/pids. Sets split_pane and shells.
busy_printer_in_split() {
  mkdir -p "$work/pids"
  # The program that keeps printing. Each small write ends inside a control
  # sequence that the next one ends, so a pass in which a busy machine did
  # not run it still finds the pane mid-sequence, never at rest (plain `yes`
  # can look at rest when it misses the host's settle window).
  cat >"$work/printer" <<EOF
#!/bin/bash
echo \$\$ >"$work/pids/\$\$"
printf 'busy\\033['
: >"$work/printing"
while :; do sleep 0.02; printf '0mbusy\\033['; done
EOF
  chmod +x "$work/printer"
  # Workspace "busy": pane 1 and the pane split from it, whose number the
  # split's reply gives; the printer starts in the new pane, found by the
  # shell's own pane number.
  "$client" --via-attach "$program" --socket "$host_socket" --timeout 20000 script --target workspace \
    >"$work/setup" 2>&1 <<EOF
{"jsonrpc":"2.0","id":1,"method":"workspace.rename","params":{"workspace":1,"name":"busy"}}
{"jsonrpc":"2.0","id":2,"method":"workspace.split","params":{"pane":1,"orientation":"vertical","ratio":0.5}}
@until-line $stay pane-bound 2
@text 1 echo \$\$ >$work/pids/shell-1; echo \$TALVENRIK_PANE >$work/pane-1\n
@text 2 echo \$\$ >$work/pids/shell-2; echo \$TALVENRIK_PANE >$work/pane-2\n
@until $stay $work/pane-1
@until $stay $work/pane-2
EOF
  [ $? -eq 0 ] || { echo "FAIL: the panes were not set up: $(tail -3 "$work/setup")"; exit 1; }
  split_pane=$(sed -n 's/^reply .*"id":2,"result":{"pane":"pane:\([0-9]*\)".*/\1/p' "$work/setup")
  [ -n "$split_pane" ] || { echo "FAIL: the split named no pane: $(grep '^reply' "$work/setup")"; exit 1; }
  # The binding whose shell runs in the split pane starts the printer.
  binding=1
  [ "$(cat "$work/pane-1")" = "$(cat "$work/pane-2")" ] && fail "both bindings reach one pane"
  grep -q ":$split_pane\$\|[^0-9]$split_pane\$\|^$split_pane\$" "$work/pane-2" && binding=2
  "$client" --via-attach "$program" --socket "$host_socket" --timeout 20000 script --target workspace \
    --workspace-name busy >"$work/start-printer" 2>&1 <<EOF
@until-line $stay pane-bound 2
@text $binding $work/printer\n
@until $stay $work/printing
EOF
  [ $? -eq 0 ] || { echo "FAIL: the printer did not start: $(tail -3 "$work/start-printer")"; exit 1; }
  shells=$(cat "$work/pids"/*)
}

# refused_as_busy: a newer build (upgrade) is refused six times for the
# printer of busy_printer_in_split, names that pane and what to do, and the
# older host (host_pid, its log host_log) names it too and serves on.
refused_as_busy() {
  refused_upgrade "$work/busy.err" busy
  [ "$(grep -c '^talvenrik-host: a pane of .* is still busy; asking again in [0-9]* ms (try [0-9] of 6)$' "$work/busy.err")" -eq 5 ] ||
    fail "the newer build did not ask six times"
  line_in "$work/busy.err" "^talvenrik-host: pane $split_pane of workspace 1 \"busy\" \(session [0-9]+, running printer\) was still busy at each of 6 tries; stop its program \(Ctrl-C in that pane\) or wait until it is quiet, then start the take-over again$" ||
    fail "the refusal did not name the busy pane and what to do"
  line_in "$work/busy.err" "^talvenrik-host: no host handed its sessions over; this host exits$" ||
    fail "the newer build did not say it exits"
  line_in "$host_log" "^talvenrik-host: handover to process $successor: the busy pane is pane $split_pane of workspace 1 \"busy\" " ||
    fail "the older host's log did not name the busy pane: $(tail -5 "$host_log")"
  alive "$host_pid" || fail "the older host ended"
}

# first_shell SOCKET NAME: opens workspace NAME of the host at SOCKET and
# sets shell_pid to the pid of the shell of its first pane.
first_shell() {
  "$client" --via-attach "$program" --socket "$1" --timeout 20000 script --target workspace \
    --workspace-name "$2" >"$work/arrange" 2>&1 <<EOF
@until-line $stay pane-bound 1
@text 1 echo \$\$ >$work/pid-1\n
@until $stay $work/pid-1
EOF
  shell_pid=$(cat "$work/pid-1" 2>/dev/null)
  [ -n "$shell_pid" ] || { cat "$work/arrange"; echo "FAIL: no shell"; exit 1; }
}

# The app drives the pane while the program $work/writes.py runs there under
# python3: it waits for the program's answers ($work/writes.answers) and for
# one clipboard effect, and leaves what it received in $work/app. An app that
# does not end well fails the test.
app_runs_clipboard_writes() {
  touch_when_logged "$work/app" '^effect [0-9]+ .*"type":5[,}]' "$work/app.effect" &
  "$client" --via-attach "$program" --timeout "$stay" script --target workspace >"$work/app" 2>&1 <<APP
@until-line $stay pane-bound 1
@text 1 python3 $work/writes.py $work/writes $wait_deadline\r
@until $stay $work/writes.answers
@until $stay $work/app.effect
@bye
APP
  local status=$?
  say "the app ($status)"
  cat "$work/app" >>"$work/log"
  [ "$status" -eq 0 ] || fail "the app ended with status $status: $(tail -3 "$work/app")"
}
