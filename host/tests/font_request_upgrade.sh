#!/bin/bash
# A pane whose program asked for fonts is handed over. The shell in host A's
# pane prints OSC 50 with a font name and size, OSC 7777 with a size change
# and OSC 7770 with a reset: the requests go to the app bound then, and they
# must not keep the pane from coming to rest. B, the same program with one byte
# appended, is renamed over A's path and started with --daemon --take-over:
# it takes the session, A exits, the shell goes on under B, and B answers
# its OSC 50 ?.
#
# usage: font_request_upgrade.sh HOST_EXECUTABLE HOST_CLIENT
set -u

built=$1
client=$2
here=$(dirname "$0")
. "$here/outside_common.sh"
private_home font-upgrade

# The pane's shell notes its pid in $work/shell.
install_program "$built" "$work/shell"

# The pane's program: the font requests, then its shell's pid, then, once
# told to, the question OSC 50 ? with the answer kept in a file. Nothing
# typed into the pane is echoed into the answer.
cat >"$work/fonts.sh" <<'EOF'
printf '\033]50;Mono Test:size=14\007\033]7777;+2\007\033]7770;\007'
echo "$PPID" >"$1/shell.part"
mv "$1/shell.part" "$1/shell"
stty -echo
while [ ! -e "$1/go" ]; do sleep 0.05; done
stty -icanon min 0 time 10
printf '\033]50;?\007'
dd bs=1 count=256 of="$1/answer.part" 2>/dev/null
stty icanon echo
mv "$1/answer.part" "$1/answer"
EOF

"$program" --ensure-daemon --quic-port -1 >/dev/null 2>&1 || { echo "FAIL: host A did not start"; exit 1; }
socket=$(ls "$TALVENRIK_HOME"/host-*.sock)
a_pid=$(cat "${socket%.sock}.pid")
a_log=${socket%.sock}.log

"$client" --via-attach "$program" --socket "$socket" --timeout 20000 script --target workspace >"$work/typed" \
  2>&1 <<EOF
@until-line $((wait_deadline * 1000)) pane-bound 1
@text 1 sh $work/fonts.sh $work\n
@until $((wait_deadline * 1000)) $work/shell
EOF
wait_for "the file $work/shell" file_exists "$work/shell" || { cat "$work/typed"; echo "FAIL: the pane's program did not start"; exit 1; }
shell=$(cat "$work/shell")

# B over A, as a package manager installs a new build.
upgrade "$work/b.err"
b_pid=$successor

# One of the two ends: A once it handed over, B once A kept its sessions.
either_gone() { has_ended "$a_pid" || has_ended "$b_pid"; }
wait_for "A or B to end" either_gone
if has_ended "$a_pid"; then
  wait_for "a line in $work/b.err" line_in "$work/b.err" "^talvenrik-host: took 1 session from process $a_pid in [0-9]+ ms$" ||
    fail "B: no took line: $(cat "$work/b.err")"
  line_in "$a_log" "^talvenrik-host: handed 1 sessions to process $b_pid; " || fail "A: no handed line: $(tail -5 "$a_log")"
  has_ended "$b_pid" && fail "B is not running: $(cat "$work/b.err")"
  has_ended "$shell" && fail "the shell ended with A"
  : >"$work/go"
  wait_for "the file $work/answer" file_exists "$work/answer" || fail "no answer to OSC 50 ? under B"
  # The name in the answer is the one the host kept, if it kept any.
  grep -qF "$(printf '\033]50;')" "$work/answer" 2>/dev/null ||
    fail "B answered OSC 50 ? with $(od -c "$work/answer" 2>/dev/null | head -3)"
else
  fail "A kept its sessions: $(tail -5 "$a_log") / B: $(cat "$work/b.err")"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "font requests and upgrade: ok"
