#!/bin/bash
# What a program in a pane says reaches an app that catches up with the host
# rather than watching the pane: the real daemon in a private home, host-client
# as the app. host.refresh hands over the pane's screen as a checkpoint (and
# none to an app that holds it already) and names the program that runs in
# the pane; the event log has the program's new title and the bell it rang
# while no app was attached.
#
# usage: pane_catch_up_from_outside.sh HOST_EXECUTABLE HOST_CLIENT SNAPSHOT_CHECK
set -u

program=$1
client=$2
snapshot_check=$3
. "$(dirname "$0")/outside_common.sh"
private_home pane-catch-up
end_with_test
start_json_eval
stay=$((wait_deadline * 1000))

start_host "the host"

# The app attaches to a new workspace and types one line: a title, a screen
# mark, and a bell rung once the app has gone; then the shell waits in the
# foreground on a program of its own. The app leaves once the line was taken.
host_script typed --target workspace --workspace-name catch <<EOF
@until-line $stay pane-bound 1
@text 1 printf '\\\\033]2;deploy-%s\\\\007' \$((6*7)); echo SCREEN\$((2+3)); echo \$\$ >$work/shell; tty >$work/tty; (until [ -e $work/left ]; do sleep 0.05; done; printf '\\\\a'; : >$work/rang) & sleep 47\n
@until-screen $stay 1 SCREEN5
@bye
EOF
[ $? -eq 0 ] || fail "the first app did not end well: $(tail -3 "$work/typed")"
: >"$work/left"
wait_for_file "$work/rang"

# sleep_in_front: the shell's child `sleep 47` leads the terminal's
# foreground process group.
sleep_in_front() {
  local shell stat entry fields
  shell=$(cat "$work/shell" 2>/dev/null) || return 1
  for entry in /proc/[0-9]*/stat; do
    { IFS= read -r stat <"$entry"; } 2>/dev/null || continue
    [[ $stat == *"(sleep) "* ]] || continue
    read -ra fields <<<"${stat##*) }"
    # After the name: state, ppid, pgrp, session, tty, tpgid.
    [ "${fields[1]}" = "$shell" ] && [ "${fields[2]}" = "${fields[5]}" ] && return 0
  done
  return 1
}
wait_for "the shell's sleep to run in the foreground" sleep_in_front

# An app that comes back looks at the pane: binding it has the host look at
# what runs there. host.refresh lists the pane with its facts.
host_script listed --target workspace --workspace-name catch <<EOF
@until-line $stay pane-bound 1
{"jsonrpc":"2.0","id":1,"method":"host.refresh"}
EOF
refresh=$(grep -m1 '^reply {"jsonrpc":"2.0","id":1,' "$work/listed" | cut -d' ' -f2-)
pane=$(json_eval '[p["paneID"] for p in r["result"]["panes"] if p["sessionID"] == 1][0]' "$refresh")
isHex() { [[ $1 =~ ^[0-9a-f]{32}$ ]]; }
isHex "$pane" || fail "host.refresh does not list session 1's pane: $refresh"

# The pane's facts lead with its title, directories, document, the two forms
# of what runs in the foreground, the program of the pane, its terminal.
facts=$(json_eval '__import__("base64").b64decode([p["facts"] for p in r["result"]["panes"] if p["sessionID"] == 1][0]).hex()' "$refresh")
summary=$(python3 - "$facts" <<'PY'
import sys
data = bytes.fromhex(sys.argv[1])
at = 4
texts = []
for _ in range(8):
    length = shift = 0
    while True:
        byte = data[at]
        at += 1
        length |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            break
    texts.append(data[at:at + length].decode())
    at += length
print("\t".join([texts[4], texts[6], texts[7]]))
PY
)
IFS=$'\t' read -r foreground pane_program tty <<<"$summary"
pane_tty=$(cat "$work/tty")
[[ $foreground == sleep* ]] || fail "the pane's foreground is described as \"$foreground\", not the sleep"
[ "$pane_program" = sh ] || fail "the pane's program is named \"$pane_program\", not sh"
[ -n "$tty" ] && [ "$tty" = "${pane_tty##*/}" ] || fail "the pane's terminal is named \"$tty\", not as $pane_tty"

# The screen comes as a checkpoint that restores to what the pane shows; an
# app that holds that checkpoint is sent none.
host_script screen --target workspace --workspace-name catch <<EOF
{"jsonrpc":"2.0","id":2,"method":"host.refresh","params":{"screenPane":"$pane"}}
EOF
refresh=$(grep -m1 '^reply {"jsonrpc":"2.0","id":2,' "$work/screen" | cut -d' ' -f2-)
revision=$(json_eval 'r["result"]["screen"]["revision"] if r["result"]["screen"]["paneID"] == "'"$pane"'" else ""' \
  "$refresh")
isHex "$revision" || fail "host.refresh with the pane's identity serves no screen: ${refresh:0:400}"
json_eval 'r["result"]["screen"]["checkpoint"]' "$refresh" | base64 -d >"$work/checkpoint" 2>/dev/null
"$snapshot_check" "$work/checkpoint" >"$work/restored" 2>&1 || fail "the checkpoint does not restore: $(cat "$work/restored")"
grep -qx 'SCREEN5 *' "$work/restored" || fail "the restored screen lacks SCREEN5: $(cat "$work/restored")"
host_script held --target workspace --workspace-name catch <<EOF
{"jsonrpc":"2.0","id":3,"method":"host.refresh","params":{"screenPane":"$pane","screenRevision":"$revision"}}
EOF
refresh=$(grep -m1 '^reply {"jsonrpc":"2.0","id":3,' "$work/held" | cut -d' ' -f2-)
[ "$(json_eval '"screen" in r["result"]' "$refresh")" = False ] ||
  fail "an app that holds the screen is sent it again: ${refresh:0:300}"

# The event log: the title the program set, and the bell it rang while no
# app was attached, each once.
touch_when_logged "$work/events" '^event \{[^}]*"kind":6,"session":1,' "$work/bell" &
host_script events --target workspace --workspace-name catch <<EOF
{"jsonrpc":"2.0","id":4,"method":"events.subscribe","params":{"after":"0","fromLatest":false}}
@until $stay $work/bell
EOF
titles=$(grep -cE '^event \{[^}]*"kind":7,"session":1,.*"text":"deploy-42"' "$work/events")
[ "$titles" -eq 1 ] || fail "the event log has $titles title changes to deploy-42, not 1"
bells=$(grep -cE '^event \{[^}]*"kind":6,"session":1,' "$work/events")
[ "$bells" -eq 1 ] || fail "the event log has $bells bells of session 1, not 1"

end_test "pane catch-up from outside"
