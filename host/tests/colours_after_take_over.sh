#!/bin/bash
# A program asks the pane for its background (OSC 11) and its Tektronix
# foreground (OSC 15) under a host whose configuration names a light theme
# and a Tektronix beam colour; a newer build takes the sessions over, and
# the same program asks again: it hears the configured colours both times,
# not the bare terminal's after the take-over.
#
# usage: colours_after_take_over.sh HOST_EXECUTABLE HOST_CLIENT
set -u

built=$1
client=$2
. "$(dirname "$0")/outside_common.sh"
private_home colours-take-over
unset XDG_CONFIG_HOME
mkdir -p "$HOME/.config/talvenrik"
cat >"$HOME/.config/talvenrik/config.toml" <<'TOML'
[appearance]
theme = "Noir Clair"
[tek]
color_mode = 1
beam_color = "#12ab34"
TOML
# Noir Clair's background, #f4f5f8, and the beam, as the pane answers them.
expected=']11;rgb:f4f4/f5f5/f8f8 ]15;rgb:1212/abab/3434'

# The shell notes its pid in $work/pid.
install_program "$built" "$work/pid"
stay=$((wait_deadline * 1000))

# ask NAME: the shell of pane 1 asks for the two colours one after the
# other with the terminal raw and writes the answers, their escapes and
# bells removed, to $work/NAME.
ask() {
  "$client" --via-attach "$program" --socket "$host_socket" --timeout "$stay" script --target workspace \
    --workspace-name colours >"$work/script-$1" 2>&1 <<EOF
@until-line $stay pane-bound 1
@text 1 echo \$\$ >$work/pid; stty -icanon -echo min 0 time 50; for q in 11 15; do printf '\\\\033]%s;?\\\\007' \$q >/dev/tty; dd bs=256 count=1 2>/dev/null | tr -d '\\\\033\\\\007'; echo; done >$work/$1.part; stty sane; mv $work/$1.part $work/$1\n
@until $stay $work/$1
@bye
EOF
  [ $? -eq 0 ] || fail "$1: the script ended badly: $(tail -3 "$work/script-$1")"
  say "$1: $(answers "$1")"
}

# answers NAME: the answers in $work/NAME on one line.
answers() { tr '\n' ' ' <"$work/$1" 2>/dev/null | sed 's/ $//'; }

start_host "the first host"
ask before
[ "$(answers before)" = "$expected" ] ||
  fail "before the take-over the pane answered '$(answers before)', not the configured '$expected'"

take_over_hop 1 || end_test "colours after take-over"
shell_before=$(cat "$work/pid")
ask after
[ "$(cat "$work/pid")" = "$shell_before" ] || fail "the pane after the take-over runs another shell"
[ "$(answers after)" = "$expected" ] ||
  fail "after the take-over the pane answered '$(answers after)', not the configured '$expected'"

end_test "colours after take-over"
