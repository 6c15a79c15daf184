#!/bin/bash
# An app that comes back with its resume record (`host-client
# --resume-blob`) after each lost connection finds its attachment again
# and starts nothing: coming back for the workspace target, for the
# default target and for the workspace it names, the host keeps the same
# workspaces and the same shells. A record whose pane is gone is refused,
# not answered with a new shell.
#
# usage: resume_comeback_from_outside.sh HOST_EXECUTABLE HOST_CLIENT
set -u

host=$1
client=$2
. "$(dirname "$0")/outside_common.sh"
private_home resume-comeback

trap 'stop_process "$(daemon_pid)"; rm -rf "$work"' EXIT

dir=$work/records
mkdir -m 700 "$dir"
record=$dir/app.tvkr

# record WELCOME PANE: stores the app's record from the identities of a
# saved Welcome and its pane's identity (wire-order hex), and reads its
# resume blob back into $work/blob.
record() {
  local saved=$1 pane=$2
  field() { sed -n "s/^$1=//p" "$saved"; }
  perl -e '
    binmode STDOUT;
    print join("", map { pack("H*", $_) } @ARGV), pack("Q<CQ<Q<L<", 0, 255, 0, 0, 0);' -- \
    "$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')" "$(field client)" "$(field attachment)" \
    "$(field resume-key)" "$pane" | "$host" resume-record write "$record" 2>"$work/err" ||
    fail "write of the app's record: $(cat "$work/err")"
  "$host" resume-record read "$record" >"$work/blob" 2>"$work/err" || fail "read of the app's record: $(cat "$work/err")"
}

# census: "workspaces W sessions S shells P": the host's workspaces and
# sessions as a control connection lists them, and the processes the host
# started (the panes' shells).
census() {
  local reply
  reply=$("$client" --via-attach "$host" --timeout 20000 call host.sessions.subscribe 2>&1 |
    sed -n 's/^reply \(.*"result".*\)$/\1/p' | head -n 1)
  printf 'workspaces %s sessions %s shells %s\n' "$(json_eval 'len(r["result"]["workspaces"])' "$reply")" \
    "$(json_eval 'len(r["result"]["paneRevisions"])' "$reply")" "$(ps -o pid= --ppid "$(daemon_pid)" | wc -l)"
}
start_json_eval

"$host" --ensure-daemon --quic-port -1 >/dev/null 2>&1 || { echo "FAIL: the daemon did not start"; exit 1; }
"$client" --via-attach "$host" --save-welcome "$work/welcome" --timeout 20000 script --target workspace \
  >"$work/out" 2>"$work/err" <<EOF
@until-line $((wait_deadline * 1000)) pane-bound 1
EOF
grep -q "^welcome .*admitted=yes" "$work/out" || fail "no admitted Welcome: $(cat "$work/out" "$work/err")"
pane=$(sed -n 's/^pane-bound 1 \([0-9a-f]\{32\}\)$/\1/p' "$work/out")
[ -n "$pane" ] || { echo "FAIL: no pane binding 1: $(head -c 2000 "$work/out")"; exit 1; }
workspace=$(sed -n 's/^welcome .* workspace=\([0-9]*\) .*/\1/p' "$work/out" | head -n 1)
[ -n "$workspace" ] && [ "$workspace" != 0 ] || fail "the Welcome named no workspace: $(grep '^welcome' "$work/out")"
before=$(census)
echo "before the comebacks: $before"
[ "$before" = "workspaces 1 sessions 1 shells 1" ] ||
  fail "the app's first connection did not leave one workspace with one shell: $before"

# Three comebacks, each after the connection before was lost, each with
# the record of the Welcome before it (the resume key changes each time).
saved=$work/welcome
round=0
for form in "--target workspace" "" "--workspace $workspace"; do
  round=$((round + 1))
  record "$saved" "$pane"
  # shellcheck disable=SC2086
  "$client" --via-attach "$host" --resume-blob "$work/blob" --save-welcome "$work/welcome$round" --timeout 20000 \
    greet $form >"$work/out" 2>"$work/err"
  grep -q "^welcome .*admitted=yes" "$work/out" ||
    fail "comeback $round (${form:-the default target}) was not welcomed: $(cat "$work/out" "$work/err")"
  [ "$(grep '^attachment=' "$work/welcome")" = "$(grep '^attachment=' "$work/welcome$round" 2>/dev/null)" ] ||
    fail "comeback $round (${form:-the default target}) did not find its attachment again"
  after=$(census)
  [ "$after" = "$before" ] || fail "comeback $round (${form:-the default target}) left $after, not $before"
  saved=$work/welcome$round
done

# The pane's shell ends (a second workspace keeps the host serving):
# coming back to it is refused, and starts no shell in its place.
shell=$(ps -o pid= --ppid "$(daemon_pid)" | tr -d ' ')
"$client" --via-attach "$host" --timeout 20000 script >"$work/out" 2>"$work/err" <<EOF
@until-line $((wait_deadline * 1000)) pane-bound 1
EOF
[ "$(census)" = "workspaces 2 sessions 2 shells 2" ] || fail "the second workspace did not come: $(census)"
kill -KILL "$shell"
one_left() { case $(census) in *" sessions 1 shells 1") return 0 ;; *) return 1 ;; esac; }
wait_for "the first pane's session to end" one_left
left=$(census)
record "$saved" "$pane"
"$client" --via-attach "$host" --resume-blob "$work/blob" --timeout 20000 greet >"$work/out" 2>"$work/err"
status=$?
[ "$status" = 1 ] && grep -q "^farewell code=19 " "$work/out" ||
  fail "the comeback to a pane that is gone was not refused with code 19 ($status): $(cat "$work/out" "$work/err")"
[ "$(census)" = "$left" ] || fail "the comeback to a pane that is gone left $(census), not $left"

[ "$failures" = 0 ] || exit 1
echo "resume comeback from outside: ok"
