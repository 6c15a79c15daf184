# The person's app kept on while a script typed into a pane runs: for the
# tests that wait for the file such a script leaves at its end.

# app_until DONE OUTPUT INPUT ARGS...: host-client ($client) with ARGS reads
# its script lines from INPUT until the file DONE exists (at most sixty
# seconds) and is ended then; what it printed is in OUTPUT. False when DONE
# never came.
app_until() {
  local done=$1 output=$2 input=$3 pid
  shift 3
  "$client" "$@" <"$input" >"$output" 2>&1 &
  pid=$!
  for _ in $(seq 1 600); do
    [ -e "$done" ] && break
    sleep 0.1
  done
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  [ -e "$done" ]
}
