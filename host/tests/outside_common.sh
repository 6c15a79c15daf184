# What the tests that drive a real host from outside share: a private home,
# counting failures, waiting for a condition and stopping the daemon they
# started.

failures=0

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
# was not yet waited for counts as gone).
has_ended() { ! ps -o stat= -p "$1" 2>/dev/null | grep -qv Z; }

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

# stop_process PID: asks the process to end, and makes it when it has not
# within the deadline.
stop_process() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || return 0
  local until=$((SECONDS + wait_deadline))
  while ! has_ended "$pid"; do
    if [ "$SECONDS" -ge "$until" ]; then
      kill -9 "$pid" 2>/dev/null
      return 0
    fi
    sleep 0.05
  done
}

# private_home NAME: sets $work to a new temporary directory holding HOME and
# the control directory, with a plain shell, and lets programs other than the
# person's app connect without a token.
private_home() {
  work=$(mktemp -d "/tmp/talvenrik-$1-XXXXXX")
  export HOME=$work/home
  export TALVENRIK_HOME=$work/control
  export SHELL=/bin/sh
  export ENV=/dev/null
  export TALVENRIK_REQUIRE_TOKEN=0
  mkdir -p "$HOME" "$TALVENRIK_HOME"
  write_parsed_mark "$work/parsed.sh"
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
