#!/bin/bash
# A program asks its pane for the background (OSC 11) and the Tektronix
# foreground (OSC 15) under a host whose configuration names a theme of its
# own and a Tektronix beam colour. The configuration file is then changed
# and a newer build takes the sessions over: the same program, and one in a
# pane made after the take-over, hear the colours of the settings the
# sessions came with, as the successor takes those settings whole.
#
# usage: colours_after_take_over.sh HOST_EXECUTABLE HOST_CLIENT
set -u

built=$1
client=$2
. "$(dirname "$0")/outside_common.sh"
private_home colours-take-over
unset XDG_CONFIG_HOME
config=$HOME/.config/talvenrik/config.toml
mkdir -p "$(dirname "$config")"
cat >"$config" <<'TOML'
[appearance]
theme = "Harbour"
[tek]
color_mode = 1
beam_color = "#12ab34"
[[themes]]
name = "Harbour"
bg = "#102030"
TOML
# Harbour's background and the beam, as a pane answers them.
expected=']11;rgb:1010/2020/3030 ]15;rgb:1212/abab/3434'

# The shells note their pids in $work/pid-*.
install_program "$built" "$work/pid-*"
stay=$((wait_deadline * 1000))

# ask NAME WORKSPACE: the shell of pane 1 of WORKSPACE asks for the two
# colours one after the other with the terminal raw and writes the answers,
# their escapes and bells removed, to $work/NAME.
ask() {
  "$client" --via-attach "$program" --socket "$host_socket" --timeout "$stay" script --target workspace \
    --workspace-name "$2" >"$work/script-$1" 2>&1 <<EOF
@until-line $stay pane-bound 1
@text 1 echo \$\$ >$work/pid-$2; stty -icanon -echo min 0 time 250; for q in 11 15; do printf '\\\\033]%s;?\\\\007' \$q >/dev/tty; dd bs=256 count=1 2>/dev/null | tr -d '\\\\033\\\\007'; echo; done >$work/$1.part; stty sane; mv $work/$1.part $work/$1\n
@until $stay $work/$1
@bye
EOF
  [ $? -eq 0 ] || fail "$1: the script ended badly: $(tail -3 "$work/script-$1")"
  say "$1: $(answers "$1")"
}

# answers NAME: the answers in $work/NAME on one line.
answers() { tr '\n' ' ' <"$work/$1" 2>/dev/null | sed 's/ $//'; }

start_host "the first host"
ask before colours
[ "$(answers before)" = "$expected" ] ||
  fail "before the take-over the pane answered '$(answers before)', not the configured '$expected'"
shell_before=$(cat "$work/pid-colours")

# The file now says otherwise; the sessions keep what they came with.
printf '[appearance]\ntheme = "One Light"\n' >"$config"
take_over_hop 1 || end_test "colours after take-over"
ask after colours
[ "$(cat "$work/pid-colours")" = "$shell_before" ] || fail "the pane after the take-over runs another shell"
[ "$(answers after)" = "$expected" ] ||
  fail "after the take-over the pane answered '$(answers after)', not the configured '$expected'"
ask fresh fresh
[ "$(answers fresh)" = "$expected" ] ||
  fail "a pane made after the take-over answered '$(answers fresh)', not the carried '$expected'"

end_test "colours after take-over"
