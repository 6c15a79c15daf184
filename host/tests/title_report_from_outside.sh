#!/bin/bash
# A program that sets the window title and then asks for it gets its own text
# back as typed input: `cat` of a file setting the title to "lx;touch x;" would
# leave a command line for the shell's next Enter. From outside, through the
# person's app: by default the title report answers nothing; with
# `title_reports = true` in [security] it answers as before.
#
# usage: title_report_from_outside.sh HOST_EXECUTABLE HOST_CLIENT
set -u

host=$1
client=$2
. "$(dirname "$0")/outside_common.sh"
. "$(dirname "$0")/app_until.sh"
private_home title-report
unset XDG_CONFIG_HOME
export PATH=/usr/bin:/bin

end_with_test

printf '\033]2;lx;touch x;\007\033]1;icon\007\033[21t\033[20t' >"$work/title.txt"

# read_back NAME: the pane's shell cats the file and keeps whatever comes
# into its input afterwards in NAME.got. The terminal is put in raw mode with
# a five-second read timer: the report, when there is one, arrives at once,
# and only the wait for more bytes that never come (a negative wait) takes
# the timer's length.
read_back() {
  local name=$1
  rm -f "$work/$name.got" "$work/$name.done"
  cat >"$work/$name.sh" <<SCRIPT
stty -icanon -echo min 0 time 50
cat "$work/title.txt"
head -c 200 >"$work/$name.got"
stty sane
echo done >"$work/$name.done"
SCRIPT
  "$host" --ensure-daemon --quic-port -1 >/dev/null 2>&1 || { fail "the daemon did not start"; return; }
  # Held (@wait) until app_until ends it.
  printf '%s\n' "@until-line $((wait_deadline * 1000)) pane-bound 1" "@text 1 . $work/$name.sh\\r" "@wait 60000" \
    >"$work/$name.in"
  app_until "$work/$name.done" "$work/$name.app" "$work/$name.in" --via-attach "$host" --timeout 90000 script ||
    fail "$name: the pane's script did not finish: $(cat "$work/$name.app")"
  stop_process "$(daemon_pid)"
}

read_back default
[ -e "$work/default.got" ] && [ ! -s "$work/default.got" ] ||
  fail "by default a title report reached the program's input: $(od -An -c "$work/default.got" 2>/dev/null)"

mkdir -p "$HOME/.config/talvenrik"
printf '[security]\ntitle_reports = true\n' >"$HOME/.config/talvenrik/config.toml"
read_back allowed
expected=$(printf '\033]llx;touch x;\033\\\033]Licon\033\\' | od -An -c)
[ "$(od -An -c "$work/allowed.got" 2>/dev/null)" = "$expected" ] ||
  fail "with title_reports on, the reports were: $(od -An -c "$work/allowed.got" 2>/dev/null)"

[ "$failures" = 0 ] && echo "title reports from outside: ok"
exit $((failures > 0))
