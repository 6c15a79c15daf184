#!/bin/bash
# An app that comes back for its workspace with a record that does not name
# the workspace's pane (here: a pane the host does not have) is bound to
# that pane anew, and a new binding starts empty: the pane's checkpoint
# comes at once, although the app's record still holds what an earlier
# connection was sent of the pane and the pane printed nothing since. So
# on the same host and after a take-over, which carries that record.
#
# usage: rebound_pane_from_outside.sh HOST_EXECUTABLE HOST_CLIENT
set -u

built=$1
client=$2
here=$(dirname "$0")
. "$here/outside_common.sh"
private_home rebound-pane

install_program "$built" "$work/pids/*"
stay=$((wait_deadline * 1000))

. "$here/resume_common.sh"
# Every connection of the app is for workspace "held" and ends without a
# goodbye, so the host keeps its record waiting.
app_script=(--target workspace --workspace-name held)

start_host "the first host"
named_workspace held
app first --save-welcome "$work/welcome-0" <<EOF
@until-line $stay pane-bound 1
@text 1 echo \$((6 * 7))-shown\n
@until-screen $stay 1 42-shown
@stats 1
EOF
pane=$(sed -n 's/^pane-bound 1 \([0-9a-f]\{32\}\)$/\1/p' "$work/first")
[ -n "$pane" ] && [ "$(stat_of first checkpoints)" = 1 ] ||
  { cat "$work/log"; echo "FAIL: the app's first connection did not get its pane"; exit 1; }

# Each round: whether the host is taken over between the loss and the
# comeback. The record of the round before names a pane nobody has.
round=0
for hop in no yes; do
  round=$((round + 1))
  [ "$hop" = no ] || take_over_hop "$round" || break
  stranger=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
  blob_of "$work/welcome-$((round - 1))" - "$stranger" || break
  app "back-$round" --resume-blob "$work/blob" --save-welcome "$work/welcome-$round" <<EOF
@until-line $stay pane-bound 1
@screen 1
@stats 1
EOF
  status=$?
  name="comeback $round (take-over before it: $hop)"
  grep -qx "resumed-pane $stranger unavailable" "$work/back-$round" ||
    fail "$name: the pane it named was not answered unavailable: $(grep '^resumed-pane' "$work/back-$round")"
  [ "$(field "$work/welcome-$((round - 1))" attachment)" = "$(field "$work/welcome-$round" attachment)" ] ||
    fail "$name: the app did not find its attachment again"
  grep -qx "pane-bound 1 $pane" "$work/back-$round" || fail "$name: the workspace's pane was not bound"
  [ "$status" = 0 ] && grep -q '^screen 1 .*42-shown' "$work/back-$round" ||
    fail "$name: the pane's checkpoint did not come ($status): $(tail -2 "$work/back-$round")"
  [ "$(stat_of "back-$round" checkpoints)" = 1 ] ||
    fail "$name: not one checkpoint came: $(grep '^stats' "$work/back-$round")"
done

end_test "rebound pane from outside"
