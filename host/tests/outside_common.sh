# What the tests that drive a real host from outside share: a private home,
# counting failures and stopping the daemon they started.

failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# stop_process PID: asks the process to end, and makes it after five seconds.
stop_process() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.05
  done
  kill -9 "$pid" 2>/dev/null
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
}
