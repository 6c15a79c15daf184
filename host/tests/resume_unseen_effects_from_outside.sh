#!/bin/bash
# An app that took no effect of its pane writes 0 as its record's range
# start. When the pane had rung a bell or copied to the clipboard (OSC 52)
# before the app came, that app, lost without a goodbye, still comes back
# to its pane: it is welcomed, gets the pane afresh and is sent the effects
# that come after, never the ones from before it came; with and without an
# upgrade of the host between the loss and the comeback.
#
# usage: resume_unseen_effects_from_outside.sh HOST_EXECUTABLE HOST_CLIENT
set -u

built=$1
client=$2
here=$(dirname "$0")
. "$here/outside_common.sh"
private_home resume-unseen-effects

install_program "$built" "$work/pid-*"
stay=$((wait_deadline * 1000))
allow_host_escaping

. "$here/resume_common.sh"
# The app works in workspace "w".
app_script=(--target workspace --workspace-name w)

# The shell's own words for each effect: a bell, and a clipboard write.
bell="printf '\\\\007'"
copy="printf '\\\\033]52;c;$(printf 'unseen' | base64)\\\\007'"

# effect_line OUT SEQUENCE: $work/OUT holds the effect of that sequence.
effect_line() { line_in "$work/$1" "^effect [0-9]+ \\{\"sequence\":$2,"; }

# effect_before ROUND WORDS: a script connection to workspace "w" runs
# WORDS in its pane and stays until the pane's effect reached it; the
# sequence of that effect is $sequence.
effect_before() {
  local round=$1 words=$2
  (wait_for "round $round: the effect before the app" line_in "$work/before-$round" '^effect [0-9]+ ' &&
    : >"$work/before-$round.came") &
  printf '%s\n' "@until-line $stay pane-bound 1" "@text 1 $words\\r" "@until $stay $work/before-$round.came" "@bye" |
    host_script "before-$round" --target workspace --workspace-name w ||
    fail "round $round: the effect before the app did not come: $(tail -3 "$work/before-$round")"
  sequence=$(sed -n 's/^effect [0-9]* {"sequence":\([0-9]*\),.*/\1/p' "$work/before-$round" | tail -n 1)
}

# round ROUND WORDS [UPGRADE]: the pane makes an effect with WORDS; then an
# app comes, is bound and is lost (after an upgrade of the host when
# UPGRADE is given); it comes back with a record whose range is 0 0, is
# answered afresh, and a bell rung after its comeback reaches it.
round() {
  local round=$1 words=$2 upgrade=${3:-}
  effect_before "$round" "$words"
  [ -n "$sequence" ] || return 1
  app "first-$round" --save-welcome "$work/welcome-$round" <<EOF
@until-line $stay pane-bound 1
EOF
  local pane
  pane=$(sed -n 's/^pane-bound 1 \([0-9a-f]\{32\}\)$/\1/p' "$work/first-$round")
  [ -n "$pane" ] || { fail "round $round: the app was not bound: $(tail -3 "$work/first-$round")"; return 1; }
  if [ -n "$upgrade" ]; then
    say "round $round: the upgrade between the loss and the comeback"
    take_over_hop "$round" || return 1
  fi
  blob_of "$work/welcome-$round" - "$pane" || return 1
  local after=$((sequence + 1))
  (wait_for "round $round: the bell after the comeback" effect_line "back-$round" "$after" &&
    : >"$work/back-$round.came") &
  app "back-$round" --resume-blob "$work/blob" <<EOF
@until-line $stay pane-bound 1
@text 1 $bell\r
@until $stay $work/back-$round.came
EOF
  local status=$? out=$work/back-$round
  grep -q '^farewell ' "$out" && fail "round $round: the comeback was sent away: $(grep '^farewell' "$out")"
  grep -q "^welcome .*admitted=yes" "$out" || fail "round $round: the comeback was not welcomed: $(head -3 "$out")"
  grep -qx "resumed-pane $pane afresh" "$out" ||
    fail "round $round: the pane was not answered afresh: $(grep '^resumed-pane' "$out")"
  [ "$status" = 0 ] || fail "round $round: the bell after the comeback did not reach it ($status): $(tail -3 "$out")"
  effect_line "back-$round" "$sequence" &&
    fail "round $round: the effect from before the app came was sent to it: $(grep '^effect' "$out")"
}

start_host "the first host"
round 1 "$bell"
round 2 "$copy"
round 3 "$bell" upgrade

end_test "resume unseen effects from outside"
