#!/bin/bash
# The live fuzzer fails against a broken daemon, naming what it found: one
# that stops in the middle of a round with status 0 (a stop signal, which
# its log names, not the end of its last session), one whose panes never
# run what is typed at them (their shell reads nothing), so that no byte the
# round made reaches a terminal, and one that kills every pane's program
# during the round (it then stops as an idle daemon, which no call of the
# round that named its anchor's session explains). The first two stand in
# for the daemon through --host: a wrapper that runs the real one, broken
# so; the last is the fuzzer's own stand-in, FUZZ_LIVE_STAND_IN.
#
# usage: fuzz_live_broken_daemon.sh FUZZ_LIVE HOST_EXECUTABLE HOST_CLIENT CATALOGUE_DUMP
set -u

here=$(dirname "$0")
. "$here/outside_common.sh"
private_home fuzz-live-broken
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
fuzz=$1 host=$2 client=$3 catalogue=$4

# stops-mid-round: once the daemon has a pane beside the fuzzer's anchor
# session, the round is under way: a watcher outside its tree stops it
# there and then.
cat >"$work/stops-mid-round" <<EOF
#!/bin/bash
if [ "\$1" = --daemon ]; then
  daemon=\$\$
  ( (
    until [ "\$(cat /proc/\$daemon/task/*/children 2>/dev/null | wc -w)" -ge 2 ]; do
      kill -0 \$daemon 2>/dev/null || exit 0
      sleep 0.1
    done
    kill -TERM \$daemon
  ) & )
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
chmod +x "$work/stops-mid-round" "$work/no-shell" "$work/sink-shell"

for case in "stops-mid-round daemon-ended" "no-shell marker-missing" "kills-panes daemon-ended"; do
  read -r broken finding <<<"$case"
  executable=$work/$broken stand_in=
  [ "$broken" = kills-panes ] && executable=$host stand_in=kill-panes:1
  FUZZ_LIVE_STAND_IN=$stand_in python3 "$fuzz" --rounds 1 --round-seconds 4 --panes 2 --seed 11 --no-crowds \
    --describe-ms 3000 --host "$executable" --client "$client" --catalogue "$catalogue" --out "$work/runs-$broken" \
    >"$work/$broken.out" 2>&1
  status=$?
  [ "$status" = 1 ] || fail "against $broken the fuzzer ended with status $status, not 1: $(tail -5 "$work/$broken.out")"
  grep -qE "^    $finding: " "$work/$broken.out" ||
    fail "against $broken the fuzzer did not find $finding: $(tail -8 "$work/$broken.out")"
  grep -qE "^fuzz-live: 1 rounds, .* [1-9][0-9]* finding" "$work/$broken.out" ||
    fail "against $broken the fuzzer's closing line counts no finding: $(tail -3 "$work/$broken.out")"
done

[ "$failures" -eq 0 ] && echo "PASS" || echo "FAILURES: $failures"
exit "$failures"
