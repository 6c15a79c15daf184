#!/bin/bash
# Take-overs of a pane whose output stopped in the middle of something, seen
# from outside with the real executables.
#
# A control string cut short by CAN or SUB (a sixel image) ends there: the
# pane is taken over. A program that left synchronized output (mode 2026) on
# reads the same DECRQM answer before and after a take-over. A pane whose
# output stopped inside an escape sequence, a CSI sequence, an OSC, DCS or
# APC string or a UTF-8 character, or that holds an image whose last chunk
# has not come, is refused at the second try, naming the pane and what it
# stopped inside or what holds it and saying what ends it; doing that in the
# pane lets the next take-over through. A pane inside tmux's opening DCS
# (tmux -CC) is refused at the first try, named as running tmux in control
# mode.
#
# usage: upgrade_stopped_sequence.sh HOST_EXECUTABLE HOST_CLIENT
set -u

built=$1
client=$2
here=$(dirname "$0")
. "$here/outside_common.sh"
private_home upgrade-stopped

install_program "$built" "$work/pids/*"
stay=$((wait_deadline * 1000))
start_host "the host"

named_workspace stopped
mode_asker "$work/ask2026" 2026

# A sixel image cut short by CAN, another by SUB.
type_in sixel "printf 'a\\\\033Pq#0;2;100;0;0#0~~~~\\\\030b\\\\033Pq#0!20~\\\\032c'; : >$work/cut\\n" "$work/cut"
take_over_hop sixel

# Synchronized output left on: the same answer before and after.
type_in before "printf '\\\\033[?2026h'; $work/ask2026 $work/before\\n" "$work/before"
take_over_hop synchronized
type_in after "$work/ask2026 $work/after\\n" "$work/after"
[ "$(cat "$work/before")" = 1 ] || fail "mode 2026 read $(cat "$work/before") before the take-over"
[ "$(cat "$work/after")" = 1 ] || fail "mode 2026 read $(cat "$work/after") after the take-over"
type_in ended "printf '\\\\033[?2026l'; : >$work/ended\\n" "$work/ended"

# Each kind: the program prints the start of something and waits; the
# take-over is refused, naming what the pane stopped inside; Ctrl-C
# and reset in the pane end it, and the next take-over goes through. The
# program notes its pid first: the line after Ctrl-C is typed once it has
# ended, since a program that still reads when the line comes takes it
# before the interrupt ends it (the terminal flushes only what came
# before the Ctrl-C).
# Each entry: the kind, what the program prints, what the refusal says of
# the pane, and what it says ends that before Ctrl-C and reset.
image_ends="its program sending the last chunk or another image command, or "
kinds=(
  "escape|\\\\033|stopped inside an unfinished control sequence \\(an escape sequence\\)|"
  "csi|\\\\033[1;|stopped inside an unfinished control sequence \\(a CSI sequence\\)|"
  "osc|\\\\033]2;a title|stopped inside an unfinished control sequence \\(an OSC string\\)|"
  "dcs|\\\\033Pq#0;2;0;0;0#0~~|stopped inside an unfinished control sequence \\(a DCS string\\)|"
  "apc|\\\\033_Ga=T,q=2;|stopped inside an unfinished control sequence \\(an APC string\\)|"
  "utf8|\\\\342\\\\202|stopped inside an unfinished character \\(UTF-8\\)|"
  "image|\\\\033_Ga=T,f=24,s=1,v=1,m=1;AAAA\\\\033\\\\134|is receiving an image in pieces \\(its last chunk, m=0, has not come\\)|$image_ends"
)
for entry in "${kinds[@]}"; do
  IFS='|' read -r kind start inside ends <<<"$entry"
  type_in "stop-$kind" "printf 'x$start'; sh -c 'echo \$\$ >$work/program-$kind; exec cat >/dev/null'\\n" \
    "$work/program-$kind"
  # Asked twice (a pane stopped at both is not a printer that missed one),
  # and quiet from the first try: never called busy.
  refused_quietly "$work/refused-$kind.err" "$kind" 2
  line_in "$work/refused-$kind.err" "^talvenrik-host: pane 1 of workspace 1 \"stopped\" \(session [0-9]+, running cat\) $inside and no more output came to end it, so asking again would not help; ${ends}press Ctrl-C in that pane if a program still runs there, then run \`reset\` there, and start the take-over again$" ||
    fail "$kind: the refusal did not say what the pane stopped inside: $(cat "$work/refused-$kind.err")"
  line_in "$work/refused-$kind.err" "^talvenrik-host: pane 1 of workspace 1 \"stopped\" \(session [0-9]+, running cat\) $inside; asking again in [0-9]+ ms in case more output ends it \(try 2 of 6\)$" ||
    fail "$kind: the first refusal did not say what the pane stopped inside"
  line_in "$host_log" "process [0-9]+(: the busy pane is|:) pane 1 of workspace 1 \"stopped\" \(session [0-9]+, running cat\),? $inside(;.*)?$" ||
    fail "$kind: the older host's log did not say what the pane stopped inside"
  interrupt_program "$kind"
  type_in "reset-$kind" "reset; : >$work/reset-$kind\\n" "$work/reset-$kind"
  take_over_hop "$kind"
done

# tmux -CC opens its exchange with the DCS ESC P 1000 p and stays inside
# it until it detaches: the pane is named as running tmux in control mode
# at the first try, with what ends that, never as stopped inside a DCS
# string that Ctrl-C and `reset` would end (they would end the tmux client).
# A stand-in prints what tmux prints, and on Ctrl-C what it prints as it
# detaches.
cat >"$work/tmux-cc" <<'SH'
#!/bin/sh
trap 'printf "%%exit\r\n\033\134"; exit 0' INT
printf '\033P1000p%%begin 1 1 0\r\n%%end 1 1 0\r\n'
echo $$ >"$1"
while :; do sleep 1; done
SH
chmod +x "$work/tmux-cc"
type_in tmux "$work/tmux-cc $work/program-tmux\\n" "$work/program-tmux"
refused_quietly "$work/refused-tmux.err" tmux 1
line_in "$work/refused-tmux.err" "^talvenrik-host: pane 1 of workspace 1 \"stopped\" \(session [0-9]+, running [^)]+\) runs tmux in control mode \(tmux -CC\), whose exchange a handover cannot record, and waiting does not end it, so it was not asked again; detach tmux \(\`tmux detach-client\` from another pane\) and attach it again after the upgrade, then start the take-over again$" ||
  fail "tmux: the refusal did not name tmux in control mode: $(cat "$work/refused-tmux.err")"
! grep -q 'reset' "$work/refused-tmux.err" || fail "tmux: the refusal said to reset"
interrupt_program tmux
take_over_hop tmux

end_test "stopped sequence take-overs"
