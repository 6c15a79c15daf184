#!/bin/bash
# Clipboard tools in a pane, seen from outside: the person's app, through
# the real executable's --attach relay, serves its clipboard; the pane's
# shell, after `eval "$(talvenrik-host clipboard-env)"`, reads it with
# wl-paste, xclip and xsel, which are the host executable under those
# names; their copying forms are refused. A pane no person has driven,
# followed only by a client that may not drive, hands the tools to the
# machine's own. An app that never answers, one whose read failed, and
# helpers outside any pane fail as they should, each saying why.
#
# usage: clipboard_from_outside.sh HOST_EXECUTABLE HOST_CLIENT
set -u

host=$1
client=$2
. "$(dirname "$0")/outside_common.sh"
private_home clipboard
export PATH=/usr/bin:/bin
unset TALVENRIK_CLIPBOARD_SOCKET TALVENRIK_CLIPBOARD_TOOLS TALVENRIK_CLIPBOARD_NATIVE_PATH XDG_CONFIG_HOME

end_with_test
# The person lets programs read the clipboard (left unset, each read is put
# to the person first: clipboard_policy_from_outside.sh).
mkdir -p "$HOME/.config/talvenrik"
printf '[security]\nclipboard_read = "allow"\n' >"$HOME/.config/talvenrik/config.toml"

"$host" --ensure-daemon --quic-port -1 >/dev/null 2>&1 || { echo "FAIL: the daemon did not start"; exit 1; }
[ -n "$(daemon_pid)" ] || { echo "FAIL: no pid file"; exit 1; }
socket=$(ls "$TALVENRIK_HOME"/host-*.sock | head -n 1)
tools="$TALVENRIK_HOME/clipboard-tools/$(basename "$socket")"
self=$(readlink -f "$host")

# What the pane's shell runs, sourced so that the eval is the shell's own:
# each command's output and exit status go to files named after it.
cat >"$work/run.sh" <<SCRIPT
echo \$\$ >"$work/shell.pid"
eval "\$("$host" clipboard-env)"
cd "$work"
t() { name=\$1; shift; "\$@" >"$work/\$name.out" 2>"$work/\$name.err" </dev/null; echo \$? >"$work/\$name.rc"; }
t env "$host" clipboard-env
t paste wl-paste
t paste-n wl-paste -n
t targets xclip -selection clipboard -o -t TARGETS
t png wl-paste -t image/png
t primary xclip -o
t copy xclip -i
t xsel-read xsel -b -o
t xsel-primary xsel -o
t xsel-copy xsel -b -i
t jpg pngpaste x.JPG
echo done >"$work/done"
SCRIPT

# Once its pane is there, the app types the commands and stays, answering
# them, until the shell says they are done.
printf '%s\n' "@screen 1" "@text 1 . $work/run.sh\\r" "@until $((wait_deadline * 1000)) $work/done" |
  "$client" --clipboard text/plain=clip-App --clipboard 'text/html=<i>h</i>' --via-attach "$host" --timeout 30000 \
    script >"$work/app.out" 2>&1
[ -e "$work/done" ] || fail "the pane's commands did not finish: $(cat "$work/app.out")"

# expect NAME STATUS OUTPUT [ERROR]
expect() {
  local name=$1 status=$2 output=$3 error=${4:-}
  [ "$(cat "$work/$name.rc" 2>/dev/null)" = "$status" ] || fail "$name exited $(cat "$work/$name.rc" 2>/dev/null), not $status: $(cat "$work/$name.err" 2>/dev/null)"
  [ "$(od -An -c "$work/$name.out" 2>/dev/null)" = "$(printf '%b' "$output" | od -An -c)" ] ||
    fail "$name printed '$(cat "$work/$name.out" 2>/dev/null)', not '$(printf '%b' "$output")'"
  [ "$(cat "$work/$name.err" 2>/dev/null)" = "$error" ] || fail "$name said '$(cat "$work/$name.err" 2>/dev/null)'"
}
unsupported="talvenrik-host: this clipboard operation or output format is not supported for the selected client"
expect paste 0 'clip-App\n'
expect paste-n 0 'clip-App'
expect targets 0 'text/plain\ntext/html\n'
expect png 0 ''
expect primary 0 ''
expect copy 1 '' "$unsupported"
expect xsel-read 0 'clip-App'
expect xsel-primary 0 ''
expect xsel-copy 1 '' "$unsupported"
expect jpg 1 '' "$unsupported"
expect env 0 "export PATH='$tools:/usr/bin:/bin'\nexport TALVENRIK_CLIPBOARD_SOCKET='$socket'\nexport TALVENRIK_CLIPBOARD_TOOLS='$tools'\nexport TALVENRIK_CLIPBOARD_NATIVE_PATH='/usr/bin:/bin'\n"
grep -q '^clipboard-request transfer=[1-9][0-9]* operation=1 type=text/plain$' "$work/app.out" ||
  fail "the app was not asked for text/plain: $(cat "$work/app.out")"
grep -q '^clipboard-request transfer=[1-9][0-9]* operation=0 type=$' "$work/app.out" ||
  fail "the app was not asked for its types: $(cat "$work/app.out")"

# The shell was started with the tools first in PATH and the three variables.
shell_pid=$(cat "$work/shell.pid" 2>/dev/null)
environment=$(tr '\0' '\n' <"/proc/$shell_pid/environ" 2>/dev/null)
for entry in "PATH=$tools:/usr/bin:/bin" "TALVENRIK_CLIPBOARD_SOCKET=$socket" "TALVENRIK_CLIPBOARD_TOOLS=$tools" \
  "TALVENRIK_CLIPBOARD_NATIVE_PATH=/usr/bin:/bin"; do
  grep -qxF "$entry" <<<"$environment" || fail "the shell's environment lacks $entry"
