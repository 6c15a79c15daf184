#!/bin/bash
# The README's "Drive it from a script" example, taken from README.md as it
# stands and run as written (its ./build paths lead to the built programs),
# twice in a row on one host: each run exits 0, prints the lines the README
# names, captures what it typed and splits the pane of its own workspace,
# not the first run's. And the bare executable prints a usage that names
# every mode and option a person gives.
#
# usage: readme_script_from_outside.sh README HOST_EXECUTABLE HOST_CLIENT
set -u

readme=$1
host=$2
client=$3
. "$(dirname "$0")/outside_common.sh"
private_home readme-script
# A person's own shell: the example connects as the person's app. Each
# answer may take as long as any wait of the tests (a person's machine is
# not this busy).
unset TALVENRIK_REQUIRE_TOKEN
export HOST_CLIENT_TIMEOUT_MS=$((wait_deadline * 1000))

trap 'stop_process "$(daemon_pid)"; [ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
start_json_eval

# The section's first indented block, without its indent.
awk '/^## Drive it from a script$/ { section = 1; next }
     section && /^## / { exit }
     section && /^    / { block = 1; print substr($0, 5); next }
     section && block && !/^$/ { exit }' "$readme" >"$work/example.sh"
grep -q 'host-client' "$work/example.sh" || { echo "FAIL: no example under \"Drive it from a script\""; exit 1; }

mkdir -p "$work/tree/build/tools"
ln -s "$(realpath "$host")" "$work/tree/build/talvenrik-host"
ln -s "$(realpath "$client")" "$work/tree/build/tools/host-client"

# reply_of RUN ID: the result of the reply with ID in RUN's output.
reply_of() { sed -n "s/^reply \(.*\"id\":$2,\"result\".*\)$/\1/p" "$work/run$1.out" | head -n 1; }
# last_structure RUN W: the last structure record of workspace W in RUN's output.
last_structure() { sed -n "s/^structure \(.*\"workspace\":$2,.*\)$/\1/p" "$work/run$1.out" | tail -n 1; }

for run in 1 2; do
  (cd "$work/tree" && bash "$work/example.sh") >"$work/run$run.out" 2>"$work/run$run.err"
  status=$?
  [ "$status" = 0 ] || fail "run $run: status $status: $(cat "$work/run$run.err")"
  for line in '^welcome ' '^pane-bound 1 ' '^reply \{' '^structure \{'; do
    grep -qE -- "$line" "$work/run$run.out" || fail "run $run: no line matches $line"
  done
  grep -q '^frame kind=WorkspaceStructure ' "$work/run$run.out" && fail "run $run: a structure record printed as a bare frame"
  for id in 1 2 3 4; do
    [ -n "$(reply_of $run $id)" ] || fail "run $run: no result for call $id"
  done
  capture=$(reply_of $run 2)
  [ "$(json_eval '"hello from a script" in r["result"]["text"]' "$capture")" = True ] ||
    fail "run $run: the capture does not hold what was typed: $capture"

  # The split made the new pane beside this run's own pane, in this run's
  # own workspace.
  workspace[run]=$(sed -n 's/^welcome .* workspace=\([0-9]*\) .*/\1/p' "$work/run$run.out" | head -n 1)
  split=$(json_eval 'r["result"]["pane"]' "$(reply_of $run 3)")
  record=$(last_structure $run "${workspace[run]}")
  panes=$(json_eval '" ".join("pane:%d" % p["pane"] for p in r["panes"])' "$record")
  case " $panes " in
    *" $split "*) ;;
    *) fail "run $run: the split's $split is not in workspace ${workspace[run]} ($panes)" ;;
  esac
  [ "$(json_eval 'r["count"]' "$record")" = 2 ] || fail "run $run: workspace ${workspace[run]} is not two panes: $record"
done
[ "${workspace[1]}" != "${workspace[2]}" ] || fail "both runs had workspace ${workspace[1]}"

# The second run left the first run's workspace as it was (a record of it
# that came to the second run, following the sessions' state, lists two
# panes).
while IFS= read -r record; do
  [ "$(json_eval 'r["count"]' "$record")" = 2 ] || fail "the first run's workspace ${workspace[1]} changed: $record"
done < <(sed -n "s/^structure \(.*\"workspace\":${workspace[1]},.*\)$/\1/p" "$work/run2.out")

# The bare executable prints its usage, which names every mode and option.
"$host" >"$work/usage.out" 2>"$work/usage.err"
status=$?
[ "$status" = 2 ] || fail "the bare executable: status $status"
for option in --daemon --attach --ensure-daemon --columns --rows --quic-port --socket --take-over --quic-bootstrap \
  --version; do
  grep -q -- "$option\b" "$work/usage.err" || fail "the usage does not name $option: $(cat "$work/usage.err")"
done
"$host" --version >"$work/version.out" 2>&1
grep -qxE '0\.[0-9]+\.[0-9]+ \([0-9a-f]{8}\)' "$work/version.out" || fail "--version: $(cat "$work/version.out")"

[ "$failures" -eq 0 ] && echo "PASS" || echo "FAILURES: $failures"
exit "$failures"
