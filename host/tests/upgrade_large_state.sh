#!/bin/bash
# Upgrading a host that keeps all a client may store, seen from outside. A
# workspace of 16 panes, each of whose programs sets a title of 1024 bytes
# and reports a directory of 4000, is recorded by the host; a client then
# names its tabs, labels and tags its objects until the host refuses, by
# the rule that bounds what an upgrade carries, and that refusal names it.
# The host's records file is then far past what one upgrade carries. Two
# newer builds in a row must each take every session: the older host
# leaves out what does not fit by its rule and says so, never refuses; the
# client's names, labels and tags all travel (the host still refuses one
# byte more after both upgrades).
#
# usage: upgrade_large_state.sh HOST_EXECUTABLE HOST_CLIENT
set -u

built=$1
client=$2
here=$(dirname "$0")
. "$here/outside_common.sh"
private_home upgrade-large-state

install_program "$built" "$work/pid-*"
stay=$((wait_deadline * 1000))
panes=16

# What each pane's program says: a long title and a long directory, then a
# mark that it said it.
cat >"$work/say.sh" <<'EOF'
title=$(printf '%1024s' '' | tr ' ' T)
directory=$(printf '%3999s' '' | tr ' ' d)
printf '\033]2;%s\007\033]7;file://localhost/%s\007' "$title" "$directory"
: >"$1"
EOF

start_host "the first host"
first_shell "$host_socket" big
{
  pane_requests "$panes"
  # Bound in order, the last after the last request.
  echo "@until-line $stay pane-bound $panes"
  for ((i = 1; i <= panes; i++)); do echo "@text $i sh $work/say.sh $work/said-$i\\n"; done
  echo "@until $stay $work/said-$panes"
} | host_script arrange --target workspace --workspace-name big || fail "the panes were not made"
said() { [ "$(ls "$work"/said-* 2>/dev/null | wc -l)" -ge "$panes" ]; }
wait_for "every pane to set its title" said

# A client stores all it may: tab names, labels and tags, until refused.
python3 - "$program" "$client" "$work/filled" <<'EOF' || fail "the client could not fill the host: $(cat "$work/filled")"
import json, subprocess, sys
host, client, out = sys.argv[1:4]
session = subprocess.Popen([client, "--via-attach", host, "--timeout", "20000", "script", "--target", "control"],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
log = open(out, "w")
calls = 0
ALLOWANCE = "65536 bytes"
def call(method, params):
    """The refusal's message, or None when the call went through."""
    global calls
    calls += 1
    session.stdin.write(json.dumps({"jsonrpc": "2.0", "id": calls, "method": method, "params": params}) + "\n")
    session.stdin.flush()
    for line in session.stdout:
        if line.startswith("reply "):
            reply = json.loads(line[len("reply "):])
            refused = reply.get("error", {}).get("message")
            if refused is not None:
                print(method, json.dumps(params)[:60], "refused:", refused, file=log)
            return refused
    sys.exit("no reply")
# Every tab, then tags and labels on every object that lives, until the
# host refuses by the allowance.
objects = [f"{kind}:{n}" for n in range(1, 33) for kind in ("pane", "session", "tab", "window", "workspace")]
named = sum(call("tab.rename", {"tab": t, "name": "n" * 4096}) is None for t in range(1, 33))
tags = [f"{i:02d}" + "t" * 62 for i in range(16)]
by_allowance = 0
for target in objects:
    by_allowance += ALLOWANCE in (call("tags.set", {"object": target, "tags": tags}) or "")
spare = []
for target in objects:
    refused = call("label.set", {"object": target, "label": "l" * 64})
    if refused is not None and ALLOWANCE in refused:
        spare.append(target)
# Shorter labels on the objects refused, until not one byte is left.
for size in range(63, 0, -1):
    while spare and call("label.set", {"object": spare[0], "label": "s" * size}) is None:
        spare.pop(0)
print("tabs named", named, "refused by the allowance", by_allowance, "spare", spare[:1], file=log)
open(out + ".spare", "w").write(spare[0] if spare else "")
sys.exit(0 if spare and by_allowance else 1)
EOF
say "filled: $(cat "$work/filled" | tail -3)"

# The host records the workspace with its titles, labels and tags beside
# the client's texts, which alone fill what one upgrade carries of them.
titles=$(printf '%1024s' '' | tr ' ' T)
recorded() { grep -qaF "$titles" "$host_socket.layouts" 2>/dev/null; }
wait_for "the records file to hold the titles" recorded
say "records file: $(stat -c %s "$host_socket.layouts") bytes"

# check_one_more HOP: a label of one byte on an object the filling left
# without one is still refused by the rule: every name, label and tag
# arrived.
check_one_more() {
  host_script "more-$1" --target control <<EOF
{"jsonrpc":"2.0","id":1,"method":"label.set","params":{"object":"$(cat "$work/filled.spare")","label":"m"}}
EOF
  line_in "$work/more-$1" '"id":1,"error":.*65536 bytes' ||
    fail "hop $1: the names, labels and tags did not all arrive: $(grep '"id":1' "$work/more-$1")"
}
check_one_more 0

# renamed LETTER: the first tab takes a name as long as before, of LETTER,
# and the host records the workspace again (the record keeps 1024 bytes of
# a tab's name).
renamed() {
  host_script "rename-$1" --target control <<EOF || fail "tab 1 was not renamed to $1: $(grep reply "$work/rename-$1")"
{"jsonrpc":"2.0","id":1,"method":"tab.rename","params":{"tab":1,"name":"$(printf '%4096s' '' | tr ' ' "$1")"}}
EOF
  # A successor keeps the records file of the host it took over.
  record_names() { cat "$TALVENRIK_HOME"/*.layouts 2>/dev/null | grep -qaF "$(printf '%1024s' '' | tr ' ' "$1")"; }
  wait_for "the records file to name tab 1 with $1" record_names "$1"
}

for hop in 1 2; do
  renamed "$(echo x y | cut -d' ' -f"$hop")"
  older_log=$host_log
  take_over_hop "$hop" || break
  line_in "$work/take-$hop.err" "refused|kept its sessions" && fail "hop $hop: $(cat "$work/take-$hop.err")"
  line_in "$host_log" "^talvenrik-host: took $panes sessions from process $older in [0-9]+ ms$" ||
    fail "hop $hop: the host did not take $panes sessions: $(tail -5 "$host_log")"
  line_in "$older_log" "refused|abandoned" && fail "hop $hop: $(grep 'refused\|abandoned' "$older_log")"
  say "hop $hop left out: $(grep 'left out' "$older_log")"
  line_in "$older_log" "^talvenrik-host: handover to process [0-9]+: left out the record of the live workspace \"big\"; the successor records it again from its panes, so that the successor takes the rest$" ||
    fail "hop $hop: the older host did not say what it left out: $(tail -5 "$older_log")"
  check_one_more "$hop"
done
reaches_shell served big "$host_socket"

end_test "upgrade of a host that keeps all it may"