done
[ "$(stat -c %a "$tools")" = 700 ] || fail "the link directory is open to others: $(stat -c %a "$tools")"
[ "$(ls "$tools" | tr '\n' ' ')" = "pbpaste pngpaste wl-paste xclip xsel " ] || fail "the links: $(ls -A "$tools")"
for link in "$tools"/*; do
  [ -L "$link" ] && [ "$(readlink "$link")" = "$self" ] || fail "$link does not lead to the executable"
done

# An app that never answers: the helper gives up after the host's 10 s.
cat >"$work/mute.sh" <<SCRIPT
eval "\$("$host" clipboard-env)"
start=\$(date +%s)
wl-paste >"$work/mute.out" 2>"$work/mute.err"
echo "\$? \$(( \$(date +%s) - start ))" >"$work/mute.rc"
SCRIPT
# The app stays until the helper has ended, answering nothing.
printf '%s\n' "@screen 1" "@text 1 . $work/mute.sh\\r" "@until $((wait_deadline * 1000)) $work/mute.rc" |
  "$client" --via-attach "$host" --timeout 30000 script >"$work/mute-app.out" 2>&1
read -r mute_status mute_seconds <"$work/mute.rc" 2>/dev/null
[ "${mute_status:-}" = 1 ] && [ "${mute_seconds:-0}" -ge 9 ] && [ "${mute_seconds:-99}" -le 13 ] ||
  fail "an unanswered read ended with '$(cat "$work/mute.rc" 2>/dev/null)': $(cat "$work/mute.err" 2>/dev/null)"

# An app whose clipboard read failed (it answers status 3): the helper says
# the read failed, in the words of that status.
cat >"$work/failing.sh" <<SCRIPT
eval "\$("$host" clipboard-env)"
wl-paste >"$work/failing.out" 2>"$work/failing.err" </dev/null
echo \$? >"$work/failing.rc"
SCRIPT
printf '%s\n' "@screen 1" "@text 1 . $work/failing.sh\\r" "@until $((wait_deadline * 1000)) $work/failing.rc" |
  "$client" --clipboard-status 3 --via-attach "$host" --timeout 30000 script >"$work/failing-app.out" 2>&1
expect failing 1 '' "talvenrik-host: the clipboard read failed: the app reported a failure, or its answer held more than 32 items"
grep -q '^clipboard-request transfer=[1-9][0-9]* operation=1 type=text/plain$' "$work/failing-app.out" ||
  fail "the failing app was not asked: $(cat "$work/failing-app.out")"

# A pane that no person has driven, followed only by a client that may not
# drive (an agent in a session of its own, with a token without drive):
# the host sends the tools, a copy as well as a read, to the machine's own
# tool of that name, with the same arguments and input. A second host on a
# socket of its own starts that session's shell with alone.sh as its ENV,
# which runs the tools once the agent is bound.
mkdir -p "$work/native"
printf '#!/bin/sh\necho "native xclip $* <$(cat)>"\n' >"$work/native/xclip"
chmod +x "$work/native/xclip"
cat >"$work/alone.sh" <<SCRIPT
export TALVENRIK_CLIPBOARD_NATIVE_PATH="$work/native:\$TALVENRIK_CLIPBOARD_NATIVE_PATH"
t() { name=\$1; shift; echo piped | "\$@" >"$work/\$name.out" 2>"$work/\$name.err"; echo \$? >"$work/\$name.rc"; }
(while [ ! -e "$work/go-alone" ]; do sleep 0.1; done
 t native-copy xclip -i; t native-read xclip -selection clipboard -o; t native-none wl-paste
 : >"$work/alone-done") </dev/null >/dev/null 2>&1 &
SCRIPT
ENV=$work/alone.sh "$host" --ensure-daemon --quic-port -1 --socket host-0000000000000001.sock >/dev/null 2>&1 ||
  fail "the second daemon did not start"
alone_pid=$(cat "$TALVENRIK_HOME"/host-0000000000000001.pid 2>/dev/null)
agent=$("$host" token issue --scope observe,new 2>/dev/null | grep -oE '[0-9a-f]{64}' | head -n 1)
(wait_for "the agent to be bound" line_in "$work/agent.out" '^pane-bound 1 '; : >"$work/go-alone") &
echo "@until $((wait_deadline * 1000)) $work/alone-done" |
  "$client" --socket "$TALVENRIK_HOME/host-0000000000000001.sock" --timeout 30000 script --token "$agent" --target session \
    >"$work/agent.out" 2>&1 || fail "the agent did not stay until the tools ran: $(cat "$work/agent.out")"
stop_process "$alone_pid"
expect native-copy 0 'native xclip -i <piped>\n'
expect native-read 0 'native xclip -selection clipboard -o <piped>\n'
expect native-none 1 '' "talvenrik-host: no native clipboard tool is available"

# Outside any pane: the host removes the helper unanswered; without the
# socket variable the helper has nobody to ask.
mkdir -p "$work/bin"
ln -s "$host" "$work/bin/wl-paste"
TALVENRIK_CLIPBOARD_SOCKET=$socket "$work/bin/wl-paste" >"$work/outside.out" 2>"$work/outside.err"
echo $? >"$work/outside.rc"
expect outside 1 '' "talvenrik-host: clipboard request did not complete"
"$work/bin/wl-paste" >"$work/nosocket.out" 2>"$work/nosocket.err"
echo $? >"$work/nosocket.rc"
expect nosocket 1 '' "talvenrik-host: clipboard helper has no owning session endpoint"

[ "$failures" = 0 ] && echo "clipboard tools from outside: ok"
exit $((failures > 0))
