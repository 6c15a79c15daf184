#!/bin/bash
# An app that comes back with its resume record for the workspace it names
# (`--resume-blob FILE --target workspace --workspace-name W`) holds what
# any greeting for that workspace holds: the pane it reclaimed and every
# other pane of the workspace, and it drives each of them.
#
# usage: resume_workspace_from_outside.sh HOST_EXECUTABLE HOST_CLIENT
set -u

built=$1
client=$2
here=$(dirname "$0")
. "$here/outside_common.sh"
private_home resume-workspace

install_program "$built" "$work/pid-*"
stay=$((wait_deadline * 1000))


. "$here/resume_common.sh"

start_host "the host"
# The app makes workspace "work" of three panes, types a line into each new
# one (each pane notes its shell), then is lost without a goodbye.
"$client" --via-attach "$program" --socket "$host_socket" --timeout 20000 --save-welcome "$work/welcome" script \
  --target workspace --workspace-name work >"$work/first" 2>&1 <<EOF
@until-line $stay pane-bound 1
{"jsonrpc":"2.0","id":1,"method":"workspace.split","params":{"pane":1,"orientation":"vertical","ratio":0.5}}
@until-line $stay pane-bound 2
{"jsonrpc":"2.0","id":2,"method":"workspace.split","params":{"pane":1,"orientation":"horizontal","ratio":0.5}}
@until-line $stay pane-bound 3
@text 2 echo \$\$ >$work/shell-2\n
@text 3 echo \$\$ >$work/shell-3\n
@until $stay $work/shell-2
@until $stay $work/shell-3
EOF
status=$?
cat "$work/first" >>"$work/log"
[ "$status" = 0 ] || { cat "$work/log"; echo "FAIL: the workspace of three panes did not come ($status)"; exit 1; }
pane=$(sed -n 's/^pane-bound 1 \([0-9a-f]\{32\}\)$/\1/p' "$work/first")
[ -n "$pane" ] || { cat "$work/log"; echo "FAIL: no pane binding 1"; exit 1; }

# Its record names the first pane only, without a kept screen.
blob_of "$work/welcome" - "$pane"

# The comeback binds the three panes and types into each. The two its
# record does not name took a line each before: the receipts say so, and
# what it types now is new input there, not a resend the host drops.
"$client" --via-attach "$program" --socket "$host_socket" --timeout 20000 --resume-blob "$work/blob" \
  --save-welcome "$work/welcome-back" script --target workspace --workspace-name work >"$work/back" 2>&1 <<EOF
@until-line $stay pane-bound 1
@until-line $stay pane-bound 2
@until-line $stay pane-bound 3
@until-line $stay receipt 2 taken=
@until-line $stay receipt 3 taken=
@text 2 echo \$\$ >$work/pid-2\n
@text 3 echo \$\$ >$work/pid-3\n
@until $stay $work/pid-2
@until $stay $work/pid-3
EOF
status=$?
cat "$work/back" >>"$work/log"
grep -q "^welcome .*admitted=yes" "$work/back" || fail "the comeback was not welcomed: $(head -5 "$work/back")"
[ "$(field "$work/welcome" attachment)" = "$(field "$work/welcome-back" attachment)" ] ||
  fail "the comeback did not find its attachment again"
grep -qx "resumed-pane $pane afresh" "$work/back" ||
  fail "the reclaimed pane was not answered afresh: $(grep '^resumed-pane' "$work/back")"
[ "$status" = 0 ] ||
  fail "the comeback did not hold and drive the workspace's three panes ($status): $(grep '^pane-bound' "$work/back")"
[ "$(grep -c '^pane-bound ' "$work/back")" = 3 ] ||
  fail "the comeback was bound to other than three panes: $(grep '^pane-bound' "$work/back")"
# Its lines ran in the shells that took the first connection's lines.
[ "$(cat "$work/pid-2" "$work/pid-3" 2>/dev/null | sort)" = "$(cat "$work/shell-2" "$work/shell-3" | sort)" ] ||
  fail "the comeback's lines did not run in the panes it typed into: $(cat "$work"/pid-* "$work"/shell-* 2>&1)"

end_test "resume workspace from outside"
