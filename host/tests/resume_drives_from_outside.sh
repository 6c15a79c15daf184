#!/bin/bash
# An app lost without a goodbye comes back with its resume record and goes
# on with its pane: it sees the pane and drives it, with and without an
# upgrade of the host between the loss and the comeback. Each time the app
# keeps in its record what it shows of the pane (`host-client @keep`) the
# host finds that state among what it sent: the pane is resumed at that
# position and no checkpoint comes; a record that kept no screen gets the
# pane afresh, its checkpoint first. Either way what the app types reaches
# the very shell it typed into before, and that shell's answer comes back
# onto the app's screen.
#
# usage: resume_drives_from_outside.sh HOST_EXECUTABLE HOST_CLIENT
set -u

built=$1
client=$2
here=$(dirname "$0")
. "$here/outside_common.sh"
private_home resume-drives

install_program "$built" "$work/pid-*"
stay=$((wait_deadline * 1000))


. "$here/resume_common.sh"

start_host "the first host"
app first --save-welcome "$work/welcome-0" <<EOF
@until-line $stay pane-bound 1
@text 1 echo \$\$ >$work/pid-1\n
@until $stay $work/pid-1
@text 1 echo \$((6 * 7))-first\n
@until-screen $stay 1 42-first
@acks off
@keep 1 $dir/kept-0
EOF
pane=$(sed -n 's/^pane-bound 1 \([0-9a-f]\{32\}\)$/\1/p' "$work/first")
shell=$(cat "$work/pid-1" 2>/dev/null)
[ -n "$pane" ] && [ -n "$shell" ] && [ -s "$dir/kept-0" ] ||
  { cat "$work/log"; echo "FAIL: the app's first connection did not keep its pane"; exit 1; }

# comeback ROUND HOW KEPT: the app lost after round ROUND-1 comes back
# with the record of that round's Welcome and, unless KEPT is "-", the
# snapshot it kept; the host answers its pane with HOW (resumed or afresh).
# The app types into its pane and waits for the shell's answer, then keeps
# its screen again and is lost again.
comeback() {
  local round=$1 how=$2 kept=$3 before=$(($1 - 1))
  blob_of "$work/welcome-$before" "$kept" "$pane" || return 1
  app "comeback-$round" --resume-blob "$work/blob" --save-welcome "$work/welcome-$round" <<EOF
@until-line $stay pane-bound 1
@text 1 echo \$((6 * 7))-back-$round \$\$\n
@until-screen $stay 1 42-back-$round $shell
@stats 1
@acks off
@keep 1 $dir/kept-$round
EOF
  local status=$? out=$work/comeback-$round
  [ "$status" = 0 ] || fail "comeback $round ended with $status: $(tail -5 "$out")"
  grep -q "^welcome .*admitted=yes" "$out" || fail "comeback $round was not welcomed: $(head -5 "$out")"
  [ "$(field "$work/welcome-$before" attachment)" = "$(field "$work/welcome-$round" attachment)" ] ||
    fail "comeback $round did not find its attachment again"
  grep -qx "resumed-pane $pane $how" "$out" ||
    fail "comeback $round: the pane was not answered $how: $(grep '^resumed-pane' "$out")"
  [ "$(stat_of "comeback-$round" mismatches)" = 0 ] ||
    fail "comeback $round: the app's copy of the pane went wrong: $(grep '^stats' "$out")"
  # Resumed, the host goes on from what the app kept; afresh, it sends the
  # whole state first.
  local checkpoints=0
  [ "$how" = afresh ] && checkpoints=1
  [ "$(stat_of "comeback-$round" checkpoints)" = "$checkpoints" ] ||
    fail "comeback $round ($how): not $checkpoints checkpoint(s): $(grep '^stats' "$out")"
  alive "$shell" || fail "comeback $round: the pane's shell $shell ended"
}

comeback 1 resumed "$dir/kept-0"
comeback 2 afresh -
say "the upgrade between the loss and the comeback"
take_over_hop 1
comeback 3 resumed "$dir/kept-2"
take_over_hop 2
comeback 4 afresh -

end_test "resume drives from outside"
