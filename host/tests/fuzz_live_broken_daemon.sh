#!/bin/bash
# The live fuzzer fails against a broken daemon, naming what it found:
#   - one that stops in the middle of a round with status 0 (a stop signal,
#     which its log names, not the end of its last session);
#   - one whose panes never run what is typed at them (their shell reads
#     nothing), so that no byte the round made reaches a terminal;
#   - one that kills every pane's program during every round (it then stops
#     as an idle daemon, which no call of the round that named its anchor's
#     session explains): found in each of three rounds, the run going on;
#   - one that stalls once a round's caller is on and before it calls,
#     leaving the well-formed calls it owes at once unanswered;
#   - one that does not end at the run's final SIGTERM, and one that dies
#     there instead of ending with status 0;
#   - one that, started again after it stopped in a round, can no longer
#     start the session that keeps it running (its shells end at once): the
#     next round begins without its anchor;
#   - one that refuses every take-over, and one that loses each pane's
#     screen and history as it is taken over: a take-over round finds them.
# Those that run the real daemon broken stand in for it through --host: a
# wrapper that runs the real one; the others are the fuzzer's own
# stand-ins, FUZZ_LIVE_STAND_IN. The runs go side by side.
#
# usage: fuzz_live_broken_daemon.sh FUZZ_LIVE HOST_EXECUTABLE HOST_CLIENT CATALOGUE_DUMP
set -u

here=$(dirname "$0")
. "$here/outside_common.sh"
private_home fuzz-live-broken
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
fuzz=$1 host=$2 client=$3 catalogue=$4

# Once the daemon has a pane beside the fuzzer's anchor session, the round
# is under way: a watcher outside its tree stops it there and then.
stop_in_round='
  daemon=$$
  ( (
    until [ "$(cat /proc/$daemon/task/*/children 2>/dev/null | wc -w)" -ge 2 ]; do
      kill -0 $daemon 2>/dev/null || exit 0
      sleep 0.1
    done
    kill -TERM $daemon
  ) & )'

# stops-mid-round: stopped in the round.
cat >"$work/stops-mid-round" <<EOF
#!/bin/bash
if [ "\$1" = --daemon ]; then
$stop_in_round
fi
exec "$host" "\$@"
EOF
# no-shell: the daemon's panes start a shell that reads nothing, set as a
# person sets theirs.
printf '#!/bin/sh\nexec sleep 100000\n' >"$work/sink-shell"
cat >"$work/no-shell" <<EOF
#!/bin/bash
[ "\$1" = --daemon ] && export SHELL="$work/sink-shell"
exec "$host" "\$@"
EOF
# loses-its-shells: the first daemon is stopped in the round; every later
# one starts shells that end at once.
printf '#!/bin/sh\nexit 0\n' >"$work/gone-shell"
cat >"$work/loses-its-shells" <<EOF
#!/bin/bash
if [ "\$1" = --daemon ]; then
  if [ -e "$work/started-once" ]; then
    export SHELL="$work/gone-shell"
  else
    : >"$work/started-once"
$stop_in_round
  fi
fi
exec "$host" "\$@"
EOF
# refuses-take-over: a newer build never takes the sessions.
cat >"$work/refuses-take-over" <<EOF
#!/bin/bash
for word in "\$@"; do
  [ "\$word" = --take-over ] && { echo "talvenrik-host: no host handed its sessions over; this host exits" >&2; exit 1; }
done
exec "$host" "\$@"
EOF
chmod +x "$work/stops-mid-round" "$work/no-shell" "$work/sink-shell" "$work/gone-shell" "$work/loses-its-shells" \
  "$work/refuses-take-over"

# case_run BROKEN FINDING ROUNDS STAND_IN [ARGUMENTS...]: a run of ROUNDS
# rounds (going on after each finding) against the daemon BROKEN (a wrapper
# above, or the real one with the stand-in STAND_IN), in the background;
# ARGUMENTS come last and so override the common ones.
cases=()
case_run() {
  local broken=$1 finding=$2 rounds=$3 stand_in=$4 executable=$host
  shift 4
  [ -x "$work/$broken" ] && executable=$work/$broken
  FUZZ_LIVE_STAND_IN=$stand_in python3 "$fuzz" --rounds "$rounds" --keep-going --panes 2 --seed 11 --no-crowds \
    --describe-ms 3000 --host "$executable" --client "$client" --catalogue "$catalogue" --out "$work/runs-$broken" \
    "$@" >"$work/$broken.out" 2>&1 &
  cases+=("$broken $finding $rounds $!")
}
case_run stops-mid-round daemon-ended 1 "" --round-seconds 4
case_run no-shell marker-missing 1 "" --round-seconds 4
case_run kills-panes daemon-ended 3 kill-panes:1 --round-seconds 4
# Seed 13's round has one caller, whose first call it waits on is owed at
# once (its ninth waits for a person's approval, which may rightly wait).
case_run stalls unanswered 1 stall --round-seconds 8 --seed 13
case_run hangs-at-stop stop-hung 1 hang-at-stop --round-seconds 4
case_run dies-at-stop stop-status 1 die-at-stop --round-seconds 4
case_run loses-its-shells no-anchor 2 "" --round-seconds 4
case_run refuses-take-over take-over-refused 1 "" --take-over-every 1
# Seed 16's take-over round leaves no pane holding what a handover cannot
# record: its hop comes at the first try, whatever a refusal would say.
case_run clears-at-hop twin-mismatch 1 clear-at-hop --take-over-every 1 --panes 3 --seed 16

for each in "${cases[@]}"; do
  read -r broken finding rounds pid <<<"$each"
  out=$work/$broken.out
  wait "$pid"
  status=$?
  [ "$status" = 1 ] || fail "against $broken the fuzzer ended with status $status, not 1: $(tail -5 "$out")"
  grep -qE "^    $finding: " "$out" || fail "against $broken the fuzzer did not find $finding: $(tail -8 "$out")"
  grep -qE "^fuzz-live: $rounds rounds, .* [1-9][0-9]* finding" "$out" ||
    fail "against $broken the fuzzer's closing line counts no finding in $rounds rounds: $(tail -3 "$out")"
  # What the daemon does in every round is found in every round.
  found=$(grep -cE "^fuzz-live: FINDING in round [0-9]+ " "$out")
  [ "$broken" != kills-panes ] || [ "$found" = "$rounds" ] ||
    fail "against $broken the fuzzer found something in $found of $rounds rounds: $(grep -E '^fuzz-live: (round|FINDING)' "$out")"
done

[ "$failures" -eq 0 ] && echo "PASS" || echo "FAILURES: $failures"
exit "$failures"
