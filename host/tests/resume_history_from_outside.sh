#!/bin/bash
# An app that mirrors its pane's history, lost without a goodbye, comes
# back with the screen it kept and is answered "resumed": the history it
# mirrors moves again at once, not only once something forces the pane's
# whole state on it, with and without an upgrade of the host between the
# loss and the comeback. Each comeback prints lines that scroll into the
# history and waits for them there; no checkpoint comes.
#
# usage: resume_history_from_outside.sh HOST_EXECUTABLE HOST_CLIENT
set -u

built=$1
client=$2
here=$(dirname "$0")
. "$here/outside_common.sh"
private_home resume-history

install_program "$built" "$work/pid-*"
stay=$((wait_deadline * 1000))


. "$here/resume_common.sh"
# The app mirrors up to 1000 history lines.
app_script=(--history 1000)

start_host "the first host"
app first --save-welcome "$work/welcome-0" <<EOF
@until-line $stay pane-bound 1
@text 1 echo \$\$ >$work/pid-1; seq -f first-%03g 1 60\n
@until $stay $work/pid-1
@until-history $stay 1 first-010
@acks off
@keep 1 $dir/kept-0
EOF
pane=$(sed -n 's/^pane-bound 1 \([0-9a-f]\{32\}\)$/\1/p' "$work/first")
[ -n "$pane" ] && [ -s "$dir/kept-0" ] ||
  { cat "$work/log"; echo "FAIL: the app's first connection did not keep its pane"; exit 1; }

# comeback ROUND: the app lost after round ROUND-1 comes back with the
# record of that round's Welcome and the screen it kept, is answered
# "resumed", prints lines past its screen and finds them in its history.
comeback() {
  local round=$1 before=$(($1 - 1))
  blob_of "$work/welcome-$before" "$dir/kept-$before" "$pane" || return 1
  app "comeback-$round" --resume-blob "$work/blob" --save-welcome "$work/welcome-$round" <<EOF
@until-line $stay pane-bound 1
@text 1 seq -f back-$round-%03g 1 60\n
@until-history $stay 1 back-$round-010
@stats 1
@acks off
@keep 1 $dir/kept-$round
EOF
  local status=$? out=$work/comeback-$round
  grep -qx "resumed-pane $pane resumed" "$out" ||
    fail "comeback $round: the pane was not answered resumed: $(grep '^resumed-pane' "$out")"
  [ "$status" = 0 ] || { fail "comeback $round: its history did not move ($status): $(tail -3 "$out")"; return 1; }
  [ "$(stat_of "comeback-$round" checkpoints)" = 0 ] ||
    fail "comeback $round: a checkpoint came: $(grep '^stats' "$out")"
  [ "$(stat_of "comeback-$round" mismatches)" = 0 ] ||
    fail "comeback $round: the app's copy of the pane went wrong: $(grep '^stats' "$out")"
}

comeback 1 && {
  say "the upgrade between the loss and the comeback"
  take_over_hop 1 && comeback 2
}

end_test "resume history from outside"
